// Public interface: devices and look-ups.
#include <cstring>

#include "FipCodeAccessLoad.h"
#include "FipCodeAccessLookup.h"
#include "KelDeviceAccess.h"
#include "VarnexHandleState.h"
#include "VarnexIrqThread.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"
#include "varnex.h"

namespace {

using varnex::kNoDeviceHandle;

// A name field matches up to its own size.
template <size_t N> bool same_name(const char (&field)[N], const char* name)
{
    // The comparison ends at the first zero byte or after N characters, so a field filled to its
    // last byte needs no terminator. With a field of 4 holding "ABCD", the names "ABCD" and
    // "ABCDE" both match and "ABC" does not. A null name matches nothing.
    return name && std::strncmp(field, name, N) == 0;
}

// Both ends identify a message: the same two identifiers on another segment are a different
// message, so all four parts have to agree.
bool same_header(const FIP_USERMSG& m, uint16_t dst_id, uint8_t dst_seg, uint16_t src_id, uint8_t src_seg)
{
    return m.destination_identifier == dst_id && m.destination_segment == dst_seg && m.source_identifier == src_id &&
        m.source_segment == src_seg;
}

// Linear scan in which the first match wins when two records share an identifier or name. The
// result points into the session's own array, so it is valid no longer than that array, and a
// write through it changes the configuration in use.
template <typename Record, typename Match> Record* find_config(Record* array, uint16_t count, Match match)
{
    if (!array)
        return nullptr;
    for (uint16_t i = 0; i < count; ++i)
        if (match(array[i]))
            return &array[i];
    return nullptr;
}

// The match is made on the configuration record an entry points to, while the entry itself is
// returned. An entry without a configuration record is skipped, since there is nothing to compare.
template <typename Entry, typename Match> Entry* find_ctx(Entry* array, uint16_t count, Match match)
{
    if (!array)
        return nullptr;
    for (uint16_t i = 0; i < count; ++i)
        if (array[i].config && match(*array[i].config))
            return &array[i];
    return nullptr;
}

// The output pointer is tested before the search result, so a null output is reported as such even
// when the record does not exist. On an error the output is left untouched.
template <typename Record> uint32_t copy_found(const Record* found, Record* out)
{
    if (!out)
        return status::null_pointer_assignment;
    if (!found)
        return status::configuration_not_found;
    std::memcpy(out, found, sizeof(Record));
    return 0;
}

FIP_USERVAR* var_by_id(VARNEX_SESSION* s, uint16_t id)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? find_config(c->variables, c->nb_variables, [id](const FIP_USERVAR& v) { return v.identifier == id; })
             : nullptr;
}

FIP_USERVAR* var_by_name(VARNEX_SESSION* s, const char* name)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c
        ? find_config(c->variables, c->nb_variables, [name](const FIP_USERVAR& v) { return same_name(v.name, name); })
        : nullptr;
}

FIP_USERMSG* msg_by_header(VARNEX_SESSION* s, uint16_t di, uint8_t ds, uint16_t si, uint8_t ss)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c
        ? find_config(c->messages, c->nb_messages, [=](const FIP_USERMSG& m) { return same_header(m, di, ds, si, ss); })
        : nullptr;
}

FIP_USERTAG* tag_by_id(VARNEX_SESSION* s, uint16_t id)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? find_config(c->tags, c->nb_tags, [id](const FIP_USERTAG& t) { return t.tag_id == id; }) : nullptr;
}

FIP_USERTAG* tag_by_name(VARNEX_SESSION* s, const char* name)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? find_config(c->tags, c->nb_tags, [name](const FIP_USERTAG& t) { return same_name(t.tag_name, name); })
             : nullptr;
}

// The descriptor of a handle, or all ones without a usable one.
uint64_t descriptor_of(VARNEX_SESSION* session)
{
    return session ? getDeviceHandle(session) : kNoDeviceHandle;
}

// The end of a close, once nothing else uses the handle.
uint32_t close_and_free(VARNEX_SESSION* session)
{
    // The driver drops the board's claim when it sees the close, which it
    // does not wait for: give it back first.
    if (varnex::holds_network(session))
        varnex::release_handle_board(session);
    // A handle whose device record is gone and cannot be made again has no
    // descriptor to close; it is freed all the same.
    const uint64_t fd = descriptor_of(session);
    const uint32_t status = fd == kNoDeviceHandle ? status::data_thread_storage_error
                                                  : KDA_CLOSE_DEVICE(getDeviceType(session), int64_t(fd));
    clearVarnexSession(session);
    return status;
}

}  // namespace

