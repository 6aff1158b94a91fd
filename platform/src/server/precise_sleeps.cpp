// Sleeps of the driver process that last what they ask for.
//
// A Linux thread's timed sleep (usleep, nanosleep, a poll or condition-variable
// time-out) may end up to its timer slack late, 50 us by default, where the
// real-time OS ends it at its time. The driver's short pauses would pay that
// slack on every command, so the process starts with a slack of 1 ns: set on
// its first thread before main, before any thread exists, and inherited by
// every thread created afterwards. The interrupt unit calls into this one,
// which brings it (and the setting) into every program that links the
// platform's interrupts.
//
// Even without slack, a kernel sleep ends a wake-up latency late: 10-30 us on
// this host, longer than the engine's 10 us pause itself. The usleep defined
// here, which the driver's calls bind to before the C library's (the
// platform's static library comes first in the link), sleeps in the kernel
// only for the part of the interval beyond that latency and spins on the
// clock for the rest.
#include "platform/precise_sleeps.h"

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/hwio.h"

namespace platform {

namespace {

constexpr unsigned long kTimerSlackNs = 1;
constexpr uint64_t kNanosPerSecond = 1'000'000'000;
constexpr uint64_t kNanosPerMicro = 1'000;

struct AtProcessStart {
    AtProcessStart() { use_precise_sleeps(); }
};
const AtProcessStart at_process_start;

// Lets a sibling hardware thread run while this one spins.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

int kernel_sleep_until(uint64_t deadline_ns)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / kNanosPerSecond);
    ts.tv_nsec = static_cast<long>(deadline_ns % kNanosPerSecond);
    // 0, EINTR, or an error that no retry would mend (none comes for a sound
    // ts): the caller hands it on, as the C library's usleep would.
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// Constant-initialised: usable by any code that runs before main.
PreciseSleep g_process_sleep({clock_monotonic_ns, kernel_sleep_until});

}  // namespace

void use_precise_sleeps()
{
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0UL, 0UL, 0UL);
}

int PreciseSleep::sleep_ns(uint64_t ns)
{
    if (ns == 0)
        return 0;
    const uint64_t deadline = host_.now_ns() + ns;
    const uint64_t margin = margin_ns();
    if (ns > margin) {
        const uint64_t wake = deadline - margin;
        if (const int rc = host_.sleep_until_ns(wake))
            return rc;
        const uint64_t woke = host_.now_ns();
        learn(woke > wake ? woke - wake : 0);
    }
    while (host_.now_ns() < deadline)
        cpu_relax();
    return 0;
}

void PreciseSleep::learn(uint64_t lateness_ns)
{
    uint64_t want = lateness_ns + kRoomNs;
    if (want > kMaxMarginNs)
        want = kMaxMarginNs;
    const uint64_t margin = margin_ns();
    const uint64_t next = want >= margin ? want : margin - ((margin - want) >> kDecayShift);
    margin_ns_.store(next, std::memory_order_relaxed);
}

}  // namespace platform

// The process's usleep. As the C library's: 0 returns at once, a signal
// during the sleep ends it with -1 and EINTR, and a second or more is slept
// like any other length.
extern "C" int usleep(useconds_t usec)
{
    const int rc = platform::g_process_sleep.sleep_ns(static_cast<uint64_t>(usec) * platform::kNanosPerMicro);
    if (rc == 0)
        return 0;
    errno = rc;
    return -1;
}
