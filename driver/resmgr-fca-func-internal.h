// FIPCODE command engine, shared part: register access to the FULLFIP2
// window, the bounded waits and the user-command transaction that every
// fca_ handler follows.
#ifndef RESMGR_FCA_FUNC_INTERNAL_H
#define RESMGR_FCA_FUNC_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "resmgr.h"

// FULLFIP2 register offsets (stride 4); one offset is a different register for reading and writing.
constexpr unsigned FCA_REG_UCOM = 0x00;     // w: UCOM      r: USTATE
constexpr unsigned FCA_REG_USWITCH = 0x04;  // w: USWITCH   r: UFLAGS
constexpr unsigned FCA_REG_KEY_H = 0x08;    // w: KEY high  r: VARSTATE
constexpr unsigned FCA_REG_KEY_L = 0x0C;    // w: KEY low   r: SIZE16 low
constexpr unsigned FCA_REG_TIME_H = 0x10;   // w: TIME high r: SIZE16 high
constexpr unsigned FCA_REG_TIME_L = 0x14;   // w: TIME low
constexpr unsigned FCA_REG_UFIFO = 0x1C;    // data byte, both ways
constexpr unsigned FCA_REG_USTATE = FCA_REG_UCOM;
constexpr unsigned FCA_REG_UFLAGS = FCA_REG_USWITCH;
constexpr unsigned FCA_REG_VARSTATE = FCA_REG_KEY_H;
constexpr unsigned FCA_REG_SIZE16_L = FCA_REG_KEY_L;
constexpr unsigned FCA_REG_SIZE16_H = FCA_REG_TIME_H;

using fip_proto::kFcaStatusError;
using fip_proto::kResultBadCount;
using fip_proto::kResultBusy;
using fip_proto::kResultOk;
using fip_proto::read_request;
using fip_proto::write_reply;

constexpr uint32_t FCA_TIMEOUT_US = 5000000;
// The bound of the six waits below: FCA_TIMEOUT_US. A harness that runs the
// engine in-process may shorten it, so that a chip that never answers costs
// it less time.
extern uint32_t fca_timeout_us;

// Register access.
bool is_busy(LOCAL_DEVICE_INFO* pldi);
uint8_t read_ustate(LOCAL_DEVICE_INFO* pldi);
uint8_t read_varstate(LOCAL_DEVICE_INFO* pldi);
uint8_t read_uflags(LOCAL_DEVICE_INFO* pldi);
uint16_t read_size16(LOCAL_DEVICE_INFO* pldi);
uint8_t read_ufifo(LOCAL_DEVICE_INFO* pldi);
void write_ucom(LOCAL_DEVICE_INFO* pldi, uint8_t value);
void write_uswitch(LOCAL_DEVICE_INFO* pldi, uint8_t value);
void write_key(LOCAL_DEVICE_INFO* pldi, uint16_t value);
void write_time(LOCAL_DEVICE_INFO* pldi, uint16_t value);
void write_ufifo(LOCAL_DEVICE_INFO* pldi, uint8_t value);

// Polls (register & mask) until it equals mask (mode 1) or 0 (mode 0): 0, or 16 after timeout_us.
int wait_for(LOCAL_DEVICE_INFO* pldi, unsigned offset, uint8_t mask, uint32_t timeout_us, int mode);

// The six waits, fca_timeout_us each. The first four clear UCOM on a time-out.
int wait_sv(LOCAL_DEVICE_INFO* pldi);         // USTATE 0x90
int wait_sv_fr(LOCAL_DEVICE_INFO* pldi);      // USTATE 0x98
int wait_sv_eoc(LOCAL_DEVICE_INFO* pldi);     // USTATE 0xD0
int wait_end_fr(LOCAL_DEVICE_INFO* pldi);     // USTATE bit 3 clear
int wait_end_busy(LOCAL_DEVICE_INFO* pldi);   // USTATE bit 7 clear
int wait_uflags_op(LOCAL_DEVICE_INFO* pldi);  // UFLAGS bit 0 set

// What a command loads before its user command, in the order USWITCH, KEY, TIME.
struct FcaLoad {
    bool uswitch = false;
    uint8_t uswitch_value = 0;
    bool key = false;
    uint16_t key_value = 0;
    bool time = false;
    uint16_t time_value = 0;
};

inline FcaLoad fca_load_key(uint16_t key)
{
    FcaLoad l;
    l.key = true;
    l.key_value = key;
    return l;
}

// How the acceptance is awaited.
enum class FcaAccept { sv, sv_fr };

// Steps 1-4: busy check (16, nothing written), load, UCOM, acceptance wait (16).
int fca_issue(LOCAL_DEVICE_INFO* pldi, uint8_t ucom, const FcaLoad& load, FcaAccept accept = FcaAccept::sv);
// The 10-microsecond pause of the variable, event and message commands.
void fca_pause();
// Moves n bytes to / from the chip, each after wait_sv_fr; 16 on a time-out.
int fca_send(LOCAL_DEVICE_INFO* pldi, const uint8_t* src, size_t n);
int fca_recv(LOCAL_DEVICE_INFO* pldi, uint8_t* dst, size_t n);
// Step 9: UCOM 0 and wait_end_busy; 16 on its time-out, else result.
int fca_end(LOCAL_DEVICE_INFO* pldi, int result);

// The data phase of a transaction.
enum class FcaDir { none, to_chip, from_chip };
enum class FcaCount {
    fixed,        // count as given
    size16,       // SIZE16, refused above bound
    size16_kept,  // SIZE16 stored at count_offset first, then refused above bound
};

// Offsets are those of the command's request or reply record.
struct FcaCommand {
    uint8_t ucom = 0;
    FcaLoad load;
    bool pause = false;
    FcaDir dir = FcaDir::none;
    FcaCount count_kind = FcaCount::fixed;
    uint16_t count = 0;       // fixed count
    uint16_t bound = 0;       // largest SIZE16 accepted
    size_t count_offset = 0;  // where a kept SIZE16 goes
    size_t data_offset = 0;   // where in the area the bytes come from / go to
    bool close = true;        // one more wait_sv_fr after the data phase
};

// Writes FCA_STATUS into the reply.
inline void fca_set_status(uint8_t* area, uint8_t status)
{
    area[fip_proto::kFcaStatusOffset] = status;
}
inline bool fca_status_error(uint8_t status)
{
    return (status & kFcaStatusError) != 0;
}

// The plain transaction: issue, optional pause, FCA_STATUS = VARSTATE, the
// data phase when the status is good (then FCA_STATUS = VARSTATE again), end.
int fca_transaction(LOCAL_DEVICE_INFO* pldi, uint8_t* area, const FcaCommand& cmd);

// Status-only command: fca_transaction without a data phase.
int fca_std(LOCAL_DEVICE_INFO* pldi, uint8_t* area, uint8_t ucom, const FcaLoad& load, bool pause);

#endif
