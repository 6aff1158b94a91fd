#include "sim/bus_segment.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint32_t kFree = 0;
constexpr uint32_t kJoined = 1;
constexpr int kSeqlockTries = 64;
constexpr uint32_t kFlagRefreshed = 0x01;
constexpr uint32_t kFlagWritten = 0x02;
constexpr uint32_t kFlagMsgRequest = 0x04;
constexpr uint32_t kFlagAperRequest = 0x08;

std::runtime_error system_error(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout, uint32_t mask)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, mask);
}

void init_mutex(pthread_mutex_t* m)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

// Locks a robust mutex; a mutex whose owner died is taken over.
void lock_robust(pthread_mutex_t* m)
{
    if (pthread_mutex_lock(m) == EOWNERDEAD)
        pthread_mutex_consistent(m);
}

// The ring entries and the produced values are seqlocks between processes;
// every access of theirs is sequentially consistent, which orders the data
// between the two sequence reads without fences.
void store_bytes(std::atomic<uint64_t>* words, uint32_t count, const uint8_t* bytes, uint32_t n)
{
    for (uint32_t w = 0; w < count; ++w) {
        uint64_t v = 0;
        for (uint32_t b = 0; b < 8; ++b) {
            const uint32_t i = 8 * w + b;
            if (i < n)
                v |= static_cast<uint64_t>(bytes[i]) << (8 * b);
        }
        words[w].store(v);
    }
}

void load_bytes(const std::atomic<uint64_t>* words, uint32_t count, uint8_t* bytes, uint32_t n)
{
    for (uint32_t w = 0; w < count && 8 * w < n; ++w) {
        const uint64_t v = words[w].load();
        for (uint32_t b = 0; b < 8 && 8 * w + b < n; ++b)
            bytes[8 * w + b] = static_cast<uint8_t>(v >> (8 * b));
    }
}

bool valid_name(const std::string& name)
{
    if (name.empty() || name.size() > seg::kMaxNameLength)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return name != "." && name != "..";
}

// Holds the object's flock: the creation and the last leave happen under it.
class FileLock {
public:
    explicit FileLock(int fd)
        : fd_(fd)
    {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { ::flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace

std::string Segment::object_name(const std::string& name)
{
    if (!valid_name(name))
        return std::string();
    return "/fip-segment-" + std::to_string(::getuid()) + "-" + name;
}

void Segment::initialise(seg::Layout* layout)
{
    seg::Header& h = layout->header;
    init_mutex(&h.lock);
    h.active.store(-1);
    for (seg::Slot& s : layout->slots) {
        init_mutex(&s.lease);
        s.subscriber.store(kNoSubscriber);
    }
    h.size = sizeof(seg::Layout);
    h.version = seg::kVersion;
    h.magic = seg::kMagic;
}

std::unique_ptr<Segment> Segment::open(const std::string& name)
{
    constexpr size_t size = sizeof(seg::Layout);
    if (name.empty()) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw system_error("private segment");
        auto* layout = static_cast<seg::Layout*>(p);
        initialise(layout);
        return std::unique_ptr<Segment>(new Segment(name, std::string(), -1, layout));
    }
    const std::string object = object_name(name);
    if (object.empty())
        throw std::runtime_error("bad segment name \"" + name + "\" (letters, digits, '-', '_', '.'; at most 64)");
    for (;;) {
        const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            throw system_error("segment " + name);
        struct stat st {};
        void* p = MAP_FAILED;
        {
            FileLock lock(fd);
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                throw system_error("segment " + name);
            }
            if (st.st_nlink == 0) {
                // removed by its last station meanwhile: open it afresh
                ::close(fd);
                continue;
            }
            const bool fresh = st.st_size == 0;
            if (!fresh && static_cast<size_t>(st.st_size) != size) {
                std::fprintf(stderr, "fip-sim: segment %s has another layout; replacing it\n", name.c_str());
                ::shm_unlink(object.c_str());
                ::close(fd);
                continue;
            }
            if (fresh && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
                ::close(fd);
                throw system_error("segment " + name);
            }
            p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) {
                ::close(fd);
                throw system_error("segment " + name);
            }
            auto* layout = static_cast<seg::Layout*>(p);
            if (fresh) {
                initialise(layout);
            } else if (layout->header.magic != seg::kMagic || layout->header.version != seg::kVersion ||
                       layout->header.size != size) {
                std::fprintf(stderr, "fip-sim: segment %s has another layout; replacing it\n", name.c_str());
                ::munmap(p, size);
                ::shm_unlink(object.c_str());
                ::close(fd);
                continue;
            }
        }
        return std::unique_ptr<Segment>(new Segment(name, object, fd, static_cast<seg::Layout*>(p)));
    }
}

