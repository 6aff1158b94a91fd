// The driver's interrupt handler in-process against the simulated board:
// what it does to INTCSR, the flags and the counters, and the 32-bit stop of
// the interrupt counters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/hw_provider.h"
#include "platform/interrupt.h"
#include "resmgr-irq.h"
#include "resmgr.h"
#include "sim/board.h"

namespace {

constexpr uint32_t kCounterMax = 0xFFFFFFFFu;
constexpr int kId = 7;

// Passes every access on to the board's bridge and notes, for each write of
// INTCSR, whether the interrupt spin lock was held.
class LockWatchingPlx : public platform::MmioRegion {
public:
    LockWatchingPlx(sim::Plx& plx, const LOCAL_DEVICE_INFO& board)
        : plx_(plx)
        , board_(board)
    {
    }
    uint32_t mmio_read(uint64_t offset, unsigned width) override { return plx_.mmio_read(offset, width); }
    void mmio_write(uint64_t offset, unsigned width, uint32_t value) override
    {
        if (offset / 4 == plx::kIntcsr / 4)
            intcsr_writes_locked.push_back(board_.irq_spinlock.value != 0);
        plx_.mmio_write(offset, width, value);
    }
    std::vector<bool> intcsr_writes_locked;

private:
    sim::Plx& plx_;
    const LOCAL_DEVICE_INFO& board_;
};

class InterruptHandler : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ThreadCtl(_NTO_TCTL_IO, nullptr), 0);
        board_ = sim::Board::create();
        board_->register_on_bus();
        kel_device_attach(pldi);
        ASSERT_TRUE(board_usable(pldi));
        SIGEV_INTR_INIT(&ldi.irq_event);
    }
    void TearDown() override
    {
        kel_device_detach(pldi);
        board_.reset();
    }
    uint32_t intcsr() { return board_->plx().peek(plx::kIntcsr); }
    // How often the board's line is masked now.
    int mask_count()
    {
        const int count = InterruptMask(static_cast<int>(ldi.irq_line), kId) - 1;
        InterruptUnmask(static_cast<int>(ldi.irq_line), kId);
        return count;
    }
    // INTCSR without the status bits, the output enable and the latch clear.
    uint32_t intcsr_setup()
    {
        constexpr uint32_t kNotSetup =
            plx::kIntEventStatus | plx::kIntEocStatus | plx::kIntPciEnable | plx::kIntEocLatchClear;
        return intcsr() & ~kNotSetup;
    }

    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<LockWatchingPlx> watch_;  // outlives the board's mappings
    LOCAL_DEVICE_INFO ldi{};
    LOCAL_DEVICE_INFO* pldi = &ldi;
};

TEST_F(InterruptHandler, BoardSourcesSetTheFlagsAndTurnTheOutputOff)
{
    struct Case {
        const char* name;
        bool event;
        bool end_of_cycle;
    };
    const Case cases[] = {{"end of cycle", false, true}, {"event", true, false}, {"both", true, true}};
    uint64_t macrocycles = 0;
    uint32_t handled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        init_interrupts(pldi);
        const uint32_t setup = intcsr_setup();
        ASSERT_NE(setup, 0u);
        board_->plx().set_event_line(c.event);
        if (c.end_of_cycle)
            board_->plx().pulse_end_of_cycle();
        ASSERT_TRUE(board_->plx().irq_active());

        EXPECT_EQ(isr_handler(pldi, kId), &ldi.irq_event);
        EXPECT_EQ(ldi.irq_event_flag, c.event ? 1 : 0);
        EXPECT_EQ(ldi.irq_eoc_flag, c.end_of_cycle ? 1 : 0);
        EXPECT_EQ(intcsr() & plx::kIntPciEnable, 0u);
        // Written back as read, the output off and, once events are reported, their input.
        EXPECT_EQ(intcsr_setup(), c.event ? setup & ~plx::kIntEventEnable : setup);
        EXPECT_FALSE(board_->plx().irq_active());
        EXPECT_FALSE(board_->plx().end_of_cycle_latched());  // cleared through bit 11
        EXPECT_EQ(board_->plx().event_line(), c.event);      // a level: the chip's FIFO clears it
        if (c.end_of_cycle)
            ++macrocycles;
        EXPECT_EQ(+ldi.stats.macrocycles_count, macrocycles);
        EXPECT_EQ(+ldi.stats.irq_handled, ++handled);
        EXPECT_EQ(+ldi.stats.irq_non_handled, 0u);
        board_->plx().set_event_line(false);
    }
}

