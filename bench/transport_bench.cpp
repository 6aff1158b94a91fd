// Round-trip cost of the device-command transport against a bare
// request/reply ping-pong over a Unix stream socket pair.
//   BM_BarePingPong      16-byte request, 17-byte reply, two threads
//   BM_DevctlRoundTrip   devctl with a 1-byte FROM reply through the layer
//                        to a resource manager thread in this process
// Beside the time, cpu_us: the processor both threads use per round trip
// (the process's, over the whole run), so that a transport that saves
// wake-ups by spinning shows what the spin costs.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bare_round_trip.h"
#include "support/measure.h"
#include "platform/devctl.h"
#include "platform/resmgr.h"

namespace {

constexpr int kCmdGet = 0x40115C97;  // FROM, 1 byte

double process_cpu_us()
{
    return double(fiptest::process_cpu_ns()) / 1e3;
}

// The process's processor per iteration of what run does.
template <class Run>
void with_cpu_per_iteration(benchmark::State& state, Run run)
{
    const double before = process_cpu_us();
    run();
    if (state.iterations() > 0)
        state.counters["cpu_us"] = (process_cpu_us() - before) / double(state.iterations());
}

// Wake-up latency dominates both and varies with the machine's load: the
// fastest repetition is the fairest comparison.
double fastest(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

void BM_BarePingPong(benchmark::State& state)
{
    with_cpu_per_iteration(state, [&] { fipbench::bare_round_trip(state); });
}
BENCHMARK(BM_BarePingPong)->UseRealTime()->ComputeStatistics("min", fastest);

int on_devctl(resmgr_context_t* ctp, io_devctl_t* msg, iofunc_ocb_t* ocb)
{
    int st = iofunc_devctl_default(ctp, msg, ocb);
    if (st != _RESMGR_DEFAULT)
        return st;
    if (msg->i.dcmd != kCmdGet)
        return ENOSYS;
    auto* data = static_cast<uint8_t*>(_DEVCTL_DATA(msg->i));
    data[0] = 0x0F;
    std::memset(&msg->o, 0, sizeof msg->o);
    msg->o.nbytes = 1;
    return _RESMGR_PTR(ctp, &msg->o, sizeof msg->o + 1);
}

void BM_DevctlRoundTrip(benchmark::State& state)
{
    char tmpl[] = "/tmp/fip-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const std::string root = tmpl;
    ::setenv("FIP_DEVICE_ROOT", root.c_str(), 1);

    dispatch_t* dpp = dispatch_create();
    resmgr_connect_funcs_t connect_funcs;
    resmgr_io_funcs_t io_funcs;
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &connect_funcs, _RESMGR_IO_NFUNCS, &io_funcs);
    io_funcs.devctl = on_devctl;
    iofunc_attr_t attr;
    iofunc_attr_init(&attr, S_IFNAM | 0666, nullptr, nullptr);
    resmgr_attr_t rattr{};
    rattr.nparts_max = 1;
    rattr.msg_max_size = 2048;
    if (!dpp || resmgr_attach(dpp, &rattr, "/dev/fip", _FTYPE_ANY, 0, &connect_funcs, &io_funcs, &attr) == -1) {
        state.SkipWithError("resmgr_attach");
        if (dpp)
            dispatch_destroy(dpp);
        ::unsetenv("FIP_DEVICE_ROOT");
        std::filesystem::remove_all(root);
        return;
    }
    dispatch_context_t* ctp = dispatch_context_alloc(dpp);
    std::thread server([ctp] {
        while (dispatch_context_t* c = dispatch_block(ctp))
            dispatch_handler(c);
    });

    int fd = dev_open("/dev/fip", O_RDWR);
    if (fd < 0) {
        state.SkipWithError("dev_open");
    } else {
        uint8_t led = 0;
        int info = 0;
        with_cpu_per_iteration(state, [&] {
            for (auto _ : state) {
                if (devctl(fd, kCmdGet, &led, 1, &info) != EOK || led != 0x0F) {
                    state.SkipWithError("devctl");
                    break;
                }
                benchmark::DoNotOptimize(led);
            }
        });
        dev_close(fd);
    }
    dispatch_shutdown(dpp);
    server.join();
    dispatch_context_free(ctp);
    dispatch_destroy(dpp);
    ::unsetenv("FIP_DEVICE_ROOT");
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_DevctlRoundTrip)->UseRealTime()->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
