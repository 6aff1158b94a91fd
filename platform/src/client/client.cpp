// Client side of resource-manager paths: one Unix stream socket per open.
//
// Every request carries a tag; replies come back in any order. A thread
// waiting for its reply blocks on the socket (poll) itself, beside the
// connection's wake-up event. The socket is read by one thread at a time,
// which hands the other threads' replies to them, and signals the event
// when it took the reply of a thread that polls: so every reply wakes its
// own thread straight from the socket, even while another thread sits in
// the interrupt wait. A reply that usually comes soon is looked for for a
// short, learned time before the blocking wait (per kind of request: a
// devctl that waits for an event through the driver learns not to spin):
// the looking thread reads the socket itself whenever no other thread is
// reading it.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/devctl.h"
#include "platform/resmgr.h"
#include "platform/transport.h"

namespace {

using platform::transport::ReplyFrame;
using platform::transport::RequestFrame;
using platform::transport::SpinBudget;
using platform::transport::UniqueFd;

// One request waiting for its reply. Lives on the requesting thread's stack.
struct Pending {
    uint64_t kind = 0;  // what the request is, for its spin budget
    uint32_t tag = 0;
    iovec dest[2]{};  // where the reply bytes go
    int ndest = 0;
    bool sent = false;  // the request is out: dest may be written
    // Set under the connection's lock; the thread looking for its reply
    // reads it without.
    std::atomic<bool> done{false};
    std::vector<char> early;  // a reply that came in before sent was set
    int32_t status = 0;
    int32_t error = 0;
    size_t received = 0;  // reply bytes stored
    bool in_poll = false;  // its thread blocks in poll (under the connection's lock)
};

class Connection {
public:
    Connection(UniqueFd fd, UniqueFd wake)
        : fd_(std::move(fd))
        , wake_(std::move(wake))
        , rbuf_(kInitialBuffer)
    {
    }

    int fd() const { return fd_.get(); }

    // Sends out (whose first part is the request frame, tag filled in here)
    // and waits for the reply into p.dest. 0, or an errno value.
    int transact(iovec* out, int nout, Pending& p);

    // Fails every pending and later request with err; wakes the reader.
    void break_with(int err);

private:
    static constexpr size_t kInitialBuffer = size_t{64} * 1024;

    // Whether a read waits for its turn or gives up when another reads.
    enum class Turn { if_free, wait };

    int wait_reply(Pending& p);
    int poll_once(std::unique_lock<std::mutex>& lk, Pending& p);
    void read_available(Turn turn);
    void deliver_frames();
    void finish_locked(Pending& q);
    void fail_all_locked(int err);
    static void store(Pending& q, const char* body, size_t len);
    void remove_locked(Pending& p);
    uint32_t take_tag_locked();

    UniqueFd fd_;
    // Signalled (poked) when a thread ends the wait of another that blocks
    // in poll: a reply read off the socket by someone else would not end
    // that poll. Every polling thread wakes; the last to leave the poll
    // clears it, and none polls again before.
    UniqueFd wake_;
    std::mutex mu_;
    std::condition_variable cleared_;
    int pollers_ = 0;
    bool poked_ = false;
    std::mutex send_mu_;
    int broken_ = 0;
    uint32_t next_tag_ = 1;
    std::vector<Pending*> pending_;
    std::unordered_map<uint64_t, SpinBudget> budgets_;  // by the requests' kind
    // The reading of the socket and the receive buffer: one thread at a
    // time, taken before mu_.
    std::mutex reading_;
    std::vector<char> rbuf_;
    size_t rlen_ = 0;
};

int Connection::transact(iovec* out, int nout, Pending& p)
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (broken_)
            return broken_;
        p.tag = take_tag_locked();
        pending_.push_back(&p);
    }
    static_cast<RequestFrame*>(out[0].iov_base)->tag = p.tag;
    int err;
    {
        std::lock_guard<std::mutex> lk(send_mu_);
        err = platform::transport::send_all(fd_.get(), out, nout);
    }
    if (err) {
        std::lock_guard<std::mutex> lk(mu_);
        if (!broken_)
            fail_all_locked(ENOTCONN);
        remove_locked(p);
        // A half-sent request leaves the stream unusable.
        ::shutdown(fd_.get(), SHUT_RDWR);
        return broken_;
    }
    return wait_reply(p);
}

