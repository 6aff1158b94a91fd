/*
 * Plays the register side of a communication chip: the host loads key, switch and time registers,
 * writes an opcode to UCOM, moves data bytes through UFIFO while watching USTATE, and closes the
 * command by writing 0 to UCOM. kRows gives each command its steps: setup calls deliver or expect
 * to open a data phase, done runs when the last byte has moved, end when the host closes. station_
 * handles the network side and posts events into a queue read by r_evt. Faults and scripts can
 * replace what a command answers. Changes are made under StateLock; plain queries lock mu_.
 */
#include "sim/fipcode_chip.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/bus_port.h"

namespace sim {

namespace {

constexpr uint32_t kMsgMaxBytes = 266;  // control, length and at most 262 counted bytes
constexpr uint32_t kMsgHeaderBytes = 4;
constexpr uint16_t kMaxChannel = 8;
constexpr uint32_t kEventBytes = 4;
constexpr uint32_t kBaParamBytes = 10;
constexpr uint32_t kFifoTestBytes = 8;
constexpr uint32_t kDescriptorWords = 16;

constexpr uint8_t kTailClose = ustate::kBusy | ustate::kAccepted | ustate::kFifoReady;
constexpr uint8_t kTailOpen = ustate::kBusy | ustate::kAccepted;
constexpr uint8_t kTailEoc = ustate::kBusy | ustate::kEoc | ustate::kAccepted;

std::vector<uint8_t> big_endian(uint16_t w)
{
    return {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w & 0xFF)};
}

}  // namespace

// One user command: how the host reaches it, its data phase, what it
// delivers or takes, its closing and what it does when done.
struct FipCodeChip::Row {  // NOLINT(clang-analyzer-optin.performance.Padding): small constant table, read in order
    // Must equal the row's index, as row_of looks a command up by position.
    FipCmd cmd;
    const char* name;
    uint8_t opcode;
    uint8_t alt_opcode;  // a second opcode of the same command, 0: none
    // Two opcodes are shared. 0x21 is r_word when KEY or USWITCH was loaded since the last UCOM 0,
    // else tst_rfifo; 0x28 is tst_timer when TIME was loaded, else get_medium.
    Select select;       // for a shared opcode: the registers loaded before UCOM
    // Tells delivers_bytes which commands can be scripted; the running transfer takes its
    // direction from deliver or expect instead.
    Dir phase;           // none: no data byte moves
    bool counted;        // the count follows the big-endian length at bytes 2-3 (message write)
    uint8_t tail;        // USTATE after the last byte
    // Called without a test, so no row may leave it null; done and end may be null.
    void (FipCodeChip::*setup)();
    void (FipCodeChip::*done)();  // the whole data phase moved
    void (FipCodeChip::*end)();   // UCOM 0 closed the command
};

