// Latency from an end of cycle raised on the simulated board to the
// application's synchro_callback: a shipped station started through a real
// driver process; each cycle waits until the interrupt thread's wait has
// enabled the board's interrupt output, takes a time stamp, raises the end of
// cycle through the board's control channel ("intcsr eoc") and takes the
// second time stamp in the callback. Reported as median and 99th percentile.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/driver_process.h"
#include "support/measure.h"
#include "support/sim_control.h"
#include "varnex.h"

namespace {

using fiptest::percentile;
using fiptest::QuietStdout;
using Clock = std::chrono::steady_clock;

const std::string kStationFile = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_worldfip_1M.xml";
constexpr auto kPatience = std::chrono::seconds(5);

struct Arrival {
    std::mutex m;
    std::condition_variable cv;
    uint64_t count = 0;
    Clock::time_point at;
};

void on_synchro(VARNEX_SESSION*, void* arg)
{
    const Clock::time_point now = Clock::now();
    auto* a = static_cast<Arrival*>(arg);
    std::lock_guard<std::mutex> lock(a->m);
    a->at = now;
    ++a->count;
    a->cv.notify_all();
}

bool wait_until_armed(fiptest::SimControl& sim)
{
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (!sim.interrupt_output_enabled())
        if (Clock::now() > deadline)
            return false;
    return true;
}

void BM_EndOfCycleToSynchroCallback(benchmark::State& state)
{
    fiptest::DriverProcess driver;
    driver.export_env();
    fiptest::SimControl sim(driver.board_dir());
    uint32_t error = 0;
    VARNEX_SESSION* session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
    if (!session) {
        state.SkipWithError("device open failed");
        return;
    }
    Arrival arrival;
    FIP_CALLBACKS callbacks{};
    callbacks.synchro_callback = on_synchro;
    callbacks.user_arg = &arrival;
    uint32_t status;
    {
        QuietStdout quiet;
        status = varnex_init_network(session, 0, kStationFile.c_str(), &callbacks);
    }
    if (status != 0 || varnex_start_network(session) != 0) {
        state.SkipWithError("network start failed");
        varnex_device_close(session);
        return;
    }

    // The open left the output enabled: release a wait that may already be
    // pending, so that the first cycle too starts from the thread's own wait.
    varnex_irq_resume(session);

    std::vector<double> latencies_us;
    latencies_us.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
        if (!wait_until_armed(sim)) {
            state.SkipWithError("the interrupt thread did not wait");
            break;
        }
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(arrival.m);
            seen = arrival.count;
        }
        const Clock::time_point raised = Clock::now();
        if (sim.call("intcsr eoc") != "ok") {
            state.SkipWithError("control channel failed");
            break;
        }
        std::unique_lock<std::mutex> lock(arrival.m);
        if (!arrival.cv.wait_for(lock, kPatience, [&] { return arrival.count > seen; })) {
            state.SkipWithError("no synchro_callback");
            break;
        }
        const std::chrono::duration<double> latency = arrival.at - raised;
        state.SetIterationTime(latency.count());
        latencies_us.push_back(latency.count() * 1e6);
    }
    state.counters["median_us"] = percentile(latencies_us, 0.5);
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
    state.counters["max_us"] = percentile(latencies_us, 1.0);
    state.counters["cycles"] = double(latencies_us.size());

    {
        QuietStdout quiet;
        varnex_stop_network(session);
    }
    varnex_device_close(session);
}

}  // namespace

BENCHMARK(BM_EndOfCycleToSynchroCallback)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);

BENCHMARK_MAIN();
