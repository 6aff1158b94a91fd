// Record store: the handle, its four records and every accessor on them.

#include "VarnexMemMng.h"
#include "FipCodeInstallDetail.h"
#include "VarnexHandleState.h"
#include "VarnexStatus.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Answer of getDeviceType when there is no device record to read: the handle is null or the record
// could not be allocated. It lets a caller tell that case from a stored type of 0.
constexpr uint32_t kNoDeviceType = 3;
// Answer of the getters that return 32 bits for a narrower field when the record or entry is
// missing. Their callers must compare the full 32-bit result before narrowing it, or the marker
// turns into an ordinary field value.
constexpr uint32_t kNoValue32 = 0xFFFFFFFFU;

using varnex::alloc_zeroed;

// Frees a buffer that owns nothing; returns the null link to store in its place.
template <typename T> T* freed(T* record)
{
    // free() accepts null, so clearing a link twice does no harm. The caller has to store the
    // returned null in the link it passed, otherwise the link keeps pointing at freed memory and a
    // later clear frees it again.
    std::free(record);
    return nullptr;
}

// Null when the handle, the user configuration or the station record is missing. Nothing is
// created on the way, so the station accessors work only after a user configuration has been
// attached.
FIP_STATION* station(VARNEX_SESSION* s)
{
    FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->this_station : nullptr;
}

// Same chain as station(). A result other than null says nothing about the role of the station:
// new_user_conf allocates this record for every configuration, whatever is_arbiter holds.
FIP_ARBITER* arbiter(VARNEX_SESSION* s)
{
    FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->arbiter : nullptr;
}

// The one place where a variable index is checked; the getUVar and setUVar functions all go
// through it. With nb_variables at 3, index 2 gives the last entry and index 3 gives null. The
// pointer leads into the array and dies with it, so it must not be kept across clearVariables or
// setVariables.
FIP_USERVAR* user_var(VARNEX_SESSION* s, uint16_t i)
{
    FIP_USERCONF* c = getFipUserConf(s);
    // The array needs its own test beside the count: clearVariables frees the array but leaves
    // nb_variables as it was, so an index can be below the count while there is nothing to index.
    if (!c || !c->variables || i >= c->nb_variables) {
        return nullptr;
    }
    return &c->variables[i];
}

// Bounds check for message entries, on the same terms as user_var: null for a missing
// configuration, a cleared array or an index at or above nb_messages.
FIP_USERMSG* user_msg(VARNEX_SESSION* s, uint16_t i)
{
    FIP_USERCONF* c = getFipUserConf(s);
    if (!c || !c->messages || i >= c->nb_messages) {
        return nullptr;
    }
    return &c->messages[i];
}

// Bounds check for tag entries. It trusts nb_tags to match the attached array, so whoever attaches
// an array with setTags must see that nb_tags in the record fits it.
FIP_USERTAG* user_tag(VARNEX_SESSION* s, uint16_t i)
{
    FIP_USERCONF* c = getFipUserConf(s);
    if (!c || !c->tags || i >= c->nb_tags) {
        return nullptr;
    }
    return &c->tags[i];
}

// Stores value through write when the record exists.
template <typename Rec, typename Write> uint32_t store(Rec* rec, Write write)
{
    // The setters share this one failure status for a null handle, a missing record, an index out
    // of range and a record that could not be created on demand. A caller that needs the cause has
    // to look at the records itself.
    if (!rec) {
        return status::data_thread_storage_error;
    }
    write(*rec);
    return 0;
}

// Link of the program holder, null when there is no image plan or holder.
FIP_BA_APPLICATION_PROG* holder(VARNEX_SESSION* s)
{
    // Reads the link directly instead of calling getFipCodeConf, which would allocate an image
    // plan just to find that it has no program holder.
    if (!s || !s->fipcode_conf) {
        return nullptr;
    }
    return s->fipcode_conf->ba_application_prog;
}

}  // namespace

extern "C" {

/* ---- Handle --------------------------------------------------------------- */

VARNEX_SESSION* createVarnexSession(void)
{
    // The four record links start out null. The device record and the image plan then appear on
    // first use, while the user configuration and the context stay absent until their setters
    // attach them.
    VARNEX_SESSION* s = alloc_zeroed<VARNEX_SESSION>();
    // The allocator may hand out the address of a handle destroyed earlier, which the registry
    // still answers as destroyed. Without this call, serialised() would refuse calls on the new
    // handle. A failed allocation passes null, which renew_handle_state ignores.
    varnex::renew_handle_state(s);
    return s;
}

// Frees the four records, then the handle. The interrupt thread has to be ended with
// end_irq_thread before this: its loop keeps reading the run flag and the callbacks from the
// context that is freed here. The device must be closed before as well, because its descriptor is
// lost with the device record.
void clearVarnexSession(VARNEX_SESSION* s)
{
    if (!s) {
        return;
    }
    clearFipDeviceConf(s);
    clearFipUserConf(s);
    clearFipCodeConf(s);
    clearFipContext(s);
    // Must come before the handle's memory is freed. Once it is freed, another thread may create a
    // handle at the same address, and a release done after that would mark the new handle as
    // destroyed. A thread waiting for the life-cycle lock holds its own reference to the state,
    // finds the mark and leaves the handle alone.
    varnex::release_handle_state(s);
    std::free(s);
}

// Creates the record on first use, so even the plain device getters can write to the handle. No
// lock is taken: two threads making the first call together must be serialised by their callers.
// When the allocation fails the link stays null and the next call tries again.
FIP_DEVICECONF* getFipDeviceConf(VARNEX_SESSION* s)
{
    if (!s) {
        return nullptr;
    }
    if (!s->fipdevice_conf) {
        s->fipdevice_conf = alloc_zeroed<FIP_DEVICECONF>();
    }
    return s->fipdevice_conf;
}

// Unlike the device record, a missing configuration is not created here, so callers can use null
// to learn that none was loaded. The setters of its fields then return the storage error instead
// of filling an empty record.
FIP_USERCONF* getFipUserConf(VARNEX_SESSION* s)
{
    return s ? s->fipuser_conf : nullptr;
}

// Creates the image plan on first use, as for the device record. Code that only wants to know
// whether a plan exists must read the link instead, as the clears and the dumps below do.
FIPCODE_CONF* getFipCodeConf(VARNEX_SESSION* s)
{
    if (!s) {
        return nullptr;
    }
    if (!s->fipcode_conf) {
        s->fipcode_conf = alloc_zeroed<FIPCODE_CONF>();
    }
    return s->fipcode_conf;
}

// Null until setFipContext attaches a context. irq_eoc_work relies on this to return at once for a
// handle without one.
FIP_CONTEXT* getFipContext(VARNEX_SESSION* s)
{
    return s ? s->fip_context : nullptr;
}

// This setter and the three after it only replace the link. The old record is not freed, so it has
// to be cleared first or kept by the caller. The new one belongs to the handle from then on and is
// released with free(), so it must come from the malloc family.
uint32_t setFipDeviceConf(VARNEX_SESSION* s, FIP_DEVICECONF* v)
{
    return store(s, [v](VARNEX_SESSION& h) { h.fipdevice_conf = v; });
}
uint32_t setFipUserConf(VARNEX_SESSION* s, FIP_USERCONF* v)
{
    return store(s, [v](VARNEX_SESSION& h) { h.fipuser_conf = v; });
}
uint32_t setFipCodeConf(VARNEX_SESSION* s, FIPCODE_CONF* v)
{
    return store(s, [v](VARNEX_SESSION& h) { h.fipcode_conf = v; });
}
uint32_t setFipContext(VARNEX_SESSION* s, FIP_CONTEXT* v)
{
    return store(s, [v](VARNEX_SESSION& h) { h.fip_context = v; });
}

/* ---- FIP_DEVICECONF ------------------------------------------------------- */

uint32_t getDeviceType(VARNEX_SESSION* s)
{
    // The record is created when missing, so the marker comes back only for a null handle or a
    // failed allocation. On a handle whose device was never set, the answer is the initial content
    // of the new record.
    const FIP_DEVICECONF* d = getFipDeviceConf(s);
    return d ? d->device_type : kNoDeviceType;
}
uint8_t getDeviceIndex(VARNEX_SESSION* s)
{
    const FIP_DEVICECONF* d = getFipDeviceConf(s);
    return d ? d->device_index : 0;
}
uint8_t getDeviceIsUsed(VARNEX_SESSION* s)
{
    const FIP_DEVICECONF* d = getFipDeviceConf(s);
    return d ? d->device_is_used : 0;
}
// The result is the driver descriptor in 64 bits; the interrupt code narrows it by way of int64_t.
// kNoDeviceHandle stands for a missing record only, under the same conditions as the marker of
// getDeviceType.
uint64_t getDeviceHandle(VARNEX_SESSION* s)
{
    const FIP_DEVICECONF* d = getFipDeviceConf(s);
    return d ? d->device_handle : varnex::kNoDeviceHandle;
}

// The device setters create the record themselves, so they can be called on a new handle in any
// order and fail only for a null handle or when memory runs out.
uint32_t setDeviceType(VARNEX_SESSION* s, uint32_t v)
{
    return store(getFipDeviceConf(s), [v](FIP_DEVICECONF& d) { d.device_type = v; });
}
uint32_t setDeviceIndex(VARNEX_SESSION* s, uint8_t v)
{
    return store(getFipDeviceConf(s), [v](FIP_DEVICECONF& d) { d.device_index = v; });
}
uint32_t setDeviceIsUsed(VARNEX_SESSION* s, uint8_t v)
{
    return store(getFipDeviceConf(s), [v](FIP_DEVICECONF& d) { d.device_is_used = v; });
}
uint32_t setDeviceHandle(VARNEX_SESSION* s, uint64_t v)
{
    return store(getFipDeviceConf(s), [v](FIP_DEVICECONF& d) { d.device_handle = v; });
}

/* ---- FIP_USERCONF --------------------------------------------------------- */

FIP_STATION* getThisStation(VARNEX_SESSION* s)
{
    return station(s);
}
// The small getters on the user configuration return 0 when it is missing, which looks the same as
// a stored 0. Where the difference matters, test getFipUserConf first.
uint8_t getSpeed(VARNEX_SESSION* s)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->speed : 0;
}
uint8_t getTSlot(VARNEX_SESSION* s)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->t_slot : 0;
}
uint8_t getSilence(VARNEX_SESSION* s)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->silence : 0;
}
uint8_t getTurnAround(VARNEX_SESSION* s)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->turn_around : 0;
}
uint8_t getFrameType(VARNEX_SESSION* s)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->frame_type : 0;
}
uint8_t getIsArbiter(VARNEX_SESSION* s)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->is_arbiter : 0;
}
FIP_ARBITER* getArbiter(VARNEX_SESSION* s)
{
    return arbiter(s);
}
uint16_t getNbVariables(VARNEX_SESSION* s)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->nb_variables : 0;
}
// Gives the array itself, not a copy. It is valid until the array is cleared, replaced or freed
// with the configuration, and its length has to be read separately with getNbVariables.
FIP_USERVAR* getVariables(VARNEX_SESSION* s)
{
    FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->variables : nullptr;
}
uint16_t getNbMessages(VARNEX_SESSION* s)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->nb_messages : 0;
}
FIP_USERMSG* getMessages(VARNEX_SESSION* s)
{
    FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->messages : nullptr;
}
uint16_t getNbTags(VARNEX_SESSION* s)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->nb_tags : 0;
}
FIP_USERTAG* getTags(VARNEX_SESSION* s)
{
    FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->tags : nullptr;
}

