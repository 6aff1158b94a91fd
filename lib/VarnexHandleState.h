// Private state that the library keeps for each handle beside its public
// records, whose layout cannot grow. Internal to the library.
#ifndef VARNEX_HANDLE_STATE_H
#define VARNEX_HANDLE_STATE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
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
    // The file transfers of the context (each FIP_FILE_CTX, the running
    // emission, the reception directory): the public transfer calls and the
    // steps that the event and message reads run. Recursive: the file
    // callbacks run under it and may call the transfer functions again.
    std::recursive_mutex transfers;
    // The release hooks, in the order registered (null: a free slot). Their
    // own lock: they are registered and dropped outside the life-cycle calls,
    // and a hook may drop itself while it runs.
    std::mutex hooks_lock;
    std::array<ReleaseHook, kMaxReleaseHooks> release_hooks{};
    // The public calls running on the handle (HandleCall), and whether a
    // life-cycle call is about to free or attach records (ExclusiveUse): new
    // calls then wait until it is done.
    std::mutex calls_lock;
    std::condition_variable calls_changed;
    uint32_t calls = 0;
    bool exclusive = false;
};

// The handle's state, made on first use; null for a null handle, for an
// address that is no open handle (never made by the record store, or
// destroyed since), or when it cannot be allocated. A holder keeps the state
// alive after a release.
std::shared_ptr<HandleState> handle_state(const VARNEX_SESSION* session);

// True for a handle that the record store made and has not destroyed.
bool handle_known(const VARNEX_SESSION* session);

// The record store calls it when it makes a handle: from then on the address
// is an open handle. False when the entry cannot be allocated.
bool register_handle_state(const VARNEX_SESSION* session);

// Marks the handle's state destroyed and forgets the handle; the record store
// calls it when it destroys the handle.
void release_handle_state(const VARNEX_SESSION* session);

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

// True when this thread runs inside a call on the handle (HandleCall) or is
// the handle's interrupt thread: a life-cycle call from there would wait for
// itself, and is refused.
bool inside_call_on(const VARNEX_SESSION* session);

// One public call on a handle, from its start to its return: while it runs,
// the handle's records are neither freed nor attached by another thread
// (ExclusiveUse waits for it). Made at the top of the call with the call's
// own handle parameter, which it sets to null when the handle is not open
// (closed, never opened, or closed while the call waited): the call then
// answers as for a null handle and touches nothing. A call made inside
// another call on the same handle on the same thread (a callback, a call
// that uses another), or on the handle's interrupt thread, which the stop
// and the close end before they free anything, runs without waiting.
class HandleCall {
public:
    explicit HandleCall(VARNEX_SESSION*& session);
    ~HandleCall();
    HandleCall(const HandleCall&) = delete;
    HandleCall& operator=(const HandleCall&) = delete;

private:
    friend bool inside_call_on(const VARNEX_SESSION* session);
    const VARNEX_SESSION* session_ = nullptr;  // set while the call is on the thread's chain
    std::shared_ptr<HandleState> state_;      // set while counted in state_->calls
    HandleCall* outer_ = nullptr;         // the thread's enclosing call
};

// Inside a life-cycle call (serialised): waits until the handle's other
// calls have returned and holds new ones off until it ends, so that records
// can be freed or attached. The handle's interrupt thread must have ended
// first: its callbacks' calls do not wait.
class ExclusiveUse {
public:
    explicit ExclusiveUse(const VARNEX_SESSION* session);
    ~ExclusiveUse();
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

private:
    std::shared_ptr<HandleState> state_;
};

// Runs the handle's release hooks, then ends its interrupt thread: what uses
// the records beside the public calls.
void end_record_users(VARNEX_SESSION* session);

// True when a release hook is registered on the handle.
bool release_hooks_pending(const VARNEX_SESSION* session);

// How a stop or a close frees the handle's records: once what else uses them
// has ended (end_record_users), it waits for the calls of other threads and
// holds new ones off while free_records() runs, and returns its status. A
// hook registered meanwhile (a gateway started from a callback of the
// interrupt thread, or inside a call that the wait met) runs first, outside
// the exclusive use, since it may wait for other threads' calls.
template <typename FreeRecords> uint32_t release_records(VARNEX_SESSION* session, FreeRecords free_records)
{
    for (;;) {
        end_record_users(session);
        const ExclusiveUse alone(session);
        if (!release_hooks_pending(session))
            return free_records();
    }
}

// Runs call() as a public call under the handle's life-cycle lock and
// returns its status; 0x30004009 for a null handle, one that is not open or
// was destroyed meanwhile, 12 when the state cannot be allocated. Inside
// another call on the handle, or on its interrupt thread, call() runs at
// once without the lock: a stop or a close that holds it may be waiting for
// that call (or thread) to end, and the records cannot go before it has.
// The network's own life-cycle calls refuse to run there in the first place.
template <typename Call> uint32_t serialised(VARNEX_SESSION* session, Call call)
{
    if (!session)
        return status::data_thread_storage_error;
    if (inside_call_on(session))
        return call();
    const std::shared_ptr<HandleState> state = handle_state(session);
    if (!state)
        return handle_known(session) ? status::no_memory : status::data_thread_storage_error;
    std::lock_guard<std::mutex> lock(state->lifecycle);
    const HandleCall entry(session);
    if (!session)
        return status::data_thread_storage_error;
    return call();
}

}  // namespace varnex

#endif
