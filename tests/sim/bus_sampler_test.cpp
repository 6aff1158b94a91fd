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

// A private segment with one station producing kIdentifier, and the
// sampler of its arbiter.
class ValueSampler : public ::testing::Test {
protected:
    void SetUp() override
    {
        slot_ = segment_->join(::getpid());
        ASSERT_GE(slot_, 0);
        segment_->write_table(slot_, {produced(1)}, 0);
    }
    void TearDown() override { segment_->leave(slot_); }

    // Answers composed with value 1 that start at these times, published
    // as the arbiter publishes them; their ends leave time enough for any
    // host. The position of the first.
    uint64_t publish(const std::vector<int64_t>& starts)
    {
        std::vector<BusEntry> answers;
        const uint32_t version = segment_->value_version(slot_, 0);
        for (int64_t start : starts) {
            BusEntry a;
            sim::compose_answer(produced(1), start, &a);
            a.kind = sim::EntryKind::frame;
            a.source = static_cast<int16_t>(slot_);
            a.start_ns = start;
            a.end_ns = start + 1000000 * kUs;
            answers.push_back(a);
            sampler_.composed(slot_, 0, kIdentifier, version, start);
        }
        uint64_t first = 0;
        {
            Segment::Locked locked(*segment_);
            first = locked.append(answers);
        }
        sampler_.published(first, answers);
        return first;
    }
    void write(uint8_t value) { segment_->write_value(slot_, 0, produced(value)); }
    uint8_t carried(uint64_t position)
    {
        BusEntry e;
        EXPECT_TRUE(segment_->read(position, &e));
        return e.data[sim::kRpDatHeader];
    }

    std::unique_ptr<Segment> segment_ = Segment::open("");
    int slot_ = -1;
    sim::ValueSampler sampler_{*segment_};
};

TEST_F(ValueSampler, AValueWrittenSinceItsAnswerWasComposedIsTakenAtTheAnswersStart)
{
    // An answer that starts within the sampler's lead, written after its composition.
    const int64_t now = sim::monotonic_ns();
    const int64_t start = now + sim::ValueSampler::kAheadNs - 10 * kUs;
    const uint64_t position = publish({start});
    write(2);

    // An end of cycle due before the answer starts comes first: nothing is
    // sampled, and the bus thread is told to come back at that end.
    const int64_t cycle_end = now + 10 * kUs;
    EXPECT_EQ(sampler_.sample(now, cycle_end), cycle_end);
    EXPECT_EQ(carried(position), 1);

    // Then the value is taken at the answer's start, not before it.
    EXPECT_EQ(sampler_.sample(now, kNever), kNever);
    EXPECT_GE(sim::monotonic_ns(), start);
    EXPECT_EQ(carried(position), 2);
}

// A bus thread that takes an end of cycle comes back from its work (the
// line, the driver's handler, the station's lock) only after the answers
// right behind it may have ended: those written since they were composed
// are sampled as the end of cycle is taken, ahead of their start; a later
// write still goes out with them, at their start; answers further on wait
// for their own time.
TEST_F(ValueSampler, TheAnswersRightAfterAnEndOfCycleAreSampledWhenItIsTaken)
{
    const int64_t cycle_end = sim::monotonic_ns();
    const int64_t right_after = cycle_end + 20 * kUs;
    const uint64_t first = publish({right_after, cycle_end + sim::ValueSampler::kAheadNs + 1000 * kUs});
    write(2);

    sampler_.sample_after_cycle_end(sim::monotonic_ns(), cycle_end);
    EXPECT_EQ(carried(first), 2);
    EXPECT_EQ(carried(first + 1), 1);

    write(3);
    sampler_.sample(sim::monotonic_ns(), kNever);
    EXPECT_GE(sim::monotonic_ns(), right_after);
    EXPECT_EQ(carried(first), 3);
    EXPECT_EQ(carried(first + 1), 1);
}

// The producer's own write goes into its answers on the medium that have
// not started: only an answer of its slot, after a question of the
// variable (the question may have started), and none beyond the first
// entry that has started.
TEST_F(ValueSampler, TheProducersWriteTakesOnlyItsOwnAnswersNotStarted)
{
    const int64_t now = sim::monotonic_ns();
    const int64_t past = now - 1000 * kUs;
    const int64_t ahead = now + 1000000 * kUs;
    auto question = [](uint16_t identifier, int64_t start) {
        BusEntry q = sim::question_frame(sim::frame_control::kIdDat, identifier);
        q.start_ns = q.end_ns = start;
        return q;
    };
    auto answer = [&](int source, int64_t start) {
        BusEntry a;
        sim::compose_answer(produced(1), start, &a);
        a.kind = sim::EntryKind::frame;
        a.source = static_cast<int16_t>(source);
        a.start_ns = start;
        a.end_ns = ahead;
        return a;
    };
    const std::vector<BusEntry> medium = {
        question(kIdentifier, ahead), answer(slot_, ahead),       // before a started one (a peer's order): left
        question(kIdentifier, past), answer(slot_, past),         // started: left, and the look ends there
        question(kIdentifier, past), answer(slot_, ahead),        // taken
        question(kIdentifier + 1, ahead), answer(slot_, ahead),   // another variable's question
        question(kIdentifier, ahead), answer(slot_ + 1, ahead),   // another station's answer
    };
    uint64_t first = 0;
    {
        Segment::Locked locked(*segment_);
        first = locked.append(medium);
    }
    EXPECT_EQ(sim::sample_own_answers(*segment_, slot_, produced(2), sim::monotonic_ns()), 1u);
    for (uint64_t k : {1, 3, 7, 9})
        EXPECT_EQ(carried(first + k), 1) << "answer " << k;
    EXPECT_EQ(carried(first + 5), 2);
}

}  // namespace
