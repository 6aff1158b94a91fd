// FIPCODE command client: each FIP_ function is one devctl request on the
// handle's descriptor, judged by devctl, the handler's result and the
// status byte of the reply.
#include "FipCodeAccess.h"
#include "FipCodeAccessLookup.h"

#include <cstring>

#include <proto/fip_dcmd.h>

#include "Conversion.h"
#include "DevctlRequest.h"
#include "FipCodeDecode.h"
#include "FipCodeInstallDetail.h"
#include "KelDeviceAccess.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"

namespace {

using fip_proto::Reply;
using fip_proto::Request;
using varnex::devctl_frame::descriptor_of;
using varnex::devctl_frame::no_reply;
using varnex::devctl_frame::no_request;
using varnex::devctl_frame::send_command;
using varnex::devctl_frame::served_if;
using namespace varnex::fipcode;
using fipimage::kDescriptorWords;
using fipimage::kPageBytes;

// Highest page FIP_WRITE_PHY and FIP_READ_PHY accept: 0x3FFF passes, 0x4000 is refused before the
// handle is looked at.
constexpr uint16_t kMaxPage = 0x3FFF;
constexpr uint32_t kMaxWordAddress = 0xFFFFF;
constexpr uint16_t kMaxMode = 1;

constexpr uint16_t kCircuitStartKey = 0x0600;
constexpr uint8_t kAperUrgent = 0xC0;
constexpr uint8_t kAperNormal = 0xC1;
constexpr uint8_t kValidCircuitBit = 0x01;

// Self-test patterns and pass conditions.
constexpr FCA_FIFO_PATTERN kWriteFifoPattern = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
constexpr uint8_t kWriteFifoBusyBit = 0x08;
constexpr uint8_t kIrqBit = 0x20;
// The register test compares the two halves separately: the low byte 0xDC must come back in uflags
// and the high byte 0xBA in varstate.
constexpr uint16_t kRegisterKey = 0xBADC;
constexpr uint16_t kReadFifoWord = 0xABCD;
constexpr uint16_t kTestPage = 1;
constexpr uint16_t kTimerValue = 0xFFFE;
// Both bounds are inclusive and apply to the timer word after its bytes are exchanged: 1590 and
// 1610 pass, 1589 and 1611 fail.
constexpr uint16_t kTimerMin = 1590;
constexpr uint16_t kTimerMax = 1610;

constexpr uint32_t kEmptyDeviceType = 0;  // device record never opened

// The device type and descriptor of an open device record.
struct Target {
    // The defaults stand for no device: type 0 is kEmptyDeviceType and -1 is no descriptor.
    // check_handle replaces both together, and only when it returns no_error.
    uint32_t type = 0;
    int fd = -1;
};

// Step 1 of every command: a handle with an open device record.
uint32_t check_handle(VARNEX_SESSION* handle, Target& target)
{
    const uint64_t driver = getDeviceHandle(handle);
    const uint32_t type = getDeviceType(handle);
    // USB_TYPE itself passes here and is turned away later by served_if, so a USB board is
    // reported as not implemented for its type, while a closed or unknown device gives
    // data_thread_storage_error.
    if (driver == varnex::kNoDeviceHandle || type > USB_TYPE || type == kEmptyDeviceType)
        return status::data_thread_storage_error;
    target.type = type;
    target.fd = descriptor_of(driver);
    return status::no_error;
}

// The command's status from the chip's status byte: 0x60000000 + its error
// number when its error bit is set, else 0.
uint32_t chip_status(uint8_t status)
{
    // Without the error bit the number bits are ignored. With it, number 5 gives 0x60000005.
    return (status & fip_proto::kFcaStatusError) ? status::fipcode_error(status & fip_proto::kFcaStatusNumberMask)
                                                 : status::no_error;
}

// Common frame: handle, request record, device type, request, devctl,
// status byte, reply. fill returns the command's request record, take gets
// its reply record.
template <uint32_t Dcmd, typename Fill, typename Take>
uint32_t fip_command(VARNEX_SESSION* handle, Fill&& fill, Take&& take)
{
    // The verdicts come in a fixed order: handle, memory for the request record, device type,
    // devctl with the handler's result, chip status, then take. The first one that fails is
    // returned, so fill does not run for a refused device and take does not run after a failed
    // step.
    Target target;
    if (const uint32_t status = check_handle(handle, target); status != status::no_error)
        return status;
    return send_command<Dcmd>(
        target.fd, served_if(target.type != USB_TYPE), fill, [&](const Reply<Dcmd>& reply) -> uint32_t {
            // The chip's status is judged before take sees the reply. Outputs that a command
            // writes in its take therefore keep their old contents when the chip reports an error.
            if (const uint32_t status = chip_status(fip_proto::status_of(reply)); status != status::no_error)
                return status;
            return take(reply);
        });
}

template <uint32_t Dcmd> uint32_t fip_plain(VARNEX_SESSION* handle)
{
    return fip_command<Dcmd>(handle, no_request, no_reply);
}

// For commands whose whole request is one 16-bit word and whose reply matters only for its status
// byte. The lambda's declared return type makes the word the request record of the command.
template <uint32_t Dcmd> uint32_t fip_word(VARNEX_SESSION* handle, uint16_t value)
{
    return fip_command<Dcmd>(
        handle, [&]() -> Request<Dcmd> { return value; }, no_reply);
}

// Self-test frame: any failure is a failed test.
template <uint32_t Dcmd, typename Fill, typename Pass>
uint8_t fip_self_test(VARNEX_SESSION* handle, Fill&& fill, Pass&& pass)
{
    // Unlike fip_command, this does not pass the reply through chip_status: pass gets the reply as
    // it came and is the sole judge of it. The result is 1 or 0, so a caller cannot tell a bad
    // handle or a failed devctl from a chip that failed the test.
    Target target;
    if (check_handle(handle, target) != status::no_error)
        return 0;
    // Starts as false because the lambda that sets it runs only once the driver has answered.
    bool passed = false;
    const uint32_t status =
        send_command<Dcmd>(target.fd, served_if(target.type != USB_TYPE), fill, [&](const Reply<Dcmd>& reply) {
            passed = pass(reply);
            // A failed pass condition is still no_error for send_command; the verdict travels in
            // passed, which is why the return below needs both.
            return status::no_error;
        });
    return status == status::no_error && passed ? 1 : 0;
}

// The promptness and refreshment settings of the configured variable whose
// descriptor the key names; none for a key without one.
VarTraits traits_of_key(VARNEX_SESSION* handle, uint16_t key)
{
    VarTraits traits;
    if (const FIP_USERVAR* var = varnex::fip_variable_of_key(handle, key)) {
        traits.promptitude_type = var->promptitude_type;
        traits.refreshment_type = var->refreshment_type;
    }
    return traits;
}

// Shared by FIP_READ_VAR and FIP_READ_VAR_SVF, which differ in the command code alone. Both flags
// are cleared before anything can fail, so after an error they read 0 and never a value from an
// earlier call. The three output pointers must not be null.
template <uint32_t Dcmd>
uint32_t read_var(VARNEX_SESSION* handle, uint16_t key, FIP_VARVALUE* out, uint8_t* promptness, uint8_t* refreshment)
{
    *promptness = 0;
    *refreshment = 0;
    return fip_command<Dcmd>(
        handle, [&]() -> Request<Dcmd> { return key; },
        [&](const FCA_VAR_READ& reply) {
            // The decoder fills a local record, and the caller's flags are set from it only on
            // no_error. This keeps them at 0 when the decoder refuses the reply.
            ReadFlags flags;
            const uint32_t status = decode_var_read(reply, traits_of_key(handle, key), *out, flags);
            if (status == status::no_error) {
                *promptness = flags.promptness;
                *refreshment = flags.refreshment;
            }
            return status;
        });
}

// Writes page 1 for the FIFO-read and timer self-tests.
bool write_test_page(VARNEX_SESSION* handle, uint16_t first_word)
{
    // The word is copied in the host's byte order into the first two bytes; the rest of the page
    // is zero. The page's earlier contents are overwritten and not put back.
    uint8_t page[sizeof(FCA_PHY_PAGE::data)] = {};
    std::memcpy(page, &first_word, sizeof first_word);
    return FIP_WRITE_PHY(handle, kTestPage, page) == status::no_error;
}

}  // namespace

