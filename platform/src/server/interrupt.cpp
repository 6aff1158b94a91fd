// Interrupt lines, handlers and the interrupt spin lock.
//
// Model: a pass runs the handlers of a line while the line is active (any
// source asserts it), not masked, and no normal thread holds an interrupt
// spin lock; one pass runs at a time. A line that becomes due is taken at
// once on the thread whose call made it due, as a processor takes an
// interrupt, where that thread may be interrupted: a device raising it with
// IrqDelivery::caller, the driver unmasking the line or letting its spin
// lock go. Otherwise one thread of the layer ("interrupt context") takes it;
// it runs at the highest real-time priority where the host grants it
// (interrupt context pre-empts threads), as an ordinary thread otherwise,
// and is woken only when it has a line to serve.
//
// While a pass runs, a normal thread's InterruptLock waits for it to end (and
// no new pass starts meanwhile); a handler taking the lock only takes the
// spin word. After a pass the interrupt thread looks at the line again:
// still active and unmasked, its handlers run again at once when anything
// changed meanwhile, otherwise after a pause of a millisecond (so a source
// that nobody clears does not spin a processor).
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/hw_provider.h"
#include "platform/interrupt.h"
#include "platform/precise_sleeps.h"

namespace {

using Handler = const struct sigevent* (*)(void*, int);

constexpr uint64_t kNoGeneration = ~uint64_t{0};
constexpr auto kStuckPause = std::chrono::milliseconds(1);

struct Attachment {
    int id;
    uint32_t line;
    Handler handler;
    void* area;
    std::thread::id owner;
};

struct Line {
    std::set<uint32_t> sources;  // sources asserting the line
    int mask = 0;
};

// What the interrupt thread waits for, if anything.
enum class Sleep { awake, idle, paused };

// A thread's interrupt event: 1 pending, 0 not (events do not queue). Set
// and waited for without the state's lock, so the woken thread does not
// contend for it with the thread that ran the handler.
struct EventWord {
    std::atomic<uint32_t> pending{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the event word is a futex word");
using EventRef = std::shared_ptr<EventWord>;

// What a pass leaves to be signalled once the state is let go.
struct Wakes {
    bool pass_end = false;
    std::vector<EventRef> events;
};

struct State {
    std::mutex mu;
    std::condition_variable changed;  // wakes the interrupt thread
    std::condition_variable handler_done;
    std::map<uint32_t, Line> lines;
    std::vector<Attachment> attachments;
    std::unordered_map<std::thread::id, EventRef> events;  // of the threads that attached
    int next_id = 0;
    bool started = false;
    bool in_handler = false;  // a pass runs, on whichever thread
    int disabled = 0;         // normal threads holding a spin lock
    int waiters = 0;          // normal threads waiting for a pass to end
    uint64_t generation = 0;  // bumped at every change of a line's state
    // The generation at the end of the last pass if nothing changed during
    // it: the line is then served again only after a change or a pause.
    uint64_t idle_generation = kNoGeneration;
    uint64_t pause_generation = 0;  // the generation when the pause began
    uint32_t next_line = 0;         // round robin among lines
    Sleep sleep = Sleep::awake;
};

State& state()
{
    static State* s = new State;  // lives to the end of the process
    return *s;
}

thread_local bool t_io_privilege = false;
thread_local bool t_interrupt_context = false;

[[noreturn]] void fatal(const char* what)
{
    std::fprintf(stderr, "platform: %s\n", what);
    std::abort();
}

bool has_handlers(const State& s, uint32_t line)
{
    return std::any_of(s.attachments.begin(), s.attachments.end(),
                       [line](const Attachment& a) { return a.line == line; });
}

bool ready(const State& s, const std::pair<const uint32_t, Line>& l)
{
    return !l.second.sources.empty() && l.second.mask == 0 && has_handlers(s, l.first);
}

bool passes_allowed(const State& s)
{
    return s.disabled == 0 && s.waiters == 0 && !s.in_handler;
}

constexpr int64_t kAnyLine = -1;

// The next line whose handlers are due: prefer when it is, else round
// robin; false when none.
bool due_line(State& s, uint32_t& out, int64_t prefer = kAnyLine)
{
    if (!passes_allowed(s))
        return false;
    if (prefer != kAnyLine) {
        auto p = s.lines.find(static_cast<uint32_t>(prefer));
        if (p != s.lines.end() && ready(s, *p)) {
            out = p->first;
            return true;
        }
    }
    auto is_ready = [&s](const std::pair<const uint32_t, Line>& l) { return ready(s, l); };
    auto it = std::find_if(s.lines.lower_bound(s.next_line), s.lines.end(), is_ready);
    if (it == s.lines.end())
        it = std::find_if(s.lines.begin(), s.lines.end(), is_ready);
    if (it == s.lines.end())
        return false;
    out = it->first;
    s.next_line = it->first + 1;
    return true;
}

EventRef event_of(State& s, std::thread::id owner)
{
    EventRef& e = s.events[owner];
    if (!e)
        e = std::make_shared<EventWord>();
    return e;
}

long futex(void* word, int op, uint32_t value, const timespec* timeout = nullptr)
{
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Signals what a pass left; the state must be let go.
void send(State& s, Wakes& w)
{
    if (w.pass_end)
        s.handler_done.notify_all();
    for (const EventRef& e : w.events) {
        e->pending.store(1);
        futex(&e->pending, FUTEX_WAKE_PRIVATE, 1);
    }
    w = Wakes{};
}

// Runs the handlers of line with the state let go (lk is held before and
// after), in interrupt context on the calling thread; what the threads
// waiting for it are to be told is added to w.
void run_pass(State& s, std::unique_lock<std::mutex>& lk, uint32_t line, Wakes& w)
{
    std::vector<Attachment> run;
    for (const Attachment& a : s.attachments)
        if (a.line == line)
            run.push_back(a);
    const uint64_t before = s.generation;
    s.in_handler = true;
    lk.unlock();
    const bool nested = t_interrupt_context;
    t_interrupt_context = true;
    std::vector<std::thread::id> woken;
    for (const Attachment& a : run) {
        const struct sigevent* ev = a.handler(a.area, a.id);
        if (!ev)
            continue;
        if (ev->sigev_notify != SIGEV_INTR)
            fatal("interrupt handler returned an event other than SIGEV_INTR");
        woken.push_back(a.owner);
    }
    t_interrupt_context = nested;
    lk.lock();
    s.in_handler = false;
    w.pass_end = w.pass_end || s.waiters > 0;
    for (auto id : woken)
        w.events.push_back(event_of(s, id));
    s.idle_generation = s.generation == before ? before : kNoGeneration;
}

// After a change of a line, a mask, an attachment or of what keeps passes
// out (lk held; let go on return): takes a line that became due on the
// calling thread when here (the changed line first), then wakes the
// interrupt thread if it has work, a due line while it is idle or any
// change of a line while it pauses.
void settle(State& s, std::unique_lock<std::mutex>& lk, bool here, int64_t changed = kAnyLine)
{
    uint32_t line = 0;
    Wakes w;
    if (here && !t_interrupt_context && s.generation != s.idle_generation && due_line(s, line, changed))
        run_pass(s, lk, line, w);
    bool wake = false;
    if (s.sleep == Sleep::paused)
        wake = s.generation != s.pause_generation;
    else if (s.sleep == Sleep::idle)
        wake = passes_allowed(s) &&
            std::any_of(s.lines.begin(), s.lines.end(), [&s](const auto& l) { return ready(s, l); });
    if (wake)
        s.sleep = Sleep::awake;
    lk.unlock();
    send(s, w);
    if (wake)
        s.changed.notify_one();
}

// Interrupt context pre-empts threads where the host allows it; refused,
// the thread stays an ordinary one.
void raise_to_interrupt_priority()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void interrupt_thread()
{
    t_io_privilege = true;
    platform::use_precise_sleeps();
    raise_to_interrupt_priority();
    State& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
        uint32_t line = 0;
        if (!due_line(s, line)) {
            s.sleep = Sleep::idle;
            while (s.sleep == Sleep::idle)
                s.changed.wait(lk);
            continue;
        }
        if (s.generation == s.idle_generation) {
            s.sleep = Sleep::paused;
            s.pause_generation = s.generation;
            const auto end = std::chrono::steady_clock::now() + kStuckPause;
            while (s.sleep == Sleep::paused && s.changed.wait_until(lk, end) == std::cv_status::no_timeout) {
            }
            s.sleep = Sleep::awake;
            s.idle_generation = kNoGeneration;
            continue;
        }
        Wakes w;
        run_pass(s, lk, line, w);
        lk.unlock();
        send(s, w);
        lk.lock();
    }
}

// Waits, from a normal thread, for the running pass to end. No new pass
// starts meanwhile, so a line that stays due cannot keep the caller out.
void wait_for_pass_end(State& s, std::unique_lock<std::mutex>& lk)
{
    ++s.waiters;
    s.handler_done.wait(lk, [&s] { return !s.in_handler; });
    --s.waiters;
}

Line& line_of(State& s, int intr)
{
    return s.lines[static_cast<uint32_t>(intr)];
}

// The spin word: 0 free, 1 held, 2 held with normal threads asleep on it.
// Only normal threads meet a held word (they keep the handlers out while
// they hold it, and wait for a pass to end before they take it), so they
// sleep instead of spinning: a holder pre-empted by a thread of a higher
// priority is not kept off its processor.
void take_spin(intrspin_t* spin)
{
    unsigned seen = 0;
    if (__atomic_compare_exchange_n(&spin->value, &seen, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    if (t_interrupt_context) {
        do {
            seen = 0;
            sched_yield();
        } while (!__atomic_compare_exchange_n(&spin->value, &seen, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
        return;
    }
    if (seen != 2)
        seen = __atomic_exchange_n(&spin->value, 2u, __ATOMIC_ACQUIRE);
    while (seen != 0) {
        futex(const_cast<unsigned*>(&spin->value), FUTEX_WAIT_PRIVATE, 2u);
        seen = __atomic_exchange_n(&spin->value, 2u, __ATOMIC_ACQUIRE);
    }
}

void release_spin(intrspin_t* spin)
{
    if (__atomic_exchange_n(&spin->value, 0u, __ATOMIC_RELEASE) == 2)
        futex(const_cast<unsigned*>(&spin->value), FUTEX_WAKE_PRIVATE, 1u);
}

}  // namespace

namespace platform {

void irq_set_level(uint32_t line, uint32_t source, bool active, IrqDelivery delivery)
{
    State& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    auto& sources = s.lines[line].sources;
    if (!(active ? sources.insert(source).second : sources.erase(source) > 0))
        return;
    ++s.generation;
    settle(s, lk, delivery == IrqDelivery::caller, line);
}

}  // namespace platform

extern "C" {

int ThreadCtl(int cmd, void* data)
{
    (void)data;
    if (cmd != _NTO_TCTL_IO) {
        errno = EINVAL;
        return -1;
    }
    t_io_privilege = true;
    return 0;
}

int InterruptAttach(int intr, const struct sigevent* (*handler)(void* area, int id), const void* area, int size,
                    unsigned flags)
{
    (void)size;
    if (!t_io_privilege) {
        errno = EPERM;
        return -1;
    }
    if (!handler || intr < 0 || flags != 0) {
        errno = EINVAL;
        return -1;
    }
    State& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    const int id = s.next_id++;
    s.attachments.push_back(
        {id, static_cast<uint32_t>(intr), handler, const_cast<void*>(area), std::this_thread::get_id()});
    line_of(s, intr);
    if (!s.started) {
        std::thread(interrupt_thread).detach();
        s.started = true;
    }
    ++s.generation;
    settle(s, lk, false);
    return id;
}

int InterruptDetach(int id)
{
    State& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    auto it =
        std::find_if(s.attachments.begin(), s.attachments.end(), [id](const Attachment& a) { return a.id == id; });
    if (it == s.attachments.end()) {
        errno = EINVAL;
        return -1;
    }
    const std::thread::id owner = it->owner;
    s.attachments.erase(it);
    // Once detached, the handler is not running and will not run again.
    if (!t_interrupt_context)
        wait_for_pass_end(s, lk);
    if (std::none_of(s.attachments.begin(), s.attachments.end(),
                     [owner](const Attachment& a) { return a.owner == owner; }))
        s.events.erase(owner);  // thread ids are reused after a thread ends
    ++s.generation;
    settle(s, lk, false);
    return 0;
}

int InterruptWait(int flags, const uint64_t* timeout)
{
    (void)flags;
    State& s = state();
    EventRef e;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        e = event_of(s, std::this_thread::get_id());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout ? *timeout : 0);
    while (e->pending.exchange(0) == 0) {
        timespec left{};
        if (timeout) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (ns <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        futex(&e->pending, FUTEX_WAIT_PRIVATE, 0, timeout ? &left : nullptr);
    }
    return 0;
}

int InterruptMask(int intr, int id)
{
    (void)id;
    if (intr < 0) {
        errno = EINVAL;
        return -1;
    }
    State& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    const int mask = ++line_of(s, intr).mask;
    ++s.generation;
    settle(s, lk, false);
    return mask;
}

int InterruptUnmask(int intr, int id)
{
    (void)id;
    if (intr < 0) {
        errno = EINVAL;
        return -1;
    }
    State& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    Line& l = line_of(s, intr);
    if (l.mask == 0)
        return 0;
    const int mask = --l.mask;
    ++s.generation;
    settle(s, lk, true, intr);
    return mask;
}

void InterruptLock(intrspin_t* spin)
{
    if (!t_io_privilege && !t_interrupt_context)
        fatal("InterruptLock without I/O privilege (ThreadCtl(_NTO_TCTL_IO) first)");
    if (!t_interrupt_context) {
        State& s = state();
        std::unique_lock<std::mutex> lk(s.mu);
        wait_for_pass_end(s, lk);
        ++s.disabled;
    }
    take_spin(spin);
}

void InterruptUnlock(intrspin_t* spin)
{
    if (!t_io_privilege && !t_interrupt_context)
        fatal("InterruptUnlock without I/O privilege (ThreadCtl(_NTO_TCTL_IO) first)");
    release_spin(spin);
    if (!t_interrupt_context) {
        State& s = state();
        std::unique_lock<std::mutex> lk(s.mu);
        if (s.disabled > 0 && --s.disabled == 0)
            settle(s, lk, true);
    }
}

}  // extern "C"
