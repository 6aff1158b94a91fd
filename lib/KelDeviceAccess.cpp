// Device-access client of "/dev/fip": one devctl command per operation, the
// composite identity operations built on them, open/close/count/list.
#include "KelDeviceAccess.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <platform/devctl.h>
#include <proto/fip_dcmd.h>

#include "Conversion.h"
#include "DevctlRequest.h"
#include "VarnexStatus.h"

namespace {

using fip_proto::Request;
using varnex::devctl_frame::descriptor_of;
using varnex::devctl_frame::no_reply;
using varnex::devctl_frame::no_request;
using varnex::devctl_frame::send_command;
using varnex::devctl_frame::served_if;

using varnex::kImpedanceUnknown;
using varnex::kSpeedUnknown;

// KDA_OPEN_DEVICE accepts this index alone, because the driver is reached through one fixed path
// that carries no board number.
constexpr uint16_t kOpenableIndex = 1;
// Marks a handle that is not open. KDA_OPEN_DEVICE turns every failed open into this value, so
// callers compare with it and not with a range of negatives.
constexpr int64_t kNoHandle = -1;
// Last index probed by the count and list loops, and therefore the largest number of records
// KDA_GET_DEVICES_LIST could write.
constexpr uint8_t kMaxDeviceIndex = 4;

// EEPROM word layout: 88 holds speed (high byte) and impedance (low byte), 89 holds the major
// version in its low byte, 90 holds minor (high byte) and third (low byte).
constexpr uint8_t kWordSpeedImpedance = 88;
constexpr uint8_t kWordMajor = 89;
constexpr uint8_t kWordMinorThird = 90;
// Boards with this subsystem id have version, speed and impedance read from the card-configuration
// word; on other PCI boards they are read from words 88 to 90.
constexpr uint16_t kCardConfSubsystem = 0x9050;

// Card-configuration word: version fields.
constexpr uint32_t kVersionMask = 0xFF00;
// The three fields fill the mask exactly: third is bit 8, minor is bits 9 to 12, major is bits 13
// to 15. Version 2.3.1 is 0x4000 | 0x0600 | 0x0100 = 0x4700.
constexpr uint32_t kThirdBit = 1u << 8;
constexpr unsigned kMinorShift = 9;
constexpr unsigned kMajorShift = 13;
// Largest values that fit the 4-bit minor and the 3-bit major. They serve both as read masks and
// as upper limits when a version is stored.
constexpr uint32_t kMinorMax = 15;
constexpr uint32_t kMajorMax = 7;

// One command on an open descriptor: handle, request record, device type,
// then the request, devctl and the reply. fill returns the command's request
// record, take gets its reply record.
template <uint32_t Dcmd, typename Fill, typename Take>
uint32_t kda_command(uint32_t device_type, int64_t handle, Fill&& fill, Take&& take)
{
    if (handle == kNoHandle)
        return status::invalid_driver_handle;
    return send_command<Dcmd>(descriptor_of(static_cast<uint64_t>(handle)), served_if(device_type == PCI_PCIE_TYPE),
                              fill, take);
}

// Commands without data in either direction.
template <uint32_t Dcmd> uint32_t kda_plain(uint32_t device_type, int64_t handle)
{
    return kda_command<Dcmd>(device_type, handle, no_request, no_reply);
}

// A setter of EEPROM words, whose reply is the number of bytes the driver wrote.
template <uint32_t Dcmd> uint32_t kda_store(uint32_t device_type, int64_t handle, const Request<Dcmd>& words)
{
    // The words go out exactly as given, so callers must have put the bytes into EEPROM order
    // beforehand. A short write is reported as an error although some bytes may already be stored.
    return kda_command<Dcmd>(
        device_type, handle, [&] { return words; },
        [](KDA_BYTES_WRITTEN written) {
            return written == sizeof words.data ? status::no_error : status::data_not_entirely_written;
        });
}

// The 16-bit ids: one EEPROM word, high byte first.
template <uint32_t Dcmd> uint32_t kda_get_id(uint32_t device_type, int64_t handle, uint16_t* id)
{
    // The word is taken by value because it is swapped in place before it is copied out.
    return kda_command<Dcmd>(device_type, handle, no_request, [&](KDA_EEPROM_WORD word) {
        // On a little-endian host the stored bytes 90 50 become 50 90, which then reads as 0x9050.
        Swap16(word.data);
        uint16_t value;
        std::memcpy(&value, word.data, sizeof value);
        *id = value;
        return status::no_error;
    });
}

template <uint32_t Dcmd> uint32_t kda_set_id(uint32_t device_type, int64_t handle, uint16_t id)
{
    // Mirror of kda_get_id: copy first, then swap. Both sides must keep the same swap, or an id
    // that was written would read back with its bytes exchanged.
    KDA_EEPROM_WORD word;
    std::memcpy(word.data, &id, sizeof word.data);
    Swap16(word.data);
    return kda_store<Dcmd>(device_type, handle, word);
}

// Open descriptor for the length of one KDA_ call.
class Device {
public:
    // Opening may fail without any sign from the constructor, so users have to test is_open before
    // they use the handle.
    Device(uint32_t device_type, uint16_t device_index)
        : type_(device_type)
        , handle_(KDA_OPEN_DEVICE(device_type, device_index))
    {
    }
    // Closes only what was really opened. The result of the close is dropped, so a failing close
    // never replaces the status of the operation.
    ~Device()
    {
        if (is_open())
            KDA_CLOSE_DEVICE(type_, handle_);
    }
    // A copy would close the same descriptor a second time, by then possibly one that was reused
    // for something else.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool is_open() const { return handle_ != kNoHandle; }
    int64_t handle() const { return handle_; }

private:
    uint32_t type_;
    int64_t handle_;
};

// A KDA_X call: runs op (an _KDA_X call) on a descriptor opened for it alone;
// 0x30000000 when the device cannot be opened.
template <typename Op> uint32_t on_device(uint32_t device_type, uint16_t device_index, Op&& op)
{
    // The descriptor lives until this function returns, so op may issue several commands on the
    // same handle.
    Device device(device_type, device_index);
    // Every reason for a failed open ends in this one status, including an unsupported device type
    // or an index other than 1.
    if (!device.is_open())
        return status::cannot_locally_open_driver;
    return std::forward<Op>(op)(device.handle());
}

// One record-lock request on the whole device path.
uint32_t board_lock(uint32_t device_type, int64_t handle, short type)
{
    if (handle == kNoHandle)
        return status::invalid_driver_handle;
    if (device_type != PCI_PCIE_TYPE)
        return status::not_implemented_for_device_type;
    // Zero initialisation leaves start and length at 0. With SEEK_SET and a length of 0 a record
    // lock runs from the beginning to the end, whatever the size.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // F_SETLK does not wait: when another process holds a conflicting lock, the call fails at
    // once.
    if (dev_lock(static_cast<int>(handle), F_SETLK, &lock) == 0)
        return status::no_error;
    // POSIX allows either EAGAIN or EACCES for a conflicting lock, so both mean the board is
    // taken. errno is read directly after the failed call, before anything else can change it.
    return errno == EAGAIN || errno == EACCES ? status::driver_already_in_use : status::ioctl_call_error;
}

// EEPROM range checks, computed wide so that address + count cannot wrap.
uint32_t eeprom_range(uint8_t address, uint8_t count)
{
    // With address 250 and count 10 the end is 260; in 8 bits it would come out as 4 and pass the
    // check.
    const int first = address;
    const int end = first + static_cast<int>(count);
    // An address equal to the limit passes here, but the next check then admits it only with a
    // count of 0.
    if (first > fip_proto::kEepromMaxWords)
        return status::invalid_range_address;
    if (end > fip_proto::kEepromMaxWords)
        return status::invalid_read_range;
    return status::no_error;
}

// One EEPROM word, high byte and low byte.
struct EepromWord {
    // Both bytes start at 0, so a word that was never filled has a defined value.
    uint8_t high = 0;
    uint8_t low = 0;
};

uint32_t read_word(uint32_t device_type, int64_t handle, uint8_t address, EepromWord& word)
{
    // Room for one word in the format of _KDA_READ_EEPROM: a length byte followed by two data
    // bytes. It starts zeroed, so a byte the driver does not deliver counts as 0.
    uint8_t reply[3] = {};
    // The variable does not get in the way of status::no_error, because name lookup in front of ::
    // ignores variables. The same pattern recurs in the functions below.
    const uint32_t status = _KDA_READ_EEPROM(device_type, handle, address, 1, reply);
    if (status == status::no_error) {
        word.high = reply[1];
        word.low = reply[2];
    }
    return status;
}

uint32_t write_word(uint32_t device_type, int64_t handle, uint8_t address, EepromWord word)
{
    // Same byte order as read_word: high byte first, so a word that is read and written back stays
    // the same.
    const uint8_t data[2] = {word.high, word.low};
    return _KDA_WRITE_EEPROM(device_type, handle, address, 1, data);
}

uint32_t speed_from_word88(const EepromWord& word)
{
    // A byte beyond the last known speed code becomes kSpeedUnknown instead of being passed on as
    // a code.
    return word.high > SPEED_5M ? kSpeedUnknown : word.high;
}

uint32_t impedance_from_word88(const EepromWord& word)
{
    // Same rule as for the speed, applied to the low byte: codes up to IMPEDANCE_120 are kept,
    // larger ones become kImpedanceUnknown.
    return word.low <= IMPEDANCE_120 ? word.low : kImpedanceUnknown;
}

// Speed or impedance of a PCI board, from the card-configuration word on a
// board that keeps it there, else from EEPROM word 88.
template <typename FromCardConf, typename FromWord>
uint32_t read_line_setting(uint32_t device_type, int64_t handle, uint32_t* out, FromCardConf&& from_card_conf,
                           FromWord&& from_word)
{
    // kda_command refuses device types other than PCI_PCIE_TYPE, so this call only supplies the
    // error status; card_conf is discarded and *out is not written.
    if (device_type == USB_TYPE) {
        uint32_t card_conf = 0;
        return _KDA_GET_CARD_CONF(device_type, handle, &card_conf);
    }
    if (device_type != PCI_PCIE_TYPE)
        return status::not_implemented_for_device_type;
    // The subsystem id has to be read first, since it decides where the setting is kept.
    uint16_t subsystem = 0;
    uint32_t status = _KDA_GET_SUBSYSTEM_ID(device_type, handle, &subsystem);
    if (status != status::no_error)
        return status;
    if (subsystem == kCardConfSubsystem) {
        uint32_t card_conf = 0;
        status = _KDA_GET_CARD_CONF(device_type, handle, &card_conf);
        // *out changes only on success. Success does not mean a known setting, though: the status
        // can be no_error while *out holds the unknown code.
        if (status == status::no_error)
            *out = from_card_conf(card_conf);
        return status;
    }
    // The whole word 88 is read, and from_word picks the byte that is wanted: the high one for
    // speed, the low one for impedance.
    EepromWord word;
    status = read_word(device_type, handle, kWordSpeedImpedance, word);
    if (status == status::no_error)
        *out = from_word(word);
    return status;
}

// Whether the board's EEPROM has words 88 to 90: on the 64-word part of
// type 0, with 6 address bits, they would land on words 24 to 26.
constexpr bool has_words_88_to_90(uint32_t card_conf)
{
    // With 6 address bits a word number counts modulo 64, so 88 - 64 = 24. The type comes from the
    // card-configuration word, which therefore has to be read before any of these words is
    // written.
    return fip_proto::eeprom_type(card_conf) != 0;
}

// Word 88 (speed high byte, impedance low byte) on a PCI board whose EEPROM
// has it, then the card-configuration field through update.
template <typename Update>
uint32_t write_line_setting(uint32_t device_type, int64_t handle, uint32_t speed, uint32_t impedance, Update&& update)
{
    // The word is read first for two reasons: it tells the EEPROM type, and its other fields must
    // survive when it is written back below.
    uint32_t card_conf = 0;
    uint32_t status = _KDA_GET_CARD_CONF(device_type, handle, &card_conf);
    if (status != status::no_error)
        return status;
    if (device_type == PCI_PCIE_TYPE && has_words_88_to_90(card_conf)) {
        // Word 88 is always written whole, so the caller has to pass the current value of the
        // setting it does not want to change.
        const EepromWord word{static_cast<uint8_t>(speed), static_cast<uint8_t>(impedance)};
        status = write_word(device_type, handle, kWordSpeedImpedance, word);
        // Stopping here keeps the card-configuration word untouched when word 88 could not be
        // written.
        if (status != status::no_error)
            return status;
    }
    // update changes its own field in the copy that was just read; only the call after it stores
    // the result.
    update(card_conf);
    return _KDA_SET_CARD_CONF(device_type, handle, card_conf);
}

}  // namespace

