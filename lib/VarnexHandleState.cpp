// Registry of the per-handle private state, and the calls running on a handle.
#include "VarnexHandleState.h"

#include <algorithm>
#include <array>
#include <new>
#include <unordered_map>

#include "VarnexIrqThread.h"
#include "VarnexMemMng.h"

namespace varnex {
namespace {

// Never destroyed: a callback still running while the process exits may
// look its handle up.
struct Registry {
    std::mutex m;
    // Every open handle; its state is null until first used.
    std::unordered_map<const VARNEX_SESSION*, std::shared_ptr<HandleState>> states;
};

Registry& registry()
{
    static Registry* const r = new Registry;
    return *r;
}

// The innermost public call running on this thread.
thread_local HandleCall* t_innermost_call = nullptr;

}  // namespace

std::shared_ptr<HandleState> handle_state(const VARNEX_SESSION* session)
{
    if (!session)
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.states.find(session);
    if (it == r.states.end())
        return nullptr;
    if (!it->second) {
        try {
            it->second = std::make_shared<HandleState>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return it->second;
}

bool handle_known(const VARNEX_SESSION* session)
{
    if (!session)
        return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    return r.states.count(session) != 0;
}

bool register_handle_state(const VARNEX_SESSION* session)
{
    if (!session)
        return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    try {
        r.states[session].reset();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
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
    if (dropped)
        dropped->destroyed = true;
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

bool release_hooks_pending(const VARNEX_SESSION* session)
{
    const std::shared_ptr<HandleState> state = handle_state(session);
    if (!state)
        return false;
    std::lock_guard<std::mutex> lock(state->hooks_lock);
    const auto& hooks = state->release_hooks;
    return std::any_of(hooks.begin(), hooks.end(), [](ReleaseHook hook) { return hook != nullptr; });
}

void end_record_users(VARNEX_SESSION* session)
{
    run_release_hooks(session);
    if (FIP_CONTEXT* ctx = getFipContext(session))
        end_irq_thread(session, ctx);
}

bool inside_call_on(const VARNEX_SESSION* session)
{
    if (!session)
        return false;
    if (on_irq_thread(session))
        return true;
    for (const HandleCall* call = t_innermost_call; call; call = call->outer_)
        if (call->session_ == session)
            return true;
    return false;
}

HandleCall::HandleCall(VARNEX_SESSION*& session)
{
    if (!session)
        return;
    if (!inside_call_on(session)) {
        std::shared_ptr<HandleState> state = handle_state(session);
        if (!state) {
            session = nullptr;
            return;
        }
        std::unique_lock<std::mutex> lock(state->calls_lock);
        state->calls_changed.wait(lock, [&] { return !state->exclusive; });
        if (state->destroyed.load()) {
            session = nullptr;
            return;
        }
        ++state->calls;
        state_ = std::move(state);
    }
    session_ = session;
    outer_ = t_innermost_call;
    t_innermost_call = this;
}

HandleCall::~HandleCall()
{
    if (!session_)
        return;
    t_innermost_call = outer_;
    if (!state_)
        return;
    std::lock_guard<std::mutex> lock(state_->calls_lock);
    --state_->calls;
    // Only an exclusive use waits for the count; the waiting calls wait for
    // the end of that use.
    if (state_->exclusive)
        state_->calls_changed.notify_all();
}

ExclusiveUse::ExclusiveUse(const VARNEX_SESSION* session) : state_(handle_state(session))
{
    if (!state_)
        return;
    std::unique_lock<std::mutex> lock(state_->calls_lock);
    state_->exclusive = true;
    // The life-cycle call that holds this is one of the calls.
    state_->calls_changed.wait(lock, [&] { return state_->calls <= 1; });
}

ExclusiveUse::~ExclusiveUse()
{
    if (!state_)
        return;
    std::lock_guard<std::mutex> lock(state_->calls_lock);
    state_->exclusive = false;
    state_->calls_changed.notify_all();
}

}  // namespace varnex
