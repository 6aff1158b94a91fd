// The gateway under clients that cost it and the station resources: many
// monitored items at the fastest sampling, sessions and secure channels up to
// and past the server's limits, and values far from what a node takes. The
// station's own application goes on working on the same handle, each client
// is told a Bad status for what the gateway does not do, and nothing but what
// was asked reaches the board.
#include <gtest/gtest.h>
#include <open62541/client_subscriptions.h>
#include <open62541/server.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway_station.h"

namespace {

using gwtest::Client;
using gwtest::tag_node;
using gwtest::Value;
using gwtest::var_node;

constexpr unsigned kConsumed = 0x8427;
constexpr unsigned kProduced = 0x8426;

// ---------------------------------------------------------------------------
// Monitored items
// ---------------------------------------------------------------------------

// Seconds per call of the application's read and write of its variables, on
// another thread than the gateway's, over a fixed number of calls; every
// call must succeed.
double application_seconds_per_call(VARNEX_SESSION* session, int calls)
{
    const auto begin = std::chrono::steady_clock::now();
    for (int n = 0; n < calls; ++n) {
        FIP_VARVALUE value{};
        uint8_t promptness = 0;
        uint8_t refreshment = 0;
        const uint32_t read = varnex_read_var_by_id(session, kConsumed, &value, &promptness, &refreshment);
        EXPECT_TRUE(read == 0 || read == 0x60000000u) << std::hex << read;
        uint8_t written[126] = {uint8_t(n)};
        EXPECT_EQ(varnex_write_var_by_id(session, kProduced, written), 0u);
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
    return spent.count() / (2.0 * calls);
}

// One client's subscription with items on the consumed variable at the
// fastest sampling, created in batches; the number created.
size_t monitor_many(UA_Client* c, UA_UInt32 subscription, size_t items)
{
    constexpr size_t kBatch = 500;
    size_t created = 0;
    while (created < items) {
        const size_t n = std::min(kBatch, items - created);
        std::vector<UA_MonitoredItemCreateRequest> requests(n);
        for (UA_MonitoredItemCreateRequest& r : requests) {
            r = UA_MonitoredItemCreateRequest_default(var_node(kConsumed));
            r.requestedParameters.samplingInterval = 0;
            r.requestedParameters.queueSize = 1;
        }
        UA_CreateMonitoredItemsRequest request;
        UA_CreateMonitoredItemsRequest_init(&request);
        request.subscriptionId = subscription;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_NEITHER;
        request.itemsToCreate = requests.data();
        request.itemsToCreateSize = n;
        std::vector<void*> contexts(n, nullptr);
        std::vector<UA_Client_DataChangeNotificationCallback> callbacks(n, nullptr);
        std::vector<UA_Client_DeleteMonitoredItemCallback> deletes(n, nullptr);
        UA_CreateMonitoredItemsResponse response = UA_Client_MonitoredItems_createDataChanges(
            c, request, contexts.data(), callbacks.data(), deletes.data());
        size_t good = 0;
        for (size_t i = 0; i < response.resultsSize; ++i)
            good += response.results[i].statusCode == UA_STATUSCODE_GOOD;
        UA_CreateMonitoredItemsResponse_clear(&response);
        created += good;
        if (good < n)
            break;
    }
    return created;
}

// A single anonymous client with thousands of items sampled as fast as the
// server samples: the application's calls on the same handle still complete,
// and so does the end of the gateway's iterations. The figures are printed:
// the application's seconds per call alone and under the load, the bus reads
// the gateway made meanwhile, and how long the iteration in progress took to
// end.
TEST(GatewayLoad, MonitoredItemsAtTheFastestSampling)
{
    gwtest::Station station(gwtest::station_xml({{kConsumed, 1}, {kProduced, 0}}, {}, {}));
    gwtest::Serving serving(station.session);
    constexpr int kCalls = 2000;
    const double alone = application_seconds_per_call(station.session, kCalls);

    Client client(serving.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    UA_CreateSubscriptionRequest ask = UA_CreateSubscriptionRequest_default();
    ask.requestedPublishingInterval = 0;
    UA_CreateSubscriptionResponse subscription =
        UA_Client_Subscriptions_create(client.raw(), ask, nullptr, nullptr, nullptr);
    ASSERT_EQ(subscription.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    constexpr size_t asked = 5000;
    const size_t items = monitor_many(client.raw(), subscription.subscriptionId, asked);
    ASSERT_GT(items, 0u);
    std::atomic<bool> done{false};
    std::thread publishing([&] {
        while (!done.load())
            UA_Client_run_iterate(client.raw(), 20);
    });
    const auto reads_now = [&] { return std::stoul(station.sim.ok("fipcode count r_var")); };
    const unsigned long reads_before = reads_now();
    const auto begin = std::chrono::steady_clock::now();
    const double loaded = application_seconds_per_call(station.session, kCalls);
    const std::chrono::duration<double> window = std::chrono::steady_clock::now() - begin;
    const unsigned long gateway_reads = reads_now() - reads_before - kCalls;
    const auto stopping = std::chrono::steady_clock::now();
    serving.stop();
    const std::chrono::duration<double> stop = std::chrono::steady_clock::now() - stopping;
    done = true;
    publishing.join();
    std::printf("monitored items: %zu; application call: %.1f us alone, %.1f us under load; "
                "gateway bus reads: %.0f/s; iteration ended after %.0f ms\n",
                items, alone * 1e6, loaded * 1e6, double(gateway_reads) / window.count(), stop.count() * 1e3);
    UA_CreateSubscriptionResponse_clear(&subscription);
}

// The network stopped while the gateway samples thousands of items on
// another thread: the iteration in progress ends, the gateway is shut down
// before the contexts its nodes sample go, and the station starts again.
TEST(GatewayLoad, NetworkStopWhileSamplingManyItems)
{
    const std::string xml = gwtest::station_xml({{kConsumed, 1}, {kProduced, 0}}, {}, {});
    gwtest::Station station(xml);
    gwtest::Serving serving(station.session);
    Client client(serving.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    UA_CreateSubscriptionResponse subscription = UA_Client_Subscriptions_create(
        client.raw(), UA_CreateSubscriptionRequest_default(), nullptr, nullptr, nullptr);
    ASSERT_EQ(subscription.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    ASSERT_EQ(monitor_many(client.raw(), subscription.subscriptionId, 3000), 3000u);
    UA_CreateSubscriptionResponse_clear(&subscription);
    const unsigned long before = std::stoul(station.sim.ok("fipcode count r_var"));
    while (std::stoul(station.sim.ok("fipcode count r_var")) < before + 3000)
        UA_Client_run_iterate(client.raw(), 10);
    EXPECT_EQ(station.unload(), 0u);
    EXPECT_EQ(station.context(), nullptr);
    EXPECT_FALSE(gwtest::accepts(serving.port));
    serving.stop();
    station.load(xml);
    gwtest::Serving again(station.session);
    Client next(again.port);
    ASSERT_EQ(next.connected, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(next.read(var_node(kConsumed)).has(&UA_TYPES[UA_TYPES_BYTESTRING]));
}

// ---------------------------------------------------------------------------
// Sessions and secure channels
// ---------------------------------------------------------------------------

// The server takes as many clients with a session as its limit, refuses the
// next one (no channel is free: the client sees its connection closed or
// unanswered), and takes a new one as soon as one has gone.
TEST(GatewayLoad, SessionsUpToAndPastTheLimit)
{
    gwtest::Station station(gwtest::station_xml({{kConsumed, 1}, {kProduced, 0}}, {}, {}));
    gwtest::Serving serving(station.session);
    const UA_UInt32 limit = UA_Server_getConfig(static_cast<UA_Server*>(station.context()->opcua_server))->maxSessions;
    ASSERT_GT(limit, 0u);
    const std::string url = Client::url(serving.port);
    std::vector<std::unique_ptr<Client>> held;
    for (UA_UInt32 i = 0; i < limit; ++i) {
        held.push_back(std::make_unique<Client>());
        ASSERT_EQ(UA_Client_connect(held.back()->raw(), url.c_str()), UA_STATUSCODE_GOOD) << i;
    }
    {
        Client over;
        const UA_StatusCode refused = UA_Client_connect(over.raw(), url.c_str());
        EXPECT_NE(refused, UA_STATUSCODE_GOOD);
        std::printf("a client past %u sessions: %s\n", limit, UA_StatusCode_name(refused));
    }
    held.pop_back();
    Client client(serving.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.write_bytes(var_node(kProduced), {7}), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.read(var_node(kProduced)).bytes(), (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));
}

// Peers that open a secure channel and never create a session, more than
// the server holds channels: a client with a session is still served.
TEST(GatewayLoad, SecureChannelsWithoutSessions)
{
    gwtest::Station station(gwtest::station_xml({{kConsumed, 1}, {kProduced, 0}}, {}, {}));
    gwtest::Serving serving(station.session);
    const UA_UInt16 limit = UA_Server_getConfig(static_cast<UA_Server*>(station.context()->opcua_server))->maxSecureChannels;
    const std::string url = Client::url(serving.port);
    std::vector<std::unique_ptr<Client>> idle;
    int opened = 0;
    for (int i = 0; i < limit + 20; ++i) {
        idle.push_back(std::make_unique<Client>());
        opened += UA_Client_connectSecureChannel(idle.back()->raw(), url.c_str()) == UA_STATUSCODE_GOOD;
    }
    EXPECT_GT(opened, 0);
    Client client(serving.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.write_bytes(var_node(kProduced), {9}), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.read(var_node(kProduced)).bytes(), (std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0}));
}

// A session created on the peer's secure channel and never activated; the
// service's result, and the session's time-out as the server revised it.
UA_StatusCode create_session(UA_Client* c, int n, UA_Double* timeout_ms)
{
    UA_CreateSessionRequest request;
    UA_CreateSessionRequest_init(&request);
    const std::string name = "idle " + std::to_string(n);
    request.sessionName = UA_STRING(const_cast<char*>(name.c_str()));
    request.requestedSessionTimeout = 3600000;
    request.clientDescription.applicationType = UA_APPLICATIONTYPE_CLIENT;
    UA_CreateSessionResponse response;
    __UA_Client_Service(c, &request, &UA_TYPES[UA_TYPES_CREATESESSIONREQUEST], &response,
                        &UA_TYPES[UA_TYPES_CREATESESSIONRESPONSE]);
    const UA_StatusCode rc = response.responseHeader.serviceResult;
    *timeout_ms = response.revisedSessionTimeout;
    UA_CreateSessionResponse_clear(&response);
    return rc;
}

// A client that re-activates its session again and again holds one session
// and is served. A peer that creates sessions and never activates them is
// refused with BadTooManySessions at the server's limit. Those sessions stay
// until their time-out (the stack's, up to an hour), the peer's channel gone
// or not: meanwhile every other client gets BadTooManySessions too. The
// outcome for another client is printed.
TEST(GatewayLoad, ActivationFloodsAndSessionsNeverActivated)
{
    gwtest::Station station(gwtest::station_xml({{kConsumed, 1}, {kProduced, 0}}, {}, {}));
    gwtest::Serving serving(station.session);
    const UA_UInt32 limit = UA_Server_getConfig(static_cast<UA_Server*>(station.context()->opcua_server))->maxSessions;
    const std::string url = Client::url(serving.port);
    {
        Client client(serving.port);
        ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(UA_Client_activateCurrentSession(client.raw()), UA_STATUSCODE_GOOD) << i;
        EXPECT_EQ(client.write_bytes(var_node(kProduced), {5}), UA_STATUSCODE_GOOD);
        const Value sessions = client.read(
            UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SERVERDIAGNOSTICSSUMMARY_CURRENTSESSIONCOUNT));
        ASSERT_TRUE(sessions.has(&UA_TYPES[UA_TYPES_UINT32]));
        EXPECT_EQ(sessions.scalar<UA_UInt32>(), 1u);
    }
    Client peer;
    ASSERT_EQ(UA_Client_connectSecureChannel(peer.raw(), url.c_str()), UA_STATUSCODE_GOOD);
    UA_StatusCode last = UA_STATUSCODE_GOOD;
    UA_UInt32 created = 0;
    UA_Double timeout_ms = 0;
    UA_Double kept_ms = 0;
    while (created <= limit && (last = create_session(peer.raw(), int(created), &timeout_ms)) == UA_STATUSCODE_GOOD) {
        kept_ms = timeout_ms;
        ++created;
    }
    EXPECT_EQ(last, UA_STATUSCODE_BADTOOMANYSESSIONS) << UA_StatusCode_name(last);
    EXPECT_LE(created, limit);
    UA_Client_disconnect(peer.raw());
    Client other;
    const UA_StatusCode after = UA_Client_connect(other.raw(), url.c_str());
    std::printf("sessions created and never activated: %u (limit %u), each kept %.0f s; "
                "another client after the peer has gone: %s\n",
                created, limit, kept_ms / 1e3, UA_StatusCode_name(after));
    // The station's own application is not held up.
    EXPECT_EQ(varnex_get_var_ctx_ptr_by_id(station.session, kProduced)->value[0], 5);
    application_seconds_per_call(station.session, 10);
}

// ---------------------------------------------------------------------------
// Values far from what a node takes
// ---------------------------------------------------------------------------

constexpr unsigned kTagged = 0x8322;  // produced, 16 bytes: a Float, a Double, Hexa and Ascii tags
constexpr unsigned kFloat = 40;
constexpr unsigned kDouble = 41;
constexpr unsigned kHexa = 42;
constexpr unsigned kAscii = 43;
const char* const kToSend = "8426h" "To8427h";

std::string values_station()
{
    using T = gwtest::Tag;
    return gwtest::station_xml({{kProduced, 0, 8, true}, {kConsumed, 1}, {kTagged, 0, 16}}, {{true, 0x8427, 0x8426}},
                               {T{"F", kFloat, "Float", 0, kTagged, 0, 31}, T{"D", kDouble, "Double", 0, kTagged, 32, 95},
                                T{"H", kHexa, "Hexa", 0, kTagged, 96, 111}, T{"A", kAscii, "Ascii", 0, kTagged, 112, 127}});
}

std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(i + 1);
    return out;
}

// Values of 16 MiB are cut to what the node carries, arrays where a scalar
// belongs are refused, node ids that do not exist are unknown, and floating-point tags take NaN and the infinities
// as they are. The board gets exactly the writes that were accepted.
TEST(GatewayLoad, ValuesFarFromWhatTheNodeTakes)
{
    gwtest::Station station(values_station());
    gwtest::Serving serving(station.session);
    Client client(serving.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    station.sim.ok("fipcode reset_counters");
    const std::vector<uint8_t> huge = counting(size_t(16) << 20);

    EXPECT_EQ(client.write_bytes(var_node(kProduced), huge), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.read(var_node(kProduced)).bytes(), counting(8));
    EXPECT_EQ(client.write_bytes(gwtest::string_node(kToSend), huge), UA_STATUSCODE_GOOD);
    std::vector<uint8_t> frame{0x00, 0x00, 0x01, 0x06, 0x84, 0x27, 0x00, 0x84, 0x26, 0x00};
    const std::vector<uint8_t> data = counting(256);
    frame.insert(frame.end(), data.begin(), data.end());
    EXPECT_EQ(station.sim.ok("fipcode last_in"), gwtest::listed(frame));
    EXPECT_EQ(client.write_bytes(tag_node(kHexa), huge), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.read(tag_node(kHexa)).bytes(), counting(2));
    EXPECT_EQ(client.write_bytes(tag_node(kAscii), huge, &UA_TYPES[UA_TYPES_STRING]), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.read(tag_node(kAscii)).bytes(), counting(2));
    const std::string accepted = station.sim.ok("fipcode log");
    EXPECT_EQ(accepted, "4 w_var w_msg w_var w_var");

    // Arrays of the node's own type, and a 16 MiB argument to a method.
    UA_ByteString two[2] = {UA_BYTESTRING(const_cast<char*>("\x01")), UA_BYTESTRING(const_cast<char*>("\x02"))};
    UA_Variant bytes_array;
    UA_Variant_setArray(&bytes_array, two, 2, &UA_TYPES[UA_TYPES_BYTESTRING]);
    UA_Float floats[3] = {1, 2, 3};
    UA_Variant floats_array;
    UA_Variant_setArray(&floats_array, floats, 3, &UA_TYPES[UA_TYPES_FLOAT]);
    UA_Variant empty_floats;
    UA_Variant_setArray(&empty_floats, nullptr, 0, &UA_TYPES[UA_TYPES_FLOAT]);
    UA_ByteString huge_bytes{huge.size(), const_cast<uint8_t*>(huge.data())};
    UA_Variant huge_argument;
    UA_Variant_setScalar(&huge_argument, &huge_bytes, &UA_TYPES[UA_TYPES_BYTESTRING]);
    struct Refused {
        const char* what;
        UA_NodeId id;
        const UA_Variant* value;
    };
    const Refused refused[] = {
        {"ByteStrings to a variable", var_node(kProduced), &bytes_array},
        {"ByteStrings to a message", gwtest::string_node(kToSend), &bytes_array},
        {"ByteStrings to a Hexa tag", tag_node(kHexa), &bytes_array},
        {"Floats to a Float tag", tag_node(kFloat), &floats_array},
        {"no Float to a Float tag", tag_node(kFloat), &empty_floats},
    };
    for (const Refused& r : refused)
        EXPECT_EQ(client.write(r.id, *r.value), UA_STATUSCODE_BADTYPEMISMATCH) << r.what;
    EXPECT_EQ(client.call("Toggle BA", gwtest::node(10003), {huge_argument}), UA_STATUSCODE_BADTOOMANYARGUMENTS);
    // Node ids that do not exist, one of them a 16 MiB string, read and browsed.
    const std::string long_name(huge.size(), 'n');
    for (const UA_NodeId& id : {gwtest::node(4242), gwtest::string_node(long_name.c_str())}) {
        EXPECT_EQ(client.read(id).status(), UA_STATUSCODE_BADNODEIDUNKNOWN);
        Client::Browse none;
        EXPECT_EQ(client.browse(id, none), UA_STATUSCODE_BADNODEIDUNKNOWN);
        EXPECT_TRUE(none.refs.empty());
    }
    EXPECT_EQ(station.sim.ok("fipcode log"), accepted);

    for (const UA_Float f : {std::numeric_limits<UA_Float>::quiet_NaN(), std::numeric_limits<UA_Float>::infinity(),
                             -std::numeric_limits<UA_Float>::infinity(), std::numeric_limits<UA_Float>::denorm_min()}) {
        SCOPED_TRACE(f);
        ASSERT_EQ(client.write_scalar(tag_node(kFloat), f, &UA_TYPES[UA_TYPES_FLOAT]), UA_STATUSCODE_GOOD);
        const Value back = client.read(tag_node(kFloat));
        ASSERT_TRUE(back.has(&UA_TYPES[UA_TYPES_FLOAT]));
        EXPECT_EQ(std::memcmp(back.dv.value.data, &f, sizeof f), 0);
    }
    for (const UA_Double d : {std::numeric_limits<UA_Double>::quiet_NaN(), -std::numeric_limits<UA_Double>::infinity(),
                              std::numeric_limits<UA_Double>::max()}) {
        SCOPED_TRACE(d);
        ASSERT_EQ(client.write_scalar(tag_node(kDouble), d, &UA_TYPES[UA_TYPES_DOUBLE]), UA_STATUSCODE_GOOD);
        const Value back = client.read(tag_node(kDouble));
        ASSERT_TRUE(back.has(&UA_TYPES[UA_TYPES_DOUBLE]));
        EXPECT_EQ(std::memcmp(back.dv.value.data, &d, sizeof d), 0);
    }
    EXPECT_EQ(station.sim.ok("fipcode count w_var"), "10");
    EXPECT_EQ(station.sim.ok("fipcode count w_msg"), "1");
}

}  // namespace
