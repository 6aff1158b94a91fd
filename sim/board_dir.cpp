/*
 * Turns a board's text settings and the process environment into the values a simulated board
 * starts from. load_board_conf reads the file and hands its text to parse_board_conf, which passes
 * one key and value at a time to apply. Overrides stay optional there, so default_eeprom_image can
 * later fill the gaps from the kind finally chosen, whatever the order of the keys. Bad settings
 * travel up as std::runtime_error, and each level adds where they were found.
 */
#include "sim/board_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/bus_segment.h"
#include "platform/error_text.h"

namespace sim {

namespace {

constexpr uint32_t kEepromTypeShift = 16;
constexpr uint32_t kEepromTypeMask = 3u << kEepromTypeShift;
constexpr uint32_t kVersionMask = 0xFF00;

// Strips the carriage return too, so a file with CRLF line ends parses the same. Text of blanks
// only gives an empty string.
std::string trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Decimal or 0x-prefixed hexadecimal, at most max; false when malformed.
bool parse_number(const std::string& text, uint64_t max, uint64_t* out)
{
    if (text.empty())
        return false;
    int base = 10;
    size_t i = 0;
    // A bare "0x" is too short for this branch, so it is read as decimal and fails at the x. A
    // leading 0 does not mean octal: "010" is 10.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Tested before multiplying, so v cannot overflow even for the largest max. With max 255
        // and v 25, digit 5 passes because (255 - 5) / 10 is 25, while digit 6 gives 24 and fails.
        // max must be at least 15, or max - d could wrap.
        if (v > (max - d) / static_cast<unsigned>(base))
            return false;
        v = v * static_cast<unsigned>(base) + d;
    }
    *out = v;
    return true;
}

bool parse_version(const std::string& text, BoardVersion* out)
{
    BoardVersion v;
    uint8_t* parts[3] = {&v.major, &v.minor, &v.third};
    std::istringstream in(text);
    std::string item;
    int n = 0;
    while (std::getline(in, item, '.')) {
        uint64_t value;
        if (n == 3 || !parse_number(item, 255, &value))
            return false;
        *parts[n++] = static_cast<uint8_t>(value);
    }
    // std::getline yields no empty last item for "1.2.3.", so the trailing dot needs its own test.
    // An empty text stops at n != 3, before back() would be called on it.
    if (n != 3 || text.back() == '.')
        return false;
    *out = v;
    return true;
}

// The version fields of the card-configuration word.
uint32_t with_version(uint32_t card_conf, const BoardVersion& v)
{
    // The old bits must go first, since the new ones are only ORed in. 1.2.0 becomes 1 << 13 | 2
    // << 9, which is 0x2400.
    card_conf &= ~kVersionMask;
    // One bit is all the third number gets, so 1.2.1 and 1.2.7 give the same word.
    if (v.third != 0)
        card_conf |= 1u << 8;
    // A number too large for its field is cut to the maximum instead of spilling into the next
    // field: minor 20 is stored as 15.
    card_conf |= static_cast<uint32_t>(std::min<uint8_t>(v.minor, 15)) << 9;
    card_conf |= static_cast<uint32_t>(std::min<uint8_t>(v.major, 7)) << 13;
    return card_conf;
}

// Sets one field of c from one setting; a key given twice keeps the last value. Errors are thrown
// without a position, which parse_board_conf adds.
void apply(BoardConfig& c, const std::string& key, const std::string& value)
{
    uint64_t n = 0;
    auto number = [&](uint64_t max) {
        if (!parse_number(value, max, &n))
            throw std::runtime_error("bad value \"" + value + "\" for " + key);
        return n;
    };
    if (key == "kind") {
        if (value == "default")
            c.kind = BoardKind::standard;
        else if (value == "9050")
            c.kind = BoardKind::plx9050;
        else
            throw std::runtime_error("unknown board kind \"" + value + "\" (default or 9050)");
    } else if (key == "subsystem_vendor_id") {
        c.subsystem_vendor_id = static_cast<uint16_t>(number(0xFFFF));
    } else if (key == "subsystem_id") {
        c.subsystem_id = static_cast<uint16_t>(number(0xFFFF));
    } else if (key == "card_conf") {
        c.card_conf = static_cast<uint32_t>(number(0xFFFFFFFF));
    } else if (key == "product_number") {
        c.product_number = static_cast<uint32_t>(number(0xFFFFFFFF));
    } else if (key == "version") {
        BoardVersion v;
        if (!parse_version(value, &v))
            throw std::runtime_error("bad version \"" + value + "\" (major.minor.third)");
        c.version = v;
    } else if (key == "plx_window") {
        c.plx_window_size = number(0x10000);
        if (c.plx_window_size < 0x58)
            throw std::runtime_error("plx_window must be at least 0x58");
    } else if (key == "irq_line") {
        c.irq_line = static_cast<uint32_t>(number(0xFFFFFFFF));
    } else if (key == "eeprom") {
        if (!eeprom_fault_parse(value, &c.eeprom_fault))
            throw std::runtime_error("bad eeprom setting \"" + value +
                                     "\" (present, absent, silent, never-ready, slow:<ms>)");
    } else if (key == "segment") {
        if (Segment::object_name(value).empty())
            throw std::runtime_error("bad segment name \"" + value +
                                     "\" (letters, digits, '-', '_', '.'; at most 64 characters)");
        c.segment = value;
    } else {
        throw std::runtime_error("unknown key " + key);
    }
}

void put_u32_le(std::vector<uint16_t>& w, unsigned at, uint32_t value)
{
    // the four bytes in transfer order, each word high byte first
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    // 520101 is 0x0007EFA5, so its bytes A5 EF 07 00 become the words 0xA5EF and 0x0700.
    w[at] = static_cast<uint16_t>(b[0] << 8 | b[1]);
    w[at + 1] = static_cast<uint16_t>(b[2] << 8 | b[3]);
}

}  // namespace

