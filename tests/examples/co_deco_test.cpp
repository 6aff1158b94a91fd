// test_varnex_co_deco run as a user runs it: its argument checks, whole
// cycles on a simulated board, a failure injected into one cycle, a key
// between cycles; and twenty cycles in-process leaving nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "co_deco.h"
#include "example_run.h"
#include "startup.h"
#include "support/sim_control.h"
#include "support/temp_dir.h"

namespace {

using fiptest::count_entries;
using fiptest::driver_descriptors;
using fiptest::driver_descriptors_settled;
using fiptest::ends_with;
using fiptest::run_program;

// Runs test_varnex_co_deco as a separate process against a simulated board and checks its exit
// status and printed text; the last test calls co_deco inside the test process instead, so that it
// can count its own descriptors and threads. The fixture brings up the driver process, then a
// control channel to the same board, through which the tests read counters, alter the board or
// inject a fault. SetUp resets those counters, so the counts asserted belong to the test's own
// run. Descriptor counts are taken before a run and compared after it.
const char kProgram[] = "test_varnex_co_deco";

// Expected after the board listing when arguments are missing or a word is too long to hold; a
// value that is merely out of range gets a line of its own instead.
const std::string kUsage =
    "This application must have this form: test_varnex_co_deco.exe 'device_type' 'device_index' 'loop_number' \n"
    "'device_type': 1: PCI_PCIE_TYPE - 2: USB_TYPE\n"
    "'device_index': 0 to 255\n"
    "'loop_number': 1 to 255\n";

// Closing text of a run that passed the given number of its loops. The progress text starts with
// the same title line, so the tests look for this one at the end of the output.
std::string summary(int passed, int loops)
{
    return "FIP CONNECTION / DISCONNECTION\n  -> Test Passed: " + std::to_string(passed) + " / " +
        std::to_string(loops) + "\n";
}

class CoDeco : public ::testing::Test {
protected:
    // The control channel's own connection is open before any count is taken.
    void SetUp() override { sim.ok("fipcode reset_counters"); }

