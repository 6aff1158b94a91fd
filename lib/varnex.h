/*
 * varnex.h - public interface of libvarnex, the host-side library of a
 * FIP (WorldFIP) fieldbus station.
 *
 * Plain C header, usable from C11 and C++17. Every record that crosses the
 * interface is packed: fields follow each other with no padding, multi-byte
 * integers are in host order unless stated otherwise, links are 8 bytes.
 * FIPCODE_CONF alone is a naturally aligned record.
 */
#ifndef VARNEX_H
#define VARNEX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* FIP_MESSAGE, FIP_MEDIUM and FIP_STATISTICS, shared with the command set of the driver. */
#include "fip_records.h"

#ifdef __cplusplus
extern "C" {
#endif

VARNEX_STATIC_ASSERT(sizeof(void*) == 8, "links are 8 bytes");

/* ------------------------------------------------------------------------ */
/* Constants                                                                 */
/* ------------------------------------------------------------------------ */

/* Device type (device_type). */
enum { PCI_PCIE_TYPE = 1, USB_TYPE = 2 };

/* Speed code (speed, fip_speed). */
enum { SPEED_31K25 = 0, SPEED_1M = 1, SPEED_2M5 = 2, SPEED_5M = 3 };

/* Line impedance code (fip_impedance). */
enum { IMPEDANCE_150 = 0, IMPEDANCE_120 = 1 };

/* Frame type (frame_type). */
enum { FRAME_TYPE_FIP = 0, FRAME_TYPE_WORLDFIP = 1, FRAME_TYPE_SLOWFIP = 2 };

/* Tag type code (type_id); 12 and 13 are unassigned. */
enum {
    TAG_TYPE_BOOL = 0,
    TAG_TYPE_INT8 = 1,
    TAG_TYPE_UINT8 = 2,
    TAG_TYPE_INT16 = 3,
    TAG_TYPE_UINT16 = 4,
    TAG_TYPE_INT32 = 5,
    TAG_TYPE_UINT32 = 6,
    TAG_TYPE_INT64 = 7,
    TAG_TYPE_UINT64 = 8,
    TAG_TYPE_FLOAT = 9,
    TAG_TYPE_DOUBLE = 10,
    TAG_TYPE_ASCII = 11,
    TAG_TYPE_HEXA = 14
};

/* ------------------------------------------------------------------------ */
/* Packed records                                                            */
/* ------------------------------------------------------------------------ */

#pragma pack(push, 1)

struct VARNEX_SESSION;
typedef struct VARNEX_SESSION VARNEX_SESSION;

/* Board record: the handle's device record and the device-list element. */
typedef struct FIP_DEVICECONF {
    uint32_t device_type;
    uint8_t device_index;
    uint8_t device_is_used;
    uint64_t device_handle;
    uint32_t product_number;
    uint8_t device_version[3];
    uint32_t fip_speed;
    uint32_t fip_impedance;
    uint16_t subsystem_id;
    uint8_t reserved[60];
} FIP_DEVICECONF;

typedef struct FIP_STATION {
    uint8_t subscriber_number;
    char subscriber_name[255];
} FIP_STATION;

/* One bus-arbitrator instruction text, e.g. "SEND_ID_DAT(0x1234)". */
typedef char FIP_BA_INSTRUCTION[20];

typedef struct FIP_ARBITER {
    uint8_t ba_max_subscriber_number;
    uint8_t ba_priority;
    uint8_t ba_max_priority;
    uint8_t ba_optimization;
    uint16_t nb_ba_1_instructions;
    FIP_BA_INSTRUCTION* ba_1_instructions;
    uint16_t nb_ba_2_instructions;
    FIP_BA_INSTRUCTION* ba_2_instructions;
} FIP_ARBITER;

typedef struct FIP_USERVAR {
    char name[255];
    uint16_t identifier;
    uint16_t pdu;
    uint16_t length;
    uint8_t type;
    uint8_t refreshment_type;
    uint16_t refreshment_period;
    uint8_t promptitude_type;
    uint16_t promptitude_period;
    uint16_t msg_channel;
    uint8_t messages_service;
} FIP_USERVAR;

typedef struct FIP_USERMSG {
    char name[255];
    uint8_t type;
    uint8_t channel;
    uint8_t acknowledgment;
    uint16_t destination_identifier;
    uint8_t destination_segment;
    uint16_t source_identifier;
    uint8_t source_segment;
} FIP_USERMSG;

typedef struct FIP_USERTAG {
    char tag_name[255];
    uint16_t tag_id;
    char type_name[255];
    uint16_t type_id;
    uint8_t access_rights;
    char description[255];
    uint16_t identifier;
    uint16_t start_bit;
    uint16_t stop_bit;
    int8_t endianness;
} FIP_USERTAG;

/* Station configuration. */
typedef struct FIP_USERCONF {
    FIP_STATION* this_station;
    uint8_t speed;
    uint8_t t_slot;
    uint8_t silence;
    uint8_t turn_around;
    uint8_t frame_type;
    uint8_t is_arbiter;
    FIP_ARBITER* arbiter;
    uint16_t nb_variables;
    FIP_USERVAR* variables;
    uint16_t nb_messages;
    FIP_USERMSG* messages;
    uint16_t nb_tags;
    FIP_USERTAG* tags;
} FIP_USERCONF;

/* Variable read buffer (a time read fills a 135-byte form of it). */
typedef struct FIP_VARVALUE {
    uint8_t pdu;
    uint8_t length;
    uint8_t data[128];
    uint8_t status;
} FIP_VARVALUE;

/* The 135-byte form that the time read of a time variable fills: the value
 * as in FIP_VARVALUE, then the four time-stamp bytes in the order received
 * and the refreshment status byte. */
typedef struct FIP_VARVALUE_TIME {
    uint8_t pdu;
    uint8_t length;
    uint8_t data[128];
    uint8_t time_stamp[4];
    uint8_t status;
} FIP_VARVALUE_TIME;

/* Application callbacks; direction is 1 for an emission, 0 for a reception. */
typedef void (*FIP_FILE_END_CALLBACK)(VARNEX_SESSION* session, uint8_t direction, uint16_t destination_identifier,
                                      uint8_t destination_segment, uint16_t source_identifier, uint8_t source_segment,
                                      double seconds, uint32_t status, const char* path, void* user_arg);
typedef void (*FIP_FILE_PROGRESS_CALLBACK)(VARNEX_SESSION* session, uint8_t direction, uint16_t destination_identifier,
                                           uint8_t destination_segment, uint16_t source_identifier,
                                           uint8_t source_segment, double seconds, uint32_t chunk_index,
                                           uint32_t chunk_count, void* user_arg);
typedef void (*FIP_SYNCHRO_CALLBACK)(VARNEX_SESSION* session, void* user_arg);
typedef void (*FIP_EVENT_CALLBACK)(VARNEX_SESSION* session, void* user_arg);

typedef struct FIP_CALLBACKS {
    FIP_FILE_END_CALLBACK file_end_callback;
    FIP_FILE_PROGRESS_CALLBACK file_progress_callback;
    FIP_SYNCHRO_CALLBACK synchro_callback;
    FIP_EVENT_CALLBACK event_callback;
    void* user_arg;
} FIP_CALLBACKS;

/* ---- Run-time context ---------------------------------------------------- */

typedef struct FIP_VAR_CTX {
    VARNEX_SESSION* session;
    FIP_USERVAR* config;
    uint8_t* value;
} FIP_VAR_CTX;

/* File-transfer state of a file-transfer message. */
typedef struct FIP_FILE_CTX {
    FIP_MESSAGE* frame;
    uint8_t active;
    char path[512];
    uint32_t chunk_index;
    uint32_t last_index;
    uint32_t chunk_count;
    FILE* stream;
    uint8_t chunk[250];
    uint64_t chunk_length;
    uint8_t send_pending;
    uint8_t retries;
    int64_t start_time;
    int64_t end_time;
    int64_t last_activity;
} FIP_FILE_CTX;

typedef struct FIP_MSG_CTX {
    VARNEX_SESSION* session;
    FIP_USERMSG* config;
    uint16_t length;
    uint8_t* data;
    FIP_FILE_CTX* file;
} FIP_MSG_CTX;

typedef struct FIP_TAG_CTX {
    VARNEX_SESSION* session;
    FIP_USERTAG* config;
    uint8_t* value;
} FIP_TAG_CTX;

typedef struct FIP_CONTEXT {
    uint16_t nb_variables;
    FIP_VAR_CTX* variables;
    uint16_t nb_messages;
    FIP_MSG_CTX* messages;
    uint16_t nb_tags;
    FIP_TAG_CTX* tags;
    void* opcua_server;
    void* opcua_config;
    uint8_t opcua_running;
    char reception_dir[512];
    FIP_FILE_END_CALLBACK file_end_callback;
    FIP_FILE_PROGRESS_CALLBACK file_progress_callback;
    FIP_SYNCHRO_CALLBACK synchro_callback;
    FIP_EVENT_CALLBACK event_callback;
    void* user_arg;
    uint32_t irq_thread;
    uint8_t irq_running; /* written with atomic built-ins only */
    FIP_MSG_CTX* file_emission;
} FIP_CONTEXT;

#pragma pack(pop)

/* ------------------------------------------------------------------------ */
/* FIPCODE image plan (naturally aligned)                                    */
/* ------------------------------------------------------------------------ */

/* Compiled bus-arbitrator programs and their anti-duplication lists. */
typedef struct FIP_BA_APPLICATION_PROG {
    uint16_t* ba_mac1_program;
    uint16_t* ba_mac1_antidup;
    uint16_t* ba_mac2_program;
    uint16_t* ba_mac2_antidup;
} FIP_BA_APPLICATION_PROG;

typedef struct FIPCODE_CONF {
    uint16_t* network_conf;              /* 64 words */
    uint16_t* frame_descritor_table;     /* fdt_size words */
    uint16_t* variable_descriptor_table; /* vdt_size words */
    uint16_t* messaging_segment_table;   /* 256 words */
    uint16_t* messaging_fifo_reception;  /* 120 words */
    uint16_t* messaging_fifo_emission;   /* 9 x 120 words */
    uint16_t* ba_testp_antidup;          /* 512 words */
    uint16_t* fifo_ba;                   /* 3 x 120 words */
    FIP_BA_APPLICATION_PROG* ba_application_prog;
    int16_t id_number;
    int16_t var_number;
    uint16_t max_id_number;
    uint16_t max_fdt_length;
    uint16_t id_nbr_par;
    uint32_t vdt_size;
    uint32_t vdt_size_page_mult;
    uint32_t fdt_size;
    uint32_t ba_size_total;
    uint32_t ba1_prog_size;
    uint32_t ba1_antidup_size;
    uint32_t ba2_prog_size;
    uint32_t ba2_antidup_size;
    uint8_t fifo_emission_required[9];
    uint64_t fip_config_id_addr;
    uint64_t fip_config_var_addr;
    uint64_t fip_config_ba_addr;
    uint64_t fip_prog_ba_addr;
    uint64_t fip_prog_ba1_addr;
    uint64_t fip_prog_ba2_addr;
    uint64_t fip_data_user_addr;
    uint64_t msg_buffer_addr;
    uint64_t var_data_addr;
    uint64_t receive_msg_data_addr;
    uint64_t send_msg_data_addr;
    uint64_t fip_end_config_addr;
} FIPCODE_CONF;

/* ------------------------------------------------------------------------ */
/* Handle                                                                    */
/* ------------------------------------------------------------------------ */

#pragma pack(push, 1)
struct VARNEX_SESSION {
    FIP_DEVICECONF* fipdevice_conf;
    FIP_USERCONF* fipuser_conf;
    FIPCODE_CONF* fipcode_conf;
    FIP_CONTEXT* fip_context;
};
#pragma pack(pop)

/* ------------------------------------------------------------------------ */
/* Layout checks                                                             */
/* ------------------------------------------------------------------------ */

VARNEX_STATIC_ASSERT(sizeof(VARNEX_SESSION) == 32, "VARNEX_SESSION size");
VARNEX_CHECK_OFFSET(VARNEX_SESSION, fipdevice_conf, 0);
VARNEX_CHECK_OFFSET(VARNEX_SESSION, fipuser_conf, 8);
VARNEX_CHECK_OFFSET(VARNEX_SESSION, fipcode_conf, 16);
VARNEX_CHECK_OFFSET(VARNEX_SESSION, fip_context, 24);

VARNEX_STATIC_ASSERT(sizeof(FIP_DEVICECONF) == 91, "FIP_DEVICECONF size");
VARNEX_CHECK_OFFSET(FIP_DEVICECONF, device_type, 0);
VARNEX_CHECK_OFFSET(FIP_DEVICECONF, device_index, 4);
VARNEX_CHECK_OFFSET(FIP_DEVICECONF, device_is_used, 5);
VARNEX_CHECK_OFFSET(FIP_DEVICECONF, device_handle, 6);
VARNEX_CHECK_OFFSET(FIP_DEVICECONF, product_number, 14);
VARNEX_CHECK_OFFSET(FIP_DEVICECONF, device_version, 18);
VARNEX_CHECK_OFFSET(FIP_DEVICECONF, fip_speed, 21);
VARNEX_CHECK_OFFSET(FIP_DEVICECONF, fip_impedance, 25);
VARNEX_CHECK_OFFSET(FIP_DEVICECONF, subsystem_id, 29);
VARNEX_CHECK_OFFSET(FIP_DEVICECONF, reserved, 31);

VARNEX_STATIC_ASSERT(sizeof(FIP_USERCONF) == 52, "FIP_USERCONF size");
VARNEX_CHECK_OFFSET(FIP_USERCONF, this_station, 0);
VARNEX_CHECK_OFFSET(FIP_USERCONF, speed, 8);
VARNEX_CHECK_OFFSET(FIP_USERCONF, t_slot, 9);
VARNEX_CHECK_OFFSET(FIP_USERCONF, silence, 10);
VARNEX_CHECK_OFFSET(FIP_USERCONF, turn_around, 11);
VARNEX_CHECK_OFFSET(FIP_USERCONF, frame_type, 12);
VARNEX_CHECK_OFFSET(FIP_USERCONF, is_arbiter, 13);
VARNEX_CHECK_OFFSET(FIP_USERCONF, arbiter, 14);
VARNEX_CHECK_OFFSET(FIP_USERCONF, nb_variables, 22);
VARNEX_CHECK_OFFSET(FIP_USERCONF, variables, 24);
VARNEX_CHECK_OFFSET(FIP_USERCONF, nb_messages, 32);
VARNEX_CHECK_OFFSET(FIP_USERCONF, messages, 34);
VARNEX_CHECK_OFFSET(FIP_USERCONF, nb_tags, 42);
VARNEX_CHECK_OFFSET(FIP_USERCONF, tags, 44);

VARNEX_STATIC_ASSERT(sizeof(FIP_STATION) == 256, "FIP_STATION size");
VARNEX_CHECK_OFFSET(FIP_STATION, subscriber_number, 0);
VARNEX_CHECK_OFFSET(FIP_STATION, subscriber_name, 1);

VARNEX_STATIC_ASSERT(sizeof(FIP_BA_INSTRUCTION) == 20, "instruction text size");
VARNEX_STATIC_ASSERT(sizeof(FIP_ARBITER) == 24, "FIP_ARBITER size");
VARNEX_CHECK_OFFSET(FIP_ARBITER, ba_max_subscriber_number, 0);
VARNEX_CHECK_OFFSET(FIP_ARBITER, ba_priority, 1);
VARNEX_CHECK_OFFSET(FIP_ARBITER, ba_max_priority, 2);
VARNEX_CHECK_OFFSET(FIP_ARBITER, ba_optimization, 3);
VARNEX_CHECK_OFFSET(FIP_ARBITER, nb_ba_1_instructions, 4);
VARNEX_CHECK_OFFSET(FIP_ARBITER, ba_1_instructions, 6);
VARNEX_CHECK_OFFSET(FIP_ARBITER, nb_ba_2_instructions, 14);
VARNEX_CHECK_OFFSET(FIP_ARBITER, ba_2_instructions, 16);

VARNEX_STATIC_ASSERT(sizeof(FIP_USERVAR) == 271, "FIP_USERVAR size");
VARNEX_CHECK_OFFSET(FIP_USERVAR, name, 0);
VARNEX_CHECK_OFFSET(FIP_USERVAR, identifier, 255);
VARNEX_CHECK_OFFSET(FIP_USERVAR, pdu, 257);
VARNEX_CHECK_OFFSET(FIP_USERVAR, length, 259);
VARNEX_CHECK_OFFSET(FIP_USERVAR, type, 261);
VARNEX_CHECK_OFFSET(FIP_USERVAR, refreshment_type, 262);
VARNEX_CHECK_OFFSET(FIP_USERVAR, refreshment_period, 263);
VARNEX_CHECK_OFFSET(FIP_USERVAR, promptitude_type, 265);
VARNEX_CHECK_OFFSET(FIP_USERVAR, promptitude_period, 266);
VARNEX_CHECK_OFFSET(FIP_USERVAR, msg_channel, 268);
VARNEX_CHECK_OFFSET(FIP_USERVAR, messages_service, 270);

VARNEX_STATIC_ASSERT(sizeof(FIP_USERMSG) == 264, "FIP_USERMSG size");
VARNEX_CHECK_OFFSET(FIP_USERMSG, name, 0);
VARNEX_CHECK_OFFSET(FIP_USERMSG, type, 255);
VARNEX_CHECK_OFFSET(FIP_USERMSG, channel, 256);
VARNEX_CHECK_OFFSET(FIP_USERMSG, acknowledgment, 257);
VARNEX_CHECK_OFFSET(FIP_USERMSG, destination_identifier, 258);
VARNEX_CHECK_OFFSET(FIP_USERMSG, destination_segment, 260);
VARNEX_CHECK_OFFSET(FIP_USERMSG, source_identifier, 261);
VARNEX_CHECK_OFFSET(FIP_USERMSG, source_segment, 263);

VARNEX_STATIC_ASSERT(sizeof(FIP_USERTAG) == 777, "FIP_USERTAG size");
VARNEX_CHECK_OFFSET(FIP_USERTAG, tag_name, 0);
VARNEX_CHECK_OFFSET(FIP_USERTAG, tag_id, 255);
VARNEX_CHECK_OFFSET(FIP_USERTAG, type_name, 257);
VARNEX_CHECK_OFFSET(FIP_USERTAG, type_id, 512);
VARNEX_CHECK_OFFSET(FIP_USERTAG, access_rights, 514);
VARNEX_CHECK_OFFSET(FIP_USERTAG, description, 515);
VARNEX_CHECK_OFFSET(FIP_USERTAG, identifier, 770);
VARNEX_CHECK_OFFSET(FIP_USERTAG, start_bit, 772);
VARNEX_CHECK_OFFSET(FIP_USERTAG, stop_bit, 774);
VARNEX_CHECK_OFFSET(FIP_USERTAG, endianness, 776);

VARNEX_STATIC_ASSERT(sizeof(FIP_VARVALUE) == 131, "FIP_VARVALUE size");
VARNEX_CHECK_OFFSET(FIP_VARVALUE, pdu, 0);
VARNEX_CHECK_OFFSET(FIP_VARVALUE, length, 1);
VARNEX_CHECK_OFFSET(FIP_VARVALUE, data, 2);
VARNEX_CHECK_OFFSET(FIP_VARVALUE, status, 130);

VARNEX_STATIC_ASSERT(sizeof(FIP_VARVALUE_TIME) == 135, "FIP_VARVALUE_TIME size");
VARNEX_CHECK_OFFSET(FIP_VARVALUE_TIME, data, 2);
VARNEX_CHECK_OFFSET(FIP_VARVALUE_TIME, time_stamp, 130);
VARNEX_CHECK_OFFSET(FIP_VARVALUE_TIME, status, 134);

VARNEX_STATIC_ASSERT(sizeof(FIP_CALLBACKS) == 40, "FIP_CALLBACKS size");
VARNEX_CHECK_OFFSET(FIP_CALLBACKS, file_end_callback, 0);
VARNEX_CHECK_OFFSET(FIP_CALLBACKS, file_progress_callback, 8);
VARNEX_CHECK_OFFSET(FIP_CALLBACKS, synchro_callback, 16);
VARNEX_CHECK_OFFSET(FIP_CALLBACKS, event_callback, 24);
VARNEX_CHECK_OFFSET(FIP_CALLBACKS, user_arg, 32);

VARNEX_STATIC_ASSERT(sizeof(FIP_CONTEXT) == 612, "FIP_CONTEXT size");
VARNEX_CHECK_OFFSET(FIP_CONTEXT, nb_variables, 0);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, variables, 2);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, nb_messages, 10);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, messages, 12);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, nb_tags, 20);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, tags, 22);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, opcua_server, 30);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, opcua_config, 38);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, opcua_running, 46);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, reception_dir, 47);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, file_end_callback, 559);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, file_progress_callback, 567);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, synchro_callback, 575);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, event_callback, 583);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, user_arg, 591);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, irq_thread, 599);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, irq_running, 603);
VARNEX_CHECK_OFFSET(FIP_CONTEXT, file_emission, 604);