Segment::Segment(std::string name, std::string object, int fd, seg::Layout* layout)
    : name_(std::move(name))
    , object_(std::move(object))
    , fd_(fd)
    , layout_(layout)
{
}

Segment::~Segment()
{
    ::munmap(layout_, sizeof(seg::Layout));
    if (fd_ >= 0)
        ::close(fd_);
}

// ---------------------------------------------------------------- slots

void Segment::clear_slot(seg::Slot& s)
{
    s.produced_count.store(0);
    s.subscriber.store(kNoSubscriber);
    s.silenced.store(0);
    s.election_ns.store(0);
    s.receive_count.store(0);
    s.channel_count.store(0);
    s.credit.store(0);
    s.repeats.store(0);
    for (seg::Channel& c : s.channels) {
        c.written.store(0);
        c.taken.store(0);
    }
    for (seg::List& l : s.lists) {
        l.written.store(0);
        l.taken.store(0);
    }
    s.pid.store(0);
    s.state.store(kFree);
    layout_->header.generation.fetch_add(1);
}

int Segment::join(pid_t pid)
{
    std::unique_ptr<FileLock> lock;
    if (fd_ >= 0)
        lock = std::make_unique<FileLock>(fd_);
    for (uint32_t i = 0; i < seg::kSlots; ++i) {
        seg::Slot& s = layout_->slots[i];
        const int r = pthread_mutex_trylock(&s.lease);
        if (r == EBUSY)
            continue;
        if (r == EOWNERDEAD)
            pthread_mutex_consistent(&s.lease);
        else if (r != 0)
            continue;
        clear_slot(s);
        s.asleep_until.store(std::numeric_limits<int64_t>::max());
        s.pid.store(pid);
        s.state.store(kJoined);
        layout_->header.generation.fetch_add(1);
        return static_cast<int>(i);
    }
    return -1;
}

void Segment::leave(int slot)
{
    if (slot < 0 || slot >= static_cast<int>(seg::kSlots))
        return;
    std::unique_ptr<FileLock> lock;
    if (fd_ >= 0)
        lock = std::make_unique<FileLock>(fd_);
    seg::Slot& s = layout_->slots[slot];
    clear_slot(s);
    pthread_mutex_unlock(&s.lease);
    if (fd_ < 0)
        return;
    for (uint32_t i = 0; i < seg::kSlots; ++i)
        if (alive(static_cast<int>(i)))
            return;
    // the last station takes the segment away
    ::shm_unlink(object_.c_str());
}

bool Segment::alive(int slot)
{
    if (slot < 0 || slot >= static_cast<int>(seg::kSlots))
        return false;
    seg::Slot& s = layout_->slots[slot];
    if (s.state.load() != kJoined)
        return false;
    const int r = pthread_mutex_trylock(&s.lease);
    if (r == EBUSY)
        return true;
    if (r == EOWNERDEAD) {
        pthread_mutex_consistent(&s.lease);
        clear_slot(s);
    }
    if (r == 0 || r == EOWNERDEAD)
        pthread_mutex_unlock(&s.lease);
    return false;
}

int32_t Segment::pid(int slot) const
{
    return layout_->slots[slot].pid.load();
}

// ---------------------------------------------------------------- wake-ups

void Segment::wake(int slot)
{
    seg::Slot& s = layout_->slots[slot];
    s.wake.fetch_add(1);
    futex(&s.wake, FUTEX_WAKE, INT_MAX, nullptr, 0);
}

void Segment::wake_all(int except)
{
    for (uint32_t i = 0; i < seg::kSlots; ++i)
        if (static_cast<int>(i) != except && layout_->slots[i].state.load(std::memory_order_relaxed) == kJoined)
            wake(static_cast<int>(i));
}

void Segment::wake_sleeping_past(int except, int64_t first_end)
{
    for (uint32_t i = 0; i < seg::kSlots; ++i) {
        const seg::Slot& s = layout_->slots[i];
        if (static_cast<int>(i) != except && s.state.load(std::memory_order_relaxed) == kJoined &&
            s.asleep_until.load() > first_end)
            wake(static_cast<int>(i));
    }
}

