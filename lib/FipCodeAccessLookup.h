/* Look-ups in the installed FIPCODE image. */
#ifndef VARNEX_FIPCODE_ACCESS_LOOKUP_H
#define VARNEX_FIPCODE_ACCESS_LOOKUP_H

#include <stdint.h>

#include "varnex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Access key of the variable descriptor of an identifier; direction 0
 * produced, 1 consumed. A configured variable is found before a fixed
 * descriptor of the same identifier and direction. */
uint32_t GET_ACCESSKEY(VARNEX_SESSION* session, uint16_t identifier, uint8_t direction, uint16_t* key);
/* Identifier and direction of the descriptor that holds an access key. */
uint32_t GET_ID(VARNEX_SESSION* session, uint16_t key, uint16_t* identifier, uint8_t* direction);
/* Addresses of the two bus-arbitrator programs relative to the
 * bus-arbitrator configuration zone. */
uint32_t GET_MACROCYCLE_ADDRESS(VARNEX_SESSION* session, uint16_t* program1, uint16_t* program2);

#ifdef __cplusplus
}

namespace varnex {

// The configured variable whose descriptor an access key names, or null.
// Internal to the library.
const FIP_USERVAR* fip_variable_of_key(VARNEX_SESSION* session, uint16_t key);

}  // namespace varnex
#endif

#endif
