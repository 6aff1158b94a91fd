// Eight stations from generated station files on one segment at 1 Mbit/s:
// each produces one variable and consumes the seven others, station 0's
// arbiter scans all of them; the macrocycle holds at every station.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/FipCodeAccess.h"
#include "support/segment_stations.h"

namespace {

using fiptest::SegmentStations;

constexpr size_t kStations = 8;
constexpr unsigned kSpeed = 1;
constexpr int kPatienceMs = 30000;
constexpr size_t kCycles = 10;

TEST(EightStations, EachReadsEveryOtherOnceEveryMacrocycle)
{
    SegmentStations net(kStations);
    for (size_t i = 0; i < kStations; ++i) {
        const std::string file = fiptest::write_station_file(net.files(), "sta" + std::to_string(i),
                                                             fiptest::network_station(i, kStations, kSpeed));
        ASSERT_EQ(net.start(i, file), 0u) << i;
    }
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_EQ(net.start_ba(1), 0u);
    for (size_t i = 0; i < kStations; ++i)
        ASSERT_TRUE(net.cycles(i).wait_for(1, kPatienceMs)) << i;

    std::vector<uint8_t> value(126, 0);
    for (size_t i = 0; i < kStations; ++i) {
        value[0] = static_cast<uint8_t>(0xA0 + i);
        ASSERT_EQ(varnex_write_var_by_id(net.session(i), static_cast<uint16_t>(0x2000 + i), value.data()), 0u);
    }
    const size_t from = net.cycles(kStations - 1).count();
    ASSERT_TRUE(net.cycles(kStations - 1).wait_for(from + kCycles, kPatienceMs));
    for (size_t i = 0; i < kStations; ++i) {
        for (size_t k = 0; k < kStations; ++k) {
            if (k == i)
                continue;
            FIP_VARVALUE out;
            uint8_t prompt = 0, refreshed = 0;
            ASSERT_EQ(
                varnex_read_var_by_id(net.session(i), static_cast<uint16_t>(0x2000 + k), &out, &prompt, &refreshed), 0u)
                << i << " reads " << k;
            EXPECT_EQ(out.data[0], 0xA0 + k) << i << " reads " << k;
            EXPECT_EQ(prompt, 1) << i << " reads " << k;
        }
    }

    // Every station had its end of cycle at the programmed period.
    const double period_ms = fiptest::network_cycle_ms(kSpeed);
    for (size_t i = 0; i < kStations; ++i) {
        const std::vector<int64_t> t = net.cycles(i).times();
        ASSERT_GE(t.size(), kCycles + 1) << i;
        const double mean_ms = (t.back() - t[t.size() - 1 - kCycles]) / 1e6 / kCycles;
        EXPECT_GT(mean_ms, period_ms / 2) << i;
        EXPECT_LT(mean_ms, period_ms * 2) << i;
    }

    // The stations heard: the two arbiters' subscriber numbers, 0 and 1 (the
    // others, not arbiters, carry 0).
    uint8_t list[70] = {};
    ASSERT_EQ(FIP_READ_LSTPRESENT(net.session(5), list), 0u);
    EXPECT_EQ(list[1], 68);
    EXPECT_EQ(list[2], 0x03);
    net.stop_ba(1);
    ASSERT_EQ(net.stop_ba(0), 0u);
}

}  // namespace