using C = FipCodeChip;
// A new command needs a FipCmd value and a row at the same position; rows_in_order stops the build
// otherwise.
constexpr FipCodeChip::Row FipCodeChip::kRows[] = {
    // clang-format off
    {FipCmd::start,        "start",            0xFF, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_start,        nullptr,              nullptr},
    {FipCmd::tst_wfifo,    "tst_wfifo",        0x84, 0,    Select::any,     Dir::to_chip,   false, kTailOpen,  &C::setup_tst_wfifo,    nullptr,              &C::end_tst_wfifo},
    {FipCmd::tst_rfifo,    "tst_rfifo",        0x21, 0,    Select::unkeyed, Dir::from_chip, false, kTailOpen,  &C::setup_tst_rfifo,    nullptr,              nullptr},
    {FipCmd::tst_irq,      "tst_irq",          0x22, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_tst_irq,      nullptr,              nullptr},
    {FipCmd::tst_reg,      "tst_reg",          0x24, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_tst_reg,      nullptr,              nullptr},
    {FipCmd::tst_timer,    "tst_timer",        0x28, 0,    Select::timed,   Dir::from_chip, false, kTailEoc,   &C::setup_tst_timer,    nullptr,              nullptr},
    {FipCmd::valid,        "valid",            0x88, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_valid,        nullptr,              &C::end_valid},
    {FipCmd::get_medium,   "get_medium",       0x28, 0,    Select::untimed, Dir::from_chip, false, kTailOpen,  &C::setup_get_medium,   nullptr,              nullptr},
    {FipCmd::valid_medium, "valid_medium",     0xE0, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_valid_medium, nullptr,              nullptr},
    {FipCmd::noise,        "noise_management", 0xE1, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_noise,        nullptr,              nullptr},
    {FipCmd::w_phy,        "w_phy",            0x80, 0,    Select::any,     Dir::to_chip,   false, kTailClose, &C::setup_w_phy,        &C::done_w_phy,       nullptr},
    {FipCmd::r_phy,        "r_phy",            0x20, 0,    Select::any,     Dir::from_chip, false, kTailOpen,  &C::setup_r_phy,        nullptr,              nullptr},
    {FipCmd::w_word,       "w_word",           0x81, 0,    Select::any,     Dir::to_chip,   false, kTailClose, &C::setup_w_word,       &C::done_w_word,      nullptr},
    {FipCmd::r_word,       "r_word",           0x21, 0,    Select::keyed,   Dir::from_chip, false, kTailClose, &C::setup_r_word,       nullptr,              nullptr},
    {FipCmd::w_desc,       "w_desc",           0x82, 0,    Select::any,     Dir::to_chip,   false, kTailClose, &C::setup_w_desc,       &C::done_w_desc,      nullptr},
    {FipCmd::w_var,        "w_var",            0x90, 0,    Select::any,     Dir::to_chip,   false, kTailClose, &C::setup_w_var,        &C::done_w_var,       nullptr},
    {FipCmd::r_var,        "r_var",            0x30, 0,    Select::any,     Dir::from_chip, false, kTailClose, &C::setup_r_var,        nullptr,              nullptr},
    {FipCmd::r_var_svf,    "r_var_svf",        0x31, 0,    Select::any,     Dir::from_chip, false, kTailClose, &C::setup_r_var,        nullptr,              nullptr},
    {FipCmd::r_var_time,   "r_var_time",       0x32, 0,    Select::any,     Dir::from_chip, false, kTailClose, &C::setup_r_var,        nullptr,              nullptr},
    {FipCmd::r_lpresent,   "r_lpresent",       0x35, 0,    Select::any,     Dir::from_chip, false, kTailClose, &C::setup_r_lpresent,   nullptr,              nullptr},
    {FipCmd::send_aper,    "send_aper",        0xC0, 0xC1, Select::any,     Dir::none,      false, kTailOpen,  &C::setup_send_aper,    nullptr,              nullptr},
    {FipCmd::purge_aper,   "purge_aper",       0xC2, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_purge_aper,   nullptr,              nullptr},
    {FipCmd::r_evt,        "r_evt",            0x40, 0,    Select::any,     Dir::from_chip, false, kTailOpen,  &C::setup_r_evt,        nullptr,              nullptr},
    {FipCmd::acq_eoc,      "acq_eoc",          0xA1, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_acq_eoc,      nullptr,              nullptr},
    {FipCmd::w_msg,        "w_msg",            0xB0, 0,    Select::any,     Dir::to_chip,   true,  kTailClose, &C::setup_w_msg,        &C::done_w_msg,       nullptr},
    {FipCmd::r_msg,        "r_msg",            0x51, 0,    Select::any,     Dir::from_chip, false, kTailClose, &C::setup_r_msg,        nullptr,              nullptr},
    {FipCmd::purge_msg,    "purge_msg",        0x52, 0,    Select::any,     Dir::from_chip, false, kTailClose, &C::setup_purge_msg,    nullptr,              nullptr},
    {FipCmd::start_ba,     "start_ba",         0xD0, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_start_ba,     nullptr,              nullptr},
    {FipCmd::stop_ba,      "stop_ba",          0xD1, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_stop_ba,      nullptr,              nullptr},
    {FipCmd::change_mac,   "change_mac",       0xD2, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_change_mac,   nullptr,              nullptr},
    {FipCmd::continue_ba,  "continue_ba",      0xD3, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_continue_ba,  nullptr,              nullptr},
    {FipCmd::sync_ba,      "sync_ba",          0xD4, 0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_sync_ba,      nullptr,              nullptr},
    {FipCmd::change_param, "change_param",     0xD5, 0,    Select::any,     Dir::to_chip,   false, kTailClose, &C::setup_change_param, &C::done_change_param, nullptr},
    {FipCmd::unknown,      "unknown",          0,    0,    Select::any,     Dir::none,      false, kTailOpen,  &C::setup_unknown,      nullptr,              nullptr},
    // clang-format on
};

constexpr bool FipCodeChip::rows_in_order()
{
    if (sizeof(kRows) / sizeof(kRows[0]) != kFipCmdCount)
        return false;
    for (size_t i = 0; i < kFipCmdCount; ++i)
        if (kRows[i].cmd != static_cast<FipCmd>(i))
            return false;
    return true;
}

const FipCodeChip::Row& FipCodeChip::row_of(FipCmd cmd)
{
    static_assert(rows_in_order(), "one row per command, in the order of FipCmd");
    return kRows[static_cast<size_t>(cmd)];
}

const char* fipcmd_name(FipCmd cmd)
{
    // A value outside the enum gets "unknown" rather than an index past the table.
    return static_cast<size_t>(cmd) < kFipCmdCount ? FipCodeChip::command_name(cmd) : "unknown";
}

// Also finds "unknown", which has a row of its own. *cmd is left alone when nothing matches.
bool fipcmd_from_name(const std::string& name, FipCmd* cmd)
{
    for (size_t i = 0; i < kFipCmdCount; ++i) {
        const FipCmd c = static_cast<FipCmd>(i);
        if (name == FipCodeChip::command_name(c)) {
            *cmd = c;
            return true;
        }
    }
    return false;
}

const char* FipCodeChip::command_name(FipCmd cmd)
{
    return row_of(cmd).name;
}

