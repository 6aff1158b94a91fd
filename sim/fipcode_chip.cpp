#include "sim/fipcode_chip.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

namespace {

struct CmdName {
    FipCmd cmd;
    const char* name;
};

constexpr CmdName kNames[] = {
    {FipCmd::start, "start"},
    {FipCmd::tst_wfifo, "tst_wfifo"},
    {FipCmd::tst_rfifo, "tst_rfifo"},
    {FipCmd::tst_irq, "tst_irq"},
    {FipCmd::tst_reg, "tst_reg"},
    {FipCmd::tst_timer, "tst_timer"},
    {FipCmd::valid, "valid"},
    {FipCmd::get_medium, "get_medium"},
    {FipCmd::valid_medium, "valid_medium"},
    {FipCmd::noise, "noise_management"},
    {FipCmd::w_phy, "w_phy"},
    {FipCmd::r_phy, "r_phy"},
    {FipCmd::w_word, "w_word"},
    {FipCmd::r_word, "r_word"},
    {FipCmd::w_desc, "w_desc"},
    {FipCmd::w_var, "w_var"},
    {FipCmd::r_var, "r_var"},
    {FipCmd::r_var_svf, "r_var_svf"},
    {FipCmd::r_var_time, "r_var_time"},
    {FipCmd::r_lpresent, "r_lpresent"},
    {FipCmd::send_aper, "send_aper"},
    {FipCmd::purge_aper, "purge_aper"},
    {FipCmd::r_evt, "r_evt"},
    {FipCmd::acq_eoc, "acq_eoc"},
    {FipCmd::w_msg, "w_msg"},
    {FipCmd::r_msg, "r_msg"},
    {FipCmd::purge_msg, "purge_msg"},
    {FipCmd::start_ba, "start_ba"},
    {FipCmd::stop_ba, "stop_ba"},
    {FipCmd::change_mac, "change_mac"},
    {FipCmd::continue_ba, "continue_ba"},
    {FipCmd::sync_ba, "sync_ba"},
    {FipCmd::change_param, "change_param"},
    {FipCmd::unknown, "unknown"},
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == kFipCmdCount, "one name per command");

// Where the installed image keeps the variable descriptor table.
constexpr uint32_t kNetworkConfAddr = 0x2000;
constexpr uint32_t kBase1Word = 1;  // K-page of the variable descriptor zone
constexpr uint32_t kDescWords = 16;
constexpr uint32_t kDescType = 0;
constexpr uint32_t kDescVarType = 5;
constexpr uint32_t kDescPduLength = 9;
constexpr uint16_t kTypeProduced = 0x100;
constexpr uint16_t kVarTypeRefreshed = 0x08;
constexpr uint32_t kMsgMaxBytes = 266;  // control, length and at most 262 counted bytes
constexpr uint16_t kMaxChannel = 8;
constexpr uint32_t kMediumBytes = 20;
constexpr uint16_t kBaIdle = 0x0007;
constexpr uint16_t kFieldualBothActive = 0x0003;

constexpr uint8_t kTailClose = ustate::kBusy | ustate::kAccepted | ustate::kFifoReady;
constexpr uint8_t kTailOpen = ustate::kBusy | ustate::kAccepted;
constexpr uint8_t kTailEoc = ustate::kBusy | ustate::kEoc | ustate::kAccepted;

}  // namespace

const char* fipcmd_name(FipCmd cmd)
{
    for (const auto& n : kNames)
        if (n.cmd == cmd)
            return n.name;
    return "unknown";
}

bool fipcmd_from_name(const std::string& name, FipCmd* cmd)
{
    for (const auto& n : kNames) {
        if (name == n.name) {
            *cmd = n.cmd;
            return true;
        }
    }
    return false;
}

FipCodeChip::FipCodeChip()
    : mem_(kMemoryWords, 0)
{
}

FipCodeChip::~FipCodeChip()
{
    unregister_control();
}

uint32_t FipCodeChip::mmio_read(uint64_t offset, unsigned /*width*/)
{
    std::lock_guard<std::mutex> lock(mu_);
    return read_reg(static_cast<uint32_t>(offset & 0xFF));
}

