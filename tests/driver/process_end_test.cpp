// What a fip-resmgr process leaves when it ends: its device path and its
// board's control socket go with it, whatever ending it can catch; after
// SIGKILL they stay behind and the next driver replaces them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devctl.h"
#include "support/child_environment.h"
#include "support/driver_process.h"
#include "support/sim_control.h"
#include "support/temp_dir.h"

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string control_socket(const fiptest::DriverProcess& driver)
{
    return driver.board_dir() + "/control";
}

// Opens and closes the device of the driver, which must be serving.
void expect_serving(const fiptest::DriverProcess& driver)
{
    driver.export_env();
    const int fd = dev_open("/dev/fip", O_RDWR);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0)
        dev_close(fd);
}

// Starts fip-resmgr on the device root and board directory with its output
// thrown away; -1 when it cannot be started.
pid_t spawn_driver(const std::string& device_root, const std::string& board_dir)
{
    std::vector<std::string> args = {FIP_RESMGR_PATH};
    std::vector<std::string> env =
        fiptest::child_environment({{"FIP_DEVICE_ROOT", device_root}, {"FIP_SIM_BOARD", board_dir}});
    std::vector<char*> argv = fiptest::exec_pointers(args);
    std::vector<char*> envp = fiptest::exec_pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : -1;
}

class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, LeavesNeitherThePathNorTheControlSocket)
{
    fiptest::DriverProcess driver;
    ASSERT_TRUE(exists(driver.device_socket()));
    ASSERT_TRUE(exists(control_socket(driver)));
    expect_serving(driver);

    const int status = driver.end_with(GetParam());
    // Ended by the signal itself, as without the clean-up.
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), GetParam());
    EXPECT_FALSE(exists(driver.device_socket()));
    EXPECT_FALSE(exists(control_socket(driver)));
    EXPECT_TRUE(exists(driver.board_dir() + "/board.conf"));
}

INSTANTIATE_TEST_SUITE_P(ProcessEnd, EndingSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

TEST(ProcessEnd, StaleFilesOfAKilledDriverAreReplacedByTheNextOne)
{
    fiptest::DriverProcess driver;
    driver.kill_hard();
    EXPECT_TRUE(exists(driver.device_socket()));
    EXPECT_TRUE(exists(control_socket(driver)));

    driver.start();
    expect_serving(driver);
    driver.stop();
    EXPECT_FALSE(exists(driver.device_socket()));
    EXPECT_FALSE(exists(control_socket(driver)));
}

// A second driver on a path that a live one serves ends with status 1 (the
// exit path): it removes its own board's control socket and leaves the first
// driver's path alone. Started on the first one's board directory, it leaves
// that board's control channel alone too.
TEST(ProcessEnd, ExitRemovesOnlyWhatTheProcessMade)
{
    for (const bool same_board : {false, true}) {
        SCOPED_TRACE(same_board ? "on the first driver's board directory" : "on a board directory of its own");
        fiptest::DriverProcess first;
        fiptest::TempDir second_board("fipdrv-second");
        second_board.write("board.conf", "kind=default\n");
        const std::string board_dir = same_board ? first.board_dir() : second_board.path();

        const pid_t pid = spawn_driver(first.device_root(), board_dir);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        if (!same_board) {
            EXPECT_FALSE(exists(second_board.path() + "/control"));
        }
        EXPECT_TRUE(exists(control_socket(first)));
        fiptest::SimControl control(first.board_dir());
        control.ok("intcsr");  // the first board's channel answers
        expect_serving(first);
    }
}

// Drivers started at once on the files a killed one left: one of them takes
// the device path and serves it, and every other one finds it served and
// ends with status 1. Before, one could take the other's new socket for the
// stale one, remove it and go on serving a path of its own while the first
// kept running, unreachable.
TEST(ProcessEnd, DriversStartedAtOnceOnStaleFilesLeaveOneServing)
{
    constexpr int kRounds = 5;
    constexpr int kDrivers = 6;
    fiptest::DriverProcess stale;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        stale.kill_hard();
        ASSERT_TRUE(exists(stale.device_socket()));
        std::vector<pid_t> pids;
        for (int k = 0; k < kDrivers; ++k) {
            const pid_t pid = spawn_driver(stale.device_root(), stale.board_dir());
            ASSERT_GT(pid, 0);
            pids.push_back(pid);
        }
        // The losers end on their own; the one left serving is ended by SIGTERM.
        int ended = 0;
        for (int tries = 0; ended < kDrivers - 1 && tries < 1000; ++tries) {
            for (pid_t& pid : pids) {
                int status = 0;
                if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
                    pid = 0;
                    ++ended;
                }
            }
            ::usleep(10'000);
        }
        EXPECT_EQ(ended, kDrivers - 1);
        expect_serving(stale);
        // The board's control channel is the one left serving's only when it
        // won that too (a driver goes on without one); a socket there answers.
        if (exists(control_socket(stale))) {
            fiptest::SimControl control(stale.board_dir());
            control.ok("intcsr");
        }
        for (pid_t pid : pids) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
        stale.start();
    }
}

}  // namespace