bool FipCodeChip::delivers_bytes(FipCmd cmd)
{
    return static_cast<size_t>(cmd) < kFipCmdCount && row_of(cmd).phase == Dir::from_chip;
}

// The callback takes no lock: it counts on the station posting from within calls that already hold
// it, where post_event would take StateLock a second time.
FipCodeChip::FipCodeChip()
    : mem_(kMemoryWords, 0)
    , station_(mem_, [this](uint16_t code, uint16_t parameter) { post_event_locked(code, parameter); })
{
}

FipCodeChip::~FipCodeChip()
{
    unregister_control();
}

uint32_t FipCodeChip::mmio_read(uint64_t offset, unsigned /*width*/)
{
    // Only the low eight offset bits count, so the registers repeat every 256 bytes: offset 0x104
    // is register 0x04. The width is ignored, and one byte is moved.
    const auto reg = static_cast<uint32_t>(offset & 0xFF);
    // Reading USTATE changes nothing: it is what the last change published.
    if (reg == fipcode_reg::kUcom)
        return published_ustate_.load(std::memory_order_acquire);
    // Even a read needs StateLock here: taking a byte from UFIFO moves the transfer on and may
    // complete it.
    StateLock lock(*this);
    return read_reg(reg);
}

void FipCodeChip::mmio_write(uint64_t offset, unsigned /*width*/, uint32_t value)
{
    StateLock lock(*this);
    write_reg(static_cast<uint32_t>(offset & 0xFF), static_cast<uint8_t>(value & 0xFF));
}

// The register and UFIFO paths are inline in mmio_read and mmio_write: a
// page the host moves is about 260 accesses, two for each byte.
[[gnu::always_inline]] inline uint8_t FipCodeChip::read_reg(uint32_t reg)
{
    // Reads and writes at the same offset reach different registers: the key offsets read as
    // VARSTATE and the low byte of SIZE16, the high time offset as the high byte of SIZE16.
    switch (reg) {
    case fipcode_reg::kUcom:
        return ustate();
    case fipcode_reg::kUswitch:
        // During tst_reg this offset gives back the low key byte, the second half of the echo that
        // setup_tst_reg starts in VARSTATE.
        if (phase_ == Phase::running && cur_ == FipCmd::tst_reg) {
            uint8_t low = static_cast<uint8_t>(key_ & 0xFF);
            return fault_on(faults_.selftest_fail, faults_.selftest_cmd) ? static_cast<uint8_t>(~low) : low;
        }
        return uflags_;
    case fipcode_reg::kKeyHigh:
        return varstate_;
    case fipcode_reg::kKeyLow:
        return static_cast<uint8_t>(size16_ & 0xFF);
    case fipcode_reg::kTimeHigh:
        return static_cast<uint8_t>(size16_ >> 8);
    case fipcode_reg::kUfifo:
        return fifo_read();
    default:
        return 0;
    }
}

[[gnu::always_inline]] inline void FipCodeChip::write_reg(uint32_t reg, uint8_t value)
{
    switch (reg) {
    case fipcode_reg::kUcom:
        ucom(value);
        break;
    case fipcode_reg::kUswitch:
        uswitch_ = value;
        uswitch_loaded_ = true;
        break;
    case fipcode_reg::kKeyHigh:
        // Each half is replaced on its own: with key_ at 0x1234, writing 0xAB here gives 0xAB34.
        // The loaded flag records the write itself, so loading a 0 counts too when classify picks
        // between shared opcodes.
        key_ = static_cast<uint16_t>((key_ & 0x00FF) | (value << 8));
        key_loaded_ = true;
        break;
    case fipcode_reg::kKeyLow:
        key_ = static_cast<uint16_t>((key_ & 0xFF00) | value);
        key_loaded_ = true;
        break;
    case fipcode_reg::kTimeHigh:
        time_ = static_cast<uint16_t>((time_ & 0x00FF) | (value << 8));
        time_loaded_ = true;
        break;
    case fipcode_reg::kTimeLow:
        time_ = static_cast<uint16_t>((time_ & 0xFF00) | value);
        time_loaded_ = true;
        break;
    case fipcode_reg::kUfifo:
        fifo_write(value);
        break;
    default:
        break;
    }
}

uint8_t FipCodeChip::ustate() const
{
    if (faults_.busy || forced_busy_)
        return ustate::kBusy;
    switch (phase_) {
    case Phase::idle:
        return idle_extra_;
    case Phase::refused:
        return ustate::kBusy;
    case Phase::running:
        break;
    }
    uint8_t s = static_cast<uint8_t>(ustate::kBusy | ustate::kAccepted | running_extra_);
    // A command with no data phase, or one its setup refused, keeps this state until it is closed.
    if (dir_ == Dir::none)
        return s;
    if (stalled())
        return s;
    // Bytes are still to move, so FIFO-ready is up; at pos_ == count_ the row's tail takes over.
    if (pos_ < count_)
        return static_cast<uint8_t>(s | ustate::kFifoReady);
    return static_cast<uint8_t>(tail_ | running_extra_);
}

