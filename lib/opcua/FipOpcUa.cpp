// OPC UA gateway: one handle's configured variables, messages and tags as
// data-source nodes of an open62541 server, with the bus-arbitrator methods.
// Its public functions are declared in varnex.h; the rest of the library
// does not know it: a running server registers in the handle's state what
// must run before the network stops or the handle closes.
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <proto/fip_dcmd.h>

#include "Conversion.h"
#include "FipContext.h"
#include "VarnexHandleState.h"
#include "VarnexIrqThread.h"
#include "VarnexMemMng.h"
#include "VarnexMessages.h"
#include "VarnexStatus.h"
#include "varnex.h"

static_assert(UA_OPEN62541_VER_MAJOR == 1 && UA_OPEN62541_VER_MINOR == 4, "written for open62541 1.4");

extern "C" {
// One number for the whole process, shared by the methods of every handle's server, hence the
// atomic accesses below. It starts at 0, so a toggle before any start selects program 1.
uint8_t baNumber = 0;
}

namespace {

constexpr UA_UInt16 kNamespace = 1;
using varnex::kMsgTypeReceive;
using varnex::kMsgTypeSend;
using varnex::kTagReadOnly;
using varnex::kTagWritable;
using varnex::kVarConsumed;
using varnex::kVarProduced;
using varnex::put_be16;
constexpr UA_Byte kAccessRead = UA_ACCESSLEVELMASK_READ;
constexpr UA_Byte kAccessWrite = UA_ACCESSLEVELMASK_WRITE;
// Numeric node ids are a base plus the configured number: variable 0x0010 becomes 20016 and tag 5
// becomes 30005. Clients address nodes by these ids, so changing a base breaks them.
constexpr UA_UInt32 kVariableNodeBase = 20000;
constexpr UA_UInt32 kTagNodeBase = 30000;
// A writable array, because UA_LOCALIZEDTEXT takes char* and not const char*.
char kLocale[] = "en_US";

// Folder node ids.
enum : UA_UInt32 {
    kFipDevice = 10000,
    kArbiter = 10001,
    kArbiterStatus = 10002,
    kArbiterControls = 10003,
    kMedium = 10004,
    kMediumStatus = 10005,
    kMediumControls = 10006,
    kVariables = 10007,
    kMessages = 10008,
    kTags = 10009,
    kVariablesOutput = 10010,
    kVariablesInput = 10011,
    kMessagesOutput = 10012,
    kMessagesInput = 10013,
    kTagsOutput = 10014,
    kTagsInput = 10015,
};

// ---------------------------------------------------------------------------
// Results and log lines
// ---------------------------------------------------------------------------

// The client's status for a failed library call.
UA_StatusCode bad_status(uint32_t code)
{
    if (code == status::ioctl_call_error || code == status::invalid_ioctl_output)
        return UA_STATUSCODE_BADCOMMUNICATIONERROR;
    // Clearing the low four bits maps a block of sixteen neighbouring codes onto its first one, so
    // the whole block is matched by one comparison.
    if ((code & ~uint32_t(0x0F)) == status::fipcode_error_base || code == status::no_memory_for_fipcodeconf ||
        code == status::data_thread_storage_error)
        return UA_STATUSCODE_BADINVALIDSTATE;
    return UA_STATUSCODE_BADINTERNALERROR;
}

void log_failure(const char* callback, uint32_t code)
{
    std::printf("QV - OPC UA - [%s]: %s\n", callback, varnex_get_error_str(code));
    std::fflush(stdout);  // NOLINT(cert-err33-c): a log line; a failed flush has nowhere better to be told
}

// Result of a write or a method: Good, or the failure logged and mapped.
UA_StatusCode call_result(const char* callback, uint32_t code)
{
    // Writes and methods hand their outcome straight to the stack, so the library code must be
    // turned into an OPC UA status here; the library's own code survives only as text in the log
    // line.
    if (code == 0)
        return UA_STATUSCODE_GOOD;
    log_failure(callback, code);
    return bad_status(code);
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

// Start of every read: false when the read ends here. The stack reads a data
// source while it adds the node; that read gets no value and reaches no device.
bool begin_read(UA_Server* server, const UA_NumericRange* range, UA_DataValue* value)
{
    // When this returns false the read callbacks return Good, and the client sees whatever was put
    // in value: nothing, or the index-range status.
    value->hasValue = false;
    // The address space is built before the server is started, so the stack's reads during that
    // phase find the state STOPPED and end here.
    if (UA_Server_getLifecycleState(server) == UA_LIFECYCLESTATE_STOPPED)
        return false;
    // Values are delivered whole; a request for part of one is refused through the value's status
    // rather than the callback's return code.
    if (range) {
        value->status = UA_STATUSCODE_BADINDEXRANGEINVALID;
        value->hasStatus = true;
        return false;
    }
    return true;
}

UA_StatusCode put_value(UA_DataValue* value, const void* scalar, const UA_DataType* type, UA_Boolean timestamp)
{
    // The variant gets a copy of its own, which the stack frees later, so scalar may point to a
    // local variable. hasValue is set only once the copy has succeeded.
    const UA_StatusCode rc = UA_Variant_setScalarCopy(&value->value, scalar, type);
    if (rc != UA_STATUSCODE_GOOD)
        return rc;
    value->hasValue = true;
    // The client decides whether it wants a source timestamp; it is the moment of this read, not
    // the time the value was produced on the bus.
    if (timestamp) {
        value->sourceTimestamp = UA_DateTime_now();
        value->hasSourceTimestamp = true;
    }
    return UA_STATUSCODE_GOOD;
}

// A String or ByteString of n bytes copied from data; empty, not null, for
// no bytes.
UA_StatusCode put_bytes(UA_DataValue* value, const uint8_t* data, size_t n, const UA_DataType* type,
                        UA_Boolean timestamp)
{
    UA_ByteString bytes;
    bytes.length = n;
    bytes.data = n ? const_cast<uint8_t*>(data) : static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL);
    return put_value(value, &bytes, type, timestamp);
}

bool is_text(const UA_DataType* type)
{
    // Types are compared by address, since each built-in type has a single entry in UA_TYPES.
    // These two are the ones whose size varies with the value.
    return type == &UA_TYPES[UA_TYPES_STRING] || type == &UA_TYPES[UA_TYPES_BYTESTRING];
}

// The written scalar when it has exactly the type, else null (an array, no
// data, another type, a null String or ByteString).
const void* written_scalar(const UA_DataValue* value, const UA_DataType* type)
{
    // The checks come before any cast of the data pointer. The result points into the client's
    // value and is valid only during the write callback.
    if (!value->hasValue || !UA_Variant_isScalar(&value->value) || !UA_Variant_hasScalarType(&value->value, type))
        return nullptr;
    // An empty String is not a null one: the stack gives it a non-null marker pointer with length
    // 0, so it passes and counts as zero bytes.
    if (is_text(type) && !static_cast<const UA_String*>(value->value.data)->data)
        return nullptr;
    return value->value.data;
}

const UA_ByteString* written_bytes(const UA_DataValue* value)
{
    return static_cast<const UA_ByteString*>(written_scalar(value, &UA_TYPES[UA_TYPES_BYTESTRING]));
}

// n bytes of a variable image or a tag value, copied under the handle's
// image lock; false when the handle's state cannot be had.
bool copy_image(VARNEX_SESSION* session, const uint8_t* from, size_t n, std::vector<uint8_t>& to)
{
    // The shared pointer keeps the state, and with it the mutex, alive while the lock is held.
    // Callers work on the copy afterwards, so the lock is not held while the stack allocates.
    const std::shared_ptr<varnex::HandleState> state = varnex::handle_state(session);
    if (!state)
        return false;
    std::lock_guard<std::mutex> lock(state->images);
    to.assign(from, from + n);
    return true;
}

// ---------------------------------------------------------------------------
// Variable nodes
// ---------------------------------------------------------------------------

UA_StatusCode readVar(UA_Server* server, const UA_NodeId*, void*, const UA_NodeId*, void* node_context,
                      UA_Boolean timestamp, const UA_NumericRange* range, UA_DataValue* value)
{
    if (!begin_read(server, range, value))
        return UA_STATUSCODE_GOOD;
    const auto* ctx = static_cast<const FIP_VAR_CTX*>(node_context);
    // A node whose entry lacks configuration or image reads as Good without a value; nothing is
    // logged.
    if (!ctx || !ctx->config || !ctx->value)
        return UA_STATUSCODE_GOOD;
    bool last_usable = false;
    // Only a consumed variable is read from the device. A produced one shows its image, which
    // holds what was last written successfully by identifier.
    if (ctx->config->type == kVarConsumed) {
        // The contents of this buffer are not used afterwards: a successful read by identifier
        // also updates the image, and the value for the client is taken from there.
        FIP_VARVALUE read{};
        uint8_t promptness = 0;
        uint8_t refreshment = 0;
        const uint32_t code =
            varnex_read_var_by_id(ctx->session, ctx->config->identifier, &read, &promptness, &refreshment);
        // A non-significant variable is not treated as a failure: the image is delivered without a
        // log line and without a doubtful status. Any other error is logged, and the image goes
        // out marked as the last usable value.
        if (code != 0 && code != status::non_significant_variable) {
            log_failure("readVar", code);
            last_usable = true;
        }
    }
    std::vector<uint8_t> image;
    // Must come after the read, which takes the image lock itself; holding the lock around both
    // would block this thread on its own mutex.
    if (!copy_image(ctx->session, ctx->value, std::min<size_t>(ctx->config->length, fip_proto::kVarValueBytes), image))
        return UA_STATUSCODE_BADOUTOFMEMORY;
    const UA_StatusCode rc = put_bytes(value, image.data(), image.size(), &UA_TYPES[UA_TYPES_BYTESTRING], timestamp);
    // The status is set only when there is a value to go with it; if the copy failed, its return
    // code alone tells the client.
    if (rc == UA_STATUSCODE_GOOD && last_usable) {
        value->status = UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE;
        value->hasStatus = true;
    }
    return rc;
}

UA_StatusCode writeVar(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* node_context,
                       const UA_NumericRange* range, const UA_DataValue* value)
{
    if (range)
        return UA_STATUSCODE_BADINDEXRANGEINVALID;
    const auto* ctx = static_cast<const FIP_VAR_CTX*>(node_context);
    if (!ctx || !ctx->config || !ctx->value)
        return UA_STATUSCODE_BADINTERNALERROR;
    // The node's access level already keeps clients from writing a consumed variable; the check
    // holds even if that level is set differently.
    if (ctx->config->type != kVarProduced)
        return UA_STATUSCODE_BADNOTWRITABLE;
    const UA_ByteString* bytes = written_bytes(value);
    if (!bytes)
        return UA_STATUSCODE_BADTYPEMISMATCH;
    // Zeroed first, so a short value is padded and a long one cut: a write of 3 bytes sends those
    // 3 followed by zeros up to kVarValueBytes. The library can thus read a full value from the
    // buffer whatever the client sent.
    uint8_t buffer[fip_proto::kVarValueBytes] = {};
    std::memcpy(buffer, bytes->data, std::min(bytes->length, fip_proto::kVarValueBytes));
    // On success this also updates the variable's image, so the next readVar of the node returns
    // the value written here.
    return call_result("writeVar", varnex_write_var_by_id(ctx->session, ctx->config->identifier, buffer));
}

// ---------------------------------------------------------------------------
// Message nodes
// ---------------------------------------------------------------------------

UA_StatusCode readMsg(UA_Server* server, const UA_NodeId*, void*, const UA_NodeId*, void* node_context,
                      UA_Boolean timestamp, const UA_NumericRange* range, UA_DataValue* value)
{
    if (!begin_read(server, range, value))
        return UA_STATUSCODE_GOOD;
    const auto* ctx = static_cast<const FIP_MSG_CTX*>(node_context);
    if (!ctx || !ctx->config || !ctx->data)
        return UA_STATUSCODE_GOOD;
    std::vector<uint8_t> data;
    if (!varnex::copy_message_cache(ctx->session, *ctx, data))
        return UA_STATUSCODE_BADOUTOFMEMORY;
    return put_bytes(value, data.data(), data.size(), &UA_TYPES[UA_TYPES_BYTESTRING], timestamp);
}

UA_StatusCode writeMsg(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* node_context,
                       const UA_NumericRange* range, const UA_DataValue* value)
{
    if (range)
        return UA_STATUSCODE_BADINDEXRANGEINVALID;
    const auto* ctx = static_cast<const FIP_MSG_CTX*>(node_context);
    if (!ctx || !ctx->config || !ctx->data)
        return UA_STATUSCODE_BADINTERNALERROR;
    const FIP_USERMSG& msg = *ctx->config;
    if (msg.type != kMsgTypeSend)
        return UA_STATUSCODE_BADNOTWRITABLE;
    const UA_ByteString* bytes = written_bytes(value);
    if (!bytes)
        return UA_STATUSCODE_BADTYPEMISMATCH;
    FIP_MESSAGE frame{};
    auto* out = reinterpret_cast<uint8_t*>(&frame);
    const size_t length = std::min(bytes->length, varnex::kMessageDataBytes);
    out[1] = msg.acknowledgment ? 0x10 : 0x00;
    put_be16(out + 2, uint16_t(length + varnex::kMessageAddressBytes));
    put_be16(out + 4, msg.destination_identifier);
    out[6] = msg.destination_segment;
    put_be16(out + 7, msg.source_identifier);
    out[9] = msg.source_segment;
    std::memcpy(frame.data, bytes->data, length);
    return call_result("writeMsg", varnex_write_msg(ctx->session, msg.channel, &frame));
}

// ---------------------------------------------------------------------------
// Tag nodes
// ---------------------------------------------------------------------------

// The OPC UA type of each tag type; any other code has no value.
struct TagType {
    // The code is compared with type_id, and the index selects the entry in UA_TYPES. Numbers are
    // passed on as raw bytes, so a new row needs an OPC UA type of the same width as the tag's
    // value.
    uint16_t code;
    size_t type_index;
};

constexpr TagType kTagTypes[] = {
    {TAG_TYPE_BOOL, UA_TYPES_BOOLEAN},    {TAG_TYPE_INT8, UA_TYPES_SBYTE},    {TAG_TYPE_UINT8, UA_TYPES_BYTE},
    {TAG_TYPE_INT16, UA_TYPES_INT16},     {TAG_TYPE_UINT16, UA_TYPES_UINT16}, {TAG_TYPE_INT32, UA_TYPES_INT32},
    {TAG_TYPE_UINT32, UA_TYPES_UINT32},   {TAG_TYPE_INT64, UA_TYPES_INT64},   {TAG_TYPE_UINT64, UA_TYPES_UINT64},
    {TAG_TYPE_FLOAT, UA_TYPES_FLOAT},     {TAG_TYPE_DOUBLE, UA_TYPES_DOUBLE}, {TAG_TYPE_ASCII, UA_TYPES_STRING},
    {TAG_TYPE_HEXA, UA_TYPES_BYTESTRING},
};

// An unknown code gives null, which readTag turns into a Good read without a value and writeTag
// into a type mismatch.
const UA_DataType* ua_type_of(const FIP_USERTAG& tag)
{
    for (const TagType& t : kTagTypes)
        if (t.code == tag.type_id)
            return &UA_TYPES[t.type_index];
    return nullptr;
}

// The data value of a tag read from its value bytes.
UA_StatusCode put_tag(UA_DataValue* value, const UA_DataType* type, const std::vector<uint8_t>& bytes,
                      UA_Boolean timestamp)
{
    // Text takes its length from the vector, while the branches below read as many bytes as their
    // type occupies; the caller must have sized the vector to the tag's type.
    if (is_text(type))
        return put_bytes(value, bytes.data(), bytes.size(), type, timestamp);
    if (type == &UA_TYPES[UA_TYPES_BOOLEAN]) {
        // Any non-zero byte becomes true. The byte is not copied as it stands because a UA_Boolean
        // may only hold 0 or 1.
        const UA_Boolean flag = bytes[0] != 0;
        return put_value(value, &flag, type, timestamp);
    }
    // The type sets how many bytes are taken from the vector, for example four for an Int32, in
    // the host's own representation.
    return put_value(value, bytes.data(), type, timestamp);
}

UA_StatusCode readTag(UA_Server* server, const UA_NodeId*, void*, const UA_NodeId*, void* node_context,
                      UA_Boolean timestamp, const UA_NumericRange* range, UA_DataValue* value)
{
    if (!begin_read(server, range, value))
        return UA_STATUSCODE_GOOD;
    const auto* ctx = static_cast<const FIP_TAG_CTX*>(node_context);
    if (!ctx || !ctx->config || !ctx->value)
        return UA_STATUSCODE_GOOD;
    const UA_DataType* type = ua_type_of(*ctx->config);
    if (!type)
        return UA_STATUSCODE_GOOD;
    const size_t size = size_t(varnex::tag_value_size(*ctx->config));
    // Read into a buffer of its own: the tag read also fills the tag's value.
    std::vector<uint8_t> read(std::max<size_t>(size, 1));
    // The buffer has at least one byte even for a size of 0, so the call gets a real address; the
    // resize that follows drops the extra byte again.
    const uint32_t code = varnex_read_tag_by_id(ctx->session, ctx->config->tag_id, read.data());
    read.resize(size);
    // The buffer filled by the call is replaced by the tag's stored value, which reaches the
    // client as an ordinary Good value.
    if (code == status::non_significant_variable) {
        // The carrying variable was never received: the tag's last value.
        if (!copy_image(ctx->session, ctx->value, size, read))
            return UA_STATUSCODE_BADOUTOFMEMORY;
    } else if (code != 0) {
        // Unlike readVar, a failed tag read delivers no last value: the client gets the mapped
        // status alone, carried in value while the callback itself returns Good.
        value->status = bad_status(code);
        value->hasStatus = true;
        return UA_STATUSCODE_GOOD;
    }
    return put_tag(value, type, read, timestamp);
}

UA_StatusCode writeTag(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* node_context,
                       const UA_NumericRange* range, const UA_DataValue* value)
{
    if (range)
        return UA_STATUSCODE_BADINDEXRANGEINVALID;
    const auto* ctx = static_cast<const FIP_TAG_CTX*>(node_context);
    if (!ctx || !ctx->config)
        return UA_STATUSCODE_BADINTERNALERROR;
    if (ctx->config->access_rights != kTagWritable)
        return UA_STATUSCODE_BADNOTWRITABLE;
    const UA_DataType* type = ua_type_of(*ctx->config);
    // The value pointer is only tested here; the write itself goes by tag_id through the library.
    if (!type || !ctx->value)
        return UA_STATUSCODE_BADTYPEMISMATCH;
    // For numbers and Booleans this pointer is passed on as it is, which works because the exact
    // type match guarantees the width the tag expects.
    const void* scalar = written_scalar(value, type);
    if (!scalar)
        return UA_STATUSCODE_BADTYPEMISMATCH;
    std::vector<uint8_t> text;
    // The library gets a bare pointer without a length, so the text must fill the tag's whole
    // size.
    if (is_text(type)) {
        // Padded with zeros to the tag's size, or cut.
        const auto* s = static_cast<const UA_String*>(scalar);
        // For a tag of 8 bytes, "ABC" becomes three characters and five zeros, while a text of 10
        // characters loses its last two. The minimum of one byte keeps the pointer valid for a
        // size of 0. The vector lives outside the block because scalar points into it until the
        // call below.
        text.assign(std::max<size_t>(size_t(varnex::tag_value_size(*ctx->config)), 1), 0);
        std::memcpy(text.data(), s->data, std::min(s->length, text.size()));
        scalar = text.data();
    }
    return call_result("writeTag", varnex_write_tag_by_id(ctx->session, ctx->config->tag_id, scalar));
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------

// The program number after a toggle: 2 after 1, 1 after anything else.
uint8_t toggle_ba_number()
{
    // Successive calls from 0 give 1, 2, 1, 2. If another thread changes the number between the
    // load and the exchange, the exchange fails and reloads current, and next is worked out again
    // from the new number, so no toggle is lost.
    uint8_t current = __atomic_load_n(&baNumber, __ATOMIC_ACQUIRE);
    uint8_t next = 0;
    do {
        next = current == 1 ? 2 : 1;
    } while (!__atomic_compare_exchange_n(&baNumber, &current, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    return next;
}

VARNEX_SESSION* method_session(void* method_context)
{
    // The context is the session given to add_method. It is a plain pointer, so the session must
    // stay valid for as long as the server can call methods.
    return static_cast<VARNEX_SESSION*>(method_context);
}

UA_StatusCode startBAMethod(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* method_context,
                            const UA_NodeId*, void*, size_t, const UA_Variant*, size_t, UA_Variant*)
{
    // Start BA asks for program 1 whatever ran before; recording it here makes the next toggle
    // choose 2.
    __atomic_store_n(&baNumber, uint8_t(1), __ATOMIC_RELEASE);
    return call_result("startBAMethod", varnex_start_ba(method_session(method_context), 1));
}

UA_StatusCode stopBAMethod(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* method_context,
                           const UA_NodeId*, void*, size_t, const UA_Variant*, size_t, UA_Variant*)
{
    // The program number is left as it is, so a toggle after a stop continues from the last
    // program, while a new start sets it back to 1.
    return call_result("stopBAMethod", varnex_stop_ba(method_session(method_context)));
}

UA_StatusCode toggleBAMethod(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* method_context,
                             const UA_NodeId*, void*, size_t, const UA_Variant*, size_t, UA_Variant*)
{
    // The new number is fixed before the library is called, so two toggles at the same time ask
    // for different programs instead of both acting on the same old number.
    const uint8_t program = toggle_ba_number();
    return call_result("toggleBAMethod", varnex_change_macrocycle(method_session(method_context), program));
}

// ---------------------------------------------------------------------------
// Address space
// ---------------------------------------------------------------------------

// Entries of the context that get a node, by kind.
struct Counts {
    // These totals only decide which folders exist. They must follow the same type tests as the
    // describe overloads, otherwise a node could be added under a folder that was left out.
    unsigned produced = 0;
    unsigned consumed = 0;
    unsigned to_send = 0;
    unsigned to_receive = 0;
    unsigned tags_writable = 0;
    unsigned tags_read_only = 0;
};

Counts count_entries(const FIP_CONTEXT& ctx)
{
    Counts n;
    // A null array counts as empty whatever its count says, and an entry without configuration is
    // skipped, as in add_variable_nodes.
    for (uint16_t i = 0; ctx.variables && i < ctx.nb_variables; ++i) {
        if (const FIP_USERVAR* var = ctx.variables[i].config) {
            // The comparison adds 0 or 1; a variable whose type is neither of the two raises no
            // total and gets no node.
            n.produced += var->type == kVarProduced;
            n.consumed += var->type == kVarConsumed;
        }
    }
    for (uint16_t i = 0; ctx.messages && i < ctx.nb_messages; ++i) {
        if (const FIP_USERMSG* msg = ctx.messages[i].config) {
            n.to_send += msg->type == kMsgTypeSend;
            n.to_receive += msg->type == kMsgTypeReceive;
        }
    }
    for (uint16_t i = 0; ctx.tags && i < ctx.nb_tags; ++i) {
        if (const FIP_USERTAG* tag = ctx.tags[i].config) {
            n.tags_writable += tag->access_rights == kTagWritable;
            n.tags_read_only += tag->access_rights == kTagReadOnly;
        }
    }
    return n;
}

struct FolderSpec {  // NOLINT(clang-analyzer-optin.performance.Padding): a small constant table, fields in reading order
    UA_UInt32 id;
    const char* name;
    UA_UInt32 parent;  // 0: the Objects folder
    bool (*present)(const Counts&);
};

bool always(const Counts&)
{
    return true;
}

// In the order they are added.
const FolderSpec kFolders[] = {
    {kFipDevice, "FIP Device", 0, always},
    {kArbiter, "Arbiter", kFipDevice, always},
    {kArbiterStatus, "Status", kArbiter, always},
    {kArbiterControls, "Controls", kArbiter, always},
    {kMedium, "Medium", kFipDevice, always},
    {kMediumStatus, "Status", kMedium, always},
    {kMediumControls, "Controls", kMedium, always},
    {kVariables, "Variables", kFipDevice, [](const Counts& n) { return n.produced + n.consumed > 0; }},
    {kVariablesOutput, "Ouput", kVariables, [](const Counts& n) { return n.produced > 0; }},
    {kVariablesInput, "Input", kVariables, [](const Counts& n) { return n.consumed > 0; }},
    {kMessages, "Messages", kFipDevice, [](const Counts& n) { return n.to_send + n.to_receive > 0; }},
    {kMessagesOutput, "Ouput", kMessages, [](const Counts& n) { return n.to_send > 0; }},
    {kMessagesInput, "Input", kMessages, [](const Counts& n) { return n.to_receive > 0; }},
    {kTags, "Tags", kFipDevice, [](const Counts& n) { return n.tags_writable + n.tags_read_only > 0; }},
    {kTagsOutput, "Ouput", kTags, [](const Counts& n) { return n.tags_writable > 0; }},
    {kTagsInput, "Input", kTags, [](const Counts& n) { return n.tags_read_only > 0; }},
};

UA_LocalizedText text_of(const std::string& name)
{
    // Nothing is copied: the result points into name, which must outlive the call that adds the
    // node. The stack makes its own copy there. The same holds for browse_name_of.
    return UA_LOCALIZEDTEXT(kLocale, const_cast<char*>(name.c_str()));
}

UA_QualifiedName browse_name_of(const std::string& name)
{
    return UA_QUALIFIEDNAME(kNamespace, const_cast<char*>(name.c_str()));
}

UA_NodeId folder_id(UA_UInt32 id)
{
    // Zero works as the marker for the top level because no folder here has that id; every other
    // id is taken in the server's own namespace.
    return id == 0 ? UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER) : UA_NODEID_NUMERIC(kNamespace, id);
}

void add_folder(UA_Server* server, const FolderSpec& folder)
{
    const std::string name = folder.name;
    UA_ObjectAttributes attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.displayName = text_of(name);
    attributes.description = text_of(name);
    UA_Server_addObjectNode(server, folder_id(folder.id), folder_id(folder.parent),
                            UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), browse_name_of(name),
                            UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), attributes, nullptr, nullptr);
}

struct VariableNode {
    UA_NodeId id = UA_NODEID_NULL;
    std::string string_id;  // when not empty, the node id is this string
    std::string name;
    UA_UInt32 parent = 0;
    UA_Byte access = 0;
    // The callback pair given to the stack, read first and write second; a null write leaves the
    // node without a write path.
    UA_DataSource source = {nullptr, nullptr};
    // Handed back to the callbacks as node_context. It is the address of an entry in the
    // FIP_CONTEXT arrays, so those arrays must neither move nor be freed while the server exists.
    void* context = nullptr;
};

void add_variable(UA_Server* server, VariableNode& node)
{
    if (!node.string_id.empty())
        node.id = UA_NODEID_STRING(kNamespace, node.string_id.data());
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    attributes.displayName = text_of(node.name);
    attributes.description = text_of(node.name);
    attributes.accessLevel = node.access;
    attributes.userAccessLevel = node.access;
    // Each sample of a data source is a read of the station: as often as the
    // server samples at most. With the stack's 0, a monitored item asking for
    // sampling interval 0 would be sampled only when the node is written,
    // that is never for a variable another station produces.
    attributes.minimumSamplingInterval = UA_Server_getConfig(server)->samplingIntervalLimits.min;
    UA_Server_addDataSourceVariableNode(
        server, node.id, folder_id(node.parent), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), browse_name_of(node.name),
        UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, node.source, node.context, nullptr);
}

