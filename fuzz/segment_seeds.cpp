// Writes the seed corpus of the segment_reader target: one patch list per
// kind of damage a peer can do to the layout (see segment_reader.cpp for
// the format), into the directory given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/bus_segment.h"

namespace {

using sim::seg::Layout;

class Seed {
public:
    // A patch of the bytes of a value at the field's place in the layout.
    template <typename T> Seed& put(size_t offset, T value)
    {
        const auto at = static_cast<uint32_t>(offset);
        for (size_t i = 0; i < sizeof at; ++i)
            bytes_.push_back(static_cast<uint8_t>(at >> (8 * i)));
        bytes_.push_back(static_cast<uint8_t>(sizeof value));
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        bytes_.insert(bytes_.end(), p, p + sizeof value);
        return *this;
    }
    bool write(const std::string& path) const
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
        return static_cast<bool>(out);
    }

private:
    std::vector<uint8_t> bytes_;
};

// The offset of a field, from a layout of this program's own.
template <typename F> size_t offset_of(const Layout& l, const F& field)
{
    return static_cast<size_t>(reinterpret_cast<const uint8_t*>(&field) - reinterpret_cast<const uint8_t*>(&l));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_segment_seeds DIR\n");
        return 2;
    }
    static Layout l;  // only its addresses are used
    const std::string dir = argv[1];
    const sim::seg::Entry& newest = l.ring[5];
    const sim::seg::Slot& s = l.slots[0];
    const bool ok = Seed().put(offset_of(l, l.header.active), uint32_t{0x1234}).write(dir + "/forged_active") &&
        Seed().put(offset_of(l, l.header.magic), uint32_t{0}).write(dir + "/magic_zeroed") &&
        Seed().put(offset_of(l, l.header.head), uint64_t{2}).write(dir + "/head_back") &&
        Seed().put(offset_of(l, l.header.head), ~uint64_t{0}).write(dir + "/head_far_ahead") &&
        Seed().put(offset_of(l, l.header.busy_until), INT64_MAX).write(dir + "/announced_for_ever") &&
        Seed().put(offset_of(l, newest.end_ns), INT64_MAX).write(dir + "/entry_end_far_ahead") &&
        Seed().put(offset_of(l, newest.shape), uint32_t{0xFFFFFFFF}).write(dir + "/entry_shape") &&
        Seed().put(offset_of(l, s.produced_count), uint32_t{0xFFFFFFFF}).write(dir + "/produced_count") &&
        Seed().put(offset_of(l, s.produced[0].seq), uint32_t{1}).write(dir + "/value_left_odd") &&
        Seed().put(offset_of(l, s.produced[0].head), uint32_t{0xFFFFFFFF}).write(dir + "/value_head") &&
        Seed().put(offset_of(l, s.channels[0].written), uint32_t{0x80000000}).write(dir + "/channel_cursor") &&
        Seed().put(offset_of(l, s.lists[0].taken), uint32_t{0xFFFFFFF0}).write(dir + "/list_cursor") &&
        Seed().put(offset_of(l, s.channel_ids[0]), uint32_t{0x020100C8}).write(dir + "/channel_number") &&
        Seed().put(offset_of(l, s.receive_count), uint32_t{0xFFFFFFFF}).write(dir + "/receive_count") &&
        Seed().put(offset_of(l, s.state), uint32_t{7}).put(offset_of(l, s.pid), int32_t{-1}).write(dir + "/own_slot");
    return ok ? 0 : 1;
}
