// FIPCODE command engine: register access, waits and the transaction.
#include "resmgr-fca-func-internal.h"

#include <unistd.h>

#include <cstring>

#include "platform/hwio.h"

namespace {

constexpr uint8_t USTATE_BUSY = 0x80;
constexpr uint8_t USTATE_FIFO = 0x08;
// Each of the three wait masks includes USTATE_BUSY: 0x98 is 0x90 plus USTATE_FIFO, 0xD0 is 0x90
// plus 0x40. A MODE_SET wait needs all the mask's bits at once, so none of them succeeds while
// busy is clear.
constexpr uint8_t MASK_SV = 0x90;
constexpr uint8_t MASK_SV_FR = 0x98;
constexpr uint8_t MASK_SV_EOC = 0xD0;
constexpr uint8_t UFLAGS_OP = 0x01;
constexpr int MODE_SET = 1;
constexpr int MODE_CLEAR = 0;
constexpr useconds_t FCA_PAUSE_US = 10;

constexpr uint64_t kNanosPerMicro = 1000;

uint8_t rd(LOCAL_DEVICE_INFO* pldi, unsigned offset)
{
    return read_register_u8(pldi->IoSpacePciFullFip2.pSpaceBase, offset);
}

void wr(LOCAL_DEVICE_INFO* pldi, unsigned offset, uint8_t value)
{
    write_register_u8(pldi->IoSpacePciFullFip2.pSpaceBase, offset, value);
}

// The rest of a wait whose first look found the register not there yet.
[[gnu::noinline]] int wait_on(LOCAL_DEVICE_INFO* pldi, unsigned offset, uint8_t mask, uint8_t expected,
                              uint32_t timeout_us)
{
    // The 64-bit constant widens the product: 5,000,000 us becomes 5,000,000,000 ns, which 32 bits
    // could not hold.
    const uint64_t deadline = clock_monotonic_ns() + timeout_us * kNanosPerMicro;
    // Polls without sleeping, so the calling thread is held here until the register matches or the
    // deadline passes.
    for (;;) {
        if ((rd(pldi, offset) & mask) == expected)
            return kResultOk;
        if (clock_monotonic_ns() > deadline)
            return kResultBusy;
    }
}

// Most waits are over at the first look, which stays inline in the byte
// loops; only a wait that must go on reads the clock.
[[gnu::always_inline]] inline int wait_quick(LOCAL_DEVICE_INFO* pldi, unsigned offset, uint8_t mask,
                                             uint32_t timeout_us, int mode)
{
    // MODE_SET wants all masked bits set, MODE_CLEAR all of them clear. With mask 0x98 a register
    // of 0x90 keeps waiting; with mask 0x08 and MODE_CLEAR the same 0x90 masks to 0 and is done.
    const uint8_t expected = mode ? mask : 0;
    if ((rd(pldi, offset) & mask) == expected)
        return kResultOk;
    return wait_on(pldi, offset, mask, expected, timeout_us);
}

// A wait that aborts the command when it runs out.
[[gnu::always_inline]] inline int wait_or_abort(LOCAL_DEVICE_INFO* pldi, uint8_t mask, int mode)
{
    if (wait_quick(pldi, FCA_REG_USTATE, mask, fca_timeout_us, mode) == kResultOk)
        return kResultOk;
    // Ends the command but does not wait for busy to fall, so an fca_issue that follows at once
    // can still return kResultBusy.
    write_ucom(pldi, 0);
    return kResultBusy;
}

}  // namespace

// In microseconds, read anew at the start of each wait: a change takes effect from the next wait
// on.
uint32_t fca_timeout_us = FCA_TIMEOUT_US;

bool is_busy(LOCAL_DEVICE_INFO* pldi)
{
    return (read_ustate(pldi) & USTATE_BUSY) != 0;
}
uint8_t read_ustate(LOCAL_DEVICE_INFO* pldi)
{
    return rd(pldi, FCA_REG_USTATE);
}
uint8_t read_varstate(LOCAL_DEVICE_INFO* pldi)
{
    return rd(pldi, FCA_REG_VARSTATE);
}
uint8_t read_uflags(LOCAL_DEVICE_INFO* pldi)
{
    return rd(pldi, FCA_REG_UFLAGS);
}
uint8_t read_ufifo(LOCAL_DEVICE_INFO* pldi)
{
    return rd(pldi, FCA_REG_UFIFO);
}

uint16_t read_size16(LOCAL_DEVICE_INFO* pldi)
{
    const uint8_t low = rd(pldi, FCA_REG_SIZE16_L);
    const uint8_t high = rd(pldi, FCA_REG_SIZE16_H);
    // Low 0x34 and high 0x12 give 0x1234.
    return static_cast<uint16_t>(high << 8 | low);
}

void write_ucom(LOCAL_DEVICE_INFO* pldi, uint8_t value)
{
    wr(pldi, FCA_REG_UCOM, value);
}
void write_uswitch(LOCAL_DEVICE_INFO* pldi, uint8_t value)
{
    wr(pldi, FCA_REG_USWITCH, value);
}
void write_ufifo(LOCAL_DEVICE_INFO* pldi, uint8_t value)
{
    wr(pldi, FCA_REG_UFIFO, value);
}

void write_key(LOCAL_DEVICE_INFO* pldi, uint16_t value)
{
    wr(pldi, FCA_REG_KEY_H, static_cast<uint8_t>(value >> 8));
    wr(pldi, FCA_REG_KEY_L, static_cast<uint8_t>(value & 0xFF));
}

void write_time(LOCAL_DEVICE_INFO* pldi, uint16_t value)
{
    wr(pldi, FCA_REG_TIME_H, static_cast<uint8_t>(value >> 8));
    wr(pldi, FCA_REG_TIME_L, static_cast<uint8_t>(value & 0xFF));
}

