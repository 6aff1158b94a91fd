// Bus-arbitrator control: the commands each function makes the chip see, in
// order, on a loaded station.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "station_session.h"
#include "varnex.h"

namespace {

// Checks bus-arbitrator calls by their result code, by the command log the simulated chip keeps
// and by the KEY register of its last command. Loading a station also clears the log, so an
// expected string holds only commands sent since then, as a count followed by the names in order.
// Simulator faults and scripts play a chip that refuses a command or reports a stopped arbiter.
// The last test needs no board and passes a null session.
constexpr uint32_t kNoSession = 0x30004009u;
constexpr uint32_t kUnknownProgram = 0x30003002u;
constexpr uint32_t kNoNetworkConf = 0x30005001u;

// Holds scan table 1 alone, so program 2 is absent, and program 0 with it, since 0 selects program
// 2.
const char kProgramOneOnly[] = R"(<StationConfiguration>
  <SubscriberNumber>2</SubscriberNumber><Speed>1</Speed><FrameType>WorldFIP</FrameType>
  <BusArbiter enabled="true">
    <BAMaxSubscriberNumber>2</BAMaxSubscriberNumber><BAPriority>0</BAPriority><BAMaxPriority>1</BAMaxPriority>
    <BAOptimization>OPTIMIZATION_0</BAOptimization>
    <BAScanTable number="1"><ID_DAT>0x0200</ID_DAT><WAIT_TIME>100</WAIT_TIME><NEXT_MACRO/></BAScanTable>
  </BusArbiter>
  <Variables>
    <Variable><Name>OUT</Name><ID>0x0200</ID><PDU>0x40</PDU><Length>4</Length><Type>0</Type>
      <Refreshment type="0" period="0"/><Promptitude type="0" period="0"/></Variable>
  </Variables>
</StationConfiguration>
)";

const char kNotArbiter[] = R"(<StationConfiguration>
  <SubscriberNumber>3</SubscriberNumber><Speed>1</Speed><FrameType>WorldFIP</FrameType>
  <Variables>
    <Variable><Name>OUT</Name><ID>0x0300</ID><PDU>0x40</PDU><Length>4</Length><Type>0</Type>
      <Refreshment type="0" period="0"/><Promptitude type="0" period="0"/></Variable>
  </Variables>
</StationConfiguration>
)";

class BusArbitrator : public StationSession {
protected:
    // Loads a station (by default the example arbiter with both programs);
    // the chip's counters and log start afresh after it.
    void load_station(const char* xml = nullptr)
    {
        if (xml)
            load_text(xml);
        else
            load_example("sta0_worldfip_1M.xml");
        sim.ok("fipcode reset_counters");
    }
    void unload_station()
    {
        unload();
        // Clears whatever the network stop sent, so the next log starts with the test's own
        // commands.
        sim.ok("fipcode reset_counters");
    }
    // Relative addresses of the two programs, as the commands take them.
    uint16_t program(int n)
    {
        // Both addresses are made relative by subtracting fip_config_ba_addr, and any n other than
        // 1 gives program 2. The tests call this only with a station loaded, because it reads the
        // session's fipcode_conf.
        const FIPCODE_CONF* conf = session->fipcode_conf;
        return uint16_t((n == 1 ? conf->fip_prog_ba1_addr : conf->fip_prog_ba2_addr) - conf->fip_config_ba_addr);
    }
    std::string log() { return sim.ok("fipcode log"); }
};

TEST_F(BusArbitrator, StartReadsTheMediumOnceAndStopsThere)
{
    load_station();
    ASSERT_NE(program(1), program(2));
    ASSERT_EQ(varnex_start_ba(session, 1), 0u);
    EXPECT_EQ(log(), "2 start_ba get_medium");
    EXPECT_EQ(sim.ok("fipcode ba"), "1 " + hex_key(program(1)));
}