VARNEX_STATIC_ASSERT(sizeof(FIP_VAR_CTX) == 24, "FIP_VAR_CTX size");
VARNEX_CHECK_OFFSET(FIP_VAR_CTX, session, 0);
VARNEX_CHECK_OFFSET(FIP_VAR_CTX, config, 8);
VARNEX_CHECK_OFFSET(FIP_VAR_CTX, value, 16);

VARNEX_STATIC_ASSERT(sizeof(FIP_MSG_CTX) == 34, "FIP_MSG_CTX size");
VARNEX_CHECK_OFFSET(FIP_MSG_CTX, session, 0);
VARNEX_CHECK_OFFSET(FIP_MSG_CTX, config, 8);
VARNEX_CHECK_OFFSET(FIP_MSG_CTX, length, 16);
VARNEX_CHECK_OFFSET(FIP_MSG_CTX, data, 18);
VARNEX_CHECK_OFFSET(FIP_MSG_CTX, file, 26);

VARNEX_STATIC_ASSERT(sizeof(FIP_TAG_CTX) == 24, "FIP_TAG_CTX size");
VARNEX_CHECK_OFFSET(FIP_TAG_CTX, session, 0);
VARNEX_CHECK_OFFSET(FIP_TAG_CTX, config, 8);
VARNEX_CHECK_OFFSET(FIP_TAG_CTX, value, 16);