std::string formatted(const char* format, unsigned first, unsigned second = 0)
{
    char text[64];
    // A format with one placeholder simply ignores second. With four-digit identifiers the longest
    // label used here has 31 characters, well within the buffer; anything longer would be cut.
    std::snprintf(text, sizeof text, format, first, second);
    return text;
}

// The node of a variable, a message or a tag; false for an entry that gets none.
bool describe(FIP_VAR_CTX& entry, VariableNode& node)
{
    // Dereferenced without a test: add_variable_nodes calls describe only for entries that have a
    // configuration.
    const FIP_USERVAR& var = *entry.config;
    node.id = UA_NODEID_NUMERIC(kNamespace, kVariableNodeBase + var.identifier);
    node.context = &entry;
    if (var.type == kVarConsumed) {
        node.name = formatted("IN - ID(0x%04x)", var.identifier);
        node.parent = kVariablesInput;
        node.access = kAccessRead;
        node.source = {readVar, nullptr};
        return true;
    }
    // Filled in before the type is known to be right; for any other type the final comparison
    // returns false and the caller discards the node.
    node.name = formatted("OUT - ID(0x%04x)", var.identifier);
    node.parent = kVariablesOutput;
    node.access = kAccessRead | kAccessWrite;
    node.source = {readVar, writeVar};
    return var.type == kVarProduced;
}

