// The library's private per-handle state: one per handle, dropped with it;
// its release hooks; a state that cannot be allocated.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "VarnexHandleState.h"
#include "VarnexMemMng.h"
#include "varnex.h"

// While set, the throwing operator new of this program fails.
static std::atomic<bool> g_fail_new{false};

void* operator new(std::size_t size)
{
    if (!g_fail_new.load())
        if (void* block = std::malloc(size ? size : 1))
            return block;
    throw std::bad_alloc();
}
// The blocks of this operator new come from malloc, so free is their release.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

TEST(HandleState, OnePerHandleAndDroppedWhenTheHandleIsDestroyed)
{
    EXPECT_EQ(varnex::handle_state(nullptr), nullptr);
    VARNEX_SESSION* a = createVarnexSession();
    VARNEX_SESSION* b = createVarnexSession();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::shared_ptr<varnex::HandleState> state = varnex::handle_state(a);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(varnex::handle_state(a), state);
    EXPECT_NE(varnex::handle_state(b), state);

    // A holder keeps its state usable past the destruction of the handle.
    const std::weak_ptr<varnex::HandleState> watch = state;
    clearVarnexSession(a);
    EXPECT_FALSE(watch.expired());
    {
        std::lock_guard<std::mutex> lock(state->images);
    }
    state.reset();
    EXPECT_TRUE(watch.expired());

    const std::weak_ptr<varnex::HandleState> other = varnex::handle_state(b);
    clearVarnexSession(b);
    EXPECT_TRUE(other.expired());
}

// Only a handle that the record store made and has not destroyed is one: the
// address of a destroyed handle, or of memory that never was a handle, has
// no state, and the life-cycle calls on it answer 0x30004009 and run nothing.
TEST(HandleState, OnlyAHandleMadeAndNotDestroyedIsOne)
{
    VARNEX_SESSION* a = createVarnexSession();
    ASSERT_NE(a, nullptr);
    const std::shared_ptr<varnex::HandleState> held = varnex::handle_state(a);
    int runs = 0;
    auto call = [&] {
        ++runs;
        return 0u;
    };
    EXPECT_EQ(varnex::serialised(a, call), 0u);
    clearVarnexSession(a);
    EXPECT_TRUE(held->destroyed);
    EXPECT_EQ(varnex::serialised(a, call), 0x30004009u);
    EXPECT_EQ(varnex::handle_state(a), nullptr);
    EXPECT_FALSE(varnex::handle_known(a));
    EXPECT_EQ(runs, 1);

    // What createVarnexSession does for a handle made at that address.
    ASSERT_TRUE(varnex::register_handle_state(a));
    EXPECT_TRUE(varnex::handle_known(a));
    EXPECT_EQ(varnex::serialised(a, call), 0u);
    EXPECT_EQ(runs, 2);
    varnex::release_handle_state(a);
    EXPECT_EQ(varnex::serialised(nullptr, call), 0x30004009u);

    VARNEX_SESSION never_made{};
    EXPECT_EQ(varnex::serialised(&never_made, call), 0x30004009u);
    EXPECT_EQ(varnex::handle_state(&never_made), nullptr);
    EXPECT_EQ(runs, 2);
}

// A serialised call made inside another call on the same handle (the
// gateway's context look-up from a callback, say) while another thread's
// stop holds the life-cycle lock and waits for that outer call to return:
// the inner call runs at once instead of waiting for the stop that waits
// for it.
TEST(HandleState, SerialisedInsideACallDoesNotWaitForAStopThatWaitsForIt)
{
    VARNEX_SESSION* session = createVarnexSession();
    ASSERT_NE(session, nullptr);
    std::promise<void> outer_counted;
    std::promise<void> stop_holds_lock;
    std::atomic<int> order{0};
    int inner_at = 0;
    int exclusive_at = 0;

    std::thread caller([&] {
        VARNEX_SESSION* handle = session;
        const varnex::HandleCall entry(handle);
        outer_counted.set_value();
        stop_holds_lock.get_future().wait();
        EXPECT_EQ(varnex::serialised(session, [&] {
                      inner_at = ++order;
                      return 7u;
                  }),
                  7u);
    });
    outer_counted.get_future().wait();
    const uint32_t stopped = varnex::serialised(session, [&] {
        stop_holds_lock.set_value();
        const varnex::ExclusiveUse alone(session);
        exclusive_at = ++order;
        return 0u;
    });
    caller.join();
    EXPECT_EQ(stopped, 0u);
    // The stop had the handle to itself only once the outer call had ended.
    EXPECT_EQ(inner_at, 1);
    EXPECT_EQ(exclusive_at, 2);
    clearVarnexSession(session);
}

