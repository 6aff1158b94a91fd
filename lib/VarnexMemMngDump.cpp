// Record store: the debug dumps of the handle's records on standard output.

#include "FipCodeInstallDetail.h"
#include "VarnexMemMng.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Prints the records attached to a session handle as an indented text tree for debugging. The
// extern "C" entry points draw a banner, fetch one record and pass its parts to the helpers above
// them; the session entry point runs the other three in turn. A null record or table becomes an
// "unallocated" line and the dump goes on with the next part. Layout follows from a depth, four
// columns per step, and a name width per group. Table extents come from the fipimage constants or
// from counts and sizes stored in the record, and the helpers change nothing they print.
constexpr int kTopWidth = 27;
// From this width on, the value is one more than the longest name in its group: subscriber_number
// has 17 characters, so 18. The padding never cuts a name, so a longer one pushes its own colon
// out of the column; raise the width when adding such a name.
constexpr int kStationWidth = 18;
constexpr int kArbiterWidth = 25;
constexpr int kUserVarWidth = 19;
constexpr int kUserMsgWidth = 23;
constexpr int kUserTagWidth = 14;
constexpr int kNetworkWidth = 25;
constexpr int kDescriptorWidth = 19;
constexpr int kFifoWidth = 16;

using fipimage::kBaFifoBlocks;
using fipimage::kBaFifos;
using fipimage::kDescriptorWords;
using fipimage::kEmissionBlockWords;
using fipimage::kEmissionBuffers;
using fipimage::kEmissionFifos;
using fipimage::kFifoWords;
using fipimage::kNetworkConfWords;
using fipimage::kReceptionBlockWords;
using fipimage::kReceptionBuffers;
using fipimage::kSegmentTableWords;
using fipimage::kTestpPairs;

// The title must fit in kInner characters. A longer one makes the paddings negative, and printf
// takes a negative width as left-justify with the positive size, so spaces would be added instead
// of dropped.
void print_banner(const char* title)
{
    constexpr int kInner = 75;  // between "/*" and "*/"
    const int len = static_cast<int>(std::strlen(title));
    // An odd remainder goes to the right: "VARNEX_SESSION" has 14 characters and leaves 61, so 30
    // spaces go left and 31 right.
    const int left = (kInner - len) / 2;
    const int right = kInner - len - left;
    std::printf("/*****************************************************************************/\n");
    std::printf("/*%*s%s%*s*/\n", left, "", title, right, "");
    std::printf("/*****************************************************************************/\n");
}

// Stands in for the children of a null record, so callers pass the depth the children would have
// had, one more than the heading's.
void print_unallocated(int depth)
{
    std::printf("%*s- unallocated \n", 4 * depth, "");
}

// One line "<indent>- <name padded>: <value> ".
__attribute__((format(printf, 4, 5))) void print_field(int depth, int width, const char* name, const char* format, ...)
{
    // Each star takes an int argument before its string: the indent pads an empty string, the
    // width left-justifies the name. At depth 2 and width 18 the dash is in column 9 and the colon
    // follows 18 name columns.
    std::printf("%*s- %-*s: ", 4 * depth, "", width, name);
    va_list args;
    va_start(args, format);
    // The value goes through vprintf because its arguments are already in a va_list. The format
    // attribute on the declaration lets the compiler check them against the format at each call,
    // which it could not do otherwise.
    std::vprintf(format, args);
    va_end(args);
    std::printf(" \n");
}

// Same columns as print_field but no value, for a name whose content follows on deeper lines.
void print_heading(int depth, int width, const char* name)
{
    std::printf("%*s- %-*s: \n", 4 * depth, "", width, name);
}

// Numbers start at 0 and are the position in the table, so a printed number can be used directly
// as an index.
void print_number(int depth, size_t number)
{
    std::printf("%*s- number %zu \n", 4 * depth, "", number);
}

