// What travels on the simulated medium: frames with their bus times, and the
// silences that follow unanswered questions. The active bus arbitrator
// composes every entry; each station checks an entry before it touches its
// chip (bus_entry_well_formed).
#ifndef SIM_BUS_FRAME_H
#define SIM_BUS_FRAME_H

#include <array>
#include <cstdint>

namespace sim {

// Control bytes of the model's frames.
namespace frame_control {
constexpr uint8_t kIdDat = 0x03;  // question: a variable, 2 bytes identifier
constexpr uint8_t kIdMsg = 0x05;  // question: a message, 2 bytes identifier
constexpr uint8_t kIdRq = 0x07;   // question: an aperiodic request list, 2 bytes identifier
constexpr uint8_t kRpDat = 0x02;  // answer: PDU type, length n, n value bytes
constexpr uint8_t kRpMsg = 0x04;  // answer: control word, 6 address bytes, 0 to 256 data bytes
constexpr uint8_t kRpRq = 0x08;   // answer: list (0 urgent, 1 normal), count n, n identifiers
constexpr uint8_t kRpAck = 0x30;  // a receiver acknowledges the message just sent
constexpr uint8_t kRpFin = 0x40;  // the sender ends its message transaction
}  // namespace frame_control

enum class EntryKind : uint8_t {
    frame = 1,
    no_answer = 2,  // the silence after a question nobody answered
};

// Bytes after the control byte: room for a message frame (6 address bytes
// and 256 data bytes) and two more.
constexpr uint32_t kFrameBytes = 264;
constexpr uint32_t kIdentifierBytes = 2;
constexpr uint32_t kMaxVarValue = 126;
constexpr uint32_t kRpDatHeader = 2;  // PDU type, length
constexpr uint16_t kNoSubscriber = 0xFFFF;
// Message frames: the control word, the addresses (destination identifier
// and segment, source identifier and segment), the data.
constexpr uint32_t kMsgControlBytes = 2;
constexpr uint32_t kMsgAddressBytes = 6;
constexpr uint32_t kMsgMaxData = 256;
constexpr uint8_t kMsgAckRequest = 0x10;  // in control byte 1: an acknowledged frame
// Aperiodic request lists: identifiers per RP_RQ.
constexpr uint32_t kAperListMax = 64;
static_assert(kMsgControlBytes + kMsgAddressBytes + kMsgMaxData == kFrameBytes, "a message frame fills an entry");

// Entry flags of an answer: its last value byte is the producer's refreshment
// status; it carries a request of emission channel 0, an aperiodic request.
constexpr uint8_t kEntryStatusByte = 0x01;
constexpr uint8_t kEntryMsgRequest = 0x02;
constexpr uint8_t kEntryAperRequest = 0x04;

// Aperiodic lists.
constexpr unsigned kUrgentList = 0;
constexpr unsigned kNormalList = 1;

struct BusEntry {
    int64_t start_ns = 0;  // monotonic clock
    int64_t end_ns = 0;
    EntryKind kind = EntryKind::frame;
    uint8_t control = 0;
    uint8_t flags = 0;
    uint16_t length = 0;                  // bytes of data
    int16_t source = -1;                  // slot of the transmitting station, -1: the medium
    uint16_t subscriber = kNoSubscriber;  // the transmitter's subscriber number
    uint16_t tag = 0;                     // RP_MSG, RP_FIN: the sender's emission FIFO block (Desc_FIFO)
    uint64_t receivers = 0;               // RP_MSG: the slots that have a reception block reserved for it
    std::array<uint8_t, kFrameBytes> data{};

    uint16_t identifier() const { return static_cast<uint16_t>(data[0] << 8 | data[1]); }
};

// The checks every station makes before an entry reaches its chip: a known
// control byte, the length that control byte allows, a length or count byte
// that matches, times in order.
bool bus_entry_well_formed(const BusEntry& e);

// A question frame for an identifier.
BusEntry question_frame(uint8_t control, uint16_t identifier);

}  // namespace sim

#endif