int Connection::wait_reply(Pending& p)
{
    const int64_t sent_at = platform::transport::monotonic_ns();
    std::unique_lock<std::mutex> lk(mu_);
    // The request may share its buffer with the reply: its bytes go in only
    // once the send is over.
    p.sent = true;
    if (p.done && !p.early.empty())
        store(p, p.early.data(), p.early.size());
    SpinBudget& budget = budgets_[p.kind];
    const int64_t spin_ns = p.done ? 0 : budget.bound_ns();
    SpinBudget::Outcome outcome = SpinBudget::Outcome::blocked;
    if (spin_ns > 0) {
        // Look for the reply without blocking: read the socket whenever no
        // other thread is reading it, and see whether the reply is in.
        lk.unlock();
        platform::transport::spin_for(
            spin_ns,
            [&] {
                if (!p.done.load(std::memory_order_acquire))
                    read_available(Turn::if_free);
                return p.done.load(std::memory_order_acquire);
            },
            [] { return false; });
        lk.lock();
        outcome = p.done ? SpinBudget::Outcome::caught : SpinBudget::Outcome::missed;
    }
    while (!p.done) {
        if (broken_) {
            remove_locked(p);
            return broken_;
        }
        const int err = poll_once(lk, p);
        if (err && !broken_)
            fail_all_locked(err);
    }
    budget.record(platform::transport::monotonic_ns() - sent_at, outcome);
    return p.error;
}

// Blocks (lk let go meanwhile) until the socket has something to read (bytes,
// its end, an error) or another thread has ended a polling thread's wait,
// then reads what the socket holds unless p's wait is over. 0, or an errno
// value.
int Connection::poll_once(std::unique_lock<std::mutex>& lk, Pending& p)
{
    cleared_.wait(lk, [&] { return !poked_; });
    if (p.done)
        return 0;
    ++pollers_;
    p.in_poll = true;
    lk.unlock();
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int err = ::poll(fds, 2, -1) < 0 && errno != EINTR ? errno : 0;
    lk.lock();
    p.in_poll = false;  // from here on, whoever takes p's reply only marks it done
    if (--pollers_ == 0 && poked_) {
        uint64_t count = 0;
        while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
        poked_ = false;
        cleared_.notify_all();
    }
    if (err || p.done)
        return err;
    lk.unlock();
    read_available(Turn::wait);
    lk.lock();
    return 0;
}

// Reads what the socket holds, without blocking, into the receive buffer
// and hands the complete replies over: when the reading is free, or once it
// is (turn). A connection that ends or fails fails every request on it.
void Connection::read_available(Turn turn)
{
    std::unique_lock<std::mutex> reading(reading_, std::defer_lock);
    if (turn == Turn::wait)
        reading.lock();
    else if (!reading.try_lock())
        return;
    if (rlen_ >= sizeof(ReplyFrame)) {
        // A frame larger than the buffer is under way: make room for all of
        // it. Not for a head longer than any reply: that one has failed the
        // connection, and the threads it woke may still read on behind it.
        ReplyFrame f;
        std::memcpy(&f, rbuf_.data(), sizeof f);
        const size_t need = sizeof f + f.len;
        if (f.len <= platform::transport::kMaxMessage && need > rbuf_.size())
            rbuf_.resize(need);
    }
    const size_t room = rbuf_.size() - rlen_;
    const ssize_t got = ::recv(fd_.get(), rbuf_.data() + rlen_, room, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;  // nothing yet
    std::lock_guard<std::mutex> lk(mu_);
    if (got > 0) {
        rlen_ += static_cast<size_t>(got);
        deliver_frames();
    } else if (!broken_) {
        fail_all_locked(ENOTCONN);
    }
}

// Hands every complete reply in the buffer to its owner.
void Connection::deliver_frames()
{
    size_t pos = 0;
    while (rlen_ - pos >= sizeof(ReplyFrame)) {
        ReplyFrame f;
        std::memcpy(&f, rbuf_.data() + pos, sizeof f);
        if (f.len > platform::transport::kMaxMessage) {
            fail_all_locked(EPROTO);
            return;
        }
        if (rlen_ - pos < sizeof f + f.len)
            break;
        const char* body = rbuf_.data() + pos + sizeof f;
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](Pending* q) { return q->tag == f.tag; });
        if (it != pending_.end()) {
            Pending* q = *it;
            pending_.erase(it);
            if (q->sent)
                store(*q, body, f.len);
            else
                q->early.assign(body, body + f.len);
            q->status = f.status;
            q->error = f.error;
            finish_locked(*q);
        }
        pos += sizeof f + f.len;
    }
    if (pos > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + pos, rlen_ - pos);
        rlen_ -= pos;
    }
}

