// Messages, the message cache and events on one station.
#include <atomic>
#include <cstring>
#include <thread>

#include "VarnexMessages.h"
#include "message_station.h"

namespace {

using namespace msgtest;

class VarnexMessages : public MessageStation {
protected:
    Bytes cached(const Header& h)
    {
        const FIP_MSG_CTX* c = ctx_of(h);
        return Bytes(c->data, c->data + c->length);
    }
    uint32_t count(const std::string& cmd) { return uint32_t(std::stoul(sim.ok("fipcode count " + cmd))); }
};

TEST_F(VarnexMessages, WriteSendsTheFrameAndCachesItsData)
{
    const Bytes data = pattern(13);
    const FIP_MESSAGE m = sent_frame(kPlainOut, data);  // length 19
    ASSERT_EQ(varnex_write_msg(session, 0, &m), 0u);
    EXPECT_EQ(message_writes(), 1u);
    const auto* raw = reinterpret_cast<const uint8_t*>(&m);
    EXPECT_EQ(last_sent(), Bytes(raw, raw + 23));  // control, length and the 19 bytes it counts
    EXPECT_EQ(cached(kPlainOut), data);

    // No data caches nothing; the longest frame caches 256 bytes.
    const struct {
        size_t data;
        size_t cached;
    } cases[] = {{0, 0}, {256, 256}, {250, 250}};
    for (const auto& c : cases) {
        const FIP_MESSAGE frame = sent_frame(kPlainOut, pattern(c.data, 3));
        ASSERT_EQ(varnex_write_msg(session, 0, &frame), 0u) << c.data;
        EXPECT_EQ(cached(kPlainOut), pattern(c.cached, 3)) << c.data;
    }
}

// The gateway copies the cache on its own thread while the application
// sends: each copy is one message, its length and data together.
TEST_F(VarnexMessages, CacheCopiesAreNeverTorn)
{
    const FIP_MESSAGE long_one = sent_frame(kPlainOut, Bytes(256, 0xAA));
    const FIP_MESSAGE short_one = sent_frame(kPlainOut, Bytes(100, 0x55));
    const FIP_MSG_CTX* ctx = ctx_of(kPlainOut);
    ASSERT_NE(ctx, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> copies{0};
    std::thread reader([&] {
        Bytes data;
        while (!done) {
            ASSERT_TRUE(varnex::copy_message_cache(session, *ctx, data));
            const bool whole = data.empty() || (data.size() == 256 && data == Bytes(256, 0xAA)) ||
                               (data.size() == 100 && data == Bytes(100, 0x55));
            torn += whole ? 0 : 1;
            ++copies;
        }
    });
    uint16_t words = 0;
    uint8_t purged[128];
    for (int i = 0; i < 1000 && torn == 0; ++i) {
        EXPECT_EQ(varnex_write_msg(session, 0, i % 2 ? &short_one : &long_one), 0u);
        if (i % 8 == 7) {
            EXPECT_EQ(varnex_purge_msg(session, 0, &words, purged), 0u);  // the channel never fills
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << copies << " copies";
    EXPECT_GT(copies, 0);
}

TEST_F(VarnexMessages, RefusedWritesSendAndCacheNothing)
{
    const FIP_MESSAGE good = sent_frame(kPlainOut, pattern(20));
    ASSERT_EQ(varnex_write_msg(session, 0, &good), 0u);
    const uint32_t writes = count("w_msg");

    FIP_MESSAGE too_long = sent_frame(kPlainOut, pattern(256, 9));
    reinterpret_cast<uint8_t*>(&too_long)[3] = 7;  // length 263: refused by the driver
    EXPECT_EQ(varnex_write_msg(session, 0, &too_long), 0x3000000Cu);
    EXPECT_EQ(varnex_write_msg(session, 9, &good), 0x30004005u);
    EXPECT_EQ(varnex_write_msg(session, 0, nullptr), 0x30008007u);
    EXPECT_EQ(varnex_write_msg(nullptr, 0, &good), 0x30004009u);
    EXPECT_EQ(message_writes(), 1u);
    EXPECT_EQ(count("w_msg"), writes + 1);  // only the driver's refusal reached the chip, and sent nothing
    EXPECT_EQ(cached(kPlainOut), pattern(20));

    // A header no message has is sent and leaves every cache alone.
    const FIP_MESSAGE stranger = sent_frame({0x1111, 0, 0x2222, 0}, pattern(30));
    EXPECT_EQ(varnex_write_msg(session, 0, &stranger), 0u);
    EXPECT_EQ(cached(kPlainOut), pattern(20));
    EXPECT_TRUE(cached(kPlainIn).empty());
}

TEST_F(VarnexMessages, ReadConvertsCachesAndBoundsTheLength)
{
    FIP_MESSAGE out{};
    ASSERT_EQ(receive(kPlainIn, 5, {1, 2, 3, 4, 5}, &out), 0u);
    const auto* b = reinterpret_cast<const uint8_t*>(&out);
    EXPECT_EQ(b[0], 0x10);  // the control word in host order
    EXPECT_EQ(b[1], 0x00);
    EXPECT_EQ(uint16_t{out.length}, 5);
    const uint8_t header[6] = {0x84, 0x26, 0, 0x84, 0x27, 0};  // identifiers stay high byte first
    EXPECT_EQ(std::memcmp(b + 4, header, 6), 0);
    EXPECT_EQ(cached(kPlainIn), Bytes({1, 2, 3, 4, 5}));

    // A length at the record's end is taken whole; one beyond it is
    // returned as read and cached bounded.
    for (const uint16_t length : {256, 257, 300, 0xFFFF}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(receive(kPlainIn, length, pattern(256, uint8_t(length)), &out), 0u);
        EXPECT_EQ(uint16_t{out.length}, length);
        EXPECT_EQ(cached(kPlainIn), pattern(256, uint8_t(length)));
    }
    ASSERT_EQ(receive(kPlainIn, 300, pattern(256), &out), 0u);

    // Failures leave the cache as it was.
    const uint32_t reads = count("r_msg");
    EXPECT_EQ(varnex_read_msg(session, nullptr), 0x30008007u);
    EXPECT_EQ(count("r_msg"), reads);  // nothing taken from the chip
    sim.ok("fipcode clear");
    EXPECT_EQ(varnex_read_msg(session, &out), 0x6000000Bu);
    EXPECT_EQ(cached(kPlainIn), pattern(256));
    ASSERT_EQ(receive({0x1111, 1, 0x2222, 2}, 8, pattern(8, 5), &out), 0u);
    EXPECT_EQ(cached(kPlainIn), pattern(256));
    EXPECT_EQ(varnex_read_msg(nullptr, &out), 0x30004009u);
    stop();
    EXPECT_EQ(varnex_read_msg(session, &out), 0x30004009u);
}

TEST_F(VarnexMessages, EventsAreReadIntoTheGivenPointersOnly)
{
    post_event(SEND_MESSAGE, 0x1000);
    post_event(BA_SUSPEND + 3, 0x0123);
    EXPECT_EQ(varnex_read_evt(session, nullptr, nullptr), 0u);
    EXPECT_EQ(sim.ok("fipcode events"), "1");
    uint16_t code = 0;
    EXPECT_EQ(varnex_read_evt(session, &code, nullptr), 0u);
    EXPECT_EQ(code, BA_SUSPEND + 3);
    uint16_t parameter = 0x5555;
    code = 0x7777;
    EXPECT_EQ(varnex_read_evt(session, &code, &parameter), 0x60000004u);
    EXPECT_EQ(code, 0x7777);
    EXPECT_EQ(parameter, 0x5555);
    EXPECT_EQ(varnex_read_evt(nullptr, &code, &parameter), 0x30004009u);
}

TEST_F(VarnexMessages, PurgeReturnsWhatTheChannelHeld)
{
    sim.ok("fipcode script purge_msg 0 1 2 3 4");
    uint16_t words = 0;
    uint8_t data[128] = {};
    ASSERT_EQ(varnex_purge_msg(session, 2, &words, data), 0u);
    EXPECT_EQ(words, 2);
    EXPECT_EQ(Bytes(data, data + 4), Bytes({1, 2, 3, 4}));
    EXPECT_EQ(varnex_purge_msg(session, 9, &words, data), 0x30004005u);
    EXPECT_EQ(varnex_purge_msg(session, 2, nullptr, data), 0x30008007u);
    EXPECT_EQ(varnex_purge_msg(nullptr, 2, &words, data), 0x30004009u);
}

}  // namespace
