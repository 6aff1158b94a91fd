// Round trip of one devctl through the library, the socket layer and the
// driver, against a bare request/reply ping-pong over a Unix stream socket
// between two threads; and, on a handle with a network loaded, the commands
// whose engine pauses 10 us before it reads the chip's answer (variable read
// and write, event read, message read) against a pause-free command of the
// same handle (the statistics read). Wake-up latency dominates all of them
// and varies with the machine's load, so each runs several repetitions,
// interleaved at random, and the fastest of each is compared. On a VM whose
// idle virtual processors wake slowly, `taskset -c N build/bench/devctl_bench`
// (the driver inherits the one processor) shows the figures without the
// wake-ups from idle: every hop is then a switch on a running processor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "KelDeviceAccess.h"
#include "bare_round_trip.h"
#include "fastest_reporter.h"
#include "support/driver_process.h"
#include "support/measure.h"
#include "support/sim_control.h"
#include "varnex.h"

namespace {

constexpr int kRepetitions = 5;
constexpr uint16_t kProduced = 0x8426;
constexpr uint16_t kConsumed = 0x8427;
const std::string kStationFile = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_worldfip_1M.xml";

void BM_BareSocketRoundTrip(benchmark::State& state)
{
    fipbench::bare_round_trip(state);
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime()->Repetitions(kRepetitions);

// One driver and one open descriptor for every run of the benchmark.
struct OpenDevice {
    OpenDevice()
    {
        driver.export_env();
        handle = KDA_OPEN_DEVICE(PCI_PCIE_TYPE, 1);
    }
    ~OpenDevice()
    {
        if (handle != -1)
            KDA_CLOSE_DEVICE(PCI_PCIE_TYPE, handle);
    }
    fiptest::DriverProcess driver;
    int64_t handle = -1;
};

void BM_LibraryDevctlRoundTrip(benchmark::State& state)
{
    static OpenDevice device;
    const int64_t handle = device.handle;
    if (handle == -1) {
        state.SkipWithError("cannot open the device");
        return;
    }
    uint8_t flags = 0;
    for (auto _ : state) {
        if (_KDA_GET_RGB_LED(PCI_PCIE_TYPE, handle, &flags) != 0) {
            state.SkipWithError("LED read failed");
            break;
        }
        benchmark::DoNotOptimize(flags);
    }
}
BENCHMARK(BM_LibraryDevctlRoundTrip)->UseRealTime()->Repetitions(kRepetitions);

// A handle with the example station's network loaded (not started: no
// interrupt thread shares the descriptor). The chip answers every variable,
// event and message read with a value, as a running bus would.
struct LoadedStation {
    LoadedStation()
    {
        driver.export_env();
        uint32_t error = 0;
        session = varnex_device_open(PCI_PCIE_TYPE, 1, &error);
        if (!session)
            return;
        {
            fiptest::QuietStdout quiet;
            loaded = varnex_init_network(session, 0, kStationFile.c_str(), nullptr) == 0;
        }
        sim.ok("fipcode script r_var 0x00 0x40 0x08 1 2 3 4 5 6 7 8");
        sim.ok("fipcode script r_evt 0x00 0x01 0x00 0x00 0x01");
        sim.ok("fipcode script r_msg 0x00 0x00 0x10 0x00 0x04 0x12 0x34 0x05 0x56 0x78 0x09 1 2 3 4");
    }
    ~LoadedStation()
    {
        if (loaded)
            varnex_stop_network(session);
        if (session)
            varnex_device_close(session);
    }
    fiptest::DriverProcess driver;
    fiptest::SimControl sim{driver.board_dir()};
    VARNEX_SESSION* session = nullptr;
    bool loaded = false;
};

LoadedStation& station()
{
    static LoadedStation s;
    return s;
}

// One library call per iteration on the loaded handle; call returns its status.
template <typename Call> void run_calls(benchmark::State& state, const char* what, Call&& call)
{
    VARNEX_SESSION* session = station().session;
    if (!station().loaded) {
        state.SkipWithError("the network does not load");
        return;
    }
    for (auto _ : state) {
        if (call(session) != 0) {
            state.SkipWithError(what);
            break;
        }
    }
}

void BM_StatisticsRead(benchmark::State& state)
{
    FIP_STATISTICS stats;
    run_calls(state, "statistics read failed", [&](VARNEX_SESSION* s) {
        benchmark::DoNotOptimize(stats);
        return varnex_get_stats(s, &stats);
    });
}
BENCHMARK(BM_StatisticsRead)->UseRealTime()->Repetitions(kRepetitions);

void BM_VariableRead(benchmark::State& state)
{
    FIP_VARVALUE value;
    uint8_t promptness = 0;
    uint8_t refreshment = 0;
    run_calls(state, "variable read failed", [&](VARNEX_SESSION* s) {
        benchmark::DoNotOptimize(value);
        return varnex_read_var_by_id(s, kConsumed, &value, &promptness, &refreshment);
    });
}
BENCHMARK(BM_VariableRead)->UseRealTime()->Repetitions(kRepetitions);

void BM_VariableWrite(benchmark::State& state)
{
    uint8_t value[8] = {};
    run_calls(state, "variable write failed", [&](VARNEX_SESSION* s) {
        ++value[7];
        return varnex_write_var_by_id(s, kProduced, value);
    });
}
BENCHMARK(BM_VariableWrite)->UseRealTime()->Repetitions(kRepetitions);

void BM_EventRead(benchmark::State& state)
{
    uint16_t code = 0;
    uint16_t parameter = 0;
    run_calls(state, "event read failed", [&](VARNEX_SESSION* s) {
        benchmark::DoNotOptimize(code);
        return varnex_read_evt(s, &code, &parameter);
    });
}
BENCHMARK(BM_EventRead)->UseRealTime()->Repetitions(kRepetitions);

void BM_MessageRead(benchmark::State& state)
{
    FIP_MESSAGE message;
    run_calls(state, "message read failed", [&](VARNEX_SESSION* s) {
        benchmark::DoNotOptimize(message);
        return varnex_read_msg(s, &message);
    });
}
BENCHMARK(BM_MessageRead)->UseRealTime()->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv)
{
    FastestReporter reporter;
    if (!run_interleaved(argc, argv, reporter))
        return 1;
    const double bare = reporter.fastest("BM_BareSocketRoundTrip");
    const double library = reporter.fastest("BM_LibraryDevctlRoundTrip");
    if (bare > 0 && library > 0) {
        std::printf("fastest repetition: bare round trip %.0f ns, library round trip %.0f ns, ratio %.2f\n", bare,
                    library, library / bare);
    }
    const double stats = reporter.fastest("BM_StatisticsRead");
    if (stats > 0) {
        std::printf("statistics read (pause-free) %.1f us; the commands with the engine's 10 us pause:\n", stats / 1e3);
        for (const char* name : {"BM_VariableRead", "BM_VariableWrite", "BM_EventRead", "BM_MessageRead"}) {
            const double paused = reporter.fastest(name);
            if (paused > 0)
                std::printf("  %-17s %6.1f us, %+5.1f us over the statistics read\n", name + 3, paused / 1e3,
                            (paused - stats) / 1e3);
        }
    }
    benchmark::Shutdown();
    return 0;
}
