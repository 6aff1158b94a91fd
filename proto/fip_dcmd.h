// The "/dev/fip" command set, shared by the library and the driver: command
// codes, data-area sizes n, reply sizes N and the payload records.
//
// A code is direction | (n + 16) << 16 | 0x5C << 8 | number. The driver
// matches the whole 32-bit code; the data area is n bytes, the request at its
// start, and the reply (N bytes) is written over it from byte 0. Both sides
// build and read every payload through the records below (read_request,
// write_reply and their mirrors), so the two cannot disagree on a layout.
#ifndef PROTO_FIP_DCMD_H
#define PROTO_FIP_DCMD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "fip_records.h"

namespace fip_proto {

// Direction bits of a code (the platform's devctl direction bits).
enum class Dir : uint32_t {
    // The two top bits are independent flags, and tofrom is the OR of to and from, so dir_has_to
    // and dir_has_from both hold for it. A direction says which records a command has:
    // payload_matches demands a request record exactly when the to bit is set, and
    // table_is_consistent rejects a reply size without the from bit.
    none = 0x00000000u,
    to = 0x80000000u,
    from = 0x40000000u,
    tofrom = 0xC0000000u,
};

constexpr uint32_t kClass = 0x5C;
constexpr uint32_t kDirMask = 0xC0000000u;
// The size field stores n plus this bias, so a command without data still has 0x10 there:
// DCMD_KDA_RELOAD_INTERNAL_REGISTERS is 0x00105C90.
constexpr uint32_t kSizeBias = 16;
// The size field is 14 bits wide, bits 16 to 29, just below the two direction bits. With the bias
// the largest n it can hold is 0x3FFF - 16 = 16367.
constexpr uint32_t kSizeMask = 0x3FFF;

// For direction from, n = 60 and number 0x8E the size field is 60 + 16 = 0x4C, which gives
// 0x40000000 | 0x004C0000 | 0x5C00 | 0x8E = 0x404C5C8E. The number is cut to its low byte, but n
// is not masked: a value above 16367 would run into the direction bits.
constexpr uint32_t dcmd_code(Dir dir, uint32_t n, uint32_t number)
{
    return static_cast<uint32_t>(dir) | (n + kSizeBias) << 16 | kClass << 8 | (number & 0xFFu);
}
// Looks at the low byte alone, so codes that differ in direction, size or class can give the same
// number; index_of_code therefore compares the whole code afterwards.
constexpr uint32_t dcmd_number(uint32_t code)
{
    return code & 0xFFu;
}
// Inverse of the size part of dcmd_code: 0xC11C5CC5 has 0x11C = 284 in the field, less 16 is 268.
// The subtraction is unsigned, so a code whose field is below 16 gives a huge value instead of a
// negative one; pass codes built by dcmd_code.
constexpr uint32_t dcmd_data_size(uint32_t code)
{
    return ((code >> 16) & kSizeMask) - kSizeBias;
}
constexpr bool dir_has_to(Dir dir)
{
    return (static_cast<uint32_t>(dir) & 0x80000000u) != 0;
}
constexpr bool dir_has_from(Dir dir)
{
    return (static_cast<uint32_t>(dir) & 0x40000000u) != 0;
}

// One command of the set.
struct Command {
    // The full 32-bit value is stored although number, dir and n could rebuild it;
    // table_is_consistent proves at compile time that the four agree.
    uint32_t code;
    uint8_t number;
    Dir dir;
    uint16_t n;      // data-area size
    // May be smaller than n, since request and reply share one area and n has to hold the larger
    // of them: DCMD_KDA_WRITE_EEPROM takes 194 bytes in and gives 1 back.
    uint16_t reply;  // reply bytes N
    const char* name;
};

// Family of a command number.
constexpr uint8_t kFirstKda = 0x8E;
// The two families meet without a gap, 0xAC then 0xAD, which lets index_of_number treat 0x8E to
// 0xCD as one range with a single hole.
constexpr uint8_t kLastKda = 0xAC;
constexpr uint8_t kFirstFip = 0xAD;
constexpr uint8_t kLastFip = 0xCD;
// The hole lies inside the KDA range. Both index_of_number and table_is_consistent step over it,
// so giving this number to a command means changing both along with the table.
constexpr uint8_t kUnassigned = 0x91;

}  // namespace fip_proto

// ---- Codes ----
// Each is computed from its direction, data size and number.

// Board-level commands.
constexpr uint32_t DCMD_KDA_GET_DEV_INFO = fip_proto::dcmd_code(fip_proto::Dir::from, 60, 0x8E);
constexpr uint32_t DCMD_KDA_LIST_INTERNAL_REGISTERS = fip_proto::dcmd_code(fip_proto::Dir::from, 84, 0x8F);
constexpr uint32_t DCMD_KDA_RELOAD_INTERNAL_REGISTERS = fip_proto::dcmd_code(fip_proto::Dir::none, 0, 0x90);
// Direction to without from: no reply record comes back, and the outcome of the write is left to
// the handler result.
constexpr uint32_t DCMD_KDA_PLX_WRITE_REGISTER = fip_proto::dcmd_code(fip_proto::Dir::to, 8, 0x92);
constexpr uint32_t DCMD_KDA_PLX_READ_REGISTER = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 4, 0x93);
constexpr uint32_t DCMD_KDA_CHECK_EEPROM = fip_proto::dcmd_code(fip_proto::Dir::from, 4, 0x94);
// Here n is set by the reply, one count byte and 192 data bytes. The two-byte request sits at the
// start of the same 193 bytes.
constexpr uint32_t DCMD_KDA_READ_EEPROM = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 193, 0x95);
// Two bytes of count and address plus 192 data bytes make 194. The from bit is there for a
// one-byte reply, the number of bytes written.
constexpr uint32_t DCMD_KDA_WRITE_EEPROM = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 194, 0x96);
constexpr uint32_t DCMD_KDA_GET_RGB_LED = fip_proto::dcmd_code(fip_proto::Dir::from, 1, 0x97);
constexpr uint32_t DCMD_KDA_SET_RGB_LED = fip_proto::dcmd_code(fip_proto::Dir::to, 1, 0x98);
constexpr uint32_t DCMD_KDA_GET_PRODUCT_NUMBER = fip_proto::dcmd_code(fip_proto::Dir::from, 4, 0x99);
// The set commands for identity words are tofrom where their get partners are from, because they
// return a byte count over the words they were sent.
constexpr uint32_t DCMD_KDA_SET_PRODUCT_NUMBER = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 4, 0x9A);
constexpr uint32_t DCMD_KDA_GET_DEVICE_ID = fip_proto::dcmd_code(fip_proto::Dir::from, 2, 0x9B);
constexpr uint32_t DCMD_KDA_SET_DEVICE_ID = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0x9C);
constexpr uint32_t DCMD_KDA_GET_CARD_CONF = fip_proto::dcmd_code(fip_proto::Dir::from, 4, 0x9D);
constexpr uint32_t DCMD_KDA_SET_CARD_CONF = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 4, 0x9E);
constexpr uint32_t DCMD_KDA_GET_SUBSYSTEM_VENDOR_ID = fip_proto::dcmd_code(fip_proto::Dir::from, 2, 0x9F);
constexpr uint32_t DCMD_KDA_SET_SUBSYSTEM_VENDOR_ID = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xA0);
constexpr uint32_t DCMD_KDA_GET_SUBSYSTEM_ID = fip_proto::dcmd_code(fip_proto::Dir::from, 2, 0xA1);
constexpr uint32_t DCMD_KDA_SET_SUBSYSTEM_ID = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xA2);
constexpr uint32_t DCMD_KDA_GET_REVISION_ID = fip_proto::dcmd_code(fip_proto::Dir::from, 2, 0xA3);
constexpr uint32_t DCMD_KDA_SET_REVISION_ID = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xA4);
constexpr uint32_t DCMD_KDA_FULLFIP_RESET = fip_proto::dcmd_code(fip_proto::Dir::none, 0, 0xA5);
constexpr uint32_t DCMD_KDA_FIELDUAL_VALID_MEDIUM = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xA6);
constexpr uint32_t DCMD_KDA_FIELDUAL_GET_MEDIUM = fip_proto::dcmd_code(fip_proto::Dir::from, 1, 0xA7);
constexpr uint32_t DCMD_KDA_IRQ_WAIT_FOR = fip_proto::dcmd_code(fip_proto::Dir::from, 2, 0xA8);
constexpr uint32_t DCMD_KDA_IRQ_REARM = fip_proto::dcmd_code(fip_proto::Dir::none, 0, 0xA9);
constexpr uint32_t DCMD_KDA_IRQ_RESUME = fip_proto::dcmd_code(fip_proto::Dir::none, 0, 0xAA);
constexpr uint32_t DCMD_KDA_RESET_STATS = fip_proto::dcmd_code(fip_proto::Dir::none, 0, 0xAB);
constexpr uint32_t DCMD_KDA_GET_STATS = fip_proto::dcmd_code(fip_proto::Dir::from, 136, 0xAC);

