/* Configuration load and unload of the FIPCODE image. */
#ifndef VARNEX_FIPCODE_ACCESS_LOAD_H
#define VARNEX_FIPCODE_ACCESS_LOAD_H

#include <stdint.h>

#include "varnex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores the device record, resets and clears the board, loads the
 * microcode, attaches the configuration, builds and installs the image and
 * resets the board again. A failure after the microcode step unloads. */
uint32_t LOAD_CONF(VARNEX_SESSION* session, const FIP_DEVICECONF* device, FIP_USERCONF* user);
/* Resets and clears the board, then frees the image plan, the configuration
 * and the context (the device record stays). */
uint32_t UNLOAD_CONF(VARNEX_SESSION* session);
/* Writes zeros over the 2048 pages of the FIPCODE memory. */
uint32_t FULLFIP_RAZ_MEMORY(VARNEX_SESSION* session);

#ifdef __cplusplus
}

namespace varnex {
// LOAD_CONF that also tells whether the handle took the configuration over
// (stored it, or freed it on the way out); when not, it is still the caller's.
uint32_t load_conf(VARNEX_SESSION* session, const FIP_DEVICECONF* device, FIP_USERCONF* user, bool* user_taken);

// The board's claim (claim_board) on the handle's descriptor as it stands.
// The network calls hold it while holds_network() is true.
uint32_t claim_handle_board(const VARNEX_SESSION* session);
void release_handle_board(const VARNEX_SESSION* session);
// True while the handle holds a loaded network, or what is left of one that
// could not be unloaded.
bool holds_network(const VARNEX_SESSION* session);
}  // namespace varnex
#endif

#endif
