// Board-level commands: PLX registers, serial EEPROM, LED, FULLFIP reset and
// the FIELDUAL line chip; and the event counters of the statistics.
#include <unistd.h>

#include <iterator>

#include "resmgr.h"

namespace {

// EEPROM words of the board's identity.
constexpr uint8_t kWordDeviceId = 0;
constexpr uint8_t kWordRevisionId = 5;
constexpr uint8_t kWordSubsystemId = 6;
constexpr uint8_t kWordSubsystemVendorId = 7;
constexpr uint8_t kWordCardConf = 56;
constexpr uint8_t kWordProductSmall = 62;  // EEPROM type 0
constexpr uint8_t kWordProductLarge = 94;  // EEPROM types 1-3

// FIELDUAL registers.
constexpr unsigned kFieldualStatus = 0x00;
constexpr unsigned kFieldualChannel1 = 0x04;
constexpr unsigned kFieldualChannel2 = 0x08;
constexpr unsigned kFieldualBoth = 0x0C;
constexpr uint8_t kFieldualSelect = 0xFF;

// GPIOC bits driven by LED flag bits 0 to 3.
constexpr unsigned kLedBits[4] = {14, 17, 20, 23};

constexpr useconds_t kResetPulseUs = 1000;

using fip_proto::kResultInvalid;
using fip_proto::kResultOk;
using fip_proto::read_request;
using fip_proto::Reply;
using fip_proto::Request;
using fip_proto::write_reply;

void* plx_window(LOCAL_DEVICE_INFO* pldi)
{
    return pldi->IoSpacePciPlx.pSpaceBase;
}
void* fieldual_window(LOCAL_DEVICE_INFO* pldi)
{
    return pldi->IoSpacePciFieldual.pSpaceBase;
}

// A 4-byte register access at the offset lies inside the PLX window.
bool plx_offset_ok(const LOCAL_DEVICE_INFO* pldi, uint32_t offset)
{
    // The sum is made in 64 bits: offset 0xFFFFFFFC gives 0x100000000 and is refused, where a
    // 32-bit sum would wrap to 0 and pass. With a window of 0x80 bytes the last offset accepted is
    // 0x7C.
    return static_cast<uint64_t>(offset) + 4u <= pldi->IoSpacePciPlx.nSpaceRange;
}

// The words of an identity reply, read from the EEPROM at address.
template <uint32_t Get> int read_words(LOCAL_DEVICE_INFO* pldi, uint8_t* area, uint8_t address)
{
    // Zeroed first, so words the read does not fill go out as 0. The count passed on is in 16-bit
    // words, hence the division by 2.
    Reply<Get> words{};
    plx_eeprom_read(pldi, words.data, address, sizeof words.data / 2);
    write_reply<Get>(area, words);
    return kResultOk;
}

// Writes the words of an identity request; the reply is the count of bytes written.
template <uint32_t Set> int write_words(LOCAL_DEVICE_INFO* pldi, uint8_t* area, uint8_t address)
{
    // A copy is needed because request and reply share the area, and the reply is written over it.
    const Request<Set> words = read_request<Set>(area);
    write_reply<Set>(area, plx_eeprom_write(pldi, words.data, address, sizeof words.data / 2));
    return kResultOk;
}

uint8_t product_word(LOCAL_DEVICE_INFO* pldi)
{
    // A card_conf of 0 counts as not loaded yet and is fetched on demand. The EEPROM type in it
    // decides where the product number lies, so a read and a write must both go through this
    // function to meet at the same address.
    if (pldi->card_conf == 0)
        init_card_conf(pldi);
    return fip_proto::eeprom_type(pldi->card_conf) == 0 ? kWordProductSmall : kWordProductLarge;
}

}  // namespace

