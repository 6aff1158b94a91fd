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
#include <csignal>
#include <utility>
#include <limits>
#include <stdexcept>

#include "platform/hwio.h"
#include "platform/error_text.h"

namespace sim {

namespace {

constexpr uint32_t kFree = 0;
constexpr uint32_t kJoined = 1;
constexpr int kSeqlockTries = 64;
// A compare-and-swap on a word that peers keep changing is given up after these.
constexpr int kCasTries = 64;
constexpr uint32_t kFlagRefreshed = 0x01;
constexpr uint32_t kFlagWritten = 0x02;
constexpr uint32_t kFlagMsgRequest = 0x04;
constexpr uint32_t kFlagAperRequest = 0x08;

std::runtime_error system_error(const std::string& what)
{
    const int err = errno;
    return std::runtime_error(what + ": " + platform::error_text(err));
}

// The callers pass operations without the private flag, so the kernel matches waiters and wakers
// by the shared page and not by the address in one process. The mask matters to the bitset
// operations alone.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout, uint32_t mask)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, mask);
}

// The segment lock's word while a process that holds no slot has it.
constexpr uint32_t kNoHolder = 0xFFFFFFFF;

// The segment lock's word for a process whose own slots are `own`: its first slot + 1.
uint32_t holder_word(uint64_t own)
{
    return own == 0 ? kNoHolder : static_cast<uint32_t>(__builtin_ctzll(own)) + 1;
}

// The slots' leases are the kernel's record locks on the object (open file
// description locks), slot i's on byte 1 + i. They live in the kernel, not in
// the mapping, so no write of a peer can forge or break one, and the kernel
// releases those of a station that dies.
off_t lease_byte(int slot)
{
    return 1 + slot;
}

int record_lock(int fd, int cmd, short type, off_t byte)
{
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = byte;
    l.l_len = 1;
    return ::fcntl(fd, cmd, &l) == 0 ? (cmd == F_OFD_GETLK ? l.l_type : 0) : -1;
}

bool try_record_lock(int fd, off_t byte)
{
    return record_lock(fd, F_OFD_SETLK, F_WRLCK, byte) == 0;
}

void record_unlock(int fd, off_t byte)
{
    record_lock(fd, F_OFD_SETLK, F_UNLCK, byte);
}

// Another open description of the object holds the byte.
bool record_held(int fd, off_t byte)
{
    const int type = record_lock(fd, F_OFD_GETLK, F_WRLCK, byte);
    return type == F_WRLCK || type == F_RDLCK;
}

void pause_ns(int64_t ns)
{
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Retries a non-blocking attempt with growing pauses until the deadline.
template <typename Attempt> bool retry_until(int64_t wait_ns, Attempt attempt)
{
    const uint64_t deadline = clock_monotonic_ns() + static_cast<uint64_t>(wait_ns);
    int64_t pause = 10000;
    for (;;) {
        if (attempt())
            return true;
        if (clock_monotonic_ns() >= deadline)
            return false;
        pause_ns(pause);
        pause = std::min<int64_t>(pause * 2, 1000000);
    }
}

// ---------------------------------------------------------------- bus errors
//
// A mapped object that shrinks under a station makes every access past its
// new end a bus error. The process's handler turns such an error into a lost
// segment: it maps private zeros over the whole segment (the faulting access
// then completes on them) and marks the segment lost; the bus thread leaves
// it at its next turn. A bus error anywhere else goes to the handler before.

struct Mapping {
    std::atomic<uintptr_t> base{0};
    std::atomic<size_t> size{0};
    std::atomic<bool> faulted{false};
};
constexpr size_t kMappings = 64;
Mapping g_mappings[kMappings];
struct sigaction g_previous_bus {};
std::once_flag g_bus_handler;

void on_bus_error(int signal_number, siginfo_t* info, void* context)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Mapping& m : g_mappings) {
        const uintptr_t base = m.base.load();
        const size_t size = m.size.load();
        if (base != 0 && at >= base && at - base < size) {
            if (::mmap(reinterpret_cast<void*>(base), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
                break;  // the access would fault again: it ends as any other bus error
            m.faulted.store(true);
            return;
        }
    }
    if ((g_previous_bus.sa_flags & SA_SIGINFO) && g_previous_bus.sa_sigaction != nullptr) {
        g_previous_bus.sa_sigaction(signal_number, info, context);
    } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
        g_previous_bus.sa_handler(signal_number);
    } else {
        // not a segment's: the access faults again, with the default action
        signal(signal_number, SIG_DFL);
    }
}

int register_mapping(void* base, size_t size)
{
    std::call_once(g_bus_handler, [] {
        struct sigaction a {};
        a.sa_sigaction = on_bus_error;
        a.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&a.sa_mask);
        ::sigaction(SIGBUS, &a, &g_previous_bus);
    });
    for (size_t i = 0; i < kMappings; ++i) {
        uintptr_t free = 0;
        if (g_mappings[i].base.compare_exchange_strong(free, reinterpret_cast<uintptr_t>(base))) {
            g_mappings[i].faulted.store(false);
            g_mappings[i].size.store(size);
            return static_cast<int>(i);
        }
    }
    return -1;  // more segments than the table: a shrink then faults as before
}

