// The floor of every command's cost: a bare ping-pong over a Unix stream
// socket between two threads, with the sizes of the smallest framed devctl
// (the 16-byte request header out, the 16-byte reply header and one byte
// back). A benchmark program registers it under the name its report uses.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>

#include <benchmark/benchmark.h>

namespace fipbench {

constexpr std::size_t kBareRequestBytes = 16;
constexpr std::size_t kBareReplyBytes = 17;

inline bool read_full(int fd, void* buf, std::size_t n)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

inline bool write_full(int fd, const void* buf, std::size_t n)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

inline void bare_round_trip(benchmark::State& state)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread server([fd = sv[1]] {
        uint8_t request[kBareRequestBytes];
        const uint8_t reply[kBareReplyBytes] = {};
        while (read_full(fd, request, sizeof request) && write_full(fd, reply, sizeof reply)) {
        }
    });
    const uint8_t request[kBareRequestBytes] = {};
    uint8_t reply[kBareReplyBytes];
    for (auto _ : state) {
        if (!write_full(sv[0], request, sizeof request) || !read_full(sv[0], reply, sizeof reply)) {
            state.SkipWithError("ping-pong broke");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    ::shutdown(sv[0], SHUT_RDWR);
    server.join();
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace fipbench