extern "C" {

// ---- open, close, count, list -------------------------------------------

int64_t KDA_OPEN_DEVICE(uint32_t device_type, uint16_t device_index)
{
    // An unsupported type or index is refused without touching the driver.
    if (device_type != PCI_PCIE_TYPE || device_index != kOpenableIndex)
        return kNoHandle;
    // Opened for writing as well, since a POSIX write lock, as claim_board requests it, needs a
    // descriptor with write access.
    const int fd = dev_open(fip_proto::kDevicePath, O_RDWR);
    return fd < 0 ? kNoHandle : static_cast<int64_t>(fd);
}

uint32_t KDA_CLOSE_DEVICE(uint32_t device_type, int64_t handle)
{
    // The result depends on the type: a PCI handle is really closed, USB_TYPE always gives an
    // error, and any other type succeeds without doing anything.
    if (device_type == PCI_PCIE_TYPE)
        return dev_close(static_cast<int>(handle)) == 0 ? status::no_error : status::cannot_close_driver;
    if (device_type == USB_TYPE)
        return status::cannot_close_driver;
    return status::no_error;
}

uint32_t KDA_GET_DEVICES_NUMBER(uint8_t* count)
{
    *count = 0;
    // Each index is probed by opening and closing it. Only index 1 can be opened, so the count is
    // 0 or 1; finding no board is not an error.
    for (uint16_t index = 1; index <= kMaxDeviceIndex; ++index) {
        Device device(PCI_PCIE_TYPE, index);
        if (device.is_open())
            ++*count;
    }
    return status::no_error;
}

uint32_t KDA_GET_DEVICES_LIST(FIP_DEVICECONF* list, uint8_t* count)
{
    *count = 0;
    // The caller's list has no size argument and must be large enough. Entries are packed from the
    // front, so list[0] is the first board found, whatever its index.
    for (uint8_t index = 1; index <= kMaxDeviceIndex; ++index) {
        FIP_DEVICECONF record;
        // Clearing matters because _KDA_GET_DEVICECONF leaves product_number alone when its read
        // fails; the entry then shows 0 and not leftover stack contents.
        std::memset(&record, 0, sizeof record);
        // This fails only when the board cannot be opened, since unreadable fields get default
        // values and do not make the call fail.
        if (KDA_GET_DEVICECONF(PCI_PCIE_TYPE, index, &record) == status::no_error) {
            std::memcpy(&list[*count], &record, sizeof record);
            ++*count;
        }
    }
    return status::no_error;
}

// ---- PLX bridge ----------------------------------------------------------

uint32_t _KDA_LIST_INTERNAL_REGISTERS(uint32_t device_type, int64_t handle, uint32_t* registers)
{
    return kda_command<DCMD_KDA_LIST_INTERNAL_REGISTERS>(device_type, handle, no_request,
                                                         [&](const KDA_INTERNAL_REGISTERS& reply) {
                                                             // The caller's buffer must hold the complete
                                                             // register array of the reply; its size is fixed by
                                                             // the record and not passed in.
                                                             std::memcpy(registers, reply.reg, sizeof reply.reg);
                                                             return status::no_error;
                                                         });
}

uint32_t _KDA_RELOAD_INTERNAL_REGISTERS(uint32_t device_type, int64_t handle)
{
    return kda_plain<DCMD_KDA_RELOAD_INTERNAL_REGISTERS>(device_type, handle);
}

uint32_t _KDA_PLX_WRITE_REGISTER(uint32_t device_type, int64_t handle, uint32_t offset, uint32_t value)
{
    return kda_command<DCMD_KDA_PLX_WRITE_REGISTER>(
        device_type, handle,
        [&] {
            return KDA_PLX_REGISTER{offset, value};
        },
        no_reply);
}

uint32_t _KDA_PLX_READ_REGISTER(uint32_t device_type, int64_t handle, uint32_t offset, uint32_t* value)
{
    // The request is just the offset and the reply just the register value, so neither needs a
    // record of its own.
    return kda_command<DCMD_KDA_PLX_READ_REGISTER>(
        device_type, handle, [&] { return offset; },
        [&](uint32_t register_value) {
            *value = register_value;
            return status::no_error;
        });
}

// ---- EEPROM --------------------------------------------------------------

uint32_t _KDA_CHECK_EEPROM(uint32_t device_type, int64_t handle, uint8_t* state)
{
    // For other device types the product-number command is used only for the error it returns, as
    // kda_command accepts no type but PCI_PCIE_TYPE. *state stays unchanged.
    if (device_type != PCI_PCIE_TYPE) {
        uint32_t number = 0;
        return _KDA_GET_PRODUCT_NUMBER(device_type, handle, &number);
    }
    return kda_command<DCMD_KDA_CHECK_EEPROM>(device_type, handle, no_request, [&](KDA_EEPROM_STATE reply) {
        *state = static_cast<uint8_t>(reply);
        return status::no_error;
    });
}

uint32_t _KDA_READ_EEPROM(uint32_t device_type, int64_t handle, uint8_t address, uint8_t count, uint8_t* out)
{
    // The range is checked before the handle, so a bad range is reported even when the handle is
    // not open.
    const uint32_t range = eeprom_range(address, count);
    if (range != status::no_error)
        return range;
    return kda_command<DCMD_KDA_READ_EEPROM>(
        device_type, handle,
        [&] {
            return KDA_EEPROM_RANGE{count, address};
        },
        [&](const KDA_EEPROM_READ& reply) -> uint32_t {
            // The length comes from the driver and is checked before it is used for the copy: with
            // count 1 at most 2 bytes are accepted.
            if (reply.count > 2u * count)
                return status::invalid_ioctl_output;
            // The output starts with the number of bytes delivered and the data follows, so out
            // needs 2 * count + 1 bytes. For 4 words that is 9 bytes.
            out[0] = reply.count;
            std::memcpy(out + 1, reply.data, reply.count);
            return status::no_error;
        });
}

uint32_t _KDA_WRITE_EEPROM(uint32_t device_type, int64_t handle, uint8_t address, uint8_t count, const uint8_t* data)
{
    const uint32_t range = eeprom_range(address, count);
    if (range != status::no_error)
        return range;
    // count is in words and the driver answers in bytes, so this value is both the copy length and
    // the expected reply.
    const unsigned bytes = 2u * count;
    return kda_command<DCMD_KDA_WRITE_EEPROM>(
        device_type, handle,
        [&] {
            // Zero initialisation makes sure that the part of the data array beyond the given
            // words is sent as 0.
            KDA_EEPROM_TRANSFER request{};
            request.count = count;
            request.address = address;
            // With a count of 0 nothing is copied, so data may be null in that case.
            if (bytes > 0)
                std::memcpy(request.data, data, bytes);
            return request;
        },
        [&](KDA_BYTES_WRITTEN written) {
            return written == bytes ? status::no_error : status::data_not_entirely_written;
        });
}

// ---- LED -----------------------------------------------------------------

uint32_t _KDA_GET_RGB_LED(uint32_t device_type, int64_t handle, uint8_t* flags)
{
    return kda_command<DCMD_KDA_GET_RGB_LED>(device_type, handle, no_request, [&](uint8_t led_flags) {
        *flags = led_flags;
        return status::no_error;
    });
}

uint32_t _KDA_SET_RGB_LED(uint32_t device_type, int64_t handle, uint8_t flags)
{
    return kda_command<DCMD_KDA_SET_RGB_LED>(
        device_type, handle, [&] { return flags; }, no_reply);
}

// ---- identity ------------------------------------------------------------

uint32_t _KDA_GET_PRODUCT_NUMBER(uint32_t device_type, int64_t handle, uint32_t* number)
{
    return kda_command<DCMD_KDA_GET_PRODUCT_NUMBER>(device_type, handle, no_request,
                                                    [&](const KDA_EEPROM_WORD_PAIR& words) {
                                                        // Copied without any byte swap, unlike the 16-bit
                                                        // ids and the card configuration.
                                                        // _KDA_SET_PRODUCT_NUMBER does the same, and a swap
                                                        // added to only one of them would change the number
                                                        // on a round trip.
                                                        std::memcpy(number, words.data, sizeof *number);
                                                        return status::no_error;
                                                    });
}

uint32_t _KDA_SET_PRODUCT_NUMBER(uint32_t device_type, int64_t handle, uint32_t number)
{
    KDA_EEPROM_WORD_PAIR words;
    std::memcpy(words.data, &number, sizeof words.data);
    return kda_store<DCMD_KDA_SET_PRODUCT_NUMBER>(device_type, handle, words);
}

uint32_t _KDA_GET_DEVICE_ID(uint32_t device_type, int64_t handle, uint16_t* id)
{
    return kda_get_id<DCMD_KDA_GET_DEVICE_ID>(device_type, handle, id);
}
uint32_t _KDA_SET_DEVICE_ID(uint32_t device_type, int64_t handle, uint16_t id)
{
    return kda_set_id<DCMD_KDA_SET_DEVICE_ID>(device_type, handle, id);
}
uint32_t _KDA_GET_SUBSYSTEM_ID(uint32_t device_type, int64_t handle, uint16_t* id)
{
    return kda_get_id<DCMD_KDA_GET_SUBSYSTEM_ID>(device_type, handle, id);
}
uint32_t _KDA_SET_SUBSYSTEM_ID(uint32_t device_type, int64_t handle, uint16_t id)
{
    return kda_set_id<DCMD_KDA_SET_SUBSYSTEM_ID>(device_type, handle, id);
}
uint32_t _KDA_GET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, int64_t handle, uint16_t* id)
{
    return kda_get_id<DCMD_KDA_GET_SUBSYSTEM_VENDOR_ID>(device_type, handle, id);
}
uint32_t _KDA_SET_SUBSYSTEM_VENDOR_ID(uint32_t device_type, int64_t handle, uint16_t id)
{
    return kda_set_id<DCMD_KDA_SET_SUBSYSTEM_VENDOR_ID>(device_type, handle, id);
}
uint32_t _KDA_GET_REVISION_ID(uint32_t device_type, int64_t handle, uint16_t* id)
{
    return kda_get_id<DCMD_KDA_GET_REVISION_ID>(device_type, handle, id);
}
uint32_t _KDA_SET_REVISION_ID(uint32_t device_type, int64_t handle, uint16_t id)
{
    return kda_set_id<DCMD_KDA_SET_REVISION_ID>(device_type, handle, id);
}

