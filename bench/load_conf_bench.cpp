// LOAD_CONF of a shipped station file on the simulated board, through a
// real driver process: the 2048-page clear, the microcode with read-back,
// the image and the two resets. Beside it, interleaved at random in the same
// run, its floor and the pieces of the floor:
//   - a bare 16-byte request / 17-byte reply round trip over a Unix stream
//     socket pair between two threads (the transport floor);
//   - the library's LED read, a pause-free command with no chip access
//     (the platform's devctl transport and the dispatch);
//   - the library's page write and page read on the same driver, the load's
//     own requests (transport, the engine and the chip model).
// The load's floor is its number of devctl requests times the bare round
// trip plus the sleeps the engine must take (the two 1 ms reset pulses) at
// their nominal length. Each runs several repetitions and the fastest of
// each is compared. Beside the times, the processor that the calling thread
// (the library) and the driver's dispatch thread use per request or load:
// figures that the machine's load hardly moves, unlike the wake-ups. Run
// under `taskset -c N` (the driver inherits the one processor), the times
// too are free of the wake-ups from an idle virtual processor.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "FipCodeAccess.h"
#include "FipCodeAccessLoad.h"
#include "KelDeviceAccess.h"
#include "ParseConfFile.h"
#include "VarnexMemMng.h"
#include "bare_round_trip.h"
#include "fastest_reporter.h"
#include "support/driver_process.h"
#include "support/measure.h"
#include "support/sim_control.h"

