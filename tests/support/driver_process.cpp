/*
 * Runs a driver program as a child process in a temporary directory of its own and ends it again.
 * The constructor writes the board's configuration, spawns the program and returns once its socket
 * accepts a connection. Stopping goes through reap, which signals the child, polls for its end and
 * collects it. The methods share pid_, positive while a child is still to be collected and -1
 * afterwards: start does nothing in the first state, reap nothing in the second.
 */
#include "support/driver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child_environment.h"

namespace fiptest {

namespace {

constexpr int kStartTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kPollMs = 5;

std::string make_temp_root()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char templ[] = "/tmp/fipdrv-XXXXXX";
    if (!mkdtemp(templ))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return templ;
}

// True when a server accepts connections on the socket. The probe's
// connection ends once the server has dropped it (or after a second), so
// that a test counting the driver's descriptors does not count it.
bool socket_accepts(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating null too, so one exactly as long as sun_path is
    // refused.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // Closing the sending side shows the server the end of input. The loop then discards what it
    // sends until recv reports its close or a poll times out.
    if (ok && ::shutdown(fd, SHUT_WR) == 0) {
        constexpr int kDropWaitMs = 1000;
        pollfd dropped{fd, POLLIN, 0};
        char byte = 0;
        while (::poll(&dropped, 1, kDropWaitMs) > 0 && ::recv(fd, &byte, 1, 0) > 0) {
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

DriverProcess::DriverProcess(DriverOptions options)
    : options_(std::move(options))
{
    root_ = make_temp_root();
    board_dir_ = root_ + "/board";
    log_path_ = root_ + "/driver.log";
    // The destructor does not run when the constructor throws, so the child and the directory are
    // cleaned up here.
    try {
        write_board_dir();
        start();
    } catch (...) {
        kill_hard();
        // The error_code form does not report a failed removal by throwing, which would replace
        // the exception being passed on.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        throw;
    }
}

DriverProcess::~DriverProcess()
{
    kill_hard();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void DriverProcess::write_board_dir()
{
    if (options_.board_kind == "none") {
        // A plain file where the board directory should be: the driver finds no board.
        std::ofstream(board_dir_) << "no board\n";
        return;
    }
    std::filesystem::create_directories(board_dir_);
    std::ofstream conf(board_dir_ + "/board.conf");
    conf << "kind=" << options_.board_kind << "\n";
    for (const auto& [key, value] : options_.board_conf)
        conf << key << "=" << value << "\n";
    // A stream that failed to open stays failed through the writes, so one check after them is
    // enough.
    if (!conf)
        throw std::runtime_error("cannot write " + board_dir_ + "/board.conf");
}

void DriverProcess::start()
{
    if (pid_ > 0)
        return;
    std::vector<std::string> args = {FIP_RESMGR_PATH};
    if (options_.verbose)
        args.push_back("-v");
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    // Ours, with the device root and the board set.
    std::vector<std::string> env = child_environment(
        {{"FIP_DEVICE_ROOT", root_}, {"FIP_SIM_BOARD", options_.board_dir_env ? board_dir_ : std::string()}});
    // The pointers lead into args and env, which must stay unchanged until posix_spawn returns.
    std::vector<char*> argv = exec_pointers(args);
    std::vector<char*> envp = exec_pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier runs when restart starts the driver again.
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order added: descriptor 1 must be the log before 2 is made its copy.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The signals that end a driver take their default action in it, as from
    // a terminal, even when this process was started with them ignored (a
    // background job of a script ignores SIGINT).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The signal mask is inherited. A signal blocked here would stay pending in the child,
    // whatever its action.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(err));
    // Set before the wait, so that a failure there can still find and kill the child.
    pid_ = pid;
    wait_until_serving();
}

void DriverProcess::wait_until_serving()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    const std::string socket = device_socket();
    for (;;) {
        int status = 0;
        // Looking for an early exit first reports it at once, not after the whole timeout. The
        // status is the raw wait value: exit code 1 shows as 256 on Linux.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("fip-resmgr ended during start-up (status " + std::to_string(status) +
                                     "); output:\n" + output());
        }
        if (socket_accepts(socket))
            return;
        if (std::chrono::steady_clock::now() > deadline) {
            kill_hard();
            throw std::runtime_error("fip-resmgr did not serve " + socket + " in time; output:\n" + output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

// Returns the raw wait status, or 0 when there is no child. A child still running after wait_ms is
// killed with SIGKILL and then waited for without a limit.
int DriverProcess::reap(int signal_number, int wait_ms)
{
    if (pid_ <= 0)
        return 0;
    ::kill(pid_, signal_number);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // ECHILD means there is no such child left to collect; status then stays 0.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

void DriverProcess::stop()
{
    reap(SIGTERM, kStopTimeoutMs);
}

void DriverProcess::kill_hard()
{
    reap(SIGKILL, kStopTimeoutMs);
}

// A driver that ends by SIGTERM's default action gives 15; one that outlasts the timeout gives 9,
// from the SIGKILL.
int DriverProcess::end_with(int signal_number)
{
    return reap(signal_number, kStopTimeoutMs);
}

// The directory, board files and log are kept, so the new driver finds what the last one left.
void DriverProcess::restart()
{
    stop();
    start();
}

std::string DriverProcess::output() const
{
    std::ifstream in(log_path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void DriverProcess::export_env() const
{
    setenv("FIP_DEVICE_ROOT", root_.c_str(), 1);
    // Mirrors what start gives the child: without board_dir_env the variable is removed, even if
    // it was inherited.
    if (options_.board_dir_env)
        setenv("FIP_SIM_BOARD", board_dir_.c_str(), 1);
    else
        unsetenv("FIP_SIM_BOARD");
}

}  // namespace fiptest
