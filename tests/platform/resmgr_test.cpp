// The message layer: a small resource manager in this process and clients
// of it through dev_open/devctl/dev_read/dev_write.
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devctl.h"
#include "platform/resmgr.h"
#include "platform/socket_path.h"
#include "platform/transport.h"
#include "support/raw_client.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps its own count (malloc's figures do not see it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using namespace std::chrono_literals;

constexpr int kCmdNone = 0x00105C01;          // NONE: result 7
constexpr int kCmdTo = (int)0x80145C02u;      // TO, 4 bytes: result = their sum
constexpr int kCmdFrom = 0x40135C03;          // FROM, 3 bytes: "xyz", result 3
constexpr int kCmdToFrom = (int)0xC0145C04u;  // TOFROM, 4 bytes: reversed
constexpr int kCmdWait = (int)0xC0125C05u;    // TOFROM 2 bytes, answered later: swapped
constexpr int kCmdRelease = 0x00105C06;       // answers the oldest waiter from another thread
constexpr int kCmdError = 0x00105C07;         // error reply EBUSY
constexpr int kCmdDetach = 0x00105C08;        // gives the path up (on the dispatch thread)

// A resource manager on its own thread, under a private device root.
class Server {
public:
    explicit Server(const std::string& path = "/dev/fip", bool serves_locks = true)
        : path_(path)
        , serves_locks_(serves_locks)
    {
    }
    ~Server() { stop(); }

    // own_thread false: no dispatch thread; the test serves through serve_stream.
    bool start(bool own_thread = true)
    {
        dpp_ = dispatch_create();
        if (!dpp_)
            return false;
        iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &connect_, _RESMGR_IO_NFUNCS, &io_);
        connect_.open = &Server::on_open;
        io_.read = &Server::on_read;
        io_.write = &Server::on_write;
        io_.devctl = &Server::on_devctl;
        io_.close_ocb = &Server::on_close;
        if (serves_locks_)
            io_.lock = &Server::on_lock;
        iofunc_attr_init(&attr_, S_IFNAM | 0666, nullptr, nullptr);
        attr_.nbytes = 1;
        resmgr_attr_t ra{};
        ra.nparts_max = 1;
        ra.msg_max_size = 2048;
        if (resmgr_attach(dpp_, &ra, path_.c_str(), _FTYPE_ANY, 0, &connect_, &io_, &attr_) == -1)
            return false;
        ctp_ = dispatch_context_alloc(dpp_);
        self_ = this;
        if (!own_thread)
            return ctp_ != nullptr;
        thread_ = std::thread([this] {
            while (dispatch_context_t* c = dispatch_block(ctp_))
                dispatch_handler(c);
        });
        return true;
    }

    void stop()
    {
        if (!dpp_)
            return;
        dispatch_shutdown(dpp_);
        if (thread_.joinable())
            thread_.join();
        if (replier_.joinable())
            replier_.join();
        dispatch_context_free(ctp_);
        dispatch_destroy(dpp_);
        dpp_ = nullptr;
    }

    int serve_stream(const std::string& bytes, dispatch_reply_sink_t sink, void* arg)
    {
        return dispatch_serve_stream(ctp_, path_.c_str(), bytes.data(), bytes.size(), sink, arg);
    }

    size_t waiting()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return waiters_.size();
    }

    // Answers the oldest read held back (defer_reads) with bytes, from the
    // calling thread; what MsgReply returned, or -2 when none waits.
    int answer_read(const std::vector<char>& bytes)
    {
        int rcvid = -1;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (readers_.empty())
                return -2;
            rcvid = readers_.front();
            readers_.pop_front();
        }
        return MsgReply(rcvid, static_cast<long>(bytes.size()), bytes.data(), bytes.size());
    }

    size_t reads_waiting()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return readers_.size();
    }

    std::atomic<bool> defer_reads{false};  // reads wait for answer_read
    std::atomic<int> refuse_open{0};
    std::atomic<int> closes{0};
    std::atomic<int> reply_result{0};  // what the replier's MsgReplyv returned
    std::atomic<int> reply_errno{0};
    std::atomic<bool> replied{false};

private:
    static Server* self_;

    static int on_open(resmgr_context_t* ctp, io_open_t* msg, iofunc_attr_t* attr, void* extra)
    {
        if (int e = self_->refuse_open.load())
            return e;
        return iofunc_open_default(ctp, msg, attr, extra);
    }

    static int on_close(resmgr_context_t* ctp, void* reserved, iofunc_ocb_t* ocb)
    {
        ++self_->closes;
        return iofunc_close_ocb_default(ctp, reserved, ocb);
    }

    // F_SETLK: a write lock is granted, a read lock refused with EAGAIN;
    // F_GETLK answers the record with its type and pid rewritten.
    static int on_lock(resmgr_context_t* ctp, io_lock_t* msg, iofunc_ocb_t* ocb)
    {
        (void)ocb;
        if (resmgr_msgread(ctp, &self_->lock_, sizeof self_->lock_, sizeof msg->i) != sizeof self_->lock_)
            return EINVAL;
        self_->lock_cmd_ = static_cast<int>(msg->i.subtype);
        if (msg->i.subtype == F_GETLK) {
            self_->lock_.l_type = F_WRLCK;
            self_->lock_.l_pid = 4242;
            return _RESMGR_PTR(ctp, &self_->lock_, sizeof self_->lock_);
        }
        return self_->lock_.l_type == F_WRLCK ? EOK : EAGAIN;
    }

    static int on_read(resmgr_context_t* ctp, io_read_t* msg, iofunc_ocb_t* ocb)
    {
        if (int st = iofunc_read_verify(ctp, msg, ocb, nullptr))
            return st;
        if (self_->defer_reads) {
            std::lock_guard<std::mutex> lk(self_->mu_);
            self_->readers_.push_back(ctp->rcvid);
            return _RESMGR_NOREPLY;
        }
        off_t left = ocb->attr->nbytes - ocb->offset;
        long n = std::min<long>(_IO_READ_GET_NBYTES(msg), left);
        _IO_SET_READ_NBYTES(ctp, n > 0 ? n : 0);
        if (n <= 0)
            return _RESMGR_NPARTS(0);
        SETIOV(ctp->iov, self_->text_ + ocb->offset, static_cast<size_t>(n));
        ocb->offset += n;
        return _RESMGR_NPARTS(1);
    }

    static int on_write(resmgr_context_t* ctp, io_write_t* msg, iofunc_ocb_t* ocb)
    {
        if (int st = iofunc_write_verify(ctp, msg, ocb, nullptr))
            return st;
        _IO_SET_WRITE_NBYTES(ctp, msg->i.nbytes);
        size_t n = std::min<size_t>(static_cast<size_t>(msg->i.nbytes), sizeof self_->text_ - 1);
        ssize_t got = resmgr_msgread(ctp, self_->text_, n, sizeof msg->i);
        self_->text_[got > 0 ? got : 0] = 0;
        ocb->attr->nbytes = static_cast<off_t>(std::strlen(self_->text_) + 1);
        ocb->offset = 0;
        return _RESMGR_NPARTS(0);
    }

    static int on_devctl(resmgr_context_t* ctp, io_devctl_t* msg, iofunc_ocb_t* ocb)
    {
        int st = iofunc_devctl_default(ctp, msg, ocb);
        if (st != _RESMGR_DEFAULT)
            return st;
        auto* data = static_cast<uint8_t*>(_DEVCTL_DATA(msg->i));
        int result = 0;
        unsigned n = 0;
        switch (msg->i.dcmd) {
        case kCmdNone:
            result = 7;
            break;
        case kCmdTo:
            result = data[0] + data[1] + data[2] + data[3];
            break;
        case kCmdFrom:
            std::memcpy(data, "xyz", 3);
            result = 3;
            n = 3;
            break;
        case kCmdToFrom:
            std::reverse(data, data + 4);
            n = 4;
            break;
        case kCmdWait: {
            std::lock_guard<std::mutex> lk(self_->mu_);
            self_->waiters_.push_back({ctp->rcvid, {data[1], data[0]}});
            return _RESMGR_NOREPLY;
        }
        case kCmdRelease:
            self_->release_waiter();
            break;
        case kCmdError:
            return EBUSY;
        case kCmdDetach:
            resmgr_detach(ctp->dpp, ctp->id, 0);
            break;
        default:
            return ENOSYS;
        }
        std::memset(&msg->o, 0, sizeof msg->o);
        msg->o.ret_val = result;
        msg->o.nbytes = n;
        return _RESMGR_PTR(ctp, &msg->o, sizeof msg->o + n);
    }

    struct Waiter {
        int rcvid;
        std::array<uint8_t, 2> reply;
    };

    // Answers the oldest waiting client from a thread other than the dispatch thread.
    void release_waiter()
    {
        if (replier_.joinable())
            replier_.join();
        Waiter w{-1, {}};
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!waiters_.empty()) {
                w = waiters_.front();
                waiters_.pop_front();
            }
        }
        replied = false;
        replier_ = std::thread([this, w] {
            struct _io_devctl_reply hdr {};
            hdr.ret_val = 42;
            hdr.nbytes = 2;
            iov_t iov[2];
            SETIOV(&iov[0], &hdr, sizeof hdr);
            SETIOV(&iov[1], w.reply.data(), w.reply.size());
            reply_result = MsgReplyv(w.rcvid, 0, iov, 2);
            reply_errno = errno;
            replied = true;
        });
    }

