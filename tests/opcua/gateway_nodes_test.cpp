// Reads, writes and calls on the gateway's variable, tag and method nodes of
// one station, what reaches the board, and the statuses and log lines of the
// failures.
#include <gtest/gtest.h>
#include <open62541/client_subscriptions.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gateway_station.h"

namespace {

using gwtest::Client;
using gwtest::listed;
using gwtest::tag_node;
using gwtest::Value;
using gwtest::var_node;

// Direction decides the path: 0x8426 is declared with direction 0 and served from the library's
// image, 0x8427 with direction 1 and read from the board first. Neither gets a length in
// station_xml, and both read back as 8 bytes.
constexpr unsigned kProduced = 0x8426;
constexpr unsigned kConsumed = 0x8427;
constexpr unsigned kLong = 0x0001;    // produced, 120 bytes
constexpr unsigned kTagged = 0x8322;  // produced, 64 bytes of tags of every type

// Tags on kTagged, one per type, in its bytes 0 to 49.
enum : unsigned {
    // The numbering runs on from 10 to 22 for kHexa, so the explicit values from 30 up leave room
    // for further types without a clash of identifiers.
    kBool = 10,
    kInt8,
    kUInt8,
    kInt16,
    kUInt16,
    kInt32,
    kUInt32,
    kInt64,
    kUInt64,
    kFloat,
    kDouble,
    kAscii,
    kHexa,
    kReadFromBus = 30,      // access rights 1 on kConsumed
    kReadOfProduced = 31,   // access rights 1 on kProduced: its read has no consumed descriptor
    kWriteOfConsumed = 32,  // access rights 0 on kConsumed: its write has no produced descriptor
    kNoType = 33,           // type code 12 (set before the start-up)
};

// Builds the configuration that each test's station starts from. NO_TYPE is declared here as a
// plain UInt8, and the fixture's constructor changes its type code afterwards.
std::string station_xml()
{
    using T = gwtest::Tag;
    // The last two numbers of a tag are its first and last bit, both inclusive: 344 to 375 is 32
    // bits, so ASCII holds 4 bytes from byte 43, and HEXA's 376 to 399 holds 3 bytes from byte 47.
    // INT16 alone has a further 0, and its field is the one checked as high byte first.
    return gwtest::station_xml(
        {{kProduced, 0}, {kConsumed, 1}, {kLong, 0, 120}, {kTagged, 0, 64}}, {},
        {T{"BOOL", kBool, "Bool", 0, kTagged, 0, 0}, T{"INT8", kInt8, "Int8", 0, kTagged, 8, 15},
         T{"UINT8", kUInt8, "UInt8", 0, kTagged, 16, 23}, T{"INT16", kInt16, "Int16", 0, kTagged, 24, 39, 0},
         T{"UINT16", kUInt16, "UInt16", 0, kTagged, 40, 55}, T{"INT32", kInt32, "Int32", 0, kTagged, 56, 87},
         T{"UINT32", kUInt32, "UInt32", 0, kTagged, 88, 119}, T{"INT64", kInt64, "Int64", 0, kTagged, 120, 183},
         T{"UINT64", kUInt64, "UInt64", 0, kTagged, 184, 247}, T{"FLOAT", kFloat, "Float", 0, kTagged, 248, 279},
         T{"DOUBLE", kDouble, "Double", 0, kTagged, 280, 343}, T{"ASCII", kAscii, "Ascii", 0, kTagged, 344, 375},
         T{"HEXA", kHexa, "Hexa", 0, kTagged, 376, 399}, T{"FROM_BUS", kReadFromBus, "UInt32", 1, kConsumed, 0, 31},
         T{"OF_PRODUCED", kReadOfProduced, "UInt8", 1, kProduced, 0, 7},
         T{"OF_CONSUMED", kWriteOfConsumed, "UInt8", 0, kConsumed, 0, 7},
         T{"NO_TYPE", kNoType, "UInt8", 0, kProduced, 8, 15}});
}

// Gives first, first + 1 and so on, so a shifted, cut or padded value shows up in a comparison.
// The cast wraps after 255, which the longest run used here, 1 to 200, doesn't reach.
std::vector<uint8_t> counting(size_t n, uint8_t first = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(first + i);
    return v;
}

// Each test gets its own station, server and connected client, so images, counters and injected
// faults don't carry over from one test to the next. Tests act through the client and check the
// effect on the simulated board through sim() or in the library's memory through image().
class GatewayNodes : public ::testing::Test {
protected:
    GatewayNodes()
    {
        // The type code has to change before Serving is created, so that the server starts with a
        // tag whose type it doesn't know. The station member is already built when this body runs.
        varnex_get_tag_config_ptr_by_id(station.session, kNoType)->type_id = 12;
        serving = std::make_unique<gwtest::Serving>(station.session);
        client = std::make_unique<Client>(serving->port);
    }
    void SetUp() override
    {
        // The connection is checked here because a fatal assertion returns from its function,
        // which a constructor doesn't allow; a failure in SetUp also skips the test body.
        ASSERT_EQ(client->connected, UA_STATUSCODE_GOOD);
        // Commands sent during the start-up must not count, since tests compare the counters with
        // exact numbers such as "0" or "1".
        sim().ok("fipcode reset_counters");
    }
    ~GatewayNodes() override
    {
        // The client goes before the server it is connected to, and both go before the station,
        // whose session the server uses; as a member, the station is destroyed only after this
        // body.
        client.reset();
        serving.reset();
    }

