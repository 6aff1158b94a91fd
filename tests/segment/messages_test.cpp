// Messages and aperiodic requests between the shipped pair of stations on
// one segment at 1 Mbit/s, through the library: frames go out in the
// message window after their station's request and arrive in the
// receiver's reception FIFO; acknowledged ones are acknowledged by the
// receiver or repeated and reported failed; the FIFOs have their bounds;
// aperiodic lists go out in the aperiodic window.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/segment_stations.h"

namespace {

using fiptest::SegmentStations;
using fiptest::shipped_station;
using Bytes = std::vector<uint8_t>;

constexpr int kPatienceMs = 20000;
constexpr uint16_t kSendMessage = 0x0140;
constexpr uint16_t kReceiveMessage = 0x0240;
constexpr uint16_t kSent = 0x1000;
constexpr uint16_t kFailed = 0x4000;
constexpr uint32_t kReceiveFifoEmpty = 0x6000000B;

// A frame in its sent form: the length counts the six address bytes and the data.
FIP_MESSAGE frame(uint16_t destination, uint16_t source, const Bytes& data, bool acknowledged = false)
{
    FIP_MESSAGE m{};
    auto* b = reinterpret_cast<uint8_t*>(&m);
    b[1] = acknowledged ? 0x10 : 0;
    const uint16_t length = uint16_t(6 + data.size());
    b[2] = uint8_t(length >> 8);
    b[3] = uint8_t(length);
    b[4] = uint8_t(destination >> 8);
    b[5] = uint8_t(destination);
    b[7] = uint8_t(source >> 8);
    b[8] = uint8_t(source);
    std::copy(data.begin(), data.end(), m.data);
    return m;
}

Bytes numbered(uint8_t n, size_t size = 20)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(n + i * 3);
    return b;
}

class SegmentMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (unsigned i = 0; i < 2; ++i)
            ASSERT_EQ(net.start(i, shipped_station(i, "worldfip", "1M")), 0u);
    }
    void run_arbiter()
    {
        ASSERT_EQ(net.start_ba(0), 0u);
        ASSERT_TRUE(net.cycles(1).wait_for(1, kPatienceMs));
    }
    // Waits for the n-th event of a code at a station; its parameters.
    std::vector<uint16_t> wait_events(size_t station, uint16_t code, size_t n)
    {
        EXPECT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return net.events(station).parameters(code).size() >= n; }))
            << "event " << code << " at station " << station;
        return net.events(station).parameters(code);
    }
    unsigned counter(size_t station, const std::string& name) { return net.counter(station, name); }
    uint32_t send(size_t station, const FIP_MESSAGE& m, uint16_t channel = 0)
    {
        return varnex_write_msg(net.session(station), channel, &m);
    }

    SegmentStations net{2};
};

TEST_F(SegmentMessages, AnUnacknowledgedFrameArrivesAsItsDataBytes)
{
    run_arbiter();
    const std::string hello = "Hello World\n";
    Bytes text(hello.begin(), hello.end());
    text.push_back(0);
    const FIP_MESSAGE sent = frame(0x8427, 0x8426, text);  // length 19
    ASSERT_EQ(send(0, sent), 0u);

    wait_events(1, kReceiveMessage, 1);
    const std::vector<uint16_t> outcome = wait_events(0, kSendMessage, 1);
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0] & (kSent | kFailed), kSent);
    EXPECT_EQ(outcome[0] & 0x0FFF, 0x0000);  // block 0 of emission FIFO 0

    FIP_MESSAGE got{};
    ASSERT_EQ(varnex_read_msg(net.session(1), &got), 0u);
    EXPECT_EQ(got.control[0] | got.control[1], 0);
    EXPECT_EQ(got.length, 13);  // the data bytes
    const auto* s = reinterpret_cast<const uint8_t*>(&sent);
    const auto* g = reinterpret_cast<const uint8_t*>(&got);
    EXPECT_EQ(Bytes(g + 4, g + 10), Bytes(s + 4, s + 10));  // the addresses as sent
    EXPECT_EQ(Bytes(got.data, got.data + 13), text);
    EXPECT_EQ(varnex_read_msg(net.session(1), &got), kReceiveFifoEmpty);

    // The receiver's message of that header caches the data.
    const FIP_MSG_CTX* ctx = varnex_get_msg_ctx_ptr_by_header(net.session(1), 0x8427, 0, 0x8426, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Bytes(ctx->data, ctx->data + ctx->length), text);

    // Station 0 receives messages to 0x8426, but never its own frame.
    ASSERT_EQ(send(0, frame(0x8426, 0x8426, numbered(1))), 0u);
    const std::vector<uint16_t> second = wait_events(0, kSendMessage, 2);
    EXPECT_EQ(second[1] & (kSent | kFailed), kSent);
    EXPECT_FALSE(net.events(0).has(kReceiveMessage));
    EXPECT_EQ(counter(0, "messages"), 0u);
    EXPECT_EQ(counter(1, "messages"), 1u);
}