bool Segment::going_to_sleep(int slot, int64_t deadline, uint64_t head_seen)
{
    // Sequentially consistent against the publisher's head, then asleep_until:
    // either it sees this deadline or this thread sees its entries.
    layout_->slots[slot].asleep_until.store(deadline);
    return layout_->header.head.load() == head_seen;
}

uint32_t Segment::wake_word(int slot) const
{
    return layout_->slots[slot].wake.load();
}

void Segment::wait(int slot, uint32_t seen, int64_t deadline)
{
    seg::Slot& s = layout_->slots[slot];
    if (deadline == std::numeric_limits<int64_t>::max()) {
        futex(&s.wake, FUTEX_WAIT_BITSET, seen, nullptr, FUTEX_BITSET_MATCH_ANY);
        return;
    }
    timespec ts;
    ts.tv_sec = deadline / 1000000000;
    ts.tv_nsec = deadline % 1000000000;
    futex(&s.wake, FUTEX_WAIT_BITSET, seen, &ts, FUTEX_BITSET_MATCH_ANY);
}

// ---------------------------------------------------------------- the medium

uint64_t Segment::head() const
{
    return layout_->header.head.load();
}

bool Segment::read(uint64_t position, BusEntry* out) const
{
    const seg::Entry& e = layout_->ring[position % seg::kRing];
    if (e.seq.load() != position + 1)
        return false;
    out->start_ns = e.start_ns.load();
    out->end_ns = e.end_ns.load();
    const uint32_t head = e.head.load();
    const uint32_t shape = e.shape.load();
    out->kind = static_cast<EntryKind>(head >> 24);
    out->control = static_cast<uint8_t>(head >> 16);
    out->flags = static_cast<uint8_t>(head >> 8);
    out->length = static_cast<uint16_t>(shape >> 16);
    out->source = static_cast<int16_t>(static_cast<int32_t>(shape & 0xFFFF) - 1);
    out->subscriber = static_cast<uint16_t>(e.subscriber.load());
    out->tag = static_cast<uint16_t>(e.tag.load());
    out->receivers = e.receivers.load();
    load_bytes(e.data, seg::kFrameWords, out->data.data(), std::min<uint32_t>(out->length, kFrameBytes));
    return e.seq.load() == position + 1;
}

bool Segment::rewrite_data(uint64_t position, const BusEntry& entry, int64_t until, int64_t (*now)())
{
    seg::Entry& e = layout_->ring[position % seg::kRing];
    uint64_t complete = position + 1;
    if (!e.seq.compare_exchange_strong(complete, 0))
        return false;
    const uint16_t length = static_cast<uint16_t>(e.shape.load() >> 16);
    const bool rewrite = length == entry.length && now() < until;
    if (rewrite)
        store_bytes(e.data, seg::kFrameWords, entry.data.data(), std::min<uint16_t>(length, kFrameBytes));
    e.seq.store(position + 1);
    return rewrite;
}

Segment::Locked::Locked(Segment& segment)
    : s_(segment)
{
    lock_robust(&s_.layout_->header.lock);
}

Segment::Locked::~Locked()
{
    pthread_mutex_unlock(&s_.layout_->header.lock);
}

int32_t Segment::Locked::active() const
{
    return s_.active();
}

uint32_t Segment::Locked::epoch() const
{
    return s_.epoch();
}

int64_t Segment::Locked::busy_until() const
{
    return s_.busy_until();
}

uint32_t Segment::Locked::claim(int slot, int64_t now)
{
    seg::Header& h = s_.layout_->header;
    h.active.store(slot);
    h.busy_until.store(now);
    return h.epoch.fetch_add(1) + 1;
}

void Segment::Locked::release(int64_t now)
{
    seg::Header& h = s_.layout_->header;
    h.active.store(-1);
    h.busy_until.store(now);
    h.epoch.fetch_add(1);
}

void Segment::Locked::announce(int64_t busy_until)
{
    seg::Header& h = s_.layout_->header;
    if (busy_until > h.busy_until.load())
        h.busy_until.store(busy_until);
}

