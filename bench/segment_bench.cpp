// The simulated bus segment in real time, stations in their own driver
// processes started through the library:
// - macrocycle period: the end-of-cycle callbacks of the consumer station and
//   of the arbiter station against the period program 1 asks for (relative
//   error of each period, median and 99th percentile over 1000 cycles), and
//   the same at the boards' end-of-cycle lines (the sim's own timing, before
//   the driver's interrupt handling and the library's interrupt thread);
// - write to read: from a producer's varnex_write_var_by_id until the
//   consumer's read sees the value, against one macrocycle, beside the
//   median cost of the write and of one read in the same run; and for each
//   value the answer that carried it, read from the medium: how long after
//   the write's end that answer started, and how long after its end the
//   consumer's read saw the value (of the worst write, and the median), and
//   how many values an answer that started after their write had returned
//   did not carry;
// - a network of 2, 8 and 32 stations at 5 Mbit/s: CPU time and context
//   switches per station per macrocycle, and per second with the bus idle
//   (networks started, no arbiter); the active arbiter's end-of-cycle line,
//   the worst station's callbacks and every station's ring lag; at 1 Mbit/s
//   also for a pair whose programs read no events, with the processor time
//   of the library's side (this process) beside the drivers'; beside them,
//   the floor of the callbacks on this host: the same number of chains of
//   the two wake-ups that every end of cycle takes to reach a callback, with
//   nothing else done.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "sim/bus_frame.h"
#include "sim/bus_segment.h"
#include "support/measure.h"
#include "support/segment_stations.h"

namespace {

using fiptest::CycleLog;
using fiptest::monotonic_ns;
using fiptest::percentile;
using fiptest::QuietStdout;
using fiptest::SegmentStations;

constexpr size_t kWarmUp = 10;
constexpr size_t kCycles = 1000;
constexpr int kPatienceMs = 60000;

const char* speed_tag(unsigned speed)
{
    static const char* const tags[] = {"31K25", "1M", "2M5", "5M"};
    return tags[speed];
}

// The sum over the process's threads of what `of` reads from a thread's /proc directory.
template <typename Of> int64_t over_threads(pid_t pid, Of of)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return 0;
    int64_t total = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            total += of(dir + "/" + e->d_name);
    ::closedir(d);
    return total;
}

// Time the process spent on a processor, all threads, in nanoseconds.
int64_t process_cpu_ns(pid_t pid)
{
    return over_threads(pid,
                        [](const std::string& task) { return static_cast<int64_t>(fiptest::schedstat_cpu_ns(task)); });
}

// Context switches of the process, all threads (each sleep that ended, each preemption).
int64_t process_switches(pid_t pid)
{
    return over_threads(pid, [](const std::string& task) {
        std::ifstream in(task + "/status");
        int64_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                n += std::stoll(line.substr(line.find(':') + 1));
        return n;
    });
}

// The library's threads of every station run in this process.
int64_t application_cpu_ns()
{
    return process_cpu_ns(::getpid());
}

int64_t stations_cpu_ns(SegmentStations& net)
{
    int64_t total = 0;
    for (size_t i = 0; i < net.size(); ++i)
        total += process_cpu_ns(net.driver(i).pid());
    return total;
}

int64_t stations_switches(SegmentStations& net)
{
    int64_t total = 0;
    for (size_t i = 0; i < net.size(); ++i)
        total += process_switches(net.driver(i).pid());
    return total;
}

// Entries every station together skipped because it lagged by more than the ring.
unsigned stations_lagged(SegmentStations& net)
{
    unsigned total = 0;
    for (size_t i = 0; i < net.size(); ++i)
        total += net.counter(i, "lagged");
    return total;
}

// Relative error of each period of the last n+1 callbacks, in percent.
std::vector<double> period_errors(const std::vector<int64_t>& t, size_t n, double period_ms)
{
    std::vector<double> errors;
    if (t.size() < n + 1)
        return errors;
    for (size_t i = t.size() - n; i < t.size(); ++i)
        errors.push_back(std::fabs((t[i] - t[i - 1]) / 1e6 - period_ms) / period_ms * 100.0);
    return errors;
}

// The board's own end-of-cycle pulses of a station, from its control channel.
std::vector<int64_t> board_pulses(SegmentStations& net, size_t i, size_t n)
{
    std::vector<int64_t> t;
    std::istringstream in(net.sim(i).ok("bus pulses " + std::to_string(n)));
    for (int64_t v; in >> v;)
        t.push_back(v);
    return t;
}

