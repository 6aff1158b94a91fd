// Files that vanish with the process that made them, as a resource manager's
// path does on the real OS when its process ends for whatever cause. The
// framework's listening sockets are kept here, and so are the sockets of the
// simulated hardware that live as long as the process.
//
// A kept file is removed when the process ends through exit (or a return from
// main) or through SIGTERM, SIGINT or SIGHUP, each of which still ends the
// process as its default action does (the parent sees the signal). A signal
// whose action is not the default one when the first file is kept (ignored, or
// the program's own handler) is left alone. Nothing can be done for SIGKILL:
// the next server on the path replaces the stale file. A file is removed only
// while it is still the one that was kept (same device and inode), and only by
// the process that kept it, not by a child forked from it.
#ifndef PLATFORM_PROCESS_END_H
#define PLATFORM_PROCESS_END_H

namespace platform {

// Keeps the file at path, which must exist, for removal at the end of the
// process. Returns a token for forget_at_process_end, or -1 when the file
// cannot be kept (it is gone, the path is too long, or every slot is taken).
int remove_at_process_end(const char* path);

// Stops keeping the file of the token (which the caller removes itself, or
// keeps on purpose); -1 is ignored.
void forget_at_process_end(int token);

}  // namespace platform

#endif