public:
    // The last lock request (dispatch thread; read after its reply).
    struct flock lock_ {};
    int lock_cmd_ = 0;

private:
    std::string path_;
    bool serves_locks_;
    std::mutex mu_;
    std::deque<Waiter> waiters_;
    std::deque<int> readers_;  // rcvids of the reads held back
    dispatch_t* dpp_ = nullptr;
    dispatch_context_t* ctp_ = nullptr;
    resmgr_connect_funcs_t connect_{};
    resmgr_io_funcs_t io_{};
    iofunc_attr_t attr_{};
    std::thread thread_;
    std::thread replier_;
    char text_[4096] = {};
};

Server* Server::self_ = nullptr;

template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Descriptors this process holds.
size_t open_descriptors()
{
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

// A private device root for the test.
class Root : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/fip-platform-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("FIP_DEVICE_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("FIP_DEVICE_ROOT");
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

class Messaging : public Root {
protected:
    void SetUp() override
    {
        Root::SetUp();
        ASSERT_TRUE(server_.start());
        fd_ = dev_open("/dev/fip", O_RDWR);
        ASSERT_GE(fd_, 0) << strerror(errno);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            dev_close(fd_);
        server_.stop();
        Root::TearDown();
    }
    Server server_;
    int fd_ = -1;
};

TEST_F(Messaging, DevctlDirectionsCarryDataAndResult)
{
    struct Case {
        int dcmd;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;  // the buffer after the call
        int info;
    };
    const Case cases[] = {
        {kCmdNone, {9, 9, 9, 9}, {9, 9, 9, 9}, 7},
        {kCmdTo, {1, 2, 3, 4}, {1, 2, 3, 4}, 10},
        {kCmdFrom, {0, 0, 0, 0}, {'x', 'y', 'z', 0}, 3},
        {kCmdToFrom, {1, 2, 3, 4}, {4, 3, 2, 1}, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf = c.in;
        int info = -1;
        size_t n = (static_cast<unsigned>(c.dcmd) >> 16 & 0x3FFF) - 16;
        ASSERT_EQ(devctl(fd_, c.dcmd, buf.data(), n, &info), EOK) << std::hex << c.dcmd;
        EXPECT_EQ(buf, c.out) << std::hex << c.dcmd;
        EXPECT_EQ(info, c.info) << std::hex << c.dcmd;
    }
    // A FROM reply never writes beyond the caller's size.
    uint8_t two[3] = {0, 0, 0xEE};
    ASSERT_EQ(devctl(fd_, kCmdFrom, two, 2, nullptr), EOK);
    EXPECT_EQ(two[0], 'x');
    EXPECT_EQ(two[1], 'y');
    EXPECT_EQ(two[2], 0xEE);
}

TEST_F(Messaging, ErrorRepliesAreReturnedNotInfo)
{
    int info = 1234;
    EXPECT_EQ(devctl(fd_, 0x00105C99, nullptr, 0, &info), ENOSYS);
    EXPECT_EQ(devctl(fd_, kCmdError, nullptr, 0, &info), EBUSY);
    EXPECT_EQ(info, 1234);
    EXPECT_EQ(devctl(fd_ + 1000, kCmdNone, nullptr, 0, &info), EBADF);
}

TEST_F(Messaging, ThreadsGetTheirOwnRepliesWhileOneWaits)
{
    std::atomic<bool> waiter_done{false};
    uint8_t wait_buf[2] = {0xA5, 0x5A};
    int wait_info = -1;
    auto waiter = std::async(std::launch::async, [&] {
        int rc = devctl(fd_, kCmdWait, wait_buf, 2, &wait_info);
        waiter_done = true;
        return rc;
    });
    ASSERT_TRUE(eventually([&] { return server_.waiting() == 1; }));

    std::vector<std::future<int>> workers;
    for (int t = 0; t < 4; ++t) {
        workers.push_back(std::async(std::launch::async, [this, t] {
            int bad = 0;
            for (int i = 0; i < 300; ++i) {
                uint8_t b[4] = {uint8_t(t), uint8_t(i), uint8_t(i >> 8), 0xC3};
                int info = -1;
                if (devctl(fd_, kCmdToFrom, b, 4, &info) != EOK || b[0] != 0xC3 || b[1] != uint8_t(i >> 8) ||
                    b[2] != uint8_t(i) || b[3] != uint8_t(t) || info != 0)
                    ++bad;
            }
            return bad;
        }));
    }
    for (auto& w : workers)
        EXPECT_EQ(w.get(), 0);
    EXPECT_FALSE(waiter_done.load());

    ASSERT_EQ(devctl(fd_, kCmdRelease, nullptr, 0, nullptr), EOK);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), EOK);
    EXPECT_EQ(wait_info, 42);
    EXPECT_EQ(wait_buf[0], 0x5A);
    EXPECT_EQ(wait_buf[1], 0xA5);
    ASSERT_TRUE(eventually([&] { return server_.replied.load(); }));
    EXPECT_EQ(server_.reply_result.load(), 0);
}

// The thread that waits on the socket for the others gets its own reply
// however another thread looks for its replies meanwhile: one asks back to
// back while the waiter's answer comes, then goes quiet, round after round.
TEST_F(Messaging, TheWaitingThreadGetsItsReplyWhileAnotherLooks)
{
    for (int round = 0; round < 300; ++round) {
        uint8_t buf[2] = {1, 2};
        auto waiter = std::async(std::launch::async, [&] { return devctl(fd_, kCmdWait, buf, 2, nullptr); });
        ASSERT_TRUE(eventually([&] { return server_.waiting() == 1; }));
        int bad = 0;
        for (int i = 0; i < 40; ++i) {
            if (i == 20) {
                ASSERT_EQ(devctl(fd_, kCmdRelease, nullptr, 0, nullptr), EOK);
            }
            uint8_t b[4] = {1, 2, 3, 4};
            if (devctl(fd_, kCmdToFrom, b, 4, nullptr) != EOK || b[0] != 4 || b[3] != 1)
                ++bad;
        }
        EXPECT_EQ(bad, 0);
        const bool answered = waiter.wait_for(5s) == std::future_status::ready;
        if (!answered) {
            dev_close(fd_);  // frees the waiter, which would otherwise wait for ever
            fd_ = -1;
            FAIL() << "the waiting thread missed its reply in round " << round;
        }
        ASSERT_EQ(waiter.get(), EOK);
        EXPECT_EQ(buf[0], 2);
        EXPECT_EQ(buf[1], 1);
    }
}

// The thread reading the socket for the others leaves with its reply; the
// reading passes on and each waiter still gets its own answer.
TEST_F(Messaging, LeaderLeavesWhileFollowersWait)
{
    constexpr int kThreads = 4;
    std::array<std::array<uint8_t, 2>, kThreads> bufs;
    std::vector<std::future<int>> waiters;
    for (int t = 0; t < kThreads; ++t) {
        bufs[t] = {uint8_t(0x10 + t), uint8_t(0x80 + t)};
        waiters.push_back(std::async(std::launch::async, [this, &bufs, t] {
            int info = -1;
            int rc = devctl(fd_, kCmdWait, bufs[t].data(), 2, &info);
            return rc == EOK ? info : -rc;
        }));
        // One at a time, so that the server answers them in this order.
        ASSERT_TRUE(eventually([&] { return server_.waiting() == size_t(t + 1); }));
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(devctl(fd_, kCmdRelease, nullptr, 0, nullptr), EOK);
        ASSERT_EQ(waiters[t].wait_for(5s), std::future_status::ready) << t;
        EXPECT_EQ(waiters[t].get(), 42) << t;
        EXPECT_EQ(bufs[t][0], 0x80 + t) << t;
        EXPECT_EQ(bufs[t][1], 0x10 + t) << t;
        for (int later = t + 1; later < kThreads; ++later)
            EXPECT_EQ(waiters[later].wait_for(0s), std::future_status::timeout) << later;
    }
}

// A client whose requests come back to back keeps the dispatch looking at
// its connection between them (this one keeps eight requests out, so the
// look finds the next one at once); the others are served all the
// same: a new client's open and requests, a deferred request answered from
// another thread, and at the end the server's shutdown.
TEST_F(Messaging, BackToBackClientLeavesRoomForOthers)
{
    using fiptest::RawClient;
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    auto busy = std::async(std::launch::async, [&] {
        RawClient c(root_ + "/dev/fip");
        if (!c.open())
            return std::string("open failed");
        struct _io_devctl none {};
        none.type = _IO_DEVCTL;
        none.dcmd = kCmdNone;
        uint32_t tag = 2;
        std::string first;
        for (int i = 0; i < 8; ++i)
            first += RawClient::request(tag++, &none, sizeof none);
        if (!c.send(first))
            return std::string("send failed");
        platform::transport::ReplyFrame f{};
        std::string body;
        while (c.read_reply(f, body)) {
            struct _io_devctl_reply rep {};
            std::memcpy(&rep, body.data(), std::min(body.size(), sizeof rep));
            if (f.error != 0 || rep.ret_val != 7)
                return "reply " + std::to_string(f.tag);
            ++served;
            if (!stop.load() && !c.send(RawClient::request(tag++, &none, sizeof none)))
                break;
        }
        return std::string(c.reaches_end() ? "" : "no end");
    });
    ASSERT_TRUE(eventually([&] { return served.load() > 1000; }));

    auto other = std::async(std::launch::async, [this] {
        const int fd = dev_open("/dev/fip", O_RDWR);
        if (fd < 0)
            return std::string("open: ") + strerror(errno);
        std::string failures;
        for (int i = 0; i < 200; ++i) {
            uint8_t b[4] = {uint8_t(i), 2, 3, 4};
            if (devctl(fd, kCmdToFrom, b, 4, nullptr) != EOK || b[0] != 4 || b[3] != uint8_t(i))
                failures += "request " + std::to_string(i) + "; ";
        }
        uint8_t w[2] = {0x01, 0x02};
        int info = -1;
        auto waiter = std::async(std::launch::async, [&] { return devctl(fd, kCmdWait, w, 2, &info); });
        if (!eventually([&] { return server_.waiting() == 1; }) ||
            devctl(fd, kCmdRelease, nullptr, 0, nullptr) != EOK || waiter.get() != EOK || info != 42 ||
            w[0] != 0x02 || w[1] != 0x01)
            failures += "deferred request; ";
        dev_close(fd);
        return failures;
    });
    const bool in_time = other.wait_for(30s) == std::future_status::ready;
    if (!in_time)
        stop = true;  // the busy client pauses, so that the other one ends
    ASSERT_TRUE(in_time) << "the other client was not served while one sent back to back";
    EXPECT_EQ(other.get(), "");

    const int before = served.load();
    ASSERT_TRUE(eventually([&] { return served.load() > before + 100; }));
    server_.stop();  // returns although the busy client goes on
    ASSERT_EQ(busy.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(busy.get(), "");
}

// After a reply the server looks for the next request on the connection
// for a short while: a request that comes in two parts with a pause
// between them, or only after a long pause, is served like any other.
TEST_F(Messaging, RequestsAfterAPauseAreServed)
{
    using fiptest::RawClient;
    RawClient s(root_ + "/dev/fip");
    ASSERT_TRUE(s.open());
    struct _io_devctl from {};
    from.type = _IO_DEVCTL;
    from.dcmd = kCmdFrom;
    from.nbytes = 3;
    const std::string request = RawClient::request(0, &from, sizeof from);
    auto tagged = [&](uint32_t tag) {
        std::string r = request;
        std::memcpy(&r[0], &tag, sizeof tag);
        return r;
    };
    platform::transport::ReplyFrame f{};
    std::string body;
    for (uint32_t tag = 2; tag < 8; ++tag) {
        const std::string r = tagged(tag);
        switch (tag % 3) {
        case 0:  // back to back
            ASSERT_TRUE(s.send(r));
            break;
        case 1:  // split inside the frame, then inside the message
            ASSERT_TRUE(s.send(r.substr(0, 10)));
            std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(s.send(r.substr(10, 10)));
            std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(s.send(r.substr(20)));
            break;
        default:  // whole, after a long pause
            std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(s.send(r));
            break;
        }
        ASSERT_TRUE(s.read_reply(f, body)) << tag;
        EXPECT_EQ(f.tag, tag);
        EXPECT_EQ(f.error, 0);
        ASSERT_EQ(body.size(), sizeof(struct _io_devctl_reply) + 3) << tag;
        EXPECT_EQ(body.substr(sizeof(struct _io_devctl_reply)), "xyz");
    }
}

// Frames that announce more than they send, or more than any message may
// hold, and messages shorter than their header: the server answers what it
// can, drops what it cannot, and goes on serving the others.
TEST_F(Messaging, MalformedFramesDoNotHoldUpTheServer)
{
    using fiptest::RawClient;
    const std::string path = root_ + "/dev/fip";
    struct _io_devctl lying {};  // announces 100000 data bytes, sends none
    lying.type = _IO_DEVCTL;
    lying.dcmd = kCmdTo;
    lying.nbytes = 100000;

    // Stays half-sent for the whole test.
    RawClient stalled(path);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.send(RawClient::frame(1, 1000, "abc", 3)));

    // Open, a lying devctl, a truncated devctl and a frame beyond every bound,
    // all in one write.
    RawClient s(path);
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.send(RawClient::open_request(1) + RawClient::request(2, &lying, sizeof lying) +
                       RawClient::frame(3, 8, &lying, 8) +
                       RawClient::frame(4, platform::transport::kMaxMessage + 1, "", 0)));
    platform::transport::ReplyFrame f{};
    std::string body;
    ASSERT_TRUE(s.read_reply(f, body));
    EXPECT_EQ(f.tag, 1u);
    EXPECT_EQ(f.error, 0);
    ASSERT_TRUE(s.read_reply(f, body));
    EXPECT_EQ(f.tag, 2u);
    EXPECT_EQ(f.error, 0);
    ASSERT_EQ(body.size(), sizeof(struct _io_devctl_reply));
    struct _io_devctl_reply rep {};
    std::memcpy(&rep, body.data(), sizeof rep);
    EXPECT_EQ(rep.ret_val, 0);  // the data area beyond the message reads as zeros
    ASSERT_TRUE(s.read_reply(f, body));
    EXPECT_EQ(f.tag, 3u);
    EXPECT_EQ(f.error, EINVAL);
    EXPECT_TRUE(s.reaches_end());  // dropped at the oversized frame

    int info = 0;
    EXPECT_EQ(devctl(fd_, kCmdNone, nullptr, 0, &info), EOK);
    EXPECT_EQ(info, 7);
}

