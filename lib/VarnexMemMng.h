/*
 * VarnexMemMng - the record store: creates and frees the handle and walks
 * from it to every field of its four records. VarnexMemMng.cpp creates,
 * clears and frees the records; VarnexMemMngAccessors.cpp makes the field
 * accessors declared below from one table per record; VarnexMemMngDump.cpp
 * prints them. Other units reach the records through these functions only.
 *
 * Getters return the field, or a failure value when the record cannot be
 * had (0 or null unless stated). Setters return 0, or 0x30004009 when the
 * record cannot be had. Clears free what they name and null its link.
 * getFipDeviceConf and getFipCodeConf create their record on first use.
 */
#ifndef VARNEX_VARNEXMEMMNG_H
#define VARNEX_VARNEXMEMMNG_H

#include <stdint.h>

#include "varnex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handle --------------------------------------------------------------- */

VARNEX_SESSION* createVarnexSession(void);
void clearVarnexSession(VARNEX_SESSION* session);

FIP_DEVICECONF* getFipDeviceConf(VARNEX_SESSION* session);
FIP_USERCONF* getFipUserConf(VARNEX_SESSION* session);
FIPCODE_CONF* getFipCodeConf(VARNEX_SESSION* session);
FIP_CONTEXT* getFipContext(VARNEX_SESSION* session);

uint32_t setFipDeviceConf(VARNEX_SESSION* session, FIP_DEVICECONF* device_conf);
uint32_t setFipUserConf(VARNEX_SESSION* session, FIP_USERCONF* user_conf);
uint32_t setFipCodeConf(VARNEX_SESSION* session, FIPCODE_CONF* code_conf);
uint32_t setFipContext(VARNEX_SESSION* session, FIP_CONTEXT* context);

/* ---- FIP_DEVICECONF (failure: type 3, index 0, in-use 0, handle all ones) - */

uint32_t getDeviceType(VARNEX_SESSION* session);
uint8_t getDeviceIndex(VARNEX_SESSION* session);
uint8_t getDeviceIsUsed(VARNEX_SESSION* session);
uint64_t getDeviceHandle(VARNEX_SESSION* session);

uint32_t setDeviceType(VARNEX_SESSION* session, uint32_t device_type);
uint32_t setDeviceIndex(VARNEX_SESSION* session, uint8_t device_index);
uint32_t setDeviceIsUsed(VARNEX_SESSION* session, uint8_t device_is_used);
uint32_t setDeviceHandle(VARNEX_SESSION* session, uint64_t device_handle);

/* ---- FIP_USERCONF --------------------------------------------------------- */

FIP_STATION* getThisStation(VARNEX_SESSION* session);
uint8_t getSpeed(VARNEX_SESSION* session);
uint8_t getTSlot(VARNEX_SESSION* session);
uint8_t getSilence(VARNEX_SESSION* session);
uint8_t getTurnAround(VARNEX_SESSION* session);
uint8_t getFrameType(VARNEX_SESSION* session);
uint8_t getIsArbiter(VARNEX_SESSION* session);
FIP_ARBITER* getArbiter(VARNEX_SESSION* session);
uint16_t getNbVariables(VARNEX_SESSION* session);
FIP_USERVAR* getVariables(VARNEX_SESSION* session);
uint16_t getNbMessages(VARNEX_SESSION* session);
FIP_USERMSG* getMessages(VARNEX_SESSION* session);
uint16_t getNbTags(VARNEX_SESSION* session);
FIP_USERTAG* getTags(VARNEX_SESSION* session);