// Words of a table, each block numbered and its words named.
void print_blocks(int depth, const uint16_t* table, size_t blocks, const char* const* names, size_t block_words,
                  int width)
{
    // The caller vouches for the extents: table must hold blocks * block_words words and names at
    // least block_words entries, since neither is checked here. Zero blocks print nothing.
    for (size_t b = 0; b < blocks; ++b) {
        print_number(depth, b);
        for (size_t w = 0; w < block_words; ++w) {
            // Blocks lie back to back without gaps. With 4-word blocks, word 3 of block 2 is
            // table[2 * 4 + 3], that is table[11].
            print_field(depth + 1, width, names[w], "0x%04x", table[b * block_words + w]);
        }
    }
}

void print_station(const FIP_STATION* st)
{
    print_heading(1, kTopWidth, "this_station");
    if (!st) {
        print_unallocated(2);
        return;
    }
    // The cast shows the byte as signed, so 0xFF prints as -1 instead of 255.
    print_field(2, kStationWidth, "subscriber_number", "%d", static_cast<int8_t>(st->subscriber_number));
    // The precision caps the read at 255 characters, so a name that fills its field without a
    // terminating zero does not run on beyond that.
    print_field(2, kStationWidth, "subscriber_name", "%.255s", st->subscriber_name);
}

// A null list prints as unallocated whatever the count says; a list with count 0 leaves just the
// heading. The count must not exceed the entries the list really has.
void print_instructions(const char* name, uint16_t count, const FIP_BA_INSTRUCTION* list)
{
    print_heading(2, kArbiterWidth, name);
    if (!list) {
        print_unallocated(3);
        return;
    }
    for (uint16_t i = 0; i < count; ++i) {
        // The literal indent of 12 columns equals depth 3. At most 20 characters of an instruction
        // are read, so a shorter one needs its terminating zero.
        std::printf("            - %.20s \n", list[i]);
    }
}

// Both instruction counts are printed ahead of their lists, so a count that is not zero above an
// unallocated list stays visible in the dump.
void print_arbiter(const FIP_ARBITER* a)
{
    print_heading(1, kTopWidth, "arbiter");
    if (!a) {
        print_unallocated(2);
        return;
    }
    print_field(2, kArbiterWidth, "ba_max_subscriber_number", "%d", a->ba_max_subscriber_number);
    print_field(2, kArbiterWidth, "ba_priority", "%d", a->ba_priority);
    print_field(2, kArbiterWidth, "ba_max_priority", "%d", a->ba_max_priority);
    print_field(2, kArbiterWidth, "ba_optimization", "%d", a->ba_optimization);
    print_field(2, kArbiterWidth, "nb_ba_1_instructions", "%d", a->nb_ba_1_instructions);
    print_instructions("ba_1_instructions", a->nb_ba_1_instructions, a->ba_1_instructions);
    print_field(2, kArbiterWidth, "nb_ba_2_instructions", "%d", a->nb_ba_2_instructions);
    print_instructions("ba_2_instructions", a->nb_ba_2_instructions, a->ba_2_instructions);
}

// Passed to print_array as its printer. Depth 3 puts the fields one step below the "number" line
// that print_array writes at depth 2; the message and tag printers keep the same depth.
void print_user_var(const FIP_USERVAR& v)
{
    print_field(3, kUserVarWidth, "name", "%.255s", v.name);
    print_field(3, kUserVarWidth, "identifier", "0x%04x", v.identifier);
    print_field(3, kUserVarWidth, "pdu", "0x%04x", v.pdu);
    print_field(3, kUserVarWidth, "length", "%d", v.length);
    print_field(3, kUserVarWidth, "type", "%d", v.type);
    print_field(3, kUserVarWidth, "refreshment_type", "%d", v.refreshment_type);
    print_field(3, kUserVarWidth, "refreshment_period", "0x%04x", v.refreshment_period);
    print_field(3, kUserVarWidth, "promptitude_type", "%d", v.promptitude_type);
    print_field(3, kUserVarWidth, "promptitude_period", "0x%04x", v.promptitude_period);
    // Shown as signed 16 bits, so a stored 0xFFFF reads as -1 and not as 65535.
    print_field(3, kUserVarWidth, "msg_channel", "%d", static_cast<int16_t>(v.msg_channel));
    print_field(3, kUserVarWidth, "messages_service", "0x%02x", v.messages_service);
}

