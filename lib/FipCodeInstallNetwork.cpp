// FipCodeInstallNetwork.cpp - memory map, network configuration block and
// installation stage 1.
#include "FipCodeInstall.h"

#include <cstdint>

#include "FipCodeAccess.h"
#include "FipCodeInstallDetail.h"
#include "KelDeviceAccess.h"
#include "VarnexMemMng.h"
#include "VarnexStatus.h"

using namespace fipimage;

namespace {

// Equals (2 << 11) - 1, the capacity that CREATE_NETWORK_CONF reaches with a size exponent of 11.
constexpr uint32_t kMaxIdentifiers = 4095;

// Identifiers of the frame descriptor table: the variables, the six fixed
// descriptors and every message sent on a channel.
uint32_t identifier_count(const FIP_USERCONF& user)
{
    uint32_t count = static_cast<uint32_t>(user.nb_variables) + 6;
    if (user.messages != nullptr) {
        for (uint32_t i = 0; i < user.nb_messages; ++i)
            if (user.messages[i].channel != 0)
                ++count;
    }
    return count;
}

// Packs t_slot into bits 14 and 15, silence into bits 8 to 13, turn_around into bits 2 to 7 and
// the speed code into the lowest two. Speed 1, t_slot 1, silence 10 and turn_around 20 give 0x4000
// + 0xA00 + 0x50 + 1 = 0x4A51.
uint16_t timer_word(const FIP_USERCONF& user)
{
    uint16_t speed_bits = 1;
    if (user.speed == 0)
        speed_bits = 3;
    else if (user.speed == 2 || user.speed == 3)
        speed_bits = 0;
    // Oversized fields lose their upper bits instead of spilling into a neighbour; for t_slot the
    // final 16-bit cast does this.
    const uint32_t word = static_cast<uint32_t>(user.t_slot) << 14 | static_cast<uint32_t>(user.silence & 0x3F) << 8 |
        ((static_cast<uint32_t>(user.turn_around) << 2) & 0xFF) | speed_bits;
    return static_cast<uint16_t>(word);
}

uint16_t time_slot_value(uint8_t speed, uint8_t t_slot)
{
    static constexpr uint16_t kSlow[4] = {200, 800, 2000, 8000};
    static constexpr uint16_t kFast[4] = {100, 400, 1000, 4000};
    static constexpr uint16_t kOther[4] = {125, 500, 1250, 5000};
    // Keeps the same two bits of t_slot that timer_word keeps, so both words describe the same
    // slot and the index stays inside the tables. Speed 0 with t_slot 2 gives 2000.
    const unsigned column = t_slot & 3u;
    if (speed == 0)
        return kSlow[column];
    if (speed == 2 || speed == 3)
        return kFast[column];
    return kOther[column];
}

struct ElectionTimes {
    uint16_t start;
    uint16_t election;
};

// Election timing of the arbitrator, in the 16-bit arithmetic that every
// arbitrator of the network uses (sums and products wrap modulo 65536).
ElectionTimes election_times(const FIP_ARBITER& arbiter, uint32_t r)
{
    const uint32_t p = arbiter.ba_max_subscriber_number;
    const uint32_t q = arbiter.ba_priority;
    const uint32_t pm = arbiter.ba_max_priority;
    const auto word = [](uint32_t value) { return static_cast<uint16_t>(value); };
    // With r no greater than p, each pair of priority and r gets a different value until the
    // 16-bit wrap. For p = 3, q = 1 and r = 2 the result is (4 * 2 + 2) * 2 + 6 = 26.
    const uint16_t election = word(((p + 1) * (q + 1) + r) * 2 + 6);
    switch (arbiter.ba_optimization) {
    case 1:
        return {word((p + 1) * 32 + 520), election};
    case 2:
        return {word((p + 1) * (pm + 1) * 2 + 520), election};
    case 3:
        return {word((p + 1) * (pm + 1) * 2 + 6), election};
    default:
        // This mode uses neither p nor pm: the start time is fixed, and q = 1 with r = 2 gives 512
        // + 2 + 3 = 517.
        return {8712, word((q << 9) + r + 3)};
    }
}

// Lays out the arbiter zone behind the messaging FIFOs: three FIFOs, then the programs, then the
// start of the user data. It dereferences the arbiter and station records unchecked, so
// configuration_complete must have passed first.
uint32_t place_arbiter_zone(FIP_USERCONF& user, FIPCODE_CONF& code, uint64_t messaging_end)
{
    uint16_t* nc = code.network_conf;
    // The zone base is stored in units of 1024 words, so the end of messaging is rounded up:
    // 0xC500 gives 50, which is address 0xC800.
    const uint64_t ba_kpage = (messaging_end + kKPageWords - 1) / kKPageWords;
    nc[BA_Base_B] = static_cast<uint16_t>(ba_kpage);
    code.fip_config_ba_addr = ba_kpage * kKPageWords;
    // These offsets count from the arbiter zone base: 640, 768 and 896.
    nc[BA_Adr_FIFO_AMTRQ] = kBaFifoOffset;
    nc[BA_Adr_FIFO_UATRQ] = kBaFifoOffset + kFifoSlotWords;
    nc[BA_Adr_FIFO_NATRQ] = kBaFifoOffset + 2 * kFifoSlotWords;
    // The base is a multiple of 1024, so adding 1000 and rounding up to a page gives base + 1024.
    // The last FIFO ends at 896 + 120 = 1016, just below it.
    code.fip_prog_ba_addr = round_up_to_page(code.fip_config_ba_addr + 1000);

    // Must run before the page count below, which reads the program sizes from the code record.
    const uint32_t status = BaSizeCalculation(&user, &code);
    if (status != 0)
        return status;

    // Each part is rounded up by itself because each occupies whole pages. A part of 65 words
    // counts two pages and an empty part none.
    const uint64_t program_pages = static_cast<uint64_t>(pages_of(code.ba1_prog_size)) +
        pages_of(code.ba1_antidup_size) + pages_of(code.ba2_prog_size) + pages_of(code.ba2_antidup_size);
    code.fip_data_user_addr = code.fip_prog_ba_addr + kPageWords * program_pages;
    if (code.fip_data_user_addr - code.fip_config_ba_addr > kBaZoneWords || code.fip_data_user_addr > kMemoryEnd)
        return status::no_memory_for_ba;

    const FIP_ARBITER& arbiter = *user.arbiter;
    const uint16_t p = arbiter.ba_max_subscriber_number;
    const uint16_t n = user.this_station->subscriber_number;
    // A station number above the configured maximum is replaced by 0, which keeps r within 0 to p
    // as election_times needs for distinct values.
    const uint16_t r = p >= n ? n : 0;
    nc[BA_Subscriber_Number] = r;
    nc[BA_Max_Subscriber_Number] = p;
    nc[BA_Priority] = arbiter.ba_priority;
    const ElectionTimes times = election_times(arbiter, r);
    nc[BA_Start_Time] = times.start;
    nc[BA_Election_Time] = times.election;
    nc[BA_ADR_MAX] = 4;
    return 0;
}

// A reader-built configuration always has a station record, and an arbiter
// record with its lists; one assembled by hand may not.
bool configuration_complete(const FIP_USERCONF& user)
{
    if (user.this_station == nullptr)
        return false;
    if (user.is_arbiter == 0)
        return true;
    const FIP_ARBITER* arbiter = user.arbiter;
    if (arbiter == nullptr)
        return false;
    // A null instruction list is accepted only with a count of zero.
    return (arbiter->nb_ba_1_instructions == 0 || arbiter->ba_1_instructions != nullptr) &&
        (arbiter->nb_ba_2_instructions == 0 || arbiter->ba_2_instructions != nullptr);
}

}  // namespace