uint32_t setThisStation(VARNEX_SESSION* session, FIP_STATION* station);
uint32_t setSpeed(VARNEX_SESSION* session, uint8_t speed);
uint32_t setTSlot(VARNEX_SESSION* session, uint8_t t_slot);
uint32_t setSilence(VARNEX_SESSION* session, uint8_t silence);
uint32_t setTurnAround(VARNEX_SESSION* session, uint8_t turn_around);
uint32_t setFrameType(VARNEX_SESSION* session, uint8_t frame_type);
uint32_t setIsArbiter(VARNEX_SESSION* session, uint8_t is_arbiter);
uint32_t setArbiter(VARNEX_SESSION* session, FIP_ARBITER* arbiter);
uint32_t setNbVariables(VARNEX_SESSION* session, uint16_t nb_variables);
uint32_t setVariables(VARNEX_SESSION* session, FIP_USERVAR* variables);
uint32_t setNbMessages(VARNEX_SESSION* session, uint16_t nb_messages);
uint32_t setMessages(VARNEX_SESSION* session, FIP_USERMSG* messages);
uint32_t setTags(VARNEX_SESSION* session, FIP_USERTAG* tags);

/* ---- FIP_STATION (number failure: 0xFFFFFFFF) ----------------------------- */

uint32_t getThisStationSubscriberNumber(VARNEX_SESSION* session);
char* getThisStationSubscriberName(VARNEX_SESSION* session);
uint32_t setThisStationSubscriberNumber(VARNEX_SESSION* session, uint8_t subscriber_number);

/* ---- FIP_ARBITER ---------------------------------------------------------- */

uint8_t getBaMaxSubscriberNumber(VARNEX_SESSION* session);
uint8_t getBaPriority(VARNEX_SESSION* session);
uint8_t getBaMaxPriority(VARNEX_SESSION* session);
uint8_t getBaOptimization(VARNEX_SESSION* session);
uint16_t getNbBa1Instructions(VARNEX_SESSION* session);
FIP_BA_INSTRUCTION* getBa1Instructions(VARNEX_SESSION* session);
uint16_t getNbBa2Instructions(VARNEX_SESSION* session);
FIP_BA_INSTRUCTION* getBa2Instructions(VARNEX_SESSION* session);

uint32_t setBaMaxSubscriberNumber(VARNEX_SESSION* session, uint8_t value);
uint32_t setBaPriority(VARNEX_SESSION* session, uint8_t value);
uint32_t setBaMaxPriority(VARNEX_SESSION* session, uint8_t value);
uint32_t setBaOptimization(VARNEX_SESSION* session, uint8_t value);
uint32_t setNbBa1Instructions(VARNEX_SESSION* session, uint16_t count);
uint32_t setBa1Instructions(VARNEX_SESSION* session, FIP_BA_INSTRUCTION* instructions);
uint32_t setNbBa2Instructions(VARNEX_SESSION* session, uint16_t count);
uint32_t setBa2Instructions(VARNEX_SESSION* session, FIP_BA_INSTRUCTION* instructions);

/* ---- FIP_USERVAR number index (msg channel failure: 0xFFFFFFFF) ----------- */

char* getUVarName(VARNEX_SESSION* session, uint16_t index);
uint16_t getUVarIdentifier(VARNEX_SESSION* session, uint16_t index);
uint16_t getUVarPdu(VARNEX_SESSION* session, uint16_t index);
uint16_t getUVarLength(VARNEX_SESSION* session, uint16_t index);
uint8_t getUVarType(VARNEX_SESSION* session, uint16_t index);
uint8_t getUVarRefreshmentType(VARNEX_SESSION* session, uint16_t index);
uint16_t getUVarRefreshmentPeriod(VARNEX_SESSION* session, uint16_t index);
uint8_t getUVarPromptitudeType(VARNEX_SESSION* session, uint16_t index);
uint16_t getUVarPromptitudePeriod(VARNEX_SESSION* session, uint16_t index);
uint32_t getUVarMsgChannel(VARNEX_SESSION* session, uint16_t index);
uint8_t getUVarMessagesService(VARNEX_SESSION* session, uint16_t index);

