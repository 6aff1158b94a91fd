// The gateway of a station on a live segment at 5 Mbit/s: its consumed
// variable and tag nodes carry what the other station produces, writes of
// its produced nodes reach the other station, and its methods drive its bus
// arbitrator as the other station hears it; its message nodes send to and
// receive from the other station.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway_station.h"
#include "lib/FipCodeAccess.h"
#include "lib/FipCodeAccessLookup.h"
#include "support/segment_stations.h"

namespace {

using gwtest::Client;
using gwtest::tag_node;
using gwtest::Value;
using gwtest::var_node;

constexpr int kPatienceMs = 20000;
constexpr unsigned kOut = 0x8426;  // produced by the gateway's station, station 0
constexpr unsigned kIn = 0x8427;   // produced by station 1
// COUNTER_8426 (writable) and COUNTER_8427 (read from the bus) at station 0;
// the other way round at station 1.
enum : unsigned { kOutCount = 1, kInCount = 2 };

std::string shipped(unsigned station)
{
    return fiptest::shipped_station(station, "worldfip", "5M");
}

// Station 0's configuration without its macrocycle program 2.
std::string without_program2()
{
    std::ifstream in(shipped(0));
    std::stringstream whole;
    whole << in.rdbuf();
    std::string xml = whole.str();
    const size_t begin = xml.find("    <BAScanTable number=\"2\">");
    const std::string end_tag = "</BAScanTable>\n";
    const size_t end = xml.find(end_tag, begin);
    if (begin == std::string::npos || end == std::string::npos)
        throw std::runtime_error("no program 2");
    return xml.erase(begin, end + end_tag.size() - begin);
}

class GatewaySegment : public ::testing::Test {
protected:
    // The shipped pair, the gateway on station 0 (its configuration file given).
    void start(const std::string& gateway_file = shipped(0))
    {
        ASSERT_EQ(net.start(0, gateway_file), 0u);
        ASSERT_EQ(net.start(1, shipped(1)), 0u);
        ASSERT_EQ(GET_MACROCYCLE_ADDRESS(net.session(0), &program[0], &program[1]), 0u);
        serving = std::make_unique<gwtest::Serving>(net.session(0));
        client = std::make_unique<Client>(serving->port);
        ASSERT_EQ(client->connected, UA_STATUSCODE_GOOD);
    }
    void TearDown() override
    {
        client.reset();
        serving.reset();
    }

    std::string written(const std::string& text)
    {
        const std::string path = net.files() + "/gateway.xml";
        std::ofstream(path) << text;
        return path;
    }

    void cycles_pass(size_t i, size_t n)
    {
        ASSERT_TRUE(net.cycles(i).wait_for(net.cycles(i).count() + n, kPatienceMs));
    }
    // The program address in the last 0x9003 station 1 heard (0xFFFF: none yet).
    uint16_t heard_program()
    {
        FIP_VARVALUE out{};
        uint8_t prompt = 0, refreshed = 0;
        if (FIP_READ_VAR(net.session(1), 9, &out, &prompt, &refreshed) != 0)
            return 0xFFFF;
        return uint16_t(out.data[0] << 8 | out.data[1]);
    }
    bool heard_soon(uint16_t address)
    {
        return fiptest::wait_until(kPatienceMs, [&] { return heard_program() == address; });
    }
    std::vector<uint8_t> peer_reads(unsigned identifier)
    {
        FIP_VARVALUE out{};
        uint8_t prompt = 0, refreshed = 0;
        EXPECT_EQ(varnex_read_var_by_id(net.session(1), uint16_t(identifier), &out, &prompt, &refreshed), 0u);
        return std::vector<uint8_t>(out.data, out.data + out.length);
    }
    template <typename Exchange> std::string printed(Exchange exchange)
    {
        testing::internal::CaptureStdout();
        exchange();
        return testing::internal::GetCapturedStdout();
    }

