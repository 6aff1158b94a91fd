// varnex_irq on one station, run as a user runs it: a message that the chip
// refuses ends station 0 through the error path.
#include <gtest/gtest.h>

#include <string>

#include "example_run.h"
#include "support/sim_control.h"
#include "varnex.h"

namespace {

TEST(RefusedMessage, RefusedMessageEndsStationZeroThroughTheErrorPath)
{
    fiptest::DriverProcess driver;
    fiptest::SimControl sim(driver.board_dir());
    sim.ok("fipcode fault status w_msg 0x89");
    sim.ok("fipcode reset_counters");
    fiptest::PtyProcess run(fiptest::example_program("varnex_irq"), {"1", "1", "0", "1"}, fiptest::examples_bin(),
                            fiptest::station_environment(driver));
    // The first message goes out 10 seconds after the start.
    ASSERT_EQ(run.wait_exit(30000), 1) << run.output();
    const std::string out = run.output();
    EXPECT_TRUE(fiptest::ends_with(out, "\nSTATION 0 - " + std::string(varnex_get_error_str(0x60000009)) + "\n"))
        << out;
    EXPECT_EQ(sim.ok("fipcode count w_msg"), "1");
    // No aperiodic request after the refused message, and the bus arbitrator
    // is left running into the network stop.
    EXPECT_EQ(sim.ok("fipcode count send_aper"), "0");
    EXPECT_EQ(sim.ok("fipcode count stop_ba"), "0");
    EXPECT_EQ(sim.ok("fipcode peek 0x2001"), "0x0000");
}

}  // namespace
