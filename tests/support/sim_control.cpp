/*
 * Sends text requests over a Unix stream socket and takes one reply line for each, connecting only
 * when a request finds no open socket. Requests pass through call(), which keeps the descriptor
 * and any bytes received beyond the current line for the next one. ok() builds on it, turning a
 * refusal into a test failure, and the INTCSR readers parse the reply as hexadecimal.
 */
#include "support/sim_control.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sim/plx.h"

namespace fiptest {

namespace {

constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kReplyTimeoutSeconds = 10;

}  // namespace

SimControl::SimControl(std::string board_dir)
    : path_(std::move(board_dir) + "/control")
{
}

SimControl::~SimControl()
{
    disconnect();
}

void SimControl::disconnect()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Bytes left from the old connection would otherwise be taken as the start of the first reply
    // on the next one.
    pending_.clear();
}

bool SimControl::connect_socket()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating null must both fit in sun_path, so a longer path fails at once
    // instead of being cut short.
    if (path_.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
    for (;;) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            break;
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        // the board may still be starting
        if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // These limits apply to each blocking send or receive, not to the whole exchange.
    timeval tv{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
}

std::string SimControl::call(const std::string& line)
{
    const std::string request = line + "\n";
    // The second pass serves only a failed send, for example on a socket left from a driver that
    // has since restarted.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ < 0 && !connect_socket())
            return "err control: cannot connect to " + path_;
        size_t sent = 0;
        bool broken = false;
        while (sent < request.size()) {
            const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                broken = true;
                break;
            }
            sent += static_cast<size_t>(n);
        }
        if (broken) {
            disconnect();  // a server that went away: try a fresh connection once
            continue;
        }
        for (;;) {
            // The buffer is searched before receiving, because a stream may split a line or join
            // several: "ok 1\nok" yields "ok 1" and keeps "ok".
            const size_t eol = pending_.find('\n');
            if (eol != std::string::npos) {
                std::string reply = pending_.substr(0, eol);
                pending_.erase(0, eol + 1);
                return reply;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Dropping the connection keeps a late reply from being read as the answer to the
                // next request.
                disconnect();
                return "err control: no reply from " + path_;
            }
            if (n <= 0) {
                disconnect();  // the request may have run: not sent again
                return "err control: connection closed";
            }
            pending_.append(buf, static_cast<size_t>(n));
        }
    }
    return "err control: connection closed";
}

std::string SimControl::ok(const std::string& line)
{
    const std::string reply = call(line);
    if (reply == "ok")
        return std::string();
    // The space is part of the match, so "ok 1f" gives "1f" while "okay" is a failure.
    if (reply.compare(0, 3, "ok ") == 0)
        return reply.substr(3);
    ADD_FAILURE() << "control request \"" << line << "\" answered \"" << reply << "\"";
    return std::string();
}

namespace {

std::string intcsr_request()
{
    return "plx peek " + std::to_string(sim::plx_reg::kIntcsr);
}

}  // namespace

uint32_t SimControl::intcsr()
{
    const std::string value = ok(intcsr_request());
    // Base 16 applies with or without a 0x prefix, so "1f" gives 31.
    return value.empty() ? 0 : static_cast<uint32_t>(std::stoul(value, nullptr, 16));
}

bool SimControl::interrupt_output_enabled()
{
    const std::string reply = call(intcsr_request());
    return reply.rfind("ok ", 0) == 0 && (std::stoul(reply.substr(3), nullptr, 16) & sim::intcsr::kPciEnable) != 0;
}

}  // namespace fiptest
