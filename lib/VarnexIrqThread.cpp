// The handle's interrupt thread: waits for board interrupts in the driver and
// calls the application's event and synchronisation callbacks.
#include "VarnexIrqThread.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "KelDeviceAccess.h"
#include "VarnexMemMng.h"

namespace varnex {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(5);
constexpr auto kJoinSlice = std::chrono::milliseconds(50);

// One running interrupt thread; the context keeps only its token.
struct IrqThread {
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

// Threads by token. Never destroyed: a thread still running when the process
// exits must find it intact, and a joinable std::thread must not be destroyed.
struct Registry {
    std::mutex m;
    std::map<uint32_t, std::shared_ptr<IrqThread>> threads;
    uint32_t next_token = 1;
};

Registry& registry()
{
    static Registry* const r = new Registry;
    return *r;
}

std::shared_ptr<IrqThread> find(uint32_t token)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.threads.find(token);
    return it == r.threads.end() ? nullptr : it->second;
}

// Throws std::bad_alloc when the entry cannot be made.
uint32_t allocate_token(const std::shared_ptr<IrqThread>& t)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    while (r.next_token == 0 || r.threads.count(r.next_token))
        ++r.next_token;
    const uint32_t token = r.next_token++;
    r.threads[token] = t;
    return token;
}

void release_token(uint32_t token)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    r.threads.erase(token);
}

// The handle whose interrupt thread this is; null on every other thread.
thread_local const VARNEX_SESSION* t_irq_session = nullptr;

void resume_wait(VARNEX_SESSION* session)
{
    _KDA_IRQ_RESUME(getDeviceType(session), int64_t(getDeviceHandle(session)));
}

}  // namespace

bool start_irq_thread(VARNEX_SESSION* session, FIP_CONTEXT* ctx)
{
    std::shared_ptr<IrqThread> t;
    uint32_t token = 0;
    try {
        t = std::make_shared<IrqThread>();
        token = allocate_token(t);
    } catch (const std::exception&) {
        return false;
    }
    set_irq_running(ctx, true);
    try {
        t->thread = std::thread([session, t] {
            t_irq_session = session;
            irq_eoc_work(session);
            std::lock_guard<std::mutex> end(t->m);
            t->done = true;
            t->cv.notify_all();
        });
    } catch (const std::exception&) {
        set_irq_running(ctx, false);
        release_token(token);
        return false;
    }
    ctx->irq_thread = token;
    return true;
}

void end_irq_thread(VARNEX_SESSION* session, FIP_CONTEXT* ctx)
{
    const uint32_t token = ctx->irq_thread;
    if (token == 0)
        return;
    std::shared_ptr<IrqThread> t = find(token);
    set_irq_running(ctx, false);
    if (t) {
        // A release that reaches the driver just before the thread's next wait
        // would be lost: repeat it until the thread has ended.
        std::unique_lock<std::mutex> lock(t->m);
        while (!t->done) {
            lock.unlock();
            resume_wait(session);
            lock.lock();
            t->cv.wait_for(lock, kJoinSlice, [&] { return t->done; });
        }
        lock.unlock();
        t->thread.join();
        release_token(token);
    }
    ctx->irq_thread = 0;
}

bool on_irq_thread(const VARNEX_SESSION* session)
{
    return session && t_irq_session == session;
}

}  // namespace varnex

extern "C" void irq_eoc_work(VARNEX_SESSION* session)
{
    FIP_CONTEXT* ctx = getFipContext(session);
    if (!ctx)
        return;
    const uint32_t type = getDeviceType(session);
    const int64_t fd = int64_t(getDeviceHandle(session));
    while (varnex::irq_running(ctx)) {
        uint8_t event = 0;
        uint8_t end_of_cycle = 0;
        if (_KDA_IRQ_WAIT_FOR(type, fd, &event, &end_of_cycle) != 0) {
            std::this_thread::sleep_for(varnex::kRetryPause);
            continue;
        }
        // Each slot read once per call: a slot cleared meanwhile is not called.
        if (event)
            if (FIP_EVENT_CALLBACK callback = ctx->event_callback)
                callback(session, ctx->user_arg);
        if (end_of_cycle)
            if (FIP_SYNCHRO_CALLBACK callback = ctx->synchro_callback)
                callback(session, ctx->user_arg);
    }
}
