// Framing helpers and device-path resolution shared by client and server.
#include "platform/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>

namespace platform::transport {

// The source is emptied before the descriptor held here is closed, so one object at a time owns a
// number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes the held descriptor first, so fd must not be the one already held; -1 leaves the object
// empty.
void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

// Joins the two as they are, adding no separator: root "/tmp/r" and path "/dev/x" give
// "/tmp/r/dev/x".
std::string device_path(const char* path)
{
    const char* root = std::getenv("FIP_DEVICE_ROOT");
    std::string full = root ? root : "";
    full += path ? path : "";
    return full;
}

int make_address(const std::string& path, SocketAddress& out)
{
    out = SocketAddress{};
    out.addr.sun_family = AF_UNIX;
    std::string name = path;
    // A name exactly as long as sun_path also goes this way, since the terminating NUL needs a
    // byte.
    if (name.size() >= sizeof out.addr.sun_path) {
        // Reach the socket through its directory's descriptor.
        size_t slash = name.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
        std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0)
            return errno;
        // The address names this descriptor by number, so out must stay alive until connect or
        // bind has used it.
        out.dir.reset(dfd);
        name = "/proc/self/fd/" + std::to_string(dfd) + "/" + base;
        if (name.size() >= sizeof out.addr.sun_path)
            return ENAMETOOLONG;
    }
    if (name.empty())
        return ENOENT;
    std::memcpy(out.addr.sun_path, name.c_str(), name.size() + 1);
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return 0;
}

// Uses up the caller's iov array as it goes; after an error, part of the data may already be sent.
int send_all(int fd, iovec* iov, int iovcnt)
{
    while (iovcnt > 0) {
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(iovcnt);
        // A closed peer gives EPIPE here instead of a SIGPIPE that could end the process.
        ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        auto left = static_cast<size_t>(n);
        // With parts of 16, 8 and 100 bytes and 30 sent, two parts are dropped and the third
        // resumes 6 bytes in; empty parts are dropped too.
        while (iovcnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --iovcnt;
        }
        if (iovcnt > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

int64_t SpinBudget::bound_ns()
{
    if (skip_ > 0) {
        --skip_;
        return 0;
    }
    return std::min(cap_ns_, 2 * usual_ns_ + kSlackNs);
}

void SpinBudget::record(int64_t waited_ns, Outcome outcome)
{
    if (outcome == Outcome::blocked)
        return;  // its length holds this side's own wake-up, no measure of the peer
    if (waited_ns <= cap_ns_)
        usual_ns_ = (3 * usual_ns_ + waited_ns) / 4;
    if (outcome == Outcome::caught) {
        backoff_ /= 2;  // one catch among misses is no reason to spin on every wait
        return;
    }
    // The spin ran out: the peer is slow, or needs the processor this side
    // spun on. Block for a while before the next try.
    backoff_ = std::min(kMaxSkip, backoff_ ? 2 * backoff_ : 1);
    skip_ = backoff_;
}

int64_t monotonic_ns()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace platform::transport