// A message longer than the server keeps: the handler sees its head, the
// byte count of all of it, and the connection goes on with the next request.
TEST_F(Messaging, LongMessageKeepsItsHeadAndItsCount)
{
    std::string big(3u << 20, 'q');
    big.replace(0, 3, "abc");
    EXPECT_EQ(dev_write(fd_, big.data(), big.size()), ssize_t(big.size()));
    std::vector<char> back(5000);
    EXPECT_EQ(dev_read(fd_, back.data(), back.size()), 4096);
    EXPECT_EQ(std::string(back.data(), 4095), big.substr(0, 4095));
    int info = 0;
    EXPECT_EQ(devctl(fd_, kCmdNone, nullptr, 0, &info), EOK);
    EXPECT_EQ(info, 7);
}

// Clients that send requests and never read the replies: what their sockets
// cannot take waits in a bounded queue, and a client past the bound is
// disconnected, while a normal client is served all along. A client that
// reads late gets every reply in order, the one sent from another thread
// included.
TEST_F(Messaging, ClientsThatStopReadingHoldNobodyUp)
{
    using fiptest::RawClient;
    const std::string path = root_ + "/dev/fip";
    struct _io_devctl from {};
    from.type = _IO_DEVCTL;
    from.dcmd = kCmdFrom;
    from.nbytes = 3;

    // Reads nothing until the normal client is done; stays within the bound.
    constexpr uint32_t kPatient = 300;
    RawClient patient(path);
    ASSERT_TRUE(patient.open());
    std::string requests;
    for (uint32_t tag = 2; tag < 2 + kPatient; ++tag)
        requests += RawClient::request(tag, &from, sizeof from);
    struct {
        struct _io_devctl hdr;
        uint8_t data[2];
    } wait{{_IO_DEVCTL, 0, kCmdWait, 2, 0}, {0x11, 0x22}};
    requests += RawClient::request(2 + kPatient, &wait, sizeof wait);
    ASSERT_TRUE(patient.send(requests));

    // Send as long as the server takes requests, until it disconnects them.
    std::string batch;
    for (uint32_t tag = 2; tag < 102; ++tag)
        batch += RawClient::request(tag, &from, sizeof from);
    std::vector<std::unique_ptr<RawClient>> greedy;
    std::vector<std::future<bool>> floods;
    for (int i = 0; i < 6; ++i) {
        greedy.push_back(std::make_unique<RawClient>(path));
        ASSERT_TRUE(greedy.back()->send(RawClient::open_request(1)));
        floods.push_back(std::async(std::launch::async, [fd = greedy.back()->fd(), &batch] {
            const auto end = std::chrono::steady_clock::now() + 10s;
            size_t pos = 0;
            while (std::chrono::steady_clock::now() < end) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 50) != 1)
                    continue;
                ssize_t n = ::send(fd, batch.data() + pos, batch.size() - pos, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (n <= 0)
                    return true;  // disconnected
                pos = (pos + static_cast<size_t>(n)) % batch.size();
            }
            return false;
        }));
    }

    auto normal = std::async(std::launch::async, [this] {
        int bad = 0;
        for (int i = 0; i < 200; ++i) {
            uint8_t b[4] = {uint8_t(i), 2, 3, 4};
            int info = -1;
            if (devctl(fd_, kCmdToFrom, b, 4, &info) != EOK || b[0] != 4 || b[3] != uint8_t(i) || info != 0)
                ++bad;
        }
        return bad;
    });
    ASSERT_EQ(normal.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(normal.get(), 0);
    for (size_t i = 0; i < greedy.size(); ++i) {
        EXPECT_TRUE(floods[i].get()) << i;
        EXPECT_TRUE(greedy[i]->reaches_end()) << i;
    }

    // The deferred answer, from another thread, queues behind the others.
    ASSERT_TRUE(eventually([&] { return server_.waiting() == 1; }));
    ASSERT_EQ(devctl(fd_, kCmdRelease, nullptr, 0, nullptr), EOK);
    ASSERT_TRUE(eventually([&] { return server_.replied.load(); }));
    EXPECT_EQ(server_.reply_result.load(), 0);
    platform::transport::ReplyFrame f{};
    std::string body;
    struct _io_devctl_reply rep {};
    for (uint32_t tag = 2; tag < 2 + kPatient; ++tag) {
        ASSERT_TRUE(patient.read_reply(f, body)) << tag;
        ASSERT_EQ(f.tag, tag);
        ASSERT_EQ(body.size(), sizeof rep + 3) << tag;
        std::memcpy(&rep, body.data(), sizeof rep);
        EXPECT_EQ(rep.ret_val, 3);
        EXPECT_EQ(body.substr(sizeof rep), "xyz");
    }
    ASSERT_TRUE(patient.read_reply(f, body));
    EXPECT_EQ(f.tag, 2 + kPatient);
    ASSERT_EQ(body.size(), sizeof rep + 2);
    std::memcpy(&rep, body.data(), sizeof rep);
    EXPECT_EQ(rep.ret_val, 42);
    EXPECT_EQ(body.substr(sizeof rep), "\x22\x11");
    // And it is still served.
    ASSERT_TRUE(patient.send(RawClient::request(1000, &from, sizeof from)));
    ASSERT_TRUE(patient.read_reply(f, body));
    EXPECT_EQ(f.tag, 1000u);
}

