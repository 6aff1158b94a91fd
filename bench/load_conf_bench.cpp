// LOAD_CONF of a shipped station file on the simulated board, through a
// real driver process: the 2048-page clear, the microcode with read-back,
// the image and the two resets. Reported with the number of devctl requests
// of one load and that number times a bare request/reply round trip over a
// Unix stream socket pair (the transport floor), measured in the same run.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "FipCodeAccessLoad.h"
#include "KelDeviceAccess.h"
#include "ParseConfFile.h"
#include "VarnexMemMng.h"
#include "support/driver_process.h"
#include "support/measure.h"
#include "support/sim_control.h"

namespace {

using fiptest::QuietStdout;

const std::string kStationFile = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_worldfip_1M.xml";

bool readFull(int fd, void* buf, size_t n)
{
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Seconds of one 16-byte request / 17-byte reply round trip between two
// threads over a socket pair.
double bareRoundTrip()
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    std::thread server([fd = sv[1]] {
        char req[16];
        char rep[17] = {};
        while (readFull(fd, req, sizeof req))
            if (::write(fd, rep, sizeof rep) != sizeof rep)
                break;
    });
    constexpr int kTrips = 20000;
    char req[16] = {};
    char rep[17];
    const auto start = std::chrono::steady_clock::now();
    int done = 0;
    for (; done < kTrips; ++done)
        if (::write(sv[0], req, sizeof req) != sizeof req || !readFull(sv[0], rep, sizeof rep))
            break;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    ::shutdown(sv[0], SHUT_RDWR);
    server.join();
    ::close(sv[0]);
    ::close(sv[1]);
    return done == 0 ? 0 : elapsed.count() / done;
}

uint64_t commandCount(fiptest::SimControl& sim, const char* command)
{
    return std::stoull(sim.ok(std::string("fipcode count ") + command));
}

void BM_LoadConf(benchmark::State& state)
{
    fiptest::DriverProcess driver;
    driver.export_env();
    const int64_t fd = KDA_OPEN_DEVICE(1, 1);
    if (fd < 0) {
        state.SkipWithError("cannot open the device");
        return;
    }
    fiptest::SimControl sim(driver.board_dir());
    VARNEX_SESSION* session = createVarnexSession();
    FIP_DEVICECONF device{};
    device.device_type = 1;
    device.device_index = 1;
    device.device_handle = static_cast<uint64_t>(fd);

    uint64_t requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FIP_USERCONF* user = xml_to_fipuserconf(kStationFile.c_str());
        if (user == nullptr) {
            state.SkipWithError("cannot read the station file");
            break;
        }
        sim.ok("fipcode reset_counters");
        state.ResumeTiming();

        uint32_t status = 0;
        {
            QuietStdout quiet;
            status = LOAD_CONF(session, &device, user);
        }

        state.PauseTiming();
        if (status != 0) {
            state.SkipWithError(("LOAD_CONF failed: " + std::to_string(status)).c_str());
            break;
        }
        // Page writes and reads of the chip, and the two board resets.
        requests = commandCount(sim, "w_phy") + commandCount(sim, "r_phy") + 2;
        {
            QuietStdout quiet;
            UNLOAD_CONF(session);
        }
        state.ResumeTiming();
    }
    clearVarnexSession(session);
    KDA_CLOSE_DEVICE(1, fd);

    const double trip = bareRoundTrip();
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["floor_ms"] = static_cast<double>(requests) * trip * 1e3;
    state.counters["trip_us"] = trip * 1e6;
}
BENCHMARK(BM_LoadConf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
