// The error path of the station routines, in-process: what each failure
// prints, what is called after it, and the exit status it leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "example_run.h"
#include "startup.h"
#include "support/driver_process.h"
#include "support/sim_control.h"
#include "support/temp_dir.h"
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

// A station file that is not read: the initialisation's failure, a line on
// why (a file that does not open from the working directory, or one the
// reader does not take), then the stop of a network never loaded; the
// close succeeds.
TEST(StationPath, RefusedStationFileIsExplainedThenStopsAndCloses)
{
    fiptest::DriverProcess driver;
    driver.export_env();
    fiptest::TempDir dir("station-file");
    // A typo: an end tag that does not match its start.
    const std::string broken = dir.write("broken.xml", "<?xml version=\"1.0\"?>\n<Station></Statoin>\n");
    char cwd[4096] = "";
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        std::string path;
        std::string why;
    };
    const Case cases[] = {
        {"../xml/sta1_worldfip_1M.xml",
         "the station file ../xml/sta1_worldfip_1M.xml does not open from " + std::string(cwd) +
             " (No such file or directory): run the program from build/examples/bin, beside the station files in "
             "build/examples/xml.\n"},
        {broken,
         "the station file " + broken + " holds no configuration that the reader takes: look for a typo in it.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        examples::StationPath path(1);
        testing::internal::CaptureStdout();
        VARNEX_SESSION* session = path.start(PCI_PCIE_TYPE, 1, c.path.c_str(), nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(session, nullptr);
        EXPECT_EQ(path.exit_status(), 1);
        EXPECT_EQ(out, kStation1Banner + line(1, 0x30003000) + "STATION 1 - " + c.why + line(1, 0x30004009));
    }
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