void unregister_mapping(int index)
{
    if (index < 0)
        return;
    g_mappings[index].size.store(0);
    g_mappings[index].base.store(0);
}

// The ring entries and the produced values are seqlocks between processes;
// every access of theirs is sequentially consistent, which orders the data
// between the two sequence reads without fences.
void store_bytes(std::atomic<uint64_t>* words, uint32_t count, const uint8_t* bytes, uint32_t n)
{
    // Packs bytes with the lowest index in the lowest bits and zeroes whatever lies past n. With n
    // = 10, word 0 holds bytes 0 to 7 and word 1 holds bytes 8 and 9 in its low 16 bits; the
    // remaining words become 0.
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
    // Stops at n, so bytes of the destination beyond the length keep their former content.
    for (uint32_t w = 0; w < count && 8 * w < n; ++w) {
        const uint64_t v = words[w].load();
        for (uint32_t b = 0; b < 8 && 8 * w + b < n; ++b)
            bytes[8 * w + b] = static_cast<uint8_t>(v >> (8 * b));
    }
}

// The slash is left out on purpose: the name becomes part of a shared memory object's name, where
// only the leading slash is portable.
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
// Waited for at most Segment::kLockWaitNs (a peer may hold it for ever).
class FileLock {
public:
    explicit FileLock(int fd)
        : fd_(fd)
    {
        held_ = retry_until(Segment::kLockWaitNs, [fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; });
    }
    ~FileLock()
    {
        if (held_)
            ::flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// Closes a descriptor unless it is released to its owner.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : fd_(fd)
    {
    }
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Some station holds a lease on the object.
bool leases_held(int fd)
{
    for (uint32_t i = 0; i < seg::kSlots; ++i)
        if (record_held(fd, lease_byte(static_cast<int>(i))))
            return true;
    return false;
}

bool layout_sound(const seg::Layout* layout)
{
    return layout->header.magic == seg::kMagic && layout->header.version == seg::kVersion &&
        layout->header.size == sizeof(seg::Layout);
}

// The object is this user's own segment object: a regular file of one link, mode 0600.
std::string foreign_reason(const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return "is not a regular object";
    if (st.st_uid != ::geteuid())
        return "belongs to user " + std::to_string(st.st_uid);
    if ((st.st_mode & 07777) != 0600)
        return "has mode " + std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
            std::to_string(st.st_mode & 7) + ", not 600";
    if (st.st_nlink != 1)
        return "has " + std::to_string(st.st_nlink) + " links";
    return std::string();
}

}  // namespace

// The user id keeps equal names of different users apart. An empty result stands for a refused
// name, which open turns into an exception.
std::string Segment::object_name(const std::string& name)
{
    if (!valid_name(name))
        return std::string();
    return "/fip-segment-" + std::to_string(::getuid()) + "-" + name;
}

void Segment::check_name(const std::string& name)
{
    if (!name.empty() && !valid_name(name))
        throw std::runtime_error("bad segment name \"" + name + "\" (letters, digits, '-', '_', '.'; at most 64)");
}

void Segment::initialise(seg::Layout* layout)
{
    seg::Header& h = layout->header;
    h.active.store(-1);
    for (seg::Slot& s : layout->slots)
        s.subscriber.store(kNoSubscriber);
    h.size = sizeof(seg::Layout);
    h.version = seg::kVersion;
    h.magic = seg::kMagic;
}

namespace {

constexpr size_t kSize = sizeof(seg::Layout);
// A freshly created object is sized and initialised by its creator under the
// flock; one still empty after this many looks was left by a creator that died.
constexpr int kEmptyLooks = 50;

void* map_object(int fd, const std::string& name)
{
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        throw system_error("segment " + name);
    return p;
}

}  // namespace

std::unique_ptr<Segment> Segment::open(const std::string& name, Missing missing)
{
    check_name(name);
    if (name.empty()) {
        // A sealed memory file: nobody can shrink it, and it has record locks as a named one.
        Descriptor fd(::memfd_create("fip-segment", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (fd.get() < 0 || ::ftruncate(fd.get(), static_cast<off_t>(kSize)) != 0 ||
            ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            throw system_error("private segment");
        auto* layout = static_cast<seg::Layout*>(map_object(fd.get(), "private"));
        initialise(layout);
        return std::unique_ptr<Segment>(new Segment(name, std::string(), fd.release(), layout));
    }
    const std::string object = object_name(name);
    const std::string refused = "segment " + name + " (/dev/shm" + object + ") ";
    int empty_looks = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 1000)
            throw std::runtime_error(refused + "keeps changing; not opened");
        // Created exclusively, or opened as it is: never adopted before its checks.
        Descriptor fd(missing == Missing::create
                          ? ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                          : -1);
        const bool created = fd.get() >= 0;
        if (!created) {
            if (missing == Missing::create && errno != EEXIST)
                throw system_error("segment " + name);
            fd.reset(::shm_open(object.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
            if (fd.get() < 0) {
                if (errno == ENOENT && missing == Missing::refuse)
                    throw std::runtime_error(refused + "does not exist: no station is on it");
                if (errno == ENOENT)
                    continue;  // removed meanwhile
                const int err = errno;
                throw SegmentRefused(refused + "cannot be opened: " + platform::error_text(err));
            }
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            throw system_error("segment " + name);
        const std::string foreign = foreign_reason(st);
        if (!foreign.empty())
            throw SegmentRefused(refused + foreign + "; not used");
        FileLock lock(fd.get());
        if (!lock.held())
            throw SegmentRefused(refused + "is locked by another process; not used");
        if (::fstat(fd.get(), &st) != 0)
            throw system_error("segment " + name);
        if (st.st_nlink == 0)
            continue;  // removed by its last station meanwhile: open it afresh
        if (created) {
            // 0600 whatever the umask left, so that the checks above accept it
            if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), static_cast<off_t>(kSize)) != 0)
                throw system_error("segment " + name);
            auto* layout = static_cast<seg::Layout*>(map_object(fd.get(), name));
            initialise(layout);
            return std::unique_ptr<Segment>(new Segment(name, object, fd.release(), layout));
        }
        if (st.st_size == 0 && ++empty_looks < kEmptyLooks && !leases_held(fd.get())) {
            pause_ns(1000000);  // its creator sizes it next
            continue;
        }
        bool sound = static_cast<size_t>(st.st_size) == kSize;
        void* p = sound ? map_object(fd.get(), name) : nullptr;
        sound = sound && layout_sound(static_cast<seg::Layout*>(p));
        if (sound)
            return std::unique_ptr<Segment>(new Segment(name, object, fd.release(), static_cast<seg::Layout*>(p)));
        if (p != nullptr)
            ::munmap(p, kSize);
        if (leases_held(fd.get()))
            throw SegmentRefused(refused + "has another layout or a damaged header while stations hold it; not replaced");
        std::fprintf(stderr, "fip-sim: segment %s has another layout; replacing it\n", name.c_str());
        ::shm_unlink(object.c_str());
    }
}

Segment::Segment(std::string name, std::string object, int fd, seg::Layout* layout)
    : name_(std::move(name))
    , object_(std::move(object))
    , fd_(fd)
    , layout_(layout)
{
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    mapping_ = register_mapping(layout_, sizeof(seg::Layout));
}

Segment::~Segment()
{
    // Out of the bus-error handler's table first: once unmapped, the range
    // may be mapped again by someone else, whose faults are not ours.
    unregister_mapping(mapping_);
    ::munmap(layout_, sizeof(seg::Layout));
    if (fd_ >= 0)
        ::close(fd_);
}

// ---------------------------------------------------------------- loss

bool Segment::lost() const
{
    return lost_.load() || (mapping_ >= 0 && g_mappings[mapping_].faulted.load());
}

std::string Segment::lost_reason() const
{
    std::lock_guard<std::mutex> lock(reason_mu_);
    if (reason_.empty() && lost())
        return "the object shrank under the mapping";
    return reason_;
}

void Segment::lose(const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(reason_mu_);
        if (!reason_.empty())
            return;
        reason_ = reason;
    }
    lost_.store(true);
}

bool Segment::check(int own_slot)
{
    if (lost())
        return false;
    if (!layout_sound(layout_)) {
        lose("its header was overwritten");
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || static_cast<size_t>(st.st_size) != sizeof(seg::Layout)) {
        lose("the object was resized");
        return false;
    }
    if (!object_.empty()) {
        // the object shm_open names, looked at without opening it
        struct stat now {};
        const bool same = ::lstat(("/dev/shm" + object_).c_str(), &now) == 0 && now.st_dev == dev_ &&
            now.st_ino == ino_;
        if (!same) {
            lose("it was removed or replaced at its name");
            return false;
        }
    }
    if (slot_index(own_slot)) {
        seg::Slot& s = layout_->slots[own_slot];
        const uint32_t count = own_counts_[own_slot].load();
        const uint32_t subscriber = own_subscribers_[own_slot].load();
        const uint32_t silenced = own_silenced_[own_slot].load();
        if (s.state.load() != kJoined || s.pid.load() != ::getpid() || s.produced_count.load() != count ||
            s.subscriber.load() != subscriber || s.silenced.load() != silenced) {
            count_corrupt();
            s.pid.store(::getpid());
            s.state.store(kJoined);
            s.subscriber.store(subscriber);
            s.silenced.store(silenced);
            s.produced_count.store(count);
            layout_->header.generation.fetch_add(1);
        }
    }
    return true;
}

bool Segment::slot_index(int slot) const
{
    return slot >= 0 && slot < static_cast<int>(seg::kSlots);
}

// ---------------------------------------------------------------- slots

void Segment::clear_slot(seg::Slot& s)
{
    // Wipes what a former occupant published. The wake word and the lease are left alone: the word
    // just keeps counting across occupants, and the lease is the caller's to hold and release.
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
    // Producer directories built from the old tables compare this number and are rebuilt when it
    // differs.
    layout_->header.generation.fetch_add(1);
}

bool Segment::lease_held(int slot) const
{
    return record_held(fd_, lease_byte(slot));
}

int Segment::join(pid_t pid)
{
    if (lost())
        return -1;
    FileLock lock(fd_);
    if (!lock.held()) {
        lose("its creation lock is held by another process");
        return -1;
    }
    for (uint32_t i = 0; i < seg::kSlots; ++i) {
        // a lease of this description does not conflict with itself: its own slots are skipped
        if ((own_.load() >> i & 1) || !try_record_lock(fd_, lease_byte(static_cast<int>(i))))
            continue;
        own_.fetch_or(uint64_t{1} << i);
        // a lock its last holder died with is free again
        uint32_t stale = i + 1;
        layout_->header.lock.compare_exchange_strong(stale, 0);
        own_counts_[i].store(0);
        own_subscribers_[i].store(kNoSubscriber);
        own_silenced_[i].store(0);
        seg::Slot& s = layout_->slots[i];
        clear_slot(s);
        s.asleep_until.store(std::numeric_limits<int64_t>::max());
        own_asleep_until_[i].store(std::numeric_limits<int64_t>::max());
        s.pid.store(pid);
        s.state.store(kJoined);
        layout_->header.generation.fetch_add(1);
        return static_cast<int>(i);
    }
    return -1;
}

void Segment::leave(int slot)
{
    if (!slot_index(slot))
        return;
    FileLock lock(fd_);
    clear_slot(layout_->slots[slot]);
    record_unlock(fd_, lease_byte(slot));
    own_.fetch_and(~(uint64_t{1} << slot));
    // The last station takes the segment away, if it is still the object at the name.
    if (object_.empty() || !lock.held() || !check(-1))
        return;
    if (!leases_held(fd_))
        ::shm_unlink(object_.c_str());
}

bool Segment::alive(int slot)
{
    if (!slot_index(slot))
        return false;
    seg::Slot& s = layout_->slots[slot];
    if (s.state.load() != kJoined)
        return false;
    if ((own_.load() >> slot & 1) || lease_held(slot))
        return true;
    // its station died
    clear_slot(s);
    return false;
}

int32_t Segment::pid(int slot) const
{
    return slot_index(slot) ? layout_->slots[slot].pid.load() : 0;
}

// ---------------------------------------------------------------- wake-ups

void Segment::wake(int slot)
{
    if (!slot_index(slot))
        return;
    seg::Slot& s = layout_->slots[slot];
    s.wake.fetch_add(1);
    futex(&s.wake, FUTEX_WAKE, INT_MAX, nullptr, 0);
}

void Segment::wake_all(int except)
{
    // Slots without a station are passed over to save a system call. The arbiter excepts itself
    // after publishing, as it is awake already.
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
    if (!slot_index(slot))
        return layout_->header.head.load() == head_seen;
    // Sequentially consistent against the publisher's head, then asleep_until:
    // either it sees this deadline or this thread sees its entries. Only the
    // owner writes the field: another value than it left there is a peer's
    // (it cost at most a wake-up at the owner's own deadline).
    if (layout_->slots[slot].asleep_until.exchange(deadline) != own_asleep_until_[slot].load())
        count_corrupt();
    own_asleep_until_[slot].store(deadline);
    return layout_->header.head.load() == head_seen;
}

uint32_t Segment::wake_word(int slot) const
{
    // To be read before looking at the ring and the header, then handed to wait. Read afterwards,
    // it would already include a wake-up whose cause had not been seen.
    return layout_->slots[slot].wake.load();
}

// Sleeps until the word differs from seen, a wake-up comes or the deadline passes. It may also
// return early, on a signal for instance, and does not say why, so the caller looks at everything
// again.
void Segment::wait(int slot, uint32_t seen, int64_t deadline)
{
    seg::Slot& s = layout_->slots[slot];
    // The largest value stands for no deadline, and a null timeout makes the kernel wait without
    // limit.
    if (deadline == std::numeric_limits<int64_t>::max()) {
        futex(&s.wake, FUTEX_WAIT_BITSET, seen, nullptr, FUTEX_BITSET_MATCH_ANY);
        return;
    }
    // The bitset wait is used because it takes an absolute time on the monotonic clock, the one
    // monotonic_ns reads; the plain wait takes a duration. A deadline of 1500000000 becomes 1 s
    // and 500000000 ns, and one already past returns immediately.
    timespec ts;
    ts.tv_sec = deadline / 1000000000;
    ts.tv_nsec = deadline % 1000000000;
    futex(&s.wake, FUTEX_WAIT_BITSET, seen, &ts, FUTEX_BITSET_MATCH_ANY);
}

// ---------------------------------------------------------------- the medium

uint64_t Segment::head() const
{
    // One past the newest entry. Positions count on without wrapping; only the ring index is
    // reduced.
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
    if (e.seq.load() != position + 1)
        return false;
    if (out->source < -1 || out->source >= static_cast<int16_t>(seg::kSlots) || out->length > kFrameBytes ||
        out->end_ns < out->start_ns) {
        count_corrupt();
        return false;
    }
    return true;
}

// The word of the segment lock names its holder's slot (+ 1). A holder whose
// lease the kernel released died holding it, and a word that names no slot a
// station holds was forged: either is taken over. One that names a live
// station other than this process's is waited for, at most kLockWaitNs.
bool Segment::lock_segment()
{
    if (lost())
        return false;
    if (!retry_until(kLockWaitNs, [this] { return local_.try_lock(); })) {
        lose("its lock was held by this process beyond the bound");
        return false;
    }
    std::atomic<uint32_t>& word = layout_->header.lock;
    const uint64_t own = own_.load();
    const uint32_t me = holder_word(own);
    const bool held = retry_until(kLockWaitNs, [&] {
        uint32_t v = 0;
        if (word.compare_exchange_strong(v, me))
            return true;
        // a peer may have written any word: one beyond the slots names no holder
        const uint32_t holder = v - 1;
        const bool names_slot = v != 0 && holder < seg::kSlots;
        const bool live = v != me && names_slot && !(own >> holder & 1) && lease_held(static_cast<int>(holder));
        return !live && word.compare_exchange_strong(v, me);
    });
    if (held)
        return true;
    local_.unlock();
    lose("its lock was held beyond the bound");
    return false;
}

void Segment::unlock_segment()
{
    uint32_t me = holder_word(own_.load());
    layout_->header.lock.compare_exchange_strong(me, 0);  // unless a peer wrote it meanwhile
    local_.unlock();
}

bool Segment::rewriting(uint64_t position) const
{
    const uint64_t head = layout_->header.head.load();
    return position < head && head - position < seg::kRing && layout_->ring[position % seg::kRing].seq.load() == 0;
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
    , held_(segment.lock_segment())
{
}

Segment::Locked::~Locked()
{
    if (held_)
        s_.unlock_segment();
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
    if (!held_)
        return 0;
    seg::Header& h = s_.layout_->header;
    h.active.store(slot);
    h.busy_until.store(now);
    return h.epoch.fetch_add(1) + 1;
}

void Segment::Locked::release(int64_t now)
{
    if (!held_)
        return;
    seg::Header& h = s_.layout_->header;
    h.active.store(-1);
    h.busy_until.store(now);
    h.epoch.fetch_add(1);
}

void Segment::Locked::announce(int64_t busy_until)
{
    if (!held_)
        return;
    seg::Header& h = s_.layout_->header;
    if (busy_until > h.busy_until.load())
        h.busy_until.store(busy_until);
}

uint64_t Segment::Locked::append(const std::vector<BusEntry>& entries)
{
    seg::Header& h = s_.layout_->header;
    if (!held_)
        return h.head.load();
    const uint64_t first = h.head.load();
    uint64_t position = first;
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
    return first;
}

int32_t Segment::active() const
{
    const int32_t active = layout_->header.active.load();
    if (active == -1 || slot_index(active))
        return active;
    count_corrupt();
    return -1;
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
    const uint32_t seq = p.seq.load() & ~1u;  // even again whatever a peer left in it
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
    own_subscribers_[slot].store(table.empty() ? kNoSubscriber : subscriber);
    own_counts_[slot].store(static_cast<uint32_t>(n));
    layout_->header.generation.fetch_add(1);
}

void Segment::write_value(int slot, size_t index, const ProducedVar& var)
{
    seg::Slot& s = layout_->slots[slot];
    // An index past the capacity belongs to a variable write_table left out, and is ignored
    // likewise. The generation stays as it is, because a new value does not move a variable to
    // another index.
    if (index < seg::kProducedPerSlot)
        write_produced(s.produced[index], var);
}

uint32_t Segment::produced_count(int slot) const
{
    const uint32_t n = layout_->slots[slot].produced_count.load(std::memory_order_acquire);
    if (n <= seg::kProducedPerSlot)
        return n;
    count_corrupt();
    return seg::kProducedPerSlot;
}

// Copies one value, starting again when a write was in progress or happened during the copy. After
// 64 attempts it gives up with false, and out may then hold a mixture. The caller still has to
// compare the identifier, as the table may have been replaced since the index was looked up.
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
        // Bounded before the body is copied, so the stored length cannot carry the copy past the
        // largest value a variable holds.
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
    return slot_index(slot) && index < seg::kProducedPerSlot ? layout_->slots[slot].produced[index].seq.load() : 0;
}

uint16_t Segment::subscriber(int slot) const
{
    return static_cast<uint16_t>(layout_->slots[slot].subscriber.load());
}

void Segment::set_silenced(int slot, bool silenced)
{
    layout_->slots[slot].silenced.store(silenced ? 1 : 0);
    own_silenced_[slot].store(silenced ? 1 : 0);
}

void Segment::set_candidate(int slot, int64_t election_ns)
{
    // 0 withdraws the candidacy; shortest_election counts positive times only.
    layout_->slots[slot].election_ns.store(election_ns);
}

// The quickest rival decides how often the active arbiter must renew its announcement. With
// candidates at 4 ms and 10 ms this gives 4 ms, and the bus port renews for 2 ms at a time. With
// no candidate it returns the largest value.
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
        for (int tries = 0; tries < kCasTries && v >> 16 == identifier && (v & 0xFFFF) != 0; ++tries) {
            if (d.compare_exchange_weak(v, entry))
                return true;
        }
    }
    for (auto& d : layout_->header.drops) {
        uint32_t v = d.load();
        for (int tries = 0; tries < kCasTries && (v & 0xFFFF) == 0; ++tries) {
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
        for (int tries = 0; tries < kCasTries && v >> 16 == identifier && (v & 0xFFFF) != 0; ++tries) {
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
    for (int tries = 0; tries < kCasTries && v != 0; ++tries) {
        if (d.compare_exchange_weak(v, v - 1))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- messaging

void Segment::write_messaging(int slot, const MessagingTables& t)
{
    seg::Slot& s = layout_->slots[slot];
    // Both counts are zeroed before the lists change and stored again last, so a lookup in between
    // finds nothing rather than a half-written list.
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
    // The channel goes in the low half, where channel_of reads it back.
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
    // Atomic, because the arbiter may be reserving blocks from the same credit at this moment.
    layout_->slots[slot].credit.fetch_add(n);
}

// Appends to one of the station's channels. The written and taken counters run freely and their
// difference is the number waiting, also across the 32-bit wrap: written 2 and taken 0xFFFFFFFF
// make 3.
void Segment::queue_frame(int slot, unsigned channel, uint16_t desc, const std::vector<uint8_t>& bytes)
{
    seg::Channel& c = layout_->slots[slot].channels[channel % seg::kChannels];
    const uint32_t at = c.written.load();
    seg::Frame& f = c.frames[at % seg::kChannelFrames];
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(bytes.size()), kFrameBytes);
    f.head.store(static_cast<uint32_t>(desc) << 16 | length);
    store_bytes(f.data, seg::kFrameWords, bytes.data(), length);
    // Advanced after the frame is complete, since this is what makes it visible to the arbiter.
    c.written.store(at + 1);
}

void Segment::queue_aperiodic(int slot, unsigned list, uint16_t identifier)
{
    seg::List& l = layout_->slots[slot].lists[list % 2];
    const uint32_t at = l.written.load();
    // A full list drops the new request; those already waiting keep their places.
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
    return std::min<uint32_t>(n, seg::kChannelFrames);  // what a peer wrote in the cursors, bounded
}

uint32_t Segment::purge_aperiodic(int slot, unsigned list)
{
    Locked locked(*this);
    seg::List& l = layout_->slots[slot].lists[list % 2];
    const uint32_t written = l.written.load();
    const uint32_t n = written - l.taken.load();
    l.taken.store(written);
    return std::min<uint32_t>(n, kAperListMax);
}

// Looks at the frame at the front without removing it; take_frame does that once the frame has
// been used.
bool Segment::oldest_frame(int slot, unsigned channel, PendingFrame* out) const
{
    if (slot < 0 || slot >= static_cast<int>(seg::kSlots) || channel >= seg::kChannels)
        return false;
    const seg::Channel& c = layout_->slots[slot].channels[channel];
    const uint32_t taken = c.taken.load();
    const uint32_t waiting = c.written.load() - taken;
    // With more waiting than the ring has places, the one at the taken counter has been
    // overwritten and is not handed out.
    if (waiting == 0 || waiting > seg::kChannelFrames)
        return false;
    const seg::Frame& f = c.frames[taken % seg::kChannelFrames];
    const uint32_t head = f.head.load();
    out->slot = slot;
    out->subscriber = subscriber(slot);
    out->desc = static_cast<uint16_t>(head >> 16);
    out->length = static_cast<uint16_t>(std::min<uint32_t>(head & 0xFFFF, kFrameBytes));
    load_bytes(f.data, seg::kFrameWords, out->data.data(), out->length);
    // A frame without complete control and address bytes is refused: reserve_receivers reads the
    // destination from bytes 2 to 4 without looking at the length.
    return out->length >= kMsgControlBytes + kMsgAddressBytes;
}

void Segment::take_frame(int slot, unsigned channel)
{
    // Does not test whether a frame is waiting, so it belongs after an oldest_frame that returned
    // true.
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
    // 0 means no channel carries this identifier, and message_channel relies on that. Channel 0 is
    // reached another way, through the request flag in a producer's answer.
    return 0;
}

bool Segment::receives(int slot, uint16_t identifier, uint8_t segment) const
{
    const seg::Slot& s = layout_->slots[slot];
    // One bit for each segment number: 37 is bit 5 of word 1. A station that does not serve the
    // segment is ruled out before its identifiers are searched.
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
    for (int tries = 0; tries < kCasTries && v > 0; ++tries) {
        if (credit.compare_exchange_weak(v, v - 1))
            return true;
    }
    return false;
}

unsigned Segment::repeats(int slot) const
{
    return layout_->slots[slot].repeats.load();
}

// Copies up to max waiting identifiers, oldest first, and leaves them in the list. Asking for one
// is enough to learn whether anything waits, which is how a producer's answer gets its request
// flag.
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

// Removes the n oldest; n must not exceed what aperiodic_list returned, as the counter is advanced
// unchecked.
void Segment::take_aperiodic(int slot, unsigned list, size_t n)
{
    if (slot >= 0 && slot < static_cast<int>(seg::kSlots))
        layout_->slots[slot].lists[list % 2].taken.fetch_add(static_cast<uint32_t>(n));
}

}  // namespace sim