VARNEX_STATIC_ASSERT(sizeof(FIP_FILE_CTX) == 825, "FIP_FILE_CTX size");
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, frame, 0);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, active, 8);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, path, 9);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, chunk_index, 521);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, last_index, 525);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, chunk_count, 529);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, stream, 533);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, chunk, 541);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, chunk_length, 791);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, send_pending, 799);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, retries, 800);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, start_time, 801);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, end_time, 809);
VARNEX_CHECK_OFFSET(FIP_FILE_CTX, last_activity, 817);

VARNEX_STATIC_ASSERT(sizeof(FIP_BA_APPLICATION_PROG) == 32, "FIP_BA_APPLICATION_PROG size");
VARNEX_CHECK_OFFSET(FIP_BA_APPLICATION_PROG, ba_mac1_program, 0);
VARNEX_CHECK_OFFSET(FIP_BA_APPLICATION_PROG, ba_mac1_antidup, 8);
VARNEX_CHECK_OFFSET(FIP_BA_APPLICATION_PROG, ba_mac2_program, 16);
VARNEX_CHECK_OFFSET(FIP_BA_APPLICATION_PROG, ba_mac2_antidup, 24);

VARNEX_STATIC_ASSERT(sizeof(FIPCODE_CONF) == 224, "FIPCODE_CONF size");
VARNEX_CHECK_OFFSET(FIPCODE_CONF, network_conf, 0);
VARNEX_CHECK_OFFSET(FIPCODE_CONF, ba_application_prog, 64);
VARNEX_CHECK_OFFSET(FIPCODE_CONF, id_number, 72);
VARNEX_CHECK_OFFSET(FIPCODE_CONF, id_nbr_par, 80);
VARNEX_CHECK_OFFSET(FIPCODE_CONF, vdt_size, 84);
VARNEX_CHECK_OFFSET(FIPCODE_CONF, ba2_antidup_size, 112);
VARNEX_CHECK_OFFSET(FIPCODE_CONF, fifo_emission_required, 116);
VARNEX_CHECK_OFFSET(FIPCODE_CONF, fip_config_id_addr, 128);
VARNEX_CHECK_OFFSET(FIPCODE_CONF, fip_end_config_addr, 216);