// The event line stays active while the FIFO holds events: reported once,
// they interrupt no more until a read finds the FIFO empty or the line is
// found low; the ends of cycle go on interrupting meanwhile.
TEST_F(InterruptHandler, ReportedEventsWaitForTheirReadWithoutInterrupting)
{
    const auto rearm = [&] {
        InterruptLock(&ldi.irq_spinlock);
        kda_irq_rearm(pldi);
        InterruptUnlock(&ldi.irq_spinlock);
    };
    const auto event_input = [&] { return (intcsr() & plx::kIntEventEnable) != 0; };
    init_interrupts(pldi);
    board_->plx().set_event_line(true);
    ASSERT_NE(isr_handler(pldi, kId), nullptr);
    EXPECT_EQ(ldi.irq_event_flag, 1);

    for (int cycle = 0; cycle < 3; ++cycle) {
        rearm();
        EXPECT_FALSE(event_input());
        EXPECT_FALSE(board_->plx().irq_active());
        EXPECT_EQ(isr_handler(pldi, kId), nullptr);  // the events already reported
        board_->plx().pulse_end_of_cycle();
        ASSERT_NE(isr_handler(pldi, kId), nullptr);
        EXPECT_EQ(ldi.irq_eoc_flag, 1);
        EXPECT_EQ(ldi.irq_event_flag, 1);  // still there, for whoever reads them
    }
    EXPECT_EQ(+ldi.stats.irq_handled, 4u);

    // A read that leaves events keeps the input off; one that finds none turns it on.
    irq_events_read(pldi, false);
    EXPECT_FALSE(event_input());
    irq_events_read(pldi, true);
    EXPECT_TRUE(event_input());
    rearm();
    EXPECT_TRUE(board_->plx().irq_active());  // an event that came since is new
    ASSERT_NE(isr_handler(pldi, kId), nullptr);
    EXPECT_FALSE(event_input());

    // The last read leaves the line low: the next event interrupts.
    board_->plx().set_event_line(false);
    irq_events_read(pldi, false);
    EXPECT_TRUE(event_input());
    board_->plx().set_event_line(true);
    rearm();
    EXPECT_TRUE(board_->plx().irq_active());
    ASSERT_NE(isr_handler(pldi, kId), nullptr);
    EXPECT_FALSE(event_input());

    // Events cleared without a read (a board reset): the next wait turns it on.
    board_->plx().set_event_line(false);
    rearm();
    EXPECT_TRUE(event_input());
}

TEST_F(InterruptHandler, ForeignInterruptIsOnlyCounted)
{
    init_interrupts(pldi);
    const uint32_t before = intcsr();
    EXPECT_EQ(isr_handler(pldi, kId), nullptr);
    EXPECT_EQ(+ldi.stats.irq_non_handled, 1u);
    EXPECT_EQ(+ldi.stats.irq_handled, 0u);
    EXPECT_EQ(intcsr(), before);  // output still enabled
}

