// fip-resmgr: the interrupt thread's start and the parts of the deferred
// answer that the dispatcher and the resume command share.
#ifndef DRIVER_RESMGR_IRQ_H
#define DRIVER_RESMGR_IRQ_H

#include <cstdint>

#include "resmgr.h"

// Starts the interrupt thread on the board record and returns once it has
// set up the waiting-client slot and attached the handler, so no request is
// served before that. False when the thread cannot be created.
bool start_interrupt_thread(LOCAL_DEVICE_INFO* pldi);

// The wait command: records the caller as the waiting client and enables the
// board's interrupt output; an earlier waiter is answered with both flags 0.
// Returns _RESMGR_NOREPLY.
int irq_wait_for(resmgr_context_t* ctp, LOCAL_DEVICE_INFO* pldi);

// Answers the waiting client, if any, with the two flags and sets the slot to
// none. A client that has gone away is dropped. Call with the spin lock held.
void irq_answer_waiting_client(LOCAL_DEVICE_INFO* pldi, uint8_t event, uint8_t end_of_cycle);

// Turns the event input of INTCSR back on, which the handler turns off
// once it has reported the events in the FIFO. Call with the spin lock held.
void irq_enable_event_input(LOCAL_DEVICE_INFO* pldi);

// After an event read by any client: when it found the FIFO empty, or left
// it empty, every event reported is read and the next one must interrupt.
void irq_events_read(LOCAL_DEVICE_INFO* pldi, bool fifo_empty);

#endif
