// fip-resmgr process: start-up, the "/dev/fip" path and its open, read,
// write and devctl handlers.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "resmgr-irq.h"
#include "resmgr.h"

// Attaches the device path and answers the messages that arrive on it, one at a time, in a single
// dispatch loop. A device command is looked up by its number in a constant table, run in place on
// the data area of the received message and answered from the same buffer; the interrupt wait
// alone is left unanswered here and handed to the interrupt side. Plain reads and writes work on
// one text buffer shared by all opens, and a record lock marks one open as holder of the board.
// resmgr_start has to finish before resmgr_serve, since it creates the context that the loop uses
// and waits for the interrupt thread to be ready.
int optv = 0;
const char* progname = "fip";

namespace {

// Smaller than the text buffer, so a long write does not fit the receive buffer whole; io_write
// therefore fetches its data from the client.
constexpr unsigned kMsgMaxSize = 2048;

// The driver cannot go on: says why, with the text of errno, and ends the
// process (its exit handlers remove the device path).
[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "%s:  %s: %s\n", progname, what, error_text(errno).c_str());
    exit(1);  // NOLINT(concurrency-mt-unsafe): only the dispatch thread ever calls exit, so no two exits race
}

// The framework's own records, which it reads as long as the path is served.
resmgr_attr_t rattr;
resmgr_connect_funcs_t connect_funcs;
resmgr_io_funcs_t io_funcs;

// The board record behind the path's attribute record, which it holds.
LOCAL_DEVICE_INFO* board_of(iofunc_attr_t* attr)
{
    static_assert(std::is_standard_layout_v<LOCAL_DEVICE_INFO>, "offsetof on the board record");
    return reinterpret_cast<LOCAL_DEVICE_INFO*>(reinterpret_cast<char*>(attr) - offsetof(LOCAL_DEVICE_INFO, path_attr));
}
LOCAL_DEVICE_INFO* board_of(RESMGR_OCB_T* ocb)
{
    return board_of(ocb->attr);
}

// How the dispatcher serves a command.
enum class Route : uint8_t {
    answer,  // the handler runs on the data area, the reply goes back at once
    accept,  // result 0 and no reply data, nothing runs
    defer,   // the interrupt wait: answered later
};

using deferred_handler = int (*)(resmgr_context_t* ctp, LOCAL_DEVICE_INFO* pldi);

// The dispatch of one command of the table, at the same index.
struct Entry {
    Route route;
    command_handler handler;    // answer
    deferred_handler deferred;  // defer
};

#define FIP_DISPATCH_answer(handler) Entry{Route::answer, handler, nullptr},
#define FIP_DISPATCH_defer(handler) Entry{Route::defer, nullptr, handler},
#define FIP_DISPATCH_accept(handler) Entry{Route::accept, nullptr, nullptr},
#define FIP_DISPATCH(name, code, dir, n, request, reply, route, handler) FIP_DISPATCH_##route(handler)
constexpr Entry kDispatch[] = {FIP_DCMD_LIST(FIP_DISPATCH)};
#undef FIP_DISPATCH
#undef FIP_DISPATCH_answer
#undef FIP_DISPATCH_defer
#undef FIP_DISPATCH_accept
static_assert(std::size(kDispatch) == fip_proto::kCommandCount, "one dispatch entry per command");

// Counts the event that a good event read delivered; a read that found
// none lets the next event interrupt again.
void count_read_event(LOCAL_DEVICE_INFO* pldi, const uint8_t* area)
{
    const FCA_EVENT event = fip_proto::read_reply<DCMD_FIP_READ_EVT>(area);
    const bool none = (event.status & fip_proto::kFcaStatusError) != 0;
    if (!none)
        count_event(pldi, fip_proto::be16(event.code));
    irq_events_read(pldi, none);
}

void update_size(LOCAL_DEVICE_INFO* pldi)
{
    pldi->path_attr.nbytes = static_cast<off_t>(strlen(pldi->text) + 1);
}

// Clears the part of the data area that the request did not fill.
void clear_unsent(resmgr_context_t* ctp, const fip_proto::Command& cmd, uint8_t* area)
{
    // Stays 0 for a command that takes no input, so its whole area is cleared.
    size_t sent = 0;
    if (fip_proto::dir_has_to(cmd.dir)) {
        const size_t header = sizeof(struct _io_devctl);
        // Tested before subtracting, as the lengths are unsigned and a message shorter than the
        // header would otherwise wrap to a huge count.
        const size_t received = ctp->info.msglen > header ? ctp->info.msglen - header : 0;
        sent = std::min<size_t>(received, cmd.n);
    }
    // Without this, bytes left in the receive buffer by an earlier message could reach a handler
    // or go back in the reply. With cmd.n = 10 and 4 bytes received, the last 6 are cleared.
    std::memset(area + sent, 0, cmd.n - sent);
}

}  // namespace