void FipCodeChip::ucom(uint8_t value)
{
    // 0 closes and is accepted in any state. Any other value needs an idle chip; otherwise it is
    // counted as a protocol error and a running command goes on undisturbed.
    if (value == 0) {
        end_command();
        return;
    }
    if (faults_.busy || forced_busy_ || phase_ != Phase::idle) {
        ++protocol_errors_;
        return;
    }
    start_command(value);
}

// The newest record, that of the running command. history_ must not be empty: reset_counters can
// clear it under a running command, so callers later than the setup test for that first.
FipCmdRecord& FipCodeChip::rec()
{
    return history_.back();
}

FipCmd FipCodeChip::classify(uint8_t opcode) const
{
    for (const Row& r : kRows) {
        if (r.cmd == FipCmd::unknown || (r.opcode != opcode && (r.alt_opcode == 0 || r.alt_opcode != opcode)))
            continue;
        // These flags decide, not the register values: the values stay after a command closes, the
        // flags are cleared.
        const bool keyed = key_loaded_ || uswitch_loaded_;
        switch (r.select) {
        case Select::any:
            return r.cmd;
        case Select::keyed:
        case Select::unkeyed:
            if (keyed == (r.select == Select::keyed))
                return r.cmd;
            break;
        case Select::timed:
        case Select::untimed:
            if (time_loaded_ == (r.select == Select::timed))
                return r.cmd;
            break;
        }
    }
    return FipCmd::unknown;
}

// The transfer state, in one place: no data phase, nothing moved.
void FipCodeChip::reset_transfer()
{
    running_extra_ = 0;
    dir_ = Dir::none;
    data_.clear();
    count_ = 0;
    pos_ = 0;
    tail_ = kTailOpen;
}

// Takes a command up to its data phase: new record, cleared transfer, then one of refusal, script,
// forced error or the row's setup.
void FipCodeChip::start_command(uint8_t opcode)
{
    cur_ = classify(opcode);
    ++cmd_count_[static_cast<size_t>(cur_)];
    FipCmdRecord r;
    r.cmd = cur_;
    r.ucom = opcode;
    r.key = key_;
    r.uswitch = uswitch_;
    r.time = time_;
    history_.push_back(std::move(r));
    while (history_.size() > kHistory)
        history_.pop_front();
    recording_ = true;

    // The previous command's answer is cleared before the fault tests, so a refused command leaves
    // no old status or size to read.
    idle_extra_ = 0;
    reset_transfer();
    size16_ = 0;
    varstate_ = fipstatus::kOk;

    if (fault_on(faults_.no_accept, faults_.no_accept_cmd)) {
        phase_ = Phase::refused;
        return;
    }
    phase_ = Phase::running;
    const Script& script = scripts_[static_cast<size_t>(cur_)];
    // A script wins over a status fault. Both a script and a forced error skip the setup and its
    // effects: a scripted r_evt leaves the event queue as it was. A status with 0x80 set is an
    // error and opens no data phase.
    if (script.active) {
        varstate_ = script.status;
        if (!(varstate_ & 0x80))
            deliver(script.data);
    } else if (fault_on(faults_.status, faults_.status_cmd) && (faults_.status_value & 0x80)) {
        varstate_ = faults_.status_value;
    } else {
        (this->*row_of(cur_).setup)();
        // A forced good status is put on after the setup, which has done its work and set its own.
        if (fault_on(faults_.status, faults_.status_cmd))
            varstate_ = faults_.status_value;
    }
    rec().status = varstate_;
    rec().size16 = size16_;
}

// The command delivers these bytes (SIZE16 their count, or a size fault's).
void FipCodeChip::deliver(std::vector<uint8_t> data)
{
    // A size fault cuts the data or pads it with zeros: a two-byte word with a forced size of 4 is
    // read as its two bytes and two zeros.
    size16_ = static_cast<uint16_t>(data.size());
    if (fault_on(faults_.size, faults_.size_cmd)) {
        size16_ = faults_.size16;
        data.resize(size16_, 0);
    }
    dir_ = Dir::from_chip;
    data_ = std::move(data);
    count_ = static_cast<uint32_t>(data_.size());
    tail_ = row_of(cur_).tail;
    // With no byte to move, no UFIFO access would ever end the phase, so it ends here; expect does
    // the same.
    if (count_ == 0)
        transfer_done();
}

// The command takes this many bytes (or a size fault's count).
void FipCodeChip::expect(uint32_t count)
{
    size16_ = static_cast<uint16_t>(count);
    if (fault_on(faults_.size, faults_.size_cmd))
        size16_ = faults_.size16;
    dir_ = Dir::to_chip;
    data_.clear();
    // count_ follows SIZE16, so a size fault changes how many bytes are really taken, and the done
    // steps must cope with short, long or odd data_.
    count_ = size16_;
    data_.reserve(count_);
    tail_ = row_of(cur_).tail;
    if (count_ == 0)
        transfer_done();
}

