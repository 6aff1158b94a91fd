// Round-trip cost of the device-command transport against a bare
// request/reply ping-pong over a Unix stream socket pair.
//   BM_BarePingPong      16-byte request, 17-byte reply, two threads
//   BM_DevctlRoundTrip   devctl with a 1-byte FROM reply through the layer
//                        to a resource manager thread in this process
//   BM_DevctlRoundTripBesideIdle/N
//                        the same with N idle connections open on the
//                        server; vs_plain is its round trip over the plain
//                        one measured in the same run before they opened (1:
//                        idle connections cost the dispatch nothing), and
//                        connect_us the time per connection for all N to be
//                        connected and accepted
// Beside the time, cpu_us: the processor both threads use per round trip
// (the process's, over the whole run), so that a transport that saves
// wake-ups by spinning shows what the spin costs.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bare_round_trip.h"
#include "support/measure.h"
#include "platform/devctl.h"
#include "platform/resmgr.h"
#include "platform/transport.h"

namespace {

// Times two kinds of round trip, each between the benchmark thread and a server thread in the same
// process. Each benchmark sets its server up before the timed loop, leaves the loop at the first
// failed exchange, ends the server's loop, joins the thread and only then releases what that
// thread was using. The device benchmark attaches its path with FIP_DEVICE_ROOT pointing at a
// fresh temporary directory, and removes both at the end.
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
    // The result of the search is dereferenced, so v must not be empty; {5.1, 4.8, 6.0} gives 4.8.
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
    // The reply header shares its storage with the request header, so msg->i is no longer valid
    // from here on; the data byte lies behind the header and survives.
    std::memset(&msg->o, 0, sizeof msg->o);
    msg->o.nbytes = 1;
    return _RESMGR_PTR(ctp, &msg->o, sizeof msg->o + 1);
}

using platform::transport::UniqueFd;

// Connections to a socket that never send a request, held by a child
// process: with the server's end of each they would not fit the
// descriptors of one process. They close when the object goes.
class IdleClients {
public:
    IdleClients() = default;
    IdleClients(const IdleClients&) = delete;
    IdleClients& operator=(const IdleClients&) = delete;

    ~IdleClients()
    {
        hold_.reset();  // the child sees the end of its pipe and exits
        if (child_ > 0)
            ::waitpid(child_, nullptr, 0);
    }

    // Connects n times to the socket at path and returns once the n
    // connections are made; false when one of them could not be.
    bool open(const std::string& path, int n)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            return false;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int done[2];
        int hold[2];
        if (::pipe2(done, O_CLOEXEC) != 0)
            return false;
        UniqueFd done_read(done[0]);
        UniqueFd done_write(done[1]);
        if (::pipe2(hold, O_CLOEXEC) != 0)
            return false;
        UniqueFd hold_read(hold[0]);
        hold_.reset(hold[1]);
        child_ = ::fork();
        if (child_ < 0)
            return false;
        if (child_ == 0)
            hold_connections(addr, n, done_write.get(), hold_read.get(), hold_.get());
        done_write.reset();
        char outcome = 0;
        return ::read(done_read.get(), &outcome, 1) == 1 && outcome == 'y';
    }

private:
    // The child: only system calls from here on, the parent having threads.
    [[noreturn]] static void hold_connections(const sockaddr_un& addr, int n, int done, int hold, int hold_write)
    {
        ::close(hold_write);  // the parent's alone, or the pipe would never end
        char outcome = 'y';
        for (int i = 0; i < n && outcome == 'y'; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                outcome = 'n';
        }
        if (::write(done, &outcome, 1) == 1) {
            char c;
            while (::read(hold, &c, 1) > 0) {
            }
        }
        ::_exit(0);
    }

    pid_t child_ = -1;
    UniqueFd hold_;  // while open, the child keeps its connections
};

