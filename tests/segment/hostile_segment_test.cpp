// The shared segment as a hostile peer: a process of the same user maps the
// segment of two live stations and writes it (a forged lock word, end times
// far ahead, a shrunk object, an object of another owner at the name, the
// object removed or its magic zeroed before a restart, random bytes over each
// region of the layout). Whatever it writes, no process dies, every driver
// answers within a second and uses a small share of a processor, and once the
// segment is sound again the stations exchange values on one segment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/FipCodeAccess.h"
#include "sim/bus_segment.h"
#include "sim/bus_tap.h"
#include "support/segment_stations.h"

namespace {

using fiptest::ba_active;
using fiptest::monotonic_ns;
using fiptest::read_var;
using fiptest::SegmentStations;
using fiptest::shipped_station;
using fiptest::wait_until;

constexpr int kPatienceMs = 20000;
// A driver that spins on bad data takes a whole processor; a sound one a few percent.
constexpr double kMaxCpuShare = 0.5;

// The peer: maps the segment's object as any process of the user can, and writes it.
class Peer {
public:
    explicit Peer(const std::string& segment)
        : object_(sim::Segment::object_name(segment))
    {
        fd_ = ::shm_open(object_.c_str(), O_RDWR, 0);
        if (fd_ < 0)
            throw std::runtime_error("no segment object " + object_);
        struct stat st {};
        ::fstat(fd_, &st);
        size_ = static_cast<size_t>(st.st_size);
        base_ = static_cast<uint8_t*>(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
        if (base_ == MAP_FAILED || size_ < sizeof(sim::seg::Layout))
            throw std::runtime_error("segment object " + object_ + " not mapped");
    }
    ~Peer()
    {
        ::munmap(base_, size_);
        ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    sim::seg::Layout& layout() { return *reinterpret_cast<sim::seg::Layout*>(base_); }
    size_t offset(const void* field) const { return static_cast<const uint8_t*>(field) - base_; }
    void write(size_t offset, const std::vector<uint8_t>& bytes) { std::memcpy(base_ + offset, bytes.data(), bytes.size()); }
    // Shrinks the object; the peer no longer touches its mapping.
    void truncate(off_t size)
    {
        ASSERT_EQ(::ftruncate(fd_, size), 0);
        ::munmap(base_, size_);
        size_ = 0;
        base_ = nullptr;
    }

private:
    std::string object_;
    int fd_ = -1;
    size_t size_ = 0;
    uint8_t* base_ = nullptr;
};

// A byte range of the layout.
struct Range {
    size_t offset;
    size_t length;
};

// The fields of /proc/PID/stat from the third (the state) on; empty once the process is gone.
std::string stat_fields(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.rfind(')');  // the end of the command's name, which may hold anything
    return at == std::string::npos || at + 2 >= text.size() ? std::string() : text.substr(at + 2);
}

double cpu_seconds(pid_t pid)
{
    std::istringstream fields(stat_fields(pid));  // none for a station gone (restarted)
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool process_lives(pid_t pid)
{
    const std::string fields = stat_fields(pid);
    return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
}

class HostileSegment : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (unsigned i = 0; i < 2; ++i)
            ASSERT_EQ(net.start(i, station(i)), 0u);
        ASSERT_EQ(net.start_ba(0), 0u);
        ASSERT_EQ(net.start_ba(1), 0u);
        ASSERT_TRUE(net.cycles(1).wait_for(2, kPatienceMs));
        expect_exchange(1);
    }
    void TearDown() override
    {
        if (pending_.empty())
            return;
        // a driver froze: its calls end once it is gone
        for (size_t i = 0; i < net.size(); ++i)
            net.driver(i).kill_hard();
        for (std::future<bool>& f : pending_)
            f.wait();
    }

    static std::string station(unsigned i) { return shipped_station(i, "worldfip", "1M"); }

    // Each driver answers a command of /dev/fip and one of its control channel within a second.
    void expect_answering()
    {
        for (size_t i = 0; i < net.size(); ++i) {
            std::future<bool> answer = std::async(std::launch::async, [this, i] {
                FIP_MEDIUM m{};
                return varnex_get_medium(net.session(i), &m) == 0 && !net.sim(i).ok("bus").empty();
            });
            if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
                ADD_FAILURE() << "station " << i << " does not answer within a second";
                pending_.push_back(std::move(answer));
                return;
            }
            EXPECT_TRUE(answer.get()) << "station " << i;
        }
    }

