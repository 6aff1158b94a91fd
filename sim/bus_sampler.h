// The values of the active arbiter's answers, sampled at their bus time.
// The arbiter composes its traffic ahead of the clock so that every
// station knows in time what comes; the answer to ID_DAT is composed then
// with the producer's value of that moment. The sampler keeps where each
// such answer went on the medium and, as its bus time comes, copies the
// producer's value into it again, so that a value the host writes before
// the answer starts goes out with that answer.
#ifndef SIM_BUS_SAMPLER_H
#define SIM_BUS_SAMPLER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/bus_frame.h"

namespace sim {

class Segment;

class ValueSampler {
public:
    // An answer is sampled when its start is at most this far ahead: the
    // bus thread's wake-ups come that early, so that one that comes a
    // little late still samples before the answer starts.
    static constexpr int64_t kAheadNs = 50000;
    // Answers waiting for their time, at most (the medium's ring holds no more).
    static constexpr size_t kMaxPending = 1024;

    explicit ValueSampler(Segment& segment);

    // The arbiter's run composes an answer from a produced variable: the
    // slot and index of its table, its version before the value was read,
    // the start of the answer.
    void composed(int slot, size_t index, uint16_t identifier, uint32_t version, int64_t at);
    // The run's entries went on the medium from position `first` on.
    void published(uint64_t first, const std::vector<BusEntry>& entries);
    // The run's entries were not published.
    void discard();
    // Samples every answer whose time has come and whose variable was
    // written since it was composed; returns when the next such answer is
    // due (INT64_MAX: none, until a producer's write wakes the bus thread).
    // An answer whose end has already come stays as it was composed.
    int64_t sample(int64_t now);

private:
    struct Composed {
        int slot;
        size_t index;
        uint16_t identifier;
        uint32_t version;
        int64_t at;
    };
    struct Pending {
        uint64_t position;
        Composed answer;
        uint16_t length;
        int64_t end_ns;
    };
    bool written_since(const Pending& p) const;
    void resample(const Pending& p);

    Segment& segment_;
    std::vector<Composed> composed_;
    std::deque<Pending> pending_;
};

}  // namespace sim

#endif
