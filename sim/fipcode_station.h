// The station behind the simulated FIPCODE chip: what it does on the bus,
// read from the image the library installed in the chip's memory. Producing
// and consuming variables (value pages, refreshment, promptness, time
// stamps), variable events, the present list, the medium counters and the
// station's bus arbitrator. Every call is made with the chip's lock held:
// the chip's command rows call the host side, the bus port the bus side.
#ifndef SIM_FIPCODE_STATION_H
#define SIM_FIPCODE_STATION_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "sim/bus_arbiter.h"
#include "sim/bus_frame.h"
#include "sim/fipcode_image.h"
#include "sim/fipcode_messaging.h"

namespace sim {

// One produced variable as the station offers it to the arbiter.
struct ProducedVar {
    uint16_t identifier = 0;
    uint16_t key = 0;
    bool refreshed = false;   // the refreshment status byte goes after the value
    bool msg_request = false;   // its answers carry the station's requests of emission channel 0
    bool aper_request = false;  // its answers carry the station's aperiodic requests
    bool written = false;     // the host wrote it since the station went on-line
    int64_t fresh_until = 0;  // the value counts as refreshed until then
    uint8_t length = 0;       // bytes of body: PDU type, length code, value
    std::array<uint8_t, kRpDatHeader + kMaxVarValue> body{};
};

// The answer frame the arbiter composes from a produced variable at a time.
void compose_answer(const ProducedVar& var, int64_t at, BusEntry* answer);

// Refreshment status byte: bit 2 the value was written, bit 0 within the production period.
namespace refresh_bits {
constexpr uint8_t kFresh = 0x01;
constexpr uint8_t kWritten = 0x04;
}  // namespace refresh_bits

// Events of the messaging.
namespace msg_event {
constexpr uint16_t kSendMessage = 0x0140;
constexpr uint16_t kReceiveMessage = 0x0240;
constexpr uint16_t kSendUrgentList = 0x0130;
constexpr uint16_t kSendNormalList = 0x0131;
constexpr uint16_t kSent = 0x1000;    // parameter bit 12: sent, acknowledged when asked for
constexpr uint16_t kFailed = 0x4000;  // parameter bit 14: no acknowledgement after the repeats
}  // namespace msg_event

// The medium as the station sees it; set by the bus port.
class StationLink {
public:
    virtual ~StationLink() = default;
    // The station's produced variables, all of them (empty: off the bus).
    virtual void publish_table(const std::vector<ProducedVar>& table, uint16_t subscriber) = 0;
    // A new value of table entry index.
    virtual void publish_value(size_t index, const ProducedVar& var) = 0;
    // A bus-arbitrator command came: the bus thread looks at the state again.
    virtual void wake() = 0;
    // The segment still has this station as its active arbiter.
    virtual bool holds_arbiter() const = 0;
    // This station's arbiter leaves the medium (stopped, failed).
    virtual void release_arbiter(int64_t now) = 0;
    // What the station's image says about its messages (empty: off the bus).
    virtual void publish_messaging(const MessagingTables& tables) = 0;
    // The identifiers whose answers raise an event of the host (empty: off
    // the bus), and that of a consumed variable the host read.
    virtual void publish_awaited(const std::vector<uint16_t>& identifiers) = 0;
    virtual void awaited(uint16_t identifier) = 0;
    // The reception credit starts again at n free blocks; n more are free.
    virtual void set_credit(uint32_t n) = 0;
    virtual void add_credit(uint32_t n) = 0;
    // A frame queued on an emission channel: its block's Desc_FIFO, the
    // control word and the L bytes that the length counts.
    virtual void queue_frame(unsigned channel, uint16_t desc, const std::vector<uint8_t>& bytes) = 0;
    // Withdraws the frames the arbiter has not taken yet; how many.
    virtual uint32_t purge_frames(unsigned channel) = 0;
    // An identifier on an aperiodic list; the purge of a list, as above.
    virtual void queue_aperiodic(unsigned list, uint16_t identifier) = 0;
    virtual uint32_t purge_aperiodic(unsigned list) = 0;
};

enum class VarRead : uint8_t { plain, svf, time };
enum class BaState : uint8_t { stopped, starting, idle, active };

// Counters of what the station heard, for tests.
struct StationCounters {
    uint32_t entries = 0;    // well-formed entries taken
    uint32_t dropped = 0;    // entries refused by the checks
    uint32_t lost = 0;       // frames lost to noise on both channels
    uint32_t delivered = 0;  // values stored into a consumed variable
    uint32_t messages = 0;   // frames stored into the reception FIFO
    uint32_t full = 0;       // frames for the station that found its reception FIFO full
};

class Station {
public:
    using EventPoster = std::function<void(uint16_t code, uint16_t parameter)>;
    static constexpr size_t kPresentBytes = 70;
    static constexpr size_t kMediumWords = 10;

    Station(std::vector<uint16_t>& memory, EventPoster post);

    // The bus port attaches (slot of the station on its segment) or detaches (nullptr).
    void set_link(StationLink* link, int16_t slot);

