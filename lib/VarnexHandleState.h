// Private state that the library keeps for each handle beside its public
// records, whose layout cannot grow. Internal to the library.
#ifndef VARNEX_HANDLE_STATE_H
#define VARNEX_HANDLE_STATE_H

#include <memory>
#include <mutex>

#include "varnex.h"

namespace varnex {

struct HandleState {
    // The variable images of the context: every image copy of the variable
    // functions, and a tag write's read-modify-write of an image together
    // with the variable write that sends it.
    std::mutex images;
};

// The handle's state, created on first use; null for a null handle or when
// it cannot be allocated. A holder keeps the state alive after a release.
std::shared_ptr<HandleState> handle_state(const VARNEX_SESSION* session);

// Forgets the handle's state; the record store calls it when it destroys
// the handle, so a later handle at the same address starts afresh.
void release_handle_state(const VARNEX_SESSION* session);

}  // namespace varnex

#endif
