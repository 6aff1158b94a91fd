// The OPC UA gateway as the rest of the library needs it. Internal to the
// library; the gateway's public functions are declared in varnex.h.
#ifndef VARNEX_FIPOPCUA_H
#define VARNEX_FIPOPCUA_H

#include "varnex.h"

namespace varnex {

// Shuts the handle's gateway down when it has one, before the network stop
// or the device close frees the contexts its nodes point into and so that
// its port is released.
void opcua_release(VARNEX_SESSION* session);

}  // namespace varnex

#endif