    // Runs the attack, then: every driver lives, answers, and stays below the
    // processor share, during the attack and in the second after it.
    void survive(const std::function<void()>& attack)
    {
        std::vector<pid_t> pids;
        for (size_t i = 0; i < net.size(); ++i)
            pids.push_back(net.driver(i).pid());
        auto shares = [&](const std::function<void()>& during) {
            std::vector<double> before;
            for (pid_t p : pids)
                before.push_back(cpu_seconds(p));
            const int64_t start = monotonic_ns();
            during();
            const double wall = static_cast<double>(monotonic_ns() - start) / 1e9;
            for (size_t i = 0; i < pids.size(); ++i)
                EXPECT_LT((cpu_seconds(pids[i]) - before[i]) / wall, kMaxCpuShare) << "station " << i;
        };
        shares(attack);
        expect_answering();
        if (!pending_.empty())
            return;
        pids.clear();  // an attack may restart a station
        for (size_t i = 0; i < net.size(); ++i)
            pids.push_back(net.driver(i).pid());
        shares([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
        for (size_t i = 0; i < pids.size(); ++i)
            EXPECT_TRUE(process_lives(pids[i])) << "station " << i << " died";
        expect_answering();
    }

    bool on_the_segment(size_t i)
    {
        return net.sim(i).ok("bus").find("segment=" + net.segment() + " ") != std::string::npos;
    }

    // Both stations on one segment, one arbiter, each one's value reaching the other.
    void expect_exchange(uint8_t value)
    {
        if (!pending_.empty())
            return;
        ASSERT_TRUE(wait_until(kPatienceMs, [&] { return on_the_segment(0) && on_the_segment(1); }));
        // the arbiters a loss stopped start again (a running one just goes on)
        if (!ba_active(net.ba_status(0)) && !ba_active(net.ba_status(1))) {
            net.start_ba(0);
            net.start_ba(1);
        }
        ASSERT_TRUE(wait_until(kPatienceMs, [&] { return ba_active(net.ba_status(0)) || ba_active(net.ba_status(1)); }));
        std::vector<uint8_t> v(126, 0);
        v[0] = value;
        ASSERT_EQ(varnex_write_var_by_id(net.session(0), 0x8426, v.data()), 0u);
        ASSERT_EQ(varnex_write_var_by_id(net.session(1), 0x8427, v.data()), 0u);
        EXPECT_TRUE(wait_until(kPatienceMs, [&] {
            return read_var(net.session(1), 0x8426).first == value && read_var(net.session(0), 0x8427).first == value;
        })) << "the values do not cross";
        EXPECT_FALSE(ba_active(net.ba_status(0)) && ba_active(net.ba_status(1))) << "two active arbiters";
    }

    // Writes the bytes every period for the duration.
    template <typename Write> void repeat(int duration_ms, int period_ms, Write write)
    {
        const int64_t end = monotonic_ns() + int64_t(duration_ms) * 1000000;
        while (monotonic_ns() < end) {
            write();
            std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
        }
    }

    void restart(size_t i)
    {
        net.kill(i);
        net.driver(i).start();
        ASSERT_EQ(net.start(i, station(static_cast<unsigned>(i))), 0u);
    }

    std::vector<std::future<bool>> pending_;
    SegmentStations net{2};
};

TEST_F(HostileSegment, AWordWrittenWhereALockCouldBeFreezesNothing)
{
    // A holder that names no slot, written over the segment lock's word.
    survive([&] {
        Peer peer(net.segment());
        peer.write(peer.offset(&peer.layout().header.lock), {0x34, 0x12, 0x00, 0x00});
        std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    expect_exchange(2);
    // taken over as a forged holder's, not waited for: nobody left the segment
    EXPECT_EQ(net.counter(0, "segment_losses") + net.counter(1, "segment_losses"), 0u);
}

TEST_F(HostileSegment, EndTimesFarAheadAreSkippedNotWaitedFor)
{
    survive([&] {
        Peer peer(net.segment());
        sim::seg::Layout& l = peer.layout();
        repeat(1000, 5, [&] {
            const uint64_t head = l.header.head.load();
            l.ring[(head - 1) % sim::seg::kRing].end_ns.store(monotonic_ns() + 3600 * int64_t(1000000000));
        });
    });
    expect_exchange(2);
    EXPECT_GT(net.counter(0, "corrupt") + net.counter(1, "corrupt"), 0u);
}

TEST_F(HostileSegment, AShrunkObjectIsLeftWithoutABusError)
{
    sim::BusTap tap(net.segment());  // a listener in this process, as fipbus-tap
    survive([&] {
        Peer peer(net.segment());
        peer.truncate(4096);
        repeat(1000, 20, [&] { tap.poll(); });
    });
    EXPECT_TRUE(tap.lost());
    // the active arbiter stopped as one unplugged
    EXPECT_TRUE(net.events(0).wait_for(0x0402, kPatienceMs));
    // the stations leave it, the first to look again makes a sound one
    expect_exchange(2);
    EXPECT_GT(net.counter(0, "segment_losses"), 0u);
    EXPECT_GT(net.counter(1, "segment_losses"), 0u);
}

TEST_F(HostileSegment, AnObjectOfAnotherOwnerIsRefusedAndLeftAsItIs)
{
    const std::string object = sim::Segment::object_name(net.segment());
    for (size_t i = 0; i < 2; ++i)
        net.kill(i);
    ::shm_unlink(object.c_str());
    // Laid out as a segment, so that only its owner and mode tell it apart.
    const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    const bool other_owner = ::geteuid() == 0 && ::fchown(fd, 65534, 65534) == 0;
    ASSERT_EQ(::ftruncate(fd, sizeof(sim::seg::Layout)), 0);
    {
        auto* l = static_cast<sim::seg::Layout*>(
            ::mmap(nullptr, sizeof(sim::seg::Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ASSERT_NE(l, MAP_FAILED);
        l->header.magic = sim::seg::kMagic;
        l->header.version = sim::seg::kVersion;
        l->header.size = sizeof(sim::seg::Layout);
        l->header.active.store(-1);
        ::munmap(l, sizeof(sim::seg::Layout));
    }
    auto contents = [&] {
        std::vector<uint8_t> bytes(sizeof(sim::seg::Layout));
        EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        return bytes;
    };
    const std::vector<uint8_t> before = contents();

    for (size_t i = 0; i < 2; ++i) {
        net.driver(i).start();
        ASSERT_EQ(net.start(i, station(static_cast<unsigned>(i))), 0u);
    }
    survive([&] {
        net.start_ba(0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(net.driver(i).output().find(other_owner ? "belongs to user 65534" : "has mode 666"),
                  std::string::npos)
            << net.driver(i).output();
        EXPECT_NE(net.sim(i).ok("bus").find("segment=- slot=-1"), std::string::npos);  // off the bus
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_uid, other_owner ? 65534u : ::geteuid());
    EXPECT_TRUE(contents() == before) << "the other owner's object was written";
    ::close(fd);

    // Once the name is free, the stations make their own segment.
    ::shm_unlink(object.c_str());
    expect_exchange(2);
}

// The object at the name changes while the stations run, then one restarts.
struct Change {
    const char* name;
    void (*apply)(Peer& peer, const std::string& object);
};

// gtest prints a parameter in the test's listing and in a failure's message: the name, not its bytes.
void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

class HostileSegmentChange : public HostileSegment, public ::testing::WithParamInterface<Change> {
};

TEST_P(HostileSegmentChange, TheStationsMeetOnOneSegmentAfterARestart)
{
    survive([&] {
        {
            Peer peer(net.segment());
            GetParam().apply(peer, sim::Segment::object_name(net.segment()));
        }
        restart(1);
    });
    expect_exchange(2);
}

const Change kChanges[] = {
    {"Removed", [](Peer&, const std::string& object) { ::shm_unlink(object.c_str()); }},
    {"MagicZeroed", [](Peer& peer, const std::string&) { peer.layout().header.magic = 0; }},
};

INSTANTIATE_TEST_SUITE_P(Changes, HostileSegmentChange, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// Random bytes over one region of the layout, 256 at a time, every 2 ms for a second.
struct Region {
    const char* name;
    std::vector<Range> (*ranges)(Peer& peer);
};

void PrintTo(const Region& region, std::ostream* out) { *out << region.name; }

class HostileSegmentBytes : public HostileSegment, public ::testing::WithParamInterface<Region> {
};

TEST_P(HostileSegmentBytes, RandomBytesOverARegionStopNothing)
{
    survive([&] {
        Peer peer(net.segment());
        const std::vector<Range> ranges = GetParam().ranges(peer);
        std::mt19937 random(0x5e9);
        repeat(1000, 2, [&] {
            const Range& r = ranges[random() % ranges.size()];
            const size_t n = std::min<size_t>(256, r.length);
            std::vector<uint8_t> bytes(n);
            for (uint8_t& b : bytes)
                b = static_cast<uint8_t>(random());
            peer.write(r.offset + random() % (r.length - n + 1), bytes);
        });
    });
    expect_exchange(2);
}

// The live stations hold the first slots.
constexpr unsigned kLiveSlots = 2;

const Region kRegions[] = {
    {"Header",
     [](Peer&) { return std::vector<Range>{{0, sizeof(sim::seg::Header)}}; }},
    {"SlotTable",
     [](Peer& p) {
         std::vector<Range> out;
         for (unsigned i = 0; i < kLiveSlots + 1; ++i) {
             sim::seg::Slot& s = p.layout().slots[i];
             out.push_back({p.offset(&s), p.offset(&s.produced[0]) - p.offset(&s)});
             out.push_back({p.offset(&s.repeats), p.offset(&s) + sizeof s - p.offset(&s.repeats)});
         }
         return out;
     }},
    {"Ring",
     [](Peer& p) { return std::vector<Range>{{p.offset(&p.layout().ring[0]), sizeof p.layout().ring}}; }},
    {"ProducedValues",
     [](Peer& p) {
         std::vector<Range> out;
         for (unsigned i = 0; i < kLiveSlots; ++i)
             out.push_back({p.offset(&p.layout().slots[i].produced[0]), 8 * sizeof(sim::seg::Produced)});
         return out;
     }},
};

INSTANTIATE_TEST_SUITE_P(Regions, HostileSegmentBytes, ::testing::ValuesIn(kRegions),
                         [](const ::testing::TestParamInfo<Region>& info) { return std::string(info.param.name); });

}  // namespace
