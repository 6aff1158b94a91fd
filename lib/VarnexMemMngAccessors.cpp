// Record store: the field accessors, one table per record.
//
// Each table names the record it reads (VARNEX_RECORD) and has one row per
// field: the accessor's name, the field, the type the getter returns and the
// getter's failure value. A row makes getNAME, setNAME or both, as its kind
// says; setNAME's argument has the field's own type. The declarations stay
// written out in VarnexMemMng.h; a row that disagrees with its declaration
// does not compile.

#include "VarnexMemMng.h"
#include "VarnexStatus.h"

#include <type_traits>

namespace {

constexpr uint32_t kNoDeviceType = 3;
constexpr uint32_t kNoValue32 = 0xFFFFFFFFU;

// The record of a handle that a table reads, or null when it cannot be had.
template <typename Rec> Rec* record(VARNEX_SESSION* s);

template <> VARNEX_SESSION* record<VARNEX_SESSION>(VARNEX_SESSION* s)
{
    return s;
}
template <> FIP_DEVICECONF* record<FIP_DEVICECONF>(VARNEX_SESSION* s)
{
    return getFipDeviceConf(s);  // created on first use
}
template <> FIP_USERCONF* record<FIP_USERCONF>(VARNEX_SESSION* s)
{
    return getFipUserConf(s);
}
template <> FIP_STATION* record<FIP_STATION>(VARNEX_SESSION* s)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->this_station : nullptr;
}
template <> FIP_ARBITER* record<FIP_ARBITER>(VARNEX_SESSION* s)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? c->arbiter : nullptr;
}
template <> FIPCODE_CONF* record<FIPCODE_CONF>(VARNEX_SESSION* s)
{
    return getFipCodeConf(s);  // created on first use
}
template <> FIP_CONTEXT* record<FIP_CONTEXT>(VARNEX_SESSION* s)
{
    return getFipContext(s);
}

// Entry i of a configuration array, or null past its count or without it.
template <typename Rec> Rec* entry(Rec* array, uint16_t count, uint16_t i)
{
    return array && i < count ? &array[i] : nullptr;
}

template <typename Rec> Rec* record(VARNEX_SESSION* s, uint16_t i);

template <> FIP_USERVAR* record<FIP_USERVAR>(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? entry(c->variables, c->nb_variables, i) : nullptr;
}
template <> FIP_USERMSG* record<FIP_USERMSG>(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? entry(c->messages, c->nb_messages, i) : nullptr;
}
template <> FIP_USERTAG* record<FIP_USERTAG>(VARNEX_SESSION* s, uint16_t i)
{
    const FIP_USERCONF* c = getFipUserConf(s);
    return c ? entry(c->tags, c->nb_tags, i) : nullptr;
}

// A field as stored: a signed byte reads as its unsigned bits (-1 reads 255).
template <typename T> auto stored(T value)
{
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<std::make_unsigned_t<T>>(value);
    } else {
        return value;
    }
}

template <typename Rec, typename Write> uint32_t store(Rec* rec, Write write)
{
    if (!rec) {
        return status::data_thread_storage_error;
    }
    write(*rec);
    return 0;
}

}  // namespace

// One row's accessors; the _AT forms take an entry's index after the handle.
#define VARNEX_GETTER(NAME, FIELD, TYPE, FAILURE)                                                                      \
    TYPE get##NAME(VARNEX_SESSION* s)                                                                                  \
    {                                                                                                                  \
        VARNEX_RECORD* r = record<VARNEX_RECORD>(s);                                                                   \
        return r ? static_cast<TYPE>(stored(r->FIELD)) : static_cast<TYPE>(FAILURE);                                   \
    }
#define VARNEX_SETTER(NAME, FIELD)                                                                                     \
    uint32_t set##NAME(VARNEX_SESSION* s, decltype(VARNEX_RECORD::FIELD) v)                                            \
    {                                                                                                                  \
        return store(record<VARNEX_RECORD>(s), [v](VARNEX_RECORD& r) { r.FIELD = v; });                                \
    }
