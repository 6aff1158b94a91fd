// Bus-arbitrator elections between the shipped stations at 1 Mbit/s, both
// able to arbitrate: the lower priority becomes the active arbiter, the
// other watches; when the active one stops or its driver dies, the other
// takes over after its election time of silence; never two active at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/FipCodeAccess.h"
#include "support/segment_stations.h"

namespace {

using fiptest::ba_active;
using fiptest::SegmentStations;
using fiptest::shipped_station;

constexpr int kPatienceMs = 20000;
constexpr uint16_t kIdle = 0x0007;

// The segment's active arbiter as the stations' control channels see it.
std::string active_slot(SegmentStations& net, size_t i)
{
    const std::string info = net.sim(i).ok("bus");
    const size_t at = info.find("active=");
    return info.substr(at, info.find(' ', at) - at);
}

class Elections : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (unsigned i = 0; i < 2; ++i)
            ASSERT_EQ(net.start(i, shipped_station(i, "worldfip", "1M")), 0u);
    }
    // Samples both stations' BA_Status n times: exactly one is active each time.
    void expect_one_active(size_t n, size_t active)
    {
        for (size_t k = 0; k < n; ++k) {
            const uint16_t a = net.ba_status(active);
            const uint16_t b = net.ba_status(1 - active);
            EXPECT_TRUE(ba_active(a)) << k << ": " << std::hex << a;
            EXPECT_FALSE(ba_active(b)) << k << ": " << std::hex << b;
        }
    }

    SegmentStations net{2};
};

TEST_F(Elections, TheLowerPriorityIsActiveAndTheOtherTakesOverWhenItStops)
{
    // Started together, station 1 a little earlier: station 0's shorter election time wins.
    ASSERT_EQ(net.start_ba(1), 0u);
    ASSERT_EQ(net.start_ba(0), 0u);
    EXPECT_EQ(net.ba_status(1), 0x0003);  // starting
    ASSERT_TRUE(net.wait_ba(0, ba_active, kPatienceMs));
    ASSERT_TRUE(net.wait_ba(
        1, [](uint16_t s) { return s == kIdle; }, kPatienceMs));
    ASSERT_TRUE(net.cycles(1).wait_for(3, kPatienceMs));
    expect_one_active(100, 0);
    EXPECT_TRUE(net.events(0).wait_for(0x0400, kPatienceMs));
    EXPECT_TRUE(net.events(1).wait_for(0x0408, kPatienceMs));
    EXPECT_EQ(active_slot(net, 0), active_slot(net, 1));

    // The active one stops: the other takes over, the macrocycles go on.
    ASSERT_EQ(net.stop_ba(0), 0u);
    EXPECT_EQ(net.ba_status(0), 0);
    ASSERT_TRUE(net.wait_ba(1, ba_active, kPatienceMs));
    const size_t seen = net.cycles(0).count();
    ASSERT_TRUE(net.cycles(0).wait_for(seen + 3, kPatienceMs));
    expect_one_active(50, 1);
    EXPECT_TRUE(net.events(0).wait_for(0x0404, kPatienceMs));
    EXPECT_TRUE(net.events(1).wait_for(0x0400, kPatienceMs));

    // Started again, the first station finds an active arbiter and watches.
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_TRUE(net.wait_ba(
        0, [](uint16_t s) { return s == kIdle; }, kPatienceMs));
    ASSERT_TRUE(net.cycles(0).wait_for(net.cycles(0).count() + 5, kPatienceMs));
    expect_one_active(100, 1);
}

TEST_F(Elections, TheOtherTakesOverWhenTheActiveOnesDriverDiesAndARestartedStationJoinsAgain)
{
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_EQ(net.start_ba(1), 0u);
    ASSERT_TRUE(net.wait_ba(0, ba_active, kPatienceMs));
    std::vector<uint8_t> value(126, 0);
    value[0] = 0x42;
    ASSERT_EQ(varnex_write_var_by_id(net.session(1), 0x8427, value.data()), 0u);
    ASSERT_TRUE(net.cycles(1).wait_for(3, kPatienceMs));

    // Killed in the middle of its macrocycles.
    net.kill(0);
    ASSERT_TRUE(net.wait_ba(1, ba_active, kPatienceMs));
    const size_t seen = net.cycles(1).count();
    ASSERT_TRUE(net.cycles(1).wait_for(seen + 5, kPatienceMs));
    EXPECT_TRUE(net.events(1).wait_for(0x0400, kPatienceMs));

    // Restarted on the same board, the station joins the running segment.
    net.driver(0).start();
    const size_t before = net.cycles(0).count();
    ASSERT_EQ(net.start(0, shipped_station(0, "worldfip", "1M")), 0u);
    ASSERT_TRUE(net.cycles(0).wait_for(before + 3, kPatienceMs));
    FIP_VARVALUE out;
    uint8_t prompt = 0, refreshed = 0;
    ASSERT_EQ(varnex_read_var_by_id(net.session(0), 0x8427, &out, &prompt, &refreshed), 0u);
    EXPECT_EQ(out.data[0], 0x42);
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_TRUE(net.wait_ba(
        0, [](uint16_t s) { return s == kIdle; }, kPatienceMs));
    expect_one_active(50, 1);
}

}  // namespace
