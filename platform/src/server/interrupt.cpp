// Interrupt lines, handlers and the interrupt spin lock.
//
// Model: one thread of the layer ("interrupt context") runs the handlers of
// a line while the line is active (any source asserts it), not masked, and
// no normal thread holds an interrupt spin lock. While a handler runs, a
// normal thread's InterruptLock waits for it to return (and no new pass
// starts meanwhile); a handler taking the lock only takes the spin word. After a pass over a line's handlers the
// line is looked at again: still active and unmasked, its handlers run
// again at once when anything changed meanwhile, otherwise after a pause of
// a millisecond (so a source that nobody clears does not spin a processor).
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/hw_provider.h"
#include "platform/interrupt.h"

namespace {

using Handler = const struct sigevent* (*)(void*, int);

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

struct State {
    std::mutex mu;
    std::condition_variable changed;  // wakes the interrupt thread
    std::condition_variable handler_done;
    std::condition_variable event;  // wakes InterruptWait
    std::map<uint32_t, Line> lines;
    std::vector<Attachment> attachments;
    std::unordered_map<std::thread::id, bool> pending;  // an event for the thread
    int next_id = 0;
    bool started = false;
    bool in_handler = false;
    int disabled = 0;         // normal threads holding a spin lock
    int waiters = 0;          // normal threads waiting for a pass to end
    uint64_t generation = 0;  // bumped at every change of a line's state
    uint32_t next_line = 0;   // round robin among lines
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

void bump(State& s)
{
    ++s.generation;
    s.changed.notify_all();
}

bool has_handlers(const State& s, uint32_t line)
{
    return std::any_of(s.attachments.begin(), s.attachments.end(),
                       [line](const Attachment& a) { return a.line == line; });
}

// The next line whose handlers are due, round robin; false when none.
bool due_line(State& s, uint32_t& out)
{
    if (s.disabled > 0 || s.waiters > 0)
        return false;
    auto ready = [&s](const std::pair<const uint32_t, Line>& l) {
        return !l.second.sources.empty() && l.second.mask == 0 && has_handlers(s, l.first);
    };
    auto it = std::find_if(s.lines.lower_bound(s.next_line), s.lines.end(), ready);
    if (it == s.lines.end())
        it = std::find_if(s.lines.begin(), s.lines.end(), ready);
    if (it == s.lines.end())
        return false;
    out = it->first;
    s.next_line = it->first + 1;
    return true;
}

void interrupt_thread()
{
    t_interrupt_context = true;
    t_io_privilege = true;
    State& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    uint64_t idle_generation = ~uint64_t{0};  // nothing changed since the last pass
    for (;;) {
        uint32_t line = 0;
        if (!due_line(s, line)) {
            s.changed.wait(lk);
            continue;
        }
        if (s.generation == idle_generation) {
            const uint64_t g = s.generation;
            s.changed.wait_for(lk, std::chrono::milliseconds(1), [&] { return s.generation != g; });
            idle_generation = ~uint64_t{0};
            continue;
        }
        std::vector<Attachment> run;
        for (const Attachment& a : s.attachments)
            if (a.line == line)
                run.push_back(a);
        const uint64_t before = s.generation;
        s.in_handler = true;
        lk.unlock();
        std::vector<std::thread::id> woken;
        for (const Attachment& a : run) {
            const struct sigevent* ev = a.handler(a.area, a.id);
            if (!ev)
                continue;
            if (ev->sigev_notify != SIGEV_INTR)
                fatal("interrupt handler returned an event other than SIGEV_INTR");
            woken.push_back(a.owner);
        }
        lk.lock();
        s.in_handler = false;
        s.handler_done.notify_all();
        for (auto id : woken)
            s.pending[id] = true;
        if (!woken.empty())
            s.event.notify_all();
        if (s.generation == before)
            idle_generation = before;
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

}  // namespace

namespace platform {

void irq_set_level(uint32_t line, uint32_t source, bool active)
{
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    auto& sources = s.lines[line].sources;
    const bool changed = active ? sources.insert(source).second : sources.erase(source) > 0;
    if (changed)
        bump(s);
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
    std::lock_guard<std::mutex> lk(s.mu);
    const int id = s.next_id++;
    s.attachments.push_back(
        {id, static_cast<uint32_t>(intr), handler, const_cast<void*>(area), std::this_thread::get_id()});
    line_of(s, intr);
    if (!s.started) {
        std::thread(interrupt_thread).detach();
        s.started = true;
    }
    bump(s);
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
        s.pending.erase(owner);  // thread ids are reused after a thread ends
    bump(s);
    return 0;
}

int InterruptWait(int flags, const uint64_t* timeout)
{
    (void)flags;
    State& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    const std::thread::id self = std::this_thread::get_id();
    auto ready = [&s, self] {
        auto it = s.pending.find(self);
        return it != s.pending.end() && it->second;
    };
    if (timeout) {
        if (!s.event.wait_for(lk, std::chrono::nanoseconds(*timeout), ready)) {
            errno = ETIMEDOUT;
            return -1;
        }
    } else {
        s.event.wait(lk, ready);
    }
    s.pending[self] = false;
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
    std::lock_guard<std::mutex> lk(s.mu);
    Line& l = line_of(s, intr);
    ++l.mask;
    bump(s);
    return l.mask;
}

int InterruptUnmask(int intr, int id)
{
    (void)id;
    if (intr < 0) {
        errno = EINVAL;
        return -1;
    }
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    Line& l = line_of(s, intr);
    if (l.mask > 0) {
        --l.mask;
        bump(s);
    }
    return l.mask;
}

void InterruptLock(intrspin_t* spin)
{
    if (!t_io_privilege)
        fatal("InterruptLock without I/O privilege (ThreadCtl(_NTO_TCTL_IO) first)");
    if (!t_interrupt_context) {
        State& s = state();
        std::unique_lock<std::mutex> lk(s.mu);
        wait_for_pass_end(s, lk);
        ++s.disabled;
    }
    while (__atomic_exchange_n(&spin->value, 1u, __ATOMIC_ACQUIRE) != 0)
        sched_yield();
}

void InterruptUnlock(intrspin_t* spin)
{
    if (!t_io_privilege)
        fatal("InterruptUnlock without I/O privilege (ThreadCtl(_NTO_TCTL_IO) first)");
    __atomic_store_n(&spin->value, 0u, __ATOMIC_RELEASE);
    if (!t_interrupt_context) {
        State& s = state();
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.disabled > 0 && --s.disabled == 0)
            s.changed.notify_all();
    }
}

}  // extern "C"