void FipCodeChip::mmio_write(uint64_t offset, unsigned /*width*/, uint32_t value)
{
    std::lock_guard<std::mutex> lock(mu_);
    write_reg(static_cast<uint32_t>(offset & 0xFF), static_cast<uint8_t>(value & 0xFF));
}

uint8_t FipCodeChip::read_reg(uint32_t reg)
{
    switch (reg) {
    case fipcode_reg::kUcom:
        return ustate();
    case fipcode_reg::kUswitch:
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

void FipCodeChip::write_reg(uint32_t reg, uint8_t value)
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
    if (dir_ == Dir::none)
        return s;
    if (stalled())
        return s;
    if (pos_ < count_)
        return static_cast<uint8_t>(s | ustate::kFifoReady);
    return static_cast<uint8_t>(tail_ | running_extra_);
}

bool FipCodeChip::stalled() const
{
    return fault_on(faults_.data_stall, faults_.data_stall_cmd) && pos_ >= faults_.data_stall_after;
}

void FipCodeChip::ucom(uint8_t value)
{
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

FipCmdRecord& FipCodeChip::rec()
{
    return history_.back();
}

FipCmd FipCodeChip::classify(uint8_t opcode) const
{
    switch (opcode) {
    case 0xFF:
        return FipCmd::start;
    case 0x84:
        return FipCmd::tst_wfifo;
    case 0x21:
        return (key_loaded_ || uswitch_loaded_) ? FipCmd::r_word : FipCmd::tst_rfifo;
    case 0x22:
        return FipCmd::tst_irq;
    case 0x24:
        return FipCmd::tst_reg;
    case 0x28:
        return time_loaded_ ? FipCmd::tst_timer : FipCmd::get_medium;
    case 0x88:
        return FipCmd::valid;
    case 0xE0:
        return FipCmd::valid_medium;
    case 0xE1:
        return FipCmd::noise;
    case 0x80:
        return FipCmd::w_phy;
    case 0x20:
        return FipCmd::r_phy;
    case 0x81:
        return FipCmd::w_word;
    case 0x82:
        return FipCmd::w_desc;
    case 0x90:
        return FipCmd::w_var;
    case 0x30:
        return FipCmd::r_var;
    case 0x31:
        return FipCmd::r_var_svf;
    case 0x32:
        return FipCmd::r_var_time;
    case 0x35:
        return FipCmd::r_lpresent;
    case 0xC0:
    case 0xC1:
        return FipCmd::send_aper;
    case 0xC2:
        return FipCmd::purge_aper;
    case 0x40:
        return FipCmd::r_evt;
    case 0xA1:
        return FipCmd::acq_eoc;
    case 0xB0:
        return FipCmd::w_msg;
    case 0x51:
        return FipCmd::r_msg;
    case 0x52:
        return FipCmd::purge_msg;
    case 0xD0:
        return FipCmd::start_ba;
    case 0xD1:
        return FipCmd::stop_ba;
    case 0xD2:
        return FipCmd::change_mac;
    case 0xD3:
        return FipCmd::continue_ba;
    case 0xD4:
        return FipCmd::sync_ba;
    case 0xD5:
        return FipCmd::change_param;
    default:
        return FipCmd::unknown;
    }
}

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

    idle_extra_ = 0;
    running_extra_ = 0;
    dir_ = Dir::none;
    data_.clear();
    count_ = 0;
    pos_ = 0;
    tail_ = kTailOpen;
    size16_ = 0;
    varstate_ = fipstatus::kOk;

    if (fault_on(faults_.no_accept, faults_.no_accept_cmd)) {
        phase_ = Phase::refused;
        return;
    }
    phase_ = Phase::running;
    const Script& script = scripts_[static_cast<size_t>(cur_)];
    if (script.active) {
        varstate_ = script.status;
        if (!(varstate_ & 0x80))
            setup_from_chip(script.data, tail_of(cur_));
        rec().status = varstate_;
        rec().size16 = size16_;
        return;
    }
    if (fault_on(faults_.status, faults_.status_cmd)) {
        varstate_ = faults_.status_value;
        rec().status = varstate_;
        if (varstate_ & 0x80)
            return;
    }
    setup(cur_);
    if (fault_on(faults_.status, faults_.status_cmd))
        varstate_ = faults_.status_value;
    rec().status = varstate_;
    rec().size16 = size16_;
}

void FipCodeChip::setup_from_chip(std::vector<uint8_t> data, uint8_t tail)
{
    size16_ = static_cast<uint16_t>(data.size());
    if (fault_on(faults_.size, faults_.size_cmd)) {
        size16_ = faults_.size16;
        data.resize(size16_, 0);
    }
    dir_ = Dir::from_chip;
    data_ = std::move(data);
    count_ = static_cast<uint32_t>(data_.size());
    pos_ = 0;
    tail_ = tail;
    if (count_ == 0)
        transfer_done();
}

void FipCodeChip::setup_to_chip(uint32_t count, uint8_t tail)
{
    size16_ = static_cast<uint16_t>(count);
    if (fault_on(faults_.size, faults_.size_cmd))
        size16_ = faults_.size16;
    dir_ = Dir::to_chip;
    data_.clear();
    count_ = size16_;
    pos_ = 0;
    tail_ = tail;
    if (count_ == 0)
        transfer_done();
}

void FipCodeChip::setup(FipCmd cmd)
{
    const bool bad_answer = fault_on(faults_.selftest_fail, faults_.selftest_cmd);
    const uint32_t word_address = static_cast<uint32_t>(uswitch_) << 16 | key_;
    switch (cmd) {
    case FipCmd::start:
        circuit_started_ = true;
        break;
    case FipCmd::tst_wfifo:
        setup_to_chip(8, kTailOpen);
        break;
    case FipCmd::tst_rfifo: {
        const uint16_t w = mem_[kPageWords];
        uint8_t hi = static_cast<uint8_t>(w >> 8), lo = static_cast<uint8_t>(w & 0xFF);
        if (bad_answer) {
            hi = static_cast<uint8_t>(~hi);
            lo = static_cast<uint8_t>(~lo);
        }
        setup_from_chip({hi, lo}, kTailOpen);
        break;
    }
    case FipCmd::tst_irq:
        if (!bad_answer)
            running_extra_ = ustate::kIrq;
        break;
    case FipCmd::tst_reg:
        size16_ = 2;
        if (fault_on(faults_.size, faults_.size_cmd))
            size16_ = faults_.size16;
        varstate_ = static_cast<uint8_t>(key_ >> 8);
        if (bad_answer)
            varstate_ = static_cast<uint8_t>(~varstate_);
        break;
    case FipCmd::tst_timer: {
        const uint16_t n = bad_answer ? 0 : timer_count_;
        setup_from_chip({static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)}, kTailEoc);
        break;
    }
    case FipCmd::valid:
        uflags_ = static_cast<uint8_t>(uflags_ & ~0x01);
        break;
    case FipCmd::get_medium: {
        const uint16_t words[10] = {0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    static_cast<uint16_t>(ba_running_ ? ba_program_ : 0),
                                    static_cast<uint16_t>(ba_running_ ? kBaIdle : 0),
                                    kFieldualBothActive};
        std::vector<uint8_t> d;
        for (uint16_t w : words) {
            d.push_back(static_cast<uint8_t>(w >> 8));
            d.push_back(static_cast<uint8_t>(w & 0xFF));
        }
        static_assert(sizeof(words) == kMediumBytes, "ten medium words");
        setup_from_chip(std::move(d), kTailOpen);
        break;
    }
    case FipCmd::valid_medium:
        medium_cmd_ = key_;
        break;
    case FipCmd::noise:
        noise_on_ = key_ != 0;
        break;
    case FipCmd::w_phy:
        if (key_ >= kPages) {
            varstate_ = fipstatus::kOverflow;
            break;
        }
        setup_to_chip(kPageWords * 2, kTailClose);
        break;
    case FipCmd::r_phy: {
        if (key_ >= kPages) {
            varstate_ = fipstatus::kOverflow;
            break;
        }
        std::vector<uint8_t> d;
        for (uint32_t i = 0; i < kPageWords; ++i) {
            const uint16_t w = mem_[key_ * kPageWords + i];
            d.push_back(static_cast<uint8_t>(w >> 8));
            d.push_back(static_cast<uint8_t>(w & 0xFF));
        }
        if (faults_.readback)
            d[0] = static_cast<uint8_t>(~d[0]);
        setup_from_chip(std::move(d), kTailOpen);
        break;
    }
    case FipCmd::w_word:
        if (word_address >= kMemoryWords) {
            varstate_ = fipstatus::kOverflow;
            break;
        }
        setup_to_chip(2, kTailClose);
        break;
    case FipCmd::r_word: {
        if (word_address >= kMemoryWords) {
            varstate_ = fipstatus::kOverflow;
            break;
        }
        const uint16_t w = mem_[word_address];
        setup_from_chip({static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w & 0xFF)}, kTailClose);
        break;
    }
    case FipCmd::w_desc:
        if (word_address + 16 > kMemoryWords) {
            varstate_ = fipstatus::kOverflow;
            break;
        }
        setup_to_chip(32, kTailClose);
        break;
    case FipCmd::w_var: {
        uint16_t length = 0;
        if (!produced_length(key_, &length) && !fault_on(faults_.size, faults_.size_cmd)) {
            varstate_ = fipstatus::kNotProducing;
            break;
        }
        setup_to_chip(length, kTailClose);
        break;
    }
    case FipCmd::r_var:
    case FipCmd::r_var_svf:
    case FipCmd::r_var_time:
        // An idle station has received no value yet.
        varstate_ = fipstatus::kNotReceived;
        if (forced_good()) {
            varstate_ = fipstatus::kOk;
            setup_from_chip({}, kTailClose);
        }
        break;
    case FipCmd::r_lpresent:
        setup_from_chip(std::vector<uint8_t>(present_.begin(), present_.end()), kTailClose);
        break;
    case FipCmd::send_aper:
    case FipCmd::purge_aper:
        break;
    case FipCmd::r_evt:
        if (!events_.empty()) {
            const Event e = events_.front();
            events_.pop_front();
            update_event_line_locked();
            setup_from_chip({static_cast<uint8_t>(e.code >> 8), static_cast<uint8_t>(e.code & 0xFF),
                             static_cast<uint8_t>(e.parameter >> 8), static_cast<uint8_t>(e.parameter & 0xFF)},
                            kTailOpen);
            break;
        }
        varstate_ = fipstatus::kEventFifoEmpty;
        if (forced_good()) {
            varstate_ = fipstatus::kOk;
            setup_from_chip(std::vector<uint8_t>(4, 0), kTailOpen);
        }
        break;
    case FipCmd::acq_eoc:
        acq_eoc_ = key_ == 1;
        break;
    case FipCmd::w_msg:
        if (key_ > kMaxChannel) {
            varstate_ = fipstatus::kUnknownFifo;
            break;
        }
        // The count grows once the length word has come.
        setup_to_chip(4, kTailClose);
        if (fault_on(faults_.size, faults_.size_cmd))
            count_ = faults_.size16;
        break;
    case FipCmd::r_msg:
        varstate_ = fipstatus::kReceiveFifoEmpty;
        if (forced_good()) {
            varstate_ = fipstatus::kOk;
            setup_from_chip({}, kTailClose);
        }
        break;
    case FipCmd::purge_msg:
        if (key_ > kMaxChannel) {
            varstate_ = fipstatus::kUnknownFifo;
            break;
        }
        setup_from_chip({}, kTailClose);
        break;
    case FipCmd::start_ba:
        ba_running_ = true;
        ba_program_ = key_;
        break;
    case FipCmd::stop_ba:
        ba_running_ = false;
        break;
    case FipCmd::change_mac:
        ba_program_ = key_;
        break;
    case FipCmd::continue_ba:
    case FipCmd::sync_ba:
        break;
    case FipCmd::change_param:
        setup_to_chip(static_cast<uint32_t>(ba_param_.size()), kTailClose);
        break;
    case FipCmd::unknown:
    case FipCmd::count_:
        varstate_ = fipstatus::kUnknownCommand;
        break;
    }
}

