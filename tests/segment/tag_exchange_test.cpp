// Tags between two stations on one segment at 5 Mbit/s: station 0 writes
// the tags of a variable it produces, station 1 reads the same fields from
// the variable it consumes, through tags of its own on the same bits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/segment_stations.h"

namespace {

using fiptest::SegmentStations;
using fiptest::StationFile;
using fiptest::TagSpec;
using fiptest::VarSpec;

constexpr int kPatienceMs = 20000;
constexpr uint16_t kCycleSlots = 100;  // 5 ms
constexpr uint16_t kVariable = 0x4001;
constexpr uint8_t kLength = 20;

enum : uint16_t { kFlagA = 1, kFlagB, kWord, kNarrow, kReal, kText, kCountA, kCountB };

// The fields of kVariable; both stations declare them, the producer's
// writable, the consumer's read from the bus.
std::vector<TagSpec> tags(uint8_t access_rights)
{
    const std::vector<TagSpec> fields = {
        {"FLAG_A", kFlagA, "Bool", 0, kVariable, 3, 3, -1},
        {"FLAG_B", kFlagB, "Bool", 0, kVariable, 12, 12, -1},
        {"WORD", kWord, "Int16", 0, kVariable, 16, 31, 0},
        {"NARROW", kNarrow, "Int32", 0, kVariable, 32, 43, 1},
        {"REAL", kReal, "Float", 0, kVariable, 48, 79, 0},
        {"TEXT", kText, "Ascii", 0, kVariable, 80, 103, 1},
        {"COUNT_A", kCountA, "UInt16", 0, kVariable, 104, 119, 1},
        {"COUNT_B", kCountB, "UInt16", 0, kVariable, 128, 143, 0},
    };
    std::vector<TagSpec> out = fields;
    for (TagSpec& t : out)
        t.access_rights = access_rights;
    return out;
}

StationFile station(unsigned number)
{
    StationFile s;
    s.number = number;
    s.speed = 3;
    s.silence = 10;
    s.turn_around = 10;
    s.arbiter = number == 0;
    s.program1 = {"<ID_DAT>0x9003</ID_DAT>", "<ID_DAT>0x4001</ID_DAT>",
                  "<WAIT_TIME>" + std::to_string(kCycleSlots) + "</WAIT_TIME>", "<NEXT_MACRO/>"};
    VarSpec v;
    v.id = kVariable;
    v.produced = number == 0;
    v.length = kLength;
    if (v.produced) {
        v.refreshment_period = 4 * kCycleSlots;
    } else {
        v.promptitude_type = 1;
        v.promptitude_period = 5 * kCycleSlots;
    }
    s.variables = {v};
    s.tags = tags(v.produced ? 0 : 1);
    return s;
}

class SegmentTags : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (unsigned i = 0; i < 2; ++i) {
            const std::string file = fiptest::write_station_file(net.files(), "s" + std::to_string(i), station(i));
            ASSERT_EQ(net.start(i, file), 0u);
        }
        ASSERT_EQ(net.start_ba(0), 0u);
        ASSERT_TRUE(net.cycles(1).wait_for(1, kPatienceMs));
    }
    // Lets n more macrocycles pass (seen at the consumer).
    void cycles_pass(size_t n) { ASSERT_TRUE(net.cycles(1).wait_for(net.cycles(1).count() + n, kPatienceMs)); }

    template <typename T> uint32_t write(uint16_t tag, T value)
    {
        return varnex_write_tag_by_id(producer(), tag, &value);
    }
    template <typename T> T read(uint16_t tag)
    {
        T value{};
        EXPECT_EQ(varnex_read_tag_by_id(consumer(), tag, &value), 0u) << tag;
        return value;
    }
    // The variable as the consumer received it last.
    std::vector<uint8_t> received()
    {
        const FIP_VAR_CTX* ctx = varnex_get_var_ctx_ptr_by_id(consumer(), kVariable);
        return std::vector<uint8_t>(ctx->value, ctx->value + ctx->config->length);
    }
    VARNEX_SESSION* producer() { return net.session(0); }
    VARNEX_SESSION* consumer() { return net.session(1); }

    SegmentStations net{2};
};

