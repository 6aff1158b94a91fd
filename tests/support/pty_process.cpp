/*
 * Runs a child program on a pseudo-terminal and collects what it prints. The constructor forks the
 * child and then starts a reader thread, which appends to output_ under mutex_ and signals
 * changed_; wait_for and wait_exit sleep on that condition. status_ stays -1 until wait_exit has
 * reaped the child, and signal and the destructor use it to decide whether pid_ still names that
 * child.
 */
#include "support/pty_process.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace fiptest {

PtyProcess::PtyProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       const Environment& env)
{
    // Arguments and environment are prepared before the fork, so the child has only chdir, execve
    // and _exit left to call.
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = child_environment(env);
    std::vector<char*> argv = exec_pointers(argv_strings);
    std::vector<char*> envp = exec_pointers(env_strings);

    termios mode{};
    cfmakeraw(&mode);
    // Canonical input as on a console, without echo or output processing.
    mode.c_lflag |= ICANON | ISIG;
    mode.c_iflag |= ICRNL;
    // mode starts zeroed, so the control characters have to be set: byte 3 (Ctrl-C) interrupts the
    // program and byte 4 (Ctrl-D) ends its input, which lets a test type them with send().
    mode.c_cc[VINTR] = 3;
    mode.c_cc[VEOF] = 4;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 132;

    pid_ = forkpty(&master_, nullptr, &mode, &size);
    if (pid_ < 0)
        throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (pid_ == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Started in the parent only, once master_ is valid.
    reader_ = std::thread([this] { read_output(); });
}

PtyProcess::~PtyProcess()
{
    // A child already reaped by wait_exit must not be signalled: its pid may belong to another
    // process by now.
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The reader returns only when its read ends or fails, so the kill comes before the join;
    // master_ is closed last because the reader still uses it.
    if (reader_.joinable())
        reader_.join();
    if (master_ >= 0)
        ::close(master_);
}

void PtyProcess::read_output()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Taken after the read, so a read that blocks does not hold up output() or wait_for().
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
            // EIO: the program and everything it started closed the terminal.
            output_ended_ = true;
            changed_.notify_all();
            return;
        }
        output_.append(buffer, size_t(n));
        changed_.notify_all();
    }
}

void PtyProcess::send(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

bool PtyProcess::wait_for(const std::string& text, int timeout_ms, size_t from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait also ends when the output does, so a second search tells a match from an end
    // without one.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return output_.find(text, from) != std::string::npos || output_ended_; }) &&
        output_.find(text, from) != std::string::npos;
}

void PtyProcess::signal(int signal_number)
{
    if (status_ < 0 && pid_ > 0)
        ::kill(pid_, signal_number);
}

int PtyProcess::wait_exit(int timeout_ms)
{
    if (status_ >= 0)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        // With no descriptors, poll is just a 5 ms sleep.
        poll(nullptr, 0, 5);
    }
    // The rest of the output, up to the terminal's end.
    std::unique_lock<std::mutex> lock(mutex_);
    // The child can be reaped while the reader still has output to fetch. A descendant that keeps
    // the terminal open delays the return to at most 2 s past the deadline, and the status is
    // returned all the same.
    changed_.wait_until(lock, deadline + std::chrono::seconds(2), [this] { return output_ended_; });
    return status_;
}

std::string PtyProcess::output() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

}  // namespace fiptest