uint32_t _KDA_GET_CARD_CONF(uint32_t device_type, int64_t handle, uint32_t* card_conf)
{
    return kda_command<DCMD_KDA_GET_CARD_CONF>(device_type, handle, no_request, [&](KDA_EEPROM_WORD_PAIR words) {
        // Two conversions turn the pair of EEPROM words into one 32-bit value. _KDA_SET_CARD_CONF
        // applies the same two in the same order, so both functions have to be changed together.
        LsbMsbToMsbLsb(2, words.data);
        Swap32(words.data);
        std::memcpy(card_conf, words.data, sizeof *card_conf);
        return status::no_error;
    });
}

uint32_t _KDA_SET_CARD_CONF(uint32_t device_type, int64_t handle, uint32_t card_conf)
{
    KDA_EEPROM_WORD_PAIR words;
    // The conversions work in place on this copy, and kda_store then sends it as it is.
    std::memcpy(words.data, &card_conf, sizeof words.data);
    LsbMsbToMsbLsb(2, words.data);
    Swap32(words.data);
    return kda_store<DCMD_KDA_SET_CARD_CONF>(device_type, handle, words);
}

// ---- version, speed, impedance -------------------------------------------

uint32_t _KDA_GET_VERSION(uint32_t device_type, int64_t handle, uint8_t* major, uint8_t* minor, uint8_t* third)
{
    if (device_type != PCI_PCIE_TYPE)
        return status::not_implemented_for_device_type;
    // The same choice of source as in read_line_setting, made by the subsystem id.
    uint16_t subsystem = 0;
    uint32_t status = _KDA_GET_SUBSYSTEM_ID(device_type, handle, &subsystem);
    if (status != status::no_error)
        return status;
    // The fields here are narrow: third is 0 or 1, minor at most 15, major at most 7. The value
    // 0x4700 in bits 8 to 15 gives major 2, minor 3, third 1.
    if (subsystem == kCardConfSubsystem) {
        uint32_t card_conf = 0;
        status = _KDA_GET_CARD_CONF(device_type, handle, &card_conf);
        if (status != status::no_error)
            return status;
        *third = (card_conf & kThirdBit) ? 1 : 0;
        *minor = static_cast<uint8_t>((card_conf >> kMinorShift) & kMinorMax);
        *major = static_cast<uint8_t>((card_conf >> kMajorShift) & kMajorMax);
        return status::no_error;
    }
    EepromWord word;
    // Two separate word reads follow, and major is stored after the first. If the second fails,
    // major has already been overwritten while minor and third have not.
    status = read_word(device_type, handle, kWordMajor, word);
    if (status != status::no_error)
        return status;
    *major = word.low;
    status = read_word(device_type, handle, kWordMinorThird, word);
    if (status != status::no_error)
        return status;
    *minor = word.high;
    *third = word.low;
    return status::no_error;
}

