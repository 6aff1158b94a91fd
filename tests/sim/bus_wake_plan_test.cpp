// When a station's bus thread takes the entries ahead of it: entries that
// end close together are taken at the last one's end, except that an entry
// the station's host waits for, or the answer to 0x9003, is taken at its own end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/bus_frame.h"
#include "sim/bus_wake_plan.h"

namespace {

using sim::BusEntry;
using sim::WakePlan;

constexpr int64_t kUs = 1000;
constexpr uint16_t kAwaited = 0x2001;
constexpr uint16_t kOther = 0x2002;

BusEntry frame(uint8_t control, uint16_t length, int64_t end_us)
{
    BusEntry e;
    e.kind = sim::EntryKind::frame;
    e.control = control;
    e.length = length;
    e.start_ns = end_us * kUs - 10 * kUs;
    e.end_ns = end_us * kUs;
    return e;
}

BusEntry question(uint16_t identifier, int64_t end_us)
{
    BusEntry e = frame(sim::frame_control::kIdDat, 2, end_us);
    e.data[0] = static_cast<uint8_t>(identifier >> 8);
    e.data[1] = static_cast<uint8_t>(identifier);
    return e;
}

BusEntry answer(int64_t end_us)
{
    return frame(sim::frame_control::kRpDat, 4, end_us);
}

BusEntry silence(int64_t end_us)
{
    BusEntry e;
    e.kind = sim::EntryKind::no_answer;
    e.start_ns = end_us * kUs - 40 * kUs;
    e.end_ns = end_us * kUs;
    return e;
}

constexpr int kSlot = 3;
constexpr int64_t kWindowUs = sim::kCoalesceNs / kUs;

BusEntry message(uint8_t control, int16_t source, uint64_t receivers, int64_t end_us)
{
    BusEntry e = frame(control, control == sim::frame_control::kRpMsg ? 8 : 0, end_us);
    e.source = source;
    e.receivers = receivers;
    return e;
}

WakePlan plan(const std::vector<BusEntry>& entries, int32_t before = -1)
{
    sim::AwaitedIdentifiers awaited;
    awaited.set({kAwaited, 0x9003});
    return sim::plan_wake(entries.front().end_ns, before, kSlot, awaited, [&](size_t k, BusEntry* e) {
        if (k >= entries.size())
            return false;
        *e = entries[k];
        return true;
    });
}

TEST(BusWakePlan, EntriesAreTakenTogetherUntilAnAwaitedOneOrTheEndOfCycle)
{
    using namespace sim::frame_control;
    struct Case {
        std::string what;
        std::vector<BusEntry> entries;
        int32_t before;  // the question before the first entry
        int64_t at_us;
        bool cycle_end;
        bool exact;
    };
    const int64_t last = 100 + kWindowUs;  // the last end taken with an entry ending at 100 us
    const std::vector<Case> cases = {
        {"nothing awaited: the last one within the window of the first",
         {question(kOther, 100), answer(150), question(kOther, 200), answer(last), question(kOther, last + 1)}, -1,
         last, false, false},
        {"an awaited answer in the middle ends the batch",
         {question(kOther, 100), answer(150), question(kAwaited, 200), answer(250), question(kOther, 300),
          answer(350)},
         -1, 250, false, true},
        {"the first entry an awaited answer: at its own end", {answer(100), question(kOther, 150), answer(200)},
         kAwaited, 100, false, true},
        {"an answer to no question is not an awaited one", {silence(100), answer(150), question(kOther, 200)},
         kAwaited, 200, false, false},
        {"a silence after an awaited question ends no batch",
         {question(kAwaited, 100), silence(150), question(kOther, 200)}, -1, 200, false, false},
        {"the end of cycle at its own end",
         {question(kOther, 100), answer(150), question(0x9003, 200), answer(250), question(kOther, 300)}, -1, 250,
         true, true},
        {"an awaited answer before the end of cycle comes first",
         {question(kAwaited, 100), answer(150), question(0x9003, 200), answer(250)}, -1, 150, false, true},
        {"an awaited answer beyond the window does not shorten it",
         {question(kOther, 100), answer(150), question(kAwaited, last - 50), answer(last + 50)}, -1, last - 50,
         false, false},
        {"a message with a block reserved for the station",
         {question(kOther, 100), message(kRpMsg, 1, uint64_t{1} << kSlot, 150), message(kRpAck, kSlot, 0, 200)}, -1,
         150, false, true},
        {"a message for others, and their end of transaction",
         {message(kRpMsg, 1, 0b11, 100), message(kRpFin, 1, 0, 150), question(kOther, 200)}, -1, 200, false, false},
        {"an entry a peer put out of order ends the window",
         {question(kOther, 300), question(0x9003, 310), answer(200), question(kOther, 400)}, -1, 310, false, false},
        {"the end of the station's own transaction",
         {message(kRpAck, 1, 0, 100), message(kRpFin, kSlot, 0, 150), question(kOther, 200)}, -1, 150, false, true},
    };
    for (const Case& c : cases) {
        const WakePlan wake = plan(c.entries, c.before);
        EXPECT_EQ(wake.at, c.at_us * kUs) << c.what;
        EXPECT_EQ(wake.cycle_end, c.cycle_end) << c.what;
        // met on the clock when the batch ends at an end of cycle or an awaited entry
        EXPECT_EQ(wake.exact, c.exact) << c.what;
    }
    // Ends a peer wrote at the clock's limit: the window saturates.
    BusEntry far = answer(0);
    far.end_ns = INT64_MAX - 1;
    BusEntry farther = far;
    farther.end_ns = INT64_MAX;
    EXPECT_EQ(plan({far, farther}).at, INT64_MAX);
}

TEST(BusWakePlan, WhatTheHostReadsIsAwaitedUntilTheImageChanges)
{
    sim::AwaitedIdentifiers awaited;
    awaited.set({0x0000, 0xFFFF});
    awaited.add(0x2001);
    EXPECT_TRUE(awaited.contains(0x0000));
    EXPECT_TRUE(awaited.contains(0x2001));
    EXPECT_TRUE(awaited.contains(0xFFFF));
    EXPECT_FALSE(awaited.contains(0x2000));
    EXPECT_FALSE(awaited.contains(0x2041));
    awaited.set({0x2000});  // a new image: what was read before is forgotten
    EXPECT_TRUE(awaited.contains(0x2000));
    EXPECT_FALSE(awaited.contains(0x2001));
    EXPECT_FALSE(awaited.contains(0xFFFF));
}

// A station caught up sleeps until the end of cycle it expects; the ends it
// heard come from the medium, which any peer can write.
TEST(BusWakePlan, TheNextEndOfCycleIsExpectedOnePeriodAfterTheLastOnlyFromSoundTimes)
{
    constexpr int64_t kMax = 1000000000;  // 1 s
    constexpr int64_t kNone = INT64_MAX;
    constexpr int64_t kMin = INT64_MIN;
    struct Case {
        int64_t previous, last, now, expected;
    };
    const Case cases[] = {
        {1000, 6000, 7000, 11000},        // a 5 us period: one after the last
        {1000, 6000, 6000, 11000},
        {0, 6000, 7000, kNone},           // one end heard only
        {6000, 6000, 7000, kNone},        // not in order
        {7000, 6000, 6500, kNone},
        {-5000, 6000, 7000, kNone},
        {kMin, 6000, 7000, kNone},        // a peer's times: no overflow
        {1000, INT64_MAX, 7000, kNone},
        {1000, 6000, 20000, kNone},       // already past: a publication wakes it
        {1, 1 + kMax + 1, kMax, kNone},   // a period beyond the bound
        {1, 2, 3 + kMax, kNone},          // ends heard long ago
        {kMax, 2 * kMax, kMax, kNone},    // expected too far ahead
    };
    for (const Case& c : cases)
        EXPECT_EQ(sim::expected_cycle_end(c.previous, c.last, c.now, kMax), c.expected)
            << c.previous << " " << c.last << " " << c.now;
}

}  // namespace
