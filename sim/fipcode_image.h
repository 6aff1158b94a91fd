// The FIPCODE memory image as the library installs it, read by the chip
// model: the network configuration block at page 128, the frame descriptor
// table, the variable descriptor table and its value pages, the
// bus-arbitrator zone. Every bus unit the model uses comes from here.
#ifndef SIM_FIPCODE_IMAGE_H
#define SIM_FIPCODE_IMAGE_H

#include <cstdint>
#include <map>
#include <vector>

namespace sim {

// Word addresses and word numbers of the installed image.
namespace image {
constexpr uint32_t kMemoryWords = 0x20000;
constexpr uint32_t kPageWords = 64;
constexpr uint32_t kPages = kMemoryWords / kPageWords;
constexpr uint32_t kKPage = 1024;

constexpr uint32_t kNetworkConf = 0x2000;  // page 128
namespace net {
constexpr uint32_t kBase0 = 0;  // id_nbr_par << 12 | K-page of the frame descriptor table
constexpr uint32_t kBase1 = 1;  // K-page of the variable descriptor table
constexpr uint32_t kTimerCnt = 4;
constexpr uint32_t kTSlotValue = 8;  // half-microseconds
constexpr uint32_t kEocSignal = 11;
constexpr uint32_t kRedundancy = 13;
constexpr uint32_t kMsgFifoRec = 16;   // offset of the reception FIFO in the FIP_CONFIG_VAR zone
constexpr uint32_t kMsgRepeat = 19;    // repeats of an acknowledged frame that got no acknowledgement
constexpr uint32_t kMsgFifoEmi0 = 20;  // 20 + c: offset of emission FIFO c
constexpr uint32_t kBaBase = 32;  // K-page of the bus-arbitrator zone
constexpr uint32_t kBaSubscriber = 36;
constexpr uint32_t kBaMaxSubscriber = 37;
constexpr uint32_t kBaPriority = 38;
constexpr uint32_t kBaStartTime = 39;
constexpr uint32_t kBaElectionTime = 40;
constexpr uint32_t kBaParamWords = 5;  // 36 to 40, what FIP_CHANGE_PARAM_BA carries
}  // namespace net

constexpr uint32_t kDescWords = 16;
namespace fdt {
constexpr uint32_t kIdentifier = 0;
constexpr uint32_t kTypeDescriptor = 1;  // bit 0: messages to this identifier are received
constexpr uint32_t kVarDescPtr = 2;
constexpr uint32_t kProductionPeriod = 6;
constexpr uint32_t kMsgChannel = 8;
constexpr uint16_t kReceivesMessages = 0x0001;
}  // namespace fdt
namespace vdt {
constexpr uint32_t kType = 0;
constexpr uint32_t kAccessKey = 1;
constexpr uint32_t kValuePtr = 3;
constexpr uint32_t kVarType = 5;
constexpr uint32_t kConfigEvt = 8;
constexpr uint32_t kPduLength = 9;
constexpr uint32_t kConsumptionPeriod = 10;
constexpr uint32_t kConsumptionDelay = 11;
constexpr uint32_t kIdentifier = 15;
}  // namespace vdt

constexpr uint16_t kTypeProduced = 0x100;
constexpr uint16_t kTypeConsumed = 0x200;
constexpr uint16_t kTypeConsumedTimed = 0xA00;  // consumed with a consumption period
constexpr uint16_t kVarTypeRefreshed = 0x08;    // the chip adds the refreshment status byte
constexpr uint16_t kVarTypeAperiodic = 0x10;    // its answers carry the aperiodic requests of the station
constexpr uint16_t kVarTypeMessages = 0x20;     // its answers carry the requests of emission channel 0
constexpr uint16_t kEventPermanent = 0x8000;

// Fixed descriptors the chip knows by index.
constexpr uint16_t kKeyConsumed9002 = 5;
constexpr uint16_t kKeyProduced9002 = 6;
constexpr uint16_t kKeyConsumed9003 = 9;
constexpr uint16_t kKeyProduced9003 = 10;
constexpr uint16_t kIdPresentList = 0x9002;
constexpr uint16_t kIdSynchro = 0x9003;
constexpr uint16_t kIdPresenceBase = 0x1400;

constexpr uint32_t kBaZoneWords = 0x10000;  // program addresses are 16-bit offsets

// Messaging: the segment table, and the FIFOs in the FIP_CONFIG_VAR zone.
constexpr uint32_t kSegmentTable = 0x100;  // one word per segment, not 0: served
constexpr uint32_t kSegments = 256;
constexpr uint32_t kMsgChannels = 9;
constexpr uint32_t kRxBlocks = 30;
constexpr uint32_t kTxBlocks = 24;
constexpr uint32_t kMsgBufferWords = 133;
namespace block {
constexpr uint32_t kIndicator = 0;  // 0: free; 1: holds a frame
constexpr uint32_t kBufferPF = 1;
constexpr uint32_t kBufferPf = 2;
constexpr uint32_t kRxNext = 3;
constexpr uint32_t kTxDesc = 3;  // channel << 8 | block number
constexpr uint32_t kTxNext = 4;
constexpr uint32_t kRxWords = 4;
constexpr uint32_t kTxWords = 5;
}  // namespace block
}  // namespace image

// A read-only view of the chip's memory.
struct MemoryView {
    const uint16_t* words = nullptr;
    uint32_t size = 0;
    uint16_t at(uint32_t address) const { return address < size ? words[address] : 0; }
    uint16_t net(uint32_t word) const { return at(image::kNetworkConf + word); }
};

// Timing of the medium, in nanoseconds of the monotonic clock.
struct BusTiming {
    int64_t bit_ns = 0;
    int64_t slot_ns = 0;        // FIP_TSlot_Value half-microseconds
    int64_t silence_ns = 0;     // how long a question waits for its answer
    int64_t turnaround_ns = 0;  // gap between two frames
    bool valid() const { return bit_ns > 0 && slot_ns > 0; }
    // A frame of L bytes (after its control byte) takes 8 x L + 50 bit times.
    int64_t frame_ns(uint32_t bytes) const { return (8 * static_cast<int64_t>(bytes) + 50) * bit_ns; }
    int64_t slots(uint32_t n) const { return static_cast<int64_t>(n) * slot_ns; }
};

// From FIP_Timer_Cnt (speed group, silence and turn-around codes),
// FIP_TSlot_Value and, for the 2.5/5 Mbit/s group, the consumption delays.
BusTiming bus_timing(const MemoryView& mem);

// One variable descriptor.
struct VarDesc {
    uint16_t key = 0;  // index in the table
    uint32_t address = 0;
    uint16_t type = 0;
    uint16_t value_page = 0;
    uint16_t var_type = 0;
    uint16_t config_evt = 0;
    uint8_t pdu = 0;
    uint8_t code = 0;  // low byte of Pdu_Type_Length
    uint16_t consumption_period = 0;
    uint16_t consumption_delay = 0;
    uint16_t identifier = 0;

