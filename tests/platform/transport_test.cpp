// What a side of a connection spins for before its blocking wait, learned
// from how long its recent waits lasted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "platform/transport.h"

namespace {

using platform::transport::kSpinCapNs;
using platform::transport::SpinBudget;

constexpr int64_t kSlowWaitNs = 5'000'000;  // a driver's event wait, a paced client

// Runs n waits of waited_ns each as a side would (the spin it is given, then
// the wait) and returns how many of them spun.
int waits(SpinBudget& b, int n, int64_t waited_ns)
{
    int spins = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t spin = b.bound_ns();
        EXPECT_GE(spin, 0);
        spins += spin > 0;
        b.record(waited_ns, spin == 0 ? SpinBudget::Outcome::blocked
                            : waited_ns <= spin ? SpinBudget::Outcome::caught
                                                : SpinBudget::Outcome::missed);
    }
    return spins;
}

TEST(SpinBudget, QuickWaitsAreSpunForAboutTwiceTheirLengthUpToTheCap)
{
    struct Case {
        int64_t cap_ns;
        int64_t waited_ns;
    };
    for (const Case& c : {Case{kSpinCapNs, 1'000}, Case{kSpinCapNs, 5'000}, Case{kSpinCapNs, 20'000},
                          Case{20'000, 15'000}}) {
        SpinBudget b(c.cap_ns);
        waits(b, 5, c.waited_ns);  // a first spin shorter than the waits misses once
        EXPECT_EQ(waits(b, 50, c.waited_ns), 50) << c.waited_ns;
        const int64_t spin = b.bound_ns();
        EXPECT_GT(spin, c.waited_ns) << c.waited_ns;
        EXPECT_LE(spin, std::min(c.cap_ns, 2 * c.waited_ns + 5'000)) << c.waited_ns;
    }
}

TEST(SpinBudget, SlowWaitsCostAtMostOneSpinIn64)
{
    struct Case {
        int64_t cap_ns;
        int64_t waited_ns;
    };
    for (const Case& c : {Case{kSpinCapNs, kSlowWaitNs}, Case{20'000, 30'000}}) {
        SpinBudget b(c.cap_ns);
        // Seven misses, each doubling the back-off, reach the longest one.
        EXPECT_LE(waits(b, 200, c.waited_ns), 7 + 2) << c.waited_ns;
        EXPECT_LE(waits(b, 6500, c.waited_ns), 6500 / 65 + 1) << c.waited_ns;

        // The peer becomes quick again: the next try finds it so, and the
        // spinning is back from then on.
        EXPECT_LE(waits(b, 65, 5'000), 2) << c.waited_ns;
        EXPECT_EQ(waits(b, 100, 5'000), 100) << c.waited_ns;
    }
}

TEST(SpinBudget, APeerThatNeedsTheSpinnersProcessorStopsTheSpinning)
{
    // On one processor the reply comes only once the spin gives way: each
    // wait lasts its whole spin and a little more.
    SpinBudget b;
    int spins = 0;
    for (int i = 0; i < 6500; ++i) {
        const int64_t spin = b.bound_ns();
        spins += spin > 0;
        b.record(spin + 3'000, spin == 0 ? SpinBudget::Outcome::blocked : SpinBudget::Outcome::missed);
    }
    EXPECT_LE(spins, 6500 / 65 + 8);
}

TEST(SpinBudget, BurstsBetweenLongPausesKeepSpinning)
{
    // Ten quick requests, then a long pause: the pause costs one spin that
    // runs out, and the next burst spins again from its first quick wait on.
    SpinBudget b;
    int spins = 0;
    for (int burst = 0; burst < 20; ++burst) {
        spins += waits(b, 10, 3'000);
        waits(b, 1, kSlowWaitNs);
    }
    EXPECT_GE(spins, 20 * 8);
}

}  // namespace