// Reports the values held in pldi; neither the EEPROM nor a register is read here. The structure
// starts zeroed, so a field not assigned below goes out as 0.
int kda_get_dev_info(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    KDA_DEVICE_INFO info{};
    info.vendor_id = pldi->VendorId;
    info.device_id = pldi->DeviceId;
    info.subsystem_vendor_id = pldi->SubsystemVendorId;
    info.subsystem_id = pldi->SubsystemId;
    info.io_base = pldi->IoBase;
    info.io_size = pldi->IoSize;
    info.fullfip2_base = pldi->IoSpacePciFullFip2.PhysicalBase;
    info.fullfip2_size = pldi->IoSpacePciFullFip2.nSpaceRange;
    info.fieldual_base = pldi->IoSpacePciFieldual.PhysicalBase;
    info.fieldual_size = pldi->IoSpacePciFieldual.nSpaceRange;
    info.irq_line = pldi->irq_line;
    write_reply<DCMD_KDA_GET_DEV_INFO>(area, info);
    return kResultOk;
}

int kda_list_internal_registers(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    KDA_INTERNAL_REGISTERS registers{};
    // Registers are 4 bytes apart, so reg[3] comes from offset 0x0C. The reply array's size alone
    // sets how many are read.
    for (unsigned i = 0; i < std::size(registers.reg); ++i)
        registers.reg[i] = read_register_u32(plx_window(pldi), 4 * i);
    write_reply<DCMD_KDA_LIST_INTERNAL_REGISTERS>(area, registers);
    return kResultOk;
}

int kda_reload_internal_registers(LOCAL_DEVICE_INFO* pldi, uint8_t*)
{
    plx_eeprom_reload(pldi);
    return kResultOk;
}

int kda_plx_write_register(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    const KDA_PLX_REGISTER request = read_request<DCMD_KDA_PLX_WRITE_REGISTER>(area);
    // Checked before the lock is taken, so the refusal needs no unlock.
    if (!plx_offset_ok(pldi, request.offset))
        return kResultInvalid;
    // The register may be INTCSR (or an alias of it), which the interrupt
    // handler changes by read-modify-write.
    InterruptLock(&pldi->irq_spinlock);
    write_register_u32(plx_window(pldi), request.offset, request.value);
    InterruptUnlock(&pldi->irq_spinlock);
    return kResultOk;
}

int kda_plx_read_register(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    const uint32_t offset = read_request<DCMD_KDA_PLX_READ_REGISTER>(area);
    // The offset comes from the client and is checked before the access, since a read beyond the
    // mapped window would touch foreign addresses.
    if (!plx_offset_ok(pldi, offset))
        return kResultInvalid;
    write_reply<DCMD_KDA_PLX_READ_REGISTER>(area, read_register_u32(plx_window(pldi), offset));
    return kResultOk;
}

// Three outcomes: none when the present bit in CNTRL is clear, whatever the ids say; otherwise the
// subsystem state if at least one subsystem id in pldi is nonzero, and the plain present state if
// both are 0.
int kda_check_eeprom(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    KDA_EEPROM_STATE state = fip_proto::kEepromStateNone;
    if (read_register_u32(plx_window(pldi), plx::kCntrl) & plx::kCntrlPresent) {
        const bool ids = pldi->SubsystemVendorId != 0 || pldi->SubsystemId != 0;
        state = ids ? fip_proto::kEepromStateSubsystem : fip_proto::kEepromStatePresent;
    }
    write_reply<DCMD_KDA_CHECK_EEPROM>(area, state);
    return kResultOk;
}

int kda_read_eeprom(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    const KDA_EEPROM_RANGE range = read_request<DCMD_KDA_READ_EEPROM>(area);
    // The client's count decides how many words go into reply.data, so it is bounded before the
    // read. A larger count is refused as a whole, not cut down.
    if (range.count > fip_proto::kEepromMaxWords)
        return kResultInvalid;
    KDA_EEPROM_READ reply{};
    // The reply carries the count returned by the EEPROM routine, not the one requested; the rest
    // of the zeroed record stays 0.
    reply.count = plx_eeprom_read(pldi, reply.data, range.address, range.count);
    write_reply<DCMD_KDA_READ_EEPROM>(area, reply);
    return kResultOk;
}

