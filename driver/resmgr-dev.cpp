// fip-resmgr process: start-up, the "/dev/fip" path and its open, read,
// write and devctl handlers.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "resmgr-irq.h"
#include "resmgr.h"

int optv = 0;
const char* progname = "fip";

namespace {

constexpr size_t kBufferSize = 4096;
constexpr unsigned kMsgMaxSize = 2048;

char buffer[kBufferSize];

// The open that holds the board: it took a write lock on the path, which
// lasts until it unlocks or closes (a client process that dies is closed).
const iofunc_ocb_t* board_holder = nullptr;

dispatch_t* dpp = nullptr;
resmgr_attr_t rattr;
resmgr_connect_funcs_t connect_funcs;
resmgr_io_funcs_t io_funcs;
iofunc_attr_t ioattr;
dispatch_context_t* ctp = nullptr;

// How the dispatcher serves a command.
enum class Route : uint8_t {
    answer,  // the handler runs on the data area, the reply goes back at once
    accept,  // result 0 and no reply data, nothing runs
    defer,   // the interrupt wait: answered later
};

// The dispatch of one command number: its index in the command table
// (kNoCommand: no command has the number) and how it is served.
struct Entry {
    int command;
    Route route;
    command_handler handler;
};

constexpr Entry answer(uint32_t code, command_handler handler)
{
    return Entry{fip_proto::index_of_code(code), Route::answer, handler};
}
constexpr Entry accept(uint32_t code)
{
    return Entry{fip_proto::index_of_code(code), Route::accept, nullptr};
}
constexpr Entry defer(uint32_t code)
{
    return Entry{fip_proto::index_of_code(code), Route::defer, nullptr};
}
constexpr Entry unassigned()
{
    return Entry{fip_proto::kNoCommand, Route::accept, nullptr};
}

// Indexed by command number - 0x8E.
constexpr Entry kDispatch[] = {
    answer(DCMD_KDA_GET_DEV_INFO, kda_get_dev_info),
    answer(DCMD_KDA_LIST_INTERNAL_REGISTERS, kda_list_internal_registers),
    answer(DCMD_KDA_RELOAD_INTERNAL_REGISTERS, kda_reload_internal_registers),
    unassigned(),  // 0x91
    answer(DCMD_KDA_PLX_WRITE_REGISTER, kda_plx_write_register),
    answer(DCMD_KDA_PLX_READ_REGISTER, kda_plx_read_register),
    answer(DCMD_KDA_CHECK_EEPROM, kda_check_eeprom),
    answer(DCMD_KDA_READ_EEPROM, kda_read_eeprom),
    answer(DCMD_KDA_WRITE_EEPROM, kda_write_eeprom),
    answer(DCMD_KDA_GET_RGB_LED, kda_get_rgb_led),
    answer(DCMD_KDA_SET_RGB_LED, kda_set_rgb_led),
    answer(DCMD_KDA_GET_PRODUCT_NUMBER, kda_get_product_number),
    answer(DCMD_KDA_SET_PRODUCT_NUMBER, kda_set_product_number),
    answer(DCMD_KDA_GET_DEVICE_ID, kda_get_device_id),
    answer(DCMD_KDA_SET_DEVICE_ID, kda_set_device_id),
    answer(DCMD_KDA_GET_CARD_CONF, kda_get_card_conf),
    answer(DCMD_KDA_SET_CARD_CONF, kda_set_card_conf),
    answer(DCMD_KDA_GET_SUBSYSTEM_VENDOR_ID, kda_get_subsystem_vendor_id),
    answer(DCMD_KDA_SET_SUBSYSTEM_VENDOR_ID, kda_set_subsystem_vendor_id),
    answer(DCMD_KDA_GET_SUBSYSTEM_ID, kda_get_subsystem_id),
    answer(DCMD_KDA_SET_SUBSYSTEM_ID, kda_set_subsystem_id),
    answer(DCMD_KDA_GET_REVISION_ID, kda_get_revision_id),
    answer(DCMD_KDA_SET_REVISION_ID, kda_set_revision_id),
    answer(DCMD_KDA_FULLFIP_RESET, kda_fullfip_reset),
    answer(DCMD_KDA_FIELDUAL_VALID_MEDIUM, kda_fieldual_valid_medium),
    answer(DCMD_KDA_FIELDUAL_GET_MEDIUM, kda_fieldual_get_medium),
    defer(DCMD_KDA_IRQ_WAIT_FOR),
    accept(DCMD_KDA_IRQ_REARM),
    answer(DCMD_KDA_IRQ_RESUME, kda_irq_resume),
    answer(DCMD_KDA_RESET_STATS, kda_reset_stats),
    answer(DCMD_KDA_GET_STATS, kda_get_stats),
    answer(DCMD_FIP_START_CIRCUIT, fca_start),
    answer(DCMD_FIP_TEST_W_FIFO, fca_tst_wfifo),
    answer(DCMD_FIP_TEST_R_FIFO, fca_tst_rfifo),
    answer(DCMD_FIP_TEST_IRQ, fca_tst_irq),
    answer(DCMD_FIP_TEST_REGISTERS, fca_tst_reg),
    answer(DCMD_FIP_TEST_TIMERS, fca_tst_timer),
    answer(DCMD_FIP_VALID_CIRCUIT, fca_valid),
    answer(DCMD_FIP_GET_MEDIUM, fca_get_medium),
    answer(DCMD_FIP_VALID_MEDIUM, fca_valid_medium),
    answer(DCMD_FIP_NOISE_MANAGEMENT, fca_noise_management),
    answer(DCMD_FIP_WRITE_PHY, fca_w_phy),
    answer(DCMD_FIP_READ_PHY, fca_r_phy),
    answer(DCMD_FIP_WRITE_WORD, fca_w_word),
    answer(DCMD_FIP_READ_WORD, fca_r_word),
    answer(DCMD_FIP_WRITE_DESC, fca_w_desc),
    answer(DCMD_FIP_WRITE_VAR, fca_w_var),
    answer(DCMD_FIP_READ_VAR, fca_r_var),
    answer(DCMD_FIP_READ_VAR_SVF, fca_r_var_svf),
    answer(DCMD_FIP_READ_VAR_TIME, fca_r_var_time),
    answer(DCMD_FIP_READ_LSTPRESENT, fca_r_lpresent),
    answer(DCMD_FIP_SEND_APER, fca_send_aper),
    answer(DCMD_FIP_PURGE_APER, fca_purge_aper),
    answer(DCMD_FIP_READ_EVT, fca_r_evt),
    answer(DCMD_FIP_ACQ_EOC, fca_acq_eoc),
    answer(DCMD_FIP_WRITE_MSG, fca_w_msg),
    answer(DCMD_FIP_READ_MSG, fca_r_msg),
    answer(DCMD_FIP_PURGE_MSG, fca_purge_msg),
    answer(DCMD_FIP_START_BA, fca_start_ba),
    answer(DCMD_FIP_STOP_BA, fca_stop_ba),
    answer(DCMD_FIP_CONTINUE_BA, fca_continue_ba),
    answer(DCMD_FIP_CHANGE_MACROCYCLE, fca_change_mac),
    answer(DCMD_FIP_SYNCHRO_BA, fca_sync_ba),
    answer(DCMD_FIP_CHANGE_PARAM_BA, fca_change_param),
};

// Every number has its entry in place and every command of the table one;
// the unassigned number none.
constexpr bool dispatch_covers_table()
{
    if (std::size(kDispatch) != fip_proto::kNumberCount)
        return false;
    for (std::size_t i = 0; i < std::size(kDispatch); ++i) {
        const Entry& e = kDispatch[i];
        if (e.command != fip_proto::index_of_number(static_cast<uint32_t>(fip_proto::kFirstKda + i)))
            return false;
        if (e.command == fip_proto::kNoCommand && e.route != Route::accept)
            return false;
    }
    return true;
}
static_assert(dispatch_covers_table(), "one dispatch entry per command number");

// The entry of a code of the set, or null.
const Entry* entry_of(uint32_t code)
{
    const uint32_t number = fip_proto::dcmd_number(code);
    if (number < fip_proto::kFirstKda || number > fip_proto::kLastFip)
        return nullptr;
    const Entry& e = kDispatch[number - fip_proto::kFirstKda];
    if (e.command == fip_proto::kNoCommand || fip_proto::kCommands[e.command].code != code)
        return nullptr;
    return &e;
}

// Counts the event that a good event read delivered; a read that found
// none lets the next event interrupt again.
void count_read_event(const uint8_t* area)
{
    const FCA_EVENT event = fip_proto::read_reply<DCMD_FIP_READ_EVT>(area);
    const bool none = (event.status & fip_proto::kFcaStatusError) != 0;
    if (!none)
        count_event(pldi, fip_proto::be16(event.code));
    irq_events_read(pldi, none);
}

void update_size(iofunc_attr_t* attr)
{
    attr->nbytes = static_cast<off_t>(strlen(buffer) + 1);
}

// Clears the part of the data area that the request did not fill.
void clear_unsent(resmgr_context_t* ctp, const fip_proto::Command& cmd, uint8_t* area)
{
    size_t sent = 0;
    if (fip_proto::dir_has_to(cmd.dir)) {
        const size_t header = sizeof(struct _io_devctl);
        const size_t received = ctp->info.msglen > header ? ctp->info.msglen - header : 0;
        sent = std::min<size_t>(received, cmd.n);
    }
    std::memset(area + sent, 0, cmd.n - sent);
}

}  // namespace