// Stores the link without freeing the station already there; new_user_conf provides one, so
// clearThisStation has to run before a replacement or the first record leaks. setArbiter,
// setVariables, setMessages and setTags follow the same rule with their own clears.
uint32_t setThisStation(VARNEX_SESSION* s, FIP_STATION* v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.this_station = v; });
}
uint32_t setSpeed(VARNEX_SESSION* s, uint8_t v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.speed = v; });
}
uint32_t setTSlot(VARNEX_SESSION* s, uint8_t v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.t_slot = v; });
}
uint32_t setSilence(VARNEX_SESSION* s, uint8_t v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.silence = v; });
}
uint32_t setTurnAround(VARNEX_SESSION* s, uint8_t v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.turn_around = v; });
}
uint32_t setFrameType(VARNEX_SESSION* s, uint8_t v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.frame_type = v; });
}
uint32_t setIsArbiter(VARNEX_SESSION* s, uint8_t v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.is_arbiter = v; });
}
uint32_t setArbiter(VARNEX_SESSION* s, FIP_ARBITER* v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.arbiter = v; });
}
// The count is the only bound that user_var knows, so it must not exceed the entries really
// allocated. When a larger array goes in, attach the array before raising the count; for a smaller
// one, lower the count first. Between the two calls no index then reaches past the end.
uint32_t setNbVariables(VARNEX_SESSION* s, uint16_t v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.nb_variables = v; });
}
uint32_t setVariables(VARNEX_SESSION* s, FIP_USERVAR* v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.variables = v; });
}
// Tied to setMessages in the way nb_variables is tied to setVariables: user_msg checks an index
// against this number and cannot see the real size of the array.
uint32_t setNbMessages(VARNEX_SESSION* s, uint16_t v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.nb_messages = v; });
}
uint32_t setMessages(VARNEX_SESSION* s, FIP_USERMSG* v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.messages = v; });
}
// Replaces the link alone. nb_tags keeps its value and goes on bounding the index in user_tag and
// the tag dump.
uint32_t setTags(VARNEX_SESSION* s, FIP_USERTAG* v)
{
    return store(getFipUserConf(s), [v](FIP_USERCONF& c) { c.tags = v; });
}

/* ---- FIP_STATION ---------------------------------------------------------- */

uint32_t getThisStationSubscriberNumber(VARNEX_SESSION* s)
{
    // The field is widened to 32 bits to leave room for the marker of a missing station, since 0
    // can be a stored number.
    const FIP_STATION* st = station(s);
    return st ? st->subscriber_number : kNoValue32;
}
// The text is released together with the station record and has no free of its own, so the pointer
// must not be used after clearThisStation and must not be freed by the caller.
char* getThisStationSubscriberName(VARNEX_SESSION* s)
{
    FIP_STATION* st = station(s);
    return st ? st->subscriber_name : nullptr;
}
// Takes 8 bits, although the getter returns 32. The marker of the getter must not be passed back
// in: it would be cut down to 255 and stored as a number.
uint32_t setThisStationSubscriberNumber(VARNEX_SESSION* s, uint8_t v)
{
    return store(station(s), [v](FIP_STATION& st) { st.subscriber_number = v; });
}

/* ---- FIP_ARBITER ---------------------------------------------------------- */

uint8_t getBaMaxSubscriberNumber(VARNEX_SESSION* s)
{
    const FIP_ARBITER* a = arbiter(s);
    return a ? a->ba_max_subscriber_number : 0;
}
uint8_t getBaPriority(VARNEX_SESSION* s)
{
    const FIP_ARBITER* a = arbiter(s);
    return a ? a->ba_priority : 0;
}
uint8_t getBaMaxPriority(VARNEX_SESSION* s)
{
    const FIP_ARBITER* a = arbiter(s);
    return a ? a->ba_max_priority : 0;
}
uint8_t getBaOptimization(VARNEX_SESSION* s)
{
    const FIP_ARBITER* a = arbiter(s);
    return a ? a->ba_optimization : 0;
}
// A count without its list is possible: clearBa1Instructions frees the list and leaves this
// number. Check getBa1Instructions for null before looping up to it.
uint16_t getNbBa1Instructions(VARNEX_SESSION* s)
{
    const FIP_ARBITER* a = arbiter(s);
    return a ? a->nb_ba_1_instructions : 0;
}
FIP_BA_INSTRUCTION* getBa1Instructions(VARNEX_SESSION* s)
{
    FIP_ARBITER* a = arbiter(s);
    return a ? a->ba_1_instructions : nullptr;
}
uint16_t getNbBa2Instructions(VARNEX_SESSION* s)
{
    const FIP_ARBITER* a = arbiter(s);
    return a ? a->nb_ba_2_instructions : 0;
}
FIP_BA_INSTRUCTION* getBa2Instructions(VARNEX_SESSION* s)
{
    FIP_ARBITER* a = arbiter(s);
    return a ? a->ba_2_instructions : nullptr;
}

uint32_t setBaMaxSubscriberNumber(VARNEX_SESSION* s, uint8_t v)
{
    return store(arbiter(s), [v](FIP_ARBITER& a) { a.ba_max_subscriber_number = v; });
}
uint32_t setBaPriority(VARNEX_SESSION* s, uint8_t v)
{
    return store(arbiter(s), [v](FIP_ARBITER& a) { a.ba_priority = v; });
}
uint32_t setBaMaxPriority(VARNEX_SESSION* s, uint8_t v)
{
    return store(arbiter(s), [v](FIP_ARBITER& a) { a.ba_max_priority = v; });
}
uint32_t setBaOptimization(VARNEX_SESSION* s, uint8_t v)
{
    return store(arbiter(s), [v](FIP_ARBITER& a) { a.ba_optimization = v; });
}
// Set together with setBa1Instructions. The number bounds the loop over the list in the dump, so
// it must not be larger than the attached list. The second list has its own pair of setters under
// the same rule.
uint32_t setNbBa1Instructions(VARNEX_SESSION* s, uint16_t v)
{
    return store(arbiter(s), [v](FIP_ARBITER& a) { a.nb_ba_1_instructions = v; });
}
// The list becomes the property of the arbiter record: free_arbiter releases it with free(), and a
// list already attached has to be cleared first.
uint32_t setBa1Instructions(VARNEX_SESSION* s, FIP_BA_INSTRUCTION* v)
{
    return store(arbiter(s), [v](FIP_ARBITER& a) { a.ba_1_instructions = v; });
}
uint32_t setNbBa2Instructions(VARNEX_SESSION* s, uint16_t v)
{
    return store(arbiter(s), [v](FIP_ARBITER& a) { a.nb_ba_2_instructions = v; });
}
uint32_t setBa2Instructions(VARNEX_SESSION* s, FIP_BA_INSTRUCTION* v)
{
    return store(arbiter(s), [v](FIP_ARBITER& a) { a.ba_2_instructions = v; });
}

