// Public interface: periodic variables, aperiodic requests, variable events
// and the list of present stations.
#include <algorithm>
#include <cstring>

#include <proto/fip_dcmd.h>

#include "Conversion.h"
#include "FipCodeAccess.h"
#include "FipCodeAccessLookup.h"
#include "FipCodeInstallDetail.h"
#include "VarnexHandleState.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"
#include "VarnexVariables.h"
#include "varnex.h"

namespace {

using varnex::handle_state;
using varnex::HandleState;

using varnex::kVarConsumed;
using varnex::kVarProduced;

// The event definition that raises no event.
constexpr uint16_t kNoEvent = 0x0000;

// Copies a value into the variable's image, bounded to what a value can hold.
void update_image(VARNEX_SESSION* session, uint16_t identifier, const uint8_t* value)
{
    // A variable without a record, configuration or image buffer is skipped silently: the transfer
    // has already succeeded by then, and the callers still return 0.
    FIP_VAR_CTX* ctx = varnex_get_var_ctx_ptr_by_id(session, identifier);
    if (!ctx || !ctx->config || !ctx->value)
        return;
    // The configured length decides how much is copied, and a length above kVarValueBytes is cut
    // to it, so the copy never reads past that many bytes of the value. With a length of 2, only
    // the first two bytes of the image change.
    std::memcpy(ctx->value, value, std::min<size_t>(ctx->config->length, fip_proto::kVarValueBytes));
}

bool valid_event_definition(uint16_t value)
{
    switch (value) {
    case kNoEvent:
    case SEND_VAR_T:
    case SEND_VAR_P:
    case RECEIVE_VAR_T:
    case RECEIVE_VAR_P:
        return true;
    default:
        return false;
    }
}

// Copies a value into the variable's image under the handle's image lock.
void update_image_locked(HandleState& state, VARNEX_SESSION* session, uint16_t identifier, const uint8_t* value)
{
    // The lock covers the copy alone, not the device transfer before it. It is a plain std::mutex,
    // so a thread that already holds it must call update_image directly; locking it again would
    // hang.
    std::lock_guard<std::mutex> lock(state.images);
    update_image(session, identifier, value);
}

// Key look-up and the variable write, without the image copy.
uint32_t send_var(VARNEX_SESSION* session, uint16_t identifier, const uint8_t* value)
{
    uint16_t key = 0;
    const uint32_t status = GET_ACCESSKEY(session, identifier, kVarProduced, &key);
    if (status != 0)
        return status;
    // Reached only with a key found for the produced direction; a failed look-up returns its own
    // status and nothing is sent.
    return FIP_WRITE_VAR(session, key, value);
}

// The value and output pointers of the variable functions are all required.
template <typename... Pointers> bool all_given(const Pointers*... pointers)
{
    return (... && (pointers != nullptr));
}

// The by-key forms leave the handle to the command: a null one is refused
// as the command refuses it, before a missing pointer.
uint32_t check_by_key(const VARNEX_SESSION* session, bool given)
{
    if (!session)
        return status::data_thread_storage_error;
    return given ? 0 : status::null_pointer_assignment;
}

// Shared path of the reads by identifier; the callback supplies the command that differs. data
// points into the caller's output, which the callback fills, so it must be copied only after the
// read. It is null only when the output pointer is null, and then given is false and the function
// has returned before using it.
template <typename Read>
uint32_t read_by_id(VARNEX_SESSION* session, uint16_t identifier, bool given, const uint8_t* data, Read read)
{
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    if (!given)
        return status::null_pointer_assignment;
    // Obtained before the device is read, so that a lack of memory is reported before the caller's
    // outputs are touched.
    const std::shared_ptr<HandleState> state = handle_state(session);
    if (!state)
        return status::no_memory;
    uint16_t key = 0;
    uint32_t status = GET_ACCESSKEY(session, identifier, kVarConsumed, &key);
    if (status != 0)
        return status;
    status = read(key);
    // A non-zero status, non_significant_variable included, leaves the image with its earlier
    // value. The OPC UA readVar depends on this: it serves the image after a failed read.
    if (status != 0)
        return status;
    update_image_locked(*state, session, identifier, data);
    return 0;
}

}  // namespace

