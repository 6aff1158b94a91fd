// Record store: lazy creation, the getter and setter failure matrix, clears and dumps.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/VarnexMemMng.h"
#include "lib/varnex.h"
#include "support/counting_allocator.h"

namespace {

// Runs f with every calloc of `bytes` bytes failing.
template <typename F> auto with_failing_calloc(size_t bytes, F f)
{
    // The allocation is picked by its size alone, so f runs with its other allocations intact and
    // only the record under test is missing.
    fiptest::fail_calloc_of_size(bytes);
    auto result = f();
    // The result is already held, so the comparison and whatever gtest allocates for its message
    // run with a working calloc. Every call must end here, or later tests would inherit the
    // failing size.
    fiptest::fail_calloc_of_size(0);
    return result;
}

// The one error code of the setters, whatever the cause: a null handle, a missing record or
// sub-record, an index at or past the count, or a record that could not be allocated.
constexpr uint32_t kStorageError = 0x30004009U;

// Reads a field of a packed record by value (gtest binds references).
template <typename T> T copy(T value)
{
    // The parameter takes the value at the call, so what gtest binds to is an ordinary aligned
    // object and not a member inside a packed record, which may lie at an odd address.
    return value;
}

// Records come from calloc and not new, because they are linked into a handle that releases them
// later, and links the tests take back out go to std::free. No constructor runs, so T must be
// valid as all zero bytes.
template <typename T> T* zeroed(size_t count = 1)
{
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// A handle with a small configuration: two variables, two messages, two tags.
FIP_USERCONF* make_config()
{
    // The caller gets the whole tree and links it into a handle, whose clear then frees it. Values
    // of neighbouring fields differ where it helps: t_slot 2, silence 3 and turn_around 4 make a
    // getter that reads the next field fail.
    auto* c = zeroed<FIP_USERCONF>();
    c->this_station = zeroed<FIP_STATION>();
    // The top bit is set on purpose. The getter gives it unsigned, as 0xF0 or 240, while the dump
    // prints the same byte signed, 240 - 256 = -16.
    c->this_station->subscriber_number = 0xF0;
    std::strcpy(c->this_station->subscriber_name, "sta0");
    c->speed = SPEED_1M;
    c->t_slot = 2;
    c->silence = 3;
    c->turn_around = 4;
    c->frame_type = FRAME_TYPE_WORLDFIP;
    c->is_arbiter = 1;

    c->arbiter = zeroed<FIP_ARBITER>();
    c->arbiter->ba_max_subscriber_number = 10;
    c->arbiter->ba_priority = 11;
    c->arbiter->ba_max_priority = 12;
    c->arbiter->ba_optimization = 3;
    // Counts and lists are separate fields, so each count has to match the allocation beside it:
    // two entries here and one for the second list. A larger count would let a reader run past the
    // end of the list.
    c->arbiter->nb_ba_1_instructions = 2;
    c->arbiter->ba_1_instructions = zeroed<FIP_BA_INSTRUCTION>(2);
    std::strcpy(c->arbiter->ba_1_instructions[0], "SEND_ID_DAT(0x1234)");
    std::strcpy(c->arbiter->ba_1_instructions[1], "NEXT_MACRO()");
    c->arbiter->nb_ba_2_instructions = 1;
    c->arbiter->ba_2_instructions = zeroed<FIP_BA_INSTRUCTION>(1);
    std::strcpy(c->arbiter->ba_2_instructions[0], "WAIT_TIME(100)");

    c->nb_variables = 2;
    c->variables = zeroed<FIP_USERVAR>(2);
    for (uint16_t i = 0; i < 2; ++i) {
        FIP_USERVAR& v = c->variables[i];
        std::snprintf(v.name, sizeof v.name, "var%u", i);
        // The identifier carries the index: variable 0 has 0x8426 and variable 1 has 0x8427. This
        // is how the getter matrix notices a getter that ignores its index.
        v.identifier = static_cast<uint16_t>(0x8426 + i);
        v.pdu = 0x40;
        v.length = 4;
        v.type = 1;
        v.refreshment_type = 2;
        v.refreshment_period = 0x0100;
        v.promptitude_type = 1;
        v.promptitude_period = 0x0200;
        // The largest 16-bit value must still be told from a failure: the getter gives 0xFFFF for
        // it and 0xFFFFFFFF for a missing element. The dump shows it signed, as -1.
        v.msg_channel = 0xFFFF;
        v.messages_service = 0x41;
    }

    c->nb_messages = 2;
    c->messages = zeroed<FIP_USERMSG>(2);
    for (uint16_t i = 0; i < 2; ++i) {
        FIP_USERMSG& m = c->messages[i];
        std::snprintf(m.name, sizeof m.name, "msg%u", i);
        m.type = 0x81;
        m.channel = 3;
        m.acknowledgment = 1;
        m.destination_identifier = 0x8427;
        m.destination_segment = 5;
        m.source_identifier = static_cast<uint16_t>(0x8426 + i);
        m.source_segment = 6;
    }

    c->nb_tags = 2;
    c->tags = zeroed<FIP_USERTAG>(2);
    for (uint16_t i = 0; i < 2; ++i) {
        FIP_USERTAG& t = c->tags[i];
        std::snprintf(t.tag_name, sizeof t.tag_name, "tag%u", i);
        // Tags 0 and 1 get the ids 7 and 8, so that the id also shows which element was read.
        t.tag_id = static_cast<uint16_t>(7 + i);
        std::strcpy(t.type_name, "UInt8");
        t.type_id = TAG_TYPE_UINT8;
        t.access_rights = 1;
        std::strcpy(t.description, "level");
        t.identifier = 0x8426;
        t.start_bit = 8;
        t.stop_bit = 15;
        // A negative value in a signed byte, needed for the case where the getter gives 255 and
        // the dump gives -1.
        t.endianness = -1;
    }
    return c;
}

// Ends each test by clearing the handle together with whatever is linked to it at that moment. A
// test must therefore not free a record that is still linked, and must free one it has replaced.
// unique_ptr skips the deleter for a null handle.
struct SessionDeleter {
    void operator()(VARNEX_SESSION* s) const { clearVarnexSession(s); }
};
using Session = std::unique_ptr<VARNEX_SESSION, SessionDeleter>;

Session fresh_session()
{
    return Session(createVarnexSession());
}

Session configured_session()
{
    Session s = fresh_session();
    // From here on the handle owns the configuration. The check is an EXPECT because the ASSERT
    // macros return without a value and cannot be used in a function that returns one.
    EXPECT_EQ(setFipUserConf(s.get(), make_config()), 0U);
    return s;
}

// ---- Handle and lazy records ------------------------------------------------

TEST(RecordStoreHandle, NewHandleHasFourNullLinks)
{
    Session s = fresh_session();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fipdevice_conf, nullptr);
    EXPECT_EQ(s->fipuser_conf, nullptr);
    EXPECT_EQ(s->fipcode_conf, nullptr);
    EXPECT_EQ(s->fip_context, nullptr);
    clearVarnexSession(nullptr);  // no effect
}

TEST(RecordStoreHandle, DeviceAndImagePlanAreCreatedOnFirstUse)
{
    Session s = fresh_session();
    // Reading is enough to create the record. The answer is 0, from the zeroed record, and not
    // UINT64_MAX, which would mean that the record could not be made.
    EXPECT_EQ(getDeviceHandle(s.get()), 0U);
    ASSERT_NE(s->fipdevice_conf, nullptr);
    const FIP_DEVICECONF zero{};
    EXPECT_EQ(std::memcmp(s->fipdevice_conf, &zero, sizeof zero), 0);
    EXPECT_EQ(getFipDeviceConf(s.get()), s->fipdevice_conf);  // created once

    // Null here means a plan without this table, not a failure: the plan itself was created by the
    // call, as the next check shows.
    EXPECT_EQ(getNetworkConf(s.get()), nullptr);
    ASSERT_NE(s->fipcode_conf, nullptr);
    EXPECT_EQ(getFipCodeConf(s.get()), s->fipcode_conf);

    // The user configuration and the context are not made on demand. Their getters give null until
    // a setter has linked one.
    EXPECT_EQ(getFipUserConf(s.get()), nullptr);
    EXPECT_EQ(getFipContext(s.get()), nullptr);
}

TEST(RecordStoreHandle, FailedLazyCreationGivesTheFailureValues)
{
    // Without a handle there is nothing to hold or to clear, so the bare pointer is compared
    // directly.
    EXPECT_EQ(with_failing_calloc(sizeof(VARNEX_SESSION), [] { return createVarnexSession(); }), nullptr);

    Session s = fresh_session();
    const size_t device = sizeof(FIP_DEVICECONF);
    // A failed attempt leaves the link null, so each of the following calls tries the allocation
    // again and fails on its own. One success in between would make the rest of the list pass
    // through the existing record.
    EXPECT_EQ(with_failing_calloc(device, [&] { return getFipDeviceConf(s.get()); }), nullptr);
    // The type has a failure value of its own, 3, since 0 is what a new record holds. The index
    // has none: its 0 after a failure looks the same as a real index 0.
    EXPECT_EQ(with_failing_calloc(device, [&] { return getDeviceType(s.get()); }), 3U);
    EXPECT_EQ(with_failing_calloc(device, [&] { return getDeviceIndex(s.get()); }), 0);
    EXPECT_EQ(with_failing_calloc(device, [&] { return getDeviceHandle(s.get()); }), UINT64_MAX);
    // The setter has to create the record before it can store, so it reports the failed allocation
    // and the value is lost.
    EXPECT_EQ(with_failing_calloc(device, [&] { return setDeviceType(s.get(), 1); }), kStorageError);

    const size_t plan = sizeof(FIPCODE_CONF);
    EXPECT_EQ(with_failing_calloc(plan, [&] { return getFipCodeConf(s.get()); }), nullptr);
    EXPECT_EQ(with_failing_calloc(plan, [&] { return getNetworkConf(s.get()); }), nullptr);
    EXPECT_EQ(with_failing_calloc(plan, [&] { return setFifoBa(s.get(), nullptr); }), kStorageError);

    // No half-made record may stay linked after a failure, or the next call would take it for a
    // complete one.
    EXPECT_EQ(s->fipdevice_conf, nullptr);
    EXPECT_EQ(s->fipcode_conf, nullptr);
    // Memory back: the next call creates the record.
    EXPECT_EQ(setDeviceType(s.get(), PCI_PCIE_TYPE), 0U);
    // The value proves that the setter created the record and stored into it: a record made only
    // by this read would give 0.
    EXPECT_EQ(getDeviceType(s.get()), 1U);
    EXPECT_NE(getFipCodeConf(s.get()), nullptr);
}

TEST(RecordStoreHandle, ClearsOnAHandleWithoutRecordsCreateNothing)
{
    Session s = fresh_session();
    // A clear has to look at the link itself and not go through the getter that creates on demand,
    // or clearing an empty handle would allocate a plan just to empty it.
    clearNetworkConf(s.get());
    clearBaApplicationProg(s.get());
    clearFipCodeConf(s.get());
    clearThisStation(s.get());
    clearArbiter(s.get());
    clearFipContext(s.get());
    EXPECT_EQ(s->fipcode_conf, nullptr);
    EXPECT_EQ(s->fipdevice_conf, nullptr);
}

TEST(RecordStoreHandle, LinkSettersStoreWithoutFreeing)
{
    // The handle is checked before the value is used, so a null handle is an error even when the
    // link to store is null too.
    EXPECT_EQ(setFipDeviceConf(nullptr, nullptr), kStorageError);
    EXPECT_EQ(setFipUserConf(nullptr, nullptr), kStorageError);
    EXPECT_EQ(setFipCodeConf(nullptr, nullptr), kStorageError);
    EXPECT_EQ(setFipContext(nullptr, nullptr), kStorageError);

    Session s = fresh_session();
    auto* first = zeroed<FIP_DEVICECONF>();
    auto* second = zeroed<FIP_DEVICECONF>();
    EXPECT_EQ(setFipDeviceConf(s.get(), first), 0U);
    // The handle now knows only the second record. The first is no longer reachable through it and
    // has to be freed below, while the second goes with the handle.
    EXPECT_EQ(setFipDeviceConf(s.get(), second), 0U);  // first stays the caller's
    EXPECT_EQ(getFipDeviceConf(s.get()), second);
    std::free(first);

    auto* context = zeroed<FIP_CONTEXT>();
    EXPECT_EQ(setFipContext(s.get(), context), 0U);
    EXPECT_EQ(getFipContext(s.get()), context);
}

// ---- Getter failure matrix ----------------------------------------------------

enum class Handle { Null, Fresh, Configured, IndexAtCount };

// One row of the getter matrix: the call and the answers expected from it in each state of the
// handle. Results are widened to uint64_t so that getters of different widths share one table, and
// 0xFFFF and 0xFFFFFFFF stay distinct after widening.
struct GetterCase {
    const char* name;
    std::function<uint64_t(VARNEX_SESSION*, uint16_t)> get;
    uint64_t on_null;
    // Differs from on_null only for the getters that create their record: the type gives 3 on a
    // null handle but 0 on a fresh one, where the zeroed record answers.
    uint64_t on_fresh;
    uint64_t on_configured;  // element 1 for the per-index getters
    bool indexed;
    // Read only when indexed is set, for an index at the count and for the largest index.
    uint64_t at_count;
};

// A row for a getter without an index. The lambda accepts the index and drops it, and the getter's
// own name becomes the text of the trace.
#define NUM(fn, null_v, fresh_v, conf_v)                                                                               \
    GetterCase                                                                                                         \
    {                                                                                                                  \
#fn, [](VARNEX_SESSION * s, uint16_t) -> uint64_t { return fn(s); }, null_v, fresh_v, conf_v, false, 0         \
    }
// A row for a per-index getter. One failure value serves three cases, null handle, fresh handle
// and index out of range, since such a getter does not tell its caller which of them it met.
#define IDX(fn, conf_v, count_v)                                                                                       \
    GetterCase                                                                                                         \
    {                                                                                                                  \
#fn, [](VARNEX_SESSION * s, uint16_t i) -> uint64_t { return fn(s, i); }, count_v, count_v, conf_v, true,      \
                                                                               count_v                                 \
    }

// Built on the first call and kept, so the rows are made once and the reference stays valid for
// the whole run.
const std::vector<GetterCase>& getterCases()
{
    static const std::vector<GetterCase> cases = {
        NUM(getDeviceType, 3, 0, 0),
        NUM(getDeviceIndex, 0, 0, 0),
        NUM(getDeviceIsUsed, 0, 0, 0),
        NUM(getDeviceHandle, UINT64_MAX, 0, 0),
        NUM(getSpeed, 0, 0, SPEED_1M),
        NUM(getTSlot, 0, 0, 2),
        NUM(getSilence, 0, 0, 3),
        NUM(getTurnAround, 0, 0, 4),
        NUM(getFrameType, 0, 0, FRAME_TYPE_WORLDFIP),
        NUM(getIsArbiter, 0, 0, 1),
        NUM(getNbVariables, 0, 0, 2),
        NUM(getNbMessages, 0, 0, 2),
        NUM(getNbTags, 0, 0, 2),
        NUM(getThisStationSubscriberNumber, 0xFFFFFFFFU, 0xFFFFFFFFU, 0xF0),
        NUM(getBaMaxSubscriberNumber, 0, 0, 10),
        NUM(getBaPriority, 0, 0, 11),
        NUM(getBaMaxPriority, 0, 0, 12),
        NUM(getBaOptimization, 0, 0, 3),
        NUM(getNbBa1Instructions, 0, 0, 2),
        NUM(getNbBa2Instructions, 0, 0, 1),
        NUM(getNbVariablesCtx, 0, 0, 0),
        NUM(getNbMessagesCtx, 0, 0, 0),
        NUM(getNbTagsCtx, 0, 0, 0),
        IDX(getUVarIdentifier, 0x8427, 0),
        IDX(getUVarPdu, 0x40, 0),
        IDX(getUVarLength, 4, 0),
        IDX(getUVarType, 1, 0),
        IDX(getUVarRefreshmentType, 2, 0),
        IDX(getUVarRefreshmentPeriod, 0x0100, 0),
        IDX(getUVarPromptitudeType, 1, 0),
        IDX(getUVarPromptitudePeriod, 0x0200, 0),
        IDX(getUVarMsgChannel, 0xFFFF, 0xFFFFFFFFU),
        IDX(getUVarMessagesService, 0x41, 0),
        IDX(getUTagId, 8, 0),
        IDX(getUTagTypeId, TAG_TYPE_UINT8, 0),
        IDX(getUTagAccessRights, 1, 0),
        IDX(getUTagIdentifier, 0x8426, 0),
        IDX(getUTagStartBit, 8, 0),
        IDX(getUTagStopBit, 15, 0),
        IDX(getUTagEndianness, 255, 0xFFFFFFFFU),
        IDX(getUMsgType, 0x81, 0),
        IDX(getUMsgChannel, 3, 0),
        IDX(getUMsgAcknowledgment, 1, 0),
        IDX(getUMsgDestinationIdentifier, 0x8427, 0),
        IDX(getUMsgDestinationSegment, 5, 0),
        IDX(getUMsgSourceIdentifier, 0x8427, 0),
        IDX(getUMsgSourceSegment, 6, 0),
    };
    return cases;
}

#undef NUM
#undef IDX

TEST(RecordStoreGetters, FailureMatrix)
{
    for (const GetterCase& c : getterCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.get(nullptr, 0), c.on_null) << "null handle";
        {
            // A new handle for each row, because some getters create a record as they read and
            // would change what the next row finds.
            Session s = fresh_session();
            EXPECT_EQ(c.get(s.get(), 0), c.on_fresh) << "fresh handle";
        }
        {
            Session s = configured_session();
            // Element 1 is read and not element 0, so a getter that always takes the first element
            // fails: for the identifier it would give 0x8426 in place of 0x8427.
            EXPECT_EQ(c.get(s.get(), c.indexed ? 1 : 0), c.on_configured) << "configured handle";
            if (c.indexed) {
                // The configuration has two variables, two messages and two tags, so 2 is the
                // first index outside each of the arrays.
                EXPECT_EQ(c.get(s.get(), 2), c.at_count) << "index at the count";
                // 65535 is the index for which index + 1 wraps to 0 in 16 bits, so a range check
                // written that way would let it through.
                EXPECT_EQ(c.get(s.get(), UINT16_MAX), c.at_count) << "largest index";
            }
        }
    }
}

