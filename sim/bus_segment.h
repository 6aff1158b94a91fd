// The simulated bus segment shared by the stations of several processes: a
// shared-memory object (/dev/shm/fip-segment-<uid>-<name>) holding the
// medium as a ring of bus entries written by the active arbiter, one slot per
// station with the values it produces, and the arbiter role. A slot's lease
// is the kernel's record lock on the object, held for the station's life and
// released by the kernel when the station dies; the segment lock is a word
// naming its holder's slot, taken over from a dead or forged holder and
// waited for with a bound. Wake-ups are futexes in the slots. Everything
// read from the mapping is checked before it is used, and a station whose
// segment is lost (overwritten header, lock held beyond the bound, object
// shrunk, removed or replaced) sees lost().
// A segment without a name is private to one process (a sealed memory file).
#ifndef SIM_BUS_SEGMENT_H
#define SIM_BUS_SEGMENT_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/bus_arbiter.h"
#include "sim/bus_frame.h"
#include "sim/fipcode_image.h"
#include "sim/fipcode_station.h"

namespace sim {

namespace seg {
constexpr uint32_t kMagic = 0x46495053;  // "FIPS"
constexpr uint32_t kVersion = 4;
constexpr uint32_t kSlots = 64;
constexpr uint32_t kRing = 1024;  // entries; a power of two
constexpr uint32_t kProducedPerSlot = 1024;
constexpr uint32_t kDrops = 16;
constexpr uint32_t kFrameWords = kFrameBytes / 8;
constexpr uint32_t kBodyWords = (kRpDatHeader + kMaxVarValue) / 8;
constexpr size_t kMaxNameLength = 64;
constexpr uint32_t kMsgIds = 256;  // identifiers a slot receives messages on, or answers ID_MSG with
// A slot's emission channels mirror its station's emission FIFOs.
constexpr uint32_t kChannels = image::kMsgChannels;
constexpr uint32_t kChannelFrames = image::kTxBlocks;  // an emission FIFO's blocks
static_assert((kRing & (kRing - 1)) == 0, "ring size is a power of two");
static_assert(kFrameBytes % 8 == 0 && (kRpDatHeader + kMaxVarValue) % 8 == 0, "whole words");
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "atomics usable across processes");

// One bus entry of the ring; seq is position + 1 once complete.
struct Entry {
    std::atomic<uint64_t> seq;
    std::atomic<int64_t> start_ns;
    std::atomic<int64_t> end_ns;
    std::atomic<uint32_t> head;   // kind << 24 | control << 16 | flags << 8
    std::atomic<uint32_t> shape;  // length << 16 | (source + 1)
    std::atomic<uint32_t> subscriber;
    std::atomic<uint32_t> tag;
    std::atomic<uint64_t> receivers;
    std::atomic<uint64_t> data[kFrameWords];
};

// A frame of an emission channel (the control word, the addresses, the data).
struct Frame {
    std::atomic<uint32_t> head;  // desc << 16 | length
    std::atomic<uint64_t> data[kFrameWords];
};

// An emission channel's frames, written by the slot's station, taken by the
// active arbiter (or withdrawn by a purge) under the segment lock.
struct Channel {
    std::atomic<uint32_t> written;
    std::atomic<uint32_t> taken;
    Frame frames[kChannelFrames];
};

// An aperiodic list, the same way.
struct List {
    std::atomic<uint32_t> written;
    std::atomic<uint32_t> taken;
    std::atomic<uint32_t> ids[kAperListMax];
};

// A produced variable of a slot (seqlock: seq odd while it is written).
struct Produced {
    std::atomic<uint32_t> seq;
    std::atomic<uint32_t> head;  // identifier << 16 | length << 8 | flags
    std::atomic<uint32_t> key;
    std::atomic<uint32_t> spare;
    std::atomic<int64_t> fresh_until;
    std::atomic<uint64_t> body[kBodyWords];
};

struct Slot {
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> wake;  // futex word
    std::atomic<int32_t> pid;
    std::atomic<uint32_t> subscriber;
    std::atomic<uint32_t> silenced;  // the station's transmitter is off
    std::atomic<uint32_t> produced_count;
    std::atomic<int64_t> election_ns;  // an arbiter candidate's election time, 0: none
    std::atomic<int64_t> asleep_until;  // the owner's bus thread sleeps until then, INT64_MAX: until woken
    Produced produced[kProducedPerSlot];
    // Messaging, as the station's image says (counts 0 while rewritten or off the bus).
    std::atomic<uint32_t> repeats;
    std::atomic<int32_t> credit;  // free reception blocks not yet reserved
    std::atomic<uint32_t> segments[8];
    std::atomic<uint32_t> receive_count;
    std::atomic<uint32_t> receives[kMsgIds];  // identifiers, ascending
    std::atomic<uint32_t> channel_count;
    std::atomic<uint32_t> channel_ids[kMsgIds];  // identifier << 16 | channel
    Channel channels[kChannels];
    List lists[2];
};

struct Header {
    uint32_t magic;
    uint32_t version;
    uint64_t size;
    std::atomic<uint32_t> lock;           // the arbiter role and publication: holder's slot + 1, 0: free
    std::atomic<int32_t> active;          // slot of the active arbiter, -1: none
    std::atomic<uint32_t> epoch;          // counts the changes of the active arbiter
    std::atomic<int64_t> busy_until;      // the active arbiter's traffic is announced up to here
    std::atomic<uint64_t> head;           // entries published
    std::atomic<uint32_t> generation;     // slots joined or left, tables changed
    std::atomic<uint32_t> drops[kDrops];  // identifier << 16 | answers still to drop
    std::atomic<uint32_t> ack_drops;      // acknowledgements still to drop
};

struct Layout {
    Header header;
    Entry ring[kRing];
    Slot slots[kSlots];
};
}  // namespace seg