extern "C" {

uint32_t varnex_write_var_by_id(VARNEX_SESSION* session, uint16_t identifier, const uint8_t* value)
{
    // Lives until the function returns, so it spans the key look-up, the transfer and the image
    // copy.
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    if (!value)
        return status::null_pointer_assignment;
    // Taken before the send: a failure here means that the value has not gone out.
    const std::shared_ptr<HandleState> state = handle_state(session);
    if (!state)
        return status::no_memory;
    const uint32_t status = send_var(session, identifier, value);
    if (status != 0)
        return status;
    update_image_locked(*state, session, identifier, value);
    return 0;
}

// Leaves the variable's image as it was, unlike the write by identifier. A later tag write on the
// same variable starts from that image, not from the value sent here.
uint32_t varnex_write_var_by_key(VARNEX_SESSION* session, uint16_t key, const uint8_t* value)
{
    const varnex::HandleCall entry(session);
    const uint32_t status = check_by_key(session, value != nullptr);
    return status != 0 ? status : FIP_WRITE_VAR(session, key, value);
}

uint32_t varnex_read_var_by_id(VARNEX_SESSION* session, uint16_t identifier, FIP_VARVALUE* out, uint8_t* promptness,
                               uint8_t* refreshment)
{
    const varnex::HandleCall entry(session);
    return read_by_id(session, identifier, all_given(out, promptness, refreshment), out ? out->data : nullptr,
                      [&](uint16_t key) { return FIP_READ_VAR(session, key, out, promptness, refreshment); });
}

// The value goes to the caller only; the image keeps what it held.
uint32_t varnex_read_var_by_key(VARNEX_SESSION* session, uint16_t key, FIP_VARVALUE* out, uint8_t* promptness,
                                uint8_t* refreshment)
{
    const varnex::HandleCall entry(session);
    const uint32_t status = check_by_key(session, all_given(out, promptness, refreshment));
    return status != 0 ? status : FIP_READ_VAR(session, key, out, promptness, refreshment);
}

uint32_t varnex_read_var_svf_by_id(VARNEX_SESSION* session, uint16_t identifier, FIP_VARVALUE* out, uint8_t* promptness,
                                   uint8_t* refreshment)
{
    const varnex::HandleCall entry(session);
    return read_by_id(session, identifier, all_given(out, promptness, refreshment), out ? out->data : nullptr,
                      [&](uint16_t key) { return FIP_READ_VAR_SVF(session, key, out, promptness, refreshment); });
}

uint32_t varnex_read_var_time_by_id(VARNEX_SESSION* session, uint16_t identifier, FIP_VARVALUE_TIME* out,
                                    uint32_t* stamp, uint32_t* frame_time, uint32_t* slot_time, uint32_t* total,
                                    uint8_t* promptness, uint8_t* refreshment)
{
    const varnex::HandleCall entry(session);
    // All seven outputs are required, even those the caller has no use for.
    const bool given = all_given(out, stamp, frame_time, slot_time, total, promptness, refreshment);
    return read_by_id(session, identifier, given, out ? out->data : nullptr, [&](uint16_t key) {
        return FIP_READ_VAR_TIME(session, key, out, stamp, frame_time, slot_time, total, promptness, refreshment);
    });
}

// Carries no value and leaves the image alone; the identifier is looked up as a produced variable.
uint32_t varnex_send_aper_by_id(VARNEX_SESSION* session, uint16_t identifier, uint8_t priority)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    uint16_t key = 0;
    const uint32_t status = GET_ACCESSKEY(session, identifier, kVarProduced, &key);
    if (status != 0)
        return status;
    return FIP_SEND_APER(session, key, priority);
}

uint32_t varnex_def_var_event_by_id(VARNEX_SESSION* session, uint16_t identifier, uint16_t value)
{
    const varnex::HandleCall entry(session);
    // Tested first, so a bad definition is reported as such whatever the state of the handle.
    if (!valid_event_definition(value))
        return status::invalid_event_definition;
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    const uint16_t* nc = getNetworkConf(session);
    if (!nc)
        return status::no_memory_for_fipcodeconf;
    // The two receive events look the key up as consumed; the send events and kNoEvent look it up
    // as produced.
    const uint8_t direction = (value == RECEIVE_VAR_T || value == RECEIVE_VAR_P) ? kVarConsumed : kVarProduced;
    uint16_t key = 0;
    const uint32_t status = GET_ACCESSKEY(session, identifier, direction, &key);
    if (status != 0)
        return status;
    // Counted in words: the start of the base page, then one descriptor per key, then the event
    // word inside the descriptor. Key 3 therefore lies three times kDescriptorWords beyond key 0.
    const uint32_t address = uint32_t(nc[fipimage::FIP_Base_1]) * fipimage::kKPageWords +
        fipimage::kDescriptorWords * key + fipimage::kVdConfigEvt;
    uint16_t word = value;
    Swap16(reinterpret_cast<uint8_t*>(&word));
    return FIP_WRITE_WORD(session, address, word);
}

uint32_t varnex_read_lstpresent(VARNEX_SESSION* session, uint8_t* out)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    const uint16_t* nc = getNetworkConf(session);
    if (!nc)
        return status::no_memory_for_fipcodeconf;
    // Returns success without writing to out, so a caller that must tell this case apart has to
    // fill out beforehand.
    if (nc[fipimage::FIP_Redundancy] == 0)
        return 0;
    return FIP_READ_LSTPRESENT(session, out);
}

uint32_t varnex_purge_aper(VARNEX_SESSION* session, uint8_t selector)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    return FIP_PURGE_APER(session, selector);
}

}  // extern "C"

// Takes no lock, since write_tag calls it with the images lock held from reading the image to this
// update. The value is not tested for null; write_tag passes its own frame.
uint32_t varnex::write_var_by_id_locked(VARNEX_SESSION* session, uint16_t identifier, const uint8_t* value)
{
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    const uint32_t status = send_var(session, identifier, value);
    if (status != 0)
        return status;
    // Done only after a successful send, so the next tag write builds on what was sent. With an
    // image byte of 0x01, a tag setting bit 3 sends 0x09; once that is stored, a tag setting bit 1
    // sends 0x0B. Had the first send failed, the second would send 0x03.
    update_image(session, identifier, value);
    return 0;
}