// FIPCODE commands.
constexpr uint32_t DCMD_FIP_START_CIRCUIT = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xAD);
constexpr uint32_t DCMD_FIP_TEST_W_FIFO = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 8, 0xAE);
constexpr uint32_t DCMD_FIP_TEST_R_FIFO = fip_proto::dcmd_code(fip_proto::Dir::from, 2, 0xAF);
constexpr uint32_t DCMD_FIP_TEST_IRQ = fip_proto::dcmd_code(fip_proto::Dir::from, 1, 0xB0);
constexpr uint32_t DCMD_FIP_TEST_REGISTERS = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xB1);
constexpr uint32_t DCMD_FIP_TEST_TIMERS = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xB2);
constexpr uint32_t DCMD_FIP_VALID_CIRCUIT = fip_proto::dcmd_code(fip_proto::Dir::from, 2, 0xB3);
constexpr uint32_t DCMD_FIP_GET_MEDIUM = fip_proto::dcmd_code(fip_proto::Dir::from, 21, 0xB4);
constexpr uint32_t DCMD_FIP_VALID_MEDIUM = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xB5);
constexpr uint32_t DCMD_FIP_NOISE_MANAGEMENT = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xB6);
constexpr uint32_t DCMD_FIP_WRITE_PHY = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 130, 0xB7);
// Same n as DCMD_FIP_WRITE_PHY, since both use FCA_PHY_PAGE as the request, while the reply is one
// byte shorter at 129.
constexpr uint32_t DCMD_FIP_READ_PHY = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 130, 0xB8);
constexpr uint32_t DCMD_FIP_WRITE_WORD = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 6, 0xB9);
constexpr uint32_t DCMD_FIP_READ_WORD = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 4, 0xBA);
constexpr uint32_t DCMD_FIP_WRITE_DESC = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 36, 0xBB);
constexpr uint32_t DCMD_FIP_WRITE_VAR = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 128, 0xBC);
// The area is one byte larger than the 131-byte reply, and far larger than the two-byte key sent
// in it. Such a surplus is allowed, because the table requires N to fit within n, not to equal it.
constexpr uint32_t DCMD_FIP_READ_VAR = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 132, 0xBD);
constexpr uint32_t DCMD_FIP_READ_VAR_SVF = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 132, 0xBE);
constexpr uint32_t DCMD_FIP_READ_VAR_TIME = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 134, 0xBF);
constexpr uint32_t DCMD_FIP_READ_LSTPRESENT = fip_proto::dcmd_code(fip_proto::Dir::from, 71, 0xC0);
constexpr uint32_t DCMD_FIP_SEND_APER = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 3, 0xC1);
constexpr uint32_t DCMD_FIP_PURGE_APER = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 1, 0xC2);
constexpr uint32_t DCMD_FIP_READ_EVT = fip_proto::dcmd_code(fip_proto::Dir::from, 5, 0xC3);
constexpr uint32_t DCMD_FIP_ACQ_EOC = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xC4);
// Two bytes of channel and a 266-byte FIP_MESSAGE. This is the largest data area of the set, the
// value that max_data_size yields.
constexpr uint32_t DCMD_FIP_WRITE_MSG = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 268, 0xC5);
// One byte less than the write direction, as a status byte stands where the two-byte channel was.
constexpr uint32_t DCMD_FIP_READ_MSG = fip_proto::dcmd_code(fip_proto::Dir::from, 267, 0xC6);
constexpr uint32_t DCMD_FIP_PURGE_MSG = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 132, 0xC7);
constexpr uint32_t DCMD_FIP_START_BA = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xC8);
constexpr uint32_t DCMD_FIP_STOP_BA = fip_proto::dcmd_code(fip_proto::Dir::from, 1, 0xC9);
constexpr uint32_t DCMD_FIP_CONTINUE_BA = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xCA);
constexpr uint32_t DCMD_FIP_CHANGE_MACROCYCLE = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 2, 0xCB);
constexpr uint32_t DCMD_FIP_SYNCHRO_BA = fip_proto::dcmd_code(fip_proto::Dir::from, 1, 0xCC);
constexpr uint32_t DCMD_FIP_CHANGE_PARAM_BA = fip_proto::dcmd_code(fip_proto::Dir::tofrom, 10, 0xCD);