uint32_t setUVarIdentifier(VARNEX_SESSION* session, uint16_t index, uint16_t value);
uint32_t setUVarPdu(VARNEX_SESSION* session, uint16_t index, uint16_t value);
uint32_t setUVarLength(VARNEX_SESSION* session, uint16_t index, uint16_t value);
uint32_t setUVarType(VARNEX_SESSION* session, uint16_t index, uint8_t value);
uint32_t setUVarRefreshmentType(VARNEX_SESSION* session, uint16_t index, uint8_t value);
uint32_t setUVarRefreshmentPeriod(VARNEX_SESSION* session, uint16_t index, uint16_t value);
uint32_t setUVarPromptitudeType(VARNEX_SESSION* session, uint16_t index, uint8_t value);
uint32_t setUVarPromptitudePeriod(VARNEX_SESSION* session, uint16_t index, uint16_t value);
uint32_t setUVarMsgChannel(VARNEX_SESSION* session, uint16_t index, uint16_t value);
uint32_t setUVarMessagesService(VARNEX_SESSION* session, uint16_t index, uint8_t value);

/* ---- FIP_USERTAG number index (endianness failure: 0xFFFFFFFF) ------------ */

char* getUTagName(VARNEX_SESSION* session, uint16_t index);
uint16_t getUTagId(VARNEX_SESSION* session, uint16_t index);
char* getUTagTypeName(VARNEX_SESSION* session, uint16_t index);
uint16_t getUTagTypeId(VARNEX_SESSION* session, uint16_t index);
uint8_t getUTagAccessRights(VARNEX_SESSION* session, uint16_t index);
char* getUTagDescription(VARNEX_SESSION* session, uint16_t index);
uint16_t getUTagIdentifier(VARNEX_SESSION* session, uint16_t index);
uint16_t getUTagStartBit(VARNEX_SESSION* session, uint16_t index);
uint16_t getUTagStopBit(VARNEX_SESSION* session, uint16_t index);
/* The stored byte as unsigned: a stored -1 reads 255. */
uint32_t getUTagEndianness(VARNEX_SESSION* session, uint16_t index);

/* ---- FIP_USERMSG number index --------------------------------------------- */

char* getUMsgName(VARNEX_SESSION* session, uint16_t index);
uint8_t getUMsgType(VARNEX_SESSION* session, uint16_t index);
uint8_t getUMsgChannel(VARNEX_SESSION* session, uint16_t index);
uint8_t getUMsgAcknowledgment(VARNEX_SESSION* session, uint16_t index);
uint16_t getUMsgDestinationIdentifier(VARNEX_SESSION* session, uint16_t index);
uint8_t getUMsgDestinationSegment(VARNEX_SESSION* session, uint16_t index);
uint16_t getUMsgSourceIdentifier(VARNEX_SESSION* session, uint16_t index);
uint8_t getUMsgSourceSegment(VARNEX_SESSION* session, uint16_t index);

uint32_t setUMsgType(VARNEX_SESSION* session, uint16_t index, uint8_t value);
uint32_t setUMsgChannel(VARNEX_SESSION* session, uint16_t index, uint8_t value);
uint32_t setUMsgAcknowledgment(VARNEX_SESSION* session, uint16_t index, uint8_t value);
uint32_t setUMsgDestinationIdentifier(VARNEX_SESSION* session, uint16_t index, uint16_t value);
uint32_t setUMsgDestinationSegment(VARNEX_SESSION* session, uint16_t index, uint8_t value);
uint32_t setUMsgSourceIdentifier(VARNEX_SESSION* session, uint16_t index, uint16_t value);
uint32_t setUMsgSourceSegment(VARNEX_SESSION* session, uint16_t index, uint8_t value);

/* ---- FIPCODE_CONF (null when the table is not built) ---------------------- */