int io_open(resmgr_context_t* ctp, io_open_t* msg, RESMGR_HANDLE_T* handle, void* extra)
{
    if (optv)
        printf("%s:  in io_open\n", progname);
    LOCAL_DEVICE_INFO* pldi = board_of(handle);
    if (!board_usable(pldi))
        return ENODEV;
    init_card_conf(pldi);
    // INTCSR's enable bit is shared with the interrupt handler and thread.
    InterruptLock(&pldi->irq_spinlock);
    init_interrupts(pldi);
    InterruptUnlock(&pldi->irq_spinlock);
    return iofunc_open_default(ctp, msg, handle, extra);
}

int io_read(resmgr_context_t* ctp, io_read_t* msg, RESMGR_OCB_T* ocb)
{
    if (optv)
        printf("%s:  in io_read\n", progname);
    const int status = iofunc_read_verify(ctp, msg, ocb, nullptr);
    if (status != EOK)
        return status;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE)
        return ENOSYS;

    const off_t left = ocb->attr->nbytes - ocb->offset;
    const off_t nbytes = std::min<off_t>(_IO_READ_GET_NBYTES(msg), left);
    int nparts = 0;
    if (nbytes > 0) {
        SETIOV(ctp->iov, board_of(ocb)->text + ocb->offset, static_cast<size_t>(nbytes));
        _IO_SET_READ_NBYTES(ctp, static_cast<long>(nbytes));
        ocb->offset += nbytes;
        nparts = 1;
    } else {
        _IO_SET_READ_NBYTES(ctp, 0);
    }
    if (msg->i.nbytes != 0)
        ocb->attr->flags |= IOFUNC_ATTR_ATIME;
    return _RESMGR_NPARTS(nparts);
}

int io_write(resmgr_context_t* ctp, io_write_t* msg, RESMGR_OCB_T* ocb)
{
    if (optv)
        printf("%s:  in io_write\n", progname);
    const int status = iofunc_write_verify(ctp, msg, ocb, nullptr);
    if (status != EOK)
        return status;
    if ((msg->i.xtype & _IO_XTYPE_MASK) != _IO_XTYPE_NONE)
        return ENOSYS;

    // The count announced, as far as data bytes came with it.
    const size_t received = ctp->info.srcmsglen > sizeof(msg->i) ? ctp->info.srcmsglen - sizeof(msg->i) : 0;
    const size_t count = std::min<size_t>(static_cast<uint32_t>(msg->i.nbytes), received);
    _IO_SET_WRITE_NBYTES(ctp, static_cast<long>(count));
    if (optv)
        printf("got write of %zu bytes, data:\n", count);

    LOCAL_DEVICE_INFO* pldi = board_of(ocb);
    const size_t wanted = std::min(count, kTextSize - 1);
    const ssize_t got = resmgr_msgread(ctp, pldi->text, wanted, sizeof(msg->i));
    pldi->text[got > 0 ? static_cast<size_t>(got) : 0] = '\0';

    ocb->offset = 0;
    update_size(pldi);
    if (optv)
        printf("%s\n", pldi->text);
    if (count != 0)
        ocb->attr->flags |= IOFUNC_ATTR_MTIME | IOFUNC_ATTR_CTIME;
    return _RESMGR_NPARTS(0);
}

int io_devctl(resmgr_context_t* ctp, io_devctl_t* msg, RESMGR_OCB_T* ocb)
{
    const int status = iofunc_devctl_default(ctp, msg, ocb);
    if (status != _RESMGR_DEFAULT)
        return status;

    const int index = fip_proto::index_of_code(static_cast<uint32_t>(msg->i.dcmd));
    if (index == fip_proto::kNoCommand)
        return ENOSYS;
    const Entry& entry = kDispatch[index];
    LOCAL_DEVICE_INFO* pldi = board_of(ocb);
    if (entry.route == Route::defer)
        return entry.deferred(ctp, pldi);

    const fip_proto::Command& cmd = fip_proto::kCommands[index];
    auto* area = static_cast<uint8_t*>(_DEVCTL_DATA(msg->i));
    clear_unsent(ctp, cmd, area);
    const int result = entry.route == Route::answer ? entry.handler(pldi, area) : fip_proto::kResultOk;
    if (cmd.code == DCMD_FIP_READ_EVT && result == fip_proto::kResultOk)
        count_read_event(pldi, area);

    std::memset(&msg->o, 0, sizeof msg->o);
    msg->o.ret_val = result;
    msg->o.nbytes = cmd.reply;
    ctp->status = 0;
    return _RESMGR_PTR(ctp, &msg->o, sizeof msg->o + cmd.reply);
}