// The computed codes are those of the published table.
static_assert(DCMD_KDA_GET_DEV_INFO == 0x404C5C8Eu, "DCMD_KDA_GET_DEV_INFO");
static_assert(DCMD_KDA_LIST_INTERNAL_REGISTERS == 0x40645C8Fu, "DCMD_KDA_LIST_INTERNAL_REGISTERS");
static_assert(DCMD_KDA_RELOAD_INTERNAL_REGISTERS == 0x00105C90u, "DCMD_KDA_RELOAD_INTERNAL_REGISTERS");
static_assert(DCMD_KDA_PLX_WRITE_REGISTER == 0x80185C92u, "DCMD_KDA_PLX_WRITE_REGISTER");
static_assert(DCMD_KDA_PLX_READ_REGISTER == 0xC0145C93u, "DCMD_KDA_PLX_READ_REGISTER");
static_assert(DCMD_KDA_CHECK_EEPROM == 0x40145C94u, "DCMD_KDA_CHECK_EEPROM");
static_assert(DCMD_KDA_READ_EEPROM == 0xC0D15C95u, "DCMD_KDA_READ_EEPROM");
static_assert(DCMD_KDA_WRITE_EEPROM == 0xC0D25C96u, "DCMD_KDA_WRITE_EEPROM");
static_assert(DCMD_KDA_GET_RGB_LED == 0x40115C97u, "DCMD_KDA_GET_RGB_LED");
static_assert(DCMD_KDA_SET_RGB_LED == 0x80115C98u, "DCMD_KDA_SET_RGB_LED");
static_assert(DCMD_KDA_GET_PRODUCT_NUMBER == 0x40145C99u, "DCMD_KDA_GET_PRODUCT_NUMBER");
static_assert(DCMD_KDA_SET_PRODUCT_NUMBER == 0xC0145C9Au, "DCMD_KDA_SET_PRODUCT_NUMBER");
static_assert(DCMD_KDA_GET_DEVICE_ID == 0x40125C9Bu, "DCMD_KDA_GET_DEVICE_ID");
static_assert(DCMD_KDA_SET_DEVICE_ID == 0xC0125C9Cu, "DCMD_KDA_SET_DEVICE_ID");
static_assert(DCMD_KDA_GET_CARD_CONF == 0x40145C9Du, "DCMD_KDA_GET_CARD_CONF");
static_assert(DCMD_KDA_SET_CARD_CONF == 0xC0145C9Eu, "DCMD_KDA_SET_CARD_CONF");
static_assert(DCMD_KDA_GET_SUBSYSTEM_VENDOR_ID == 0x40125C9Fu, "DCMD_KDA_GET_SUBSYSTEM_VENDOR_ID");
static_assert(DCMD_KDA_SET_SUBSYSTEM_VENDOR_ID == 0xC0125CA0u, "DCMD_KDA_SET_SUBSYSTEM_VENDOR_ID");
static_assert(DCMD_KDA_GET_SUBSYSTEM_ID == 0x40125CA1u, "DCMD_KDA_GET_SUBSYSTEM_ID");
static_assert(DCMD_KDA_SET_SUBSYSTEM_ID == 0xC0125CA2u, "DCMD_KDA_SET_SUBSYSTEM_ID");
static_assert(DCMD_KDA_GET_REVISION_ID == 0x40125CA3u, "DCMD_KDA_GET_REVISION_ID");
static_assert(DCMD_KDA_SET_REVISION_ID == 0xC0125CA4u, "DCMD_KDA_SET_REVISION_ID");
static_assert(DCMD_KDA_FULLFIP_RESET == 0x00105CA5u, "DCMD_KDA_FULLFIP_RESET");
static_assert(DCMD_KDA_FIELDUAL_VALID_MEDIUM == 0xC0125CA6u, "DCMD_KDA_FIELDUAL_VALID_MEDIUM");
static_assert(DCMD_KDA_FIELDUAL_GET_MEDIUM == 0x40115CA7u, "DCMD_KDA_FIELDUAL_GET_MEDIUM");
static_assert(DCMD_KDA_IRQ_WAIT_FOR == 0x40125CA8u, "DCMD_KDA_IRQ_WAIT_FOR");
static_assert(DCMD_KDA_IRQ_REARM == 0x00105CA9u, "DCMD_KDA_IRQ_REARM");
static_assert(DCMD_KDA_IRQ_RESUME == 0x00105CAAu, "DCMD_KDA_IRQ_RESUME");
static_assert(DCMD_KDA_RESET_STATS == 0x00105CABu, "DCMD_KDA_RESET_STATS");
static_assert(DCMD_KDA_GET_STATS == 0x40985CACu, "DCMD_KDA_GET_STATS");
static_assert(DCMD_FIP_START_CIRCUIT == 0xC0125CADu, "DCMD_FIP_START_CIRCUIT");
static_assert(DCMD_FIP_TEST_W_FIFO == 0xC0185CAEu, "DCMD_FIP_TEST_W_FIFO");
static_assert(DCMD_FIP_TEST_R_FIFO == 0x40125CAFu, "DCMD_FIP_TEST_R_FIFO");
static_assert(DCMD_FIP_TEST_IRQ == 0x40115CB0u, "DCMD_FIP_TEST_IRQ");
static_assert(DCMD_FIP_TEST_REGISTERS == 0xC0125CB1u, "DCMD_FIP_TEST_REGISTERS");
static_assert(DCMD_FIP_TEST_TIMERS == 0xC0125CB2u, "DCMD_FIP_TEST_TIMERS");
static_assert(DCMD_FIP_VALID_CIRCUIT == 0x40125CB3u, "DCMD_FIP_VALID_CIRCUIT");
static_assert(DCMD_FIP_GET_MEDIUM == 0x40255CB4u, "DCMD_FIP_GET_MEDIUM");
static_assert(DCMD_FIP_VALID_MEDIUM == 0xC0125CB5u, "DCMD_FIP_VALID_MEDIUM");
static_assert(DCMD_FIP_NOISE_MANAGEMENT == 0xC0125CB6u, "DCMD_FIP_NOISE_MANAGEMENT");
static_assert(DCMD_FIP_WRITE_PHY == 0xC0925CB7u, "DCMD_FIP_WRITE_PHY");
static_assert(DCMD_FIP_READ_PHY == 0xC0925CB8u, "DCMD_FIP_READ_PHY");
static_assert(DCMD_FIP_WRITE_WORD == 0xC0165CB9u, "DCMD_FIP_WRITE_WORD");
static_assert(DCMD_FIP_READ_WORD == 0xC0145CBAu, "DCMD_FIP_READ_WORD");
static_assert(DCMD_FIP_WRITE_DESC == 0xC0345CBBu, "DCMD_FIP_WRITE_DESC");
static_assert(DCMD_FIP_WRITE_VAR == 0xC0905CBCu, "DCMD_FIP_WRITE_VAR");
static_assert(DCMD_FIP_READ_VAR == 0xC0945CBDu, "DCMD_FIP_READ_VAR");
static_assert(DCMD_FIP_READ_VAR_SVF == 0xC0945CBEu, "DCMD_FIP_READ_VAR_SVF");
static_assert(DCMD_FIP_READ_VAR_TIME == 0xC0965CBFu, "DCMD_FIP_READ_VAR_TIME");
static_assert(DCMD_FIP_READ_LSTPRESENT == 0x40575CC0u, "DCMD_FIP_READ_LSTPRESENT");
static_assert(DCMD_FIP_SEND_APER == 0xC0135CC1u, "DCMD_FIP_SEND_APER");
static_assert(DCMD_FIP_PURGE_APER == 0xC0115CC2u, "DCMD_FIP_PURGE_APER");
static_assert(DCMD_FIP_READ_EVT == 0x40155CC3u, "DCMD_FIP_READ_EVT");
static_assert(DCMD_FIP_ACQ_EOC == 0xC0125CC4u, "DCMD_FIP_ACQ_EOC");
// The one tofrom command whose size field needs nine bits: 268 + 16 = 0x11C, so the top half reads
// 0xC11C rather than the 0xC0xx of the others.
static_assert(DCMD_FIP_WRITE_MSG == 0xC11C5CC5u, "DCMD_FIP_WRITE_MSG");
static_assert(DCMD_FIP_READ_MSG == 0x411B5CC6u, "DCMD_FIP_READ_MSG");
static_assert(DCMD_FIP_PURGE_MSG == 0xC0945CC7u, "DCMD_FIP_PURGE_MSG");
static_assert(DCMD_FIP_START_BA == 0xC0125CC8u, "DCMD_FIP_START_BA");
static_assert(DCMD_FIP_STOP_BA == 0x40115CC9u, "DCMD_FIP_STOP_BA");
static_assert(DCMD_FIP_CONTINUE_BA == 0xC0125CCAu, "DCMD_FIP_CONTINUE_BA");
static_assert(DCMD_FIP_CHANGE_MACROCYCLE == 0xC0125CCBu, "DCMD_FIP_CHANGE_MACROCYCLE");
static_assert(DCMD_FIP_SYNCHRO_BA == 0x40115CCCu, "DCMD_FIP_SYNCHRO_BA");
static_assert(DCMD_FIP_CHANGE_PARAM_BA == 0xC01A5CCDu, "DCMD_FIP_CHANGE_PARAM_BA");

