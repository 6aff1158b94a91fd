// What a fip-resmgr process leaves when it ends: its device path and its
// board's control socket go with it, whatever ending it can catch; after
// SIGKILL they stay behind and the next driver replaces them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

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

        std::vector<std::string> args = {FIP_RESMGR_PATH};
        std::vector<std::string> env =
            fiptest::child_environment({{"FIP_DEVICE_ROOT", first.device_root()}, {"FIP_SIM_BOARD", board_dir}});
        std::vector<char*> argv = fiptest::exec_pointers(args);
        std::vector<char*> envp = fiptest::exec_pointers(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(err, 0) << std::strerror(err);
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

}  // namespace
