// Network start and stop, the interrupt thread and its callbacks, against a
// driver on the simulated board.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FipCodeAccess.h"
#include "VarnexHandleState.h"
#include "VarnexMemMng.h"
#include "support/driver_process.h"
#include "support/sim_control.h"
#include "varnex.h"

namespace {

using namespace std::chrono_literals;

std::string station_file(const std::string& name)
{
    return std::string(VARNEX_SOURCE_DIR) + "/examples/xml/" + name;
}

// Whether the line chip's access log has the pattern's accesses, each "??"
// of the pattern standing for the two lowercase hex digits of a value read.
bool fieldual_log_is(const std::string& log, const std::string& pattern)
{
    if (log.size() != pattern.size())
        return false;
    for (size_t i = 0; i < log.size(); ++i) {
        const bool any_digit = pattern[i] == '?' && log[i] != '\0' && std::strchr("0123456789abcdef", log[i]);
        if (!any_digit && log[i] != pattern[i])
            return false;
    }
    return true;
}

size_t entries_in(const char* dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// The threads of the process: the kernel may still list a joined thread a
// moment after the join has returned, so take the fewest of a few looks.
size_t settled_threads()
{
    size_t fewest = entries_in("/proc/self/task");
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fewest = std::min(fewest, entries_in("/proc/self/task"));
    }
    return fewest;
}

// The threads once they have come down to the expected count, or the count
// after a bounded wait.
size_t threads_settled_to(size_t expected)
{
    size_t n = entries_in("/proc/self/task");
    for (int i = 0; i < 500 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = entries_in("/proc/self/task");
    }
    return n;
}

// Runs body(0) .. body(n - 1) on n threads released together, and joins them.
void at_once(int n, const std::function<void(int)>& body)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (!go)
                std::this_thread::yield();
            body(i);
        });
    while (ready < n)
        std::this_thread::yield();
    go = true;
    for (std::thread& t : threads)
        t.join();
}

size_t count_of(const std::vector<uint32_t>& results, uint32_t status)
{
    return size_t(std::count(results.begin(), results.end(), status));
}

// What the callbacks saw; they run on the handle's interrupt thread.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::string order;  // 'E' event, 'S' synchro
    VARNEX_SESSION* session = nullptr;
    void* arg = nullptr;
    std::vector<uint16_t> events;
    std::function<void(VARNEX_SESSION*)> on_first_sync;
    uint32_t stop_from_callback = 0;
    uint32_t close_from_callback = 0;
    bool try_stop = false;

    void note(char what, VARNEX_SESSION* s, void* a)
    {
        std::lock_guard<std::mutex> lock(m);
        order += what;
        session = s;
        arg = a;
        cv.notify_all();
    }
    template <typename Change> void update(Change change)
    {
        std::lock_guard<std::mutex> lock(m);
        change();
    }
    bool wait_for(size_t count, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return order.size() >= count; });
    }
    std::string seen()
    {
        std::lock_guard<std::mutex> lock(m);
        return order;
    }
};

void on_event(VARNEX_SESSION* session, void* arg)
{
    auto* r = static_cast<Recorder*>(arg);
    uint16_t code = 0;
    uint16_t parameter = 0;
    while (FIP_READ_EVT(session, &code, &parameter) == 0) {
        std::lock_guard<std::mutex> lock(r->m);
        r->events.push_back(code);
    }
    r->note('E', session, arg);
}

void on_sync(VARNEX_SESSION* session, void* arg)
{
    auto* r = static_cast<Recorder*>(arg);
    std::function<void(VARNEX_SESSION*)> first;
    {
        std::lock_guard<std::mutex> lock(r->m);
        first.swap(r->on_first_sync);
        if (r->try_stop) {
            r->try_stop = false;
            r->stop_from_callback = varnex_stop_network(session);
            r->close_from_callback = varnex_device_close(session);
        }
    }
    if (first)
        first(session);
    r->note('S', session, arg);
}

class NetworkLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver.export_env();
        uint32_t error = 1;
        session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
        ASSERT_NE(session, nullptr);
        callbacks.event_callback = on_event;
        callbacks.synchro_callback = on_sync;
        callbacks.user_arg = &recorder;
    }
    void TearDown() override
    {
        if (session) {
            EXPECT_EQ(varnex_device_close(session), 0u);
        }
    }

    uint32_t init(const FIP_CALLBACKS* cb, const char* file = "sta0_worldfip_1M.xml")
    {
        testing::internal::CaptureStdout();
        const uint32_t status = varnex_init_network(session, 0, station_file(file).c_str(), cb);
        testing::internal::GetCapturedStdout();
        return status;
    }
    uint32_t stop()
    {
        testing::internal::CaptureStdout();
        const uint32_t status = varnex_stop_network(session);
        testing::internal::GetCapturedStdout();
        return status;
    }
    // An end of cycle once the interrupt thread waits in the driver: one that
    // comes before its first wait meets the output enabled by the open, and
    // the driver counts it with nobody to answer. The resume releases a wait
    // already pending (the thread waits again); the output is on again once
    // the thread's wait is in.
    bool output_enabled() { return sim.interrupt_output_enabled(); }
    void until_the_thread_waits()
    {
        ASSERT_EQ(varnex_irq_resume(session), 0u);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!output_enabled()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the interrupt thread does not wait";
            std::this_thread::sleep_for(1ms);
        }
    }
    void end_of_cycle_to_the_thread()
    {
        until_the_thread_waits();
        sim.ok("intcsr eoc");
    }
    size_t board_resets()
    {
        const std::string counts = sim.ok("plx counts");
        const size_t at = counts.find("resets=");
        return at == std::string::npos ? 0 : std::stoul(counts.substr(at + 7));
    }
    // The threads of the process once a first interrupt thread has come and
    // gone (the runtime may add threads of its own with the first one).
    size_t threads_after_a_cycle()
    {
        EXPECT_EQ(init(&callbacks), 0u);
        EXPECT_EQ(varnex_start_network(session), 0u);
        EXPECT_EQ(stop(), 0u);
        return settled_threads();
    }
    uint16_t produced_key(uint16_t identifier)
    {
        uint16_t key = 0;
        EXPECT_EQ(varnex_get_var_key_by_id(session, identifier, 0, &key), 0u);
        return key;
    }

    fiptest::DriverProcess driver;
    fiptest::SimControl sim{driver.board_dir()};
    fiptest::SimControl callback_sim{driver.board_dir()};  // used on the interrupt thread only
    VARNEX_SESSION* session = nullptr;
    Recorder recorder;
    FIP_CALLBACKS callbacks{};
};

TEST_F(NetworkLifecycle, StartChecksTheBoardAndZeroesEveryProducedVariable)
{
    ASSERT_EQ(init(&callbacks), 0u);
    sim.ok("fipcode reset_counters");
    sim.ok("fieldual clear");
    ASSERT_EQ(varnex_start_network(session), 0u);
    const FIP_CONTEXT* ctx = session->fip_context;
    EXPECT_NE(uint32_t{ctx->irq_thread}, 0u);
    EXPECT_EQ(__atomic_load_n(&ctx->irq_running, __ATOMIC_ACQUIRE), 1);
    for (const char* test :
         {"start", "tst_wfifo", "tst_rfifo", "tst_irq", "tst_reg", "tst_timer", "valid", "noise_management"})
        EXPECT_EQ(sim.ok(std::string("fipcode count ") + test), "1") << test;
    // Station 0 produces 0x8426, 0x8322 and 0x0001 and consumes 0x8427.
    EXPECT_EQ(sim.ok("fipcode count w_var"), "3");
    for (uint16_t id : {0x8426, 0x8322, 0x0001}) {
        const std::string key = std::to_string(produced_key(id));
        EXPECT_EQ(sim.ok("fipcode var_writes " + key), "1") << id;
        // "N 0x00 0x00 ...": the value written is all zeros
        const std::string last = sim.ok("fipcode last_var " + key);
        ASSERT_NE(last.find(' '), std::string::npos) << id << ": no bytes";
        EXPECT_EQ(last.find_first_not_of(" 0x", last.find(' ')), std::string::npos) << id << ": " << last;
    }
    FIP_STATISTICS stats;
    std::memset(&stats, 0xFF, sizeof stats);
    ASSERT_EQ(varnex_get_stats(session, &stats), 0u);
    const FIP_STATISTICS zero{};
    EXPECT_EQ(std::memcmp(&stats, &zero, sizeof stats), 0);
    // The medium validated through the line chip with 0x75: both channels
    // selected, the three probes read, then the status.
    EXPECT_EQ(sim.ok("fipcode count valid_medium"), "0");
    EXPECT_TRUE(fieldual_log_is(sim.ok("fieldual log"), "w0c=ff r04=?? r08=?? r0c=?? r00=??"))
        << sim.ok("fieldual log");
    sim.ok("fipcode reset_counters");
    EXPECT_EQ(varnex_start_network(session), 0x30008017u);  // already running, and nothing sent
    EXPECT_EQ(sim.ok("fipcode count start"), "0");
    EXPECT_EQ(stop(), 0u);
    EXPECT_EQ(session->fip_context, nullptr);
}

TEST_F(NetworkLifecycle, FailingSelfTestStartsNoThread)
{
    ASSERT_EQ(init(&callbacks), 0u);
    sim.ok("fipcode fault selftest tst_irq");
    EXPECT_EQ(varnex_start_network(session), 0x30008003u);
    EXPECT_EQ(+session->fip_context->irq_thread, 0u);
    EXPECT_EQ(stop(), 0u);
}

