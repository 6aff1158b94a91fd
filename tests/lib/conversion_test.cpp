// Byte order and card-configuration fields.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/Conversion.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs f on the bytes placed at offset 1 of a guarded buffer (unaligned) and
// returns them; the guard bytes around must stay as they were.
template <typename F> Bytes unaligned(const Bytes& in, F f)
{
    // Room for the leading guard byte and up to 31 bytes of input; an input of at most 30 keeps a
    // guard behind it too.
    std::array<uint8_t, 32> buffer;
    buffer.fill(0xEE);
    std::memcpy(buffer.data() + 1, in.data(), in.size());
    f(buffer.data() + 1);
    EXPECT_EQ(buffer[0], 0xEE) << "byte before";
    // Checks the whole rest of the buffer, so a write well past the value is caught as well as one
    // just behind it.
    for (size_t i = 1 + in.size(); i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xEE) << "byte after, index " << i;
    }
    return Bytes(buffer.begin() + 1, buffer.begin() + 1 + static_cast<long>(in.size()));
}

TEST(ByteOrder, Swap16AndSwap32)
{
    EXPECT_EQ(unaligned({0x01, 0x02}, [](uint8_t* p) { Swap16(p); }), (Bytes{0x02, 0x01}));
    // Swap32 exchanges the two 16-bit halves and keeps the byte order inside each; it is not a
    // full byte reversal.
    EXPECT_EQ(unaligned({0x01, 0x02, 0x03, 0x04}, [](uint8_t* p) { Swap32(p); }), (Bytes{0x03, 0x04, 0x01, 0x02}));
}

