// Registry of the per-handle private state.
#include "VarnexHandleState.h"

#include <algorithm>
#include <array>
#include <new>
#include <unordered_map>

namespace varnex {
namespace {

// Destroyed handles whose addresses still answer "destroyed", the latest
// ones; kept in place so that a destruction allocates nothing.
constexpr size_t kRememberedDestroyed = 256;

// Never destroyed: a callback still running while the process exits may
// look its handle up.
struct Registry {
    std::mutex m;
    std::unordered_map<const VARNEX_SESSION*, std::shared_ptr<HandleState>> states;
    // Answered for the addresses of destroyed handles.
    std::shared_ptr<HandleState> destroyed;
    std::array<const VARNEX_SESSION*, kRememberedDestroyed> destroyed_at{};
    size_t next_destroyed = 0;

    bool was_destroyed(const VARNEX_SESSION* session) const
    {
        return std::find(destroyed_at.begin(), destroyed_at.end(), session) != destroyed_at.end();
    }
};

Registry& registry()
{
    static Registry* const r = [] {
        auto* made = new Registry;
        made->destroyed = std::make_shared<HandleState>();
        made->destroyed->destroyed = true;
        return made;
    }();
    return *r;
}

}  // namespace

std::shared_ptr<HandleState> handle_state(const VARNEX_SESSION* session)
{
    if (!session)
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.states.find(session);
    if (it != r.states.end())
        return it->second;
    if (r.was_destroyed(session))
        return r.destroyed;
    try {
        std::shared_ptr<HandleState> state = std::make_shared<HandleState>();
        r.states.emplace(session, state);
        return state;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool add_release_hook(const VARNEX_SESSION* session, ReleaseHook hook)
{
    const std::shared_ptr<HandleState> state = handle_state(session);
    if (!state || !hook)
        return false;
    std::lock_guard<std::mutex> lock(state->hooks_lock);
    if (state->destroyed.load())
        return false;
    auto& hooks = state->release_hooks;
    if (std::find(hooks.begin(), hooks.end(), hook) != hooks.end())
        return true;
    const auto free_slot = std::find(hooks.begin(), hooks.end(), nullptr);
    if (free_slot == hooks.end())
        return false;
    *free_slot = hook;
    return true;
}

void drop_release_hook(const VARNEX_SESSION* session, ReleaseHook hook)
{
    const std::shared_ptr<HandleState> state = handle_state(session);
    if (!state || !hook)
        return;
    std::lock_guard<std::mutex> lock(state->hooks_lock);
    auto& hooks = state->release_hooks;
    const auto at = std::find(hooks.begin(), hooks.end(), hook);
    if (at == hooks.end())
        return;
    // Later ones move up: the order of registration stays.
    std::move(at + 1, hooks.end(), at);
    hooks.back() = nullptr;
}

void run_release_hooks(VARNEX_SESSION* session)
{
    const std::shared_ptr<HandleState> state = handle_state(session);
    if (!state)
        return;
    std::array<ReleaseHook, kMaxReleaseHooks> due{};
    {
        std::lock_guard<std::mutex> lock(state->hooks_lock);
        due.swap(state->release_hooks);
    }
    for (ReleaseHook hook : due)
        if (hook)
            hook(session);
}

void release_handle_state(const VARNEX_SESSION* session)
{
    if (!session)
        return;
    Registry& r = registry();
    std::shared_ptr<HandleState> dropped;
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.states.find(session);
    if (it != r.states.end()) {
        dropped = std::move(it->second);
        dropped->destroyed = true;
        r.states.erase(it);
    }
    r.destroyed_at[r.next_destroyed] = session;
    r.next_destroyed = (r.next_destroyed + 1) % kRememberedDestroyed;
}

void renew_handle_state(const VARNEX_SESSION* session)
{
    if (!session)
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    std::replace(r.destroyed_at.begin(), r.destroyed_at.end(), session, static_cast<const VARNEX_SESSION*>(nullptr));
}

}  // namespace varnex