TEST(RecordStoreGetters, PointerGettersPointIntoTheRecords)
{
    EXPECT_EQ(getThisStationSubscriberName(nullptr), nullptr);
    EXPECT_EQ(getUVarName(nullptr, 0), nullptr);
    {
        Session s = fresh_session();
        EXPECT_EQ(getThisStation(s.get()), nullptr);
        EXPECT_EQ(getArbiter(s.get()), nullptr);
        EXPECT_EQ(getVariables(s.get()), nullptr);
        EXPECT_EQ(getBa1Instructions(s.get()), nullptr);
        EXPECT_EQ(getUTagDescription(s.get(), 0), nullptr);
        EXPECT_EQ(getVariablesCtx(s.get()), nullptr);
    }
    Session s = configured_session();
    FIP_USERCONF* c = s->fipuser_conf;
    // The link fields are members of packed records, so they go through copy, while the getters
    // already return plain values.
    EXPECT_EQ(getThisStation(s.get()), copy(c->this_station));
    EXPECT_STREQ(getThisStationSubscriberName(s.get()), "sta0");
    EXPECT_EQ(getArbiter(s.get()), copy(c->arbiter));
    EXPECT_STREQ(getBa1Instructions(s.get())[1], "NEXT_MACRO()");
    EXPECT_STREQ(getBa2Instructions(s.get())[0], "WAIT_TIME(100)");
    EXPECT_EQ(getVariables(s.get()), copy(c->variables));
    EXPECT_EQ(getMessages(s.get()), copy(c->messages));
    EXPECT_EQ(getTags(s.get()), copy(c->tags));
    // EXPECT_EQ on char pointers compares addresses, not text. The getter must give the record's
    // own buffer, so the pointer is good only as long as the record is.
    EXPECT_EQ(getUVarName(s.get(), 1), c->variables[1].name);
    EXPECT_EQ(getUMsgName(s.get(), 1), c->messages[1].name);
    EXPECT_EQ(getUTagName(s.get(), 1), c->tags[1].tag_name);
    EXPECT_EQ(getUTagTypeName(s.get(), 1), c->tags[1].type_name);
    EXPECT_EQ(getUTagDescription(s.get(), 1), c->tags[1].description);
    EXPECT_EQ(getUVarName(s.get(), 2), nullptr);
    EXPECT_EQ(getUMsgName(s.get(), 2), nullptr);
    EXPECT_EQ(getUTagName(s.get(), 2), nullptr);
}