#undef VARNEX_CHECK_OFFSET

/* ------------------------------------------------------------------------ */
/* Public interface                                                          */
/* ------------------------------------------------------------------------ */

/* Text of a status code; points to the calling thread's own buffer, which
 * that thread's next call overwrites. */
const char* varnex_get_error_str(uint32_t code);

/* ---- Devices ---- */
uint32_t varnex_get_devices_number(uint8_t* count);
/* list holds room for 4 records (stride 91 bytes). */
uint32_t varnex_get_devices_list(FIP_DEVICECONF* list, uint8_t* count);
uint32_t varnex_get_deviceconf(uint32_t device_type, uint32_t device_index, FIP_DEVICECONF* device);
VARNEX_SESSION* varnex_device_open(uint32_t device_type, uint32_t device_index, uint32_t* error);
/* Ends a running interrupt thread, waits for the calls that other threads
 * are making on the handle, closes the descriptor and frees the handle. A
 * call on the same handle that waited for it, or comes after it, answers as
 * for a null handle without touching the freed one, as long as no new handle
 * has taken its address; so does a call on memory that no open made a
 * handle of. From a callback (inside another call on the handle, or on its
 * interrupt thread) the close answers 0x30008017 and does nothing. */
uint32_t varnex_device_close(VARNEX_SESSION* session);
uint32_t varnex_get_rgb_led(VARNEX_SESSION* session, uint32_t* colour);
uint32_t varnex_set_rgb_led(VARNEX_SESSION* session, uint32_t colour);

