/*
 * Decodes the chip's memory image into plain structures: bus timing, variable descriptors, a
 * directory of identifiers, messaging blocks and zone addresses. Each function takes a MemoryView
 * and keeps no state between calls, so a result is a snapshot that goes stale once the image
 * changes. Descriptor reads go through vdt_address for their bounds, and both the fast bit-time
 * search and the directory build on read_descriptor. Address lookups use 0 for "absent", while
 * readers with an out parameter return false and leave it unwritten.
 */
#include "sim/fipcode_image.h"

#include <algorithm>

namespace sim {

namespace {

// Speed groups of FIP_Timer_Cnt's low two bits, with the silence and
// turn-around steps of each group.
constexpr uint16_t kSpeedSlow = 3;  // 31.25 kbit/s
constexpr uint16_t kSpeedFast = 0;  // 2.5 and 5 Mbit/s
constexpr int64_t kBitSlow = 32000;
constexpr int64_t kBitMedium = 1000;
constexpr int64_t kBit5M = 200;
constexpr int64_t kBit2M5 = 400;
constexpr int64_t kSilenceStepSlow = 1024000;
constexpr int64_t kSilenceStepMedium = 5000;
constexpr int64_t kSilenceStepFast = 4000;
constexpr int64_t kTurnStepSlow = 128000;
constexpr int64_t kTurnStepMedium = 625;
constexpr int64_t kTurnStepFast = 500;
constexpr int64_t kHalfMicro = 500;
constexpr uint16_t kFirstConfigured = 11;
constexpr uint32_t kMaxDescriptors = 4096 + kFirstConfigured;

// The fast group's bit time: the consumption delay of a stamped variable is
// its frame time, floor((8 L + 50) x 2 / 5) at 2.5 Mbit/s and
// floor((8 L + 50) / 5) at 5 Mbit/s. Without such a variable: 5 Mbit/s.
int64_t fast_bit_ns(const MemoryView& mem)
{
    // Type 0 marks the end of the table, so a timed variable placed after a gap is not considered.
    for (uint32_t key = kFirstConfigured; key < kMaxDescriptors; ++key) {
        VarDesc d;
        if (!read_descriptor(mem, static_cast<uint16_t>(key), &d) || d.type == 0)
            break;
        if (!d.time_variable())
            continue;
        // Integer division gives the floor. With code 8, bits is 114: a delay of 45 selects 400 ns
        // per bit and 22 selects 200 ns. A delay matching neither lets the scan go on.
        const uint32_t bits = 8u * d.code + 50u;
        if (d.consumption_delay == bits * 2 / 5 && d.consumption_delay != bits / 5)
            return kBit2M5;
        if (d.consumption_delay == bits / 5)
            return kBit5M;
    }
    return kBit5M;
}

}  // namespace

BusTiming bus_timing(const MemoryView& mem)
{
    // Bits 0-1 hold the speed, 2-7 the turn-around code, 8-13 the silence code. For 0x0A11 these
    // are 1, 4 and 10, giving 50000 ns of silence and 4 x 625 + 1250 = 3750 ns of turn-around.
    const uint16_t timer = mem.net(image::net::kTimerCnt);
    const uint16_t speed = timer & 0x3;
    const int64_t turn_code = (timer >> 2) & 0x3F;
    const int64_t silence_code = (timer >> 8) & 0x3F;
    // Speed codes 1 and 2 both keep these medium-group defaults.
    int64_t silence_step = kSilenceStepMedium;
    int64_t turn_step = kTurnStepMedium;
    BusTiming t;
    t.bit_ns = kBitMedium;
    if (speed == kSpeedSlow) {
        t.bit_ns = kBitSlow;
        silence_step = kSilenceStepSlow;
        turn_step = kTurnStepSlow;
    } else if (speed == kSpeedFast) {
        t.bit_ns = fast_bit_ns(mem);
        silence_step = kSilenceStepFast;
        turn_step = kTurnStepFast;
    }
    // A zero slot word is what makes valid() fail, since bit_ns is positive for every speed code,
    // even on blank memory.
    t.slot_ns = static_cast<int64_t>(mem.net(image::net::kTSlotValue)) * kHalfMicro;
    t.silence_ns = silence_code * silence_step;
    // turn-around code x step + 1.25 bit times
    t.turnaround_ns = turn_code * turn_step + t.bit_ns * 5 / 4;
    return t;
}

uint32_t vdt_address(const MemoryView& mem, uint16_t key)
{
    const uint32_t base = static_cast<uint32_t>(mem.net(image::net::kBase1)) * image::kKPage;
    if (base == 0)
        return 0;
    // With base page 12, key 11 lies at 12288 + 11 x 16 = 12464. The whole 16-word descriptor must
    // fit.
    const uint32_t address = base + image::kDescWords * key;
    if (address + image::kDescWords > mem.size)
        return 0;
    return address;
}

bool read_descriptor(const MemoryView& mem, uint16_t key, VarDesc* out)
{
    // True means only that the descriptor lies in memory; an empty one still succeeds, so callers
    // check its type or identifier.
    const uint32_t a = vdt_address(mem, key);
    if (a == 0)
        return false;
    VarDesc d;
    d.key = key;
    d.address = a;
    d.type = mem.at(a + image::vdt::kType);
    d.value_page = mem.at(a + image::vdt::kValuePtr);
    d.var_type = mem.at(a + image::vdt::kVarType);
    d.config_evt = mem.at(a + image::vdt::kConfigEvt);
    const uint16_t pdu_length = mem.at(a + image::vdt::kPduLength);
    d.pdu = static_cast<uint8_t>(pdu_length >> 8);
    d.code = static_cast<uint8_t>(pdu_length & 0xFF);
    d.consumption_period = mem.at(a + image::vdt::kConsumptionPeriod);
    d.consumption_delay = mem.at(a + image::vdt::kConsumptionDelay);
    d.identifier = mem.at(a + image::vdt::kIdentifier);
    *out = d;
    return true;
}

std::map<uint16_t, IdDescriptors> id_directory(const MemoryView& mem)
{
    std::map<uint16_t, IdDescriptors> dir;
    const uint16_t base0 = mem.net(image::net::kBase0);
    const uint32_t fdt = static_cast<uint32_t>(base0 & 0x3FF) * image::kKPage;
    if (fdt == 0 || mem.net(image::net::kBase1) == 0)
        return dir;
    // The top four bits are an exponent: 3 gives 16 entries, and 15 gives 65536.
    const uint32_t entries = 2u << (base0 >> 12);
    // The first producer of an identifier wins and a consumer key is stored once, so repeated
    // table entries change nothing.
    auto add = [&](uint16_t id, const VarDesc& d, uint16_t period) {
        IdDescriptors& e = dir[id];
        if (d.produced() && e.produced < 0 && id != image::kIdPresentList && id != image::kIdSynchro) {
            e.produced = d.key;
            e.production_period = period;
        } else if (d.consumed() && std::find(e.consumed.begin(), e.consumed.end(), d.key) == e.consumed.end())
            e.consumed.push_back(d.key);
    };
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t at = fdt + i * image::kDescWords;
        if (at + image::kDescWords > mem.size)
            break;
        const uint16_t id = mem.at(at + image::fdt::kIdentifier);
        const bool receives = (mem.at(at + image::fdt::kTypeDescriptor) & image::fdt::kReceivesMessages) != 0;
        const uint16_t channel = mem.at(at + image::fdt::kMsgChannel);
        // Messaging is recorded before the variable checks below, so an entry without a variable
        // descriptor still counts. The first nonzero channel is kept.
        if (receives || (channel >= 1 && channel < image::kMsgChannels)) {
            IdDescriptors& e = dir[id];
            e.receives_messages = e.receives_messages || receives;
            if (e.msg_channel == 0 && channel < image::kMsgChannels)
                e.msg_channel = channel;
        }
        // The pointer is a word offset into the variable table: 176 gives key 11. Key 0 means no
        // variable, and a descriptor naming another identifier is ignored.
        const uint16_t key = mem.at(at + image::fdt::kVarDescPtr) / image::kDescWords;
        VarDesc d;
        if (key == 0 || !read_descriptor(mem, key, &d) || d.identifier != id)
            continue;
        add(id, d, mem.at(at + image::fdt::kProductionPeriod));
    }
    VarDesc sync;
    if (read_descriptor(mem, image::kKeyConsumed9003, &sync) && sync.consumed() && sync.identifier == image::kIdSynchro)
        add(image::kIdSynchro, sync, 0);
    return dir;
}

