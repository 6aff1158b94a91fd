// The bus arbitrator of the simulated chip: runs a compiled macrocycle
// program from the bus-arbitrator zone of the chip's memory and turns it
// into bus entries with their times. It runs bus time ahead of the clock:
// every instruction that starts before the horizon the caller gives is
// composed at once; instructions that wait for the host (WAIT_SYNC, the
// pend of SUSPEND and TESTP) run only when their time has come.
#ifndef SIM_BUS_ARBITER_H
#define SIM_BUS_ARBITER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/bus_frame.h"
#include "sim/fipcode_image.h"

namespace sim {

// Program opcodes as the library's compiler emits them.
namespace ba_op {
constexpr uint16_t kSendMsg = 0x04;    // p: message window until p slots into the macrocycle
constexpr uint16_t kSendAper = 0x0B;   // p: aperiodic window until p slots
constexpr uint16_t kWaitTime = 0x10;   // p: idle until p slots
constexpr uint16_t kEnd = 0x22;        // end of the macrocycle
constexpr uint16_t kSendIdDat = 0x23;  // id, anti-duplication offset
constexpr uint16_t kSendIdMsg = 0x25;  // id
constexpr uint16_t kTesting = 0x28;    // presence test of 0x1400 + n, n up to BA_Max_Subscriber_Number
constexpr uint16_t kTestingEnd = 0x29;
constexpr uint16_t kWaitSync = 0x31;  // p: wait for FIP_SYNCHRO_BA, at most p slots (0: no limit)
constexpr uint16_t kPend = 0x38;      // t, e: raise event e, wait for FIP_CONTINUE_BA, at most t slots (0: no limit)
}  // namespace ba_op

// BA_Status, medium word 8.
namespace ba_status {
constexpr uint16_t kStopped = 0x0000;
constexpr uint16_t kStarting = 0x0003;
constexpr uint16_t kIdle = 0x0007;
constexpr uint16_t kRunning = 0x8000;  // | the opcode of the running instruction
}  // namespace ba_status

// Words an instruction takes, 0 for an unknown opcode.
uint32_t ba_instruction_words(uint16_t opcode);

// A frame waiting on an emission channel of a station.
struct PendingFrame {
    int slot = -1;
    uint16_t subscriber = kNoSubscriber;
    uint16_t desc = 0;    // Desc_FIFO of its block
    uint16_t length = 0;  // bytes: the control word, the addresses, the data
    std::array<uint8_t, kFrameBytes> data{};
    bool acknowledged() const { return (data[1] & kMsgAckRequest) != 0; }
};

// What the stations offer the arbiter: answers to its questions, the frames
// of their emission channels and their aperiodic lists. The defaults offer
// no message and no list.
class AnswerSource {
public:
    virtual ~AnswerSource() = default;
    // The answer to ID_DAT(identifier) whose question ends at `at`: fills
    // control, length, data, flags (the requests it carries), source and
    // subscriber. false: nobody answers.
    virtual bool answer(uint16_t identifier, int64_t at, BusEntry* answer) = 0;
    // The oldest frame of a station's emission channel; false: none.
    virtual bool oldest_frame(int /*slot*/, unsigned /*channel*/, PendingFrame* /*out*/) { return false; }
    // The station and channel (1 to 8) that answer ID_MSG(identifier) with a frame waiting.
    virtual bool message_channel(uint16_t /*identifier*/, int* /*slot*/, unsigned* /*channel*/) { return false; }
    // The frame oldest_frame gave leaves its channel.
    virtual void take_frame(int /*slot*/, unsigned /*channel*/) {}
    // The stations that take the frame, each with a reception block reserved
    // for it (a mask of slots); *matched: they would take it, full or not.
    virtual uint64_t reserve_receivers(const PendingFrame& /*frame*/) { return 0; }
    // The acknowledgement of a receiver is lost (a fault).
    virtual bool drop_ack() { return false; }
    // The repeats of an acknowledged frame of that station (its MSG_Repeat).
    virtual unsigned repeats(int /*slot*/) { return 0; }
    virtual uint16_t subscriber_of(int /*slot*/) { return kNoSubscriber; }
    // The identifiers waiting on a station's aperiodic list, oldest first, at most max.
    virtual size_t aperiodic_list(int /*slot*/, unsigned /*list*/, uint16_t* /*ids*/, size_t /*max*/) { return 0; }
    // The first n of them leave the list.
    virtual void take_aperiodic(int /*slot*/, unsigned /*list*/, size_t /*n*/) {}
};

struct ArbiterEvent {
    uint16_t code = 0;
    uint16_t parameter = 0;
};

class Arbiter {
public:
    // Back-to-back frames that go on from a frame composed in the same run
    // are composed up to this far past the horizon, in one run.
    static constexpr int64_t kBurstNs = 2000000;