/* ---- Look-ups ---- */
uint32_t varnex_get_config(VARNEX_SESSION* session, FIP_USERCONF* out);
FIP_USERVAR* varnex_get_var_config_ptr_by_id(VARNEX_SESSION* session, uint16_t identifier);
uint32_t varnex_get_var_config_by_id(VARNEX_SESSION* session, uint16_t identifier, FIP_USERVAR* out);
FIP_VAR_CTX* varnex_get_var_ctx_ptr_by_id(VARNEX_SESSION* session, uint16_t identifier);
FIP_USERVAR* varnex_get_var_config_ptr_by_name(VARNEX_SESSION* session, const char* name);
uint32_t varnex_get_var_config_by_name(VARNEX_SESSION* session, const char* name, FIP_USERVAR* out);
FIP_VAR_CTX* varnex_get_var_ctx_ptr_by_name(VARNEX_SESSION* session, const char* name);
FIP_USERMSG* varnex_get_msg_config_ptr_by_header(VARNEX_SESSION* session, uint16_t destination_identifier,
                                                 uint8_t destination_segment, uint16_t source_identifier,
                                                 uint8_t source_segment);
uint32_t varnex_get_msg_config_by_header(VARNEX_SESSION* session, uint16_t destination_identifier,
                                         uint8_t destination_segment, uint16_t source_identifier,
                                         uint8_t source_segment, FIP_USERMSG* out);