void Segment::Locked::append(const std::vector<BusEntry>& entries)
{
    seg::Header& h = s_.layout_->header;
    uint64_t position = h.head.load();
    for (const BusEntry& b : entries) {
        seg::Entry& e = s_.layout_->ring[position % seg::kRing];
        e.seq.store(0);
        e.start_ns.store(b.start_ns);
        e.end_ns.store(b.end_ns);
        e.head.store(static_cast<uint32_t>(b.kind) << 24 | static_cast<uint32_t>(b.control) << 16 |
                     static_cast<uint32_t>(b.flags) << 8);
        const uint16_t length = std::min<uint16_t>(b.length, kFrameBytes);
        e.shape.store(static_cast<uint32_t>(length) << 16 | static_cast<uint32_t>(b.source + 1));
        e.subscriber.store(b.subscriber);
        e.tag.store(b.tag);
        e.receivers.store(b.receivers);
        store_bytes(e.data, seg::kFrameWords, b.data.data(), length);
        e.seq.store(position + 1);
        ++position;
    }
    h.head.store(position);
}

int32_t Segment::active() const
{
    return layout_->header.active.load();
}

uint32_t Segment::epoch() const
{
    return layout_->header.epoch.load();
}

int64_t Segment::busy_until() const
{
    return layout_->header.busy_until.load();
}

// ---------------------------------------------------------------- produced variables

namespace {

void write_produced(seg::Produced& p, const ProducedVar& v)
{
    const uint32_t seq = p.seq.load();
    p.seq.store(seq + 1);
    const uint32_t flags = (v.refreshed ? kFlagRefreshed : 0) | (v.written ? kFlagWritten : 0) |
        (v.msg_request ? kFlagMsgRequest : 0) | (v.aper_request ? kFlagAperRequest : 0);
    p.head.store(static_cast<uint32_t>(v.identifier) << 16 | static_cast<uint32_t>(v.length) << 8 | flags);
    p.key.store(v.key);
    p.fresh_until.store(v.fresh_until);
    store_bytes(p.body, seg::kBodyWords, v.body.data(), v.length);
    p.seq.store(seq + 2);
}

}  // namespace

void Segment::write_table(int slot, const std::vector<ProducedVar>& table, uint16_t subscriber)
{
    seg::Slot& s = layout_->slots[slot];
    const size_t n = std::min<size_t>(table.size(), seg::kProducedPerSlot);
    if (table.size() > n)
        std::fprintf(stderr, "fip-sim: %zu produced variables, the segment carries the first %zu\n", table.size(), n);
    s.produced_count.store(0, std::memory_order_release);
    for (size_t i = 0; i < n; ++i)
        write_produced(s.produced[i], table[i]);
    s.subscriber.store(table.empty() ? kNoSubscriber : subscriber);
    s.produced_count.store(static_cast<uint32_t>(n), std::memory_order_release);
    layout_->header.generation.fetch_add(1);
}

void Segment::write_value(int slot, size_t index, const ProducedVar& var)
{
    seg::Slot& s = layout_->slots[slot];
    if (index < seg::kProducedPerSlot)
        write_produced(s.produced[index], var);
}

uint32_t Segment::produced_count(int slot) const
{
    return layout_->slots[slot].produced_count.load(std::memory_order_acquire);
}

bool Segment::read_value(int slot, size_t index, ProducedVar* out) const
{
    if (index >= seg::kProducedPerSlot)
        return false;
    const seg::Produced& p = layout_->slots[slot].produced[index];
    for (int tries = 0; tries < kSeqlockTries; ++tries) {
        const uint32_t seq = p.seq.load();
        if (seq & 1)
            continue;
        const uint32_t head = p.head.load();
        out->identifier = static_cast<uint16_t>(head >> 16);
        out->length = static_cast<uint8_t>(std::min<uint32_t>((head >> 8) & 0xFF, kRpDatHeader + kMaxVarValue));
        out->refreshed = (head & kFlagRefreshed) != 0;
        out->written = (head & kFlagWritten) != 0;
        out->msg_request = (head & kFlagMsgRequest) != 0;
        out->aper_request = (head & kFlagAperRequest) != 0;
        out->key = static_cast<uint16_t>(p.key.load());
        out->fresh_until = p.fresh_until.load();
        load_bytes(p.body, seg::kBodyWords, out->body.data(), out->length);
        if (p.seq.load() == seq)
            return true;
    }
    return false;
}

uint32_t Segment::value_version(int slot, size_t index) const
{
    return index < seg::kProducedPerSlot ? layout_->slots[slot].produced[index].seq.load() : 0;
}

