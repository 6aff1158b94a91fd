/*
 * Turns the levels of three serial lines into the instructions of a small EEPROM and keeps its
 * words in memory, with an optional image file. set_lines finds the edges: a rising clock feeds
 * clock_in, which walks a state machine through start bit, opcode, address and data, while a
 * falling chip select carries out a complete write or enable. data_out answers the bit the part
 * would drive, data or ready/busy. A fault setting changes these answers. One mutex guards the
 * state, and the private helpers expect it to be held.
 */
#include "sim/eeprom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/error_text.h"

namespace sim {

namespace {

constexpr unsigned kOpRead = 2;      // 1 0
constexpr unsigned kOpWrite = 1;     // 0 1
constexpr unsigned kOpExtended = 0;  // 0 0: EWEN, EWDS, ERAL, WRAL by the first two address bits
constexpr unsigned kExtEwen = 3;     // 1 1
constexpr unsigned kExtEwds = 0;     // 0 0

// Reads errno, so callers build the text before a close can change it.
std::string errno_text(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + platform::error_text(errno);
}

// pread may return less than asked, so the loop goes on from done. A file that ends before size
// bytes counts as a failure.
bool read_full(int fd, uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_full(int fd, const uint8_t* data, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string eeprom_fault_text(const EepromFaultSetting& fault)
{
    switch (fault.kind) {
    case EepromFault::none:
        return "none";
    case EepromFault::absent:
        return "absent";
    case EepromFault::silent:
        return "silent";
    case EepromFault::never_ready:
        return "never-ready";
    case EepromFault::slow:
        return "slow:" + std::to_string(fault.slow_ms);
    }
    return "none";
}

bool eeprom_fault_parse(const std::string& text, EepromFaultSetting* fault)
{
    EepromFaultSetting f;
    if (text == "none" || text == "present")
        f.kind = EepromFault::none;
    else if (text == "absent")
        f.kind = EepromFault::absent;
    else if (text == "silent")
        f.kind = EepromFault::silent;
    else if (text == "never-ready")
        f.kind = EepromFault::never_ready;
    else if (text.compare(0, 5, "slow:") == 0) {
        const std::string ms = text.substr(5);
        // Nine digits at most keep the value, up to 999999999, inside uint32_t, so neither stoul
        // nor the cast can overflow. The caller's setting is written only after a full match.
        if (ms.empty() || ms.size() > 9 || ms.find_first_not_of("0123456789") != std::string::npos)
            return false;
        f.kind = EepromFault::slow;
        f.slow_ms = static_cast<uint32_t>(std::stoul(ms));
    } else {
        return false;
    }
    *fault = f;
    return true;
}

Eeprom::Eeprom(std::vector<uint16_t> contents, const std::string& file)
    : words_(std::move(contents))
    , file_(file)
{
    // Checked even if an image will replace the contents, since they become the image when the
    // file is empty.
    if (words_.size() != kSmallWords && words_.size() != kLargeWords)
        throw std::runtime_error("EEPROM size must be 64 or 256 words");
    if (file_.empty())
        return;

    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error(errno_text("cannot open", file_));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const std::string why = errno_text("cannot stat", file_);
        ::close(fd_);
        throw std::runtime_error(why);
    }
    // An existing empty file counts as new as well. Words go high byte first: 0x1234 becomes 0x12,
    // 0x34.
    if (st.st_size == 0) {
        // a new image: write the given contents
        std::vector<uint8_t> bytes(words_.size() * 2);
        for (size_t i = 0; i < words_.size(); ++i) {
            bytes[2 * i] = static_cast<uint8_t>(words_[i] >> 8);
            bytes[2 * i + 1] = static_cast<uint8_t>(words_[i]);
        }
        if (!write_full(fd_, bytes.data(), bytes.size(), 0)) {
            const std::string why = errno_text("cannot write", file_);
            ::close(fd_);
            throw std::runtime_error(why);
        }
        return;
    }
    // The image decides the size of the part: a 512-byte file gives 256 words and 8 address bits
    // even if 64 words were passed in.
    if (st.st_size != off_t{2} * kSmallWords && st.st_size != off_t{2} * kLargeWords) {
        ::close(fd_);
        throw std::runtime_error(file_ + ": an EEPROM image is 128 or 512 bytes, not " + std::to_string(st.st_size));
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    if (!read_full(fd_, bytes.data(), bytes.size())) {
        const std::string why = errno_text("cannot read", file_);
        ::close(fd_);
        throw std::runtime_error(why);
    }
    words_.assign(bytes.size() / 2, 0);
    for (size_t i = 0; i < words_.size(); ++i)
        words_[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
}

Eeprom::~Eeprom()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool Eeprom::live() const
{
    return fault_.kind != EepromFault::absent && fault_.kind != EepromFault::silent;
}

bool Eeprom::present() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return fault_.kind != EepromFault::absent;
}

void Eeprom::set_lines(bool cs, bool sk, bool di)
{
    std::lock_guard<std::mutex> lock(mu_);
    const bool cs_rise = cs && !cs_;
    const bool cs_fall = !cs && cs_;
    const bool sk_rise = sk && !sk_;
    // The levels are kept even while the part does not respond, so that clearing the fault later
    // does not produce an edge that never took place.
    cs_ = cs;
    sk_ = sk;
    if (!live())
        return;

    // A write takes effect on this edge, and only with all 16 data bits in and writing enabled. CS
    // falling at any earlier point abandons the instruction.
    if (cs_fall) {
        if (state_ == State::write_full && write_enabled_)
            program();
        else if (state_ == State::extended_full)
            run_extended();
        state_ = State::idle;
        return;
    }
    if (cs_rise) {
        state_ = State::idle;
        do_ = true;
    }
    if (cs && sk_rise)
        clock_in(di);
}

void Eeprom::clock_in(bool di)
{
    switch (state_) {
    case State::idle:
        if (!di)
            return;  // leading zeros before the start bit
        if (busy_locked()) {
            state_ = State::ignore;  // a programming part takes no instruction
            return;
        }
        // The start bit of a new instruction ends the ready display on DO.
        status_pending_ = false;
        state_ = State::opcode;
        bits_ = 0;
        shift_ = 0;
        return;
    case State::opcode:
        // Most significant bit first: 1 then 0 gives 2, kOpRead.
        shift_ = shift_ << 1 | (di ? 1u : 0u);
        if (++bits_ == 2) {
            opcode_ = shift_;
            state_ = State::address;
            bits_ = 0;
            shift_ = 0;
        }
        return;
    case State::address:
        shift_ = shift_ << 1 | (di ? 1u : 0u);
        if (++bits_ == address_bits())
            after_address();
        return;
    case State::read:
        // The first clock after the address loads the word and drives bit 15. After bit 0,
        // out_bit_ is -1 again and the address has moved on, so further clocks read the next word
        // with no dummy bit, and word 0 follows the last one.
        if (out_bit_ < 0) {
            out_word_ = words_[address_];
            out_bit_ = 15;
        }
        do_ = (out_word_ >> out_bit_ & 1) != 0;
        if (--out_bit_ < 0)
            address_ = (address_ + 1) % size_words();
        return;
    case State::write_data:
        shift_ = (shift_ << 1 | (di ? 1u : 0u)) & 0xFFFF;
        if (++bits_ == 16)
            state_ = State::write_full;
        return;
    case State::write_full:
    case State::extended_full:
        state_ = State::ignore;  // longer than the instruction
        return;
    case State::ignore:
        return;
    }
}

void Eeprom::after_address()
{
    address_ = shift_ % size_words();
    // On the 64-word part EWEN may arrive as 110000, which is 48, and 48 >> 4 is 3. On the
    // 256-word part the shift is 6.
    extended_ = shift_ >> (address_bits() - 2);  // the rest are don't-care
    bits_ = 0;
    shift_ = 0;
    if (opcode_ == kOpExtended) {
        state_ = State::extended_full;
    } else if (opcode_ == kOpRead) {
        state_ = State::read;
        do_ = false;  // the dummy 0 before the data
        out_bit_ = -1;
    } else if (opcode_ == kOpWrite) {
        state_ = State::write_data;
    } else {
        state_ = State::ignore;  // ERASE is not modelled
    }
}

// EWEN and EWDS; ERAL and WRAL are not modelled.
void Eeprom::run_extended()
{
    if (extended_ == kExtEwen)
        write_enabled_ = true;
    else if (extended_ == kExtEwds)
        write_enabled_ = false;
}

// The word changes at once; only the status shows the part as busy. The count starts at 4: one
// read with CS low takes it to 3, three reads with CS high show busy, and the next one shows
// ready.
void Eeprom::program()
{
    store(address_, static_cast<uint16_t>(shift_));
    ++programmed_;
    status_pending_ = true;
    busy_reads_left_ = kBusyReads + 1;  // the first counted read comes with CS still low
    if (fault_.kind == EepromFault::slow)
        busy_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault_.slow_ms);
}

bool Eeprom::busy_locked() const
{
    if (!status_pending_)
        return false;
    switch (fault_.kind) {
    case EepromFault::never_ready:
        return true;
    case EepromFault::slow:
        return std::chrono::steady_clock::now() < busy_until_;
    default:
        return busy_reads_left_ > 0;
    }
}

bool Eeprom::data_out(bool counted)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!live())
        return true;
    // Taken before the countdown, so the read that brings the count to 0 still shows busy.
    const bool busy = busy_locked();
    if (counted && busy_reads_left_ > 0)
        --busy_reads_left_;
    if (!cs_)
        return true;
    if (status_pending_ && state_ == State::idle)
        return !busy;
    if (state_ == State::read)
        return do_;
    return true;
}

// address must already be in range; word 5 lies at bytes 10 and 11 of the image. A failed file
// write is only reported on stderr, and the word in memory keeps the new value.
void Eeprom::store(unsigned address, uint16_t value)
{
    words_[address] = value;
    if (fd_ < 0)
        return;
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    if (!write_full(fd_, bytes, 2, off_t{2} * address))
        std::fprintf(stderr, "fip-sim: EEPROM image %s not written: %s\n", file_.c_str(), platform::error_text(errno).c_str());
}

uint16_t Eeprom::word(unsigned address) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return words_[address % words_.size()];
}

// Bypasses the write enable and the busy state and is not counted in programmed_words. Address 70
// on a 64-word part is word 6.
void Eeprom::set_word(unsigned address, uint16_t value)
{
    std::lock_guard<std::mutex> lock(mu_);
    store(address % static_cast<unsigned>(words_.size()), value);
}

std::vector<uint16_t> Eeprom::contents() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return words_;
}

void Eeprom::set_fault(const EepromFaultSetting& fault)
{
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = fault;
    // status_pending_ stays set, so DO goes on to show ready until the next instruction.
    if (fault.kind == EepromFault::none)
        busy_reads_left_ = 0;  // a stuck write is over
    // A write still pending gets its delay counted from now, not from the moment it was
    // programmed.
    if (fault.kind == EepromFault::slow && status_pending_)
        busy_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.slow_ms);
}

EepromFaultSetting Eeprom::fault() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return fault_;
}

bool Eeprom::write_enabled() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return write_enabled_;
}

bool Eeprom::busy() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return busy_locked();
}

uint32_t Eeprom::programmed_words() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return programmed_;
}

}  // namespace sim
