// The precise sleep of the driver process: over a scripted clock and kernel
// sleep, where it sleeps, where it spins and what it learns; and the
// process's usleep, which must be the platform's and keep the C library's
// results.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/precise_sleeps.h"

namespace {

using platform::PreciseSleep;

constexpr uint64_t kTickNs = 100;  // each clock read moves the scripted clock on
constexpr uint64_t kStartNs = 1'000'000'000;

// The scripted host: a clock that moves kTickNs per read, and a kernel sleep
// that wakes `lateness` after the time asked for, or ends with `result`.
struct ScriptedHost {
    uint64_t now = kStartNs;
    uint64_t lateness = 0;
    int result = 0;
    std::vector<uint64_t> sleeps;  // the wake-up times asked for
};
ScriptedHost g_host;

uint64_t scripted_now()
{
    g_host.now += kTickNs;
    return g_host.now;
}

int scripted_sleep_until(uint64_t deadline)
{
    g_host.sleeps.push_back(deadline);
    if (g_host.result != 0)
        return g_host.result;
    if (deadline > g_host.now)
        g_host.now = deadline;
    g_host.now += g_host.lateness;
    return 0;
}

class PreciseSleepTest : public ::testing::Test {
protected:
    void SetUp() override { g_host = ScriptedHost{}; }

    PreciseSleep sleep_{{scripted_now, scripted_sleep_until}};
};

TEST_F(PreciseSleepTest, EndsAtItsDeadlineSleepingInTheKernelOnlyBeyondTheMargin)
{
    struct Case {
        uint64_t ns;
        bool kernel;
    };
    const Case cases[] = {
        {1, false},
        {10'000, false},  // the engine's pause: all of it a spin
        {PreciseSleep::kInitialMarginNs, false},
        {PreciseSleep::kInitialMarginNs + 1, true},
        {1'000'000, true},  // a reset pulse
        {2'500'000'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        g_host = ScriptedHost{};
        g_host.lateness = 2'000;
        PreciseSleep sleep({scripted_now, scripted_sleep_until});
        const uint64_t deadline = g_host.now + kTickNs + c.ns;  // its first clock read
        ASSERT_EQ(sleep.sleep_ns(c.ns), 0);
        EXPECT_GE(g_host.now, deadline);
        EXPECT_LE(g_host.now, deadline + kTickNs);  // and does not spin on past it
        if (c.kernel) {
            ASSERT_EQ(g_host.sleeps.size(), 1u);
            EXPECT_EQ(g_host.sleeps[0], deadline - PreciseSleep::kInitialMarginNs);
        } else {
            EXPECT_TRUE(g_host.sleeps.empty());
        }
    }
}

TEST_F(PreciseSleepTest, ZeroReturnsAtOnce)
{
    EXPECT_EQ(sleep_.sleep_ns(0), 0);
    EXPECT_EQ(g_host.now, kStartNs);
    EXPECT_TRUE(g_host.sleeps.empty());
}

TEST_F(PreciseSleepTest, ASignalInTheKernelSleepEndsItWithoutTheSpin)
{
    g_host.result = EINTR;
    EXPECT_EQ(sleep_.sleep_ns(1'000'000), EINTR);
    EXPECT_EQ(g_host.sleeps.size(), 1u);
    EXPECT_LT(g_host.now, kStartNs + 1'000'000);
    EXPECT_EQ(sleep_.margin_ns(), PreciseSleep::kInitialMarginNs);  // nothing learnt
}

TEST_F(PreciseSleepTest, TheMarginFollowsTheKernelsLatenessWithinItsBound)
{
    // Each step: a sleep long enough for the kernel, woken that late, and
    // the margin after it. The clock read that sees the wake-up adds a tick.
    struct Step {
        uint64_t lateness;
        uint64_t margin;
    };
    constexpr uint64_t kRoom = PreciseSleep::kRoomNs;
    constexpr uint64_t kMax = PreciseSleep::kMaxMarginNs;
    const uint64_t up = 80'000 + kTickNs + kRoom;
    const uint64_t down = up - (up - (1'000 + kTickNs + kRoom)) / 16;
    const Step steps[] = {
        {80'000, up},  // later than the margin: taken at once
        {1'000, down},  // earlier: a sixteenth of the way down a sleep
        {1'000'000, kMax},  // a stall: bounded
        {kMax, kMax},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.lateness);
        g_host.lateness = s.lateness;
        const uint64_t deadline = g_host.now + kTickNs + 5'000'000;
        ASSERT_EQ(sleep_.sleep_ns(5'000'000), 0);
        EXPECT_GE(g_host.now, deadline);
        EXPECT_EQ(sleep_.margin_ns(), s.margin);
    }
}

// ---- the process's usleep ----

TEST(ProcessUsleep, IsThePlatformsNotTheCLibrarys)
{
    void* const c_library = dlsym(RTLD_NEXT, "usleep");
    ASSERT_NE(c_library, nullptr);
    EXPECT_NE(reinterpret_cast<void*>(&usleep), c_library);
}

extern "C" void on_signal(int) {}

TEST(ProcessUsleep, KeepsTheCLibrarysResults)
{
    EXPECT_EQ(usleep(0), 0);
    EXPECT_EQ(usleep(10), 0);

    // A signal during a long sleep ends it with -1 and EINTR. The signal
    // comes again and again until the sleep is over, so it cannot come
    // only before it began.
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = on_signal;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> over{false};
    const pthread_t sleeper = pthread_self();
    std::thread signaller([&] {
        while (!over.load()) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    errno = 0;
    const int rc = usleep(60'000'000);
    const int error = errno;
    over.store(true);
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EINTR);
}

}  // namespace
