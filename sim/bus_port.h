// A board's connection to its bus segment: one thread that holds the
// station's slot, takes the entries of the medium at their bus time, runs
// the arbiter election and, while this station is the active arbiter,
// composes the macrocycle and publishes it ahead of the clock.
#ifndef SIM_BUS_PORT_H
#define SIM_BUS_PORT_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/bus_sampler.h"
#include "sim/bus_segment.h"
#include "sim/bus_wake_plan.h"
#include "sim/fipcode_station.h"

namespace sim {

class FipCodeChip;

// Monotonic clock, nanoseconds.
int64_t monotonic_ns();

class BusPort : public StationLink, private AnswerSource {
public:
    // How far ahead of the clock the arbiter composes its traffic.
    static constexpr int64_t kLookaheadNs = 500000;

    // Joins the named segment (empty: a private one) for the chip's station.
    // end_of_cycle pulses the board's end-of-cycle line. Throws
    // std::runtime_error for a bad name or a full segment. A segment that
    // cannot be used (refused, or lost later) is left with a line on
    // standard error: the station is off the bus, as unplugged, and tries
    // again every kRejoinNs.
    BusPort(FipCodeChip& chip, const std::string& segment, std::function<void()> end_of_cycle);
    ~BusPort() override;
    BusPort(const BusPort&) = delete;
    BusPort& operator=(const BusPort&) = delete;

    static constexpr int64_t kRejoinNs = 250000000;
    // How often the bus thread looks at its segment (header, object, own slot), and a listener at its own.
    static constexpr int64_t kCheckPeriodNs = 20000000;
    // An idle station (nothing due) wakes this often for it.
    static constexpr int64_t kIdleCheckNs = 1000000000;
    // An entry ending further ahead of the clock than this is out of range.
    static constexpr int64_t kMaxAheadNs = 1000000000;
    // An entry left in the middle of a rewrite this long (its writer died) is skipped.
    static constexpr int64_t kRewriteGiveUpNs = 2000000;

    int slot() const;
    // The segment the station is on; null while it is off the bus.
    std::shared_ptr<Segment> segment() const;
    // Fields of the segment found out of range and skipped, and the times
    // the station left a lost segment.
    uint64_t corrupt() const;
    uint32_t losses() const { return losses_.load(); }

    // Faults of this station.
    void set_transmitter_silenced(bool silenced);
    void set_noise(unsigned channel, bool on);
    // Puts a raw frame on the medium now, as this station (tests of the checks).
    void inject(uint8_t control, const std::vector<uint8_t>& data);
    // Puts a message transaction on the medium now, as a peer that answers
    // ID_MSG with these bytes (control word, addresses, data, unchecked);
    // the receivers get their blocks reserved as for any frame. false: more
    // bytes than a frame holds.
    bool inject_message(const std::vector<uint8_t>& bytes);
    // When the board's end-of-cycle line last pulsed (monotonic ns), oldest first.
    static constexpr size_t kPulsesKept = 2048;
    std::vector<int64_t> end_of_cycle_pulses() const;
    // Entries this station skipped because it lagged by more than the ring.
    uint32_t lagged() const { return lagged_.load(std::memory_order_relaxed); }