int io_open(resmgr_context_t* ctp, io_open_t* msg, RESMGR_HANDLE_T* handle, void* extra)
{
    if (optv)
        printf("%s:  in io_open\n", progname);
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
        SETIOV(ctp->iov, buffer + ocb->offset, static_cast<size_t>(nbytes));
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

    const size_t wanted = std::min(count, kBufferSize - 1);
    const ssize_t got = resmgr_msgread(ctp, buffer, wanted, sizeof(msg->i));
    buffer[got > 0 ? static_cast<size_t>(got) : 0] = '\0';

    ocb->offset = 0;
    update_size(ocb->attr);
    if (optv)
        printf("%s\n", buffer);
    if (count != 0)
        ocb->attr->flags |= IOFUNC_ATTR_MTIME | IOFUNC_ATTR_CTIME;
    return _RESMGR_NPARTS(0);
}

int io_devctl(resmgr_context_t* ctp, io_devctl_t* msg, RESMGR_OCB_T* ocb)
{
    const int status = iofunc_devctl_default(ctp, msg, ocb);
    if (status != _RESMGR_DEFAULT)
        return status;

    const Entry* entry = entry_of(static_cast<uint32_t>(msg->i.dcmd));
    if (!entry)
        return ENOSYS;
    if (entry->route == Route::defer)
        return irq_wait_for(ctp, pldi);

    const fip_proto::Command& cmd = fip_proto::kCommands[entry->command];
    auto* area = static_cast<uint8_t*>(_DEVCTL_DATA(msg->i));
    clear_unsent(ctp, cmd, area);
    const int result = entry->route == Route::answer ? entry->handler(pldi, area) : fip_proto::kResultOk;
    if (cmd.code == DCMD_FIP_READ_EVT && result == fip_proto::kResultOk)
        count_read_event(area);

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
    switch (lock.l_type) {
    case F_WRLCK:
        if (!(ocb->ioflag & _IO_FLAG_WR))
            return EBADF;
        if (board_holder && board_holder != ocb)
            return EAGAIN;
        board_holder = ocb;
        return EOK;
    case F_UNLCK:
        if (board_holder == ocb)
            board_holder = nullptr;
        return EOK;
    default:
        return EINVAL;
    }
}