extern "C" uint32_t CREATE_NETWORK_CONF(VARNEX_SESSION* handle)
{
    FIPCODE_CONF* code = getFipCodeConf(handle);
    if (code == nullptr)
        return status::no_memory_for_fipcodeconf;
    FIP_USERCONF* user = getFipUserConf(handle);
    if (user == nullptr)
        return status::no_memory_for_fipuserconf;
    uint16_t* nc = alloc_words(kNetworkConfWords);
    if (nc == nullptr)
        return status::no_memory;
    clearNetworkConf(handle);
    setNetworkConf(handle, nc);
    // Tables sized from an earlier block would no longer match the sizes.
    clearFrameDescriptorTable(handle);
    clearVariableDescriptorTable(handle);
    clearBaApplicationProg(handle);
    code->fip_prog_ba1_addr = 0;
    code->fip_prog_ba2_addr = 0;
    if (!configuration_complete(*user))
        return status::invalid_user_conf;

    const uint32_t identifiers = identifier_count(*user);
    if (identifiers > kMaxIdentifiers)
        return status::too_many_frame_descriptors;
    code->id_number = static_cast<int16_t>(identifiers);

    uint16_t m = 0;
    while ((2u << m) - 1 < identifiers)
        ++m;
    code->id_nbr_par = m;
    code->max_id_number = static_cast<uint16_t>((2u << m) - 1);
    code->fdt_size = 32u << m;
    code->max_fdt_length = static_cast<uint16_t>(code->fdt_size);
    nc[FIP_Base_0] = static_cast<uint16_t>(m << 12 | kFdtKPage);
    code->fip_config_id_addr = kFdtAddress;

    const uint32_t var_kpage = kFdtKPage + (code->fdt_size + kKPageWords - 1) / kKPageWords;
    nc[FIP_Base_1] = static_cast<uint16_t>(var_kpage);
    code->fip_config_var_addr = static_cast<uint64_t>(var_kpage) * kKPageWords;

    code->vdt_size = (static_cast<uint32_t>(user->nb_variables) + kFixedVarDescriptors) * kDescriptorWords;
    code->vdt_size_page_mult = pages_of(code->vdt_size) * kPageWords;
    if (code->fip_config_var_addr + code->vdt_size_page_mult > kMemoryEnd)
        return status::too_many_variable_descriptors;

    nc[FIP_Timer_Cnt] = timer_word(*user);
    nc[FIP_TSlot_Value] = time_slot_value(user->speed, user->t_slot);

    if (user->frame_type > 2)
        return status::wrong_frame_type;
    nc[FIP_Extend_Par] = user->frame_type;
    nc[FIP_Type_Station] = 4;
    nc[FIP_EOC_Signal] = 1;
    nc[FIP_Mode_Fonct] = 0;
    nc[FIP_Redundancy] = 0;
    nc[FIP_Net_Cnt] = 0;
    nc[MSG_Adr_FIFO_Rec] = static_cast<uint16_t>(code->vdt_size_page_mult);

    if (static_cast<uint64_t>(code->vdt_size_page_mult) + uint64_t{kFifoSlotWords} * kEmissionFifos > kBaZoneWords)
        return status::no_memory_for_message_fifo;
    nc[MSG_Repeat] = 3;
    for (uint32_t c = 0; c < kEmissionFifos; ++c)
        nc[MSG_Adr_FIFO_Emi_0 + c] = static_cast<uint16_t>(code->vdt_size_page_mult + kFifoSlotWords * (c + 1));

    const uint64_t messaging_end =
        code->fip_config_var_addr + code->vdt_size_page_mult + uint64_t{kFifoSlotWords} * (kEmissionFifos + 1);
    if (messaging_end > kMemoryEnd)
        return status::no_memory_for_configuration;

    if (user->is_arbiter != 0) {
        const uint32_t status = place_arbiter_zone(*user, *code, messaging_end);
        if (status != 0)
            return status;
    } else {
        code->fip_config_ba_addr = 0;
        code->fip_prog_ba_addr = 0;
        code->ba_size_total = code->ba1_prog_size = code->ba1_antidup_size = 0;
        code->ba2_prog_size = code->ba2_antidup_size = 0;
        code->fip_data_user_addr = (messaging_end + kKPageWords - 1) / kKPageWords * kKPageWords;
    }

    const uint64_t h = code->fip_data_user_addr / kPageWords;
    nc[FIP_Page_Lib_User] = static_cast<uint16_t>(h);
    nc[FIP_Page_Lib_Emi] = static_cast<uint16_t>(h + 1);
    nc[FIP_Page_Lib_Rec] = static_cast<uint16_t>(h + 2);
    code->msg_buffer_addr = (h + 3) * kPageWords;
    nc[MSG_Buffer_PF] = split_high(code->msg_buffer_addr);
    nc[MSG_Buffer_Pf] = split_low(code->msg_buffer_addr);
    return 0;
}