    // StationLink (called with the chip's lock held)
    void publish_table(const std::vector<ProducedVar>& table, uint16_t subscriber) override;
    void publish_value(size_t index, const ProducedVar& var) override;
    void wake() override;
    bool holds_arbiter() const override;
    void release_arbiter(int64_t now) override;
    void publish_messaging(const MessagingTables& tables) override;
    void publish_awaited(const std::vector<uint16_t>& identifiers) override;
    void awaited(uint16_t identifier) override;
    void set_credit(uint32_t n) override;
    void add_credit(uint32_t n) override;
    void queue_frame(unsigned channel, uint16_t desc, const std::vector<uint8_t>& bytes) override;
    uint32_t purge_frames(unsigned channel) override;
    void queue_aperiodic(unsigned list, uint16_t identifier) override;
    uint32_t purge_aperiodic(unsigned list) override;

private:
    // AnswerSource (the active arbiter, under the segment lock)
    bool answer(uint16_t identifier, int64_t at, BusEntry* answer) override;
    bool oldest_frame(int slot, unsigned channel, PendingFrame* out) override;
    bool message_channel(uint16_t identifier, int* slot, unsigned* channel) override;
    void take_frame(int slot, unsigned channel) override;
    uint64_t reserve_receivers(const PendingFrame& frame) override;
    bool drop_ack() override;
    unsigned repeats(int slot) override;
    uint16_t subscriber_of(int slot) override;
    size_t aperiodic_list(int slot, unsigned list, uint16_t* ids, size_t max) override;
    void take_aperiodic(int slot, unsigned list, size_t n) override;
    uint64_t reserve_receivers(Segment& on, const PendingFrame& frame);
    void run();
    enum class Attach { joined, off, full };
    Attach attach();
    void detach();
    void report(const std::string& line);
    std::string shown_name() const;  // the segment's name in the lines reported
    int64_t receive(int64_t now);
    int64_t expected_cycle_end(int64_t now);
    bool read_entry(uint64_t position, int64_t now, BusEntry* e);
    void skip_to(uint64_t position);
    void take(const std::vector<BusEntry>& entries);
    WakePlan plan_wake(int64_t first_end, uint64_t head) const;
    int64_t arbitrate(int64_t now);
    int64_t campaign(Station& station, const Station::Candidacy& c, int64_t now);
    int64_t keepalive() const;
    void check_liveness(int64_t now);
    void rebuild_producers();

    FipCodeChip& chip_;
    std::function<void()> end_of_cycle_;
    std::string name_;
    // Replaced by the bus thread only, under the chip's lock and segment_mu_:
    // the station's calls (under the chip's lock) use it directly, others copy it.
    mutable std::mutex segment_mu_;
    std::shared_ptr<Segment> segment_;
    int slot_ = -1;
    std::atomic<bool> stop_{false};
    std::condition_variable stop_cv_;  // wakes the bus thread off the bus, with segment_mu_
    std::atomic<uint64_t> corrupt_{0};    // counted by the segments left
    std::atomic<uint32_t> losses_{0};
    std::string reported_;  // the last line written about the segment
    int64_t checked_ = 0;
    std::atomic<uint32_t> epoch_{0};  // of this station's turn as the active arbiter
    std::atomic<int64_t> published_until_{0};  // end of the last entry this arbiter published
    Segment::Locked* composing_ = nullptr;     // the segment lock the arbiter holds while it composes

    std::mutex start_mu_;
    std::condition_variable started_cv_;
    bool started_ = false;
    bool full_ = false;
    std::thread thread_;

    // bus thread only
    uint64_t cursor_ = 0;
    uint64_t head_seen_ = 0;  // the medium's head at the last reception
    std::atomic<uint32_t> lagged_{0};
    int32_t last_question_ = -1;  // identifier of the last question read from the medium
    AwaitedIdentifiers awaited_;  // what the station's host waits for, for its wake-ups
    void note_lateness(int64_t late);
    int64_t planned_wake_ = 0;  // the clock wake-up planned before an end of cycle
    int64_t cycle_end_at_ = std::numeric_limits<int64_t>::max();  // the end of that cycle
    int64_t last_cycle_end_ = 0;      // the ends of the last two answers to 0x9003 heard
    int64_t previous_cycle_end_ = 0;
    static constexpr size_t kLatenessKept = 128;
    std::array<int64_t, kLatenessKept> lateness_{};  // how late the last of them came
    size_t lateness_next_ = 0;
    int64_t spin_ahead_ = 0;  // how far ahead of an end of cycle the thread wakes
    int64_t arbiter_spin_ahead_ = 0;  // the same while this station is the active arbiter
    std::vector<BusEntry> frames_;
    std::vector<BusEntry> due_;
    std::optional<ValueSampler> sampler_;  // bound to the segment joined, none off the bus
    int64_t unreadable_since_ = 0;  // the entry at the cursor is being rewritten since then (0: it is not)
    uint32_t producers_generation_ = 0;
    bool producers_valid_ = false;
    bool producers_complete_ = false;  // every value could be read when it was rebuilt
    bool rebuilt_ = false;  // the directory was rebuilt in this burst
    std::map<uint16_t, std::pair<int, size_t>> producers_;  // identifier -> slot, table index
    int64_t liveness_checked_ = 0;

    mutable std::mutex pulses_mu_;
    std::vector<int64_t> pulses_;  // a ring of kPulsesKept
    size_t pulses_next_ = 0;
};

}  // namespace sim

#endif