    fiptest::SimControl& sim() { return station.sim; }
    uint16_t key(unsigned identifier, uint8_t direction)
    {
        uint16_t k = 0;
        // A non-fatal check, because a fatal one can't be used in a function that returns a value.
        EXPECT_EQ(varnex_get_var_key_by_id(station.session, uint16_t(identifier), direction, &k), 0u);
        return k;
    }
    std::string last_write(unsigned identifier)
    {
        // Looks the key up with direction 0, so this works for produced variables only. The answer
        // is text in the form that listed() gives for a byte vector.
        return sim().ok("fipcode last_var " + std::to_string(key(identifier, 0)));
    }
    // Copies the library's own value of a variable, cut to its configured length, without a
    // request to the board. The identifier must be one declared in station_xml.
    std::vector<uint8_t> image(unsigned identifier)
    {
        const FIP_VAR_CTX* ctx = varnex_get_var_ctx_ptr_by_id(station.session, uint16_t(identifier));
        return std::vector<uint8_t>(ctx->value, ctx->value + ctx->config->length);
    }
    // Runs an exchange with standard output captured; returns what was printed.
    template <typename Exchange> std::string printed(Exchange exchange)
    {
        // Captures can't be nested: GoogleTest allows one stdout capture at a time, so an exchange
        // must not call printed() itself. A fatal assertion inside the exchange leaves only the
        // lambda, and the capture still ends properly.
        testing::internal::CaptureStdout();
        exchange();
        return testing::internal::GetCapturedStdout();
    }
    // Includes the closing newline, so a search for it also fails when further text follows the
    // message.
    std::string line(const char* callback, const char* text)
    {
        return std::string("QV - OPC UA - [") + callback + "]: " + text + "\n";
    }

    // Declared first so that it is built before the constructor's body needs its session and
    // destroyed after the server and client.
    gwtest::Station station{station_xml()};
    std::unique_ptr<gwtest::Serving> serving;
    std::unique_ptr<Client> client;
};

TEST_F(GatewayNodes, ProducedVariableIsServedFromTheImage)
{
    Value value = client->read(var_node(kProduced));
    EXPECT_EQ(value.status(), UA_STATUSCODE_GOOD);
    EXPECT_EQ(value.bytes(), std::vector<uint8_t>(8, 0));

    // The library call takes a pointer without a length, so the buffer is larger than the
    // variable; of the 126 bytes only the first 8 show up in the node.
    std::vector<uint8_t> written = counting(126);
    ASSERT_EQ(varnex_write_var_by_id(station.session, kProduced, written.data()), 0u);
    EXPECT_EQ(client->read(var_node(kProduced)).bytes(), counting(8));
    // Neither of the two reads caused a bus read on the board.
    EXPECT_EQ(sim().ok("fipcode count r_var"), "0");
}

TEST_F(GatewayNodes, ConsumedVariableIsReadFromTheBusFirst)
{
    // The eight numbers after the three leading bytes are the data that the node must return.
    sim().ok("fipcode script r_var 0x00 0x40 0x08 1 2 3 4 5 6 7 8");
    Value value = client->read(var_node(kConsumed));
    EXPECT_EQ(value.status(), UA_STATUSCODE_GOOD);
    EXPECT_EQ(value.bytes(), counting(8));
    EXPECT_EQ(sim().ok("fipcode count r_var"), "1");

    // Never received: the image, nothing logged.
    sim().ok("fipcode clear");
    // With the script cleared the board has nothing new, so the 1 to 8 expected below can only
    // come from the image that the first read filled.
    std::string out = printed([&] { value = client->read(var_node(kConsumed)); });
    EXPECT_EQ(value.status(), UA_STATUSCODE_GOOD);
    EXPECT_EQ(value.bytes(), counting(8));
    EXPECT_EQ(out.find("QV - OPC UA"), std::string::npos);

    // Any other failure: the image as the last usable value, and the log line.
    sim().ok("fipcode fault status r_var 0x86");
    out = printed([&] { value = client->read(var_node(kConsumed)); });
    EXPECT_EQ(value.status(), UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE);
    EXPECT_EQ(value.bytes(), counting(8));
    // The injected status 0x86 appears in the library's error as 0x60000006, and the client still
    // gets the old bytes, marked uncertain instead of good.
    EXPECT_NE(out.find(line("readVar", "Error 0x60000006 - FipCode Type - Unknown command by FIPCODE microcode.")),
              std::string::npos)
        << out;
}

// A client that subscribes to a consumed variable, asking for the fastest
// sampling (0) or for its own interval, is told each new value read from the
// bus; the node's minimum sampling interval is the server's lowest one.
TEST_F(GatewayNodes, MonitoredConsumedVariableReportsNewValues)
{
    UA_Client* c = client->raw();
    UA_CreateSubscriptionResponse subscription =
        UA_Client_Subscriptions_create(c, UA_CreateSubscriptionRequest_default(), nullptr, nullptr, nullptr);
    ASSERT_EQ(subscription.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    const Value minimum = client->read(var_node(kConsumed), UA_ATTRIBUTEID_MINIMUMSAMPLINGINTERVAL);
    ASSERT_TRUE(minimum.has(&UA_TYPES[UA_TYPES_DOUBLE]));
    EXPECT_GT(minimum.scalar<UA_Double>(), 0.0);

    struct Seen {
        std::vector<uint8_t> last;
    };
    auto changed = [](UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value) {
        if (value->hasValue && UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_BYTESTRING])) {
            const auto* bytes = static_cast<const UA_ByteString*>(value->value.data);
            static_cast<Seen*>(context)->last.assign(bytes->data, bytes->data + bytes->length);
        }
    };
    uint8_t first = 1;
    for (const UA_Double interval : {0.0, 100.0}) {
        SCOPED_TRACE(interval);
        Seen seen;
        UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(var_node(kConsumed));
        item.requestedParameters.samplingInterval = interval;
        const UA_MonitoredItemCreateResult created = UA_Client_MonitoredItems_createDataChange(
            c, subscription.subscriptionId, UA_TIMESTAMPSTORETURN_NEITHER, item, &seen, changed, nullptr);
        ASSERT_EQ(created.statusCode, UA_STATUSCODE_GOOD);
        EXPECT_GE(created.revisedSamplingInterval, minimum.scalar<UA_Double>());
        const std::vector<uint8_t> produced = counting(8, first);
        first = uint8_t(first + 8);
        sim().ok("fipcode script r_var 0x00 0x40 0x08 " + listed(produced).substr(2));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.last != produced && std::chrono::steady_clock::now() < deadline)
            UA_Client_run_iterate(c, 50);
        EXPECT_EQ(seen.last, produced);
        UA_Client_MonitoredItems_deleteSingle(c, subscription.subscriptionId, created.monitoredItemId);
    }
    UA_CreateSubscriptionResponse_clear(&subscription);
}

