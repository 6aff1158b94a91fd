// A listener on a simulated bus segment: reads the frames the active bus
// arbitrator put on the medium and keeps, per identifier, the values that
// answered its questions. It joins no slot and sends nothing.
#ifndef SIM_BUS_TAP_H
#define SIM_BUS_TAP_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Segment;
struct BusEntry;

struct BusValue {
    int64_t at_ns = 0;           // end of the answer, monotonic clock
    std::vector<uint8_t> value;  // the value bytes, without PDU type and length
};

// A message frame on the medium: control word, destination identifier and
// segment, source identifier and segment, data.
struct BusFrame {
    int64_t at_ns = 0;
    uint8_t control = 0;
    std::vector<uint8_t> data;
};

class BusTap {
public:
    // Opens the named segment, which a station must have made: a name no
    // segment has throws std::runtime_error and makes none. Starts at the
    // frames published from now on.
    explicit BusTap(const std::string& segment);
    ~BusTap();
    BusTap(const BusTap&) = delete;
    BusTap& operator=(const BusTap&) = delete;

    // Takes the frames published since the last poll whose end has come;
    // frames already overwritten in the medium's ring are counted as missed.
    void poll();
    // The segment can no longer be read (see Segment::lost); polls take nothing.
    bool lost();
    std::string lost_reason() const;
    // The values of an identifier seen so far, oldest first.
    const std::vector<BusValue>& values(uint16_t identifier) const;
    // The first four value bytes of each answer, in host order.
    std::vector<uint32_t> counters(uint16_t identifier) const;
    // The message frames seen so far (at most the last kMaxFrames).
    const std::vector<BusFrame>& frames() const { return frames_; }
    // The first frame whose data holds these bytes; null when none.
    const BusFrame* carrying(const std::string& bytes) const;
    static constexpr size_t kMaxFrames = 4096;
    uint64_t missed() const { return missed_; }
    // Drops the values and the message frames seen so far.
    void forget()
    {
        values_.clear();
        frames_.clear();
    }

private:
    void keep_frame(const sim::BusEntry& e);

    std::unique_ptr<sim::Segment> segment_;
    uint64_t next_ = 0;
    uint64_t missed_ = 0;
    int64_t checked_ = 0;
    int64_t unreadable_since_ = 0;  // the entry at next_ is being rewritten since then (0: it is not)
    int32_t question_ = -1;  // identifier of the last question, -1: none
    std::map<uint16_t, std::vector<BusValue>> values_;
    std::vector<BusFrame> frames_;
};

}  // namespace sim

#endif
