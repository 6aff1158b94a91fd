/* Client side of a resource-manager path: open, close, read, write and
 * devctl, as an application calls them on the real-time OS.
 *
 * Device paths are prefixed with the environment variable FIP_DEVICE_ROOT
 * when it is set. A descriptor may be used by several threads at once; a
 * thread blocked in a deferred request does not hold up the others.
 * A server that goes away makes every pending and later request on the
 * descriptor fail with ENOTCONN; a descriptor closed with dev_close fails
 * its pending requests with EBADF. */
#ifndef PLATFORM_DEVCTL_H
#define PLATFORM_DEVCTL_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef EOK
#define EOK 0
#endif

/* Direction bits of a devctl code: TO sends the data area, FROM receives into it. */
enum {
    DEVDIR_NONE = 0x00000000,
    DEVDIR_TO = (int)0x80000000u,
    DEVDIR_FROM = 0x40000000,
    DEVDIR_TOFROM = (int)0xC0000000u,
    DEVDIR_CMD_MASK = 0x0000FFFF
};

/* Opens a resource-manager path; oflag is O_RDONLY, O_WRONLY or O_RDWR.
 * Returns a descriptor, or -1 with errno (ENOENT or ECONNREFUSED when nobody
 * serves the path, or the error the server's open handler answered). */
int dev_open(const char* path, int oflag);

/* Closes a descriptor of dev_open; the server drops the open (its close
 * handling runs when it sees the connection end: dev_close does not wait). */
int dev_close(int fd);

/* Plain read and write; return the server's byte count or -1 with errno. */
ssize_t dev_read(int fd, void* buf, size_t n);
ssize_t dev_write(int fd, const void* buf, size_t n);

/* fcntl(fd, cmd, lock) with a record-lock command (F_SETLK, F_SETLKW,
 * F_GETLK) on a descriptor of dev_open: the server's lock handling decides.
 * Returns 0 (F_GETLK: *lock rewritten from the reply) or -1 with errno. */
int dev_lock(int fd, int cmd, struct flock* lock);

/* Sends a device command. Returns EOK (0) or an errno value (never -1).
 * With DEVDIR_TO in dcmd the nbytes bytes of data are sent; with
 * DEVDIR_FROM at most nbytes reply bytes are stored into data. On success
 * *info (when info is not null) receives the result field of the reply. */
int devctl(int fd, int dcmd, void* data, size_t nbytes, int* info);

#ifdef __cplusplus
}
#endif

#endif