// Release hooks: what a part of the library registers to run before the
// handle's network stops or the handle closes.
std::string g_ran;

void hook_a(VARNEX_SESSION*) { g_ran += 'a'; }
void hook_b(VARNEX_SESSION*) { g_ran += 'b'; }
void hook_c(VARNEX_SESSION*) { g_ran += 'c'; }
void hook_d(VARNEX_SESSION*) { g_ran += 'd'; }
void hook_e(VARNEX_SESSION*) { g_ran += 'e'; }
// Drops itself and registers hook_a while it runs, as the gateway's shutdown
// drops its hook.
void hook_reentrant(VARNEX_SESSION* session)
{
    g_ran += 'r';
    varnex::drop_release_hook(session, hook_reentrant);
    varnex::add_release_hook(session, hook_a);
}

class ReleaseHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_ran.clear();
        session = createVarnexSession();
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override { clearVarnexSession(session); }
    VARNEX_SESSION* session = nullptr;
};

TEST_F(ReleaseHooks, RunOnceInTheOrderRegistered)
{
    EXPECT_TRUE(varnex::add_release_hook(session, hook_b));
    EXPECT_TRUE(varnex::add_release_hook(session, hook_a));
    EXPECT_TRUE(varnex::add_release_hook(session, hook_b));  // already there
    varnex::run_release_hooks(session);
    EXPECT_EQ(g_ran, "ba");
    varnex::run_release_hooks(session);
    EXPECT_EQ(g_ran, "ba");

    // Dropping one keeps the order of the others, and frees its slot.
    for (varnex::ReleaseHook hook : {hook_a, hook_b, hook_c, hook_d})
        EXPECT_TRUE(varnex::add_release_hook(session, hook));
    EXPECT_FALSE(varnex::add_release_hook(session, hook_e));  // every slot taken
    varnex::drop_release_hook(session, hook_b);
    varnex::drop_release_hook(session, hook_e);  // not registered
    EXPECT_TRUE(varnex::add_release_hook(session, hook_e));
    g_ran.clear();
    varnex::run_release_hooks(session);
    EXPECT_EQ(g_ran, "acde");
}

TEST_F(ReleaseHooks, HookMayDropItselfAndRegisterForTheNextRelease)
{
    ASSERT_TRUE(varnex::add_release_hook(session, hook_reentrant));
    ASSERT_TRUE(varnex::add_release_hook(session, hook_b));
    varnex::run_release_hooks(session);
    EXPECT_EQ(g_ran, "rb");
    varnex::run_release_hooks(session);
    EXPECT_EQ(g_ran, "rba");
}

TEST_F(ReleaseHooks, NoneForANullOrDestroyedHandle)
{
    EXPECT_FALSE(varnex::add_release_hook(nullptr, hook_a));
    EXPECT_FALSE(varnex::add_release_hook(session, nullptr));
    varnex::run_release_hooks(nullptr);

    VARNEX_SESSION* gone = createVarnexSession();
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(varnex::add_release_hook(gone, hook_a));
    clearVarnexSession(gone);
    // The address is no handle any more: nothing is registered there, and
    // the hook of the destroyed handle is gone.
    EXPECT_FALSE(varnex::add_release_hook(gone, hook_b));
    varnex::run_release_hooks(gone);
    EXPECT_EQ(g_ran, "");
}

// A handle whose private state cannot be allocated: the life-cycle calls
// answer 12, and a gateway start-up, which could not register its shutdown,
// answers "No memory for OPC UA server." and serves nothing.
TEST(HandleState, WithoutMemoryForTheState)
{
    VARNEX_SESSION* session = createVarnexSession();
    ASSERT_NE(session, nullptr);
    auto* ctx = static_cast<FIP_CONTEXT*>(std::calloc(1, sizeof(FIP_CONTEXT)));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(setFipContext(session, ctx), 0u);
    int runs = 0;
    g_fail_new = true;
    const uint32_t serialised = varnex::serialised(session, [&] { return uint32_t(++runs); });
    const uint32_t started = varnex_opcua_run_startup(session, 0);
    g_fail_new = false;
    EXPECT_EQ(serialised, 12u);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(started, 0x30005008u);
    EXPECT_EQ(ctx->opcua_running, 0);
    EXPECT_TRUE(ctx->opcua_server == nullptr);
    clearVarnexSession(session);
}

}  // namespace