TEST_F(SegmentMessages, AnAcknowledgedFrameNeedsAReceiver)
{
    run_arbiter();
    ASSERT_EQ(send(0, frame(0x8427, 0x8426, numbered(5), true)), 0u);
    std::vector<uint16_t> outcome = wait_events(0, kSendMessage, 1);
    EXPECT_EQ(outcome[0] & (kSent | kFailed), kSent);
    wait_events(1, kReceiveMessage, 1);

    // Nobody receives 0x1234: sent, repeated three times, reported failed.
    ASSERT_EQ(send(0, frame(0x1234, 0x8426, numbered(6), true)), 0u);
    outcome = wait_events(0, kSendMessage, 2);
    EXPECT_EQ(outcome[1] & (kSent | kFailed), kFailed);
    EXPECT_EQ(outcome[1] & 0x0FFF, 0x0001);  // the second block

    // A frame to another segment, which station 1 does not serve, finds no receiver either.
    FIP_MESSAGE other = frame(0x8427, 0x8426, numbered(7), true);
    other.destination_segment = 3;
    ASSERT_EQ(send(0, other), 0u);
    outcome = wait_events(0, kSendMessage, 3);
    EXPECT_EQ(outcome[2] & (kSent | kFailed), kFailed);
    EXPECT_EQ(counter(1, "messages"), 1u);
    EXPECT_EQ(counter(1, "full"), 0u);
}

TEST_F(SegmentMessages, AFullReceptionFifoTakesNothingMore)
{
    run_arbiter();
    // Station 1 reads nothing: its 30 blocks fill up (at most 24 frames wait at the sender).
    for (uint8_t n = 0; n < 30; ++n) {
        if (n == 20)
            wait_events(0, kSendMessage, 20);
        ASSERT_EQ(send(0, frame(0x8427, 0x8426, numbered(n))), 0u) << int(n);
    }
    wait_events(0, kSendMessage, 30);
    EXPECT_EQ(counter(1, "messages"), 30u);

    // Acknowledged: the receiver has no block, so no acknowledgement after the repeats.
    ASSERT_EQ(send(0, frame(0x8427, 0x8426, numbered(100), true)), 0u);
    std::vector<uint16_t> outcome = wait_events(0, kSendMessage, 31);
    EXPECT_EQ(outcome[30] & (kSent | kFailed), kFailed);
    EXPECT_EQ(counter(1, "full"), 4u);  // the frame and its three repeats

    // One block read: the next acknowledged frame goes through.
    FIP_MESSAGE got{};
    ASSERT_EQ(varnex_read_msg(net.session(1), &got), 0u);
    EXPECT_EQ(Bytes(got.data, got.data + 20), numbered(0));
    ASSERT_EQ(send(0, frame(0x8427, 0x8426, numbered(101), true)), 0u);
    outcome = wait_events(0, kSendMessage, 32);
    EXPECT_EQ(outcome[31] & (kSent | kFailed), kSent);

    // Everything kept arrives in order.
    for (uint8_t n = 1; n < 30; ++n) {
        ASSERT_EQ(varnex_read_msg(net.session(1), &got), 0u);
        EXPECT_EQ(Bytes(got.data, got.data + 20), numbered(n)) << int(n);
    }
    ASSERT_EQ(varnex_read_msg(net.session(1), &got), 0u);
    EXPECT_EQ(Bytes(got.data, got.data + 20), numbered(101));
    EXPECT_EQ(varnex_read_msg(net.session(1), &got), kReceiveFifoEmpty);
}

TEST_F(SegmentMessages, TheEmissionFifoHoldsTwentyFourFramesAndAPurgeTakesThemBack)
{
    // No arbiter yet: nothing leaves.
    for (uint8_t n = 0; n < 24; ++n)
        ASSERT_EQ(send(0, frame(0x8427, 0x8426, numbered(n))), 0u) << int(n);
    EXPECT_EQ(send(0, frame(0x8427, 0x8426, numbered(24))), 0x60000009u);  // "Sending FIFO is full."
    EXPECT_EQ(send(0, frame(0x8427, 0x8426, numbered(0)), 1), 0x60000008u);  // channel 1 has no FIFO
    uint16_t words = 0;
    uint8_t data[128] = {};
    EXPECT_EQ(varnex_purge_msg(net.session(0), 1, &words, data), 0x60000008u);

    ASSERT_EQ(varnex_purge_msg(net.session(0), 0, &words, data), 0u);
    ASSERT_EQ(words, 24);  // the Desc_FIFO word of every block dropped
    for (uint16_t j = 0; j < 24; ++j)
        EXPECT_EQ(data[2 * j] << 8 | data[2 * j + 1], j) << j;
    ASSERT_EQ(varnex_purge_msg(net.session(0), 0, &words, data), 0u);
    EXPECT_EQ(words, 0);

    ASSERT_EQ(send(0, frame(0x8427, 0x8426, numbered(50))), 0u);
    run_arbiter();
    wait_events(1, kReceiveMessage, 1);
    FIP_MESSAGE got{};
    ASSERT_EQ(varnex_read_msg(net.session(1), &got), 0u);
    EXPECT_EQ(Bytes(got.data, got.data + 20), numbered(50));  // only the frame written after the purge
    const size_t cycles = net.cycles(1).count();
    ASSERT_TRUE(net.cycles(1).wait_for(cycles + 3, kPatienceMs));
    EXPECT_EQ(varnex_read_msg(net.session(1), &got), kReceiveFifoEmpty);
}

