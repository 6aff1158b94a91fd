// A short exchange between the shipped pair at 5 Mbit/s, the one segment
// suite the thread-sanitizer run takes: two stations, both arbiters, a few
// macrocycles, a takeover.
#include <gtest/gtest.h>

#include <vector>

#include "lib/FipCodeAccess.h"
#include "support/segment_stations.h"

namespace {

using fiptest::ba_active;
using fiptest::SegmentStations;
using fiptest::shipped_station;

constexpr int kPatienceMs = 60000;

TEST(SegmentSmoke, TwoStationsExchangeAndTheSecondArbiterTakesOver)
{
    SegmentStations net(2);
    for (unsigned i = 0; i < 2; ++i)
        ASSERT_EQ(net.start(i, shipped_station(i, "worldfip", "5M")), 0u);
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_EQ(net.start_ba(1), 0u);
    ASSERT_TRUE(net.cycles(1).wait_for(1, kPatienceMs));
    std::vector<uint8_t> value(126, 0);
    value[0] = 0x5C;
    ASSERT_EQ(varnex_write_var_by_id(net.session(0), 0x8426, value.data()), 0u);
    ASSERT_TRUE(net.cycles(1).wait_for(net.cycles(1).count() + 3, kPatienceMs));
    FIP_VARVALUE out;
    uint8_t prompt = 0, refreshed = 0;
    ASSERT_EQ(varnex_read_var_by_id(net.session(1), 0x8426, &out, &prompt, &refreshed), 0u);
    EXPECT_EQ(out.data[0], 0x5C);

    ASSERT_EQ(net.stop_ba(0), 0u);
    ASSERT_TRUE(net.wait_ba(1, ba_active, kPatienceMs));
    ASSERT_TRUE(net.cycles(0).wait_for(net.cycles(0).count() + 3, kPatienceMs));
}

}  // namespace