bool describe(FIP_MSG_CTX& entry, VariableNode& node)
{
    const FIP_USERMSG& msg = *entry.config;
    const unsigned dst = msg.destination_identifier;
    const unsigned src = msg.source_identifier;
    node.context = &entry;
    if (msg.type == kMsgTypeReceive) {
        // Built from both identifiers, since neither alone names the message. One received by
        // 0x0012 from 0x0034 gets the id "0012hFrom0034h"; one sent from 0x0012 to 0x0034 gets
        // "0012hTo0034h". The local identifier thus comes first in both.
        node.string_id = formatted("%04xhFrom%04xh", dst, src);
        node.name = formatted("IN - ID(0x%04x) from ID(0x%04x)", dst, src);
        node.parent = kMessagesInput;
        node.access = kAccessRead;
        node.source = {readMsg, nullptr};
        return true;
    }
    node.string_id = formatted("%04xhTo%04xh", src, dst);
    node.name = formatted("OUT - ID(0x%04x) to ID(0x%04x)", src, dst);
    node.parent = kMessagesOutput;
    // Clients may only write this node. The read callback is still there for the stack's own read
    // while the node is added.
    node.access = kAccessWrite;
    node.source = {readMsg, writeMsg};
    return msg.type == kMsgTypeSend;
}

