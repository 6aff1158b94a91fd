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

// Answers the questions of the arbiter.
class AnswerSource {
public:
    virtual ~AnswerSource() = default;
    // The answer to ID_DAT(identifier) whose question ends at `at`: fills
    // control, length, data, source and subscriber. false: nobody answers.
    virtual bool answer(uint16_t identifier, int64_t at, BusEntry* answer) = 0;
};

struct ArbiterEvent {
    uint16_t code = 0;
    uint16_t parameter = 0;
};

class Arbiter {
public:
    // Back-to-back frames that go on from a frame composed in the same run
    // are composed up to this far past the horizon, in one run.
    static constexpr int64_t kBurstNs = 1000000;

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
