// Byte order of FIPCODE and EEPROM words, card-configuration fields.

#include "Conversion.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr uint32_t kSpeedMask = 0x6U;       // bits 1-2
// One bit wider than the mask used for reading, so storing a speed also zeroes bit 3.
constexpr uint32_t kSpeedClearMask = 0xEU;  // bits 1-3
constexpr unsigned kSpeedShift = 1;
constexpr uint32_t kImpedanceMask = 0x30U;  // bits 4-5
constexpr unsigned kImpedanceShift = 4;

using varnex::kImpedanceUnknown;
using varnex::kSpeedUnknown;

void swap_pair(unsigned char* bytes)
{
    std::swap(bytes[0], bytes[1]);
}

}  // namespace

extern "C" {

void Swap16(void* value)
{
    swap_pair(static_cast<unsigned char*>(value));
}

void Swap32(void* value)
{
    auto* bytes = static_cast<unsigned char*>(value);
    // The bytes inside each half keep their order; SwapBytes with size 4 gives the full reversal d
    // c b a instead.
    std::swap(bytes[0], bytes[2]);
    std::swap(bytes[1], bytes[3]);
}

void LsbMsbToMsbLsb(uint16_t count, void* words)
{
    auto* bytes = static_cast<unsigned char*>(words);
    for (size_t i = 0; i < count; ++i) {
        swap_pair(bytes + 2 * i);
    }
}

void SwapBytes(void* value, int32_t size)
{
    if (size == 2 || size == 4 || size == 8) {
        auto* bytes = static_cast<unsigned char*>(value);
        std::reverse(bytes, bytes + size);
    }
}

void getFipSpeedFromCardConf(uint32_t card_conf, uint32_t* speed)
{
    // Field 0 reads as kSpeedUnknown and 1 to 3 read as speeds 0 to 2: a word of 0x04 holds field
    // 2, which is speed 1.
    const uint32_t field = (card_conf & kSpeedMask) >> kSpeedShift;
    *speed = field == 0 ? kSpeedUnknown : field - 1;
}

void getFipImpedanceFromCardConf(uint32_t card_conf, uint32_t* impedance)
{
    // Fields 2 and 3 both read as kImpedanceUnknown, although the setter stores either value as
    // given.
    const uint32_t field = (card_conf & kImpedanceMask) >> kImpedanceShift;
    *impedance = field <= 1 ? field : kImpedanceUnknown;
}

void setFipSpeedToCardConf(uint32_t speed, uint32_t* card_conf)
{
    // Stored one higher than the speed, because 0 is the unknown mark; the cap at 3 keeps the
    // field within its two bits.
    const uint32_t field = std::min<uint32_t>(speed + 1U, 3U);
    *card_conf = (*card_conf & ~kSpeedClearMask) | (field << kSpeedShift);
}

void setFipImpedanceToCardConf(uint32_t impedance, uint32_t* card_conf)
{
    if (impedance > 3) {
        return;  // does not fit the two-bit field
    }
    *card_conf = (*card_conf & ~kImpedanceMask) | (impedance << kImpedanceShift);
}

}  // extern "C"