int kda_write_eeprom(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    const KDA_EEPROM_TRANSFER request = read_request<DCMD_KDA_WRITE_EEPROM>(area);
    if (request.count > fip_proto::kEepromMaxWords)
        return kResultInvalid;
    // The request was copied out above because this reply lands on the same area.
    write_reply<DCMD_KDA_WRITE_EEPROM>(area, plx_eeprom_write(pldi, request.data, request.address, request.count));
    return kResultOk;
}

int kda_get_rgb_led(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    // Answers from the flags remembered in pldi, without reading GPIOC back.
    write_reply<DCMD_KDA_GET_RGB_LED>(area, pldi->led_flags);
    return kResultOk;
}

// Translates flag bits 0 to 3 into the GPIOC bits of kLedBits. Flags 0x05 set bits 14 and 20 and
// clear 17 and 23. Flag bits 4 to 7 drive nothing, but they are stored and come back from
// kda_get_rgb_led.
int kda_set_rgb_led(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    const uint8_t flags = read_request<DCMD_KDA_SET_RGB_LED>(area);
    // Starting from the current register value keeps the GPIOC bits that are not LED outputs.
    uint32_t v = read_register_u32(plx_window(pldi), plx::kGpioc);
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t bit = 1u << kLedBits[i];
        v = (flags >> i) & 1u ? (v | bit) : (v & ~bit);
    }
    write_register_u32(plx_window(pldi), plx::kGpioc, v);
    pldi->led_flags = flags;
    return kResultOk;
}

int kda_get_product_number(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return read_words<DCMD_KDA_GET_PRODUCT_NUMBER>(pldi, area, product_word(pldi));
}

int kda_set_product_number(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return write_words<DCMD_KDA_SET_PRODUCT_NUMBER>(pldi, area, product_word(pldi));
}

int kda_get_device_id(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    // Read from the EEPROM on each call, whereas kda_get_dev_info reports the id held in pldi, so
    // the two can differ.
    return read_words<DCMD_KDA_GET_DEVICE_ID>(pldi, area, kWordDeviceId);
}
int kda_set_device_id(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return write_words<DCMD_KDA_SET_DEVICE_ID>(pldi, area, kWordDeviceId);
}
int kda_get_revision_id(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return read_words<DCMD_KDA_GET_REVISION_ID>(pldi, area, kWordRevisionId);
}
int kda_set_revision_id(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return write_words<DCMD_KDA_SET_REVISION_ID>(pldi, area, kWordRevisionId);
}
int kda_get_subsystem_id(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return read_words<DCMD_KDA_GET_SUBSYSTEM_ID>(pldi, area, kWordSubsystemId);
}
int kda_set_subsystem_id(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return write_words<DCMD_KDA_SET_SUBSYSTEM_ID>(pldi, area, kWordSubsystemId);
}
int kda_get_subsystem_vendor_id(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return read_words<DCMD_KDA_GET_SUBSYSTEM_VENDOR_ID>(pldi, area, kWordSubsystemVendorId);
}
int kda_set_subsystem_vendor_id(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return write_words<DCMD_KDA_SET_SUBSYSTEM_VENDOR_ID>(pldi, area, kWordSubsystemVendorId);
}
int kda_get_card_conf(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return read_words<DCMD_KDA_GET_CARD_CONF>(pldi, area, kWordCardConf);
}
int kda_set_card_conf(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    return write_words<DCMD_KDA_SET_CARD_CONF>(pldi, area, kWordCardConf);
}

// Pulses the reset bit in CNTRL: set, hold, clear. The calling thread sleeps for at least
// kResetPulseUs, one millisecond, in between.
int kda_fullfip_reset(LOCAL_DEVICE_INFO* pldi, uint8_t*)
{
    void* base = plx_window(pldi);
    write_register_u32(base, plx::kCntrl, read_register_u32(base, plx::kCntrl) | plx::kCntrlReset);
    usleep(kResetPulseUs);
    // CNTRL is read again instead of restoring the value from before the pulse, so a change to its
    // other bits during the sleep is kept.
    write_register_u32(base, plx::kCntrl, read_register_u32(base, plx::kCntrl) & ~plx::kCntrlReset);
    return kResultOk;
}

