/*
 * Models a PCI bridge's register block: bus accesses are split into bytes, gathered per 32-bit
 * register and applied once, with their effects on the EEPROM lines, the register reload and the
 * reset callback. Status bits are never stored; reads add them from the event line, the
 * end-of-cycle latch and the EEPROM. Register writes and input changes that can move the interrupt
 * level end in update_irq(), which calls the platform only when the level differs from the one
 * last driven. irq_mu_ is taken before mu_, and mu_ is released before the platform or the reset
 * callback is called.
 */
#include "sim/plx.h"

#include <stdexcept>

#include "sim/board_dir.h"
#include "sim/eeprom.h"

namespace sim {

namespace {

constexpr unsigned kIntcsrIndex = plx_reg::kIntcsr / 4;
constexpr unsigned kCntrlIndex = plx_reg::kCntrl / 4;
constexpr unsigned kCs3baseIndex = plx_reg::kCs3base / 4;

// Kept out of regs_: reads OR the live status in, so a stored copy would still show after its
// source went inactive.
constexpr uint32_t kIntcsrReadOnly = intcsr::kInput1Status | intcsr::kInput2Status;
constexpr uint32_t kIntcsrSelfClearing = intcsr::kInput1Clear | intcsr::kInput2Clear;
constexpr uint32_t kCntrlReadOnly = cntrl::kDo | cntrl::kPresent;

}  // namespace

Plx::Plx(Eeprom& eeprom, uint64_t window_size, uint32_t irq_line, uint32_t irq_source, std::function<void()> reset_line)
    : eeprom_(eeprom)
    , window_size_(window_size)
    , irq_line_(irq_line)
    , irq_source_(irq_source)
    , reset_line_(std::move(reset_line))
{
    if (window_size_ < kMinWindowSize)
        throw std::runtime_error("PLX window must be at least " + std::to_string(kMinWindowSize) + " bytes");
    std::lock_guard<std::mutex> lock(mu_);
    reload_locked();
    // The power-on load just done is not counted, so reload_count() tells only the reloads asked
    // for through CNTRL.
    reloads_ = 0;
}

Plx::~Plx()
{
    if (irq_driven_)
        platform::irq_set_level(irq_line_, irq_source_, false);
}

// ------------------------------------------------------------ accesses

uint32_t Plx::mmio_read(uint64_t offset, unsigned width)
{
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t result = 0;
    int cached = -1;
    uint32_t reg = 0;
    for (unsigned i = 0; i < width && i < 4; ++i) {
        const uint64_t at = offset + i;
        if (at >= window_size_ || at > plx_reg::kLast + 3)
            continue;  // outside the registers: 0
        const int index = static_cast<int>(at / 4);
        // Each register is read once per access, however many of its bytes are wanted, so
        // data_out() is called once with counted set. Four bytes at 0x4E give the upper half of
        // INTCSR in bits 0-15 and the lower half of CNTRL in bits 16-31.
        if (index != cached) {
            reg = read_reg_locked(static_cast<unsigned>(index), true);
            cached = index;
        }
        result |= (reg >> (8 * (at % 4)) & 0xFF) << (8 * i);
    }
    return result;
}

void Plx::mmio_write(uint64_t offset, unsigned width, uint32_t value)
{
    Actions actions;
    bool touched_intcsr = false;
    {
        std::lock_guard<std::recursive_mutex> irq_lock(irq_mu_);
        {
            std::lock_guard<std::mutex> lock(mu_);
            // merge the bytes of each register touched, then write it once
            uint32_t merged[plx_reg::kCount] = {};
            uint32_t mask[plx_reg::kCount] = {};
            for (unsigned i = 0; i < width && i < 4; ++i) {
                const uint64_t at = offset + i;
                if (at >= window_size_ || at > plx_reg::kLast + 3)
                    continue;  // writes outside the registers are lost
                const unsigned index = static_cast<unsigned>(at / 4);
                const unsigned shift = 8 * (at % 4);
                // Bytes not written come from the stored register, which holds no clear bits, so
                // writing another byte of INTCSR leaves the latch alone. Byte 0x08 at 0x4D merges
                // as bit 11 and does clear it.
                if (mask[index] == 0)
                    merged[index] = regs_[index];
                merged[index] = (merged[index] & ~(0xFFu << shift)) | ((value >> (8 * i) & 0xFF) << shift);
                mask[index] |= 0xFFu << shift;
            }
            for (unsigned index = 0; index < plx_reg::kCount; ++index) {
                if (mask[index] == 0)
                    continue;
                write_reg_locked(index, merged[index], actions);
                if (index == kIntcsrIndex)
                    touched_intcsr = true;
            }
        }
        if (touched_intcsr)
            update_irq();
    }
    // Both locks are released by now, so the reset callback can use this object without
    // deadlocking on mu_.
    run(actions);
}

uint32_t Plx::read_reg_locked(unsigned index, bool counted) const
{
    uint32_t value = regs_[index];
    if (index == kIntcsrIndex) {
        if (event_)
            value |= intcsr::kInput1Status;
        if (eoc_latch_)
            value |= intcsr::kInput2Status;
    } else if (index == kCntrlIndex) {
        if (eeprom_.present())
            value |= cntrl::kPresent;
        if (eeprom_.data_out(counted))
            value |= cntrl::kDo;
    }
    return value;
}

void Plx::write_reg_locked(unsigned index, uint32_t value, Actions& actions)
{
    const uint32_t old = regs_[index];
    // Recorded before masking, so last_write() also shows the clear and status bits that regs_
    // drops.
    last_write_[index] = value;
    if (index == kIntcsrIndex) {
        if (value & intcsr::kInput2Clear)
            eoc_latch_ = false;
        regs_[index] = value & ~(kIntcsrReadOnly | kIntcsrSelfClearing);
        return;
    }
    if (index == kCntrlIndex) {
        value &= ~kCntrlReadOnly;
        regs_[index] = value;
        eeprom_.set_lines((value & cntrl::kCs) != 0, (value & cntrl::kSk) != 0, (value & cntrl::kDi) != 0);
        // Only a change from 0 to 1 acts, and the bit stays stored: writing 0x20000000 twice
        // reloads once, and a 0 must be written before the next reload. The reset bit below works
        // the same way.
        if ((value & cntrl::kReload) && !(old & cntrl::kReload)) {
            reload_locked();
        }
        if ((value & cntrl::kReset) && !(old & cntrl::kReset)) {
            ++resets_;
            actions.reset = true;
        }
        return;
    }
    regs_[index] = value;
}

// The registers the bridge loads from its EEPROM (0x00 to CS3BASE); an absent
// or silent part loads nothing.
void Plx::reload_locked()
{
    ++reloads_;
    const EepromFault fault = eeprom_.fault().kind;
    if (fault == EepromFault::absent || fault == EepromFault::silent)
        return;
    // Two EEPROM words per register, high half first: 0x1234 and 0x5678 give 0x12345678. INTCSR,
    // CNTRL and GPIOC lie beyond CS3BASE and keep their contents.
    for (unsigned index = 0; index <= kCs3baseIndex; ++index) {
        const unsigned word = eeprom_word::kLocalRegisters + 2 * index;
        regs_[index] = static_cast<uint32_t>(eeprom_.word(word)) << 16 | eeprom_.word(word + 1);
    }
}

void Plx::run(const Actions& actions)
{
    if (actions.reset && reset_line_)
        reset_line_();
}

// ------------------------------------------------------------ interrupts

bool Plx::irq_level_locked() const
{
    const uint32_t r = regs_[kIntcsrIndex];
    if (!(r & intcsr::kPciEnable))
        return false;
    // With 0x48 stored (bits 6 and 3) only the end-of-cycle latch can raise the output; the event
    // line needs bit 0 as well.
    return ((r & intcsr::kInput1Enable) && event_) || ((r & intcsr::kInput2Enable) && eoc_latch_);
}

// Called with irq_mu_ held.
void Plx::update_irq(platform::IrqDelivery delivery)
{
    bool level;
    {
        std::lock_guard<std::mutex> lock(mu_);
        level = irq_level_locked();
    }
    if (level == irq_driven_)
        return;
    // Must precede the platform call, which may run a handler that clears the latch and re-enters
    // here. The nested call then sees true against a new level of false and lowers the line; with
    // the old false still stored it would return early and leave the line raised.
    irq_driven_ = level;
    platform::irq_set_level(irq_line_, irq_source_, level, delivery);
}

void Plx::set_event_line(bool active)
{
    std::lock_guard<std::recursive_mutex> irq_lock(irq_mu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        event_ = active;
    }
    update_irq();
}

void Plx::pulse_end_of_cycle()
{
    std::lock_guard<std::recursive_mutex> irq_lock(irq_mu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Further pulses before the latch is cleared merge into one: the level does not change, so
        // update_irq() returns early.
        eoc_latch_ = true;
    }
    update_irq(platform::IrqDelivery::caller);
}

bool Plx::event_line() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return event_;
}

