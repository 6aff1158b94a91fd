// Variables between two stations on one segment at 1 Mbit/s, through the
// library: refreshment follows the producer's writes, promptness the
// answers that arrive, time reads carry the bus time of their reception,
// an identifier can be both produced and consumed by a station, and
// variable events reach producer and consumers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/FipCodeAccess.h"
#include "support/segment_stations.h"

namespace {

using fiptest::read_var;
using fiptest::SegmentStations;
using fiptest::VarRead;
using fiptest::StationFile;
using fiptest::VarSpec;

constexpr uint32_t kNeverReceived = 0x60000000;
constexpr int kPatienceMs = 20000;
constexpr uint16_t kCycleSlots = 320;          // 20 ms
constexpr uint16_t kPeriod = 4 * kCycleSlots;  // production: refreshed for four macrocycles after a write
constexpr uint16_t kPrompt = 5 * kCycleSlots;  // consumption

VarSpec produced(uint16_t id, uint8_t refreshment_type = 1)
{
    VarSpec v;
    v.id = id;
    v.produced = true;
    v.refreshment_type = refreshment_type;
    v.refreshment_period = kPeriod;
    return v;
}

VarSpec consumed(uint16_t id, uint8_t refreshment_type = 1)
{
    VarSpec v;
    v.id = id;
    v.refreshment_type = refreshment_type;
    v.promptitude_type = 1;
    v.promptitude_period = kPrompt;
    return v;
}

// Station 0, the arbiter, produces 0x3001 to 0x3003 and consumes 0x3003
// and 0x3006; station 1 consumes 0x3001 to 0x3003 and 0x3005 (produced by
// nobody) and produces 0x3006. 0x3002 is a time variable.
StationFile station(unsigned number)
{
    StationFile s;
    s.number = number;
    s.arbiter = number == 0;
    s.program1 = {"<ID_DAT>0x9003</ID_DAT>",    "<ID_DAT>0x3001</ID_DAT>",
                  "<ID_DAT>0x3002</ID_DAT>",    "<ID_DAT>0x3003</ID_DAT>",
                  "<ID_DAT>0x3005</ID_DAT>",    "<ID_DAT>0x3006</ID_DAT>",
                  "<SEND_MSG>160</SEND_MSG>",   "<SEND_APER>240</SEND_APER>",
                  "<WAIT_TIME>320</WAIT_TIME>", "<NEXT_MACRO/>"};
    if (number == 0)
        s.variables = {produced(0x3001), produced(0x3002, 2), produced(0x3003), consumed(0x3003), consumed(0x3006)};
    else
        s.variables = {consumed(0x3001), consumed(0x3002, 2), consumed(0x3003), consumed(0x3005), produced(0x3006)};
    return s;
}

uint32_t write(VARNEX_SESSION* session, uint16_t id, uint32_t value)
{
    std::vector<uint8_t> v(126, 0);
    std::memcpy(v.data(), &value, sizeof value);
    return varnex_write_var_by_id(session, id, v.data());
}

class SegmentVariables : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (unsigned i = 0; i < 2; ++i) {
            const std::string file = fiptest::write_station_file(net.files(), "s" + std::to_string(i), station(i));
            ASSERT_EQ(net.start(i, file), 0u);
        }
    }
    void run_arbiter()
    {
        ASSERT_EQ(net.start_ba(0), 0u);
        ASSERT_TRUE(net.cycles(1).wait_for(1, kPatienceMs));
    }
    // Lets n more macrocycles pass (seen at station 1).
    void cycles_pass(size_t n) { ASSERT_TRUE(net.cycles(1).wait_for(net.cycles(1).count() + n, kPatienceMs)); }

    SegmentStations net{2};
};

TEST_F(SegmentVariables, RefreshmentWhileTheProducerWritesPromptnessWhileItsAnswersArrive)
{
    run_arbiter();
    for (uint32_t k = 1; k <= 6; ++k) {
        ASSERT_EQ(write(net.session(0), 0x3001, k), 0u);
        cycles_pass(1);
    }
    ASSERT_EQ(write(net.session(0), 0x3001, 7), 0u);
    cycles_pass(2);
    VarRead r = read_var(net.session(1), 0x3001);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.value, 7u);
    EXPECT_EQ(r.length, 8);
    EXPECT_EQ(r.refreshed, 1);
    EXPECT_EQ(r.prompt, 1);

    // The producer stops writing: its answers go on, not refreshed once the
    // production period has passed.
    cycles_pass(6);
    r = read_var(net.session(1), 0x3001);
    EXPECT_EQ(r.value, 7u);
    EXPECT_EQ(r.refreshed, 0);
    EXPECT_EQ(r.prompt, 1);

    // Its answers dropped on the segment: promptness and refreshment go, the value stays.
    ASSERT_EQ(write(net.session(0), 0x3001, 8), 0u);
    cycles_pass(2);
    net.sim(1).ok("bus drop 0x3001 1000");
    cycles_pass(2);
    r = read_var(net.session(1), 0x3001);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.value, 8u);
    EXPECT_EQ(r.prompt, 0);
    EXPECT_EQ(r.refreshed, 0);
    net.sim(0).ok("bus drop 0x3001 0");
    ASSERT_EQ(write(net.session(0), 0x3001, 9), 0u);
    cycles_pass(2);
    r = read_var(net.session(1), 0x3001);
    EXPECT_EQ(r.value, 9u);
    EXPECT_EQ(r.prompt, 1);
    EXPECT_EQ(r.refreshed, 1);
}

