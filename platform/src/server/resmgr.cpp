// Resource-manager framework on Unix stream sockets.
//
// resmgr_attach listens on the path; each accepted connection is one open.
// dispatch_block waits on an epoll set (level-triggered) of the wake-up
// event, the listening sockets and the connections and returns one complete
// message; dispatch_handler runs its handler and sends the
// reply the handler's return value asks for. A request that is not answered
// at once stays in the receive-id table until MsgReply/MsgReplyv/MsgError,
// from any thread, answers it, or its connection goes away.
//
// No client can hold the server up or make it hold much memory: a message
// is kept only up to a bound (the rest is read and dropped), replies never
// block (what the socket cannot take waits in a bounded queue flushed when
// it drains), and a listener out of descriptors rests instead of spinning.
//
// Requests that come back to back cost no wake-up of the dispatch: after
// answering a request on its own thread, dispatch_block looks for the next
// one on that connection for a short time learned from the connection's
// recent gaps (none for a client that is slow, idle or blocked) before it
// polls everything. Meanwhile the others are polled without waiting every
// 100 us, and a wake-up event ends the look at once.
//
// A round costs the same however many connections sit idle: each
// connection's interest in the set (input while it wants input, output while
// replies wait) is brought up to date where it changes, connections with a
// message or an end to handle wait in a ready list, and a listener accepts
// every waiting connection, up to a bound per round.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/process_end.h"
#include "platform/socket_path.h"
#include "platform/resmgr.h"
#include "platform/transport.h"

using platform::transport::ReplyFrame;
using platform::transport::RequestFrame;
using platform::transport::SpinBudget;
using platform::transport::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kDefaultMsgMax = 2048;
constexpr unsigned kMaxParts = sizeof(resmgr_context_t::iov) / sizeof(iov_t);
// The part of a message kept for the handler and resmgr_msgread (the
// attach's msg_max_size when larger); the rest of a longer message is read
// and dropped as it comes.
constexpr size_t kKeptMessage = size_t{8} * 1024;
// Reply bytes that may wait for a client that does not read, beyond what
// its socket holds; a reply that would queue more disconnects the client
// (a lone reply may always wait).
constexpr size_t kMaxQueuedReplies = size_t{64} * 1024;
// Bytes read from a connection at a time.
constexpr size_t kReadChunk = size_t{16} * 1024;
// A listener that cannot accept for want of descriptors rests this long,
// unless a connection ends first.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
// Longest the dispatch looks for a connection's next request. A client that
// spins for its replies sends the next request within microseconds; one
// that blocks must be woken first, and waiting that out would cost more
// processor than the dispatch's own wake-up.
constexpr int64_t kLookCapNs = 20'000;
// While the dispatch looks at the connections it has just answered, the
// others and the listeners are polled (without waiting) at least this often.
constexpr int64_t kPollOthersWithinNs = 100'000;
// Connections a listener accepts in one round, so that a flood of them
// cannot hold up the requests of the open ones.
constexpr int kAcceptPerRound = 64;
// Events taken from the epoll set in one wait; the rest come in the next.
constexpr size_t kEventsPerWait = 256;
// Keys of the epoll set: the wake-up event, a listener (plus its attach's
// index), a connection (its scoid, below kListenerKey).
constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kListenerKey = uint64_t{1} << 32;

// Set by resmgr_attach_without_socket.
std::atomic<bool> g_attach_without_socket{false};

struct Attach {
    int id = 0;
    std::string path;
    UniqueFd listen;
    dev_t dev = 0;  // the socket file made by the bind
    ino_t ino = 0;
    int removal = -1;  // the socket file's token for removal at the end of the process
    unsigned nparts_max = 1;
    unsigned msg_max_size = kDefaultMsgMax;
    const resmgr_connect_funcs_t* connect_funcs = nullptr;
    const resmgr_io_funcs_t* io_funcs = nullptr;
    iofunc_attr_t* handle = nullptr;
    bool resting = false;  // not watched until rest_until or a connection ends
    Clock::time_point rest_until;
    size_t index = 0;      // in the dispatch's attaches
    bool watched = false;  // the listener is in the epoll set
};

// The request being received on a connection.
struct Inbound {
    RequestFrame head{};
    size_t head_in = 0;      // bytes of head received
    std::vector<char> body;  // the kept part of the message
    size_t seen = 0;         // message bytes received, kept or dropped

    bool complete() const { return head_in == sizeof head && seen == head.len; }
};

// The dispatch's wake-up event: a reply of another thread waiting to go
// out, a connection ended for its replies, a shutdown. raised counts the
// signals, for a dispatch looking at one connection instead of polling;
// noticed names the connections whose state another thread changed.
struct WakeEvent {
    UniqueFd fd;
    std::atomic<uint64_t> raised{0};
    std::mutex mu;
    std::vector<int> noticed;  // scoids, guarded by mu

    // False when the event could not be signalled.
    bool raise()
    {
        raised.fetch_add(1);
        uint64_t one = 1;
        return ::write(fd.get(), &one, sizeof one) >= 0 || errno == EAGAIN;  // EAGAIN: signalled already
    }

    // Has the dispatch look at connection scoid again.
    void notice(int scoid)
    {
        {
            std::lock_guard<std::mutex> lk(mu);
            noticed.push_back(scoid);
        }
        raise();
    }

    std::vector<int> take_noticed()
    {
        std::vector<int> taken;
        std::lock_guard<std::mutex> lk(mu);
        taken.swap(noticed);
        return taken;
    }
};

