// The messaging FIFOs of the simulated FIPCODE chip, in the chip's memory as
// the library installed them: the nine emission FIFOs (24 blocks each) and
// the reception FIFO (30 blocks), every block pointing at a 133-word buffer.
// The host side queues, reads and purges frames; the bus side stores the
// frames the station takes and completes the ones it sent. Called with the
// chip's lock held.
#ifndef SIM_FIPCODE_MESSAGING_H
#define SIM_FIPCODE_MESSAGING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "sim/bus_frame.h"
#include "sim/fipcode_image.h"

namespace sim {

// What a station's image says about its messages, for the arbiter.
struct MessagingTables {
    uint16_t repeats = 0;                                // MSG_Repeat
    std::array<uint32_t, 8> segments{};                  // bit s: segment s is served (segment table)
    std::vector<uint16_t> receives;                      // identifiers whose frames the station takes
    std::vector<std::pair<uint16_t, uint8_t>> channels;  // identifier answering ID_MSG, its channel 1 to 8
    bool receives_on(uint16_t identifier, uint8_t segment) const;
};

// Reads the tables from the image (ids: the frame descriptor table's directory).
MessagingTables messaging_tables(const MemoryView& mem, const std::map<uint16_t, IdDescriptors>& ids);

class Messaging {
public:
    explicit Messaging(std::vector<uint16_t>& memory);

    // Every FIFO empty from its first block (the station goes on the bus).
    void restart();

    // ---- host side
    // Whether channel c takes a frame now: 0, kUnknownFifo, kSendFifoFull.
    uint8_t room(uint16_t channel) const;
    // Queues a frame (control word, big-endian length L, the L bytes) in the
    // channel's next block; *desc its Desc_FIFO. A status.
    uint8_t write(uint16_t channel, const std::vector<uint8_t>& frame, uint16_t* desc);
    // The oldest received frame as the host reads it (control word, the
    // number of data bytes, the addresses, the data); its block is freed.
    uint8_t read(std::vector<uint8_t>* out);
    // Drops the newest n pending frames of a channel; the Desc_FIFO words of
    // the frames dropped, each high byte first.
    uint8_t purge(uint16_t channel, size_t n, std::vector<uint8_t>* out);
    size_t pending(uint16_t channel) const;

    // ---- bus side
    // Stores a frame the station takes (an RP_MSG entry); false when the
    // reception FIFO has no free block.
    bool store(const BusEntry& e);
    // The frame of that block went out: its block is freed. false when no
    // pending frame has that Desc_FIFO.
    bool complete(uint16_t desc);
    // Free blocks of the reception FIFO.
    uint32_t free_blocks() const;

private:
    MemoryView view() const { return MemoryView{mem_.data(), static_cast<uint32_t>(mem_.size())}; }
    uint16_t cursor(uint16_t at, int channel) const { return at != 0 ? at : fifo_offset(view(), channel); }
    void put_bytes(uint32_t buffer, const uint8_t* bytes, size_t n);
    uint8_t byte_at(uint32_t buffer, size_t index) const;
    void set_indicator(uint32_t block, uint16_t value) { mem_[block + image::block::kIndicator] = value; }

    struct Pending {
        uint16_t block = 0;  // zone offset
        uint16_t desc = 0;
    };
    std::vector<uint16_t>& mem_;
    // Zone offsets of the next block to fill (0: the FIFO's first block).
    std::array<uint16_t, image::kMsgChannels> write_at_{};
    std::array<std::deque<Pending>, image::kMsgChannels> pending_;
    uint16_t rx_write_ = 0;
    uint16_t rx_read_ = 0;
};

}  // namespace sim

#endif
