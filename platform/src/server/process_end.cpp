// Removal of kept files at the end of the process. The signal handler may
// run on any thread, while another one keeps or forgets a file, so the slots
// are plain arrays guarded by one atomic state each, and the handler makes
// only async-signal-safe calls (lstat, getpid, unlink, raise).
#include "platform/process_end.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

constexpr int kSlots = 16;
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

enum SlotState : int { kFree, kBusy, kKept };

struct Slot {
    std::atomic<int> state{kFree};
    pid_t owner;
    dev_t dev;
    ino_t ino;
    char path[PATH_MAX];
};

Slot g_slots[kSlots];

void remove_kept_files()
{
    const pid_t self = ::getpid();
    for (Slot& slot : g_slots) {
        // Claimed for good: the process is ending, and no thread may forget
        // or reuse the slot while its path is read.
        int expected = kKept;
        if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire) || slot.owner != self)
            continue;
        struct stat st {};
        if (::lstat(slot.path, &st) == 0 && st.st_dev == slot.dev && st.st_ino == slot.ino)
            ::unlink(slot.path);
    }
}

void on_ending_signal(int signal_number)
{
    remove_kept_files();
    // SA_RESETHAND has put the default action back: the signal, blocked while
    // this handler runs, ends the process as it would have without it.
    ::raise(signal_number);
}

void watch_the_ending()
{
    std::atexit(remove_kept_files);
    for (const int signal_number : kEndingSignals) {
        struct sigaction old {};
        if (::sigaction(signal_number, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction action {};
        action.sa_handler = on_ending_signal;
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace

int remove_at_process_end(const char* path)
{
    static std::once_flag watching;
    std::call_once(watching, watch_the_ending);
    const size_t length = path ? std::strlen(path) : PATH_MAX;
    if (length >= PATH_MAX)
        return -1;
    struct stat st {};
    if (::lstat(path, &st) != 0)
        return -1;
    for (int token = 0; token < kSlots; ++token) {
        Slot& slot = g_slots[token];
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire))
            continue;
        std::memcpy(slot.path, path, length + 1);
        slot.dev = st.st_dev;
        slot.ino = st.st_ino;
        slot.owner = ::getpid();
        slot.state.store(kKept, std::memory_order_release);
        return token;
    }
    return -1;
}

void forget_at_process_end(int token)
{
    if (token < 0 || token >= kSlots)
        return;
    int expected = kKept;
    g_slots[token].state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel);
}

}  // namespace platform
