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

}  // namespace
