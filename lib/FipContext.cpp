// Building a handle's run-time context from its station configuration: a
// value buffer per variable and tag, a data buffer per message and the
// file-transfer state of the file-transfer messages.
#include "FipContext.h"

#include "Conversion.h"
#include "VarnexMemMng.h"

namespace {

using varnex::kMessageDataBytes;
using varnex::kMsgTypeFileTransfer;
using varnex::kMsgTypeSend;
using varnex::put_be16;

// A zeroed buffer of n bytes; never null on success, also for n = 0.
uint8_t* zeroed_buffer(size_t n)
{
    return varnex::alloc_zeroed<uint8_t>(n ? n : 1);
}

// Emission frame of a file-transfer message: acknowledged, addresses high byte first.
FIP_MESSAGE* emission_frame(const FIP_USERMSG& msg)
{
    auto* frame = varnex::alloc_zeroed<FIP_MESSAGE>();
    if (!frame)
        return nullptr;
    // Fields are placed by byte offset because the source identifier starts at the odd offset 7.
    // The other bytes stay zero from the allocation.
    auto* bytes = reinterpret_cast<uint8_t*>(frame);
    bytes[1] = 0x10;
    put_be16(bytes + 4, msg.destination_identifier);
    bytes[6] = msg.destination_segment;
    put_be16(bytes + 7, msg.source_identifier);
    bytes[9] = msg.source_segment;
    return frame;
}

bool fill_variables(FIP_CONTEXT* ctx, VARNEX_SESSION* session, const FIP_USERCONF* config)
{
    // The count is copied even when the list is null, so a reader must test the array pointer as
    // well as the count.
    ctx->nb_variables = config->nb_variables;
    if (config->nb_variables == 0 || !config->variables)
        return true;
    ctx->variables = varnex::alloc_zeroed<FIP_VAR_CTX>(config->nb_variables);
    if (!ctx->variables)
        return false;
    for (uint16_t i = 0; i < config->nb_variables; ++i) {
        FIP_VAR_CTX& entry = ctx->variables[i];
        entry.session = session;
        entry.config = &config->variables[i];
        entry.value = zeroed_buffer(config->variables[i].length);
        // The array already hangs on the context, so a half-filled one is left for the owner of
        // the context to release.
        if (!entry.value)
            return false;
    }
    return true;
}

bool fill_messages(FIP_CONTEXT* ctx, VARNEX_SESSION* session, const FIP_USERCONF* config)
{
    ctx->nb_messages = config->nb_messages;
    if (config->nb_messages == 0 || !config->messages)
        return true;
    ctx->messages = varnex::alloc_zeroed<FIP_MSG_CTX>(config->nb_messages);
    if (!ctx->messages)
        return false;
    for (uint16_t i = 0; i < config->nb_messages; ++i) {
        FIP_MSG_CTX& entry = ctx->messages[i];
        const FIP_USERMSG& msg = config->messages[i];
        entry.session = session;
        entry.config = &config->messages[i];
        entry.length = 0;
        // Each message gets a buffer of the full size, whatever its type or direction.
        entry.data = zeroed_buffer(kMessageDataBytes);
        if (!entry.data)
            return false;
        // For other messages entry.file stays null, and a file transfer that is not sent has a
        // file record without a frame.
        if (!(msg.type & kMsgTypeFileTransfer))
            continue;
        entry.file = varnex::alloc_zeroed<FIP_FILE_CTX>();
        if (!entry.file)
            return false;
        if (msg.type & kMsgTypeSend) {
            entry.file->frame = emission_frame(msg);
            if (!entry.file->frame)
                return false;
        }
    }
    return true;
}

bool fill_tags(FIP_CONTEXT* ctx, VARNEX_SESSION* session, const FIP_USERCONF* config)
{
    ctx->nb_tags = config->nb_tags;
    if (config->nb_tags == 0 || !config->tags)
        return true;
    ctx->tags = varnex::alloc_zeroed<FIP_TAG_CTX>(config->nb_tags);
    if (!ctx->tags)
        return false;
    for (uint16_t i = 0; i < config->nb_tags; ++i) {
        FIP_TAG_CTX& entry = ctx->tags[i];
        entry.session = session;
        entry.config = &config->tags[i];
        const long size = varnex::tag_value_size(config->tags[i]);
        // An unknown tag type is no failure: the entry keeps its session and configuration but has
        // a null value.
        if (size < 0)
            continue;
        entry.value = zeroed_buffer(size_t(size));
        if (!entry.value)
            return false;
    }
    return true;
}

}  // namespace

// Returns the size in bytes, or -1 for an unknown type. Zero is a valid answer, and zeroed_buffer
// still allocates one byte for it.
long varnex::tag_value_size(const FIP_USERTAG& tag)
{
    switch (tag.type_id) {
    case TAG_TYPE_BOOL:
    case TAG_TYPE_INT8:
    case TAG_TYPE_UINT8:
        return 1;
    case TAG_TYPE_INT16:
    case TAG_TYPE_UINT16:
        return 2;
    case TAG_TYPE_INT32:
    case TAG_TYPE_UINT32:
    case TAG_TYPE_FLOAT:
        return 4;
    case TAG_TYPE_INT64:
    case TAG_TYPE_UINT64:
    case TAG_TYPE_DOUBLE:
        return 8;
    case TAG_TYPE_ASCII:
    case TAG_TYPE_HEXA: {
        // Both bit positions are inclusive: 0 to 31 makes 32 bits, or 4 bytes. A stop bit before
        // the start bit gives 0 instead of a negative size, which fill_tags would take for an
        // unknown type.
        const long bits = long(tag.stop_bit) - long(tag.start_bit) + 1;
        return bits > 0 ? bits / 8 : 0;
    }
    default:
        return -1;
    }
}

extern "C" FIP_CONTEXT* create_fip_context(VARNEX_SESSION* session, const FIP_USERCONF* config)
{
    if (!config)
        return nullptr;
    // The smart pointer owns the context from the start, so the early returns below need no
    // cleanup of their own. Ownership passes to the caller only through release.
    varnex::ContextPtr ctx(varnex::alloc_zeroed<FIP_CONTEXT>());
    if (!ctx)
        return nullptr;
    if (!fill_variables(ctx.get(), session, config) || !fill_messages(ctx.get(), session, config) ||
        !fill_tags(ctx.get(), session, config))
        return nullptr;
    return ctx.release();
}