TEST(RecordStoreGetters, MissingSubRecordsGiveFailureValues)
{
    Session s = configured_session();
    // The configuration stays and only the two sub-records go, so the failures below come from the
    // second link in the chain and not from a missing configuration.
    clearThisStation(s.get());
    clearArbiter(s.get());
    EXPECT_EQ(getThisStationSubscriberNumber(s.get()), 0xFFFFFFFFU);
    EXPECT_EQ(getThisStationSubscriberName(s.get()), nullptr);
    EXPECT_EQ(getBaPriority(s.get()), 0);
    EXPECT_EQ(getBa2Instructions(s.get()), nullptr);
    // Setters do not create sub-records, unlike the device and plan setters, which create the
    // record they write to.
    EXPECT_EQ(setThisStationSubscriberNumber(s.get(), 1), kStorageError);
    EXPECT_EQ(setBaPriority(s.get(), 1), kStorageError);
}

TEST(RecordStoreGetters, StationNumberZeroIsNotTheFailureValue)
{
    Session s = configured_session();
    // Written straight into the record, so the test depends on the getter alone. Station 0 gives
    // 0, while a missing station gives 0xFFFFFFFF.
    s->fipuser_conf->this_station->subscriber_number = 0;
    EXPECT_EQ(getThisStationSubscriberNumber(s.get()), 0U);
}