struct ServerConn {
    UniqueFd fd;
    Attach* attach = nullptr;
    int scoid = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    size_t keep = kKeptMessage;  // message bytes kept
    Inbound msg;
    std::vector<char> raw;  // received, not yet parsed
    size_t rawpos = 0;
    bool eof = false;
    bool too_long = false;        // a frame beyond every bound: dropped
    iofunc_ocb_t* ocb = nullptr;  // the open, once the open handler bound one
    dispatch_reply_sink_t sink = nullptr;  // a client without a socket: its replies go here
    void* sink_arg = nullptr;
    // The dispatch thread's: when it last answered a request of this
    // connection itself (0: its last request was not answered so), and how
    // soon the next requests came after such answers.
    int64_t replied_at = 0;
    SpinBudget::Outcome looked = SpinBudget::Outcome::blocked;  // how the look for the next one went
    SpinBudget look{kLookCapNs};
    // The dispatch thread's as well: the events the epoll set watches for,
    // and whether the connection waits in the ready list or in the list of
    // interests to bring up to date.
    uint32_t watched_events = 0;
    bool ready = false;
    bool to_sync = false;

    // Replies may come from any thread: wmu guards the socket against
    // concurrent sends and against its closing, and the output queue.
    std::mutex wmu;
    bool closed = false;
    std::vector<char> out;  // reply bytes the socket has not taken yet
    size_t outpos = 0;
    WakeEvent* wake = nullptr;         // the dispatch's wake-up event, while !closed
    std::atomic<bool> pending{false};  // out holds bytes: poll for writing
    std::atomic<bool> dead{false};     // disconnected for its replies: drop it

    void close_socket()
    {
        std::lock_guard<std::mutex> lk(wmu);
        closed = true;
        fd.reset();
        discard_output_locked();
    }

    void discard_output_locked()
    {
        std::vector<char>().swap(out);
        outpos = 0;
        pending = false;
    }

    // Ends the connection from the server's side; the dispatch thread drops it.
    void disconnect_locked()
    {
        dead = true;
        ::shutdown(fd.get(), SHUT_RDWR);
        discard_output_locked();
        wake->notice(scoid);
    }

    // Sends what the queue holds, as far as the socket takes it.
    void flush()
    {
        std::lock_guard<std::mutex> lk(wmu);
        while (!closed && !dead && outpos < out.size()) {
            ssize_t n = ::send(fd.get(), out.data() + outpos, out.size() - outpos, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                outpos += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            } else {
                disconnect_locked();
                return;
            }
        }
        discard_output_locked();
    }
};

// Receive ids of the requests not yet answered, process-wide.
class RcvidTable {
public:
    struct Entry {
        std::weak_ptr<ServerConn> conn;
        ServerConn* key = nullptr;
        uint32_t tag = 0;
        uint32_t reply_max = 0;
    };

    int add(const std::shared_ptr<ServerConn>& c, uint32_t tag, uint32_t reply_max)
    {
        std::lock_guard<std::mutex> lk(mu_);
        int id;
        do {
            id = next_;
            next_ = next_ == INT_MAX ? 1 : next_ + 1;
        } while (map_.count(id));
        map_.emplace(id, Entry{c, c.get(), tag, reply_max});
        return id;
    }

    bool take(int id, Entry& out)
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = map_.find(id);
        if (it == map_.end())
            return false;
        out = std::move(it->second);
        map_.erase(it);
        return true;
    }

    void drop_connection(const ServerConn* c)
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto it = map_.begin(); it != map_.end();)
            it = it->second.key == c ? map_.erase(it) : std::next(it);
    }

private:
    std::mutex mu_;
    int next_ = 1;
    std::unordered_map<int, Entry> map_;
};

RcvidTable& rcvids()
{
    static RcvidTable* t = new RcvidTable;  // lives to the end of the process
    return *t;
}

