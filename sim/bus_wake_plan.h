// When a station's bus thread takes the next entries of the medium. Each
// wake-up costs the host a context switch, so entries that end close
// together are taken together, at the end of the last of them (late, never
// early). Two kinds of entry bound that delay: the answer to 0x9003, which
// pulses the end-of-cycle line, and an answer the station's host waits for.
#ifndef SIM_BUS_WAKE_PLAN_H
#define SIM_BUS_WAKE_PLAN_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/bus_frame.h"
#include "sim/fipcode_image.h"

namespace sim {

// The identifiers of the consumed variables the station's host waits for:
// those whose reception raises an event, as the image says, and those the
// host has read since the image was installed (a host that polls a value
// wants it as soon as it is heard). Written under the chip's lock, read by
// the bus thread without it: a bit read while it changes only moves a
// wake-up.
class AwaitedIdentifiers {
public:
    // The image changed: these are awaited, no other.
    void set(const std::vector<uint16_t>& identifiers);
    void add(uint16_t identifier)
    {
        const uint64_t bit = uint64_t{1} << (identifier % 64);
        std::atomic<uint64_t>& word = words_[identifier / 64];
        if ((word.load(std::memory_order_relaxed) & bit) == 0)
            word.fetch_or(bit, std::memory_order_relaxed);
    }
    bool contains(uint16_t identifier) const
    {
        return (words_[identifier / 64].load(std::memory_order_relaxed) >> (identifier % 64) & 1) != 0;
    }

private:
    std::array<std::atomic<uint64_t>, 65536 / 64> words_{};
};

struct WakePlan {
    int64_t at;      // when to take them
    bool cycle_end;  // the last of them pulses the end-of-cycle line
};

// Entries that end this close after the first one due are taken with it.
constexpr int64_t kCoalesceNs = 500000;
// An awaited answer is taken at its own end: the entries after it wait for
// the next wake-up.
constexpr int64_t kAwaitedLateNs = 0;

// The wake-up for the entries from the cursor on, the first of which ends
// at first_end: read(k, &e) gives the k-th of them (false: no more), and
// question is the identifier of the question before the first (-1: none).
template <typename Read>
WakePlan plan_wake(int64_t first_end, int32_t question, const AwaitedIdentifiers& awaited, Read read)
{
    WakePlan wake{first_end, false};
    int64_t limit = first_end + kCoalesceNs;
    BusEntry e;
    for (size_t k = 0; read(k, &e) && e.end_ns <= limit; ++k) {
        if (e.kind == EntryKind::frame && e.control == frame_control::kRpDat && question >= 0) {
            if (question == image::kIdSynchro)
                return WakePlan{e.end_ns, true};
            if (awaited.contains(static_cast<uint16_t>(question)))
                limit = std::min(limit, e.end_ns + kAwaitedLateNs);
        }
        question = e.kind == EntryKind::frame && e.control == frame_control::kIdDat ? e.identifier() : -1;
        wake.at = std::max(wake.at, e.end_ns);
    }
    return wake;
}

}  // namespace sim

#endif