TEST(RecordStoreGetters, EndiannessReadsThroughTheUnsignedByte)
{
    Session s = configured_session();
    // The stored byte must be widened as unsigned: -1 is 0xFF and gives 255, -128 is 0x80 and
    // gives 128. Sign extension would turn -1 into 0xFFFFFFFF, the same as the failure value.
    const struct {
        int8_t stored;
        uint32_t read;
    } cases[] = {{-1, 255}, {0, 0}, {1, 1}, {-128, 128}};
    for (const auto& c : cases) {
        s->fipuser_conf->tags[0].endianness = c.stored;
        EXPECT_EQ(getUTagEndianness(s.get(), 0), c.read) << int{c.stored};
    }
}

TEST(RecordStoreGetters, ContextGettersReadTheContext)
{
    Session s = fresh_session();
    auto* ctx = zeroed<FIP_CONTEXT>();
    // The counts 1, 2 and 3 differ, so a getter that reads the count of another array fails. Each
    // has to match the array allocated next to it.
    ctx->nb_variables = 1;
    ctx->variables = zeroed<FIP_VAR_CTX>(1);
    ctx->nb_messages = 2;
    ctx->messages = zeroed<FIP_MSG_CTX>(2);
    ctx->nb_tags = 3;
    ctx->tags = zeroed<FIP_TAG_CTX>(3);
    ASSERT_EQ(setFipContext(s.get(), ctx), 0U);
    EXPECT_EQ(getNbVariablesCtx(s.get()), 1);
    EXPECT_EQ(getVariablesCtx(s.get()), copy(ctx->variables));
    EXPECT_EQ(getNbMessagesCtx(s.get()), 2);
    EXPECT_EQ(getMessagesCtx(s.get()), copy(ctx->messages));
    EXPECT_EQ(getNbTagsCtx(s.get()), 3);
    EXPECT_EQ(getTagsCtx(s.get()), copy(ctx->tags));
}

// ---- Setter failure matrix ----------------------------------------------------

struct SetterCase {
    const char* name;
    // The index is used by the per-index setters only; the other rows ignore it in both set and
    // get.
    std::function<uint32_t(VARNEX_SESSION*, uint16_t)> set;  // stores a marker value
    std::function<uint64_t(VARNEX_SESSION*, uint16_t)> get;
    // Chosen to differ from what the configuration holds, so that a setter which reports success
    // without storing is found out. The arbiter flag, for one, goes from 1 to 0.
    uint64_t marker;
    // Separates the two answers on a fresh handle: success with a new record, or kStorageError
    // with the handle left as it was.
    bool creates;  // device record or image plan: works on a fresh handle
    bool indexed;
};

// A row for a setter without an index. The marker is both the value stored and the value expected
// back from the getter.
#define SET(setter, getter, v, creates)                                                                                \
    SetterCase                                                                                                         \
    {                                                                                                                  \
#setter,                                                                                                       \
            [](VARNEX_SESSION * s,                                                                                     \
               uint16_t) { return setter(s, v); },                                                                     \
                                                [](VARNEX_SESSION * s,                                                 \
                                                   uint16_t) -> uint64_t { return getter(s); }, v, creates, false      \
    }
// A row for a per-index setter. It never creates: without a configuration there is no array for
// the index to refer to.
#define SETI(setter, getter, v)                                                                                        \
    SetterCase                                                                                                         \
    {                                                                                                                  \
#setter,                                                                                                       \
            [](VARNEX_SESSION * s,                                                                                     \
               uint16_t i) { return setter(s, i, v); },                                                                \
                                                     [](VARNEX_SESSION * s,                                            \
                                                        uint16_t i) -> uint64_t { return getter(s, i); }, v, false,    \
                                                                                                       true            \
    }

// The rows that store a count only lower it, for example from two variables to one. A count above
// the allocation would let later indexed calls reach past the end of the array.
const std::vector<SetterCase>& setterCases()
{
    static const std::vector<SetterCase> cases = {
        SET(setDeviceType, getDeviceType, 2U, true),
        SET(setDeviceIndex, getDeviceIndex, 9, true),
        SET(setDeviceIsUsed, getDeviceIsUsed, 1, true),
        SET(setDeviceHandle, getDeviceHandle, 0x1122334455667788ULL, true),
        SET(setSpeed, getSpeed, 3, false),
        SET(setTSlot, getTSlot, 1, false),
        SET(setSilence, getSilence, 0x3F, false),
        SET(setTurnAround, getTurnAround, 0x21, false),
        SET(setFrameType, getFrameType, 2, false),
        SET(setIsArbiter, getIsArbiter, 0, false),
        SET(setNbVariables, getNbVariables, 1, false),
        SET(setNbMessages, getNbMessages, 1, false),
        SET(setThisStationSubscriberNumber, getThisStationSubscriberNumber, 0x7F, false),
        SET(setBaMaxSubscriberNumber, getBaMaxSubscriberNumber, 0x55, false),
        SET(setBaPriority, getBaPriority, 0x56, false),
        SET(setBaMaxPriority, getBaMaxPriority, 0x57, false),
        SET(setBaOptimization, getBaOptimization, 2, false),
        SET(setNbBa1Instructions, getNbBa1Instructions, 1, false),
        SET(setNbBa2Instructions, getNbBa2Instructions, 0, false),
        SETI(setUVarIdentifier, getUVarIdentifier, 0xABCD),
        SETI(setUVarPdu, getUVarPdu, 0x50),
        SETI(setUVarLength, getUVarLength, 126),
        SETI(setUVarType, getUVarType, 0),
        SETI(setUVarRefreshmentType, getUVarRefreshmentType, 1),
        SETI(setUVarRefreshmentPeriod, getUVarRefreshmentPeriod, 0x3FFF),
        SETI(setUVarPromptitudeType, getUVarPromptitudeType, 0),
        SETI(setUVarPromptitudePeriod, getUVarPromptitudePeriod, 0x1234),
        SETI(setUVarMsgChannel, getUVarMsgChannel, 8),
        SETI(setUVarMessagesService, getUVarMessagesService, 0x02),
        SETI(setUMsgType, getUMsgType, 0x01),
        SETI(setUMsgChannel, getUMsgChannel, 8),
        SETI(setUMsgAcknowledgment, getUMsgAcknowledgment, 0),
        SETI(setUMsgDestinationIdentifier, getUMsgDestinationIdentifier, 0x0102),
        SETI(setUMsgDestinationSegment, getUMsgDestinationSegment, 0xFE),
        SETI(setUMsgSourceIdentifier, getUMsgSourceIdentifier, 0x0304),
        SETI(setUMsgSourceSegment, getUMsgSourceSegment, 0xFD),
    };
    return cases;
}

#undef SET
#undef SETI