// Identifiers and segments are printed in hexadecimal, padded to 4 and 2 digits for word and byte
// values; the other numbers are decimal.
void print_user_msg(const FIP_USERMSG& m)
{
    print_field(3, kUserMsgWidth, "name", "%.255s", m.name);
    print_field(3, kUserMsgWidth, "type", "%d", m.type);
    print_field(3, kUserMsgWidth, "channel", "%d", m.channel);
    print_field(3, kUserMsgWidth, "acknowledgment", "%d", m.acknowledgment);
    print_field(3, kUserMsgWidth, "destination_identifier", "0x%04x", m.destination_identifier);
    print_field(3, kUserMsgWidth, "destination_segment", "0x%02x", m.destination_segment);
    print_field(3, kUserMsgWidth, "source_identifier", "0x%04x", m.source_identifier);
    print_field(3, kUserMsgWidth, "source_segment", "0x%02x", m.source_segment);
}

// The three texts are each capped at 255 characters, as in the other record printers.
void print_user_tag(const FIP_USERTAG& t)
{
    print_field(3, kUserTagWidth, "tag_name", "%.255s", t.tag_name);
    print_field(3, kUserTagWidth, "tag_id", "%d", t.tag_id);
    print_field(3, kUserTagWidth, "type_name", "%.255s", t.type_name);
    print_field(3, kUserTagWidth, "type_id", "%d", t.type_id);
    print_field(3, kUserTagWidth, "access_rights", "%d", t.access_rights);
    print_field(3, kUserTagWidth, "description", "%.255s", t.description);
    print_field(3, kUserTagWidth, "identifier", "0x%04x", t.identifier);
    print_field(3, kUserTagWidth, "start_bit", "%d", t.start_bit);
    print_field(3, kUserTagWidth, "stop_bit", "%d", t.stop_bit);
    print_field(3, kUserTagWidth, "endianness", "%d", t.endianness);
}

// Shared walk over the variables, messages and tags of the user configuration; print is called
// once per record with a reference to it. A null array is reported as unallocated even if count is
// not 0, and a count of 0 on an existing array prints the heading alone.
template <typename Rec, typename Print>
void print_array(const char* name, const Rec* records, uint16_t count, Print print)
{
    print_heading(1, kTopWidth, name);
    if (!records) {
        print_unallocated(2);
        return;
    }
    for (uint16_t i = 0; i < count; ++i) {
        print_number(2, i);
        print(records[i]);
    }
}

// Pairs a word's position in the network configuration block with the label printed for it, so the
// labels need not cover the block without gaps.
struct NamedWord {
    size_t index;
    const char* name;
};

