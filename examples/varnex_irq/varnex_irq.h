// Station routines and interrupt callbacks of varnex_irq.
#ifndef EXAMPLES_VARNEX_IRQ_VARNEX_IRQ_H
#define EXAMPLES_VARNEX_IRQ_VARNEX_IRQ_H

#include <cstdint>

#include "varnex.h"

// Each runs its station until a key is pressed; the result is the exit status.
int station0_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* path);
int station1_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* path);

// Interrupt-thread callbacks; user_arg points to the station number.
void event_processing(VARNEX_SESSION* session, void* user_arg);
void synchro_processing(VARNEX_SESSION* session, void* user_arg);

#endif
