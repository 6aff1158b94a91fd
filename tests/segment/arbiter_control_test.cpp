// The library's bus-arbitrator control on a running segment at 5 Mbit/s, two
// stations both able to arbitrate: the start makes the bus run on the
// program it names, the stop hands the bus to the other arbiter, the change
// of macrocycle takes effect at the end of the running one, SUSPEND waits
// for the continue.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/FipCodeAccess.h"
#include "lib/FipCodeAccessLookup.h"
#include "support/segment_stations.h"

namespace {

using fiptest::ba_active;
using fiptest::SegmentStations;
using fiptest::StationFile;

constexpr int kPatienceMs = 20000;
constexpr uint16_t kIdle = 0x0007;
constexpr uint16_t kPending = 0x8038;  // active, on SUSPEND
constexpr double kSlotMs = 0.05;
constexpr uint16_t kLongCycle = 400;  // program 1 by default: 20 ms
constexpr uint16_t kShortCycle = 100;

std::vector<std::string> cycle(uint16_t slots, const std::string& extra = "")
{
    std::vector<std::string> p = {"<ID_DAT>0x9003</ID_DAT>"};
    if (!extra.empty())
        p.push_back(extra);
    p.push_back("<WAIT_TIME>" + std::to_string(slots) + "</WAIT_TIME>");
    p.push_back("<NEXT_MACRO/>");
    return p;
}

StationFile station(unsigned number, std::vector<std::string> program1, std::vector<std::string> program2)
{
    StationFile s;
    s.number = number;
    s.speed = 3;
    s.silence = 10;
    s.turn_around = 10;
    s.priority = number;
    s.program1 = std::move(program1);
    s.program2 = std::move(program2);
    return s;
}

// What a station heard in the last 0x9003: the program address and the
// count of the macrocycle it starts.
struct Heard {
    uint16_t program = 0;
    uint16_t count = 0;
};

class ArbiterControl : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& program1 = cycle(kLongCycle),
               const std::vector<std::string>& program2 = cycle(kShortCycle))
    {
        for (unsigned i = 0; i < 2; ++i) {
            const std::string file =
                fiptest::write_station_file(net.files(), "s" + std::to_string(i), station(i, program1, program2));
            ASSERT_EQ(net.start(i, file), 0u);
            ASSERT_EQ(GET_MACROCYCLE_ADDRESS(net.session(i), &program[i][0], &program[i][1]), 0u);
            ASSERT_NE(program[i][0], program[i][1]);
        }
    }
    FIP_MEDIUM medium(size_t i)
    {
        FIP_MEDIUM m{};
        EXPECT_EQ(varnex_get_medium(net.session(i), &m), 0u);
        return m;
    }
    Heard heard(size_t i)
    {
        FIP_VARVALUE out{};
        uint8_t prompt = 0, refreshed = 0;
        EXPECT_EQ(FIP_READ_VAR(net.session(i), 9, &out, &prompt, &refreshed), 0u);
        return Heard{uint16_t(out.data[0] << 8 | out.data[1]), uint16_t(out.data[2] << 8 | out.data[3])};
    }
    void cycles_pass(size_t i, size_t n)
    {
        ASSERT_TRUE(net.cycles(i).wait_for(net.cycles(i).count() + n, kPatienceMs));
    }

    SegmentStations net{2};
    uint16_t program[2][2] = {};  // per station, programs 1 and 2
};

TEST_F(ArbiterControl, StartRunsTheBusAndStopHandsItToTheOtherArbiter)
{
    start();
    net.sim(0).ok("fipcode reset_counters");
    ASSERT_EQ(varnex_start_ba(net.session(0), 1), 0u);
    EXPECT_EQ(net.sim(0).ok("fipcode count start_ba"), "1") << "reported starting: not sent again";
    ASSERT_TRUE(net.wait_ba(0, ba_active, kPatienceMs));
    cycles_pass(1, 2);
    EXPECT_EQ(heard(1).program, program[0][0]);
    EXPECT_EQ(medium(0).BA_Current_Macrocyle, program[0][0]);

    // Program number 0 is program 2; station 1 hears the active arbiter and watches.
    ASSERT_EQ(varnex_start_ba(net.session(1), 0), 0u);
    ASSERT_TRUE(net.wait_ba(
        1, [](uint16_t s) { return s == kIdle; }, kPatienceMs));
    EXPECT_EQ(medium(1).BA_Current_Macrocyle, program[1][1]);

    ASSERT_EQ(varnex_stop_ba(net.session(0)), 0u);
    EXPECT_EQ(net.ba_status(0), 0);
    EXPECT_EQ(medium(0).BA_Current_Macrocyle, 0);
    ASSERT_TRUE(net.events(0).wait_for(0x0404, kPatienceMs));
    ASSERT_TRUE(net.wait_ba(1, ba_active, kPatienceMs));
    EXPECT_TRUE(net.events(1).wait_for(0x0400, kPatienceMs));
    cycles_pass(0, 2);
    EXPECT_EQ(heard(0).program, program[1][1]);
    EXPECT_FALSE(ba_active(net.ba_status(0)));
}