// Sends iov without waiting; returns the bytes the socket took, or -1 when
// the connection failed.
ssize_t send_now(int fd, const std::vector<iovec>& iov)
{
    msghdr mh{};
    mh.msg_iov = const_cast<iovec*>(iov.data());
    mh.msg_iovlen = iov.size();
    for (;;) {
        ssize_t n = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Appends the bytes of iov from offset skip on to out.
void append_from(std::vector<char>& out, const std::vector<iovec>& iov, size_t skip)
{
    for (const iovec& v : iov) {
        if (skip >= v.iov_len) {
            skip -= v.iov_len;
            continue;
        }
        const char* p = static_cast<const char*>(v.iov_base);
        out.insert(out.end(), p + skip, p + v.iov_len);
        skip = 0;
    }
}

int send_reply(int rcvid, int32_t status, int32_t error, const iov_t* riov, size_t rparts)
{
    RcvidTable::Entry e;
    if (!rcvids().take(rcvid, e)) {
        errno = ESRCH;
        return -1;
    }
    auto conn = e.conn.lock();
    if (!conn) {
        errno = ESRCH;
        return -1;
    }
    ReplyFrame frame{e.tag, 0, status, error};
    std::vector<iovec> iov;
    iov.reserve(rparts + 1);
    iov.push_back({&frame, sizeof frame});
    size_t room = e.reply_max;
    for (size_t i = 0; i < rparts && room > 0; ++i) {
        size_t n = std::min(room, riov[i].iov_len);
        if (n == 0)
            continue;
        iov.push_back({riov[i].iov_base, n});
        room -= n;
    }
    frame.len = static_cast<uint32_t>(e.reply_max - room);
    const size_t total = sizeof frame + frame.len;

    std::lock_guard<std::mutex> lk(conn->wmu);
    if (conn->closed || conn->dead) {
        errno = ESRCH;
        return -1;
    }
    if (conn->sink) {
        std::vector<char> bytes;
        append_from(bytes, iov, 0);
        conn->sink(conn->sink_arg, bytes.data(), bytes.size());
        return 0;
    }
    const size_t queued = conn->out.size() - conn->outpos;
    size_t sent = 0;
    if (queued == 0) {
        const ssize_t n = send_now(conn->fd.get(), iov);
        if (n < 0) {
            conn->disconnect_locked();
            errno = ESRCH;
            return -1;
        }
        sent = static_cast<size_t>(n);
        if (sent == total)
            return 0;
    }
    if (queued > 0 && queued + (total - sent) > kMaxQueuedReplies) {
        // The client does not read: it gets no further replies.
        conn->disconnect_locked();
        errno = ESRCH;
        return -1;
    }
    conn->out.erase(conn->out.begin(), conn->out.begin() + static_cast<long>(conn->outpos));
    conn->outpos = 0;
    append_from(conn->out, iov, sent);
    if (!conn->pending.exchange(true))
        conn->wake->notice(conn->scoid);
    return 0;
}

int32_t clamp_status(long status)
{
    return status > INT32_MAX ? INT32_MAX : status < INT32_MIN ? INT32_MIN : static_cast<int32_t>(status);
}

}  // namespace

struct _dispatch {
    std::vector<std::unique_ptr<Attach>> attaches;
    std::unordered_map<int, std::shared_ptr<ServerConn>> conns;  // by scoid
    WakeEvent wake;
    UniqueFd epoll;  // the wake-up event, the watched listeners, the connections with a socket
    UniqueFd spare;  // given up to accept a connection when descriptors run out
    std::atomic<bool> shut{false};
    int next_attach_id = 0;
    int next_scoid = 1;
    int64_t polled_at = 0;  // when the last poll returned
    std::vector<char> scratch = std::vector<char>(kReadChunk);
    std::deque<int> ready;    // scoids of connections with buffered input or an end to handle, in turn
    std::vector<int> to_sync;  // scoids of connections whose interest may have changed
    std::vector<epoll_event> events = std::vector<epoll_event>(kEventsPerWait);
};

struct _resmgr_private {
    std::vector<char> buf;  // the kept message, at least msg_max_size bytes
    size_t msglen = 0;
    std::shared_ptr<ServerConn> conn;
    Attach* attach = nullptr;
    bool close_event = false;  // the client went away: run the close handling
    std::shared_ptr<ServerConn> answered;  // the connection just answered on this thread
};

namespace {

// True while c waits for more of its message from the socket.
bool wants_input(const ServerConn& c)
{
    return !c.eof && !c.too_long && !c.dead && !c.msg.complete() && c.rawpos == c.raw.size();
}

// The events c's socket is watched for.
uint32_t interest(const ServerConn& c)
{
    return (wants_input(c) ? uint32_t{EPOLLIN} : 0) | (c.pending ? uint32_t{EPOLLOUT} : 0);
}

bool epoll_change(dispatch_t* dpp, int op, int fd, uint32_t events, uint64_t key)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    return ::epoll_ctl(dpp->epoll.get(), op, fd, &ev) == 0;
}

// True for a client without a socket: dispatch_serve_stream serves it from
// start to end, and neither the ready list nor the epoll set ever sees it.
bool served_in_place(const ServerConn& c)
{
    return !c.fd;
}

// c has a message to parse or take, or has ended: next_buffered sees to it.
void mark_ready(dispatch_t* dpp, ServerConn& c)
{
    if (!c.ready && !served_in_place(c)) {
        c.ready = true;
        dpp->ready.push_back(c.scoid);
    }
}

// c's interest may have changed; it is brought up to date before the next wait.
void mark_changed(dispatch_t* dpp, ServerConn& c)
{
    if (!c.to_sync && !served_in_place(c)) {
        c.to_sync = true;
        dpp->to_sync.push_back(c.scoid);
    }
}

ServerConn* find_connection(dispatch_t* dpp, int scoid)
{
    auto it = dpp->conns.find(scoid);
    return it == dpp->conns.end() ? nullptr : it->second.get();
}

// Brings the epoll set up to date with the interests marked changed. A
// connection whose interest cannot be set is ended.
void sync_interests(dispatch_t* dpp)
{
    for (int scoid : dpp->to_sync) {
        ServerConn* c = find_connection(dpp, scoid);
        if (!c)
            continue;
        c->to_sync = false;
        const uint32_t want = interest(*c);
        if (want == c->watched_events)
            continue;
        if (epoll_change(dpp, EPOLL_CTL_MOD, c->fd.get(), want, static_cast<uint64_t>(scoid))) {
            c->watched_events = want;
        } else {
            c->eof = true;
            mark_ready(dpp, *c);
        }
    }
    dpp->to_sync.clear();
}

// Puts a's listener into the epoll set or takes it out; a listener that
// cannot be put in rests.
void watch_listener(dispatch_t* dpp, Attach& a, bool on)
{
    on = on && a.listen;
    if (on == a.watched)
        return;
    if (!on) {
        epoll_change(dpp, EPOLL_CTL_DEL, a.listen.get(), 0, 0);
        a.watched = false;
    } else if (epoll_change(dpp, EPOLL_CTL_ADD, a.listen.get(), EPOLLIN, kListenerKey + a.index)) {
        a.watched = true;
    } else {
        a.resting = true;
        a.rest_until = Clock::now() + kAcceptRest;
    }
}

// Parses n received bytes into c's message; returns the bytes used (all of
// them unless the message is complete before their end).
size_t feed(ServerConn& c, const char* p, size_t n)
{
    Inbound& m = c.msg;
    size_t used = 0;
    while (used < n && !m.complete() && !c.too_long) {
        if (m.head_in < sizeof m.head) {
            const size_t k = std::min(sizeof m.head - m.head_in, n - used);
            std::memcpy(reinterpret_cast<char*>(&m.head) + m.head_in, p + used, k);
            m.head_in += k;
            used += k;
            c.too_long = m.head_in == sizeof m.head && m.head.len > platform::transport::kMaxMessage;
            continue;
        }
        const size_t k = std::min<size_t>(m.head.len - m.seen, n - used);
        const size_t room = c.keep > m.body.size() ? c.keep - m.body.size() : 0;
        m.body.insert(m.body.end(), p + used, p + used + std::min(k, room));
        m.seen += k;
        used += k;
    }
    return used;
}

// Parses what c has received and not parsed yet.
void parse_buffered(ServerConn& c)
{
    if (c.rawpos == c.raw.size())
        return;
    c.rawpos += feed(c, c.raw.data() + c.rawpos, c.raw.size() - c.rawpos);
    if (c.rawpos == c.raw.size()) {
        std::vector<char>().swap(c.raw);
        c.rawpos = 0;
    }
}

// Takes the complete message of c into ctp.
void take_message(dispatch_t* dpp, const std::shared_ptr<ServerConn>& c, resmgr_context_t* ctp)
{
    Inbound m = std::move(c->msg);
    c->msg = Inbound{};
    _resmgr_private* priv = ctp->priv;
    priv->answered.reset();
    if (c->replied_at) {
        c->look.record(platform::transport::monotonic_ns() - c->replied_at, c->looked);
        c->replied_at = 0;
        c->looked = SpinBudget::Outcome::blocked;
    }
    const unsigned msg_max = std::max(c->attach->msg_max_size, ctp->msg_max_size);
    priv->buf.assign(std::max<size_t>(msg_max, m.body.size()), 0);
    std::copy(m.body.begin(), m.body.end(), priv->buf.begin());
    priv->msglen = m.body.size();
    priv->conn = c;
    priv->attach = c->attach;
    priv->close_event = false;

    ctp->msg = reinterpret_cast<resmgr_iomsgs_t*>(priv->buf.data());
    ctp->dpp = dpp;
    ctp->id = c->attach->id;
    ctp->rcvid = rcvids().add(c, m.head.tag, m.head.reply_max);
    ctp->info = {};
    ctp->info.pid = c->pid;
    ctp->info.scoid = c->scoid;
    ctp->info.coid = c->scoid;
    ctp->info.msglen = static_cast<uint32_t>(m.body.size());
    ctp->info.srcmsglen = m.head.len;
    ctp->info.dstmsglen = m.head.reply_max;
    ctp->status = 0;
    ctp->offset = 0;
    ctp->size = m.head.len;
    if (!wants_input(*c))
        mark_ready(dpp, *c);  // the next message may be buffered, or the client has gone
    mark_changed(dpp, *c);
}

// Drops a connection whose client went away; false when it needs no close
// handling, true when ctp now holds its close event.
bool drop_connection(dispatch_t* dpp, const std::shared_ptr<ServerConn>& c, resmgr_context_t* ctp)
{
    dpp->conns.erase(c->scoid);
    if (c->fd)
        epoll_change(dpp, EPOLL_CTL_DEL, c->fd.get(), 0, 0);
    c->close_socket();
    rcvids().drop_connection(c.get());
    for (auto& a : dpp->attaches)
        a->resting = false;  // a descriptor is free again
    if (!c->ocb)
        return false;
    _resmgr_private* priv = ctp->priv;
    priv->buf.assign(std::max<size_t>(ctp->msg_max_size, sizeof(struct _io_close)), 0);
    auto* msg = reinterpret_cast<resmgr_iomsgs_t*>(priv->buf.data());
    msg->close.i.type = _IO_CLOSE;
    msg->close.i.combine_len = sizeof(struct _io_close);
    priv->msglen = sizeof(struct _io_close);
    priv->conn = c;
    priv->attach = c->attach;
    priv->close_event = true;
    ctp->msg = msg;
    ctp->dpp = dpp;
    ctp->id = c->attach->id;
    ctp->rcvid = 0;
    ctp->info = {};
    ctp->info.pid = c->pid;
    ctp->info.scoid = c->scoid;
    ctp->status = 0;
    return true;
}

// accept failed for want of descriptors. The spare descriptor's slot takes
// the waiting connection, which is closed at once so that its client learns
// now, and the slot goes back to the spare before anything else can take it;
// without a spare the listener rests.
void refuse_excess(dispatch_t* dpp, Attach* a)
{
    if (dpp->spare) {
        dpp->spare.reset();
        bool refused = false;
        {
            const UniqueFd excess(::accept4(a->listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            refused = static_cast<bool>(excess);
        }
        dpp->spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (refused && dpp->spare)
            return;
    }
    a->resting = true;
    a->rest_until = Clock::now() + kAcceptRest;
}

// Accepts one waiting connection; false when none was waiting or the
// listener now rests.
bool accept_connection(dispatch_t* dpp, Attach* a)
{
    int fd = ::accept4(a->listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            refuse_excess(dpp, a);
            return !a->resting;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            a->resting = true;  // ENOBUFS, ENOMEM: try again later, not at once
            a->rest_until = Clock::now() + kAcceptRest;
        }
        return false;
    }
    auto c = std::make_shared<ServerConn>();
    c->fd.reset(fd);
    c->attach = a;
    c->scoid = dpp->next_scoid++;
    c->keep = std::max<size_t>(a->msg_max_size, kKeptMessage);
    c->wake = &dpp->wake;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        c->pid = cred.pid;
        c->uid = cred.uid;
        c->gid = cred.gid;
    }
    if (!epoll_change(dpp, EPOLL_CTL_ADD, fd, EPOLLIN, static_cast<uint64_t>(c->scoid))) {
        // No room in the set: the client learns at once, and the listener
        // tries again later.
        a->resting = true;
        a->rest_until = Clock::now() + kAcceptRest;
        return false;
    }
    c->watched_events = EPOLLIN;
    dpp->conns.emplace(c->scoid, std::move(c));
    return true;
}

// Accepts the connections waiting on a's listener, up to a bound.
void accept_waiting(dispatch_t* dpp, Attach* a)
{
    for (int k = 0; k < kAcceptPerRound && accept_connection(dpp, a); ++k) {
    }
}

// Reads what c's socket holds into its message; bytes beyond a complete
// message wait in raw.
void receive(dispatch_t* dpp, ServerConn& c)
{
    if (!wants_input(c))
        return;
    ssize_t n = ::recv(c.fd.get(), dpp->scratch.data(), dpp->scratch.size(), MSG_DONTWAIT);
    if (n > 0) {
        const size_t used = feed(c, dpp->scratch.data(), static_cast<size_t>(n));
        c.raw.assign(dpp->scratch.data() + used, dpp->scratch.data() + n);
        c.rawpos = 0;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        c.eof = true;
    }
    if (!wants_input(c)) {
        mark_ready(dpp, c);
        mark_changed(dpp, c);
    }
}

// A complete message or a close event from the buffered input; false when none.
bool next_buffered(dispatch_t* dpp, resmgr_context_t* ctp)
{
    while (!dpp->ready.empty()) {
        const int scoid = dpp->ready.front();
        dpp->ready.pop_front();
        auto it = dpp->conns.find(scoid);
        if (it == dpp->conns.end())
            continue;  // dropped since
        std::shared_ptr<ServerConn> c = it->second;
        c->ready = false;
        if (!c->dead) {
            parse_buffered(*c);
            if (c->msg.complete()) {
                take_message(dpp, c, ctp);
                return true;
            }
        }
        if (c->eof || c->too_long || c->dead) {
            if (drop_connection(dpp, c, ctp))
                return true;
            continue;
        }
        mark_changed(dpp, *c);  // wants input again
    }
    return false;
}

// How long poll may wait: until the first resting listener may accept again.
int poll_timeout(const dispatch_t* dpp)
{
    int timeout = -1;
    const auto now = Clock::now();
    for (auto& a : dpp->attaches) {
        if (!a->listen || !a->resting)
            continue;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(a->rest_until - now).count();
        int wait = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, INT_MAX));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    return timeout;
}