namespace {

using fiptest::process_main_thread_cpu_ns;
using fiptest::QuietStdout;
using fiptest::thread_cpu_ns;

const std::string kStationFile = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_worldfip_1M.xml";
constexpr int kRepetitions = 5;
constexpr int kResets = 2;
constexpr double kResetPulseMs = 1.0;
constexpr uint16_t kScratchPage = 0x7F0;  // beyond the image of the station file
constexpr size_t kPageBytes = 128;

void BM_BareRoundTrip(benchmark::State& state)
{
    fipbench::bare_round_trip(state);
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->Repetitions(kRepetitions);

// One driver, one open descriptor and a session on it for every benchmark.
struct Board {
    Board()
    {
        driver.export_env();
        fd = KDA_OPEN_DEVICE(PCI_PCIE_TYPE, 1);
        device.device_type = PCI_PCIE_TYPE;
        device.device_index = 1;
        device.device_handle = static_cast<uint64_t>(fd);
        session = createVarnexSession();
        setDeviceType(session, device.device_type);
        setDeviceIndex(session, device.device_index);
        setDeviceHandle(session, device.device_handle);
    }
    ~Board()
    {
        clearVarnexSession(session);
        if (fd >= 0)
            KDA_CLOSE_DEVICE(PCI_PCIE_TYPE, fd);
    }
    uint64_t count(const char* command) { return std::stoull(sim.ok(std::string("fipcode count ") + command)); }
    uint64_t driver_cpu_ns() const { return process_main_thread_cpu_ns(driver.pid()); }

    fiptest::DriverProcess driver;
    fiptest::SimControl sim{driver.board_dir()};
    int64_t fd = -1;
    FIP_DEVICECONF device{};
    VARNEX_SESSION* session = nullptr;
};

Board& board()
{
    static Board b;
    return b;
}

// Processor of the library's thread and of the driver's dispatch thread over
// the timed stretches of a benchmark, reported per iteration in microseconds.
class CpuShares {
public:
    explicit CpuShares(const Board& b)
        : board_(b)
    {
    }
    void start()
    {
        library_start_ = thread_cpu_ns();
        driver_start_ = board_.driver_cpu_ns();
    }
    void stop()
    {
        library_ns_ += thread_cpu_ns() - library_start_;
        driver_ns_ += board_.driver_cpu_ns() - driver_start_;
    }
    void report(benchmark::State& state) const
    {
        state.counters["library_cpu_us"] =
            benchmark::Counter(double(library_ns_) / 1e3, benchmark::Counter::kAvgIterations);
        state.counters["driver_cpu_us"] =
            benchmark::Counter(double(driver_ns_) / 1e3, benchmark::Counter::kAvgIterations);
    }

private:
    const Board& board_;
    uint64_t library_start_ = 0;
    uint64_t driver_start_ = 0;
    uint64_t library_ns_ = 0;
    uint64_t driver_ns_ = 0;
};

// Runs one request per iteration, accounting its processor.
template <typename Request> void run_requests(benchmark::State& state, const char* what, Request&& request)
{
    Board& b = board();
    CpuShares cpu(b);
    cpu.start();
    for (auto _ : state) {
        if (!request(b)) {
            state.SkipWithError(what);
            break;
        }
    }
    cpu.stop();
    cpu.report(state);
}

void BM_LibraryLedRead(benchmark::State& state)
{
    uint8_t flags = 0;
    run_requests(state, "LED read failed", [&](Board& b) {
        benchmark::DoNotOptimize(flags);
        return _KDA_GET_RGB_LED(PCI_PCIE_TYPE, b.fd, &flags) == 0;
    });
}
BENCHMARK(BM_LibraryLedRead)->UseRealTime()->Repetitions(kRepetitions);

void BM_LibraryPageWrite(benchmark::State& state)
{
    uint8_t page[kPageBytes] = {};
    run_requests(state, "page write failed", [&](Board& b) {
        ++page[0];
        return FIP_WRITE_PHY(b.session, kScratchPage, page) == 0;
    });
}
BENCHMARK(BM_LibraryPageWrite)->UseRealTime()->Repetitions(kRepetitions);

void BM_LibraryPageRead(benchmark::State& state)
{
    uint8_t page[kPageBytes];
    run_requests(state, "page read failed", [&](Board& b) {
        benchmark::DoNotOptimize(page);
        return FIP_READ_PHY(b.session, kScratchPage, page) == 0;
    });
}
BENCHMARK(BM_LibraryPageRead)->UseRealTime()->Repetitions(kRepetitions);

uint64_t load_requests = 0;

void BM_LoadConf(benchmark::State& state)
{
    Board& b = board();
    VARNEX_SESSION* session = createVarnexSession();
    CpuShares cpu(b);
    for (auto _ : state) {
        state.PauseTiming();
        FIP_USERCONF* user = xml_to_fipuserconf(kStationFile.c_str());
        if (user == nullptr) {
            state.SkipWithError("cannot read the station file");
            break;
        }
        b.sim.ok("fipcode reset_counters");
        state.ResumeTiming();

        uint32_t status = 0;
        {
            QuietStdout quiet;
            cpu.start();
            status = LOAD_CONF(session, &b.device, user);
            cpu.stop();
        }

        state.PauseTiming();
        if (status != 0) {
            state.SkipWithError(("LOAD_CONF failed: " + std::to_string(status)).c_str());
            break;
        }
        // Page writes and reads of the chip, and the two board resets.
        load_requests = b.count("w_phy") + b.count("r_phy") + kResets;
        {
            QuietStdout quiet;
            UNLOAD_CONF(session);
        }
        state.ResumeTiming();
    }
    clearVarnexSession(session);
    cpu.report(state);
    state.counters["requests"] = static_cast<double>(load_requests);
}
BENCHMARK(BM_LoadConf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(kRepetitions);

}  // namespace

// One line per request benchmark: its fastest time and its processor.
void print_request(const FastestReporter& reporter, const char* name, const char* what)
{
    std::printf("  %-10s %6.1f us, processor: library %5.1f us, driver %5.1f us\n", what, reporter.fastest(name) / 1e3,
                reporter.lowest(name, "library_cpu_us"), reporter.lowest(name, "driver_cpu_us"));
}

int main(int argc, char** argv)
{
    FastestReporter reporter;
    if (!run_interleaved(argc, argv, reporter))
        return 1;
    const double bare_us = reporter.fastest("BM_BareRoundTrip") / 1e3;
    const double load_ms = reporter.fastest("BM_LoadConf");
    if (bare_us > 0 && load_ms > 0 && load_requests > 0) {
        const double floor_ms = double(load_requests) * bare_us / 1e3 + kResets * kResetPulseMs;
        std::printf("fastest repetition:\n  bare trip  %6.1f us\n", bare_us);
        print_request(reporter, "BM_LibraryLedRead", "LED read");
        print_request(reporter, "BM_LibraryPageWrite", "page write");
        print_request(reporter, "BM_LibraryPageRead", "page read");
        std::printf("load %.1f ms for %llu requests (processor: library %.1f ms, driver %.1f ms): floor %.1f ms "
                    "(requests x bare trip + %d x %.0f ms of reset pulse), ratio %.2f\n",
                    load_ms, static_cast<unsigned long long>(load_requests),
                    reporter.lowest("BM_LoadConf", "library_cpu_us") / 1e3,
                    reporter.lowest("BM_LoadConf", "driver_cpu_us") / 1e3, floor_ms, kResets, kResetPulseMs,
                    load_ms / floor_ms);
    }
    benchmark::Shutdown();
    return 0;
}
