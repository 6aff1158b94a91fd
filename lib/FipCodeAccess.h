/* FIPCODE user commands: each FIP_ function is one devctl request on the
 * descriptor that the handle's device record keeps.
 *
 * Every function returns 0 or a status code (0x60000000 + n when the chip
 * reports error n) and writes its outputs only on success; the self-tests
 * return 1 (pass) or 0 (fail). The variable reads clear their two flags on
 * entry, and a reply refused for its length leaves the PDU type and length
 * in the read buffer. */
#ifndef FIP_CODE_ACCESS_H
#define FIP_CODE_ACCESS_H

#include <stdint.h>

#include "varnex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Circuit, self-tests, medium. */
uint32_t FIP_START_CIRCUIT(VARNEX_SESSION* handle);
uint8_t FIP_TEST_W_FIFO(VARNEX_SESSION* handle);
uint8_t FIP_TEST_R_FIFO(VARNEX_SESSION* handle);
uint8_t FIP_TEST_IRQ(VARNEX_SESSION* handle);
uint8_t FIP_TEST_REGISTERS(VARNEX_SESSION* handle);
uint8_t FIP_TEST_TIMERS(VARNEX_SESSION* handle);
uint32_t FIP_VALID_CIRCUIT(VARNEX_SESSION* handle);
uint32_t FIP_GET_MEDIUM(VARNEX_SESSION* handle, FIP_MEDIUM* out);
/* via_fipcode 1: through the FIPCODE chip; any other value: through the FIELDUAL. */
uint32_t FIP_VALID_MEDIUM(VARNEX_SESSION* handle, uint8_t via_fipcode, uint16_t command);
uint32_t FIP_NOISE_MANAGEMENT(VARNEX_SESSION* handle, uint8_t on);

/* FIPCODE memory: pages of 64 words (0..0x3FFF), word addresses 0..0xFFFFF. */
uint32_t FIP_WRITE_PHY(VARNEX_SESSION* handle, uint16_t page, const uint8_t data[128]);
uint32_t FIP_READ_PHY(VARNEX_SESSION* handle, uint16_t page, uint8_t out[128]);
uint32_t FIP_WRITE_WORD(VARNEX_SESSION* handle, uint32_t address, uint16_t value);
uint32_t FIP_READ_WORD(VARNEX_SESSION* handle, uint32_t address, uint16_t* value);
uint32_t FIP_WRITE_DESC(VARNEX_SESSION* handle, uint32_t address, const uint16_t words[16]);

/* Variables. The time read fills the 135-byte form of the read buffer. */
uint32_t FIP_WRITE_VAR(VARNEX_SESSION* handle, uint16_t key, const uint8_t value[126]);
uint32_t FIP_READ_VAR(VARNEX_SESSION* handle, uint16_t key, FIP_VARVALUE* out, uint8_t* promptness,
                      uint8_t* refreshment);
uint32_t FIP_READ_VAR_SVF(VARNEX_SESSION* handle, uint16_t key, FIP_VARVALUE* out, uint8_t* promptness,
                          uint8_t* refreshment);
uint32_t FIP_READ_VAR_TIME(VARNEX_SESSION* handle, uint16_t key, FIP_VARVALUE_TIME* out, uint32_t* stamp,
                           uint32_t* frame_time, uint32_t* slot_time, uint32_t* total, uint8_t* promptness,
                           uint8_t* refreshment);
/* out (70 bytes) may be null. */
uint32_t FIP_READ_LSTPRESENT(VARNEX_SESSION* handle, uint8_t* out);

/* Aperiodic requests and events. priority 1: urgent; any other: normal. */
uint32_t FIP_SEND_APER(VARNEX_SESSION* handle, uint16_t key, uint8_t priority);
uint32_t FIP_PURGE_APER(VARNEX_SESSION* handle, uint8_t selector);
uint32_t FIP_READ_EVT(VARNEX_SESSION* handle, uint16_t* code, uint16_t* parameter);
uint32_t FIP_ACQ_EOC(VARNEX_SESSION* handle, uint16_t mode);

/* Messages, emission channels 0..8. The message to write is in its emission
 * form and goes unchanged; a null message sends 266 zero bytes. The read
 * message (out may be null) has control and length in host order. */
uint32_t FIP_WRITE_MSG(VARNEX_SESSION* handle, uint16_t channel, const FIP_MESSAGE* message, uint8_t* answer);
uint32_t FIP_READ_MSG(VARNEX_SESSION* handle, FIP_MESSAGE* out);
/* data receives 2 * words bytes (at most 128). */
uint32_t FIP_PURGE_MSG(VARNEX_SESSION* handle, uint16_t channel, uint16_t* words, uint8_t* data);

/* Bus arbitrator. */
uint32_t FIP_START_BA(VARNEX_SESSION* handle, uint16_t address);
uint32_t FIP_STOP_BA(VARNEX_SESSION* handle);
uint32_t FIP_CONTINUE_BA(VARNEX_SESSION* handle, uint16_t value);
uint32_t FIP_CHANGE_MACROCYCLE(VARNEX_SESSION* handle, uint16_t address);
uint32_t FIP_SYNCHRO_BA(VARNEX_SESSION* handle);
uint32_t FIP_CHANGE_PARAM_BA(VARNEX_SESSION* handle, const uint8_t parameters[10]);

#ifdef __cplusplus
}

namespace varnex {
/* Values of FIP_VALID_MEDIUM's via_fipcode. */
constexpr uint8_t kMediumViaFieldual = 0;
constexpr uint8_t kMediumViaFipcode = 1;
}  // namespace varnex
#endif

#endif
