// Fuzz target: the driver's request decoding. The input is what one client of
// "/dev/fip" sends once it has opened the path: client frames of the
// platform's message transport, as one stream. It goes through the
// platform's decoding and the driver's handlers (the dispatcher, the FIPCODE
// engine and the board-level commands) against a simulated board in this
// process, without a socket, and each reply must be the one its request
// calls for.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "request_frames.h"
#include "resmgr-fca-func-internal.h"
#include "resmgr.h"
#include "sim/board.h"

namespace {

using platform::transport::ReplyFrame;
using platform::transport::RequestFrame;

constexpr uint32_t kOpenTag = 0xFFFFFFFFu;
// The engine's waits: a command that the chip never answers ends with 16 as
// it would after 5 seconds. The chip model answers a command as its
// registers are written, or never.
constexpr uint32_t kWaitBoundUs = 2000;
constexpr size_t kReplyHeader = sizeof(struct _io_devctl_reply);

void require(bool holds)
{
    if (!holds)
        std::abort();
}

// The driver as fip-resmgr starts it, with the board behind the platform
// and its path served without a socket. Both live as long as the process.
dispatch_context_t* driver()
{
    static sim::Board* board = nullptr;
    static LOCAL_DEVICE_INFO record{};
    static dispatch_context_t* const ctp = [] {
        resmgr_attach_without_socket(1);
        fca_timeout_us = kWaitBoundUs;
        unsetenv("FIP_SIM_SEGMENT");  // the board alone on a segment of its own
        board = sim::Board::create().release();
        board->register_on_bus();
        char name[] = "fip-resmgr";
        char* argv[] = {name, nullptr};
        return resmgr_start(&record, 1, argv);
    }();
    return ctp;
}

struct Reply {
    ReplyFrame head{};
    std::string body;
};

void collect(void* arg, const void* bytes, size_t n)
{
    require(n >= sizeof(ReplyFrame));
    Reply r;
    std::memcpy(&r.head, bytes, sizeof r.head);
    r.body.assign(static_cast<const char*>(bytes) + sizeof r.head, n - sizeof r.head);
    require(r.body.size() == r.head.len);
    static_cast<std::vector<Reply>*>(arg)->push_back(std::move(r));
}

// What a request's reply must be.
enum class Kind {
    open,     // the stream's own open: accepted
    devctl,   // a command of the set: its reply header and reply bytes
    outside,  // a devctl code outside the set: ENOSYS
    wait,     // the interrupt wait: answered later, if at all
    write,    // answered with the count of the data bytes that came
    read,     // answered with the bytes the count says
    other,    // a reply of its own tag that fits its room
};

struct Request {
    uint32_t tag = 0;
    uint32_t reply_max = 0;
    Kind kind = Kind::other;
    uint32_t dcmd = 0;
    uint32_t count = 0;  // write: the data bytes it carries
};

template <typename Msg> bool holds(const std::string& msg)
{
    return msg.size() >= sizeof(Msg);
}

template <typename Msg> Msg header_of(const std::string& msg)
{
    Msg m;
    std::memcpy(&m, msg.data(), sizeof m);
    return m;
}

Request classify(const RequestFrame& head, const std::string& msg, bool first)
{
    Request r;
    r.tag = head.tag;
    r.reply_max = head.reply_max;
    if (first) {
        r.kind = Kind::open;
        return r;
    }
    uint16_t type = 0;
    if (msg.size() >= sizeof type)
        std::memcpy(&type, msg.data(), sizeof type);
    if (type == _IO_DEVCTL && holds<struct _io_devctl>(msg)) {
        r.dcmd = static_cast<uint32_t>(header_of<struct _io_devctl>(msg).dcmd);
        r.kind = r.dcmd == DCMD_KDA_IRQ_WAIT_FOR         ? Kind::wait
            : fip_proto::find_command(r.dcmd) != nullptr ? Kind::devctl
                                                         : Kind::outside;
    } else if (type == _IO_WRITE && holds<struct _io_write>(msg)) {
        const auto w = header_of<struct _io_write>(msg);
        if ((w.xtype & _IO_XTYPE_MASK) == _IO_XTYPE_NONE) {
            r.kind = Kind::write;
            r.count = std::min<uint32_t>(static_cast<uint32_t>(w.nbytes), head.len - sizeof w);
        }
    } else if (type == _IO_READ && holds<struct _io_read>(msg)) {
        if ((header_of<struct _io_read>(msg).xtype & _IO_XTYPE_MASK) == _IO_XTYPE_NONE)
            r.kind = Kind::read;
    }
    return r;
}

// The requests of the stream that the server takes: every complete frame up
// to the first that announces more than any message may hold.
std::vector<Request> requests_of(const std::string& stream)
{
    std::vector<Request> requests;
    size_t at = 0;
    while (stream.size() - at >= sizeof(RequestFrame)) {
        RequestFrame head;
        std::memcpy(&head, stream.data() + at, sizeof head);
        at += sizeof head;
        if (head.len > platform::transport::kMaxMessage || stream.size() - at < head.len)
            break;
        requests.push_back(classify(head, stream.substr(at, head.len), requests.empty()));
        at += head.len;
    }
    return requests;
}

size_t cut(const Request& request, size_t bytes)
{
    return std::min<size_t>(request.reply_max, bytes);
}

// The reply header and bytes of a command of the set, cut to the room.
bool is_devctl_reply(const Request& request, const Reply& r, size_t reply_bytes, bool result_zero)
{
    if (r.head.error != 0 || r.head.status != 0 || r.body.size() != cut(request, kReplyHeader + reply_bytes))
        return false;
    struct _io_devctl_reply header {};
    std::memcpy(&header, r.body.data(), std::min(r.body.size(), sizeof header));
    const size_t seen = r.body.size();
    const int32_t ret = header.ret_val;
    if (seen >= offsetof(struct _io_devctl_reply, nbytes) &&
        (result_zero ? ret != fip_proto::kResultOk
                     : ret != fip_proto::kResultOk && ret != fip_proto::kResultBusy &&
                 ret != fip_proto::kResultInvalid && ret != fip_proto::kResultBadCount))
        return false;
    return seen < offsetof(struct _io_devctl_reply, zero2) || header.nbytes == reply_bytes;
}

bool answers(const Request& request, const Reply& r)
{
    if (r.head.tag != request.tag || r.body.size() > request.reply_max)
        return false;
    switch (request.kind) {
    case Kind::open:
        return r.head.error == 0;
    case Kind::devctl:
        return is_devctl_reply(request, r, fip_proto::find_command(request.dcmd)->reply, false);
    case Kind::outside:
        return r.head.error == ENOSYS && r.body.empty();
    case Kind::wait:
        return is_devctl_reply(request, r, sizeof(KDA_IRQ_STATUS), true);
    case Kind::write:
        return r.head.error == 0 && r.head.status == static_cast<int32_t>(request.count) && r.body.empty();
    case Kind::read:
        return r.head.error == 0 && r.head.status >= 0 &&
            r.body.size() == cut(request, static_cast<size_t>(r.head.status));
    case Kind::other:
        return true;
    }
    return false;
}

// Without a wait, every request has its reply, in order. A wait is answered
// later, if at all, by the next wait, a resume or the interrupt thread, so
// with waits each reply must answer a request of its tag, and there are as
// many as the requests that are not waits, or more, up to all of them.
void check(const std::vector<Request>& requests, const std::vector<Reply>& replies)
{
    const auto waits =
        std::count_if(requests.begin(), requests.end(), [](const Request& r) { return r.kind == Kind::wait; });
    if (waits == 0) {
        require(replies.size() == requests.size());
        for (size_t i = 0; i < replies.size(); ++i)
            require(answers(requests[i], replies[i]));
        return;
    }
    require(replies.size() + static_cast<size_t>(waits) >= requests.size() && replies.size() <= requests.size());
    for (const Reply& reply : replies)
        require(std::any_of(requests.begin(), requests.end(), [&](const Request& r) { return answers(r, reply); }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dispatch_context_t* ctp = driver();
    const std::string stream = fuzz::open_frame(kOpenTag) + std::string(reinterpret_cast<const char*>(data), size);
    std::vector<Reply> replies;
    const int handled =
        dispatch_serve_stream(ctp, fip_proto::kDevicePath, stream.data(), stream.size(), collect, &replies);
    const std::vector<Request> requests = requests_of(stream);
    require(handled == static_cast<int>(requests.size()));
    check(requests, replies);
    return 0;
}
