// The error path of the station routines, in-process: what each failure
// prints, what is called after it, and the exit status it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "example_run.h"
#include "startup.h"
#include "support/driver_process.h"
#include "support/sim_control.h"
#include "varnex.h"

namespace {

const std::string kStation0Banner = "/*****************************************************************************/\n"
                                    "/*                          STATION 0 TEST                                   */\n"
                                    "/*****************************************************************************/\n";
const std::string kStation1Banner = "/*****************************************************************************/\n"
                                    "/*                          STATION 1 TEST                                   */\n"
                                    "/*****************************************************************************/\n";

std::string line(int station, uint32_t status)
{
    return "STATION " + std::to_string(station) + " - " + varnex_get_error_str(status) + "\n";
}

// A failed open prints its code, then closes the null handle (whose failure
// is printed too); the network of a session that never was is not stopped.
TEST(StationPath, FailedOpenClosesTheNullHandleOnly)
{
    examples::StationPath path(0);
    testing::internal::CaptureStdout();
    VARNEX_SESSION* session = path.start(PCI_PCIE_TYPE, 2, "../xml/sta0_worldfip_1M.xml", nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(path.exit_status(), 1);
    EXPECT_EQ(out, kStation0Banner + line(0, 0x30000002) + line(0, 0x30004009));
}

TEST(StationPath, FailedInitialisationStopsAndClosesEachFailurePrinted)
{
    fiptest::DriverProcess driver;
    driver.export_env();
    examples::StationPath path(1);
    testing::internal::CaptureStdout();
    VARNEX_SESSION* session = path.start(PCI_PCIE_TYPE, 1, "/nonexistent/station.xml", nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(path.exit_status(), 1);
    // The initialisation's own failure, then the stop of a network never
    // loaded; the close succeeds.
    const std::string stop = line(1, 0x30004009);
    ASSERT_EQ(out.rfind(kStation1Banner, 0), 0u) << out;
    ASSERT_TRUE(fiptest::ends_with(out, stop)) << out;
    const std::string init = out.substr(kStation1Banner.size(), out.size() - kStation1Banner.size() - stop.size());
    EXPECT_EQ(init.rfind("STATION 1 - Error 0x", 0), 0u) << out;
    EXPECT_EQ(std::count(init.begin(), init.end(), '\n'), 1) << out;
}

TEST(StationPath, FailedBusArbitratorStopGoesOnWithTheOtherTwo)
{
    fiptest::DriverProcess driver;
    driver.export_env();
    fiptest::SimControl sim(driver.board_dir());
    const std::string conf = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_worldfip_1M.xml";
    examples::StationPath path(0);
    testing::internal::CaptureStdout();
    VARNEX_SESSION* session = path.start(PCI_PCIE_TYPE, 1, conf.c_str(), nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(path.exit_status(), 0);
    sim.ok("fipcode fault status stop_ba 0x8D");
    testing::internal::CaptureStdout();
    EXPECT_EQ(path.finish(session), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, line(0, 0x6000000D));
    // Network stopped (the image is gone) and device closed.
    EXPECT_EQ(sim.ok("fipcode peek 0x2001"), "0x0000");
}

}  // namespace
