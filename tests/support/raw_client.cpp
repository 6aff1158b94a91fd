/*
 * Builds request frames as byte strings and exchanges them over a Unix stream socket. The frame
 * builders touch no connection, so a test can cut, join or alter their result before passing it to
 * send. Received bytes gather in in_, from which read_reply takes one reply at a time and leaves
 * the start of the next. A failed connect does not throw; it shows in connected().
 */
#include "support/raw_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/resmgr.h"

namespace fiptest {

namespace {

constexpr int kReadTimeoutMs = 5000;

}  // namespace

RawClient::RawClient(const std::string& path, bool nonblocking)
{
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero. One that is too long leaves connected_ false,
    // and the destructor still closes the socket.
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::~RawClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string RawClient::frame(uint32_t tag, uint32_t len, const void* msg, size_t n, uint32_t reply_max)
{
    // len goes into the header unchecked against n: len 100 with n 10 announces 90 bytes that are
    // not there.
    platform::transport::RequestFrame f{tag, len, reply_max, 0};
    std::string out(reinterpret_cast<const char*>(&f), sizeof f);
    out.append(static_cast<const char*>(msg), n);
    return out;
}

std::string RawClient::request(uint32_t tag, const void* msg, size_t n, uint32_t reply_max)
{
    return frame(tag, static_cast<uint32_t>(n), msg, n, reply_max);
}

bool RawClient::send(const std::string& bytes)
{
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    return platform::transport::send_all(fd_, &iov, 1) == 0;
}

bool RawClient::read_reply(platform::transport::ReplyFrame& f, std::string& body)
{
    // Tells whether in_ starts with a whole reply, and fills f as soon as the header is there. It
    // runs before the first poll, so a reply already buffered is returned without touching the
    // socket.
    auto complete = [&] {
        if (in_.size() < sizeof f)
            return false;
        std::memcpy(&f, in_.data(), sizeof f);
        return in_.size() >= sizeof f + f.len;
    };
    while (!complete()) {
        pollfd p{fd_, POLLIN, 0};
        // The time-out covers each wait for more bytes, not the reply as a whole.
        if (::poll(&p, 1, kReadTimeoutMs) <= 0)
            return false;
        char buf[4096];
        // MSG_DONTWAIT keeps recv from blocking if poll's report no longer holds; EAGAIN then
        // leads back to poll and its time-out.
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        in_.append(buf, static_cast<size_t>(n));
    }
    body = in_.substr(sizeof f, f.len);
    // Removes just this reply; bytes of later ones stay for the next call.
    in_.erase(0, sizeof f + f.len);
    return true;
}

std::string RawClient::open_request(uint32_t tag)
{
    struct _io_connect msg {};
    msg.type = _IO_CONNECT;
    msg.subtype = _IO_CONNECT_OPEN;
    msg.ioflag = _IO_FLAG_RD | _IO_FLAG_WR;
    msg.path_len = 1;
    return request(tag, &msg, sizeof msg);
}

bool RawClient::open(uint32_t tag)
{
    platform::transport::ReplyFrame f{};
    std::string body;
    return send(open_request(tag)) && read_reply(f, body) && f.tag == tag && f.error == 0;
}

bool RawClient::reaches_end()
{
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kReadTimeoutMs) <= 0)
            return false;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // A peer that closes with unread requests in its queue can show up as a reset instead of
        // an orderly end, so both count as closed.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
}

}  // namespace fiptest