// The value length of the produced variable of a key, from the installed
// variable descriptor table; false when the key names no produced variable.
bool FipCodeChip::produced_length(uint16_t key, uint16_t* length) const
{
    const uint32_t base = static_cast<uint32_t>(mem_[kNetworkConfAddr + kBase1Word]) * 1024;
    if (base == 0)
        return false;
    const uint32_t desc = base + kDescWords * key;
    if (desc + kDescWords > kMemoryWords)
        return false;
    if (mem_[desc + kDescType] != kTypeProduced)
        return false;
    const uint16_t code = mem_[desc + kDescPduLength] & 0xFF;
    const uint16_t status_byte = (mem_[desc + kDescVarType] & kVarTypeRefreshed) ? 1 : 0;
    if (code < status_byte)
        return false;
    *length = static_cast<uint16_t>(code - status_byte);
    return true;
}

// A fault makes an empty answer a good one (a SIZE16 to deliver, or a good status).
bool FipCodeChip::forced_good() const
{
    return fault_on(faults_.size, faults_.size_cmd) ||
        (fault_on(faults_.status, faults_.status_cmd) && !(faults_.status_value & 0x80));
}

bool FipCodeChip::delivers_bytes(FipCmd cmd)
{
    switch (cmd) {
    case FipCmd::tst_rfifo:
    case FipCmd::tst_timer:
    case FipCmd::get_medium:
    case FipCmd::r_phy:
    case FipCmd::r_word:
    case FipCmd::r_var:
    case FipCmd::r_var_svf:
    case FipCmd::r_var_time:
    case FipCmd::r_lpresent:
    case FipCmd::r_evt:
    case FipCmd::r_msg:
    case FipCmd::purge_msg:
        return true;
    default:
        return false;
    }
}