TEST(ByteOrder, LsbMsbToMsbLsb)
{
    // The count is in 16-bit words, not bytes: 3 swaps six bytes and must leave the seventh alone.
    const struct {
        uint16_t count;
        Bytes in, out;
    } cases[] = {
        {0, {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
        {1, {0x01, 0x02, 0x03}, {0x02, 0x01, 0x03}},
        {3, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x07}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unaligned(c.in, [&](uint8_t* p) { LsbMsbToMsbLsb(c.count, p); }), c.out) << c.count;
    }
}

TEST(ByteOrder, SwapBytes)
{
    const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
    // Only 2, 4 and 8 reverse that many leading bytes. Any other size, negative ones included, has
    // to leave the value as it was.
    const struct {
        int32_t size;
        Bytes out;
    } cases[] = {
        {2, {2, 1, 3, 4, 5, 6, 7, 8}},
        {4, {4, 3, 2, 1, 5, 6, 7, 8}},
        {8, {8, 7, 6, 5, 4, 3, 2, 1}},
        {0, eight},
        {1, eight},
        {3, eight},
        {-4, eight},
        {16, eight},  // not a supported size: nothing is touched, not even past the value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unaligned(eight, [&](uint8_t* p) { SwapBytes(p, c.size); }), c.out) << c.size;
    }
}

TEST(ByteOrder, CardConfigurationFromEepromWords)
{
    // Words 56 = 0x1234 and 57 = 0x5678 as the driver returns them, high byte first.
    uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
    // Swapping inside the words gives 34 12 78 56, and exchanging the halves gives 78 56 34 12,
    // which a little-endian host reads as 0x12345678.
    LsbMsbToMsbLsb(2, bytes);
    Swap32(bytes);
    uint32_t card_conf;
    std::memcpy(&card_conf, bytes, sizeof card_conf);
    EXPECT_EQ(card_conf, 0x12345678U);

    LsbMsbToMsbLsb(2, bytes);  // the same two steps give the EEPROM order back
    Swap32(bytes);
    EXPECT_EQ(std::memcmp(bytes, "\x12\x34\x56\x78", 4), 0);
}

TEST(CardConfiguration, ReadSpeedAndImpedance)
{
    // Speed is read from bits 1 and 2: values 1, 2 and 3 give 0, 1 and 2, and an empty field gives
    // 4. Impedance comes from bits 4 and 5, where 3 reads as 2. So 0x0003A726, ending in binary
    // 100110, gives 2 and 2.
    const struct {
        uint32_t card_conf;
        uint32_t speed;
        uint32_t impedance;
    } cases[] = {
        {0x00000000, 4, 0}, {0x00000002, 0, 0}, {0x00000004, 1, 0}, {0x00000006, 2, 0},
        {0x00000010, 4, 1}, {0x00000020, 4, 2}, {0x00000030, 4, 2}, {0xFFFFFFC9, 4, 0},  // every other bit set
        {0xFFFFFFFF, 2, 2}, {0x0003A726, 2, 2},
    };
    for (const auto& c : cases) {
        // A start value that no case expects, so a getter that writes nothing is noticed.
        uint32_t speed = 99;
        uint32_t impedance = 99;
        getFipSpeedFromCardConf(c.card_conf, &speed);
        getFipImpedanceFromCardConf(c.card_conf, &impedance);
        EXPECT_EQ(speed, c.speed) << std::hex << c.card_conf;
        EXPECT_EQ(impedance, c.impedance) << std::hex << c.card_conf;
    }
}

TEST(CardConfiguration, WriteSpeed)
{
    // The writer stores speed + 1, held to at most 3, from bit 1 upwards. It clears bits 1 to 3
    // first, one more than the getter looks at: 0x0003A738 with speed 1 loses its 8 and gains 4,
    // giving 0x0003A734.
    const struct {
        uint32_t before;
        uint32_t speed;
        uint32_t after;
    } cases[] = {
        {0x00000000, 0, 0x00000002},           {0x00000000, 1, 0x00000004}, {0x00000000, 2, 0x00000006},
        {0x00000000, 3, 0x00000006},           {0x00000000, 4, 0x00000006}, {0x00000000, 1000, 0x00000006},
        {0xFFFFFFFF, 0xFFFFFFFFU, 0xFFFFFFF1},  // the sum wraps to 0; bit 3 cleared
        {0xFFFFFFFF, 0, 0xFFFFFFF3},           {0x0003A738, 1, 0x0003A734},
    };
    for (const auto& c : cases) {
        uint32_t card_conf = c.before;
        setFipSpeedToCardConf(c.speed, &card_conf);
        EXPECT_EQ(card_conf, c.after) << std::hex << c.before << " speed " << c.speed;
    }
    uint32_t card_conf = 0;
    uint32_t speed = 0;
    setFipSpeedToCardConf(3, &card_conf);  // 5 Mbit/s reads back as 2.5 Mbit/s
    getFipSpeedFromCardConf(card_conf, &speed);
    EXPECT_EQ(speed, 2U);
}

TEST(CardConfiguration, WriteImpedance)
{
    // Values 0 to 3 go unchanged into bits 4 and 5, and the other bits are kept: all ones with
    // impedance 1 gives 0xFFFFFFDF. A written 3 does not survive a round trip, since the getter
    // returns 2 for it.
    const struct {
        uint32_t before;
        uint32_t impedance;
        uint32_t after;
    } cases[] = {
        {0x00000000, 0, 0x00000000},           {0x00000000, 1, 0x00000010}, {0x00000000, 2, 0x00000020},
        {0x00000000, 3, 0x00000030},           {0xFFFFFFFF, 0, 0xFFFFFFCF}, {0xFFFFFFFF, 1, 0xFFFFFFDF},
        {0x0000A726, 4, 0x0000A726},  // does not fit: the word is left alone
        {0x0000A716, 0xFFFFFFFFU, 0x0000A716},
    };
    for (const auto& c : cases) {
        uint32_t card_conf = c.before;
        setFipImpedanceToCardConf(c.impedance, &card_conf);
        EXPECT_EQ(card_conf, c.after) << std::hex << c.before << " impedance " << c.impedance;
    }
}

}  // namespace