namespace fip_proto {

// The whole set in number order, with each command's reply size N.
inline constexpr Command kCommands[] = {
    {DCMD_KDA_GET_DEV_INFO, 0x8E, Dir::from, 60, 60, "DCMD_KDA_GET_DEV_INFO"},
    {DCMD_KDA_LIST_INTERNAL_REGISTERS, 0x8F, Dir::from, 84, 84, "DCMD_KDA_LIST_INTERNAL_REGISTERS"},
    {DCMD_KDA_RELOAD_INTERNAL_REGISTERS, 0x90, Dir::none, 0, 0, "DCMD_KDA_RELOAD_INTERNAL_REGISTERS"},
    {DCMD_KDA_PLX_WRITE_REGISTER, 0x92, Dir::to, 8, 0, "DCMD_KDA_PLX_WRITE_REGISTER"},
    {DCMD_KDA_PLX_READ_REGISTER, 0x93, Dir::tofrom, 4, 4, "DCMD_KDA_PLX_READ_REGISTER"},
    {DCMD_KDA_CHECK_EEPROM, 0x94, Dir::from, 4, 4, "DCMD_KDA_CHECK_EEPROM"},
    {DCMD_KDA_READ_EEPROM, 0x95, Dir::tofrom, 193, 193, "DCMD_KDA_READ_EEPROM"},
    {DCMD_KDA_WRITE_EEPROM, 0x96, Dir::tofrom, 194, 1, "DCMD_KDA_WRITE_EEPROM"},
    {DCMD_KDA_GET_RGB_LED, 0x97, Dir::from, 1, 1, "DCMD_KDA_GET_RGB_LED"},
    {DCMD_KDA_SET_RGB_LED, 0x98, Dir::to, 1, 0, "DCMD_KDA_SET_RGB_LED"},
    {DCMD_KDA_GET_PRODUCT_NUMBER, 0x99, Dir::from, 4, 4, "DCMD_KDA_GET_PRODUCT_NUMBER"},
    {DCMD_KDA_SET_PRODUCT_NUMBER, 0x9A, Dir::tofrom, 4, 1, "DCMD_KDA_SET_PRODUCT_NUMBER"},
    {DCMD_KDA_GET_DEVICE_ID, 0x9B, Dir::from, 2, 2, "DCMD_KDA_GET_DEVICE_ID"},
    {DCMD_KDA_SET_DEVICE_ID, 0x9C, Dir::tofrom, 2, 1, "DCMD_KDA_SET_DEVICE_ID"},
    {DCMD_KDA_GET_CARD_CONF, 0x9D, Dir::from, 4, 4, "DCMD_KDA_GET_CARD_CONF"},
    {DCMD_KDA_SET_CARD_CONF, 0x9E, Dir::tofrom, 4, 1, "DCMD_KDA_SET_CARD_CONF"},
    {DCMD_KDA_GET_SUBSYSTEM_VENDOR_ID, 0x9F, Dir::from, 2, 2, "DCMD_KDA_GET_SUBSYSTEM_VENDOR_ID"},
    {DCMD_KDA_SET_SUBSYSTEM_VENDOR_ID, 0xA0, Dir::tofrom, 2, 1, "DCMD_KDA_SET_SUBSYSTEM_VENDOR_ID"},
    {DCMD_KDA_GET_SUBSYSTEM_ID, 0xA1, Dir::from, 2, 2, "DCMD_KDA_GET_SUBSYSTEM_ID"},
    {DCMD_KDA_SET_SUBSYSTEM_ID, 0xA2, Dir::tofrom, 2, 1, "DCMD_KDA_SET_SUBSYSTEM_ID"},
    {DCMD_KDA_GET_REVISION_ID, 0xA3, Dir::from, 2, 2, "DCMD_KDA_GET_REVISION_ID"},
    {DCMD_KDA_SET_REVISION_ID, 0xA4, Dir::tofrom, 2, 1, "DCMD_KDA_SET_REVISION_ID"},
    {DCMD_KDA_FULLFIP_RESET, 0xA5, Dir::none, 0, 0, "DCMD_KDA_FULLFIP_RESET"},
    {DCMD_KDA_FIELDUAL_VALID_MEDIUM, 0xA6, Dir::tofrom, 2, 1, "DCMD_KDA_FIELDUAL_VALID_MEDIUM"},
    {DCMD_KDA_FIELDUAL_GET_MEDIUM, 0xA7, Dir::from, 1, 1, "DCMD_KDA_FIELDUAL_GET_MEDIUM"},
    {DCMD_KDA_IRQ_WAIT_FOR, 0xA8, Dir::from, 2, 2, "DCMD_KDA_IRQ_WAIT_FOR"},
    {DCMD_KDA_IRQ_REARM, 0xA9, Dir::none, 0, 0, "DCMD_KDA_IRQ_REARM"},
    {DCMD_KDA_IRQ_RESUME, 0xAA, Dir::none, 0, 0, "DCMD_KDA_IRQ_RESUME"},
    {DCMD_KDA_RESET_STATS, 0xAB, Dir::none, 0, 0, "DCMD_KDA_RESET_STATS"},
    {DCMD_KDA_GET_STATS, 0xAC, Dir::from, 136, 136, "DCMD_KDA_GET_STATS"},
    {DCMD_FIP_START_CIRCUIT, 0xAD, Dir::tofrom, 2, 1, "DCMD_FIP_START_CIRCUIT"},
    {DCMD_FIP_TEST_W_FIFO, 0xAE, Dir::tofrom, 8, 1, "DCMD_FIP_TEST_W_FIFO"},
    {DCMD_FIP_TEST_R_FIFO, 0xAF, Dir::from, 2, 2, "DCMD_FIP_TEST_R_FIFO"},
    {DCMD_FIP_TEST_IRQ, 0xB0, Dir::from, 1, 1, "DCMD_FIP_TEST_IRQ"},
    {DCMD_FIP_TEST_REGISTERS, 0xB1, Dir::tofrom, 2, 2, "DCMD_FIP_TEST_REGISTERS"},
    {DCMD_FIP_TEST_TIMERS, 0xB2, Dir::tofrom, 2, 2, "DCMD_FIP_TEST_TIMERS"},
    {DCMD_FIP_VALID_CIRCUIT, 0xB3, Dir::from, 2, 2, "DCMD_FIP_VALID_CIRCUIT"},
    {DCMD_FIP_GET_MEDIUM, 0xB4, Dir::from, 21, 21, "DCMD_FIP_GET_MEDIUM"},
    {DCMD_FIP_VALID_MEDIUM, 0xB5, Dir::tofrom, 2, 1, "DCMD_FIP_VALID_MEDIUM"},
    {DCMD_FIP_NOISE_MANAGEMENT, 0xB6, Dir::tofrom, 2, 1, "DCMD_FIP_NOISE_MANAGEMENT"},
    {DCMD_FIP_WRITE_PHY, 0xB7, Dir::tofrom, 130, 1, "DCMD_FIP_WRITE_PHY"},
    {DCMD_FIP_READ_PHY, 0xB8, Dir::tofrom, 130, 129, "DCMD_FIP_READ_PHY"},
    {DCMD_FIP_WRITE_WORD, 0xB9, Dir::tofrom, 6, 1, "DCMD_FIP_WRITE_WORD"},
    {DCMD_FIP_READ_WORD, 0xBA, Dir::tofrom, 4, 3, "DCMD_FIP_READ_WORD"},
    {DCMD_FIP_WRITE_DESC, 0xBB, Dir::tofrom, 36, 1, "DCMD_FIP_WRITE_DESC"},
    {DCMD_FIP_WRITE_VAR, 0xBC, Dir::tofrom, 128, 1, "DCMD_FIP_WRITE_VAR"},
    {DCMD_FIP_READ_VAR, 0xBD, Dir::tofrom, 132, 131, "DCMD_FIP_READ_VAR"},
    {DCMD_FIP_READ_VAR_SVF, 0xBE, Dir::tofrom, 132, 131, "DCMD_FIP_READ_VAR_SVF"},
    {DCMD_FIP_READ_VAR_TIME, 0xBF, Dir::tofrom, 134, 133, "DCMD_FIP_READ_VAR_TIME"},
    {DCMD_FIP_READ_LSTPRESENT, 0xC0, Dir::from, 71, 71, "DCMD_FIP_READ_LSTPRESENT"},
    {DCMD_FIP_SEND_APER, 0xC1, Dir::tofrom, 3, 1, "DCMD_FIP_SEND_APER"},
    {DCMD_FIP_PURGE_APER, 0xC2, Dir::tofrom, 1, 1, "DCMD_FIP_PURGE_APER"},
    {DCMD_FIP_READ_EVT, 0xC3, Dir::from, 5, 5, "DCMD_FIP_READ_EVT"},
    {DCMD_FIP_ACQ_EOC, 0xC4, Dir::tofrom, 2, 1, "DCMD_FIP_ACQ_EOC"},
    {DCMD_FIP_WRITE_MSG, 0xC5, Dir::tofrom, 268, 1, "DCMD_FIP_WRITE_MSG"},
    {DCMD_FIP_READ_MSG, 0xC6, Dir::from, 267, 267, "DCMD_FIP_READ_MSG"},
    {DCMD_FIP_PURGE_MSG, 0xC7, Dir::tofrom, 132, 131, "DCMD_FIP_PURGE_MSG"},
    {DCMD_FIP_START_BA, 0xC8, Dir::tofrom, 2, 1, "DCMD_FIP_START_BA"},
    {DCMD_FIP_STOP_BA, 0xC9, Dir::from, 1, 1, "DCMD_FIP_STOP_BA"},
    {DCMD_FIP_CONTINUE_BA, 0xCA, Dir::tofrom, 2, 1, "DCMD_FIP_CONTINUE_BA"},
    {DCMD_FIP_CHANGE_MACROCYCLE, 0xCB, Dir::tofrom, 2, 1, "DCMD_FIP_CHANGE_MACROCYCLE"},
    {DCMD_FIP_SYNCHRO_BA, 0xCC, Dir::from, 1, 1, "DCMD_FIP_SYNCHRO_BA"},
    {DCMD_FIP_CHANGE_PARAM_BA, 0xCD, Dir::tofrom, 10, 1, "DCMD_FIP_CHANGE_PARAM_BA"},
};

// Counted from the initialiser, so it follows the table; the check against 63 further down catches
// an entry added or dropped by accident.
constexpr std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// Command numbers 0x8E to 0xCD, 0x91 among them.
constexpr std::size_t kNumberCount = kLastFip - kFirstKda + 1u;

// Indices into kCommands; compile-time checks compare these rather than
// pointers, which not every build folds to constants.
constexpr int kNoCommand = -1;

// The index of a command number, or kNoCommand (0x91 and numbers outside the
// set). The table runs in number order without 0x91, which the checks below
// hold.
constexpr int index_of_number(uint32_t number)
{
    // The range is tested before the subtraction below because the arithmetic is unsigned: 0x8D -
    // 0x8E would wrap to a huge value instead of going negative.
    if (number < kFirstKda || number > kLastFip || number == kUnassigned)
        return kNoCommand;
    // Numbers past the hole sit one place lower than their distance from 0x8E. 0x90 gives index 2,
    // 0x92 gives 4 - 1 = 3, and the last number 0xCD gives 63 - 1 = 62.
    return static_cast<int>(number - kFirstKda - (number > kUnassigned ? 1u : 0u));
}

// The index of a code of the set, or kNoCommand: the number selects the
// entry, and the whole code must be its own.
constexpr int index_of_code(uint32_t code)
{
    // Direct lookup from the low byte, with no search through the table. At this point a foreign
    // code may still have landed on a real entry, merely because its low byte matches.
    const int i = index_of_number(dcmd_number(code));
    // The test for kNoCommand comes first, so that the short circuit keeps index -1 away from the
    // table. The comparison then rejects a code with the right number but another direction, size
    // or class.
    return i != kNoCommand && kCommands[i].code == code ? i : kNoCommand;
}

// The entry of a code of the set, or null.
inline const Command* find_command(uint32_t code)
{
    // A non-null result points into the constant table, so it stays valid for the whole run and
    // must not be freed.
    const int i = index_of_code(code);
    return i == kNoCommand ? nullptr : &kCommands[i];
}

// Checks of the table as a whole: each entry agrees with its own code, the
// numbers run 0x8E to 0xCD without 0x91, in order, and N fits the area and
// the direction.
constexpr bool table_is_consistent()
{
    // Holds the number the next entry must have. It advances with the table, so a swapped,
    // repeated or missing entry shows up as a mismatch.
    uint32_t expected = kFirstKda;
    for (const Command& c : kCommands) {
        // The skip comes before the comparison: after 0x90 the counter stands at 0x91 and moves to
        // 0x92, the number of the fourth entry. index_of_number relies on exactly this layout.
        if (expected == kUnassigned)
            ++expected;
        if (c.number != expected)
            return false;
        // Rebuilds the code from the entry's own fields, which catches a constant paired with the
        // wrong row.
        if (c.code != dcmd_code(c.dir, c.n, c.number))
            return false;
        // Decoding must give n back. This fails for an n too large for the field even though the
        // rebuilt code agrees: 16368 + 16 = 0x4000 is masked to 0.
        if (dcmd_data_size(c.code) != c.n)
            return false;
        // The reply is written over the request in the same area, so it may not be longer than
        // that area.
        if (c.reply > c.n)
            return false;
        // Without the from bit no data travels back, so a non-zero reply size would promise bytes
        // the caller cannot receive.
        if (!dir_has_from(c.dir) && c.reply != 0)
            return false;
        ++expected;
    }
    // The loop alone would accept a table that stops early. Ending at 0xCE proves that 0xCD was
    // the last entry.
    return expected == kLastFip + 1u;
}

// 0xCD - 0x8E + 1 = 64 numbers, less the unassigned one.
static_assert(kCommandCount == 63, "63 commands");
static_assert(table_is_consistent(), "command table");
static_assert(index_of_number(kUnassigned) == kNoCommand, "0x91 is not assigned");
// The lookup runs inside a constant expression, so an index of -1 would be an out-of-bounds access
// and fail to compile rather than read stray memory.
static_assert(kCommands[index_of_code(DCMD_FIP_WRITE_MSG)].reply == 1 &&
                  kCommands[index_of_code(DCMD_FIP_READ_MSG)].reply == 267,
              "reply sizes");
// Number 0xBC is listed with n = 128, so the row is found, and the differing size field is what
// turns the code away.
static_assert(index_of_code(dcmd_code(Dir::tofrom, 127, 0xBC)) == kNoCommand, "a listed number under another code");

// Largest data area of the set.
constexpr uint16_t max_data_size()
{
    // Starting at zero is right for commands without data, which can never raise the maximum.
    uint16_t m = 0;
    for (const Command& c : kCommands)
        m = c.n > m ? c.n : m;
    return m;
}
// Since no reply is longer than its own n, a buffer of this size holds the request and the reply
// of each command in the table.
static_assert(max_data_size() == 268, "largest data area");

// Handler results carried in the reply header.
constexpr int kResultOk = 0;
constexpr int kResultBusy = 16;      // EBUSY: chip busy or a wait ran out
constexpr int kResultInvalid = 22;   // EINVAL: PLX offset beyond the window, EEPROM count beyond 96 words
constexpr int kResultBadCount = 25;  // ENOTTY: a byte count beyond the command's bound

// FCA_STATUS, byte 0 of every FIPCODE reply but the self-tests': bit 7 error,
// bits 0-3 its number.
constexpr std::size_t kFcaStatusOffset = 0;
// A status of 0x83 is an error with number 3. Test this bit before using the number; bits 4 to 6
// belong to neither mask.
constexpr uint8_t kFcaStatusError = 0x80;
constexpr uint8_t kFcaStatusNumberMask = 0x0F;

// EEPROM words reachable through the transfer commands.
constexpr uint8_t kEepromMaxWords = 96;

// Card-configuration word (DCMD_KDA_GET_CARD_CONF, PLX register 0x48): the
// EEPROM type, bits 16-17; type 0 is the 64-word part with 6 address bits.
constexpr unsigned kCardConfEepromTypeShift = 16;
// Works out to 0x00030000.
constexpr uint32_t kCardConfEepromTypeMask = 0x3u << kCardConfEepromTypeShift;
// The mask is applied before the shift, so the neighbouring bits drop out: a word of 0x00020000
// gives type 2. The argument is a host-order value; an EEPROM word pair as stored has to be put
// together from its bytes first.
constexpr unsigned eeprom_type(uint32_t card_conf)
{
    return (card_conf & kCardConfEepromTypeMask) >> kCardConfEepromTypeShift;
}

// Value bytes of a variable: what one write carries and the most one read
// returns.
constexpr std::size_t kVarValueBytes = 126;

// The path the driver serves.
constexpr const char* kDevicePath = "/dev/fip";

// What KDA_EEPROM_STATE reports.
constexpr uint32_t kEepromStateNone = 0;
constexpr uint32_t kEepromStatePresent = 1;
constexpr uint32_t kEepromStateSubsystem = 3;

}  // namespace fip_proto