// Unlike the wait_sv family, a timeout here leaves UCOM as it was; ending the command is up to the
// caller.
int wait_for(LOCAL_DEVICE_INFO* pldi, unsigned offset, uint8_t mask, uint32_t timeout_us, int mode)
{
    return wait_quick(pldi, offset, mask, timeout_us, mode);
}

int wait_sv(LOCAL_DEVICE_INFO* pldi)
{
    return wait_or_abort(pldi, MASK_SV, MODE_SET);
}
int wait_sv_fr(LOCAL_DEVICE_INFO* pldi)
{
    return wait_or_abort(pldi, MASK_SV_FR, MODE_SET);
}
int wait_sv_eoc(LOCAL_DEVICE_INFO* pldi)
{
    return wait_or_abort(pldi, MASK_SV_EOC, MODE_SET);
}
int wait_end_fr(LOCAL_DEVICE_INFO* pldi)
{
    return wait_or_abort(pldi, USTATE_FIFO, MODE_CLEAR);
}

// Runs after fca_end has written 0 to UCOM, so there is nothing left to abort on a timeout.
int wait_end_busy(LOCAL_DEVICE_INFO* pldi)
{
    return wait_for(pldi, FCA_REG_USTATE, USTATE_BUSY, fca_timeout_us, MODE_CLEAR);
}

int wait_uflags_op(LOCAL_DEVICE_INFO* pldi)
{
    return wait_for(pldi, FCA_REG_UFLAGS, UFLAGS_OP, fca_timeout_us, MODE_SET);
}

// kResultBusy means either that the chip was busy and nothing was written, or that acceptance
// timed out and UCOM is already back to 0. Neither case needs fca_end.
int fca_issue(LOCAL_DEVICE_INFO* pldi, uint8_t ucom, const FcaLoad& load, FcaAccept accept)
{
    if (is_busy(pldi))
        return kResultBusy;
    if (load.uswitch)
        write_uswitch(pldi, load.uswitch_value);
    if (load.key)
        write_key(pldi, load.key_value);
    if (load.time)
        write_time(pldi, load.time_value);
    // Written last, so that the switch, key and time values are in place when the command code
    // arrives.
    write_ucom(pldi, ucom);
    return accept == FcaAccept::sv_fr ? wait_sv_fr(pldi) : wait_sv(pldi);
}

void fca_pause()
{
    usleep(FCA_PAUSE_US);
}

// The timeout applies to each byte, not to the whole transfer. With n of 0 no register is touched.
int fca_send(LOCAL_DEVICE_INFO* pldi, const uint8_t* src, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (wait_or_abort(pldi, MASK_SV_FR, MODE_SET) != kResultOk)
            return kResultBusy;
        write_ufifo(pldi, src[i]);
    }
    return kResultOk;
}

// On a timeout dst keeps the bytes read so far and the rest is left unchanged.
int fca_recv(LOCAL_DEVICE_INFO* pldi, uint8_t* dst, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (wait_or_abort(pldi, MASK_SV_FR, MODE_SET) != kResultOk)
            return kResultBusy;
        dst[i] = read_ufifo(pldi);
    }
    return kResultOk;
}

// Passes result through only if busy falls in time; otherwise even kResultBadCount is replaced by
// kResultBusy.
int fca_end(LOCAL_DEVICE_INFO* pldi, int result)
{
    write_ucom(pldi, 0);
    return wait_end_busy(pldi) == kResultOk ? result : kResultBusy;
}

int fca_transaction(LOCAL_DEVICE_INFO* pldi, uint8_t* area, const FcaCommand& cmd)
{
    if (fca_issue(pldi, cmd.ucom, cmd.load) != kResultOk)
        return kResultBusy;
    if (cmd.pause)
        fca_pause();
    const uint8_t status = read_varstate(pldi);
    fca_set_status(area, status);
    // An error reported by the chip still returns kResultOk: the caller finds it in the status
    // stored in area.
    if (fca_status_error(status) || cmd.dir == FcaDir::none)
        return fca_end(pldi, kResultOk);

    uint16_t n = cmd.count;
    if (cmd.count_kind != FcaCount::fixed) {
        n = read_size16(pldi);
        // Stored before the bound check, so area shows the count even when it is refused.
        if (cmd.count_kind == FcaCount::size16_kept)
            std::memcpy(area + cmd.count_offset, &n, sizeof n);
        // Checked before any byte moves, as n sets how far area is read or written: with a bound
        // of 128, a count of 128 passes and 129 is refused.
        if (n > cmd.bound)
            return fca_end(pldi, kResultBadCount);
    }
    const int moved = cmd.dir == FcaDir::to_chip ? fca_send(pldi, area + cmd.data_offset, n)
                                                 : fca_recv(pldi, area + cmd.data_offset, n);
    // The wait that failed has already written 0 to UCOM, hence no fca_end.
    if (moved != kResultOk)
        return kResultBusy;
    if (cmd.close && wait_sv_fr(pldi) != kResultOk)
        return kResultBusy;
    // Replaces the status taken before the data, so area reports the state after the transfer.
    fca_set_status(area, read_varstate(pldi));
    return fca_end(pldi, kResultOk);
}

// Fields not set here keep FcaCommand's defaults.
int fca_std(LOCAL_DEVICE_INFO* pldi, uint8_t* area, uint8_t ucom, const FcaLoad& load, bool pause)
{
    FcaCommand cmd;
    cmd.ucom = ucom;
    cmd.load = load;
    cmd.pause = pause;
    return fca_transaction(pldi, area, cmd);
}
