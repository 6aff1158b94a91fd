// Internal to the platform layer: the framing between dev_open/devctl
// clients and the resource-manager framework, and the device-path helpers
// both sides share. Not for the driver or the library.
#ifndef PLATFORM_TRANSPORT_H
#define PLATFORM_TRANSPORT_H

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::transport {

// Every message on a connection is preceded by one of these. A request's
// tag is chosen by the client; the reply carries it back.
struct RequestFrame {
    uint32_t tag;
    uint32_t len;        // message bytes that follow
    uint32_t reply_max;  // reply bytes the client can take; longer replies are cut
    uint32_t reserved;
};
static_assert(sizeof(RequestFrame) == 16, "request frame is 16 bytes");

struct ReplyFrame {
    uint32_t tag;
    uint32_t len;    // reply bytes that follow
    int32_t status;  // the server's reply status (a byte count for read and write)
    int32_t error;   // 0, or the errno of an error reply
};
static_assert(sizeof(ReplyFrame) == 16, "reply frame is 16 bytes");

// Largest message either side accepts; a peer sending more is dropped.
constexpr uint32_t kMaxMessage = 16u << 20;

// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The device path as this host serves it: FIP_DEVICE_ROOT + path when the
// variable is set, the path itself otherwise.
std::string device_path(const char* path);

// A Unix socket address for path. Paths too long for sun_path go through
// the parent directory's descriptor (kept open in dir for as long as the
// address is used).
struct SocketAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
    UniqueFd dir;
};
// 0, or an errno value.
int make_address(const std::string& path, SocketAddress& out);

// Sends all of iov (modified while it goes). 0, or an errno value.
int send_all(int fd, iovec* iov, int iovcnt);

}  // namespace platform::transport

#endif
