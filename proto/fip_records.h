/*
 * fip_records.h - the records that "/dev/fip" carries and that the public
 * interface hands to applications as they are: the message frame, the
 * medium counters and the board statistics.
 *
 * Plain C header, usable from C11 and C++17: packed, fields in host order
 * unless stated otherwise. Both the public header and the command set
 * include it.
 */
#ifndef FIP_RECORDS_H
#define FIP_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VARNEX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VARNEX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define VARNEX_CHECK_OFFSET(rec, field, off)                                                                           \
    VARNEX_STATIC_ASSERT(offsetof(rec, field) == (off), #rec "." #field " offset")

#pragma pack(push, 1)

/*
 * Message frame. Sent form: control byte 1 = 0x10 for an acknowledged
 * message, length and identifiers high byte first, length = 6 + data bytes.
 * Received form: control and length in host order, length = data bytes,
 * identifiers still high byte first.
 */
typedef struct FIP_MESSAGE {
    uint8_t control[2];
    uint16_t length;
    uint16_t destination_identifier;
    uint8_t destination_segment;
    uint16_t source_identifier;
    uint8_t source_segment;
    uint8_t data[256];
} FIP_MESSAGE;

typedef struct FIP_MEDIUM {
    uint16_t No_Error_Channel1;
    uint16_t No_Error_Channel2;
    uint16_t Error_Channel1;
    uint16_t Error_Channel2;
    uint16_t Error_No_Echo;
    uint16_t Error_Testp_Channel1;
    uint16_t Error_Testp_Channel2;
    uint16_t BA_Current_Macrocyle;
    uint16_t BA_Status;
    uint16_t FIELDUAL_Status;
} FIP_MEDIUM;

typedef struct FIP_STATISTICS {
    uint32_t irq_handled;
    uint32_t irq_non_handled;
    uint64_t macrocycles_count;
    uint64_t macrocycle_time;
    uint64_t var_permanent_sent;
    uint64_t var_temporary_sent;
    uint64_t var_permanent_received;
    uint64_t var_temporary_received;
    uint64_t msg_received;
    uint64_t msg_sent;
    uint64_t aper_urgent_sent;
    uint64_t aper_normal_sent;
    uint64_t ba_active;
    uint64_t ba_stopped_on_timeout;
    uint64_t ba_stopped_on_anomalies;
    uint64_t ba_stopped_by_user;
    uint64_t ba_idle;
    uint64_t ba_suspended;
} FIP_STATISTICS;

#pragma pack(pop)

VARNEX_STATIC_ASSERT(sizeof(FIP_MESSAGE) == 266, "FIP_MESSAGE size");
VARNEX_CHECK_OFFSET(FIP_MESSAGE, control, 0);
VARNEX_CHECK_OFFSET(FIP_MESSAGE, length, 2);
VARNEX_CHECK_OFFSET(FIP_MESSAGE, destination_identifier, 4);
VARNEX_CHECK_OFFSET(FIP_MESSAGE, destination_segment, 6);
VARNEX_CHECK_OFFSET(FIP_MESSAGE, source_identifier, 7);
VARNEX_CHECK_OFFSET(FIP_MESSAGE, source_segment, 9);
VARNEX_CHECK_OFFSET(FIP_MESSAGE, data, 10);

VARNEX_STATIC_ASSERT(sizeof(FIP_MEDIUM) == 20, "FIP_MEDIUM size");
VARNEX_CHECK_OFFSET(FIP_MEDIUM, No_Error_Channel1, 0);
VARNEX_CHECK_OFFSET(FIP_MEDIUM, No_Error_Channel2, 2);
VARNEX_CHECK_OFFSET(FIP_MEDIUM, Error_Channel1, 4);
VARNEX_CHECK_OFFSET(FIP_MEDIUM, Error_Channel2, 6);
VARNEX_CHECK_OFFSET(FIP_MEDIUM, Error_No_Echo, 8);
VARNEX_CHECK_OFFSET(FIP_MEDIUM, Error_Testp_Channel1, 10);
VARNEX_CHECK_OFFSET(FIP_MEDIUM, Error_Testp_Channel2, 12);
VARNEX_CHECK_OFFSET(FIP_MEDIUM, BA_Current_Macrocyle, 14);
VARNEX_CHECK_OFFSET(FIP_MEDIUM, BA_Status, 16);
VARNEX_CHECK_OFFSET(FIP_MEDIUM, FIELDUAL_Status, 18);

VARNEX_STATIC_ASSERT(sizeof(FIP_STATISTICS) == 136, "FIP_STATISTICS size");
VARNEX_CHECK_OFFSET(FIP_STATISTICS, irq_handled, 0);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, irq_non_handled, 4);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, macrocycles_count, 8);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, macrocycle_time, 16);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, var_permanent_sent, 24);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, var_temporary_sent, 32);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, var_permanent_received, 40);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, var_temporary_received, 48);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, msg_received, 56);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, msg_sent, 64);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, aper_urgent_sent, 72);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, aper_normal_sent, 80);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, ba_active, 88);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, ba_stopped_on_timeout, 96);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, ba_stopped_on_anomalies, 104);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, ba_stopped_by_user, 112);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, ba_idle, 120);
VARNEX_CHECK_OFFSET(FIP_STATISTICS, ba_suspended, 128);

#endif /* FIP_RECORDS_H */