/* ---- FIP_USERVAR ---------------------------------------------------------- */

char* getUVarName(VARNEX_SESSION* s, uint16_t i)
{
    // Null means a bad index or a missing array. The pointer refers to storage held with the entry
    // and becomes invalid with the array.
    FIP_USERVAR* v = user_var(s, i);
    return v ? v->name : nullptr;
}
// Returns 0 for a missing entry, as most of the variable getters do. A loop bounded by
// getNbVariables does not run into this unless the array itself has been cleared.
uint16_t getUVarIdentifier(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERVAR* v = user_var(s, i);
    return v ? v->identifier : 0;
}
uint16_t getUVarPdu(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERVAR* v = user_var(s, i);
    return v ? v->pdu : 0;
}
uint16_t getUVarLength(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERVAR* v = user_var(s, i);
    return v ? v->length : 0;
}
uint8_t getUVarType(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERVAR* v = user_var(s, i);
    return v ? v->type : 0;
}
uint8_t getUVarRefreshmentType(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERVAR* v = user_var(s, i);
    return v ? v->refreshment_type : 0;
}
uint16_t getUVarRefreshmentPeriod(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERVAR* v = user_var(s, i);
    return v ? v->refreshment_period : 0;
}
uint8_t getUVarPromptitudeType(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERVAR* v = user_var(s, i);
    return v ? v->promptitude_type : 0;
}
uint16_t getUVarPromptitudePeriod(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERVAR* v = user_var(s, i);
    return v ? v->promptitude_period : 0;
}
// The only variable getter with the 32-bit marker, so that channel 0 is not mistaken for a missing
// entry. Compare the result with 0xFFFFFFFF before narrowing it to 16 bits.
uint32_t getUVarMsgChannel(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERVAR* v = user_var(s, i);
    return v ? v->msg_channel : kNoValue32;
}
uint8_t getUVarMessagesService(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERVAR* v = user_var(s, i);
    return v ? v->messages_service : 0;
}

// The variable setters change one entry of the configuration record and nothing else: tables of
// the image plan and entries of the context that already exist are not updated.
uint32_t setUVarIdentifier(VARNEX_SESSION* s, uint16_t i, uint16_t x)
{
    return store(user_var(s, i), [x](FIP_USERVAR& v) { v.identifier = x; });
}
uint32_t setUVarPdu(VARNEX_SESSION* s, uint16_t i, uint16_t x)
{
    return store(user_var(s, i), [x](FIP_USERVAR& v) { v.pdu = x; });
}
uint32_t setUVarLength(VARNEX_SESSION* s, uint16_t i, uint16_t x)
{
    return store(user_var(s, i), [x](FIP_USERVAR& v) { v.length = x; });
}
uint32_t setUVarType(VARNEX_SESSION* s, uint16_t i, uint8_t x)
{
    return store(user_var(s, i), [x](FIP_USERVAR& v) { v.type = x; });
}
uint32_t setUVarRefreshmentType(VARNEX_SESSION* s, uint16_t i, uint8_t x)
{
    return store(user_var(s, i), [x](FIP_USERVAR& v) { v.refreshment_type = x; });
}
uint32_t setUVarRefreshmentPeriod(VARNEX_SESSION* s, uint16_t i, uint16_t x)
{
    return store(user_var(s, i), [x](FIP_USERVAR& v) { v.refreshment_period = x; });
}
uint32_t setUVarPromptitudeType(VARNEX_SESSION* s, uint16_t i, uint8_t x)
{
    return store(user_var(s, i), [x](FIP_USERVAR& v) { v.promptitude_type = x; });
}
uint32_t setUVarPromptitudePeriod(VARNEX_SESSION* s, uint16_t i, uint16_t x)
{
    return store(user_var(s, i), [x](FIP_USERVAR& v) { v.promptitude_period = x; });
}
// Takes 16 bits. The dump shows the field as a signed number, so a stored 0xFFFF is printed as -1.
uint32_t setUVarMsgChannel(VARNEX_SESSION* s, uint16_t i, uint16_t x)
{
    return store(user_var(s, i), [x](FIP_USERVAR& v) { v.msg_channel = x; });
}
uint32_t setUVarMessagesService(VARNEX_SESSION* s, uint16_t i, uint8_t x)
{
    return store(user_var(s, i), [x](FIP_USERVAR& v) { v.messages_service = x; });
}

/* ---- FIP_USERTAG ---------------------------------------------------------- */

char* getUTagName(VARNEX_SESSION* s, uint16_t i)
{
    // The name, type name and description of a tag are handed out as pointers tied to the tag
    // array; clearTags makes all of them invalid at once.
    FIP_USERTAG* t = user_tag(s, i);
    return t ? t->tag_name : nullptr;
}
uint16_t getUTagId(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERTAG* t = user_tag(s, i);
    return t ? t->tag_id : 0;
}
char* getUTagTypeName(VARNEX_SESSION* s, uint16_t i)
{
    FIP_USERTAG* t = user_tag(s, i);
    return t ? t->type_name : nullptr;
}
uint16_t getUTagTypeId(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERTAG* t = user_tag(s, i);
    return t ? t->type_id : 0;
}
uint8_t getUTagAccessRights(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERTAG* t = user_tag(s, i);
    return t ? t->access_rights : 0;
}
char* getUTagDescription(VARNEX_SESSION* s, uint16_t i)
{
    FIP_USERTAG* t = user_tag(s, i);
    return t ? t->description : nullptr;
}
uint16_t getUTagIdentifier(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERTAG* t = user_tag(s, i);
    return t ? t->identifier : 0;
}
uint16_t getUTagStartBit(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERTAG* t = user_tag(s, i);
    return t ? t->start_bit : 0;
}
uint16_t getUTagStopBit(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERTAG* t = user_tag(s, i);
    return t ? t->stop_bit : 0;
}
// The marker separates a missing tag from a stored endianness of 0.
uint32_t getUTagEndianness(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERTAG* t = user_tag(s, i);
    // Going through uint8_t keeps a negative stored value from being sign-extended. A stored -1
    // comes back as 255 and not as 0xFFFFFFFF, which would read as a missing tag.
    return t ? static_cast<uint8_t>(t->endianness) : kNoValue32;
}

/* ---- FIP_USERMSG ---------------------------------------------------------- */

char* getUMsgName(VARNEX_SESSION* s, uint16_t i)
{
    FIP_USERMSG* m = user_msg(s, i);
    return m ? m->name : nullptr;
}
uint8_t getUMsgType(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERMSG* m = user_msg(s, i);
    return m ? m->type : 0;
}
// Returns 8 bits and 0 for a missing entry, unlike getUVarMsgChannel, so channel 0 and a bad index
// look alike here. Validate the index against getNbMessages first.
uint8_t getUMsgChannel(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERMSG* m = user_msg(s, i);
    return m ? m->channel : 0;
}
uint8_t getUMsgAcknowledgment(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERMSG* m = user_msg(s, i);
    return m ? m->acknowledgment : 0;
}
uint16_t getUMsgDestinationIdentifier(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERMSG* m = user_msg(s, i);
    return m ? m->destination_identifier : 0;
}
uint8_t getUMsgDestinationSegment(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERMSG* m = user_msg(s, i);
    return m ? m->destination_segment : 0;
}
uint16_t getUMsgSourceIdentifier(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERMSG* m = user_msg(s, i);
    return m ? m->source_identifier : 0;
}
uint8_t getUMsgSourceSegment(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERMSG* m = user_msg(s, i);
    return m ? m->source_segment : 0;
}

// As with variables, these setters alter the configuration entry only. A bad index changes nothing
// and returns the storage error.
uint32_t setUMsgType(VARNEX_SESSION* s, uint16_t i, uint8_t x)
{
    return store(user_msg(s, i), [x](FIP_USERMSG& m) { m.type = x; });
}
uint32_t setUMsgChannel(VARNEX_SESSION* s, uint16_t i, uint8_t x)
{
    return store(user_msg(s, i), [x](FIP_USERMSG& m) { m.channel = x; });
}
uint32_t setUMsgAcknowledgment(VARNEX_SESSION* s, uint16_t i, uint8_t x)
{
    return store(user_msg(s, i), [x](FIP_USERMSG& m) { m.acknowledgment = x; });
}
uint32_t setUMsgDestinationIdentifier(VARNEX_SESSION* s, uint16_t i, uint16_t x)
{
    return store(user_msg(s, i), [x](FIP_USERMSG& m) { m.destination_identifier = x; });
}
uint32_t setUMsgDestinationSegment(VARNEX_SESSION* s, uint16_t i, uint8_t x)
{
    return store(user_msg(s, i), [x](FIP_USERMSG& m) { m.destination_segment = x; });
}
uint32_t setUMsgSourceIdentifier(VARNEX_SESSION* s, uint16_t i, uint16_t x)
{
    return store(user_msg(s, i), [x](FIP_USERMSG& m) { m.source_identifier = x; });
}
uint32_t setUMsgSourceSegment(VARNEX_SESSION* s, uint16_t i, uint8_t x)
{
    return store(user_msg(s, i), [x](FIP_USERMSG& m) { m.source_segment = x; });
}

