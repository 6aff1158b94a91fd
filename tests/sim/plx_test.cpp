// PLX bridge registers: access widths, the EEPROM reload, the FULLFIP reset
// line and the gating of the interrupt output.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/interrupt.h"
#include "sim/board.h"
#include "sim/fipcode_chip.h"

namespace {

using sim::Board;
namespace reg = sim::plx_reg;
namespace ic = sim::intcsr;

TEST(PlxRegisters, AccessesOfEveryWidthHitTheRightBytes)
{
    auto board = Board::create();
    sim::Plx& plx = board->plx();
    plx.mmio_write(reg::kGpioc, 4, 0x11223344);
    EXPECT_EQ(plx.mmio_read(reg::kGpioc, 4), 0x11223344u);
    // Bytes are little-endian within the register: offset 2 is bits 16 to 23, so 0x22 becomes 0xAB
    // and the other three bytes stay.
    plx.mmio_write(reg::kGpioc + 2, 1, 0xAB);
    EXPECT_EQ(plx.mmio_read(reg::kGpioc, 4), 0x11AB3344u);
    plx.mmio_write(reg::kGpioc, 2, 0xCDEF);
    EXPECT_EQ(plx.mmio_read(reg::kGpioc, 4), 0x11ABCDEFu);
    EXPECT_EQ(plx.mmio_read(reg::kGpioc + 2, 2), 0x11ABu);
    EXPECT_EQ(plx.mmio_read(reg::kGpioc + 3, 1), 0x11u);
    // After a narrow write last_write() gives the whole merged register, not just the 0xCDEF that
    // was written.
    EXPECT_EQ(plx.last_write(reg::kGpioc), 0x11ABCDEFu);

    // local configuration registers start from the EEPROM and keep what is written
    EXPECT_EQ(plx.mmio_read(0x00, 4), sim::default_local_register(0x00));
    EXPECT_EQ(plx.mmio_read(0x3C, 4), sim::default_local_register(0x3C));
    plx.mmio_write(0x00, 4, 0x0FFF0000);
    plx.mmio_write(0x3C, 4, 0x12345678);
    EXPECT_EQ(plx.mmio_read(0x00, 4), 0x0FFF0000u);
    EXPECT_EQ(plx.mmio_read(0x3C, 4), 0x12345678u);

    // inside the window but past the registers: reads 0, writes are lost
    plx.mmio_write(0x7C, 4, 0xFFFFFFFF);
    EXPECT_EQ(plx.mmio_read(0x7C, 4), 0u);
    EXPECT_EQ(plx.mmio_read(0x58, 4), 0u);
}

TEST(PlxRegisters, CntrlReadOnlyBitsComeFromTheEeprom)
{
    auto board = Board::create();
    sim::Plx& plx = board->plx();
    // Zero is written to every bit, so the ones read back below cannot come from the write.
    plx.mmio_write(reg::kCntrl, 4, 0);
    const uint32_t v = plx.mmio_read(reg::kCntrl, 4);
    EXPECT_EQ(v & sim::cntrl::kPresent, sim::cntrl::kPresent);
    EXPECT_EQ(v & sim::cntrl::kDo, sim::cntrl::kDo) << "DO idles high while CS is low";
    plx.mmio_write(reg::kCntrl, 4, 0x0000FFFF);
    // The two read-only bits are masked out before the compare, as they read 1 whatever is
    // written.
    EXPECT_EQ(plx.mmio_read(reg::kCntrl, 4) & ~(sim::cntrl::kPresent | sim::cntrl::kDo), 0x0000FFFFu);
}

TEST(PlxReload, Cs3baseComesFromWords56And57AtPowerOnAndOnTheReloadEdge)
{
    auto board = Board::create();
    sim::Plx& plx = board->plx();
    EXPECT_EQ(plx.mmio_read(reg::kCs3base, 4), sim::kind_card_conf(sim::BoardKind::standard));
    EXPECT_EQ(plx.mmio_read(0x18, 4), sim::default_local_register(0x18));
    // Cleared so that the default value seen after the reload must have come from the EEPROM.
    plx.mmio_write(0x18, 4, 0);
    board->eeprom().set_word(20, 0x1234);  // LAS0RR high half

    board->eeprom().set_word(56, 0x0001);
    board->eeprom().set_word(57, 0x0002);
    EXPECT_EQ(plx.mmio_read(reg::kCs3base, 4), sim::kind_card_conf(sim::BoardKind::standard))
        << "no reload without the pulse";

    // The bit is written low first, so that the next write is a rising edge whatever its level
    // was.
    const uint32_t c = plx.mmio_read(reg::kCntrl, 4) & ~sim::cntrl::kReload;
    plx.mmio_write(reg::kCntrl, 4, c);
    plx.mmio_write(reg::kCntrl, 4, c | sim::cntrl::kReload);
    // Word 56 is the high half and word 57 the low half: 0x0001 << 16 | 0x0002.
    EXPECT_EQ(plx.mmio_read(reg::kCs3base, 4), 0x00010002u);
    // Only the high half was changed in the EEPROM, so the low half comes back with its default.
    EXPECT_EQ(plx.mmio_read(0x00, 4), 0x1234u << 16 | (sim::default_local_register(0) & 0xFFFF));
    EXPECT_EQ(plx.mmio_read(0x18, 4), sim::default_local_register(0x18)) << "the other local registers reload too";
    EXPECT_EQ(plx.mmio_read(reg::kCntrl, 4) & sim::cntrl::kReload, sim::cntrl::kReload) << "CNTRL is not reloaded";
    // holding the bit high does not reload again
    board->eeprom().set_word(57, 0x0003);
    // The bit was high already, so there is no edge, and the 3 now in word 57 does not reach the
    // register.
    plx.mmio_write(reg::kCntrl, 4, c | sim::cntrl::kReload);
    EXPECT_EQ(plx.mmio_read(reg::kCs3base, 4), 0x00010002u);
    plx.mmio_write(reg::kCntrl, 4, c);
    // Neither the load at creation, nor holding the bit, nor its falling edge is counted.
    EXPECT_EQ(plx.reload_count(), 1u);
}

TEST(PlxReset, FullFipResetBitResetsTheChipOnItsRisingEdge)
{
    auto board = Board::create();
    sim::Plx& plx = board->plx();
    sim::FipCodeChip& chip = board->chip();
    // leave a command running on the chip
    chip.mmio_write(sim::fipcode_reg::kUcom, 1, 0x20);
    // Without a busy chip the idle check after the reset would prove nothing.
    ASSERT_NE(chip.mmio_read(sim::fipcode_reg::kUcom, 1) & sim::ustate::kBusy, 0u);

    const uint32_t c = plx.mmio_read(reg::kCntrl, 4);
    plx.mmio_write(reg::kCntrl, 4, c | sim::cntrl::kReset);
    EXPECT_EQ(plx.reset_count(), 1u);
    EXPECT_EQ(chip.mmio_read(sim::fipcode_reg::kUcom, 1), 0u) << "the chip is idle after the reset";
    // Another CNTRL bit changes while the reset bit stays high, and then the bit falls: neither is
    // a rising edge, so the count stays at 1.
    plx.mmio_write(reg::kCntrl, 4, c | sim::cntrl::kReset | sim::cntrl::kSk);
    plx.mmio_write(reg::kCntrl, 4, c);
    EXPECT_EQ(plx.reset_count(), 1u);
}

TEST(PlxInterrupt, OutputIsGatedByTheEnablesAndThePciBit)
{
    struct Case {
        uint32_t intcsr;
        bool event;
        bool eoc;
        bool active;
    };
    const Case cases[] = {
        {ic::kInput1Enable | ic::kPciEnable, true, false, true},
        {ic::kInput1Enable, true, false, false},                   // PCI enable off
        {ic::kInput2Enable | ic::kPciEnable, true, false, false},  // event not enabled
        {ic::kInput2Enable | ic::kPciEnable, false, true, true},
        {ic::kInput1Enable | ic::kPciEnable, false, true, false},  // end of cycle not enabled
        {ic::kInput1Enable | ic::kInput2Enable | ic::kPciEnable, false, false, false},
        {0xE59, true, true, true},
    };
    for (const Case& c : cases) {
        // A new board for each row, because a latched end of cycle would otherwise carry over into
        // the next one.
        auto board = Board::create();
        sim::Plx& plx = board->plx();
        plx.mmio_write(reg::kIntcsr, 4, c.intcsr & ~ic::kInput2Clear);
        plx.set_event_line(c.event);
        if (c.eoc)
            plx.pulse_end_of_cycle();
        EXPECT_EQ(plx.irq_active(), c.active)
            << std::hex << "INTCSR " << c.intcsr << " event " << c.event << " eoc " << c.eoc;
        const uint32_t status = plx.mmio_read(reg::kIntcsr, 4) & (ic::kInput1Status | ic::kInput2Status);
        // The status bits show the inputs whether or not they are enabled. In the second row the
        // output is off, yet kInput1Status is set.
        EXPECT_EQ(status, (c.event ? ic::kInput1Status : 0u) | (c.eoc ? ic::kInput2Status : 0u));
    }
}

TEST(PlxInterrupt, EndOfCycleLatchHoldsUntilBit11AndBit6FollowsEveryWrite)
{
    auto board = Board::create();
    sim::Plx& plx = board->plx();
    plx.mmio_write(reg::kIntcsr, 4, 0xE59);
    // 0xE59 without 0x400 and 0x800 leaves 0x259.
    EXPECT_EQ(plx.mmio_read(reg::kIntcsr, 4), 0x259u) << "bits 10 and 11 act on write and read 0";
    EXPECT_EQ(plx.last_write(reg::kIntcsr), 0xE59u);
    EXPECT_FALSE(plx.irq_active());

    plx.pulse_end_of_cycle();
    EXPECT_TRUE(plx.irq_active());
    // status bits are read only: writing the value back without bit 6 drops the output only
    const uint32_t seen = plx.mmio_read(reg::kIntcsr, 4);
    // 0x259 plus the latched end-of-cycle status, 0x20.
    EXPECT_EQ(seen, 0x279u);
    plx.mmio_write(reg::kIntcsr, 4, seen & ~ic::kPciEnable);
    EXPECT_FALSE(plx.irq_active());
    EXPECT_TRUE(plx.end_of_cycle_latched());
    // The write brings back the PCI enable alone. No new pulse is needed, as the latch never went
    // away.
    plx.mmio_write(reg::kIntcsr, 4, seen);
    EXPECT_TRUE(plx.irq_active()) << "the latch still holds";
    // seen still carries the PCI enable, so the output falls because the latch is cleared, and it
    // stays enabled for the event line below.
    plx.mmio_write(reg::kIntcsr, 4, seen | ic::kInput2Clear);
    EXPECT_FALSE(plx.end_of_cycle_latched());
    EXPECT_FALSE(plx.irq_active());

    // the event line is a level
    plx.set_event_line(true);
    EXPECT_TRUE(plx.irq_active());
    // Unlike the end of cycle, the event needs no clear: the output falls together with the line.
    plx.set_event_line(false);
    EXPECT_FALSE(plx.irq_active());
}

TEST(PlxInterrupt, ChipEventFifoDrivesInput1)
{
    auto board = Board::create();
    sim::Plx& plx = board->plx();
    plx.mmio_write(reg::kIntcsr, 4, 0xE59);
    board->chip().post_event(0x0100, 7);
    EXPECT_TRUE(plx.event_line());
    EXPECT_NE(plx.mmio_read(reg::kIntcsr, 4) & ic::kInput1Status, 0u);
    EXPECT_TRUE(plx.irq_active());
    // the FULLFIP reset empties the chip's FIFO, and the line follows
    const uint32_t c = plx.mmio_read(reg::kCntrl, 4);
    plx.mmio_write(reg::kCntrl, 4, c | sim::cntrl::kReset);
    plx.mmio_write(reg::kCntrl, 4, c);
    EXPECT_FALSE(plx.event_line());
    EXPECT_FALSE(plx.irq_active());
}

// Atomic because the handler may run outside the test's own thread. The counts are never set back,
// so the test below checks running totals.
std::atomic<int> g_board_irqs{0};
std::atomic<int> g_other_irqs{0};

// A handler in the driver's manner: the board's interrupt when a status bit
// is set, then the output goes off until re-enabled.
const struct sigevent* board_handler(void* area, int)
{
    // Static because its address is returned and used after the handler has ended.
    static struct sigevent event;
    sim::Plx* plx = static_cast<sim::Plx*>(area);
    const uint32_t v = plx->mmio_read(reg::kIntcsr, 4);
    // On a shared line the status has to be read first. Returning no event leaves a thread in
    // InterruptWait() asleep.
    if (!(v & (ic::kInput1Status | ic::kInput2Status))) {
        ++g_other_irqs;
        return nullptr;
    }
    // The event line is a level that the handler cannot clear, so turning the output off is what
    // lets the interrupt line fall.
    plx->mmio_write(reg::kIntcsr, 4, v & ~ic::kPciEnable);
    // The latch would raise the output again at the next enable. The PCI enable must be masked
    // here too, since v was read before it went off and each write sets it anew.
    if (v & ic::kInput2Status)
        plx->mmio_write(reg::kIntcsr, 4, (v & ~ic::kPciEnable) | ic::kInput2Clear);
    ++g_board_irqs;
    SIGEV_INTR_INIT(&event);
    return &event;
}

TEST(PlxInterrupt, OutputDrivesThePlatformLine)
{
    sim::BoardConfig config;
    config.irq_line = 3;
    auto board = Board::create(config);
    sim::Plx& plx = board->plx();
    // The thread needs I/O privileges before it may attach an interrupt handler.
    ASSERT_EQ(ThreadCtl(_NTO_TCTL_IO, nullptr), 0);
    const int id = InterruptAttach(3, board_handler, &plx, 0, 0);
    ASSERT_GE(id, 0);
    // Ten seconds in nanoseconds. The ull suffix keeps the product in 64 bits, as 10^10 does not
    // fit in 32.
    const uint64_t timeout = 10ull * 1000 * 1000 * 1000;

    plx.mmio_write(reg::kIntcsr, 4, 0xE59);
    plx.pulse_end_of_cycle();
    ASSERT_EQ(InterruptWait(0, &timeout), 0);
    EXPECT_EQ(g_board_irqs.load(), 1);
    EXPECT_FALSE(plx.irq_active()) << "the handler's write dropped the line";

    // a foreign device on the same line is not the board's
    board->set_foreign_irq(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The handler returns no event for a foreign interrupt, so InterruptWait() would not wake; the
    // counter is polled instead.
    while (g_other_irqs.load() == 0 && std::chrono::steady_clock::now() < deadline)
        sched_yield();
    board->set_foreign_irq(false);
    EXPECT_GT(g_other_irqs.load(), 0);
    EXPECT_EQ(g_board_irqs.load(), 1);

    // the event line waits for the PCI enable
    plx.set_event_line(true);
    EXPECT_FALSE(plx.irq_active());
    // The handler left the PCI enable off. The line is already high, so this write raises the
    // output at once.
    plx.mmio_write(reg::kIntcsr, 4, plx.mmio_read(reg::kIntcsr, 4) | ic::kPciEnable);
    ASSERT_EQ(InterruptWait(0, &timeout), 0);
    EXPECT_EQ(g_board_irqs.load(), 2);
    // The handler holds a pointer to plx, so it must be detached before the board is destroyed at
    // the end of the test.
    InterruptDetach(id);
}

}  // namespace