// Record locks claim the board as a whole, for the descriptor that loads a
// network into it: F_SETLK with F_WRLCK takes it (EAGAIN while another
// descriptor holds it), F_UNLCK gives it back; the lock's range is not
// looked at. The other lock commands are not served.
int io_lock(resmgr_context_t* ctp, io_lock_t* msg, RESMGR_OCB_T* ocb)
{
    struct flock lock {};
    if (resmgr_msgread(ctp, &lock, sizeof lock, sizeof msg->i) != static_cast<ssize_t>(sizeof lock))
        return EINVAL;
    if (msg->i.subtype != F_SETLK)
        return EINVAL;
    LOCAL_DEVICE_INFO* pldi = board_of(ocb);
    switch (lock.l_type) {
    case F_WRLCK:
        if (!(ocb->ioflag & _IO_FLAG_WR))
            return EBADF;
        if (pldi->board_holder && pldi->board_holder != ocb)
            return EAGAIN;
        pldi->board_holder = ocb;
        return EOK;
    case F_UNLCK:
        if (pldi->board_holder == ocb)
            pldi->board_holder = nullptr;
        return EOK;
    default:
        return EINVAL;
    }
}

int io_close_ocb(resmgr_context_t* ctp, void* reserved, RESMGR_OCB_T* ocb)
{
    LOCAL_DEVICE_INFO* pldi = board_of(ocb);
    if (pldi->board_holder == ocb)
        pldi->board_holder = nullptr;
    return iofunc_close_ocb_default(ctp, reserved, ocb);
}

int resmgr_run(int argc, char* argv[])
{
    // Lives as long as the process: the loop ends only through exit.
    LOCAL_DEVICE_INFO board{};
    resmgr_serve(resmgr_start(&board, argc, argv));
}

dispatch_context_t* resmgr_start(LOCAL_DEVICE_INFO* pldi, int argc, char* argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("%s:  starting...\n", progname);

    kel_device_attach(pldi);

    optv = 0;
    int opt;
    while ((opt = getopt(argc, argv, "v")) != -1) {  // NOLINT(concurrency-mt-unsafe): main thread only, once
        if (opt == 'v')
            optv = 1;
    }

    dispatch_t* dpp = dispatch_create();
    if (!dpp)
        fail("couldn't dispatch_create");

    std::memset(&rattr, 0, sizeof rattr);
    rattr.nparts_max = 1;
    rattr.msg_max_size = kMsgMaxSize;
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &connect_funcs, _RESMGR_IO_NFUNCS, &io_funcs);
    connect_funcs.open = io_open;
    io_funcs.read = io_read;
    io_funcs.write = io_write;
    io_funcs.devctl = io_devctl;
    io_funcs.lock = io_lock;
    io_funcs.close_ocb = io_close_ocb;
    iofunc_attr_init_sized(&pldi->path_attr, S_IFNAM | 0666, nullptr, nullptr, sizeof pldi->path_attr);
    update_size(pldi);

    if (resmgr_attach(dpp, &rattr, fip_proto::kDevicePath, _FTYPE_ANY, 0, &connect_funcs, &io_funcs,
                      &pldi->path_attr) == -1)
        fail("couldn't attach pathname");

    dispatch_context_t* ctp = dispatch_context_alloc(dpp);
    if (!ctp)
        fail("couldn't dispatch_context_alloc");

    // The wait, resume and statistics commands take the interrupt spin lock.
    if (ThreadCtl(_NTO_TCTL_IO, nullptr) == -1)
        fail("couldn't get I/O privilege");
    if (!start_interrupt_thread(pldi))
        fail("couldn't start the interrupt thread");
    return ctp;
}

void resmgr_serve(dispatch_context_t* ctp)
{
    for (;;) {
        dispatch_context_t* next = dispatch_block(ctp);
        if (next == nullptr)
            fail("dispatch_block failed");
        ctp = next;
        dispatch_handler(ctp);
    }
}