bool describe(FIP_TAG_CTX& entry, VariableNode& node)
{
    const FIP_USERTAG& tag = *entry.config;
    node.id = UA_NODEID_NUMERIC(kNamespace, kTagNodeBase + tag.tag_id);
    node.name = tag.tag_name;
    node.context = &entry;
    // Input and output follow the access rights: a read-only tag has no write callback at all, a
    // writable one can be both read and written. Other rights make the last line return false.
    if (tag.access_rights == kTagReadOnly) {
        node.parent = kTagsInput;
        node.access = kAccessRead;
        node.source = {readTag, nullptr};
        return true;
    }
    node.parent = kTagsOutput;
    node.access = kAccessRead | kAccessWrite;
    node.source = {readTag, writeTag};
    return tag.access_rights == kTagWritable;
}

// One node per entry that gets one, in the order of the entries.
template <typename Entry> void add_variable_nodes(UA_Server* server, Entry* entries, uint16_t count)
{
    // The entry is passed by reference, so that the address stored as node context is that of the
    // array element and not of a copy.
    for (uint16_t i = 0; entries && i < count; ++i) {
        VariableNode node;
        // The test for a configuration must come first, as describe reads it at once.
        if (entries[i].config && describe(entries[i], node))
            add_variable(server, node);
    }
}