// A resource manager serving /dev/fip under a private device root, on a
// thread of its own, and one client open of it.
class DevctlServer {
public:
    DevctlServer()
    {
        char tmpl[] = "/tmp/fip-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            error_ = "mkdtemp";
            return;
        }
        root_ = tmpl;
        ::setenv("FIP_DEVICE_ROOT", root_.c_str(), 1);
        dpp_ = dispatch_create();
        resmgr_connect_funcs_t connect_funcs;
        iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &connect_funcs, _RESMGR_IO_NFUNCS, &io_funcs_);
        io_funcs_.devctl = on_devctl;
        iofunc_attr_init(&attr_, S_IFNAM | 0666, nullptr, nullptr);
        resmgr_attr_t rattr{};
        rattr.nparts_max = 1;
        rattr.msg_max_size = 2048;
        if (!dpp_ || resmgr_attach(dpp_, &rattr, "/dev/fip", _FTYPE_ANY, 0, &connect_funcs, &io_funcs_, &attr_) == -1) {
            error_ = "resmgr_attach";
            return;
        }
        ctp_ = dispatch_context_alloc(dpp_);
        server_ = std::thread([c = ctp_] {
            while (dispatch_context_t* next = dispatch_block(c))
                dispatch_handler(next);
        });
        fd_ = dev_open("/dev/fip", O_RDWR);
        if (fd_ < 0)
            error_ = "dev_open";
    }

    ~DevctlServer()
    {
        idle_.reset();
        if (fd_ >= 0)
            dev_close(fd_);
        if (server_.joinable()) {
            dispatch_shutdown(dpp_);
            server_.join();
        }
        dispatch_context_free(ctp_);
        if (dpp_)
            dispatch_destroy(dpp_);
        ::unsetenv("FIP_DEVICE_ROOT");
        if (!root_.empty())
            std::filesystem::remove_all(root_);
    }

    const char* error() const { return error_; }

    bool round_trip()
    {
        uint8_t led = 0;
        int info = 0;
        const bool ok = devctl(fd_, kCmdGet, &led, 1, &info) == EOK && led == 0x0F;
        benchmark::DoNotOptimize(led);
        return ok;
    }

    // Opens n connections that never send a request, and returns once the
    // server has accepted them all: it answers an open made after them only
    // when it has accepted what came before.
    bool open_idle(int n)
    {
        idle_ = std::make_unique<IdleClients>();
        if (!idle_->open(root_ + "/dev/fip", n))
            return false;
        const int fd = dev_open("/dev/fip", O_RDWR);
        if (fd < 0)
            return false;
        dev_close(fd);
        return true;
    }

private:
    std::string root_;
    dispatch_t* dpp_ = nullptr;
    dispatch_context_t* ctp_ = nullptr;
    resmgr_io_funcs_t io_funcs_{};
    iofunc_attr_t attr_{};
    std::thread server_;
    int fd_ = -1;
    std::unique_ptr<IdleClients> idle_;
    const char* error_ = nullptr;
};

// The benchmark's iterations, each one round trip through srv.
void time_round_trips(benchmark::State& state, DevctlServer& srv)
{
    with_cpu_per_iteration(state, [&] {
        for (auto _ : state) {
            if (!srv.round_trip()) {
                state.SkipWithError("devctl");
                break;
            }
        }
    });
}

void BM_DevctlRoundTrip(benchmark::State& state)
{
    DevctlServer srv;
    if (srv.error()) {
        state.SkipWithError(srv.error());
        return;
    }
    time_round_trips(state, srv);
}
BENCHMARK(BM_DevctlRoundTrip)->UseRealTime()->ComputeStatistics("min", fastest);

// Mean round trip of the fastest of a few batches, in ns; 0 when one failed.
double fastest_batch_ns(DevctlServer& srv)
{
    constexpr int kBatches = 7;
    constexpr int kPerBatch = 500;
    double best = 0;
    for (int b = 0; b < kBatches; ++b) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kPerBatch; ++i)
            if (!srv.round_trip())
                return 0;
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        best = b == 0 ? ns / kPerBatch : std::min(best, ns / kPerBatch);
    }
    return best;
}

// Beside the time: plain_us and idle_us, the fastest batch of round trips
// before and after the idle connections opened, and vs_plain, their ratio;
// connect_us, the time per idle connection to be connected and accepted.
void BM_DevctlRoundTripBesideIdle(benchmark::State& state)
{
    DevctlServer srv;
    if (srv.error()) {
        state.SkipWithError(srv.error());
        return;
    }
    const double plain_ns = fastest_batch_ns(srv);
    if (plain_ns == 0) {
        state.SkipWithError("devctl");
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!srv.open_idle(static_cast<int>(state.range(0))) || !srv.round_trip()) {
        state.SkipWithError("idle connections");
        return;
    }
    const double connect_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const double idle_ns = fastest_batch_ns(srv);
    if (idle_ns == 0) {
        state.SkipWithError("devctl");
        return;
    }
    time_round_trips(state, srv);
    state.counters["plain_us"] = plain_ns / 1e3;
    state.counters["idle_us"] = idle_ns / 1e3;
    state.counters["vs_plain"] = idle_ns / plain_ns;
    state.counters["connect_us"] = connect_ns / 1e3 / double(state.range(0));
}
BENCHMARK(BM_DevctlRoundTripBesideIdle)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
