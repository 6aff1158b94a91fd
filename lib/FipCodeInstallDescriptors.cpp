// FipCodeInstallDescriptors.cpp - frame and variable descriptor tables.
#include "FipCodeInstall.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <proto/fip_dcmd.h>

#include "FipCodeInstallDetail.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"

using namespace fipimage;

namespace {

using fip_proto::kVarValueBytes;

// Frame descriptor words.
constexpr uint32_t kFdIdentifier = 0;
constexpr uint32_t kFdType = 1;
constexpr uint32_t kFdVarDescPtr = 2;
constexpr uint32_t kFdProductionPeriod = 6;
constexpr uint32_t kFdMsgChannel = 8;

constexpr uint16_t kMaxPeriod = 0x3FFF;
// Distinct from 0, which is a usable channel number.
constexpr uint16_t kNoChannel = 0xFFFF;

// Longer periods are cut to 0x3FFF rather than refused: 20000 becomes 16383.
uint16_t cap_period(uint16_t period)
{
    return std::min(period, kMaxPeriod);
}

// One 16-word descriptor, for sorting the frame descriptor table in place.
struct FrameEntry {
    uint16_t words[kDescriptorWords];
};
// The sort views the raw table words as FrameEntry records, which needs a struct without padding.
static_assert(sizeof(FrameEntry) == kDescriptorWords * sizeof(uint16_t), "descriptor size");

uint16_t* descriptor(uint16_t* table, uint32_t index)
{
    return table + size_t{index} * kDescriptorWords;
}

// Writes three words; the others keep the zeros of the newly allocated table.
void set_frame(uint16_t* table, uint32_t index, uint16_t identifier, uint16_t type, uint16_t pointer)
{
    uint16_t* d = descriptor(table, index);
    d[kFdIdentifier] = identifier;
    d[kFdType] = type;
    d[kFdVarDescPtr] = pointer;
}

// Fills the configured part of a frame descriptor of a variable.
uint32_t fill_variable_frame(uint16_t* d, const FIP_USERVAR& var, uint32_t vdt_index, FIPCODE_CONF& code)
{
    d[kFdIdentifier] = var.identifier;
    d[kFdType] = var.messages_service & kServiceReception;
    // The pointer is a word offset into the variable descriptor table: index 11 gives 16 * 11 =
    // 176.
    d[kFdVarDescPtr] = static_cast<uint16_t>(kDescriptorWords * vdt_index);
    // Other types stop here with the period and channel words still zero; an unknown type is
    // refused when the variable descriptor is built.
    if (var.type != varnex::kVarProduced)
        return 0;
    if (var.refreshment_type == 1)
        d[kFdProductionPeriod] = cap_period(var.refreshment_period);
    const uint16_t channel = var.msg_channel;
    if (channel == kNoChannel) {
        d[kFdMsgChannel] = 0;
        return 0;
    }
    if (channel > kMaxChannel)
        return status::invalid_channel_number;
    d[kFdMsgChannel] = channel;
    // Channel 0 needs its emission FIFO when a produced variable asks for the emission service;
    // the flags of the other channels are set from the configured messages.
    if (channel == 0 && (var.messages_service & kServiceEmission) != 0)
        code.fifo_emission_required[0] = 1;
    return 0;
}

// Template of a descriptor that is present whatever the configuration. The position in
// kFixedVariables decides the index, and the frame table points to some of these by number, so the
// order must not change.
struct FixedVariable {
    uint16_t type;
    uint16_t var_type;
    uint16_t pdu_type_length;
    uint16_t identifier;  // added to S when `relative`
    bool relative;
};

// Fixed variable descriptors 3 to 10.
constexpr std::array<FixedVariable, 8> kFixedVariables = {{
    {kVdTypeConsumed, 4, 0x5007, 0x1400, false},
    {kVdTypeProduced, 0x70, 0x5005, 0x1400, true},
    {kVdTypeConsumed, 4, 0x5046, 0x9002, false},
    {kVdTypeProduced, 0x70, 0x5044, 0x9002, false},
    {kVdTypeProduced, 0x70, 0x500F, 0x1100, true},
    {kVdTypeProduced, 0x70, 0x5029, 0x1000, true},
    {kVdTypeConsumed, 4, 0x5006, 0x9003, false},
    {kVdTypeProduced, 0x70, 0x5004, 0x9003, false},
}};

// Scales the frame's bit count by speed. Length code 10 gives 130 bits, hence 4160 at speed 0, 52
// at speed 2, 26 at speed 3 and 130 otherwise. The largest code passed in is 123, and 1034 * 32 =
// 33088 still fits in 16 bits.
uint16_t consumption_delay(uint8_t speed, uint32_t length_code)
{
    const uint32_t bits = 8 * length_code + 50;
    switch (speed) {
    case 0:
        return static_cast<uint16_t>(bits * 32);
    case 2:
        return static_cast<uint16_t>(bits * 2 / 5);
    case 3:
        return static_cast<uint16_t>(bits / 5);
    default:
        return static_cast<uint16_t>(bits);
    }
}

// Puts the PDU type in the high byte and the length code in the low byte: 0x50 and 7 give 0x5007,
// the form used in kFixedVariables.
uint16_t pdu_word(uint16_t pdu, uint32_t length_code)
{
    return static_cast<uint16_t>(static_cast<uint32_t>(pdu) << 8 | (length_code & 0xFF));
}

// Checks the length and fills the type, length and timing words. The access key stays zero here
// and is set by the final pass of CREATE_VARIABLE_DESCRIPTOR_TABLE.
uint32_t fill_consumed(uint16_t* d, const FIP_USERVAR& var, uint8_t speed)
{
    d[kVdVarType] = 4;
    switch (var.refreshment_type) {
    case 2:
        // This refreshment type takes an even number of bytes, at most 120; the length code then
        // adds 3.
        if (var.length % 2 != 0 || var.length > 120)
            return status::variable_length_error;
        d[kVdType] = kVdTypeConsumedTimed;
        d[kVdPduTypeLength] = pdu_word(var.pdu, var.length + 3u);
        d[kVdConsumptionDelay] = consumption_delay(speed, var.length + 3u);
        d[kVdConsumptionPeriod] = cap_period(var.promptitude_period);
        return 0;
    case 1:
    case 0: {
        // Refreshment type 1 gives up one value byte for the status, so its limit is one lower and
        // its length code one higher than for type 0.
        const uint32_t max = kVarValueBytes - (var.refreshment_type == 1 ? 1 : 0);  // the status byte
        if (var.length > max)
            return status::variable_length_error;
        d[kVdPduTypeLength] = pdu_word(var.pdu, var.length + (var.refreshment_type == 1 ? 3u : 2u));
        // Promptitude turns the descriptor into the timed kind, which is_time_variable later
        // recognises; the delay word stays zero in this case.
        if (var.promptitude_type == 1) {
            d[kVdType] = kVdTypeConsumedTimed;
            d[kVdConsumptionPeriod] = cap_period(var.promptitude_period);
        } else {
            d[kVdType] = kVdTypeConsumed;
        }
        return 0;
    }
    default:
        return status::refresh_type_unknown;
    }
}

// Picks the type word, the length limit and the length code by refreshment type, then applies the
// checks they share. Unlike for a consumed variable, the length code adds 1 for types 1 and 2 and
// nothing for type 0.
uint32_t fill_produced(uint16_t* d, const FIP_USERVAR& var)
{
    d[kVdType] = kVdTypeProduced;
    uint16_t var_type = 0;
    uint32_t max = 0;
    uint32_t length_code = var.length;
    switch (var.refreshment_type) {
    case 2:
        if (var.length % 2 != 0)
            return status::variable_length_error;
        var_type = 0x4C;
        max = 120;
        length_code += 1;
        break;
    case 1:
        var_type = 0x48;
        max = kVarValueBytes - 1;  // the status byte
        length_code += 1;
        break;
    case 0:
        var_type = 0x40;
        max = kVarValueBytes;
        break;
    default:
        return status::refresh_type_unknown;
    }
    if (var.length > max)
        return status::variable_length_error;
    // The aperiodic and emission bits are added for refreshment types 0 and 1; type 2 keeps 0x4C
    // whatever services are configured.
    if (var.refreshment_type != 2) {
        if ((var.messages_service & kServiceAperiodic) != 0)
            var_type |= 0x10;
        if (var.msg_channel == 0 && (var.messages_service & kServiceEmission) != 0)
            var_type |= 0x20;
    }
    d[kVdVarType] = var_type;
    d[kVdPduTypeLength] = pdu_word(var.pdu, length_code);
    return 0;
}

// Counted records must be there (a reader-built configuration always has them).
bool arrays_present(const FIP_USERCONF& user)
{
    return (user.nb_variables == 0 || user.variables != nullptr) && (user.nb_messages == 0 || user.messages != nullptr);
}

// A time variable, one that FIP_First_Var_Time and FIP_Last_Var_Time may
// point at: consumed with both bits of kVdTypeConsumedTimed, or produced
// with bit 3 of its Var_Type (refreshed).
bool is_time_variable(const uint16_t* d)
{
    const uint16_t type = d[kVdType];
    // The consumed test compares the whole mask because the timed type may share bits with the
    // plain one. For produced variables bit 0x08 is set in 0x48 and 0x4C, the refreshed kinds, and
    // clear in 0x40 and in the fixed 0x70.
    return (type & kVdTypeConsumedTimed) == kVdTypeConsumedTimed ||
        ((type & kVdTypeProduced) != 0 && (d[kVdVarType] & 0x08) != 0);
}

}  // namespace