void Connection::store(Pending& q, const char* body, size_t len)
{
    for (int i = 0; i < q.ndest && len > 0; ++i) {
        size_t n = std::min(len, q.dest[i].iov_len);
        std::memcpy(q.dest[i].iov_base, body, n);
        q.received += n;
        body += n;
        len -= n;
    }
}

// Ends q's wait: its thread sees done at its next look, or is woken from
// its poll.
void Connection::finish_locked(Pending& q)
{
    q.done = true;
    if (!q.in_poll || poked_)
        return;
    const uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    poked_ = true;
}

void Connection::fail_all_locked(int err)
{
    broken_ = err;
    for (Pending* q : pending_) {
        q->error = err;
        finish_locked(*q);
    }
    pending_.clear();
}

// A tag no pending request holds (a deferred request may outlive a wrap).
uint32_t Connection::take_tag_locked()
{
    for (;;) {
        const uint32_t tag = next_tag_++;
        if (next_tag_ == 0)
            next_tag_ = 1;
        if (std::none_of(pending_.begin(), pending_.end(), [tag](const Pending* q) { return q->tag == tag; }))
            return tag;
    }
}

void Connection::remove_locked(Pending& p)
{
    auto it = std::find(pending_.begin(), pending_.end(), &p);
    if (it != pending_.end())
        pending_.erase(it);
}

void Connection::break_with(int err)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (!broken_)
        fail_all_locked(err);
    ::shutdown(fd_.get(), SHUT_RDWR);
}

// Descriptor table: dev_open's descriptors are the sockets' own numbers.
class Table {
public:
    void add(const std::shared_ptr<Connection>& c)
    {
        std::lock_guard<std::mutex> lk(mu_);
        map_[c->fd()] = c;
    }
    std::shared_ptr<Connection> find(int fd)
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = map_.find(fd);
        return it == map_.end() ? nullptr : it->second;
    }
    std::shared_ptr<Connection> take(int fd)
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = map_.find(fd);
        if (it == map_.end())
            return nullptr;
        auto c = std::move(it->second);
        map_.erase(it);
        return c;
    }

private:
    std::mutex mu_;
    std::unordered_map<int, std::shared_ptr<Connection>> map_;
};

Table& table()
{
    static Table* t = new Table;  // lives to the end of the process
    return *t;
}

// One request/reply on c. out[0] must be a RequestFrame to be completed.
// Returns 0 or an errno value; p holds the status and the reply.
int exchange(Connection& c, RequestFrame& frame, iovec* out, int nout, Pending& p)
{
    size_t len = 0;
    for (int i = 1; i < nout; ++i)
        len += out[i].iov_len;
    size_t reply_max = 0;
    for (int i = 0; i < p.ndest; ++i)
        reply_max += p.dest[i].iov_len;
    if (len > platform::transport::kMaxMessage || reply_max > platform::transport::kMaxMessage)
        return E2BIG;
    frame.len = static_cast<uint32_t>(len);
    frame.reply_max = static_cast<uint32_t>(reply_max);
    frame.reserved = 0;
    int err = c.transact(out, nout, p);
    return err ? err : p.error;
}

}  // namespace

extern "C" {

int dev_open(const char* path, int oflag)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    platform::transport::SocketAddress addr;
    int err = platform::transport::make_address(platform::transport::device_path(path), addr);
    if (err) {
        errno = err;
        return -1;
    }
    // The wake-up event first: without it the server is not bothered.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return -1;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0) {
        if (errno != EINTR)
            return -1;
    }
    auto conn = std::make_shared<Connection>(std::move(fd), std::move(wake));

    struct _io_connect msg {};
    msg.type = _IO_CONNECT;
    msg.subtype = _IO_CONNECT_OPEN;
    msg.file_type = _FTYPE_ANY;
    msg.ioflag = static_cast<uint32_t>((oflag & ~O_ACCMODE) | ((oflag & O_ACCMODE) + 1));
    msg.path_len = 1;
    RequestFrame frame{};
    iovec out[2] = {{&frame, sizeof frame}, {&msg, sizeof msg}};
    Pending p;
    p.kind = _IO_CONNECT;
    err = exchange(*conn, frame, out, 2, p);
    if (err) {
        errno = err;
        return -1;
    }
    table().add(conn);
    return conn->fd();
}