uint32_t _KDA_SET_VERSION(uint32_t device_type, int64_t handle, uint8_t major, uint8_t minor, uint8_t third)
{
    if (device_type != PCI_PCIE_TYPE)
        return status::not_implemented_for_device_type;
    uint32_t card_conf = 0;
    uint32_t status = _KDA_GET_CARD_CONF(device_type, handle, &card_conf);
    if (status != status::no_error)
        return status;
    // Both places are written, whatever the subsystem id, so either source used by
    // _KDA_GET_VERSION gets the new version. Here the words take the full bytes, without the
    // limits applied below.
    if (has_words_88_to_90(card_conf)) {
        status = write_word(device_type, handle, kWordMajor, EepromWord{0, major});
        if (status != status::no_error)
            return status;
        status = write_word(device_type, handle, kWordMinorThird, EepromWord{minor, third});
        if (status != status::no_error)
            return status;
    }
    // The old version bits have to go first, because the new ones are only OR-ed in; the bits
    // outside the mask are kept.
    card_conf &= ~kVersionMask;
    // Only one bit is available for third, so every value other than 0 is stored as 1.
    if (third != 0)
        card_conf |= kThirdBit;
    // Values that are too large are limited so that they cannot spill into neighbouring bits:
    // minor 20 becomes 15 and major 9 becomes 7.
    card_conf |= std::min<uint32_t>(minor, kMinorMax) << kMinorShift;
    card_conf |= std::min<uint32_t>(major, kMajorMax) << kMajorShift;
    return _KDA_SET_CARD_CONF(device_type, handle, card_conf);
}