// USTATE after the last byte a command delivers.
uint8_t FipCodeChip::tail_of(FipCmd cmd)
{
    switch (cmd) {
    case FipCmd::tst_timer:
        return kTailEoc;
    case FipCmd::tst_rfifo:
    case FipCmd::get_medium:
    case FipCmd::r_phy:
    case FipCmd::r_evt:
        return kTailOpen;
    default:
        return kTailClose;
    }
}

bool FipCodeChip::script_answer(FipCmd cmd, uint8_t status, const std::vector<uint8_t>& data)
{
    if (!delivers_bytes(cmd))
        return false;
    std::lock_guard<std::mutex> lock(mu_);
    Script& s = scripts_[static_cast<size_t>(cmd)];
    s.active = true;
    s.status = status;
    s.data = data;
    return true;
}

uint8_t FipCodeChip::fifo_read()
{
    if (phase_ != Phase::running || dir_ != Dir::from_chip || pos_ >= count_ || stalled()) {
        ++protocol_errors_;
        return 0;
    }
    const uint8_t v = data_[pos_++];
    ++rec().bytes_out;
    if (pos_ == count_)
        transfer_done();
    return v;
}

void FipCodeChip::fifo_write(uint8_t value)
{
    if (phase_ != Phase::running || dir_ != Dir::to_chip || pos_ >= count_ || stalled()) {
        ++protocol_errors_;
        return;
    }
    data_.push_back(value);
    rec().bytes_in.push_back(value);
    ++pos_;
    if (cur_ == FipCmd::w_msg && pos_ == 4 && !fault_on(faults_.size, faults_.size_cmd)) {
        const uint32_t length = static_cast<uint32_t>(data_[2]) << 8 | data_[3];
        count_ = std::min<uint32_t>(4 + length, kMsgMaxBytes);
    }
    if (pos_ == count_)
        transfer_done();
}