// Builds the frame table in entry order, sorts it by identifier and pads it. Pointers into the
// variable table are worked out before the sort from the count of variables entered, so both
// CREATE routines must walk the variables in the same order and skip the same reserved
// identifiers.
extern "C" uint32_t CREATE_FRAME_DESCRIPTOR_TABLE(VARNEX_SESSION* handle)
{
    FIPCODE_CONF* code = getFipCodeConf(handle);
    if (code == nullptr)
        return status::no_memory_for_fipcodeconf;
    const FIP_USERCONF* user = getFipUserConf(handle);
    if (user == nullptr)
        return status::no_memory_for_fipuserconf;
    if (code->network_conf == nullptr || code->fdt_size == 0)
        return status::no_memory_for_fipcodeconf;
    uint16_t base = 0;
    if (!reserved_base(*user, *code, &base))
        return status::invalid_user_conf;

    uint16_t* fdt = alloc_words(code->fdt_size);
    if (fdt == nullptr)
        return status::no_memory;
    clearFrameDescriptorTable(handle);
    setFrameDescriptorTable(handle, fdt);
    // The flags are rebuilt from the current variables and messages, so those of an earlier run
    // must not remain.
    std::fill(std::begin(code->fifo_emission_required), std::end(code->fifo_emission_required), 0);
    if (!arrays_present(*user))
        return status::invalid_user_conf;

    // The nonzero pointers are 16 times an index in the variable table: 128 is descriptor 8, 112
    // is 7, 64 is 4 and 80 is 5, matching the identifiers in kFixedVariables.
    set_frame(fdt, 0, 0x0000, 0, 0);
    set_frame(fdt, 1, static_cast<uint16_t>(base + 0x1000), 0, 128);
    set_frame(fdt, 2, static_cast<uint16_t>(base + 0x1100), 0, 112);
    set_frame(fdt, 3, static_cast<uint16_t>(base + 0x1400), 0, 64);
    set_frame(fdt, 4, 0x9002, 0, 80);
    set_frame(fdt, 5, 0x9003, 0, 0);

    // The table holds max_id_number + 1 descriptors; the configuration may
    // have grown since it was sized.
    const uint32_t capacity = std::min<uint32_t>(code->max_id_number + 1u, code->fdt_size / kDescriptorWords);
    uint32_t next = 6;
    uint32_t entered = 0;
    for (uint32_t i = 0; i < user->nb_variables; ++i) {
        const FIP_USERVAR& var = user->variables[i];
        if (is_reserved_identifier(var.identifier, base))
            continue;
        if (next >= capacity)
            return status::too_many_frame_descriptors;
        // The first variable entered must get the index after the fixed descriptors, which is 3 +
        // 8 = 11 in the variable table.
        const uint32_t status = fill_variable_frame(descriptor(fdt, next), var, kFixedVarDescriptors + entered, *code);
        if (status != 0)
            return status;
        ++next;
        ++entered;
    }
    for (uint32_t i = 0; i < user->nb_messages; ++i) {
        const FIP_USERMSG& msg = user->messages[i];
        // A message on channel 0 gets no frame descriptor.
        if (msg.channel == 0)
            continue;
        if (next >= capacity)
            return status::too_many_frame_descriptors;
        // The channel also indexes fifo_emission_required below, so it has to be checked first.
        if (msg.channel > kMaxChannel)
            return status::periodic_channel_unknown;
        set_frame(fdt, next, msg.source_identifier, (msg.type & 1) == 0 ? 1 : 0, kDescriptorWords);
        descriptor(fdt, next)[kFdMsgChannel] = msg.channel;
        code->fifo_emission_required[msg.channel] = 1;
        ++next;
    }
    // Counts the descriptors really entered; the padding below is not included.
    code->id_number = static_cast<int16_t>(next);

    // Sort by identifier; equal identifiers keep their order of entry.
    FrameEntry* entries = reinterpret_cast<FrameEntry*>(fdt);
    std::stable_sort(entries, entries + next, [](const FrameEntry& a, const FrameEntry& b) {
        return a.words[kFdIdentifier] < b.words[kFdIdentifier];
    });

    // The unused tail repeats the last descriptor, which has the highest identifier after the
    // sort, so the table stays in ascending order up to its capacity.
    for (uint32_t i = next; i < capacity; ++i)
        std::memcpy(descriptor(fdt, i), descriptor(fdt, next - 1), kDescriptorWords * sizeof(uint16_t));
    return 0;
}