bool access_allowed(const ServerConn& c, const iofunc_attr_t& attr, uint32_t ioflag)
{
    if (c.uid == 0)
        return true;
    unsigned shift = c.uid == attr.uid ? 6 : c.gid == attr.gid ? 3 : 0;
    unsigned bits = (attr.mode >> shift) & 07;
    if ((ioflag & _IO_FLAG_RD) && !(bits & 04))
        return false;
    if ((ioflag & _IO_FLAG_WR) && !(bits & 02))
        return false;
    return true;
}

size_t min_length(uint16_t type)
{
    switch (type) {
    case _IO_CONNECT:
        return offsetof(struct _io_connect, path);
    case _IO_READ:
        return sizeof(struct _io_read);
    case _IO_WRITE:
        return sizeof(struct _io_write);
    case _IO_DEVCTL:
        return sizeof(struct _io_devctl);
    case _IO_LOCK:
        return sizeof(struct _io_lock) + sizeof(struct flock);
    default:
        return sizeof(uint16_t);
    }
}

// Removes a's socket file unless it has been replaced since a made it (a
// later server on the same path keeps its own).
void unlink_own(const Attach& a)
{
    platform::forget_at_process_end(a.removal);
    struct stat st {};
    if (::lstat(a.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == a.dev && st.st_ino == a.ino)
        ::unlink(a.path.c_str());
}

int run_handler(resmgr_context_t* ctp)
{
    _resmgr_private* priv = ctp->priv;
    Attach* a = priv->attach;
    if (priv->msglen < sizeof(uint16_t))
        return EINVAL;
    const uint16_t type = ctp->msg->type;
    if (priv->msglen < min_length(type))
        return EINVAL;
    iofunc_ocb_t* ocb = priv->conn->ocb;
    if (type == _IO_CONNECT) {
        if (ocb)
            return EBUSY;
        auto open = a->connect_funcs && a->connect_funcs->open ? a->connect_funcs->open : iofunc_open_default;
        return open(ctp, &ctp->msg->open, a->handle, nullptr);
    }
    if (!ocb)
        return EBADF;
    const resmgr_io_funcs_t* io = a->io_funcs;
    switch (type) {
    case _IO_READ:
        return (io && io->read ? io->read : iofunc_read_default)(ctp, &ctp->msg->read, ocb);
    case _IO_WRITE:
        return (io && io->write ? io->write : iofunc_write_default)(ctp, &ctp->msg->write, ocb);
    case _IO_DEVCTL:
        return (io && io->devctl ? io->devctl : iofunc_devctl_default)(ctp, &ctp->msg->devctl, ocb);
    case _IO_LOCK:
        return io && io->lock ? io->lock(ctp, &ctp->msg->lock, ocb) : ENOSYS;
    default:
        return ENOSYS;
    }
}

// Takes in the connections another thread changed: replies waiting to go
// out, a connection ended for its replies.
void take_notices(dispatch_t* dpp)
{
    uint64_t count;
    if (::read(dpp->wake.fd.get(), &count, sizeof count) < 0) {
        // Nothing to clear.
    }
    for (int scoid : dpp->wake.take_noticed()) {
        if (ServerConn* c = find_connection(dpp, scoid)) {
            if (c->dead)
                mark_ready(dpp, *c);
            mark_changed(dpp, *c);
        }
    }
}

void serve_connection_events(dispatch_t* dpp, ServerConn& c, uint32_t events)
{
    if (events & EPOLLOUT) {
        c.flush();
        mark_changed(dpp, c);
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (wants_input(c))
            receive(dpp, c);
        else if (events & (EPOLLHUP | EPOLLERR))
            c.eof = true;
    }
    if (!wants_input(c)) {
        mark_ready(dpp, c);
        mark_changed(dpp, c);
    }
}

// Waits on the epoll set for up to timeout_ms (-1: until something happens)
// and takes in what is ready. False when the wait failed.
bool poll_once(dispatch_t* dpp, int timeout_ms)
{
    const auto now = Clock::now();
    for (auto& a : dpp->attaches) {
        if (a->resting && now >= a->rest_until)
            a->resting = false;
        watch_listener(dpp, *a, !a->resting);
    }
    sync_interests(dpp);
    if (!dpp->ready.empty())
        timeout_ms = 0;
    const int n = ::epoll_wait(dpp->epoll.get(), dpp->events.data(), static_cast<int>(dpp->events.size()), timeout_ms);
    const int wait_errno = errno;
    dpp->polled_at = platform::transport::monotonic_ns();
    if (n < 0)
        return wait_errno == EINTR;
    for (int i = 0; i < n; ++i) {
        const uint64_t key = dpp->events[static_cast<size_t>(i)].data.u64;
        const uint32_t events = dpp->events[static_cast<size_t>(i)].events;
        if (key == kWakeKey) {
            take_notices(dpp);
        } else if (key >= kListenerKey) {
            Attach& a = *dpp->attaches[key - kListenerKey];
            if (a.watched && !a.resting)
                accept_waiting(dpp, &a);
        } else if (ServerConn* c = find_connection(dpp, static_cast<int>(key))) {
            serve_connection_events(dpp, *c, events);
        }
    }
    return true;
}

// Looks for the next request of c, just answered on this thread, for as
// long as its recent gaps say is worth it (or not at all); ends early on a
// wake-up event. True when c has a complete message or has ended.
bool look_for_next(dispatch_t* dpp, ServerConn& c)
{
    if (!wants_input(c) || c.pending || c.sink)
        return false;
    const int64_t bound = c.look.bound_ns();
    if (bound == 0)
        return false;
    const uint64_t raised = dpp->wake.raised.load();
    platform::transport::spin_for(
        bound,
        [&] {
            receive(dpp, c);
            return !wants_input(c);
        },
        [&] { return dpp->wake.raised.load() != raised; });
    const bool caught = !wants_input(c);
    if (caught)
        c.looked = SpinBudget::Outcome::caught;
    else if (dpp->wake.raised.load() == raised)
        c.looked = SpinBudget::Outcome::missed;  // ran out (ended by a wake-up event, it says nothing of the client)
    return caught;
}

void run_close(resmgr_context_t* ctp)
{
    _resmgr_private* priv = ctp->priv;
    iofunc_ocb_t* ocb = priv->conn->ocb;
    const resmgr_io_funcs_t* io = priv->attach->io_funcs;
    (io && io->close_ocb ? io->close_ocb : iofunc_close_ocb_default)(ctp, nullptr, ocb);
    if (priv->conn->ocb == ocb) {
        // The handler kept the block: it is the framework's to free.
        priv->conn->ocb = nullptr;
        delete ocb;
    }
}

}  // namespace