// The shipped pair, or a generated network of n stations, all started, the
// arbiter of station 0 (and 1) running program 1.
struct Network {
    // read_events false: the stations set the end-of-cycle callback alone
    // and leave their events in the FIFO, as the gateway does.
    Network(size_t n, unsigned speed, bool read_events = true)
        : net(n)
    {
        QuietStdout quiet;
        for (size_t i = 0; i < n; ++i) {
            const std::string file = n == 2
                ? fiptest::shipped_station(static_cast<unsigned>(i), "worldfip", speed_tag(speed))
                : fiptest::write_station_file(net.files(), "sta" + std::to_string(i),
                                              fiptest::network_station(i, n, speed));
            ok = ok && (read_events ? net.start(i, file) : net.start_without_events(i, file)) == 0;
        }
        period_ms = n == 2 ? shipped_cycle_ms(speed) : fiptest::network_cycle_ms(speed);
    }
    bool start_arbiters()
    {
        return net.start_ba(0) == 0 && net.start_ba(1) == 0 && last().wait_for(kWarmUp, kPatienceMs);
    }
    CycleLog& last() { return net.cycles(net.size() - 1); }
    static double shipped_cycle_ms(unsigned speed)
    {
        static const double ms[] = {400, 20, 10, 5};
        return ms[speed];
    }

    SegmentStations net;
    double period_ms = 0;
    bool ok = true;
};

void BM_MacrocyclePeriod(benchmark::State& state)
{
    const unsigned speed = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        Network n(2, speed);
        if (!n.ok || !n.start_arbiters()) {
            state.SkipWithError("stations did not start");
            return;
        }
        const size_t from = n.net.cycles(1).count();
        if (!n.net.cycles(1).wait_for(from + kCycles + 1, kPatienceMs)) {
            state.SkipWithError("end of cycle stopped");
            return;
        }
        const std::vector<double> consumer = period_errors(n.net.cycles(1).times(), kCycles, n.period_ms);
        const std::vector<double> arbiter = period_errors(n.net.cycles(0).times(), kCycles, n.period_ms);
        state.counters["period_ms"] = n.period_ms;
        state.counters["cycles"] = double(consumer.size());
        state.counters["consumer_median_pct"] = percentile(consumer, 0.5);
        state.counters["consumer_p99_pct"] = percentile(consumer, 0.99);
        state.counters["arbiter_median_pct"] = percentile(arbiter, 0.5);
        state.counters["arbiter_p99_pct"] = percentile(arbiter, 0.99);
        // The same at the boards' end-of-cycle lines, before the driver and the library.
        for (size_t i = 0; i < 2; ++i) {
            const std::vector<int64_t> pulses = board_pulses(n.net, i, kCycles + 1);
            if (pulses.size() < kCycles + 1)
                continue;
            const std::vector<double> line = period_errors(pulses, kCycles, n.period_ms);
            const std::string who = i == 0 ? "arbiter" : "consumer";
            state.counters[who + "_line_median_pct"] = percentile(line, 0.5);
            state.counters[who + "_line_p99_pct"] = percentile(line, 0.99);
        }
        QuietStdout quiet;
        n.net.stop(1);
        n.net.stop(0);
    }
}

// The answers of one identifier on the medium, as the consumer heard them.
class AnswerLog {
public:
    AnswerLog(const std::string& segment, uint16_t identifier)
        : segment_(sim::Segment::open(segment))
        , identifier_(identifier)
        , from_(segment_->head())
    {
    }
    struct Answer {
        int64_t start_ns;
        int64_t end_ns;
        uint32_t carried;  // the first four bytes of the value
    };
    // Reads what the medium carried since the last call.
    void scan()
    {
        const uint64_t head = segment_->head();
        from_ = std::max(from_, head > sim::seg::kRing ? head - sim::seg::kRing : 0);
        for (; from_ < head; ++from_) {
            sim::BusEntry e;
            if (!segment_->read(from_, &e))
                continue;
            if (e.kind == sim::EntryKind::frame && e.control == sim::frame_control::kRpDat && asked_) {
                uint32_t v = 0;
                std::memcpy(&v, e.data.data() + sim::kRpDatHeader, sizeof v);
                answers_.push_back(Answer{e.start_ns, e.end_ns, v});
            }
            asked_ = e.kind == sim::EntryKind::frame && e.control == sim::frame_control::kIdDat &&
                e.identifier() == identifier_;
        }
    }
    // The first answer that carried the value (null: none seen).
    const Answer* carrying(uint32_t value) const
    {
        for (const Answer& a : answers_)
            if (a.carried == value)
                return &a;
        return nullptr;
    }
    // The first answer that started after t (null: none seen).
    const Answer* starting_after(int64_t t) const
    {
        for (const Answer& a : answers_)
            if (a.start_ns > t)
                return &a;
        return nullptr;
    }

private:
    std::unique_ptr<sim::Segment> segment_;
    uint16_t identifier_;
    uint64_t from_;
    bool asked_ = false;
    std::vector<Answer> answers_;
};