    // Declared before sim, whose initialiser asks it for the board directory; members are built in
    // this order and destroyed in reverse, so the channel goes before the driver.
    fiptest::DriverProcess driver;
    fiptest::SimControl sim{driver.board_dir()};
};

// One command line and the text expected after the board listing.
struct ArgumentCase {
    std::vector<std::string> args;
    std::string tail;
};

TEST_F(CoDeco, ArgumentChecksPrintTheirLineAndExitWithOne)
{
    const std::string too_long(examples::kNumberWordSize, '1');
    // Numbers are reduced modulo 256 before they are checked: type 258 is searched as 2, and loop
    // counts 256 and -256 both become 0 and are refused. Type 0, also what "abc" gives, passes the
    // type check and fails only in the board search, while 3 is invalid. With both type and loop
    // count wrong, the type is reported. A fourth argument is ignored, and a word of
    // kNumberWordSize characters brings the usage text whatever its value.
    const ArgumentCase cases[] = {
        {{}, kUsage},
        {{"1", "1"}, kUsage},
        {{"3", "1", "1"}, "Invalid 'device_type' parameter.\n"},
        {{"258", "1", "1"}, "No device was found with device_type (2) and device_index (1).\n"},
        {{"0", "1", "1"}, "No device was found with device_type (0) and device_index (1).\n"},
        {{"abc", "1", "1"}, "No device was found with device_type (0) and device_index (1).\n"},
        {{"1", "2", "1"}, "No device was found with device_type (1) and device_index (2).\n"},
        {{"1", "1", "0"}, "Invalid 'loop_number' parameter.\n"},
        {{"1", "1", "256"}, "Invalid 'loop_number' parameter.\n"},
        {{"3", "1", "0"}, "Invalid 'device_type' parameter.\n"},
        {{too_long, "1", "1"}, kUsage},
        {{"1", std::string(100000, '1'), "1"}, kUsage},
        {{"1", "1", "-256", "extra"}, "Invalid 'loop_number' parameter.\n"},
        {{"1", "1", "1" + std::string(examples::kNumberWordSize - 1, '0')}, kUsage},
    };
    for (const ArgumentCase& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += "[" + a + "]";
        const fiptest::ProgramResult r = run_program(kProgram, c.args, fiptest::station_environment(driver));
        EXPECT_EQ(r.status, 1) << joined;
        // The whole output is compared, so the listing has to come first even when no argument is
        // given.
        EXPECT_EQ(r.output, fiptest::default_board_listing() + c.tail) << joined;
    }
}

TEST_F(CoDeco, WithoutBoardNothingIsListedOrFound)
{
    // An existing but empty directory stands as the device root, so the search runs normally and
    // finds nothing.
    fiptest::TempDir empty_root("codeco-noboard");
    const fiptest::ProgramResult r =
        run_program(kProgram, {"1", "1", "1"}, fiptest::station_environment(empty_root.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, fiptest::no_board_found(empty_root.path()));
}

TEST_F(CoDeco, BoardOfUnknownSpeedIsRefused)
{
    // Changes the speed the board reports to 4, for which the listing has no name; the program
    // still lists the board before it refuses it.
    sim.ok("eeprom poke 88 0x0400");
    const fiptest::ProgramResult r = run_program(kProgram, {"1", "1", "1"}, fiptest::station_environment(driver));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("   fip_speed       : UNKNOWN_SPEED \n"), std::string::npos) << r.output;
    EXPECT_TRUE(ends_with(r.output, "Unknown device_speed (4) for device_type (1) and device_index (1).\n"))
        << r.output;
}

TEST_F(CoDeco, OneLoopPassesEveryStepInOrder)
{
    const size_t descriptors = driver_descriptors(driver);
    // The index is kept modulo 256: 257 is board 1.
    const fiptest::ProgramResult r = run_program(kProgram, {"1", "257", "1"}, fiptest::station_environment(driver));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(ends_with(r.output, summary(1, 1))) << r.output;
    // Each search starts where the previous one matched, so the banner, the progress line and the
    // seven steps must appear in this order, not merely be present.
    size_t at = r.output.find("/*                    CONNECTION / DECONNECTION TEST                         */\n");
    ASSERT_NE(at, std::string::npos) << r.output;
    at = r.output.find("FIP CONNECTION / DISCONNECTION\n  -> 1 / 1 : In Progress...\n", at);
    ASSERT_NE(at, std::string::npos) << r.output;
    for (const char* step : {"varnex_device_open", "varnex_init_network", "varnex_start_network", "varnex_start_ba",
                             "varnex_stop_ba", "varnex_stop_network", "varnex_device_close"}) {
        at = r.output.find(std::string("***************************************************** ") + step + "\n", at);
        ASSERT_NE(at, std::string::npos) << step << "\n" << r.output;
    }
    // From the last step on there is no further progress line: one loop was asked for and one was
    // run.
    EXPECT_EQ(r.output.find("In Progress", at), std::string::npos);
    EXPECT_EQ(sim.ok("fipcode count start_ba"), "1");
    EXPECT_EQ(sim.ok("fipcode count stop_ba"), "1");
    EXPECT_EQ(driver_descriptors_settled(driver, descriptors), descriptors);
}

// Started from another directory than its own, the program finds no
// station file under ../xml/: the summary says so and where to run it.
TEST_F(CoDeco, StationFileOutOfReachIsExplained)
{
    fiptest::TempDir top("codeco-cwd");
    const std::string elsewhere = top.path() + "/bin";  // its ../xml/ does not exist
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    // The relative station path is resolved from this working directory, so ../xml/ leads to a
    // directory under top that was never made.
    fiptest::PtyProcess run(fiptest::example_program(kProgram), {"1", "1", "3"}, elsewhere,
                            fiptest::station_environment(driver));
    ASSERT_EQ(run.wait_exit(20000), 1) << run.output();
    // The first cycle already fails, so the summary shows 0 of 3 and the reason follows it.
    EXPECT_TRUE(ends_with(run.output(),
                          summary(0, 3) +
                              "  -> Error 0x30003000 - FipCodeAccess Type - Invalid FIP user configuration.\n"
                              "  -> the station file ../xml/sta0_worldfip_1M.xml does not open from " +
                              elsewhere +
                              " (No such file or directory): run the program from build/examples/bin, beside the "
                              "station files in build/examples/xml.\n"))
        << run.output();
}

TEST_F(CoDeco, FailureInjectedInTheThirdCycleStopsWithTwoPassed)
{
    const size_t descriptors = driver_descriptors(driver);
    fiptest::PtyProcess run(fiptest::example_program(kProgram), {"1", "1", "5"}, fiptest::examples_bin(),
                            fiptest::station_environment(driver));
    // The bus arbitrator of cycle 2 has started: the next start fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 5 ms for at most 20 s. The fault must be set after the second start and before
    // the third, or the summary would not show two passed cycles.
    while (sim.ok("fipcode count start_ba") != "2" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim.ok("fipcode fault status start_ba 0x8D");
    ASSERT_EQ(run.wait_exit(20000), 1) << run.output();
    const std::string out = run.output();
    EXPECT_TRUE(
        ends_with(out, summary(2, 5) + "  -> Error 0x6000000d - FipCode Type - Error on BA operating mode command.\n"))
        << out;
    // Cycle 3 was announced before it failed, and cycle 4 never was.
    EXPECT_NE(out.find("  -> 3 / 5 : In Progress..."), std::string::npos);
    EXPECT_EQ(out.find("  -> 4 / 5"), std::string::npos);
    // The session of cycle 3 was stopped and closed after the summary.
    EXPECT_EQ(sim.ok("fipcode count stop_ba"), "2");
    EXPECT_EQ(driver_descriptors_settled(driver, descriptors), descriptors);
}

TEST_F(CoDeco, KeyDuringACycleEndsAfterIt)
{
    fiptest::PtyProcess run(fiptest::example_program(kProgram), {"1", "1", "5"}, fiptest::examples_bin(),
                            fiptest::station_environment(driver));
    // Waits until the first cycle is under way, so that the key arrives in the middle of it.
    ASSERT_TRUE(run.wait_for("varnex_start_ba\n", 20000)) << run.output();
    // The running cycle is completed and counted, which gives 1 of 5, and stopping by key is a
    // normal end with status 0.
    run.send("x\n");
    ASSERT_EQ(run.wait_exit(20000), 0) << run.output();
    const std::string out = run.output();
    EXPECT_TRUE(ends_with(out, summary(1, 5))) << out;
    EXPECT_EQ(out.find("  -> 2 / 5"), std::string::npos) << out;
}

// Twenty whole cycles in this process: no descriptor and no thread is left.
TEST_F(CoDeco, TwentyLoopsLeaveNoDescriptorOrThread)
{
    driver.export_env();
    // An empty pipe replaces standard input, so no stray key can end the loops early. Its write
    // end stays open until the run is over, since closing it would make the input ready with end
    // of file.
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    const int saved_stdin = dup(STDIN_FILENO);
    dup2(keys[0], STDIN_FILENO);
    ::setenv("TERM", "dumb", 1);
    const std::string conf = std::string(VARNEX_SOURCE_DIR) + "/examples/xml/sta0_worldfip_1M.xml";

    // Taken after the pipe and the saved input are open, so those descriptors are in both counts.
    // The output capture begins later and ends before the recount, so it adds nothing.
    const size_t descriptors = count_entries("/proc/self/fd");
    const size_t threads = count_entries("/proc/self/task");
    testing::internal::CaptureStdout();
    const int status = co_deco(PCI_PCIE_TYPE, 1, 20, conf.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_entries("/proc/self/fd"), descriptors);
    EXPECT_EQ(count_entries("/proc/self/task"), threads);

    // Standard input is put back before the remaining checks; the two count checks above are
    // non-fatal, so this point is reached even when they fail.
    dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    ::close(keys[0]);
    ::close(keys[1]);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(ends_with(out, summary(20, 20))) << out;
    // One start for each loop, counted from the reset in SetUp.
    EXPECT_EQ(sim.ok("fipcode count start_ba"), "20");
}

}  // namespace
