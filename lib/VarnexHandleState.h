// Private state that the library keeps for each handle beside its public
// records, whose layout cannot grow. Internal to the library.
#ifndef VARNEX_HANDLE_STATE_H
#define VARNEX_HANDLE_STATE_H

#include <atomic>
#include <memory>
#include <mutex>

#include "VarnexStatus.h"
#include "varnex.h"

namespace varnex {

struct HandleState {
    // The variable images of the context: every image copy of the variable
    // functions, and a tag write's read-modify-write of an image together
    // with the variable write that sends it; and the message cache, each
    // update and each copy of it.
    std::mutex images;
    // The calls that attach, start, stop or free the handle's records, one
    // at a time.
    std::mutex lifecycle;
    // Set when the handle is destroyed: a caller that waited for the lock
    // finds it and leaves the freed handle alone.
    std::atomic<bool> destroyed{false};
};

// The handle's state, created on first use; null for a null handle or when
// it cannot be allocated. A holder keeps the state alive after a release.
// The address of a destroyed handle answers a state marked destroyed until a
// new handle takes the address (or many handles were destroyed since).
std::shared_ptr<HandleState> handle_state(const VARNEX_SESSION* session);

// Marks the handle's state destroyed and forgets it; the record store calls
// it when it destroys the handle.
void release_handle_state(const VARNEX_SESSION* session);

// A new handle at this address starts afresh; the record store calls it
// when it creates one.
void renew_handle_state(const VARNEX_SESSION* session);

// Runs call() under the handle's life-cycle lock and returns its status;
// 0x30004009 for a null handle or one destroyed meanwhile, 12 when the state
// cannot be allocated.
template <typename Call> uint32_t serialised(const VARNEX_SESSION* session, Call call)
{
    if (!session)
        return status::data_thread_storage_error;
    const std::shared_ptr<HandleState> state = handle_state(session);
    if (!state)
        return status::no_memory;
    std::lock_guard<std::mutex> lock(state->lifecycle);
    if (state->destroyed.load())
        return status::data_thread_storage_error;
    return call();
}

}  // namespace varnex

#endif
