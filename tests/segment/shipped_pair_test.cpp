// The shipped station pair on one segment, at each of the four speeds: two
// drivers, each station initialised and started through the library, the
// bus arbitrator of station 0 running macrocycle program 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/segment_stations.h"

namespace {

using fiptest::SegmentStations;
using fiptest::shipped_station;

constexpr uint32_t kNeverReceived = 0x60000000;

struct Speed {
    const char* tag;
    double cycle_ms;  // macrocycle program 1
    size_t cycles;    // how many to watch
};

class ShippedPair : public ::testing::TestWithParam<Speed> {};

std::vector<uint8_t> value_of(uint32_t n)
{
    std::vector<uint8_t> v(126, 0);
    std::memcpy(v.data(), &n, sizeof n);
    return v;
}

TEST_P(ShippedPair, ExchangeTheirVariablesAtTheProgramsPeriod)
{
    const Speed& speed = GetParam();
    SegmentStations net(2);
    for (size_t i = 0; i < 2; ++i)
        ASSERT_EQ(net.start(i, shipped_station(static_cast<unsigned>(i), "worldfip", speed.tag)), 0u);

    // Nothing produced yet: the consumers have never received a value.
    FIP_VARVALUE out;
    uint8_t prompt = 0, refreshed = 0;
    EXPECT_EQ(varnex_read_var_by_id(net.session(1), 0x8426, &out, &prompt, &refreshed), kNeverReceived);
    EXPECT_EQ(varnex_read_var_by_id(net.session(0), 0x8427, &out, &prompt, &refreshed), kNeverReceived);

    ASSERT_EQ(varnex_write_var_by_id(net.session(0), 0x8426, value_of(0x11223344).data()), 0u);
    ASSERT_EQ(varnex_write_var_by_id(net.session(1), 0x8427, value_of(0x55667788).data()), 0u);
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_EQ(net.start_ba(1), 0u);

    const int timeout = 20000 + static_cast<int>(speed.cycle_ms * speed.cycles * 4);
    ASSERT_TRUE(net.cycles(0).wait_for(1, timeout));
    ASSERT_TRUE(net.cycles(1).wait_for(1, timeout));
    // Written again within the refreshment period: the next productions are refreshed.
    ASSERT_EQ(varnex_write_var_by_id(net.session(0), 0x8426, value_of(0x11223344).data()), 0u);
    ASSERT_EQ(varnex_write_var_by_id(net.session(1), 0x8427, value_of(0x55667788).data()), 0u);
    const size_t seen = net.cycles(1).count();
    ASSERT_TRUE(net.cycles(1).wait_for(seen + 2, timeout));

    ASSERT_EQ(varnex_read_var_by_id(net.session(1), 0x8426, &out, &prompt, &refreshed), 0u);
    EXPECT_EQ(out.length, 8);
    uint32_t got = 0;
    std::memcpy(&got, out.data, sizeof got);
    EXPECT_EQ(got, 0x11223344u);
    EXPECT_EQ(refreshed, 1);
    ASSERT_EQ(varnex_read_var_by_id(net.session(0), 0x8427, &out, &prompt, &refreshed), 0u);
    std::memcpy(&got, out.data, sizeof got);
    EXPECT_EQ(got, 0x55667788u);
    EXPECT_EQ(prompt, 1);

    // The end of cycle comes to both stations once per macrocycle.
    for (size_t i = 0; i < 2; ++i) {
        const size_t first = net.cycles(i).count();
        ASSERT_TRUE(net.cycles(i).wait_for(first + speed.cycles, timeout)) << i;
        const std::vector<int64_t> t = net.cycles(i).times();
        ASSERT_GE(t.size(), speed.cycles + 1) << i;
        const double mean_ms = (t.back() - t[t.size() - 1 - speed.cycles]) / 1e6 / speed.cycles;
        EXPECT_GT(mean_ms, speed.cycle_ms / 2) << i;
        EXPECT_LT(mean_ms, speed.cycle_ms * 2) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, ShippedPair,
                         ::testing::Values(Speed{"31K25", 400, 3}, Speed{"1M", 20, 20}, Speed{"2M5", 10, 20},
                                           Speed{"5M", 5, 20}),
                         [](const ::testing::TestParamInfo<Speed>& info) { return std::string(info.param.tag); });

}  // namespace
