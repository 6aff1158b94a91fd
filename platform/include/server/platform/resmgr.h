/* Resource-manager framework of the real-time OS: a server registers a path,
 * blocks for messages and hands each one to its handlers.
 *
 * One thread calls dispatch_block and dispatch_handler in a loop; every
 * handler runs on that thread, one message at a time. A handler answers by
 * its return value:
 *   a positive errno          error reply (the client's call fails with it)
 *   _RESMGR_NPARTS(n)         reply with ctp->iov[0..n-1] and status ctp->status
 *   _RESMGR_PTR(ctp, p, n)    reply with the n bytes at p and status ctp->status
 *   _RESMGR_NOREPLY           no reply now: MsgReply/MsgReplyv/MsgError(ctp->rcvid)
 *                             later, from any thread
 *   _RESMGR_DEFAULT           "not mine" (default handlers only)
 * A reply to a client that has gone away fails with -1 and errno ESRCH. */
#ifndef PLATFORM_RESMGR_H
#define PLATFORM_RESMGR_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include "platform/devctl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct iovec iov_t;

static inline void SETIOV(iov_t* iov, const void* base, size_t len)
{
    iov->iov_base = (void*)base;
    iov->iov_len = len;
}

/* Message types on a connection. */
enum {
    _IO_CONNECT = 0x100,
    _IO_READ = 0x101,
    _IO_WRITE = 0x102,
    _IO_CLOSE = 0x103,
    _IO_DEVCTL = 0x104,
    _IO_LOCK = 0x105
};

enum { _IO_CONNECT_OPEN = 1 };

/* Access bits of ioflag in an open: (O_RDONLY/O_WRONLY/O_RDWR) + 1. */
enum { _IO_FLAG_RD = 0x1, _IO_FLAG_WR = 0x2 };

enum { _IO_XTYPE_NONE = 0x00, _IO_XTYPE_MASK = 0xFF };

/* Named special file (a path served by a resource manager). */
enum { S_IFNAM = 0050000 };

enum _file_type { _FTYPE_ANY = 0, _FTYPE_FILE = 1 };

/* Time-update flags of iofunc_attr_t.flags. */
enum {
    IOFUNC_ATTR_ATIME = 0x0001,
    IOFUNC_ATTR_MTIME = 0x0002,
    IOFUNC_ATTR_CTIME = 0x0004,
    IOFUNC_ATTR_DIRTY_TIME = 0x0007
};

/* Sizes of the default function tables given to iofunc_func_init. */
enum { _RESMGR_CONNECT_NFUNCS = 8, _RESMGR_IO_NFUNCS = 33 };

/* ---- Messages ---- */

struct _io_connect {
    uint16_t type;    /* _IO_CONNECT */
    uint16_t subtype; /* _IO_CONNECT_OPEN */
    uint32_t file_type;
    uint32_t ioflag; /* access bits, see _IO_FLAG_RD/_IO_FLAG_WR, then the other open flags */
    uint32_t mode;
    uint16_t path_len; /* bytes of path including its zero byte */
    uint16_t reserved;
    char path[4]; /* relative to the registered path; "" for the path itself */
};

struct _io_read {
    uint16_t type;
    uint16_t combine_len;
    int32_t nbytes;
    uint32_t xtype;
    uint32_t zero;
};

struct _io_write {
    uint16_t type;
    uint16_t combine_len;
    int32_t nbytes;
    uint32_t xtype;
    uint32_t zero;
    /* nbytes data bytes follow */
};

struct _io_close {
    uint16_t type;
    uint16_t combine_len;
    uint32_t zero;
};

struct _io_devctl {
    uint16_t type; /* _IO_DEVCTL */
    uint16_t combine_len;
    int32_t dcmd;
    uint32_t nbytes;
    int32_t zero;
    /* data area follows (sent only when dcmd has DEVDIR_TO) */
};

struct _io_devctl_reply {
    uint32_t zero;
    int32_t ret_val;
    uint32_t nbytes;
    int32_t zero2;
    /* nbytes reply bytes follow */
};

typedef union {
    struct _io_connect connect;
} io_open_t;
typedef union {
    struct _io_read i;
} io_read_t;
typedef union {
    struct _io_write i;
} io_write_t;
typedef union {
    struct _io_close i;
} io_close_t;
typedef union {
    struct _io_devctl i;
    struct _io_devctl_reply o;
} io_devctl_t;

/* A record-lock request of fcntl (F_SETLK, F_SETLKW, F_GETLK): the command
 * in subtype, the lock record after the header. The reply of F_GETLK
 * carries the record back; the others reply with the status alone. */
struct _io_lock {
    uint16_t type; /* _IO_LOCK */
    uint16_t combine_len;
    uint32_t subtype; /* F_SETLK, F_SETLKW or F_GETLK */
    int32_t nbytes;   /* bytes of the lock record: sizeof(struct flock) */
    int32_t zero;
    /* struct flock follows */
};

typedef union {
    struct _io_lock i;
} io_lock_t;

typedef union {
    uint16_t type;
    io_open_t open;
    io_read_t read;
    io_write_t write;
    io_close_t close;
    io_devctl_t devctl;
    io_lock_t lock;
} resmgr_iomsgs_t;