struct MethodSpec {
    const char* name;
    UA_MethodCallback callback;
};

const MethodSpec kMethods[] = {
    {"Start BA", startBAMethod},
    {"Stop BA", stopBAMethod},
    {"Toggle BA", toggleBAMethod},
};

void add_method(UA_Server* server, const MethodSpec& method, VARNEX_SESSION* session)
{
    const std::string name = method.name;
    UA_MethodAttributes attributes = UA_MethodAttributes_default;
    attributes.displayName = text_of(name);
    attributes.description = text_of(name);
    attributes.executable = true;
    attributes.userExecutable = true;
    // The method's name is also its string node id, so renaming one in kMethods changes the id
    // clients call. The methods take no arguments and return none, and the session goes in as the
    // node's context, which the callbacks receive as method_context.
    UA_Server_addMethodNodeEx(server, UA_NODEID_STRING(kNamespace, const_cast<char*>(method.name)),
                              folder_id(kArbiterControls), UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                              browse_name_of(name), attributes, method.callback, 0, nullptr, UA_NODEID_NULL, nullptr, 0,
                              nullptr, UA_NODEID_NULL, nullptr, session, nullptr);
}

void build_address_space(UA_Server* server, VARNEX_SESSION* session, const FIP_CONTEXT& ctx)
{
    // Folders come first because the methods and the variable nodes name them as parents. All of
    // this runs before the server is started, which is what lets begin_read keep the stack's reads
    // away from the device.
    const Counts counts = count_entries(ctx);
    for (const FolderSpec& folder : kFolders)
        if (folder.present(counts))
            add_folder(server, folder);
    for (const MethodSpec& method : kMethods)
        add_method(server, method, session);
    add_variable_nodes(server, ctx.variables, ctx.nb_variables);
    add_variable_nodes(server, ctx.messages, ctx.nb_messages);
    add_variable_nodes(server, ctx.tags, ctx.nb_tags);
}

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