// A segment object that is not this user's own sound segment: refused, left as it is.
class SegmentRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Segment {
public:
    // How long the segment lock and the object's creation lock are waited for.
    static constexpr int64_t kLockWaitNs = 250000000;

    // Whether an open makes a named segment that does not exist yet: a
    // station plugs into the cable and makes it; a listener only listens.
    enum class Missing { create, refuse };

    // The named segment (created when missing, unless refused) or, for an
    // empty name, a private one. Throws std::runtime_error for a bad name, a
    // system error or a refused missing segment, SegmentRefused for an
    // object that is not a sound segment of this user's (another owner or
    // mode, another layout while stations hold it).
    static std::unique_ptr<Segment> open(const std::string& name, Missing missing = Missing::create);
    // Throws std::runtime_error for a name that no segment can have.
    static void check_name(const std::string& name);
    // The shared-memory object name of a segment name; empty for a bad name.
    static std::string object_name(const std::string& name);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    const std::string& name() const { return name_; }

    // The segment can no longer be used: its header was overwritten, its
    // lock held beyond the bound, the object shrunk (the mapping is then
    // private zeros), removed or replaced at its name. Once lost, always.
    bool lost() const;
    // Why (empty while it is sound).
    std::string lost_reason() const;
    // Looks at the header, the object's size and the object at the name;
    // restores the own slot's fields a peer overwrote. false: lost.
    bool check(int own_slot);
    // Fields read from the mapping that were out of range and skipped.
    uint64_t corrupt() const { return corrupt_.load(std::memory_order_relaxed); }
    void count_corrupt() const { corrupt_.fetch_add(1, std::memory_order_relaxed); }

    // The calling thread takes a free slot (reclaiming those of dead
    // stations) and holds it until leave(), from the same thread. -1: full.
    int join(pid_t pid);
    void leave(int slot);
    // The slot is held by a live station; a dead one's slot is freed.
    bool alive(int slot);
    int32_t pid(int slot) const;

    // Wake-ups.
    void wake(int slot);
    // Wakes every station on the segment but one (-1: all).
    void wake_all(int except = -1);
    // After a publication whose first entry ends at first_end: wakes every
    // station but one that sleeps past first_end (the others see the entries
    // when they wake).
    void wake_sleeping_past(int except, int64_t first_end);
    // The slot's thread is about to sleep until deadline, having read the
    // medium up to head_seen: false when more was published meanwhile (it
    // should look again instead). Pairs with wake_sleeping_past. A value a
    // peer wrote into the slot's field since the last call is counted corrupt.
    bool going_to_sleep(int slot, int64_t deadline, uint64_t head_seen);
    uint32_t wake_word(int slot) const;
    // Sleeps until the slot is woken after `seen` was read, or until the
    // monotonic deadline (ns; INT64_MAX: no deadline).
    void wait(int slot, uint32_t seen, int64_t deadline);

    // The medium.
    uint64_t head() const;
    // Entry at position; false when it has been overwritten, is not there or
    // is being rewritten (a reader meets that for a few stores, then retries).
    bool read(uint64_t position, BusEntry* out) const;
    // The published entry at position is in the middle of a rewrite (its
    // sequence word cleared): worth reading again, unlike one overwritten or damaged.
    bool rewriting(uint64_t position) const;
    // The active arbiter samples a value at its bus time: rewrites the data
    // bytes of the published entry at position (same length) while now() is
    // before `until`, checked once readers see the entry incomplete, so every
    // reader that takes it from `until` on gets the same bytes. false: the
    // entry was overwritten, has another length, or `until` has passed.
    bool rewrite_data(uint64_t position, const BusEntry& entry, int64_t until, int64_t (*now)());

