// Station routines and callbacks of varnex_file_transfer.
#ifndef EXAMPLES_VARNEX_FILE_TRANSFER_VARNEX_FILE_TRANSFER_H
#define EXAMPLES_VARNEX_FILE_TRANSFER_VARNEX_FILE_TRANSFER_H

#include <cstdint>

#include "varnex.h"

// Station 0 sends the file at path after a key; station 1 receives into the
// directory prefix path. Both poll events until a key; the result is the
// exit status.
int station0_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* path);
int station1_process(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* path);

// Reads and prints one event.
void event_processing(VARNEX_SESSION* session);
// The end of a transfer (file_end_callback).
void file_completion(VARNEX_SESSION* session, uint8_t direction, uint16_t destination_identifier,
                     uint8_t destination_segment, uint16_t source_identifier, uint8_t source_segment, double seconds,
                     uint32_t status, const char* path, void* user_arg);

#endif
