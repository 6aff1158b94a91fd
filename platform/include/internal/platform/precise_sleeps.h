// Sleeps as long as they ask for, to within what the host's timers allow.
#ifndef PLATFORM_PRECISE_SLEEPS_H
#define PLATFORM_PRECISE_SLEEPS_H

#include <atomic>
#include <cstdint>

namespace platform {

// Gives the calling thread, and every thread it creates from now on, a
// timer slack of 1 ns. Done for the process's first thread before main;
// the platform's own threads call it as they start.
void use_precise_sleeps();

// What a precise sleep needs of the host: its monotonic clock and a kernel
// sleep to an absolute time of that clock (0, or the errno value that ended
// it early: EINTR for a signal).
struct SleepHost {
    uint64_t (*now_ns)();
    int (*sleep_until_ns)(uint64_t deadline_ns);
};

// A sleep that ends at its deadline, not a wake-up latency after it: the
// kernel sleeps for the part of the interval beyond the margin, and the
// rest is a spin on the clock. The margin is learnt from how late the
// kernel's own wake-ups come: the latest recent one plus kRoomNs, at most
// kMaxMarginNs.
class PreciseSleep {
public:
    // On this host (a VM of shared virtual processors), with a 1 ns timer
    // slack, an absolute kernel sleep wakes 10-24 us late at the median,
    // 12-32 us at the 90th percentile and 20-75 us at the 99th.
    static constexpr uint64_t kInitialMarginNs = 50'000;
    static constexpr uint64_t kMaxMarginNs = 200'000;  // a long sleep spins at most this
    static constexpr uint64_t kRoomNs = 5'000;         // above the lateness seen
    static constexpr unsigned kDecayShift = 4;  // a lower lateness takes 1/16 of the gap a sleep

    constexpr explicit PreciseSleep(SleepHost host)
        : host_(host)
    {
    }

    // Sleeps ns nanoseconds: 0, or the errno value that ended the kernel
    // part early (EINTR: a signal; the spin is not interrupted). 0 returns
    // at once.
    int sleep_ns(uint64_t ns);
    uint64_t margin_ns() const { return margin_ns_.load(std::memory_order_relaxed); }

private:
    void learn(uint64_t lateness_ns);

    SleepHost host_;
    // Threads share it; an update lost to a race is harmless.
    std::atomic<uint64_t> margin_ns_{kInitialMarginNs};
};

}  // namespace platform

#endif