    bool produced() const { return type == image::kTypeProduced; }
    bool consumed() const { return type == image::kTypeConsumed || type == image::kTypeConsumedTimed; }
    bool timed_consumer() const { return type == image::kTypeConsumedTimed; }
    // A produced variable whose refreshment status byte the chip appends.
    bool refreshed() const { return produced() && (var_type & image::kVarTypeRefreshed); }
    // A consumed variable whose reception the chip stamps.
    bool time_variable() const { return timed_consumer() && consumption_delay != 0; }
};

// Address of descriptor key of the installed table; 0 when none is installed
// or the descriptor does not fit in the memory.
uint32_t vdt_address(const MemoryView& mem, uint16_t key);
// The descriptor of a key; false when there is none.
bool read_descriptor(const MemoryView& mem, uint16_t key, VarDesc* out);

// What the frame descriptor table says about one identifier.
struct IdDescriptors {
    int produced = -1;               // access key of the produced descriptor
    uint16_t production_period = 0;  // of the produced variable, in time slots
    std::vector<uint16_t> consumed;  // access keys of the consumed descriptors
    bool receives_messages = false;  // an entry with Type_Descriptor bit 0
    uint16_t msg_channel = 0;        // the emission channel 1 to 8 of an entry, 0: none
};

// The identifiers of the installed frame descriptor table with their
// variable descriptors (padding copies of the last entry taken once), plus
// the fixed consumer of 0x9003 that the table leaves to the chip.
// Productions of 0x9002 and 0x9003 belong to the active arbiter and are not
// listed.
std::map<uint16_t, IdDescriptors> id_directory(const MemoryView& mem);

// The bus-arbitrator zone: its first word address, 0 when the image has none.
uint32_t ba_zone(const MemoryView& mem);

// A block of a messaging FIFO, read from the image.
struct FifoBlock {
    uint32_t address = 0;  // of the block
    uint32_t buffer = 0;   // word address of its 133-word buffer
    uint16_t indicator = 0;
    uint16_t desc = 0;  // emission blocks: Desc_FIFO
    uint16_t next = 0;  // offset of the next block in the zone
};

// The FIP_CONFIG_VAR zone's first word address, 0 when none is installed.
uint32_t config_var_zone(const MemoryView& mem);
// Offset in the zone of emission FIFO c (0 to 8) or, for c = -1, of the
// reception FIFO.
uint16_t fifo_offset(const MemoryView& mem, int channel);
// The block at a zone offset: false when it or its buffer does not lie in
// the memory, or when it links to nothing (a FIFO the image left empty).
bool read_block(const MemoryView& mem, uint16_t offset, bool emission, FifoBlock* out);

}  // namespace sim

#endif