extern "C" {

dispatch_t* dispatch_create(void)
{
    auto dpp = std::make_unique<_dispatch>();
    dpp->wake.fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    dpp->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!dpp->wake.fd || !dpp->epoll ||
        !epoll_change(dpp.get(), EPOLL_CTL_ADD, dpp->wake.fd.get(), EPOLLIN, kWakeKey))
        return nullptr;
    dpp->spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));  // none: the listener rests instead
    return dpp.release();
}

int dispatch_shutdown(dispatch_t* dpp)
{
    if (!dpp) {
        errno = EINVAL;
        return -1;
    }
    dpp->shut.store(true);
    return dpp->wake.raise() ? 0 : -1;
}

int dispatch_destroy(dispatch_t* dpp)
{
    if (!dpp) {
        errno = EINVAL;
        return -1;
    }
    for (auto& [scoid, c] : dpp->conns) {
        (void)scoid;
        c->close_socket();
        rcvids().drop_connection(c.get());
        if (c->ocb && c->ocb->attr) {
            iofunc_attr_t* attr = c->ocb->attr;
            if (attr->count)
                --attr->count;
        }
        delete c->ocb;
        c->ocb = nullptr;
    }
    for (auto& a : dpp->attaches)
        if (a->listen)
            unlink_own(*a);
    delete dpp;
    return 0;
}