// A fault makes an empty answer a good one (a SIZE16 to deliver, or a good status).
bool FipCodeChip::forced_good() const
{
    // Setups the station can refuse ask this and then deliver an empty answer, which deliver pads
    // to a forced size; a forced status replaces kOk back in start_command.
    return fault_on(faults_.size, faults_.size_cmd) ||
        (fault_on(faults_.status, faults_.status_cmd) && !(faults_.status_value & 0x80));
}

// ---------------------------------------------------------------- the commands

void FipCodeChip::setup_start()
{
    station_.circuit_start(monotonic_ns());
}

void FipCodeChip::setup_tst_wfifo()
{
    // The bytes are taken and dropped; the result of the test is the USTATE that end_tst_wfifo
    // leaves behind.
    expect(kFifoTestBytes);
}

void FipCodeChip::setup_tst_rfifo()
{
    // Delivers the first word of page 1; a failing self-test inverts both bytes, so 0x12 is read
    // as 0xED.
    std::vector<uint8_t> d = big_endian(mem_[kPageWords]);
    if (selftest_bad())
        for (uint8_t& b : d)
            b = static_cast<uint8_t>(~b);
    deliver(std::move(d));
}

void FipCodeChip::setup_tst_irq()
{
    if (!selftest_bad())
        running_extra_ = ustate::kIrq;
}

// Announces two bytes it never moves; the echo is in VARSTATE and UFLAGS.
void FipCodeChip::setup_tst_reg()
{
    size16_ = 2;
    if (fault_on(faults_.size, faults_.size_cmd))
        size16_ = faults_.size16;
    // With key 0x5AA5, VARSTATE reads 0x5A and the USWITCH offset 0xA5. Bit 0x80 is plain data
    // here, not an error.
    varstate_ = static_cast<uint8_t>(key_ >> 8);
    if (selftest_bad())
        varstate_ = static_cast<uint8_t>(~varstate_);
}

void FipCodeChip::setup_tst_timer()
{
    deliver(big_endian(selftest_bad() ? 0 : timer_count_));
}

void FipCodeChip::setup_valid()
{
    // Bit 0 goes down when the command starts and comes back at its close, in end_valid, if the
    // test passed; in between the host reads it as 0.
    uflags_ = static_cast<uint8_t>(uflags_ & ~0x01);
}

void FipCodeChip::end_valid()
{
    if ((varstate_ & 0x80) || selftest_bad())
        return;
    uflags_ = static_cast<uint8_t>(uflags_ | 0x01);
    station_.validated(monotonic_ns());
}

void FipCodeChip::setup_get_medium()
{
    std::vector<uint8_t> d;
    for (uint16_t w : station_.medium(monotonic_ns())) {
        d.push_back(static_cast<uint8_t>(w >> 8));
        d.push_back(static_cast<uint8_t>(w & 0xFF));
    }
    deliver(std::move(d));
}

void FipCodeChip::setup_valid_medium()
{
    medium_cmd_ = key_;
}

void FipCodeChip::setup_noise()
{
    noise_on_ = key_ != 0;
}

void FipCodeChip::setup_w_phy()
{
    // The key is the page number. A page beyond the memory is refused before any byte moves.
    if (key_ >= kPages) {
        varstate_ = fipstatus::kOverflow;
        return;
    }
    expect(kPageWords * 2);
}

void FipCodeChip::done_w_phy()
{
    // Pairs of bytes become words, high byte first: 0x12, 0x34 gives 0x1234. The extra conditions
    // drop an odd last byte and whatever exceeds the page when a size fault changed the count.
    for (uint32_t i = 0; i + 1 < data_.size() && i / 2 < kPageWords; i += 2)
        mem_[key_ * kPageWords + i / 2] = static_cast<uint16_t>(data_[i] << 8 | data_[i + 1]);
    // The station is told of each change the host makes to mem_, here and after the other writes.
    station_.memory_written();
}

void FipCodeChip::setup_r_phy()
{
    if (key_ >= kPages) {
        varstate_ = fipstatus::kOverflow;
        return;
    }
    std::vector<uint8_t> d;
    d.reserve(size_t{kPageWords} * 2);
    for (uint32_t i = 0; i < kPageWords; ++i) {
        const uint16_t w = mem_[key_ * kPageWords + i];
        d.push_back(static_cast<uint8_t>(w >> 8));
        d.push_back(static_cast<uint8_t>(w & 0xFF));
    }
    if (faults_.readback)
        d[0] = static_cast<uint8_t>(~d[0]);
    deliver(std::move(d));
}

void FipCodeChip::setup_w_word()
{
    if (word_address() >= kMemoryWords) {
        varstate_ = fipstatus::kOverflow;
        return;
    }
    expect(2);
}

void FipCodeChip::done_w_word()
{
    if (data_.size() >= 2)
        mem_[word_address()] = static_cast<uint16_t>(data_[0] << 8 | data_[1]);
    station_.memory_written();
}

void FipCodeChip::setup_r_word()
{
    if (word_address() >= kMemoryWords) {
        varstate_ = fipstatus::kOverflow;
        return;
    }
    deliver(big_endian(mem_[word_address()]));
}

