/*
 * Keeps message frames in blocks of the chip memory, where an indicator word other than 0 marks a
 * block as occupied. On the host side write() fills a channel's block and queues a Pending entry,
 * which leaves through complete() when the frame has gone out or through purge(). In the other
 * direction store() fills reception blocks and read() empties them in the same order. The cursors
 * follow the next link of the blocks, and 0 stands for the first block of the FIFO.
 */
#include "sim/fipcode_messaging.h"

#include <algorithm>

#include "sim/fipcode_status.h"

namespace sim {

namespace {

constexpr uint32_t kLengthBytes = 2;
constexpr uint32_t kHeaderBytes = kMsgControlBytes + kLengthBytes;  // control word, length
constexpr uint16_t kHolds = 1;

}  // namespace

bool MessagingTables::receives_on(uint16_t identifier, uint8_t segment) const
{
    // Segment 40 is bit 8 of word 1. The binary search needs receives in ascending order, which
    // messaging_tables() gets by walking a map.
    return (segments[segment / 32] >> (segment % 32) & 1) != 0 &&
        std::binary_search(receives.begin(), receives.end(), identifier);
}

MessagingTables messaging_tables(const MemoryView& mem, const std::map<uint16_t, IdDescriptors>& ids)
{
    MessagingTables t;
    t.repeats = mem.net(image::net::kMsgRepeat);
    for (uint32_t s = 0; s < image::kSegments; ++s)
        if (mem.at(image::kSegmentTable + s) != 0)
            t.segments[s / 32] |= 1u << (s % 32);
    FifoBlock first;
    for (const auto& [id, e] : ids) {
        if (e.receives_messages)
            t.receives.push_back(id);
        // A channel is listed only if the first block of its FIFO can be read.
        if (e.msg_channel != 0 && read_block(mem, fifo_offset(mem, e.msg_channel), true, &first))
            t.channels.emplace_back(id, static_cast<uint8_t>(e.msg_channel));
    }
    return t;
}

Messaging::Messaging(std::vector<uint16_t>& memory)
    : mem_(memory)
{
}

void Messaging::restart()
{
    write_at_.fill(0);
    for (auto& p : pending_)
        p.clear();
    rx_write_ = rx_read_ = 0;
}

void Messaging::put_bytes(uint32_t buffer, const uint8_t* bytes, size_t n)
{
    // The first byte of a pair takes the high half: 12 34 56 gives 0x1234, then 0x56 above the low
    // byte that was already there.
    for (size_t i = 0; i < n; ++i) {
        uint16_t& w = mem_[buffer + i / 2];
        w = i % 2 == 0 ? static_cast<uint16_t>((w & 0x00FF) | bytes[i] << 8)
                       : static_cast<uint16_t>((w & 0xFF00) | bytes[i]);
    }
}

uint8_t Messaging::byte_at(uint32_t buffer, size_t index) const
{
    const uint16_t w = mem_[buffer + index / 2];
    return static_cast<uint8_t>(index % 2 == 0 ? w >> 8 : w & 0xFF);
}

// ---------------------------------------------------------------- host side

uint8_t Messaging::room(uint16_t channel) const
{
    FifoBlock b;
    // The channel is tested first because it indexes write_at_.
    if (channel >= image::kMsgChannels || !read_block(view(), cursor(write_at_[channel], channel), true, &b))
        return fipstatus::kUnknownFifo;
    return b.indicator != 0 ? fipstatus::kSendFifoFull : fipstatus::kOk;
}

uint8_t Messaging::write(uint16_t channel, const std::vector<uint8_t>& frame, uint16_t* desc)
{
    const uint8_t status = room(channel);
    if (status != fipstatus::kOk)
        return status;
    if (frame.size() < kHeaderBytes)
        return fipstatus::kUnderflow;
    const uint32_t length = static_cast<uint32_t>(frame[2]) << 8 | frame[3];
    if (length < kMsgAddressBytes)
        return fipstatus::kUnderflow;
    // The length counts addresses and data. A frame longer than its length says is accepted, and
    // the surplus is not copied.
    if (length > kMsgAddressBytes + kMsgMaxData || frame.size() < kHeaderBytes + length)
        return fipstatus::kOverflow;
    FifoBlock b;
    // The result needs no test: room() has just read this same block.
    read_block(view(), cursor(write_at_[channel], channel), true, &b);
    put_bytes(b.buffer, frame.data(), kHeaderBytes + length);
    set_indicator(b.address, kHolds);
    // Blocks are remembered as zone offsets, the unit of the cursors, so purge() can put one
    // straight back into write_at_.
    pending_[channel].push_back(Pending{static_cast<uint16_t>(b.address - config_var_zone(view())), b.desc});
    write_at_[channel] = b.next;
    *desc = b.desc;
    return fipstatus::kOk;
}

uint8_t Messaging::read(std::vector<uint8_t>* out)
{
    FifoBlock b;
    if (!read_block(view(), cursor(rx_read_, -1), false, &b) || b.indicator == 0)
        return fipstatus::kReceiveFifoEmpty;
    // The second word of the buffer is the data count that store() wrote; the cap bounds the copy
    // whatever the word holds.
    const size_t n = std::min<size_t>(mem_[b.buffer + 1], kMsgMaxData);
    out->clear();
    for (size_t i = 0; i < kHeaderBytes + kMsgAddressBytes + n; ++i)
        out->push_back(byte_at(b.buffer, i));
    set_indicator(b.address, 0);
    rx_read_ = b.next;
    return fipstatus::kOk;
}

uint8_t Messaging::purge(uint16_t channel, size_t n, std::vector<uint8_t>* out)
{
    FifoBlock b;
    // This looks at the first block, not the cursor, since a full channel can be purged too.
    if (channel >= image::kMsgChannels || !read_block(view(), fifo_offset(view(), channel), true, &b))
        return fipstatus::kUnknownFifo;
    out->clear();
    std::deque<Pending>& p = pending_[channel];
    const size_t drop = std::min(n, p.size());
    // With 5 pending and n = 2, entries 3 and 4 go, the older one first.
    for (size_t i = p.size() - drop; i < p.size(); ++i) {
        set_indicator(config_var_zone(view()) + p[i].block, 0);
        out->push_back(static_cast<uint8_t>(p[i].desc >> 8));
        out->push_back(static_cast<uint8_t>(p[i].desc & 0xFF));
    }
    // The next frame goes into the oldest block freed.
    if (drop > 0)
        write_at_[channel] = p[p.size() - drop].block;
    p.resize(p.size() - drop);
    return fipstatus::kOk;
}

size_t Messaging::pending(uint16_t channel) const
{
    return channel < image::kMsgChannels ? pending_[channel].size() : 0;
}

// ---------------------------------------------------------------- bus side

bool Messaging::store(const BusEntry& e)
{
    FifoBlock b;
    if (!read_block(view(), cursor(rx_write_, -1), false, &b) || b.indicator != 0)
        return false;
    // the control word, the number of data bytes, the addresses and the data
    const uint32_t n = e.length - kMsgControlBytes - kMsgAddressBytes;
    // The length word is rewritten to count the data alone, while in write() it includes the
    // addresses.
    std::vector<uint8_t> bytes = {e.data[0], e.data[1], static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    bytes.insert(bytes.end(), e.data.begin() + kMsgControlBytes, e.data.begin() + e.length);
    put_bytes(b.buffer, bytes.data(), bytes.size());
    set_indicator(b.address, kHolds);
    rx_write_ = b.next;
    return true;
}

bool Messaging::complete(uint16_t desc)
{
    // The high byte of the descriptor word is the channel: 0x0305 belongs to channel 3.
    const uint16_t channel = desc >> 8;
    if (channel >= image::kMsgChannels)
        return false;
    std::deque<Pending>& p = pending_[channel];
    const auto it = std::find_if(p.begin(), p.end(), [desc](const Pending& x) { return x.desc == desc; });
    if (it == p.end())
        return false;
    set_indicator(config_var_zone(view()) + it->block, 0);
    p.erase(it);
    return true;
}

uint32_t Messaging::free_blocks() const
{
    uint32_t free = 0;
    uint16_t at = cursor(rx_write_, -1);
    FifoBlock b;
    // The count bounds the walk, which could otherwise circle for ever through linked blocks that
    // are all free.
    for (uint32_t i = 0; i < image::kRxBlocks && read_block(view(), at, false, &b) && b.indicator == 0; ++i) {
        ++free;
        at = b.next;
    }
    return free;
}

}  // namespace sim