/* ---- FIPCODE_CONF --------------------------------------------------------- */

uint16_t* getNetworkConf(VARNEX_SESSION* s)
{
    // Asking for a table creates an empty image plan when there is none. Null therefore means that
    // this table has not been attached, or that there is no plan and none could be made. The other
    // table getters behave alike.
    const FIPCODE_CONF* f = getFipCodeConf(s);
    return f ? f->network_conf : nullptr;
}
uint16_t* getFrameDescriptorTable(VARNEX_SESSION* s)
{
    const FIPCODE_CONF* f = getFipCodeConf(s);
    return f ? f->frame_descritor_table : nullptr;
}
uint16_t* getVariableDescriptorTable(VARNEX_SESSION* s)
{
    const FIPCODE_CONF* f = getFipCodeConf(s);
    return f ? f->variable_descriptor_table : nullptr;
}
uint16_t* getMessagingSegmentTable(VARNEX_SESSION* s)
{
    const FIPCODE_CONF* f = getFipCodeConf(s);
    return f ? f->messaging_segment_table : nullptr;
}
uint16_t* getMessagingFifoReception(VARNEX_SESSION* s)
{
    const FIPCODE_CONF* f = getFipCodeConf(s);
    return f ? f->messaging_fifo_reception : nullptr;
}
uint16_t* getMessagingFifoEmission(VARNEX_SESSION* s)
{
    const FIPCODE_CONF* f = getFipCodeConf(s);
    return f ? f->messaging_fifo_emission : nullptr;
}
uint16_t* getBaTestpAntidup(VARNEX_SESSION* s)
{
    const FIPCODE_CONF* f = getFipCodeConf(s);
    return f ? f->ba_testp_antidup : nullptr;
}
uint16_t* getFifoBa(VARNEX_SESSION* s)
{
    const FIPCODE_CONF* f = getFipCodeConf(s);
    return f ? f->fifo_ba : nullptr;
}
// Returns the holder of the four program arrays, not a program. Each array inside it can still be
// null, because the clears of the single arrays leave the holder in place.
FIP_BA_APPLICATION_PROG* getBaApplicationProg(VARNEX_SESSION* s)
{
    const FIPCODE_CONF* f = getFipCodeConf(s);
    return f ? f->ba_application_prog : nullptr;
}

// The table setters create the plan on demand, so tables can be attached in any order. Each one
// overwrites its link without freeing the previous table: when an image is rebuilt, clear the
// table first. The plan owns the new table and frees it with free().
uint32_t setNetworkConf(VARNEX_SESSION* s, uint16_t* t)
{
    return store(getFipCodeConf(s), [t](FIPCODE_CONF& f) { f.network_conf = t; });
}
uint32_t setFrameDescriptorTable(VARNEX_SESSION* s, uint16_t* t)
{
    return store(getFipCodeConf(s), [t](FIPCODE_CONF& f) { f.frame_descritor_table = t; });
}
uint32_t setVariableDescriptorTable(VARNEX_SESSION* s, uint16_t* t)
{
    return store(getFipCodeConf(s), [t](FIPCODE_CONF& f) { f.variable_descriptor_table = t; });
}
uint32_t setMessagingSegmentTable(VARNEX_SESSION* s, uint16_t* t)
{
    return store(getFipCodeConf(s), [t](FIPCODE_CONF& f) { f.messaging_segment_table = t; });
}
uint32_t setMessagingFifoReception(VARNEX_SESSION* s, uint16_t* t)
{
    return store(getFipCodeConf(s), [t](FIPCODE_CONF& f) { f.messaging_fifo_reception = t; });
}
uint32_t setMessagingFifoEmission(VARNEX_SESSION* s, uint16_t* t)
{
    return store(getFipCodeConf(s), [t](FIPCODE_CONF& f) { f.messaging_fifo_emission = t; });
}
uint32_t setBaTestpAntidup(VARNEX_SESSION* s, uint16_t* t)
{
    return store(getFipCodeConf(s), [t](FIPCODE_CONF& f) { f.ba_testp_antidup = t; });
}
uint32_t setFifoBa(VARNEX_SESSION* s, uint16_t* t)
{
    return store(getFipCodeConf(s), [t](FIPCODE_CONF& f) { f.fifo_ba = t; });
}
// The holder and the four arrays it points to pass to the plan together; free_ba_programs releases
// them all. An array in it must not be shared with another owner.
uint32_t setBaApplicationProg(VARNEX_SESSION* s, FIP_BA_APPLICATION_PROG* p)
{
    return store(getFipCodeConf(s), [p](FIPCODE_CONF& f) { f.ba_application_prog = p; });
}

/* ---- FIP_CONTEXT ---------------------------------------------------------- */

uint16_t getNbVariablesCtx(VARNEX_SESSION* s)
{
    // Belongs to the running context and is separate from nb_variables of the user configuration.
    // free_context depends on it to find each value buffer, so it must stay equal to the number of
    // entries in the array.
    const FIP_CONTEXT* c = getFipContext(s);
    return c ? c->nb_variables : 0;
}
// The array lives as long as the context. Its entries own buffers, so it cannot be released with a
// plain free() the way the configuration arrays can.
FIP_VAR_CTX* getVariablesCtx(VARNEX_SESSION* s)
{
    const FIP_CONTEXT* c = getFipContext(s);
    return c ? c->variables : nullptr;
}
uint16_t getNbMessagesCtx(VARNEX_SESSION* s)
{
    const FIP_CONTEXT* c = getFipContext(s);
    return c ? c->nb_messages : 0;
}
FIP_MSG_CTX* getMessagesCtx(VARNEX_SESSION* s)
{
    const FIP_CONTEXT* c = getFipContext(s);
    return c ? c->messages : nullptr;
}
uint16_t getNbTagsCtx(VARNEX_SESSION* s)
{
    const FIP_CONTEXT* c = getFipContext(s);
    return c ? c->nb_tags : 0;
}
FIP_TAG_CTX* getTagsCtx(VARNEX_SESSION* s)
{
    const FIP_CONTEXT* c = getFipContext(s);
    return c ? c->tags : nullptr;
}

/* ---- Clears --------------------------------------------------------------- */

void clearFipDeviceConf(VARNEX_SESSION* s)
{
    // Frees the record only and closes nothing: the descriptor stored in it has to be closed
    // beforehand. A later device getter or setter on the same handle starts over with a new
    // record.
    if (s) {
        s->fipdevice_conf = freed(s->fipdevice_conf);
    }
}

// Afterwards station() answers null, so the subscriber getters give their missing values and the
// setter returns the storage error until a new station is attached.
void clearThisStation(VARNEX_SESSION* s)
{
    if (FIP_USERCONF* c = getFipUserConf(s)) {
        c->this_station = freed(c->this_station);
    }
}
// nb_variables is left as it was, so getNbVariables still reports the old number. Indexed access
// stays within bounds because user_var also tests the array.
void clearVariables(VARNEX_SESSION* s)
{
    if (FIP_USERCONF* c = getFipUserConf(s)) {
        c->variables = freed(c->variables);
    }
}
void clearMessages(VARNEX_SESSION* s)
{
    if (FIP_USERCONF* c = getFipUserConf(s)) {
        c->messages = freed(c->messages);
    }
}
void clearTags(VARNEX_SESSION* s)
{
    if (FIP_USERCONF* c = getFipUserConf(s)) {
        c->tags = freed(c->tags);
    }
}
// Releases one list and keeps the arbiter record with its other fields, which allows a single list
// to be rebuilt.
void clearBa1Instructions(VARNEX_SESSION* s)
{
    if (FIP_ARBITER* a = arbiter(s)) {
        a->ba_1_instructions = freed(a->ba_1_instructions);
    }
}
void clearBa2Instructions(VARNEX_SESSION* s)
{
    if (FIP_ARBITER* a = arbiter(s)) {
        a->ba_2_instructions = freed(a->ba_2_instructions);
    }
}
// Goes through free_arbiter because the record owns two instruction lists that a plain free()
// would leak. The link is then reset here, since free_arbiter gets only a copy of the pointer.
void clearArbiter(VARNEX_SESSION* s)
{
    if (FIP_USERCONF* c = getFipUserConf(s)) {
        varnex::free_arbiter(c->arbiter);
        c->arbiter = nullptr;
    }
}
// Drops the whole configuration. The accessors report missing records from then on, as none of
// them creates a new one; setFipUserConf has to attach the next.
void clearFipUserConf(VARNEX_SESSION* s)
{
    if (s) {
        varnex::free_user_conf(s->fipuser_conf);
        s->fipuser_conf = nullptr;
    }
}