uint32_t _KDA_GET_FIP_SPEED(uint32_t device_type, int64_t handle, uint32_t* speed)
{
    return read_line_setting(
        device_type, handle, speed,
        [](uint32_t card_conf) {
            // Starts as unknown, so a code that getFipSpeedFromCardConf does not set is reported
            // as unknown.
            uint32_t code = kSpeedUnknown;
            getFipSpeedFromCardConf(card_conf, &code);
            return code;
        },
        speed_from_word88);
}

uint32_t _KDA_GET_FIP_IMPEDANCE(uint32_t device_type, int64_t handle, uint32_t* impedance)
{
    return read_line_setting(
        device_type, handle, impedance,
        [](uint32_t card_conf) {
            uint32_t code = kImpedanceUnknown;
            getFipImpedanceFromCardConf(card_conf, &code);
            return code;
        },
        impedance_from_word88);
}

uint32_t _KDA_SET_FIP_SPEED(uint32_t device_type, int64_t handle, uint32_t speed)
{
    if (device_type != PCI_PCIE_TYPE && device_type != USB_TYPE)
        return status::not_implemented_for_device_type;
    // Speed and impedance share word 88, so the current impedance is fetched to be written back
    // with the new speed. For USB_TYPE it stays 0 and is not used, because word 88 is written only
    // on PCI boards.
    uint32_t impedance = 0;
    if (device_type == PCI_PCIE_TYPE) {
        const uint32_t status = _KDA_GET_FIP_IMPEDANCE(device_type, handle, &impedance);
        if (status != status::no_error)
            return status;
    }
    return write_line_setting(device_type, handle, speed, impedance,
                              [&](uint32_t& card_conf) { setFipSpeedToCardConf(speed, &card_conf); });
}