BoardConfig parse_board_conf(const std::string& text)
{
    BoardConfig c;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = trim(line);
        // A # starts a comment only at the beginning of the trimmed line; after a value it is part
        // of that value.
        if (line.empty() || line[0] == '#')
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error("board.conf line " + std::to_string(number) + ": expected key=value");
        try {
            apply(c, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("board.conf line " + std::to_string(number) + ": " + e.what());
        }
    }
    return c;
}

BoardConfig load_board_conf(const std::string& dir)
{
    const std::string path = dir + "/board.conf";
    struct stat st {};
    // Only a missing file means defaults. Another stat failure, such as a directory that may not
    // be searched, goes on to the open below and ends as an error.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return BoardConfig();
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path + ": " + platform::error_text(errno));
    std::stringstream text;
    text << in.rdbuf();
    try {
        return parse_board_conf(text.str());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(dir + "/" + e.what());
    }
}

uint16_t kind_subsystem_vendor_id(BoardKind)
{
    return 0x10B5;
}

uint16_t kind_subsystem_id(BoardKind kind)
{
    return kind == BoardKind::plx9050 ? 0x9050 : 0x5201;
}

// Speed field 2 (1 Mbit/s), impedance field 0 (150 ohms), version 1.2.0;
// EEPROM type 1 on the default kind, 0 on the 9050 kind.
uint32_t kind_card_conf(BoardKind kind)
{
    // 2u << 1 is 4 and the version adds 0x2400, so the 9050 kind gets 0x2404 and the default kind
    // 0x12404.
    const uint32_t base = with_version(2u << 1, kind_version(kind));
    return kind == BoardKind::plx9050 ? base : base | 1u << kEepromTypeShift;
}

uint32_t kind_product_number(BoardKind kind)
{
    return kind == BoardKind::plx9050 ? 905001 : 520101;
}

BoardVersion kind_version(BoardKind)
{
    return BoardVersion{1, 2, 0};
}