// The image-plan clears look at the link itself: clearing never creates it.
void clearNetworkConf(VARNEX_SESSION* s)
{
    if (s && s->fipcode_conf) {
        s->fipcode_conf->network_conf = freed(s->fipcode_conf->network_conf);
    }
}
void clearFrameDescriptorTable(VARNEX_SESSION* s)
{
    if (s && s->fipcode_conf) {
        s->fipcode_conf->frame_descritor_table = freed(s->fipcode_conf->frame_descritor_table);
    }
}
void clearVariableDescriptorTable(VARNEX_SESSION* s)
{
    if (s && s->fipcode_conf) {
        s->fipcode_conf->variable_descriptor_table = freed(s->fipcode_conf->variable_descriptor_table);
    }
}
void clearMessagingSegmentTable(VARNEX_SESSION* s)
{
    if (s && s->fipcode_conf) {
        s->fipcode_conf->messaging_segment_table = freed(s->fipcode_conf->messaging_segment_table);
    }
}
void clearMessagingFifoReception(VARNEX_SESSION* s)
{
    if (s && s->fipcode_conf) {
        s->fipcode_conf->messaging_fifo_reception = freed(s->fipcode_conf->messaging_fifo_reception);
    }
}
void clearMessagingFifoEmission(VARNEX_SESSION* s)
{
    if (s && s->fipcode_conf) {
        s->fipcode_conf->messaging_fifo_emission = freed(s->fipcode_conf->messaging_fifo_emission);
    }
}
void clearBaTestpAntidup(VARNEX_SESSION* s)
{
    if (s && s->fipcode_conf) {
        s->fipcode_conf->ba_testp_antidup = freed(s->fipcode_conf->ba_testp_antidup);
    }
}
void clearFifoBa(VARNEX_SESSION* s)
{
    if (s && s->fipcode_conf) {
        s->fipcode_conf->fifo_ba = freed(s->fipcode_conf->fifo_ba);
    }
}
// The four program clears free one array each and keep the holder, so the link returned by
// getBaApplicationProg stays valid while its arrays are rebuilt.
void clearBaMac1Program(VARNEX_SESSION* s)
{
    if (FIP_BA_APPLICATION_PROG* p = holder(s)) {
        p->ba_mac1_program = freed(p->ba_mac1_program);
    }
}
void clearBaMac1Antidup(VARNEX_SESSION* s)
{
    if (FIP_BA_APPLICATION_PROG* p = holder(s)) {
        p->ba_mac1_antidup = freed(p->ba_mac1_antidup);
    }
}
void clearBaMac2Program(VARNEX_SESSION* s)
{
    if (FIP_BA_APPLICATION_PROG* p = holder(s)) {
        p->ba_mac2_program = freed(p->ba_mac2_program);
    }
}
void clearBaMac2Antidup(VARNEX_SESSION* s)
{
    if (FIP_BA_APPLICATION_PROG* p = holder(s)) {
        p->ba_mac2_antidup = freed(p->ba_mac2_antidup);
    }
}
// Releases the holder together with its four arrays. The clears of the single arrays can still be
// called afterwards: holder() then gives null and they do nothing.
void clearBaApplicationProg(VARNEX_SESSION* s)
{
    if (s && s->fipcode_conf) {
        varnex::free_ba_programs(s->fipcode_conf->ba_application_prog);
        s->fipcode_conf->ba_application_prog = nullptr;
    }
}
// Frees the plan with its tables and program holder. The sizes and addresses kept in the record go
// too, so the next getFipCodeConf call begins with an empty plan.
void clearFipCodeConf(VARNEX_SESSION* s)
{
    if (s) {
        varnex::free_code_conf(s->fipcode_conf);
        s->fipcode_conf = nullptr;
    }
}

// No lock is taken and the link is reset only after the memory is gone, so no other thread may be
// using the context. In particular the interrupt thread must have ended: the context also holds
// the token by which end_irq_thread finds it.
void clearFipContext(VARNEX_SESSION* s)
{
    if (s) {
        varnex::free_context(s->fip_context);
        s->fip_context = nullptr;
    }
}

}  // extern "C"

/* ---- Allocation and release of the records ------------------------------- */

namespace varnex {

FIP_USERCONF* new_user_conf() noexcept
{
    // The smart pointer owns the unfinished record until release(). If the station is allocated
    // but the arbiter is not, the early return drops what was made so far and the caller has
    // nothing to clean up.
    UserConfPtr conf(alloc_zeroed<FIP_USERCONF>());
    if (!conf) {
        return nullptr;
    }
    conf->this_station = alloc_zeroed<FIP_STATION>();
    conf->arbiter = alloc_zeroed<FIP_ARBITER>();
    // Both allocations are tested together, which works because free_user_conf accepts either link
    // being null. Callers can count on both records being present whenever the result is not null.
    if (!conf->this_station || !conf->arbiter) {
        return nullptr;
    }
    // Ownership moves to the caller, who either attaches the record with setFipUserConf or
    // releases it with free_user_conf.
    return conf.release();
}

// Frees the lists before the record that holds their links. The caller's own pointer is not
// changed, so any link to the record must be reset by the caller.
void free_arbiter(FIP_ARBITER* arbiter) noexcept
{
    if (!arbiter) {
        return;
    }
    std::free(arbiter->ba_1_instructions);
    std::free(arbiter->ba_2_instructions);
    std::free(arbiter);
}

// Accepts a partly filled configuration, since null links are skipped by free() and free_arbiter.
// The entries of the three arrays own no memory, which is why no loop over them is needed, in
// contrast to free_context. A field that owns a buffer would need one here and in the matching
// clear.
void free_user_conf(FIP_USERCONF* conf) noexcept
{
    if (!conf) {
        return;
    }
    std::free(conf->this_station);
    free_arbiter(conf->arbiter);
    std::free(conf->variables);
    std::free(conf->messages);
    std::free(conf->tags);
    std::free(conf);
}

// A new array in the holder has to be added here as well as getting its own clear, or dropping the
// whole plan would leak it.
void free_ba_programs(FIP_BA_APPLICATION_PROG* programs) noexcept
{
    if (!programs) {
        return;
    }
    std::free(programs->ba_mac1_program);
    std::free(programs->ba_mac2_program);
    std::free(programs->ba_mac1_antidup);
    std::free(programs->ba_mac2_antidup);
    std::free(programs);
}

// Tables that were never built are null and do no harm, so a plan abandoned halfway can be
// released with this too. The program holder needs its own function because it owns further
// arrays.
void free_code_conf(FIPCODE_CONF* code) noexcept
{
    if (!code) {
        return;
    }
    std::free(code->network_conf);
    std::free(code->frame_descritor_table);
    std::free(code->variable_descriptor_table);
    std::free(code->messaging_segment_table);
    std::free(code->messaging_fifo_reception);
    std::free(code->messaging_fifo_emission);
    std::free(code->ba_testp_antidup);
    std::free(code->fifo_ba);
    free_ba_programs(code->ba_application_prog);
    std::free(code);
}

// Variables, messages and tags each own buffers per entry, so they are released in two levels:
// first the buffers found through the count, then the array. A context that is only partly built
// can be passed as long as its counts match its arrays and unused links are null.
void free_context(FIP_CONTEXT* c) noexcept
{
    if (!c) {
        return;
    }
    if (c->variables) {
        // The count must be the one the array was allocated with. A larger one would free garbage
        // read past the end, and a smaller one would leak the remaining buffers.
        for (uint16_t i = 0; i < c->nb_variables; ++i) {
            std::free(c->variables[i].value);
        }
        std::free(c->variables);
    }
    if (c->messages) {
        for (uint16_t i = 0; i < c->nb_messages; ++i) {
            FIP_MSG_CTX& m = c->messages[i];
            std::free(m.data);
            // The file record is optional and exists only for some messages. It owns an open
            // stream and a frame buffer, and both have to go before the record that points to
            // them.
            if (FIP_FILE_CTX* f = m.file) {
                // A transfer cut short leaves its file open; its temporary file stays on disk.
                if (f->stream) {
                    // fclose writes out buffered data and gives the descriptor back; freeing the
                    // record alone would lose the stream pointer and leave the file open for the
                    // life of the process.
                    std::fclose(f->stream);
                }
                std::free(f->frame);
                std::free(f);
            }
        }
        std::free(c->messages);
    }
    if (c->tags) {
        // The same two levels as for variables, bounded by the tag count of the context and not by
        // that of the user configuration.
        for (uint16_t i = 0; i < c->nb_tags; ++i) {
            std::free(c->tags[i].value);
        }
        std::free(c->tags);
    }
    std::free(c);
}

}  // namespace varnex

/* ---- Debug dumps ---------------------------------------------------------- */

