// Registry of the per-handle private state.
#include "VarnexHandleState.h"

#include <new>
#include <unordered_map>

namespace varnex {
namespace {

// Never destroyed: a callback still running while the process exits may
// look its handle up.
struct Registry {
    std::mutex m;
    std::unordered_map<const VARNEX_SESSION*, std::shared_ptr<HandleState>> states;
};

Registry& registry()
{
    static Registry* const r = new Registry;
    return *r;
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
    {
        std::lock_guard<std::mutex> lock(r.m);
        auto it = r.states.find(session);
        if (it == r.states.end())
            return;
        dropped = std::move(it->second);
        r.states.erase(it);
    }
}

}  // namespace varnex