void BM_WriteToRead(benchmark::State& state)
{
    const unsigned speed = static_cast<unsigned>(state.range(0));
    constexpr int kSamples = 200;
    constexpr uint16_t kVariable = 0x8426;
    for (auto _ : state) {
        Network n(2, speed);
        if (!n.ok || !n.start_arbiters()) {
            state.SkipWithError("stations did not start");
            return;
        }
        AnswerLog medium(n.net.segment(), kVariable);
        std::mt19937 random(1);
        std::uniform_int_distribution<int> phase_us(0, static_cast<int>(n.period_ms * 1000));
        const unsigned lagged_before = stations_lagged(n.net);
        std::vector<double> delays, write_us, read_us, start_after_write_us, seen_after_end_us;
        double worst = -1, worst_start_after_write_us = 0, worst_seen_after_end_us = 0;
        unsigned missed = 0;
        std::vector<uint8_t> value(126, 0);
        for (uint32_t k = 1; k <= kSamples; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
            std::memcpy(value.data(), &k, sizeof k);
            const int64_t written = fiptest::monotonic_ns();
            varnex_write_var_by_id(n.net.session(0), kVariable, value.data());
            const int64_t write_end = fiptest::monotonic_ns();
            write_us.push_back((write_end - written) / 1e3);
            FIP_VARVALUE out;
            uint8_t prompt, refreshed;
            uint32_t seen = 0;
            while (seen != k && fiptest::monotonic_ns() - written < 1000000000LL) {
                const int64_t asked = fiptest::monotonic_ns();
                if (varnex_read_var_by_id(n.net.session(1), kVariable, &out, &prompt, &refreshed) == 0)
                    std::memcpy(&seen, out.data, sizeof seen);
                read_us.push_back((fiptest::monotonic_ns() - asked) / 1e3);
            }
            const int64_t seen_at = fiptest::monotonic_ns();
            const double delay = (seen_at - written) / 1e6;
            delays.push_back(delay);
            medium.scan();
            const AnswerLog::Answer* a = medium.carrying(k);
            if (!a)
                continue;
            start_after_write_us.push_back((a->start_ns - write_end) / 1e3);
            // an answer that started after the write had returned goes out with its value
            if (const AnswerLog::Answer* next = medium.starting_after(write_end); next && next->start_ns < a->start_ns)
                ++missed;
            seen_after_end_us.push_back((seen_at - a->end_ns) / 1e3);
            if (delay > worst) {
                worst = delay;
                worst_start_after_write_us = start_after_write_us.back();
                worst_seen_after_end_us = seen_after_end_us.back();
            }
        }
        state.counters["period_ms"] = n.period_ms;
        state.counters["median_ms"] = percentile(delays, 0.5);
        state.counters["p99_ms"] = percentile(delays, 0.99);
        state.counters["max_ms"] = percentile(delays, 1.0);
        state.counters["median_cycles"] = percentile(delays, 0.5) / n.period_ms;
        state.counters["max_cycles"] = percentile(delays, 1.0) / n.period_ms;
        // Beyond one macrocycle, beside the floor the calls themselves set in this run:
        // the write, and the read that polls for the value (one of them can just miss it).
        state.counters["max_over_cycle_ms"] = percentile(delays, 1.0) - n.period_ms;
        state.counters["write_call_us"] = percentile(write_us, 0.5);
        state.counters["read_call_us"] = percentile(read_us, 0.5);
        // Where the time went, from the medium: the write's end to the start of
        // the answer that carried the value, that answer's end to the read that saw it.
        state.counters["worst_start_after_write_us"] = worst_start_after_write_us;
        state.counters["worst_seen_after_end_us"] = worst_seen_after_end_us;
        state.counters["seen_after_end_median_us"] = percentile(seen_after_end_us, 0.5);
        state.counters["seen_after_end_max_us"] = percentile(seen_after_end_us, 1.0);
        state.counters["answers_found"] = double(seen_after_end_us.size());
        // values that an answer started after their write returned did not carry
        state.counters["missed_answers"] = missed;
        state.counters["lagged_entries"] = stations_lagged(n.net) - lagged_before;
        QuietStdout quiet;
        n.net.stop(1);
        n.net.stop(0);
    }
}

