/*
 * FipCodeConversion.h - time conversions of the FIPCODE image.
 */
#ifndef FIPCODECONVERSION_H
#define FIPCODECONVERSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whole time slots of the speed and slot code that fit in `ms` milliseconds. */
uint32_t MsToTSlot(uint8_t speed, uint8_t t_slot, uint16_t ms);

#ifdef __cplusplus
}
#endif

#endif /* FIPCODECONVERSION_H */
