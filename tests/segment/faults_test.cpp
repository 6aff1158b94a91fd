// Faults on the segment, injected through the boards' control channels, with
// the shipped pair at 1 Mbit/s: a silenced transmitter, noise on a channel,
// a station killed in the middle of its macrocycles or stalled for longer
// than the medium's ring, malformed frames. The
// other stations carry on; their flags and counters show what happened.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/FipCodeAccess.h"
#include "support/segment_stations.h"

namespace {

using fiptest::ba_active;
using fiptest::read_var;
using fiptest::SegmentStations;
using fiptest::VarRead;
using fiptest::shipped_station;

constexpr int kPatienceMs = 20000;

FIP_MEDIUM medium(VARNEX_SESSION* session)
{
    FIP_MEDIUM m{};
    EXPECT_EQ(varnex_get_medium(session, &m), 0u);
    return m;
}

// Finds the first "name=" in the board's counter reply and converts the digits after it, so
// "dropped" reads the number behind "dropped=". The name has to be present in the reply.
uint32_t counter(SegmentStations& net, size_t i, const std::string& name)
{
    const std::string reply = net.sim(i).ok("bus counters");
    const size_t at = reply.find(name + "=");
    return static_cast<uint32_t>(std::stoul(reply.substr(at + name.size() + 1)));
}

class SegmentFaults : public ::testing::Test {
protected:
    // Both arbiters are started and one macrocycle is seen at station 1 before the first write, so
    // each test begins on a running bus with 1 as the first byte of both variables.
    void SetUp() override
    {
        for (unsigned i = 0; i < 2; ++i)
            ASSERT_EQ(net.start(i, shipped_station(i, "worldfip", "1M")), 0u);
        ASSERT_EQ(net.start_ba(0), 0u);
        ASSERT_EQ(net.start_ba(1), 0u);
        ASSERT_TRUE(net.cycles(1).wait_for(1, kPatienceMs));
        write_both(1);
    }
    // Station 0 writes 0x8426 and station 1 writes 0x8427, and the tests read each at the opposite
    // station. Only the first of the 126 bytes varies, so it alone tells which write was heard.
    void write_both(uint8_t first)
    {
        std::vector<uint8_t> v(126, 0);
        v[0] = first;
        ASSERT_EQ(varnex_write_var_by_id(net.session(0), 0x8426, v.data()), 0u);
        ASSERT_EQ(varnex_write_var_by_id(net.session(1), 0x8427, v.data()), 0u);
    }
    // Counts from the moment of the call, so earlier macrocycles don't satisfy it. The station
    // named must still hear the bus, or the wait runs out.
    void cycles_pass(size_t station, size_t n)
    {
        ASSERT_TRUE(net.cycles(station).wait_for(net.cycles(station).count() + n, kPatienceMs));
    }

    SegmentStations net{2};
};

TEST_F(SegmentFaults, ASilencedTransmitterIsMissedByItsConsumers)
{
    cycles_pass(1, 2);
    ASSERT_EQ(read_var(net.session(0), 0x8427).prompt, 1);
    const uint16_t no_echo = medium(net.session(1)).Error_No_Echo;
    net.sim(1).ok("bus silence on");
    // Both values change to 2 while station 1 is mute: station 0 must keep its old 1, and station
    // 1 must still receive the 2.
    write_both(2);
    cycles_pass(1, 3);
    VarRead r = read_var(net.session(0), 0x8427);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.first, 1);  // the last value heard
    EXPECT_EQ(r.prompt, 0);
    EXPECT_EQ(r.refreshed, 0);
    EXPECT_GT(medium(net.session(1)).Error_No_Echo, no_echo);
    EXPECT_EQ(read_var(net.session(1), 0x8426).first, 2);  // it still hears

    net.sim(1).ok("bus silence off");
    // A third value, so that reading 3 proves a transmission made after the silence ended.
    write_both(3);
    cycles_pass(1, 2);
    r = read_var(net.session(0), 0x8427);
    EXPECT_EQ(r.first, 3);
    EXPECT_EQ(r.prompt, 1);
}

