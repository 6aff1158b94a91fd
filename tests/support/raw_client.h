// Test-side client that speaks the message layer's frames directly on a
// Unix socket, without the platform client, so that a test can send what
// no well-behaved client would: lying lengths, half frames, floods of
// requests whose replies it never reads.
#ifndef TESTS_SUPPORT_RAW_CLIENT_H
#define TESTS_SUPPORT_RAW_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/transport.h"

namespace fiptest {

class RawClient {
public:
    // Connects to the socket at path (a host path, device root included).
    // Reads give up after 5 s, so a server that never answers fails the test
    // instead of hanging it. nonblocking: connect and send without waiting.
    explicit RawClient(const std::string& path, bool nonblocking = false);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // A request frame announcing len message bytes, followed by the n bytes at msg.
    static std::string frame(uint32_t tag, uint32_t len, const void* msg, size_t n, uint32_t reply_max = 64);
    // The same, with len = n.
    static std::string request(uint32_t tag, const void* msg, size_t n, uint32_t reply_max = 64);

    // An open for reading and writing.
    static std::string open_request(uint32_t tag);

    // Sends all of bytes; false when the connection fails (or, nonblocking, would block).
    bool send(const std::string& bytes);
    // The next reply; false at the end of the connection or after the read time-out.
    bool read_reply(platform::transport::ReplyFrame& f, std::string& body);
    // Sends an open for reading and writing with the given tag and reads its reply; true when it succeeded.
    bool open(uint32_t tag = 1);
    // True when the server has closed the connection: everything it sent is
    // read (and dropped) and the end follows.
    bool reaches_end();

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string in_;  // received, not yet taken as replies
};

}  // namespace fiptest

#endif
