/* Device access to the board driver "/dev/fip": open and close, board
 * identity in the serial EEPROM, PLX registers, LED, FULLFIP reset, FIELDUAL
 * status, interrupt wait and driver statistics.
 *
 * Each operation X comes in two forms:
 *   _KDA_X (device type, handle, ...)        on a descriptor the caller opened;
 *   KDA_X  (device type, device index, ...)  opens the device, runs _KDA_X, closes.
 * Every function returns 0 or a status code and writes its outputs only on
 * success (exceptions: the version read and the device record, see below). */
#ifndef KEL_DEVICE_ACCESS_H
#define KEL_DEVICE_ACCESS_H

#include <stdint.h>

#include "varnex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open, close, count and list. */
int64_t KDA_OPEN_DEVICE(uint32_t device_type, uint16_t device_index);
uint32_t KDA_CLOSE_DEVICE(uint32_t device_type, int64_t handle);
uint32_t KDA_GET_DEVICES_NUMBER(uint8_t* count);
/* list must hold 4 records. */
uint32_t KDA_GET_DEVICES_LIST(FIP_DEVICECONF* list, uint8_t* count);

/* PLX bridge. registers receives the 21 registers 0x00..0x50 (84 bytes). */
uint32_t _KDA_LIST_INTERNAL_REGISTERS(uint32_t device_type, int64_t handle, uint32_t* registers);
uint32_t KDA_LIST_INTERNAL_REGISTERS(uint32_t device_type, uint16_t device_index, uint32_t* registers);
uint32_t _KDA_RELOAD_INTERNAL_REGISTERS(uint32_t device_type, int64_t handle);
uint32_t KDA_RELOAD_INTERNAL_REGISTERS(uint32_t device_type, uint16_t device_index);
uint32_t _KDA_PLX_WRITE_REGISTER(uint32_t device_type, int64_t handle, uint32_t offset, uint32_t value);
uint32_t KDA_PLX_WRITE_REGISTER(uint32_t device_type, uint16_t device_index, uint32_t offset, uint32_t value);
uint32_t _KDA_PLX_READ_REGISTER(uint32_t device_type, int64_t handle, uint32_t offset, uint32_t* value);
uint32_t KDA_PLX_READ_REGISTER(uint32_t device_type, uint16_t device_index, uint32_t offset, uint32_t* value);

/* Serial EEPROM. Word addresses 0..95; address + count at most 96.
 * A read fills out[0] with the byte count and out[1..] with the words, each
 * high byte first (out holds 1 + 2 * count bytes). A write takes 2 * count
 * bytes, each word high byte first. */
uint32_t _KDA_CHECK_EEPROM(uint32_t device_type, int64_t handle, uint8_t* state);
uint32_t KDA_CHECK_EEPROM(uint32_t device_type, uint16_t device_index, uint8_t* state);
uint32_t _KDA_READ_EEPROM(uint32_t device_type, int64_t handle, uint8_t address, uint8_t count, uint8_t* out);
uint32_t KDA_READ_EEPROM(uint32_t device_type, uint16_t device_index, uint8_t address, uint8_t count, uint8_t* out);
uint32_t _KDA_WRITE_EEPROM(uint32_t device_type, int64_t handle, uint8_t address, uint8_t count, const uint8_t* data);
uint32_t KDA_WRITE_EEPROM(uint32_t device_type, uint16_t device_index, uint8_t address, uint8_t count,
                          const uint8_t* data);

/* LED flags (bits 0..3). */
uint32_t _KDA_GET_RGB_LED(uint32_t device_type, int64_t handle, uint8_t* flags);
uint32_t KDA_GET_RGB_LED(uint32_t device_type, uint16_t device_index, uint8_t* flags);
uint32_t _KDA_SET_RGB_LED(uint32_t device_type, int64_t handle, uint8_t flags);
uint32_t KDA_SET_RGB_LED(uint32_t device_type, uint16_t device_index, uint8_t flags);