FIP_MSG_CTX* varnex_get_msg_ctx_ptr_by_header(VARNEX_SESSION* session, uint16_t destination_identifier,
                                              uint8_t destination_segment, uint16_t source_identifier,
                                              uint8_t source_segment);
FIP_USERTAG* varnex_get_tag_config_ptr_by_id(VARNEX_SESSION* session, uint16_t tag_id);
uint32_t varnex_get_tag_config_by_id(VARNEX_SESSION* session, uint16_t tag_id, FIP_USERTAG* out);
FIP_TAG_CTX* varnex_get_tag_ctx_ptr_by_id(VARNEX_SESSION* session, uint16_t tag_id);
FIP_USERTAG* varnex_get_tag_config_ptr_by_name(VARNEX_SESSION* session, const char* tag_name);
uint32_t varnex_get_tag_config_by_name(VARNEX_SESSION* session, const char* tag_name, FIP_USERTAG* out);
FIP_TAG_CTX* varnex_get_tag_ctx_ptr_by_name(VARNEX_SESSION* session, const char* tag_name);
/* direction: 0 produced, 1 consumed. */
uint32_t varnex_get_var_key_by_id(VARNEX_SESSION* session, uint16_t identifier, uint8_t direction, uint16_t* key);
uint32_t varnex_get_var_id_by_key(VARNEX_SESSION* session, uint16_t key, uint16_t* identifier, uint8_t* direction);