// Node management from clients is refused: the address space is fixed at start-up.
template <typename Item> UA_Boolean refuse(UA_Server*, UA_AccessControl*, const UA_NodeId*, void*, const Item*)
{
    // One template serves four callbacks that differ only in the item type. They apply to client
    // sessions; the nodes added by the server itself at start-up are not stopped by them.
    return false;
}

// A server on the stack's minimal configuration for the port; the server owns
// the configuration from here on, also when its creation fails.
UA_Server* new_server(uint16_t port)
{
    UA_ServerConfig config;
    // The stack's set-up function expects a zeroed structure, as it looks at fields that may
    // already be set.
    std::memset(&config, 0, sizeof config);
    if (UA_ServerConfig_setMinimal(&config, port, nullptr) != UA_STATUSCODE_GOOD) {
        // A set-up that fails part of the way may have allocated some of its pieces, and no server
        // exists yet that would free them.
        UA_ServerConfig_clean(&config);
        return nullptr;
    }
    // Another server already on the port makes the start-up fail.
    config.tcpReuseAddr = false;
    // Has to follow the minimal set-up, which installs the default access control and would
    // overwrite these entries.
    config.accessControl.allowAddNode = refuse<UA_AddNodesItem>;
    config.accessControl.allowAddReference = refuse<UA_AddReferencesItem>;
    config.accessControl.allowDeleteNode = refuse<UA_DeleteNodesItem>;
    config.accessControl.allowDeleteReference = refuse<UA_DeleteReferencesItem>;
    return UA_Server_newWithConfig(&config);
}