TEST_F(GatewayNodes, SourceTimestampsAndIndexRanges)
{
    // Taking the time on both sides of the read bounds the timestamp without assuming how long the
    // exchange takes.
    const UA_DateTime before = UA_DateTime_now();
    Value stamped = client->read(var_node(kProduced), UA_ATTRIBUTEID_VALUE, nullptr, UA_TIMESTAMPSTORETURN_SOURCE);
    const UA_DateTime after = UA_DateTime_now();
    ASSERT_TRUE(stamped.dv.hasSourceTimestamp);
    EXPECT_GE(stamped.dv.sourceTimestamp, before);
    EXPECT_LE(stamped.dv.sourceTimestamp, after);
    EXPECT_FALSE(client->read(var_node(kProduced)).dv.hasSourceTimestamp);

    // The three nodes stand for the three ways a value is read: from the image, from the bus, and
    // as a tag's field.
    for (const UA_NodeId& id : {var_node(kProduced), var_node(kConsumed), tag_node(kUInt32)}) {
        Value ranged = client->read(id, UA_ATTRIBUTEID_VALUE, "0:1");
        EXPECT_EQ(ranged.status(), UA_STATUSCODE_BADINDEXRANGEINVALID);
        EXPECT_TRUE(ranged.empty());
    }
    EXPECT_EQ(client->write_bytes(var_node(kProduced), {1, 2}, &UA_TYPES[UA_TYPES_BYTESTRING], "0:1"),
              UA_STATUSCODE_BADINDEXRANGEINVALID);
    // A valid write, so that the count below must be exactly 1: the refused ranged write sent
    // nothing, and the counter does work.
    EXPECT_EQ(client->write_scalar<UA_UInt32>(tag_node(kUInt32), 5, &UA_TYPES[UA_TYPES_UINT32]), UA_STATUSCODE_GOOD);
    EXPECT_EQ(sim().ok("fipcode count r_var"), "0") << "the consumed variable's ranged read reached no bus";
    EXPECT_EQ(sim().ok("fipcode count w_var"), "1") << "only the tag write reached the board";
}