// Program 2 pends on a SUSPEND after its 0x9003: the macrocycle that follows
// the switch stays on the bus while the test looks at it.
TEST_F(ArbiterControl, ChangeOfMacrocycleTakesEffectAtTheEndOfTheRunningOne)
{
    start(cycle(kLongCycle), cycle(kShortCycle, "<SUSPEND>9</SUSPEND>"));
    ASSERT_EQ(varnex_start_ba(net.session(0), 1), 0u);

    // Asked for right after a macrocycle of program 1 began: until its end the
    // arbiter runs program 1. The sample shows it when no 0x9003 came
    // meanwhile and it was taken well before that macrocycle could end (a
    // test thread stalled that long checks only what follows).
    cycles_pass(1, 1);
    const int64_t began = net.cycles(1).times().back();
    const Heard asked = heard(1);
    ASSERT_EQ(asked.program, program[0][0]);
    ASSERT_EQ(varnex_change_macrocycle(net.session(0), 2), 0u);
    const uint16_t running = medium(0).BA_Current_Macrocyle;
    const double elapsed_ms = (fiptest::monotonic_ns() - began) / 1e6;
    const bool in_time = heard(1).count == asked.count && elapsed_ms < kLongCycle * kSlotMs / 2;
    if (in_time) {
        EXPECT_EQ(running, program[0][0]) << "switched in the middle of a macrocycle";
    }

    // The next macrocycle is program 2's, pending at its SUSPEND.
    ASSERT_TRUE(net.events(0).wait_for(0x0509, kPatienceMs));
    EXPECT_EQ(net.events(0).parameters(0x0509), std::vector<uint16_t>{program[0][1]});
    ASSERT_TRUE(net.wait_ba(
        0, [](uint16_t s) { return s == kPending; }, kPatienceMs));
    const Heard next = heard(1);
    if (in_time) {
        EXPECT_EQ(next.count, uint16_t(asked.count + 1));
    }
    EXPECT_EQ(next.program, program[0][1]);
    EXPECT_EQ(medium(0).BA_Current_Macrocyle, program[0][1]);

    // Switched back while it pends: program 2 runs to its end, then program 1.
    ASSERT_EQ(varnex_change_macrocycle(net.session(0), 1), 0u);
    EXPECT_EQ(medium(0).BA_Current_Macrocyle, program[0][1]);
    EXPECT_EQ(net.ba_status(0), kPending);
    ASSERT_EQ(varnex_continue_ba(net.session(0), 0), 0u);
    ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return heard(1).count != next.count; }));
    EXPECT_EQ(heard(1).program, program[0][0]);
    cycles_pass(1, 2);
    EXPECT_EQ(heard(1).program, program[0][0]);
    EXPECT_EQ(net.events(0).parameters(0x0509).size(), 1u);
}

TEST_F(ArbiterControl, SuspendRaisesItsEventAndWaitsForTheContinue)
{
    start(cycle(kShortCycle, "<SUSPEND>7</SUSPEND>"));
    ASSERT_EQ(varnex_start_ba(net.session(0), 1), 0u);
    for (size_t k = 1; k <= 2; ++k) {
        ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return net.events(0).parameters(0x0507).size() >= k; }));
        EXPECT_EQ(net.events(0).parameters(0x0507).back(), program[0][0]);
        ASSERT_TRUE(net.wait_ba(
            0, [](uint16_t s) { return s == kPending; }, kPatienceMs));
        // Pending after the k-th 0x9003: no other for three macrocycles' time.
        ASSERT_TRUE(net.cycles(1).wait_for(k, kPatienceMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(int(3 * kShortCycle * kSlotMs)));
        EXPECT_EQ(net.cycles(1).count(), k);
        EXPECT_EQ(net.ba_status(0), kPending);
        ASSERT_EQ(varnex_continue_ba(net.session(0), 0x1234), 0u);
    }
    ASSERT_TRUE(net.cycles(1).wait_for(3, kPatienceMs));
}

}  // namespace