// A socket descriptor that closes itself.
class Socket {
public:
    explicit Socket(int family, int flags = 0)
        : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0))
    {
    }
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// False when another socket holds the port on the family's any-address. The
// stack listens on 0.0.0.0 and on [::] apart, and goes on serving when only
// one of them can be had: a program that holds the port on one family would
// get that family's clients. A family the host lacks does not count.
bool port_free_on(int family, uint16_t port)
{
    const Socket socket(family);
    if (socket.fd() < 0)
        return true;
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        rc = ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        const int only = 1;
        ::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        rc = ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    return rc == 0 || errno != EADDRINUSE;
}

// Port 0 would have the stack listen on two ports of the system's choosing,
// which no client could know.
bool port_usable(uint16_t port)
{
    return port != 0 && port_free_on(AF_INET, port) && port_free_on(AF_INET6, port);
}

// ---------------------------------------------------------------------------
// Running gateways
// ---------------------------------------------------------------------------

// The gateway that runs on a handle. Its lock is held by each iteration and
// by the shutdown: a network stop or a device close on another thread (the
// release hook) waits for the iteration in progress before it deletes the
// server. While the lock is held and the server is set, the handle's records
// exist, since the hook that comes before they are freed needs the lock.
struct Gateway {
    std::mutex lock;
    UA_Server* server = nullptr;  // null once shut down
    uint16_t port = 0;
    // Set by a release before it waits for the lock: no iteration starts again.
    std::atomic<bool> ending{false};
    uint32_t shutdown_status = 0;  // of the shutdown that ended it
};

using GatewayPtr = std::shared_ptr<Gateway>;

struct Gateways {
    std::mutex lock;
    std::unordered_map<const VARNEX_SESSION*, GatewayPtr> running;
};

// Never destroyed: a gateway may still be shut down while the process exits.
Gateways& gateways()
{
    static Gateways* const all = new Gateways;
    return *all;
}

GatewayPtr running_gateway(const VARNEX_SESSION* session)
{
    Gateways& all = gateways();
    std::lock_guard<std::mutex> hold(all.lock);
    const auto it = all.running.find(session);
    return it == all.running.end() ? nullptr : it->second;
}