/* ---- Network life cycle ---- */
/* The life-cycle calls of one handle run one at a time; from the handle's
 * own callbacks they answer at once (stop, start and close 0x30008017, init
 * 0x30004009). The stop and the init wait for the calls that other threads
 * are making on the handle, and the calls made meanwhile wait for them; an
 * interrupt wait of the application's own (varnex_irq_wait_for) is not
 * waited for. A value or output pointer that a call needs, left null, is
 * answered 0x30008007.
 * One network at a time is loaded into a board: while one handle's network
 * is initialised (until its stop or close, or its process's end), another
 * handle's init answers 0x30000005 and leaves the board alone.
 * file_type: 0 XML, 1 .cnf; callbacks may be null. */
uint32_t varnex_init_network(VARNEX_SESSION* session, uint32_t file_type, const char* path,
                             const FIP_CALLBACKS* callbacks);
uint32_t varnex_start_network(VARNEX_SESSION* session);
uint32_t varnex_stop_network(VARNEX_SESSION* session);
uint32_t varnex_irq_wait_for(VARNEX_SESSION* session, uint8_t* event, uint8_t* end_of_cycle);
uint32_t varnex_irq_resume(VARNEX_SESSION* session);
uint32_t varnex_irq_rearm(VARNEX_SESSION* session);
uint32_t varnex_reset_stats(VARNEX_SESSION* session);
uint32_t varnex_get_stats(VARNEX_SESSION* session, FIP_STATISTICS* stats);
uint32_t varnex_get_medium(VARNEX_SESSION* session, FIP_MEDIUM* medium);
uint32_t varnex_set_medium_cmd(VARNEX_SESSION* session, uint16_t command);

/* ---- Variables ---- */
/* value holds at least 126 bytes. */
uint32_t varnex_write_var_by_id(VARNEX_SESSION* session, uint16_t identifier, const uint8_t* value);
uint32_t varnex_write_var_by_key(VARNEX_SESSION* session, uint16_t key, const uint8_t* value);
uint32_t varnex_read_var_by_id(VARNEX_SESSION* session, uint16_t identifier, FIP_VARVALUE* out, uint8_t* promptness,
                               uint8_t* refreshment);
uint32_t varnex_read_var_by_key(VARNEX_SESSION* session, uint16_t key, FIP_VARVALUE* out, uint8_t* promptness,
                                uint8_t* refreshment);
uint32_t varnex_read_var_svf_by_id(VARNEX_SESSION* session, uint16_t identifier, FIP_VARVALUE* out, uint8_t* promptness,
                                   uint8_t* refreshment);
uint32_t varnex_read_var_time_by_id(VARNEX_SESSION* session, uint16_t identifier, FIP_VARVALUE_TIME* out,
                                    uint32_t* stamp, uint32_t* frame_time, uint32_t* slot_time, uint32_t* total,
                                    uint8_t* promptness, uint8_t* refreshment);
uint32_t varnex_send_aper_by_id(VARNEX_SESSION* session, uint16_t identifier, uint8_t priority);
uint32_t varnex_def_var_event_by_id(VARNEX_SESSION* session, uint16_t identifier, uint16_t value);
/* out: 70 bytes, may be null. */
uint32_t varnex_read_lstpresent(VARNEX_SESSION* session, uint8_t* out);
uint32_t varnex_purge_aper(VARNEX_SESSION* session, uint8_t selector);

/* ---- Tags ---- */
/* value and out hold the size of the tag's type (Ascii and Hexa: the field's
 * whole bytes), in host order. */
uint32_t varnex_write_tag_by_id(VARNEX_SESSION* session, uint16_t tag_id, const void* value);
uint32_t varnex_write_tag_by_name(VARNEX_SESSION* session, const char* tag_name, const void* value);
uint32_t varnex_read_tag_by_id(VARNEX_SESSION* session, uint16_t tag_id, void* out);
uint32_t varnex_read_tag_by_name(VARNEX_SESSION* session, const char* tag_name, void* out);
/* The same packing on a caller's frame of 126 bytes. */
uint32_t writeTagToFrame(FIP_TAG_CTX* tag, const void* value, uint8_t* frame);
uint32_t readTagFromFrame(FIP_TAG_CTX* tag, void* out, const uint8_t* frame);
/* Bit n is bit n mod 8, from the least significant, of byte n div 8. */
void SetBit(uint8_t* frame, uint16_t bit);
void ClearBit(uint8_t* frame, uint16_t bit);
uint8_t TestBit(const uint8_t* frame, uint16_t bit);