extern "C" uint32_t LOAD_NETWORK_CONF(VARNEX_SESSION* handle)
{
    FIPCODE_CONF* code = getFipCodeConf(handle);
    if (code == nullptr || code->network_conf == nullptr)
        return status::no_memory_for_fipcodeconf;
    if (getFipDeviceConf(handle) == nullptr)
        return status::no_memory_for_fipdeviceconf;
    if (write_table_pages(handle, kNetworkConfPage, code->network_conf, kNetworkConfWords) != 0) {
        (void)_KDA_FULLFIP_RESET(getDeviceType(handle), static_cast<int64_t>(getDeviceHandle(handle)));
        return status::fullfip_access_error;
    }
    return 0;
}

// Writes both descriptor tables to the places recorded in the network block. Unlike
// LOAD_NETWORK_CONF, it passes on the code of a failing write unchanged and does not reset the
// chip.
extern "C" uint32_t LOAD_NETWORK_DATABASE(VARNEX_SESSION* handle)
{
    FIPCODE_CONF* code = getFipCodeConf(handle);
    if (code == nullptr || code->network_conf == nullptr || code->frame_descritor_table == nullptr ||
        code->variable_descriptor_table == nullptr)
        return status::no_memory_for_fipcodeconf;
    const uint16_t* nc = code->network_conf;
    // The mask removes the size exponent stored in the top bits. A unit of 1024 words is 16 pages,
    // so unit 24 is page 384, which is kFdtAddress.
    uint32_t status =
        write_table_pages(handle, (nc[FIP_Base_0] & 0x3FFu) * 16u, code->frame_descritor_table, code->fdt_size);
    if (status != 0)
        return status;
    status = write_table_pages(handle, static_cast<uint32_t>(nc[FIP_Base_1]) * 16u, code->variable_descriptor_table,
                               code->vdt_size);
    return status;
}

extern "C" uint32_t INSTALL_NETWORK_CONF_AND_DATABASE(VARNEX_SESSION* handle)
{
    // CREATE_NETWORK_CONF has to come first because it clears both descriptor tables and sets
    // their sizes. LOAD_NETWORK_DATABASE has to follow the two table steps because it refuses null
    // tables.
    static constexpr Step kSteps[] = {
        {"CREATE_NETWORK_CONF", CREATE_NETWORK_CONF},
        {"CREATE_FRAME_DESCRIPTOR_TABLE", CREATE_FRAME_DESCRIPTOR_TABLE},
        {"CREATE_VARIABLE_DESCRIPTOR_TABLE", CREATE_VARIABLE_DESCRIPTOR_TABLE},
        {"LOAD_NETWORK_CONF", LOAD_NETWORK_CONF},
        {"LOAD_NETWORK_DATABASE", LOAD_NETWORK_DATABASE},
    };
    return run_steps(handle, kSteps, sizeof kSteps / sizeof kSteps[0]);
}