#define VARNEX_GETTER_AT(NAME, FIELD, TYPE, FAILURE)                                                                   \
    TYPE get##NAME(VARNEX_SESSION* s, uint16_t i)                                                                      \
    {                                                                                                                  \
        VARNEX_RECORD* r = record<VARNEX_RECORD>(s, i);                                                                \
        return r ? static_cast<TYPE>(stored(r->FIELD)) : static_cast<TYPE>(FAILURE);                                   \
    }
#define VARNEX_SETTER_AT(NAME, FIELD)                                                                                  \
    uint32_t set##NAME(VARNEX_SESSION* s, uint16_t i, decltype(VARNEX_RECORD::FIELD) v)                                \
    {                                                                                                                  \
        return store(record<VARNEX_RECORD>(s, i), [v](VARNEX_RECORD& r) { r.FIELD = v; });                             \
    }

// The rows: read and written, read only, written only.
#define VARNEX_FIELD(NAME, FIELD, TYPE, FAILURE)                                                                       \
    VARNEX_GETTER(NAME, FIELD, TYPE, FAILURE)                                                                          \
    VARNEX_SETTER(NAME, FIELD)
#define VARNEX_FIELD_READ(NAME, FIELD, TYPE, FAILURE) VARNEX_GETTER(NAME, FIELD, TYPE, FAILURE)
#define VARNEX_FIELD_WRITE(NAME, FIELD) VARNEX_SETTER(NAME, FIELD)
#define VARNEX_ENTRY_FIELD(NAME, FIELD, TYPE, FAILURE)                                                                 \
    VARNEX_GETTER_AT(NAME, FIELD, TYPE, FAILURE)                                                                       \
    VARNEX_SETTER_AT(NAME, FIELD)
#define VARNEX_ENTRY_FIELD_READ(NAME, FIELD, TYPE, FAILURE) VARNEX_GETTER_AT(NAME, FIELD, TYPE, FAILURE)

