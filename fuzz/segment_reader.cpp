// Fuzz target: a station's reader of the shared bus segment. The input is a
// list of patches laid over a segment where one station has joined,
// published its produced values and messaging tables, and an arbiter has
// put a macrocycle on the medium: each patch is a 4-byte offset (little
// endian, modulo the layout's size), a 1-byte length and that many bytes,
// as a peer writing the mapping would. Every reader of the segment then
// takes what it finds, as the bus thread and the arbiter do, and a producer
// looks for its answers on it; whatever it hands on must be within its
// range, and no read may fault or loop.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/bus_frame.h"
#include "sim/bus_sampler.h"
#include "sim/bus_segment.h"
#include "sim/bus_wake_plan.h"
#include "sim/fipcode_station.h"

namespace {

using sim::Segment;

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "segment reader: %s\n", what);
        std::abort();
    }
}

// The segment before the peer writes it.
void populate(Segment& segment, int slot)
{
    std::vector<sim::ProducedVar> table(3);
    for (size_t i = 0; i < table.size(); ++i) {
        table[i].identifier = static_cast<uint16_t>(0x8426 + i);
        table[i].key = static_cast<uint16_t>(11 + i);
        table[i].refreshed = i == 0;
        table[i].length = 10;
        table[i].body[0] = 0x40;
        table[i].body[1] = 8;
    }
    segment.write_table(slot, table, 1);
    sim::MessagingTables tables;
    tables.repeats = 2;
    tables.receives = {0x0101, 0x0102};
    tables.channels = {{0x0201, 1}};
    segment.write_messaging(slot, tables);
    segment.set_credit(slot, 4);
    segment.queue_frame(slot, 0, 0x0010, std::vector<uint8_t>(12, 0x55));
    segment.queue_aperiodic(slot, 0, 0x8426);
    std::vector<sim::BusEntry> cycle;
    for (uint16_t id : {0x9003, 0x8426, 0x8427}) {
        cycle.push_back(sim::question_frame(sim::frame_control::kIdDat, id));
        sim::BusEntry answer;
        answer.control = sim::frame_control::kRpDat;
        answer.length = 10;
        answer.data[1] = 8;
        cycle.push_back(answer);
    }
    int64_t t = 1000;
    for (sim::BusEntry& e : cycle) {
        e.source = static_cast<int16_t>(slot);
        e.start_ns = t;
        e.end_ns = t += 500;
    }
    Segment::Locked locked(segment);
    locked.claim(slot, 0);
    locked.append(cycle);
}

void patch(Segment& segment, const uint8_t* data, size_t size)
{
    auto* image = static_cast<uint8_t*>(segment.image());
    constexpr size_t kImage = sizeof(sim::seg::Layout);
    while (size >= 5) {
        uint32_t offset = 0;
        std::memcpy(&offset, data, sizeof offset);
        const size_t n = std::min<size_t>(data[4], size - 5);
        const size_t at = offset % kImage;
        const size_t fits = std::min(n, kImage - at);
        std::memcpy(image + at, data + 5, fits);
        data += 5 + n;
        size -= 5 + n;
    }
}

void read_medium(Segment& segment, int slot)
{
    sim::AwaitedIdentifiers awaited;
    awaited.set({0x8426, 0x8427});
    const uint64_t head = segment.head();
    const uint64_t oldest = head > sim::seg::kRing ? head - sim::seg::kRing : 0;
    int32_t question = -1;
    int64_t cycle_ends[2] = {0, 0};
    for (uint64_t p = oldest; p < head; ++p) {
        sim::BusEntry e;
        if (!segment.read(p, &e))
            continue;
        require(e.source >= -1 && e.source < static_cast<int>(sim::seg::kSlots), "entry source out of range");
        require(e.length <= sim::kFrameBytes, "entry longer than a frame");
        require(e.end_ns >= e.start_ns, "entry ends before it starts");
        sim::bus_entry_well_formed(e);
        // the wake-up a station's bus thread plans from here, and the end of cycle it expects
        const sim::WakePlan wake = sim::plan_wake(e.end_ns, question, slot, awaited, [&](size_t k, sim::BusEntry* x) {
            return p + k < head && segment.read(p + k, x);
        });
        require(wake.at >= e.end_ns, "a wake-up planned before the entry's end");
        if (e.kind == sim::EntryKind::frame && e.control == sim::frame_control::kRpDat && question == 0x9003) {
            cycle_ends[0] = cycle_ends[1];
            cycle_ends[1] = e.end_ns;
        }
        const int64_t now = e.start_ns;
        const int64_t expected = sim::expected_cycle_end(cycle_ends[0], cycle_ends[1], now, 1000000000);
        require(expected == INT64_MAX || (expected > now && expected - now <= 1000000000),
                "an end of cycle expected out of range");
        question = e.kind == sim::EntryKind::frame && e.control == sim::frame_control::kIdDat ? e.identifier() : -1;
    }
}

// A producer's host write looks for its answers on the medium that have
// not started (all of them, at time 0) and rewrites none that has.
void write_own_value(Segment& segment, int slot)
{
    sim::ProducedVar v;
    v.identifier = 0x8426;
    v.length = 10;
    v.body[0] = 0x40;
    v.body[1] = 8;
    require(sim::sample_own_answers(segment, slot, v, 0) <= sim::kOwnAnswersLooked, "more answers than looked at");
}

void read_slots(Segment& segment)
{
    const int32_t active = segment.active();
    require(active >= -1 && active < static_cast<int>(sim::seg::kSlots), "active slot out of range");
    segment.shortest_election(-1);
    for (int slot = 0; slot < static_cast<int>(sim::seg::kSlots); ++slot) {
        segment.alive(slot);
        const uint32_t n = segment.produced_count(slot);
        require(n <= sim::seg::kProducedPerSlot, "produced count beyond the slot");
        for (uint32_t j = 0; j < n; ++j) {
            sim::ProducedVar v;
            if (segment.read_value(slot, j, &v))
                require(v.length <= v.body.size(), "produced value longer than its body");
        }
        const auto read_queue = [&](unsigned channel) {
            sim::PendingFrame f;
            if (!segment.oldest_frame(slot, channel, &f))
                return;
            require(channel < sim::seg::kChannels, "a frame in a channel beyond the queues");
            require(f.length <= sim::kFrameBytes, "queued frame longer than a frame");
        };
        for (unsigned c = 0; c < sim::seg::kChannels; ++c)
            read_queue(c);
        // The queue that the arbiter picks for a message identifier, by the
        // channel number that the peer's table gives, whatever it is.
        read_queue(segment.channel_of(slot, 0x0201));
        uint16_t ids[sim::kAperListMax];
        for (unsigned list = 0; list < 2; ++list)
            require(segment.aperiodic_list(slot, list, ids, sim::kAperListMax) <= sim::kAperListMax,
                    "aperiodic list beyond its room");
        segment.receives(slot, 0x0101, 0);
        segment.repeats(slot);
        segment.subscriber(slot);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<Segment> segment = Segment::open("");
    const int slot = segment->join(1);
    require(slot >= 0, "no slot on a fresh segment");
    populate(*segment, slot);
    patch(*segment, data, size);
    segment->check(slot);
    read_medium(*segment, slot);
    write_own_value(*segment, slot);
    read_slots(*segment);
    {
        Segment::Locked locked(*segment);
        if (locked.held())
            locked.active();
    }
    segment->leave(slot);
    return 0;
}
