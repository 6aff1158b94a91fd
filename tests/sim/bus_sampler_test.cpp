// The active arbiter's answers sampled at their bus time: a value written
// after the answer was composed goes out with it, taken at the answer's
// start, and not at the cost of an end of cycle the bus thread must meet
// first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "sim/bus_port.h"
#include "sim/bus_sampler.h"
#include "sim/bus_segment.h"

namespace {

using sim::BusEntry;
using sim::Segment;

constexpr int64_t kUs = 1000;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr uint16_t kIdentifier = 0x2000;

sim::ProducedVar produced(uint8_t value)
{
    sim::ProducedVar v;
    v.identifier = kIdentifier;
    v.key = 1;
    v.length = sim::kRpDatHeader + 4;
    v.body[0] = 0x40;
    v.body[1] = 4;
    v.body[sim::kRpDatHeader] = value;
    return v;
}

uint8_t carried(Segment& segment, uint64_t position)
{
    BusEntry e;
    EXPECT_TRUE(segment.read(position, &e));
    return e.data[sim::kRpDatHeader];
}

TEST(ValueSampler, AValueWrittenSinceItsAnswerWasComposedIsTakenAtTheAnswersStart)
{
    std::unique_ptr<Segment> segment = Segment::open("");
    const int slot = segment->join(::getpid());
    ASSERT_GE(slot, 0);
    segment->write_table(slot, {produced(1)}, 0);
    sim::ValueSampler sampler(*segment);

    // An answer composed with value 1 that starts within the sampler's lead;
    // its end leaves time enough for any host.
    const int64_t now = sim::monotonic_ns();
    const int64_t start = now + sim::ValueSampler::kAheadNs - 10 * kUs;
    BusEntry answer;
    sim::compose_answer(produced(1), start, &answer);
    answer.kind = sim::EntryKind::frame;
    answer.source = static_cast<int16_t>(slot);
    answer.start_ns = start;
    answer.end_ns = start + 1000000 * kUs;
    sampler.composed(slot, 0, kIdentifier, segment->value_version(slot, 0), start);
    uint64_t position = 0;
    {
        Segment::Locked locked(*segment);
        position = locked.append({answer});
    }
    sampler.published(position, {answer});
    segment->write_value(slot, 0, produced(2));  // the host writes after the composition

    // An end of cycle due before the answer starts comes first: nothing is
    // sampled, and the bus thread is told to come back at that end.
    const int64_t cycle_end = now + 10 * kUs;
    EXPECT_EQ(sampler.sample(now, cycle_end), cycle_end);
    EXPECT_EQ(carried(*segment, position), 1);

    // Then the value is taken at the answer's start, not before it.
    EXPECT_EQ(sampler.sample(now, kNever), kNever);
    EXPECT_GE(sim::monotonic_ns(), start);
    EXPECT_EQ(carried(*segment, position), 2);
    segment->leave(slot);
}

}  // namespace