uint32_t config_var_zone(const MemoryView& mem)
{
    const uint32_t zone = static_cast<uint32_t>(mem.net(image::net::kBase1)) * image::kKPage;
    return zone < mem.size ? zone : 0;
}

uint16_t fifo_offset(const MemoryView& mem, int channel)
{
    // The channel is not range-checked here; callers must keep it at 8 or below.
    return mem.net(channel < 0 ? image::net::kMsgFifoRec : image::net::kMsgFifoEmi0 + static_cast<uint32_t>(channel));
}

bool read_block(const MemoryView& mem, uint16_t offset, bool emission, FifoBlock* out)
{
    const uint32_t zone = config_var_zone(mem);
    const uint32_t words = emission ? image::block::kTxWords : image::block::kRxWords;
    const uint32_t at = zone + offset;
    if (zone == 0 || at + words > mem.size)
        return false;
    FifoBlock b;
    b.address = at;
    b.indicator = mem.at(at + image::block::kIndicator);
    // Two 10-bit halves form the address: 0x30 and 0x85 give 0xC085.
    b.buffer = static_cast<uint32_t>(mem.at(at + image::block::kBufferPF) & 0x3FF) << 10 |
        (mem.at(at + image::block::kBufferPf) & 0x3FF);
    // Word 3 is the descriptor in an emission block but the link in a reception block, so the
    // caller's emission flag must match the FIFO.
    b.desc = emission ? mem.at(at + image::block::kTxDesc) : 0;
    b.next = mem.at(at + (emission ? image::block::kTxNext : image::block::kRxNext));
    if (b.next == 0 || b.buffer == 0 || b.buffer + image::kMsgBufferWords > mem.size)
        return false;
    *out = b;
    return true;
}

uint32_t ba_zone(const MemoryView& mem)
{
    // Only the start of the zone is checked; reads through at() beyond the memory yield 0.
    const uint32_t zone = static_cast<uint32_t>(mem.net(image::net::kBaBase)) * image::kKPage;
    return zone < mem.size ? zone : 0;
}

}  // namespace sim