uint16_t* getNetworkConf(VARNEX_SESSION* session);
uint16_t* getFrameDescriptorTable(VARNEX_SESSION* session);
uint16_t* getVariableDescriptorTable(VARNEX_SESSION* session);
uint16_t* getMessagingSegmentTable(VARNEX_SESSION* session);
uint16_t* getMessagingFifoReception(VARNEX_SESSION* session);
uint16_t* getMessagingFifoEmission(VARNEX_SESSION* session);
uint16_t* getBaTestpAntidup(VARNEX_SESSION* session);
uint16_t* getFifoBa(VARNEX_SESSION* session);
FIP_BA_APPLICATION_PROG* getBaApplicationProg(VARNEX_SESSION* session);

uint32_t setNetworkConf(VARNEX_SESSION* session, uint16_t* table);
uint32_t setFrameDescriptorTable(VARNEX_SESSION* session, uint16_t* table);
uint32_t setVariableDescriptorTable(VARNEX_SESSION* session, uint16_t* table);
uint32_t setMessagingSegmentTable(VARNEX_SESSION* session, uint16_t* table);
uint32_t setMessagingFifoReception(VARNEX_SESSION* session, uint16_t* table);
uint32_t setMessagingFifoEmission(VARNEX_SESSION* session, uint16_t* table);
uint32_t setBaTestpAntidup(VARNEX_SESSION* session, uint16_t* table);
uint32_t setFifoBa(VARNEX_SESSION* session, uint16_t* table);
uint32_t setBaApplicationProg(VARNEX_SESSION* session, FIP_BA_APPLICATION_PROG* programs);

/* ---- FIP_CONTEXT ---------------------------------------------------------- */

uint16_t getNbVariablesCtx(VARNEX_SESSION* session);
FIP_VAR_CTX* getVariablesCtx(VARNEX_SESSION* session);
uint16_t getNbMessagesCtx(VARNEX_SESSION* session);
FIP_MSG_CTX* getMessagesCtx(VARNEX_SESSION* session);
uint16_t getNbTagsCtx(VARNEX_SESSION* session);
FIP_TAG_CTX* getTagsCtx(VARNEX_SESSION* session);

/* ---- Clears (a missing record is no error; counts are left as they are) --- */

void clearFipDeviceConf(VARNEX_SESSION* session);

void clearThisStation(VARNEX_SESSION* session);
void clearVariables(VARNEX_SESSION* session);
void clearMessages(VARNEX_SESSION* session);
void clearTags(VARNEX_SESSION* session);
void clearBa1Instructions(VARNEX_SESSION* session);
void clearBa2Instructions(VARNEX_SESSION* session);
void clearArbiter(VARNEX_SESSION* session);
void clearFipUserConf(VARNEX_SESSION* session);

void clearNetworkConf(VARNEX_SESSION* session);
void clearFrameDescriptorTable(VARNEX_SESSION* session);
void clearVariableDescriptorTable(VARNEX_SESSION* session);
void clearMessagingSegmentTable(VARNEX_SESSION* session);
void clearMessagingFifoReception(VARNEX_SESSION* session);
void clearMessagingFifoEmission(VARNEX_SESSION* session);
void clearBaTestpAntidup(VARNEX_SESSION* session);
void clearFifoBa(VARNEX_SESSION* session);
void clearBaMac1Program(VARNEX_SESSION* session);
void clearBaMac1Antidup(VARNEX_SESSION* session);
void clearBaMac2Program(VARNEX_SESSION* session);
void clearBaMac2Antidup(VARNEX_SESSION* session);
void clearBaApplicationProg(VARNEX_SESSION* session);
void clearFipCodeConf(VARNEX_SESSION* session);

/* Frees the context, its entries' buffers and file-transfer records; closes
 * a file stream left open by an interrupted transfer. */
void clearFipContext(VARNEX_SESSION* session);

/* ---- Debug dumps on standard output ---------------------------------------- */

void dbgPrintVarnexSession(VARNEX_SESSION* session);
void dbgPrintFipDeviceConf(VARNEX_SESSION* session);
void dbgPrintFipUserConf(VARNEX_SESSION* session);
void dbgPrintFipCodeConf(VARNEX_SESSION* session);