static inline int _IO_READ_GET_NBYTES(const io_read_t* msg)
{
    return msg->i.nbytes;
}

/* ---- Attributes and open control blocks ---- */

typedef struct _iofunc_attr {
    uint32_t flags;  /* IOFUNC_ATTR_* update flags */
    uint32_t count;  /* opens */
    uint32_t rcount; /* opens for reading */
    uint32_t wcount; /* opens for writing */
    mode_t mode;
    uid_t uid;
    gid_t gid;
    off_t nbytes; /* size of the resource */
    ino_t inode;
    uint32_t nlink;
    time_t mtime;
    time_t atime;
    time_t ctime;
} iofunc_attr_t;

typedef struct _iofunc_ocb {
    iofunc_attr_t* attr;
    int32_t ioflag;
    off_t offset;
    uint16_t sflag;
    uint16_t flags;
} iofunc_ocb_t;

#ifndef RESMGR_HANDLE_T
#define RESMGR_HANDLE_T iofunc_attr_t
#endif
#ifndef RESMGR_OCB_T
#define RESMGR_OCB_T iofunc_ocb_t
#endif

struct _client_info; /* not used on this host: pass NULL */

/* ---- Dispatch ---- */

typedef struct _dispatch dispatch_t;

struct _msg_info {
    pid_t pid;          /* client process */
    int32_t scoid;      /* server connection id */
    int32_t coid;       /* client descriptor */
    uint32_t msglen;    /* bytes in the message buffer */
    uint32_t srcmsglen; /* bytes the client sent */
    uint32_t dstmsglen; /* bytes the client can receive */
};

struct _resmgr_private; /* the framework's own state of a context */

typedef struct _resmgr_context {
    int rcvid; /* identifies the client's request for a reply */
    struct _msg_info info;
    resmgr_iomsgs_t* msg; /* the received message; at least msg_max_size bytes */
    dispatch_t* dpp;
    int id; /* the attach id the message came in through */
    unsigned msg_max_size;
    long status; /* reply status of _RESMGR_NPARTS replies */
    off_t offset;
    size_t size;
    iov_t iov[16]; /* reply parts; at most the attach's nparts_max are used */
    struct _resmgr_private* priv;
} resmgr_context_t;

typedef resmgr_context_t dispatch_context_t;

typedef struct _resmgr_attr {
    unsigned flags;
    unsigned nparts_max;   /* reply parts a handler may use (0: 1) */
    unsigned msg_max_size; /* size of the message buffer (0: 2048) */
    unsigned reserved[4];
} resmgr_attr_t;

typedef struct _resmgr_connect_funcs {
    unsigned nfuncs;
    int (*open)(resmgr_context_t* ctp, io_open_t* msg, RESMGR_HANDLE_T* handle, void* extra);
} resmgr_connect_funcs_t;

typedef struct _resmgr_io_funcs {
    unsigned nfuncs;
    int (*read)(resmgr_context_t* ctp, io_read_t* msg, RESMGR_OCB_T* ocb);
    int (*write)(resmgr_context_t* ctp, io_write_t* msg, RESMGR_OCB_T* ocb);
    int (*close_ocb)(resmgr_context_t* ctp, void* reserved, RESMGR_OCB_T* ocb);
    int (*devctl)(resmgr_context_t* ctp, io_devctl_t* msg, RESMGR_OCB_T* ocb);
    /* Record locks. This host keeps no locks of its own: iofunc_func_init
     * leaves the entry null, and a lock request then gets ENOSYS. */
    int (*lock)(resmgr_context_t* ctp, io_lock_t* msg, RESMGR_OCB_T* ocb);
} resmgr_io_funcs_t;

/* Handler return values. */
enum { _RESMGR_NOREPLY = 0x7FFFFFFF, _RESMGR_DEFAULT = (int)0x80000000u };
static inline int _RESMGR_ERRNO(int err)
{
    return err;
}
static inline int _RESMGR_NPARTS(int n)
{
    return -n;
}
static inline int _RESMGR_PTR(resmgr_context_t* ctp, const void* p, size_t n)
{
    SETIOV(&ctp->iov[0], p, n);
    return _RESMGR_NPARTS(1);
}

/* The reply byte count of a read or write is the reply's status. */
static inline void _IO_SET_READ_NBYTES(resmgr_context_t* ctp, long n)
{
    ctp->status = n;
}
static inline void _IO_SET_WRITE_NBYTES(resmgr_context_t* ctp, long n)
{
    ctp->status = n;
}

dispatch_t* dispatch_create(void);
/* Frees a dispatch handle; no thread may be inside dispatch_block on it. */
int dispatch_destroy(dispatch_t* dpp);
/* Host extension: makes dispatch_block on dpp return NULL with errno
 * ECANCELED, now and from then on. Callable from any thread. */
int dispatch_shutdown(dispatch_t* dpp);

/* Host extension, a seam for tests and fuzzing: while `without` is set, the
 * resmgr_attach calls of the process register their path without a socket,
 * so that the path is reached through dispatch_serve_stream alone. */
