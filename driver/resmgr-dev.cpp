// fip-resmgr process: start-up, the "/dev/fip" path and its open, read,
// write and devctl handlers.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "resmgr-irq.h"
#include "resmgr.h"

int optv = 0;
const char* progname = "fip";

namespace {

constexpr const char* kDevicePath = "/dev/fip";
constexpr size_t kBufferSize = 4096;
constexpr unsigned kMsgMaxSize = 2048;

char buffer[kBufferSize];

dispatch_t* dpp = nullptr;
resmgr_attr_t rattr;
resmgr_connect_funcs_t connect_funcs;
resmgr_io_funcs_t io_funcs;
iofunc_attr_t ioattr;
dispatch_context_t* ctp = nullptr;

// How the dispatcher serves a command.
enum class Route : uint8_t {
    handler,    // call the handler with the data area
    irq_wait,   // deferred answer
    irq_rearm,  // result 0, nothing else
    irq_resume,
    reset_stats,
    get_stats,
    unavailable,  // not a command of the set: ENOSYS
};

struct Entry {
    Route route;
    command_handler handler;
};

constexpr Entry board_entry(command_handler h)
{
    return Entry{Route::handler, h};
}

// The FIPCODE handler of a command number, or null.
command_handler fipcode_handler(uint32_t number)
{
    switch (number) {
    case 0xAD:
        return fca_start;
    case 0xAE:
        return fca_tst_wfifo;
    case 0xAF:
        return fca_tst_rfifo;
    case 0xB0:
        return fca_tst_irq;
    case 0xB1:
        return fca_tst_reg;
    case 0xB2:
        return fca_tst_timer;
    case 0xB3:
        return fca_valid;
    case 0xB4:
        return fca_get_medium;
    case 0xB5:
        return fca_valid_medium;
    case 0xB6:
        return fca_noise_management;
    case 0xB7:
        return fca_w_phy;
    case 0xB8:
        return fca_r_phy;
    case 0xB9:
        return fca_w_word;
    case 0xBA:
        return fca_r_word;
    case 0xBB:
        return fca_w_desc;
    case 0xBC:
        return fca_w_var;
    case 0xBD:
        return fca_r_var;
    case 0xBE:
        return fca_r_var_svf;
    case 0xBF:
        return fca_r_var_time;
    case 0xC0:
        return fca_r_lpresent;
    case 0xC1:
        return fca_send_aper;
    case 0xC2:
        return fca_purge_aper;
    case 0xC3:
        return fca_r_evt;
    case 0xC4:
        return fca_acq_eoc;
    case 0xC5:
        return fca_w_msg;
    case 0xC6:
        return fca_r_msg;
    case 0xC7:
        return fca_purge_msg;
    case 0xC8:
        return fca_start_ba;
    case 0xC9:
        return fca_stop_ba;
    case 0xCA:
        return fca_continue_ba;
    case 0xCB:
        return fca_change_mac;
    case 0xCC:
        return fca_sync_ba;
    case 0xCD:
        return fca_change_param;
    default:
        return nullptr;
    }
}

// The route of a command number of the set.
Entry route_of(uint32_t number)
{
    switch (number) {
    case 0x8E:
        return board_entry(kda_get_dev_info);
    case 0x8F:
        return board_entry(kda_list_internal_registers);
    case 0x90:
        return board_entry(kda_reload_internal_registers);
    case 0x92:
        return board_entry(kda_plx_write_register);
    case 0x93:
        return board_entry(kda_plx_read_register);
    case 0x94:
        return board_entry(kda_check_eeprom);
    case 0x95:
        return board_entry(kda_read_eeprom);
    case 0x96:
        return board_entry(kda_write_eeprom);
    case 0x97:
        return board_entry(kda_get_rgb_led);
    case 0x98:
        return board_entry(kda_set_rgb_led);
    case 0x99:
        return board_entry(kda_get_product_number);
    case 0x9A:
        return board_entry(kda_set_product_number);
    case 0x9B:
        return board_entry(kda_get_device_id);
    case 0x9C:
        return board_entry(kda_set_device_id);
    case 0x9D:
        return board_entry(kda_get_card_conf);
    case 0x9E:
        return board_entry(kda_set_card_conf);
    case 0x9F:
        return board_entry(kda_get_subsystem_vendor_id);
    case 0xA0:
        return board_entry(kda_set_subsystem_vendor_id);
    case 0xA1:
        return board_entry(kda_get_subsystem_id);
    case 0xA2:
        return board_entry(kda_set_subsystem_id);
    case 0xA3:
        return board_entry(kda_get_revision_id);
    case 0xA4:
        return board_entry(kda_set_revision_id);
    case 0xA5:
        return board_entry(kda_fullfip_reset);
    case 0xA6:
        return board_entry(kda_fieldual_valid_medium);
    case 0xA7:
        return board_entry(kda_fieldual_get_medium);
    case 0xA8:
        return Entry{Route::irq_wait, nullptr};
    case 0xA9:
        return Entry{Route::irq_rearm, nullptr};
    case 0xAA:
        return Entry{Route::irq_resume, nullptr};
    case 0xAB:
        return Entry{Route::reset_stats, nullptr};
    case 0xAC:
        return Entry{Route::get_stats, nullptr};
    default:
        break;
    }
    if (command_handler h = fipcode_handler(number))
        return board_entry(h);
    return Entry{Route::unavailable, nullptr};
}

// Runs a command that is answered at once.
int run_command(const Entry& entry, uint8_t* area)
{
    switch (entry.route) {
    case Route::handler:
        return entry.handler(pldi, area);
    case Route::irq_resume:
        return kda_irq_resume(pldi);
    case Route::reset_stats:
        return kda_reset_stats(pldi);
    case Route::get_stats:
        return kda_get_stats(pldi, area);
    case Route::irq_rearm:
    case Route::irq_wait:
    case Route::unavailable:
        break;
    }
    return fip_proto::kResultOk;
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

    const fip_proto::Command* cmd = fip_proto::find_command(static_cast<uint32_t>(msg->i.dcmd));
    if (!cmd)
        return ENOSYS;
    const Entry entry = route_of(cmd->number);
    if (entry.route == Route::unavailable)
        return ENOSYS;
    if (entry.route == Route::irq_wait)
        return irq_wait_for(ctp, pldi);

    auto* area = static_cast<uint8_t*>(_DEVCTL_DATA(msg->i));
    clear_unsent(ctp, *cmd, area);
    const int result = run_command(entry, area);

    if (cmd->code == DCMD_FIP_READ_EVT && result == fip_proto::kResultOk && !(area[0] & fip_proto::kFcaStatusError))
        count_event(pldi, static_cast<uint16_t>(area[1] << 8 | area[2]));

    std::memset(&msg->o, 0, sizeof msg->o);
    msg->o.ret_val = result;
    msg->o.nbytes = cmd->reply;
    ctp->status = 0;
    return _RESMGR_PTR(ctp, &msg->o, sizeof msg->o + cmd->reply);
}

int resmgr_run(int argc, char* argv[])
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
    iofunc_attr_init_sized(&ioattr, S_IFNAM | 0666, nullptr, nullptr, sizeof ioattr);
    update_size(&ioattr);

    if (resmgr_attach(dpp, &rattr, kDevicePath, _FTYPE_ANY, 0, &connect_funcs, &io_funcs, &ioattr) == -1) {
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
