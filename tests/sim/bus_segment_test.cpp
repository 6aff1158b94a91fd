// The shared-memory segment: slots held for a station's life and reclaimed
// from a station that died, the medium's ring and the rewrite of a sampled
// value, produced values read while their owner writes them, wake-ups, and
// the object gone with its last station.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/bus_port.h"
#include "sim/bus_segment.h"

namespace {

using sim::BusEntry;
using sim::Segment;

std::string fresh_name()
{
    static std::atomic<int> n{0};
    return "unit-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

bool object_exists(const std::string& name)
{
    const int fd = ::shm_open(Segment::object_name(name).c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A slot held by a thread of its own, as a bus port holds it.
class Holder {
public:
    explicit Holder(Segment& segment)
        : segment_(segment)
    {
        thread_ = std::thread([this] {
            slot_ = segment_.join(::getpid());
            joined_ = true;
            while (!leave_)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            segment_.leave(slot_);
        });
        while (!joined_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Holder()
    {
        leave_ = true;
        thread_.join();
    }
    int slot() const { return slot_; }

private:
    Segment& segment_;
    std::thread thread_;
    std::atomic<int> slot_{-1};
    std::atomic<bool> joined_{false};
    std::atomic<bool> leave_{false};
};

TEST(Segment, NamesAreCheckedAndPerUser)
{
    EXPECT_EQ(Segment::object_name("plant_1"), "/fip-segment-" + std::to_string(::getuid()) + "-plant_1");
    for (const char* bad : {"", "a/b", "..", ".", "a b", "x\n"})
        EXPECT_THROW(Segment::open(bad[0] ? bad : "a:b"), std::runtime_error) << bad;
    EXPECT_THROW(Segment::open(std::string(65, 'a')), std::runtime_error);
}

TEST(Segment, StationsOfOneNameShareTheMediumAndTheLastOneTakesItAway)
{
    const std::string name = fresh_name();
    auto a = Segment::open(name);
    auto b = Segment::open(name);
    {
        Holder ha(*a);
        Holder hb(*b);
        ASSERT_GE(ha.slot(), 0);
        ASSERT_GE(hb.slot(), 0);
        EXPECT_NE(ha.slot(), hb.slot());
        EXPECT_TRUE(b->alive(ha.slot()));
        EXPECT_TRUE(a->alive(hb.slot()));

        // One writes the medium, the other reads it.
        BusEntry e = sim::question_frame(sim::frame_control::kIdDat, 0x8426);
        e.start_ns = 100;
        e.end_ns = 166;
        e.source = static_cast<int16_t>(ha.slot());
        const uint64_t head = b->head();
        {
            Segment::Locked locked(*a);
            locked.append({e, e});
        }
        ASSERT_EQ(b->head(), head + 2);
        BusEntry got;
        ASSERT_TRUE(b->read(head + 1, &got));
        EXPECT_EQ(got.identifier(), 0x8426);
        EXPECT_EQ(got.end_ns, 166);
        EXPECT_EQ(got.source, ha.slot());
        EXPECT_FALSE(b->read(head + 2, &got));  // not written yet

        // A produced value as its owner published it.
        sim::ProducedVar v;
        v.identifier = 0x8426;
        v.key = 11;
        v.refreshed = true;
        v.written = true;
        v.fresh_until = 12345;
        v.length = 10;
        for (uint8_t i = 0; i < v.length; ++i)
            v.body[i] = static_cast<uint8_t>(0xA0 + i);
        a->write_table(ha.slot(), {v}, 3);
        sim::ProducedVar r;
        ASSERT_EQ(b->produced_count(ha.slot()), 1u);
        ASSERT_TRUE(b->read_value(ha.slot(), 0, &r));
        EXPECT_EQ(r.identifier, 0x8426);
        EXPECT_EQ(r.key, 11);
        EXPECT_TRUE(r.refreshed && r.written);
        EXPECT_EQ(r.fresh_until, 12345);
        EXPECT_EQ(std::vector<uint8_t>(r.body.begin(), r.body.begin() + 10),
                  std::vector<uint8_t>(v.body.begin(), v.body.begin() + 10));
        EXPECT_EQ(b->subscriber(ha.slot()), 3);

        // The arbiter role is one value of the segment.
        {
            Segment::Locked locked(*b);
            const uint32_t epoch = locked.claim(hb.slot(), 500);
            EXPECT_EQ(a->active(), hb.slot());
            EXPECT_EQ(a->epoch(), epoch);
            locked.announce(900);
            locked.announce(800);  // never backwards
        }
        EXPECT_EQ(a->busy_until(), 900);

        // Drops of answers, the whole segment's.
        EXPECT_TRUE(a->add_drop(0x8426, 2));
        EXPECT_TRUE(b->take_drop(0x8426));
        EXPECT_TRUE(b->take_drop(0x8426));
        EXPECT_FALSE(b->take_drop(0x8426));
        EXPECT_FALSE(b->take_drop(0x8427));
    }
    EXPECT_FALSE(object_exists(name));
}

TEST(Segment, TheSlotOfAStationThatDiedIsReclaimed)
{
    const std::string name = fresh_name();
    auto segment = Segment::open(name);
    Holder here(*segment);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Joins and dies without leaving, its slot still held.
        auto s = Segment::open(name);
        _exit(s->join(::getpid()) >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    int dead = -1;
    for (int i = 0; i < static_cast<int>(sim::seg::kSlots); ++i)
        if (i != here.slot() && segment->pid(i) == child)
            dead = i;
    ASSERT_GE(dead, 0);
    EXPECT_FALSE(segment->alive(dead));
    EXPECT_EQ(segment->pid(dead), 0);  // freed
    EXPECT_TRUE(segment->alive(here.slot()));
    Holder again(*segment);
    EXPECT_EQ(again.slot(), dead);  // the first free slot
}

// The clock the rewrite checks its deadline against; it also looks at the
// entry from a reader's side at that moment.
struct RewriteClock {
    static int64_t now()
    {
        BusEntry e;
        seen_incomplete = !segment->read(position, &e);
        return at;
    }
    static inline Segment* segment = nullptr;
    static inline uint64_t position = 0;
    static inline int64_t at = 0;
    static inline bool seen_incomplete = false;
};

TEST(Segment, AnEntryIsRewrittenOnlyBeforeItsDeadlineWithItsLengthWhileReadersSeeItIncomplete)
{
    auto segment = Segment::open("");
    BusEntry answer;
    answer.control = sim::frame_control::kRpDat;
    answer.length = 4;
    answer.data[0] = 1;
    answer.start_ns = 100;
    answer.end_ns = 200;
    const uint64_t position = segment->head();
    {
        Segment::Locked locked(*segment);
        locked.append({answer});
    }
    RewriteClock::segment = segment.get();
    RewriteClock::position = position;
    struct Case {
        int64_t now;
        uint16_t length;
        uint8_t first;
        bool rewritten;
    };
    const Case cases[] = {
        {150, 4, 2, true},   // before the end: the new bytes
        {199, 4, 3, true},
        {200, 4, 4, false},  // at the end readers may take it: left as it is
        {150, 5, 5, false},  // another length
    };
    uint8_t expected = 1;
    for (const Case& c : cases) {
        RewriteClock::at = c.now;
        RewriteClock::seen_incomplete = false;
        BusEntry fresh = answer;
        fresh.length = c.length;
        fresh.data[0] = c.first;
        EXPECT_EQ(segment->rewrite_data(position, fresh, answer.end_ns, &RewriteClock::now), c.rewritten) << c.now;
        EXPECT_EQ(RewriteClock::seen_incomplete, c.length == answer.length) << c.now;  // the clock is read then
        if (c.rewritten)
            expected = c.first;
        BusEntry got;
        ASSERT_TRUE(segment->read(position, &got));
        EXPECT_EQ(got.data[0], expected) << c.now;
        EXPECT_EQ(got.length, 4);
        EXPECT_EQ(got.end_ns, 200);
    }
    // Once the ring went past it, the position is another entry's.
    {
        Segment::Locked locked(*segment);
        locked.append(std::vector<BusEntry>(sim::seg::kRing, answer));
    }
    RewriteClock::at = 150;
    EXPECT_FALSE(segment->rewrite_data(position, answer, answer.end_ns, &RewriteClock::now));
    BusEntry got;
    ASSERT_TRUE(segment->read(position + sim::seg::kRing, &got));
    EXPECT_EQ(got.data[0], 1);
}

TEST(Segment, APublicationWakesOnlyTheStationsThatSleepPastItsFirstEntry)
{
    auto segment = Segment::open("");
    Holder early(*segment), late(*segment), awake(*segment);
    const uint64_t head = segment->head();
    ASSERT_TRUE(segment->going_to_sleep(early.slot(), 1000, head));
    ASSERT_TRUE(segment->going_to_sleep(late.slot(), 3000, head));
    const uint32_t early_word = segment->wake_word(early.slot());
    const uint32_t late_word = segment->wake_word(late.slot());
    const uint32_t awake_word = segment->wake_word(awake.slot());
    {
        Segment::Locked locked(*segment);
        locked.append({BusEntry{}});
    }
    segment->wake_sleeping_past(awake.slot(), 2000);
    EXPECT_EQ(segment->wake_word(early.slot()), early_word);  // it wakes before the entry ends anyway
    EXPECT_NE(segment->wake_word(late.slot()), late_word);
    EXPECT_EQ(segment->wake_word(awake.slot()), awake_word);  // the publisher itself
    // A thread that read the head before the publication does not go to sleep.
    EXPECT_FALSE(segment->going_to_sleep(early.slot(), 1000, head));
}

TEST(Segment, AWaitEndsAtItsDeadlineOrWhenTheSlotIsWoken)
{
    auto segment = Segment::open("");  // private
    Holder h(*segment);
    const int64_t start = sim::monotonic_ns();
    segment->wait(h.slot(), segment->wake_word(h.slot()), start + 2000000);
    EXPECT_GE(sim::monotonic_ns(), start + 2000000);

    const uint32_t seen = segment->wake_word(h.slot());
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        segment->wake(h.slot());
    });
    segment->wait(h.slot(), seen, INT64_MAX);
    waker.join();
}

}  // namespace
