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

// Longest a client spins for a reply before it blocks: about what a
// blocking wait's two thread wake-ups (the server's and its own) cost on a
// host whose wake-ups are slow.
constexpr int64_t kSpinCapNs = 50'000;

// How long to look for the next message on a connection (without blocking)
// before the blocking wait, learned from how long its recent spins lasted.
// Waits that end soon are spun for, up to twice their usual length; a spin
// that runs out without a message makes the next waits block at once, for
// twice as many waits after each further miss (up to 64), before one more
// bounded spin is tried. A connection whose messages come slowly or not at
// all, or whose peer needs the processor the spin holds, thus spins at most
// once in 65 waits. Not thread-safe: its owner guards it.
class SpinBudget {
public:
    // cap_ns: the longest spin; longer waits leave the usual length alone.
    explicit SpinBudget(int64_t cap_ns = kSpinCapNs)
        : cap_ns_(cap_ns)
        , usual_ns_(cap_ns / 4)
    {
    }

    // How a wait went: blocked at once, its message came during the spin,
    // or the spin ran out before it came.
    enum class Outcome { blocked, caught, missed };

    // Nanoseconds to spin before the next blocking wait; 0: block at once.
    int64_t bound_ns();
    // The wait that just ended lasted waited_ns.
    void record(int64_t waited_ns, Outcome outcome);

private:
    static constexpr unsigned kMaxSkip = 64;
    static constexpr int64_t kSlackNs = 2'000;

    int64_t cap_ns_;
    int64_t usual_ns_;      // smoothed length of the looked-for waits within the cap
    unsigned skip_ = 0;     // waits left to block at once
    unsigned backoff_ = 0;  // skip_ after the next miss
};

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();

// Calls attempt() (a non-blocking try: true when it got what it looked for)
// until it succeeds, stop() is true or bound_ns pass. Returns the
// nanoseconds spent.
template <class Attempt, class Stop>
int64_t spin_for(int64_t bound_ns, Attempt attempt, Stop stop)
{
    const int64_t start = monotonic_ns();
    int64_t now = start;
    while (now - start < bound_ns) {
        if (attempt() || stop())
            break;
        now = monotonic_ns();
    }
    return now - start;
}

}  // namespace platform::transport

#endif