// The data phase has moved its last byte: apply what the host sent. Every
// transfer carries the memory's words high byte first.
void FipCodeChip::transfer_done()
{
    rec().data_complete = true;
    const uint32_t word_address = static_cast<uint32_t>(uswitch_) << 16 | key_;
    switch (cur_) {
    case FipCmd::w_phy:
        for (uint32_t i = 0; i + 1 < data_.size() && i / 2 < kPageWords; i += 2)
            mem_[key_ * kPageWords + i / 2] = static_cast<uint16_t>(data_[i] << 8 | data_[i + 1]);
        break;
    case FipCmd::w_word:
        if (data_.size() >= 2)
            mem_[word_address] = static_cast<uint16_t>(data_[0] << 8 | data_[1]);
        break;
    case FipCmd::w_desc:
        for (uint32_t i = 0; i + 1 < data_.size() && i / 2 < 16; i += 2)
            mem_[word_address + i / 2] = static_cast<uint16_t>(data_[i] << 8 | data_[i + 1]);
        break;
    case FipCmd::w_var:
        ++var_writes_[key_];
        var_last_[key_] = data_;
        break;
    case FipCmd::w_msg:
        ++msg_writes_[key_];
        break;
    case FipCmd::change_param:
        for (size_t i = 0; i < ba_param_.size() && i < data_.size(); ++i)
            ba_param_[i] = data_[i];
        break;
    default:
        break;
    }
}