TEST_F(GatewayNodes, WritesOfProducedVariables)
{
    // A short write replaces the whole variable: bytes 1 to 10 arrive and the other 110 become
    // zero. Board and image must agree.
    ASSERT_EQ(client->write_bytes(var_node(kLong), counting(10)), UA_STATUSCODE_GOOD);
    std::vector<uint8_t> expected = counting(10);
    expected.resize(120, 0);
    EXPECT_EQ(last_write(kLong), listed(expected));
    EXPECT_EQ(image(kLong), expected);

    // A value that is too long isn't refused but cut: of 1 to 200, only 1 to 120 are sent and
    // kept.
    ASSERT_EQ(client->write_bytes(var_node(kLong), counting(200)), UA_STATUSCODE_GOOD);
    EXPECT_EQ(last_write(kLong), listed(counting(120)));
    EXPECT_EQ(client->read(var_node(kLong)).bytes(), counting(120));

    // Wrong type or shape: refused, nothing sent.
    const std::string writes = sim().ok("fipcode count w_var");
    EXPECT_EQ(client->write_scalar<UA_Int32>(var_node(kLong), 7, &UA_TYPES[UA_TYPES_INT32]),
              UA_STATUSCODE_BADTYPEMISMATCH);
    UA_ByteString two[2] = {UA_BYTESTRING(const_cast<char*>("a")), UA_BYTESTRING(const_cast<char*>("b"))};
    UA_Variant array;
    // The variant points at the local array without copying it, so the array must outlive the
    // write. The element type is right here; only the array shape is wrong.
    UA_Variant_setArray(&array, two, 2, &UA_TYPES[UA_TYPES_BYTESTRING]);
    EXPECT_EQ(client->write(var_node(kLong), array), UA_STATUSCODE_BADTYPEMISMATCH);
    // A scalar of the right type whose ByteString is null is refused too, rather than being padded
    // to 120 zeros like a short value.
    UA_ByteString null_bytes = UA_BYTESTRING_NULL;
    UA_Variant null_value;
    UA_Variant_setScalar(&null_value, &null_bytes, &UA_TYPES[UA_TYPES_BYTESTRING]);
    EXPECT_EQ(client->write(var_node(kLong), null_value), UA_STATUSCODE_BADTYPEMISMATCH);
    // Only the failure is checked here, not which status a write to a consumed variable gives.
    EXPECT_NE(client->write_bytes(var_node(kConsumed), counting(8)), UA_STATUSCODE_GOOD);
    EXPECT_EQ(sim().ok("fipcode count w_var"), writes);
    EXPECT_EQ(image(kLong), counting(120));
}

// Every tag type written and read back through its node; the value lands in
// the carrying variable as the tag's field.
TEST_F(GatewayNodes, TagNodesOfEachType)
{
    struct Case {
        unsigned tag;
        const UA_DataType* type;
        std::vector<uint8_t> value;  // as the type holds it in memory
    };
    // Copies the value's bytes in the host's order, which is how the variant's data pointer
    // expects them; the byte order on the bus plays no part here.
    auto raw = [](auto v) {
        std::vector<uint8_t> out(sizeof v);
        std::memcpy(out.data(), &v, sizeof v);
        return out;
    };
    const Case cases[] = {
        {kBool, &UA_TYPES[UA_TYPES_BOOLEAN], {1}},
        {kInt8, &UA_TYPES[UA_TYPES_SBYTE], raw(int8_t(-3))},
        {kUInt8, &UA_TYPES[UA_TYPES_BYTE], raw(uint8_t(0xC8))},
        {kInt16, &UA_TYPES[UA_TYPES_INT16], raw(int16_t(0x1234))},
        {kUInt16, &UA_TYPES[UA_TYPES_UINT16], raw(uint16_t(0xBEEF))},
        {kInt32, &UA_TYPES[UA_TYPES_INT32], raw(int32_t(-123456789))},
        {kUInt32, &UA_TYPES[UA_TYPES_UINT32], raw(uint32_t(0xDEADBEEF))},
        {kInt64, &UA_TYPES[UA_TYPES_INT64], raw(int64_t(-1234567890123LL))},
        {kUInt64, &UA_TYPES[UA_TYPES_UINT64], raw(uint64_t(0x0123456789ABCDEFULL))},
        {kFloat, &UA_TYPES[UA_TYPES_FLOAT], raw(1.5f)},
        {kDouble, &UA_TYPES[UA_TYPES_DOUBLE], raw(-2.25)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type->typeName);
        UA_Variant v;
        UA_Variant_setScalar(&v, const_cast<uint8_t*>(c.value.data()), c.type);
        ASSERT_EQ(client->write(tag_node(c.tag), v), UA_STATUSCODE_GOOD);
        Value back = client->read(tag_node(c.tag));
        EXPECT_EQ(back.status(), UA_STATUSCODE_GOOD);
        // Fatal, because the comparison below reads through the data pointer, which is valid only
        // if a scalar of this type came back.
        ASSERT_TRUE(back.has(c.type));
        EXPECT_EQ(std::memcmp(back.dv.value.data, c.value.data(), c.value.size()), 0);
    }
    // A String shorter than the tag is padded with zeros, a longer one cut.
    ASSERT_EQ(client->write_bytes(tag_node(kAscii), {'A', 'B'}, &UA_TYPES[UA_TYPES_STRING]), UA_STATUSCODE_GOOD);
    Value text = client->read(tag_node(kAscii));
    ASSERT_TRUE(text.has(&UA_TYPES[UA_TYPES_STRING]));
    EXPECT_EQ(text.bytes(), (std::vector<uint8_t>{'A', 'B', 0, 0}));
    ASSERT_EQ(client->write_bytes(tag_node(kAscii), {'W', 'X', 'Y', 'Z', '!'}, &UA_TYPES[UA_TYPES_STRING]),
              UA_STATUSCODE_GOOD);
    EXPECT_EQ(client->read(tag_node(kAscii)).bytes(), (std::vector<uint8_t>{'W', 'X', 'Y', 'Z'}));
    ASSERT_EQ(client->write_bytes(tag_node(kHexa), {0xA1, 0xB2, 0xC3}), UA_STATUSCODE_GOOD);
    Value hexa = client->read(tag_node(kHexa));
    ASSERT_TRUE(hexa.has(&UA_TYPES[UA_TYPES_BYTESTRING]));
    EXPECT_EQ(hexa.bytes(), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));

    // The fields in the variable: Int16 stored high byte first, the text at bytes 43 to 46.
    const std::vector<uint8_t> var = image(kTagged);
    // Byte positions are the first bit divided by 8: INT16 starts at bit 24, so 0x1234 puts 0x12
    // in byte 3 and 0x34 in byte 4; HEXA starts at bit 376, byte 47.
    EXPECT_EQ(var[0], 0x01);
    EXPECT_EQ(var[3], 0x12);
    EXPECT_EQ(var[4], 0x34);
    EXPECT_EQ(std::string(var.begin() + 43, var.begin() + 47), "WXYZ");
    EXPECT_EQ(var[47], 0xA1);
    // The last write was of HEXA alone, yet the board received the whole variable with the fields
    // of all earlier tag writes, so a tag write changes its field in the image and sends
    // everything.
    EXPECT_EQ(last_write(kTagged), listed(var));
}

