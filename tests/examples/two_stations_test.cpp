// The station programs run as a user runs them, one per station, on two
// simulated boards of one bus segment.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/bus_tap.h"
#include "example_run.h"
#include "support/segment_stations.h"
#include "support/sim_control.h"

namespace {

using fiptest::PtyProcess;

// Two drivers, each under its own device root, on a fresh segment.
class TwoStations : public ::testing::Test {
protected:
    std::unique_ptr<PtyProcess> start(const char* program, size_t station, std::vector<std::string> args)
    {
        return std::make_unique<PtyProcess>(fiptest::example_program(program), args, fiptest::examples_bin(),
                                            fiptest::station_environment(*drivers[station]));
    }

    fiptest::TestSegment segment;
    std::unique_ptr<fiptest::DriverProcess> drivers[2] = {
        std::make_unique<fiptest::DriverProcess>(fiptest::on_segment(segment.name())),
        std::make_unique<fiptest::DriverProcess>(fiptest::on_segment(segment.name()))};
};

// Whether the counters move by one per macrocycle in one direction (a
// cycle may be read twice or missed by the tap, never go backwards).
bool steps_by_one(const std::vector<uint32_t>& values, int direction)
{
    if (values.size() < 2)
        return false;
    size_t moves = 0;
    for (size_t i = 1; i < values.size(); ++i) {
        const uint32_t step = direction > 0 ? values[i] - values[i - 1] : values[i - 1] - values[i];
        if (step > 3)
            return false;
        moves += step != 0;
    }
    return moves * 2 >= values.size();
}

const char kMedium[] = "/*                            MEDIUM                                         */\n";

TEST_F(TwoStations, IrqStationsExchangeRisingAndFallingCounters)
{
    sim::BusTap tap(segment.name());
    std::unique_ptr<PtyProcess> station0 = start("varnex_irq", 0, {"1", "1", "0", "1"});
    std::unique_ptr<PtyProcess> station1 = start("varnex_irq", 1, {"1", "1", "1", "1"});
    ASSERT_TRUE(station0->wait_for(kMedium, 20000)) << station0->output();
    ASSERT_TRUE(station1->wait_for(kMedium, 20000)) << station1->output();

    // A second of traffic once both produce.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((tap.counters(0x8426).size() < 50 || tap.counters(0x8427).size() < 50) &&
           std::chrono::steady_clock::now() < deadline) {
        tap.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    station0->send("\n");
    station1->send("\n");
    EXPECT_EQ(station0->wait_exit(10000), 0) << station0->output();
    EXPECT_EQ(station1->wait_exit(10000), 0) << station1->output();

    // Station 0's counter rises from 0, station 1's falls from all ones, each
    // written at every end of cycle; 0x8322 carries station 0's counter too.
    std::vector<uint32_t> rising = tap.counters(0x8426);
    std::vector<uint32_t> falling = tap.counters(0x8427);
    ASSERT_GE(rising.size(), 50u);
    ASSERT_GE(falling.size(), 50u);
    EXPECT_TRUE(steps_by_one(rising, +1)) << ::testing::PrintToString(rising);
    EXPECT_TRUE(steps_by_one(falling, -1)) << ::testing::PrintToString(falling);
    EXPECT_LT(rising.back(), 100000u);
    EXPECT_GT(falling.back(), 0xFFFFFFFFu - 100000u);
    EXPECT_TRUE(steps_by_one(tap.counters(0x8322), +1));
    for (const std::string& out : {station0->output(), station1->output()}) {
        EXPECT_EQ(out.find("STATION 0 - "), std::string::npos) << out;
        EXPECT_EQ(out.find("STATION 1 - "), std::string::npos) << out;
        EXPECT_NE(out.find("          [Channel 1 - Active: 1 - TX Error: 0 - Watchdog Error: 0]\n"), std::string::npos);
    }
}

// The message of station 0 reaches station 1 about ten seconds after the
// start, not at once, and both stations count it.
TEST_F(TwoStations, HelloWorldReachesStationOneAfterTenSeconds)
{
    fiptest::SimControl sim1(drivers[1]->board_dir());
    sim1.ok("fipcode reset_counters");
    sim::BusTap tap(segment.name());
    std::unique_ptr<PtyProcess> station1 = start("varnex_irq", 1, {"1", "1", "1", "1"});
    ASSERT_TRUE(station1->wait_for(kMedium, 20000)) << station1->output();
    std::unique_ptr<PtyProcess> station0 = start("varnex_irq", 0, {"1", "1", "0", "1"});
    ASSERT_TRUE(station0->wait_for(kMedium, 20000)) << station0->output();
    const std::string hello("Hello World\n\0", 13);
    // Not at once.
    for (int i = 0; i < 250; ++i) {
        tap.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(tap.carrying(hello), nullptr);
    EXPECT_EQ(sim1.ok("fipcode count r_msg"), "0");
    // Within the next ten seconds.
    EXPECT_TRUE(fiptest::wait_until(15000, [&] {
        tap.poll();
        return tap.carrying(hello) != nullptr && sim1.ok("fipcode count r_msg") != "0";
    }));
    const char kReceivedOne[] =
        "    - Messages Event\n        - Sent                 : 0\n        - Received             : 1\n";
    const char kSentOne[] = "    - Messages Event\n        - Sent                 : 1\n";
    EXPECT_TRUE(station1->wait_for(kReceivedOne, 5000)) << station1->output();
    EXPECT_TRUE(station0->wait_for(kSentOne, 5000)) << station0->output();
    EXPECT_TRUE(station0->wait_for("        - Urgent Sent          : 1\n", 5000)) << station0->output();
    station0->send("\n");
    station1->send("\n");
    EXPECT_EQ(station0->wait_exit(10000), 0) << station0->output();
    EXPECT_EQ(station1->wait_exit(10000), 0) << station1->output();
    EXPECT_EQ(station1->output().find("ERROR - "), std::string::npos) << station1->output();
}

}  // namespace