// A failure after the thread start leaves the thread running: a second start
// is refused and the stop ends the thread.
TEST_F(NetworkLifecycle, FailureAfterTheThreadStartLeavesItRunning)
{
    ASSERT_EQ(init(&callbacks), 0u);
    for (const char* command : {"valid", "noise_management"}) {
        SCOPED_TRACE(command);
        sim.ok("fipcode clear");
        sim.ok("fipcode reset_counters");
        sim.ok(std::string("fipcode fault status ") + command + " 0x85");
        EXPECT_EQ(varnex_start_network(session), 0x60000005u);
        const FIP_CONTEXT* ctx = session->fip_context;
        EXPECT_NE(uint32_t{ctx->irq_thread}, 0u);
        EXPECT_EQ(__atomic_load_n(&ctx->irq_running, __ATOMIC_ACQUIRE), 1);
        EXPECT_EQ(sim.ok("fipcode count w_var"), "0");
        EXPECT_EQ(sim.ok("fipcode count noise_management"), std::string(command) == "valid" ? "0" : "1");
        sim.ok("fipcode clear");
        EXPECT_EQ(varnex_start_network(session), 0x30008017u);
        end_of_cycle_to_the_thread();
        ASSERT_TRUE(recorder.wait_for(1));
        recorder.update([this] { recorder.order.clear(); });
        EXPECT_EQ(stop(), 0u);
        ASSERT_EQ(init(&callbacks), 0u);
    }
    EXPECT_EQ(stop(), 0u);
}

TEST_F(NetworkLifecycle, CallbacksFollowTheInterruptsEventFirst)
{
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);

    // The first end of cycle; from its callback, raise an event and another end
    // of cycle, which the next wait then reports together.
    recorder.update([this] {
        recorder.on_first_sync = [this](VARNEX_SESSION*) {
            callback_sim.ok("fipcode event 0x0100 0x000B");
            callback_sim.ok("intcsr eoc");
        };
    });
    end_of_cycle_to_the_thread();
    ASSERT_TRUE(recorder.wait_for(3)) << recorder.seen();
    EXPECT_EQ(recorder.seen(), "SES");
    EXPECT_EQ(recorder.session, session);
    EXPECT_EQ(recorder.arg, &recorder);
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0], 0x0100);

    FIP_STATISTICS stats{};
    ASSERT_EQ(varnex_get_stats(session, &stats), 0u);
    EXPECT_EQ(+stats.macrocycles_count, 2u);
    EXPECT_EQ(+stats.var_temporary_sent, 1u);
    EXPECT_GE(+stats.irq_handled, 2u);
    EXPECT_EQ(stop(), 0u);
}

