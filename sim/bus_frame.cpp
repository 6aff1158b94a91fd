/*
 * Builds two-byte question frames and checks that an entry's length fits its kind and control
 * byte.
 */
#include "sim/bus_frame.h"

namespace sim {

bool bus_entry_well_formed(const BusEntry& e)
{
    if (e.end_ns < e.start_ns || e.length > kFrameBytes)
        return false;
    if (e.kind == EntryKind::no_answer)
        return e.length == 0;
    if (e.kind != EntryKind::frame)
        return false;
    switch (e.control) {
    case frame_control::kIdDat:
    case frame_control::kIdMsg:
    case frame_control::kIdRq:
        return e.length == kIdentifierBytes;
    case frame_control::kRpDat:
        // The length byte has to agree with the frame: 5 value bytes make e.length 7.
        return e.length >= kRpDatHeader && e.length <= kRpDatHeader + kMaxVarValue &&
            e.data[1] == e.length - kRpDatHeader;
    case frame_control::kRpMsg:
        return e.length >= kMsgControlBytes + kMsgAddressBytes;
    case frame_control::kRpRq:
        // A count of 3 needs 2 + 2 * 3 = 8 bytes. A count of 0 fails, so an empty list is not a
        // valid reply.
        return e.length >= kRpDatHeader && e.data[0] <= 1 && e.data[1] >= 1 && e.data[1] <= kAperListMax &&
            e.length == kRpDatHeader + kIdentifierBytes * e.data[1];
    case frame_control::kRpAck:
    case frame_control::kRpFin:
        return e.length == 0;
    default:
        return false;
    }
}

BusEntry question_frame(uint8_t control, uint16_t identifier)
{
    BusEntry q;
    q.kind = EntryKind::frame;
    q.control = control;
    q.length = kIdentifierBytes;
    // High byte first, as identifier() reads it back: 0x1403 becomes 0x14, 0x03.
    q.data[0] = static_cast<uint8_t>(identifier >> 8);
    q.data[1] = static_cast<uint8_t>(identifier & 0xFF);
    return q;
}

}  // namespace sim
