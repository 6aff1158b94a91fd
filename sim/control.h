// Test-control channel of the simulated board: a line protocol on a Unix
// stream socket (<board dir>/control) served by a thread of the sim. Each
// request is one line "verb arg arg ..."; each reply is one line, "ok ..." or
// "err ...". Models add their verbs to a process-wide registry.
#ifndef SIM_CONTROL_H
#define SIM_CONTROL_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

namespace sim {

// Gets the words after the verb; returns the whole reply line without its line
// feed (use control_ok / control_err). An exception thrown by a handler
// becomes "err <what()>".
using ControlHandler = std::function<std::string(const std::vector<std::string>& args)>;

// Registers a verb; a later registration of the same verb replaces it.
void control_register(const std::string& verb, ControlHandler handler);
// Removes a verb; unknown verbs are ignored.
void control_unregister(const std::string& verb);

// Runs one request line against the registry and returns its reply line.
// Handlers run one at a time.
std::string control_dispatch(const std::string& line);

// Reply lines.
std::string control_ok(const std::string& text = std::string());
std::string control_err(const std::string& text);

// Thrown by the argument helpers below (and usable by handlers): becomes "err <what>".
class ControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a number in decimal or 0x-prefixed hexadecimal that fits max.
uint64_t control_number(const std::string& text, uint64_t max = UINT32_MAX);
// args[index] as a number; ControlError when missing or malformed.
uint64_t control_arg(const std::vector<std::string>& args, size_t index, uint64_t max = UINT32_MAX);
// Throws ControlError unless args has between min and max words.
void control_expect_args(const std::vector<std::string>& args, size_t min, size_t max);
// "0x" and value in hex, zero-padded to digits.
std::string control_hex(uint64_t value, int digits = 0);

// Serves control_dispatch on a Unix socket until destroyed. A stale socket
// file is replaced; the file is removed again on destruction.
class ControlServer {
public:
    // Throws std::runtime_error when the socket cannot be set up.
    explicit ControlServer(const std::string& socket_path);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    const std::string& path() const { return path_; }

private:
    void run();
    void unlink_own() const;

    std::string path_;
    dev_t dev_ = 0;  // the socket file made, told from a later one
    ino_t ino_ = 0;
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // eventfd that stops the thread
    std::thread thread_;
};

}  // namespace sim

#endif