// The order here is the order of the printed lines. A word of the block without an entry is left
// out of the dump, so a new word has to be added here to show up.
constexpr NamedWord kNetworkConfNames[] = {
    {fipimage::FIP_Base_0, "FIP_Base_0"},
    {fipimage::FIP_Base_1, "FIP_Base_1"},
    {fipimage::FIP_First_Var_Time, "FIP_First_Var_Time"},
    {fipimage::FIP_Last_Var_Time, "FIP_Last_Var_Time"},
    {fipimage::FIP_Timer_Cnt, "FIP_Timer_Cnt"},
    {fipimage::FIP_Page_Lib_User, "FIP_Page_Lib_User"},
    {fipimage::FIP_Page_Lib_Rec, "FIP_Page_Lib_Rec"},
    {fipimage::FIP_Page_Lib_Emi, "FIP_Page_Lib_Emi"},
    {fipimage::FIP_TSlot_Value, "FIP_TSlot_Value"},
    {fipimage::FIP_Extend_Par, "FIP_Extend_Par"},
    {fipimage::FIP_Type_Station, "FIP_Type_Station"},
    {fipimage::FIP_EOC_Signal, "FIP_EOC_Signal"},
    {fipimage::FIP_Mode_Fonct, "FIP_Mode_Fonct"},
    {fipimage::FIP_Redundancy, "FIP_Redundancy"},
    {fipimage::FIP_Net_Cnt, "FIP_Net_Cnt"},
    {fipimage::MSG_Adr_FIFO_Rec, "MSG_Adr_FIFO_Rec"},
    {fipimage::MSG_Buffer_PF, "MSG_Buffer_PF"},
    {fipimage::MSG_Buffer_Pf, "MSG_Buffer_Pf"},
    {fipimage::MSG_Repeat, "MSG_Repeat"},
    {fipimage::MSG_Adr_FIFO_Emi_0, "MSG_Adr_FIFO_Emi_0"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 1, "MSG_Adr_FIFO_Emi_1"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 2, "MSG_Adr_FIFO_Emi_2"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 3, "MSG_Adr_FIFO_Emi_3"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 4, "MSG_Adr_FIFO_Emi_4"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 5, "MSG_Adr_FIFO_Emi_5"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 6, "MSG_Adr_FIFO_Emi_6"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 7, "MSG_Adr_FIFO_Emi_7"},
    {fipimage::MSG_Adr_FIFO_Emi_0 + 8, "MSG_Adr_FIFO_Emi_8"},
    {fipimage::BA_Base_B, "BA_Base_B"},
    {fipimage::BA_Adr_FIFO_AMTRQ, "BA_Adr_FIFO_AMTRQ"},
    {fipimage::BA_Adr_FIFO_UATRQ, "BA_Adr_FIFO_UATRQ"},
    {fipimage::BA_Adr_FIFO_NATRQ, "BA_Adr_FIFO_NATRQ"},
    {fipimage::BA_Subscriber_Number, "BA_Subscriber_Number"},
    {fipimage::BA_Max_Subscriber_Number, "BA_Max_Subscriber_Number"},
    {fipimage::BA_Priority, "BA_Priority"},
    {fipimage::BA_Start_Time, "BA_Start_Time"},
    {fipimage::BA_Election_Time, "BA_Election_Time"},
    {fipimage::BA_MAC_Time, "BA_MAC_Time"},
    {fipimage::BA_ADR, "BA_ADR"},
    {fipimage::BA_ADR_MAX, "BA_ADR_MAX"},
};

// Tests the last entry alone, so it speaks for the whole table as long as that entry has the
// highest index. Keep the entries in ascending order when adding one.
static_assert(kNetworkConfNames[sizeof(kNetworkConfNames) / sizeof(kNetworkConfNames[0]) - 1].index < kNetworkConfWords,
              "named words lie inside the block");

// Names go by position, and a Word_n label carries its own index, which helps to check the order:
// Word_7 is entry 7. Surplus names do not compile, but missing ones would leave null pointers for
// print_field.
constexpr const char* kFrameDescriptorNames[kDescriptorWords] = {
    "Identifier",        "Type_Descriptor", "Var_Desc_Ptr", "Word_3",    "Word_4",  "Word_5",
    "Production_Period", "Word_7",          "Msg_Channel",  "Word_9",    "Word_10", "Word_11",
    "Word_12",           "Word_13",         "Word_14",      "User_Field"};

// The same block length as a frame descriptor but another layout: Identifier is word 0 there and
// word 15 here, so the two name tables cannot be swapped.
constexpr const char* kVariableDescriptorNames[kDescriptorWords] = {
    "Type_Descriptor", "Access_Key", "Word_2",     "Value_Ptr",       "Value_User",         "Var_Type",
    "Value_9002",      "Var_Status", "Config_Evt", "Pdu_Type_Length", "Consumption_Period", "Consumption_Delay",
    "Word_12",         "Word_13",    "Word_14",    "Identifier"};

// Reception and emission blocks differ by Desc_FIFO, which comes before Address_Next in the
// emission block and so moves that last word by one.
constexpr const char* kReceptionBlockNames[kReceptionBlockWords] = {"Indicator_FIFO", "Address_Data_PF",
                                                                    "Address_Data_Pf", "Address_Next"};

constexpr const char* kEmissionBlockNames[kEmissionBlockWords] = {"Indicator_FIFO", "Address_Data_PF",
                                                                  "Address_Data_Pf", "Desc_FIFO", "Address_Next"};

