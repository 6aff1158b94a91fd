// FipCodeConversion.cpp - milliseconds to time slots.
#include "FipCodeConversion.h"

namespace {

// Whole slots per millisecond, by speed group and slot code.
constexpr uint32_t kSlow[4] = {10, 2, 1, 0};   // 31.25 kbit/s
constexpr uint32_t kFast[4] = {20, 5, 2, 0};   // 2.5 and 5 Mbit/s
constexpr uint32_t kOther[4] = {16, 4, 1, 0};  // 1 Mbit/s and any other code

}  // namespace

extern "C" uint32_t MsToTSlot(uint8_t speed, uint8_t t_slot, uint16_t ms)
{
    const unsigned column = t_slot & 3u;
    uint32_t factor = kOther[column];
    if (speed == 0)
        factor = kSlow[column];
    else if (speed == 2 || speed == 3)
        factor = kFast[column];
    return static_cast<uint32_t>(ms) * factor;
}