// ---- Payload records ----
// Packed, fields in host order unless marked; the checks after them hold
// each record to its size and its fields to their byte offsets.
#pragma pack(push, 1)

// FIPCODE records.
typedef uint8_t FCA_STATUS;
// Plain bytes with no numeric field, so host byte order has no part in what is sent.
struct FCA_FIFO_PATTERN {  // request of DCMD_FIP_TEST_W_FIFO
    uint8_t bytes[8];
};
// A self-test reply without a leading FCA_STATUS, so status_of does not accept it and the caller
// compares the echoed values itself.
struct FCA_REGISTERS_ECHO {  // reply of DCMD_FIP_TEST_REGISTERS
    uint8_t uflags;
    uint8_t varstate;
};
struct FCA_CIRCUIT_STATE {  // reply of DCMD_FIP_VALID_CIRCUIT
    FCA_STATUS status;
    uint8_t uflags;  // 0 when the status reports an error
};
struct FCA_MEDIUM {  // reply of DCMD_FIP_GET_MEDIUM
    FCA_STATUS status;
    // Kept as bytes because the words are not in host order and start at the odd offset 1; be16
    // reads word k from words + 2 * k.
    uint8_t words[20];  // the ten FIP_MEDIUM words, each big-endian
};
// Shared by both PHY commands. A read sends the full 130 bytes because this is its request type,
// though the page alone carries meaning.
struct FCA_PHY_PAGE {  // request of DCMD_FIP_WRITE_PHY; DCMD_FIP_READ_PHY: page only
    uint16_t page;
    uint8_t data[128];
};
// The status byte takes the place of the low-addressed page byte once the reply is written, so
// page has to be taken out of the area before that.
struct FCA_PHY_READ {  // reply of DCMD_FIP_READ_PHY
    FCA_STATUS status;
    uint8_t data[128];
};
struct FCA_WORD_ACCESS {  // request of DCMD_FIP_WRITE_WORD
    // One value holds two fields: 0x00051234 means KEY 0x1234 and USWITCH 0x05.
    uint32_t address;     // bits 0-15 KEY, bits 16-23 USWITCH
    uint16_t value;       // goes low byte first
};
struct FCA_WORD_READ {  // reply of DCMD_FIP_READ_WORD
    FCA_STATUS status;
    // Packing puts this 16-bit field at offset 1. Access it through the record and do not form a
    // uint16_t pointer to it, which would be misaligned.
    uint16_t value;  // low byte first from the chip
};
struct FCA_DESC_WRITE {  // request of DCMD_FIP_WRITE_DESC
    uint32_t address;
    // 4 address bytes and 16 words of 2 bytes fill the 36-byte area exactly.
    uint16_t words[16];
};
struct FCA_VAR_WRITE {  // request of DCMD_FIP_WRITE_VAR
    uint16_t key;
    // A write has a fixed length: the record has no count field, and 2 + 126 bytes make up the 128
    // of the data area.
    uint8_t data[fip_proto::kVarValueBytes];
};
struct FCA_VAR_READ {  // reply of DCMD_FIP_READ_VAR and DCMD_FIP_READ_VAR_SVF
    FCA_STATUS status;
    // Because the chip's count is passed on unchanged, it can be larger than what raw holds.
    // Compare it with the bound before using it as a length or a loop limit.
    uint16_t size16;  // the chip's count, kept also when above the bound
    // Two bytes more than kVarValueBytes, so the length of this array is not the length of the
    // value.
    uint8_t raw[128];
};
// Has the same leading layout as FCA_VAR_READ, with raw again at offset 3, but two bytes longer.
// The types are not interchangeable, since each one's size must match its own command's N.
struct FCA_VAR_TIME_READ {  // reply of DCMD_FIP_READ_VAR_TIME
    FCA_STATUS status;
    uint16_t size16;
    uint8_t raw[130];
};
struct FCA_PRESENT_LIST {  // reply of DCMD_FIP_READ_LSTPRESENT
    FCA_STATUS status;
    uint8_t list[70];
};
struct FCA_APER_REQUEST {  // request of DCMD_FIP_SEND_APER
    uint16_t key;
    uint8_t ucom;  // 0xC0 urgent, 0xC1 normal
};
struct FCA_EVENT {  // reply of DCMD_FIP_READ_EVT
    FCA_STATUS status;
    // Byte pairs at offsets 1 and 3, to be read with be16. A uint16_t here would be in the wrong
    // order on a little-endian host.
    uint8_t code[2];       // big-endian
    uint8_t parameter[2];  // big-endian
};
struct FCA_MSG_WRITE {  // request of DCMD_FIP_WRITE_MSG
    uint16_t channel;
    // The size checks below fix FIP_MESSAGE at 266 bytes: 268 less the channel here, and 267 less
    // the status in FCA_MSG_READ. Changing that record therefore breaks the build at both.
    FIP_MESSAGE message;  // emission form
};
struct FCA_MSG_READ {  // reply of DCMD_FIP_READ_MSG
    FCA_STATUS status;
    FIP_MESSAGE message;  // as the chip delivers it
};
struct FCA_MSG_PURGE {  // reply of DCMD_FIP_PURGE_MSG
    FCA_STATUS status;
    // Counts 16-bit words, not bytes; data has room for 64 of them, the value of kPurgeMaxWords.
    uint16_t word_count;
    uint8_t data[128];
};
struct FCA_BA_PARAM {  // request of DCMD_FIP_CHANGE_PARAM_BA
    uint8_t param[10];
};

