// PLX bridge: interrupt-control set-up and the Microwire serial EEPROM
// driven through four bits of CNTRL.
#include <cstdio>

#include "platform/hwio.h"
#include "resmgr.h"

namespace {

// The longest wait for the EEPROM's ready signal after a written word; a
// real part programs a word in well under 10 ms.
constexpr uint64_t kEepromReadyTimeoutNs = 25'000'000;

// Opcodes, sent after the start bit.
constexpr unsigned kOpRead = 0x2;   // 1 0
constexpr unsigned kOpWrite = 0x1;  // 0 1
constexpr unsigned kOpEwen = 0x0;   // 0 0, then 1 1 and zeros to the address width
constexpr unsigned kEwenLead = 0x3;

void* plx_base(LOCAL_DEVICE_INFO* pldi)
{
    return pldi->IoSpacePciPlx.pSpaceBase;
}

uint32_t read_cntrl(LOCAL_DEVICE_INFO* pldi)
{
    return read_register_u32(plx_base(pldi), plx::kCntrl);
}

// Read-modify-write of one CNTRL bit.
void set_cntrl_bit(LOCAL_DEVICE_INFO* pldi, uint32_t bit, bool on)
{
    uint32_t v = read_cntrl(pldi);
    v = on ? (v | bit) : (v & ~bit);
    write_register_u32(plx_base(pldi), plx::kCntrl, v);
}

void send_bit(LOCAL_DEVICE_INFO* pldi, bool bit)
{
    if (bit)
        plx_eeprom_write_data_bit_high(pldi);
    else
        plx_eeprom_write_data_bit_low(pldi);
}

// Sends the low `count` bits of value, most significant first.
void send_bits(LOCAL_DEVICE_INFO* pldi, unsigned value, unsigned count)
{
    for (unsigned i = count; i-- > 0;)
        send_bit(pldi, (value >> i) & 1u);
}

unsigned address_bits(const LOCAL_DEVICE_INFO* pldi)
{
    return fip_proto::eeprom_type(pldi->card_conf) == 0 ? 6u : 8u;
}

// Start bit, opcode and address (or the EWEN pattern), the address field as
// wide as the part's: a part takes only an instruction of its full length.
void send_instruction(LOCAL_DEVICE_INFO* pldi, unsigned opcode, unsigned address)
{
    const unsigned width = address_bits(pldi);
    send_bit(pldi, true);
    send_bits(pldi, opcode, 2);
    send_bits(pldi, opcode == kOpEwen ? kEwenLead << (width - 2) : address, width);
}

// Waits while DO reads 0 (programming); false when the part never signals ready.
bool wait_ready(LOCAL_DEVICE_INFO* pldi)
{
    const uint64_t deadline = clock_monotonic_ns() + kEepromReadyTimeoutNs;
    while (plx_eeprom_read_data_bit_no_clock(pldi) == 0) {
        if (clock_monotonic_ns() > deadline)
            return plx_eeprom_read_data_bit_no_clock(pldi) != 0;
    }
    return true;
}

}  // namespace

// ---- Bridge set-up ----

void init_card_conf(LOCAL_DEVICE_INFO* pldi)
{
    pldi->card_conf = read_register_u32(plx_base(pldi), plx::kCs3base);
}

void init_interrupts(LOCAL_DEVICE_INFO* pldi)
{
    uint32_t v = read_register_u32(plx_base(pldi), plx::kIntcsr);
    v = (v & ~plx::kIntSetupClear) | plx::kIntSetupSet;
    write_register_u32(plx_base(pldi), plx::kIntcsr, v);
}

void reset_eoc_interrupt(LOCAL_DEVICE_INFO* pldi)
{
    const uint32_t v = read_register_u32(plx_base(pldi), plx::kIntcsr);
    write_register_u32(plx_base(pldi), plx::kIntcsr, v | plx::kIntEocLatchClear);
}

// ---- Microwire primitives ----