TEST_F(SegmentFaults, NoiseOnAChannelIsSeenOnNoiseOnBothNothingIsHeard)
{
    cycles_pass(1, 1);
    net.sim(1).ok("bus noise 1 on");
    // Taken once the noise is on: frames received well on channel 1 before that are already in the
    // count, which must then stay equal.
    const FIP_MEDIUM before = medium(net.session(1));
    EXPECT_EQ(before.FIELDUAL_Status & 0x03, 0x02);  // channel 1 no longer active
    write_both(2);
    cycles_pass(1, 2);
    const FIP_MEDIUM after = medium(net.session(1));
    EXPECT_GT(after.Error_Channel1, before.Error_Channel1);
    EXPECT_GT(after.No_Error_Channel2, before.No_Error_Channel2);
    EXPECT_EQ(after.No_Error_Channel1, before.No_Error_Channel1);
    VarRead r = read_var(net.session(1), 0x8426);
    EXPECT_EQ(r.first, 2);  // the other channel carries it
    EXPECT_EQ(r.prompt, 1);

    net.sim(1).ok("bus noise 2 on");
    // The two low bits stand for the channels, bit 0 for channel 1 and bit 1 for channel 2: 0x02
    // with noise on the first, 0x00 on both, 0x03 when clear.
    EXPECT_EQ(medium(net.session(1)).FIELDUAL_Status & 0x03, 0x00);
    write_both(3);
    cycles_pass(0, 5);  // station 1 hears no end of cycle now
    EXPECT_GT(counter(net, 1, "lost"), 0u);
    r = read_var(net.session(1), 0x8426);
    // The 3 was written while neither channel was usable, so the 2 from before remains, no longer
    // prompt.
    EXPECT_EQ(r.first, 2);
    EXPECT_EQ(r.prompt, 0);

    net.sim(1).ok("bus noise 1 off");
    net.sim(1).ok("bus noise 2 off");
    EXPECT_EQ(medium(net.session(1)).FIELDUAL_Status & 0x03, 0x03);
    cycles_pass(1, 2);
    // No new write is needed: the 3 arrives with the macrocycles that follow the noise.
    EXPECT_EQ(read_var(net.session(1), 0x8426).first, 3);
}

TEST_F(SegmentFaults, AProducerKilledMidMacrocycleIsMissedTheOthersCarryOn)
{
    cycles_pass(1, 2);
    ASSERT_EQ(read_var(net.session(0), 0x8427).prompt, 1);
    net.kill(1);
    // Counted at station 0, as station 1's driver is gone.
    cycles_pass(0, 5);
    const VarRead r = read_var(net.session(0), 0x8427);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.prompt, 0);
    EXPECT_EQ(r.refreshed, 0);
    EXPECT_TRUE(ba_active(net.ba_status(0)));
}

TEST_F(SegmentFaults, AStationStalledLongerThanTheRingGoesOnFromTheOldestKeptAndCountsWhatItMissed)
{
    cycles_pass(1, 2);
    ASSERT_EQ(counter(net, 1, "lagged"), 0u);
    ASSERT_EQ(::kill(net.driver(1).pid(), SIGSTOP), 0);
    const uint32_t from = counter(net, 0, "entries");
    const bool wrapped = fiptest::wait_until(kPatienceMs, [&] { return counter(net, 0, "entries") > from + 1100; });
    ASSERT_EQ(::kill(net.driver(1).pid(), SIGCONT), 0);
    ASSERT_TRUE(wrapped);
    cycles_pass(1, 2);
    EXPECT_GT(counter(net, 1, "lagged"), 0u);
    write_both(2);
    ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return read_var(net.session(1), 0x8426).first == 2; }));
}

TEST_F(SegmentFaults, ASilencedArbiterGivesUpAndTheOtherTakesOver)
{
    cycles_pass(1, 1);
    ASSERT_TRUE(ba_active(net.ba_status(0)));
    net.sim(0).ok("bus silence on");
    ASSERT_TRUE(net.wait_ba(
        0, [](uint16_t s) { return s == 0; }, kPatienceMs));  // stopped
    ASSERT_TRUE(net.wait_ba(1, ba_active, kPatienceMs));
    EXPECT_TRUE(net.events(0).wait_for(0x0402, kPatienceMs));
    // Station 0 is still silenced, so these macrocycles come from station 1's arbiter.
    cycles_pass(1, 3);
}

TEST_F(SegmentFaults, MalformedFramesAreDroppedAndCounted)
{
    cycles_pass(1, 2);
    ASSERT_EQ(read_var(net.session(1), 0x8426).first, 1);
    const uint32_t dropped = counter(net, 1, "dropped");
    // An answer of another length than the consumer's, one whose length byte
    // lies, one longer than any value page, an unknown control byte.
    std::string longer = "bus inject 0x02 0x40 126";
    for (int i = 0; i < 128; ++i)
        longer += " 0x77";
    // Each bad answer follows a frame naming 0x8426, high byte first, so station 1 takes it as
    // that variable's. The filler 0x77 would show up as the first byte if one were accepted.
    net.sim(0).ok("bus inject 0x03 0x84 0x26");
    net.sim(0).ok("bus inject 0x02 0x40 4 0x77 0x77 0x77 0x77");
    net.sim(0).ok("bus inject 0x03 0x84 0x26");
    // Announces 9 bytes but carries 3.
    net.sim(0).ok("bus inject 0x02 0x40 9 0x77 0x77 0x77");
    net.sim(0).ok("bus inject 0x03 0x84 0x26");
    net.sim(0).ok(longer);
    net.sim(0).ok("bus inject 0x99 0x84 0x26");
    cycles_pass(1, 2);
    // Three answers and the unknown control byte make four; more is allowed.
    EXPECT_GE(counter(net, 1, "dropped"), dropped + 4);
    const VarRead r = read_var(net.session(1), 0x8426);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.first, 1);
}

}  // namespace