// Two-word layouts; the literal 2 passed to print_blocks for these tables has to match the array
// sizes here.
constexpr const char* kTestpPairNames[2] = {"Identifier", "Reserved_Word"};
constexpr const char* kBaFifoBlockNames[2] = {"Reserved_Word", "Address_Next"};

// Gives the smaller of the wanted count and the number of whole descriptors that table_words can
// hold, so a count larger than the table does not lead print_blocks past its end.
size_t descriptors_to_print(long wanted, uint32_t table_words)
{
    // Must come before the casts below, where a negative count would turn into a huge size_t.
    if (wanted <= 0) {
        return 0;
    }
    // The division rounds down, so a partial descriptor at the end is not read. If a descriptor
    // had 16 words, a table of 40 words would have room for 2, and a wanted count of 5 would give
    // 2.
    const size_t room = table_words / kDescriptorWords;
    return static_cast<size_t>(wanted) < room ? static_cast<size_t>(wanted) : room;
}

void print_network_conf(const uint16_t* words)
{
    print_heading(1, kTopWidth, "network_conf");
    if (!words) {
        print_unallocated(2);
        return;
    }
    // Looks words up by index instead of walking the block, so the lines follow the name table and
    // not the memory order.
    for (const NamedWord& w : kNetworkConfNames) {
        print_field(2, kNetworkWidth, w.name, "0x%04x", words[w.index]);
    }
}

void print_frame_descriptors(const FIPCODE_CONF& f)
{
    std::printf("    - frame_descritor_table      : \n");
    if (!f.frame_descritor_table) {
        print_unallocated(2);
        return;
    }
    // The highest number is itself a valid position, hence the plus one: a max_id_number of 9 asks
    // for descriptors 0 to 9, ten in all, before fdt_size limits it. The addition is done in long.
    const size_t count = descriptors_to_print(long{f.max_id_number} + 1, f.fdt_size);
    print_blocks(2, f.frame_descritor_table, count, kFrameDescriptorNames, kDescriptorWords, kDescriptorWidth);
}

void print_variable_descriptors(const FIPCODE_CONF& f)
{
    print_heading(1, kTopWidth, "variable_descriptor_table");
    if (!f.variable_descriptor_table) {
        print_unallocated(2);
        return;
    }
    // var_number is used as a count, not as a highest index, so nothing is added here.
    const size_t count = descriptors_to_print(f.var_number, f.vdt_size);
    print_blocks(2, f.variable_descriptor_table, count, kVariableDescriptorNames, kDescriptorWords, kDescriptorWidth);
}

void print_segment_table(const uint16_t* table)
{
    print_heading(1, kTopWidth, "messaging_segment_table");
    if (!table) {
        print_unallocated(2);
        return;
    }
    // No size comes with the table: it must hold kSegmentTableWords words, and all of them are
    // printed, zeros included.
    for (size_t i = 0; i < kSegmentTableWords; ++i) {
        std::printf("        - number %zu : %d \n", i, table[i]);
    }
}

void print_reception_fifo(const uint16_t* fifo)
{
    print_heading(1, kTopWidth, "messaging_fifo_reception");
    if (!fifo) {
        print_unallocated(2);
        return;
    }
    // One FIFO, so its blocks sit at depth 2; the emission and arbiter FIFOs have a "fifo" line in
    // between and use depth 3.
    print_blocks(2, fifo, kReceptionBuffers, kReceptionBlockNames, kReceptionBlockWords, kFifoWidth);
}

void print_emission_fifos(const FIPCODE_CONF& f)
{
    print_heading(1, kTopWidth, "messaging_fifo_emission");
    if (!f.messaging_fifo_emission) {
        print_unallocated(2);
        return;
    }
    for (size_t c = 0; c < kEmissionFifos; ++c) {
        // A FIFO that is not required is skipped but keeps its place in the table: with 0 and 2
        // required, the second one printed is still called "fifo 2" and starts at 2 * kFifoWords.
        if (!f.fifo_emission_required[c]) {
            continue;
        }
        std::printf("        - fifo %zu \n", c);
        // The distance between FIFOs is kFifoWords, whatever number of words the printed blocks
        // take up, so the start must not be worked out from the block size.
        print_blocks(3, f.messaging_fifo_emission + c * kFifoWords, kEmissionBuffers, kEmissionBlockNames,
                     kEmissionBlockWords, kFifoWidth);
    }
}