uint32_t _KDA_SET_FIP_IMPEDANCE(uint32_t device_type, int64_t handle, uint32_t impedance)
{
    if (device_type != PCI_PCIE_TYPE && device_type != USB_TYPE)
        return status::not_implemented_for_device_type;
    // Counterpart of _KDA_SET_FIP_SPEED: here the current speed is what must be preserved in word
    // 88. If it cannot be read, nothing is written.
    uint32_t speed = 0;
    if (device_type == PCI_PCIE_TYPE) {
        const uint32_t status = _KDA_GET_FIP_SPEED(device_type, handle, &speed);
        if (status != status::no_error)
            return status;
    }
    return write_line_setting(device_type, handle, speed, impedance,
                              [&](uint32_t& card_conf) { setFipImpedanceToCardConf(impedance, &card_conf); });
}

// ---- device record -------------------------------------------------------

uint32_t _KDA_GET_DEVICECONF(uint32_t device_type, int64_t handle, FIP_DEVICECONF* conf)
{
    // Defaults for fields that cannot be read. Each read below may fail by itself, and the
    // function still returns no_error with the rest filled in.
    uint8_t version[3] = {0, 0, 0};
    uint32_t speed = kSpeedUnknown;
    uint32_t impedance = kImpedanceUnknown;
    uint16_t subsystem = 0;

    uint32_t product = 0;
    // The product number has no default here: after a failed read the record keeps what the caller
    // had in it.
    if (_KDA_GET_PRODUCT_NUMBER(device_type, handle, &product) == status::no_error)
        conf->product_number = product;
    // A separate array is used because _KDA_GET_VERSION may have stored the major before it fails;
    // version is then still 0.0.0 and not half filled.
    uint8_t read_version[3] = {0, 0, 0};
    if (_KDA_GET_VERSION(device_type, handle, &read_version[0], &read_version[1], &read_version[2]) == status::no_error)
        std::memcpy(version, read_version, sizeof version);
    uint32_t value = 0;
    if (_KDA_GET_FIP_SPEED(device_type, handle, &value) == status::no_error)
        speed = value;
    // value may still hold the speed at this point, which does no harm because it is used only
    // when this read succeeds.
    if (_KDA_GET_FIP_IMPEDANCE(device_type, handle, &value) == status::no_error)
        impedance = value;
    uint16_t id = 0;
    if (_KDA_GET_SUBSYSTEM_ID(device_type, handle, &id) == status::no_error)
        subsystem = id;

    conf->device_type = device_type;
    conf->device_handle = static_cast<uint64_t>(handle);
    std::memcpy(conf->device_version, version, sizeof version);
    conf->fip_speed = speed;
    conf->fip_impedance = impedance;
    conf->subsystem_id = subsystem;
    return status::no_error;
}

