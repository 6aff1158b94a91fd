/*
 * Models a small register block with one status byte and three selection bytes. Bus accesses are
 * split into single bytes, answered from the stored values and then logged once each, up to a
 * fixed number. Tests set the status and the noise, and read the selections and the log, through
 * separate methods that log nothing. One mutex guards all changing state; the private helpers rely
 * on the caller holding it.
 */
#include "sim/fieldual.h"

#include <cstdio>

namespace sim {

namespace {

constexpr uint64_t kStatus = 0x00;

// Index of a selection register (0x04, 0x08, 0x0C), or -1.
int selection_index(uint64_t offset)
{
    if (offset == 0x04)
        return 0;
    if (offset == 0x08)
        return 1;
    if (offset == 0x0C)
        return 2;
    return -1;
}

}  // namespace

Fieldual::Fieldual(uint64_t window_size)
    : window_size_(window_size)
{
}

uint32_t Fieldual::mmio_read(uint64_t offset, unsigned width)
{
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t value = 0;
    // The lowest address goes into the lowest byte. A 4-byte read at 0x04 returns the selection in
    // bits 0 to 7 and zeros above, because 0x05 to 0x07 are gaps.
    for (unsigned i = 0; i < width && i < 4; ++i)
        value |= static_cast<uint32_t>(read8(offset + i)) << (8 * i);
    // One entry per access, whatever its width, with the low byte of the value only.
    log(false, offset, static_cast<uint8_t>(value));
    return value;
}

void Fieldual::mmio_write(uint64_t offset, unsigned width, uint32_t value)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (unsigned i = 0; i < width && i < 4; ++i)
        write8(offset + i, static_cast<uint8_t>(value >> (8 * i)));
    log(true, offset, static_cast<uint8_t>(value));
}

uint8_t Fieldual::read8(uint64_t offset)
{
    // Noise masks bits on reading and leaves status_ alone: status 0x03 with noise on channel 1
    // reads 0x02, and 0x03 again once the noise is off.
    if (offset == kStatus)
        return static_cast<uint8_t>(status_ & ~noise_);
    const int sel = selection_index(offset);
    return sel < 0 ? 0 : select_[sel];
}

void Fieldual::write8(uint64_t offset, uint8_t value)
{
    const int sel = selection_index(offset);
    if (sel >= 0)
        select_[sel] = value;  // the status register and the gaps ignore writes
}

void Fieldual::log(bool write, uint64_t offset, uint8_t value)
{
    // At the limit the oldest entry makes room, so the log holds the latest accesses.
    if (log_.size() == kLogLimit)
        log_.pop_front();
    log_.push_back({write, static_cast<uint8_t>(offset), value});
}

void Fieldual::set_status(uint8_t status)
{
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
}

void Fieldual::set_noise(unsigned channel, bool on)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Any channel number other than 1 means channel 2.
    const uint8_t bit = static_cast<uint8_t>(channel == 1 ? kChannel1Active : kChannel2Active);
    noise_ = static_cast<uint8_t>(on ? noise_ | bit : noise_ & ~bit);
}

uint8_t Fieldual::status() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
}

uint8_t Fieldual::selection(uint8_t offset) const
{
    std::lock_guard<std::mutex> lock(mu_);
    const int sel = selection_index(offset);
    return sel < 0 ? 0 : select_[sel];
}

std::vector<FieldualAccess> Fieldual::accesses() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<FieldualAccess>(log_.begin(), log_.end());
}

void Fieldual::clear_accesses()
{
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
}

std::string Fieldual::access_text() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const FieldualAccess& a : log_) {
        // An item takes at most 8 bytes with its leading blank and terminating zero, for example "
        // w0c=ff".
        char item[16];
        std::snprintf(item, sizeof item, "%s%c%02x=%02x", out.empty() ? "" : " ", a.write ? 'w' : 'r', a.offset,
                      a.value);
        out += item;
    }
    return out;
}

}  // namespace sim
