// Public interface: messages, the message cache and events.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <proto/fip_dcmd.h>

#include "FipCodeAccess.h"
#include "VarnexFileTransfer.h"
#include "VarnexHandleState.h"
#include "VarnexMemMng.h"
#include "VarnexMessages.h"
#include "VarnexStatus.h"
#include "varnex.h"

namespace {

using varnex::kMessageAddressBytes;
using varnex::kMessageDataBytes;
using varnex::kMsgTypeFileTransfer;
using fip_proto::be16;
using varnex::kMsgTypeSend;

// Sends, purges and reads messages and events for a handle, and keeps the last data of each
// configured message in its context. The entry points open a HandleCall, check the records and
// pointers, then call the FIP_ layer. After a successful write or read, the four address values in
// the frame select the context whose cache is updated. Reads also drive file transfers: a message
// can advance a reception, and an event read runs the emission step and the reception timeout
// scan.
const uint8_t* bytes_of(const FIP_MESSAGE& message)
{
    return reinterpret_cast<const uint8_t*>(&message);
}

// The context of the configured message with the frame's four address values.
FIP_MSG_CTX* context_of(VARNEX_SESSION* session, const FIP_MESSAGE& message)
{
    const uint8_t* b = bytes_of(message);
    // The second address word starts at odd offset 7, so the values are taken from the bytes: 4
    // and 5, 6, 7 and 8, then 9.
    return varnex_get_msg_ctx_ptr_by_header(session, be16(b + 4), b[6], be16(b + 7), b[9]);
}

// The gateway's message nodes read the cache from their own thread: it
// changes under the handle's image lock. A handle whose state cannot be had
// keeps its cache as it was.
void cache(VARNEX_SESSION* session, FIP_MSG_CTX* ctx, const FIP_MESSAGE& message, size_t length)
{
    if (!ctx->data)
        return;
    const std::shared_ptr<varnex::HandleState> state = varnex::handle_state(session);
    if (!state)
        return;
    const std::lock_guard<std::mutex> lock(state->images);
    // Clamping comes before the narrowing and the copy: with room for 256 bytes, a length of 300
    // stores 256 in both.
    const size_t n = std::min(length, kMessageDataBytes);
    ctx->length = static_cast<uint16_t>(n);
    std::memcpy(ctx->data, message.data, n);
}

// True for a configured message with file state whose type has the file transfer bit set and the
// send bit clear.
bool runs_reception(const FIP_MSG_CTX* ctx)
{
    const FIP_USERMSG* config = ctx->config;
    return config && ctx->file && (config->type & kMsgTypeFileTransfer) && !(config->type & kMsgTypeSend);
}

}  // namespace

namespace varnex {

bool copy_message_cache(const VARNEX_SESSION* session, const FIP_MSG_CTX& ctx, std::vector<uint8_t>& data)
{
    const std::shared_ptr<HandleState> state = handle_state(session);
    if (!state)
        return false;
    const std::lock_guard<std::mutex> lock(state->images);
    // A context without a buffer gives n = 0, so assign gets an empty range and the caller an
    // empty vector with true. On false, data is left as it was.
    const size_t n = ctx.data ? std::min<size_t>(ctx.length, kMessageDataBytes) : 0;
    data.assign(ctx.data, ctx.data + n);
    return true;
}

}  // namespace varnex

extern "C" {

uint32_t varnex_write_msg(VARNEX_SESSION* session, uint16_t channel, const FIP_MESSAGE* message)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    if (!message)
        return status::null_pointer_assignment;
    uint8_t answer = 0;
    // A refused write returns here, so the cache keeps the data of the last accepted message.
    const uint32_t status = FIP_WRITE_MSG(session, channel, message, &answer);
    if (status != 0)
        return status;
    FIP_MSG_CTX* ctx = context_of(session, *message);
    if (!ctx)
        return 0;
    // In a message to be written, the length is big-endian and includes the address bytes. One
    // smaller than those caches 0 bytes; the subtraction would otherwise wrap to a huge count.
    const uint16_t length = be16(bytes_of(*message) + offsetof(FIP_MESSAGE, length));
    cache(session, ctx, *message, length < kMessageAddressBytes ? 0 : length - kMessageAddressBytes);
    return 0;
}

uint32_t varnex_purge_msg(VARNEX_SESSION* session, uint16_t channel, uint16_t* words, uint8_t* data)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    if (!words || !data)
        return status::null_pointer_assignment;
    // The message cache is not touched by a purge.
    return FIP_PURGE_MSG(session, channel, words, data);
}

uint32_t varnex_read_msg(VARNEX_SESSION* session, FIP_MESSAGE* message)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session) || !getFipContext(session))
        return status::data_thread_storage_error;
    if (!message)
        return status::null_pointer_assignment;
    const uint32_t status = FIP_READ_MSG(session, message);
    if (status != 0)
        return status;
    FIP_MSG_CTX* ctx = context_of(session, *message);
    if (!ctx)
        return 0;
    // Here the length is used as it stands, without the byte swap and the subtraction of the write
    // path.
    cache(session, ctx, *message, message->length);
    // A length beyond the record is no chunk of a file.
    if (message->length <= kMessageDataBytes && runs_reception(ctx))
        varnex::file_transfer::reception_step(session, ctx, *message);
    return 0;
}

uint32_t varnex_read_evt(VARNEX_SESSION* session, uint16_t* code, uint16_t* parameter)
{
    const varnex::HandleCall entry(session);
    if (varnex::no_device_record(session))
        return status::data_thread_storage_error;
    uint16_t event = 0;
    uint16_t value = 0;
    const uint32_t result = FIP_READ_EVT(session, &event, &value);
    // Both outputs are optional and stay unchanged when the read fails.
    if (result == 0) {
        if (code)
            *code = event;
        if (parameter)
            *parameter = value;
    }
    FIP_CONTEXT* ctx = getFipContext(session);
    if (!ctx)
        return result;
    // Runs even after a failed event read, since result is passed along. When it returns true, the
    // timeout scan is skipped for this call; the caller gets the read's own status either way.
    if (varnex::file_transfer::emission_step(session, ctx, result, event, value))
        return result;
    varnex::file_transfer::reception_timeout_scan(session, ctx);
    return result;
}

}  // extern "C"