void plx_eeprom_enable(LOCAL_DEVICE_INFO* pldi)
{
    nanospin_ns(1);
    set_cntrl_bit(pldi, plx::kCntrlCs, true);
}

void plx_eeprom_disable(LOCAL_DEVICE_INFO* pldi)
{
    set_cntrl_bit(pldi, plx::kCntrlCs, false);
}

void plx_eeprom_do_clock_cycle(LOCAL_DEVICE_INFO* pldi)
{
    set_cntrl_bit(pldi, plx::kCntrlSk, false);
    set_cntrl_bit(pldi, plx::kCntrlSk, true);
    set_cntrl_bit(pldi, plx::kCntrlSk, false);
}

void plx_eeprom_write_data_bit_high(LOCAL_DEVICE_INFO* pldi)
{
    set_cntrl_bit(pldi, plx::kCntrlDi, true);
    plx_eeprom_do_clock_cycle(pldi);
}

void plx_eeprom_write_data_bit_low(LOCAL_DEVICE_INFO* pldi)
{
    set_cntrl_bit(pldi, plx::kCntrlDi, false);
    plx_eeprom_do_clock_cycle(pldi);
}

int plx_eeprom_read_data_bit(LOCAL_DEVICE_INFO* pldi)
{
    plx_eeprom_do_clock_cycle(pldi);
    return plx_eeprom_read_data_bit_no_clock(pldi);
}

int plx_eeprom_read_data_bit_no_clock(LOCAL_DEVICE_INFO* pldi)
{
    return (read_cntrl(pldi) & plx::kCntrlDo) ? 1 : 0;
}

// ---- Transfers ----

uint8_t plx_eeprom_read(LOCAL_DEVICE_INFO* pldi, uint8_t* buffer, uint8_t address, uint8_t count)
{
    plx_eeprom_enable(pldi);
    send_instruction(pldi, kOpRead, address);

    // A present part drives DO low after the address.
    for (int k = 1; k <= 10 && plx_eeprom_read_data_bit_no_clock(pldi) == 1; ++k)
        printf("eeprom not present k = %d\n", k);

    const unsigned bytes = 2u * count;
    for (unsigned i = 0; i < bytes; ++i) {
        for (unsigned bit = 8; bit-- > 0;) {
            if (plx_eeprom_read_data_bit(pldi))
                buffer[i] |= static_cast<uint8_t>(1u << bit);
        }
    }
    plx_eeprom_disable(pldi);
    return static_cast<uint8_t>(bytes);
}

void plx_eeprom_write_enable(LOCAL_DEVICE_INFO* pldi)
{
    plx_eeprom_enable(pldi);
    send_instruction(pldi, kOpEwen, 0);
    plx_eeprom_disable(pldi);
}

uint8_t plx_eeprom_write(LOCAL_DEVICE_INFO* pldi, const uint8_t* data, uint8_t address, uint8_t count)
{
    plx_eeprom_write_enable(pldi);
    unsigned written = 0;
    for (unsigned w = 0; w < count; ++w) {
        const uint8_t word_address = static_cast<uint8_t>(address + w);
        plx_eeprom_enable(pldi);
        send_instruction(pldi, kOpWrite, word_address);
        send_bits(pldi, data[size_t{2} * w], 8);
        send_bits(pldi, data[size_t{2} * w + 1], 8);
        plx_eeprom_disable(pldi);  // programming starts

        nanospin_ns(1);
        set_cntrl_bit(pldi, plx::kCntrlCs, true);
        const bool ready = wait_ready(pldi);
        plx_eeprom_disable(pldi);
        if (!ready)
            break;
        written += 2;
    }
    plx_eeprom_write_enable(pldi);
    return static_cast<uint8_t>(written);
}

void plx_eeprom_reload(LOCAL_DEVICE_INFO* pldi)
{
    set_cntrl_bit(pldi, plx::kCntrlReload, false);
    set_cntrl_bit(pldi, plx::kCntrlReload, true);
    set_cntrl_bit(pldi, plx::kCntrlReload, false);
}
