// Decoding of the FIPCODE variable-read replies into the caller's read
// buffer. Kept apart from the devctl so that the byte layout can be checked
// on scripted replies.
#ifndef FIP_CODE_DECODE_H
#define FIP_CODE_DECODE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <proto/fip_dcmd.h>

#include "Conversion.h"
#include "FipCodeAccess.h"
#include "VarnexStatus.h"
#include "varnex.h"

namespace varnex::fipcode {

constexpr uint8_t kStatusPromptness = 0x20;
constexpr uint8_t kRefreshedMask = 0x05;
constexpr uint8_t kTimeTrailer = 5;  // four time-stamp bytes and the status byte
constexpr uint8_t kRefreshmentTimed = 2;

// What the read needs of the variable's configuration; all zero for a key
// that has no configured variable.
struct VarTraits {
    uint8_t promptitude_type = 0;
    uint8_t refreshment_type = 0;
};

struct ReadFlags {
    uint8_t promptness = 0;
    uint8_t refreshment = 0;
};

// Station timing used by the time read.
struct StationTiming {
    uint8_t t_slot = 0;
    uint8_t speed = 0;
};

struct TimeResult {
    uint32_t stamp = 0;
    uint32_t frame_time = 0;
    uint32_t slot_time = 0;
    uint32_t total = 0;
};

inline uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Reply of the plain and SVF reads: status, size16, then PDU, length and
// value. The status byte has been checked (bit 7 clear) by the caller.
inline uint32_t decode_var_read(const FCA_VAR_READ& reply, VarTraits var, FIP_VARVALUE& out, ReadFlags& flags)
{
    const uint8_t status = reply.status;
    const uint16_t size16 = reply.size16;
    const uint8_t* raw = reply.raw;
    const uint8_t length = raw[1];
    out.pdu = raw[0];
    out.length = length;
    if (size16 != length + 2u || length > fip_proto::kVarValueBytes)
        return status::variable_length_not_size16;
    if (var.refreshment_type != 0 && length < 1)
        return status::variable_length_not_size16;
    std::memcpy(out.data, raw + 2, length);

    ReadFlags result;
    if (var.promptitude_type != 0 && (status & kStatusPromptness))
        result.promptness = 1;
    if (var.refreshment_type != 0) {
        const uint8_t refresh = out.data[length - 1];
        out.status = refresh;
        out.data[length - 1] = 0;
        out.length = static_cast<uint8_t>(length - 1);
        if ((refresh & kRefreshedMask) == kRefreshedMask)
            result.refreshment = 1;
    }
    flags = result;
    return status::no_error;
}

// Transmission time of a frame of length code L at the station's speed, in
// microseconds, truncated toward zero.
inline uint32_t frame_time_of(uint8_t length, uint8_t speed)
{
    const double bits = static_cast<double>(length) * 8.0 + 50.0;
    double time;
    switch (speed) {
    case SPEED_31K25:
        time = bits * 32.0;
        break;
    case SPEED_2M5:
        time = bits * 0.4;
        break;
    case SPEED_5M:
        time = bits * 0.2;
        break;
    default:
        time = bits;
        break;
    }
    return static_cast<uint32_t>(time);
}

// Reply of the time read: status, size16, then the slot count, PDU, length
// and the value, whose last five bytes are the time stamp and the status.
// The chip announces L + 4 bytes.
inline uint32_t decode_var_time_read(const FCA_VAR_TIME_READ& reply, VarTraits var, StationTiming timing,
                                     FIP_VARVALUE_TIME& out, TimeResult& time, ReadFlags& flags)
{
    const uint8_t status = reply.status;
    const uint16_t size16 = reply.size16;
    const uint8_t* raw = reply.raw;
    const uint16_t slots = le16(raw);
    const uint8_t length = raw[3];
    out.pdu = raw[2];
    out.length = length;
    if (size16 != length + 4u || length > fip_proto::kVarValueBytes || length < kTimeTrailer)
        return status::variable_length_not_size16;
    std::memcpy(out.data, raw + 4, length);

    ReadFlags result;
    if (var.promptitude_type != 0 && (status & kStatusPromptness))
        result.promptness = 1;
    if (var.refreshment_type != kRefreshmentTimed)
        return status::not_a_time_variable;

    uint8_t* trailer = out.data + length - kTimeTrailer;  // b0 b1 b2 b3 s
    const uint8_t refresh = trailer[4];
    out.status = refresh;
    if ((refresh & kRefreshedMask) == kRefreshedMask)
        result.refreshment = 1;
    std::memcpy(out.time_stamp, trailer, sizeof out.time_stamp);

    TimeResult t;
    t.stamp = static_cast<uint32_t>(trailer[1]) | static_cast<uint32_t>(trailer[0]) << 8 |
        static_cast<uint32_t>(trailer[3]) << 16 | static_cast<uint32_t>(trailer[2]) << 24;
    t.slot_time = static_cast<uint32_t>(slots) * timing.t_slot;
    t.frame_time = frame_time_of(length, timing.speed);
    t.total = t.slot_time + t.frame_time;

    std::memset(trailer, 0, kTimeTrailer);
    out.length = static_cast<uint8_t>(length - kTimeTrailer);
    time = t;
    flags = result;
    return status::no_error;
}

// Reply of the message purge: status, word count, data. A count beyond the
// reply's data bytes is refused and nothing is copied.
inline uint32_t decode_purge(const FCA_MSG_PURGE& reply, uint16_t& words, uint8_t* data)
{
    const uint16_t count = reply.word_count;
    if (count > fip_proto::kPurgeMaxWords)
        return status::invalid_ioctl_output;
    words = count;
    std::memcpy(data, reply.data, size_t{2} * count);
    return status::no_error;
}

// Reply of the message read: status, then the frame as the chip delivers
// it. The control word and the length are turned to host order; the
// identifiers stay high byte first.
inline void decode_message(const FCA_MSG_READ& reply, FIP_MESSAGE& out)
{
    FIP_MESSAGE message = reply.message;
    Swap16(message.control);
    Swap16(reinterpret_cast<uint8_t*>(&message) + offsetof(FIP_MESSAGE, length));
    std::memcpy(&out, &message, sizeof message);
}

}  // namespace varnex::fipcode

#endif
