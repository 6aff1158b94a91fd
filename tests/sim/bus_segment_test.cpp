// The shared-memory segment: slots held for a station's life and reclaimed
// from a station that died, the medium's ring and the rewrite of a sampled
// value, produced values read while their owner writes them, wake-ups, the
// object gone with its last station, and a listener that meets entries a
// peer damaged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/bus_port.h"
#include "sim/bus_segment.h"
#include "sim/bus_tap.h"

namespace {

using sim::BusEntry;
using sim::Segment;

// The process id keeps test processes running at the same time apart, and the counter keeps the
// calls within one process apart: pid 4242 gets unit-4242-0, then unit-4242-1.
std::string fresh_name()
{
    static std::atomic<int> n{0};
    return "unit-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Opens without O_CREAT, so the check cannot itself create the object. Every failure of shm_open
// counts as absence, not just a missing name.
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
    // Returns only once join() has answered, so slot() is final for whoever holds the object. The
    // segment is kept by reference and must outlive the holder.
    explicit Holder(Segment& segment)
        : segment_(segment)
    {
        // Started in the body rather than the initializer list: thread_ is declared before the
        // atomics, so a thread started there could touch them before they are constructed.
        thread_ = std::thread([this] {
            slot_ = segment_.join(::getpid());
            // Set after slot_, so a constructor that sees joined_ true also sees the slot number.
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
        // Must come before the join, since the thread loops until it sees the flag. The slot is
        // then left by the same thread that joined it.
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
    // All 65 characters are plain letters, so only the length can cause the throw.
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
        // Taken before the append, so the two entries land at head and head + 1. From a head of 0,
        // entries 0 and 1 become readable and 2 is refused.
        const uint64_t head = b->head();
        {
            // The lock lasts for this inner block only and is released before b reads the ring.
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
        // The last argument is what subscriber() gives back below through the other Segment
        // object.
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
            // claim() and announce() belong to the lock object. The readers of a are called while
            // b holds the lock in this same thread, so they must not block on it.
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
    // Both Segment objects are still in scope here; only the holders have gone. The name thus
    // disappears when the last slot is left, not when the last Segment is destroyed.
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
        // _exit runs no destructors, so neither the child's segment nor its copy of the holder,
        // whose thread does not exist after fork, gets to clean up. The exit code carries the
        // result of join().
        _exit(s->join(::getpid()) >= 0 ? 0 : 1);
    }
    int status = 0;
    // Reaping comes first because an unreaped child still occupies its process id.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    int dead = -1;
    // The dead station's pid stays in its slot until something notices the death, so the search
    // has to run before alive(): that call is what turns pid(dead) from the child's id to 0.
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

// Only the owner writes its slot's sleep; a publisher only compares it.
TEST(Segment, ASleepAPeerWroteIsCountedAndWakesNoStationEarly)
{
    auto segment = Segment::open("");
    Holder sleeper(*segment);
    std::atomic<int64_t>& asleep = static_cast<sim::seg::Layout*>(segment->image())->slots[sleeper.slot()].asleep_until;
    const uint64_t head = segment->head();
    ASSERT_TRUE(segment->going_to_sleep(sleeper.slot(), 5000, head));
    ASSERT_TRUE(segment->going_to_sleep(sleeper.slot(), 6000, head));
    EXPECT_EQ(segment->corrupt(), 0u);

    asleep.store(std::numeric_limits<int64_t>::min());  // a peer's write
    const uint32_t word = segment->wake_word(sleeper.slot());
    segment->wake_sleeping_past(-1, 0);
    EXPECT_EQ(segment->wake_word(sleeper.slot()), word);
    ASSERT_TRUE(segment->going_to_sleep(sleeper.slot(), 7000, head));
    EXPECT_EQ(segment->corrupt(), 1u);
    EXPECT_EQ(asleep.load(), 7000);
    EXPECT_FALSE(segment->going_to_sleep(-1, 7000, head + 1));  // no slot: nothing written
    EXPECT_EQ(segment->value_version(static_cast<int>(sim::seg::kSlots), 0), 0u);
}

// A listener makes no segment: a name that no station's segment has is
// refused, and leaves nothing behind.
TEST(Segment, TheTapRefusesASegmentNoStationMade)
{
    const std::string name = fresh_name();
    try {
        sim::BusTap tap(name);
        ADD_FAILURE() << "a tap on a segment that does not exist";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("does not exist: no station is on it"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(object_exists(name));
}

// A listener on the medium waits for an entry being rewritten, for a while,
// and for nothing a peer damaged or moved far ahead.
TEST(Segment, TheTapSkipsDamagedAndFarEntriesAndWaitsForARewriteOnlySoLong)
{
    const std::string name = fresh_name();
    auto segment = Segment::open(name);
    sim::BusTap tap(name);
    sim::seg::Layout& layout = *static_cast<sim::seg::Layout*>(segment->image());
    // A question and its one-byte answer, long past; returns the answer's position.
    auto publish = [&](uint16_t identifier, uint8_t value) {
        BusEntry question = sim::question_frame(sim::frame_control::kIdDat, identifier);
        BusEntry answer;
        answer.control = sim::frame_control::kRpDat;
        answer.length = sim::kRpDatHeader + 1;
        answer.data[1] = 1;
        answer.data[2] = value;
        question.start_ns = question.end_ns = answer.start_ns = answer.end_ns = 100;
        const uint64_t position = segment->head() + 1;
        Segment::Locked locked(*segment);
        locked.append({question, answer});
        return position;
    };
    auto heard = [&](uint16_t identifier) {
        const auto& values = tap.values(identifier);
        return values.empty() ? -1 : values.back().value.at(0);
    };

    const uint64_t damaged = publish(0x10, 1);
    layout.ring[damaged % sim::seg::kRing].shape.store(uint32_t{0xFFFF} << 16);  // past the frame's room
    const uint64_t far = publish(0x11, 2);
    layout.ring[far % sim::seg::kRing].end_ns.store(sim::monotonic_ns() + int64_t{3600} * 1000000000);
    publish(0x12, 3);
    tap.poll();
    EXPECT_EQ(heard(0x10), -1);
    EXPECT_EQ(heard(0x11), -1);
    EXPECT_EQ(heard(0x12), 3);
    EXPECT_EQ(tap.missed(), 2u);

    // Cleared as the arbiter does while it samples a value into it.
    const uint64_t rewritten = publish(0x13, 4);
    std::atomic<uint64_t>& seq = layout.ring[rewritten % sim::seg::kRing].seq;
    seq.store(0);
    EXPECT_TRUE(segment->rewriting(rewritten));
    EXPECT_FALSE(segment->rewriting(damaged));
    tap.poll();
    EXPECT_EQ(heard(0x13), -1);
    seq.store(rewritten + 1);
    tap.poll();
    EXPECT_EQ(heard(0x13), 4);
    EXPECT_EQ(tap.missed(), 2u);

    // Left cleared (its writer died): skipped once the bound has passed.
    const uint64_t abandoned = publish(0x14, 5);
    layout.ring[abandoned % sim::seg::kRing].seq.store(0);
    publish(0x15, 6);
    tap.poll();
    EXPECT_EQ(heard(0x15), -1);
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * sim::BusPort::kRewriteGiveUpNs));
    tap.poll();
    EXPECT_EQ(heard(0x14), -1);
    EXPECT_EQ(heard(0x15), 6);
    EXPECT_EQ(tap.missed(), 3u);
    ::shm_unlink(Segment::object_name(name).c_str());
}

// The segment lock's word as a peer leaves it: naming a live station that
// never lets go, a station that died holding it, a slot nobody holds.
TEST(Segment, TheLockIsTakenFromADeadOrForgedHolderAndGivenUpOnALiveOne)
{
    const std::string name = fresh_name();
    auto segment = Segment::open(name);
    auto other = Segment::open(name);
    Holder here(*segment);
    Holder there(*other);
    std::atomic<uint32_t>& word = static_cast<sim::seg::Layout*>(segment->image())->header.lock;

    word.store(0x1234);  // no slot
    {
        Segment::Locked locked(*segment);
        EXPECT_TRUE(locked.held());
    }
    EXPECT_EQ(word.load(), 0u);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Joins, takes the lock and dies holding it.
        auto s = Segment::open(name);
        if (s->join(::getpid()) < 0)
            _exit(1);
        new Segment::Locked(*s);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_NE(word.load(), 0u);
    {
        Segment::Locked locked(*segment);
        EXPECT_TRUE(locked.held());
    }

    word.store(static_cast<uint32_t>(there.slot()) + 1);  // a live station that never unlocks
    {
        Segment::Locked locked(*segment);
        EXPECT_FALSE(locked.held());
    }
    EXPECT_TRUE(segment->lost());
    EXPECT_NE(segment->lost_reason().find("held beyond the bound"), std::string::npos);
    {
        Segment::Locked again(*segment);  // lost: not waited for again
        EXPECT_FALSE(again.held());
    }
    word.store(0);
    ::shm_unlink(Segment::object_name(name).c_str());  // a lost segment is not removed by its stations
}

TEST(Segment, ADamagedSegmentIsNotReplacedWhileAStationHoldsIt)
{
    const std::string name = fresh_name();
    auto segment = Segment::open(name);
    {
        Holder here(*segment);
        static_cast<sim::seg::Layout*>(segment->image())->header.magic = 0;
        EXPECT_THROW(Segment::open(name), sim::SegmentRefused);
        EXPECT_TRUE(object_exists(name));
        EXPECT_FALSE(segment->check(here.slot()));
    }
    // once nobody holds it, a station replaces it with a sound one
    auto fresh = Segment::open(name);
    EXPECT_TRUE(fresh->check(-1));
    ::shm_unlink(Segment::object_name(name).c_str());
}

TEST(Segment, AWaitEndsAtItsDeadlineOrWhenTheSlotIsWoken)
{
    auto segment = Segment::open("");  // private
    Holder h(*segment);
    const int64_t start = sim::monotonic_ns();
    // Nobody wakes the slot here, so only the deadline, 2 ms after start, may end the wait.
    segment->wait(h.slot(), segment->wake_word(h.slot()), start + 2000000);
    EXPECT_GE(sim::monotonic_ns(), start + 2000000);

    // Sampled before the waker exists, so a wake that lands before wait() is entered still shows
    // as a change from this value. With INT64_MAX as the deadline, a lost wake would hang the
    // test.
    const uint32_t seen = segment->wake_word(h.slot());
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        segment->wake(h.slot());
    });
    segment->wait(h.slot(), seen, INT64_MAX);
    waker.join();
}

}  // namespace
