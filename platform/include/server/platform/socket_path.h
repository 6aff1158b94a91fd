/* A listening Unix socket's path, which an earlier server may hold. */
#ifndef PLATFORM_SOCKET_PATH_H
#define PLATFORM_SOCKET_PATH_H

#include <string>

namespace platform {

// Makes room at path for a new listening socket. 0 when nothing is there, or
// only a socket that nobody listens on any more (it is removed); EBUSY when
// a live process serves it, also one that accepts nothing now (it is left
// alone, and the look does not wait); EEXIST when something other
// than a socket is there; another errno value when that cannot be told.
int clear_stale_socket(const std::string& path);

// Holds the directory of a socket path for one server from its making room
// there (clear_stale_socket) until it listens, so that of servers starting
// at once on a stale socket one takes the path and the others find it
// served: without it, a later one removes an earlier one's new socket as
// the stale one and both go on, the earlier one unreachable.
class SocketPathLock {
public:
    explicit SocketPathLock(const std::string& path);
    ~SocketPathLock();
    SocketPathLock(const SocketPathLock&) = delete;
    SocketPathLock& operator=(const SocketPathLock&) = delete;

    // 0 when held, or when the directory cannot be read (nothing is held:
    // the socket can still be made there); else the errno value of the
    // failure.
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace platform

#endif
