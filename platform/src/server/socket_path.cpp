// Telling a live server's socket from one its server left behind.
#include "platform/socket_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/transport.h"

namespace platform {

int clear_stale_socket(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISSOCK(st.st_mode))
        return EEXIST;
    transport::SocketAddress addr;
    if (const int err = transport::make_address(path, addr))
        return err;
    // Without waiting: a live server whose backlog is full (stopped, or
    // flooded) answers EAGAIN at once where a blocking connect would wait
    // for as long as it does not accept.
    const transport::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe)
        return errno;
    int rc;
    while ((rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len)) != 0 &&
           errno == EINTR) {
    }
    if (rc == 0 || errno == EAGAIN)
        return EBUSY;
    if (errno != ECONNREFUSED)
        return errno;  // not known to be stale: left alone
    ::unlink(path.c_str());
    return 0;
}

SocketPathLock::SocketPathLock(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        // A directory that may be written but not read still takes the
        // socket: the server goes on without the hold, as it did before.
        error_ = errno == EACCES ? 0 : errno;
        return;
    }
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
    }
}

SocketPathLock::~SocketPathLock()
{
    if (fd_ < 0)
        return;
    // Let go before the close: a child forked meanwhile shares the lock
    // through its copy of the descriptor, and would hold it until it ends.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace platform
