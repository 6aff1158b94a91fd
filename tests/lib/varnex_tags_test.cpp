// Tags: the packing rules on a caller's frame, and the session forms on a
// loaded station, where a tag write sends its whole variable.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "station_session.h"
#include "varnex.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Status codes the calls are expected to return. The tests compare exact values, so a call that
// fails for a different reason than the one being tested does not pass.
constexpr uint32_t kNullPointer = 0x30008007u;
constexpr uint32_t kNotFound = 0x30008009u;
constexpr uint32_t kAccessRights = 0x30008008u;
constexpr uint32_t kTypeUnknown = 0x3000800Au;

// Test name of a table row: its description with every other character as '_'.
template <typename Row> std::string row_name(const ::testing::TestParamInfo<Row>& info)
{
    // gtest accepts only letters, digits and underscores in a parameter name, and the names in one
    // suite must be unique. "bool at bit 9, raw byte" becomes "bool_at_bit_9__raw_byte", so two
    // descriptions that differ only in punctuation would collide.
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// Copies the object as it lies in memory, so the result follows the host's byte order: 0x1234
// gives 34 12 on a little-endian host. The table rows marked "host order" spell out that order and
// hold only on such a host. T has to be trivially copyable.
template <typename T> Bytes bytes_of(T value)
{
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

// The parameter type of these wrappers fixes the number of bytes in a row. A plain literal passed
// to bytes_of would take the size of int, whatever the tag type needs.
Bytes i16(int16_t v)
{
    return bytes_of(v);
}
Bytes i32(int32_t v)
{
    return bytes_of(v);
}
Bytes u32(uint32_t v)
{
    return bytes_of(v);
}
Bytes i64(int64_t v)
{
    return bytes_of(v);
}
Bytes u64(uint64_t v)
{
    return bytes_of(v);
}

Bytes reversed(Bytes b)
{
    return Bytes(b.rbegin(), b.rend());
}

// A tag context of its own, its value buffer as large as a frame.
struct FrameTag {
    // ctx points at the config and value members of the same object. A copied FrameTag would still
    // point into the original, so the tests build each one in place as a local.
    FIP_USERTAG config{};
    std::array<uint8_t, 126> value{};
    FIP_TAG_CTX ctx{};

    FrameTag(uint16_t type_id, uint16_t start, uint16_t stop, int8_t endianness)
    {
        config.type_id = type_id;
        config.start_bit = start;
        config.stop_bit = stop;
        config.endianness = endianness;
        ctx.config = &config;
        ctx.value = value.data();
    }
};

struct PackRow {
    const char* name;
    uint16_t type_id;
    // Both bounds are inclusive and count from the lowest bit of byte 0, so 4 to 7 is the upper
    // half of the first byte. Bool rows use start alone: start 9 with stop 0 still addresses bit
    // 9.
    uint16_t start;
    uint16_t stop;
    // In the rows 1 keeps the host's byte order and 0 reverses it. The rows with -1 come out
    // unreversed: int64 -2 in bits 3-14 is 0xFFE shifted up by three, 0x7FF0, stored as F0 7F.
    int8_t endianness;
    uint8_t fill;  // every frame byte before the write
    Bytes value;
    Bytes frame;  // the first frame bytes after the write; the rest keep fill
    Bytes read;   // value read back; empty: the value written
};

Bytes last_bit_frame()
{
    Bytes b(126, 0);
    // Bit 1007 is 125 * 8 + 7, the top bit of the last of 126 bytes.
    b[125] = 0x80;
    return b;
}

const float kFloat = 1.5f;          // 0x3FC00000
const double kDouble = 3.14159265;  // 0x400921FB53C8D4F1

// 0x0102030405060708 most significant byte first, four bits up.
const Bytes kDoubleAt4{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0};

const PackRow kPackRows[] = {
    {"bool at bit 9, raw byte", TAG_TYPE_BOOL, 9, 0, -1, 0x00, {0x05}, {0x00, 0x02}, {0x01}},
    {"bool cleared", TAG_TYPE_BOOL, 9, 9, -1, 0xFF, {0x00}, {0xFF, 0xFD}, {0x00}},
    {"uint8 in bits 4-7", TAG_TYPE_UINT8, 4, 7, -1, 0x00, {0x0B}, {0xB0}, {}},
    {"uint8 in bits 4-7, others kept", TAG_TYPE_UINT8, 4, 7, -1, 0xFF, {0x0B}, {0xBF, 0xFF}, {}},
    {"int8 -3 in four bits", TAG_TYPE_INT8, 4, 7, -1, 0x00, {0xFD}, {0xD0}, {}},
    {"uint16 5 in four bits", TAG_TYPE_UINT16, 0, 3, 1, 0x00, {0x05, 0x00}, {0x05, 0x00}, {}},
    {"int16 reversed", TAG_TYPE_INT16, 0, 15, 0, 0x00, i16(0x1234), {0x12, 0x34}, {}},
    {"int16 host order", TAG_TYPE_INT16, 0, 15, 1, 0x00, i16(0x1234), {0x34, 0x12}, {}},
    {"int32 -5 in bits 8-15", TAG_TYPE_INT32, 8, 15, 1, 0x00, i32(-5), {0x00, 0xFB, 0x00}, {}},
    // Byte order 0 reverses whole-width fields only: a narrower one takes the value's low bits.
    {"uint16 5 in four bits, byte order 0", TAG_TYPE_UINT16, 0, 3, 0, 0x00, {0x05, 0x00}, {0x05, 0x00}, {}},
    {"int32 -7 in ten bits, byte order 0", TAG_TYPE_INT32, 0, 9, 0, 0x00, i32(-7), {0xF9, 0x03, 0x00}, {}},
    {"uint32 in 24 bits, byte order 0", TAG_TYPE_UINT32, 0, 23, 0, 0x00, u32(0x123456), {0x56, 0x34, 0x12, 0x00}, {}},
    {"int64 -2 in bits 3-14, byte order 0", TAG_TYPE_INT64, 3, 14, 0, 0x00, i64(-2), {0xF0, 0x7F, 0x00}, {}},
    {"int64 -2 in bits 3-14", TAG_TYPE_INT64, 3, 14, -1, 0x00, i64(-2), {0xF0, 0x7F, 0x00}, {}},
    {"int64 positive in 12 bits", TAG_TYPE_INT64, 3, 14, 1, 0x00, i64(0x7FF), {0xF8, 0x3F}, {}},
    {"uint32 zero fill", TAG_TYPE_UINT32, 8, 15, 1, 0x00, u32(0xFFFFFFF5u), {0, 0xF5, 0}, u32(0xF5u)},
    {"float host order", TAG_TYPE_FLOAT, 0, 31, 1, 0x00, bytes_of(kFloat), {0x00, 0x00, 0xC0, 0x3F}, {}},
    {"float reversed", TAG_TYPE_FLOAT, 0, 31, 0, 0x00, bytes_of(kFloat), {0x3F, 0xC0, 0x00, 0x00}, {}},
    {"double host order", TAG_TYPE_DOUBLE, 0, 63, 1, 0x00, bytes_of(kDouble), bytes_of(kDouble), {}},
    {"double reversed", TAG_TYPE_DOUBLE, 0, 63, 0, 0x00, bytes_of(kDouble), reversed(bytes_of(kDouble)), {}},
    {"double at bit 4", TAG_TYPE_DOUBLE, 4, 67, 0, 0x00, u64(0x0102030405060708u), kDoubleAt4, {}},
    {"ascii 32 bits host order", TAG_TYPE_ASCII, 8, 39, 1, 0x00, {'A', 'B', 'C', 'D'}, {0x00, 'A', 'B', 'C', 'D'}, {}},
    {"ascii 32 bits reversed", TAG_TYPE_ASCII, 8, 39, 0, 0x00, {'A', 'B', 'C', 'D'}, {0x00, 'D', 'C', 'B', 'A'}, {}},
    {"ascii 24 bits never reversed", TAG_TYPE_ASCII, 0, 23, 0, 0x00, {'A', 'B', 'C'}, {'A', 'B', 'C', 0x00}, {}},
    {"hexa 32 bits reversed", TAG_TYPE_HEXA, 0, 31, 0, 0x00, {1, 2, 3, 4}, {4, 3, 2, 1}, {}},
    {"hexa 24 bits at bit 2", TAG_TYPE_HEXA, 2, 25, 0, 0x00, {0x81, 0x02, 0x03}, {0x04, 0x0A, 0x0C, 0x00}, {}},
    {"hexa trailing bits kept", TAG_TYPE_HEXA, 0, 27, 1, 0xFF, {1, 2, 3}, {1, 2, 3, 0xFF}, {}},
    {"inverted field", TAG_TYPE_INT16, 8, 7, 1, 0xFF, i16(0x1234), {0xFF, 0xFF}, i16(0)},
    {"last bit of the frame", TAG_TYPE_BOOL, 1007, 0, -1, 0x00, {1}, last_bit_frame(), {1}},
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// PackRow. Without it a failing case would be described by a dump of the row's raw bytes.
void PrintTo(const PackRow& row, std::ostream* out)
{
    *out << row.name;
}

class PackTable : public ::testing::TestWithParam<PackRow> {};

TEST_P(PackTable, FrameBytesAndValueReadBack)
{
    const PackRow& row = GetParam();
    FrameTag tag(row.type_id, row.start, row.stop, row.endianness);
    std::array<uint8_t, 126> frame;
    frame.fill(row.fill);
    ASSERT_EQ(writeTagToFrame(&tag.ctx, row.value.data(), frame.data()), 0u);
    // All 126 bytes are compared, not only those listed in the row, so a write that spills past
    // its field shows up as a byte that lost its fill.
    for (size_t i = 0; i < frame.size(); ++i) {
        const uint8_t expected = i < row.frame.size() ? row.frame[i] : row.fill;
        EXPECT_EQ(frame[i], expected) << "byte " << i;
    }
    // The comparison is with row.value and not row.read, because the write stores the caller's
    // bytes unmasked. A Bool written as 0x05 is still 0x05 here, although only one bit reached the
    // frame.
    EXPECT_EQ(Bytes(tag.value.begin(), tag.value.begin() + long(row.value.size())), row.value)
        << "the tag keeps the value written";

    // The longest value in the table is eight bytes, so the guard byte checked just after the
    // value stays within these sixteen.
    std::array<uint8_t, 16> out;
    out.fill(0xEE);
    ASSERT_EQ(readTagFromFrame(&tag.ctx, out.data(), frame.data()), 0u);
    const Bytes& expected = row.read.empty() ? row.value : row.read;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(expected.size())), expected);
    EXPECT_EQ(out[expected.size()], 0xEE) << "nothing beyond the value";
    // Reading replaces the tag's stored value as well as filling the caller's buffer: the Bool
    // that held 0x05 after the write now holds 0x01.
    EXPECT_EQ(Bytes(tag.value.begin(), tag.value.begin() + long(expected.size())), expected);
}

INSTANTIATE_TEST_SUITE_P(Tags, PackTable, ::testing::ValuesIn(kPackRows), row_name<PackRow>);

struct RefusalRow {
    const char* name;
    uint16_t type_id;
    uint16_t start;
    uint16_t stop;
};

// The width is stop - start + 1, so bits 0 to 8 are nine and too many for a UInt8. A frame has 126
// * 8 = 1008 bits numbered 0 to 1007, which makes a stop bit of 1008 the first one outside.
// Inverted bounds are refused for a float, whose width must be exactly 32, whereas the Int16 row
// of the pack table accepts them as an empty field.
const RefusalRow kRefusals[] = {
    {"bool beyond the frame", TAG_TYPE_BOOL, 1008, 0},
    {"uint8 of nine bits", TAG_TYPE_UINT8, 0, 8},
    {"int16 of seventeen bits", TAG_TYPE_INT16, 3, 19},
    {"int64 of 65 bits", TAG_TYPE_INT64, 0, 64},
    {"float of 31 bits", TAG_TYPE_FLOAT, 0, 30},
    {"float of 64 bits", TAG_TYPE_FLOAT, 0, 63},
    {"double of 32 bits", TAG_TYPE_DOUBLE, 0, 31},
    {"inverted float", TAG_TYPE_FLOAT, 31, 0},
    {"uint32 ending beyond the frame", TAG_TYPE_UINT32, 1000, 1008},
    {"ascii ending beyond the frame", TAG_TYPE_ASCII, 1000, 1015},
    {"type code 12", 12, 0, 7},
    {"type code 15", 15, 0, 7},
};

void PrintTo(const RefusalRow& row, std::ostream* out)
{
    *out << row.name;
}

class RefusalTable : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(RefusalTable, NothingChanges)
{
    const RefusalRow& row = GetParam();
    FrameTag tag(row.type_id, row.start, row.stop, 1);
    // The stored value, the frame and the caller's buffer each get a different pattern, so a byte
    // copied between any two of them would be visible.
    tag.value.fill(0x5A);
    std::array<uint8_t, 126> frame;
    frame.fill(0xC3);
    const std::array<uint8_t, 126> before = frame;
    std::array<uint8_t, 16> value;
    value.fill(0x77);
    EXPECT_EQ(writeTagToFrame(&tag.ctx, value.data(), frame.data()), kTypeUnknown);
    EXPECT_EQ(frame, before);
    // The read runs on the same untouched frame and must be refused with the same code, leaving
    // the caller's buffer and the stored value as they were.
    EXPECT_EQ(readTagFromFrame(&tag.ctx, value.data(), frame.data()), kTypeUnknown);
    EXPECT_EQ(value[0], 0x77);
    for (uint8_t b : tag.value)
        EXPECT_EQ(b, 0x5A);
}

INSTANTIATE_TEST_SUITE_P(Tags, RefusalTable, ::testing::ValuesIn(kRefusals), row_name<RefusalRow>);

TEST(TagFrames, InvertedTextFieldHasAnEmptyValue)
{
    // This case cannot be a row of the pack table, where an empty read column means that the
    // written value comes back. Start 9 and stop 2 leave no bits, so both calls succeed and
    // transfer nothing.
    FrameTag tag(TAG_TYPE_ASCII, 9, 2, 1);
    std::array<uint8_t, 126> frame;
    frame.fill(0x3C);
    const std::array<uint8_t, 126> before = frame;
    const uint8_t text[4] = {'W', 'X', 'Y', 'Z'};
    ASSERT_EQ(writeTagToFrame(&tag.ctx, text, frame.data()), 0u);
    EXPECT_EQ(frame, before);
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(readTagFromFrame(&tag.ctx, out, frame.data()), 0u);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(TagFrames, NullArgumentsAndBits)
{
    // The tag itself is valid, so a null argument is the only possible reason for the refusals
    // that follow.
    FrameTag tag(TAG_TYPE_UINT8, 0, 7, -1);
    uint8_t frame[126] = {};
    uint8_t value = 1;
    EXPECT_EQ(writeTagToFrame(nullptr, &value, frame), kNullPointer);
    EXPECT_EQ(writeTagToFrame(&tag.ctx, nullptr, frame), kNullPointer);
    EXPECT_EQ(writeTagToFrame(&tag.ctx, &value, nullptr), kNullPointer);
    EXPECT_EQ(readTagFromFrame(&tag.ctx, nullptr, frame), kNullPointer);
    EXPECT_EQ(readTagFromFrame(&tag.ctx, &value, nullptr), kNullPointer);
    // A context that exists but has neither a config nor a value buffer is refused like a null
    // argument.
    FIP_TAG_CTX bare{};
    EXPECT_EQ(readTagFromFrame(&bare, &value, frame), kNullPointer);

    // Bit n lives in byte n / 8 under mask 1 << (n % 8): bit 9 is 0x02 in byte 1 and bit 1007 is
    // 0x80 in byte 125. The neighbour, bit 8, must stay clear, and clearing bit 9 must not disturb
    // bit 1007.
    SetBit(frame, 9);
    SetBit(frame, 1007);
    EXPECT_EQ(frame[1], 0x02);
    EXPECT_EQ(frame[125], 0x80);
    EXPECT_EQ(TestBit(frame, 9), 1);
    EXPECT_EQ(TestBit(frame, 8), 0);
    ClearBit(frame, 9);
    EXPECT_EQ(frame[1], 0x00);
    EXPECT_EQ(TestBit(frame, 1007), 1);
}

// ---------------------------------------------------------------------------
// A loaded station: 0x0100 produced (8 bytes), 0x0101 consumed (8 bytes),
// 0x0102 produced (2 bytes).

const char kStation[] = R"(<StationConfiguration>
  <SubscriberNumber>4</SubscriberNumber><Speed>1</Speed><FrameType>WorldFIP</FrameType>
  <Variables>
    <Variable><Name>OUT</Name><ID>0x0100</ID><PDU>0x40</PDU><Length>8</Length><Type>0</Type>
      <Refreshment type="0" period="0"/><Promptitude type="0" period="0"/></Variable>
    <Variable><Name>IN</Name><ID>0x0101</ID><PDU>0x40</PDU><Length>8</Length><Type>1</Type>
      <Refreshment type="0" period="0"/><Promptitude type="0" period="0"/></Variable>
    <Variable><Name>SHORT</Name><ID>0x0102</ID><PDU>0x40</PDU><Length>2</Length><Type>0</Type>
      <Refreshment type="0" period="0"/><Promptitude type="0" period="0"/></Variable>
  </Variables>
  <Tags>
    <Tag><TagName>FLAG_A</TagName><TagId>1</TagId><TypeName>Bool</TypeName><AccessRights>0</AccessRights>
      <Identifier>0x0100</Identifier><StartBit>9</StartBit><StopBit>9</StopBit></Tag>
    <Tag><TagName>FLAG_B</TagName><TagId>2</TagId><TypeName>Bool</TypeName><AccessRights>0</AccessRights>
      <Identifier>0x0100</Identifier><StartBit>40</StartBit><StopBit>40</StopBit></Tag>
    <Tag><TagName>COUNT_A</TagName><TagId>3</TagId><TypeName>UInt16</TypeName><AccessRights>0</AccessRights>
      <Identifier>0x0100</Identifier><StartBit>16</StartBit><StopBit>31</StopBit><Endianness>1</Endianness></Tag>
    <Tag><TagName>COUNT_B</TagName><TagId>4</TagId><TypeName>UInt16</TypeName><AccessRights>0</AccessRights>
      <Identifier>0x0100</Identifier><StartBit>48</StartBit><StopBit>63</StopBit><Endianness>0</Endianness></Tag>
    <Tag><TagName>IN_BUS</TagName><TagId>5</TagId><TypeName>Int16</TypeName><AccessRights>1</AccessRights>
      <Identifier>0x0101</Identifier><StartBit>8</StartBit><StopBit>23</StopBit><Endianness>1</Endianness></Tag>
    <Tag><TagName>IN_IMAGE</TagName><TagId>6</TagId><TypeName>UInt8</TypeName><AccessRights>2</AccessRights>
      <Identifier>0x0101</Identifier><StartBit>8</StartBit><StopBit>15</StopBit></Tag>
    <Tag><TagName>SHORT_HIGH</TagName><TagId>7</TagId><TypeName>UInt8</TypeName><AccessRights>0</AccessRights>
      <Identifier>0x0102</Identifier><StartBit>9</StartBit><StopBit>16</StopBit></Tag>
    <Tag><TagName>NO_VARIABLE</TagName><TagId>8</TagId><TypeName>UInt8</TypeName><AccessRights>0</AccessRights>
      <Identifier>0x0999</Identifier><StartBit>0</StartBit><StopBit>7</StopBit></Tag>
  </Tags>
</StationConfiguration>
)";

class TagStation : public StationSession {
protected:
    void SetUp() override
    {
        StationSession::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the flag has to
        // be tested before the station is used.
        if (HasFatalFailure())
            return;
        load_text(kStation);
        // Counts compared in the tests start after the load, so nothing done while loading is
        // included.
        sim.ok("fipcode reset_counters");
    }
    // The count stays text as the simulator prints it, which is why callers compare it with
    // strings such as "4". The 0 passed to key selects the produced descriptor.
    std::string writes(uint16_t identifier)
    {
        return sim.ok("fipcode var_writes " + std::to_string(key(identifier, 0)));
    }
    // The bytes the chip took with the last write of the variable.
    Bytes last_sent(uint16_t identifier)
    {
        // The reply is a decimal byte count followed by that many hexadecimal words. The count is
        // checked against the words actually parsed, so a truncated reply fails here and not in a
        // puzzling comparison later.
        std::istringstream in(sim.ok("fipcode last_var " + std::to_string(key(identifier, 0))));
        size_t n = 0;
        in >> n;
        Bytes b;
        std::string word;
        while (in >> word)
            b.push_back(uint8_t(std::stoul(word, nullptr, 16)));
        EXPECT_EQ(b.size(), n);
        return b;
    }
    // Reads the copy of the variable held by the session, not the chip's memory; last_sent shows
    // the chip's side. The identifier must be one defined in kStation, as the context is used
    // without a null check.
    Bytes image(uint16_t identifier)
    {
        const FIP_VAR_CTX* ctx = varnex_get_var_ctx_ptr_by_id(session, identifier);
        return Bytes(ctx->value, ctx->value + ctx->config->length);
    }
    // Returns the session's own context, so a test that edits config through it changes how later
    // calls treat that tag.
    FIP_TAG_CTX* tag(uint16_t id) { return varnex_get_tag_ctx_ptr_by_id(session, id); }
};

TEST_F(TagStation, EachWriteSendsTheVariableWithEveryTagAsLastWritten)
{
    const uint8_t flag = 0x05;
    ASSERT_EQ(varnex_write_tag_by_id(session, 1, &flag), 0u);
    // Bit 9 is bit 1 of byte 1, hence 0x02; any nonzero input byte sets it.
    EXPECT_EQ(last_sent(0x0100), (Bytes{0x00, 0x02, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(tag(1)->value[0], 0x05) << "a Bool keeps the raw byte written";

    ASSERT_EQ(varnex_write_tag_by_name(session, "FLAG_B", &flag), 0u);
    EXPECT_EQ(last_sent(0x0100), (Bytes{0x00, 0x02, 0, 0, 0, 0x01, 0, 0})) << "both flags arrive";

    const uint16_t count = 0x1234;
    ASSERT_EQ(varnex_write_tag_by_id(session, 3, &count), 0u);
    ASSERT_EQ(varnex_write_tag_by_name(session, "COUNT_B", &count), 0u);
    // The same 0x1234 is stored twice: COUNT_A at bits 16-31 in host order as 34 12, and COUNT_B
    // at bits 48-63 reversed as 12 34. The flags written earlier must still be there.
    const Bytes sent{0x00, 0x02, 0x34, 0x12, 0, 0x01, 0x12, 0x34};
    EXPECT_EQ(last_sent(0x0100), sent);
    EXPECT_EQ(image(0x0100), sent);
    EXPECT_EQ(writes(0x0100), "4");

    uint8_t on = 0;
    ASSERT_EQ(varnex_read_tag_by_name(session, "FLAG_A", &on), 0u);
    EXPECT_EQ(on, 1);
    // The read has normalised the stored raw 0x05 to 1.
    EXPECT_EQ(tag(1)->value[0], 1);
    uint16_t read = 0;
    ASSERT_EQ(varnex_read_tag_by_id(session, 4, &read), 0u);
    EXPECT_EQ(read, 0x1234);
    EXPECT_EQ(sim.ok("fipcode count r_var"), "0") << "a writable tag reads the image";
}

TEST_F(TagStation, RefusedWritesSendNothing)
{
    uint8_t value[8] = {0x7F, 0x7F};
    EXPECT_EQ(varnex_write_tag_by_id(session, 1, nullptr), kNullPointer);
    EXPECT_EQ(varnex_write_tag_by_id(session, 99, value), kNotFound);
    EXPECT_EQ(varnex_write_tag_by_name(session, "NO_SUCH_TAG", value), kNotFound);
    EXPECT_EQ(varnex_write_tag_by_name(session, nullptr, value), kNotFound);
    EXPECT_EQ(varnex_write_tag_by_id(nullptr, 1, value), kNotFound);
    EXPECT_EQ(varnex_write_tag_by_id(session, 5, value), kAccessRights);
    EXPECT_EQ(varnex_write_tag_by_id(session, 6, value), kAccessRights);
    // Tag 8 itself exists, but its identifier 0x0999 matches no variable of the station, and this
    // also counts as not found.
    EXPECT_EQ(varnex_write_tag_by_id(session, 8, value), kNotFound);
    // Bit 16 lies beyond the two bytes of 0x0102, though inside a frame.
    EXPECT_EQ(varnex_write_tag_by_id(session, 7, value), kTypeUnknown);
    // On a full frame the same tag is accepted: 0x7F shifted up by nine bits is 0xFE00, so byte 1
    // becomes FE and the field's top bit, bit 16, is 0 in byte 2. The refusal above therefore
    // comes from the variable's length.
    uint8_t frame[126] = {};
    EXPECT_EQ(writeTagToFrame(tag(7), value, frame), 0u);
    EXPECT_EQ(frame[1], 0xFE);
    EXPECT_EQ(frame[2], 0x00);

    // Changes the loaded tag to a type code that the refusal table also rejects, and marks its
    // stored value so that an early store would be noticed.
    tag(3)->config->type_id = 12;
    tag(3)->value[0] = 0x66;
    EXPECT_EQ(varnex_write_tag_by_id(session, 3, value), kTypeUnknown);
    EXPECT_EQ(tag(3)->value[0], 0x66);
    uint16_t out = 0xBEEF;
    EXPECT_EQ(varnex_read_tag_by_id(session, 3, &out), kTypeUnknown);
    EXPECT_EQ(out, 0xBEEF);
    // Checked at the end so that it covers every refused call above: none of them reached the
    // chip.
    EXPECT_EQ(sim.ok("fipcode count w_var"), "0");
    EXPECT_EQ(image(0x0100), Bytes(8, 0));
}

TEST_F(TagStation, FailedVariableWriteLeavesTheImageAndKeepsTheTagValue)
{
    sim.ok("fipcode fault status w_var 0x81");
    const uint16_t count = 0x0BAD;
    // The injected chip status 0x81 is reported to the caller as 0x60000001. By then the tag
    // already holds the new value, while the variable's image is still all zeros, so the two
    // differ after a failed write.
    EXPECT_EQ(varnex_write_tag_by_id(session, 3, &count), 0x60000001u);
    uint16_t kept = 0;
    std::memcpy(&kept, tag(3)->value, 2);
    EXPECT_EQ(kept, 0x0BAD);
    EXPECT_EQ(image(0x0100), Bytes(8, 0));
}

TEST_F(TagStation, InvertedFieldWritesTheVariableUnchangedAndReadsZero)
{
    const uint8_t flag = 1;
    ASSERT_EQ(varnex_write_tag_by_id(session, 1, &flag), 0u);
    const uint16_t count = 0xFFFF;
    ASSERT_EQ(varnex_write_tag_by_id(session, 3, &count), 0u);
    FIP_USERTAG* config = tag(3)->config;
    // The bounds are swapped only after 0xFFFF has been written through the valid field, so bytes
    // 2 and 3 have content that an empty field must preserve.
    config->start_bit = 31;
    config->stop_bit = 16;
    const uint16_t other = 0x1111;
    ASSERT_EQ(varnex_write_tag_by_id(session, 3, &other), 0u);
    // The third call still sends the variable although it has no bits to change; 0x1111 must
    // appear nowhere in the bytes sent.
    EXPECT_EQ(writes(0x0100), "3");
    EXPECT_EQ(last_sent(0x0100), (Bytes{0x00, 0x02, 0xFF, 0xFF, 0, 0, 0, 0}));
    uint16_t read = 0xBEEF;
    ASSERT_EQ(varnex_read_tag_by_id(session, 3, &read), 0u);
    EXPECT_EQ(read, 0);
}

TEST_F(TagStation, ReadOnlyTagReadsTheBusFirst)
{
    int16_t value = 0x2222;
    // The null check comes before any bus access: the count of 2 further down covers only the
    // failed read after this one and the scripted read.
    EXPECT_EQ(varnex_read_tag_by_id(session, 5, nullptr), kNullPointer);
    EXPECT_EQ(varnex_read_tag_by_id(session, 5, &value), 0x60000000u) << "never received";
    EXPECT_EQ(value, 0x2222);

    // PDU 0x40, 8 bytes; the field is bytes 1-2.
    sim.ok("fipcode script r_var 0x00 0x40 8 0x11 0xFE 0xFF 0x44 0 0 0 0");
    ASSERT_EQ(varnex_read_tag_by_name(session, "IN_BUS", &value), 0u);
    // Bytes FE FF in host order are 0xFFFE, which is -2 as an Int16.
    EXPECT_EQ(value, -2);
    EXPECT_EQ(image(0x0101), (Bytes{0x11, 0xFE, 0xFF, 0x44, 0, 0, 0, 0}));
    EXPECT_EQ(sim.ok("fipcode count r_var"), "2");

    // Rights 2: not writable, and read from the image alone.
    sim.ok("fipcode clear");
    uint8_t byte = 0;
    ASSERT_EQ(varnex_read_tag_by_id(session, 6, &byte), 0u);
    EXPECT_EQ(byte, 0xFE);
    // The count has not moved since the previous check, so this read sent no command; the 0xFE
    // came from the image left by the IN_BUS read.
    EXPECT_EQ(sim.ok("fipcode count r_var"), "2");
    EXPECT_EQ(varnex_read_tag_by_id(session, 8, &byte), kNotFound);
    EXPECT_EQ(varnex_read_tag_by_id(session, 99, &byte), kNotFound);
}

TEST_F(TagStation, TwoThreadsWritingTagsOfOneVariableLoseNoBits)
{
    constexpr uint16_t kWrites = 500;  // per thread, in turn with the other
    // Returns a flag because gtest's ASSERT macros cannot be used in a function that returns a
    // value. The loop variable is a uint16_t so that its address can be passed directly as a
    // UInt16 tag value.
    auto writer = [this](uint16_t tag_id) {
        for (uint16_t i = 1; i <= kWrites; ++i)
            if (varnex_write_tag_by_id(session, tag_id, &i) != 0)
                return false;
        return true;
    };
    bool a_ok = false, b_ok = false;
    std::thread a([&] { a_ok = writer(3); });
    std::thread b([&] { b_ok = writer(4); });
    // Both threads are joined before any assertion. A fatal one returns from the test, and
    // destroying a thread that is still joinable terminates the program; the joins also make the
    // two flags safe to read.
    a.join();
    b.join();
    ASSERT_TRUE(a_ok);
    ASSERT_TRUE(b_ok);
    EXPECT_EQ(writes(0x0100), std::to_string(2 * kWrites));
    // Each thread finishes with 500 = 0x01F4, stored as F4 01 in COUNT_A and 01 F4 in COUNT_B. If
    // one thread's last write had carried an outdated copy of the other's field, an earlier count
    // would remain in it.
    const Bytes expected{0, 0, uint8_t(kWrites & 0xFF), uint8_t(kWrites >> 8),
                         0, 0, uint8_t(kWrites >> 8),   uint8_t(kWrites & 0xFF)};
    EXPECT_EQ(image(0x0100), expected);
    EXPECT_EQ(last_sent(0x0100), expected);
}

}  // namespace