void BM_CpuPerStation(benchmark::State& state)
{
    const size_t stations = static_cast<size_t>(state.range(0));
    const unsigned speed = static_cast<unsigned>(state.range(1));
    const bool read_events = state.range(2) != 0;
    constexpr size_t kWindow = 500;
    for (auto _ : state) {
        Network n(stations, speed, read_events);
        if (!n.ok) {
            state.SkipWithError("stations did not start");
            return;
        }
        // The bus idle: networks started, no arbiter.
        const int64_t idle_before = stations_cpu_ns(n.net);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double idle_us = (stations_cpu_ns(n.net) - idle_before) / 1e3 / double(stations);
        if (!n.start_arbiters()) {
            state.SkipWithError("arbiter did not start");
            return;
        }
        const size_t from = n.last().count();
        const unsigned lagged_before = stations_lagged(n.net);
        const int64_t before = stations_cpu_ns(n.net);
        const int64_t switches_before = stations_switches(n.net);
        const int64_t application_before = application_cpu_ns();
        if (!n.last().wait_for(from + kWindow, kPatienceMs)) {
            state.SkipWithError("end of cycle stopped");
            return;
        }
        const int64_t used = stations_cpu_ns(n.net) - before;
        const int64_t switches = stations_switches(n.net) - switches_before;
        const int64_t application_used = application_cpu_ns() - application_before;
        const double per_station_cycle = double(stations) * double(kWindow);
        state.counters["period_ms"] = n.period_ms;
        state.counters["cpu_us_per_station_cycle"] = used / 1e3 / per_station_cycle;
        state.counters["cpu_pct_per_station"] = used / 1e3 / per_station_cycle / (n.period_ms * 10);
        state.counters["switches_per_station_cycle"] = double(switches) / per_station_cycle;
        state.counters["idle_cpu_us_per_station_s"] = idle_us;
        // The library's side (interrupt threads and callbacks), per station.
        state.counters["app_cpu_pct_per_station"] = application_used / 1e3 / per_station_cycle / (n.period_ms * 10);
        state.counters["lagged_entries"] = stations_lagged(n.net) - lagged_before;
        // Every station's callbacks: the median and the 99th percentile of the worst station.
        double worst_median = 0, worst_p99 = 0;
        for (size_t i = 0; i < stations; ++i) {
            const std::vector<double> errors = period_errors(n.net.cycles(i).times(), kWindow - 1, n.period_ms);
            worst_median = std::max(worst_median, percentile(errors, 0.5));
            worst_p99 = std::max(worst_p99, percentile(errors, 0.99));
        }
        state.counters["worst_station_median_pct"] = worst_median;
        state.counters["worst_station_p99_pct"] = worst_p99;
        // The active arbiter's end-of-cycle line (station 0) and the last station's: what the boards kept.
        for (size_t i : {size_t{0}, stations - 1}) {
            const std::vector<int64_t> pulses = board_pulses(n.net, i, kWindow);
            if (pulses.size() < kWindow)
                continue;
            const std::vector<double> line = period_errors(pulses, kWindow - 1, n.period_ms);
            const std::string who = i == 0 ? "arbiter" : "last";
            state.counters[who + "_line_median_pct"] = percentile(line, 0.5);
            state.counters[who + "_line_p99_pct"] = percentile(line, 0.99);
        }
        QuietStdout quiet;
        for (size_t i = stations; i-- > 0;)
            n.net.stop(i);
    }
}

// ------------------------------------------------- the floor of the callbacks