// Address spaces 0 (FULLFIP2, 256 bytes at local 0) and 1 (FIELDUAL, 16 bytes
// at local 0x1000) enabled, with their chip selects; everything else 0.
uint32_t default_local_register(uint32_t offset)
{
    switch (offset) {
    case 0x00:
        return 0x0FFFFF00;  // LAS0RR
    case 0x04:
        return 0x0FFFFFF0;  // LAS1RR
    case 0x14:
        return 0x00000001;  // LAS0BA
    case 0x18:
        return 0x00001001;  // LAS1BA
    case 0x3C:
        return 0x00000081;  // CS0BASE
    case 0x40:
        return 0x00001009;  // CS1BASE
    default:
        return 0;
    }
}

std::vector<uint16_t> default_eeprom_image(const BoardConfig& c)
{
    uint32_t card_conf = c.card_conf.value_or(kind_card_conf(c.kind));
    const BoardVersion version = c.version.value_or(kind_version(c.kind));
    // Only an explicit version changes the word; without one, a card_conf override keeps the
    // version bits it came with.
    if (c.version)
        card_conf = with_version(card_conf, version);
    // Decided by the final word, not by the kind: kind 9050 with card_conf=0x10000 gets the
    // 256-word layout.
    const bool small = (card_conf & kEepromTypeMask) == 0;

    std::vector<uint16_t> w(small ? 64 : 256, 0);
    w[eeprom_word::kDeviceId] = 0x5201;
    w[eeprom_word::kVendorId] = 0x10B5;
    w[eeprom_word::kRevisionId] = 0x0001;
    w[eeprom_word::kSubsystemId] = c.subsystem_id.value_or(kind_subsystem_id(c.kind));
    w[eeprom_word::kSubsystemVendorId] = c.subsystem_vendor_id.value_or(kind_subsystem_vendor_id(c.kind));
    for (uint32_t offset = 0; offset < 0x48; offset += 4) {
        const uint32_t v = default_local_register(offset);
        // Registers are 4 bytes apart and take two words each: 0x04 goes to words 22 and 23 as
        // 0x0FFF and 0xFFF0. The last one, 0x44, ends at word 55, just before the
        // card-configuration word.
        w[eeprom_word::kLocalRegisters + offset / 2] = static_cast<uint16_t>(v >> 16);
        w[eeprom_word::kLocalRegisters + offset / 2 + 1] = static_cast<uint16_t>(v);
    }
    w[eeprom_word::kCardConfHigh] = static_cast<uint16_t>(card_conf >> 16);
    w[eeprom_word::kCardConfLow] = static_cast<uint16_t>(card_conf);
    const uint32_t product = c.product_number.value_or(kind_product_number(c.kind));
    if (small) {
        // The small image ends with these two words. It has no version words of its own, so the
        // version is kept only in the shortened form inside card_conf.
        put_u32_le(w, eeprom_word::kProductSmall, product);
        return w;
    }
    put_u32_le(w, eeprom_word::kProductLarge, product);
    w[eeprom_word::kSpeedImpedance] = 0x0100;  // speed code 1 (1 Mbit/s), impedance code 0 (150 ohms)
    w[eeprom_word::kMajor] = version.major;
    w[eeprom_word::kMinorThird] = static_cast<uint16_t>(version.minor << 8 | version.third);
    return w;
}

std::string segment_from_environment(const BoardConfig& config)
{
    const char* segment = std::getenv("FIP_SIM_SEGMENT");
    // A variable that is set but empty counts as unset.
    if (segment && *segment)
        return segment;
    return config.segment;
}

std::string board_dir_from_environment()
{
    const char* board = std::getenv("FIP_SIM_BOARD");
    if (board && *board)
        return board;
    const char* root = std::getenv("FIP_DEVICE_ROOT");
    if (root && *root)
        return std::string(root) + "/board";
    return std::string();
}

void make_directories(const std::string& dir)
{
    if (dir.empty())
        return;
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts at index 1 on the first pass, so the root is never created by itself:
        // "/a/b" gives "/a", then "/a/b".
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (path.empty())
            continue;
        // EEXIST is accepted because parents often exist already, or another process may create
        // one at the same moment. mkdir reports it for a plain file as well, which is why the
        // result is checked after the loop.
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + path + ": " + platform::error_text(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(dir + " is not a directory");
}

}  // namespace sim
