// fip-resmgr: the board's interrupt handler, the interrupt thread that answers
// the waiting client, and the wait command.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "resmgr-irq.h"

namespace {

constexpr uint32_t kCounterMax = 0xFFFFFFFFu;
constexpr uint64_t kNanosPerSecond = 1000000000ull;
// Above the ordinary threads, so that an interrupt is answered at once.
constexpr int kInterruptThreadPriority = 21;

// What the interrupt thread starts with: the board record, and the flag by
// which it tells its starter that it is set up. The starter's, on its stack:
// the thread lets go of it once ready.
struct ThreadStart {
    LOCAL_DEVICE_INFO* board;
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
};

// The statistics record is packed: its counters are taken by value.
constexpr uint32_t plus_one_saturated(uint32_t counter)
{
    return counter == kCounterMax ? counter : counter + 1;
}

// The board drives the line only while its output is on and an enabled
// source is active; otherwise another device on the shared line interrupted.
constexpr bool board_interrupted(uint32_t intcsr)
{
    const bool event = (intcsr & plx::kIntEventEnable) && (intcsr & plx::kIntEventStatus);
    const bool end_of_cycle = (intcsr & plx::kIntEocEnable) && (intcsr & plx::kIntEocStatus);
    return (intcsr & plx::kIntPciEnable) && (event || end_of_cycle);
}

void signal_ready(ThreadStart& start)
{
    std::lock_guard<std::mutex> lock(start.mutex);
    start.ready = true;
    start.cv.notify_all();
}

// Thread side of an end of cycle: the time between the last two.
void note_end_of_cycle(LOCAL_DEVICE_INFO* d)
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(ts.tv_nsec);
    const uint64_t last = d->last_eoc_sec * kNanosPerSecond + d->last_eoc_nsec;
    if (now > last && last != 0)
        d->stats.macrocycle_time = now - last;
    d->last_eoc_sec = static_cast<uint64_t>(ts.tv_sec);
    d->last_eoc_nsec = static_cast<uint64_t>(ts.tv_nsec);
}

// The parts of an answer to a waiting client: iov points at header and data.
struct IrqReply {
    struct _io_devctl_reply& header;
    KDA_IRQ_STATUS& data;
    const iov_t* iov;
};

// Answers rcvid with status 0 and the two flags; false when the client has
// gone away, so that the answer reached no one.
bool send_irq_status(int32_t rcvid, uint8_t event, uint8_t end_of_cycle, const IrqReply& reply)
{
    std::memset(&reply.header, 0, sizeof reply.header);
    reply.header.ret_val = fip_proto::kResultOk;
    reply.header.nbytes = sizeof reply.data;
    reply.data.event = event;
    reply.data.end_of_cycle = end_of_cycle;
    return MsgReplyv(rcvid, 0, reply.iov, 2) == 0;
}