TEST_F(BusArbitrator, StartResendsOnceWhenStillReportedStopped)
{
    load_station();
    // Ten zero words: BA_Status 0 whatever the chip runs.
    sim.ok("fipcode script get_medium 0x00 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
    ASSERT_EQ(varnex_start_ba(session, 0), 0u);
    // Only one get_medium appears: the status is not read again after the second start_ba, so the
    // call returns 0 although the scripted status still says stopped.
    EXPECT_EQ(log(), "3 start_ba get_medium start_ba");
    EXPECT_EQ(last_key(), hex_key(program(2))) << "program 0 is program 2, sent twice";
}

TEST_F(BusArbitrator, StartFailures)
{
    load_station();
    EXPECT_EQ(varnex_start_ba(session, 3), kUnknownProgram);
    EXPECT_EQ(log(), "0");

    sim.ok("fipcode fault status start_ba 0x8D");
    // Status 0x8D comes back as 0x60000000 plus 0x0D, without its top bit; in the same way 0x80
    // below gives plain 0x60000000.
    EXPECT_EQ(varnex_start_ba(session, 1), 0x6000000Du);
    EXPECT_EQ(log(), "1 start_ba") << "a refused start reads no medium";

    // The start_ba fault has to go before get_medium can be reached; the log is emptied by a
    // separate command.
    sim.ok("fipcode clear");
    sim.ok("fipcode reset_counters");
    sim.ok("fipcode fault status get_medium 0x80");
    // An error from the status read is passed on although the arbiter already runs, so a non-zero
    // result does not prove that nothing started.
    EXPECT_EQ(varnex_start_ba(session, 1), 0x60000000u);
    EXPECT_EQ(log(), "2 start_ba get_medium");
    EXPECT_EQ(sim.ok("fipcode ba"), "1 " + hex_key(program(1))) << "the start itself went through";
}

TEST_F(BusArbitrator, ChangeStopAndPassThroughCommands)
{
    load_station();
    ASSERT_EQ(varnex_change_macrocycle(session, 2), 0u);
    EXPECT_EQ(last_key(), hex_key(program(2)));
    ASSERT_EQ(varnex_change_macrocycle(session, 1), 0u);
    EXPECT_EQ(last_key(), hex_key(program(1)));
    EXPECT_EQ(varnex_change_macrocycle(session, 3), kUnknownProgram);
    ASSERT_EQ(varnex_continue_ba(session, 0xA55A), 0u);
    EXPECT_EQ(last_key(), "0xa55a");
    ASSERT_EQ(varnex_synchro_ba(session), 0u);
    ASSERT_EQ(varnex_stop_ba(session), 0u);
    EXPECT_EQ(log(), "5 change_mac change_mac continue_ba sync_ba stop_ba");

    sim.ok("fipcode reset_counters");
    // Two bytes longer than the command's ten, so a copy that ran too far would show 0xee in
    // last_in.
    const uint8_t parameters[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xEE, 0xEE};
    ASSERT_EQ(varnex_change_param_ba(session, parameters), 0u);
    EXPECT_EQ(sim.ok("fipcode last_in"), "10 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a");
    EXPECT_EQ(varnex_change_param_ba(session, nullptr), 0x30008007u);
    EXPECT_EQ(log(), "1 change_param");

    sim.ok("fipcode fault status stop_ba 0x8D");
    EXPECT_EQ(varnex_stop_ba(session), 0x6000000Du);
}

TEST_F(BusArbitrator, WithoutConfiguration)
{
    load_station();
    unload_station();
    EXPECT_EQ(varnex_stop_ba(session), kNoNetworkConf);
    EXPECT_EQ(log(), "1 stop_ba") << "the stop goes out before the check";
    EXPECT_EQ(varnex_start_ba(session, 1), kNoNetworkConf);
    EXPECT_EQ(log(), "1 stop_ba");
    // The program number is checked before the configuration, so 3 gets this code even with
    // nothing loaded.
    EXPECT_EQ(varnex_start_ba(session, 3), kUnknownProgram);
    // Unlike a start, a change does not require a configuration: it is sent with address zero.
    ASSERT_EQ(varnex_change_macrocycle(session, 1), 0u);
    EXPECT_EQ(log(), "2 stop_ba change_mac");
    EXPECT_EQ(last_key(), "0x0000");
}

TEST_F(BusArbitrator, AbsentProgramIsRefusedBeforeAnyCommand)
{
    load_station(kProgramOneOnly);
    EXPECT_EQ(varnex_start_ba(session, 2), kUnknownProgram);
    EXPECT_EQ(varnex_start_ba(session, 0), kUnknownProgram);
    EXPECT_EQ(varnex_change_macrocycle(session, 2), kUnknownProgram);
    EXPECT_EQ(log(), "0");
    ASSERT_EQ(varnex_start_ba(session, 1), 0u);
    EXPECT_EQ(sim.ok("fipcode ba"), "1 " + hex_key(program(1)));
}

TEST_F(BusArbitrator, StationWithoutArbiterZoneSendsAddressZero)
{
    load_station(kNotArbiter);
    ASSERT_EQ(varnex_change_macrocycle(session, 2), 0u);
    EXPECT_EQ(last_key(), "0x0000");
    ASSERT_EQ(varnex_start_ba(session, 1), 0u);
    EXPECT_EQ(log(), "3 change_mac start_ba get_medium");
    EXPECT_EQ(sim.ok("fipcode ba"), "1 0x0000");
}

TEST(BusArbitratorNoSession, EveryFunctionRefusesANullSession)
{
    const uint8_t parameters[10] = {};
    EXPECT_EQ(varnex_start_ba(nullptr, 1), kNoSession);
    // Program 3 is unknown too, but the session is checked first.
    EXPECT_EQ(varnex_start_ba(nullptr, 3), kNoSession);
    EXPECT_EQ(varnex_change_macrocycle(nullptr, 1), kNoSession);
    EXPECT_EQ(varnex_stop_ba(nullptr), kNoSession);
    EXPECT_EQ(varnex_continue_ba(nullptr, 1), kNoSession);
    EXPECT_EQ(varnex_synchro_ba(nullptr), kNoSession);
    EXPECT_EQ(varnex_change_param_ba(nullptr, parameters), kNoSession);
}

}  // namespace
