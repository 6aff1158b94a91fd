/*
 * KelErrorsStatic - texts of the library's status codes.
 */
#ifndef VARNEX_KELERRORSSTATIC_H
#define VARNEX_KELERRORSSTATIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Formats the text of code into the process-wide 250-byte buffer and
 * returns that buffer; the next call overwrites it. No lock is taken. */
const char* get_kel_error(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif /* VARNEX_KELERRORSSTATIC_H */
