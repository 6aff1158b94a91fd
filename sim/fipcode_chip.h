// The FIPCODE bus-controller chip of the simulated board, as seen through the
// FULLFIP2 register window: the user-command handshake, its 0x20000-word
// memory, one row per user command, the self-test answers and fault
// injection for tests. What the station does on the bus is its Station
// (fipcode_station.h), reached under the chip's lock. Thread-safe: the
// driver's dispatch thread, the sim's control thread and the bus port's
// thread all reach it.
#ifndef SIM_FIPCODE_CHIP_H
#define SIM_FIPCODE_CHIP_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hw_provider.h"
#include "sim/fipcode_station.h"
#include "sim/fipcode_status.h"

namespace sim {

// Register offsets in the FULLFIP2 window (stride 4).
namespace fipcode_reg {
constexpr uint32_t kUcom = 0x00;      // write: UCOM, read: USTATE
constexpr uint32_t kUswitch = 0x04;   // write: USWITCH, read: UFLAGS
constexpr uint32_t kKeyHigh = 0x08;   // write: KEY high, read: VARSTATE
constexpr uint32_t kKeyLow = 0x0C;    // write: KEY low, read: SIZE16 low
constexpr uint32_t kTimeHigh = 0x10;  // write: TIME high, read: SIZE16 high
constexpr uint32_t kTimeLow = 0x14;   // write: TIME low
constexpr uint32_t kUfifo = 0x1C;     // data byte, both ways
}  // namespace fipcode_reg

// USTATE bits.
namespace ustate {
constexpr uint8_t kBusy = 0x80;
constexpr uint8_t kEoc = 0x40;
constexpr uint8_t kIrq = 0x20;
constexpr uint8_t kAccepted = 0x10;
constexpr uint8_t kFifoReady = 0x08;
}  // namespace ustate

// The user commands the chip knows. The two shared opcodes (0x21, 0x28) are
// split by what the host loaded before UCOM.
enum class FipCmd : uint8_t {
    start,         // 0xFF
    tst_wfifo,     // 0x84
    tst_rfifo,     // 0x21 without KEY/USWITCH
    tst_irq,       // 0x22
    tst_reg,       // 0x24
    tst_timer,     // 0x28 with TIME
    valid,         // 0x88
    get_medium,    // 0x28 without TIME
    valid_medium,  // 0xE0
    noise,         // 0xE1
    w_phy,         // 0x80
    r_phy,         // 0x20
    w_word,        // 0x81
    r_word,        // 0x21 with KEY/USWITCH
    w_desc,        // 0x82
    w_var,         // 0x90
    r_var,         // 0x30
    r_var_svf,     // 0x31
    r_var_time,    // 0x32
    r_lpresent,    // 0x35
    send_aper,     // 0xC0, 0xC1
    purge_aper,    // 0xC2
    r_evt,         // 0x40
    acq_eoc,       // 0xA1
    w_msg,         // 0xB0
    r_msg,         // 0x51
    purge_msg,     // 0x52
    start_ba,      // 0xD0
    stop_ba,       // 0xD1
    change_mac,    // 0xD2
    continue_ba,   // 0xD3
    sync_ba,       // 0xD4
    change_param,  // 0xD5
    unknown,       // any other opcode
    count_
};
constexpr size_t kFipCmdCount = static_cast<size_t>(FipCmd::count_);

// Short name of a command ("w_var", "tst_timer", ...), as the control verbs use it.
const char* fipcmd_name(FipCmd cmd);
// The command of a name; false when the name is unknown.
bool fipcmd_from_name(const std::string& name, FipCmd* cmd);

// Faults a test can inject. They stay until cleared (board resets keep them).
struct FipCodeFaults {
    bool busy = false;       // USTATE shows busy while idle; UCOM is ignored
    bool end_stall = false;  // after the next UCOM 0 the chip stays busy (until reset or cleared)
    bool no_accept = false;  // no_accept_cmd is never accepted (USTATE stays 0x80)
    FipCmd no_accept_cmd = FipCmd::start;
    bool data_stall = false;  // data_stall_cmd stops after data_stall_after bytes
    FipCmd data_stall_cmd = FipCmd::start;
    uint16_t data_stall_after = 0;  // a value >= the count stalls the closing wait
    bool size = false;              // size_cmd announces (and moves) size16 bytes
    FipCmd size_cmd = FipCmd::start;
    uint16_t size16 = 0;
    bool status = false;  // status_cmd answers status_value (no data phase when bit 7 is set)
    FipCmd status_cmd = FipCmd::start;
    uint8_t status_value = 0x80;
    bool readback = false;       // page reads deliver their first byte inverted
    bool selftest_fail = false;  // selftest_cmd gives a wrong answer
    FipCmd selftest_cmd = FipCmd::tst_wfifo;
};

// One command as the chip saw it.
struct FipCmdRecord {
    FipCmd cmd = FipCmd::unknown;
    uint8_t ucom = 0;
    uint16_t key = 0;
    uint8_t uswitch = 0;
    uint16_t time = 0;
    uint8_t status = 0;
    uint16_t size16 = 0;
    std::vector<uint8_t> bytes_in;  // bytes the host wrote to UFIFO
    uint32_t bytes_out = 0;         // bytes the host read from UFIFO
    bool data_complete = false;     // the whole data phase moved
    bool ended = false;             // UCOM 0 came
};

class FipCodeChip : public platform::MmioRegion {
public:
    static constexpr uint32_t kMemoryWords = 0x20000;
    static constexpr uint32_t kPageWords = 64;
    static constexpr uint32_t kPages = kMemoryWords / kPageWords;
    static constexpr uint16_t kDefaultTimerCount = 1600;
    static constexpr size_t kEventFifoDepth = 1024;