void sleep_until_ns(int64_t at)
{
    const timespec ts{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void real_time(int priority)
{
    sched_param rt{};
    rt.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);
}

// One station's chain without its work, in a process of its own as a
// driver is: a bus thread (real-time, 1 ns timer slack) that sleeps until
// shortly before each end of cycle and spins to it, as the segment's bus
// thread does; an interrupt thread at the highest real-time priority woken
// through a condition variable, as the platform's interrupt delivery wakes
// it; and one byte on the socket, as the driver answers the library's wait.
[[noreturn]] void run_chain(int fd, int64_t period_ns, size_t cycles)
{
    // The first end of cycle, from the benchmark once every chain is there.
    int64_t first_ns = 0;
    if (::recv(fd, &first_ns, sizeof first_ns, MSG_WAITALL) != sizeof first_ns)
        ::_exit(1);
    std::mutex mu;
    std::condition_variable raised;
    size_t pending = 0;
    bool done = false;
    std::thread interrupt([&] {
        real_time(sched_get_priority_max(SCHED_FIFO));
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            raised.wait(lock, [&] { return pending > 0 || done; });
            if (pending == 0)
                return;
            --pending;
            lock.unlock();
            const char byte = 1;
            if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                ::_exit(1);
            lock.lock();
        }
    });
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    real_time(10);
    // Further ahead than a station's bus thread wakes (10 to 40 us, the
    // active arbiter's excepted), so that a late timer costs the floor less
    // than it costs a station: a floor errs on the side of the host.
    constexpr int64_t kSpinNs = 100'000;
    for (size_t k = 0; k < cycles; ++k) {
        const int64_t at = first_ns + int64_t(k) * period_ns;
        sleep_until_ns(at - kSpinNs);
        while (monotonic_ns() < at) {
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            ++pending;
        }
        raised.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
    }
    raised.notify_one();
    interrupt.join();
    ::_exit(0);
}

// The library's side of a chain: an ordinary thread that waits on the
// socket (poll, then the read, as the client's wait does) and stamps each
// arrival, as a callback would.
void receive_chain(int fd, size_t cycles, std::vector<int64_t>& times)
{
    times.reserve(cycles);
    while (times.size() < cycles) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPatienceMs) <= 0)
            return;
        char byte;
        if (::recv(fd, &byte, 1, 0) != 1)
            return;
        times.push_back(monotonic_ns());
    }
}

void BM_CallbackFloor(benchmark::State& state)
{
    const size_t chains = static_cast<size_t>(state.range(0));
    const double period_ms = fiptest::network_cycle_ms(3);
    const int64_t period_ns = static_cast<int64_t>(period_ms * 1e6);
    constexpr size_t kWindow = 500;
    const size_t cycles = kWarmUp + kWindow;
    for (auto _ : state) {
        std::vector<pid_t> pids;
        std::vector<int> fds;
        for (size_t i = 0; i < chains; ++i) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                break;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(pair[0]);
                run_chain(pair[1], period_ns, cycles);
            }
            ::close(pair[1]);
            if (pid < 0) {
                ::close(pair[0]);
                break;
            }
            pids.push_back(pid);
            fds.push_back(pair[0]);
        }
        // Every chain wakes at the same instants, as every station sees the same end of cycle.
        const int64_t first = monotonic_ns() + 50'000'000;
        for (int fd : fds)
            if (::send(fd, &first, sizeof first, MSG_NOSIGNAL) != sizeof first)
                break;
        std::vector<std::vector<int64_t>> times(fds.size());
        std::vector<std::thread> receivers;
        for (size_t i = 0; i < fds.size(); ++i)
            receivers.emplace_back(receive_chain, fds[i], cycles, std::ref(times[i]));
        for (std::thread& t : receivers)
            t.join();
        for (int fd : fds)
            ::close(fd);
        bool whole = pids.size() == chains;
        for (pid_t pid : pids) {
            int status = 0;
            whole = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && whole;
        }
        for (const std::vector<int64_t>& t : times)
            whole = whole && t.size() == cycles;
        if (!whole) {
            state.SkipWithError("a chain did not run to its end");
            return;
        }
        double worst_median = 0, worst_p99 = 0;
        for (const std::vector<int64_t>& t : times) {
            const std::vector<double> errors = period_errors(t, kWindow - 1, period_ms);
            worst_median = std::max(worst_median, percentile(errors, 0.5));
            worst_p99 = std::max(worst_p99, percentile(errors, 0.99));
        }
        state.counters["period_ms"] = period_ms;
        state.counters["worst_chain_median_pct"] = worst_median;
        state.counters["worst_chain_p99_pct"] = worst_p99;
    }
}

}  // namespace

BENCHMARK(BM_MacrocyclePeriod)->ArgName("speed")->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteToRead)->ArgName("speed")->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuPerStation)
    ->ArgNames({"stations", "speed", "read_events"})
    ->Args({2, 3, 1})
    ->Args({8, 3, 1})
    ->Args({32, 3, 1})
    ->Args({2, 1, 1})
    ->Args({2, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallbackFloor)->ArgName("chains")->Arg(2)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
