// FipCodeInstallDetail.h - shared pieces of the FIPCODE image builder
// (C++ only, not installed).
#ifndef FIPCODEINSTALLDETAIL_H
#define FIPCODEINSTALLDETAIL_H

#include <cstddef>
#include <cstdint>

#include "VarnexMemMng.h"
#include "varnex.h"

namespace fipimage {

// Memory geometry.
constexpr uint32_t kPageWords = 64;
constexpr uint32_t kPageBytes = 128;
constexpr uint32_t kKPageWords = 1024;
constexpr uint64_t kMemoryEnd = 0x20000;
constexpr uint32_t kDescriptorWords = 16;
constexpr uint32_t kNetworkConfWords = 64;
constexpr uint16_t kNetworkConfPage = 128;
constexpr uint64_t kFdtAddress = 0x6000;
constexpr uint16_t kFdtKPage = 24;
constexpr uint32_t kSegmentTableWords = 256;
constexpr uint16_t kSegmentTablePage = 4;
constexpr uint32_t kFifoWords = 120;
constexpr uint32_t kFifoSlotWords = 128;
constexpr uint32_t kEmissionFifos = 9;
constexpr uint32_t kMsgBufferWords = 133;
constexpr uint32_t kReceptionBuffers = 30;
constexpr uint32_t kEmissionBuffers = 24;
constexpr uint32_t kReceptionBlockWords = 4;
constexpr uint32_t kEmissionBlockWords = 5;
constexpr uint32_t kFixedVarDescriptors = 11;
constexpr uint32_t kTestpWords = 512;
constexpr uint32_t kTestpOffset = 128;
constexpr uint32_t kBaFifoOffset = 640;
constexpr uint32_t kBaFifos = 3;
constexpr uint32_t kBaFifoBlocks = kFifoWords / 2;  // blocks of two words
constexpr uint32_t kTestpPairs = kTestpWords / 2;
constexpr uint64_t kBaZoneWords = 0x10000;

// Emission channels 0 to 8, one FIFO each.
constexpr uint16_t kMaxChannel = kEmissionFifos - 1;

// network_conf word indexes.
enum NetworkWord : uint32_t {
    FIP_Base_0 = 0,
    FIP_Base_1 = 1,
    FIP_First_Var_Time = 2,
    FIP_Last_Var_Time = 3,
    FIP_Timer_Cnt = 4,
    FIP_Page_Lib_User = 5,
    FIP_Page_Lib_Rec = 6,
    FIP_Page_Lib_Emi = 7,
    FIP_TSlot_Value = 8,
    FIP_Extend_Par = 9,
    FIP_Type_Station = 10,
    FIP_EOC_Signal = 11,
    FIP_Mode_Fonct = 12,
    FIP_Redundancy = 13,
    FIP_Net_Cnt = 14,
    MSG_Adr_FIFO_Rec = 16,
    MSG_Buffer_PF = 17,
    MSG_Buffer_Pf = 18,
    MSG_Repeat = 19,
    MSG_Adr_FIFO_Emi_0 = 20,
    BA_Base_B = 32,
    BA_Adr_FIFO_AMTRQ = 33,
    BA_Adr_FIFO_UATRQ = 34,
    BA_Adr_FIFO_NATRQ = 35,
    BA_Subscriber_Number = 36,
    BA_Max_Subscriber_Number = 37,
    BA_Priority = 38,
    BA_Start_Time = 39,
    BA_Election_Time = 40,
    BA_MAC_Time = 41,
    BA_ADR = 42,
    BA_ADR_MAX = 43,
};

// Variable descriptor word indexes.
constexpr uint32_t kVdType = 0;
constexpr uint32_t kVdAccessKey = 1;
constexpr uint32_t kVdValuePtr = 3;
constexpr uint32_t kVdVarType = 5;
constexpr uint32_t kVdConfigEvt = 8;
constexpr uint32_t kVdPduTypeLength = 9;
constexpr uint32_t kVdConsumptionPeriod = 10;
constexpr uint32_t kVdConsumptionDelay = 11;
constexpr uint32_t kVdIdentifier = 15;

// Type_Descriptor values of a variable descriptor: its high byte tells the
// direction (0 for an empty descriptor).
constexpr uint16_t kVdTypeProduced = 0x100;
constexpr uint16_t kVdTypeConsumed = 0x200;
constexpr uint16_t kVdTypeConsumedTimed = 0xA00;  // promptness checked

using varnex::kServiceAperiodic;
using varnex::kServiceEmission;
using varnex::kServiceReception;

// Pages that n words occupy, without the 16-bit cut of NbMemoryPageRequired.
constexpr uint32_t pages_of(uint64_t words)
{
    return static_cast<uint32_t>(words / kPageWords + (words % kPageWords != 0 ? 1 : 0));
}
constexpr uint64_t round_up_to_page(uint64_t address)
{
    return static_cast<uint64_t>(pages_of(address)) * kPageWords;
}
constexpr uint16_t split_high(uint64_t address)
{
    return static_cast<uint16_t>((address >> 10) & 0x3FF);
}
constexpr uint16_t split_low(uint64_t address)
{
    return static_cast<uint16_t>(address & 0x3FF);
}

// Writes `words` host-order words as whole pages from `first_page`: each
// page is copied into a zeroed buffer, turned to chip order and written;
// the first failing write's code is returned.
uint32_t write_table_pages(VARNEX_SESSION* handle, uint32_t first_page, const uint16_t* table, uint32_t words);

// Allocates a zeroed table of `words` words (calloc: the record store frees it).
uint16_t* alloc_words(uint32_t words);

// Station number S of the reserved identifiers: BA_Subscriber_Number on an
// arbiter, the station's own subscriber number otherwise.
bool reserved_base(const FIP_USERCONF& user, const FIPCODE_CONF& code, uint16_t* base);
// True for S + 0x1000, S + 0x1100, S + 0x1400, 0x9002 and 0x9003: the
// descriptor tables hold these themselves, and a configured variable of one
// of them gets no descriptor of its own.
bool is_reserved_identifier(uint16_t identifier, uint16_t base);

// Writes the blocks of a microcode image (block count, then blocks of a
// word address and 64 chip-order words) and reads each one back; on a
// failure *failed_block names the block.
uint32_t load_microcode_image(VARNEX_SESSION* handle, const uint8_t* image, uint16_t* failed_block);

// One step of an installation stage.
struct Step {
    const char* name;
    uint32_t (*run)(VARNEX_SESSION* handle);
};

// Runs the steps in order, printing "        -> NAME: done" or ": error"
// (name padded to 35 columns) after each; stops at the first failure.
uint32_t run_steps(VARNEX_SESSION* handle, const Step* steps, size_t count);

}  // namespace fipimage

#endif  // FIPCODEINSTALLDETAIL_H