    FipCodeChip();
    ~FipCodeChip() override;
    FipCodeChip(const FipCodeChip&) = delete;
    FipCodeChip& operator=(const FipCodeChip&) = delete;

    uint32_t mmio_read(uint64_t offset, unsigned width) override;
    void mmio_write(uint64_t offset, unsigned width, uint32_t value) override;

    // The FULLFIP reset line: drops the command state and the loaded
    // registers, keeps the memory and the injected faults.
    void board_reset();

    // Memory, word addressed (addresses beyond the memory read 0 and are not written).
    uint16_t peek(uint32_t address) const;
    void poke(uint32_t address, uint16_t value);

    void set_faults(const FipCodeFaults& faults);
    FipCodeFaults faults() const;
    void clear_faults();
    // A scripted answer for a command that delivers bytes (the reads, the
    // event read, the purge, the medium read, the FIFO read and timer tests):
    // every such command answers VARSTATE status and, when its bit 7 is clear,
    // the given bytes (SIZE16 their count) in place of its own. false for a
    // command that delivers nothing. Cleared with the faults.
    bool script_answer(FipCmd cmd, uint8_t status, const std::vector<uint8_t>& data);
    static bool delivers_bytes(FipCmd cmd);
    static const char* command_name(FipCmd cmd);
    // The count the timer self-test delivers (1590..1610 passes).
    void set_timer_count(uint16_t count);

    // Observation.
    uint32_t command_count(FipCmd cmd) const;
    uint32_t var_write_count(uint16_t key) const;
    std::vector<uint8_t> last_var_write(uint16_t key) const;
    uint32_t msg_write_count(uint16_t channel) const;
    // The most recent commands, oldest first (at most kHistory).
    std::vector<FipCmdRecord> history() const;
    // The last command started; a default record when none.
    FipCmdRecord last_command() const;
    // UFIFO accesses and UCOM writes that came when the chip did not expect them.
    uint32_t protocol_errors() const;
    void reset_counters();

    // Bus-arbitrator state: started (starting, idle or active) and its program.
    bool ba_running() const;
    uint16_t ba_program() const;

    // Runs f(Station&) under the chip's lock and returns its result.
    template <typename F> auto with_station(F&& f)
    {
        StateLock lock(*this);
        return f(station_);
    }

    // The event FIFO: an event read pops the oldest event; the event line is
    // active while the FIFO is not empty. A board reset empties it. An event
    // that finds the FIFO full (kEventFifoDepth) is lost and counted.
    void post_event(uint16_t code, uint16_t parameter);
    size_t pending_events() const;
    uint32_t lost_events() const;
    // Receives every change of the event line (the board wires it to the PLX
    // input); called with the chip's lock held, so it must not call back.
    void set_event_line_sink(std::function<void(bool active)> sink);

    // Registers the verb "fipcode" of the sim's control channel for this chip
    // (a later chip's registration replaces it); the destructor removes it.
    void register_control();
    void unregister_control();

    static constexpr size_t kHistory = 64;

private:
    // The chip's lock for whatever may change the chip's state. USTATE, which
    // the host reads in every wait, is read without the lock: each holder of
    // this lock publishes it before letting go.
    class StateLock {
    public:
        explicit StateLock(FipCodeChip& chip)
            : chip_(chip)
            , lock_(chip.mu_)
        {
        }
        ~StateLock() { chip_.published_ustate_.store(chip_.ustate(), std::memory_order_release); }
        StateLock(const StateLock&) = delete;
        StateLock& operator=(const StateLock&) = delete;

    private:
        FipCodeChip& chip_;
        std::lock_guard<std::mutex> lock_;  // released after the publication
    };

    enum class Phase { idle, refused, running };
    enum class Dir { none, to_chip, from_chip };
    // Which loaded registers tell a shared opcode's commands apart.
    enum class Select : uint8_t { any, keyed, unkeyed, timed, untimed };
    struct Row;
    static const Row kRows[];
    static const Row& row_of(FipCmd cmd);
    static constexpr bool rows_in_order();

