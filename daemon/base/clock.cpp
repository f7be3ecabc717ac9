// System clocks behind the replaceable DaemonClock table.
#include "clock.h"

namespace {

// Sends every time reading through g_clock, which aw_clock_set can point at another table; the
// table is kept by pointer, not copied, so it must live as long as it is in use.
int system_monotonic(struct timespec *now) {
    return clock_gettime(CLOCK_MONOTONIC, now);
}
int system_wall(struct timespec *now) {
    return clock_gettime(CLOCK_REALTIME, now);
}

const DaemonClock kSystemClock = {.monotonic = system_monotonic, .wall = system_wall};
const DaemonClock *g_clock = &kSystemClock;

}  // namespace

extern "C" int aw_clock_monotonic(struct timespec *now) {
    return g_clock->monotonic(now);
}
extern "C" int aw_clock_wall(struct timespec *now) {
    return g_clock->wall(now);
}
extern "C" void aw_clock_set(const DaemonClock *clock) {
    g_clock = clock ? clock : &kSystemClock;
}
