// Microwire serial EEPROM of the 93C46/93C66 kind behind the PLX bridge:
// 16-bit words, instructions of a start bit, a two-bit opcode and 6 address
// bits (64-word part) or 8 (256-word part), clocked in on rising edges of SK
// while CS is high. Contents may persist in a file (words high byte first),
// written through on every programmed word.
#ifndef SIM_EEPROM_H
#define SIM_EEPROM_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

enum class EepromFault : uint8_t {
    none,         // a working part
    absent,       // no part: CNTRL bit 28 clear, DO stays 1
    silent,       // bit 28 set, but the part never drives DO (stays 1) and ignores every instruction
    never_ready,  // a programmed word never signals ready (DO stays 0 after a write)
    slow,         // a programmed word signals ready only after slow_ms milliseconds
};

struct EepromFaultSetting {
    EepromFault kind = EepromFault::none;
    uint32_t slow_ms = 0;
};

// "none", "absent", "silent", "never-ready", "slow:<ms>"
std::string eeprom_fault_text(const EepromFaultSetting& fault);
// Parses the same forms; false when the text is not one of them.
bool eeprom_fault_parse(const std::string& text, EepromFaultSetting* fault);

class Eeprom {
public:
    static constexpr unsigned kSmallWords = 64;   // 93C46-like, 6 address bits
    static constexpr unsigned kLargeWords = 256;  // 93C66-like, 8 address bits
    // CNTRL reads that show busy after a word starts programming.
    static constexpr unsigned kBusyReads = 3;

    // contents: 64 or 256 words. file: empty for a part that lives in memory only;
    // otherwise, when the file exists its contents (128 or 512 bytes) replace
    // the given ones, and when it does not it is created from them.
    // Throws std::runtime_error on a bad size or an unusable file.
    Eeprom(std::vector<uint16_t> contents, const std::string& file);
    ~Eeprom();
    Eeprom(const Eeprom&) = delete;
    Eeprom& operator=(const Eeprom&) = delete;

    // The Microwire lines as the bridge drives them (CS, SK, DI); acts on the edges.
    void set_lines(bool cs, bool sk, bool di);
    // DO as a read of the bridge's CNTRL sees it; counted reads advance the busy time.
    bool data_out(bool counted = true);
    // The bridge's EEPROM-present input (CNTRL bit 28).
    bool present() const;

    unsigned size_words() const { return static_cast<unsigned>(words_.size()); }
    unsigned address_bits() const { return size_words() == kSmallWords ? 6u : 8u; }
    const std::string& file() const { return file_; }

    // Direct access for tests and the bridge's register load; word addresses wrap at the part size.
    uint16_t word(unsigned address) const;
    void set_word(unsigned address, uint16_t value);  // written through to the file
    std::vector<uint16_t> contents() const;

    void set_fault(const EepromFaultSetting& fault);
    EepromFaultSetting fault() const;

    bool write_enabled() const;
    bool busy() const;
    uint32_t programmed_words() const;  // words programmed since creation

private:
    // write_full and extended_full: the instruction is complete and acts when
    // CS falls; one more clock makes it too long, and it is ignored.
    enum class State { idle, opcode, address, read, write_data, write_full, extended_full, ignore };

    void clock_in(bool di);
    void after_address();
    void run_extended();
    void program();
    bool busy_locked() const;
    void store(unsigned address, uint16_t value);
    bool live() const;

    mutable std::mutex mu_;
    std::vector<uint16_t> words_;
    std::string file_;
    int fd_ = -1;

    EepromFaultSetting fault_;
    bool cs_ = false;
    bool sk_ = false;
    State state_ = State::idle;
    unsigned opcode_ = 0;
    unsigned bits_ = 0;   // bits shifted in for the current field
    unsigned shift_ = 0;  // the field being shifted in
    unsigned address_ = 0;
    unsigned extended_ = 0;  // first two address bits of an extended instruction
    uint16_t out_word_ = 0;  // word being shifted out
    int out_bit_ = -1;       // next bit of out_word_ to drive; -1: dummy 0 driven
    bool do_ = true;         // DO while reading
    bool write_enabled_ = false;

    // programming
    bool status_pending_ = false;  // ready/busy shown on DO while CS is high
    unsigned busy_reads_left_ = 0;
    std::chrono::steady_clock::time_point busy_until_{};
    uint32_t programmed_ = 0;
};

}  // namespace sim

#endif