// Board-level records.
struct KDA_DEVICE_INFO {  // reply of DCMD_KDA_GET_DEV_INFO
    // The four 16-bit identifiers fill 8 bytes, so the 64-bit fields after them fall on offsets 8
    // to 48, multiples of eight, even though the record is packed. Inserting a field here would
    // shift them all and change the interface.
    uint16_t vendor_id;
    uint16_t device_id;
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_id;
    uint64_t io_base;
    uint64_t io_size;
    uint64_t fullfip2_base;
    uint64_t fullfip2_size;
    uint64_t fieldual_base;
    uint64_t fieldual_size;
    // Ends the record at byte 60. Without packing, a compiler that aligns 64-bit integers to eight
    // would pad it to 64, and it would no longer match N.
    uint32_t irq_line;
};
struct KDA_INTERNAL_REGISTERS {  // reply of DCMD_KDA_LIST_INTERNAL_REGISTERS
    // The index is the PLX offset divided by four: the card-configuration register at 0x48 is
    // reg[18], and the last, 0x50, is reg[20].
    uint32_t reg[21];            // PLX offsets 0x00, 0x04, ..., 0x50
};
struct KDA_PLX_REGISTER {  // request of DCMD_KDA_PLX_WRITE_REGISTER
    uint32_t offset;
    uint32_t value;
};
typedef uint32_t KDA_EEPROM_STATE;  // reply of DCMD_KDA_CHECK_EEPROM
// Just two bytes at the start of a 193-byte area; the remainder is room for the reply.
struct KDA_EEPROM_RANGE {           // request of DCMD_KDA_READ_EEPROM
    uint8_t count;                  // words
    uint8_t address;                // first word
};
struct KDA_EEPROM_TRANSFER {  // request of DCMD_KDA_WRITE_EEPROM
    uint8_t count;
    uint8_t address;
    // The area has a fixed size whatever the count. Since count is in words, the bytes in use are
    // the first 2 * count, at most 192 for 96 words.
    uint8_t data[192];  // words high byte first
};
struct KDA_EEPROM_READ {  // reply of DCMD_KDA_READ_EEPROM
    // The unit differs from the request, which counts words: asking for 96 words can yield 192
    // here. That still fits in the byte.
    uint8_t count;        // bytes read
    uint8_t data[192];
};
struct KDA_EEPROM_WORD {  // one identity word as stored, high byte first
    uint8_t data[2];
};
// Four bytes rather than a uint32_t, so the stored order is carried through unchanged and whoever
// needs a number has to assemble it.
struct KDA_EEPROM_WORD_PAIR {  // two words as stored: product number, card-configuration word
    uint8_t data[4];
};
// Also the reply of DCMD_KDA_WRITE_EEPROM, where a full transfer of 96 words makes 192, within the
// range of a byte.
typedef uint8_t KDA_BYTES_WRITTEN;  // reply of the EEPROM set commands
struct KDA_IRQ_STATUS {             // reply of DCMD_KDA_IRQ_WAIT_FOR
    uint8_t event;
    uint8_t end_of_cycle;
};

#pragma pack(pop)

// Sizes and offsets are both checked because size alone misses two swapped fields. With the
// packing removed, records such as FCA_WORD_READ would grow a padding byte and fail here instead
// of shifting data between the two sides.
static_assert(sizeof(FCA_FIFO_PATTERN) == 8, "FCA_FIFO_PATTERN");
static_assert(sizeof(FCA_REGISTERS_ECHO) == 2 && offsetof(FCA_REGISTERS_ECHO, varstate) == 1, "FCA_REGISTERS_ECHO");
static_assert(sizeof(FCA_CIRCUIT_STATE) == 2 && offsetof(FCA_CIRCUIT_STATE, uflags) == 1, "FCA_CIRCUIT_STATE");
static_assert(sizeof(FCA_MEDIUM) == 21 && offsetof(FCA_MEDIUM, words) == 1, "FCA_MEDIUM");
// Ties the raw byte copy to the structured record from the included header, so that adding a word
// to one without the other is caught.
static_assert(sizeof(FCA_MEDIUM::words) == sizeof(FIP_MEDIUM), "FCA_MEDIUM carries one FIP_MEDIUM");
static_assert(sizeof(FCA_PHY_PAGE) == 130 && offsetof(FCA_PHY_PAGE, data) == 2, "FCA_PHY_PAGE");
static_assert(sizeof(FCA_PHY_READ) == 129 && offsetof(FCA_PHY_READ, data) == 1, "FCA_PHY_READ");
static_assert(sizeof(FCA_WORD_ACCESS) == 6 && offsetof(FCA_WORD_ACCESS, value) == 4, "FCA_WORD_ACCESS");
static_assert(sizeof(FCA_WORD_READ) == 3 && offsetof(FCA_WORD_READ, value) == 1, "FCA_WORD_READ");
static_assert(sizeof(FCA_DESC_WRITE) == 36 && offsetof(FCA_DESC_WRITE, words) == 4, "FCA_DESC_WRITE");
static_assert(sizeof(FCA_VAR_WRITE) == 128 && offsetof(FCA_VAR_WRITE, data) == 2, "FCA_VAR_WRITE");
static_assert(sizeof(FCA_VAR_READ) == 131 && offsetof(FCA_VAR_READ, size16) == 1 && offsetof(FCA_VAR_READ, raw) == 3,
              "FCA_VAR_READ");
static_assert(sizeof(FCA_VAR_TIME_READ) == 133 && offsetof(FCA_VAR_TIME_READ, size16) == 1 &&
                  offsetof(FCA_VAR_TIME_READ, raw) == 3,
              "FCA_VAR_TIME_READ");
static_assert(sizeof(FCA_PRESENT_LIST) == 71 && offsetof(FCA_PRESENT_LIST, list) == 1, "FCA_PRESENT_LIST");
static_assert(sizeof(FCA_APER_REQUEST) == 3 && offsetof(FCA_APER_REQUEST, ucom) == 2, "FCA_APER_REQUEST");
static_assert(sizeof(FCA_EVENT) == 5 && offsetof(FCA_EVENT, code) == 1 && offsetof(FCA_EVENT, parameter) == 3,
              "FCA_EVENT");
static_assert(sizeof(FCA_MSG_WRITE) == 268 && offsetof(FCA_MSG_WRITE, message) == 2, "FCA_MSG_WRITE");
static_assert(sizeof(FCA_MSG_READ) == 267 && offsetof(FCA_MSG_READ, message) == 1, "FCA_MSG_READ");
static_assert(sizeof(FCA_MSG_PURGE) == 131 && offsetof(FCA_MSG_PURGE, word_count) == 1 &&
                  offsetof(FCA_MSG_PURGE, data) == 3,
              "FCA_MSG_PURGE");
static_assert(sizeof(FCA_BA_PARAM) == 10, "FCA_BA_PARAM");
static_assert(sizeof(KDA_DEVICE_INFO) == 60, "KDA_DEVICE_INFO");
static_assert(offsetof(KDA_DEVICE_INFO, subsystem_id) == 6 && offsetof(KDA_DEVICE_INFO, io_base) == 8 &&
                  offsetof(KDA_DEVICE_INFO, fullfip2_base) == 24 && offsetof(KDA_DEVICE_INFO, fieldual_base) == 40 &&
                  offsetof(KDA_DEVICE_INFO, irq_line) == 56,
              "KDA_DEVICE_INFO layout");
