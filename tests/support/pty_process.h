// Test fixture: a program run on a pseudo-terminal, as a user runs it from a
// console. Output processing and echo are off on the terminal, so output()
// holds exactly the bytes the program wrote.
//
//     fiptest::PtyProcess run(path, {"1", "1", "5"}, cwd, {{"FIP_DEVICE_ROOT", root}});
//     run.wait_for("In Progress", 5000);
//     run.send("\n");                       // a key and Enter
//     int status = run.wait_exit(10000);    // exit status, or -1
#ifndef TESTS_SUPPORT_PTY_PROCESS_H
#define TESTS_SUPPORT_PTY_PROCESS_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_environment.h"

namespace fiptest {


class PtyProcess {
public:
    // Starts program with args in directory cwd; env entries are set (an
    // empty value removes the variable). Throws std::runtime_error when the
    // terminal or the process cannot be made.
    PtyProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
               const Environment& env = {});
    // Kills a program still running and reaps it.
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    // Types text on the terminal.
    void send(const std::string& text);
    // Waits until the output holds text at or after position from; true when
    // it does before the time-out or the end of the output.
    bool wait_for(const std::string& text, int timeout_ms, size_t from = 0);
    // Sends a signal to the program.
    void signal(int signal_number);
    // Waits for the end of the program and of its output: its exit status,
    // 128 + n for a program ended by signal n, or -1 on time-out.
    int wait_exit(int timeout_ms);

    std::string output() const;
    pid_t pid() const { return pid_; }

private:
    void read_output();

    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool output_ended_ = false;
    std::thread reader_;
};

}  // namespace fiptest

#endif
