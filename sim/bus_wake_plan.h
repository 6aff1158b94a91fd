// When a station's bus thread takes the next entries of the medium. Each
// wake-up costs the host a context switch, so entries that end close
// together are taken together, at the end of the last of them (late, never
// early). Two kinds of entry bound that delay: the answer to 0x9003, which
// pulses the end-of-cycle line, and an entry the station's host waits for.
#ifndef SIM_BUS_WAKE_PLAN_H
#define SIM_BUS_WAKE_PLAN_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "sim/bus_frame.h"
#include "sim/fipcode_image.h"

namespace sim {

// The identifiers whose answers the station's host waits for: those of
// consumed variables whose reception raises an event and of produced ones
// whose emission does, as the image says, and those of consumed variables
// the host has read since the image was installed (a host that polls a
// value wants it as soon as it is heard). Written under the chip's lock, read by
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
    bool exact;      // met on the clock: the end of cycle, or an entry the host waits for
};

// Entries that end this close after the first one due are taken with it: a
// burst of back-to-back frames nobody waits for costs one wake-up.
constexpr int64_t kCoalesceNs = 2000000;
// An awaited entry is taken at its own end, met on the clock as the end of
// cycle is: the entries after it wait for the next wake-up.
constexpr int64_t kAwaitedLateNs = 0;

// An entry whose taking the station's host waits for: an answer to an
// awaited identifier, a message frame with a reception block reserved for
// the station (slot), and the station's own message frame, its end and its
// request list (they raise its events).
inline bool awaited_entry(const BusEntry& e, int32_t question, int slot, const AwaitedIdentifiers& awaited)
{
    if (e.kind != EntryKind::frame)
        return false;
    const bool own = slot >= 0 && e.source == slot;
    switch (e.control) {
    case frame_control::kRpDat:
        return question >= 0 && awaited.contains(static_cast<uint16_t>(question));
    case frame_control::kRpMsg:
        return own || (slot >= 0 && slot < 64 && (e.receivers >> slot & 1) != 0);
    case frame_control::kRpFin:
    case frame_control::kRpRq:
        return own;
    default:
        return false;
    }
}

// The wake-up for the entries from the cursor on, the first of which ends
// at first_end: read(k, &e) gives the k-th of them (false: no more), and
// question is the identifier of the question before the first (-1: none).
template <typename Read>
WakePlan plan_wake(int64_t first_end, int32_t question, int slot, const AwaitedIdentifiers& awaited, Read read)
{
    WakePlan wake{first_end, false, false};
    // the ends are a peer's to write: the window's end saturates
    int64_t limit = first_end > std::numeric_limits<int64_t>::max() - kCoalesceNs ? std::numeric_limits<int64_t>::max()
                                                                                  : first_end + kCoalesceNs;
    BusEntry e;
    // An entry that ends before the first (out of order: a peer's) ends the
    // window too: planned on it, the wake-up would come before the first is
    // due, and the bus thread would spin until it is.
    for (size_t k = 0; read(k, &e) && e.end_ns <= limit && e.end_ns >= first_end; ++k) {
        if (e.kind == EntryKind::frame && e.control == frame_control::kRpDat && question == image::kIdSynchro)
            return WakePlan{e.end_ns, true, true};
        if (awaited_entry(e, question, slot, awaited)) {
            limit = std::min(limit, e.end_ns + kAwaitedLateNs);
            wake.exact = true;
        }
        question = e.kind == EntryKind::frame && e.control == frame_control::kIdDat ? e.identifier() : -1;
        wake.at = std::max(wake.at, e.end_ns);
    }
    return wake;
}

// The end of the next macrocycle, one period after the last one heard (the
// ends of the last two answers to 0x9003), when it lies ahead of now and
// within max_ns of it; INT64_MAX when those ends give none (too few, out of
// order, a period or a distance beyond max_ns: a peer's entries).
inline int64_t expected_cycle_end(int64_t previous, int64_t last, int64_t now, int64_t max_ns)
{
    constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    if (previous <= 0 || last <= previous || last - previous > max_ns || last > now + max_ns || last < now - max_ns)
        return kNone;
    const int64_t at = last + (last - previous);
    return at > now && at - now <= max_ns ? at : kNone;
}

}  // namespace sim

#endif