static_assert(sizeof(KDA_INTERNAL_REGISTERS) == 84, "KDA_INTERNAL_REGISTERS");
static_assert(sizeof(KDA_PLX_REGISTER) == 8 && offsetof(KDA_PLX_REGISTER, value) == 4, "KDA_PLX_REGISTER");
static_assert(sizeof(KDA_EEPROM_STATE) == 4, "KDA_EEPROM_STATE");
static_assert(sizeof(KDA_EEPROM_RANGE) == 2 && offsetof(KDA_EEPROM_RANGE, address) == 1, "KDA_EEPROM_RANGE");
static_assert(sizeof(KDA_EEPROM_TRANSFER) == 194 && offsetof(KDA_EEPROM_TRANSFER, address) == 1 &&
                  offsetof(KDA_EEPROM_TRANSFER, data) == 2,
              "KDA_EEPROM_TRANSFER");
// Keeps the word limit and the array in step: raising kEepromMaxWords without enlarging data fails
// to compile. The check on KDA_EEPROM_READ then extends this to the read direction.
static_assert(sizeof(KDA_EEPROM_TRANSFER::data) == 2u * fip_proto::kEepromMaxWords, "a transfer holds 96 words");
static_assert(sizeof(KDA_EEPROM_READ) == 193 && offsetof(KDA_EEPROM_READ, data) == 1, "KDA_EEPROM_READ");
static_assert(sizeof(KDA_EEPROM_READ::data) == sizeof(KDA_EEPROM_TRANSFER::data), "read and write hold as many words");
static_assert(sizeof(KDA_EEPROM_WORD) == 2 && sizeof(KDA_EEPROM_WORD_PAIR) == 4, "EEPROM words");
static_assert(sizeof(KDA_IRQ_STATUS) == 2 && offsetof(KDA_IRQ_STATUS, end_of_cycle) == 1, "KDA_IRQ_STATUS");

