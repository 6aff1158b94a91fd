// Private state that the library keeps for each handle beside its public
// records, whose layout cannot grow. Internal to the library.
#ifndef VARNEX_HANDLE_STATE_H
#define VARNEX_HANDLE_STATE_H

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "VarnexStatus.h"
#include "varnex.h"

namespace varnex {

// Run with the handle before its network stops or the handle closes, by a
// part of the library that keeps something on the records those free (the
// gateway, whose nodes point into the contexts). The core knows the hooks,
// not who registered them.
using ReleaseHook = void (*)(VARNEX_SESSION* session);
constexpr size_t kMaxReleaseHooks = 4;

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
    // The release hooks, in the order registered (null: a free slot). Their
    // own lock: they are registered and dropped outside the life-cycle calls,
    // and a hook may drop itself while it runs.
    std::mutex hooks_lock;
    std::array<ReleaseHook, kMaxReleaseHooks> release_hooks{};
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

// Registers hook to run once, before the handle's network stops or the
// handle closes; registering it again changes nothing. False for a null or
// destroyed handle, when the state cannot be allocated, or when every slot
// is taken.
bool add_release_hook(const VARNEX_SESSION* session, ReleaseHook hook);

// Drops the hook when it is registered.
void drop_release_hook(const VARNEX_SESSION* session, ReleaseHook hook);

// Runs the handle's hooks in the order registered, each once, and drops
// them; the network stop and the device close call it before they free
// anything. No lock is held while a hook runs.
void run_release_hooks(VARNEX_SESSION* session);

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
