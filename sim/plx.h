// PLX PCI bridge of the simulated board: the local registers 0x00-0x54 in the
// first memory window, the two local interrupt inputs and the PCI interrupt
// output, the Microwire lines to the serial EEPROM, the register reload and
// the FULLFIP reset line.
#ifndef SIM_PLX_H
#define SIM_PLX_H

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/hw_provider.h"

namespace sim {

class Eeprom;

namespace plx_reg {
constexpr uint32_t kCs3base = 0x48;
constexpr uint32_t kIntcsr = 0x4C;
constexpr uint32_t kCntrl = 0x50;
constexpr uint32_t kGpioc = 0x54;
constexpr uint32_t kLast = kGpioc;
constexpr uint32_t kCount = kLast / 4 + 1;
}  // namespace plx_reg

namespace intcsr {
constexpr uint32_t kInput1Enable = 1u << 0;
constexpr uint32_t kInput1Polarity = 1u << 1;
constexpr uint32_t kInput1Status = 1u << 2;  // the FIPCODE event line (read only)
constexpr uint32_t kInput2Enable = 1u << 3;
constexpr uint32_t kInput2Polarity = 1u << 4;
constexpr uint32_t kInput2Status = 1u << 5;  // the end-of-cycle latch (read only)
constexpr uint32_t kPciEnable = 1u << 6;
constexpr uint32_t kInput1Edge = 1u << 8;
constexpr uint32_t kInput2Edge = 1u << 9;
constexpr uint32_t kInput1Clear = 1u << 10;  // write 1: clears (reads 0)
constexpr uint32_t kInput2Clear = 1u << 11;  // write 1: clears the end-of-cycle latch (reads 0)
}  // namespace intcsr

namespace cntrl {
constexpr uint32_t kSk = 1u << 24;
constexpr uint32_t kCs = 1u << 25;
constexpr uint32_t kDi = 1u << 26;
constexpr uint32_t kDo = 1u << 27;       // read only
constexpr uint32_t kPresent = 1u << 28;  // read only
constexpr uint32_t kReload = 1u << 29;   // rising edge: reload the registers from the EEPROM
constexpr uint32_t kReset = 1u << 30;    // rising edge: FULLFIP reset
}  // namespace cntrl

class Plx : public platform::MmioRegion {
public:
    static constexpr uint64_t kDefaultWindowSize = 0x80;
    static constexpr uint64_t kMinWindowSize = plx_reg::kLast + 4;

    // reset_line is called on each rising edge of the FULLFIP reset bit.
    // irq_source identifies the board on the shared interrupt line.
    // Loads the registers from the EEPROM as at power-on.
    Plx(Eeprom& eeprom, uint64_t window_size, uint32_t irq_line, uint32_t irq_source, std::function<void()> reset_line);
    ~Plx() override;  // releases the interrupt line
    Plx(const Plx&) = delete;
    Plx& operator=(const Plx&) = delete;

    uint32_t mmio_read(uint64_t offset, unsigned width) override;
    void mmio_write(uint64_t offset, unsigned width, uint32_t value) override;

    uint64_t window_size() const { return window_size_; }

    // Local interrupt inputs: the FIPCODE event line (level) and the
    // end-of-cycle line (each pulse sets a latch until INTCSR bit 11 is written).
    // An interrupt a pulse raises is taken on the pulsing thread: call it with
    // no lock of the board held.
    void set_event_line(bool active);
    void pulse_end_of_cycle();
    bool event_line() const;
    bool end_of_cycle_latched() const;
    // The PCI interrupt output as last driven.
    bool irq_active() const;

    // A 32-bit register as a read would show it, without side effects.
    uint32_t peek(uint32_t offset) const;
    // The last 32-bit value written to a register (merged for narrow writes); 0 before any write.
    uint32_t last_write(uint32_t offset) const;
    // Sets a register's stored bits without any side effect (test set-up).
    void poke(uint32_t offset, uint32_t value);

    uint32_t reload_count() const;
    uint32_t reset_count() const;

private:
    // What a register write makes happen outside the lock.
    struct Actions {
        bool reset = false;
    };

    uint32_t read_reg_locked(unsigned index, bool counted) const;
    void write_reg_locked(unsigned index, uint32_t value, Actions& actions);
    void reload_locked();
    bool irq_level_locked() const;
    void update_irq(platform::IrqDelivery delivery = platform::IrqDelivery::deferred);
    void run(const Actions& actions);

    Eeprom& eeprom_;
    const uint64_t window_size_;
    const uint32_t irq_line_;
    const uint32_t irq_source_;
    std::function<void()> reset_line_;

    // Serialises computing and driving the interrupt output; recursive so
    // that an interrupt handler run from inside the platform's call may
    // write INTCSR on the same thread. Taken before mu_.
    mutable std::recursive_mutex irq_mu_;
    bool irq_driven_ = false;

    mutable std::mutex mu_;
    uint32_t regs_[plx_reg::kCount] = {};
    uint32_t last_write_[plx_reg::kCount] = {};
    bool event_ = false;
    bool eoc_latch_ = false;
    uint32_t reloads_ = 0;
    uint32_t resets_ = 0;
};

}  // namespace sim

#endif