void FipCodeChip::setup_w_desc()
{
    // All 16 words must fit, so the last address accepted is kMemoryWords - 16.
    if (word_address() + kDescriptorWords > kMemoryWords) {
        varstate_ = fipstatus::kOverflow;
        return;
    }
    expect(kDescriptorWords * 2);
}

void FipCodeChip::done_w_desc()
{
    for (uint32_t i = 0; i + 1 < data_.size() && i / 2 < kDescriptorWords; i += 2)
        mem_[word_address() + i / 2] = static_cast<uint16_t>(data_[i] << 8 | data_[i + 1]);
    station_.memory_written();
}

void FipCodeChip::setup_w_var()
{
    uint16_t length = 0;
    // A size fault lets even a variable through that the station does not produce; expect then
    // puts the forced size in place of length.
    if (!station_.produced_length(key_, &length) && !fault_on(faults_.size, faults_.size_cmd)) {
        varstate_ = fipstatus::kNotProducing;
        return;
    }
    expect(length);
}

void FipCodeChip::done_w_var()
{
    // The counter, the kept copy and the station's write wait for the last byte, so a write the
    // host closes early changes none of them.
    ++var_writes_[key_];
    var_last_[key_] = data_;
    station_.write_var(key_, data_, monotonic_ns());
}

void FipCodeChip::setup_r_var()
{
    const VarRead kind = cur_ == FipCmd::r_var_time ? VarRead::time
        : cur_ == FipCmd::r_var_svf                 ? VarRead::svf
                                                    : VarRead::plain;
    std::vector<uint8_t> d;
    varstate_ = station_.read_var(kind, key_, monotonic_ns(), &d);
    // Statuses without 0x80 still carry data and stay in VARSTATE as the station gave them.
    if (!(varstate_ & 0x80)) {
        deliver(std::move(d));
    } else if (forced_good()) {
        varstate_ = fipstatus::kOk;
        deliver({});
    }
}

void FipCodeChip::setup_r_lpresent()
{
    deliver(station_.present_list());
}

// 0xC0 the urgent list, 0xC1 the normal one.
void FipCodeChip::setup_send_aper()
{
    varstate_ = station_.send_aper(key_, rec().ucom == 0xC0);
}

// USWITCH 1 the urgent list, else the normal one.
void FipCodeChip::setup_purge_aper()
{
    varstate_ = station_.purge_aper(uswitch_ == 1);
}

void FipCodeChip::setup_r_evt()
{
    if (!events_.empty()) {
        // The event leaves the queue when the command starts, not when its bytes are read, so
        // closing early loses it. Code 0x0102 with parameter 0x0304 is delivered as 01 02 03 04.
        const Event e = events_.front();
        events_.pop_front();
        update_event_line_locked();
        std::vector<uint8_t> d = big_endian(e.code);
        const std::vector<uint8_t> p = big_endian(e.parameter);
        d.insert(d.end(), p.begin(), p.end());
        deliver(std::move(d));
        return;
    }
    varstate_ = fipstatus::kEventFifoEmpty;
    if (forced_good()) {
        varstate_ = fipstatus::kOk;
        deliver(std::vector<uint8_t>(kEventBytes, 0));
    }
}

void FipCodeChip::setup_acq_eoc()
{
    acq_eoc_ = key_ == 1;
}

// A channel the image gave no emission FIFO answers 0x88, a full one 0x89.
void FipCodeChip::setup_w_msg()
{
    varstate_ = key_ > kMaxChannel ? fipstatus::kUnknownFifo : station_.msg_room(key_);
    // A size fault passes even a refused channel, which is why done_w_msg tests the key again.
    if ((varstate_ & 0x80) && !fault_on(faults_.size, faults_.size_cmd))
        return;
    varstate_ = fipstatus::kOk;
    // The count grows once the length word has come.
    expect(kMsgHeaderBytes);
    if (fault_on(faults_.size, faults_.size_cmd))
        count_ = faults_.size16;
}

// The frame goes into the channel's FIFO; a length below the six address
// bytes or beyond 262 is refused after the data phase (0x8C, 0x87).
void FipCodeChip::done_w_msg()
{
    if (key_ > kMaxChannel)
        return;
    const uint8_t status = station_.write_msg(key_, data_);
    // A refused frame is not counted, and its status shows in VARSTATE only after the last byte.
    if (status != fipstatus::kOk && !fault_on(faults_.size, faults_.size_cmd)) {
        varstate_ = status;
        return;
    }
    ++msg_writes_[key_];
}

void FipCodeChip::setup_r_msg()
{
    std::vector<uint8_t> d;
    varstate_ = station_.read_msg(&d);
    if (varstate_ == fipstatus::kOk) {
        deliver(std::move(d));
    } else if (forced_good()) {
        varstate_ = fipstatus::kOk;
        deliver({});
    }
}

