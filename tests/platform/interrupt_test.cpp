// Interrupt delivery: level-triggered shared lines, counted masking, the
// interrupt event and the interrupt spin lock.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/hw_provider.h"
#include "platform/interrupt.h"

namespace {

using namespace std::chrono_literals;

const uint64_t kTimeout = 5'000'000'000ull;  // 5 s in ns
const uint64_t kShort = 30'000'000ull;       // 30 ms in ns

struct sigevent g_event;

// Counts its calls; when its own source is active, masks the line and wakes
// its thread, as a board driver does.
struct Board {
    uint32_t line;
    std::atomic<int> calls{0};
    std::atomic<bool> active{false};
    int id = -1;
    void set(bool on)
    {
        active = on;
        platform::irq_set_level(line, 1, on);
    }
    static const struct sigevent* isr(void* area, int id)
    {
        auto* b = static_cast<Board*>(area);
        ++b->calls;
        if (!b->active)
            return nullptr;
        InterruptMask(static_cast<int>(b->line), id);
        return &g_event;
    }
};

// Another device on the line: never claims the interrupt.
std::atomic<int> g_foreign_calls{0};
const struct sigevent* foreign_isr(void*, int)
{
    ++g_foreign_calls;
    return nullptr;
}

class Interrupts : public ::testing::Test {
protected:
    void SetUp() override
    {
        SIGEV_INTR_INIT(&g_event);
        ASSERT_EQ(ThreadCtl(_NTO_TCTL_IO, nullptr), 0);
    }
};

TEST_F(Interrupts, LevelLineWithCountedMasking)
{
    Board b{10};
    // A source already active when the handler attaches interrupts at once.
    b.set(true);
    b.id = InterruptAttach(10, Board::isr, &b, sizeof b, 0);
    ASSERT_GE(b.id, 0);
    ASSERT_EQ(InterruptWait(0, &kTimeout), 0);
    EXPECT_EQ(b.calls.load(), 1);

    // Masked (by the handler): nothing more while the line stays active.
    EXPECT_EQ(InterruptWait(0, &kShort), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(b.calls.load(), 1);

    // Still active when unmasked: the handler runs again.
    EXPECT_EQ(InterruptUnmask(10, b.id), 0);
    ASSERT_EQ(InterruptWait(0, &kTimeout), 0);
    EXPECT_EQ(b.calls.load(), 2);

    // Masking counts: two masks need two unmasks.
    b.set(false);
    EXPECT_EQ(InterruptUnmask(10, b.id), 0);
    EXPECT_EQ(InterruptMask(10, b.id), 1);
    EXPECT_EQ(InterruptMask(10, b.id), 2);
    b.set(true);
    EXPECT_EQ(InterruptUnmask(10, b.id), 1);
    EXPECT_EQ(InterruptWait(0, &kShort), -1);
    EXPECT_EQ(InterruptUnmask(10, b.id), 0);
    ASSERT_EQ(InterruptWait(0, &kTimeout), 0);
    EXPECT_EQ(b.calls.load(), 3);

    // Inactive line: no interrupt after the unmask.
    b.set(false);
    EXPECT_EQ(InterruptUnmask(10, b.id), 0);
    EXPECT_EQ(InterruptWait(0, &kShort), -1);
    EXPECT_EQ(b.calls.load(), 3);
    EXPECT_EQ(InterruptDetach(b.id), 0);
    EXPECT_EQ(InterruptDetach(b.id), -1);
}

TEST_F(Interrupts, SharedLineRunsEveryHandlerAndWakesOnlyTheOwner)
{
    Board b{11};
    b.id = InterruptAttach(11, Board::isr, &b, sizeof b, 0);
    ASSERT_GE(b.id, 0);
    int foreign_id = -1;
    // The foreign handler is attached by another thread: its events (none) are not ours.
    std::thread([&] {
        ThreadCtl(_NTO_TCTL_IO, nullptr);
        foreign_id = InterruptAttach(11, foreign_isr, nullptr, 0, 0);
    }).join();
    ASSERT_GE(foreign_id, 0);

    auto other = std::async(std::launch::async, [] { return InterruptWait(0, &kShort); });
    platform::irq_set_level(11, 2, true);  // the foreign device
    b.set(true);                           // and the board
    ASSERT_EQ(InterruptWait(0, &kTimeout), 0);
    EXPECT_EQ(other.get(), -1);  // nobody attached from that thread
    EXPECT_GE(b.calls.load(), 1);
    EXPECT_GE(g_foreign_calls.load(), 1);

    // Only the foreign source left, nobody clears it: it keeps interrupting.
    b.set(false);
    const int seen = g_foreign_calls.load();
    InterruptUnmask(11, b.id);
    std::this_thread::sleep_for(30ms);
    EXPECT_GT(g_foreign_calls.load(), seen);
    platform::irq_set_level(11, 2, false);
    EXPECT_EQ(InterruptDetach(foreign_id), 0);
    EXPECT_EQ(InterruptDetach(b.id), 0);
}

// The spin lock held by a normal thread keeps the handler out; the handler
// takes the same lock itself.
intrspin_t g_spin;
std::atomic<bool> g_held{false};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_lock_calls{0};

const struct sigevent* locking_isr(void*, int)
{
    InterruptLock(&g_spin);
    if (g_held.load())
        ++g_overlaps;
    ++g_lock_calls;
    platform::irq_set_level(12, 1, false);  // the handler clears its source
    InterruptUnlock(&g_spin);
    return &g_event;
}

TEST_F(Interrupts, SpinLockExcludesTheHandler)
{
    g_lock_calls = 0;
    g_overlaps = 0;
    const int id = InterruptAttach(12, locking_isr, nullptr, 0, 0);
    ASSERT_GE(id, 0);

    // Raised under the lock: the handler waits for the unlock.
    InterruptLock(&g_spin);
    g_held = true;
    platform::irq_set_level(12, 1, true);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(g_lock_calls.load(), 0);
    g_held = false;
    InterruptUnlock(&g_spin);
    ASSERT_EQ(InterruptWait(0, &kTimeout), 0);
    EXPECT_EQ(g_lock_calls.load(), 1);

    // Many rounds racing the handler: never inside it.
    for (int i = 0; i < 300; ++i) {
        platform::irq_set_level(12, 1, true);
        InterruptLock(&g_spin);
        g_held = true;
        std::this_thread::yield();
        g_held = false;
        InterruptUnlock(&g_spin);
        ASSERT_EQ(InterruptWait(0, &kTimeout), 0);
    }
    EXPECT_EQ(g_overlaps.load(), 0);
    EXPECT_EQ(g_lock_calls.load(), 301);
    EXPECT_EQ(InterruptDetach(id), 0);
}

// A source nobody clears keeps its line due. Normal threads still get the
// spin lock and detach, whatever the handler does on each pass.
std::atomic<int> g_stuck_calls{0};
const struct sigevent* stuck_ignoring_isr(void*, int)
{
    ++g_stuck_calls;
    return nullptr;
}
const struct sigevent* stuck_remasking_isr(void*, int id)
{
    ++g_stuck_calls;
    InterruptMask(15, id);  // changes the line's state on every pass
    InterruptUnmask(15, id);
    return nullptr;
}

TEST_F(Interrupts, LineThatStaysDueDoesNotStarveNormalThreads)
{
    using Isr = const struct sigevent* (*)(void*, int);
    for (Isr isr : {stuck_ignoring_isr, stuck_remasking_isr}) {
        g_stuck_calls = 0;
        platform::irq_set_level(15, 7, true);
        const int id = InterruptAttach(15, isr, nullptr, 0, 0);
        ASSERT_GE(id, 0);
        while (g_stuck_calls.load() < 3)
            std::this_thread::yield();

        auto locker = std::async(std::launch::async, [id] {
            ThreadCtl(_NTO_TCTL_IO, nullptr);
            intrspin_t spin{};
            for (int i = 0; i < 200; ++i) {
                InterruptLock(&spin);
                InterruptUnlock(&spin);
            }
            return InterruptDetach(id);
        });
        const bool done = locker.wait_for(std::chrono::nanoseconds(kTimeout)) == std::future_status::ready;
        platform::irq_set_level(15, 7, false);  // lets a starved locker through
        EXPECT_TRUE(done);
        EXPECT_EQ(locker.get(), 0);
    }
}

// Where a line becomes due it is taken on the thread whose call made it
// due, as a processor takes an interrupt; elsewhere by the layer's thread.
struct Recorder {
    explicit Recorder(uint32_t l)
        : line(l)
    {
    }
    uint32_t line;
    std::atomic<int> calls{0};
    std::thread::id on;
};

const struct sigevent* recording_isr(void* area, int)
{
    auto* r = static_cast<Recorder*>(area);
    r->on = std::this_thread::get_id();
    ++r->calls;
    platform::irq_set_level(r->line, 1, false);  // the handler clears its source
    return &g_event;
}

TEST_F(Interrupts, InterruptTakenWhereTheLineBecomesDue)
{
    Recorder r{16};
    const int id = InterruptAttach(16, recording_isr, &r, sizeof r, 0);
    ASSERT_GE(id, 0);
    const std::thread::id self = std::this_thread::get_id();

    // A device raising the line on its own thread: handled before the call returns.
    platform::irq_set_level(16, 1, true, platform::IrqDelivery::caller);
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_EQ(r.on, self);
    ASSERT_EQ(InterruptWait(0, &kTimeout), 0);

    // Raised with interrupts off: taken by the thread that turns them on again.
    intrspin_t spin{};
    InterruptLock(&spin);
    platform::irq_set_level(16, 1, true, platform::IrqDelivery::caller);
    EXPECT_EQ(r.calls.load(), 1);
    InterruptUnlock(&spin);
    EXPECT_EQ(r.calls.load(), 2);
    EXPECT_EQ(r.on, self);
    ASSERT_EQ(InterruptWait(0, &kTimeout), 0);

    // Raised while masked: taken by the unmasking thread.
    EXPECT_EQ(InterruptMask(16, id), 1);
    platform::irq_set_level(16, 1, true);
    EXPECT_EQ(r.calls.load(), 2);
    EXPECT_EQ(InterruptUnmask(16, id), 0);
    EXPECT_EQ(r.calls.load(), 3);
    EXPECT_EQ(r.on, self);
    ASSERT_EQ(InterruptWait(0, &kTimeout), 0);

    // A plain level change: the layer's interrupt thread.
    platform::irq_set_level(16, 1, true);
    ASSERT_EQ(InterruptWait(0, &kTimeout), 0);
    EXPECT_EQ(r.calls.load(), 4);
    EXPECT_NE(r.on, self);
    EXPECT_EQ(InterruptDetach(id), 0);
}

// Normal threads meeting a held spin word wait their turn.
TEST_F(Interrupts, SpinLockSerialisesNormalThreads)
{
    intrspin_t spin{};
    long counter = 0;
    constexpr int kRounds = 20000;
    auto work = [&] {
        ThreadCtl(_NTO_TCTL_IO, nullptr);
        for (int i = 0; i < kRounds; ++i) {
            InterruptLock(&spin);
            ++counter;
            InterruptUnlock(&spin);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 3L * kRounds);
    EXPECT_EQ(spin.value, 0u);
}

TEST(InterruptsDeath, PrivilegeIsRequired)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::thread([] {
        errno = 0;
        EXPECT_EQ(InterruptAttach(13, foreign_isr, nullptr, 0, 0), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(ThreadCtl(12345, nullptr), -1);
    }).join();
    EXPECT_DEATH(InterruptLock(&g_spin), "InterruptLock without I/O privilege");
}

}  // namespace