    enum class Outcome : uint8_t { running, anomaly, timeout };
    struct Step {
        Outcome outcome = Outcome::running;
        int64_t next_ns = 0;     // start of the next instruction
        bool waits = false;      // it waits for the host: call again at next_ns (its time-out) or on a command
        bool exact = false;      // call again at next_ns itself, not ahead of it
        int64_t busy_until = 0;  // the medium is busy with this arbiter's traffic up to here
    };

    // Begins the program at offset `program` of the zone with a macrocycle
    // starting at `at`. source/subscriber mark the arbiter's own frames.
    void begin(uint16_t program, int64_t at, const BusTiming& timing, int16_t source, uint16_t subscriber);
    // FIP_CHANGE_MACROCYCLE: the program of the next macrocycle.
    void change(uint16_t program);
    // FIP_CONTINUE_BA: ends a pend in progress (ignored otherwise).
    void release_pend();
    // FIP_SYNCHRO_BA: ends a WAIT_SYNC in progress, or the next one.
    void release_sync();

    // Runs every instruction that starts at or before horizon (those that
    // wait for the host: at or before now; frames that follow frames without
    // a gap: up to kBurstNs later), appending its entries and events.
    Step run(const MemoryView& mem, uint32_t zone, int64_t now, int64_t horizon, AnswerSource& answers,
             std::vector<BusEntry>& out, std::vector<ArbiterEvent>& events);

    // BA_Status at a time: the instruction running then.
    uint16_t status_at(int64_t now) const;
    uint16_t program() const { return program_; }
    uint32_t macrocycles() const { return macrocycles_; }
    int64_t macrocycle_start() const { return macro_start_; }

private:
    enum class Wait : uint8_t { none, sync, pend };
    void note(int64_t at, uint16_t opcode);
    void exchange(uint16_t identifier, uint8_t control, AnswerSource& answers, std::vector<BusEntry>& out);
    BusEntry question(uint8_t control, uint16_t identifier) const;
    BusEntry frame_at(int64_t start, uint8_t control, uint16_t length, int16_t source, uint16_t subscriber) const;
    void message_transaction(uint16_t identifier, const PendingFrame& f, unsigned channel, AnswerSource& answers,
                             std::vector<BusEntry>& out);
    int64_t message_duration(const PendingFrame& f) const;
    void message_window(int64_t end, AnswerSource& answers, std::vector<BusEntry>& out);
    bool aperiodic_transaction(int64_t end, uint16_t identifier, int slot, unsigned list, AnswerSource& answers,
                               std::vector<BusEntry>& out);
    void aperiodic_window(int64_t end, AnswerSource& answers, std::vector<BusEntry>& out);
    void note_requests(const BusEntry& answer, uint16_t identifier);
    void end_macrocycle(const MemoryView& mem, int64_t now);

    BusTiming timing_;
    int16_t source_ = -1;
    uint16_t subscriber_ = kNoSubscriber;
    uint16_t program_ = 0;
    uint16_t pending_ = 0;
    bool has_pending_ = false;
    uint32_t pc_ = 0;  // word offset in the program
    int64_t macro_start_ = 0;
    int64_t bus_free_ = 0;  // when the next frame may start
    uint32_t macrocycles_ = 0;

    Wait wait_ = Wait::none;
    int64_t wait_deadline_ = 0;
    bool released_ = false;
    bool sync_latched_ = false;

    // Requests the answers carried, served in the windows: one per station.
    struct Request {
        uint16_t identifier = 0;
        int slot = -1;
    };
    std::deque<Request> msg_requests_;
    std::deque<Request> aper_requests_;

    struct Noted {
        int64_t at = 0;
        uint16_t status = 0;
    };
    static constexpr size_t kHistory = 32;
    std::array<Noted, kHistory> history_{};
    size_t noted_ = 0;
};

}  // namespace sim

#endif
