// Registry of the per-handle private state.
#include "VarnexHandleState.h"

#include <deque>
#include <new>
#include <unordered_map>

namespace varnex {
namespace {

// Destroyed handles whose addresses still answer "destroyed"; older ones
// are forgotten so that the registry stays small.
constexpr size_t kRememberedDestroyed = 256;

// Never destroyed: a callback still running while the process exits may
// look its handle up.
struct Registry {
    std::mutex m;
    std::unordered_map<const VARNEX_SESSION*, std::shared_ptr<HandleState>> states;
    // Shared by the addresses of destroyed handles.
    std::shared_ptr<HandleState> destroyed;
    std::deque<const VARNEX_SESSION*> destroyed_order;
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

void forget_oldest_destroyed(Registry& r)
{
    while (r.destroyed_order.size() > kRememberedDestroyed) {
        auto it = r.states.find(r.destroyed_order.front());
        if (it != r.states.end() && it->second == r.destroyed)
            r.states.erase(it);
        r.destroyed_order.pop_front();
    }
}

}  // namespace

std::shared_ptr<HandleState> handle_state(const VARNEX_SESSION* session)
{
    if (!session)
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    try {
        std::shared_ptr<HandleState>& state = r.states[session];
        if (!state)
            state = std::make_shared<HandleState>();
        return state;
    } catch (const std::bad_alloc&) {
        r.states.erase(session);
        return nullptr;
    }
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
    try {
        r.states[session] = r.destroyed;
        r.destroyed_order.push_back(session);
    } catch (const std::bad_alloc&) {
        r.states.erase(session);  // remembered or not, the state is gone
    }
    forget_oldest_destroyed(r);
}

void renew_handle_state(const VARNEX_SESSION* session)
{
    if (!session)
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    r.states.erase(session);
}

}  // namespace varnex
