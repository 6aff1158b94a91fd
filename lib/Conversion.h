/*
 * Conversion - byte order of FIPCODE and EEPROM words, and the speed and
 * impedance fields of the card-configuration word.
 *
 * All functions work in place, byte by byte (pointers may be unaligned),
 * and do not check their pointer.
 */
#ifndef VARNEX_CONVERSION_H
#define VARNEX_CONVERSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exchanges bytes 0 and 1. */
void Swap16(void* value);
/* Exchanges the two 16-bit halves: a b c d -> c d a b. */
void Swap32(void* value);
/* Exchanges the two bytes of each of the count 16-bit words. */
void LsbMsbToMsbLsb(uint16_t count, void* words);
/* Reverses a value of 2, 4 or 8 bytes; any other size is left alone. */
void SwapBytes(void* value, int32_t size);

/* Card-configuration word: speed field bits 1-2, impedance field bits 4-5. */
void getFipSpeedFromCardConf(uint32_t card_conf, uint32_t* speed);
void getFipImpedanceFromCardConf(uint32_t card_conf, uint32_t* impedance);
void setFipSpeedToCardConf(uint32_t speed, uint32_t* card_conf);
void setFipImpedanceToCardConf(uint32_t impedance, uint32_t* card_conf);

#ifdef __cplusplus
}

namespace varnex {
/* The speed and impedance codes of a board whose setting is not known. */
constexpr uint32_t kSpeedUnknown = 4;
constexpr uint32_t kImpedanceUnknown = 2;

/* Stores a 16-bit field of a message frame, high byte first. */
inline void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
}  // namespace varnex
#endif

#endif /* VARNEX_CONVERSION_H */
