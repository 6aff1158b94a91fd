// The monotonic clock and the busy waits on it.
#include <time.h>

#include <cstdint>

#include "platform/hwio.h"

extern "C" uint64_t clock_monotonic_ns(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

extern "C" int nanospin_ns(unsigned long nsec)
{
    const uint64_t end = clock_monotonic_ns() + nsec;
    while (clock_monotonic_ns() < end) {
    }
    return 0;
}
