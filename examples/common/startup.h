// Start-up shared by the example programs: device listing, argument words,
// board search, configuration files, and the error path of the station
// routines.
#ifndef EXAMPLES_COMMON_STARTUP_H
#define EXAMPLES_COMMON_STARTUP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "varnex.h"

namespace examples {

// Exit statuses of the programs.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

constexpr size_t kDeviceListSize = 20;
// Buffers of the argument words, terminating zero included.
constexpr size_t kNumberWordSize = 32;
constexpr size_t kPathWordSize = 1024;

struct DeviceList {
    std::array<FIP_DEVICECONF, kDeviceListSize> records{};
    uint8_t count = 0;
};

// Gives each of the standard descriptors that the program started without a
// stand-in that acts as the closed one: its reads and writes fail, and
// standard input never turns readable. Without it the next descriptor opened,
// a connection to the driver, would take its number: the printed text would
// go into the connection and the key poll would watch it.
void hold_standard_descriptors();

// Holds the standard descriptors, then prints the "DEVICES ON COMPUTER"
// banner, the device count and each listed board. False once a failing call
// has been printed.
bool list_devices(DeviceList& list);

// Prints each line of a null-terminated array.
void print_lines(const char* const* lines);
// The usage of a station program.
void print_station_usage(const char* form, const char* path_line);

// Copies the first white-space-delimited word of text into out (empty when
// there is none). False, with out emptied, when the word needs more than
// capacity bytes with its terminating zero.
bool first_word(const char* text, char* out, size_t capacity);
// First word of text as a decimal number (no number gives 0), kept modulo
// 256; none when the word does not fit its buffer.
std::optional<uint8_t> number_argument(const char* text);

enum class BoardSearch { found, not_found, speed_mismatch };
// Station programs: every record of that type and index must carry the speed
// (a board reporting 2 serves a request of 3 as well).
BoardSearch find_station_board(const DeviceList& list, uint8_t device_type, uint8_t device_index, uint8_t speed);
// Speed code of the last record of that type and index.
std::optional<uint32_t> find_board_speed(const DeviceList& list, uint8_t device_type, uint8_t device_index);
// The board search found nothing. With an empty list no driver answered, or
// its board did not come up: what to do follows.
void print_no_device(const DeviceList& list, uint8_t device_type, uint8_t device_index);

enum class StationFiles { worldfip, file_transfer };
// "../xml/..." station file for station 0 or 1 and speed code 0 to 3.
const char* station_file(StationFiles files, uint8_t station, uint8_t speed);

// Status of a network initialisation whose station file was not read.
constexpr uint32_t kStationFileRefused = 0x30003000u;
// One line, after prefix, on a station file that was not read: it does not
// open from the working directory, or the reader did not take what it holds.
void explain_station_file(const char* prefix, const char* conf_path);

// Writes 126 zero bytes to a variable; the result is not looked at.
void write_zero(VARNEX_SESSION* session, uint16_t identifier);

// Stops the network and closes the device of a session; a session whose
// open failed (null) gets only the close. Each result goes to report.
template <typename Report> void release_session(VARNEX_SESSION* session, Report&& report)
{
    if (session)
        report(varnex_stop_network(session));
    report(varnex_device_close(session));
}

// The error and end path of a station routine: every failure is printed as
// "STATION n - <text>" and makes the routine's exit status 1.
class StationPath {
public:
    explicit StationPath(uint8_t station)
        : station_(station)
    {
    }

    // "STATION n - ", the start of each line the routine prints on a failure.
    std::string line_prefix() const;
    // Prints a failing status; true for 0.
    bool check(uint32_t status);
    // Prints the station's banner, opens the device, initialises the network
    // from the XML file with the callbacks (may be null), sets the reception
    // directory when one is given, starts the network and bus-arbitrator
    // program 1. Null once a failure has taken the error path.
    VARNEX_SESSION* start(uint8_t device_type, uint8_t device_index, const char* conf_path,
                          const FIP_CALLBACKS* callbacks, const char* reception_dir = nullptr);
    // Error path: stop the network and close the device, each failure printed.
    int abort(VARNEX_SESSION* session);
    // End of a run: stop the bus arbitrator, then the error path.
    int finish(VARNEX_SESSION* session);
    // 0 while nothing has failed, else 1.
    int exit_status() const { return failed_ ? kExitFailure : kExitOk; }
    uint8_t station() const { return station_; }

private:
    uint8_t station_;
    bool failed_ = false;
};

// Everything a station program needs besides its station routines.
struct StationProgram {
    using Routine = int (*)(uint8_t device_type, uint8_t device_index, const char* conf_path, const char* path);
    const char* usage_form;  // first usage line: the program's command line
    const char* usage_path;  // last usage line of a program that takes a fifth argument, the path; else null
    StationFiles files;
    Routine routines[2];  // station 0, station 1
};

// The whole start-up of a station program; returns its exit status.
int run_station_program(const StationProgram& program, int argc, char** argv);

}  // namespace examples

#endif