extern "C" {

/* ---- Handle (getFipDeviceConf and getFipCodeConf create: VarnexMemMng.cpp) */

#define VARNEX_RECORD VARNEX_SESSION
VARNEX_FIELD_WRITE(FipDeviceConf, fipdevice_conf)
VARNEX_FIELD(FipUserConf, fipuser_conf, FIP_USERCONF*, nullptr)
VARNEX_FIELD_WRITE(FipCodeConf, fipcode_conf)
VARNEX_FIELD(FipContext, fip_context, FIP_CONTEXT*, nullptr)
#undef VARNEX_RECORD

/* ---- FIP_DEVICECONF ------------------------------------------------------- */

#define VARNEX_RECORD FIP_DEVICECONF
VARNEX_FIELD(DeviceType, device_type, uint32_t, kNoDeviceType)
VARNEX_FIELD(DeviceIndex, device_index, uint8_t, 0)
VARNEX_FIELD(DeviceIsUsed, device_is_used, uint8_t, 0)
VARNEX_FIELD(DeviceHandle, device_handle, uint64_t, varnex::kNoDeviceHandle)
#undef VARNEX_RECORD

/* ---- FIP_USERCONF --------------------------------------------------------- */

#define VARNEX_RECORD FIP_USERCONF
VARNEX_FIELD(ThisStation, this_station, FIP_STATION*, nullptr)
VARNEX_FIELD(Speed, speed, uint8_t, 0)
VARNEX_FIELD(TSlot, t_slot, uint8_t, 0)
VARNEX_FIELD(Silence, silence, uint8_t, 0)
VARNEX_FIELD(TurnAround, turn_around, uint8_t, 0)
VARNEX_FIELD(FrameType, frame_type, uint8_t, 0)
VARNEX_FIELD(IsArbiter, is_arbiter, uint8_t, 0)
VARNEX_FIELD(Arbiter, arbiter, FIP_ARBITER*, nullptr)
VARNEX_FIELD(NbVariables, nb_variables, uint16_t, 0)
VARNEX_FIELD(Variables, variables, FIP_USERVAR*, nullptr)
VARNEX_FIELD(NbMessages, nb_messages, uint16_t, 0)
VARNEX_FIELD(Messages, messages, FIP_USERMSG*, nullptr)
VARNEX_FIELD_READ(NbTags, nb_tags, uint16_t, 0)
VARNEX_FIELD(Tags, tags, FIP_USERTAG*, nullptr)
#undef VARNEX_RECORD

/* ---- FIP_STATION ---------------------------------------------------------- */

#define VARNEX_RECORD FIP_STATION
VARNEX_FIELD(ThisStationSubscriberNumber, subscriber_number, uint32_t, kNoValue32)
VARNEX_FIELD_READ(ThisStationSubscriberName, subscriber_name, char*, nullptr)
#undef VARNEX_RECORD

/* ---- FIP_ARBITER ---------------------------------------------------------- */

#define VARNEX_RECORD FIP_ARBITER
VARNEX_FIELD(BaMaxSubscriberNumber, ba_max_subscriber_number, uint8_t, 0)
VARNEX_FIELD(BaPriority, ba_priority, uint8_t, 0)
VARNEX_FIELD(BaMaxPriority, ba_max_priority, uint8_t, 0)
VARNEX_FIELD(BaOptimization, ba_optimization, uint8_t, 0)
VARNEX_FIELD(NbBa1Instructions, nb_ba_1_instructions, uint16_t, 0)
VARNEX_FIELD(Ba1Instructions, ba_1_instructions, FIP_BA_INSTRUCTION*, nullptr)
VARNEX_FIELD(NbBa2Instructions, nb_ba_2_instructions, uint16_t, 0)
VARNEX_FIELD(Ba2Instructions, ba_2_instructions, FIP_BA_INSTRUCTION*, nullptr)
#undef VARNEX_RECORD

/* ---- FIP_USERVAR ---------------------------------------------------------- */

#define VARNEX_RECORD FIP_USERVAR
VARNEX_ENTRY_FIELD_READ(UVarName, name, char*, nullptr)
VARNEX_ENTRY_FIELD(UVarIdentifier, identifier, uint16_t, 0)
VARNEX_ENTRY_FIELD(UVarPdu, pdu, uint16_t, 0)
VARNEX_ENTRY_FIELD(UVarLength, length, uint16_t, 0)
VARNEX_ENTRY_FIELD(UVarType, type, uint8_t, 0)
VARNEX_ENTRY_FIELD(UVarRefreshmentType, refreshment_type, uint8_t, 0)
VARNEX_ENTRY_FIELD(UVarRefreshmentPeriod, refreshment_period, uint16_t, 0)
VARNEX_ENTRY_FIELD(UVarPromptitudeType, promptitude_type, uint8_t, 0)
VARNEX_ENTRY_FIELD(UVarPromptitudePeriod, promptitude_period, uint16_t, 0)
VARNEX_ENTRY_FIELD(UVarMsgChannel, msg_channel, uint32_t, kNoValue32)
VARNEX_ENTRY_FIELD(UVarMessagesService, messages_service, uint8_t, 0)
#undef VARNEX_RECORD

/* ---- FIP_USERTAG ---------------------------------------------------------- */

#define VARNEX_RECORD FIP_USERTAG
VARNEX_ENTRY_FIELD_READ(UTagName, tag_name, char*, nullptr)
VARNEX_ENTRY_FIELD_READ(UTagId, tag_id, uint16_t, 0)
VARNEX_ENTRY_FIELD_READ(UTagTypeName, type_name, char*, nullptr)
VARNEX_ENTRY_FIELD_READ(UTagTypeId, type_id, uint16_t, 0)
VARNEX_ENTRY_FIELD_READ(UTagAccessRights, access_rights, uint8_t, 0)
VARNEX_ENTRY_FIELD_READ(UTagDescription, description, char*, nullptr)
VARNEX_ENTRY_FIELD_READ(UTagIdentifier, identifier, uint16_t, 0)
VARNEX_ENTRY_FIELD_READ(UTagStartBit, start_bit, uint16_t, 0)
VARNEX_ENTRY_FIELD_READ(UTagStopBit, stop_bit, uint16_t, 0)
VARNEX_ENTRY_FIELD_READ(UTagEndianness, endianness, uint32_t, kNoValue32)
#undef VARNEX_RECORD

/* ---- FIP_USERMSG ---------------------------------------------------------- */

#define VARNEX_RECORD FIP_USERMSG
VARNEX_ENTRY_FIELD_READ(UMsgName, name, char*, nullptr)
VARNEX_ENTRY_FIELD(UMsgType, type, uint8_t, 0)
VARNEX_ENTRY_FIELD(UMsgChannel, channel, uint8_t, 0)
VARNEX_ENTRY_FIELD(UMsgAcknowledgment, acknowledgment, uint8_t, 0)
VARNEX_ENTRY_FIELD(UMsgDestinationIdentifier, destination_identifier, uint16_t, 0)
VARNEX_ENTRY_FIELD(UMsgDestinationSegment, destination_segment, uint8_t, 0)
VARNEX_ENTRY_FIELD(UMsgSourceIdentifier, source_identifier, uint16_t, 0)
VARNEX_ENTRY_FIELD(UMsgSourceSegment, source_segment, uint8_t, 0)
#undef VARNEX_RECORD

/* ---- FIPCODE_CONF --------------------------------------------------------- */

#define VARNEX_RECORD FIPCODE_CONF
VARNEX_FIELD(NetworkConf, network_conf, uint16_t*, nullptr)
VARNEX_FIELD(FrameDescriptorTable, frame_descritor_table, uint16_t*, nullptr)
VARNEX_FIELD(VariableDescriptorTable, variable_descriptor_table, uint16_t*, nullptr)
VARNEX_FIELD(MessagingSegmentTable, messaging_segment_table, uint16_t*, nullptr)
VARNEX_FIELD(MessagingFifoReception, messaging_fifo_reception, uint16_t*, nullptr)
VARNEX_FIELD(MessagingFifoEmission, messaging_fifo_emission, uint16_t*, nullptr)
VARNEX_FIELD(BaTestpAntidup, ba_testp_antidup, uint16_t*, nullptr)
VARNEX_FIELD(FifoBa, fifo_ba, uint16_t*, nullptr)
VARNEX_FIELD(BaApplicationProg, ba_application_prog, FIP_BA_APPLICATION_PROG*, nullptr)
#undef VARNEX_RECORD

/* ---- FIP_CONTEXT ---------------------------------------------------------- */

#define VARNEX_RECORD FIP_CONTEXT
VARNEX_FIELD_READ(NbVariablesCtx, nb_variables, uint16_t, 0)
VARNEX_FIELD_READ(VariablesCtx, variables, FIP_VAR_CTX*, nullptr)
VARNEX_FIELD_READ(NbMessagesCtx, nb_messages, uint16_t, 0)
VARNEX_FIELD_READ(MessagesCtx, messages, FIP_MSG_CTX*, nullptr)
VARNEX_FIELD_READ(NbTagsCtx, nb_tags, uint16_t, 0)
VARNEX_FIELD_READ(TagsCtx, tags, FIP_TAG_CTX*, nullptr)
#undef VARNEX_RECORD

}  // extern "C"

#undef VARNEX_ENTRY_FIELD_READ
#undef VARNEX_ENTRY_FIELD
#undef VARNEX_FIELD_WRITE
#undef VARNEX_FIELD_READ
#undef VARNEX_FIELD
#undef VARNEX_SETTER_AT
#undef VARNEX_GETTER_AT
#undef VARNEX_SETTER
#undef VARNEX_GETTER
