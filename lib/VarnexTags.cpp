// Public interface: tags, typed bit fields inside the value of a variable.
#include <cstring>
#include <memory>
#include <mutex>

#include <proto/fip_dcmd.h>

#include "Conversion.h"
#include "FipContext.h"
#include "VarnexHandleState.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"
#include "VarnexVariables.h"
#include "varnex.h"

namespace {

// A tag write sends the whole value of its variable.
constexpr size_t kFrameBytes = fip_proto::kVarValueBytes;
constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kFrameBits = kBitsPerByte * kFrameBytes;
constexpr int8_t kByteReversed = 0;

enum class Kind { boolean, signed_integer, unsigned_integer, floating, bytes };

// Kind of a type code; false for a code outside the table.
bool kind_of(uint16_t type_id, Kind* kind)
{
    switch (type_id) {
    case TAG_TYPE_BOOL:
        *kind = Kind::boolean;
        return true;
    case TAG_TYPE_INT8:
    case TAG_TYPE_INT16:
    case TAG_TYPE_INT32:
    case TAG_TYPE_INT64:
        *kind = Kind::signed_integer;
        return true;
    case TAG_TYPE_UINT8:
    case TAG_TYPE_UINT16:
    case TAG_TYPE_UINT32:
    case TAG_TYPE_UINT64:
        *kind = Kind::unsigned_integer;
        return true;
    case TAG_TYPE_FLOAT:
    case TAG_TYPE_DOUBLE:
        *kind = Kind::floating;
        return true;
    case TAG_TYPE_ASCII:
    case TAG_TYPE_HEXA:
        *kind = Kind::bytes;
        return true;
    default:
        return false;
    }
}

// A tag's field as packing and unpacking see it.
struct Field {
    Kind kind = Kind::boolean;
    uint32_t start = 0;
    uint32_t width = 0;     // bits moved; 0 when stop_bit lies below start_bit
    size_t size = 0;        // bytes of the value
    bool reversed = false;  // value bytes reversed against the field (2, 4 or 8 bytes, the whole type)
};

bool width_fits(Kind kind, uint32_t width, uint32_t type_bits)
{
    switch (kind) {
    case Kind::signed_integer:
    case Kind::unsigned_integer:
        return width <= type_bits;
    case Kind::floating:
        return width == type_bits;
    default:
        return true;
    }
}

// The field of a tag inside a frame of limit_bits bits. A type outside the
// table, a field beyond the frame or one that does not suit its type gives
// 0x3000800A.
uint32_t field_of(const FIP_USERTAG& tag, uint32_t limit_bits, Field* field)
{
    Field f;
    if (!kind_of(tag.type_id, &f.kind))
        return status::tag_id_type_unknown;
    f.start = tag.start_bit;
    f.size = size_t(varnex::tag_value_size(tag));
    if (f.kind == Kind::boolean) {
        if (tag.start_bit >= limit_bits)
            return status::tag_id_type_unknown;
        f.width = 1;
        *field = f;
        return 0;
    }
    if (tag.stop_bit >= limit_bits)
        return status::tag_id_type_unknown;
    const uint32_t width = tag.stop_bit >= tag.start_bit ? uint32_t(tag.stop_bit - tag.start_bit + 1) : 0;
    const uint32_t type_bits = uint32_t(kBitsPerByte * f.size);
    if (!width_fits(f.kind, width, type_bits))
        return status::tag_id_type_unknown;
    // Text and raw bytes move whole bytes only; trailing bits stay as they are.
    f.width = f.kind == Kind::bytes ? type_bits : width;
    // A number narrower than its type is its low bits in host order: its
    // bytes reversed, those bits would be others and read back another value.
    f.reversed = tag.endianness == kByteReversed && f.width == type_bits;
    *field = f;
    return 0;
}

bool bit_at(const uint8_t* bytes, uint32_t bit)
{
    return (bytes[bit / kBitsPerByte] >> (bit % kBitsPerByte)) & 1u;
}

void put_bit(uint8_t* bytes, uint32_t bit, bool on)
{
    const uint8_t mask = uint8_t(1u << (bit % kBitsPerByte));
    if (on)
        bytes[bit / kBitsPerByte] |= mask;
    else
        bytes[bit / kBitsPerByte] &= uint8_t(~mask);
}

// Packs a value into the frame and keeps it in the tag's value buffer.
void pack(const Field& f, FIP_TAG_CTX& tag, const uint8_t* value, uint8_t* frame)
{
    uint8_t work[kFrameBytes] = {};
    std::memcpy(work, value, f.size);
    if (tag.value)
        std::memmove(tag.value, value, f.size);
    if (f.kind == Kind::boolean) {
        put_bit(frame, f.start, work[0] != 0);
        return;
    }
    if (f.reversed)
        SwapBytes(work, int32_t(f.size));
    for (uint32_t k = 0; k < f.width; ++k)
        put_bit(frame, f.start + k, bit_at(work, k));
}

// Unpacks the field into out and into the tag's value buffer.
void unpack(const Field& f, FIP_TAG_CTX& tag, const uint8_t* frame, uint8_t* out)
{
    uint8_t work[kFrameBytes] = {};
    for (uint32_t k = 0; k < f.width; ++k)
        put_bit(work, k, bit_at(frame, f.start + k));
    const uint32_t type_bits = uint32_t(kBitsPerByte * f.size);
    if (f.kind == Kind::signed_integer && f.width > 0 && bit_at(work, f.width - 1))
        for (uint32_t k = f.width; k < type_bits; ++k)
            put_bit(work, k, true);
    if (f.reversed)
        SwapBytes(work, int32_t(f.size));
    std::memcpy(out, work, f.size);
    if (tag.value)
        std::memmove(tag.value, work, f.size);
}

// The bytes of a variable's image that a tag may use.
size_t image_bytes(const FIP_VAR_CTX& var)
{
    return var.config->length < kFrameBytes ? var.config->length : kFrameBytes;
}

uint32_t write_tag(VARNEX_SESSION* session, FIP_TAG_CTX* tag, const void* value)
{
    if (!value)
        return status::null_pointer_assignment;
    if (!tag || !tag->config)
        return status::configuration_not_found;
    const FIP_USERTAG& config = *tag->config;
    if (config.access_rights != varnex::kTagWritable)
        return status::invalid_access_rights;
    const FIP_VAR_CTX* var = varnex_get_var_ctx_ptr_by_id(session, config.identifier);
    if (!var || !var->config)
        return status::configuration_not_found;
    const std::shared_ptr<varnex::HandleState> state = varnex::handle_state(session);
    if (!state)
        return status::no_memory;
    // The image, the packing and the write that sends it go together, so that
    // a concurrent tag write on the same variable keeps this one's bits.
    std::lock_guard<std::mutex> lock(state->images);
    const size_t image = image_bytes(*var);
    Field field;
    const uint32_t status = field_of(config, uint32_t(kBitsPerByte * image), &field);
    if (status != 0)
        return status;
    uint8_t frame[kFrameBytes] = {};
    if (var->value)
        std::memcpy(frame, var->value, image);
    pack(field, *tag, static_cast<const uint8_t*>(value), frame);
    return varnex::write_var_by_id_locked(session, config.identifier, frame);
}

uint32_t read_tag(VARNEX_SESSION* session, FIP_TAG_CTX* tag, void* out)
{
    if (!out)
        return status::null_pointer_assignment;
    if (!tag || !tag->config)
        return status::configuration_not_found;
    const FIP_USERTAG& config = *tag->config;
    if (config.access_rights == varnex::kTagReadOnly) {
        FIP_VARVALUE value{};
        uint8_t promptness = 0;
        uint8_t refreshment = 0;
        const uint32_t status = varnex_read_var_by_id(session, config.identifier, &value, &promptness, &refreshment);
        if (status != 0)
            return status;
    }
    const FIP_VAR_CTX* var = varnex_get_var_ctx_ptr_by_id(session, config.identifier);
    if (!var || !var->config)
        return status::configuration_not_found;
    if (!var->value)
        return status::null_pointer_assignment;
    const std::shared_ptr<varnex::HandleState> state = varnex::handle_state(session);
    if (!state)
        return status::no_memory;
    std::lock_guard<std::mutex> lock(state->images);
    Field field;
    const uint32_t status = field_of(config, uint32_t(kBitsPerByte * image_bytes(*var)), &field);
    if (status != 0)
        return status;
    unpack(field, *tag, var->value, static_cast<uint8_t*>(out));
    return 0;
}

// The frame forms: the field checked against a whole frame, then moved.
template <typename Move> uint32_t on_frame(FIP_TAG_CTX* tag, const void* value, const uint8_t* frame, Move move)
{
    if (!frame || !value || !tag || !tag->config)
        return status::null_pointer_assignment;
    Field field;
    const uint32_t status = field_of(*tag->config, kFrameBits, &field);
    if (status != 0)
        return status;
    move(field);
    return 0;
}

}  // namespace

