/*
 * Replaces the whole set of awaited identifiers, one bit each: 0x9003 is bit 3 of word 576.
 */
#include "sim/bus_wake_plan.h"

namespace sim {

void AwaitedIdentifiers::set(const std::vector<uint16_t>& identifiers)
{
    std::array<uint64_t, 65536 / 64> words{};
    for (uint16_t id : identifiers)
        words[id / 64] |= uint64_t{1} << (id % 64);
    for (size_t i = 0; i < words.size(); ++i)
        words_[i].store(words[i], std::memory_order_relaxed);
}

}  // namespace sim