    // The arbiter role and publication, under the segment lock. A lock that
    // cannot be had within kLockWaitNs is not held and the segment is lost.
    class Locked {
    public:
        explicit Locked(Segment& segment);
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        bool held() const { return held_; }
        int32_t active() const;
        uint32_t epoch() const;
        int64_t busy_until() const;
        // slot becomes the active arbiter; returns the new epoch
        uint32_t claim(int slot, int64_t now);
        void release(int64_t now);
        void announce(int64_t busy_until);
        // Returns the position of the first entry (the ring's head before).
        uint64_t append(const std::vector<BusEntry>& entries);

    private:
        Segment& s_;
        bool held_ = false;
    };
    int32_t active() const;
    uint32_t epoch() const;
    int64_t busy_until() const;

    // Produced variables: written by the owner of the slot, read by the arbiter.
    void write_table(int slot, const std::vector<ProducedVar>& table, uint16_t subscriber);
    void write_value(int slot, size_t index, const ProducedVar& var);
    uint32_t produced_count(int slot) const;
    bool read_value(int slot, size_t index, ProducedVar* out) const;
    // Changes with every write of the variable (0 for a slot or an index past the table's room).
    uint32_t value_version(int slot, size_t index) const;
    uint16_t subscriber(int slot) const;
    void set_silenced(int slot, bool silenced);
    // The slot's arbiter takes part in elections with this election time (0: not).
    void set_candidate(int slot, int64_t election_ns);
    // The shortest election time of the other live candidates; INT64_MAX: none.
    int64_t shortest_election(int except) const;
    bool silenced(int slot) const;
    uint32_t generation() const;

    // Faults: drop the next n answers of an identifier; the next n
    // acknowledgements of messages.
    bool add_drop(uint16_t identifier, uint16_t n);
    bool take_drop(uint16_t identifier);
    void set_ack_drops(uint32_t n);
    bool take_ack_drop();

    // Messaging of a slot, written by its station.
    void write_messaging(int slot, const MessagingTables& tables);
    void set_credit(int slot, int32_t n);
    void add_credit(int slot, int32_t n);
    void queue_frame(int slot, unsigned channel, uint16_t desc, const std::vector<uint8_t>& bytes);
    void queue_aperiodic(int slot, unsigned list, uint16_t identifier);
    // Withdraw what the arbiter has not taken (under the segment lock); how many.
    uint32_t purge_frames(int slot, unsigned channel);
    uint32_t purge_aperiodic(int slot, unsigned list);
    // Read and taken by the active arbiter, under the segment lock.
    bool oldest_frame(int slot, unsigned channel, PendingFrame* out) const;
    void take_frame(int slot, unsigned channel);
    // The channel 1 to 8 of a slot that answers ID_MSG(identifier); 0: none.
    unsigned channel_of(int slot, uint16_t identifier) const;
    bool receives(int slot, uint16_t identifier, uint8_t segment) const;
    // Takes a reception block of the slot when it has one left.
    bool reserve_block(int slot);
    unsigned repeats(int slot) const;
    size_t aperiodic_list(int slot, unsigned list, uint16_t* ids, size_t max) const;
    void take_aperiodic(int slot, unsigned list, size_t n);

    // The mapping, for tests and the fuzz harness that write it as a peer would.
    void* image() { return layout_; }

private:
    Segment(std::string name, std::string object, int fd, seg::Layout* layout);
    static void initialise(seg::Layout* layout);
    void clear_slot(seg::Slot& s);
    bool slot_index(int slot) const;
    void lose(const std::string& reason);
    bool lock_segment();
    void unlock_segment();
    bool lease_held(int slot) const;

    std::string name_;
    std::string object_;  // shared-memory object; empty: private
    int fd_ = -1;
    seg::Layout* layout_ = nullptr;
    int mapping_ = -1;  // the entry of the process's mappings that a bus error makes private
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::mutex local_;  // the segment lock among this process's threads (tried, never waited on)
    mutable std::mutex reason_mu_;
    std::string reason_;
    std::atomic<uint64_t> own_{0};  // slots joined through this object
    // What this process last wrote of its own slots' tables, restored by check().
    std::atomic<uint32_t> own_counts_[seg::kSlots] = {};
    std::atomic<uint32_t> own_subscribers_[seg::kSlots] = {};
    std::atomic<uint32_t> own_silenced_[seg::kSlots] = {};
    // What this process last wrote of its own slots' sleep, to notice a peer's write.
    std::atomic<int64_t> own_asleep_until_[seg::kSlots] = {};
    std::atomic<bool> lost_{false};
    mutable std::atomic<uint64_t> corrupt_{0};
};

}  // namespace sim

#endif