extern "C" uint32_t CREATE_VARIABLE_DESCRIPTOR_TABLE(VARNEX_SESSION* handle)
{
    FIPCODE_CONF* code = getFipCodeConf(handle);
    if (code == nullptr)
        return status::no_memory_for_fipcodeconf;
    const FIP_USERCONF* user = getFipUserConf(handle);
    if (user == nullptr)
        return status::no_memory_for_fipuserconf;
    if (code->network_conf == nullptr || code->vdt_size == 0)
        return status::no_memory_for_fipcodeconf;
    uint16_t base = 0;
    if (!reserved_base(*user, *code, &base))
        return status::invalid_user_conf;

    if (code->fip_data_user_addr + (static_cast<uint64_t>(user->nb_variables) + 14) * kPageWords > kMemoryEnd)
        return status::too_many_variable_descriptors;
    uint16_t* vdt = alloc_words(code->vdt_size);
    if (vdt == nullptr)
        return status::no_memory;
    clearVariableDescriptorTable(handle);
    setVariableDescriptorTable(handle, vdt);
    if (!arrays_present(*user))
        return status::invalid_user_conf;

    uint32_t index = 3;
    for (const FixedVariable& fixed : kFixedVariables) {
        uint16_t* d = descriptor(vdt, index);
        d[kVdType] = fixed.type;
        d[kVdAccessKey] = static_cast<uint16_t>(index);
        d[kVdVarType] = fixed.var_type;
        d[kVdPduTypeLength] = fixed.pdu_type_length;
        d[kVdIdentifier] = static_cast<uint16_t>(fixed.relative ? base + fixed.identifier : fixed.identifier);
        ++index;
    }

    const uint32_t capacity = code->vdt_size / kDescriptorWords;
    for (uint32_t i = 0; i < user->nb_variables; ++i) {
        const FIP_USERVAR& var = user->variables[i];
        if (is_reserved_identifier(var.identifier, base))
            continue;
        if (index >= capacity)
            return status::too_many_variable_descriptors;
        uint16_t* d = descriptor(vdt, index);
        uint32_t status = status::variable_type_unknown;
        if (var.type == varnex::kVarConsumed)
            status = fill_consumed(d, var, user->speed);
        else if (var.type == varnex::kVarProduced)
            status = fill_produced(d, var);
        if (status != 0)
            return status;
        d[kVdIdentifier] = var.identifier;
        d[kVdConfigEvt] = 0;
        ++index;
    }

    code->var_number = static_cast<int16_t>(index);
    code->var_data_addr = code->fip_data_user_addr + uint64_t{5} * kPageWords;
    code->receive_msg_data_addr = code->var_data_addr + static_cast<uint64_t>(kPageWords) * index;
    if (code->receive_msg_data_addr > kMemoryEnd)
        return status::no_memory_for_configuration;

    const uint16_t first_value_page = static_cast<uint16_t>(code->var_data_addr / kPageWords);
    uint16_t* nc = code->network_conf;
    bool seen_time = false;
    for (uint32_t i = 3; i < index; ++i) {
        uint16_t* d = descriptor(vdt, i);
        if (d[kVdAccessKey] == 0)
            d[kVdAccessKey] = static_cast<uint16_t>(i);
        d[kVdValuePtr] = static_cast<uint16_t>(first_value_page + d[kVdAccessKey] - 3);
        if (is_time_variable(d)) {
            const uint16_t pointer = static_cast<uint16_t>(kDescriptorWords * d[kVdAccessKey] + 2);
            if (!seen_time)
                nc[FIP_First_Var_Time] = pointer;
            nc[FIP_Last_Var_Time] = pointer;
            seen_time = true;
        }
    }
    if (!seen_time) {
        nc[FIP_First_Var_Time] = 0;
        nc[FIP_Last_Var_Time] = 0;
    }
    return 0;
}