extern "C" {

uint32_t varnex_get_devices_number(uint8_t* count)
{
    if (!count)
        return status::null_pointer_assignment;
    return KDA_GET_DEVICES_NUMBER(count);
}

uint32_t varnex_get_devices_list(FIP_DEVICECONF* list, uint8_t* count)
{
    if (!list || !count)
        return status::null_pointer_assignment;
    return KDA_GET_DEVICES_LIST(list, count);
}

uint32_t varnex_get_deviceconf(uint32_t device_type, uint32_t device_index, FIP_DEVICECONF* device)
{
    if (!device)
        return status::null_pointer_assignment;
    const uint32_t status = KDA_GET_DEVICECONF(device_type, uint8_t(device_index), device);
    device->device_is_used = 0;
    return status;
}

// Builds the handle in steps, and a step that fails undoes the earlier ones before null is
// returned: the driver is closed first, then the session is cleared. The error code goes to the
// caller if a place for it was given; on success that place holds 0.
VARNEX_SESSION* varnex_device_open(uint32_t device_type, uint32_t device_index, uint32_t* error)
{
    if (error)
        *error = 0;
    VARNEX_SESSION* session = createVarnexSession();
    // The private state is made now, so that the close never has to.
    if (!session || !varnex::handle_state(session)) {
        clearVarnexSession(session);
        if (error)
            *error = status::initialization_error;
        return nullptr;
    }
    const uint8_t index = uint8_t(device_index);
    const int64_t fd = KDA_OPEN_DEVICE(device_type, index);
    // A descriptor of 0 is valid; -1 alone means failure. Stored as unsigned, -1 would be all
    // ones, the value that stands for "no descriptor", so it must not get as far as
    // setDeviceHandle.
    if (fd == -1) {
        clearVarnexSession(session);
        if (error)
            *error = status::cannot_open_driver;
        return nullptr;
    }
    // The setters below write into the device record, so its presence is established first.
    // Without it the type and descriptor are not stored yet, which is why the driver is closed
    // with the local values.
    if (!getFipDeviceConf(session)) {
        KDA_CLOSE_DEVICE(device_type, fd);
        clearVarnexSession(session);
        if (error)
            *error = status::initialization_error;
        return nullptr;
    }
    setDeviceType(session, device_type);
    setDeviceIndex(session, index);
    setDeviceIsUsed(session, 0);
    setDeviceHandle(session, uint64_t(fd));
    return session;
}

// A call racing the close on the same handle either runs before it or, when
// it waited for the close or comes after it, answers as for a null handle
// without touching the freed one; a call that comes after a new handle took
// the address reaches that handle. From a callback, inside another call on
// the handle, the close is refused.
uint32_t varnex_device_close(VARNEX_SESSION* session)
{
    if (varnex::inside_call_on(session))
        return status::irq_thread_error;
    return varnex::serialised(session, [session] {
        // What was registered to run before the handle's records go (a
        // running gateway), the interrupt thread and the calls of other
        // threads on the handle end first; the calls that wait find it closed.
        return varnex::release_records(session, [session] { return close_and_free(session); });
    });
}

uint32_t varnex_get_rgb_led(VARNEX_SESSION* session, uint32_t* colour)
{
    const varnex::HandleCall entry(session);
    const uint64_t fd = descriptor_of(session);
    if (fd == kNoDeviceHandle)
        return status::data_thread_storage_error;
    if (!colour)
        return status::null_pointer_assignment;
    const uint32_t type = getDeviceType(session);
    uint8_t flags = 0;
    const uint32_t status = _KDA_GET_RGB_LED(type, int64_t(fd), &flags);
    if (status == 0)
        *colour = type == PCI_PCIE_TYPE ? uint32_t(flags >> 1) : flags;
    return status;
}

uint32_t varnex_set_rgb_led(VARNEX_SESSION* session, uint32_t colour)
{
    const varnex::HandleCall entry(session);
    const uint64_t fd = descriptor_of(session);
    if (fd == kNoDeviceHandle)
        return status::data_thread_storage_error;
    const uint32_t type = getDeviceType(session);
    const uint8_t low = uint8_t(colour);
    const uint8_t flags = type == PCI_PCIE_TYPE ? uint8_t(low << 1) : low;
    return _KDA_SET_RGB_LED(type, int64_t(fd), flags);
}

uint32_t varnex_get_config(VARNEX_SESSION* session, FIP_USERCONF* out)
{
    const varnex::HandleCall entry(session);
    const FIP_USERCONF* c = getFipUserConf(session);
    if (!c)
        return status::no_memory_for_fipuserconf;
    if (!out)
        return status::null_pointer_assignment;
    std::memcpy(out, c, sizeof(FIP_USERCONF));
    return 0;
}

FIP_USERVAR* varnex_get_var_config_ptr_by_id(VARNEX_SESSION* session, uint16_t identifier)
{
    const varnex::HandleCall entry(session);
    return var_by_id(session, identifier);
}

uint32_t varnex_get_var_config_by_id(VARNEX_SESSION* session, uint16_t identifier, FIP_USERVAR* out)
{
    const varnex::HandleCall entry(session);
    return copy_found<FIP_USERVAR>(var_by_id(session, identifier), out);
}

FIP_VAR_CTX* varnex_get_var_ctx_ptr_by_id(VARNEX_SESSION* session, uint16_t identifier)
{
    const varnex::HandleCall entry(session);
    const FIP_CONTEXT* ctx = getFipContext(session);
    return ctx ? find_ctx(ctx->variables, ctx->nb_variables,
                          [identifier](const FIP_USERVAR& v) { return v.identifier == identifier; })
               : nullptr;
}

FIP_USERVAR* varnex_get_var_config_ptr_by_name(VARNEX_SESSION* session, const char* name)
{
    const varnex::HandleCall entry(session);
    return var_by_name(session, name);
}

uint32_t varnex_get_var_config_by_name(VARNEX_SESSION* session, const char* name, FIP_USERVAR* out)
{
    const varnex::HandleCall entry(session);
    return copy_found<FIP_USERVAR>(var_by_name(session, name), out);
}

FIP_VAR_CTX* varnex_get_var_ctx_ptr_by_name(VARNEX_SESSION* session, const char* name)
{
    const varnex::HandleCall entry(session);
    const FIP_CONTEXT* ctx = getFipContext(session);
    return ctx
        ? find_ctx(ctx->variables, ctx->nb_variables, [name](const FIP_USERVAR& v) { return same_name(v.name, name); })
        : nullptr;
}

FIP_USERMSG* varnex_get_msg_config_ptr_by_header(VARNEX_SESSION* session, uint16_t destination_identifier,
                                                 uint8_t destination_segment, uint16_t source_identifier,
                                                 uint8_t source_segment)
{
    const varnex::HandleCall entry(session);
    return msg_by_header(session, destination_identifier, destination_segment, source_identifier, source_segment);
}

uint32_t varnex_get_msg_config_by_header(VARNEX_SESSION* session, uint16_t destination_identifier,
                                         uint8_t destination_segment, uint16_t source_identifier,
                                         uint8_t source_segment, FIP_USERMSG* out)
{
    const varnex::HandleCall entry(session);
    return copy_found<FIP_USERMSG>(
        msg_by_header(session, destination_identifier, destination_segment, source_identifier, source_segment), out);
}

FIP_MSG_CTX* varnex_get_msg_ctx_ptr_by_header(VARNEX_SESSION* session, uint16_t destination_identifier,
                                              uint8_t destination_segment, uint16_t source_identifier,
                                              uint8_t source_segment)
{
    const varnex::HandleCall entry(session);
    const FIP_CONTEXT* ctx = getFipContext(session);
    return ctx ? find_ctx(ctx->messages, ctx->nb_messages,
                          [=](const FIP_USERMSG& m) {
                              return same_header(m, destination_identifier, destination_segment, source_identifier,
                                                 source_segment);
                          })
               : nullptr;
}

FIP_USERTAG* varnex_get_tag_config_ptr_by_id(VARNEX_SESSION* session, uint16_t tag_id)
{
    const varnex::HandleCall entry(session);
    return tag_by_id(session, tag_id);
}

uint32_t varnex_get_tag_config_by_id(VARNEX_SESSION* session, uint16_t tag_id, FIP_USERTAG* out)
{
    const varnex::HandleCall entry(session);
    return copy_found<FIP_USERTAG>(tag_by_id(session, tag_id), out);
}

FIP_TAG_CTX* varnex_get_tag_ctx_ptr_by_id(VARNEX_SESSION* session, uint16_t tag_id)
{
    const varnex::HandleCall entry(session);
    const FIP_CONTEXT* ctx = getFipContext(session);
    return ctx ? find_ctx(ctx->tags, ctx->nb_tags, [tag_id](const FIP_USERTAG& t) { return t.tag_id == tag_id; })
               : nullptr;
}

FIP_USERTAG* varnex_get_tag_config_ptr_by_name(VARNEX_SESSION* session, const char* tag_name)
{
    const varnex::HandleCall entry(session);
    return tag_by_name(session, tag_name);
}

uint32_t varnex_get_tag_config_by_name(VARNEX_SESSION* session, const char* tag_name, FIP_USERTAG* out)
{
    const varnex::HandleCall entry(session);
    return copy_found<FIP_USERTAG>(tag_by_name(session, tag_name), out);
}

FIP_TAG_CTX* varnex_get_tag_ctx_ptr_by_name(VARNEX_SESSION* session, const char* tag_name)
{
    const varnex::HandleCall entry(session);
    const FIP_CONTEXT* ctx = getFipContext(session);
    return ctx ? find_ctx(ctx->tags, ctx->nb_tags,
                          [tag_name](const FIP_USERTAG& t) { return same_name(t.tag_name, tag_name); })
               : nullptr;
}

uint32_t varnex_get_var_key_by_id(VARNEX_SESSION* session, uint16_t identifier, uint8_t direction, uint16_t* key)
{
    const varnex::HandleCall entry(session);
    if (!key)
        return status::null_pointer_assignment;
    return GET_ACCESSKEY(session, identifier, direction, key);
}

uint32_t varnex_get_var_id_by_key(VARNEX_SESSION* session, uint16_t key, uint16_t* identifier, uint8_t* direction)
{
    const varnex::HandleCall entry(session);
    if (!identifier || !direction)
        return status::null_pointer_assignment;
    return GET_ID(session, key, identifier, direction);
}

}  // extern "C"
