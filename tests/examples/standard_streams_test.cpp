// The example programs started as scripts and services start them: standard
// descriptors closed, a terminal in another mode, a terminal that hangs up,
// a program ended by a signal. Each ends as its station routine says, leaves
// the terminal in the mode it found, and leaves the driver as it found it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "example_run.h"
#include "support/segment_stations.h"
#include "support/sim_control.h"
#include "support/temp_dir.h"

namespace {

using fiptest::driver_descriptors;
using fiptest::driver_descriptors_settled;

// Exit status of pid, 128 + n when signal n ended it; -1 once timeout_ms
// have passed (the program is killed then).
int wait_status(pid_t pid, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Starts an example program from its directory with standard input and
// output on the given descriptors (-1: closed) and standard error into
// err_path.
pid_t start_program(const std::string& name, const std::vector<std::string>& args, const fiptest::Environment& env,
                    int input, int output, const std::string& err_path)
{
    std::vector<std::string> argv_strings{fiptest::example_program(name)};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = fiptest::child_environment(env);
    std::vector<char*> argv = fiptest::exec_pointers(argv_strings);
    std::vector<char*> envp = fiptest::exec_pointers(env_strings);
    const std::string dir = fiptest::examples_bin();
    // The child calls only system calls between the fork and the exec.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0 || ::chdir(dir.c_str()) != 0)
        ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process ignores
    const int wanted[2] = {input, output};
    for (int fd = 0; fd < 2; ++fd)
        if (wanted[fd] < 0 ? ::close(fd) != 0 && errno != EBADF : ::dup2(wanted[fd], fd) < 0)
            ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

std::string descriptor_target(pid_t pid, int fd)
{
    char target[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? "" : std::string(target, size_t(n));
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class StandardStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.ok("fipcode reset_counters");
        descriptors = driver_descriptors(driver);
    }

    fiptest::DriverProcess driver;
    fiptest::SimControl sim{driver.board_dir()};
    size_t descriptors = 0;
    fiptest::TempDir dir{"standard-streams"};
};

// Without standard output the printed text is lost, and no more: it does not
// go into the driver connection that would take the free number. The cycles
// all pass.
TEST_F(StandardStreams, CyclesWithoutInputOrOutputAllPass)
{
    const std::string err = dir.path() + "/err";
    const pid_t pid =
        start_program("test_varnex_co_deco", {"1", "1", "3"}, fiptest::station_environment(driver), -1, -1, err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_status(pid, 60000), 0) << read_file(err);
    EXPECT_EQ(sim.ok("fipcode count start_ba"), "3");
    EXPECT_EQ(sim.ok("fipcode count stop_ba"), "3");
    EXPECT_EQ(driver_descriptors_settled(driver, descriptors), descriptors);
}

// A station without keyboard or screen runs on (no key can come) with its
// connection on a descriptor of its own: the key poll does not watch the
// library's descriptors. A signal ends it, and the driver lets its
// connection go.
TEST_F(StandardStreams, StationWithoutInputOrOutputRunsUntilASignal)
{
    const std::string err = dir.path() + "/err";
    const pid_t pid =
        start_program("varnex_irq", {"1", "1", "0", "1"}, fiptest::station_environment(driver), -1, -1, err);
    ASSERT_GT(pid, 0);
    const bool started = fiptest::wait_until(20000, [&] { return sim.ok("fipcode count start_ba") == "1"; });
    // Some statistics and medium prints, enough to fill an output buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int ended = 0;
    const bool running = waitpid(pid, &ended, WNOHANG) == 0;
    std::vector<std::string> targets;
    for (int fd = 0; fd <= 2; ++fd)
        targets.push_back(descriptor_target(pid, fd));
    if (running)
        ::kill(pid, SIGTERM);
    const int status = running ? wait_status(pid, 20000) : -1;
    ASSERT_TRUE(started) << read_file(err);
    ASSERT_TRUE(running) << "wait status " << ended << "\n" << read_file(err);
    EXPECT_EQ(status, 128 + SIGTERM);
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(targets[size_t(fd)].find("socket:"), std::string::npos) << fd << " " << targets[size_t(fd)];
        EXPECT_EQ(targets[size_t(fd)].find("eventfd"), std::string::npos) << fd << " " << targets[size_t(fd)];
    }
    EXPECT_EQ(sim.ok("fipcode count stop_ba"), "0");  // a signal ends it where it is
    EXPECT_EQ(driver_descriptors_settled(driver, descriptors), descriptors);
}

// Output that cannot be written: a full device loses it and the station
// goes on until its key; a pipe without reader ends the program (SIGPIPE)
// where it is. The driver lets the connection go either way.
TEST_F(StandardStreams, OutputThatFailsLosesItOrEndsTheProgram)
{
    struct Case {
        const char* what;
        bool full_device;
        int status;
        const char* stopped;  // bus arbitrator stops counted by the board
    } const cases[] = {
        {"/dev/full", true, 0, "1"},
        {"a pipe without reader", false, 128 + SIGPIPE, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim.ok("fipcode reset_counters");
        int keys[2];
        int screen[2];
        ASSERT_EQ(::pipe(keys), 0);
        ASSERT_EQ(::pipe(screen), 0);
        ::close(screen[0]);
        const int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        const std::string err = dir.path() + "/err";
        const pid_t pid = start_program("varnex_irq", {"1", "1", "0", "1"}, fiptest::station_environment(driver),
                                        keys[0], c.full_device ? full : screen[1], err);
        ::close(screen[1]);
        ::close(full);
        ASSERT_GT(pid, 0);
        // Running: enough statistics to fill an output buffer.
        fiptest::wait_until(20000, [&] { return sim.ok("fipcode count start_ba") == "1"; });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // The read end stays open here: a key for a program that has ended
        // goes nowhere.
        EXPECT_EQ(::write(keys[1], "x\n", 2), 2);
        EXPECT_EQ(wait_status(pid, 20000), c.status) << read_file(err);
        ::close(keys[0]);
        ::close(keys[1]);
        EXPECT_EQ(sim.ok("fipcode count stop_ba"), c.stopped);
        EXPECT_EQ(driver_descriptors_settled(driver, descriptors), descriptors);
    }
}

// The children of a process (its first thread's).
pid_t first_child(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    return in >> child ? child : -1;
}

// A program run by a shell on the terminal, between two readings of the
// terminal's mode; the shell sets the mode first.
const char kBetweenModes[] = "stty -icanon min 1 time 0; echo \"mode $(stty -g)\"; \"$@\"; s=$?; echo; echo \"status $s\"; "
                             "echo \"mode $(stty -g)\"";

std::vector<std::string> lines_starting(const std::string& out, const std::string& head)
{
    std::vector<std::string> found;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, head.size(), head) == 0)
            found.push_back(line.substr(head.size()));
    return found;
}

// Every way the programs end, on a terminal without canonical input: a
// single key ends a station (the poll needs no line), a signal, an error
// path. The mode found is the mode left, and the driver has no connection
// left over.
TEST_F(StandardStreams, EveryEndLeavesTheTerminalInTheModeFound)
{
    const std::string file = dir.write("sent.txt", "abc");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* running;  // printed once the program polls; null: it ends by itself
        const char* key;      // typed once running; null: a signal
        int signal_number;
        int status;
    } const cases[] = {
        {"varnex_irq", {"1", "1", "0", "1"}, "FIP_STATISTICS", "x", 0, 0},
        {"varnex_irq", {"1", "1", "1", "1"}, "FIP_STATISTICS", nullptr, SIGINT, 128 + SIGINT},
        {"varnex_irq", {"1", "1", "0", "1"}, "FIP_STATISTICS", nullptr, SIGTERM, 128 + SIGTERM},
        {"varnex_irq", {"1", "1", "0", "1"}, "FIP_STATISTICS", nullptr, SIGHUP, 128 + SIGHUP},
        {"varnex_irq", {"1", "1", "0", "2"}, nullptr, nullptr, 0, 1},
        {"test_varnex_co_deco", {"1", "1", "255"}, "varnex_start_ba\n", "x", 0, 0},
        {"test_varnex_co_deco", {"1", "1", "255"}, "varnex_start_ba\n", nullptr, SIGINT, 128 + SIGINT},
        {"varnex_file_transfer", {"1", "1", "1", "1", dir.path() + "/"}, "STATION 1 TEST", "x", 0, 0},
        // The prompt reads its line; a key once the emission runs ends the poll.
        {"varnex_file_transfer", {"1", "1", "0", "1", file}, "Press a key", "\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.back() + " signal " + std::to_string(c.signal_number));
        std::vector<std::string> args{"-c", kBetweenModes, "sh", fiptest::example_program(c.name)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        fiptest::PtyProcess run("/bin/sh", args, fiptest::examples_bin(), fiptest::station_environment(driver));
        if (c.running) {
            ASSERT_TRUE(run.wait_for(c.running, 20000)) << run.output();
            if (c.key) {
                run.send(c.key);
                if (std::string(c.running) == "Press a key") {
                    ASSERT_TRUE(run.wait_for("|", 20000, run.output().size())) << run.output();
                    run.send("x");
                }
            } else {
                const pid_t program = first_child(run.pid());
                ASSERT_GT(program, 0);
                ::kill(program, c.signal_number);
            }
        }
        ASSERT_EQ(run.wait_exit(60000), 0) << run.output();
        const std::string out = run.output();
        const std::vector<std::string> modes = lines_starting(out, "mode ");
        ASSERT_EQ(modes.size(), 2u) << out;
        EXPECT_EQ(modes[0], modes[1]);
        EXPECT_EQ(lines_starting(out, "status "), std::vector<std::string>{std::to_string(c.status)}) << out;
        EXPECT_EQ(driver_descriptors_settled(driver, descriptors), descriptors);
    }
}

// A terminal whose other end closes: the program dies of the hang-up; with
// the hang-up ignored (nohup) the poll sees the terminal's end as a key and
// the station stops through its end path. Either way the driver lets its
// connection go.
TEST_F(StandardStreams, HungUpTerminalEndsTheStation)
{
    struct Case {
        const char* shell;
        int status;
        const char* stopped;  // bus arbitrator stops counted by the board
    } const cases[] = {
        {"exec \"$@\"", 128 + SIGHUP, "0"},
        {"trap '' HUP; exec \"$@\"", 0, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell);
        sim.ok("fipcode reset_counters");
        std::vector<std::string> argv_strings{"/bin/sh", "-c", c.shell, "sh", fiptest::example_program("varnex_irq"),
                                              "1", "1", "0", "1"};
        std::vector<std::string> env_strings = fiptest::child_environment(fiptest::station_environment(driver));
        std::vector<char*> argv = fiptest::exec_pointers(argv_strings);
        std::vector<char*> envp = fiptest::exec_pointers(env_strings);
        const std::string cwd = fiptest::examples_bin();
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::chdir(cwd.c_str()) != 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // Its output up to the first statistics, then the terminal goes.
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out.find("FIP_STATISTICS") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, size_t(n));
        }
        ::close(master);
        const int status = wait_status(pid, 20000);
        ASSERT_NE(out.find("FIP_STATISTICS"), std::string::npos) << out;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(sim.ok("fipcode count stop_ba"), c.stopped);
        EXPECT_EQ(driver_descriptors_settled(driver, descriptors), descriptors);
    }
}

}  // namespace