TEST(RecordStoreSetters, FailureMatrix)
{
    for (const SetterCase& c : setterCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(nullptr, 0), kStorageError) << "null handle";
        {
            Session s = fresh_session();
            if (c.creates) {
                // The zeroed record comes first and the marker is stored into it, so one call does
                // both and the getter then finds the marker.
                EXPECT_EQ(c.set(s.get(), 0), 0U) << "fresh handle creates the record";
                EXPECT_EQ(c.get(s.get(), 0), c.marker);
            } else {
                EXPECT_EQ(c.set(s.get(), 0), kStorageError) << "fresh handle";
                EXPECT_EQ(s->fipuser_conf, nullptr) << "nothing created";
            }
        }
        Session s = configured_session();
        // The bytes of both variables, copied before the rejected call. A setter that writes
        // before it checks the index, or that pulls the index back into range, changes them.
        const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(s->fipuser_conf->variables),
                                          reinterpret_cast<uint8_t*>(s->fipuser_conf->variables + 2));
        if (c.indexed) {
            EXPECT_EQ(c.set(s.get(), 2), kStorageError) << "index at the count";
            const std::vector<uint8_t> after(reinterpret_cast<uint8_t*>(s->fipuser_conf->variables),
                                             reinterpret_cast<uint8_t*>(s->fipuser_conf->variables + 2));
            EXPECT_EQ(before, after);
        }
        // Comes after the rejected call, so it also shows that a failure does not stop a later
        // valid call on the same handle.
        EXPECT_EQ(c.set(s.get(), 1), 0U) << "configured handle";
        EXPECT_EQ(c.get(s.get(), 1), c.marker);
    }
}

TEST(RecordStoreSetters, IndexedSettersTouchOnlyTheirRecord)
{
    Session s = configured_session();
    FIP_USERCONF* c = s->fipuser_conf;
    // A copy by value, not a reference, since the comparison needs the bytes as they were before
    // the setter ran.
    const FIP_USERVAR first = c->variables[0];
    // Both bytes of the 16-bit field are nonzero and different, so a setter that stores one byte,
    // or swaps them, is noticed.
    ASSERT_EQ(setUVarMsgChannel(s.get(), 1, 0x0807), 0U);
    EXPECT_EQ(std::memcmp(&first, &c->variables[0], sizeof first), 0);
    EXPECT_EQ(copy(c->variables[1].msg_channel), 0x0807);
    EXPECT_EQ(copy(c->variables[1].messages_service), 0x41);  // neighbour byte intact
}

TEST(RecordStoreSetters, LinkFieldSettersStoreTheLink)
{
    Session s = configured_session();
    FIP_USERCONF* c = s->fipuser_conf;
    // The old link has to be kept before it is replaced: afterwards the handle points to the new
    // station and nothing else leads to this one.
    FIP_STATION* station = c->this_station;
    auto* other = zeroed<FIP_STATION>();
    ASSERT_EQ(setThisStation(s.get(), other), 0U);
    EXPECT_EQ(getThisStation(s.get()), other);
    std::free(station);  // the setter never frees the old link

    FIP_USERTAG* tags = c->tags;
    ASSERT_EQ(setTags(s.get(), nullptr), 0U);
    // The count is still 2, so index 0 passes the range check and it is the null array that gives
    // the failure value.
    EXPECT_EQ(getUTagId(s.get(), 0), 0);
    EXPECT_EQ(getNbTags(s.get()), 2);  // no setter for the count
    // Put back so that the handle's clear frees the array. Left out, the tags would leak at the
    // end of the test.
    ASSERT_EQ(setTags(s.get(), tags), 0U);

    FIP_BA_INSTRUCTION* list = c->arbiter->ba_1_instructions;
    ASSERT_EQ(setBa1Instructions(s.get(), nullptr), 0U);
    EXPECT_EQ(getBa1Instructions(s.get()), nullptr);
    // Restored for the same reason as the tags: the list belongs to the handle again and is freed
    // with the arbiter.
    ASSERT_EQ(setBa1Instructions(s.get(), list), 0U);
}

TEST(RecordStoreSetters, ImagePlanSettersCreateThePlan)
{
    using Set = uint32_t (*)(VARNEX_SESSION*, uint16_t*);
    using Get = uint16_t* (*)(VARNEX_SESSION*);
    // The eight tables are all arrays of uint16_t with the same setter and getter signatures, so
    // pointers to them fit one loop. The program record has a type of its own and is tested after
    // it.
    const struct {
        Set set;
        Get get;
    } tables[] = {
        {setNetworkConf, getNetworkConf},
        {setFrameDescriptorTable, getFrameDescriptorTable},
        {setVariableDescriptorTable, getVariableDescriptorTable},
        {setMessagingSegmentTable, getMessagingSegmentTable},
        {setMessagingFifoReception, getMessagingFifoReception},
        {setMessagingFifoEmission, getMessagingFifoEmission},
        {setBaTestpAntidup, getBaTestpAntidup},
        {setFifoBa, getFifoBa},
    };
    for (const auto& t : tables) {
        EXPECT_EQ(t.set(nullptr, nullptr), kStorageError);
        EXPECT_EQ(t.get(nullptr), nullptr);
        // Each setter meets a handle without a plan and has to create it. On a shared handle only
        // the first one would be tested for that.
        Session s = fresh_session();
        // Four words are enough, because only the address is compared. After the setter the buffer
        // belongs to the handle.
        auto* words = zeroed<uint16_t>(4);
        EXPECT_EQ(t.set(s.get(), words), 0U);
        EXPECT_EQ(t.get(s.get()), words);
    }
    EXPECT_EQ(setBaApplicationProg(nullptr, nullptr), kStorageError);
    Session s = fresh_session();
    // Its buffer links are null, so the handle's clear also has to cope with a program record that
    // has no buffers.
    auto* programs = zeroed<FIP_BA_APPLICATION_PROG>();
    EXPECT_EQ(setBaApplicationProg(s.get(), programs), 0U);
    EXPECT_EQ(getBaApplicationProg(s.get()), programs);
}

// ---- Clears -----------------------------------------------------------------

TEST(RecordStoreClears, ClearVariablesKeepsTheCount)
{
    Session s = configured_session();
    clearVariables(s.get());
    EXPECT_EQ(getVariables(s.get()), nullptr);
    EXPECT_EQ(getNbVariables(s.get()), 2);
    // Index 0 is below the count of 2, so the range check alone would let the call through to a
    // null array. Getters and setters must test the array as well as the count.
    EXPECT_EQ(getUVarIdentifier(s.get(), 0), 0);
    EXPECT_EQ(getUVarMsgChannel(s.get(), 0), 0xFFFFFFFFU);
    EXPECT_EQ(setUVarLength(s.get(), 0, 1), kStorageError);
}

TEST(RecordStoreClears, EachClearNullsItsLink)
{
    Session s = configured_session();
    FIP_USERCONF* c = s->fipuser_conf;
    // The clears run from the inner links to the outer ones. The arbiter has to exist while its
    // lists are checked, and its own clear then meets two lists that are already null.
    clearBa1Instructions(s.get());
    EXPECT_EQ(copy(c->arbiter->ba_1_instructions), nullptr);
    EXPECT_NE(copy(c->arbiter->ba_2_instructions), nullptr);
    clearBa2Instructions(s.get());
    EXPECT_EQ(copy(c->arbiter->ba_2_instructions), nullptr);
    clearArbiter(s.get());
    EXPECT_EQ(copy(c->arbiter), nullptr);
    clearMessages(s.get());
    EXPECT_EQ(copy(c->messages), nullptr);
    clearTags(s.get());
    EXPECT_EQ(copy(c->tags), nullptr);
    clearThisStation(s.get());
    EXPECT_EQ(copy(c->this_station), nullptr);
    // After this call c points to freed memory, so the check reads the handle's link and no longer
    // goes through c.
    clearFipUserConf(s.get());
    EXPECT_EQ(s->fipuser_conf, nullptr);
    clearFipUserConf(s.get());  // a second clear is no error

    // Called for its side effect: it creates the record that the next line clears.
    getFipDeviceConf(s.get());
    clearFipDeviceConf(s.get());
    EXPECT_EQ(s->fipdevice_conf, nullptr);
}