TEST_F(GatewayNodes, TagWritesOfTheWrongTypeAndTagsWithoutType)
{
    const std::string writes = sim().ok("fipcode count w_var");
    EXPECT_EQ(client->write_scalar<UA_Double>(tag_node(kInt32), 1.0, &UA_TYPES[UA_TYPES_DOUBLE]),
              UA_STATUSCODE_BADTYPEMISMATCH);
    // The same byte would be accepted as a String, as the test above shows: the OPC UA type
    // decides, not the content.
    EXPECT_EQ(client->write_bytes(tag_node(kAscii), {'A'}, &UA_TYPES[UA_TYPES_BYTESTRING]),
              UA_STATUSCODE_BADTYPEMISMATCH);
    UA_Int32 many[2] = {1, 2};
    UA_Variant array;
    UA_Variant_setArray(&array, many, 2, &UA_TYPES[UA_TYPES_INT32]);
    EXPECT_EQ(client->write(tag_node(kInt32), array), UA_STATUSCODE_BADTYPEMISMATCH);
    // Byte matches the UInt8 in the configuration, but the type code 12 set by the fixture counts,
    // so no type is accepted.
    EXPECT_EQ(client->write_scalar<UA_Byte>(tag_node(kNoType), 1, &UA_TYPES[UA_TYPES_BYTE]),
              UA_STATUSCODE_BADTYPEMISMATCH);
    EXPECT_NE(client->write_scalar<UA_UInt32>(tag_node(kReadFromBus), 1, &UA_TYPES[UA_TYPES_UINT32]),
              UA_STATUSCODE_GOOD);
    EXPECT_EQ(sim().ok("fipcode count w_var"), writes);

    Value none = client->read(tag_node(kNoType));
    // Reading a tag of unknown type is no error: the status is good and the value empty, whereas
    // writing it is refused.
    EXPECT_EQ(none.status(), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(none.empty());
}

TEST_F(GatewayNodes, ReadOnlyTagReadsItsVariableFromTheBus)
{
    // The tag covers bits 0 to 31 with the low byte first, so 78 56 34 12 reads as 0x12345678.
    sim().ok("fipcode script r_var 0x00 0x40 0x08 0x78 0x56 0x34 0x12 0 0 0 0");
    Value value = client->read(tag_node(kReadFromBus));
    ASSERT_TRUE(value.has(&UA_TYPES[UA_TYPES_UINT32]));
    EXPECT_EQ(value.scalar<UA_UInt32>(), 0x12345678u);
    // Never received since: the tag's last value.
    sim().ok("fipcode clear");
    value = client->read(tag_node(kReadFromBus));
    EXPECT_EQ(value.status(), UA_STATUSCODE_GOOD);
    ASSERT_TRUE(value.has(&UA_TYPES[UA_TYPES_UINT32]));
    EXPECT_EQ(value.scalar<UA_UInt32>(), 0x12345678u);
    // The second read asked the board as well, and fell back on the kept value only when nothing
    // had been received.
    EXPECT_EQ(sim().ok("fipcode count r_var"), "2");
}

TEST_F(GatewayNodes, MethodsSelectTheArbiterPrograms)
{
    const FIPCODE_CONF* conf = station.session->fipcode_conf;
    // Gives a program's address relative to the start of the arbiter configuration, as the four
    // hex digits that the simulator reports. Any n other than 1 means program 2.
    auto program = [conf](int n) {
        char text[8];
        std::snprintf(
            text, sizeof text, "0x%04x",
            unsigned((n == 1 ? conf->fip_prog_ba1_addr : conf->fip_prog_ba2_addr) - conf->fip_config_ba_addr));
        return std::string(text);
    };
    // With equal addresses the checks below couldn't tell a toggle from no change.
    ASSERT_NE(program(1), program(2));
    // The server's method callbacks use the same global, so the test reads and sets it atomically.
    auto selected = [] { return __atomic_load_n(&baNumber, __ATOMIC_ACQUIRE); };

    // Starting from 2 shows that Start BA selects program 1 whatever was selected before; the
    // toggles then go 1 to 2 and back to 1.
    __atomic_store_n(&baNumber, uint8_t(2), __ATOMIC_RELEASE);
    EXPECT_EQ(client->call("Start BA"), UA_STATUSCODE_GOOD);
    EXPECT_EQ(sim().ok("fipcode ba"), "1 " + program(1));
    EXPECT_EQ(selected(), 1);
    EXPECT_EQ(client->call("Toggle BA"), UA_STATUSCODE_GOOD);
    EXPECT_EQ(sim().ok("fipcode ba"), "1 " + program(2));
    EXPECT_EQ(selected(), 2);
    EXPECT_EQ(client->call("Toggle BA"), UA_STATUSCODE_GOOD);
    EXPECT_EQ(sim().ok("fipcode ba"), "1 " + program(1));
    // From the value the library starts with, a toggle selects program 1.
    __atomic_store_n(&baNumber, uint8_t(0), __ATOMIC_RELEASE);
    EXPECT_EQ(client->call("Toggle BA"), UA_STATUSCODE_GOOD);
    EXPECT_EQ(sim().ok("fipcode ba"), "1 " + program(1));
    EXPECT_EQ(selected(), 1);
    EXPECT_EQ(client->call("Stop BA"), UA_STATUSCODE_GOOD);
    // Only the leading running flag is compared; the program address reported after a stop is left
    // open.
    EXPECT_EQ(sim().ok("fipcode ba").substr(0, 1), "0");
    // One start, three toggles and one stop: each toggle changes the macrocycle of the running
    // arbiter and doesn't stop or restart it.
    EXPECT_EQ(sim().ok("fipcode log"), "6 start_ba get_medium change_mac change_mac change_mac stop_ba");
}

// What a careless or hostile client asks for that the gateway does not do:
// each request gets its own Bad status, and nothing reaches the board.
TEST_F(GatewayNodes, RequestsThatAreRefused)
{
    UA_Byte byte = 3;
    UA_Variant a_byte;
    UA_Variant_setScalar(&a_byte, &byte, &UA_TYPES[UA_TYPES_BYTE]);
    UA_LocalizedText text = UA_LOCALIZEDTEXT(const_cast<char*>("en_US"), const_cast<char*>("Renamed"));
    UA_Variant a_text;
    UA_Variant_setScalar(&a_text, &text, &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
    UA_ByteString bytes = UA_BYTESTRING(const_cast<char*>("\x01\x02"));
    UA_Variant a_bytes;
    UA_Variant_setScalar(&a_bytes, &bytes, &UA_TYPES[UA_TYPES_BYTESTRING]);
    UA_UInt32 number = 7;
    UA_Variant a_number;
    UA_Variant_setScalar(&a_number, &number, &UA_TYPES[UA_TYPES_UINT32]);
    UA_Variant nothing;
    UA_Variant_init(&nothing);

    struct Write {
        const char* what;
        UA_NodeId id;
        UA_UInt32 attribute;
        const UA_Variant* value;
        UA_StatusCode expected;
    };
    const Write writes[] = {
        {"access level", var_node(kConsumed), UA_ATTRIBUTEID_ACCESSLEVEL, &a_byte, UA_STATUSCODE_BADUSERACCESSDENIED},
        {"user access level", var_node(kConsumed), UA_ATTRIBUTEID_USERACCESSLEVEL, &a_byte,
         UA_STATUSCODE_BADWRITENOTSUPPORTED},
        {"data type", var_node(kProduced), UA_ATTRIBUTEID_DATATYPE, &a_byte, UA_STATUSCODE_BADUSERACCESSDENIED},
        {"display name of a folder", gwtest::node(10000), UA_ATTRIBUTEID_DISPLAYNAME, &a_text,
         UA_STATUSCODE_BADUSERACCESSDENIED},
        {"description of a method", gwtest::string_node("Start BA"), UA_ATTRIBUTEID_DESCRIPTION, &a_text,
         UA_STATUSCODE_BADUSERACCESSDENIED},
        {"browse name", var_node(kProduced), UA_ATTRIBUTEID_BROWSENAME, &a_byte, UA_STATUSCODE_BADWRITENOTSUPPORTED},
        {"value of a folder", gwtest::node(10000), UA_ATTRIBUTEID_VALUE, &a_bytes, UA_STATUSCODE_BADNODECLASSINVALID},
        {"value of a method", gwtest::string_node("Stop BA"), UA_ATTRIBUTEID_VALUE, &a_bytes,
         UA_STATUSCODE_BADNODECLASSINVALID},
        {"a node that does not exist", var_node(0x1111), UA_ATTRIBUTEID_VALUE, &a_bytes,
         UA_STATUSCODE_BADNODEIDUNKNOWN},
        {"a consumed variable", var_node(kConsumed), UA_ATTRIBUTEID_VALUE, &a_bytes, UA_STATUSCODE_BADNOTWRITABLE},
        {"a read-only tag", tag_node(kReadFromBus), UA_ATTRIBUTEID_VALUE, &a_number, UA_STATUSCODE_BADNOTWRITABLE},
        {"an empty variant", var_node(kProduced), UA_ATTRIBUTEID_VALUE, &nothing, UA_STATUSCODE_BADTYPEMISMATCH},
        {"an empty variant to a tag", tag_node(kUInt32), UA_ATTRIBUTEID_VALUE, &nothing,
         UA_STATUSCODE_BADTYPEMISMATCH},
    };
    for (const Write& w : writes)
        EXPECT_EQ(client->write(w.id, *w.value, nullptr, w.attribute), w.expected) << w.what;
    UA_WriteValue status_only;
    UA_WriteValue_init(&status_only);
    status_only.nodeId = var_node(kProduced);
    status_only.attributeId = UA_ATTRIBUTEID_VALUE;
    status_only.value.hasStatus = true;
    status_only.value.status = UA_STATUSCODE_BADOUTOFSERVICE;
    EXPECT_EQ(client->write(status_only), UA_STATUSCODE_BADTYPEMISMATCH) << "a data value with a status alone";

    struct Call {
        const char* what;
        const char* method;
        UA_NodeId object;
        std::vector<UA_Variant> arguments;
        UA_StatusCode expected;
    };
    const Call calls[] = {
        {"an argument", "Stop BA", gwtest::node(10003), {a_number}, UA_STATUSCODE_BADTOOMANYARGUMENTS},
        {"two arguments", "Start BA", gwtest::node(10003), {a_number, a_byte}, UA_STATUSCODE_BADTOOMANYARGUMENTS},
        {"another object", "Stop BA", gwtest::node(10001), {}, UA_STATUSCODE_BADMETHODINVALID},
        {"no such method", "Reset BA", gwtest::node(10003), {}, UA_STATUSCODE_BADMETHODINVALID},
        {"a variable as object", "Toggle BA", var_node(kProduced), {}, UA_STATUSCODE_BADNODECLASSINVALID},
    };
    for (const Call& c : calls)
        EXPECT_EQ(client->call(c.method, c.object, c.arguments), c.expected) << c.what;

    EXPECT_EQ(client->read(var_node(kProduced), 99).status(), UA_STATUSCODE_BADATTRIBUTEIDINVALID);
    EXPECT_EQ(client->read(gwtest::node(10000)).status(), UA_STATUSCODE_BADATTRIBUTEIDINVALID);
    EXPECT_EQ(client->read(gwtest::node(12345)).status(), UA_STATUSCODE_BADNODEIDUNKNOWN);

    EXPECT_EQ(client->read(var_node(kConsumed), UA_ATTRIBUTEID_ACCESSLEVEL).scalar<UA_Byte>(), 1);
    EXPECT_EQ(gwtest::to_string(client->read(gwtest::node(10000), UA_ATTRIBUTEID_DISPLAYNAME)
                                    .scalar<UA_LocalizedText>()
                                    .text),
              "FIP Device");
    EXPECT_EQ(sim().ok("fipcode count w_var"), "0");
    EXPECT_EQ(sim().ok("fipcode log"), "0");
}

// A failing library call: its Bad status to the client, its log line.
TEST_F(GatewayNodes, FailuresGiveBadStatuses)
{
    Value value;
    std::string out;
    out = printed([&] {
        sim().ok("fipcode fault status w_var 0x8D");
        EXPECT_EQ(client->write_bytes(var_node(kProduced), {1}), UA_STATUSCODE_BADINVALIDSTATE);
        sim().ok("fipcode fault status start_ba 0x8D");
        EXPECT_EQ(client->call("Start BA"), UA_STATUSCODE_BADINVALIDSTATE);
    });
    // Both commands are given status 0x8D, so one text serves for both callbacks; only the name in
    // brackets differs.
    const char* refused = "Error 0x6000000d - FipCode Type - Error on BA operating mode command.";
    EXPECT_NE(out.find(line("writeVar", refused)), std::string::npos) << out;
    EXPECT_NE(out.find(line("startBAMethod", refused)), std::string::npos) << out;
    // Removes the injected faults, so that the failures below come from the library's key lookup
    // and not from the board.
    sim().ok("fipcode clear");

    const char* no_key = "Error 0x30005006 - FipCodeAccess Type - No access key found for this identifier.";
    out = printed([&] {
        value = client->read(tag_node(kReadOfProduced));
        EXPECT_EQ(client->write_scalar<UA_Byte>(tag_node(kWriteOfConsumed), 1, &UA_TYPES[UA_TYPES_BYTE]),
                  UA_STATUSCODE_BADINTERNALERROR);
    });
    EXPECT_EQ(value.status(), UA_STATUSCODE_BADINTERNALERROR);
    EXPECT_TRUE(value.empty());
    EXPECT_NE(out.find(line("writeTag", no_key)), std::string::npos) << out;
    // A failed tag read reports through its status alone, while the tag write above also logs. The
    // search is for the callback's name, so any line from it would fail the test.
    EXPECT_EQ(out.find("[readTag]"), std::string::npos);

    // The board's driver gone: every request fails.
    std::vector<uint8_t> written = counting(126);
    // Filled while the driver still runs, so that the last check can tell a kept image from one
    // that is zero or was overwritten.
    ASSERT_EQ(varnex_write_var_by_id(station.session, kProduced, written.data()), 0u);
    station.driver.kill_hard();
    Value var;
    out = printed([&] {
        EXPECT_EQ(client->write_bytes(var_node(kProduced), {1}), UA_STATUSCODE_BADCOMMUNICATIONERROR);
        EXPECT_EQ(client->call("Toggle BA"), UA_STATUSCODE_BADCOMMUNICATIONERROR);
        EXPECT_EQ(client->call("Stop BA"), UA_STATUSCODE_BADCOMMUNICATIONERROR);
        var = client->read(var_node(kConsumed));
        value = client->read(tag_node(kReadFromBus));
    });
    const char* ioctl = "Error 0x3000000c - KelDeviceAccess Type - Error in IOCTL call.";
    EXPECT_NE(out.find(line("writeVar", ioctl)), std::string::npos) << out;
    EXPECT_NE(out.find(line("toggleBAMethod", ioctl)), std::string::npos) << out;
    EXPECT_NE(out.find(line("stopBAMethod", ioctl)), std::string::npos) << out;
    EXPECT_NE(out.find(line("readVar", ioctl)), std::string::npos) << out;
    // The same failure differs by node: a variable returns its image as uncertain, all zeros since
    // nothing was ever received in this test, while a tag gives the bad status.
    EXPECT_EQ(var.status(), UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE);
    EXPECT_EQ(var.bytes(), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(value.status(), UA_STATUSCODE_BADCOMMUNICATIONERROR);
    // Also shows that the failed write of {1} above left the image as it was: still 1 to 8, not 1
    // followed by zeros.
    EXPECT_EQ(client->read(var_node(kProduced)).bytes(), counting(8)) << "the produced image needs no device";
}

// Variables at the limits of their length: none, and the largest a variable
// carries. A read gives exactly the variable's bytes (an empty ByteString for
// none, not a null one), a longer write is cut to them.
TEST(GatewayNodeLimits, EmptyAndLargestVariables)
{
    gwtest::Station station(gwtest::station_xml({{0x0010, 0, 0}, {0x0011, 1, 0}, {0x0126, 0, 126}}, {}, {}));
    gwtest::Serving serving(station.session);
    Client client(serving.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    for (unsigned id : {0x0010u, 0x0011u}) {
        SCOPED_TRACE(id);
        Value value = client.read(var_node(id));
        EXPECT_EQ(value.status(), UA_STATUSCODE_GOOD);
        ASSERT_TRUE(value.has(&UA_TYPES[UA_TYPES_BYTESTRING]));
        EXPECT_TRUE(value.bytes().empty());
        EXPECT_FALSE(value.null_text());
    }
    EXPECT_EQ(client.write_bytes(var_node(0x0010), {1, 2, 3}), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(client.read(var_node(0x0010)).bytes().empty());

    EXPECT_EQ(client.read(var_node(0x0126)).bytes(), std::vector<uint8_t>(126, 0));
    ASSERT_EQ(client.write_bytes(var_node(0x0126), counting(300)), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.read(var_node(0x0126)).bytes(), counting(126));
    uint16_t key = 0;
    ASSERT_EQ(varnex_get_var_key_by_id(station.session, 0x0126, 0, &key), 0u);
    EXPECT_EQ(station.sim.ok("fipcode last_var " + std::to_string(key)), listed(counting(126)));
}

}  // namespace