int dev_close(int fd)
{
    auto c = table().take(fd);
    if (!c) {
        errno = EBADF;
        return -1;
    }
    c->break_with(EBADF);
    return 0;
}

ssize_t dev_read(int fd, void* buf, size_t n)
{
    auto c = table().find(fd);
    if (!c) {
        errno = EBADF;
        return -1;
    }
    // No reply is longer than the largest message.
    n = std::min<size_t>(n, platform::transport::kMaxMessage);
    struct _io_read msg {};
    msg.type = _IO_READ;
    msg.combine_len = sizeof msg;
    msg.nbytes = static_cast<int32_t>(n);
    msg.xtype = _IO_XTYPE_NONE;
    RequestFrame frame{};
    iovec out[2] = {{&frame, sizeof frame}, {&msg, sizeof msg}};
    Pending p;
    p.kind = _IO_READ;
    p.dest[0] = {buf, n};
    p.ndest = 1;
    int err = exchange(*c, frame, out, 2, p);
    if (err) {
        errno = err;
        return -1;
    }
    return p.status;
}

ssize_t dev_write(int fd, const void* buf, size_t n)
{
    auto c = table().find(fd);
    if (!c) {
        errno = EBADF;
        return -1;
    }
    if (n > platform::transport::kMaxMessage - sizeof(struct _io_write)) {
        errno = E2BIG;
        return -1;
    }
    struct _io_write msg {};
    msg.type = _IO_WRITE;
    msg.combine_len = sizeof msg;
    msg.nbytes = static_cast<int32_t>(n);
    msg.xtype = _IO_XTYPE_NONE;
    RequestFrame frame{};
    iovec out[3] = {{&frame, sizeof frame}, {&msg, sizeof msg}, {const_cast<void*>(buf), n}};
    Pending p;
    p.kind = _IO_WRITE;
    int err = exchange(*c, frame, out, 3, p);
    if (err) {
        errno = err;
        return -1;
    }
    return p.status;
}

int dev_lock(int fd, int cmd, struct flock* lock)
{
    auto c = table().find(fd);
    if (!c) {
        errno = EBADF;
        return -1;
    }
    if (!lock) {
        errno = EFAULT;
        return -1;
    }
    struct _io_lock msg {};
    msg.type = _IO_LOCK;
    msg.combine_len = sizeof msg;
    msg.subtype = static_cast<uint32_t>(cmd);
    msg.nbytes = sizeof *lock;
    RequestFrame frame{};
    struct flock sent = *lock;
    iovec out[3] = {{&frame, sizeof frame}, {&msg, sizeof msg}, {&sent, sizeof sent}};
    Pending p;
    p.kind = _IO_LOCK;
    p.dest[0] = {lock, sizeof *lock};
    p.ndest = 1;
    int err = exchange(*c, frame, out, 3, p);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

int devctl(int fd, int dcmd, void* data, size_t nbytes, int* info)
{
    auto c = table().find(fd);
    if (!c)
        return EBADF;
    if (nbytes > UINT32_MAX)
        return E2BIG;
    const auto dir = static_cast<uint32_t>(dcmd);
    const bool to = (dir & static_cast<uint32_t>(DEVDIR_TO)) != 0;
    const bool from = (dir & static_cast<uint32_t>(DEVDIR_FROM)) != 0;
    if ((to || from) && nbytes > 0 && !data)
        return EFAULT;

    struct _io_devctl msg {};
    msg.type = _IO_DEVCTL;
    msg.combine_len = sizeof msg;
    msg.dcmd = dcmd;
    msg.nbytes = static_cast<uint32_t>(nbytes);
    RequestFrame frame{};
    iovec out[3] = {{&frame, sizeof frame}, {&msg, sizeof msg}, {data, to ? nbytes : 0}};

    struct _io_devctl_reply reply {};
    Pending p;
    p.kind = uint64_t{_IO_DEVCTL} << 32 | dir;  // each command learns its own
    p.dest[0] = {&reply, sizeof reply};
    p.dest[1] = {data, from ? nbytes : 0};
    p.ndest = 2;
    int err = exchange(*c, frame, out, to ? 3 : 2, p);
    if (err)
        return err;
    if (info)
        *info = p.received >= offsetof(struct _io_devctl_reply, nbytes) ? reply.ret_val : 0;
    return EOK;
}

}  // extern "C"
