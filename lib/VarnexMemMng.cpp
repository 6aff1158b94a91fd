// Record store: the handle, the creation of its records on first use, the
// clears, and the allocation and release of every record. The field accessors
// are in VarnexMemMngAccessors.cpp, the dumps in VarnexMemMngDump.cpp.

#include "VarnexMemMng.h"
#include "VarnexHandleState.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using varnex::alloc_zeroed;

VARNEX_SESSION* handle(VARNEX_SESSION* s)
{
    return s;
}

// The device record and the image plan are made on first use by calls that
// may run at once on several threads of one handle: their links are read and
// set with the atomic built-ins. Each link sits at a multiple of 8 bytes in a
// record that the allocator aligns.
template <typename Record> Record** link_at(const VARNEX_SESSION* s, size_t offset)
{
    return reinterpret_cast<Record**>(reinterpret_cast<uintptr_t>(s) + offset);
}

template <typename Record> Record* load_link(const VARNEX_SESSION* s, size_t offset)
{
    return s ? __atomic_load_n(link_at<Record>(s, offset), __ATOMIC_ACQUIRE) : nullptr;
}

// The linked record, made when absent; the first of two racing callers sets
// it, the other frees its own and takes that one.
template <typename Record> Record* made_on_first_use(VARNEX_SESSION* s, size_t offset)
{
    if (!s)
        return nullptr;
    Record** link = link_at<Record>(s, offset);
    Record* current = __atomic_load_n(link, __ATOMIC_ACQUIRE);
    if (current)
        return current;
    Record* made = alloc_zeroed<Record>();
    if (!made)
        return nullptr;
    if (__atomic_compare_exchange_n(link, &current, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return made;
    std::free(made);
    return current;
}

constexpr size_t kDeviceLink = offsetof(VARNEX_SESSION, fipdevice_conf);
constexpr size_t kCodeLink = offsetof(VARNEX_SESSION, fipcode_conf);

// Holder of the arbiter programs, without creating an image plan on the way.
FIP_BA_APPLICATION_PROG* ba_programs(VARNEX_SESSION* s)
{
    const FIPCODE_CONF* code = varnex::code_conf_of(s);
    return code ? code->ba_application_prog : nullptr;
}

}  // namespace

/* ---- The records as they stand ------------------------------------------- */

namespace varnex {

FIP_DEVICECONF* device_conf_of(const VARNEX_SESSION* session) noexcept
{
    return load_link<FIP_DEVICECONF>(session, kDeviceLink);
}

FIP_USERCONF* user_conf_of(const VARNEX_SESSION* session) noexcept
{
    return session ? session->fipuser_conf : nullptr;
}

FIPCODE_CONF* code_conf_of(const VARNEX_SESSION* session) noexcept
{
    return load_link<FIPCODE_CONF>(session, kCodeLink);
}

FIP_CONTEXT* context_of(const VARNEX_SESSION* session) noexcept
{
    return session ? session->fip_context : nullptr;
}

}  // namespace varnex

extern "C" {

/* ---- Handle --------------------------------------------------------------- */

VARNEX_SESSION* createVarnexSession(void)
{
    VARNEX_SESSION* s = alloc_zeroed<VARNEX_SESSION>();
    if (s && !varnex::register_handle_state(s)) {
        std::free(s);
        return nullptr;
    }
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

FIP_DEVICECONF* getFipDeviceConf(VARNEX_SESSION* s)
{
    return made_on_first_use<FIP_DEVICECONF>(s, kDeviceLink);
}

FIPCODE_CONF* getFipCodeConf(VARNEX_SESSION* s)
{
    return made_on_first_use<FIPCODE_CONF>(s, kCodeLink);
}

/* ---- Clears: the owner, the link it holds, how the linked record is freed --- */

// The owners are looked up without creating anything: an image-plan clear on
// a handle without one does nothing.
#define VARNEX_CLEAR(NAME, OWNER, LINK, RELEASE)                                                                       \
    void clear##NAME(VARNEX_SESSION* s)                                                                                \
    {                                                                                                                  \
        if (auto* owner = OWNER(s)) {                                                                                  \
            RELEASE(owner->LINK);                                                                                      \
            owner->LINK = nullptr;                                                                                     \
        }                                                                                                              \
    }

VARNEX_CLEAR(FipDeviceConf, handle, fipdevice_conf, std::free)

VARNEX_CLEAR(ThisStation, getFipUserConf, this_station, std::free)
VARNEX_CLEAR(Variables, getFipUserConf, variables, std::free)
VARNEX_CLEAR(Messages, getFipUserConf, messages, std::free)
VARNEX_CLEAR(Tags, getFipUserConf, tags, std::free)
VARNEX_CLEAR(Ba1Instructions, getArbiter, ba_1_instructions, std::free)
VARNEX_CLEAR(Ba2Instructions, getArbiter, ba_2_instructions, std::free)
VARNEX_CLEAR(Arbiter, getFipUserConf, arbiter, varnex::free_arbiter)
VARNEX_CLEAR(FipUserConf, handle, fipuser_conf, varnex::free_user_conf)

VARNEX_CLEAR(NetworkConf, varnex::code_conf_of, network_conf, std::free)
VARNEX_CLEAR(FrameDescriptorTable, varnex::code_conf_of, frame_descritor_table, std::free)
VARNEX_CLEAR(VariableDescriptorTable, varnex::code_conf_of, variable_descriptor_table, std::free)
VARNEX_CLEAR(MessagingSegmentTable, varnex::code_conf_of, messaging_segment_table, std::free)
VARNEX_CLEAR(MessagingFifoReception, varnex::code_conf_of, messaging_fifo_reception, std::free)
VARNEX_CLEAR(MessagingFifoEmission, varnex::code_conf_of, messaging_fifo_emission, std::free)
VARNEX_CLEAR(BaTestpAntidup, varnex::code_conf_of, ba_testp_antidup, std::free)
VARNEX_CLEAR(FifoBa, varnex::code_conf_of, fifo_ba, std::free)
VARNEX_CLEAR(BaMac1Program, ba_programs, ba_mac1_program, std::free)
VARNEX_CLEAR(BaMac1Antidup, ba_programs, ba_mac1_antidup, std::free)
VARNEX_CLEAR(BaMac2Program, ba_programs, ba_mac2_program, std::free)
VARNEX_CLEAR(BaMac2Antidup, ba_programs, ba_mac2_antidup, std::free)
VARNEX_CLEAR(BaApplicationProg, varnex::code_conf_of, ba_application_prog, varnex::free_ba_programs)
VARNEX_CLEAR(FipCodeConf, handle, fipcode_conf, varnex::free_code_conf)

VARNEX_CLEAR(FipContext, handle, fip_context, varnex::free_context)

#undef VARNEX_CLEAR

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

void free_context(FIP_CONTEXT* c) noexcept
{
    if (!c) {
        return;
    }
    if (c->variables) {
        for (uint16_t i = 0; i < c->nb_variables; ++i) {
            std::free(c->variables[i].value);
        }
        std::free(c->variables);
    }
    if (c->messages) {
        for (uint16_t i = 0; i < c->nb_messages; ++i) {
            FIP_MSG_CTX& m = c->messages[i];
            std::free(m.data);
            if (FIP_FILE_CTX* f = m.file) {
                // A transfer cut short leaves its file open; its temporary file stays on disk.
                if (f->stream) {
                    std::fclose(f->stream);  // NOLINT(cert-err33-c): cut short, incomplete either way
                }
                std::free(f->frame);
                std::free(f);
            }
        }
        std::free(c->messages);
    }
    if (c->tags) {
        for (uint16_t i = 0; i < c->nb_tags; ++i) {
            std::free(c->tags[i].value);
        }
        std::free(c->tags);
    }
    std::free(c);
}

}  // namespace varnex