uint16_t Segment::subscriber(int slot) const
{
    return static_cast<uint16_t>(layout_->slots[slot].subscriber.load());
}

void Segment::set_silenced(int slot, bool silenced)
{
    layout_->slots[slot].silenced.store(silenced ? 1 : 0);
}

void Segment::set_candidate(int slot, int64_t election_ns)
{
    layout_->slots[slot].election_ns.store(election_ns);
}

int64_t Segment::shortest_election(int except) const
{
    int64_t shortest = std::numeric_limits<int64_t>::max();
    for (uint32_t i = 0; i < seg::kSlots; ++i) {
        const seg::Slot& s = layout_->slots[i];
        const int64_t e = s.election_ns.load(std::memory_order_relaxed);
        if (static_cast<int>(i) != except && e > 0 && s.state.load(std::memory_order_relaxed) == kJoined)
            shortest = std::min(shortest, e);
    }
    return shortest;
}

bool Segment::silenced(int slot) const
{
    return layout_->slots[slot].silenced.load() != 0;
}

uint32_t Segment::generation() const
{
    return layout_->header.generation.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- faults

bool Segment::add_drop(uint16_t identifier, uint16_t n)
{
    const uint32_t entry = static_cast<uint32_t>(identifier) << 16 | n;
    for (auto& d : layout_->header.drops) {
        uint32_t v = d.load();
        while (v >> 16 == identifier && (v & 0xFFFF) != 0) {
            if (d.compare_exchange_weak(v, entry))
                return true;
        }
    }
    for (auto& d : layout_->header.drops) {
        uint32_t v = d.load();
        while ((v & 0xFFFF) == 0) {
            if (d.compare_exchange_weak(v, entry))
                return true;
        }
    }
    return false;
}

bool Segment::take_drop(uint16_t identifier)
{
    for (auto& d : layout_->header.drops) {
        uint32_t v = d.load(std::memory_order_relaxed);
        while (v >> 16 == identifier && (v & 0xFFFF) != 0) {
            if (d.compare_exchange_weak(v, v - 1))
                return true;
        }
    }
    return false;
}

void Segment::set_ack_drops(uint32_t n)
{
    layout_->header.ack_drops.store(n);
}

bool Segment::take_ack_drop()
{
    std::atomic<uint32_t>& d = layout_->header.ack_drops;
    uint32_t v = d.load();
    while (v != 0) {
        if (d.compare_exchange_weak(v, v - 1))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- messaging

void Segment::write_messaging(int slot, const MessagingTables& t)
{
    seg::Slot& s = layout_->slots[slot];
    s.receive_count.store(0);
    s.channel_count.store(0);
    s.repeats.store(t.repeats);
    for (size_t i = 0; i < t.segments.size(); ++i)
        s.segments[i].store(t.segments[i]);
    const size_t receives = std::min<size_t>(t.receives.size(), seg::kMsgIds);
    const size_t channels = std::min<size_t>(t.channels.size(), seg::kMsgIds);
    if (receives < t.receives.size() || channels < t.channels.size())
        std::fprintf(stderr, "fip-sim: more than %u message identifiers, the segment carries the first\n",
                     seg::kMsgIds);
    for (size_t i = 0; i < receives; ++i)
        s.receives[i].store(t.receives[i]);
    for (size_t i = 0; i < channels; ++i)
        s.channel_ids[i].store(static_cast<uint32_t>(t.channels[i].first) << 16 | t.channels[i].second);
    s.receive_count.store(static_cast<uint32_t>(receives));
    s.channel_count.store(static_cast<uint32_t>(channels));
}

void Segment::set_credit(int slot, int32_t n)
{
    layout_->slots[slot].credit.store(n);
}

void Segment::add_credit(int slot, int32_t n)
{
    layout_->slots[slot].credit.fetch_add(n);
}

void Segment::queue_frame(int slot, unsigned channel, uint16_t desc, const std::vector<uint8_t>& bytes)
{
    seg::Channel& c = layout_->slots[slot].channels[channel % seg::kChannels];
    const uint32_t at = c.written.load();
    seg::Frame& f = c.frames[at % seg::kChannelFrames];
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(bytes.size()), kFrameBytes);
    f.head.store(static_cast<uint32_t>(desc) << 16 | length);
    store_bytes(f.data, seg::kFrameWords, bytes.data(), length);
    c.written.store(at + 1);
}

void Segment::queue_aperiodic(int slot, unsigned list, uint16_t identifier)
{
    seg::List& l = layout_->slots[slot].lists[list % 2];
    const uint32_t at = l.written.load();
    if (at - l.taken.load() >= kAperListMax)
        return;
    l.ids[at % kAperListMax].store(identifier);
    l.written.store(at + 1);
}

uint32_t Segment::purge_frames(int slot, unsigned channel)
{
    Locked locked(*this);
    seg::Channel& c = layout_->slots[slot].channels[channel % seg::kChannels];
    const uint32_t written = c.written.load();
    const uint32_t n = written - c.taken.load();
    c.taken.store(written);
    return n;
}

uint32_t Segment::purge_aperiodic(int slot, unsigned list)
{
    Locked locked(*this);
    seg::List& l = layout_->slots[slot].lists[list % 2];
    const uint32_t written = l.written.load();
    const uint32_t n = written - l.taken.load();
    l.taken.store(written);
    return n;
}

bool Segment::oldest_frame(int slot, unsigned channel, PendingFrame* out) const
{
    if (slot < 0 || slot >= static_cast<int>(seg::kSlots) || channel >= seg::kChannels)
        return false;
    const seg::Channel& c = layout_->slots[slot].channels[channel];
    const uint32_t taken = c.taken.load();
    const uint32_t waiting = c.written.load() - taken;
    if (waiting == 0 || waiting > seg::kChannelFrames)
        return false;
    const seg::Frame& f = c.frames[taken % seg::kChannelFrames];
    const uint32_t head = f.head.load();
    out->slot = slot;
    out->subscriber = subscriber(slot);
    out->desc = static_cast<uint16_t>(head >> 16);
    out->length = static_cast<uint16_t>(std::min<uint32_t>(head & 0xFFFF, kFrameBytes));
    load_bytes(f.data, seg::kFrameWords, out->data.data(), out->length);
    return out->length >= kMsgControlBytes + kMsgAddressBytes;
}

void Segment::take_frame(int slot, unsigned channel)
{
    if (slot >= 0 && slot < static_cast<int>(seg::kSlots) && channel < seg::kChannels)
        layout_->slots[slot].channels[channel].taken.fetch_add(1);
}

unsigned Segment::channel_of(int slot, uint16_t identifier) const
{
    const seg::Slot& s = layout_->slots[slot];
    const uint32_t n = std::min<uint32_t>(s.channel_count.load(), seg::kMsgIds);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = s.channel_ids[i].load();
        if (v >> 16 == identifier)
            return v & 0xFF;
    }
    return 0;
}

bool Segment::receives(int slot, uint16_t identifier, uint8_t segment) const
{
    const seg::Slot& s = layout_->slots[slot];
    if (!(s.segments[segment / 32].load() >> (segment % 32) & 1))
        return false;
    const uint32_t n = std::min<uint32_t>(s.receive_count.load(), seg::kMsgIds);
    for (uint32_t i = 0; i < n; ++i)
        if (s.receives[i].load() == identifier)
            return true;
    return false;
}

bool Segment::reserve_block(int slot)
{
    std::atomic<int32_t>& credit = layout_->slots[slot].credit;
    int32_t v = credit.load();
    while (v > 0) {
        if (credit.compare_exchange_weak(v, v - 1))
            return true;
    }
    return false;
}

unsigned Segment::repeats(int slot) const
{
    return layout_->slots[slot].repeats.load();
}

size_t Segment::aperiodic_list(int slot, unsigned list, uint16_t* ids, size_t max) const
{
    if (slot < 0 || slot >= static_cast<int>(seg::kSlots))
        return 0;
    const seg::List& l = layout_->slots[slot].lists[list % 2];
    const uint32_t taken = l.taken.load();
    const size_t n = std::min<size_t>(std::min<uint32_t>(l.written.load() - taken, kAperListMax), max);
    for (size_t i = 0; i < n; ++i)
        ids[i] = static_cast<uint16_t>(l.ids[(taken + i) % kAperListMax].load());
    return n;
}

void Segment::take_aperiodic(int slot, unsigned list, size_t n)
{
    if (slot >= 0 && slot < static_cast<int>(seg::kSlots))
        layout_->slots[slot].lists[list % 2].taken.fetch_add(static_cast<uint32_t>(n));
}

}  // namespace sim