void FipCodeChip::end_command()
{
    if (phase_ != Phase::idle) {
        if (!history_.empty())
            rec().ended = true;
        if (phase_ == Phase::running && cur_ == FipCmd::valid && !(varstate_ & 0x80) &&
            !fault_on(faults_.selftest_fail, faults_.selftest_cmd)) {
            circuit_valid_ = true;
            uflags_ = static_cast<uint8_t>(uflags_ | 0x01);
        }
        if (phase_ == Phase::running && cur_ == FipCmd::tst_wfifo &&
            fault_on(faults_.selftest_fail, faults_.selftest_cmd))
            idle_extra_ = ustate::kFifoReady;
        if (faults_.end_stall)
            forced_busy_ = true;
    }
    phase_ = Phase::idle;
    running_extra_ = 0;
    dir_ = Dir::none;
    data_.clear();
    count_ = 0;
    pos_ = 0;
    key_loaded_ = false;
    uswitch_loaded_ = false;
    time_loaded_ = false;
}

void FipCodeChip::board_reset()
{
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = Phase::idle;
    cur_ = FipCmd::unknown;
    forced_busy_ = false;
    idle_extra_ = 0;
    running_extra_ = 0;
    dir_ = Dir::none;
    data_.clear();
    count_ = 0;
    pos_ = 0;
    key_ = 0;
    uswitch_ = 0;
    time_ = 0;
    key_loaded_ = uswitch_loaded_ = time_loaded_ = false;
    varstate_ = 0;
    uflags_ = 0;
    size16_ = 0;
    circuit_started_ = false;
    circuit_valid_ = false;
    medium_cmd_ = 0;
    noise_on_ = false;
    acq_eoc_ = false;
    ba_running_ = false;
    ba_program_ = 0;
    ba_param_.fill(0);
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
    std::lock_guard<std::mutex> lock(mu_);
    if (address < kMemoryWords)
        mem_[address] = value;
}

void FipCodeChip::clear_memory()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::fill(mem_.begin(), mem_.end(), 0);
}

void FipCodeChip::set_faults(const FipCodeFaults& faults)
{
    std::lock_guard<std::mutex> lock(mu_);
    faults_ = faults;
}

FipCodeFaults FipCodeChip::faults() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return faults_;
}

void FipCodeChip::clear_faults()
{
    std::lock_guard<std::mutex> lock(mu_);
    faults_ = FipCodeFaults{};
    scripts_.fill(Script{});
    forced_busy_ = false;
    idle_extra_ = 0;
}

void FipCodeChip::set_timer_count(uint16_t count)
{
    std::lock_guard<std::mutex> lock(mu_);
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
    return std::vector<FipCmdRecord>(history_.begin(), history_.end());
}

FipCmdRecord FipCodeChip::last_command() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return history_.empty() ? FipCmdRecord{} : history_.back();
}

uint32_t FipCodeChip::protocol_errors() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return protocol_errors_;
}

void FipCodeChip::reset_counters()
{
    std::lock_guard<std::mutex> lock(mu_);
    cmd_count_.fill(0);
    var_writes_.clear();
    var_last_.clear();
    msg_writes_.clear();
    history_.clear();
    protocol_errors_ = 0;
}

bool FipCodeChip::ba_running() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return ba_running_;
}

uint16_t FipCodeChip::ba_program() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return ba_program_;
}

void FipCodeChip::post_event(uint16_t code, uint16_t parameter)
{
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(Event{code, parameter});
    update_event_line_locked();
}

size_t FipCodeChip::pending_events() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
}

void FipCodeChip::set_event_line_sink(std::function<void(bool)> sink)
{
    std::lock_guard<std::mutex> lock(mu_);
    event_sink_ = std::move(sink);
    if (event_sink_)
        event_sink_(event_line_);
}

void FipCodeChip::update_event_line_locked()
{
    const bool active = !events_.empty();
    if (active == event_line_)
        return;
    event_line_ = active;
    if (event_sink_)
        event_sink_(active);
}

}  // namespace sim