int resmgr_attach(dispatch_t* dpp, resmgr_attr_t* attr, const char* path, enum _file_type file_type, unsigned flags,
                  const resmgr_connect_funcs_t* connect_funcs, const resmgr_io_funcs_t* io_funcs,
                  RESMGR_HANDLE_T* handle)
{
    (void)file_type;
    (void)flags;
    if (!dpp || !path || !*path) {
        errno = EINVAL;
        return -1;
    }
    auto a = std::make_unique<Attach>();
    a->path = platform::transport::device_path(path);
    if (attr) {
        a->nparts_max = attr->nparts_max ? std::min(attr->nparts_max, kMaxParts) : 1;
        a->msg_max_size = attr->msg_max_size ? attr->msg_max_size : kDefaultMsgMax;
    }
    a->connect_funcs = connect_funcs;
    a->io_funcs = io_funcs;
    a->handle = handle;
    if (g_attach_without_socket.load()) {
        a->id = dpp->next_attach_id++;
        a->index = dpp->attaches.size();
        const int id = a->id;
        dpp->attaches.push_back(std::move(a));
        return id;
    }

    // Missing parent directories.
    for (size_t pos = a->path.find('/', 1); pos != std::string::npos; pos = a->path.find('/', pos + 1)) {
        std::string dir = a->path.substr(0, pos);
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
            return -1;
    }

    platform::transport::SocketAddress addr;
    if (int err = platform::transport::make_address(a->path, addr)) {
        errno = err;
        return -1;
    }
    // Held until the socket listens.
    const platform::SocketPathLock path_lock(a->path);
    if (int err = path_lock.error()) {
        errno = err;
        return -1;
    }
    if (int err = platform::clear_stale_socket(a->path)) {
        errno = err;
        return -1;
    }
    a->listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!a->listen)
        return -1;
    if (::bind(a->listen.get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0)
        return -1;
    struct stat st {};
    if (::lstat(a->path.c_str(), &st) == 0) {
        a->dev = st.st_dev;
        a->ino = st.st_ino;
    }
    // The path vanishes with the process, as it does on the real OS.
    a->removal = platform::remove_at_process_end(a->path.c_str());
    if (handle)
        ::chmod(a->path.c_str(), handle->mode & 0777);
    if (::listen(a->listen.get(), 64) != 0) {
        int err = errno;
        unlink_own(*a);
        errno = err;
        return -1;
    }
    a->id = dpp->next_attach_id++;
    a->index = dpp->attaches.size();
    int id = a->id;
    dpp->attaches.push_back(std::move(a));
    watch_listener(dpp, *dpp->attaches.back(), true);
    return id;
}