void print_testp_antidup(const uint16_t* table)
{
    print_heading(1, kTopWidth, "ba_testp_antidup");
    if (!table) {
        print_unallocated(2);
        return;
    }
    // Pair n occupies words 2n and 2n + 1, so pair 3 is read from words 6 and 7.
    print_blocks(2, table, kTestpPairs, kTestpPairNames, 2, kFifoWidth);
}

void print_ba_fifos(const uint16_t* fifos)
{
    print_heading(1, kTopWidth, "fifo_ba");
    if (!fifos) {
        print_unallocated(2);
        return;
    }
    // Unlike the emission FIFOs these have no required flags, so all kBaFifos of them are printed,
    // again kFifoWords apart.
    for (size_t n = 0; n < kBaFifos; ++n) {
        std::printf("        - fifo %zu \n", n);
        print_blocks(3, fifos + n * kFifoWords, kBaFifoBlocks, kBaFifoBlockNames, 2, kFifoWidth);
    }
}

// Plain values stored in the record itself, so there is no unallocated case. The sizes printed
// here include the ones that limit the descriptor dumps.
void print_sizes(const FIPCODE_CONF& f)
{
    print_field(1, kTopWidth, "id_number", "%d", f.id_number);
    print_field(1, kTopWidth, "var_number", "%d", f.var_number);
    print_field(1, kTopWidth, "max_id_number", "%d", f.max_id_number);
    print_field(1, kTopWidth, "max_fdt_length", "%d", f.max_fdt_length);
    print_field(1, kTopWidth, "id_nbr_par", "%d", f.id_nbr_par);
    print_field(1, kTopWidth, "vdt_size", "%u", f.vdt_size);
    print_field(1, kTopWidth, "vdt_size_page_mult", "%u", f.vdt_size_page_mult);
    print_field(1, kTopWidth, "fdt_size", "%u", f.fdt_size);
    print_field(1, kTopWidth, "ba_size_total", "%u", f.ba_size_total);
    print_field(1, kTopWidth, "ba1_prog_size", "%u", f.ba1_prog_size);
    print_field(1, kTopWidth, "ba1_antidup_size", "%u", f.ba1_antidup_size);
    print_field(1, kTopWidth, "ba2_prog_size", "%u", f.ba2_prog_size);
    print_field(1, kTopWidth, "ba2_antidup_size", "%u", f.ba2_antidup_size);
    print_heading(1, kTopWidth, "fifo_emission_required");
    // These flags explain gaps in the emission dump: a FIFO with 0 here was left out there.
    for (size_t c = 0; c < kEmissionFifos; ++c) {
        std::printf("        - number %zu : %d \n", c, f.fifo_emission_required[c]);
    }
}

void print_addresses(const FIPCODE_CONF& f)
{
    // Collecting the values as uint64_t lets one PRIx64 format serve them all; a new address needs
    // one more row. The brace initialisation refuses a type that would be narrowed.
    const struct {
        const char* name;
        uint64_t value;
    } addresses[] = {
        {"fip_config_id_addr", f.fip_config_id_addr}, {"fip_config_var_addr", f.fip_config_var_addr},
        {"fip_config_ba_addr", f.fip_config_ba_addr}, {"fip_prog_ba_addr", f.fip_prog_ba_addr},
        {"fip_prog_ba1_addr", f.fip_prog_ba1_addr},   {"fip_prog_ba2_addr", f.fip_prog_ba2_addr},
        {"fip_data_user_addr", f.fip_data_user_addr}, {"msg_buffer_addr", f.msg_buffer_addr},
        {"var_data_addr", f.var_data_addr},           {"receive_msg_data_addr", f.receive_msg_data_addr},
        {"send_msg_data_addr", f.send_msg_data_addr}, {"fip_end_config_addr", f.fip_end_config_addr},
    };
    for (const auto& a : addresses) {
        print_field(1, kTopWidth, a.name, "0x%" PRIx64, a.value);
    }
}

}  // namespace

