// Round trip of one devctl through the library, the socket layer and the
// driver, against a bare request/reply ping-pong over a Unix stream socket
// between two threads. Prints both times and their ratio. Wake-up latency
// dominates both and varies with the machine's load, so each runs several
// repetitions and the fastest of each is compared.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "KelDeviceAccess.h"
#include "fastest_reporter.h"
#include "support/driver_process.h"

namespace {

// Sizes of the framed LED read: the devctl header out, the reply header and
// one flag byte back.
constexpr std::size_t kRequestBytes = 16;
constexpr std::size_t kReplyBytes = 17;
constexpr int kRepetitions = 5;

bool read_full(int fd, uint8_t* buf, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = ::read(fd, buf, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_full(int fd, const uint8_t* buf, std::size_t n)
{
    while (n > 0) {
        const ssize_t put = ::write(fd, buf, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        buf += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

void BM_BareSocketRoundTrip(benchmark::State& state)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread server([fd = sv[1]] {
        uint8_t request[kRequestBytes];
        uint8_t reply[kReplyBytes] = {};
        while (read_full(fd, request, sizeof request) && write_full(fd, reply, sizeof reply)) {
        }
    });
    uint8_t request[kRequestBytes] = {};
    uint8_t reply[kReplyBytes];
    for (auto _ : state) {
        if (!write_full(sv[0], request, sizeof request) || !read_full(sv[0], reply, sizeof reply)) {
            state.SkipWithError("ping-pong broke");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    ::shutdown(sv[0], SHUT_RDWR);
    server.join();
    ::close(sv[0]);
    ::close(sv[1]);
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

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    FastestReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double bare = reporter.fastest("BM_BareSocketRoundTrip");
    const double library = reporter.fastest("BM_LibraryDevctlRoundTrip");
    if (bare > 0 && library > 0) {
        std::printf("fastest repetition: bare round trip %.0f ns, library round trip %.0f ns, ratio %.2f\n", bare,
                    library, library / bare);
    }
    benchmark::Shutdown();
    return 0;
}