    fiptest::SegmentStations net{2};
    std::unique_ptr<gwtest::Serving> serving;
    std::unique_ptr<Client> client;
    uint16_t program[2] = {};
};

TEST_F(GatewaySegment, ConsumedNodesCarryWhatThePeerProduces)
{
    start();
    ASSERT_EQ(varnex_start_ba(net.session(0), 1), 0u);
    for (uint8_t round = 1; round <= 3; ++round) {
        std::vector<uint8_t> value(126, 0);
        for (uint8_t k = 0; k < 8; ++k)
            value[k] = uint8_t(16 * round + k);
        ASSERT_EQ(varnex_write_var_by_id(net.session(1), kIn, value.data()), 0u);
        cycles_pass(0, 2);
        const UA_DateTime before = UA_DateTime_now();
        Value read = client->read(var_node(kIn), UA_ATTRIBUTEID_VALUE, nullptr, UA_TIMESTAMPSTORETURN_SOURCE);
        const UA_DateTime after = UA_DateTime_now();
        EXPECT_EQ(read.status(), UA_STATUSCODE_GOOD);
        EXPECT_EQ(read.bytes(), std::vector<uint8_t>(value.begin(), value.begin() + 8)) << int(round);
        ASSERT_TRUE(read.dv.hasSourceTimestamp);
        EXPECT_GE(read.dv.sourceTimestamp, before);
        EXPECT_LE(read.dv.sourceTimestamp, after);
    }

    // No longer refreshed by its producer: still the value, as a good one.
    cycles_pass(0, 5);
    Value stale = client->read(var_node(kIn));
    EXPECT_EQ(stale.status(), UA_STATUSCODE_GOOD);
    EXPECT_EQ(stale.bytes(), (std::vector<uint8_t>{48, 49, 50, 51, 52, 53, 54, 55}));

    // A tag the peer writes, read from the bus through the gateway's tag node.
    const uint32_t count = 0xDEADBEEF;
    ASSERT_EQ(varnex_write_tag_by_id(net.session(1), kInCount, &count), 0u);
    cycles_pass(0, 2);
    Value tag = client->read(tag_node(kInCount), UA_ATTRIBUTEID_VALUE, nullptr, UA_TIMESTAMPSTORETURN_BOTH);
    ASSERT_TRUE(tag.has(&UA_TYPES[UA_TYPES_UINT32]));
    EXPECT_EQ(tag.scalar<UA_UInt32>(), count);
    EXPECT_TRUE(tag.dv.hasSourceTimestamp);
    EXPECT_EQ(client->read(var_node(kIn)).bytes(), (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE, 52, 53, 54, 55}));

    // Index ranges are refused on live values too.
    for (const UA_NodeId& id : {var_node(kIn), tag_node(kInCount)}) {
        Value ranged = client->read(id, UA_ATTRIBUTEID_VALUE, "0:1", UA_TIMESTAMPSTORETURN_SOURCE);
        EXPECT_EQ(ranged.status(), UA_STATUSCODE_BADINDEXRANGEINVALID);
        EXPECT_TRUE(ranged.empty());
    }
}

TEST_F(GatewaySegment, WritesOfProducedNodesReachThePeer)
{
    start();
    ASSERT_EQ(varnex_start_ba(net.session(0), 1), 0u);
    ASSERT_EQ(client->write_bytes(var_node(kOut), {0xA1, 0xB2, 0xC3}), UA_STATUSCODE_GOOD);
    cycles_pass(1, 2);
    EXPECT_EQ(peer_reads(kOut), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0}));

    // A tag written through its node: its field reaches the peer's tag, the
    // rest of the variable stays.
    ASSERT_EQ(client->write_bytes(var_node(kOut), {1, 2, 3, 4, 5, 6, 7, 8}), UA_STATUSCODE_GOOD);
    ASSERT_EQ(client->write_scalar<UA_UInt32>(tag_node(kOutCount), 0x11223344, &UA_TYPES[UA_TYPES_UINT32]),
              UA_STATUSCODE_GOOD);
    cycles_pass(1, 2);
    uint32_t count = 0;
    ASSERT_EQ(varnex_read_tag_by_id(net.session(1), kOutCount, &count), 0u);
    EXPECT_EQ(count, 0x11223344u);
    const std::vector<uint8_t> sent{0x44, 0x33, 0x22, 0x11, 5, 6, 7, 8};
    EXPECT_EQ(peer_reads(kOut), sent);

    // A ranged write changes nothing on the bus.
    EXPECT_EQ(client->write_bytes(var_node(kOut), {9, 9}, &UA_TYPES[UA_TYPES_BYTESTRING], "0:1"),
              UA_STATUSCODE_BADINDEXRANGEINVALID);
    cycles_pass(1, 2);
    EXPECT_EQ(peer_reads(kOut), sent);
}