int io_close_ocb(resmgr_context_t* ctp, void* reserved, RESMGR_OCB_T* ocb)
{
    if (board_holder == ocb)
        board_holder = nullptr;
    return iofunc_close_ocb_default(ctp, reserved, ocb);
}

int resmgr_run(int argc, char* argv[])
{
    resmgr_start(argc, argv);
    resmgr_serve();
}

dispatch_context_t* resmgr_start(int argc, char* argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("%s:  starting...\n", progname);

    kel_device_attach();

    optv = 0;
    int opt;
    while ((opt = getopt(argc, argv, "v")) != -1) {
        if (opt == 'v')
            optv = 1;
    }

    dpp = dispatch_create();
    if (!dpp) {
        fprintf(stderr, "%s:  couldn't dispatch_create: %s\n", progname, strerror(errno));
        exit(1);
    }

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
    iofunc_attr_init_sized(&ioattr, S_IFNAM | 0666, nullptr, nullptr, sizeof ioattr);
    update_size(&ioattr);

    if (resmgr_attach(dpp, &rattr, fip_proto::kDevicePath, _FTYPE_ANY, 0, &connect_funcs, &io_funcs, &ioattr) == -1) {
        fprintf(stderr, "%s:  couldn't attach pathname: %s\n", progname, strerror(errno));
        exit(1);
    }

    ctp = dispatch_context_alloc(dpp);
    if (!ctp) {
        fprintf(stderr, "%s:  couldn't dispatch_context_alloc: %s\n", progname, strerror(errno));
        exit(1);
    }

    // The wait, resume and statistics commands take the interrupt spin lock.
    if (ThreadCtl(_NTO_TCTL_IO, nullptr) == -1) {
        fprintf(stderr, "%s:  couldn't get I/O privilege: %s\n", progname, strerror(errno));
        exit(1);
    }
    if (!start_interrupt_thread()) {
        fprintf(stderr, "%s:  couldn't start the interrupt thread: %s\n", progname, strerror(errno));
        exit(1);
    }
    return ctp;
}

void resmgr_serve()
{
    for (;;) {
        dispatch_context_t* next = dispatch_block(ctp);
        if (next == nullptr) {
            fprintf(stderr, "%s:  dispatch_block failed: %s\n", progname, strerror(errno));
            exit(1);
        }
        ctp = next;
        dispatch_handler(ctp);
    }
}