// Answers the Desc_FIFO words of the frames it drops.
void FipCodeChip::setup_purge_msg()
{
    std::vector<uint8_t> d;
    varstate_ = key_ > kMaxChannel ? fipstatus::kUnknownFifo : station_.purge_msg(key_, &d);
    if (varstate_ == fipstatus::kOk) {
        deliver(std::move(d));
    } else if (forced_good()) {
        varstate_ = fipstatus::kOk;
        deliver({});
    }
}

void FipCodeChip::setup_start_ba()
{
    varstate_ = station_.start_ba(key_, monotonic_ns());
}

void FipCodeChip::setup_stop_ba()
{
    varstate_ = station_.stop_ba(monotonic_ns());
}

void FipCodeChip::setup_change_mac()
{
    varstate_ = station_.change_macrocycle(key_);
}

void FipCodeChip::setup_continue_ba()
{
    varstate_ = station_.continue_ba();
}

void FipCodeChip::setup_sync_ba()
{
    varstate_ = station_.synchro_ba();
}

void FipCodeChip::setup_change_param()
{
    expect(kBaParamBytes);
}

void FipCodeChip::done_change_param()
{
    station_.change_param(data_);
}

void FipCodeChip::setup_unknown()
{
    // An unknown opcode is accepted all the same: the error is in VARSTATE, and the host must
    // still close the command with UCOM 0.
    varstate_ = fipstatus::kUnknownCommand;
}

void FipCodeChip::end_tst_wfifo()
{
    // A failed test leaves FIFO-ready up on the idle chip; the next command, board_reset or
    // clear_faults takes it down.
    if (selftest_bad())
        idle_extra_ = ustate::kFifoReady;
}

// ---------------------------------------------------------------- the data phase

bool FipCodeChip::script_answer(FipCmd cmd, uint8_t status, const std::vector<uint8_t>& data)
{
    // A scripted answer is bytes to read, so other commands are turned down. The script stays in
    // force until clear_faults or a newer one; board_reset keeps it.
    if (!delivers_bytes(cmd))
        return false;
    StateLock lock(*this);
    Script& s = scripts_[static_cast<size_t>(cmd)];
    s.active = true;
    s.status = status;
    s.data = data;
    return true;
}

[[gnu::always_inline]] inline uint8_t FipCodeChip::fifo_read()
{
    // A read out of turn does not block or move anything; it returns 0 and counts as a protocol
    // error.
    if (phase_ != Phase::running || dir_ != Dir::from_chip || pos_ >= count_ || stalled()) {
        ++protocol_errors_;
        return 0;
    }
    const uint8_t v = data_[pos_++];
    if (pos_ == count_)
        transfer_done();
    return v;
}

[[gnu::always_inline]] inline void FipCodeChip::fifo_write(uint8_t value)
{
    if (phase_ != Phase::running || dir_ != Dir::to_chip || pos_ >= count_ || stalled()) {
        ++protocol_errors_;
        return;
    }
    data_.push_back(value);
    ++pos_;
    // Must come before the comparison with count_, or a message would end at its four header
    // bytes. Length bytes 0x00, 0x0A make the count 4 + 10 = 14; a length of 0xFFFF is cut to 266;
    // a length of 0 ends the phase at once.
    if (pos_ == kMsgHeaderBytes && row_of(cur_).counted && !fault_on(faults_.size, faults_.size_cmd)) {
        const uint32_t length = static_cast<uint32_t>(data_[2]) << 8 | data_[3];
        count_ = std::min<uint32_t>(kMsgHeaderBytes + length, kMsgMaxBytes);
    }
    if (pos_ == count_)
        transfer_done();
}

// The data phase has moved its last byte: apply what the host sent. Every
// transfer carries the memory's words high byte first.
void FipCodeChip::transfer_done()
{
    if (recording_ && !history_.empty())  // a counters reset under the command took its record
        rec().data_complete = true;
    if (const auto done = row_of(cur_).done)
        (this->*done)();
}

// The running command's UFIFO bytes, as its record shows them: they are
// kept once, in the transfer, until the command is over.
void FipCodeChip::fill_record(FipCmdRecord& r) const
{
    if (dir_ == Dir::to_chip)
        r.bytes_in = data_;
    else if (dir_ == Dir::from_chip)
        r.bytes_out = pos_;
}

void FipCodeChip::seal_record()
{
    // Has to come before reset_transfer, which clears data_ and pos_. Dropping recording_ then
    // keeps history and last_command from filling this record out of a later transfer.
    if (recording_ && !history_.empty())
        fill_record(history_.back());
    recording_ = false;
}

void FipCodeChip::end_command()
{
    if (phase_ != Phase::idle) {
        if (!history_.empty())
            rec().ended = true;
        // A refused command never ran, so its end step is left out.
        if (phase_ == Phase::running) {
            if (const auto end = row_of(cur_).end)
                (this->*end)();
        }
        // The chip then stays busy after the close until board_reset or clear_faults.
        if (faults_.end_stall)
            forced_busy_ = true;
    }
    phase_ = Phase::idle;
    seal_record();
    reset_transfer();
    // Cleared even when no command was running, so a UCOM 0 between loading a register and
    // starting undoes its effect on classify. The register values stay.
    key_loaded_ = false;
    uswitch_loaded_ = false;
    time_loaded_ = false;
}