bool remember_gateway(const VARNEX_SESSION* session, const GatewayPtr& gateway)
{
    Gateways& all = gateways();
    std::lock_guard<std::mutex> hold(all.lock);
    try {
        all.running[session] = gateway;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void forget_gateway(const VARNEX_SESSION* session, const Gateway& gateway)
{
    Gateways& all = gateways();
    std::lock_guard<std::mutex> hold(all.lock);
    const auto it = all.running.find(session);
    if (it != all.running.end() && it->second.get() == &gateway)
        all.running.erase(it);
}

// Runs call with the handle's run-time context, 0x30005004 without one, as
// a life-cycle call (serialised): under the handle's life-cycle lock, so that
// a network stop or a device close on another thread cannot free the context
// meanwhile; at once inside another call on the handle or on its interrupt
// thread, where the records cannot go while the call runs (a stop waits for
// it). A handle whose private state cannot be allocated can have no gateway:
// 0x30005008.
template <typename Call> uint32_t with_context(VARNEX_SESSION* session, Call call)
{
    if (!session)
        return status::no_memory_for_fipcontext;
    auto checked = [&]() -> uint32_t {
        FIP_CONTEXT* ctx = getFipContext(session);
        return ctx ? call(*ctx) : uint32_t(status::no_memory_for_fipcontext);
    };
    const uint32_t result = varnex::serialised(session, checked);
    return result == status::no_memory ? uint32_t(status::no_memory_for_opcua_server) : result;
}

void shut_down_before_release(VARNEX_SESSION* session);

// Shuts a running gateway down, its lock held.
uint32_t shut_down_locked(VARNEX_SESSION* session, Gateway& gateway)
{
    varnex::drop_release_hook(session, shut_down_before_release);
    FIP_CONTEXT* ctx = getFipContext(session);
    if (ctx)
        ctx->opcua_running = 0;
    const UA_StatusCode stopped = UA_Server_run_shutdown(gateway.server);
    const UA_StatusCode deleted = UA_Server_delete(gateway.server);
    gateway.server = nullptr;
    if (ctx) {
        ctx->opcua_server = nullptr;
        ctx->opcua_config = nullptr;
    }
    gateway.shutdown_status = stopped != UA_STATUSCODE_GOOD ? stopped : deleted;
    forget_gateway(session, gateway);
    return gateway.shutdown_status;
}

// The gateway's shutdown, or the status of the one that ended it already.
uint32_t shut_down(VARNEX_SESSION* session, Gateway& gateway)
{
    std::lock_guard<std::mutex> hold(gateway.lock);
    return gateway.server ? shut_down_locked(session, gateway) : gateway.shutdown_status;
}

// One iteration; false, with nothing done, when the gateway no longer runs.
bool iterate_gateway(VARNEX_SESSION* session, Gateway& gateway, bool wait, uint16_t* wait_ms)
{
    if (gateway.ending.load())
        return false;
    std::lock_guard<std::mutex> hold(gateway.lock);
    if (!gateway.server || !getFipContext(session)->opcua_running)
        return false;
    const UA_UInt16 next = UA_Server_run_iterate(gateway.server, wait);
    if (wait_ms)
        *wait_ms = next;
    return true;
}

// Ends the wait of an iteration in progress on the gateway's port (the stack
// waits up to half a second for network activity): a connection from this
// host that is closed at once. Given up after a short while; the iteration
// then ends at the end of its wait.
void wake(uint16_t port)
{
    constexpr int kConnectMs = 50;
    const Socket socket(AF_INET, SOCK_NONBLOCK);
    if (socket.fd() < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno != EINPROGRESS)
        return;
    pollfd connected{socket.fd(), POLLOUT, 0};
    ::poll(&connected, 1, kConnectMs);
}

// Run before the handle's network stops or the handle closes: shuts the
// gateway down, since its nodes point into the contexts those free, and so
// that its port is released. An iteration in progress on another thread ends
// first.
void shut_down_before_release(VARNEX_SESSION* session)
{
    const GatewayPtr gateway = running_gateway(session);
    if (!gateway)
        return;
    gateway->ending = true;
    std::unique_lock<std::mutex> hold(gateway->lock, std::try_to_lock);
    if (!hold.owns_lock()) {
        wake(gateway->port);
        hold.lock();
    }
    if (gateway->server)
        shut_down_locked(session, *gateway);
}

uint32_t start_up(VARNEX_SESSION* session, FIP_CONTEXT& ctx, uint16_t port, GatewayPtr& started)
{
    if (ctx.opcua_running)
        return status::server_already_started;
    if (ctx.opcua_server)
        return status::opcua_server_already_allocated;
    if (!port_usable(port))
        return status::opcua_server_startup_error;
    GatewayPtr gateway;
    try {
        gateway = std::make_shared<Gateway>();
    } catch (const std::bad_alloc&) {
        return status::no_memory_for_opcua_server;
    }
    if (!varnex::add_release_hook(session, shut_down_before_release))
        return status::no_memory_for_opcua_server;
    UA_Server* server = new_server(port);
    if (!server) {
        varnex::drop_release_hook(session, shut_down_before_release);
        return status::opcua_server_startup_error;
    }
    build_address_space(server, session, ctx);
    if (UA_Server_run_startup(server) != UA_STATUSCODE_GOOD) {
        UA_Server_delete(server);
        varnex::drop_release_hook(session, shut_down_before_release);
        return status::opcua_server_startup_error;
    }
    gateway->server = server;
    gateway->port = port;
    ctx.opcua_server = server;
    ctx.opcua_config = UA_Server_getConfig(server);
    ctx.opcua_running = 1;
    if (!remember_gateway(session, gateway)) {
        shut_down_locked(session, *gateway);
        return status::no_memory_for_opcua_server;
    }
    started = gateway;
    return 0;
}

// A start-up on the handle's interrupt thread (from a callback) takes the
// life-cycle lock too, so that its release hook is registered before a stop
// or a close runs the hooks, or after that call has ended. It cannot wait
// for the lock: a stop that holds it waits for this thread once its hooks
// have run, and ends the thread's run flag first. The start-up is refused
// then, since no hook would end the gateway before the records go.
template <typename Call> uint32_t on_irq_thread_serialised(VARNEX_SESSION* session, Call call)
{
    FIP_CONTEXT* ctx = getFipContext(session);
    if (!ctx)
        return status::no_memory_for_fipcontext;
    const std::shared_ptr<varnex::HandleState> state = varnex::handle_state(session);
    if (!state)
        return status::no_memory_for_opcua_server;
    // The holder may keep the lock for a gateway's shutdown (up to the
    // stack's half-second wait): tried again after a short pause.
    constexpr auto kLockRetry = std::chrono::milliseconds(1);
    std::unique_lock<std::mutex> lock(state->lifecycle, std::defer_lock);
    while (!lock.try_lock()) {
        if (!varnex::irq_running(ctx))
            return status::opcua_server_startup_error;
        std::this_thread::sleep_for(kLockRetry);
    }
    return call(*ctx);
}

uint32_t start_up(VARNEX_SESSION* session, uint16_t port, GatewayPtr& started)
{
    const auto start = [&](FIP_CONTEXT& ctx) { return start_up(session, ctx, port, started); };
    if (session && varnex::on_irq_thread(session))
        return on_irq_thread_serialised(session, start);
    return with_context(session, start);
}

}  // namespace

extern "C" {

// The start-up, and every call on a gateway that does not run, reads the
// context under the handle's life-cycle lock, like the network's own
// life-cycle calls; the iterations and the shutdown of a running gateway
// take the gateway's lock alone, so that a network stop waits for one
// iteration at most.
uint32_t varnex_opcua_run_startup(VARNEX_SESSION* session, uint16_t port)
{
    GatewayPtr started;
    return start_up(session, port, started);
}

uint32_t varnex_opcua_run_iterate(VARNEX_SESSION* session, uint8_t wait, uint16_t* wait_ms)
{
    if (const GatewayPtr gateway = running_gateway(session))
        if (iterate_gateway(session, *gateway, wait != 0, wait_ms))
            return 0;
    // Stopped, or ended meanwhile by a network stop or a device close.
    return with_context(session, [](const FIP_CONTEXT& ctx) -> uint32_t {
        return ctx.opcua_running ? uint32_t(status::no_memory_for_opcua_server) : 0;
    });
}

uint32_t varnex_opcua_run_shutdown(VARNEX_SESSION* session)
{
    if (const GatewayPtr gateway = running_gateway(session)) {
        std::lock_guard<std::mutex> hold(gateway->lock);
        if (gateway->server)
            return shut_down_locked(session, *gateway);
    }
    return with_context(session, [](FIP_CONTEXT& ctx) -> uint32_t {
        ctx.opcua_running = 0;
        return status::no_memory_for_opcua_server;
    });
}

// Ends when the caller's flag is cleared, when the gateway stops running, or
// when a network stop or a device close on another thread shut it down; it
// then returns that shutdown's status without touching the handle again.
uint32_t varnex_opcua_run(VARNEX_SESSION* session, uint16_t port, uint8_t* running)
{
    const uint32_t loaded = with_context(session, [](const FIP_CONTEXT&) { return 0u; });
    if (loaded != 0)
        return loaded;
    if (!running)
        return status::null_pointer_assignment;
    GatewayPtr gateway;
    const uint32_t started = start_up(session, port, gateway);
    if (started != 0)
        return started;
    const volatile uint8_t* flag = running;
    while (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0 && iterate_gateway(session, *gateway, true, nullptr)) {
    }
    return shut_down(session, *gateway);
}

}  // extern "C"