// Every way an open can fail closes what it opened.
TEST_F(Messaging, FailedOpensLeaveNoDescriptorBehind)
{
    const size_t before = open_descriptors();
    const std::string deep = "/" + std::string(100, 'd') + "/dev/fip";  // reached through its directory
    server_.refuse_open = ENODEV;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(dev_open("/dev/fip", O_RDWR), -1);      // refused by the handler
        EXPECT_EQ(dev_open("/dev/nothing", O_RDWR), -1);  // nobody serves it
        EXPECT_EQ(dev_open(deep.c_str(), O_RDWR), -1);    // missing directory
        EXPECT_EQ(dev_close(fd_ + 1000), -1);
    }
    server_.refuse_open = 0;
    // The server closes its side when it sees the client's end.
    EXPECT_TRUE(eventually([&] { return open_descriptors() == before; })) << open_descriptors() << " vs " << before;
}

TEST_F(Messaging, ClientGoneMakesTheDeferredReplyFail)
{
    int second = dev_open("/dev/fip", O_RDWR);
    ASSERT_GE(second, 0);
    uint8_t buf[2] = {};
    auto waiter = std::async(std::launch::async, [&] { return devctl(second, kCmdWait, buf, 2, nullptr); });
    ASSERT_TRUE(eventually([&] { return server_.waiting() == 1; }));
    ASSERT_EQ(dev_close(second), 0);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), EBADF);
    EXPECT_EQ(devctl(second, kCmdNone, nullptr, 0, nullptr), EBADF);
    ASSERT_TRUE(eventually([&] { return server_.closes.load() == 1; }));

    // The reply to the vanished client fails; the server goes on.
    ASSERT_EQ(devctl(fd_, kCmdRelease, nullptr, 0, nullptr), EOK);
    ASSERT_TRUE(eventually([&] { return server_.replied.load(); }));
    EXPECT_EQ(server_.reply_result.load(), -1);
    EXPECT_EQ(server_.reply_errno.load(), ESRCH);
    int info = 0;
    EXPECT_EQ(devctl(fd_, kCmdNone, nullptr, 0, &info), EOK);
    EXPECT_EQ(info, 7);
}

