// Sleeps as long as they ask for, to within what the host's timers allow.
#ifndef PLATFORM_SERVER_PRECISE_SLEEPS_H
#define PLATFORM_SERVER_PRECISE_SLEEPS_H

namespace platform {

// Gives the calling thread, and every thread it creates from now on, a
// timer slack of 1 ns. Done for the process's first thread before main;
// the platform's own threads call it as they start.
void use_precise_sleeps();

}  // namespace platform

#endif
