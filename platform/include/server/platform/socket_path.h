/* A listening Unix socket's path, which an earlier server may hold. */
#ifndef PLATFORM_SOCKET_PATH_H
#define PLATFORM_SOCKET_PATH_H

#include <string>

namespace platform {

// Makes room at path for a new listening socket. 0 when nothing is there, or
// only a socket that nobody listens on any more (it is removed); EBUSY when
// a live process serves it (it is left alone); EEXIST when something other
// than a socket is there; another errno value when that cannot be told.
int clear_stale_socket(const std::string& path);

}  // namespace platform

#endif