int resmgr_detach(dispatch_t* dpp, int id, unsigned flags)
{
    (void)flags;
    if (!dpp) {
        errno = EINVAL;
        return -1;
    }
    for (auto& a : dpp->attaches) {
        if (a->id == id && a->listen) {
            unlink_own(*a);
            watch_listener(dpp, *a, false);
            a->listen.reset();
            return 0;
        }
    }
    errno = ENOENT;
    return -1;
}

void resmgr_attach_without_socket(int without)
{
    g_attach_without_socket.store(without != 0);
}

int dispatch_serve_stream(dispatch_context_t* ctp, const char* path, const void* bytes, size_t n,
                          dispatch_reply_sink_t sink, void* arg)
{
    if (!ctp || !ctp->dpp || !ctp->priv || !path || (!bytes && n)) {
        errno = EINVAL;
        return -1;
    }
    dispatch_t* dpp = ctp->dpp;
    const std::string where = platform::transport::device_path(path);
    auto a = std::find_if(dpp->attaches.begin(), dpp->attaches.end(), [&](auto& x) { return x->path == where; });
    if (a == dpp->attaches.end()) {
        errno = ENOENT;
        return -1;
    }
    // A client of this process that sent the bytes and closed.
    auto c = std::make_shared<ServerConn>();
    c->attach = a->get();
    c->scoid = dpp->next_scoid++;
    c->keep = std::max<size_t>(c->attach->msg_max_size, kKeptMessage);
    c->wake = &dpp->wake;
    c->pid = ::getpid();
    c->uid = ::geteuid();
    c->gid = ::getegid();
    c->sink = sink;
    c->sink_arg = arg;
    c->raw.assign(static_cast<const char*>(bytes), static_cast<const char*>(bytes) + n);
    c->eof = true;
    dpp->conns.emplace(c->scoid, c);
    int handled = 0;
    while (!c->dead && !c->too_long) {
        parse_buffered(*c);
        if (!c->msg.complete())
            break;
        take_message(dpp, c, ctp);
        dispatch_handler(ctp);
        ++handled;
    }
    if (drop_connection(dpp, c, ctp))
        dispatch_handler(ctp);
    return handled;
}

dispatch_context_t* dispatch_context_alloc(dispatch_t* dpp)
{
    if (!dpp) {
        errno = EINVAL;
        return nullptr;
    }
    auto* ctp = new resmgr_context_t{};
    ctp->dpp = dpp;
    ctp->priv = new _resmgr_private;
    unsigned msg_max = kDefaultMsgMax;
    for (auto& a : dpp->attaches)
        msg_max = std::max(msg_max, a->msg_max_size);
    ctp->msg_max_size = msg_max;
    ctp->priv->buf.assign(msg_max, 0);
    ctp->msg = reinterpret_cast<resmgr_iomsgs_t*>(ctp->priv->buf.data());
    ctp->rcvid = -1;
    return ctp;
}

void dispatch_context_free(dispatch_context_t* ctp)
{
    if (!ctp)
        return;
    delete ctp->priv;
    delete ctp;
}

dispatch_context_t* dispatch_block(dispatch_context_t* ctp)
{
    if (!ctp || !ctp->dpp) {
        errno = EINVAL;
        return nullptr;
    }
    dispatch_t* dpp = ctp->dpp;
    for (;;) {
        if (dpp->shut.load()) {
            errno = ECANCELED;
            return nullptr;
        }
        if (next_buffered(dpp, ctp))
            return ctp;
        if (ctp->priv->answered &&
            platform::transport::monotonic_ns() - dpp->polled_at >= kPollOthersWithinNs) {
            // The others get their turn: whatever they sent is taken in first.
            if (!poll_once(dpp, 0))
                return nullptr;
            continue;
        }
        if (std::shared_ptr<ServerConn> c = std::move(ctp->priv->answered))
            if (look_for_next(dpp, *c))
                continue;
        if (!poll_once(dpp, poll_timeout(dpp)))
            return nullptr;
    }
}

int dispatch_handler(dispatch_context_t* ctp)
{
    if (!ctp || !ctp->priv || !ctp->priv->conn) {
        errno = EINVAL;
        return -1;
    }
    _resmgr_private* priv = ctp->priv;
    if (priv->close_event) {
        run_close(ctp);
        priv->conn.reset();
        return 0;
    }
    ctp->status = 0;
    int rc = run_handler(ctp);
    const int rcvid = ctp->rcvid;
    std::shared_ptr<ServerConn> conn = std::move(priv->conn);
    if (rc == _RESMGR_NOREPLY)
        return 0;
    if (rc == _RESMGR_DEFAULT)
        rc = ENOSYS;  // nobody handles the message
    const unsigned nparts = rc > 0 ? 0 : static_cast<unsigned>(-rc);
    int sent;
    if (rc > 0)
        sent = MsgError(rcvid, rc);
    else if (nparts > priv->attach->nparts_max)
        sent = MsgError(rcvid, EINVAL);
    else
        sent = MsgReplyv(rcvid, ctp->status, ctp->iov, nparts);
    if (sent == 0 && !conn->sink) {
        // Answered here: its client may send the next request soon.
        conn->replied_at = platform::transport::monotonic_ns();
        priv->answered = std::move(conn);
    }
    return 0;
}