namespace {

// Columns reserved for the field names at each place in the dump, so that the colons line up.
// Apart from the top level they are one more than the longest name: "subscriber_number" has 17
// letters and kStationWidth is 18. A longer name is printed in full but pushes its colon to the
// right, so raise the width along with it.
constexpr int kTopWidth = 27;
constexpr int kStationWidth = 18;
constexpr int kArbiterWidth = 25;
constexpr int kUserVarWidth = 19;
constexpr int kUserMsgWidth = 23;
constexpr int kUserTagWidth = 14;
constexpr int kNetworkWidth = 25;
constexpr int kDescriptorWidth = 19;
constexpr int kFifoWidth = 16;

using fipimage::kBaFifoBlocks;
using fipimage::kBaFifos;
using fipimage::kDescriptorWords;
using fipimage::kEmissionBlockWords;
using fipimage::kEmissionBuffers;
using fipimage::kEmissionFifos;
using fipimage::kFifoWords;
using fipimage::kNetworkConfWords;
using fipimage::kReceptionBlockWords;
using fipimage::kReceptionBuffers;
using fipimage::kSegmentTableWords;
using fipimage::kTestpPairs;

// Centres the title in a row of 75 columns, with the odd column going to the right.
// "VARNEX_SESSION" has 14 characters: 61 columns remain, 30 on the left and 31 on the right.
// Titles longer than 75 would make the widths negative and spoil the frame.
void print_banner(const char* title)
{
    constexpr int kInner = 75;  // between "/*" and "*/"
    const int len = static_cast<int>(std::strlen(title));
    const int left = (kInner - len) / 2;
    const int right = kInner - len - left;
    std::printf("/*****************************************************************************/\n");
    std::printf("/*%*s%s%*s*/\n", left, "", title, right, "");
    std::printf("/*****************************************************************************/\n");
}

void print_unallocated(int depth)
{
    // Printing an empty string in a field of 4 * depth columns produces the indentation, so depth
    // 2 gives 8 spaces. The other print helpers indent in the same way.
    std::printf("%*s- unallocated \n", 4 * depth, "");
}

// One line "<indent>- <name padded>: <value> ".
__attribute__((format(printf, 4, 5))) void print_field(int depth, int width, const char* name, const char* format, ...)
{
    // With depth 1, width 27 and the name "speed", the line starts with 4 spaces and a dash, and
    // the name is filled up to 27 columns before the colon. The value follows through the caller's
    // own format, and the closing printf ends the line.
    std::printf("%*s- %-*s: ", 4 * depth, "", width, name);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf(" \n");
}

void print_heading(int depth, int width, const char* name)
{
    std::printf("%*s- %-*s: \n", 4 * depth, "", width, name);
}

void print_number(int depth, size_t number)
{
    std::printf("%*s- number %zu \n", 4 * depth, "", number);
}

// Words of a table, each block numbered and its words named.
void print_blocks(int depth, const uint16_t* table, size_t blocks, const char* const* names, size_t block_words,
                  int width)
{
    // Block b starts at word b * block_words: with blocks of 4 words, word 3 of block 2 is
    // table[11]. The function cannot check sizes, so the table must hold blocks * block_words
    // words and names must have block_words entries.
    for (size_t b = 0; b < blocks; ++b) {
        print_number(depth, b);
        for (size_t w = 0; w < block_words; ++w) {
            print_field(depth + 1, width, names[w], "0x%04x", table[b * block_words + w]);
        }
    }
}

void print_station(const FIP_STATION* st)
{
    print_heading(1, kTopWidth, "this_station");
    if (!st) {
        print_unallocated(2);
        return;
    }
    // The cast shows the number as signed, so a stored 0xFF appears as -1 instead of 255.
    print_field(2, kStationWidth, "subscriber_number", "%d", static_cast<int8_t>(st->subscriber_number));
    // The precision stops the output after 255 characters even when the text has no terminator
    // within them. The other names in the dumps are limited in the same way.
    print_field(2, kStationWidth, "subscriber_name", "%.255s", st->subscriber_name);
}

void print_instructions(const char* name, uint16_t count, const FIP_BA_INSTRUCTION* list)
{
    print_heading(2, kArbiterWidth, name);
    // The list can be null while count is not 0, for instance after its clear, so the pointer
    // decides and not the count.
    if (!list) {
        print_unallocated(3);
        return;
    }
    for (uint16_t i = 0; i < count; ++i) {
        // At most 20 characters of an instruction are printed, so an entry that fills its space
        // without a terminator does not run into the next one. The 12 spaces written out
        // correspond to depth 3.
        std::printf("            - %.20s \n", list[i]);
    }
}

// Prints each count just before its list, which makes a count left over from a cleared list
// visible: a number followed by "unallocated".
void print_arbiter(const FIP_ARBITER* a)
{
    print_heading(1, kTopWidth, "arbiter");
    if (!a) {
        print_unallocated(2);
        return;
    }
    print_field(2, kArbiterWidth, "ba_max_subscriber_number", "%d", a->ba_max_subscriber_number);
    print_field(2, kArbiterWidth, "ba_priority", "%d", a->ba_priority);
    print_field(2, kArbiterWidth, "ba_max_priority", "%d", a->ba_max_priority);
    print_field(2, kArbiterWidth, "ba_optimization", "%d", a->ba_optimization);
    print_field(2, kArbiterWidth, "nb_ba_1_instructions", "%d", a->nb_ba_1_instructions);
    print_instructions("ba_1_instructions", a->nb_ba_1_instructions, a->ba_1_instructions);
    print_field(2, kArbiterWidth, "nb_ba_2_instructions", "%d", a->nb_ba_2_instructions);
    print_instructions("ba_2_instructions", a->nb_ba_2_instructions, a->ba_2_instructions);
}

// Prints identifiers, the PDU word and the periods in hexadecimal and the remaining numbers in
// decimal. A field added to the record has to be added here by hand.
void print_user_var(const FIP_USERVAR& v)
{
    print_field(3, kUserVarWidth, "name", "%.255s", v.name);
    print_field(3, kUserVarWidth, "identifier", "0x%04x", v.identifier);
    print_field(3, kUserVarWidth, "pdu", "0x%04x", v.pdu);
    print_field(3, kUserVarWidth, "length", "%d", v.length);
    print_field(3, kUserVarWidth, "type", "%d", v.type);
    print_field(3, kUserVarWidth, "refreshment_type", "%d", v.refreshment_type);
    print_field(3, kUserVarWidth, "refreshment_period", "0x%04x", v.refreshment_period);
    print_field(3, kUserVarWidth, "promptitude_type", "%d", v.promptitude_type);
    print_field(3, kUserVarWidth, "promptitude_period", "0x%04x", v.promptitude_period);
    // Shown as a signed 16-bit number, so 0xFFFF is printed as -1, whereas getUVarMsgChannel hands
    // out the value unconverted.
    print_field(3, kUserVarWidth, "msg_channel", "%d", static_cast<int16_t>(v.msg_channel));
    print_field(3, kUserVarWidth, "messages_service", "0x%02x", v.messages_service);
}

// The caller prints the entry number first, at depth 2; the fields follow one level deeper.
void print_user_msg(const FIP_USERMSG& m)
{
    print_field(3, kUserMsgWidth, "name", "%.255s", m.name);
    print_field(3, kUserMsgWidth, "type", "%d", m.type);
    print_field(3, kUserMsgWidth, "channel", "%d", m.channel);
    print_field(3, kUserMsgWidth, "acknowledgment", "%d", m.acknowledgment);
    print_field(3, kUserMsgWidth, "destination_identifier", "0x%04x", m.destination_identifier);
    print_field(3, kUserMsgWidth, "destination_segment", "0x%02x", m.destination_segment);
    print_field(3, kUserMsgWidth, "source_identifier", "0x%04x", m.source_identifier);
    print_field(3, kUserMsgWidth, "source_segment", "0x%02x", m.source_segment);
}

void print_user_tag(const FIP_USERTAG& t)
{
    print_field(3, kUserTagWidth, "tag_name", "%.255s", t.tag_name);
    print_field(3, kUserTagWidth, "tag_id", "%d", t.tag_id);
    print_field(3, kUserTagWidth, "type_name", "%.255s", t.type_name);
    print_field(3, kUserTagWidth, "type_id", "%d", t.type_id);
    print_field(3, kUserTagWidth, "access_rights", "%d", t.access_rights);
    print_field(3, kUserTagWidth, "description", "%.255s", t.description);
    print_field(3, kUserTagWidth, "identifier", "0x%04x", t.identifier);
    print_field(3, kUserTagWidth, "start_bit", "%d", t.start_bit);
    print_field(3, kUserTagWidth, "stop_bit", "%d", t.stop_bit);
    print_field(3, kUserTagWidth, "endianness", "%d", t.endianness);
}

// Common frame for the three configuration arrays: heading, then a number and the fields of each
// entry, printed by the function passed in. The count matters only when the array exists. An
// existing array with count 0 prints the heading alone, which differs from the "unallocated" line
// of a missing one.
template <typename Rec, typename Print>
void print_array(const char* name, const Rec* records, uint16_t count, Print print)
{
    print_heading(1, kTopWidth, name);
    if (!records) {
        print_unallocated(2);
        return;
    }
    for (uint16_t i = 0; i < count; ++i) {
        print_number(2, i);
        print(records[i]);
    }
}

// Pairs a word position in the network block with its printed name, so that the dump can pick out
// single words instead of walking the whole block.
struct NamedWord {
    size_t index;
    const char* name;
};

// Only the words listed here appear in the dump; the rest of the block is skipped without a trace.
// The nine emission addresses are consecutive and counted up from the first. A new entry must keep
// the largest index at the end, because the check after the table looks at the last entry alone.
constexpr NamedWord kNetworkConfNames[] = {
    {fipimage::FIP_Base_0, "FIP_Base_0"},
    {fipimage::FIP_Base_1, "FIP_Base_1"},
    {fipimage::FIP_First_Var_Time, "FIP_First_Var_Time"},
    {fipimage::FIP_Last_Var_Time, "FIP_Last_Var_Time"},
    {fipimage::FIP_Timer_Cnt, "FIP_Timer_Cnt"},
    {fipimage::FIP_Page_Lib_User, "FIP_Page_Lib_User"},
    {fipimage::FIP_Page_Lib_Rec, "FIP_Page_Lib_Rec"},
    {fipimage::FIP_Page_Lib_Emi, "FIP_Page_Lib_Emi"},
    {fipimage::FIP_TSlot_Value, "FIP_TSlot_Value"},
    {fipimage::FIP_Extend_Par, "FIP_Extend_Par"},
    {fipimage::FIP_Type_Station, "FIP_Type_Station"},
    {fipimage::FIP_EOC_Signal, "FIP_EOC_Signal"},
    {fipimage::FIP_Mode_Fonct, "FIP_Mode_Fonct"},
    {fipimage::FIP_Redundancy, "FIP_Redundancy"},
    {fipimage::FIP_Net_Cnt, "FIP_Net_Cnt"},
    {fipimage::MSG_Adr_FIFO_Rec, "MSG_Adr_FIFO_Rec"},
    {fipimage::MSG_Buffer_PF, "MSG_Buffer_PF"},
    {fipimage::MSG_Buffer_Pf, "MSG_Buffer_Pf"},
    {fipimage::MSG_Repeat, "MSG_Repeat"},
    {fipimage::MSG_Adr_FIFO_Emi_0, "MSG_Adr_FIFO_Emi_0"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 1, "MSG_Adr_FIFO_Emi_1"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 2, "MSG_Adr_FIFO_Emi_2"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 3, "MSG_Adr_FIFO_Emi_3"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 4, "MSG_Adr_FIFO_Emi_4"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 5, "MSG_Adr_FIFO_Emi_5"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 6, "MSG_Adr_FIFO_Emi_6"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 7, "MSG_Adr_FIFO_Emi_7"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 8, "MSG_Adr_FIFO_Emi_8"},
    {fipimage::BA_Base_B, "BA_Base_B"},
    {fipimage::BA_Adr_FIFO_AMTRQ, "BA_Adr_FIFO_AMTRQ"},
    {fipimage::BA_Adr_FIFO_UATRQ, "BA_Adr_FIFO_UATRQ"},
    {fipimage::BA_Adr_FIFO_NATRQ, "BA_Adr_FIFO_NATRQ"},
    {fipimage::BA_Subscriber_Number, "BA_Subscriber_Number"},
    {fipimage::BA_Max_Subscriber_Number, "BA_Max_Subscriber_Number"},
    {fipimage::BA_Priority, "BA_Priority"},
    {fipimage::BA_Start_Time, "BA_Start_Time"},
    {fipimage::BA_Election_Time, "BA_Election_Time"},
    {fipimage::BA_MAC_Time, "BA_MAC_Time"},
    {fipimage::BA_ADR, "BA_ADR"},
    {fipimage::BA_ADR_MAX, "BA_ADR_MAX"},
};

// Stops the build when the last index lies outside the block. It covers the whole table only while
// no earlier entry has a larger index, since print_network_conf reads each listed word without a
// check at run time.
static_assert(kNetworkConfNames[sizeof(kNetworkConfNames) / sizeof(kNetworkConfNames[0]) - 1].index < kNetworkConfWords,
              "named words lie inside the block");

// The position of a name is the offset of its word in the descriptor: "Production_Period" is word
// 6 and "Msg_Channel" word 8. Removing a name would shift those after it and leave a null name at
// the end.
constexpr const char* kFrameDescriptorNames[kDescriptorWords] = {
    "Identifier",        "Type_Descriptor", "Var_Desc_Ptr", "Word_3",    "Word_4",  "Word_5",
    "Production_Period", "Word_7",          "Msg_Channel",  "Word_9",    "Word_10", "Word_11",
    "Word_12",           "Word_13",         "Word_14",      "User_Field"};

// Same length as the frame descriptor but a different layout: the identifier is word 15 here and
// word 0 there, so the two name tables cannot be swapped.
constexpr const char* kVariableDescriptorNames[kDescriptorWords] = {
    "Type_Descriptor", "Access_Key", "Word_2",     "Value_Ptr",       "Value_User",         "Var_Type",
    "Value_9002",      "Var_Status", "Config_Evt", "Pdu_Type_Length", "Consumption_Period", "Consumption_Delay",
    "Word_12",         "Word_13",    "Word_14",    "Identifier"};

constexpr const char* kReceptionBlockNames[kReceptionBlockWords] = {"Indicator_FIFO", "Address_Data_PF",
                                                                    "Address_Data_Pf", "Address_Next"};

// One word longer than a reception block: "Desc_FIFO" takes position 3 and moves "Address_Next"
// from 3 to 4.
constexpr const char* kEmissionBlockNames[kEmissionBlockWords] = {"Indicator_FIFO", "Address_Data_PF",
                                                                  "Address_Data_Pf", "Desc_FIFO", "Address_Next"};

// Blocks of two words. The callers pass that 2 as a plain number to print_blocks, so it has to
// change together with the size of these arrays.
constexpr const char* kTestpPairNames[2] = {"Identifier", "Reserved_Word"};
constexpr const char* kBaFifoBlockNames[2] = {"Reserved_Word", "Address_Next"};

// Limits the wanted number to the whole descriptors that fit in the table, so that counts and
// sizes that disagree do not make the dump read past the end. With 16-word descriptors and a table
// of 40 words there is room for 2, so asking for 5 gives 2 and asking for 1 gives 1.
size_t descriptors_to_print(long wanted, uint32_t table_words)
{
    // Has to come before the conversion to size_t, where a negative number would become a huge one
    // and the limit would print the full table.
    if (wanted <= 0) {
        return 0;
    }
    const size_t room = table_words / kDescriptorWords;
    return static_cast<size_t>(wanted) < room ? static_cast<size_t>(wanted) : room;
}

void print_network_conf(const uint16_t* words)
{
    print_heading(1, kTopWidth, "network_conf");
    if (!words) {
        print_unallocated(2);
        return;
    }
    // Goes by the name table and not by position, so the lines follow its order and each index is
    // taken from the block directly. The block must be the full kNetworkConfWords long.
    for (const NamedWord& w : kNetworkConfNames) {
        print_field(2, kNetworkWidth, w.name, "0x%04x", words[w.index]);
    }
}

void print_frame_descriptors(const FIPCODE_CONF& f)
{
    std::printf("    - frame_descritor_table      : \n");
    if (!f.frame_descritor_table) {
        print_unallocated(2);
        return;
    }
    // The table is indexed by number starting at 0, so a highest number of 7 means 8 descriptors.
    // The sum is made in long, so the largest field value does not wrap before the limit is
    // applied.
    const size_t count = descriptors_to_print(long{f.max_id_number} + 1, f.fdt_size);
    print_blocks(2, f.frame_descritor_table, count, kFrameDescriptorNames, kDescriptorWords, kDescriptorWidth);
}

void print_variable_descriptors(const FIPCODE_CONF& f)
{
    print_heading(1, kTopWidth, "variable_descriptor_table");
    if (!f.variable_descriptor_table) {
        print_unallocated(2);
        return;
    }
    // var_number is already a count, so nothing is added here, unlike the highest number used for
    // the frame descriptors.
    const size_t count = descriptors_to_print(f.var_number, f.vdt_size);
    print_blocks(2, f.variable_descriptor_table, count, kVariableDescriptorNames, kDescriptorWords, kDescriptorWidth);
}

void print_segment_table(const uint16_t* table)
{
    print_heading(1, kTopWidth, "messaging_segment_table");
    if (!table) {
        print_unallocated(2);
        return;
    }
    // The length is fixed and not recorded in the plan, so an attached table must hold at least
    // kSegmentTableWords words. The values are printed in decimal, while the other tables are in
    // hexadecimal.
    for (size_t i = 0; i < kSegmentTableWords; ++i) {
        std::printf("        - number %zu : %d \n", i, table[i]);
    }
}

void print_reception_fifo(const uint16_t* fifo)
{
    print_heading(1, kTopWidth, "messaging_fifo_reception");
    if (!fifo) {
        print_unallocated(2);
        return;
    }
    // Prints every buffer of the fixed layout whether it is in use or not; the plan keeps no count
    // for this FIFO.
    print_blocks(2, fifo, kReceptionBuffers, kReceptionBlockNames, kReceptionBlockWords, kFifoWidth);
}

void print_emission_fifos(const FIPCODE_CONF& f)
{
    print_heading(1, kTopWidth, "messaging_fifo_emission");
    if (!f.messaging_fifo_emission) {
        print_unallocated(2);
        return;
    }
    for (size_t c = 0; c < kEmissionFifos; ++c) {
        // Skips FIFOs the plan does not ask for. The numbering keeps its gaps, so the printed
        // number is still the real FIFO index.
        if (!f.fifo_emission_required[c]) {
            continue;
        }
        std::printf("        - fifo %zu \n", c);
        // Each FIFO has a fixed place of kFifoWords words, whether the ones before it are required
        // or not: FIFO 2 starts at word 2 * kFifoWords. Within it only the buffer blocks are
        // printed, not the words left over at its end.
        print_blocks(3, f.messaging_fifo_emission + c * kFifoWords, kEmissionBuffers, kEmissionBlockNames,
                     kEmissionBlockWords, kFifoWidth);
    }
}

void print_testp_antidup(const uint16_t* table)
{
    print_heading(1, kTopWidth, "ba_testp_antidup");
    if (!table) {
        print_unallocated(2);
        return;
    }
    // The number of pairs is fixed by the layout, so unused pairs are printed as well.
    print_blocks(2, table, kTestpPairs, kTestpPairNames, 2, kFifoWidth);
}

void print_ba_fifos(const uint16_t* fifos)
{
    print_heading(1, kTopWidth, "fifo_ba");
    if (!fifos) {
        print_unallocated(2);
        return;
    }
    for (size_t n = 0; n < kBaFifos; ++n) {
        std::printf("        - fifo %zu \n", n);
        // The step from one FIFO to the next is kFifoWords, not the size of the printed blocks;
        // using the latter would be wrong wherever a FIFO has spare words after its blocks.
        print_blocks(3, fifos + n * kFifoWords, kBaFifoBlocks, kBaFifoBlockNames, 2, kFifoWidth);
    }
}

// Prints the values stored in the plan without working them out again from the tables, so they can
// be compared with the table dumps above when a build went wrong.
void print_sizes(const FIPCODE_CONF& f)
{
    print_field(1, kTopWidth, "id_number", "%d", f.id_number);
    print_field(1, kTopWidth, "var_number", "%d", f.var_number);
    print_field(1, kTopWidth, "max_id_number", "%d", f.max_id_number);
    print_field(1, kTopWidth, "max_fdt_length", "%d", f.max_fdt_length);
    print_field(1, kTopWidth, "id_nbr_par", "%d", f.id_nbr_par);
    print_field(1, kTopWidth, "vdt_size", "%u", f.vdt_size);
    print_field(1, kTopWidth, "vdt_size_page_mult", "%u", f.vdt_size_page_mult);
    print_field(1, kTopWidth, "fdt_size", "%u", f.fdt_size);
    print_field(1, kTopWidth, "ba_size_total", "%u", f.ba_size_total);
    print_field(1, kTopWidth, "ba1_prog_size", "%u", f.ba1_prog_size);
    print_field(1, kTopWidth, "ba1_antidup_size", "%u", f.ba1_antidup_size);
    print_field(1, kTopWidth, "ba2_prog_size", "%u", f.ba2_prog_size);
    print_field(1, kTopWidth, "ba2_antidup_size", "%u", f.ba2_antidup_size);
    print_heading(1, kTopWidth, "fifo_emission_required");
    // Lists the flag of each emission FIFO, including those whose content print_emission_fifos
    // left out, which explains the gaps there.
    for (size_t c = 0; c < kEmissionFifos; ++c) {
        std::printf("        - number %zu : %d \n", c, f.fifo_emission_required[c]);
    }
}

void print_addresses(const FIPCODE_CONF& f)
{
    // Copies the addresses into one 64-bit type next to their names, so that a single format fits
    // them all. An address added to the plan needs one more pair here.
    const struct {
        const char* name;
        uint64_t value;
    } addresses[] = {
        {"fip_config_id_addr", f.fip_config_id_addr}, {"fip_config_var_addr", f.fip_config_var_addr},
        {"fip_config_ba_addr", f.fip_config_ba_addr}, {"fip_prog_ba_addr", f.fip_prog_ba_addr},
        {"fip_prog_ba1_addr", f.fip_prog_ba1_addr},   {"fip_prog_ba2_addr", f.fip_prog_ba2_addr},
        {"fip_data_user_addr", f.fip_data_user_addr}, {"msg_buffer_addr", f.msg_buffer_addr},
        {"var_data_addr", f.var_data_addr},           {"receive_msg_data_addr", f.receive_msg_data_addr},
        {"send_msg_data_addr", f.send_msg_data_addr}, {"fip_end_config_addr", f.fip_end_config_addr},
    };
    for (const auto& a : addresses) {
        print_field(1, kTopWidth, a.name, "0x%" PRIx64, a.value);
    }
}

}  // namespace