TEST_F(SegmentMessages, AperiodicRequestsAreServedInTheWindowWithTheirEvents)
{
    constexpr uint16_t kUrgentSent = 0x0130;
    constexpr uint16_t kNormalSent = 0x0131;
    // 0x8322 allows aperiodic requests, 0x8426 does not; station 1 produces neither.
    EXPECT_EQ(varnex_send_aper_by_id(net.session(0), 0x8426, 1), 0x60000003u);
    EXPECT_EQ(varnex_send_aper_by_id(net.session(1), 0x8322, 1), 0x30005006u);

    // No arbiter yet: the urgent list fills at 64 identifiers; a purge empties it.
    for (int n = 0; n < 64; ++n)
        ASSERT_EQ(varnex_send_aper_by_id(net.session(0), 0x8322, 1), 0u) << n;
    EXPECT_EQ(varnex_send_aper_by_id(net.session(0), 0x8322, 1), 0x60000005u);  // "Aperiodic FIFO full."
    ASSERT_EQ(varnex_send_aper_by_id(net.session(0), 0x8322, 2), 0u);           // the normal list is apart
    ASSERT_EQ(varnex_purge_aper(net.session(0), 1), 0u);
    ASSERT_EQ(varnex_send_aper_by_id(net.session(0), 0x8322, 1), 0u);

    run_arbiter();
    // The urgent list (one identifier left) first, then the normal one.
    EXPECT_EQ(wait_events(0, kUrgentSent, 1), std::vector<uint16_t>{1});
    EXPECT_EQ(wait_events(0, kNormalSent, 1), std::vector<uint16_t>{1});
    const std::vector<fiptest::EventLog::Event> events = net.events(0).events();
    size_t urgent = events.size(), normal = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].code == kUrgentSent && urgent == events.size())
            urgent = i;
        if (events[i].code == kNormalSent && normal == events.size())
            normal = i;
    }
    EXPECT_LT(urgent, normal);
    EXPECT_FALSE(net.events(1).has(kUrgentSent));

    // Served: the lists take requests again, and each gets its event.
    ASSERT_EQ(varnex_send_aper_by_id(net.session(0), 0x8322, 1), 0u);
    EXPECT_EQ(wait_events(0, kUrgentSent, 2).size(), 2u);
}

// A message on channel 3 of station 0, from 0x0123, goes out when the
// arbiter's program sends ID_MSG of 0x0123, without any request.
TEST(SegmentMessageChannels, AChannelGoesOutThroughSendIdMsgOfItsIdentifier)
{
    std::ifstream in(shipped_station(0, "worldfip", "1M"));
    std::stringstream whole;
    whole << in.rdbuf();
    std::string xml = whole.str();
    const std::string scan = "      <SEND_MSG>160</SEND_MSG>";
    xml.insert(xml.find(scan), "      <ID_MSG>0x0123</ID_MSG>\n");
    const std::string messages = "  <Messages>\n";
    xml.insert(xml.find(messages) + messages.size(),
               "    <Message><Name>ON_3</Name><SourceID>0x0123</SourceID><DestinationID>0x8427</DestinationID>"
               "<SourceSegment>0</SourceSegment><DestinationSegment>0</DestinationSegment>"
               "<Type ackRequestEnabled=\"true\" emissionChannel=\"3\">toSend</Type></Message>\n");
    SegmentStations net(2);
    const std::string file = net.files() + "/sta0_channel3.xml";
    std::ofstream(file) << xml;
    ASSERT_EQ(net.start(0, file), 0u);
    ASSERT_EQ(net.start(1, shipped_station(1, "worldfip", "1M")), 0u);
    ASSERT_EQ(net.start_ba(0), 0u);
    ASSERT_TRUE(net.cycles(1).wait_for(1, kPatienceMs));

    const FIP_MESSAGE m = frame(0x8427, 0x0123, numbered(9), true);
    ASSERT_EQ(varnex_write_msg(net.session(0), 3, &m), 0u);
    ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return net.events(0).has(kSendMessage); }));
    const uint16_t outcome = net.events(0).parameters(kSendMessage)[0];
    EXPECT_EQ(outcome & (kSent | kFailed), kSent);  // acknowledged by station 1
    EXPECT_EQ(outcome & 0x0FFF, 0x0300);            // block 0 of emission FIFO 3
    FIP_MESSAGE got{};
    ASSERT_TRUE(fiptest::wait_until(kPatienceMs, [&] { return varnex_read_msg(net.session(1), &got) == 0; }));
    const uint16_t source = got.source_identifier;  // packed: copied out
    EXPECT_EQ(source, 0x2301);                      // 0x0123 high byte first
    EXPECT_EQ(Bytes(got.data, got.data + 20), numbered(9));
}

}  // namespace
