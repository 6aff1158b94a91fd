/*
 * KelErrorsStatic - texts of the library's status codes.
 */
#ifndef VARNEX_KELERRORSSTATIC_H
#define VARNEX_KELERRORSSTATIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Formats the text of code into the calling thread's 250-byte buffer and
 * returns that buffer; the thread's next call overwrites it. */
const char* get_kel_error(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif /* VARNEX_KELERRORSSTATIC_H */
