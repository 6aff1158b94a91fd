// The variable functions as the tag functions need them. Internal to the library.
#ifndef VARNEX_VARIABLES_H
#define VARNEX_VARIABLES_H

#include <cstdint>

#include "varnex.h"

namespace varnex {

// varnex_write_var_by_id for a caller that already holds the handle's image
// lock (HandleState::images).
uint32_t write_var_by_id_locked(VARNEX_SESSION* session, uint16_t identifier, const uint8_t* value);

}  // namespace varnex

#endif