TEST_F(NetworkLifecycle, NullCallbacksCallNothing)
{
    ASSERT_EQ(init(nullptr), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    end_of_cycle_to_the_thread();
    FIP_STATISTICS stats{};
    for (int i = 0; i < 2500 && stats.macrocycles_count == 0; ++i) {
        ASSERT_EQ(varnex_get_stats(session, &stats), 0u);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(+stats.macrocycles_count, 1u);
    // Waiting again: the report has been taken, and nothing was called.
    for (int i = 0; i < 2500 && !output_enabled(); ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(output_enabled());
    EXPECT_EQ(recorder.seen(), "");
    EXPECT_EQ(stop(), 0u);
}

TEST_F(NetworkLifecycle, StopWhileTheThreadWaitsAndRightAfterStart)
{
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    until_the_thread_waits();
    EXPECT_EQ(stop(), 0u);
    EXPECT_FALSE(output_enabled());  // the wait was released
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(init(&callbacks), 0u);
        ASSERT_EQ(varnex_start_network(session), 0u);
        EXPECT_EQ(stop(), 0u);  // races the thread's first wait
    }
    EXPECT_EQ(stop(), 0x30004009u);  // nothing left to stop
}

TEST_F(NetworkLifecycle, StopAndCloseFromACallbackAreRefused)
{
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    recorder.update([this] { recorder.try_stop = true; });
    end_of_cycle_to_the_thread();
    ASSERT_TRUE(recorder.wait_for(1));
    EXPECT_EQ(recorder.stop_from_callback, 0x30008017u);
    EXPECT_EQ(recorder.close_from_callback, 0x30008017u);
    EXPECT_EQ(stop(), 0u);
}

TEST_F(NetworkLifecycle, CloseWhileRunningEndsTheThreadFirst)
{
    const size_t threads = threads_after_a_cycle();
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    end_of_cycle_to_the_thread();
    ASSERT_TRUE(recorder.wait_for(1));
    const size_t resets = board_resets();
    EXPECT_EQ(varnex_device_close(session), 0u);
    session = nullptr;
    EXPECT_EQ(threads_settled_to(threads), threads);
    EXPECT_EQ(board_resets(), resets);  // no unload
}

// A callback still running when the stop comes is not cut short: the stop
// waits for it, and the thread then ends without another wait.
TEST_F(NetworkLifecycle, StopWaitsForARunningCallback)
{
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    std::atomic<bool> in_callback{false};
    std::atomic<bool> finished{false};
    recorder.update([&] {
        recorder.on_first_sync = [&](VARNEX_SESSION* s) {
            in_callback = true;
            // Until the stop has cleared the run flag.
            while (__atomic_load_n(&s->fip_context->irq_running, __ATOMIC_ACQUIRE) != 0)
                std::this_thread::yield();
            finished = true;
        };
    });
    end_of_cycle_to_the_thread();
    while (!in_callback)
        std::this_thread::yield();
    EXPECT_EQ(stop(), 0u);
    EXPECT_TRUE(finished);
    EXPECT_EQ(recorder.seen(), "S");
}

TEST_F(NetworkLifecycle, MediumCommandPathFollowsTheRedundancyWord)
{
    EXPECT_EQ(varnex_set_medium_cmd(session, 0x01), 0x30004009u);
    EXPECT_EQ(session->fipcode_conf, nullptr);  // no image plan made on the way
    ASSERT_EQ(init(nullptr), 0u);
    uint16_t* nc = session->fipcode_conf->network_conf;
    sim.ok("fipcode reset_counters");
    sim.ok("fieldual clear");
    ASSERT_EQ(nc[13], 0u);
    EXPECT_EQ(varnex_set_medium_cmd(session, 0x01), 0u);
    EXPECT_EQ(sim.ok("fipcode count valid_medium"), "0");
    EXPECT_TRUE(fieldual_log_is(sim.ok("fieldual log"), "w04=ff r00=??")) << sim.ok("fieldual log");
    sim.ok("fieldual clear");
    nc[13] = 1;  // FIP_Redundancy
    EXPECT_EQ(varnex_set_medium_cmd(session, 0x01), 0u);
    EXPECT_EQ(sim.ok("fipcode count valid_medium"), "1");
    EXPECT_EQ(sim.ok("fieldual log"), "");
    nc[13] = 0;
    EXPECT_EQ(stop(), 0u);
}

// Two handles, each on its own board with its interrupt thread: stopping one
// leaves the other's thread running and answering.
TEST_F(NetworkLifecycle, TwoHandlesKeepTheirOwnThreads)
{
    fiptest::DriverProcess other_driver;
    other_driver.export_env();
    uint32_t error = 1;
    VARNEX_SESSION* other = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
    driver.export_env();
    ASSERT_NE(other, nullptr);
    Recorder other_recorder;
    FIP_CALLBACKS other_callbacks{};
    other_callbacks.synchro_callback = on_sync;
    other_callbacks.user_arg = &other_recorder;
    testing::internal::CaptureStdout();
    const uint32_t loaded =
        varnex_init_network(other, 0, station_file("sta1_worldfip_1M.xml").c_str(), &other_callbacks);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(loaded, 0u);
    ASSERT_EQ(varnex_start_network(other), 0u);
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    const uint32_t mine = session->fip_context->irq_thread;
    EXPECT_NE(mine, 0u);
    EXPECT_NE(mine, uint32_t{other->fip_context->irq_thread});

    testing::internal::CaptureStdout();
    EXPECT_EQ(varnex_stop_network(other), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(__atomic_load_n(&session->fip_context->irq_running, __ATOMIC_ACQUIRE), 1);
    EXPECT_EQ(uint32_t{session->fip_context->irq_thread}, mine);
    end_of_cycle_to_the_thread();
    ASSERT_TRUE(recorder.wait_for(1));
    EXPECT_EQ(recorder.session, session);
    EXPECT_EQ(other_recorder.seen(), "");
    EXPECT_EQ(varnex_device_close(other), 0u);
    EXPECT_EQ(stop(), 0u);
}

TEST_F(NetworkLifecycle, FiftyCyclesLeaveNoDescriptorOrThreadBehind)
{
    size_t fds = 0;
    size_t threads = 0;
    for (int cycle = 0; cycle < 50; ++cycle) {
        ASSERT_EQ(init(&callbacks), 0u) << cycle;
        ASSERT_EQ(varnex_start_network(session), 0u) << cycle;
        end_of_cycle_to_the_thread();
        ASSERT_TRUE(recorder.wait_for(size_t(cycle) + 1)) << cycle;
        ASSERT_EQ(stop(), 0u) << cycle;
        if (cycle == 0) {
            fds = entries_in("/proc/self/fd");
            threads = settled_threads();
        }
    }
    EXPECT_EQ(entries_in("/proc/self/fd"), fds);
    EXPECT_EQ(threads_settled_to(threads), threads);
}

// The driver's pauses last what they ask for: every thread of its process
// (dispatch, interrupt threads of the driver and of the platform, the
// board's) has a timer slack of 1 ns at most (none in the real-time class),
// not the 50 us a Linux thread starts with.
TEST_F(NetworkLifecycle, EveryDriverThreadSleepsWithoutTimerSlack)
{
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    end_of_cycle_to_the_thread();
    ASSERT_TRUE(recorder.wait_for(1));
    std::vector<std::string> threads;
    const std::string tasks = "/proc/" + std::to_string(driver.pid()) + "/task";
    if (DIR* d = opendir(tasks.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                threads.emplace_back(e->d_name);
        closedir(d);
    }
    EXPECT_GE(threads.size(), 3u);
    for (const std::string& tid : threads) {
        std::ifstream slack("/proc/" + tid + "/timerslack_ns");
        unsigned long ns = 0;
        ASSERT_TRUE(slack >> ns) << tid;
        EXPECT_LE(ns, 1u) << "thread " << tid;
    }
    EXPECT_EQ(stop(), 0u);
}

// ---- concurrent life-cycle calls on one handle ----

TEST_F(NetworkLifecycle, EightThreadsStopOneHandle)
{
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    std::vector<uint32_t> results(8, 1);
    testing::internal::CaptureStdout();
    at_once(8, [&](int i) { results[size_t(i)] = varnex_stop_network(session); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(results, 0), 1u);
    EXPECT_EQ(count_of(results, 0x30004009), 7u);
    EXPECT_EQ(session->fip_context, nullptr);
    // Stopped once: the board is free and the handle initialises again.
    ASSERT_EQ(init(&callbacks), 0u);
    EXPECT_EQ(stop(), 0u);
}

TEST_F(NetworkLifecycle, EightThreadsStartOneInterruptThread)
{
    ASSERT_EQ(init(&callbacks), 0u);
    at_once(8, [](int) {});  // threads the runtime adds with the first ones come now
    const size_t before = settled_threads();
    std::vector<uint32_t> results(8, 1);
    at_once(8, [&](int i) { results[size_t(i)] = varnex_start_network(session); });
    EXPECT_EQ(count_of(results, 0), 1u);
    EXPECT_EQ(count_of(results, 0x30008017), 7u);
    EXPECT_EQ(threads_settled_to(before + 1), before + 1);
    EXPECT_EQ(sim.ok("fipcode count start"), "1");
    EXPECT_EQ(stop(), 0u);
    EXPECT_EQ(threads_settled_to(before), before);
}

// Initialisations, starts and stops from eight threads at once: each gets a
// status that fits the state it met, and at most one interrupt thread runs.
TEST_F(NetworkLifecycle, StartStopStormKeepsOneThreadAtMost)
{
    at_once(8, [](int) {});
    const size_t before = settled_threads();
    std::mutex m;
    std::vector<std::string> unexpected;
    auto expect_in = [&](const char* call, uint32_t status, std::initializer_list<uint32_t> allowed) {
        if (std::find(allowed.begin(), allowed.end(), status) != allowed.end())
            return;
        char text[64];
        std::snprintf(text, sizeof text, "%s: 0x%08x", call, status);
        std::lock_guard<std::mutex> lock(m);
        unexpected.push_back(text);
    };
    const std::string file = station_file("sta0_worldfip_1M.xml");
    testing::internal::CaptureStdout();
    at_once(8, [&](int i) {
        for (int k = 0; k < 4; ++k) {
            switch ((i + k) % 3) {
            case 0:
                expect_in("init", varnex_init_network(session, 0, file.c_str(), &callbacks), {0, 0x30004009});
                break;
            case 1:
                expect_in("start", varnex_start_network(session), {0, 0x30004009, 0x30008017});
                break;
            default:
                expect_in("stop", varnex_stop_network(session), {0, 0x30004009});
                break;
            }
        }
    });
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    const bool running = session->fip_context && session->fip_context->irq_thread != 0;
    EXPECT_EQ(threads_settled_to(before + (running ? 1 : 0)), before + (running ? 1 : 0));
    stop();
    EXPECT_EQ(threads_settled_to(before), before);
    ASSERT_EQ(init(&callbacks), 0u);  // the board was given back
    EXPECT_EQ(stop(), 0u);
}

// A close racing stops and starts of the running handle: one close frees it;
// the calls that come after it answer 0x30004009 without touching it.
TEST_F(NetworkLifecycle, CloseRacingOtherCallsFreesTheHandleOnce)
{
    const size_t before = threads_after_a_cycle();
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    std::vector<uint32_t> closes(4, 1);
    std::vector<uint32_t> others(4, 1);
    testing::internal::CaptureStdout();
    at_once(8, [&](int i) {
        const size_t k = size_t(i / 2);
        if (i % 2 == 0)
            closes[k] = varnex_device_close(session);
        else
            others[k] = k % 2 ? varnex_stop_network(session) : varnex_start_network(session);
    });
    testing::internal::GetCapturedStdout();
    session = nullptr;
    EXPECT_EQ(count_of(closes, 0), 1u);
    EXPECT_EQ(count_of(closes, 0x30004009), 3u);
    for (uint32_t status : others)
        EXPECT_TRUE(status == 0 || status == 0x30004009 || status == 0x30008017) << std::hex << status;
    EXPECT_EQ(threads_settled_to(before), before);

    // The close gave the board back.
    uint32_t error = 1;
    session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(init(&callbacks), 0u);
    EXPECT_EQ(stop(), 0u);
}

// While a stop waits for the interrupt thread, life-cycle calls from a
// callback on that thread answer at once instead of waiting for the stop.
TEST_F(NetworkLifecycle, CallbackCallsDuringAStopAnswerAtOnce)
{
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    std::atomic<bool> in_callback{false};
    std::vector<uint32_t> from_callback;
    const std::string file = station_file("sta0_worldfip_1M.xml");
    recorder.update([&] {
        recorder.on_first_sync = [&](VARNEX_SESSION* s) {
            in_callback = true;
            // Until the stop, which holds the handle, has cleared the run flag.
            while (__atomic_load_n(&s->fip_context->irq_running, __ATOMIC_ACQUIRE) != 0)
                std::this_thread::yield();
            from_callback = {varnex_stop_network(s), varnex_start_network(s),
                             varnex_init_network(s, 0, file.c_str(), nullptr), varnex_device_close(s)};
        };
    });
    end_of_cycle_to_the_thread();
    while (!in_callback)
        std::this_thread::yield();
    std::atomic<bool> stopped{false};
    uint32_t status = 1;
    std::thread stopper([&] {
        status = varnex_stop_network(session);
        stopped = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stopped && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (!stopped) {
        stopper.detach();
        FAIL() << "the stop and the callback wait for each other";
    }
    stopper.join();
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(from_callback, (std::vector<uint32_t>{0x30008017, 0x30008017, 0x30004009, 0x30008017}));
}

// ---- calls of other threads while the network stops, loads again, or the handle closes ----

// Threads that call the interface on one handle in a loop, as a control loop
// and a message thread do, until told to end. Each call that begins after
// the handle was closed must answer as for a null handle.
class CallingThreads {
public:
    CallingThreads(VARNEX_SESSION* session, int count) : session_(session), rounds_(size_t(count), 0)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, i] { run(i); });
    }
    ~CallingThreads() { end(); }
    // Until each thread has made `more` further rounds of calls.
    void until_each_made(int more)
    {
        std::unique_lock<std::mutex> lock(m_);
        const std::vector<int> from = rounds_;
        cv_.wait(lock, [&] {
            for (size_t i = 0; i < rounds_.size(); ++i)
                if (rounds_[i] < from[i] + more)
                    return false;
            return true;
        });
    }
    void handle_closed() { closed_ = true; }
    void end()
    {
        done_ = true;
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
    }
    std::vector<std::string> after_close_mismatches()
    {
        std::lock_guard<std::mutex> lock(m_);
        return mismatches_;
    }

private:
    void run(int index)
    {
        uint8_t value[126] = {uint8_t(index)};
        FIP_VARVALUE read{};
        FIP_USERVAR var{};
        FIP_MEDIUM medium{};
        FIP_MESSAGE message{};
        uint8_t flag = 0;
        uint16_t code = 0;
        uint32_t counter = 0;
        const std::vector<std::pair<const char*, std::function<uint32_t(VARNEX_SESSION*)>>> calls = {
            {"write_var", [&](VARNEX_SESSION* s) { return varnex_write_var_by_id(s, 0x8426, value); }},
            {"read_var", [&](VARNEX_SESSION* s) { return varnex_read_var_by_id(s, 0x8427, &read, &flag, &flag); }},
            {"write_tag", [&](VARNEX_SESSION* s) { return varnex_write_tag_by_id(s, 3, &counter); }},
            {"read_tag", [&](VARNEX_SESSION* s) { return varnex_read_tag_by_name(s, "COUNTER_8426", &counter); }},
            {"var_config", [&](VARNEX_SESSION* s) { return varnex_get_var_config_by_name(s, "VAR_8322", &var); }},
            {"var_ctx", [&](VARNEX_SESSION* s) { return uint32_t(varnex_get_var_ctx_ptr_by_id(s, 0x8426) != nullptr); }},
            {"write_msg", [&](VARNEX_SESSION* s) { return varnex_write_msg(s, 1, &message); }},
            {"read_evt", [&](VARNEX_SESSION* s) { return varnex_read_evt(s, &code, &code); }},
            {"medium", [&](VARNEX_SESSION* s) { return varnex_get_medium(s, &medium); }},
            {"ba_stop", [&](VARNEX_SESSION* s) { return varnex_stop_ba(s); }},
        };
        while (!done_) {
            for (const auto& c : calls) {
                const bool after_close = closed_;
                const uint32_t status = c.second(session_);
                if (after_close && status != c.second(nullptr)) {
                    std::lock_guard<std::mutex> lock(m_);
                    mismatches_.push_back(c.first);
                }
            }
            std::lock_guard<std::mutex> lock(m_);
            ++rounds_[size_t(index)];
            cv_.notify_all();
        }
    }

    VARNEX_SESSION* const session_;
    std::atomic<bool> done_{false};
    std::atomic<bool> closed_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> rounds_;  // by thread
    std::vector<std::string> mismatches_;
    std::vector<std::thread> threads_;
};

// An end-of-cycle callback that uses its handle as a control loop does.
void sync_uses_the_handle(VARNEX_SESSION* session, void* arg)
{
    uint8_t value[126] = {0x5A};
    uint32_t counter = 0;
    uint16_t code = 0;
    varnex_write_var_by_id(session, 0x8322, value);
    varnex_read_tag_by_id(session, 1, &counter);
    while (varnex_read_evt(session, &code, &code) == 0) {
    }
    static_cast<Recorder*>(arg)->note('S', session, arg);
}

// Four threads call variables, tags, look-ups, messages, events and the bus
// arbitrator on the running handle, and its end-of-cycle callback calls it
// from the interrupt thread, while the network stops, loads and starts
// again, and the handle closes: none reads a record that is freed or half
// made (the sanitizers see it), the life-cycle calls neither fail nor hang,
// and every call that follows the close is refused as on a null handle.
TEST_F(NetworkLifecycle, OtherThreadsCallingThroughStopLoadAndClose)
{
    const size_t threads = threads_after_a_cycle();
    callbacks.synchro_callback = sync_uses_the_handle;
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    CallingThreads calling(session, 4);
    calling.until_each_made(3);
    for (int round = 0; round < 3; ++round) {
        const size_t seen = recorder.seen().size();
        end_of_cycle_to_the_thread();
        ASSERT_TRUE(recorder.wait_for(seen + 1));
        sim.ok("intcsr eoc");  // the callback may be running when the stop comes
        EXPECT_EQ(stop(), 0u);
        calling.until_each_made(2);
        ASSERT_EQ(init(&callbacks), 0u);
        calling.until_each_made(2);
        ASSERT_EQ(varnex_start_network(session), 0u);
        calling.until_each_made(2);
    }
    EXPECT_EQ(varnex_device_close(session), 0u);
    calling.handle_closed();
    session = nullptr;
    calling.until_each_made(2);
    calling.end();
    EXPECT_EQ(calling.after_close_mismatches(), std::vector<std::string>{});
    EXPECT_EQ(threads_settled_to(threads), threads);
}

// An operator thread that sends and aborts files while a message thread
// reads the events that advance them: each transfer ends once, through its
// end callback, and no chunk is read from a file that the other thread has
// closed (the sanitizers see it).
TEST_F(NetworkLifecycle, FileEmissionsAbortedWhileAnotherThreadAdvancesThem)
{
    struct Ends {
        std::atomic<int> count{0};
    } ends;
    FIP_CALLBACKS with_end{};
    with_end.file_end_callback = [](VARNEX_SESSION*, uint8_t, uint16_t, uint8_t, uint16_t, uint8_t, double, uint32_t,
                                    const char*, void* arg) { ++static_cast<Ends*>(arg)->count; };
    with_end.user_arg = &ends;
    ASSERT_EQ(init(&with_end, "sta0_file_transfer_1M.xml"), 0u);
    const std::string path = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_file_transfer_1M.xml";
    constexpr int kSends = 200;
    std::atomic<bool> sending{true};
    std::thread reader([&] {
        fiptest::SimControl events{driver.board_dir()};
        uint16_t code = 0;
        uint16_t parameter = 0;
        while (sending) {
            events.ok("fipcode event 0x0140 0x1000");  // the chunk sent last went out
            varnex_read_evt(session, &code, &parameter);
        }
    });
    int armed = 0;
    for (int i = 0; i < kSends; ++i) {
        if (varnex_send_file(session, 0, 0x8427, 0, 0x8426, 0, path.c_str()) == 0)
            ++armed;
        EXPECT_EQ(varnex_abort_file_emission(session), 0u);
    }
    sending = false;
    reader.join();
    EXPECT_GT(armed, 0);
    EXPECT_EQ(ends.count.load(), armed);
    const FIP_MSG_CTX* running = session->fip_context->file_emission;
    EXPECT_EQ(running, nullptr);
    EXPECT_EQ(stop(), 0u);
}

// A release hook that comes while the stop or the close waits for another
// thread's call (a gateway started from a callback inside that call, or on
// the interrupt thread) runs too, and before the records go.
std::promise<void>* g_hooks_running = nullptr;
int g_late_hook_runs = 0;
bool g_late_hook_saw_records = false;

void signalling_hook(VARNEX_SESSION*)
{
    g_hooks_running->set_value();
}

void late_hook(VARNEX_SESSION* s)
{
    ++g_late_hook_runs;
    g_late_hook_saw_records = getFipContext(s) != nullptr;
}

TEST_F(NetworkLifecycle, HookRegisteredWhileTheStopWaitsRunsBeforeTheRecordsGo)
{
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        ASSERT_EQ(init(&callbacks), 0u);
        ASSERT_EQ(varnex_start_network(session), 0u);
        std::promise<void> hooks_running;
        std::promise<void> counted;
        g_hooks_running = &hooks_running;
        g_late_hook_runs = 0;
        g_late_hook_saw_records = false;
        ASSERT_TRUE(varnex::add_release_hook(session, signalling_hook));
        std::thread caller([&] {
            VARNEX_SESSION* handle = session;
            const varnex::HandleCall entry(handle);
            counted.set_value();
            hooks_running.get_future().wait();
            EXPECT_TRUE(varnex::add_release_hook(handle, late_hook));
        });
        counted.get_future().wait();
        if (close) {
            EXPECT_EQ(varnex_device_close(session), 0u);
            session = nullptr;
        } else {
            EXPECT_EQ(stop(), 0u);
        }
        caller.join();
        EXPECT_EQ(g_late_hook_runs, 1);
        EXPECT_TRUE(g_late_hook_saw_records);
    }
}

// An application's own interrupt wait lasts until the next interrupt: a stop
// on another thread does not wait for it, and the wait, released, returns.
TEST_F(NetworkLifecycle, StopDoesNotWaitForAnApplicationsInterruptWait)
{
    ASSERT_EQ(init(nullptr), 0u);
    ASSERT_EQ(varnex_irq_resume(session), 0u);  // the output goes on again with the wait
    ASSERT_FALSE(output_enabled());
    uint32_t waited = 1;
    uint8_t event = 7;
    uint8_t end_of_cycle = 7;
    std::thread waiter([&] { waited = varnex_irq_wait_for(session, &event, &end_of_cycle); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!output_enabled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(output_enabled()) << "the wait did not reach the driver";
    EXPECT_EQ(stop(), 0u);
    EXPECT_EQ(varnex_irq_resume(session), 0u);
    waiter.join();
    EXPECT_EQ(waited, 0u);
    EXPECT_EQ(event, 0);
    EXPECT_EQ(end_of_cycle, 0);
}

// The driver killed under a running program: every call that needs it
// fails, none reports success; the stop ends the interrupt thread, which
// kept retrying, and the close frees the handle.
TEST_F(NetworkLifecycle, DriverKilledUnderARunningNetwork)
{
    const size_t threads = threads_after_a_cycle();
    ASSERT_EQ(init(&callbacks), 0u);
    ASSERT_EQ(varnex_start_network(session), 0u);
    until_the_thread_waits();
    CallingThreads calling(session, 2);
    calling.until_each_made(2);
    driver.kill_hard();
    calling.until_each_made(2);
    uint8_t value[126] = {};
    FIP_STATISTICS stats{};
    FIP_MEDIUM medium{};
    EXPECT_EQ(varnex_write_var_by_id(session, 0x8426, value), 0x3000000Cu);
    EXPECT_EQ(varnex_get_stats(session, &stats), 0x3000000Cu);
    EXPECT_EQ(varnex_get_medium(session, &medium), 0x3000000Cu);
    EXPECT_EQ(varnex_irq_resume(session), 0x3000000Cu);
    // The unload cannot reset the board: the records stay for the close.
    EXPECT_EQ(stop(), 0x3000000Cu);
    EXPECT_NE(session->fip_context, nullptr);
    EXPECT_EQ(+session->fip_context->irq_thread, 0u);
    calling.end();
    EXPECT_EQ(threads_settled_to(threads), threads);
    EXPECT_EQ(varnex_device_close(session), 0u);
    session = nullptr;
}

// The thin functions on a null handle.
TEST(NetworkThinFunctions, NullHandleIsRefused)
{
    uint8_t event = 7;
    uint8_t end_of_cycle = 7;
    FIP_STATISTICS stats{};
    FIP_MEDIUM medium{};
    const std::vector<std::pair<const char*, std::function<uint32_t()>>> calls = {
        {"wait", [&] { return varnex_irq_wait_for(nullptr, &event, &end_of_cycle); }},
        {"resume", [] { return varnex_irq_resume(nullptr); }},
        {"rearm", [] { return varnex_irq_rearm(nullptr); }},
        {"reset_stats", [] { return varnex_reset_stats(nullptr); }},
        {"get_stats", [&] { return varnex_get_stats(nullptr, &stats); }},
        {"get_medium", [&] { return varnex_get_medium(nullptr, &medium); }},
        {"set_medium_cmd", [] { return varnex_set_medium_cmd(nullptr, 0x75); }},
        {"start", [] { return varnex_start_network(nullptr); }},
        {"stop", [] { return varnex_stop_network(nullptr); }},
    };
    for (const auto& c : calls)
        EXPECT_EQ(c.second(), 0x30004009u) << c.first;
    EXPECT_EQ(event, 7);
    EXPECT_EQ(end_of_cycle, 7);
}

}  // namespace
