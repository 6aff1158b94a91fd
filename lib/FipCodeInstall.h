/*
 * FipCodeInstall.h - building the FIPCODE memory image from the station
 * configuration and writing it into the chip.
 *
 * CREATE_ routines only fill the handle's FIPCODE_CONF (host-order tables);
 * LOAD_ routines only write pages of the chip's memory; the INSTALL_
 * routines run both for one installation stage. Plain C interface.
 */
#ifndef FIPCODEINSTALL_H
#define FIPCODEINSTALL_H

#include <stdint.h>

#include "varnex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Microcode images, one per speed group (format: block count, then blocks
 * of a 16-bit word address and 64 words in chip order). */
extern const uint8_t fipcod6_1_txt[];
extern const uint8_t fipcod6_3_txt[];
extern const uint8_t fipcod6_5_txt[];

/* Number of 64-word pages that n words occupy. */
uint16_t NbMemoryPageRequired(uint32_t words);

/* Stage 1: network configuration block and descriptor tables. */
uint32_t CREATE_NETWORK_CONF(VARNEX_SESSION* handle);
uint32_t CREATE_FRAME_DESCRIPTOR_TABLE(VARNEX_SESSION* handle);
uint32_t CREATE_VARIABLE_DESCRIPTOR_TABLE(VARNEX_SESSION* handle);
uint32_t LOAD_NETWORK_CONF(VARNEX_SESSION* handle);
uint32_t LOAD_NETWORK_DATABASE(VARNEX_SESSION* handle);
uint32_t INSTALL_NETWORK_CONF_AND_DATABASE(VARNEX_SESSION* handle);

/* Stage 2: messaging segment table and FIFOs. */
uint32_t CREATE_MESSAGING_SEGMENT_TABLE(VARNEX_SESSION* handle);
uint32_t CREATE_MESSAGING_FIFOS(VARNEX_SESSION* handle);
uint32_t LOAD_MESSAGING(VARNEX_SESSION* handle);
uint32_t INSTALL_MESSAGING(VARNEX_SESSION* handle);

/* Stage 3: bus-arbitrator tables and programs. */
uint32_t BaSizeCalculation(FIP_USERCONF* user, FIPCODE_CONF* code);
uint32_t CheckInstruction(const char* mnemonic, const char* parameter, uint16_t* value, uint8_t mnemonic_number);
uint32_t MAKE_BA_PROG(VARNEX_SESSION* handle, uint8_t program, uint16_t program_page, uint16_t antidup_page);
uint32_t CREATE_TESTP_ANTIDUPLICATION_TABLE(VARNEX_SESSION* handle);
uint32_t CREATE_BA_FIFOS(VARNEX_SESSION* handle);
uint32_t CREATE_BA_PROGS(VARNEX_SESSION* handle);
uint32_t LOAD_BA_TESTP_FIFOS(VARNEX_SESSION* handle);
uint32_t LOAD_BA_PROGS(VARNEX_SESSION* handle);
uint32_t INSTALL_BA(VARNEX_SESSION* handle);

/* The three stages in order. */
uint32_t INSTALL_FIPCODE_CONF(VARNEX_SESSION* handle);

/* Microcode: writes the image of the configuration's speed and reads every
 * block back; *failed_block names the block of a failure. */
uint32_t LOAD_FIPCODE(VARNEX_SESSION* handle, const FIP_USERCONF* user, uint16_t* failed_block);

#ifdef __cplusplus
}
#endif

#endif /* FIPCODEINSTALL_H */