uint32_t KDA_GET_DEVICECONF(uint32_t device_type, uint8_t device_index, FIP_DEVICECONF* conf)
{
    // When the board cannot be opened, conf is not touched at all.
    return on_device(device_type, device_index, [&](int64_t handle) {
        const uint32_t status = _KDA_GET_DEVICECONF(device_type, handle, conf);
        // Set here because the handle form is not given an index and leaves this field alone.
        conf->device_index = device_index;
        return status;
    });
}

// ---- FULLFIP, FIELDUAL ---------------------------------------------------

uint32_t _KDA_FULLFIP_RESET(uint32_t device_type, int64_t handle)
{
    return kda_plain<DCMD_KDA_FULLFIP_RESET>(device_type, handle);
}

uint32_t _KDA_FIELDUAL_GET_MEDIUM(uint32_t device_type, int64_t handle, uint8_t* status)
{
    // The parameter called status does not hide status::no_error inside the lambda, for the same
    // lookup reason as in read_word.
    return kda_command<DCMD_KDA_FIELDUAL_GET_MEDIUM>(device_type, handle, no_request, [&](uint8_t fieldual) {
        *status = fieldual;
        return status::no_error;
    });
}

// ---- interrupt and statistics --------------------------------------------

uint32_t _KDA_IRQ_WAIT_FOR(uint32_t device_type, int64_t handle, uint8_t* event, uint8_t* end_of_cycle)
{
    // Both flags come out of the same reply, so they belong together; on an error neither is
    // written.
    return kda_command<DCMD_KDA_IRQ_WAIT_FOR>(device_type, handle, no_request, [&](const KDA_IRQ_STATUS& flags) {
        *event = flags.event;
        *end_of_cycle = flags.end_of_cycle;
        return status::no_error;
    });
}

uint32_t _KDA_IRQ_RESUME(uint32_t device_type, int64_t handle)
{
    return kda_plain<DCMD_KDA_IRQ_RESUME>(device_type, handle);
}

uint32_t _KDA_IRQ_REARM(uint32_t device_type, int64_t handle)
{
    return kda_plain<DCMD_KDA_IRQ_REARM>(device_type, handle);
}

uint32_t _KDA_RESET_STATS(uint32_t device_type, int64_t handle)
{
    return kda_plain<DCMD_KDA_RESET_STATS>(device_type, handle);
}

uint32_t _KDA_GET_STATS(uint32_t device_type, int64_t handle, FIP_STATISTICS* stats)
{
    return kda_command<DCMD_KDA_GET_STATS>(device_type, handle, no_request, [&](const FIP_STATISTICS& reply) {
        // Copies the complete record, so stats must point to a whole FIP_STATISTICS.
        std::memcpy(stats, &reply, sizeof reply);
        return status::no_error;
    });
}

// ---- device-index forms --------------------------------------------------