// The board interrupted only when its output is on and an enabled source is
// active; anything else on the shared line is another device's.
TEST_F(InterruptHandler, ActiveSourcesWithoutOutputOrEnableAreNotTheBoards)
{
    struct Case {
        const char* name;
        uint32_t cleared;  // INTCSR bits cleared after the set-up
        bool event;
        bool end_of_cycle;
    };
    const Case cases[] = {
        {"output off, event", plx::kIntPciEnable, true, false},
        {"output off, end of cycle", plx::kIntPciEnable, false, true},
        {"output off, both", plx::kIntPciEnable, true, true},
        {"event input disabled", plx::kIntEventEnable, true, false},
        {"end-of-cycle input disabled", plx::kIntEocEnable, false, true},
    };
    uint32_t foreign = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        init_interrupts(pldi);
        board_->plx().poke(plx::kIntcsr, intcsr() & ~c.cleared);
        board_->plx().set_event_line(c.event);
        if (c.end_of_cycle)
            board_->plx().pulse_end_of_cycle();
        ldi.irq_event_flag = 7;
        ldi.irq_eoc_flag = 7;
        const uint32_t before = intcsr();
        const int masked = mask_count();

        EXPECT_EQ(isr_handler(pldi, kId), nullptr);  // wakes no one
        EXPECT_EQ(+ldi.stats.irq_non_handled, ++foreign);
        EXPECT_EQ(+ldi.stats.irq_handled, 0u);
        EXPECT_EQ(+ldi.stats.macrocycles_count, 0u);
        EXPECT_EQ(intcsr(), before);  // the latch is still set, nothing written
        EXPECT_EQ(board_->plx().end_of_cycle_latched(), c.end_of_cycle);
        EXPECT_EQ(mask_count(), masked);  // the line left alone
        EXPECT_EQ(ldi.irq_event_flag, 7);
        EXPECT_EQ(ldi.irq_eoc_flag, 7);
        board_->plx().set_event_line(false);
        init_interrupts(pldi);  // bit 11 clears the latch
    }
}

TEST_F(InterruptHandler, EveryIntcsrChangeHoldsTheSpinLock)
{
    kel_device_detach(pldi);
    platform::pci_unregister_all();
    watch_ = std::make_unique<LockWatchingPlx>(board_->plx(), ldi);
    LockWatchingPlx& watch = *watch_;
    board_->pci_function().bars[0].region = &watch;
    board_->register_on_bus();
    kel_device_attach(pldi);
    ASSERT_TRUE(board_usable(pldi));
    watch.intcsr_writes_locked.clear();  // the attachment's set-up runs before any other thread

    uint8_t area[8];
    const uint32_t request[2] = {plx::kIntcsr, 0xE59};
    std::memcpy(area, request, sizeof area);
    EXPECT_EQ(kda_plx_write_register(pldi, area), 0);
    EXPECT_EQ(board_->plx().last_write(plx::kIntcsr), 0xE59u);
    EXPECT_EQ(kda_irq_resume(pldi, area), 0);
    board_->plx().pulse_end_of_cycle();
    EXPECT_EQ(isr_handler(pldi, kId), nullptr);  // output off after the resume
    InterruptLock(&ldi.irq_spinlock);
    kda_irq_rearm(pldi);
    InterruptUnlock(&ldi.irq_spinlock);
    EXPECT_NE(isr_handler(pldi, kId), nullptr);  // INTCSR written back, the latch cleared

    EXPECT_EQ(watch.intcsr_writes_locked, std::vector<bool>(5, true));
}

TEST_F(InterruptHandler, InterruptCountersStopAtTheirLargestValue)
{
    ldi.stats.irq_handled = kCounterMax - 1;
    ldi.stats.irq_non_handled = kCounterMax - 1;
    ldi.stats.macrocycles_count = kCounterMax;  // 64-bit: goes on past 32 bits
    for (int i = 0; i < 3; ++i) {
        init_interrupts(pldi);
        board_->plx().pulse_end_of_cycle();
        EXPECT_NE(isr_handler(pldi, kId), nullptr);
        EXPECT_EQ(isr_handler(pldi, kId), nullptr);  // nothing pending now: not the board's
    }
    EXPECT_EQ(+ldi.stats.irq_handled, kCounterMax);
    EXPECT_EQ(+ldi.stats.irq_non_handled, kCounterMax);
    EXPECT_EQ(+ldi.stats.macrocycles_count, uint64_t(kCounterMax) + 3);

    uint8_t area[sizeof(FIP_STATISTICS)] = {};
    EXPECT_EQ(kda_get_stats(pldi, area), 0);
    FIP_STATISTICS copy;
    std::memcpy(&copy, area, sizeof copy);
    EXPECT_EQ(+copy.irq_handled, kCounterMax);
    EXPECT_EQ(kda_reset_stats(pldi, area), 0);
    const FIP_STATISTICS zero{};
    EXPECT_EQ(std::memcmp(&ldi.stats, &zero, sizeof zero), 0);
}

}  // namespace