// An image plan with every table and all four program buffers.
void fill_image_plan(VARNEX_SESSION* s)
{
    // The getter creates the plan when there is none. The assignments below overwrite the links
    // without freeing, so a plan that already has tables must be cleared before it is filled
    // again.
    FIPCODE_CONF* f = getFipCodeConf(s);
    f->network_conf = zeroed<uint16_t>(64);
    // 128 words make eight descriptors of 16 words, numbered 0 to 7, which the plan's dump test
    // relies on.
    f->frame_descritor_table = zeroed<uint16_t>(128);
    f->variable_descriptor_table = zeroed<uint16_t>(176);
    f->messaging_segment_table = zeroed<uint16_t>(256);
    f->messaging_fifo_reception = zeroed<uint16_t>(120);
    // Room for nine FIFOs of 120 words each, so FIFO n starts at word n * 120.
    f->messaging_fifo_emission = zeroed<uint16_t>(9 * 120);
    f->ba_testp_antidup = zeroed<uint16_t>(512);
    f->fifo_ba = zeroed<uint16_t>(3 * 120);
    // The program record must be linked first, since the four buffers below are stored through it.
    f->ba_application_prog = zeroed<FIP_BA_APPLICATION_PROG>();
    f->ba_application_prog->ba_mac1_program = zeroed<uint16_t>(9);
    f->ba_application_prog->ba_mac1_antidup = zeroed<uint16_t>(4);
    f->ba_application_prog->ba_mac2_program = zeroed<uint16_t>(2);
    f->ba_application_prog->ba_mac2_antidup = zeroed<uint16_t>(2);
}

TEST(RecordStoreClears, ImagePlanClears)
{
    Session s = fresh_session();
    fill_image_plan(s.get());
    FIPCODE_CONF* f = s->fipcode_conf;
    // A raw view of the program record, good only until clearBaApplicationProg frees it. The same
    // holds for f and clearFipCodeConf.
    FIP_BA_APPLICATION_PROG* p = f->ba_application_prog;

    clearBaMac1Program(s.get());
    EXPECT_EQ(p->ba_mac1_program, nullptr);
    EXPECT_NE(p->ba_mac1_antidup, nullptr);
    clearBaMac2Antidup(s.get());
    EXPECT_EQ(p->ba_mac2_antidup, nullptr);
    clearNetworkConf(s.get());
    EXPECT_EQ(getNetworkConf(s.get()), nullptr);
    clearFifoBa(s.get());
    EXPECT_EQ(getFifoBa(s.get()), nullptr);
    EXPECT_NE(getBaTestpAntidup(s.get()), nullptr);

    // Frees a record that is half empty: two of its buffers were cleared above, while
    // ba_mac1_antidup and ba_mac2_program are still there and have to go with it.
    clearBaApplicationProg(s.get());
    EXPECT_EQ(f->ba_application_prog, nullptr);
    clearFipCodeConf(s.get());  // remaining tables; the sanitizer build checks nothing leaks
    EXPECT_EQ(s->fipcode_conf, nullptr);

    fill_image_plan(s.get());  // freed whole by the handle's clear
}

// The image plan's buffers, all of one type: each clear frees its own one and
// leaves the others, and each getter reads its own one.
TEST(RecordStoreClears, EachImagePlanClearFreesOnlyItsBuffer)
{
    using Link = const void* (*)(const FIPCODE_CONF&);
    // One row for each buffer of the plan. The link is read straight from the field and not
    // through the getter, so a wrong getter and a wrong clear show up as separate failures.
    struct Buffer {
        const char* name;
        void (*clear)(VARNEX_SESSION*);
        Link link;
        uint16_t* (*get)(VARNEX_SESSION*);  // null for the program buffers
    };
// Builds the clear and getter names from one word. The field is passed separately because its
// spelling does not follow from the function names.
#define TABLE(name, field)                                                                                             \
    {                                                                                                                  \
#name, clear##name, [](const FIPCODE_CONF& f) -> const void* { return f.field; }, get##name                    \
    }
// The link goes through the program record, so these rows may be read only while
// ba_application_prog is set. The clears of its buffers leave the record itself in place.
#define PROGRAM(name, field)                                                                                           \
    {                                                                                                                  \
#name, clear##name, [](const FIPCODE_CONF& f) -> const void* { return f.ba_application_prog->field; }, nullptr \
    }
    const Buffer buffers[] = {
        TABLE(NetworkConf, network_conf),
        TABLE(FrameDescriptorTable, frame_descritor_table),
        TABLE(VariableDescriptorTable, variable_descriptor_table),
        TABLE(MessagingSegmentTable, messaging_segment_table),
        TABLE(MessagingFifoReception, messaging_fifo_reception),
        TABLE(MessagingFifoEmission, messaging_fifo_emission),
        TABLE(BaTestpAntidup, ba_testp_antidup),
        TABLE(FifoBa, fifo_ba),
        PROGRAM(BaMac1Program, ba_mac1_program),
        PROGRAM(BaMac1Antidup, ba_mac1_antidup),
        PROGRAM(BaMac2Program, ba_mac2_program),
        PROGRAM(BaMac2Antidup, ba_mac2_antidup),
    };
#undef TABLE
#undef PROGRAM
    // Each of the 12 rows is cleared once on a full plan and all 12 links are then compared, 144
    // checks in all, so a clear that frees a neighbour is found whichever pair is mixed up.
    for (const Buffer& cleared : buffers) {
        SCOPED_TRACE(cleared.name);
        Session s = fresh_session();
        fill_image_plan(s.get());
        // The reference outlives the clear, because the clears under test free one buffer and
        // leave the plan where it is.
        const FIPCODE_CONF& f = *s->fipcode_conf;
        std::vector<const void*> before;
        for (const Buffer& b : buffers) {
            before.push_back(b.link(f));
            // A link that was null from the start would pass the check for null after the clear
            // and prove nothing.
            ASSERT_NE(before.back(), nullptr) << b.name;
            if (b.get) {
                EXPECT_EQ(b.get(s.get()), b.link(f)) << b.name;
            }
        }
        cleared.clear(s.get());
        for (size_t i = 0; i < before.size(); ++i) {
            const Buffer& b = buffers[i];
            // Rows are told apart by their address in the array. The cleared row must now read
            // null, and the others must still hold the very pointer saved at the same position in
            // before.
            EXPECT_EQ(b.link(f), &b == &cleared ? nullptr : before[i]) << b.name;
        }
    }
}

// A context as the context builder makes it, with one message's file still open.
struct ContextFixture {
    // Kept as a number because the stream object is gone once the context has been cleared. The
    // descriptor can still be asked about afterwards.
    int stream_fd = -1;
    std::string path;
};