TEST_F(SegmentTags, FieldsWrittenAtTheProducerReadBackAtTheConsumer)
{
    ASSERT_EQ(write<int16_t>(kWord, 0x1234), 0u);
    ASSERT_EQ(write<int32_t>(kNarrow, -5), 0u);
    ASSERT_EQ(write<float>(kReal, 1.5f), 0u);
    const char text[3] = {'A', 'B', 'C'};
    ASSERT_EQ(varnex_write_tag_by_name(producer(), "TEXT", text), 0u);
    cycles_pass(2);

    EXPECT_EQ(read<int16_t>(kWord), 0x1234);
    EXPECT_EQ(read<int32_t>(kNarrow), -5);
    EXPECT_EQ(read<float>(kReal), 1.5f);
    char back[3] = {};
    ASSERT_EQ(varnex_read_tag_by_name(consumer(), "TEXT", back), 0u);
    EXPECT_EQ(std::string(back, 3), "ABC");
    // The fields as they travelled: Int16 and Float high byte first, the
    // twelve bits of -5 in byte 4 and the low half of byte 5, the text in order.
    const std::vector<uint8_t> bytes = received();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 2, bytes.begin() + 13),
              (std::vector<uint8_t>{0x12, 0x34, 0xFB, 0x0F, 0x3F, 0xC0, 0, 0, 'A', 'B', 'C'}));
}

TEST_F(SegmentTags, TwoBoolTagsWrittenInTurnBothArrive)
{
    ASSERT_EQ(write<uint8_t>(kFlagA, 1), 0u);
    cycles_pass(2);
    EXPECT_EQ(read<uint8_t>(kFlagA), 1);
    EXPECT_EQ(read<uint8_t>(kFlagB), 0);
    ASSERT_EQ(write<uint8_t>(kFlagB, 0x80), 0u);
    cycles_pass(2);
    EXPECT_EQ(read<uint8_t>(kFlagA), 1);
    EXPECT_EQ(read<uint8_t>(kFlagB), 1);
    EXPECT_EQ(received()[0], 0x08);
    EXPECT_EQ(received()[1], 0x10);
    ASSERT_EQ(write<uint8_t>(kFlagA, 0), 0u);
    cycles_pass(2);
    EXPECT_EQ(read<uint8_t>(kFlagA), 0);
    EXPECT_EQ(read<uint8_t>(kFlagB), 1);
}

// Two threads write their own counter on one variable, 500 writes each, while
// the consumer samples both; a write that lost the other thread's last bits
// would show as a counter going back, or short of its last value at the end.
TEST_F(SegmentTags, TagWritesFromTwoThreadsLoseNoBit)
{
    constexpr uint16_t kWrites = 500;
    std::atomic<int> running{2};
    auto writer = [&](uint16_t tag) {
        bool ok = true;
        for (uint16_t i = 1; i <= kWrites && ok; ++i)
            ok = varnex_write_tag_by_id(producer(), tag, &i) == 0;
        --running;
        return ok;
    };
    bool a_ok = false, b_ok = false;
    std::thread a([&] { a_ok = writer(kCountA); });
    std::thread b([&] { b_ok = writer(kCountB); });
    uint16_t last[2] = {};
    size_t samples = 0;
    while (running.load() > 0) {
        const uint16_t now[2] = {read<uint16_t>(kCountA), read<uint16_t>(kCountB)};
        for (int k = 0; k < 2; ++k) {
            EXPECT_GE(now[k], last[k]) << "counter " << k << " went back";
            last[k] = now[k];
        }
        ++samples;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    a.join();
    b.join();
    ASSERT_TRUE(a_ok);
    ASSERT_TRUE(b_ok);

    // Read until two reads a macrocycle apart agree: the last write has arrived.
    uint16_t stable[2] = {0xFFFF, 0xFFFF};
    for (int tries = 0; tries < 20; ++tries) {
        cycles_pass(1);
        const uint16_t now[2] = {read<uint16_t>(kCountA), read<uint16_t>(kCountB)};
        if (now[0] == stable[0] && now[1] == stable[1])
            break;
        stable[0] = now[0];
        stable[1] = now[1];
    }
    EXPECT_EQ(stable[0], kWrites);
    EXPECT_EQ(stable[1], kWrites);
    const std::vector<uint8_t> bytes = received();
    EXPECT_EQ(bytes[13], kWrites & 0xFF);
    EXPECT_EQ(bytes[14], kWrites >> 8);
    EXPECT_EQ(bytes[16], kWrites >> 8);
    EXPECT_EQ(bytes[17], kWrites & 0xFF);
    RecordProperty("samples", std::to_string(samples));
}

}  // namespace
