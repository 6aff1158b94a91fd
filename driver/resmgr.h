// fip-resmgr: the board record, the register accessors and every command
// handler of "/dev/fip".
#ifndef DRIVER_RESMGR_H
#define DRIVER_RESMGR_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error_text.h"
#include "platform/hwio.h"
#include "platform/interrupt.h"
#include "platform/pci.h"
#include "platform/resmgr.h"
#include "proto/fip_dcmd.h"

// One memory window of the board.
struct PCI_SPACE {
    uint8_t present;       // 1 once mapped
    uint64_t nSpaceRange;  // size of the base address register in bytes
    uint64_t PhysicalBase;
    void* pSpaceBase;  // mapped address
};

constexpr int32_t kNoWaitingClient = -1;

// Room for the text of the plain writes, its terminating zero byte included.
constexpr size_t kTextSize = 4096;

// The board record: all that the driver keeps, created once by the process
// and passed to every unit that works on the board (the handlers reach it
// through the attribute record of the path, the interrupt handler through
// its area, the interrupt thread through its argument). {} is the state
// before attachment: nothing mapped, no interrupt attached, no waiter.
struct LOCAL_DEVICE_INFO {
    PCI_SPACE IoSpacePciPlx;       // PLX local registers
    PCI_SPACE IoSpacePciFullFip2;  // FIPCODE registers
    PCI_SPACE IoSpacePciFieldual;  // FIELDUAL registers
    uint64_t IoBase;               // I/O-space base address register, when present
    uint64_t IoSize;
    uint16_t VendorId;
    uint16_t DeviceId;
    uint16_t SubsystemVendorId;
    uint16_t SubsystemId;
    uint32_t card_conf;  // copy of PLX register 0x48
    uint8_t led_flags;   // last value of the LED command

    // Interrupt state, first part.
    uint8_t irq_event_flag;  // INTCSR bit 2 at the last board interrupt
    uint8_t irq_eoc_flag;    // INTCSR bit 5 at the last board interrupt
    FIP_STATISTICS stats;
    uint64_t last_eoc_sec;  // real-time clock at the last end of cycle
    uint64_t last_eoc_nsec;
    int32_t irq_id = -1;  // what the interrupt attachment returned

    uint32_t irq_line;  // set at attach; 0 until then

    // Interrupt state, second part.
    struct sigevent irq_event;             // SIGEV_INTR, returned by the handler
    intrspin_t irq_spinlock;               // 0 = free
    int32_t irq_rcvid = kNoWaitingClient;  // waiting client
    iov_t irq_reply_iov[2];                // reply header, reply data
    struct _io_devctl_reply irq_reply_header;
    KDA_IRQ_STATUS irq_reply_data;

    pci_devhdl_t pci_handle;  // the attached PCI function; null when none

    // The path "/dev/fip": its attribute record, which the framework hands
    // to every handler; the open that holds the board (it took a write lock
    // on the path, which lasts until it unlocks or closes, and a client
    // process that dies is closed; null: none); what the last plain write
    // stored, always zero-terminated.
    iofunc_attr_t path_attr;
    const iofunc_ocb_t* board_holder;
    char text[kTextSize];
};

// ---- PLX bridge registers ----
namespace plx {
constexpr unsigned kCs3base = 0x48;  // card-configuration word
constexpr unsigned kIntcsr = 0x4C;
constexpr unsigned kCntrl = 0x50;
constexpr unsigned kGpioc = 0x54;

// INTCSR
constexpr uint32_t kIntEventEnable = 1u << 0;  // local input 1 enable
constexpr uint32_t kIntEventStatus = 1u << 2;  // local input 1: FIPCODE event line
constexpr uint32_t kIntEocEnable = 1u << 3;    // local input 2 enable
constexpr uint32_t kIntEocStatus = 1u << 5;    // local input 2: end-of-cycle line
constexpr uint32_t kIntPciEnable = 1u << 6;
constexpr uint32_t kIntEocLatchClear = 1u << 11;
constexpr uint32_t kIntSetupClear = (1u << 1) | (1u << 8);
constexpr uint32_t kIntSetupSet = 0xE59;  // bits 0, 3, 4, 6, 9, 10, 11

// CNTRL
constexpr uint32_t kCntrlSk = 1u << 24;
constexpr uint32_t kCntrlCs = 1u << 25;
constexpr uint32_t kCntrlDi = 1u << 26;
constexpr uint32_t kCntrlDo = 1u << 27;
constexpr uint32_t kCntrlPresent = 1u << 28;
constexpr uint32_t kCntrlReload = 1u << 29;
constexpr uint32_t kCntrlReset = 1u << 30;
}  // namespace plx