TEST_F(GatewaySegment, MethodsDriveTheArbiterAsThePeerHearsIt)
{
    start();
    EXPECT_EQ(client->call("Start BA"), UA_STATUSCODE_GOOD);
    ASSERT_TRUE(net.wait_ba(0, fiptest::ba_active, kPatienceMs));
    EXPECT_TRUE(heard_soon(program[0]));
    ASSERT_EQ(varnex_start_ba(net.session(1), 1), 0u);  // the peer stands by

    EXPECT_EQ(client->call("Toggle BA"), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(heard_soon(program[1]));
    FIP_MEDIUM medium{};
    ASSERT_EQ(varnex_get_medium(net.session(0), &medium), 0u);
    EXPECT_EQ(medium.BA_Current_Macrocyle, program[1]);
    EXPECT_EQ(client->call("Toggle BA"), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(heard_soon(program[0]));

    // Stopped: the peer's arbiter takes the bus over.
    EXPECT_EQ(client->call("Stop BA"), UA_STATUSCODE_GOOD);
    EXPECT_EQ(net.ba_status(0), 0);
    ASSERT_TRUE(net.wait_ba(1, fiptest::ba_active, kPatienceMs));
    cycles_pass(0, 2);
    // Started again: it hears the peer and watches.
    EXPECT_EQ(client->call("Start BA"), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(net.wait_ba(
        0, [](uint16_t s) { return s == 0x0007; }, kPatienceMs));
}

TEST_F(GatewaySegment, MethodFailuresOnALiveSegment)
{
    start(written(without_program2()));
    EXPECT_EQ(client->call("Start BA"), UA_STATUSCODE_GOOD);
    ASSERT_TRUE(net.wait_ba(0, fiptest::ba_active, kPatienceMs));
    EXPECT_TRUE(heard_soon(program[0]));

    // No program 2 to toggle to: refused, program 1 goes on.
    UA_StatusCode toggled = UA_STATUSCODE_GOOD;
    const std::string refused = printed([&] { toggled = client->call("Toggle BA"); });
    EXPECT_EQ(toggled, UA_STATUSCODE_BADINTERNALERROR);
    EXPECT_EQ(refused, std::string("QV - OPC UA - [toggleBAMethod]: ") + varnex_get_error_str(0x30003002) + "\n");
    cycles_pass(1, 2);
    EXPECT_EQ(heard_program(), program[0]);
    EXPECT_EQ(client->call("Toggle BA"), UA_STATUSCODE_GOOD);  // back to program 1

    // The station's driver gone: every method that reaches the device fails,
    // the absent program is refused before; the peer takes over.
    ASSERT_EQ(varnex_start_ba(net.session(1), 1), 0u);
    net.driver(0).kill_hard();
    std::vector<UA_StatusCode> calls;
    printed([&] {
        for (const char* method : {"Start BA", "Stop BA", "Toggle BA", "Toggle BA"})
            calls.push_back(client->call(method));
    });
    EXPECT_EQ(calls,
              (std::vector<UA_StatusCode>{UA_STATUSCODE_BADCOMMUNICATIONERROR, UA_STATUSCODE_BADCOMMUNICATIONERROR,
                                          UA_STATUSCODE_BADINTERNALERROR, UA_STATUSCODE_BADCOMMUNICATIONERROR}));
    ASSERT_TRUE(net.wait_ba(1, fiptest::ba_active, kPatienceMs));
    cycles_pass(1, 2);
}

TEST_F(GatewaySegment, MessageNodesSendAndReceiveAcrossTheSegment)
{
    start();
    gwtest::Serving peer_serving(net.session(1));
    Client peer(peer_serving.port);
    ASSERT_EQ(peer.connected, UA_STATUSCODE_GOOD);
    ASSERT_EQ(varnex_start_ba(net.session(0), 1), 0u);

    // Written at station 0's node to send, carried in the message window.
    const char kSend[] = "8426hTo8427h";
    const char kReceive[] = "8427hFrom8426h";
    const std::vector<uint8_t> text{'H', 'e', 'l', 'l', 'o', 0};
    ASSERT_EQ(client->write_bytes(gwtest::string_node(kSend), text), UA_STATUSCODE_GOOD);
    ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return net.events(1).has(0x0240); }));

    // Station 1's node shows the last message its application read.
    EXPECT_TRUE(peer.read(gwtest::string_node(kReceive)).bytes().empty());
    FIP_MESSAGE got{};
    ASSERT_EQ(varnex_read_msg(net.session(1), &got), 0u);
    EXPECT_EQ(std::vector<uint8_t>(got.data, got.data + got.length), text);
    Value received = peer.read(gwtest::string_node(kReceive));
    EXPECT_EQ(received.status(), UA_STATUSCODE_GOOD);
    EXPECT_EQ(received.bytes(), text);

    // A second message replaces it once read; station 0 has no such node.
    const std::vector<uint8_t> second{1, 2, 3};
    ASSERT_EQ(client->write_bytes(gwtest::string_node(kSend), second), UA_STATUSCODE_GOOD);
    ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] {
        FIP_MESSAGE next{};
        return varnex_read_msg(net.session(1), &next) == 0;
    }));
    EXPECT_EQ(peer.read(gwtest::string_node(kReceive)).bytes(), second);
    EXPECT_EQ(client->read(gwtest::string_node(kReceive)).status(), UA_STATUSCODE_BADNODEIDUNKNOWN);
}

}  // namespace