ssize_t resmgr_msgread(resmgr_context_t* ctp, void* msg, size_t size, size_t offset)
{
    if (!ctp || !ctp->priv || (!msg && size)) {
        errno = EINVAL;
        return -1;
    }
    _resmgr_private* priv = ctp->priv;
    if (offset >= priv->msglen)
        return 0;
    size_t n = std::min(size, priv->msglen - offset);
    std::memmove(msg, priv->buf.data() + offset, n);
    return static_cast<ssize_t>(n);
}

int MsgReply(int rcvid, long status, const void* msg, size_t size)
{
    iov_t iov;
    SETIOV(&iov, msg, size);
    return send_reply(rcvid, clamp_status(status), 0, &iov, msg ? 1 : 0);
}

int MsgReplyv(int rcvid, long status, const iov_t* riov, size_t rparts)
{
    if (rparts && !riov) {
        errno = EFAULT;
        return -1;
    }
    return send_reply(rcvid, clamp_status(status), 0, riov, rparts);
}

int MsgError(int rcvid, int err)
{
    return send_reply(rcvid, err ? -1 : 0, err, nullptr, 0);
}

/* ---- Default handlers ---- */

void iofunc_func_init(unsigned nconnect, resmgr_connect_funcs_t* connect_funcs, unsigned nio,
                      resmgr_io_funcs_t* io_funcs)
{
    if (connect_funcs) {
        *connect_funcs = {};
        connect_funcs->nfuncs = nconnect;
        connect_funcs->open = iofunc_open_default;
    }
    if (io_funcs) {
        *io_funcs = {};
        io_funcs->nfuncs = nio;
        io_funcs->read = iofunc_read_default;
        io_funcs->write = iofunc_write_default;
        io_funcs->close_ocb = iofunc_close_ocb_default;
        io_funcs->devctl = iofunc_devctl_default;
    }
}

void iofunc_attr_init(iofunc_attr_t* attr, mode_t mode, iofunc_attr_t* dattr, struct _client_info* info)
{
    (void)dattr;
    (void)info;
    if (!attr)
        return;
    *attr = {};
    attr->mode = mode;
    attr->uid = ::geteuid();
    attr->gid = ::getegid();
    attr->nlink = 1;
    attr->mtime = attr->atime = attr->ctime = ::time(nullptr);
}

int iofunc_attr_init_sized(iofunc_attr_t* attr, mode_t mode, iofunc_attr_t* dattr, struct _client_info* info,
                           size_t size)
{
    if (!attr || size < sizeof(iofunc_attr_t))
        return EINVAL;
    iofunc_attr_init(attr, mode, dattr, info);
    return EOK;
}

int iofunc_open_default(resmgr_context_t* ctp, io_open_t* msg, iofunc_attr_t* attr, void* extra)
{
    (void)extra;
    if (!ctp || !ctp->priv || !ctp->priv->conn || !msg || !attr)
        return EINVAL;
    ServerConn& c = *ctp->priv->conn;
    if (c.ocb)
        return EBUSY;
    const uint32_t ioflag = msg->connect.ioflag;
    if (!access_allowed(c, *attr, ioflag))
        return EACCES;
    auto* ocb = new iofunc_ocb_t{};
    ocb->attr = attr;
    ocb->ioflag = static_cast<int32_t>(ioflag);
    ocb->offset = 0;
    ++attr->count;
    if (ioflag & _IO_FLAG_RD)
        ++attr->rcount;
    if (ioflag & _IO_FLAG_WR)
        ++attr->wcount;
    c.ocb = ocb;
    return EOK;
}

int iofunc_read_verify(resmgr_context_t* ctp, io_read_t* msg, iofunc_ocb_t* ocb, int* nonblock)
{
    (void)ctp;
    (void)msg;
    if (nonblock)
        *nonblock = 0;
    if (!ocb || !(ocb->ioflag & _IO_FLAG_RD))
        return EBADF;
    return EOK;
}

int iofunc_write_verify(resmgr_context_t* ctp, io_write_t* msg, iofunc_ocb_t* ocb, int* nonblock)
{
    (void)ctp;
    (void)msg;
    if (nonblock)
        *nonblock = 0;
    if (!ocb || !(ocb->ioflag & _IO_FLAG_WR))
        return EBADF;
    return EOK;
}

int iofunc_devctl_default(resmgr_context_t* ctp, io_devctl_t* msg, iofunc_ocb_t* ocb)
{
    (void)ctp;
    (void)msg;
    (void)ocb;
    return _RESMGR_DEFAULT;
}

int iofunc_read_default(resmgr_context_t* ctp, io_read_t* msg, iofunc_ocb_t* ocb)
{
    (void)ctp;
    (void)msg;
    (void)ocb;
    return ENOSYS;
}

int iofunc_write_default(resmgr_context_t* ctp, io_write_t* msg, iofunc_ocb_t* ocb)
{
    (void)ctp;
    (void)msg;
    (void)ocb;
    return ENOSYS;
}

int iofunc_close_ocb_default(resmgr_context_t* ctp, void* reserved, iofunc_ocb_t* ocb)
{
    (void)reserved;
    if (!ocb)
        return EOK;
    if (iofunc_attr_t* attr = ocb->attr) {
        if (attr->count)
            --attr->count;
        if ((ocb->ioflag & _IO_FLAG_RD) && attr->rcount)
            --attr->rcount;
        if ((ocb->ioflag & _IO_FLAG_WR) && attr->wcount)
            --attr->wcount;
    }
    if (ctp && ctp->priv && ctp->priv->conn && ctp->priv->conn->ocb == ocb)
        ctp->priv->conn->ocb = nullptr;
    delete ocb;
    return EOK;
}

}  // extern "C"
