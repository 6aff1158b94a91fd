// The library's private per-handle state: one per handle, dropped with it.
#include <gtest/gtest.h>

#include <memory>

#include "VarnexHandleState.h"
#include "VarnexMemMng.h"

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

// The address of a destroyed handle answers "destroyed" to the life-cycle
// calls that race its destruction, until a new handle takes the address.
TEST(HandleState, DestroyedHandleAnswersUntilItsAddressIsTakenAgain)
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
    ASSERT_NE(varnex::handle_state(a), nullptr);
    EXPECT_TRUE(varnex::handle_state(a)->destroyed);
    EXPECT_EQ(runs, 1);

    // What createVarnexSession does for a handle made at that address.
    varnex::renew_handle_state(a);
    EXPECT_FALSE(varnex::handle_state(a)->destroyed);
    EXPECT_EQ(varnex::serialised(a, call), 0u);
    EXPECT_EQ(runs, 2);
    varnex::release_handle_state(a);
    EXPECT_EQ(varnex::serialised(nullptr, call), 0x30004009u);
}

}  // namespace
