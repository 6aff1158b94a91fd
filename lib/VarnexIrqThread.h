// The per-handle interrupt thread, as the network functions and the device
// close need it. Internal to the library.
#ifndef VARNEX_IRQ_THREAD_H
#define VARNEX_IRQ_THREAD_H

#include <cstdint>

#include "varnex.h"

// Body of the handle's interrupt thread: waits for board interrupts and runs
// the callbacks while the context's run flag is set.
extern "C" void irq_eoc_work(VARNEX_SESSION* session);

namespace varnex {

// Starts irq_eoc_work for the handle; irq_running is set before the thread
// exists. Returns false when the thread cannot be created.
bool start_irq_thread(VARNEX_SESSION* session, FIP_CONTEXT* ctx);

// Ends the handle's interrupt thread: clears the run flag, releases the
// driver wait, re-sending the release until the thread has ended, and joins.
// Does nothing when no thread runs.
void end_irq_thread(VARNEX_SESSION* session, FIP_CONTEXT* ctx);

// True when called from the interrupt thread of this handle (also inside
// its callbacks). Reads nothing of the handle.
bool on_irq_thread(const VARNEX_SESSION* session);

// The run flag sits in a packed record: accessed with the atomic built-ins.
inline bool irq_running(const FIP_CONTEXT* ctx)
{
    return __atomic_load_n(&ctx->irq_running, __ATOMIC_ACQUIRE) != 0;
}
inline void set_irq_running(FIP_CONTEXT* ctx, bool on)
{
    __atomic_store_n(&ctx->irq_running, uint8_t(on ? 1 : 0), __ATOMIC_RELEASE);
}

}  // namespace varnex

#endif