bool Plx::end_of_cycle_latched() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return eoc_latch_;
}

bool Plx::irq_active() const
{
    std::lock_guard<std::recursive_mutex> irq_lock(irq_mu_);
    return irq_driven_;
}

// ------------------------------------------------------------ inspection

uint32_t Plx::peek(uint32_t offset) const
{
    if (offset > plx_reg::kLast || offset % 4 != 0)
        return 0;
    std::lock_guard<std::mutex> lock(mu_);
    return read_reg_locked(offset / 4, false);
}

uint32_t Plx::last_write(uint32_t offset) const
{
    if (offset > plx_reg::kLast || offset % 4 != 0)
        return 0;
    std::lock_guard<std::mutex> lock(mu_);
    return last_write_[offset / 4];
}

void Plx::poke(uint32_t offset, uint32_t value)
{
    if (offset > plx_reg::kLast || offset % 4 != 0)
        return;
    std::lock_guard<std::recursive_mutex> irq_lock(irq_mu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        const unsigned index = offset / 4;
        // The same masks as on a bus write, but no latch is cleared, no EEPROM line moves and no
        // edge fires. Only the interrupt output follows, through update_irq() below.
        if (index == kIntcsrIndex)
            value &= ~(kIntcsrReadOnly | kIntcsrSelfClearing);
        if (index == kCntrlIndex)
            value &= ~kCntrlReadOnly;
        regs_[index] = value;
    }
    update_irq();
}

uint32_t Plx::reload_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return reloads_;
}

uint32_t Plx::reset_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return resets_;
}

}  // namespace sim
