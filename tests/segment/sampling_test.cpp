// When a produced value is taken for the bus: the active arbiter composes
// its traffic ahead of the clock, yet an answer carries the value its
// producer's host wrote up to the answer's start. Two generated stations at
// 31.25 kbit/s, where a question alone lasts 2 ms, so that the answer is on
// the medium well before it starts and the host's write fits in between.
// And when the consumer takes it: a value its host polls is not held back
// with the frames that follow it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus_frame.h"
#include "sim/bus_segment.h"
#include "support/segment_stations.h"

namespace {

using fiptest::SegmentStations;

constexpr uint16_t kVariable = 0x2000;  // produced by station 0, the arbiter; 0x2001 by station 1
constexpr unsigned kSlowSpeed = 0;
constexpr int kPatienceMs = 20000;
constexpr int kAttempts = 10;

// An answer of kVariable on the medium: its position and the entry.
struct Answer {
    uint64_t position = 0;
    sim::BusEntry entry;
};

// Reads the entry at position, again while the arbiter rewrites it.
bool read_entry(sim::Segment& segment, uint64_t position, sim::BusEntry* e)
{
    for (int i = 0; i < 100000; ++i)
        if (segment.read(position, e))
            return true;
    return false;
}

// Waits for the next answer of the identifier that is published but has not started.
bool next_answer_ahead(sim::Segment& segment, uint64_t* from, Answer* out, uint16_t identifier = kVariable)
{
    return fiptest::wait_until(kPatienceMs, [&] {
        const uint64_t head = segment.head();
        for (; *from + 1 < head; ++*from) {
            sim::BusEntry q, a;
            if (!read_entry(segment, *from, &q) || q.control != sim::frame_control::kIdDat ||
                q.identifier() != identifier || !read_entry(segment, *from + 1, &a) ||
                a.control != sim::frame_control::kRpDat)
                continue;
            if (a.start_ns <= fiptest::monotonic_ns())
                continue;
            out->position = *from + 1;
            out->entry = a;
            *from += 2;
            return true;
        }
        return false;
    });
}

uint32_t carried(const sim::BusEntry& answer)
{
    uint32_t v = 0;
    std::memcpy(&v, answer.data.data() + sim::kRpDatHeader, sizeof v);
    return v;
}

void start_stations(SegmentStations& net)
{
    for (size_t i = 0; i < 2; ++i) {
        const std::string file = fiptest::write_station_file(net.files(), "s" + std::to_string(i),
                                                             fiptest::network_station(i, 2, kSlowSpeed));
        ASSERT_EQ(net.start(i, file), 0u);
    }
    ASSERT_EQ(net.start_ba(0), 0u);
}

// A process stopped and let go again at the end of the scope.
class Stopped {
public:
    explicit Stopped(pid_t pid)
        : pid_(pid)
    {
        ::kill(pid_, SIGSTOP);
    }
    ~Stopped() { ::kill(pid_, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    pid_t pid_;
};

// Writes the producer's value just after its answer went on the medium,
// until a few writes end before their answer starts: each of these answers
// carries the value written, and the other station takes it. With
// arbiter_stopped, the arbiter's whole driver (station 0) is stopped from
// before the write until the answer has ended, so that its bus thread
// samples nothing.
void expect_sampled(SegmentStations& net, size_t producer = 0, bool arbiter_stopped = false)
{
    const uint16_t identifier = static_cast<uint16_t>(kVariable + producer);
    std::unique_ptr<sim::Segment> segment = sim::Segment::open(net.segment());
    uint64_t from = segment->head();

    int in_time = 0;
    std::vector<uint8_t> value(126, 0);
    for (uint32_t k = 1; k <= kAttempts && in_time < 3; ++k) {
        Answer answer;
        ASSERT_TRUE(next_answer_ahead(*segment, &from, &answer, identifier));
        ASSERT_NE(carried(answer.entry), k);  // composed before the write
        std::memcpy(value.data(), &k, sizeof k);
        std::optional<Stopped> stopped;
        if (arbiter_stopped)
            stopped.emplace(net.driver(0).pid());
        ASSERT_EQ(varnex_write_var_by_id(net.session(producer), identifier, value.data()), 0u);
        if (fiptest::monotonic_ns() >= answer.entry.start_ns)
            continue;  // the write ended after the answer started: the next one carries it
        ++in_time;
        ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return fiptest::monotonic_ns() > answer.entry.end_ns; }));
        sim::BusEntry heard;
        ASSERT_TRUE(read_entry(*segment, answer.position, &heard));
        stopped.reset();
        EXPECT_EQ(heard.start_ns, answer.entry.start_ns);
        EXPECT_EQ(heard.length, answer.entry.length);
        EXPECT_EQ(carried(heard), k) << "write " << k;
        // the consumer took what the frame carried
        ASSERT_TRUE(fiptest::wait_until(
            kPatienceMs, [&] { return fiptest::read_var(net.session(1 - producer), identifier).value == k; }));
    }
    EXPECT_GT(in_time, 0) << "no write ended before its answer started";
}