void resmgr_attach_without_socket(int without);

/* Host extension, a seam for tests and fuzzing: serves one client of path
 * (as given to resmgr_attach) on the calling thread, without a socket. The
 * n bytes are the client's whole stream, as if it had sent them and gone:
 * each complete message is taken and handled in turn as dispatch_block and
 * dispatch_handler would, then the close handling runs. No other client is
 * served meanwhile. Each reply (its frame and bytes as the client would read
 * them, cut to the room it announced) goes to sink in one call, on the
 * replying thread, until the client has gone. Returns the messages handled,
 * or -1 with errno (EINVAL; ENOENT: no such path attached). */
typedef void (*dispatch_reply_sink_t)(void* arg, const void* reply, size_t n);
int dispatch_serve_stream(dispatch_context_t* ctp, const char* path, const void* bytes, size_t n,
                          dispatch_reply_sink_t sink, void* arg);

/* Registers path (prefixed with FIP_DEVICE_ROOT when set): creates the
 * listening socket there, with missing parent directories, replacing a stale
 * socket file. Returns the attach id or -1 with errno (EBUSY when a live
 * server already serves the path). */
int resmgr_attach(dispatch_t* dpp, resmgr_attr_t* attr, const char* path, enum _file_type file_type, unsigned flags,
                  const resmgr_connect_funcs_t* connect_funcs, const resmgr_io_funcs_t* io_funcs,
                  RESMGR_HANDLE_T* handle);
int resmgr_detach(dispatch_t* dpp, int id, unsigned flags);

dispatch_context_t* dispatch_context_alloc(dispatch_t* dpp);
void dispatch_context_free(dispatch_context_t* ctp);
/* Waits for the next complete message; NULL with errno on failure. */
dispatch_context_t* dispatch_block(dispatch_context_t* ctp);
/* Runs the handler of the message in ctp and sends its reply. */
int dispatch_handler(dispatch_context_t* ctp);

/* Copies size bytes of the client's message, from offset on, into msg.
 * Returns the bytes copied (fewer at the end of the message) or -1. */
ssize_t resmgr_msgread(resmgr_context_t* ctp, void* msg, size_t size, size_t offset);

/* Replies to a request; callable from any thread. 0 on success, -1 with
 * errno ESRCH when the request is unknown or its client has gone. */
int MsgReply(int rcvid, long status, const void* msg, size_t size);
int MsgReplyv(int rcvid, long status, const iov_t* riov, size_t rparts);
int MsgError(int rcvid, int err);

/* ---- Default handlers ---- */

void iofunc_func_init(unsigned nconnect, resmgr_connect_funcs_t* connect_funcs, unsigned nio,
                      resmgr_io_funcs_t* io_funcs);
void iofunc_attr_init(iofunc_attr_t* attr, mode_t mode, iofunc_attr_t* dattr, struct _client_info* info);
int iofunc_attr_init_sized(iofunc_attr_t* attr, mode_t mode, iofunc_attr_t* dattr, struct _client_info* info,
                           size_t size);

/* Checks the access asked for against the mode, creates the open control
 * block and binds it to the client's connection. */
int iofunc_open_default(resmgr_context_t* ctp, io_open_t* msg, iofunc_attr_t* attr, void* extra);
/* EOK, or EBADF when the descriptor was not opened for reading / writing.
 * nonblock (may be NULL) receives 0. */
int iofunc_read_verify(resmgr_context_t* ctp, io_read_t* msg, iofunc_ocb_t* ocb, int* nonblock);
int iofunc_write_verify(resmgr_context_t* ctp, io_write_t* msg, iofunc_ocb_t* ocb, int* nonblock);
/* Handles the generic device commands; this host has none: _RESMGR_DEFAULT. */
int iofunc_devctl_default(resmgr_context_t* ctp, io_devctl_t* msg, iofunc_ocb_t* ocb);
int iofunc_read_default(resmgr_context_t* ctp, io_read_t* msg, iofunc_ocb_t* ocb);
int iofunc_write_default(resmgr_context_t* ctp, io_write_t* msg, iofunc_ocb_t* ocb);
int iofunc_close_ocb_default(resmgr_context_t* ctp, void* reserved, iofunc_ocb_t* ocb);

#ifdef __cplusplus
}

/* The data area that follows a devctl header. */
inline void* _DEVCTL_DATA(struct _io_devctl& hdr)
{
    return &hdr + 1;
}
inline void* _DEVCTL_DATA(struct _io_devctl_reply& hdr)
{
    return &hdr + 1;
}

static_assert(sizeof(struct _io_devctl) == 16, "devctl header is 16 bytes");
static_assert(sizeof(struct _io_devctl_reply) == 16, "devctl reply header is 16 bytes");
static_assert(sizeof(struct _io_read) == 16, "read header is 16 bytes");
static_assert(sizeof(struct _io_write) == 16, "write header is 16 bytes");
static_assert(sizeof(struct _io_lock) == 16, "lock header is 16 bytes");
#else
#define _DEVCTL_DATA(hdr) ((void*)(&(hdr) + 1))
#endif

#endif