// ---- Register accessors: single uncached accesses at base + (offset & 0xFF) ----
// Inline: the command engine makes about two hundred and sixty of them for a
// 128-byte page, each a register access and no more.
inline volatile uint8_t* register_address(void* base, unsigned offset)
{
    return static_cast<volatile uint8_t*>(base) + (offset & 0xFFu);
}
inline uint8_t read_register_u8(void* base, unsigned offset)
{
    return mmio_read8(register_address(base, offset));
}
inline uint32_t read_register_u32(void* base, unsigned offset)
{
    return mmio_read32(register_address(base, offset));
}
inline void write_register_u8(void* base, unsigned offset, uint32_t value)
{
    mmio_write8(register_address(base, offset), static_cast<uint8_t>(value & 0xFFu));
}
inline void write_register_u32(void* base, unsigned offset, uint32_t value)
{
    mmio_write32(register_address(base, offset), value);
}

// ---- Attachment and bridge set-up ----
int kel_device_attach(LOCAL_DEVICE_INFO* pldi);
int kel_device_detach(LOCAL_DEVICE_INFO* pldi);
void init_card_conf(LOCAL_DEVICE_INFO* pldi);
void init_interrupts(LOCAL_DEVICE_INFO* pldi);
void reset_eoc_interrupt(LOCAL_DEVICE_INFO* pldi);
// True when every window of the board is mapped; the commands need all three.
bool board_usable(const LOCAL_DEVICE_INFO* pldi);

// ---- Serial EEPROM behind the bridge ----
uint8_t plx_eeprom_read(LOCAL_DEVICE_INFO* pldi, uint8_t* buffer, uint8_t address, uint8_t count);
uint8_t plx_eeprom_write(LOCAL_DEVICE_INFO* pldi, const uint8_t* data, uint8_t address, uint8_t count);
void plx_eeprom_write_enable(LOCAL_DEVICE_INFO* pldi);
void plx_eeprom_reload(LOCAL_DEVICE_INFO* pldi);
void plx_eeprom_enable(LOCAL_DEVICE_INFO* pldi);
void plx_eeprom_disable(LOCAL_DEVICE_INFO* pldi);
void plx_eeprom_do_clock_cycle(LOCAL_DEVICE_INFO* pldi);
void plx_eeprom_write_data_bit_high(LOCAL_DEVICE_INFO* pldi);
void plx_eeprom_write_data_bit_low(LOCAL_DEVICE_INFO* pldi);
int plx_eeprom_read_data_bit(LOCAL_DEVICE_INFO* pldi);
int plx_eeprom_read_data_bit_no_clock(LOCAL_DEVICE_INFO* pldi);

// ---- Command handlers: request at area[0], reply written over it ----
using command_handler = int (*)(LOCAL_DEVICE_INFO* pldi, uint8_t* area);

// One handler for each command that is answered at once, named in the
// command list (proto/fip_dcmd_list.h); the dispatcher's table comes from
// the same list.
#define FIP_DRIVER_HANDLER_answer(handler) int handler(LOCAL_DEVICE_INFO* pldi, uint8_t* area);
#define FIP_DRIVER_HANDLER_defer(handler)
#define FIP_DRIVER_HANDLER_accept(handler)
#define FIP_DRIVER_HANDLER(name, code, dir, n, request, reply, route, handler) FIP_DRIVER_HANDLER_##route(handler)
FIP_DCMD_LIST(FIP_DRIVER_HANDLER)
#undef FIP_DRIVER_HANDLER
#undef FIP_DRIVER_HANDLER_answer
#undef FIP_DRIVER_HANDLER_defer
#undef FIP_DRIVER_HANDLER_accept

// The wait is served by the dispatcher, which enables the interrupt output
// with kda_irq_rearm (and the event input when no event waits in the FIFO),
// run with the spin lock held.
int kda_irq_rearm(LOCAL_DEVICE_INFO* pldi);

// Counts an event code read by a client into the statistics.
void count_event(LOCAL_DEVICE_INFO* pldi, uint16_t code);

// Interrupt handler; its area is the board record.
const struct sigevent* isr_handler(void* area, int id);

// ---- Process ----
extern int optv;
extern const char* progname;
// The text of an errno value, safe to take on any thread.
using platform::error_text;
// Start-up and request loop on a board record of its own; returns only
// through exit.
int resmgr_run(int argc, char* argv[]);
// Start-up: attaches the board into the record, registers the path and
// starts the interrupt thread; returns the dispatch context that serves the
// path, or exits. The record must outlive every request.
dispatch_context_t* resmgr_start(LOCAL_DEVICE_INFO* pldi, int argc, char* argv[]);
// Serves requests one at a time until dispatch_block fails, then exits.
[[noreturn]] void resmgr_serve(dispatch_context_t* ctp);

#endif