// The request is a bit mask handled in two parts: bits 0 and 2 choose the channels to select, bits
// 4 to 6 ask for register reads. A mask of 0x31 selects channel 1, then reads the registers of
// channels 1 and 2.
int kda_fieldual_valid_medium(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    const uint16_t m = read_request<DCMD_KDA_FIELDUAL_VALID_MEDIUM>(area);
    void* base = fieldual_window(pldi);
    const bool ch1 = m & 0x01;
    const bool ch2 = m & 0x04;
    // Tested first so that 0x05 leads to a single write to the common register instead of one per
    // channel. With neither bit set nothing is written and the selection stays.
    if (ch1 && ch2)
        write_register_u8(base, kFieldualBoth, kFieldualSelect);
    else if (ch1)
        write_register_u8(base, kFieldualChannel1, kFieldualSelect);
    else if (ch2)
        write_register_u8(base, kFieldualChannel2, kFieldualSelect);

    // The values of these three reads are dropped on purpose: the bus access is what the mask bit
    // requests, so they must not be removed as unused. The bits are independent and may be
    // combined.
    if (m & 0x10)
        read_register_u8(base, kFieldualChannel1);
    if (m & 0x20)
        read_register_u8(base, kFieldualChannel2);
    if (m & 0x40)
        read_register_u8(base, kFieldualBoth);
    // Read last, so the reply shows the status after the selections and reads above.
    write_reply<DCMD_KDA_FIELDUAL_VALID_MEDIUM>(area, read_register_u8(base, kFieldualStatus));
    return kResultOk;
}

int kda_fieldual_get_medium(LOCAL_DEVICE_INFO* pldi, uint8_t* area)
{
    write_reply<DCMD_KDA_FIELDUAL_GET_MEDIUM>(area, read_register_u8(fieldual_window(pldi), kFieldualStatus));
    return kResultOk;
}

// ---- Event counters (dispatch thread only) ----

void count_event(LOCAL_DEVICE_INFO* pldi, uint16_t code)
{
    // A reference, so the increments reach the statistics in pldi that kda_get_stats copies and
    // kda_reset_stats clears.
    FIP_STATISTICS& s = pldi->stats;
    // The listed codes match exactly. In the variable codes bit 15 separates permanent from
    // temporary: 0x8100 and 0x0100 go to different counters.
    switch (code) {
    case 0x8100:
        ++s.var_permanent_sent;
        return;
    case 0x0100:
        ++s.var_temporary_sent;
        return;
    case 0x8200:
        ++s.var_permanent_received;
        return;
    case 0x0200:
        ++s.var_temporary_received;
        return;
    case 0x0240:
        ++s.msg_received;
        return;
    case 0x0140:
        ++s.msg_sent;
        return;
    case 0x0130:
        ++s.aper_urgent_sent;
        return;
    case 0x0131:
        ++s.aper_normal_sent;
        return;
    case 0x0400:
        ++s.ba_active;
        return;
    case 0x0401:
        ++s.ba_stopped_on_timeout;
        return;
    case 0x0402:
        ++s.ba_stopped_on_anomalies;
        return;
    case 0x0404:
        ++s.ba_stopped_by_user;
        return;
    case 0x0408:
        ++s.ba_idle;
        return;
    default:
        // Counts codes with both bit 8 and bit 10 set, whatever the other bits: 0x0500 and 0x0503
        // match, while 0x0410 lacks bit 8 and is ignored. None of the cases above has both bits,
        // so a code is counted at most once.
        if ((code & 0x0500) == 0x0500)
            ++s.ba_suspended;
        return;
    }
}