TEST_F(SegmentVariables, TimeReadsStampTheReceptionInBusTime)
{
    run_arbiter();
    ASSERT_EQ(write(net.session(0), 0x3002, 0xABCD0102), 0u);
    cycles_pass(2);
    uint32_t stamps[2] = {};
    for (uint32_t& stamp : stamps) {
        ASSERT_EQ(write(net.session(0), 0x3002, 0xABCD0102), 0u);
        cycles_pass(3);
        FIP_VARVALUE_TIME out;
        std::memset(&out, 0, sizeof out);
        uint32_t frame = 0, slot = 0, total = 0;
        uint8_t prompt = 0, refreshed = 0;
        ASSERT_EQ(varnex_read_var_time_by_id(net.session(1), 0x3002, &out, &stamp, &frame, &slot, &total, &prompt,
                                             &refreshed),
                  0u);
        uint32_t value = 0;
        std::memcpy(&value, out.data, sizeof value);
        EXPECT_EQ(value, 0xABCD0102u);
        EXPECT_EQ(out.length, 8);
        EXPECT_EQ(prompt, 1);
        EXPECT_EQ(refreshed, 1);
        EXPECT_EQ(total, slot + frame);
    }
    // Receptions two macrocycles or more apart (the read may come before the
    // variable's exchange in the cycle of its end of cycle), in microseconds.
    EXPECT_GE(stamps[1] - stamps[0], 2u * 20000u);
    EXPECT_LT(stamps[1] - stamps[0], 1000u * 20000u);

    // A variable without time refreshment has no stamp to read.
    FIP_VARVALUE_TIME out;
    uint32_t stamp = 0, frame = 0, slot = 0, total = 0;
    uint8_t prompt = 0, refreshed = 0;
    ASSERT_EQ(write(net.session(0), 0x3001, 5), 0u);
    cycles_pass(2);
    EXPECT_EQ(
        varnex_read_var_time_by_id(net.session(1), 0x3001, &out, &stamp, &frame, &slot, &total, &prompt, &refreshed),
        0x30004007u);
}

TEST_F(SegmentVariables, AnIdentifierBothProducedAndConsumedReachesItsProducerToo)
{
    run_arbiter();
    ASSERT_EQ(write(net.session(0), 0x3003, 0x600DF00D), 0u);
    cycles_pass(2);
    const VarRead own = read_var(net.session(0), 0x3003);
    const VarRead other = read_var(net.session(1), 0x3003);
    ASSERT_EQ(own.status, 0u);
    ASSERT_EQ(other.status, 0u);
    EXPECT_EQ(own.value, 0x600DF00Du);
    EXPECT_EQ(other.value, 0x600DF00Du);
}

TEST_F(SegmentVariables, AMissingProducerIsNeverReceivedAStoppedOneLeavesItsLastValue)
{
    ASSERT_EQ(write(net.session(1), 0x3006, 0x5A5A), 0u);
    run_arbiter();
    ASSERT_EQ(write(net.session(1), 0x3006, 0x5A5A), 0u);
    cycles_pass(2);
    EXPECT_EQ(read_var(net.session(1), 0x3005).status, kNeverReceived);
    VarRead r = read_var(net.session(0), 0x3006);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.value, 0x5A5Au);
    EXPECT_EQ(r.prompt, 1);
    EXPECT_EQ(r.refreshed, 1);

    net.stop(1);
    ASSERT_TRUE(net.cycles(0).wait_for(net.cycles(0).count() + 3, kPatienceMs));
    r = read_var(net.session(0), 0x3006);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.value, 0x5A5Au);
    EXPECT_EQ(r.prompt, 0);
    EXPECT_EQ(r.refreshed, 0);
}

TEST_F(SegmentVariables, VariableEventsAtTheProducerAndTheConsumers)
{
    run_arbiter();
    uint16_t produced_key = 0, consumed_key = 0;
    ASSERT_EQ(varnex_get_var_key_by_id(net.session(0), 0x3001, 0, &produced_key), 0u);
    ASSERT_EQ(varnex_get_var_key_by_id(net.session(1), 0x3001, 1, &consumed_key), 0u);
    cycles_pass(1);
    net.events(0).clear();
    net.events(1).clear();

    // Permanent at the producer: one event per production.
    ASSERT_EQ(varnex_def_var_event_by_id(net.session(0), 0x3001, 0x8100), 0u);
    // Temporary at the consumer: one event, until defined again.
    ASSERT_EQ(varnex_def_var_event_by_id(net.session(1), 0x3001, 0x0200), 0u);
    cycles_pass(4);
    const std::vector<uint16_t> sent = net.events(0).parameters(0x8100);
    EXPECT_GE(sent.size(), 3u);
    for (uint16_t p : sent)
        EXPECT_EQ(p, produced_key);
    EXPECT_EQ(net.events(1).parameters(0x0200), std::vector<uint16_t>{consumed_key});

    ASSERT_EQ(varnex_def_var_event_by_id(net.session(1), 0x3001, 0x0200), 0u);
    ASSERT_EQ(varnex_def_var_event_by_id(net.session(0), 0x3001, 0x0000), 0u);
    cycles_pass(3);
    net.events(0).clear();
    cycles_pass(2);
    EXPECT_FALSE(net.events(0).has(0x8100));
    EXPECT_EQ(net.events(1).parameters(0x0200), (std::vector<uint16_t>{consumed_key, consumed_key}));
}

}  // namespace
