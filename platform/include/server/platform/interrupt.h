/* Interrupt services of the real-time OS: I/O privilege, handlers attached
 * to interrupt lines, the interrupt event, masking and the interrupt spin
 * lock.
 *
 * On this host the lines are level-triggered and shared; the simulated
 * devices drive them (platform::irq_set_level). While a line is active and
 * not masked, its handlers run in interrupt context: on the thread whose
 * call made the line due where it may be interrupted (an unmask, the last
 * InterruptUnlock, a device raising it on its own thread), else on a thread
 * of the layer. No handler runs while a normal thread holds the interrupt
 * spin lock (interrupts off), and a handler may take the lock itself. A
 * handler returning a SIGEV_INTR event wakes InterruptWait in the thread
 * that attached it. */
#ifndef PLATFORM_INTERRUPT_H
#define PLATFORM_INTERRUPT_H

#include <signal.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ThreadCtl command: grant the calling thread I/O privilege. */
enum { _NTO_TCTL_IO = 14 };

/* Notification kind of an interrupt event (the stored notification word). */
enum { SIGEV_INTR = 0x86 };

static inline void SIGEV_INTR_INIT(struct sigevent* ev)
{
    memset(ev, 0, sizeof *ev);
    ev->sigev_notify = SIGEV_INTR;
}

/* The interrupt spin lock: 0 = free. */
typedef struct intrspin {
    volatile unsigned value;
} intrspin_t;

/* Returns 0, or -1 with errno EINVAL for an unknown command. */
int ThreadCtl(int cmd, void* data);

/* Attaches handler to interrupt line intr; area is passed to it; flags must be 0. Needs I/O
 * privilege (-1, EPERM without). Returns the interrupt id (>= 0) or -1. */
int InterruptAttach(int intr, const struct sigevent* (*handler)(void* area, int id), const void* area, int size,
                    unsigned flags);
int InterruptDetach(int id);

/* Blocks until a handler attached by the calling thread returned an event.
 * timeout (may be NULL: no limit) is in nanoseconds; -1 with ETIMEDOUT. */
int InterruptWait(int flags, const uint64_t* timeout);

/* Counted masking of a line; each returns the new mask count, or -1. */
int InterruptMask(int intr, int id);
int InterruptUnmask(int intr, int id);

/* Interrupts off for the calling thread's processor, then the spin word.
 * The caller must hold I/O privilege (the process aborts otherwise). */
void InterruptLock(intrspin_t* spin);
void InterruptUnlock(intrspin_t* spin);

#ifdef __cplusplus
}
#endif

#endif
