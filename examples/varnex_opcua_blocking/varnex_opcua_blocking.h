// Station routines of varnex_opcua_blocking.
#ifndef EXAMPLES_VARNEX_OPCUA_BLOCKING_VARNEX_OPCUA_BLOCKING_H
#define EXAMPLES_VARNEX_OPCUA_BLOCKING_VARNEX_OPCUA_BLOCKING_H

#include <cstdint>

// Each starts its station and serves it to OPC UA clients until SIGINT; the
// result is the exit status.
int station0_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* path);
int station1_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* path);

// SIGINT handler: ends the serving.
void stopHandler(int signal_number);

#endif
