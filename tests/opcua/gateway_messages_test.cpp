// The gateway's message nodes on one station: writes that send a message on
// its channel, reads of the last message of a header, and the failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gateway_station.h"

namespace {

using gwtest::Client;
using gwtest::listed;
using gwtest::Value;
using Bytes = std::vector<uint8_t>;

// Sent plainly on channel 0, sent with acknowledgement on channel 2, received.
const char kPlain[] = "8426hTo8427h";
const char kAcknowledged[] = "8426hTo00abh";
const char kReceived[] = "8426hFrom8427h";

// The second message fills in the optional fields: destination segment 1, source segment 3,
// acknowledged, no file transfer, channel 2. The other two keep the defaults, which send on
// channel 0 with both segments 0.
std::string station_xml()
{
    return gwtest::station_xml(
        {{0x8426, 0, 8, true}, {0x8427, 1}},
        {{true, 0x8427, 0x8426}, {true, 0x00ab, 0x8426, 1, 3, true, false, 2}, {false, 0x8426, 0x8427}}, {});
}

// Gives 1, 8, 15 and so on, modulo 256, so a shifted or reordered byte shows up in the comparison.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + 1);
    return b;
}

class GatewayMessages : public ::testing::Test {
protected:
    // Members are built in the order of their declaration: station, gateway, client. Each needs
    // the one before it, so the declarations below must keep that order.
    GatewayMessages()
        : serving(station.session)
        , client(serving.port)
    {
    }
    void SetUp() override
    {
        // A fatal assertion cannot be used in a constructor; here it also keeps the test body from
        // running without a connection.
        ASSERT_EQ(client.connected, UA_STATUSCODE_GOOD);
        station.sim.ok("fipcode reset_counters");
    }
    std::string writes(int channel) { return station.sim.ok("fipcode msg_writes " + std::to_string(channel)); }

    gwtest::Station station{station_xml()};
    gwtest::Serving serving;
    Client client;
};

TEST_F(GatewayMessages, WriteSendsTheFrameOnTheMessageChannel)
{
    ASSERT_EQ(client.write_bytes(gwtest::string_node(kAcknowledged), {1, 2, 3, 4, 5}), UA_STATUSCODE_GOOD);
    EXPECT_EQ(writes(2), "1");
    // The length 0x000B is 11: six address bytes and five of data. Each address is followed by its
    // segment, 1 for the destination and 3 for the source.
    EXPECT_EQ(station.sim.ok("fipcode last_in"),
              listed({0x00, 0x10, 0x00, 0x0B, 0x00, 0xab, 0x01, 0x84, 0x26, 0x03, 1, 2, 3, 4, 5}));

    // Longer than a message holds: 256 data bytes, length 262.
    const Bytes data = pattern(300);
    // The write reports success although the last 44 of the 300 bytes are not sent.
    ASSERT_EQ(client.write_bytes(gwtest::string_node(kPlain), data), UA_STATUSCODE_GOOD);
    EXPECT_EQ(writes(0), "1");
    Bytes sent = {0x00, 0x00, 0x01, 0x06, 0x84, 0x27, 0x00, 0x84, 0x26, 0x00};
    sent.insert(sent.end(), data.begin(), data.begin() + 256);
    EXPECT_EQ(station.sim.ok("fipcode last_in"), listed(sent));

    // No data at all: the address bytes alone.
    ASSERT_EQ(client.write_bytes(gwtest::string_node(kPlain), {}), UA_STATUSCODE_GOOD);
    EXPECT_EQ(station.sim.ok("fipcode last_in"), listed({0x00, 0x00, 0x00, 0x06, 0x84, 0x27, 0x00, 0x84, 0x26, 0x00}));

    // A node to send is not readable; a node to receive not writable.
    EXPECT_EQ(client.read(gwtest::string_node(kPlain)).status(), UA_STATUSCODE_BADNOTREADABLE);
    EXPECT_NE(client.write_bytes(gwtest::string_node(kReceived), {1}), UA_STATUSCODE_GOOD);
    // The two writes to the plain node count, the long one and the empty one; the refused write
    // adds nothing.
    EXPECT_EQ(writes(0), "2");
}

TEST_F(GatewayMessages, ReadGivesTheLastMessageOfItsHeader)
{
    Value value = client.read(gwtest::string_node(kReceived));
    EXPECT_EQ(value.status(), UA_STATUSCODE_GOOD);
    ASSERT_TRUE(value.has(&UA_TYPES[UA_TYPES_BYTESTRING]));
    EXPECT_TRUE(value.bytes().empty());
    EXPECT_FALSE(value.null_text()) << "an empty ByteString, not a null one";

    station.sim.ok("fipcode script r_msg 0 0 16 0 5 0x84 0x26 0 0x84 0x27 0 9 8 7 6 5");
    FIP_MESSAGE received{};
    ASSERT_EQ(varnex_read_msg(station.session, &received), 0u);
    value = client.read(gwtest::string_node(kReceived));
    EXPECT_EQ(value.status(), UA_STATUSCODE_GOOD);
    EXPECT_EQ(value.bytes(), (Bytes{9, 8, 7, 6, 5}));
    EXPECT_EQ(station.sim.ok("fipcode count r_msg"), "1") << "the node's read reaches no board";
}

TEST_F(GatewayMessages, FailedAndRefusedWrites)
{
    // Capturing has to begin before the failing write, as the gateway prints from this process.
    testing::internal::CaptureStdout();
    station.sim.ok("fipcode fault status w_msg 0x89");
    EXPECT_EQ(client.write_bytes(gwtest::string_node(kPlain), {1}), UA_STATUSCODE_BADINVALIDSTATE);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QV - OPC UA - [writeMsg]: Error 0x60000009 - FipCode Type - Sending FIFO is full.\n"),
              std::string::npos)
        << out;
    // Removes the fault, so that the refusals below come from the type and the index range.
    station.sim.ok("fipcode clear");

    EXPECT_EQ(client.write_bytes(gwtest::string_node(kPlain), {1}, &UA_TYPES[UA_TYPES_STRING]),
              UA_STATUSCODE_BADTYPEMISMATCH);
    EXPECT_EQ(client.write_bytes(gwtest::string_node(kPlain), {1}, &UA_TYPES[UA_TYPES_BYTESTRING], "0"),
              UA_STATUSCODE_BADINDEXRANGEINVALID);
    EXPECT_EQ(writes(0), "0");
}

}  // namespace