// Where the priority is refused the thread keeps the one it has.
void raise_priority()
{
    sched_param param{};
    param.sched_priority = kInterruptThreadPriority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

const struct sigevent* isr_handler(void* area, int id)
{
    auto* d = static_cast<LOCAL_DEVICE_INFO*>(area);
    void* base = d->IoSpacePciPlx.pSpaceBase;
    const uint32_t intcsr = read_register_u32(base, plx::kIntcsr);
    if (!board_interrupted(intcsr)) {
        InterruptLock(&d->irq_spinlock);
        d->stats.irq_non_handled = plus_one_saturated(d->stats.irq_non_handled);
        InterruptUnlock(&d->irq_spinlock);
        return nullptr;
    }
    InterruptMask(static_cast<int>(d->irq_line), id);
    InterruptLock(&d->irq_spinlock);
    // The event line is a level, active while the chip's FIFO holds events:
    // once reported, its input stays off until they are read (or the report
    // reached no one), so that the events a program leaves in the FIFO do
    // not interrupt again; its ends of cycle still do.
    const uint32_t off = plx::kIntPciEnable | ((intcsr & plx::kIntEventStatus) ? plx::kIntEventEnable : 0u);
    write_register_u32(base, plx::kIntcsr, intcsr & ~off);
    d->irq_event_flag = (intcsr & plx::kIntEventStatus) ? 1 : 0;
    d->irq_eoc_flag = 0;
    if (intcsr & plx::kIntEocStatus) {
        ++d->stats.macrocycles_count;
        d->irq_eoc_flag = 1;
        reset_eoc_interrupt(d);
    }
    d->stats.irq_handled = plus_one_saturated(d->stats.irq_handled);
    InterruptUnlock(&d->irq_spinlock);
    return &d->irq_event;
}

void irq_answer_waiting_client(LOCAL_DEVICE_INFO* d, uint8_t event, uint8_t end_of_cycle)
{
    if (d->irq_rcvid != kNoWaitingClient)
        send_irq_status(d->irq_rcvid, event, end_of_cycle, {d->irq_reply_header, d->irq_reply_data, d->irq_reply_iov});
    d->irq_rcvid = kNoWaitingClient;
}

namespace {

// The interrupt thread; its argument is the start record of
// start_interrupt_thread.
void* interrupt_thread(void* arg)
{
    ThreadStart& start = *static_cast<ThreadStart*>(arg);
    LOCAL_DEVICE_INFO* d = start.board;
    raise_priority();
    if (ThreadCtl(_NTO_TCTL_IO, nullptr) == -1)
        fprintf(stderr, "%s:  interrupt thread without I/O privilege: %s\n", progname, error_text(errno).c_str());
    SIGEV_INTR_INIT(&d->irq_event);
    d->irq_spinlock.value = 0;
    d->irq_rcvid = kNoWaitingClient;
    SETIOV(&d->irq_reply_iov[0], &d->irq_reply_header, sizeof d->irq_reply_header);
    SETIOV(&d->irq_reply_iov[1], &d->irq_reply_data, sizeof d->irq_reply_data);
    // The handler reads the PLX window: no attachment without it.
    d->irq_id =
        d->IoSpacePciPlx.present ? InterruptAttach(static_cast<int>(d->irq_line), isr_handler, d, sizeof *d, 0) : -1;
    const bool attached = d->irq_id >= 0;
    if (!attached && d->IoSpacePciPlx.present)
        fprintf(stderr, "%s:  couldn't attach interrupt %u: %s\n", progname, d->irq_line, error_text(errno).c_str());
    signal_ready(start);  // start is gone from here on
    if (!attached)
        return nullptr;  // waits are then answered by a resume only

    // The thread answers once it has let the spin lock go: the answer wakes
    // the client, whose next wait needs the lock. So it has reply parts of
    // its own; the record's are the dispatch thread's, used under the lock.
    struct _io_devctl_reply header {};
    KDA_IRQ_STATUS status{};
    iov_t iov[2];
    SETIOV(&iov[0], &header, sizeof header);
    SETIOV(&iov[1], &status, sizeof status);
    for (;;) {
        if (InterruptWait(0, nullptr) == -1)
            continue;
        InterruptLock(&d->irq_spinlock);
        if (d->irq_eoc_flag)
            note_end_of_cycle(d);
        const int32_t rcvid = d->irq_rcvid;
        const uint8_t event = d->irq_event_flag;
        const uint8_t end_of_cycle = d->irq_eoc_flag;
        d->irq_rcvid = kNoWaitingClient;
        if (rcvid == kNoWaitingClient && event)
            irq_enable_event_input(d);  // the events are for the next waiter
        InterruptUnlock(&d->irq_spinlock);
        if (rcvid != kNoWaitingClient && !send_irq_status(rcvid, event, end_of_cycle, {header, status, iov}) &&
            event) {
            // The waiter had gone (closed, or its process ended): the events
            // reached no one and are the next waiter's.
            InterruptLock(&d->irq_spinlock);
            irq_enable_event_input(d);
            InterruptUnlock(&d->irq_spinlock);
        }
        InterruptUnmask(static_cast<int>(d->irq_line), d->irq_id);
    }
}

}  // namespace

bool start_interrupt_thread(LOCAL_DEVICE_INFO* pldi)
{
    ThreadStart start;
    start.board = pldi;
    pthread_t thread;
    const int err = pthread_create(&thread, nullptr, interrupt_thread, &start);
    if (err != 0) {
        errno = err;
        return false;
    }
    pthread_detach(thread);
    std::unique_lock<std::mutex> lock(start.mutex);
    start.cv.wait(lock, [&] { return start.ready; });
    return true;
}

int irq_wait_for(resmgr_context_t* ctp, LOCAL_DEVICE_INFO* d)
{
    InterruptLock(&d->irq_spinlock);
    // One waiter at a time: the earlier one is released with both flags clear.
    irq_answer_waiting_client(d, 0, 0);
    d->irq_rcvid = ctp->rcvid;
    kda_irq_rearm(d);
    InterruptUnlock(&d->irq_spinlock);
    return _RESMGR_NOREPLY;
}
