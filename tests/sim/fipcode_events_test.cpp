// The FIPCODE chip's event FIFO and its event line into the PLX bridge.
#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/fipcode_chip.h"

namespace {

TEST(FipCodeEvents, LineFollowsTheFifoAndAResetEmptiesIt)
{
    auto board = sim::Board::create();
    sim::Plx& plx = board->plx();
    sim::FipCodeChip& chip = board->chip();
    EXPECT_FALSE(plx.event_line());
    chip.post_event(0x0100, 0x000B);
    chip.post_event(0x0240, 0x0003);
    EXPECT_TRUE(plx.event_line());
    EXPECT_EQ(chip.pending_events(), 2u);
    // peek() shows the same line as a status bit in INTCSR: one level for any number of waiting
    // events.
    EXPECT_NE(plx.peek(sim::plx_reg::kIntcsr) & sim::intcsr::kInput1Status, 0u);
    chip.board_reset();
    EXPECT_EQ(chip.pending_events(), 0u);
    EXPECT_FALSE(plx.event_line());
    EXPECT_EQ(plx.peek(sim::plx_reg::kIntcsr) & sim::intcsr::kInput1Status, 0u);
}

TEST(FipCodeEvents, AFullFifoLosesTheNewEventsAndCountsThem)
{
    // A chip without a board is enough, since only its own counters are checked.
    sim::FipCodeChip chip;
    // Nothing is read in between, so the FIFO is full after kEventFifoDepth posts and the last six
    // find no room.
    for (size_t i = 0; i < sim::FipCodeChip::kEventFifoDepth + 6; ++i)
        chip.post_event(0x0100, static_cast<uint16_t>(i));
    EXPECT_EQ(chip.pending_events(), sim::FipCodeChip::kEventFifoDepth);
    EXPECT_EQ(chip.lost_events(), 6u);
}

}  // namespace
