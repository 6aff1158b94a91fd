// Start-up, iterations and shutdown of the gateway, the blocking run, and
// what the network stop and the device close do to a gateway that runs.
// Not in the thread-sanitizer subset (no file name of the gateway's tests
// matches it): the stack reports its own lock order (server and event-loop
// locks taken in both orders by start-up and iteration) and tzset races of
// its logger.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "VarnexHandleState.h"
#include "gateway_station.h"

namespace {

constexpr uint32_t kNoContext = 0x30005004u;
constexpr uint32_t kAlreadyStarted = 0x30009017u;
constexpr uint32_t kServerRecorded = 0x30005007u;
constexpr uint32_t kNoServer = 0x30005008u;
constexpr uint32_t kStartupError = 0x30009019u;
constexpr uint32_t kNullPointer = 0x30008007u;
constexpr uint32_t kClosedHandle = 0x30004009u;

std::string station_xml()
{
    return gwtest::station_xml({{0x8426, 0}, {0x8427, 1}}, {{true, 0x8427, 0x8426}},
                               {{"COUNTER", 1, "UInt32", 0, 0x8426, 0, 31}});
}

class GatewayLifeCycle : public ::testing::Test {
protected:
    gwtest::Station station{station_xml()};
};

TEST_F(GatewayLifeCycle, WithoutRunTimeContext)
{
    ASSERT_EQ(station.unload(), 0u);
    uint8_t running = 1;
    uint16_t wait = 0xBEEF;
    const uint16_t port = gwtest::free_port();
    EXPECT_EQ(varnex_opcua_run_startup(station.session, port), kNoContext);
    EXPECT_EQ(varnex_opcua_run_iterate(station.session, 0, &wait), kNoContext);
    EXPECT_EQ(varnex_opcua_run_shutdown(station.session), kNoContext);
    EXPECT_EQ(varnex_opcua_run(station.session, port, &running), kNoContext);
    EXPECT_EQ(varnex_opcua_run_startup(nullptr, port), kNoContext);
    EXPECT_EQ(wait, 0xBEEF);
    EXPECT_FALSE(gwtest::accepts(port));
}

TEST_F(GatewayLifeCycle, StartUpIterateShutdownAndStartAgain)
{
    FIP_CONTEXT* ctx = station.context();
    uint16_t wait = 0xBEEF;
    EXPECT_EQ(varnex_opcua_run_iterate(station.session, 0, &wait), 0u);
    EXPECT_EQ(wait, 0xBEEF);
    EXPECT_EQ(varnex_opcua_run_shutdown(station.session), kNoServer);
    EXPECT_EQ(ctx->opcua_running, 0);

    std::map<std::string, gwtest::Found> first;
    {
        gwtest::Serving serving(station.session);
        EXPECT_EQ(ctx->opcua_running, 1);
        EXPECT_TRUE(ctx->opcua_server != nullptr);
        EXPECT_TRUE(ctx->opcua_config != nullptr);
        EXPECT_EQ(varnex_opcua_run_startup(station.session, gwtest::free_port()), kAlreadyStarted);
        gwtest::Client client(serving.port);
        ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
        first = gwtest::browse_tree(client);
        serving.stop();
        EXPECT_EQ(varnex_opcua_run_iterate(station.session, 0, &wait), 0u);
        EXPECT_NE(wait, 0xBEEF);
        EXPECT_EQ(varnex_opcua_run_shutdown(station.session), 0u);
        EXPECT_EQ(ctx->opcua_running, 0);
        EXPECT_TRUE(ctx->opcua_server == nullptr);
        EXPECT_TRUE(ctx->opcua_config == nullptr);
        EXPECT_FALSE(gwtest::accepts(serving.port));
    }
    gwtest::Serving again(station.session);
    gwtest::Client client(again.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    EXPECT_EQ(gwtest::browse_tree(client), first);
    EXPECT_EQ(first.size(), 21u);
}

TEST_F(GatewayLifeCycle, RecordedServerWithoutRunning)
{
    FIP_CONTEXT* ctx = station.context();
    int dummy = 0;
    ctx->opcua_server = &dummy;
    EXPECT_EQ(varnex_opcua_run_startup(station.session, gwtest::free_port()), kServerRecorded);
    ctx->opcua_server = nullptr;

    ctx->opcua_running = 1;
    EXPECT_EQ(varnex_opcua_run_iterate(station.session, 0, nullptr), kNoServer);
    EXPECT_EQ(varnex_opcua_run_shutdown(station.session), kNoServer);
    EXPECT_EQ(ctx->opcua_running, 0);
}

// A second gateway on a port that another one serves fails its start-up and
// leaves its fields as they were; the first goes on serving.
TEST_F(GatewayLifeCycle, PortAlreadyServed)
{
    gwtest::Serving serving(station.session);
    gwtest::Station other(station_xml());
    EXPECT_EQ(varnex_opcua_run_startup(other.session, serving.port), kStartupError);
    EXPECT_EQ(other.context()->opcua_running, 0);
    EXPECT_TRUE(other.context()->opcua_server == nullptr);
    EXPECT_TRUE(other.context()->opcua_config == nullptr);
    gwtest::Client client(serving.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(client.read(gwtest::var_node(0x8426)).has(&UA_TYPES[UA_TYPES_BYTESTRING]));
}

// A port that another program holds on one address family, or port 0 (two
// ports of the system's choosing), cannot be served: the start-up fails and
// leaves the fields as they were, instead of serving the other family alone.
TEST_F(GatewayLifeCycle, PortThatCannotBeServed)
{
    struct Case {
        const char* what;
        int family;  // of the other program's socket; 0: none
        bool zero;
    };
    const Case cases[] = {{"held on IPv4", AF_INET, false}, {"held on IPv6", AF_INET6, false}, {"port 0", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t port = c.zero ? 0 : gwtest::free_port();
        std::unique_ptr<gwtest::Listener> other;
        if (c.family) {
            other = std::make_unique<gwtest::Listener>(c.family, port);
            ASSERT_TRUE(other->listening);
        }
        EXPECT_EQ(varnex_opcua_run_startup(station.session, port), kStartupError);
        EXPECT_EQ(station.context()->opcua_running, 0);
        EXPECT_TRUE(station.context()->opcua_server == nullptr);
        EXPECT_TRUE(station.context()->opcua_config == nullptr);
    }
    // Nothing is left behind: the next start-up serves.
    gwtest::Serving serving(station.session);
    gwtest::Client client(serving.port);
    EXPECT_EQ(client.connected, UA_STATUSCODE_GOOD);
}

TEST_F(GatewayLifeCycle, BlockingRunStoppedFromAnotherThread)
{
    const uint16_t port = gwtest::free_port();
    EXPECT_EQ(varnex_opcua_run(station.session, port, nullptr), kNullPointer);
    EXPECT_EQ(station.context()->opcua_running, 0);
    EXPECT_FALSE(gwtest::accepts(port));

    uint8_t running = 1;
    std::atomic<uint32_t> result{0xFFFFFFFFu};
    std::thread run([&] { result = varnex_opcua_run(station.session, port, &running); });
    bool read = false;
    for (int attempt = 0; attempt < 200 && !read; ++attempt) {
        gwtest::Client client(port);
        read = client.connected == UA_STATUSCODE_GOOD &&
            client.read(gwtest::var_node(0x8426)).has(&UA_TYPES[UA_TYPES_BYTESTRING]);
        if (!read)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(read);
    __atomic_store_n(&running, uint8_t(0), __ATOMIC_RELEASE);
    gwtest::accepts(port);  // ends the wait of the iteration in progress
    run.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(station.context()->opcua_running, 0);
    EXPECT_TRUE(station.context()->opcua_server == nullptr);
    EXPECT_FALSE(gwtest::accepts(port));
    EXPECT_EQ(station.unload(), 0u);
}

// The network stop and the device close shut a running gateway down first:
// its port is released and its nodes no longer point into the contexts.
TEST_F(GatewayLifeCycle, StopNetworkWhileServing)
{
    gwtest::Serving serving(station.session);
    {
        gwtest::Client client(serving.port);
        ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
        EXPECT_TRUE(client.read(gwtest::var_node(0x8426)).has(&UA_TYPES[UA_TYPES_BYTESTRING]));
        serving.stop();
        EXPECT_EQ(station.unload(), 0u);
    }
    EXPECT_EQ(station.context(), nullptr);
    EXPECT_FALSE(gwtest::accepts(serving.port));
}

TEST_F(GatewayLifeCycle, CloseDeviceWhileServing)
{
    gwtest::Serving serving(station.session);
    gwtest::Client client(serving.port);
    ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
    serving.stop();
    serving.session = nullptr;
    EXPECT_EQ(station.close(), 0u);
    EXPECT_FALSE(gwtest::accepts(serving.port));
}

// The embedding program stops the network or closes the handle while the
// gateway iterates on another thread, its own loop or the blocking run, and
// a client reads meanwhile: the iteration in progress ends, the gateway is
// shut down, the blocking run returns the shutdown's status, and the loop's
// next iteration finds no context, or a closed handle.
TEST(GatewayReleasedWhileIterating, ByNetworkStopOrDeviceClose)
{
    for (const bool close : {false, true}) {
        for (const bool blocking : {false, true}) {
            SCOPED_TRACE(std::string(close ? "device close" : "network stop") + (blocking ? ", blocking run" : ", loop"));
            gwtest::Station station(station_xml());
            VARNEX_SESSION* session = station.session;
            const uint16_t port = gwtest::free_port();
            uint8_t running = 1;
            std::atomic<bool> serving{true};
            std::atomic<uint32_t> result{0xFFFFFFFFu};
            std::atomic<uint32_t> last{0xFFFFFFFFu};
            std::thread gateway;
            if (blocking) {
                gateway = std::thread([&] { result = varnex_opcua_run(session, port, &running); });
            } else {
                ASSERT_EQ(varnex_opcua_run_startup(session, port), 0u);
                gateway = std::thread([&] {
                    while (serving.load())
                        last = varnex_opcua_run_iterate(session, 1, nullptr);
                });
            }
            std::atomic<int> reads{0};
            std::atomic<bool> reading{true};
            std::thread reader([&] {
                while (reading.load()) {
                    gwtest::Client client(port);
                    while (client.connected == UA_STATUSCODE_GOOD && reading.load() &&
                           client.read(gwtest::var_node(0x8427)).has(&UA_TYPES[UA_TYPES_BYTESTRING]))
                        ++reads;
                }
            });
            while (reads.load() < 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(close ? station.close() : station.unload(), 0u);
            EXPECT_FALSE(gwtest::accepts(port));
            reading = false;
            reader.join();
            if (blocking) {
                gateway.join();
                EXPECT_EQ(result.load(), 0u);
            } else {
                // The address of the closed handle is still known as closed.
                const uint32_t after = close ? kClosedHandle : kNoContext;
                while (last.load() != after)
                    std::this_thread::yield();
                serving = false;
                gateway.join();
                EXPECT_EQ(varnex_opcua_run_shutdown(session), after);
            }
        }
    }
}

// A handle closed by the application: every gateway call answers as the
// library's calls do on a handle that is not open, and reads nothing of it.
TEST_F(GatewayLifeCycle, CallsOnAClosedHandle)
{
    VARNEX_SESSION* closed = station.session;
    ASSERT_EQ(station.unload(), 0u);
    ASSERT_EQ(varnex_device_close(closed), 0u);
    station.session = nullptr;
    uint8_t running = 1;
    uint16_t wait = 0xBEEF;
    const uint16_t port = gwtest::free_port();
    EXPECT_EQ(varnex_opcua_run_startup(closed, port), kClosedHandle);
    EXPECT_EQ(varnex_opcua_run_iterate(closed, 0, &wait), kClosedHandle);
    EXPECT_EQ(varnex_opcua_run_shutdown(closed), kClosedHandle);
    EXPECT_EQ(varnex_opcua_run(closed, port, &running), kClosedHandle);
    EXPECT_EQ(wait, 0xBEEF);
    EXPECT_FALSE(gwtest::accepts(port));
}

// Each start-up registers the gateway's shutdown again: a gateway started
// after a network stop that ended the previous one, or after the
// application shut the previous one down, ends with the next stop too.
TEST_F(GatewayLifeCycle, EveryStartUpEndsWithTheNextStop)
{
    {
        gwtest::Serving first(station.session);
        first.stop();
        EXPECT_EQ(station.unload(), 0u);
        EXPECT_FALSE(gwtest::accepts(first.port));
    }
    station.load(station_xml());
    {
        gwtest::Serving shut(station.session);
        shut.stop();
        EXPECT_EQ(varnex_opcua_run_shutdown(station.session), 0u);
    }
    gwtest::Serving again(station.session);
    again.stop();
    EXPECT_EQ(station.unload(), 0u);
    EXPECT_EQ(station.context(), nullptr);
    EXPECT_FALSE(gwtest::accepts(again.port));
}

// A gateway start-up from the end-of-cycle callback, on the interrupt thread,
// while a network stop runs the handle's release hooks: the stop then waits
// for that thread, and no hook would end a gateway started now before the
// records go. The start-up, or the blocking run, is refused; the stop ends,
// and nothing serves the port. The test's own hook holds the stop there
// until the callback has been called.
struct StartedDuringStop {
    gwtest::Station* station = nullptr;
    uint16_t port = 0;
    bool blocking = false;
    uint8_t running = 1;
    std::mutex m;
    std::condition_variable cv;
    bool armed = false;
    bool called = false;
    uint32_t result = 0xFFFFFFFFu;
};
StartedDuringStop* g_during_stop = nullptr;  // a release hook has no argument of its own

void start_from_callback(VARNEX_SESSION* session, void* arg)
{
    auto* d = static_cast<StartedDuringStop*>(arg);
    {
        std::lock_guard<std::mutex> lock(d->m);
        if (!d->armed || d->called)
            return;
        d->called = true;
    }
    d->cv.notify_all();
    const uint32_t result =
        d->blocking ? varnex_opcua_run(session, d->port, &d->running) : varnex_opcua_run_startup(session, d->port);
    {
        std::lock_guard<std::mutex> lock(d->m);
        d->result = result;
    }
    d->cv.notify_all();
}

// An end of cycle to the interrupt thread, then the wait for its callback.
void call_back(StartedDuringStop& d)
{
    {
        std::lock_guard<std::mutex> lock(d.m);
        d.armed = true;
    }
    while (!d.station->sim.interrupt_output_enabled())
        std::this_thread::yield();
    d.station->sim.ok("intcsr eoc");
    std::unique_lock<std::mutex> lock(d.m);
    d.cv.wait(lock, [&] { return d.called; });
}

void hold_stop_until_called(VARNEX_SESSION*)
{
    call_back(*g_during_stop);
}

// The station's network restarted with the callback.
void start_with_callback(gwtest::Station& station, StartedDuringStop& d)
{
    ASSERT_EQ(station.unload(), 0u);
    FIP_CALLBACKS callbacks{};
    callbacks.synchro_callback = start_from_callback;
    callbacks.user_arg = &d;
    const std::string file = station.dir.write("callback.xml", station_xml());
    testing::internal::CaptureStdout();
    const uint32_t init = varnex_init_network(station.session, 0, file.c_str(), &callbacks);
    const uint32_t start = init == 0 ? varnex_start_network(station.session) : init;
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(start, 0u);
    station.loaded = true;
}

TEST(GatewayStartedByACallback, WhileTheNetworkStops)
{
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking run" : "start-up");
        gwtest::Station station(station_xml());
        StartedDuringStop d;
        d.station = &station;
        d.port = gwtest::free_port();
        d.blocking = blocking;
        g_during_stop = &d;
        start_with_callback(station, d);
        ASSERT_TRUE(varnex::add_release_hook(station.session, hold_stop_until_called));
        EXPECT_EQ(station.unload(), 0u);
        EXPECT_FALSE(gwtest::accepts(d.port));
        {
            std::lock_guard<std::mutex> lock(d.m);
            EXPECT_TRUE(d.called);
            EXPECT_EQ(d.result, kStartupError);
        }
        EXPECT_EQ(varnex_opcua_run_iterate(station.session, 0, nullptr), kNoContext);
        g_during_stop = nullptr;
    }
}

// Outside a stop, the callback's start-up serves, and the next stop ends it.
TEST(GatewayStartedByACallback, ServesUntilTheNextStop)
{
    gwtest::Station station(station_xml());
    StartedDuringStop d;
    d.station = &station;
    d.port = gwtest::free_port();
    start_with_callback(station, d);
    call_back(d);
    {
        std::unique_lock<std::mutex> lock(d.m);
        d.cv.wait(lock, [&] { return d.result != 0xFFFFFFFFu; });
        EXPECT_EQ(d.result, 0u);
    }
    EXPECT_TRUE(gwtest::accepts(d.port));
    EXPECT_EQ(station.unload(), 0u);
    EXPECT_FALSE(gwtest::accepts(d.port));
}

// While a network stop or a device close holds the life-cycle lock and runs
// the release hooks, before the gateway's own, the gateway still serves on
// its thread (the loop, or the blocking run): a read of a consumed variable,
// a write of a produced one and a message write, each a call on the same
// handle, complete, and the stop or the close then ends the gateway. The
// test's hook runs first and makes those requests itself.
struct ServedInStop {
    uint16_t port = 0;
    bool read = false;
    UA_StatusCode variable_write = UA_STATUSCODE_BADINTERNALERROR;
    UA_StatusCode message_write = UA_STATUSCODE_BADINTERNALERROR;
};
ServedInStop* g_served_in_stop = nullptr;  // a release hook has no argument of its own

void request_while_stopping(VARNEX_SESSION*)
{
    ServedInStop& s = *g_served_in_stop;
    gwtest::Client client(s.port);
    if (client.connected != UA_STATUSCODE_GOOD)
        return;
    s.read = client.read(gwtest::var_node(0x8427)).has(&UA_TYPES[UA_TYPES_BYTESTRING]);
    s.variable_write = client.write_bytes(gwtest::var_node(0x8426), {1, 2, 3, 4, 5, 6, 7, 8});
    s.message_write = client.write_bytes(gwtest::string_node("8426hTo8427h"), {9, 8, 7});
}

TEST(GatewayServesWhileReleased, CallsOnTheHandleFromTheStopsHooks)
{
    for (const bool close : {false, true}) {
        for (const bool blocking : {false, true}) {
            SCOPED_TRACE(std::string(close ? "device close" : "network stop") + (blocking ? ", blocking run" : ", loop"));
            // 0x8426 sends the messages of channel 0.
            gwtest::Station station(gwtest::station_xml({{0x8426, 0, 8, true}, {0x8427, 1}}, {{true, 0x8427, 0x8426}}, {}));
            VARNEX_SESSION* session = station.session;
            ServedInStop s;
            s.port = gwtest::free_port();
            g_served_in_stop = &s;
            ASSERT_TRUE(varnex::add_release_hook(session, request_while_stopping));
            uint8_t running = 1;
            std::atomic<bool> serving{true};
            std::atomic<uint32_t> result{0xFFFFFFFFu};
            std::thread gateway;
            if (blocking) {
                gateway = std::thread([&] { result = varnex_opcua_run(session, s.port, &running); });
                while (!gwtest::accepts(s.port))
                    std::this_thread::yield();
            } else {
                ASSERT_EQ(varnex_opcua_run_startup(session, s.port), 0u);
                gateway = std::thread([&] {
                    while (serving.load() && varnex_opcua_run_iterate(session, 1, nullptr) == 0) {
                    }
                });
            }
            testing::internal::CaptureStdout();
            EXPECT_EQ(close ? station.close() : station.unload(), 0u);
            const std::string log = testing::internal::GetCapturedStdout();
            EXPECT_EQ(log.find("QV - OPC UA"), std::string::npos) << log;
            EXPECT_TRUE(s.read);
            EXPECT_EQ(s.variable_write, UA_STATUSCODE_GOOD);
            EXPECT_EQ(s.message_write, UA_STATUSCODE_GOOD);
            EXPECT_FALSE(gwtest::accepts(s.port));
            serving = false;
            gateway.join();
            if (blocking) {
                EXPECT_EQ(result.load(), 0u);
            }
            g_served_in_stop = nullptr;
        }
    }
}

}  // namespace
