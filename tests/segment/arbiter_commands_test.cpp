// The bus-arbitrator commands on a running segment at 1 Mbit/s: the switch of
// macrocycle at the end of one, SUSPEND released by FIP_CONTINUE_BA,
// WAIT_SYNC released by FIP_SYNCHRO_BA or stopping the arbiter on its
// time-out, and programs that cannot run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/FipCodeAccess.h"
#include "lib/FipCodeAccessLookup.h"
#include "support/segment_stations.h"

namespace {

using fiptest::SegmentStations;
using fiptest::StationFile;

constexpr int kPatienceMs = 20000;

FIP_MEDIUM medium(VARNEX_SESSION* session)
{
    FIP_MEDIUM m{};
    EXPECT_EQ(varnex_get_medium(session, &m), 0u);
    return m;
}

// An arbiter (station 0) with two programs and a station that is none.
StationFile station(unsigned number, std::vector<std::string> program1, std::vector<std::string> program2)
{
    StationFile s;
    s.number = number;
    s.arbiter = number == 0;
    s.program1 = std::move(program1);
    s.program2 = std::move(program2);
    return s;
}

class ArbiterCommands : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& program1, const std::vector<std::string>& program2 = {})
    {
        for (unsigned i = 0; i < 2; ++i) {
            const std::string file =
                fiptest::write_station_file(net.files(), "s" + std::to_string(i), station(i, program1, program2));
            ASSERT_EQ(net.start(i, file), 0u);
        }
        ASSERT_EQ(GET_MACROCYCLE_ADDRESS(net.session(0), &program[0], &program[1]), 0u);
    }

    SegmentStations net{2};
    uint16_t program[2] = {};
};

const std::vector<std::string> kCycle = {"<ID_DAT>0x9003</ID_DAT>", "<WAIT_TIME>160</WAIT_TIME>", "<NEXT_MACRO/>"};

TEST_F(ArbiterCommands, TheSwitchOfMacrocycleTakesEffectAtTheEndOfOne)
{
    start(kCycle, {"<ID_DAT>0x9003</ID_DAT>", "<WAIT_TIME>320</WAIT_TIME>", "<NEXT_MACRO/>"});
    ASSERT_NE(program[1], 0);
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_TRUE(net.cycles(1).wait_for(2, kPatienceMs));
    EXPECT_EQ(medium(net.session(0)).BA_Current_Macrocyle, program[0]);
    ASSERT_EQ(FIP_CHANGE_MACROCYCLE(net.session(0), program[1]), 0u);
    ASSERT_TRUE(net.cycles(1).wait_for(net.cycles(1).count() + 2, kPatienceMs));
    EXPECT_EQ(medium(net.session(0)).BA_Current_Macrocyle, program[1]);
    // 0x9003 carries the program address of the macrocycle to every station.
    FIP_VARVALUE out;
    uint8_t prompt = 0, refreshed = 0;
    ASSERT_EQ(FIP_READ_VAR(net.session(1), 9, &out, &prompt, &refreshed), 0u);
    EXPECT_EQ(out.data[0] << 8 | out.data[1], program[1]);

    // A switch to an address with no program: the arbiter stops on an
    // anomaly at the end of the macrocycle.
    ASSERT_EQ(FIP_CHANGE_MACROCYCLE(net.session(0), 0x0010), 0u);
    ASSERT_TRUE(net.events(0).wait_for(0x0402, kPatienceMs));
    EXPECT_EQ(net.ba_status(0), 0);
    EXPECT_EQ(FIP_STOP_BA(net.session(0)), 0u);  // stopped already: nothing to do
}

TEST_F(ArbiterCommands, SuspendWaitsForTheHostsContinue)
{
    start({"<ID_DAT>0x9003</ID_DAT>", "<SUSPEND>7</SUSPEND>", "<WAIT_TIME>160</WAIT_TIME>", "<NEXT_MACRO/>"});
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_TRUE(net.events(0).wait_for(0x0507, kPatienceMs));
    EXPECT_EQ(net.events(0).parameters(0x0507).front(), program[0]);
    const size_t cycles = net.cycles(1).count();
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(net.wait_ba(
            0, [](uint16_t s) { return s == 0x8038; }, kPatienceMs));  // pending
        ASSERT_EQ(FIP_CONTINUE_BA(net.session(0), 0), 0u);
        ASSERT_TRUE(net.cycles(1).wait_for(cycles + k + 1, kPatienceMs));
    }
    EXPECT_GE(net.events(0).parameters(0x0507).size(), 3u);
}

TEST_F(ArbiterCommands, WaitSyncGoesOnWithEachSynchroAndStopsTheArbiterWhenNoneComes)
{
    start({"<ID_DAT>0x9003</ID_DAT>", "<WAIT_SYNC>3200</WAIT_SYNC>", "<NEXT_MACRO/>"});
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_TRUE(net.wait_ba(
        0, [](uint16_t s) { return s == 0x8031; }, kPatienceMs));
    const size_t cycles = net.cycles(1).count();
    ASSERT_EQ(FIP_SYNCHRO_BA(net.session(0)), 0u);
    ASSERT_TRUE(net.cycles(1).wait_for(cycles + 1, kPatienceMs));
    // 3200 slots (200 ms) without a synchronisation: stopped on time-out.
    ASSERT_TRUE(net.events(0).wait_for(0x0401, kPatienceMs));
    EXPECT_EQ(net.ba_status(0), 0);
}

TEST_F(ArbiterCommands, AnArbiterWithoutZoneStopsOnAnAnomalyAStartedOneTakesTheNewProgram)
{
    start(kCycle, {"<ID_DAT>0x9003</ID_DAT>", "<WAIT_TIME>320</WAIT_TIME>", "<NEXT_MACRO/>"});
    ASSERT_EQ(net.start_ba(1), 0u);  // station 1 is no arbiter: no zone
    ASSERT_TRUE(net.events(1).wait_for(0x0402, kPatienceMs));
    EXPECT_EQ(net.ba_status(1), 0);
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_TRUE(net.wait_ba(0, fiptest::ba_active, kPatienceMs));
    ASSERT_EQ(net.start_ba(0, 2), 0u);  // started again: the program of the next macrocycle
    ASSERT_TRUE(net.cycles(1).wait_for(net.cycles(1).count() + 2, kPatienceMs));
    EXPECT_EQ(medium(net.session(0)).BA_Current_Macrocyle, program[1]);
    // New parameters: the priority and election time of the next elections.
    const uint8_t params[10] = {0, 0, 0, 1, 0, 2, 0x22, 0x08, 0x02, 0x04};
    ASSERT_EQ(FIP_CHANGE_PARAM_BA(net.session(0), params), 0u);
    EXPECT_EQ(net.sim(0).ok("fipcode peek 0x2024 5"), "0x0000 0x0001 0x0002 0x2208 0x0204");
}

}  // namespace