extern "C" {

// ---- circuit and self-tests -----------------------------------------------

uint32_t FIP_START_CIRCUIT(VARNEX_SESSION* handle)
{
    return fip_word<DCMD_FIP_START_CIRCUIT>(handle, kCircuitStartKey);
}

uint8_t FIP_TEST_W_FIFO(VARNEX_SESSION* handle)
{
    // Passes when the busy bit is clear: a ustate of 0xF7 passes, 0x08 fails.
    return fip_self_test<DCMD_FIP_TEST_W_FIFO>(
        handle, [] { return kWriteFifoPattern; }, [](uint8_t ustate) { return (ustate & kWriteFifoBusyBit) == 0; });
}

uint8_t FIP_TEST_R_FIFO(VARNEX_SESSION* handle)
{
    Target target;
    if (check_handle(handle, target) != status::no_error)
        return 0;
    // The word must be on the test page before the command goes out, as the test compares what the
    // driver reads back with it. A failed write ends the test as failed without sending the
    // command.
    if (!write_test_page(handle, kReadFifoWord))
        return 0;
    return fip_self_test<DCMD_FIP_TEST_R_FIFO>(handle, no_request, [](uint16_t word) { return word == kReadFifoWord; });
}

uint8_t FIP_TEST_IRQ(VARNEX_SESSION* handle)
{
    // The condition is the reverse of the write-FIFO test: here the bit must be set, so 0x20
    // passes and 0x00 fails.
    return fip_self_test<DCMD_FIP_TEST_IRQ>(handle, no_request, [](uint8_t ustate) { return (ustate & kIrqBit) != 0; });
}

uint8_t FIP_TEST_REGISTERS(VARNEX_SESSION* handle)
{
    return fip_self_test<DCMD_FIP_TEST_REGISTERS>(
        handle, [] { return kRegisterKey; },
        [](const FCA_REGISTERS_ECHO& echo) {
            return echo.uflags == (kRegisterKey & 0xFF) && echo.varstate == (kRegisterKey >> 8);
        });
}

uint8_t FIP_TEST_TIMERS(VARNEX_SESSION* handle)
{
    Target target;
    if (check_handle(handle, target) != status::no_error)
        return 0;
    // The whole test page is zeroed before the timer command is sent; if that write fails, the
    // test fails too.
    if (!write_test_page(handle, 0))
        return 0;
    return fip_self_test<DCMD_FIP_TEST_TIMERS>(
        handle, [] { return kTimerValue; },
        [](uint16_t word) {
            // The swap works on the lambda's own copy of the word and must come before the range
            // check. A reply read as 0x4006 becomes 0x0640, which is 1600 and passes; unswapped it
            // would be 16390 and fail.
            Swap16(&word);
            return word >= kTimerMin && word <= kTimerMax;
        });
}

uint32_t FIP_VALID_CIRCUIT(VARNEX_SESSION* handle)
{
    // Two conditions must hold: fip_command has already returned any chip error, and bit 0 of
    // uflags must then be set. A clear bit gives software_not_operational although the command
    // itself went through.
    return fip_command<DCMD_FIP_VALID_CIRCUIT>(handle, no_request, [](const FCA_CIRCUIT_STATE& state) {
        return (state.uflags & kValidCircuitBit) ? status::no_error : status::software_not_operational;
    });
}

// ---- medium ---------------------------------------------------------------

uint32_t FIP_GET_MEDIUM(VARNEX_SESSION* handle, FIP_MEDIUM* out)
{
    // Fetched first but judged only after the handle, so a handle without an open device is
    // reported as such even when it has no configuration either.
    FIPCODE_CONF* conf = getFipCodeConf(handle);
    Target target;
    if (const uint32_t status = check_handle(handle, target); status != status::no_error)
        return status;
    if (conf == nullptr)
        return status::no_memory_for_fipcodeconf;
    // Holds the answer beyond send_command, whose data area ends with the call. fip_command is not
    // used here because the missing network configuration has to be reported ahead of the chip's
    // status.
    FCA_MEDIUM reply{};
    const auto take = [&](const FCA_MEDIUM& answer) -> uint32_t {
        // Nothing installed: the chip has been read, the output stays as it was.
        if (conf->network_conf == nullptr)
            return status::no_memory_for_fipcodeconf;
        reply = answer;
        return chip_status(answer.status);
    };
    const uint32_t read =
        send_command<DCMD_FIP_GET_MEDIUM>(target.fd, served_if(target.type != USB_TYPE), no_request, take);
    if (read != status::no_error)
        return read;
    // Cannot be null here: take returns no_error only after it has found network_conf set.
    const uint16_t* network = conf->network_conf;

    FIP_MEDIUM medium;
    std::memcpy(&medium, reply.words, sizeof medium);
    // The chip's words arrive with their bytes exchanged, so every 16-bit word of the record is
    // turned round before the caller gets it.
    LsbMsbToMsbLsb(sizeof medium / sizeof(uint16_t), &medium);
    std::memcpy(out, &medium, sizeof medium);
    // The output has already been filled at this point. With a non-zero redundancy field that is
    // the final result; with zero, FIELDUAL_Status is still to be replaced by a separate read.
    if (network[fipimage::FIP_Redundancy] != 0)
        return status::no_error;

    uint8_t fieldual = 0;
    const uint32_t status =
        _KDA_FIELDUAL_GET_MEDIUM(target.type, static_cast<int64_t>(getDeviceHandle(handle)), &fieldual);
    // When the FIELDUAL read fails, the caller gets its error, but the output already holds the
    // medium record from the chip.
    if (status != status::no_error)
        return status;
    medium.FIELDUAL_Status = fieldual;
    std::memcpy(out, &medium, sizeof medium);
    return status::no_error;
}

uint32_t FIP_VALID_MEDIUM(VARNEX_SESSION* handle, uint8_t via_fipcode, uint16_t command)
{
    Target target;
    if (const uint32_t status = check_handle(handle, target); status != status::no_error)
        return status;
    // The network configuration is checked before the device type, so a USB handle without one
    // gets no_memory rather than the device-type refusal. Both checks run before anything is sent.
    const auto admit = [&]() -> uint32_t {
        if (getNetworkConf(handle) == nullptr)
            return status::no_memory;
        // served_if builds the admission and the trailing parentheses call it at once, as admit
        // has to return a status, not a callable.
        return served_if(target.type != USB_TYPE)();
    };
    const auto fill = [&] { return command; };
    // chip_status serves directly as the take, since the reply of this command is the status byte
    // alone. Any via_fipcode value other than kMediumViaFipcode chooses the FIELDUAL command
    // below.
    if (via_fipcode == varnex::kMediumViaFipcode)
        return send_command<DCMD_FIP_VALID_MEDIUM>(target.fd, admit, fill, chip_status);
    // The FIELDUAL status byte of the reply is not looked at.
    return send_command<DCMD_KDA_FIELDUAL_VALID_MEDIUM>(target.fd, admit, fill, no_reply);
}

uint32_t FIP_NOISE_MANAGEMENT(VARNEX_SESSION* handle, uint8_t on)
{
    // Any non-zero argument is sent as 1, so 0xFF and 1 are the same request.
    return fip_word<DCMD_FIP_NOISE_MANAGEMENT>(handle, on != 0 ? 1 : 0);
}

// ---- memory ---------------------------------------------------------------

uint32_t FIP_WRITE_PHY(VARNEX_SESSION* handle, uint16_t page, const uint8_t data[kPageBytes])
{
    if (page > kMaxPage)
        return status::invalid_page_number;
    return fip_command<DCMD_FIP_WRITE_PHY>(
        handle,
        [&] {
            FCA_PHY_PAGE request{};
            request.page = page;
            // The length is that of the record's array. The bound in the parameter list is not
            // enforced, as the parameter is a plain pointer, so the caller must supply a full
            // page.
            std::memcpy(request.data, data, sizeof request.data);
            return request;
        },
        no_reply);
}

uint32_t FIP_READ_PHY(VARNEX_SESSION* handle, uint16_t page, uint8_t out[kPageBytes])
{
    if (page > kMaxPage)
        return status::invalid_page_number;
    return fip_command<DCMD_FIP_READ_PHY>(
        handle,
        [&] {
            FCA_PHY_PAGE request{};
            request.page = page;
            return request;
        },
        [&](const FCA_PHY_READ& reply) {
            std::memcpy(out, reply.data, sizeof reply.data);
            return status::no_error;
        });
}

uint32_t FIP_WRITE_WORD(VARNEX_SESSION* handle, uint32_t address, uint16_t value)
{
    // The limit is inclusive: 0xFFFFF passes and 0x100000 is refused. It is tested before the
    // handle, so a bad address is reported even on a closed device.
    if (address > kMaxWordAddress)
        return status::invalid_address;
    return fip_command<DCMD_FIP_WRITE_WORD>(
        handle,
        [&] {
            // The value goes out as the caller passed it, and FIP_READ_WORD returns it as it
            // arrives; neither exchanges bytes.
            return FCA_WORD_ACCESS{address, value};
        },
        no_reply);
}

uint32_t FIP_READ_WORD(VARNEX_SESSION* handle, uint32_t address, uint16_t* value)
{
    if (address > kMaxWordAddress)
        return status::invalid_address;
    return fip_command<DCMD_FIP_READ_WORD>(
        handle, [&] { return address; },
        [&](const FCA_WORD_READ& reply) {
            *value = reply.value;
            return status::no_error;
        });
}

uint32_t FIP_WRITE_DESC(VARNEX_SESSION* handle, uint32_t address, const uint16_t words[kDescriptorWords])
{
    if (address > kMaxWordAddress)
        return status::invalid_address;
    return fip_command<DCMD_FIP_WRITE_DESC>(
        handle,
        [&] {
            FCA_DESC_WRITE request{};
            request.address = address;
            // The descriptor words are copied unchanged, so they must already be in the byte order
            // the chip expects.
            std::memcpy(request.words, words, sizeof request.words);
            return request;
        },
        no_reply);
}

// ---- variables ------------------------------------------------------------

uint32_t FIP_WRITE_VAR(VARNEX_SESSION* handle, uint16_t key, const uint8_t value[fip_proto::kVarValueBytes])
{
    return fip_command<DCMD_FIP_WRITE_VAR>(
        handle,
        [&] {
            FCA_VAR_WRITE request{};
            request.key = key;
            // Copies kVarValueBytes whatever the length of the variable behind the key, so the
            // caller's buffer must have the full size even for a short value.
            std::memcpy(request.data, value, sizeof request.data);
            return request;
        },
        no_reply);
}

uint32_t FIP_READ_VAR(VARNEX_SESSION* handle, uint16_t key, FIP_VARVALUE* out, uint8_t* promptness,
                      uint8_t* refreshment)
{
    return read_var<DCMD_FIP_READ_VAR>(handle, key, out, promptness, refreshment);
}

uint32_t FIP_READ_VAR_SVF(VARNEX_SESSION* handle, uint16_t key, FIP_VARVALUE* out, uint8_t* promptness,
                          uint8_t* refreshment)
{
    return read_var<DCMD_FIP_READ_VAR_SVF>(handle, key, out, promptness, refreshment);
}

uint32_t FIP_READ_VAR_TIME(VARNEX_SESSION* handle, uint16_t key, FIP_VARVALUE_TIME* out, uint32_t* stamp,
                           uint32_t* frame_time, uint32_t* slot_time, uint32_t* total, uint8_t* promptness,
                           uint8_t* refreshment)
{
    *promptness = 0;
    *refreshment = 0;
    return fip_command<DCMD_FIP_READ_VAR_TIME>(
        handle, [&] { return key; },
        [&](const FCA_VAR_TIME_READ& reply) {
            // The slot time and speed come from the handle, not from the reply; the decoder needs
            // them along with the reply to work out the times.
            StationTiming timing;
            timing.t_slot = getTSlot(handle);
            timing.speed = getSpeed(handle);
            TimeResult time;
            ReadFlags flags;
            // The times and flags are collected in locals and handed out together after success.
            // On an error the four time outputs keep their old values and the two flags stay at
            // the 0 set above.
            const uint32_t status = decode_var_time_read(reply, traits_of_key(handle, key), timing, *out, time, flags);
            if (status != status::no_error)
                return status;
            *stamp = time.stamp;
            *slot_time = time.slot_time;
            *frame_time = time.frame_time;
            *total = time.total;
            *promptness = flags.promptness;
            *refreshment = flags.refreshment;
            return status::no_error;
        });
}

uint32_t FIP_READ_LSTPRESENT(VARNEX_SESSION* handle, uint8_t* out)
{
    return fip_command<DCMD_FIP_READ_LSTPRESENT>(handle, no_request, [&](const FCA_PRESENT_LIST& reply) {
        // A null output is allowed: the command is still sent and its status returned, but the
        // list is dropped.
        if (out != nullptr)
            std::memcpy(out, reply.list, sizeof reply.list);
        return status::no_error;
    });
}

// ---- aperiodic requests and events -----------------------------------------

uint32_t FIP_SEND_APER(VARNEX_SESSION* handle, uint16_t key, uint8_t priority)
{
    return fip_command<DCMD_FIP_SEND_APER>(
        handle,
        [&] {
            // Only a priority of exactly 1 is urgent; 0, 2 or any other value is sent as normal.
            return FCA_APER_REQUEST{key, priority == 1 ? kAperUrgent : kAperNormal};
        },
        no_reply);
}

uint32_t FIP_PURGE_APER(VARNEX_SESSION* handle, uint8_t selector)
{
    return fip_command<DCMD_FIP_PURGE_APER>(
        handle, [&] { return selector; }, no_reply);
}

uint32_t FIP_READ_EVT(VARNEX_SESSION* handle, uint16_t* code, uint16_t* parameter)
{
    return fip_command<DCMD_FIP_READ_EVT>(handle, no_request, [&](const FCA_EVENT& event) {
        *code = fip_proto::be16(event.code);
        *parameter = fip_proto::be16(event.parameter);
        return status::no_error;
    });
}

uint32_t FIP_ACQ_EOC(VARNEX_SESSION* handle, uint16_t mode)
{
    // Modes 0 and 1 pass; 2 and above are refused before the handle is checked.
    if (mode > kMaxMode)
        return status::invalid_ack_eoc;
    return fip_word<DCMD_FIP_ACQ_EOC>(handle, mode);
}

// ---- messages -------------------------------------------------------------

uint32_t FIP_WRITE_MSG(VARNEX_SESSION* handle, uint16_t channel, const FIP_MESSAGE* message, uint8_t* answer)
{
    if (channel > fipimage::kMaxChannel)
        return status::invalid_channel_number;
    return fip_command<DCMD_FIP_WRITE_MSG>(
        handle,
        [&] {
            FCA_MSG_WRITE request{};
            request.channel = channel;
            // A null message is accepted: the request then carries the channel and an all-zero
            // message.
            if (message != nullptr)
                std::memcpy(&request.message, message, sizeof request.message);
            return request;
        },
        [&](FCA_STATUS status) {
            *answer = status;
            // The answer byte is set only after fip_command has found no chip error in that same
            // byte. After an error the caller's answer is unchanged and the error number is in the
            // return value.
            return status::no_error;
        });
}

uint32_t FIP_READ_MSG(VARNEX_SESSION* handle, FIP_MESSAGE* out)
{
    return fip_command<DCMD_FIP_READ_MSG>(handle, no_request, [&](const FCA_MSG_READ& reply) {
        // Without an output the message is still requested from the driver, but the reply is not
        // decoded.
        if (out != nullptr)
            decode_message(reply, *out);
        return status::no_error;
    });
}

uint32_t FIP_PURGE_MSG(VARNEX_SESSION* handle, uint16_t channel, uint16_t* words, uint8_t* data)
{
    if (channel > fipimage::kMaxChannel)
        return status::invalid_channel_number;
    // The status of decode_purge becomes the command's result. words is dereferenced here and must
    // not be null, while data is handed on as a pointer.
    return fip_command<DCMD_FIP_PURGE_MSG>(
        handle, [&] { return channel; }, [&](const FCA_MSG_PURGE& reply) { return decode_purge(reply, *words, data); });
}

// ---- bus arbitrator -------------------------------------------------------

uint32_t FIP_START_BA(VARNEX_SESSION* handle, uint16_t address)
{
    // The address is sent without a range check of its own, unlike those of the word and
    // descriptor commands; a refusal can come only from the driver or the chip.
    return fip_word<DCMD_FIP_START_BA>(handle, address);
}

uint32_t FIP_STOP_BA(VARNEX_SESSION* handle)
{
    return fip_plain<DCMD_FIP_STOP_BA>(handle);
}

uint32_t FIP_CONTINUE_BA(VARNEX_SESSION* handle, uint16_t value)
{
    return fip_word<DCMD_FIP_CONTINUE_BA>(handle, value);
}

uint32_t FIP_CHANGE_MACROCYCLE(VARNEX_SESSION* handle, uint16_t address)
{
    return fip_word<DCMD_FIP_CHANGE_MACROCYCLE>(handle, address);
}

uint32_t FIP_SYNCHRO_BA(VARNEX_SESSION* handle)
{
    return fip_plain<DCMD_FIP_SYNCHRO_BA>(handle);
}

uint32_t FIP_CHANGE_PARAM_BA(VARNEX_SESSION* handle, const uint8_t parameters[10])
{
    return fip_command<DCMD_FIP_CHANGE_PARAM_BA>(
        handle,
        [&] {
            FCA_BA_PARAM request;
            // Copies as many bytes as the record's param array holds, so the caller must pass the
            // complete parameter block, already laid out as the chip takes it.
            std::memcpy(request.param, parameters, sizeof request.param);
            return request;
        },
        no_reply);
}

}  // extern "C"