// A reply from another thread that the socket cannot take at once goes out
// as the client reads it, byte for byte, however many connections sit idle
// beside it; the server then answers the next request as before.
TEST_F(Messaging, LargeReplyFromAnotherThreadGoesOutWhole)
{
    std::vector<std::unique_ptr<fiptest::RawClient>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<fiptest::RawClient>(root_ + "/dev/fip"));
        ASSERT_TRUE(idle.back()->connected());
    }
    constexpr size_t kLarge = size_t{2} << 20;  // far beyond what a socket holds
    std::vector<char> body(kLarge);
    for (size_t i = 0; i < kLarge; ++i)
        body[i] = static_cast<char>(i * 13 + i / 509);
    for (int round = 0; round < 3; ++round) {
        server_.defer_reads = true;
        std::vector<char> got(kLarge);
        auto reader = std::async(std::launch::async, [&] { return dev_read(fd_, got.data(), got.size()); });
        ASSERT_TRUE(eventually([&] { return server_.reads_waiting() == 1; }));
        server_.defer_reads = false;
        ASSERT_EQ(server_.answer_read(body), 0);
        if (reader.wait_for(10s) != std::future_status::ready) {
            server_.stop();  // frees the reader, which would otherwise wait for ever
            FAIL() << "the rest of the reply never went out in round " << round;
        }
        ASSERT_EQ(reader.get(), static_cast<ssize_t>(kLarge));
        EXPECT_TRUE(got == body) << "round " << round;
        int info = 0;
        EXPECT_EQ(devctl(fd_, kCmdNone, nullptr, 0, &info), EOK);
        EXPECT_EQ(info, 7);
    }
}

