// The open-close cycle test of test_varnex_co_deco.
#ifndef EXAMPLES_TEST_VARNEX_CO_DECO_CO_DECO_H
#define EXAMPLES_TEST_VARNEX_CO_DECO_CO_DECO_H

#include <cstdint>

// Runs up to loop_number complete cycles (open, initialise, start, bus
// arbitrator for half a second, stop, close) and prints the summary.
// Returns the exit status: 0 when no call failed, else 1.
int co_deco(uint8_t device_type, uint8_t device_index, uint8_t loop_number, const char* conf_path);

#endif
