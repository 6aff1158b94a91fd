// Console routines shared by the example programs: terminal mode, key poll,
// millisecond clock and the printers of the library's records.
#ifndef EXAMPLES_COMMON_CONSOLE_H
#define EXAMPLES_COMMON_CONSOLE_H

#include <cstdint>

#include "varnex.h"

// 1: keep the terminal attributes of standard input and switch canonical
// input and echo off; any other value: restore the kept attributes (none
// kept yet, or standard input no terminal: the terminal is left alone).
void changemode(int direction);
// 1 when standard input has data to read (a zero-time-out poll), else 0.
int kbhit();
// Milliseconds of the time of day, wrapping in 32 bits; 0 when unreadable.
uint32_t GetTickCount();

void print_device_info(const FIP_DEVICECONF* device);
void print_conf(const FIP_USERCONF* conf);
void print_stats(const FIP_STATISTICS* stats);
void print_medium(const FIP_MEDIUM* medium);

namespace examples {

// Banner titles.
extern const char kTitleDevices[];
extern const char kTitleStation0[];
extern const char kTitleStation1[];
extern const char kTitleUserConf[];
extern const char kTitleStatistics[];
extern const char kTitleMedium[];
extern const char kTitleCoDeco[];

// The three banner lines around a title line.
void print_banner(const char* title);
// Label of a bus-arbitrator status word.
const char* ba_status_label(uint16_t status);

}  // namespace examples

#endif