/* Board identity. */
uint32_t _KDA_GET_PRODUCT_NUMBER(uint32_t device_type, int64_t handle, uint32_t* number);
uint32_t KDA_GET_PRODUCT_NUMBER(uint32_t device_type, uint16_t device_index, uint32_t* number);
uint32_t _KDA_SET_PRODUCT_NUMBER(uint32_t device_type, int64_t handle, uint32_t number);
uint32_t KDA_SET_PRODUCT_NUMBER(uint32_t device_type, uint16_t device_index, uint32_t number);
uint32_t _KDA_GET_DEVICE_ID(uint32_t device_type, int64_t handle, uint16_t* id);
uint32_t KDA_GET_DEVICE_ID(uint32_t device_type, uint16_t device_index, uint16_t* id);
uint32_t _KDA_SET_DEVICE_ID(uint32_t device_type, int64_t handle, uint16_t id);
uint32_t KDA_SET_DEVICE_ID(uint32_t device_type, uint16_t device_index, uint16_t id);
uint32_t _KDA_GET_SUBSYSTEM_ID(uint32_t device_type, int64_t handle, uint16_t* id);
uint32_t KDA_GET_SUBSYSTEM_ID(uint32_t device_type, uint16_t device_index, uint16_t* id);
uint32_t _KDA_SET_SUBSYSTEM_ID(uint32_t device_type, int64_t handle, uint16_t id);
uint32_t KDA_SET_SUBSYSTEM_ID(uint32_t device_type, uint16_t device_index, uint16_t id);
uint32_t _KDA_GET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, int64_t handle, uint16_t* id);
uint32_t KDA_GET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, uint16_t device_index, uint16_t* id);
uint32_t _KDA_SET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, int64_t handle, uint16_t id);
uint32_t KDA_SET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, uint16_t device_index, uint16_t id);
uint32_t _KDA_GET_REVISION_ID(uint32_t device_type, int64_t handle, uint16_t* id);
uint32_t KDA_GET_REVISION_ID(uint32_t device_type, uint16_t device_index, uint16_t* id);
uint32_t _KDA_SET_REVISION_ID(uint32_t device_type, int64_t handle, uint16_t id);
uint32_t KDA_SET_REVISION_ID(uint32_t device_type, uint16_t device_index, uint16_t id);
uint32_t _KDA_GET_CARD_CONF(uint32_t device_type, int64_t handle, uint32_t* card_conf);
uint32_t KDA_GET_CARD_CONF(uint32_t device_type, uint16_t device_index, uint32_t* card_conf);
uint32_t _KDA_SET_CARD_CONF(uint32_t device_type, int64_t handle, uint32_t card_conf);
uint32_t KDA_SET_CARD_CONF(uint32_t device_type, uint16_t device_index, uint32_t card_conf);

/* Version, speed code (0..4) and impedance code (0..2). The version read of
 * a board that keeps it in words 89-90 sets major before reading word 90. */
uint32_t _KDA_GET_VERSION(uint32_t device_type, int64_t handle, uint8_t* major, uint8_t* minor, uint8_t* third);
uint32_t KDA_GET_VERSION(uint32_t device_type, uint16_t device_index, uint8_t* major, uint8_t* minor, uint8_t* third);
uint32_t _KDA_SET_VERSION(uint32_t device_type, int64_t handle, uint8_t major, uint8_t minor, uint8_t third);
uint32_t KDA_SET_VERSION(uint32_t device_type, uint16_t device_index, uint8_t major, uint8_t minor, uint8_t third);
uint32_t _KDA_GET_FIP_SPEED(uint32_t device_type, int64_t handle, uint32_t* speed);
uint32_t KDA_GET_FIP_SPEED(uint32_t device_type, uint16_t device_index, uint32_t* speed);
uint32_t _KDA_SET_FIP_SPEED(uint32_t device_type, int64_t handle, uint32_t speed);
uint32_t KDA_SET_FIP_SPEED(uint32_t device_type, uint16_t device_index, uint32_t speed);
uint32_t _KDA_GET_FIP_IMPEDANCE(uint32_t device_type, int64_t handle, uint32_t* impedance);
uint32_t KDA_GET_FIP_IMPEDANCE(uint32_t device_type, uint16_t device_index, uint32_t* impedance);
uint32_t _KDA_SET_FIP_IMPEDANCE(uint32_t device_type, int64_t handle, uint32_t impedance);
uint32_t KDA_SET_FIP_IMPEDANCE(uint32_t device_type, uint16_t device_index, uint32_t impedance);

/* Device record: always 0; fields the board cannot report keep their
 * defaults (version 0.0.0, speed 4, impedance 2, subsystem id 0). */
uint32_t _KDA_GET_DEVICECONF(uint32_t device_type, int64_t handle, FIP_DEVICECONF* conf);
uint32_t KDA_GET_DEVICECONF(uint32_t device_type, uint8_t device_index, FIP_DEVICECONF* conf);

/* FULLFIP reset and FIELDUAL status. */
uint32_t _KDA_FULLFIP_RESET(uint32_t device_type, int64_t handle);
uint32_t KDA_FULLFIP_RESET(uint32_t device_type, uint16_t device_index);
uint32_t _KDA_FIELDUAL_GET_MEDIUM(uint32_t device_type, int64_t handle, uint8_t* status);
uint32_t KDA_FIELDUAL_GET_MEDIUM(uint32_t device_type, uint16_t device_index, uint8_t* status);

/* Interrupt wait (blocks until the next board interrupt or a resume) and
 * driver statistics; descriptor form only. */
uint32_t _KDA_IRQ_WAIT_FOR(uint32_t device_type, int64_t handle, uint8_t* event, uint8_t* end_of_cycle);
uint32_t _KDA_IRQ_RESUME(uint32_t device_type, int64_t handle);
uint32_t _KDA_IRQ_REARM(uint32_t device_type, int64_t handle);
uint32_t _KDA_RESET_STATS(uint32_t device_type, int64_t handle);
uint32_t _KDA_GET_STATS(uint32_t device_type, int64_t handle, FIP_STATISTICS* stats);

#ifdef __cplusplus
}

namespace varnex {
// The board's claim: a write lock on "/dev/fip" that the driver grants to one
// descriptor at a time and drops when it closes (also when its process
// dies). 0; 0x30000005 while another descriptor holds it; 0x3000000C when
// the request fails.
uint32_t claim_board(uint32_t device_type, int64_t handle);
// Gives the claim back; nothing happens when the descriptor does not hold it.
uint32_t release_board(uint32_t device_type, int64_t handle);
}  // namespace varnex
#endif

#endif