#ifdef __cplusplus
}

#include <cstddef>
#include <cstdlib>
#include <memory>

/* Allocation and release of the handle's records, written once here: the
 * readers, the run-time context, the image builder and the loader allocate
 * through these and the clears above release through them. */
namespace varnex {

/* The descriptor that no device record holds: getDeviceHandle's failure value. */
constexpr uint64_t kNoDeviceHandle = UINT64_MAX;

/* True when the handle's device record cannot be had: a null handle, or one
 * whose record cannot be allocated (getFipDeviceConf makes it on first use). */
inline bool no_device_record(VARNEX_SESSION* session)
{
    return getFipDeviceConf(session) == nullptr;
}

/* Bits of a message's type (FIP_USERMSG); a type without bits is a message
 * this station receives. */
constexpr uint8_t kMsgTypeReceive = 0x00;
constexpr uint8_t kMsgTypeSend = 0x01;
constexpr uint8_t kMsgTypeFileTransfer = 0x80;

/* A variable's type (FIP_USERVAR), also the direction of the key look-ups. */
constexpr uint8_t kVarProduced = 0;
constexpr uint8_t kVarConsumed = 1;

/* A tag's access_rights (FIP_USERTAG); a read of a read-only tag fetches
 * its variable from the network first. */
constexpr uint8_t kTagWritable = 0;
constexpr uint8_t kTagReadOnly = 1;

/* Bits of a variable's messages_service (FIP_USERVAR). */
constexpr uint8_t kServiceReception = 0x01;
constexpr uint8_t kServiceEmission = 0x02;
constexpr uint8_t kServiceAperiodic = 0x40;

/* Bytes of the data buffer of a message context (FIP_MSG_CTX). */
constexpr std::size_t kMessageDataBytes = sizeof(FIP_MESSAGE::data);

/* Address bytes of a message frame (identifiers and segments), which the
 * length of a sent frame counts with its data. */
constexpr uint16_t kMessageAddressBytes = offsetof(FIP_MESSAGE, data) - offsetof(FIP_MESSAGE, destination_identifier);
static_assert(kMessageAddressBytes == 6, "two identifiers and two segments");

/* The handle's records as they stand, null for a missing handle or record:
 * unlike getFipDeviceConf and getFipCodeConf, these never create one. */
FIP_DEVICECONF* device_conf_of(const VARNEX_SESSION* session) noexcept;
FIP_USERCONF* user_conf_of(const VARNEX_SESSION* session) noexcept;
FIPCODE_CONF* code_conf_of(const VARNEX_SESSION* session) noexcept;
FIP_CONTEXT* context_of(const VARNEX_SESSION* session) noexcept;

/* `count` zeroed records (calloc, released with free), or null. */
template <typename T> T* alloc_zeroed(std::size_t count = 1) noexcept
{
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

/* A zeroed configuration with its station and arbiter records, or null. */
FIP_USERCONF* new_user_conf() noexcept;

/* Each frees the record with everything it owns; null does nothing. */
void free_user_conf(FIP_USERCONF* conf) noexcept;
void free_arbiter(FIP_ARBITER* arbiter) noexcept;
void free_code_conf(FIPCODE_CONF* code) noexcept;
void free_ba_programs(FIP_BA_APPLICATION_PROG* programs) noexcept;
void free_context(FIP_CONTEXT* context) noexcept;

struct RecordDeleter {
    void operator()(FIP_USERCONF* conf) const noexcept { free_user_conf(conf); }
    void operator()(FIP_CONTEXT* context) const noexcept { free_context(context); }
};
using UserConfPtr = std::unique_ptr<FIP_USERCONF, RecordDeleter>;
using ContextPtr = std::unique_ptr<FIP_CONTEXT, RecordDeleter>;

}  // namespace varnex
#endif

#endif /* VARNEX_VARNEXMEMMNG_H */
