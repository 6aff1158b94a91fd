// Status bytes (VARSTATE) the simulated FIPCODE chip answers: bit 7 an
// error, bits 0-3 its number.
#ifndef SIM_FIPCODE_STATUS_H
#define SIM_FIPCODE_STATUS_H

#include <cstdint>

namespace sim::fipstatus {
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kPrompt = 0x20;         // a variable read: the value is prompt
constexpr uint8_t kNotReceived = 0x80;    // variable never received
constexpr uint8_t kNotProducing = 0x81;   // key of no produced variable
constexpr uint8_t kNotConsuming = 0x82;   // key of no consumed variable
constexpr uint8_t kNotCompatible = 0x83;  // a variable its descriptor does not allow the command for
constexpr uint8_t kEventFifoEmpty = 0x84;
constexpr uint8_t kAperiodicFull = 0x85;
constexpr uint8_t kUnknownCommand = 0x86;
constexpr uint8_t kOverflow = 0x87;     // page or word address beyond the memory; a frame too long
constexpr uint8_t kUnknownFifo = 0x88;  // message channel above 8, or one the image gave no FIFO
constexpr uint8_t kSendFifoFull = 0x89;
constexpr uint8_t kReceiveFifoEmpty = 0x8B;
constexpr uint8_t kUnderflow = 0x8C;  // a frame too short for its addresses
}  // namespace sim::fipstatus

#endif