    uint8_t read_reg(uint32_t reg);
    void write_reg(uint32_t reg, uint8_t value);
    uint8_t ustate() const;
    void ucom(uint8_t value);
    void start_command(uint8_t opcode);
    void end_command();
    void reset_transfer();
    FipCmd classify(uint8_t opcode) const;
    void deliver(std::vector<uint8_t> data);
    void expect(uint32_t count);
    uint8_t fifo_read();
    void fifo_write(uint8_t value);
    void transfer_done();
    bool fault_on(bool flag, FipCmd which) const { return flag && which == cur_; }
    bool stalled() const { return fault_on(faults_.data_stall, faults_.data_stall_cmd) && pos_ >= faults_.data_stall_after; }
    bool selftest_bad() const { return fault_on(faults_.selftest_fail, faults_.selftest_cmd); }
    bool forced_good() const;
    uint32_t word_address() const { return static_cast<uint32_t>(uswitch_) << 16 | key_; }
    FipCmdRecord& rec();
    void fill_record(FipCmdRecord& r) const;
    void seal_record();
    void post_event_locked(uint16_t code, uint16_t parameter);

    // What each command does: its setup (status, data phase), the bytes
    // taken once the data phase is complete, and the closing UCOM 0.
    void setup_start();
    void setup_tst_wfifo();
    void setup_tst_rfifo();
    void setup_tst_irq();
    void setup_tst_reg();
    void setup_tst_timer();
    void setup_valid();
    void setup_get_medium();
    void setup_valid_medium();
    void setup_noise();
    void setup_w_phy();
    void setup_r_phy();
    void setup_w_word();
    void setup_r_word();
    void setup_w_desc();
    void setup_w_var();
    void setup_r_var();
    void setup_r_lpresent();
    void setup_send_aper();
    void setup_purge_aper();
    void setup_r_evt();
    void setup_acq_eoc();
    void setup_w_msg();
    void setup_r_msg();
    void setup_purge_msg();
    void setup_start_ba();
    void setup_stop_ba();
    void setup_change_mac();
    void setup_continue_ba();
    void setup_sync_ba();
    void setup_change_param();
    void setup_unknown();
    void done_w_phy();
    void done_w_word();
    void done_w_desc();
    void done_w_var();
    void done_w_msg();
    void done_change_param();
    void end_tst_wfifo();
    void end_valid();

    std::string control(const std::vector<std::string>& args);

    mutable std::mutex mu_;
    std::atomic<uint8_t> published_ustate_{0};  // ustate() as the last StateLock left it
    std::vector<uint16_t> mem_;

    // Host-loaded registers and whether each was loaded for the coming command.
    uint16_t key_ = 0;
    uint8_t uswitch_ = 0;
    uint16_t time_ = 0;
    bool key_loaded_ = false;
    bool uswitch_loaded_ = false;
    bool time_loaded_ = false;

    // Chip-side registers.
    uint8_t varstate_ = 0;
    uint8_t uflags_ = 0;
    uint16_t size16_ = 0;

    // Command state.
    Phase phase_ = Phase::idle;
    FipCmd cur_ = FipCmd::unknown;
    bool forced_busy_ = false;   // end stall
    uint8_t idle_extra_ = 0;     // USTATE bits shown while idle (wrong FIFO write test)
    uint8_t running_extra_ = 0;  // USTATE bits shown while running (interrupt test)
    // The transfer of the command running (reset_transfer).
    Dir dir_ = Dir::none;
    std::vector<uint8_t> data_;  // bytes to deliver, or bytes taken
    uint32_t count_ = 0;
    uint32_t pos_ = 0;
    uint8_t tail_ = 0;  // USTATE after the last byte

    // Station state.
    uint16_t medium_cmd_ = 0;
    bool noise_on_ = false;
    bool acq_eoc_ = false;
    uint16_t timer_count_ = kDefaultTimerCount;

    FipCodeFaults faults_;
    struct Script {
        bool active = false;
        uint8_t status = 0;
        std::vector<uint8_t> data;
    };
    std::array<Script, kFipCmdCount> scripts_{};

    std::array<uint32_t, kFipCmdCount> cmd_count_{};
    std::map<uint16_t, uint32_t> var_writes_;
    std::map<uint16_t, std::vector<uint8_t>> var_last_;
    std::map<uint16_t, uint32_t> msg_writes_;
    std::deque<FipCmdRecord> history_;
    bool recording_ = false;  // the last record's UFIFO bytes are still the transfer's (seal_record)
    uint32_t protocol_errors_ = 0;

    struct Event {
        uint16_t code;
        uint16_t parameter;
    };
    void update_event_line_locked();
    std::deque<Event> events_;
    uint32_t lost_events_ = 0;
    std::function<void(bool)> event_sink_;
    bool event_line_ = false;

    Station station_;
};

}  // namespace sim

#endif
