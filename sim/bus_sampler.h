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
struct ProducedVar;

// The producer's side of the same: a host write goes at once into the
// answers of its variable that the arbiter has put on the medium and that
// have not started, so that it does not wait for the arbiter's bus thread
// to wake. Looks from the ring's head back, up to the first entry that has
// started and at most kOwnAnswersLooked entries (the medium is a peer's to
// write: a forged entry of this slot only gets this station's own value).
// How many answers took the value.
constexpr size_t kOwnAnswersLooked = 256;
unsigned sample_own_answers(Segment& segment, int slot, const ProducedVar& var, int64_t now);

class ValueSampler {
public:
    // The bus thread wakes this far ahead of an answer to sample, so that
    // a wake-up that comes a little late still comes before the answer
    // starts; it then waits on the clock for the start itself.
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
    // Samples every answer that starts within kAheadNs and whose variable
    // was written since it was composed, each at its start (waited for on
    // the clock), but waits for none past not_after (an end of cycle the bus
    // thread must meet first: those are sampled at the next call); returns
    // when the next such answer is due (INT64_MAX: none, until a producer's
    // write wakes the bus thread). An answer whose end has already come
    // stays as it was composed.
    int64_t sample(int64_t now, int64_t not_after);
    // The bus thread takes an end of cycle: the answers that start within
    // kAheadNs after it would wait for the thread to come back from the
    // end of cycle's work (the line, the driver's handler, the station's
    // lock), and may end before it does. Each of them whose variable was
    // written is sampled now, ahead of its start, and again at its start
    // (by sample) if it is written once more.
    void sample_after_cycle_end(int64_t now, int64_t cycle_end);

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
    void resample(Pending& p);

    Segment& segment_;
    std::vector<Composed> composed_;
    std::deque<Pending> pending_;
};

}  // namespace sim

#endif
