// Busy waits on the monotonic clock.
#include <time.h>

#include <cstdint>

#include "platform/hwio.h"

namespace {

uint64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

extern "C" int nanospin_ns(unsigned long nsec)
{
    // The end time is fixed once, so preemption between polls lengthens the wait but cannot
    // restart it; zero nsec returns after one check.
    const uint64_t end = now_ns() + nsec;
    while (now_ns() < end) {
    }
    return 0;
}