/* ---- Bus arbitrator ---- */
/* program: 1 macrocycle program 1; 0 and 2 macrocycle program 2. */
uint32_t varnex_start_ba(VARNEX_SESSION* session, uint8_t program);
uint32_t varnex_change_macrocycle(VARNEX_SESSION* session, uint8_t program);
uint32_t varnex_stop_ba(VARNEX_SESSION* session);
uint32_t varnex_continue_ba(VARNEX_SESSION* session, uint16_t value);
uint32_t varnex_synchro_ba(VARNEX_SESSION* session);
/* parameters: 10 bytes, passed on unchanged. */
uint32_t varnex_change_param_ba(VARNEX_SESSION* session, const uint8_t* parameters);

/* ---- Messages and events ---- */
/* Event codes of the FIPCODE event FIFO. A code with (code & 0x0500) equal
 * to 0x0500 that is none of the others is BA_SUSPEND + n, n = code & 0xFF. */
enum {
    SEND_VAR_P = 0x8100,
    SEND_VAR_T = 0x0100,
    RECEIVE_VAR_P = 0x8200,
    RECEIVE_VAR_T = 0x0200,
    SEND_MESSAGE = 0x0140, /* parameter: bit 12 set and bit 14 clear on success */
    RECEIVE_MESSAGE = 0x0240,
    SEND_APU = 0x0130,
    SEND_APN = 0x0131,
    BA_ACTIVITY = 0x0400,
    BA_STOP1 = 0x0401,
    BA_STOP2 = 0x0402,
    BA_STOP3 = 0x0404,
    BA_IDLE = 0x0408,
    BA_SUSPEND = 0x0500
};

/* Emission channel 0..8; message in its sent form. */
uint32_t varnex_write_msg(VARNEX_SESSION* session, uint16_t channel, const FIP_MESSAGE* message);
/* data holds 128 bytes and receives 2 * words bytes. */
uint32_t varnex_purge_msg(VARNEX_SESSION* session, uint16_t channel, uint16_t* words, uint8_t* data);
/* message receives the received form. */
uint32_t varnex_read_msg(VARNEX_SESSION* session, FIP_MESSAGE* message);
/* code and parameter may be null; returns the result of the event read. */
uint32_t varnex_read_evt(VARNEX_SESSION* session, uint16_t* code, uint16_t* parameter);

/* ---- File transfer ---- */
/* Arms the emission of the file at path on the file-transfer message of that
 * header; the transfer runs inside later varnex_read_evt calls. */
uint32_t varnex_send_file(VARNEX_SESSION* session, uint64_t reserved, uint16_t destination_identifier,
                          uint8_t destination_segment, uint16_t source_identifier, uint8_t source_segment,
                          const char* path);
uint32_t varnex_abort_file_emission(VARNEX_SESSION* session);
/* directory is a prefix of the received names: give it with its trailing separator. */
uint32_t varnex_set_file_reception_dir_path(VARNEX_SESSION* session, const char* directory);
/* Ends the running transfer of a file-transfer message with that status. */
void varnex_end_file_transfer(VARNEX_SESSION* session, FIP_MSG_CTX* message, uint32_t status);

/* ---- OPC UA gateway ---- */
/* Serves the handle's variables, messages and tags on the TCP port to OPC UA
 * clients: anonymous sessions without encryption, so the port must be
 * reachable only from trusted networks. The address space is built from the
 * run-time context at start-up; stopping the network or closing the device
 * shuts a running gateway down first. Start-up, iterations and shutdown of
 * one handle run on one thread at a time; the node callbacks run inside the
 * iterations. */
uint32_t varnex_opcua_run_startup(VARNEX_SESSION* session, uint16_t port);
/* wait: non-zero lets the stack wait for network activity; wait_ms (may be
 * null) receives the time until the server next needs an iteration. */
uint32_t varnex_opcua_run_iterate(VARNEX_SESSION* session, uint8_t wait, uint16_t* wait_ms);
uint32_t varnex_opcua_run_shutdown(VARNEX_SESSION* session);
/* Start-up, iterations while *running is not 0 (read on every loop, so
 * another thread or a signal handler may clear it), then shutdown. */
uint32_t varnex_opcua_run(VARNEX_SESSION* session, uint16_t port, uint8_t* running);
/* Macrocycle program (1 or 2) last selected through the gateway's methods,
 * one for the whole process; 0 when the library is loaded. Read and written
 * with the atomic built-ins. */
extern uint8_t baNumber;

/* ---- end of Public interface ---- */

#ifdef __cplusplus
}
#endif

#endif /* VARNEX_H */