namespace fip_proto {

// Words of a message that one purge returns at most.
constexpr uint16_t kPurgeMaxWords = sizeof(FCA_MSG_PURGE::data) / sizeof(uint16_t);

// The payload type of a command without data in that direction.
struct NoData {};

// Request and reply record of each command.
template <uint32_t Dcmd> struct Payload;
// Supplies the two member types to the specialisations below by inheritance. Payload itself is
// declared but not defined, so using a command that has no specialisation is a compile error and
// not a silent default.
template <typename Req, typename Rep> struct PayloadOf {
    using Request = Req;
    using Reply = Rep;
};

// clang-format off
template <> struct Payload<DCMD_KDA_GET_DEV_INFO> : PayloadOf<NoData, KDA_DEVICE_INFO> {};
template <> struct Payload<DCMD_KDA_LIST_INTERNAL_REGISTERS> : PayloadOf<NoData, KDA_INTERNAL_REGISTERS> {};
template <> struct Payload<DCMD_KDA_RELOAD_INTERNAL_REGISTERS> : PayloadOf<NoData, NoData> {};
template <> struct Payload<DCMD_KDA_PLX_WRITE_REGISTER> : PayloadOf<KDA_PLX_REGISTER, NoData> {};
// Both types are uint32_t, so the compiler cannot tell an offset from a value; the request goes in
// and the reply replaces it in the same four bytes.
template <> struct Payload<DCMD_KDA_PLX_READ_REGISTER> : PayloadOf<uint32_t, uint32_t> {};  // offset; value
template <> struct Payload<DCMD_KDA_CHECK_EEPROM> : PayloadOf<NoData, KDA_EEPROM_STATE> {};
template <> struct Payload<DCMD_KDA_READ_EEPROM> : PayloadOf<KDA_EEPROM_RANGE, KDA_EEPROM_READ> {};
template <> struct Payload<DCMD_KDA_WRITE_EEPROM> : PayloadOf<KDA_EEPROM_TRANSFER, KDA_BYTES_WRITTEN> {};
template <> struct Payload<DCMD_KDA_GET_RGB_LED> : PayloadOf<NoData, uint8_t> {};  // LED flags
template <> struct Payload<DCMD_KDA_SET_RGB_LED> : PayloadOf<uint8_t, NoData> {};
template <> struct Payload<DCMD_KDA_GET_PRODUCT_NUMBER> : PayloadOf<NoData, KDA_EEPROM_WORD_PAIR> {};
// The request uses the same stored form that the get command returns, so a pair that was read can
// be sent back without swapping bytes.
template <> struct Payload<DCMD_KDA_SET_PRODUCT_NUMBER> : PayloadOf<KDA_EEPROM_WORD_PAIR, KDA_BYTES_WRITTEN> {};
template <> struct Payload<DCMD_KDA_GET_DEVICE_ID> : PayloadOf<NoData, KDA_EEPROM_WORD> {};
template <> struct Payload<DCMD_KDA_SET_DEVICE_ID> : PayloadOf<KDA_EEPROM_WORD, KDA_BYTES_WRITTEN> {};
template <> struct Payload<DCMD_KDA_GET_CARD_CONF> : PayloadOf<NoData, KDA_EEPROM_WORD_PAIR> {};
template <> struct Payload<DCMD_KDA_SET_CARD_CONF> : PayloadOf<KDA_EEPROM_WORD_PAIR, KDA_BYTES_WRITTEN> {};
template <> struct Payload<DCMD_KDA_GET_SUBSYSTEM_VENDOR_ID> : PayloadOf<NoData, KDA_EEPROM_WORD> {};
template <> struct Payload<DCMD_KDA_SET_SUBSYSTEM_VENDOR_ID> : PayloadOf<KDA_EEPROM_WORD, KDA_BYTES_WRITTEN> {};
template <> struct Payload<DCMD_KDA_GET_SUBSYSTEM_ID> : PayloadOf<NoData, KDA_EEPROM_WORD> {};
template <> struct Payload<DCMD_KDA_SET_SUBSYSTEM_ID> : PayloadOf<KDA_EEPROM_WORD, KDA_BYTES_WRITTEN> {};
template <> struct Payload<DCMD_KDA_GET_REVISION_ID> : PayloadOf<NoData, KDA_EEPROM_WORD> {};
template <> struct Payload<DCMD_KDA_SET_REVISION_ID> : PayloadOf<KDA_EEPROM_WORD, KDA_BYTES_WRITTEN> {};
template <> struct Payload<DCMD_KDA_FULLFIP_RESET> : PayloadOf<NoData, NoData> {};
template <> struct Payload<DCMD_KDA_FIELDUAL_VALID_MEDIUM> : PayloadOf<uint16_t, uint8_t> {};  // command word; status
template <> struct Payload<DCMD_KDA_FIELDUAL_GET_MEDIUM> : PayloadOf<NoData, uint8_t> {};
template <> struct Payload<DCMD_KDA_IRQ_WAIT_FOR> : PayloadOf<NoData, KDA_IRQ_STATUS> {};
template <> struct Payload<DCMD_KDA_IRQ_REARM> : PayloadOf<NoData, NoData> {};
template <> struct Payload<DCMD_KDA_IRQ_RESUME> : PayloadOf<NoData, NoData> {};
template <> struct Payload<DCMD_KDA_RESET_STATS> : PayloadOf<NoData, NoData> {};
// FIP_STATISTICS comes from the included header and must be trivially copyable and exactly 136
// bytes, or the check of this command's records fails.
template <> struct Payload<DCMD_KDA_GET_STATS> : PayloadOf<NoData, FIP_STATISTICS> {};
template <> struct Payload<DCMD_FIP_START_CIRCUIT> : PayloadOf<uint16_t, FCA_STATUS> {};  // key
// FCA_STATUS is an alias of uint8_t, so status_of would accept this reply too. It is not a status,
// and bit 7 must not be read as an error here.
template <> struct Payload<DCMD_FIP_TEST_W_FIFO> : PayloadOf<FCA_FIFO_PATTERN, uint8_t> {};  // USTATE
template <> struct Payload<DCMD_FIP_TEST_R_FIFO> : PayloadOf<NoData, uint16_t> {};  // test word
template <> struct Payload<DCMD_FIP_TEST_IRQ> : PayloadOf<NoData, uint8_t> {};  // USTATE
template <> struct Payload<DCMD_FIP_TEST_REGISTERS> : PayloadOf<uint16_t, FCA_REGISTERS_ECHO> {};  // key
template <> struct Payload<DCMD_FIP_TEST_TIMERS> : PayloadOf<uint16_t, uint16_t> {};  // time; test word
template <> struct Payload<DCMD_FIP_VALID_CIRCUIT> : PayloadOf<NoData, FCA_CIRCUIT_STATE> {};
template <> struct Payload<DCMD_FIP_GET_MEDIUM> : PayloadOf<NoData, FCA_MEDIUM> {};
template <> struct Payload<DCMD_FIP_VALID_MEDIUM> : PayloadOf<uint16_t, FCA_STATUS> {};  // command word
template <> struct Payload<DCMD_FIP_NOISE_MANAGEMENT> : PayloadOf<uint16_t, FCA_STATUS> {};  // 1 on, 0 off
template <> struct Payload<DCMD_FIP_WRITE_PHY> : PayloadOf<FCA_PHY_PAGE, FCA_STATUS> {};
// The request type is larger than the reply, 130 against 129 bytes, and it is the one that sets n.
template <> struct Payload<DCMD_FIP_READ_PHY> : PayloadOf<FCA_PHY_PAGE, FCA_PHY_READ> {};
template <> struct Payload<DCMD_FIP_WRITE_WORD> : PayloadOf<FCA_WORD_ACCESS, FCA_STATUS> {};
template <> struct Payload<DCMD_FIP_READ_WORD> : PayloadOf<uint32_t, FCA_WORD_READ> {};  // word address
template <> struct Payload<DCMD_FIP_WRITE_DESC> : PayloadOf<FCA_DESC_WRITE, FCA_STATUS> {};
template <> struct Payload<DCMD_FIP_WRITE_VAR> : PayloadOf<FCA_VAR_WRITE, FCA_STATUS> {};
// Two bytes of request against 131 of reply. The entry is still accepted, because a request need
// only fit the area while the reply must match N.
template <> struct Payload<DCMD_FIP_READ_VAR> : PayloadOf<uint16_t, FCA_VAR_READ> {};  // access key
template <> struct Payload<DCMD_FIP_READ_VAR_SVF> : PayloadOf<uint16_t, FCA_VAR_READ> {};
template <> struct Payload<DCMD_FIP_READ_VAR_TIME> : PayloadOf<uint16_t, FCA_VAR_TIME_READ> {};
template <> struct Payload<DCMD_FIP_READ_LSTPRESENT> : PayloadOf<NoData, FCA_PRESENT_LIST> {};
template <> struct Payload<DCMD_FIP_SEND_APER> : PayloadOf<FCA_APER_REQUEST, FCA_STATUS> {};
template <> struct Payload<DCMD_FIP_PURGE_APER> : PayloadOf<uint8_t, FCA_STATUS> {};  // list selector
template <> struct Payload<DCMD_FIP_READ_EVT> : PayloadOf<NoData, FCA_EVENT> {};
template <> struct Payload<DCMD_FIP_ACQ_EOC> : PayloadOf<uint16_t, FCA_STATUS> {};  // mode
template <> struct Payload<DCMD_FIP_WRITE_MSG> : PayloadOf<FCA_MSG_WRITE, FCA_STATUS> {};
template <> struct Payload<DCMD_FIP_READ_MSG> : PayloadOf<NoData, FCA_MSG_READ> {};
// One word selects the channel, and the reply carries at most 64 words of a message that can be
// longer than that.
template <> struct Payload<DCMD_FIP_PURGE_MSG> : PayloadOf<uint16_t, FCA_MSG_PURGE> {};  // channel
template <> struct Payload<DCMD_FIP_START_BA> : PayloadOf<uint16_t, FCA_STATUS> {};  // program address
template <> struct Payload<DCMD_FIP_STOP_BA> : PayloadOf<NoData, FCA_STATUS> {};
template <> struct Payload<DCMD_FIP_CONTINUE_BA> : PayloadOf<uint16_t, FCA_STATUS> {};
template <> struct Payload<DCMD_FIP_CHANGE_MACROCYCLE> : PayloadOf<uint16_t, FCA_STATUS> {};  // program address
template <> struct Payload<DCMD_FIP_SYNCHRO_BA> : PayloadOf<NoData, FCA_STATUS> {};
template <> struct Payload<DCMD_FIP_CHANGE_PARAM_BA> : PayloadOf<FCA_BA_PARAM, FCA_STATUS> {};
// clang-format on

template <uint32_t Dcmd> using Request = typename Payload<Dcmd>::Request;
template <uint32_t Dcmd> using Reply = typename Payload<Dcmd>::Reply;

// An empty struct has sizeof 1 in C++, so NoData is mapped to 0 explicitly. Without this a command
// with no data would count as having one byte and fail payload_matches.
template <typename T> constexpr std::size_t payload_size()
{
    return std::is_same_v<T, NoData> ? 0 : sizeof(T);
}

// A command's records agree with its entry: the request fits the data area
// and is there exactly when the direction sends data; the reply is N bytes.
template <uint32_t Dcmd> constexpr bool payload_matches()
{
    // Evaluated at compile time so that the result can feed the static_assert and the table access
    // that follow.
    constexpr int i = index_of_code(Dcmd);
    static_assert(i != kNoCommand, "a command of the table");
    constexpr Command c = kCommands[i];
    using Req = Request<Dcmd>;
    using Rep = Reply<Dcmd>;
    // The records are moved with memcpy, which is defined for trivially copyable types. A member
    // with its own copy constructor would be rejected here.
    static_assert(std::is_trivially_copyable_v<Req> && std::is_trivially_copyable_v<Rep>, "plain records");
    // For DCMD_KDA_READ_EEPROM the request is 2 bytes within 193, present as the to bit requires,
    // and the reply is 193 = N. A request is allowed to be short; a reply is not, since N is the
    // number of bytes the two sides agree on.
    return payload_size<Req>() <= c.n && (payload_size<Req>() != 0) == dir_has_to(c.dir) &&
        payload_size<Rep>() == c.reply;
}

// The index pack 0 to 62 becomes one payload_matches instantiation per table entry, joined by a
// fold over &&. Each code has to be a template argument, which an ordinary loop variable could not
// be.
template <std::size_t... I> constexpr bool payloads_match(std::index_sequence<I...>)
{
    return (payload_matches<kCommands[I].code>() && ...);
}
// A new table entry without a Payload specialisation stops the build here, as does one whose
// record sizes disagree with the row.
static_assert(payloads_match(std::make_index_sequence<kCommandCount>{}), "every command has its records");

// The request or reply record of a command, read from or written to its data
// area; the area need not be aligned.
template <uint32_t Dcmd> Request<Dcmd> read_request(const uint8_t* area)
{
    // Returned as a separate copy, so the request stays intact when write_reply later overwrites
    // the same area.
    Request<Dcmd> request;
    std::memcpy(&request, area, sizeof request);
    return request;
}
template <uint32_t Dcmd> void write_request(uint8_t* area, const Request<Dcmd>& request)
{
    // Copies just the record, not the full n bytes: for DCMD_FIP_READ_VAR that is 2 bytes of 132,
    // and what follows them keeps its earlier contents.
    std::memcpy(area, &request, sizeof request);
}
template <uint32_t Dcmd> Reply<Dcmd> read_reply(const uint8_t* area)
{
    Reply<Dcmd> reply;
    // An empty NoData still has sizeof 1, so without this branch a command with no reply would
    // read one byte from an area that may be empty.
    if constexpr (!std::is_same_v<Reply<Dcmd>, NoData>)
        std::memcpy(&reply, area, sizeof reply);
    return reply;
}
template <uint32_t Dcmd> void write_reply(uint8_t* area, const Reply<Dcmd>& reply)
{
    // Bytes past the record keep what the request left there. After DCMD_FIP_WRITE_WORD byte 0 is
    // the status and bytes 1 to 5 are still the old request, so a reader must stop at N.
    std::memcpy(area, &reply, sizeof reply);
}

// The status byte of a FIPCODE reply.
constexpr uint8_t status_of(FCA_STATUS status)
{
    // Lets code written for any command with a status call status_of alike, whether the reply is
    // the bare byte or a record. For a plain byte, overload resolution prefers this non-template
    // version.
    return status;
}
template <typename Rec> constexpr uint8_t status_of(const Rec& reply)
{
    // A record without a member named status does not compile, which keeps the self-test echo out,
    // and one with the status elsewhere than at byte 0 is refused.
    static_assert(offsetof(Rec, status) == kFcaStatusOffset, "FCA_STATUS leads the reply");
    return reply.status;
}

// A 16-bit field stored high byte first.
inline uint16_t be16(const void* field)
{
    // Going byte by byte makes the result independent of the host's byte order and allows odd
    // addresses, such as code at offset 1 of FCA_EVENT. The caller must supply two readable bytes.
    const auto* b = static_cast<const uint8_t*>(field);
    // Bytes 0x12, 0x34 give 0x1234. The shift is done in int after promotion, so the high byte is
    // not lost before the cast back to 16 bits.
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace fip_proto

#endif
