// Description of a simulated board: its settings (board.conf of the board
// directory) and the default EEPROM contents of each board kind.
#ifndef SIM_BOARD_DIR_H
#define SIM_BOARD_DIR_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/eeprom.h"

namespace sim {

enum class BoardKind : uint8_t {
    standard,  // "default": identity in EEPROM words 88-90, 256-word EEPROM (type 1)
    plx9050,   // "9050": subsystem id 0x9050, identity in the card-configuration word, 64-word EEPROM (type 0)
};

struct BoardVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t third = 0;
};

struct BoardConfig {
    BoardKind kind = BoardKind::standard;
    // Overrides of the kind's EEPROM contents (used only when the EEPROM image is created).
    std::optional<uint16_t> subsystem_vendor_id;
    std::optional<uint16_t> subsystem_id;
    std::optional<uint32_t> card_conf;
    std::optional<uint32_t> product_number;  // as the library reports it (little-endian bytes in the EEPROM)
    std::optional<BoardVersion> version;
    // The board.
    uint64_t plx_window_size = 0x80;
    uint32_t irq_line = 10;
    EepromFaultSetting eeprom_fault;
    // The bus segment the board is on; empty: a segment of its own.
    std::string segment;
};

// Parses board.conf text: "key=value" lines, blank lines and "#" comments.
// Throws std::runtime_error naming the line for an unknown key or a bad value.
BoardConfig parse_board_conf(const std::string& text);
// Reads <dir>/board.conf; a missing file gives the defaults.
BoardConfig load_board_conf(const std::string& dir);

// Default values of each kind.
uint16_t kind_subsystem_vendor_id(BoardKind kind);
uint16_t kind_subsystem_id(BoardKind kind);
uint32_t kind_card_conf(BoardKind kind);
uint32_t kind_product_number(BoardKind kind);
BoardVersion kind_version(BoardKind kind);

// The EEPROM contents a new board starts with: 64 words when the
// card-configuration word's EEPROM type (bits 16-17) is 0, else 256.
std::vector<uint16_t> default_eeprom_image(const BoardConfig& config);

// The local registers 0x00-0x44 of a new image (CS3BASE is the card-configuration word).
uint32_t default_local_register(uint32_t offset);

// EEPROM word addresses.
namespace eeprom_word {
constexpr unsigned kDeviceId = 0;
constexpr unsigned kVendorId = 1;
constexpr unsigned kRevisionId = 5;
// The bridge's local registers 0x00-0x48: register r in words 20 + r/2 (high half) and 21 + r/2.
constexpr unsigned kLocalRegisters = 20;
constexpr unsigned kSubsystemId = 6;
constexpr unsigned kSubsystemVendorId = 7;
constexpr unsigned kCardConfHigh = 56;
constexpr unsigned kCardConfLow = 57;
constexpr unsigned kProductSmall = 62;  // EEPROM type 0
constexpr unsigned kSpeedImpedance = 88;
constexpr unsigned kMajor = 89;
constexpr unsigned kMinorThird = 90;
constexpr unsigned kProductLarge = 94;  // EEPROM types 1-3
static_assert(kLocalRegisters + 0x48 / 2 == kCardConfHigh, "CS3BASE is loaded from words 56-57");
}  // namespace eeprom_word

// The segment a board is on: $FIP_SIM_SEGMENT when set, else the board's
// setting (empty: a segment of its own).
std::string segment_from_environment(const BoardConfig& config);

// The board directory this process uses: $FIP_SIM_BOARD, else
// $FIP_DEVICE_ROOT/board, else empty (a board in memory).
std::string board_dir_from_environment();
// Creates a directory and its parents; throws std::runtime_error on failure.
void make_directories(const std::string& dir);

}  // namespace sim

#endif