// The handle takes over the context and the open stream. The file and its directory stay with the
// caller, who has to remove both when the test is done.
ContextFixture attach_context(VARNEX_SESSION* s)
{
    ContextFixture fx;
    auto* ctx = zeroed<FIP_CONTEXT>();
    ctx->nb_variables = 2;
    ctx->variables = zeroed<FIP_VAR_CTX>(2);
    for (int i = 0; i < 2; ++i) {
        // A link back to the owner. It must not be followed when the context is freed, or the
        // handle would be cleared from inside its own clear.
        ctx->variables[i].session = s;
        ctx->variables[i].value = zeroed<uint8_t>(4);
    }
    // Three messages for three shapes: message 0 has no file record, message 1 has one with a
    // frame but no stream, and message 2 has one with an open stream.
    ctx->nb_messages = 3;
    ctx->messages = zeroed<FIP_MSG_CTX>(3);
    for (int i = 0; i < 3; ++i) {
        ctx->messages[i].data = zeroed<uint8_t>(256);
    }
    // Message 1: file emission with its frame; message 2: reception with an open file.
    ctx->messages[1].file = zeroed<FIP_FILE_CTX>();
    ctx->messages[1].file->frame = zeroed<FIP_MESSAGE>();
    ctx->messages[2].file = zeroed<FIP_FILE_CTX>();
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/memmng_testXXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    fx.path = std::string(dir) + "/received.bin.dltemp";
    FILE* stream = std::fopen(fx.path.c_str(), "wb");
    EXPECT_NE(stream, nullptr);
    fx.stream_fd = fileno(stream);
    ctx->messages[2].file->stream = stream;
    ctx->messages[2].file->active = 1;
    // Points into the messages array and owns nothing. Freeing it apart from the array would free
    // the middle of a block.
    ctx->file_emission = &ctx->messages[1];
    ctx->nb_tags = 1;
    ctx->tags = zeroed<FIP_TAG_CTX>(1);
    ctx->tags[0].value = nullptr;  // unassigned type code: no buffer
    EXPECT_EQ(setFipContext(s, ctx), 0U);
    return fx;
}

TEST(RecordStoreClears, ClearFipContextFreesEntriesAndClosesAnOpenTransfer)
{
    Session s = fresh_session();
    const ContextFixture fx = attach_context(s.get());
    clearFipContext(s.get());
    EXPECT_EQ(getFipContext(s.get()), nullptr);
    // Reset first, so that the EBADF checked below can only come from the fcntl call.
    errno = 0;
    // F_GETFD fails on a closed descriptor. The check has to come before anything opens another
    // file, since the system hands out the same number again.
    EXPECT_EQ(fcntl(fx.stream_fd, F_GETFD), -1) << "the transfer's stream is closed";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(access(fx.path.c_str(), F_OK), 0) << "the temporary file stays on disk";
    unlink(fx.path.c_str());
    // The part of the path before the last slash is the directory. It must be empty for rmdir,
    // which is why the file is unlinked first.
    rmdir(fx.path.substr(0, fx.path.rfind('/')).c_str());
    clearFipContext(s.get());  // no context: no effect
}

TEST(RecordStoreClears, ClearVarnexSessionFreesEverything)
{
    Session s = configured_session();
    getFipDeviceConf(s.get());
    fill_image_plan(s.get());
    const ContextFixture fx = attach_context(s.get());
    // release gives up ownership before the call. With get, the deleter would clear the same
    // handle a second time at the end of the test.
    clearVarnexSession(s.release());  // the sanitizer build reports any leak
    EXPECT_EQ(fcntl(fx.stream_fd, F_GETFD), -1);
    unlink(fx.path.c_str());
    rmdir(fx.path.substr(0, fx.path.rfind('/')).c_str());
}

// ---- Dumps ------------------------------------------------------------------

std::string captured(const std::function<void()>& print)
{
    testing::internal::CaptureStdout();
    print();
    // The capture works on the file descriptor, while printed text may still sit in the stdio
    // buffer, so it is flushed before the capture is read. gtest allows one stdout capture at a
    // time, so calls must not be nested.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Builds the expected frame around a title, 79 characters wide: 77 stars or a field of 75 plus its
// marks. For the 14 characters of VARNEX_SESSION 61 are left, 30 before and 31 after, the odd one
// going right. A title longer than 75 would wrap the unsigned subtraction.
std::string banner(const std::string& title)
{
    const std::string rule = "/" + std::string(77, '*') + "/\n";
    const size_t left = (75 - title.size()) / 2;
    const size_t right = 75 - title.size() - left;
    return rule + "/*" + std::string(left, ' ') + title + std::string(right, ' ') + "*/\n" + rule;
}

TEST(RecordStoreDumps, NullHandle)
{
    const std::string out = captured([] { dbgPrintVarnexSession(nullptr); });
    EXPECT_EQ(out, banner("VARNEX_SESSION") + "    - varnex_session               : \n        - unallocated \n");
    // Checks the helper itself: the first line has 79 characters, so its newline is at index 79.
    EXPECT_EQ(banner("VARNEX_SESSION").find('\n'), 79U);
}

TEST(RecordStoreDumps, DeviceRecord)
{
    Session s = fresh_session();
    // With no record the dump prints the banner and a note, and it does not create one as the
    // getters would.
    EXPECT_EQ(captured([&] { dbgPrintFipDeviceConf(s.get()); }),
              banner("VARNEX_SESSION - FIP_DEVICECONF") +
                  "    - fipdevice_conf               : \n        - unallocated \n");
    setDeviceType(s.get(), PCI_PCIE_TYPE);
    setDeviceIndex(s.get(), 1);
    // Shows the number base: the dump prints the handle in hexadecimal without a prefix, so 0x1f
    // appears as 1f and not as 31.
    setDeviceHandle(s.get(), 0x1f);
    EXPECT_EQ(captured([&] { dbgPrintFipDeviceConf(s.get()); }),
              banner("VARNEX_SESSION - FIP_DEVICECONF") +
                  "    - device_type    : 1 \n"
                  "    - device_index   : 1 \n"
                  "    - device_is_used : 0 \n"
                  "    - device_handle  : 1f \n");
}

TEST(RecordStoreDumps, SessionPrintsItsThreeRecords)
{
    Session s = fresh_session();
    const std::string out = captured([&] { dbgPrintVarnexSession(s.get()); });
    // An exact comparison, so text about the fourth link, the context, would fail the test, as
    // would a change in the order of the sections.
    EXPECT_EQ(
        out,
        banner("VARNEX_SESSION") + banner("VARNEX_SESSION - FIP_DEVICECONF") +
            "    - fipdevice_conf               : \n        - unallocated \n" +
            banner("VARNEX_SESSION - FIP_USERCONF") + "    - fipuser_conf               : \n        - unallocated \n" +
            banner("VARNEX_SESSION - FIPCODE_CONF") + "    - fipcode_conf               : \n        - unallocated \n");
    EXPECT_EQ(s->fipdevice_conf, nullptr) << "a dump creates nothing";
    EXPECT_EQ(s->fipcode_conf, nullptr);
}

TEST(RecordStoreDumps, UserConfFields)
{
    Session s = configured_session();
    s->fipuser_conf->variables[0].msg_channel = 0xFFFF;
    const std::string out = captured([&] { dbgPrintFipUserConf(s.get()); });
    // Sample lines chosen for their formats: 0xF0 and 0xFFFF shown signed as -16 and -1,
    // identifiers and periods as four hex digits, a segment as two, so 5 becomes 0x05. Each line
    // is only searched for, so this list says nothing about their order.
    const char* expected[] = {
        "        - subscriber_number : -16 \n",
        "        - subscriber_name   : sta0 \n",
        "    - frame_type                 : 1 \n",
        "            - SEND_ID_DAT(0x1234) \n",
        "            - WAIT_TIME(100) \n",
        "        - number 1 \n",
        "            - identifier         : 0x8427 \n",
        "            - refreshment_period : 0x0100 \n",
        "            - msg_channel        : -1 \n",
        "            - messages_service   : 0x41 \n",
        "            - destination_segment    : 0x05 \n",
        "            - source_identifier      : 0x8427 \n",
        "            - endianness    : -1 \n",
        "            - identifier    : 0x8426 \n",
        "            - stop_bit      : 15 \n",
    };
    for (const char* line : expected) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
}

// The name of each "- name : value" line of a dump (or the whole text of a
// line without a colon), banner lines left out.
std::vector<std::string> dumped_names(const std::string& out)
{
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t dash = line.find("- ");
        // The test for a leading space is what drops the banners: a title such as "VARNEX_SESSION
        // - FIP_USERCONF" contains the dash and blank too, but its line begins with a slash.
        if (line.empty() || line[0] != ' ' || dash == std::string::npos) {
            continue;
        }
        // Takes the text between the dash and the first colon. "- identifier         : 0x8427"
        // gives "identifier" with its padding, and an instruction line without a colon is taken to
        // its end.
        std::string name =
            line.substr(dash + 2, line.find(':') == std::string::npos ? std::string::npos : line.find(':') - dash - 2);
        // Cuts the padding that lines up the colons. If the name is all blanks, the search gives
        // npos, and npos + 1 is 0, so the whole string is erased and an empty name is kept.
        name.erase(name.find_last_not_of(' ') + 1);
        names.push_back(name);
    }
    return names;
}