TEST_F(Messaging, ServerClosedMidRequestFailsThePendingRequest)
{
    uint8_t buf[2] = {};
    auto waiter = std::async(std::launch::async, [&] { return devctl(fd_, kCmdWait, buf, 2, nullptr); });
    ASSERT_TRUE(eventually([&] { return server_.waiting() == 1; }));
    server_.stop();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), ENOTCONN);
    EXPECT_EQ(devctl(fd_, kCmdNone, nullptr, 0, nullptr), ENOTCONN);
    errno = 0;
    EXPECT_EQ(dev_open("/dev/fip", O_RDWR), -1);  // the path went with the server
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Messaging, ReadAndWriteReachTheHandlersWithAnOffsetPerOpen)
{
    char buf[16];
    std::vector<char> huge(32u << 20);  // room beyond the largest reply
    EXPECT_EQ(dev_read(fd_, huge.data(), huge.size()), 1);
    EXPECT_EQ(dev_read(fd_, buf, sizeof buf), 0);

    std::string big(5000, 'q');
    big.replace(0, 3, "abc");
    EXPECT_EQ(dev_write(fd_, "abc", 3), 3);
    int other = dev_open("/dev/fip", O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(dev_read(other, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(dev_read(other, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), std::string("c\0", 2));
    // A write longer than the message buffer reaches the handler whole.
    EXPECT_EQ(dev_write(fd_, big.data(), big.size()), 5000);
    std::vector<char> back(5000);
    EXPECT_EQ(dev_read(fd_, back.data(), back.size()), 4096);
    EXPECT_EQ(std::string(back.data(), 4095), big.substr(0, 4095));
    dev_close(other);

    int ro = dev_open("/dev/fip", O_RDONLY);
    ASSERT_GE(ro, 0);
    errno = 0;
    EXPECT_EQ(dev_write(ro, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    dev_close(ro);
}

TEST_F(Messaging, OpenHandlerMayRefuse)
{
    server_.refuse_open = ENODEV;
    errno = 0;
    EXPECT_EQ(dev_open("/dev/fip", O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
    server_.refuse_open = 0;
    int fd = dev_open("/dev/fip", O_RDWR);
    EXPECT_GE(fd, 0);
    dev_close(fd);
}

TEST_F(Messaging, LockRequestsCarryTheirRecordBothWays)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 12;
    lock.l_len = 34;
    ASSERT_EQ(dev_lock(fd_, F_SETLK, &lock), 0) << strerror(errno);
    EXPECT_EQ(server_.lock_cmd_, F_SETLK);
    EXPECT_EQ(server_.lock_.l_start, 12);
    EXPECT_EQ(server_.lock_.l_len, 34);
    EXPECT_EQ(lock.l_type, F_WRLCK);  // a reply without a record leaves it alone

    lock.l_type = F_RDLCK;
    errno = 0;
    EXPECT_EQ(dev_lock(fd_, F_SETLK, &lock), -1);
    EXPECT_EQ(errno, EAGAIN);

    lock.l_type = F_UNLCK;
    ASSERT_EQ(dev_lock(fd_, F_GETLK, &lock), 0);
    EXPECT_EQ(server_.lock_cmd_, F_GETLK);
    EXPECT_EQ(lock.l_type, F_WRLCK);
    EXPECT_EQ(lock.l_pid, 4242);
    EXPECT_EQ(lock.l_start, 12);

    errno = 0;
    EXPECT_EQ(dev_lock(fd_ + 1000, F_SETLK, &lock), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Root, LockRequestsWithoutAHandlerGetEnosys)
{
    Server server("/dev/fip", false);
    ASSERT_TRUE(server.start());
    const int fd = dev_open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    errno = 0;
    EXPECT_EQ(dev_lock(fd, F_SETLK, &lock), -1);
    EXPECT_EQ(errno, ENOSYS);
    dev_close(fd);
}

// The seam of tests and fuzzing: a path without a socket, and one client's
// whole stream served on the calling thread as the dispatch loop would.
TEST_F(Root, StreamIsServedWithoutASocket)
{
    resmgr_attach_without_socket(1);
    Server server;
    const bool started = server.start(false);
    resmgr_attach_without_socket(0);
    ASSERT_TRUE(started);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/dev/fip"));
    EXPECT_EQ(dev_open("/dev/fip", O_RDWR), -1);

    struct _io_devctl to {};
    to.type = _IO_DEVCTL;
    to.combine_len = sizeof to;
    to.dcmd = kCmdTo;
    to.nbytes = 4;
    std::string devctl(reinterpret_cast<const char*>(&to), sizeof to);
    devctl += std::string("\x01\x02\x03\x04", 4);
    const std::string stream = fiptest::RawClient::open_request(1) +
        fiptest::RawClient::request(2, devctl.data(), devctl.size(), 8) +
        fiptest::RawClient::frame(3, 100, "half", 4);  // never complete: not handled
    struct Reply {
        platform::transport::ReplyFrame frame;
        std::string body;
    };
    std::vector<Reply> replies;
    auto sink = [](void* arg, const void* bytes, size_t n) {
        Reply r{};
        std::memcpy(&r.frame, bytes, sizeof r.frame);
        r.body.assign(static_cast<const char*>(bytes) + sizeof r.frame, n - sizeof r.frame);
        static_cast<std::vector<Reply>*>(arg)->push_back(r);
    };
    EXPECT_EQ(server.serve_stream(stream, sink, &replies), 2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].frame.tag, 1u);
    EXPECT_EQ(replies[0].frame.error, 0);
    EXPECT_EQ(replies[1].frame.tag, 2u);
    EXPECT_EQ(replies[1].frame.error, 0);
    ASSERT_EQ(replies[1].body.size(), 8u);  // the reply header, cut to the room announced
    struct _io_devctl_reply header {};
    std::memcpy(&header, replies[1].body.data(), 8);
    EXPECT_EQ(header.ret_val, 10);
    EXPECT_EQ(server.closes.load(), 1);  // the client went away after its stream
    EXPECT_EQ(server.serve_stream("", sink, &replies), 0);
    EXPECT_EQ(server.closes.load(), 1);  // no open, nothing to close
}

// Heap bytes this process has allocated and not freed.
size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// A program that serves streams for ever (a fuzzer) holds no more memory
// after a hundred thousand of them than after the first thousand.
TEST_F(Root, StreamsServedWithoutASocketLeaveNothingBehind)
{
    resmgr_attach_without_socket(1);
    Server server;
    const bool started = server.start(false);
    resmgr_attach_without_socket(0);
    ASSERT_TRUE(started);
    struct _io_devctl none {};
    none.type = _IO_DEVCTL;
    none.dcmd = kCmdNone;
    const std::string stream =
        fiptest::RawClient::open_request(1) + fiptest::RawClient::request(2, &none, sizeof none);
    size_t replies = 0;
    auto sink = [](void* arg, const void*, size_t) { ++*static_cast<size_t*>(arg); };
    auto serve = [&](int times) {
        for (int i = 0; i < times; ++i)
            if (server.serve_stream(stream, sink, &replies) != 2)
                return false;
        return true;
    };
    ASSERT_TRUE(serve(1000));
    const size_t before = heap_in_use();
    ASSERT_TRUE(serve(100000));
    const size_t after = heap_in_use();
    EXPECT_EQ(replies, size_t{2} * 101000);
    EXPECT_LT(after, before + (size_t{64} << 10)) << before << " bytes before, " << after << " after";
}

TEST_F(Root, DeviceRootPrefixesBothSides)
{
    // Long enough that the socket path does not fit a socket address.
    std::string deep = "/" + std::string(60, 'a') + "/" + std::string(60, 'b');
    Server server(deep + "/dev/fip");
    ASSERT_TRUE(server.start());
    struct stat st {};
    ASSERT_EQ(stat((root_ + deep + "/dev/fip").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    int fd = dev_open((deep + "/dev/fip").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    int info = 0;
    EXPECT_EQ(devctl(fd, kCmdNone, nullptr, 0, &info), EOK);
    EXPECT_EQ(info, 7);
    dev_close(fd);

    // Another root: nobody serves the path there.
    setenv("FIP_DEVICE_ROOT", (root_ + "/elsewhere").c_str(), 1);
    errno = 0;
    EXPECT_EQ(dev_open((deep + "/dev/fip").c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    setenv("FIP_DEVICE_ROOT", root_.c_str(), 1);

    // A second server on a live path is refused.
    Server twin(deep + "/dev/fip");
    EXPECT_FALSE(twin.start());
    EXPECT_EQ(errno, EBUSY);
}

// A server that gave its path up leaves a later server's path alone, when
// detaching and when destroyed.
TEST_F(Root, LaterServerKeepsThePath)
{
    Server first;
    ASSERT_TRUE(first.start());
    int fd = dev_open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(devctl(fd, kCmdDetach, nullptr, 0, nullptr), EOK);
    dev_close(fd);
    ASSERT_TRUE(eventually([&] { return first.closes.load() == 1; }));  // done with the first
    Server second;
    ASSERT_TRUE(second.start());
    first.stop();
    fd = dev_open("/dev/fip", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    int info = 0;
    EXPECT_EQ(devctl(fd, kCmdNone, nullptr, 0, &info), EOK);
    EXPECT_EQ(info, 7);
    dev_close(fd);
}

TEST_F(Root, StaleSocketIsReplaced)
{
    {
        Server first;
        ASSERT_TRUE(first.start());
        first.stop();
    }
    // A socket file with no server behind it.
    std::filesystem::create_directories(root_ + "/dev");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dispatch_t* d = dispatch_create();
        _exit(d && resmgr_attach(d, nullptr, "/dev/fip", _FTYPE_ANY, 0, nullptr, nullptr, nullptr) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/dev/fip"));
    EXPECT_EQ(dev_open("/dev/fip", O_RDWR), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    Server second;
    ASSERT_TRUE(second.start());
    int fd = dev_open("/dev/fip", O_RDWR);
    EXPECT_GE(fd, 0);
    dev_close(fd);
}

// The hold on a socket's directory, taken while a stale socket is replaced,
// ends with the server's attach even when the process forked meanwhile: a
// child keeps its copy of the directory's descriptor, and would otherwise
// keep every later server on that directory waiting.
TEST_F(Root, PathHoldEndsDespiteAForkedChild)
{
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t child = -1;
    {
        const platform::SocketPathLock hold(root_ + "/fip");
        ASSERT_EQ(hold.error(), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char byte;
            _exit(read(gate[0], &byte, 1) == 1 ? 0 : 1);
        }
    }
    const int dir = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const int taken = flock(dir, LOCK_EX | LOCK_NB);
    const int taken_errno = errno;
    close(dir);
    const char go = 1;
    EXPECT_EQ(write(gate[1], &go, 1), 1);
    close(gate[0]);
    close(gate[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(taken, 0) << strerror(taken_errno);
}

// A live server that has stopped accepting, its backlog full (a driver
// stopped with SIGSTOP under a flood of opens): a second server on its path
// finds it served instead of waiting in the look for as long as it stays
// stopped, while it holds the directory's lock. Before, the look's connect
// blocked: the child's alarm ends it.
TEST_F(Root, ServerWithAFullBacklogIsFoundServedWithoutWaiting)
{
    const std::string path = root_ + "/fip";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::vector<int> waiting;  // connections never accepted, until the backlog is full
    for (int k = 0; k < 64; ++k) {
        const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(c, 0);
        const int rc = connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (rc != 0) {
            EXPECT_EQ(errno, EAGAIN) << strerror(errno);
            close(c);
            break;
        }
        waiting.push_back(c);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        _exit(platform::clear_stale_socket(path) == EBUSY ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the live server's socket stays";
    for (int c : waiting)
        close(c);
    close(listener);
}

// A directory that may be written and searched but not read takes a server's
// socket as it did before servers took turns there.
TEST_F(Root, ServesInADirectoryItCannotRead)
{
    const std::string dev = root_ + "/dev";
    ASSERT_EQ(mkdir(dev.c_str(), 0700), 0);
    ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
    ASSERT_EQ(chmod(dev.c_str(), 0333), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root reads any directory: the child drops to a user it binds.
        constexpr uid_t kNobody = 65534;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(2);
        dispatch_t* d = dispatch_create();
        const int id = d ? resmgr_attach(d, nullptr, "/dev/fip", _FTYPE_ANY, 0, nullptr, nullptr, nullptr) : -1;
        if (id < 0)
            _exit(errno == EACCES ? 3 : 4);
        struct stat st {};
        _exit(lstat((dev + "/fip").c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? 0 : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no user to drop to, 3: refused with EACCES";
}

// The server process dies while requests are pending: they and all later
// ones fail; nothing hangs.
TEST_F(Root, ServerKilledMidRequestFailsEveryRequest)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Server s;
        if (!s.start())
            _exit(1);
        pause();
        _exit(0);
    }
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = dev_open("/dev/fip", O_RDWR)) >= 0; }));
    uint8_t buf[2] = {};
    auto waiter = std::async(std::launch::async, [&] { return devctl(fd, kCmdWait, buf, 2, nullptr); });
    int info = 0;
    ASSERT_EQ(devctl(fd, kCmdNone, nullptr, 0, &info), EOK);
    EXPECT_EQ(info, 7);
    std::this_thread::sleep_for(20ms);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), ENOTCONN);
    EXPECT_EQ(devctl(fd, kCmdNone, nullptr, 0, &info), ENOTCONN);
    EXPECT_EQ(dev_read(fd, buf, 1), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(dev_close(fd), 0);
}

// A server of our own making on root/dev/hostile: it takes one client and
// answers only what the test tells it to.
class HostileServer {
public:
    explicit HostileServer(const std::string& root)
    {
        std::filesystem::create_directories(root + "/dev");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = root + "/dev/hostile";
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listen_, 1) == 0;
    }
    ~HostileServer()
    {
        if (conn_ >= 0)
            ::close(conn_);
        if (listen_ >= 0)
            ::close(listen_);
    }
    bool ok() const { return ok_; }
    // Takes the client whose open is under way.
    bool accept()
    {
        conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    // The next request's tag; its message is read and dropped.
    bool next_request(uint32_t& tag)
    {
        platform::transport::RequestFrame f{};
        if (!read_exact(&f, sizeof f))
            return false;
        std::vector<char> msg(f.len);
        tag = f.tag;
        return read_exact(msg.data(), msg.size());
    }
    bool reply(uint32_t tag, int32_t status) { return send(frame(tag, status, "", 0)); }
    static std::string frame(uint32_t tag, int32_t status, const void* body, size_t n)
    {
        const platform::transport::ReplyFrame f{tag, static_cast<uint32_t>(n), status, 0};
        std::string bytes(reinterpret_cast<const char*>(&f), sizeof f);
        return bytes.append(static_cast<const char*>(body), n);
    }
    bool send(const std::string& bytes)
    {
        return ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Exactly n bytes of what the client sent.
    bool receive(void* to, size_t n) { return read_exact(to, n); }
    int conn() const { return conn_; }
    // Opens root/dev/hostile through the client and answers the open.
    int open_client()
    {
        auto opened = std::async(std::launch::async, [] { return dev_open("/dev/hostile", O_RDWR); });
        uint32_t tag = 0;
        if (!accept() || !next_request(tag) || !reply(tag, 0))
            return -1;
        return opened.get();
    }

private:
    bool read_exact(void* to, size_t n)
    {
        auto* p = static_cast<char*>(to);
        while (n > 0) {
            const ssize_t got = ::recv(conn_, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    int listen_ = -1;
    int conn_ = -1;
    bool ok_ = false;
};

// A client of a HostileServer.
class Hostile : public Root {
protected:
    void SetUp() override
    {
        Root::SetUp();
        server_ = std::make_unique<HostileServer>(root_);
        ASSERT_TRUE(server_->ok());
        fd_ = server_->open_client();
        ASSERT_GE(fd_, 0) << strerror(errno);
    }
    // A new server on the path and a new client of it.
    void reconnect()
    {
        if (fd_ >= 0)
            dev_close(fd_);
        server_.reset();
        std::filesystem::remove(root_ + "/dev/hostile");
        server_ = std::make_unique<HostileServer>(root_);
        ASSERT_TRUE(server_->ok());
        fd_ = server_->open_client();
        ASSERT_GE(fd_, 0) << strerror(errno);
    }
    // Whether f is ready; when it is not, ends the connection on the
    // server's side, which frees the thread that would otherwise wait for ever.
    template <class T> bool ready_or_freed(std::future<T>& f)
    {
        if (f.wait_for(5s) == std::future_status::ready)
            return true;
        ::shutdown(server_->conn(), SHUT_RDWR);
        return false;
    }
    // Answers the devctl of tag with result: its thread (waiter, which
    // takes the result into info) returns EOK with it.
    void expect_answered(std::future<int>& waiter, uint32_t tag, const int& info, int32_t result)
    {
        struct _io_devctl_reply answer {};
        answer.ret_val = result;
        ASSERT_TRUE(server_->send(HostileServer::frame(tag, 0, &answer, sizeof answer)));
        ASSERT_TRUE(ready_or_freed(waiter));
        EXPECT_EQ(waiter.get(), EOK);
        EXPECT_EQ(info, result);
    }
    std::unique_ptr<HostileServer> server_;
    int fd_ = -1;
};

// A server that stops reading its requests but keeps the connection open
// makes the next request fail to go out: the connection is over for every
// request on it, the one whose thread sits in the wait on the socket too.
TEST_F(Hostile, RequestThatCannotGoOutFailsTheWaitingThreadToo)
{
    auto waiter = std::async(std::launch::async, [&] { return devctl(fd_, kCmdNone, nullptr, 0, nullptr); });
    uint32_t tag = 0;
    ASSERT_TRUE(server_->next_request(tag));  // and never answered
    std::this_thread::sleep_for(50ms);        // past any look: the waiter blocks on the socket
    ASSERT_EQ(::shutdown(server_->conn(), SHUT_RD), 0);
    EXPECT_EQ(devctl(fd_, kCmdNone, nullptr, 0, nullptr), ENOTCONN);
    ASSERT_TRUE(ready_or_freed(waiter)) << "the waiting thread was not told the connection is over";
    EXPECT_EQ(waiter.get(), ENOTCONN);
    EXPECT_EQ(dev_close(fd_), 0);
}

// While one thread waits on the socket for the others, another's reply
// larger than the receive buffer comes in pieces of odd sizes (the first
// ones within a frame's head) behind a reply nobody asked for, and only
// then the waiting thread's: each gets its own, byte for byte.
TEST_F(Hostile, PiecemealLargeReplyReachesItsThreadWhileAnotherWaits)
{
    int info = 0;
    auto waiter = std::async(std::launch::async, [&] { return devctl(fd_, kCmdNone, nullptr, 0, &info); });
    uint32_t waiter_tag = 0;
    ASSERT_TRUE(server_->next_request(waiter_tag));
    std::this_thread::sleep_for(20ms);  // the waiter blocks on the socket

    constexpr size_t kLarge = 200 * 1024 + 3;
    std::vector<char> got(kLarge);
    auto reader = std::async(std::launch::async, [&] { return dev_read(fd_, got.data(), got.size()); });
    uint32_t read_tag = 0;
    ASSERT_TRUE(server_->next_request(read_tag));
    std::string body(kLarge, '\0');
    for (size_t i = 0; i < kLarge; ++i)
        body[i] = static_cast<char>(i * 7 + i / 251);
    const std::string stream = HostileServer::frame(read_tag + 1000, 0, "abc", 3) +
        HostileServer::frame(read_tag, static_cast<int32_t>(kLarge), body.data(), body.size());
    const size_t cuts[] = {7, 12, 21, 30, 65'536 + 35, 65'536 + 36, 140'001};
    size_t at = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(server_->send(stream.substr(at, cut - at)));
        at = cut;
        std::this_thread::sleep_for(2ms);  // each piece on its own
    }
    ASSERT_TRUE(server_->send(stream.substr(at)));
    ASSERT_TRUE(ready_or_freed(reader));
    EXPECT_EQ(reader.get(), static_cast<ssize_t>(kLarge));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), body.begin()));

    expect_answered(waiter, waiter_tag, info, 5);
    EXPECT_EQ(dev_close(fd_), 0);
}

// Several threads block on the socket for their replies, and the server
// sends all the replies at once, in the reverse order: whichever thread
// reads them hands the others theirs, and each of those leaves its wait on
// the socket although the socket no longer has anything for it. Round after
// round, so that the threads wake in every order.
TEST_F(Hostile, RepliesReadByOneThreadEndTheOthersWaitsOnTheSocket)
{
    constexpr int kThreads = 3;
    for (int round = 0; round < 40; ++round) {
        std::array<int, kThreads> info{};
        std::vector<std::future<int>> waiters;
        std::array<uint32_t, kThreads> tags{};
        for (int t = 0; t < kThreads; ++t) {
            waiters.push_back(
                std::async(std::launch::async, [&, t] { return devctl(fd_, kCmdNone, nullptr, 0, &info[t]); }));
            ASSERT_TRUE(server_->next_request(tags[t]));
        }
        std::this_thread::sleep_for(10ms);  // past any look: every waiter blocks on the socket
        std::string replies;
        for (int t = kThreads - 1; t >= 0; --t) {
            struct _io_devctl_reply answer {};
            answer.ret_val = 100 + t;
            replies += HostileServer::frame(tags[t], 0, &answer, sizeof answer);
        }
        ASSERT_TRUE(server_->send(replies));
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_TRUE(ready_or_freed(waiters[t])) << "thread " << t << " missed its reply in round " << round;
            EXPECT_EQ(waiters[t].get(), EOK);
            EXPECT_EQ(info[t], 100 + t);
        }
    }
    EXPECT_EQ(dev_close(fd_), 0);
}

// Bytes of this process's data mappings (private writable memory).
size_t data_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    size_t kib = 0;
    while (status >> key) {
        if (key == "VmData:" && status >> kib)
            return kib * 1024;
    }
    return 0;
}

// Caps the process's data mappings at what they are now and a margin, for
// as long as it lives: an allocation beyond fails.
class DataLimit {
public:
    explicit DataLimit(size_t margin)
    {
        const size_t now = data_bytes();
        if (now == 0 || ::getrlimit(RLIMIT_DATA, &saved_) != 0)
            return;
        rlimit limit = saved_;
        limit.rlim_cur = std::min<rlim_t>(now + margin, saved_.rlim_max);
        ok_ = ::setrlimit(RLIMIT_DATA, &limit) == 0;
    }
    ~DataLimit()
    {
        if (ok_)
            ::setrlimit(RLIMIT_DATA, &saved_);
    }
    DataLimit(const DataLimit&) = delete;
    DataLimit& operator=(const DataLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// However the connection ends while several threads wait on it, every one
// of them leaves with the error: after one reply that came in two pieces
// behind a frame nobody asked for, and with the head of another frame half
// in. A frame head no reply can have (4 GiB long) fails the connection, and
// the threads it woke that read on behind it do not make room for its frame.
TEST_F(Hostile, EveryWaiterLeavesHoweverTheConnectionEnds)
{
    enum class End { bad_head, server_end, close };
    struct Case {
        End end;
        int error;
    };
    const Case cases[] = {{End::bad_head, EPROTO}, {End::server_end, ENOTCONN}, {End::close, EBADF}};
    const DataLimit limit(size_t{1} << 30);
    ASSERT_TRUE(limit.ok());
    constexpr int kThreads = 8;
    for (const Case& c : cases) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(testing::Message() << "case " << int(c.end) << ", round " << round);
            reconnect();
            std::array<int, kThreads> info{};
            std::array<uint32_t, kThreads> tags{};
            std::vector<std::future<int>> waiters;
            for (int t = 0; t < kThreads; ++t) {
                waiters.push_back(
                    std::async(std::launch::async, [&, t] { return devctl(fd_, kCmdNone, nullptr, 0, &info[t]); }));
                ASSERT_TRUE(server_->next_request(tags[t]));
            }
            std::this_thread::sleep_for(10ms);  // past any look: every waiter blocks on the socket
            struct _io_devctl_reply answer {};
            answer.ret_val = 9;
            const std::string first = HostileServer::frame(tags[0] + 1000, 0, "abc", 3) +
                HostileServer::frame(tags[0], 0, &answer, sizeof answer);
            ASSERT_TRUE(server_->send(first.substr(0, 25)));
            ASSERT_TRUE(server_->send(first.substr(25)));
            ASSERT_TRUE(ready_or_freed(waiters[0]));
            EXPECT_EQ(waiters[0].get(), EOK);
            EXPECT_EQ(info[0], 9);

            const uint32_t len = c.end == End::bad_head ? 0xFFFFFFF0u : uint32_t{sizeof answer};
            const platform::transport::ReplyFrame head{tags[1], len, 0, 0};
            const std::string head_bytes(reinterpret_cast<const char*>(&head), sizeof head);
            ASSERT_TRUE(server_->send(head_bytes.substr(0, 8)));
            std::this_thread::sleep_for(2ms);  // on its own
            switch (c.end) {
            case End::bad_head:
                ASSERT_TRUE(server_->send(head_bytes.substr(8)));
                break;
            case End::server_end:
                ASSERT_EQ(::shutdown(server_->conn(), SHUT_RDWR), 0);
                break;
            case End::close:
                ASSERT_EQ(dev_close(fd_), 0);
                fd_ = -1;
                break;
            }
            for (int t = 1; t < kThreads; ++t) {
                ASSERT_TRUE(ready_or_freed(waiters[t])) << "thread " << t;
                EXPECT_EQ(waiters[t].get(), c.error) << "thread " << t;
            }
        }
    }
}

// The server answers a large request after reading only the start of it:
// the reply comes in while the request is still going out, and the thread
// waiting beside takes it off the socket. The request goes out whole
// although its buffer is the reply's too, and the reply lands in it only
// once the send is over.
TEST_F(Hostile, ReplyBeforeItsRequestIsOutLandsOnceTheSendIsOver)
{
    int info = 0;
    auto waiter = std::async(std::launch::async, [&] { return devctl(fd_, kCmdNone, nullptr, 0, &info); });
    uint32_t waiter_tag = 0;
    ASSERT_TRUE(server_->next_request(waiter_tag));

    constexpr size_t kLarge = size_t{4} << 20;  // far more than the socket holds
    constexpr size_t kReadFirst = 1000;
    std::vector<char> data(kLarge);
    std::string sent(kLarge, '\0');
    std::string answer_data(kLarge, '\0');
    for (size_t i = 0; i < kLarge; ++i) {
        sent[i] = data[i] = static_cast<char>(i * 13 + i / 509);
        answer_data[i] = static_cast<char>(~(i * 5 + i / 251));
    }
    int sender_info = 0;
    auto sender = std::async(std::launch::async,
                             [&] { return devctl(fd_, kCmdToFrom, data.data(), kLarge, &sender_info); });
    platform::transport::RequestFrame request{};
    ASSERT_TRUE(server_->receive(&request, sizeof request));
    ASSERT_EQ(request.len, sizeof(struct _io_devctl) + kLarge);
    std::vector<char> start(sizeof(struct _io_devctl) + kReadFirst);
    ASSERT_TRUE(server_->receive(start.data(), start.size()));

    struct _io_devctl_reply head {};
    head.ret_val = 31;
    head.nbytes = kLarge;
    std::string body(reinterpret_cast<const char*>(&head), sizeof head);
    body += answer_data;
    ASSERT_TRUE(server_->send(HostileServer::frame(request.tag, 0, body.data(), body.size())));
    std::string rest(kLarge - kReadFirst, '\0');
    ASSERT_TRUE(server_->receive(&rest[0], rest.size()));
    EXPECT_TRUE(rest == sent.substr(kReadFirst)) << "the request changed while it went out";
    ASSERT_TRUE(ready_or_freed(sender));
    EXPECT_EQ(sender.get(), EOK);
    EXPECT_EQ(sender_info, 31);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), answer_data.begin()));

    expect_answered(waiter, waiter_tag, info, 4);
    EXPECT_EQ(dev_close(fd_), 0);
}

// An open that finds no descriptor free for its socket, or none for its
// wake-up event once the socket is connected, fails with EMFILE and leaves
// nothing open; the next open with room goes through.
TEST_F(Hostile, OpenWithoutRoomForItsDescriptorsFailsCleanly)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (const rlim_t free_slots : {rlim_t{0}, rlim_t{1}}) {
        SCOPED_TRACE(testing::Message() << free_slots << " descriptor(s) free");
        const size_t before = open_descriptors();
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowest_free, 0);
        ::close(lowest_free);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free) + free_slots;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        errno = 0;
        const int fd = dev_open("/dev/hostile", O_RDWR);
        const int error = errno;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(error, EMFILE);
        EXPECT_EQ(open_descriptors(), before);
    }
    const size_t before = open_descriptors();
    ASSERT_EQ(dev_close(fd_), 0);
    fd_ = -1;
    EXPECT_EQ(open_descriptors(), before - 2);  // the socket and its wake-up event
}

}  // namespace