    // ---- host side
    void circuit_start(int64_t now);
    // Circuit validation: the station goes on the bus.
    void validated(int64_t now);
    // Board reset: off the bus, the arbiter stopped, what was heard forgotten.
    void reset(int64_t now);
    // The host wrote memory (page, word or descriptor writes).
    void memory_written();
    bool produced_length(uint16_t key, uint16_t* length);
    void write_var(uint16_t key, const std::vector<uint8_t>& value, int64_t now);
    // The status of a variable read and the bytes it delivers.
    uint8_t read_var(VarRead kind, uint16_t key, int64_t now, std::vector<uint8_t>* out);
    std::vector<uint8_t> present_list() const;
    std::array<uint16_t, kMediumWords> medium(int64_t now) const;
    uint8_t start_ba(uint16_t program, int64_t now);
    uint8_t stop_ba(int64_t now);
    uint8_t change_macrocycle(uint16_t program);
    uint8_t continue_ba();
    uint8_t synchro_ba();
    void change_param(const std::vector<uint8_t>& bytes);
    // Messages: the status before the data phase of a write, then of the write itself.
    uint8_t msg_room(uint16_t channel);
    uint8_t write_msg(uint16_t channel, const std::vector<uint8_t>& frame);
    uint8_t read_msg(std::vector<uint8_t>* out);
    uint8_t purge_msg(uint16_t channel, std::vector<uint8_t>* out);
    // Aperiodic requests: the key's produced variable on the urgent or normal list.
    uint8_t send_aper(uint16_t key, bool urgent);
    uint8_t purge_aper(bool urgent);

    // ---- faults
    void set_transmitter_silenced(bool silenced) { silenced_ = silenced; }
    bool transmitter_silenced() const { return silenced_; }
    void set_noise(unsigned channel, bool on);
    // The station's segment is lost (or found again): as a board unplugged
    // from the cable, both channels inactive, nothing heard, and an active
    // arbiter stops as one whose frames come back without echo.
    void set_unplugged(bool unplugged, int64_t now);

    // ---- bus side
    // Takes one entry of the medium; sets *end_of_cycle when the end-of-cycle line pulses.
    void receive(const BusEntry& e, bool* end_of_cycle);

    // The arbiter's election.
    struct Candidacy {
        BaState state = BaState::stopped;
        bool online = false;      // only a station on the bus takes part
        int64_t since = 0;        // when it started
        int64_t start_ns = 0;     // BA_Start_Time
        int64_t election_ns = 0;  // BA_Election_Time
        uint16_t priority = 0;
    };
    Candidacy candidacy();
    // Another arbiter is active: a starting arbiter turns idle.
    void arbiter_heard();
    // The election made this station's arbiter the active one.
    void activate(int64_t now);
    // Another station took over.
    void deposed();
    // Runs the active arbiter up to the horizon; appends the entries to publish.
    Arbiter::Step run_arbiter(int64_t now, int64_t horizon, AnswerSource& segment, std::vector<BusEntry>& out);
    BaState ba_state() const { return ba_state_; }
    uint16_t program() const { return program_; }
    uint32_t macrocycles() const { return arbiter_.macrocycles(); }

    const StationCounters& counters() const { return counters_; }

private:
    struct Reception {
        bool received = false;
        bool stale = false;       // its producer failed to answer since
        bool has_status = false;  // the last value byte is the refreshment status
        int64_t end_ns = 0;
        uint32_t stamp = 0;
    };
    class OwnAnswers;

    MemoryView view() const { return MemoryView{mem_.data(), static_cast<uint32_t>(mem_.size())}; }
    void refresh();
    void publish_table();
    uint8_t page_byte(uint16_t page, uint32_t index) const;
    void set_page_byte(uint16_t page, uint32_t index, uint8_t value);
    void raise_variable_event(const VarDesc& d, uint16_t kind);
    void deliver(uint16_t key, const BusEntry& e, bool* end_of_cycle);
    void heard(uint16_t subscriber);
    std::array<uint8_t, 32> present_map() const;
    void stop_arbiter(uint16_t event, int64_t now);
    uint32_t timer_us(int64_t at) const;
    bool own_answer(uint16_t identifier, BusEntry* answer);
    void restart_messaging();
    void receive_messaging(const BusEntry& e);
    void take_message(const BusEntry& e);
    void finish_message(const BusEntry& e);
    void take_request_list(const BusEntry& e);

    std::vector<uint16_t>& mem_;
    bool unplugged_ = false;
    EventPoster post_;
    StationLink* link_ = nullptr;
    int16_t slot_ = -1;

    bool online_ = false;
    bool dirty_ = true;
    int64_t circuit_start_ns_ = 0;
    BusTiming timing_;
    uint16_t subscriber_ = 0;
    std::map<uint16_t, IdDescriptors> ids_;
    std::vector<ProducedVar> produced_;
    std::map<uint16_t, size_t> produced_index_;       // key -> produced_
    std::map<uint16_t, ProducedVar> produced_state_;  // written/fresh_until kept across rebuilds
    std::map<uint16_t, Reception> rx_;
    std::map<uint16_t, uint16_t> consumer_identifier_;  // key of a consumed variable -> its identifier
    int32_t question_ = -1;  // the identifier of the last ID_DAT heard, -1: none
    int32_t msg_question_ = -1;  // of the ID_MSG whose transaction runs
    int32_t rq_question_ = -1;   // of the last ID_RQ

    Messaging msg_;
    MessagingTables tables_;
    struct OwnFrame {
        bool on = false;  // this station's frame is on the medium
        bool acknowledged = false;
        bool acked = false;
        uint16_t desc = 0;
    } own_;
    std::array<uint32_t, 2> aper_count_{};  // identifiers on the urgent and normal lists

    std::array<uint16_t, 5> medium_counters_{};
    std::array<uint8_t, 32> present_now_{};
    std::array<uint8_t, 32> present_before_{};
    bool silenced_ = false;
    std::array<bool, 2> noise_{};
    StationCounters counters_;

    BaState ba_state_ = BaState::stopped;
    uint16_t program_ = 0;
    int64_t ba_since_ = 0;
    Arbiter arbiter_;
};

}  // namespace sim

#endif