extern "C" {

void dbgPrintFipDeviceConf(VARNEX_SESSION* s)
{
    print_banner("VARNEX_SESSION - FIP_DEVICECONF");
    // Reads the link and not getFipDeviceConf, which would create the record and so could never
    // show it as missing. The other dumps do the same, and a dump thus leaves the handle
    // unchanged.
    const FIP_DEVICECONF* d = s ? s->fipdevice_conf : nullptr;
    if (!d) {
        std::printf("    - fipdevice_conf               : \n");
        print_unallocated(2);
        return;
    }
    std::printf("    - device_type    : %d \n", static_cast<int>(d->device_type));
    std::printf("    - device_index   : %d \n", d->device_index);
    std::printf("    - device_is_used : %d \n", d->device_is_used);
    // Printed in hexadecimal without a 0x prefix, unlike the addresses of the image plan.
    std::printf("    - device_handle  : %" PRIx64 " \n", static_cast<uint64_t>(d->device_handle));
}

// Each nested record is passed on even when it is null, because the print functions report that
// themselves. No lock is held, so the configuration must not be cleared or replaced by another
// thread during the dump.
void dbgPrintFipUserConf(VARNEX_SESSION* s)
{
    print_banner("VARNEX_SESSION - FIP_USERCONF");
    const FIP_USERCONF* c = s ? s->fipuser_conf : nullptr;
    if (!c) {
        std::printf("    - fipuser_conf               : \n");
        print_unallocated(2);
        return;
    }
    print_station(c->this_station);
    print_field(1, kTopWidth, "speed", "%d", c->speed);
    print_field(1, kTopWidth, "t_slot", "%d", c->t_slot);
    print_field(1, kTopWidth, "silence", "%d", c->silence);
    print_field(1, kTopWidth, "turn_around", "%d", c->turn_around);
    print_field(1, kTopWidth, "frame_type", "%d", c->frame_type);
    print_field(1, kTopWidth, "is_arbiter", "%d", c->is_arbiter);
    print_arbiter(c->arbiter);
    print_field(1, kTopWidth, "nb_variables", "%d", c->nb_variables);
    print_array("variables", c->variables, c->nb_variables, print_user_var);
    print_field(1, kTopWidth, "nb_messages", "%d", c->nb_messages);
    print_array("messages", c->messages, c->nb_messages, print_user_msg);
    print_field(1, kTopWidth, "nb_tags", "%d", c->nb_tags);
    print_array("tags", c->tags, c->nb_tags, print_user_tag);
}

// Works on a plan at any stage of its construction: tables not yet built are shown as unallocated,
// while the sizes and addresses are printed in any case.
void dbgPrintFipCodeConf(VARNEX_SESSION* s)
{
    print_banner("VARNEX_SESSION - FIPCODE_CONF");
    const FIPCODE_CONF* f = s ? s->fipcode_conf : nullptr;
    if (!f) {
        std::printf("    - fipcode_conf               : \n");
        print_unallocated(2);
        return;
    }
    print_network_conf(f->network_conf);
    print_frame_descriptors(*f);
    print_variable_descriptors(*f);
    print_segment_table(f->messaging_segment_table);
    print_reception_fifo(f->messaging_fifo_reception);
    print_emission_fifos(*f);
    print_testp_antidup(f->ba_testp_antidup);
    print_ba_fifos(f->fifo_ba);
    print_sizes(*f);
    print_addresses(*f);
}

// Covers the device record, the user configuration and the image plan; the running context is not
// printed. Each part handles its own missing record, so only the handle itself is tested here.
void dbgPrintVarnexSession(VARNEX_SESSION* s)
{
    print_banner("VARNEX_SESSION");
    if (!s) {
        std::printf("    - varnex_session               : \n");
        print_unallocated(2);
        return;
    }
    dbgPrintFipDeviceConf(s);
    dbgPrintFipUserConf(s);
    dbgPrintFipCodeConf(s);
}

}  // extern "C"
