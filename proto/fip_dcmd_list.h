// The "/dev/fip" command set, one row per command, in number order:
//
//   X(name, code, direction, n, request, reply, route, handler)
//
// name       the command's name without its DCMD_ prefix
// code       its 32-bit code as published: direction | (n + 16) << 16 |
//            0x5C << 8 | number; the build holds it to the three columns
//            that make it, so a slip in any of them fails to compile
// direction  none, to, from or tofrom: which way data travels
// n          the data-area size; the reply size N is that of the reply record
// request    the record the client places at byte 0 (NoData: none is sent)
// reply      the record the driver writes over it from byte 0 (NoData: none)
// route      how the driver serves it: answer (its handler runs and the reply
//            goes back at once), defer (answered later, by the interrupt
//            thread or a resume) or accept (result 0, nothing runs)
// handler    the driver's function for it (none for an accepted command)
//
// Everything else is derived from this list: the DCMD_ codes, the command
// table with names and sizes, the request and reply record of each code and
// their checks (fip_dcmd.h), the driver's handler declarations (resmgr.h)
// and its dispatch table (resmgr-dev.cpp). The number 0x91 is not assigned.
#ifndef PROTO_FIP_DCMD_LIST_H
#define PROTO_FIP_DCMD_LIST_H

// clang-format off
#define FIP_DCMD_LIST(X) \
    /* Board-level commands: bridge, EEPROM, FIELDUAL, interrupt, statistics. */ \
    X(KDA_GET_DEV_INFO,              0x404C5C8E, from,   60,  NoData,               KDA_DEVICE_INFO,        answer, kda_get_dev_info) \
    X(KDA_LIST_INTERNAL_REGISTERS,   0x40645C8F, from,   84,  NoData,               KDA_INTERNAL_REGISTERS, answer, kda_list_internal_registers) \
    X(KDA_RELOAD_INTERNAL_REGISTERS, 0x00105C90, none,   0,   NoData,               NoData,                 answer, kda_reload_internal_registers) \
    X(KDA_PLX_WRITE_REGISTER,        0x80185C92, to,     8,   KDA_PLX_REGISTER,     NoData,                 answer, kda_plx_write_register) \
    X(KDA_PLX_READ_REGISTER,         0xC0145C93, tofrom, 4,   uint32_t,             uint32_t,               answer, kda_plx_read_register) /* offset; value */ \
    X(KDA_CHECK_EEPROM,              0x40145C94, from,   4,   NoData,               KDA_EEPROM_STATE,       answer, kda_check_eeprom) \
    X(KDA_READ_EEPROM,               0xC0D15C95, tofrom, 193, KDA_EEPROM_RANGE,     KDA_EEPROM_READ,        answer, kda_read_eeprom) \
    X(KDA_WRITE_EEPROM,              0xC0D25C96, tofrom, 194, KDA_EEPROM_TRANSFER,  KDA_BYTES_WRITTEN,      answer, kda_write_eeprom) \
    X(KDA_GET_RGB_LED,               0x40115C97, from,   1,   NoData,               uint8_t,                answer, kda_get_rgb_led) /* LED flags */ \
    X(KDA_SET_RGB_LED,               0x80115C98, to,     1,   uint8_t,              NoData,                 answer, kda_set_rgb_led) \
    X(KDA_GET_PRODUCT_NUMBER,        0x40145C99, from,   4,   NoData,               KDA_EEPROM_WORD_PAIR,   answer, kda_get_product_number) \
    X(KDA_SET_PRODUCT_NUMBER,        0xC0145C9A, tofrom, 4,   KDA_EEPROM_WORD_PAIR, KDA_BYTES_WRITTEN,      answer, kda_set_product_number) \
    X(KDA_GET_DEVICE_ID,             0x40125C9B, from,   2,   NoData,               KDA_EEPROM_WORD,        answer, kda_get_device_id) \
    X(KDA_SET_DEVICE_ID,             0xC0125C9C, tofrom, 2,   KDA_EEPROM_WORD,      KDA_BYTES_WRITTEN,      answer, kda_set_device_id) \
    X(KDA_GET_CARD_CONF,             0x40145C9D, from,   4,   NoData,               KDA_EEPROM_WORD_PAIR,   answer, kda_get_card_conf) \
    X(KDA_SET_CARD_CONF,             0xC0145C9E, tofrom, 4,   KDA_EEPROM_WORD_PAIR, KDA_BYTES_WRITTEN,      answer, kda_set_card_conf) \
    X(KDA_GET_SUBSYSTEM_VENDOR_ID,   0x40125C9F, from,   2,   NoData,               KDA_EEPROM_WORD,        answer, kda_get_subsystem_vendor_id) \
    X(KDA_SET_SUBSYSTEM_VENDOR_ID,   0xC0125CA0, tofrom, 2,   KDA_EEPROM_WORD,      KDA_BYTES_WRITTEN,      answer, kda_set_subsystem_vendor_id) \
    X(KDA_GET_SUBSYSTEM_ID,          0x40125CA1, from,   2,   NoData,               KDA_EEPROM_WORD,        answer, kda_get_subsystem_id) \
    X(KDA_SET_SUBSYSTEM_ID,          0xC0125CA2, tofrom, 2,   KDA_EEPROM_WORD,      KDA_BYTES_WRITTEN,      answer, kda_set_subsystem_id) \
    X(KDA_GET_REVISION_ID,           0x40125CA3, from,   2,   NoData,               KDA_EEPROM_WORD,        answer, kda_get_revision_id) \
    X(KDA_SET_REVISION_ID,           0xC0125CA4, tofrom, 2,   KDA_EEPROM_WORD,      KDA_BYTES_WRITTEN,      answer, kda_set_revision_id) \
    X(KDA_FULLFIP_RESET,             0x00105CA5, none,   0,   NoData,               NoData,                 answer, kda_fullfip_reset) \
    X(KDA_FIELDUAL_VALID_MEDIUM,     0xC0125CA6, tofrom, 2,   uint16_t,             uint8_t,                answer, kda_fieldual_valid_medium) /* command word; status */ \
    X(KDA_FIELDUAL_GET_MEDIUM,       0x40115CA7, from,   1,   NoData,               uint8_t,                answer, kda_fieldual_get_medium) \
    X(KDA_IRQ_WAIT_FOR,              0x40125CA8, from,   2,   NoData,               KDA_IRQ_STATUS,         defer,  irq_wait_for) \
    X(KDA_IRQ_REARM,                 0x00105CA9, none,   0,   NoData,               NoData,                 accept, none) \
    X(KDA_IRQ_RESUME,                0x00105CAA, none,   0,   NoData,               NoData,                 answer, kda_irq_resume) \
    X(KDA_RESET_STATS,               0x00105CAB, none,   0,   NoData,               NoData,                 answer, kda_reset_stats) \
    X(KDA_GET_STATS,                 0x40985CAC, from,   136, NoData,               FIP_STATISTICS,         answer, kda_get_stats) \
    /* FIPCODE commands: one user-command transaction each. */ \
    X(FIP_START_CIRCUIT,             0xC0125CAD, tofrom, 2,   uint16_t,             FCA_STATUS,             answer, fca_start) /* key */ \
    X(FIP_TEST_W_FIFO,               0xC0185CAE, tofrom, 8,   FCA_FIFO_PATTERN,     uint8_t,                answer, fca_tst_wfifo) /* USTATE */ \
    X(FIP_TEST_R_FIFO,               0x40125CAF, from,   2,   NoData,               uint16_t,               answer, fca_tst_rfifo) /* test word */ \
    X(FIP_TEST_IRQ,                  0x40115CB0, from,   1,   NoData,               uint8_t,                answer, fca_tst_irq) /* USTATE */ \
    X(FIP_TEST_REGISTERS,            0xC0125CB1, tofrom, 2,   uint16_t,             FCA_REGISTERS_ECHO,     answer, fca_tst_reg) /* key */ \
    X(FIP_TEST_TIMERS,               0xC0125CB2, tofrom, 2,   uint16_t,             uint16_t,               answer, fca_tst_timer) /* time; test word */ \
    X(FIP_VALID_CIRCUIT,             0x40125CB3, from,   2,   NoData,               FCA_CIRCUIT_STATE,      answer, fca_valid) \
    X(FIP_GET_MEDIUM,                0x40255CB4, from,   21,  NoData,               FCA_MEDIUM,             answer, fca_get_medium) \
    X(FIP_VALID_MEDIUM,              0xC0125CB5, tofrom, 2,   uint16_t,             FCA_STATUS,             answer, fca_valid_medium) /* command word */ \
    X(FIP_NOISE_MANAGEMENT,          0xC0125CB6, tofrom, 2,   uint16_t,             FCA_STATUS,             answer, fca_noise_management) /* 1 on, 0 off */ \
    X(FIP_WRITE_PHY,                 0xC0925CB7, tofrom, 130, FCA_PHY_PAGE,         FCA_STATUS,             answer, fca_w_phy) \
    X(FIP_READ_PHY,                  0xC0925CB8, tofrom, 130, FCA_PHY_PAGE,         FCA_PHY_READ,           answer, fca_r_phy) \
    X(FIP_WRITE_WORD,                0xC0165CB9, tofrom, 6,   FCA_WORD_ACCESS,      FCA_STATUS,             answer, fca_w_word) \
    X(FIP_READ_WORD,                 0xC0145CBA, tofrom, 4,   uint32_t,             FCA_WORD_READ,          answer, fca_r_word) /* word address */ \
    X(FIP_WRITE_DESC,                0xC0345CBB, tofrom, 36,  FCA_DESC_WRITE,       FCA_STATUS,             answer, fca_w_desc) \
    X(FIP_WRITE_VAR,                 0xC0905CBC, tofrom, 128, FCA_VAR_WRITE,        FCA_STATUS,             answer, fca_w_var) \
    X(FIP_READ_VAR,                  0xC0945CBD, tofrom, 132, uint16_t,             FCA_VAR_READ,           answer, fca_r_var) /* access key */ \
    X(FIP_READ_VAR_SVF,              0xC0945CBE, tofrom, 132, uint16_t,             FCA_VAR_READ,           answer, fca_r_var_svf) \
    X(FIP_READ_VAR_TIME,             0xC0965CBF, tofrom, 134, uint16_t,             FCA_VAR_TIME_READ,      answer, fca_r_var_time) \
    X(FIP_READ_LSTPRESENT,           0x40575CC0, from,   71,  NoData,               FCA_PRESENT_LIST,       answer, fca_r_lpresent) \
    X(FIP_SEND_APER,                 0xC0135CC1, tofrom, 3,   FCA_APER_REQUEST,     FCA_STATUS,             answer, fca_send_aper) \
    X(FIP_PURGE_APER,                0xC0115CC2, tofrom, 1,   uint8_t,              FCA_STATUS,             answer, fca_purge_aper) /* list selector */ \
    X(FIP_READ_EVT,                  0x40155CC3, from,   5,   NoData,               FCA_EVENT,              answer, fca_r_evt) \
    X(FIP_ACQ_EOC,                   0xC0125CC4, tofrom, 2,   uint16_t,             FCA_STATUS,             answer, fca_acq_eoc) /* mode */ \
    X(FIP_WRITE_MSG,                 0xC11C5CC5, tofrom, 268, FCA_MSG_WRITE,        FCA_STATUS,             answer, fca_w_msg) \
    X(FIP_READ_MSG,                  0x411B5CC6, from,   267, NoData,               FCA_MSG_READ,           answer, fca_r_msg) \
    X(FIP_PURGE_MSG,                 0xC0945CC7, tofrom, 132, uint16_t,             FCA_MSG_PURGE,          answer, fca_purge_msg) /* channel */ \
    X(FIP_START_BA,                  0xC0125CC8, tofrom, 2,   uint16_t,             FCA_STATUS,             answer, fca_start_ba) /* program address */ \
    X(FIP_STOP_BA,                   0x40115CC9, from,   1,   NoData,               FCA_STATUS,             answer, fca_stop_ba) \
    X(FIP_CONTINUE_BA,               0xC0125CCA, tofrom, 2,   uint16_t,             FCA_STATUS,             answer, fca_continue_ba) \
    X(FIP_CHANGE_MACROCYCLE,         0xC0125CCB, tofrom, 2,   uint16_t,             FCA_STATUS,             answer, fca_change_mac) /* program address */ \
    X(FIP_SYNCHRO_BA,                0x40115CCC, from,   1,   NoData,               FCA_STATUS,             answer, fca_sync_ba) \
    X(FIP_CHANGE_PARAM_BA,           0xC01A5CCD, tofrom, 10,  FCA_BA_PARAM,         FCA_STATUS,             answer, fca_change_param)
// clang-format on

#endif