uint32_t KDA_LIST_INTERNAL_REGISTERS(uint32_t t, uint16_t i, uint32_t* registers)
{
    // Each of these forms opens the board, runs the handle form and closes it again. For a longer
    // sequence it is cheaper to open once and call the handle forms directly.
    return on_device(t, i, [&](int64_t h) { return _KDA_LIST_INTERNAL_REGISTERS(t, h, registers); });
}
uint32_t KDA_RELOAD_INTERNAL_REGISTERS(uint32_t t, uint16_t i)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_RELOAD_INTERNAL_REGISTERS(t, h); });
}
uint32_t KDA_PLX_WRITE_REGISTER(uint32_t t, uint16_t i, uint32_t offset, uint32_t value)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_PLX_WRITE_REGISTER(t, h, offset, value); });
}
uint32_t KDA_PLX_READ_REGISTER(uint32_t t, uint16_t i, uint32_t offset, uint32_t* value)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_PLX_READ_REGISTER(t, h, offset, value); });
}
uint32_t KDA_CHECK_EEPROM(uint32_t t, uint16_t i, uint8_t* state)
{
    // Only PCI_PCIE_TYPE can be opened, so the branch of _KDA_CHECK_EEPROM for other types is not
    // reached from here.
    return on_device(t, i, [&](int64_t h) { return _KDA_CHECK_EEPROM(t, h, state); });
}
uint32_t KDA_READ_EEPROM(uint32_t t, uint16_t i, uint8_t address, uint8_t count, uint8_t* out)
{
    // The board is opened before the range is checked, so without a board a bad range is reported
    // as an open failure.
    return on_device(t, i, [&](int64_t h) { return _KDA_READ_EEPROM(t, h, address, count, out); });
}
uint32_t KDA_WRITE_EEPROM(uint32_t t, uint16_t i, uint8_t address, uint8_t count, const uint8_t* data)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_WRITE_EEPROM(t, h, address, count, data); });
}
uint32_t KDA_GET_RGB_LED(uint32_t t, uint16_t i, uint8_t* flags)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_GET_RGB_LED(t, h, flags); });
}
uint32_t KDA_SET_RGB_LED(uint32_t t, uint16_t i, uint8_t flags)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_SET_RGB_LED(t, h, flags); });
}
uint32_t KDA_GET_PRODUCT_NUMBER(uint32_t t, uint16_t i, uint32_t* number)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_GET_PRODUCT_NUMBER(t, h, number); });
}
uint32_t KDA_SET_PRODUCT_NUMBER(uint32_t t, uint16_t i, uint32_t number)
{
    // Opening filters the device type, so an unsupported type gives cannot_locally_open_driver
    // here, where the handle form gives not_implemented_for_device_type.
    return on_device(t, i, [&](int64_t h) { return _KDA_SET_PRODUCT_NUMBER(t, h, number); });
}
uint32_t KDA_GET_DEVICE_ID(uint32_t t, uint16_t i, uint16_t* id)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_GET_DEVICE_ID(t, h, id); });
}
uint32_t KDA_SET_DEVICE_ID(uint32_t t, uint16_t i, uint16_t id)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_SET_DEVICE_ID(t, h, id); });
}
uint32_t KDA_GET_SUBSYSTEM_ID(uint32_t t, uint16_t i, uint16_t* id)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_GET_SUBSYSTEM_ID(t, h, id); });
}
uint32_t KDA_SET_SUBSYSTEM_ID(uint32_t t, uint16_t i, uint16_t id)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_SET_SUBSYSTEM_ID(t, h, id); });
}
uint32_t KDA_GET_SUBSYSTEM_VENDOR_ID(uint32_t t, uint16_t i, uint16_t* id)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_GET_SUBSYSTEM_VENDOR_ID(t, h, id); });
}
uint32_t KDA_SET_SUBSYSTEM_VENDOR_ID(uint32_t t, uint16_t i, uint16_t id)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_SET_SUBSYSTEM_VENDOR_ID(t, h, id); });
}
uint32_t KDA_GET_REVISION_ID(uint32_t t, uint16_t i, uint16_t* id)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_GET_REVISION_ID(t, h, id); });
}
uint32_t KDA_SET_REVISION_ID(uint32_t t, uint16_t i, uint16_t id)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_SET_REVISION_ID(t, h, id); });
}
uint32_t KDA_GET_CARD_CONF(uint32_t t, uint16_t i, uint32_t* card_conf)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_GET_CARD_CONF(t, h, card_conf); });
}
uint32_t KDA_SET_CARD_CONF(uint32_t t, uint16_t i, uint32_t card_conf)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_SET_CARD_CONF(t, h, card_conf); });
}
uint32_t KDA_GET_VERSION(uint32_t t, uint16_t i, uint8_t* major, uint8_t* minor, uint8_t* third)
{
    // All the reads that make up a version run on the one descriptor opened here.
    return on_device(t, i, [&](int64_t h) { return _KDA_GET_VERSION(t, h, major, minor, third); });
}
uint32_t KDA_SET_VERSION(uint32_t t, uint16_t i, uint8_t major, uint8_t minor, uint8_t third)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_SET_VERSION(t, h, major, minor, third); });
}
uint32_t KDA_GET_FIP_SPEED(uint32_t t, uint16_t i, uint32_t* speed)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_GET_FIP_SPEED(t, h, speed); });
}
uint32_t KDA_SET_FIP_SPEED(uint32_t t, uint16_t i, uint32_t speed)
{
    // The reads and writes of this update share one descriptor, but they are still separate
    // commands, so a failure partway keeps what was already written.
    return on_device(t, i, [&](int64_t h) { return _KDA_SET_FIP_SPEED(t, h, speed); });
}
uint32_t KDA_GET_FIP_IMPEDANCE(uint32_t t, uint16_t i, uint32_t* impedance)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_GET_FIP_IMPEDANCE(t, h, impedance); });
}
uint32_t KDA_SET_FIP_IMPEDANCE(uint32_t t, uint16_t i, uint32_t impedance)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_SET_FIP_IMPEDANCE(t, h, impedance); });
}
uint32_t KDA_FULLFIP_RESET(uint32_t t, uint16_t i)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_FULLFIP_RESET(t, h); });
}
uint32_t KDA_FIELDUAL_GET_MEDIUM(uint32_t t, uint16_t i, uint8_t* status)
{
    return on_device(t, i, [&](int64_t h) { return _KDA_FIELDUAL_GET_MEDIUM(t, h, status); });
}

}  // extern "C"

uint32_t varnex::claim_board(uint32_t device_type, int64_t handle)
{
    // A write lock is exclusive between processes. If another process holds the board, the result
    // is driver_already_in_use and the call does not wait.
    return board_lock(device_type, handle, F_WRLCK);
}

uint32_t varnex::release_board(uint32_t device_type, int64_t handle)
{
    // Uses the same range as claim_board, so the entire lock is released. Under POSIX rules,
    // unlocking something that is not locked is not an error.
    return board_lock(device_type, handle, F_UNLCK);
}