TEST(SegmentSampling, AValueWrittenBeforeItsAnswerStartsGoesOutWithThatAnswer)
{
    SegmentStations net(2);
    start_stations(net);
    expect_sampled(net);
}

// The object removed at its name: the stations leave it, meet on a new one,
// and the arbiter samples its answers there.
TEST(SegmentSampling, AfterTheStationsRejoinTheValuesAreSampledOnTheNewSegment)
{
    SegmentStations net(2);
    start_stations(net);
    ASSERT_TRUE(net.cycles(1).wait_for(2, kPatienceMs));
    ASSERT_EQ(::shm_unlink(sim::Segment::object_name(net.segment()).c_str()), 0);
    auto rejoined = [&](size_t i) {
        return net.counter(i, "segment_losses") > 0 &&
            net.sim(i).ok("bus").find("segment=" + net.segment() + " ") != std::string::npos;
    };
    ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return rejoined(0) && rejoined(1); }));
    ASSERT_EQ(net.start_ba(0), 0u);  // the loss stopped it
    expect_sampled(net);
}

// The producer's host write goes into its answer already on the medium
// itself, not through the arbiter's bus thread: with the arbiter's driver
// stopped, an answer of station 1's variable that starts after the write
// has returned carries the value written.
TEST(SegmentSampling, TheProducersWriteGoesIntoItsAnswerWithoutTheArbiter)
{
    SegmentStations net(2);
    start_stations(net);
    ASSERT_TRUE(net.cycles(1).wait_for(2, kPatienceMs));
    expect_sampled(net, 1, true);
}

// At 1 Mbit/s the answer of 0x2001 that follows the answer of 0x2000 is
// long (100 bytes, about 0.9 ms): a consumer that took the entries together
// would hand 0x2000 to its host only once 0x2001 ended. The consumer's host
// polls 0x2000, so its station takes each of its answers at the answer's
// end, and a read returns the value before the next answer has ended.
TEST(SegmentSampling, APolledValueReachesItsHostBeforeTheFramesAfterItEnd)
{
    constexpr unsigned kSpeed = 1;
    constexpr uint16_t kLong = 0x2001;  // produced by station 1
    SegmentStations net(2);
    for (size_t i = 0; i < 2; ++i) {
        fiptest::StationFile station = fiptest::network_station(i, 2, kSpeed);
        for (fiptest::VarSpec& v : station.variables)
            if (v.id == kLong)
                v.length = 100;
        ASSERT_EQ(net.start(i, fiptest::write_station_file(net.files(), "p" + std::to_string(i), station)), 0u);
    }
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_TRUE(net.cycles(1).wait_for(2, kPatienceMs));
    std::unique_ptr<sim::Segment> segment = sim::Segment::open(net.segment());

    // Each value's answer, and the end of the answer after it.
    auto answers_of = [&](uint32_t k, uint64_t from, int64_t* end, int64_t* next_end) {
        const uint64_t head = segment->head();
        for (uint64_t p = from; p + 3 < head; ++p) {
            sim::BusEntry q, a, q2, a2;
            if (read_entry(*segment, p, &q) && q.control == sim::frame_control::kIdDat &&
                q.identifier() == kVariable && read_entry(*segment, p + 1, &a) &&
                a.control == sim::frame_control::kRpDat && carried(a) == k && read_entry(*segment, p + 2, &q2) &&
                q2.identifier() == kLong && read_entry(*segment, p + 3, &a2) &&
                a2.control == sim::frame_control::kRpDat) {
                *end = a.end_ns;
                *next_end = a2.end_ns;
                return true;
            }
        }
        return false;
    };
    std::vector<uint8_t> value(126, 0);
    int before_next = 0;
    for (uint32_t k = 1; k <= 20 && before_next == 0; ++k) {
        const uint64_t from = segment->head();
        std::memcpy(value.data(), &k, sizeof k);
        ASSERT_EQ(varnex_write_var_by_id(net.session(0), kVariable, value.data()), 0u);
        int64_t seen_at = 0;
        ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] {
            // polled without a pause, as a host waiting for the value
            for (int i = 0; i < 1000; ++i) {
                if (fiptest::read_var(net.session(1), kVariable).value == k) {
                    seen_at = fiptest::monotonic_ns();
                    return true;
                }
            }
            return false;
        }));
        int64_t end = 0, next_end = 0;
        ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return answers_of(k, from, &end, &next_end); }));
        ASSERT_GT(seen_at, end);  // never before its frame ended
        if (seen_at < next_end)
            ++before_next;
    }
    EXPECT_GT(before_next, 0) << "every value reached the host only after the answer that followed it";
}

}  // namespace