extern "C" {

// The banner comes before the lookup, so the section is visible even when the handle has no device
// record.
void dbgPrintFipDeviceConf(VARNEX_SESSION* s)
{
    print_banner("VARNEX_SESSION - FIP_DEVICECONF");
    const FIP_DEVICECONF* d = varnex::device_conf_of(s);
    if (!d) {
        std::printf("    - fipdevice_conf               : \n");
        print_unallocated(2);
        return;
    }
    std::printf("    - device_type    : %d \n", static_cast<int>(d->device_type));
    std::printf("    - device_index   : %d \n", d->device_index);
    std::printf("    - device_is_used : %d \n", d->device_is_used);
    // The cast makes the argument match PRIx64 whatever integer type the handle has. The value is
    // hexadecimal although no 0x is printed.
    std::printf("    - device_handle  : %" PRIx64 " \n", static_cast<uint64_t>(d->device_handle));
}

// The arbiter is dumped whatever is_arbiter says, so a disagreement between flag and record can be
// seen. The counts precede their arrays for the same reason.
void dbgPrintFipUserConf(VARNEX_SESSION* s)
{
    print_banner("VARNEX_SESSION - FIP_USERCONF");
    const FIP_USERCONF* c = varnex::user_conf_of(s);
    if (!c) {
        std::printf("    - fipuser_conf               : \n");
        print_unallocated(2);
        return;
    }
    print_station(c->this_station);
    print_field(1, kTopWidth, "speed", "%d", c->speed);
    print_field(1, kTopWidth, "t_slot", "%d", c->t_slot);
    print_field(1, kTopWidth, "silence", "%d", c->silence);
    print_field(1, kTopWidth, "turn_around", "%d", c->turn_around);
    print_field(1, kTopWidth, "frame_type", "%d", c->frame_type);
    print_field(1, kTopWidth, "is_arbiter", "%d", c->is_arbiter);
    print_arbiter(c->arbiter);
    print_field(1, kTopWidth, "nb_variables", "%d", c->nb_variables);
    print_array("variables", c->variables, c->nb_variables, print_user_var);
    print_field(1, kTopWidth, "nb_messages", "%d", c->nb_messages);
    print_array("messages", c->messages, c->nb_messages, print_user_msg);
    print_field(1, kTopWidth, "nb_tags", "%d", c->nb_tags);
    print_array("tags", c->tags, c->nb_tags, print_user_tag);
}

// Tables come first, then the sizes and addresses. Helpers that need a count, size or flag from
// the record take the whole record; the others get just their table pointer, which they test for
// null themselves.
void dbgPrintFipCodeConf(VARNEX_SESSION* s)
{
    print_banner("VARNEX_SESSION - FIPCODE_CONF");
    const FIPCODE_CONF* f = varnex::code_conf_of(s);
    if (!f) {
        std::printf("    - fipcode_conf               : \n");
        print_unallocated(2);
        return;
    }
    print_network_conf(f->network_conf);
    print_frame_descriptors(*f);
    print_variable_descriptors(*f);
    print_segment_table(f->messaging_segment_table);
    print_reception_fifo(f->messaging_fifo_reception);
    print_emission_fifos(*f);
    print_testp_antidup(f->ba_testp_antidup);
    print_ba_fifos(f->fifo_ba);
    print_sizes(*f);
    print_addresses(*f);
}

// Returns on a null handle before the three section dumps are called. Otherwise each section looks
// up its own record, so one that is absent does not stop the ones after it.
void dbgPrintVarnexSession(VARNEX_SESSION* s)
{
    print_banner("VARNEX_SESSION");
    if (!s) {
        std::printf("    - varnex_session               : \n");
        print_unallocated(2);
        return;
    }
    dbgPrintFipDeviceConf(s);
    dbgPrintFipUserConf(s);
    dbgPrintFipCodeConf(s);
}

}  // extern "C"