extern "C" {

uint32_t varnex_write_tag_by_id(VARNEX_SESSION* session, uint16_t tag_id, const void* value)
{
    const varnex::HandleCall entry(session);
    return write_tag(session, varnex_get_tag_ctx_ptr_by_id(session, tag_id), value);
}

uint32_t varnex_write_tag_by_name(VARNEX_SESSION* session, const char* tag_name, const void* value)
{
    const varnex::HandleCall entry(session);
    return write_tag(session, varnex_get_tag_ctx_ptr_by_name(session, tag_name), value);
}

uint32_t varnex_read_tag_by_id(VARNEX_SESSION* session, uint16_t tag_id, void* out)
{
    const varnex::HandleCall entry(session);
    return read_tag(session, varnex_get_tag_ctx_ptr_by_id(session, tag_id), out);
}

uint32_t varnex_read_tag_by_name(VARNEX_SESSION* session, const char* tag_name, void* out)
{
    const varnex::HandleCall entry(session);
    return read_tag(session, varnex_get_tag_ctx_ptr_by_name(session, tag_name), out);
}

uint32_t writeTagToFrame(FIP_TAG_CTX* tag, const void* value, uint8_t* frame)
{
    return on_frame(tag, value, frame,
                    [&](const Field& field) { pack(field, *tag, static_cast<const uint8_t*>(value), frame); });
}

uint32_t readTagFromFrame(FIP_TAG_CTX* tag, void* out, const uint8_t* frame)
{
    return on_frame(tag, out, frame,
                    [&](const Field& field) { unpack(field, *tag, frame, static_cast<uint8_t*>(out)); });
}

void SetBit(uint8_t* frame, uint16_t bit)
{
    put_bit(frame, bit, true);
}

void ClearBit(uint8_t* frame, uint16_t bit)
{
    put_bit(frame, bit, false);
}

uint8_t TestBit(const uint8_t* frame, uint16_t bit)
{
    return bit_at(frame, bit) ? 1 : 0;
}

}  // extern "C"