void FipCodeChip::board_reset()
{
    // Drops a running command without its done or end step. Faults, scripts, counters and the
    // history are kept.
    StateLock lock(*this);
    phase_ = Phase::idle;
    cur_ = FipCmd::unknown;
    forced_busy_ = false;
    idle_extra_ = 0;
    seal_record();
    reset_transfer();
    key_ = 0;
    uswitch_ = 0;
    time_ = 0;
    key_loaded_ = uswitch_loaded_ = time_loaded_ = false;
    varstate_ = 0;
    uflags_ = 0;
    size16_ = 0;
    medium_cmd_ = 0;
    noise_on_ = false;
    acq_eoc_ = false;
    station_.reset(monotonic_ns());
    // Comes after the station's reset, so that events posted during it go as well; the event line
    // then falls if it was up.
    events_.clear();
    update_event_line_locked();
}

uint16_t FipCodeChip::peek(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return address < kMemoryWords ? mem_[address] : 0;
}

void FipCodeChip::poke(uint32_t address, uint16_t value)
{
    StateLock lock(*this);
    // Writes out of range are ignored, and peek reads such addresses as 0.
    if (address < kMemoryWords)
        mem_[address] = value;
    station_.memory_written();
}

void FipCodeChip::set_faults(const FipCodeFaults& faults)
{
    StateLock lock(*this);
    faults_ = faults;
}

FipCodeFaults FipCodeChip::faults() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return faults_;
}

void FipCodeChip::clear_faults()
{
    StateLock lock(*this);
    faults_ = FipCodeFaults{};
    scripts_.fill(Script{});
    forced_busy_ = false;
    idle_extra_ = 0;
}

void FipCodeChip::set_timer_count(uint16_t count)
{
    StateLock lock(*this);
    timer_count_ = count;
}

uint32_t FipCodeChip::command_count(FipCmd cmd) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return cmd_count_[static_cast<size_t>(cmd)];
}

uint32_t FipCodeChip::var_write_count(uint16_t key) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = var_writes_.find(key);
    return it == var_writes_.end() ? 0 : it->second;
}

std::vector<uint8_t> FipCodeChip::last_var_write(uint16_t key) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = var_last_.find(key);
    // Empty both for no write and for a write of no bytes; var_write_count tells them apart.
    return it == var_last_.end() ? std::vector<uint8_t>{} : it->second;
}

uint32_t FipCodeChip::msg_write_count(uint16_t channel) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = msg_writes_.find(channel);
    return it == msg_writes_.end() ? 0 : it->second;
}

std::vector<FipCmdRecord> FipCodeChip::history() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<FipCmdRecord> out(history_.begin(), history_.end());
    // Fills the copy, not the record itself: a running command's bytes lie in the transfer until
    // seal_record.
    if (recording_ && !out.empty())
        fill_record(out.back());
    return out;
}

FipCmdRecord FipCodeChip::last_command() const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (history_.empty())
        return FipCmdRecord{};
    FipCmdRecord r = history_.back();
    if (recording_)
        fill_record(r);
    return r;
}

uint32_t FipCodeChip::protocol_errors() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return protocol_errors_;
}

void FipCodeChip::reset_counters()
{
    StateLock lock(*this);
    cmd_count_.fill(0);
    var_writes_.clear();
    var_last_.clear();
    msg_writes_.clear();
    history_.clear();
    // The running command has lost its record, so nothing may be sealed into history_ later; the
    // command itself goes on. lost_events_ is not among the counters reset.
    recording_ = false;
    protocol_errors_ = 0;
}

bool FipCodeChip::ba_running() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return station_.ba_state() != BaState::stopped;
}

uint16_t FipCodeChip::ba_program() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return station_.program();
}

void FipCodeChip::post_event(uint16_t code, uint16_t parameter)
{
    StateLock lock(*this);
    post_event_locked(code, parameter);
}

void FipCodeChip::post_event_locked(uint16_t code, uint16_t parameter)
{
    // When the queue is full the new event is dropped and the old ones stay.
    if (events_.size() >= kEventFifoDepth) {
        ++lost_events_;
        return;
    }
    events_.push_back(Event{code, parameter});
    update_event_line_locked();
}

uint32_t FipCodeChip::lost_events() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return lost_events_;
}

size_t FipCodeChip::pending_events() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
}

void FipCodeChip::set_event_line_sink(std::function<void(bool)> sink)
{
    StateLock lock(*this);
    event_sink_ = std::move(sink);
    // The new sink is told the present level at once, as later calls come only on a change. It
    // runs under the lock, so it must not call back into the chip.
    if (event_sink_)
        event_sink_(event_line_);
}

void FipCodeChip::update_event_line_locked()
{
    const bool active = !events_.empty();
    // Only a change is passed on: three events posted and then all read give one call with true
    // and one with false.
    if (active == event_line_)
        return;
    event_line_ = active;
    if (event_sink_)
        event_sink_(active);
}

}  // namespace sim