TEST(RecordStoreDumps, UserConfPrintsEveryFieldInRecordOrder)
{
    Session s = configured_session();
    // The names in the order in which the dump must print them. The instruction texts stand among
    // them because dumped_names keeps lines without a colon whole.
    std::vector<std::string> expected = {"this_station",
                                         "subscriber_number",
                                         "subscriber_name",
                                         "speed",
                                         "t_slot",
                                         "silence",
                                         "turn_around",
                                         "frame_type",
                                         "is_arbiter",
                                         "arbiter",
                                         "ba_max_subscriber_number",
                                         "ba_priority",
                                         "ba_max_priority",
                                         "ba_optimization",
                                         "nb_ba_1_instructions",
                                         "ba_1_instructions",
                                         "SEND_ID_DAT(0x1234)",
                                         "NEXT_MACRO()",
                                         "nb_ba_2_instructions",
                                         "ba_2_instructions",
                                         "WAIT_TIME(100)",
                                         "nb_variables",
                                         "variables"};
    const char* variable[] = {"name",
                              "identifier",
                              "pdu",
                              "length",
                              "type",
                              "refreshment_type",
                              "refreshment_period",
                              "promptitude_type",
                              "promptitude_period",
                              "msg_channel",
                              "messages_service"};
    const char* message[] = {"name",
                             "type",
                             "channel",
                             "acknowledgment",
                             "destination_identifier",
                             "destination_segment",
                             "source_identifier",
                             "source_segment"};
    const char* tag[] = {"tag_name",    "tag_id",     "type_name", "type_id",  "access_rights",
                         "description", "identifier", "start_bit", "stop_bit", "endianness"};
    // Appends one block per element, "number 0" and its fields, then "number 1" and the same
    // fields. The two matches the counts in make_config, and taking the array by reference keeps
    // its length for std::begin and std::end.
    auto elements = [&](const auto& fields) {
        for (int i = 0; i < 2; ++i) {
            expected.push_back("number " + std::to_string(i));
            expected.insert(expected.end(), std::begin(fields), std::end(fields));
        }
    };
    elements(variable);
    expected.insert(expected.end(), {"nb_messages", "messages"});
    elements(message);
    expected.insert(expected.end(), {"nb_tags", "tags"});
    elements(tag);
    // Compares whole vectors, so a field that is missing, printed twice or out of order fails, as
    // does an extra one.
    EXPECT_EQ(dumped_names(captured([&] { dbgPrintFipUserConf(s.get()); })), expected);
}

TEST(RecordStoreDumps, ImagePlanStaysInsideItsTables)
{
    Session s = fresh_session();
    fill_image_plan(s.get());
    FIPCODE_CONF* f = s->fipcode_conf;
    f->network_conf[0] = 0x2018;
    // The size counts words: 128 / 16 = 8.
    f->fdt_size = 128;          // 8 descriptors allocated...
    f->max_id_number = 0xFFFF;  // ...though the count says more
    // Word 0 of descriptor 7, at 7 * 16 = 112, the last descriptor that fits. Finding its value in
    // the output shows that the dump does not stop too early.
    f->frame_descritor_table[7 * 16] = 0x9003;
    f->vdt_size = 176;
    f->var_number = 11;
    f->fip_config_id_addr = 0x6000;
    // Marks FIFO 3 alone as used, so the dump has to print that one and skip the others although
    // their memory is allocated.
    f->fifo_emission_required[3] = 1;
    // Word 3 of the first entry in FIFO 3, at 3 * 120 + 3 = 363. It appears in the output as
    // Desc_FIFO, padded to 0x0300.
    f->messaging_fifo_emission[3 * 120 + 3] = 0x300;
    const std::string out = captured([&] { dbgPrintFipCodeConf(s.get()); });
    EXPECT_NE(out.find("        - FIP_Base_0               : 0x2018 \n"), std::string::npos);
    EXPECT_NE(out.find("    - frame_descritor_table      : \n"), std::string::npos);
    EXPECT_NE(out.find("            - Identifier         : 0x9003 \n"), std::string::npos);
    // Cuts out the text from this table's heading to the next one, because other tables also print
    // "number" lines and would upset the search for number 8.
    const size_t fdt = out.find("frame_descritor_table");
    const std::string fdt_section = out.substr(fdt, out.find("variable_descriptor_table") - fdt);
    EXPECT_NE(fdt_section.find("        - number 7 \n"), std::string::npos);
    // Printing is limited by the size of the table and not by max_id_number alone, which would
    // lead far past the 128 words.
    EXPECT_EQ(fdt_section.find("        - number 8 \n"), std::string::npos);
    const size_t emi = out.find("messaging_fifo_emission");
    // Here too the next heading ends the section, so a "fifo" line printed elsewhere cannot count
    // for or against the emission FIFOs.
    const std::string emission = out.substr(emi, out.find("ba_testp_antidup") - emi);
    EXPECT_NE(emission.find("        - fifo 3 \n            - number 0 \n"), std::string::npos);
    EXPECT_EQ(emission.find("        - fifo 2 \n"), std::string::npos) << "unused FIFOs are skipped";
    EXPECT_NE(out.find("                - Desc_FIFO       : 0x0300 \n"), std::string::npos);
    EXPECT_NE(out.find("    - fip_config_id_addr         : 0x6000 \n"), std::string::npos);
    // An address that was never set prints as 0x0, without the padding to four digits that the
    // table words get.
    EXPECT_NE(out.find("    - fip_end_config_addr        : 0x0 \n"), std::string::npos);
}

}  // namespace
