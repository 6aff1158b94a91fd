// FIELDUAL line chip of the simulated board: an 8-bit status register at 0x00
// and three channel-selection registers at 0x04, 0x08 and 0x0C, which read
// back what was last written. Every access is logged for tests.
#ifndef SIM_FIELDUAL_H
#define SIM_FIELDUAL_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hw_provider.h"

namespace sim {

struct FieldualAccess {
    bool write = false;
    uint8_t offset = 0;
    uint8_t value = 0;  // written, or returned
    bool operator==(const FieldualAccess& o) const
    {
        return write == o.write && offset == o.offset && value == o.value;
    }
};

class Fieldual : public platform::MmioRegion {
public:
    static constexpr uint64_t kDefaultWindowSize = 0x10;
    static constexpr uint8_t kDefaultStatus = 0x03;  // both channels active, no error
    static constexpr uint8_t kChannel1Active = 0x01;
    static constexpr uint8_t kChannel2Active = 0x02;
    static constexpr size_t kLogLimit = 1024;

    explicit Fieldual(uint64_t window_size = kDefaultWindowSize);

    uint32_t mmio_read(uint64_t offset, unsigned width) override;
    void mmio_write(uint64_t offset, unsigned width, uint32_t value) override;

    uint64_t window_size() const { return window_size_; }

    void set_status(uint8_t status);
    // The status as set, before noise is taken into account.
    uint8_t status() const;
    // Noise on channel 1 or 2: the status reads that channel inactive.
    void set_noise(unsigned channel, bool on);
    // Value of a selection register (0x04, 0x08, 0x0C) without logging.
    uint8_t selection(uint8_t offset) const;

    std::vector<FieldualAccess> accesses() const;  // oldest first, at most kLogLimit
    void clear_accesses();
    // "w0c=ff r04=00 ..." in order; empty when nothing was logged.
    std::string access_text() const;

private:
    uint8_t read8(uint64_t offset);
    void write8(uint64_t offset, uint8_t value);
    void log(bool write, uint64_t offset, uint8_t value);

    const uint64_t window_size_;
    mutable std::mutex mu_;
    uint8_t status_ = kDefaultStatus;
    uint8_t noise_ = 0;  // active bits the noise clears
    uint8_t select_[3] = {0, 0, 0};
    std::deque<FieldualAccess> log_;
};

}  // namespace sim

#endif
