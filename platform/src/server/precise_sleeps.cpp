// A Linux thread's timed sleep (usleep, nanosleep, a poll or condition-variable
// time-out) may end up to its timer slack late, 50 us by default, where the
// real-time OS ends it at its time. The driver's short pauses would pay that
// slack on every command, so the process starts with a slack of 1 ns: set on
// its first thread before main, before any thread exists, and inherited by
// every thread created afterwards. The interrupt unit calls into this one,
// which brings it (and the setting) into every program that links the
// platform's interrupts; a program that links only the rest of the server
// part from its static library keeps the default slack.
#include "precise_sleeps.h"

#include <sys/prctl.h>

namespace platform {

namespace {

constexpr unsigned long kTimerSlackNs = 1;

struct AtProcessStart {
    AtProcessStart() { use_precise_sleeps(); }
};
const AtProcessStart at_process_start;

}  // namespace

void use_precise_sleeps()
{
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0UL, 0UL, 0UL);
}

}  // namespace platform
