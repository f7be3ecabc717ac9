/* The daemon's clocks. Everything timed in the daemon reads time through
 * these two calls, so tests can replace both clocks at once. The clocks are
 * set before any thread starts and then only read. */
#ifndef AW_DAEMON_CLOCK_H
#define AW_DAEMON_CLOCK_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DaemonClock {
    int (*monotonic)(struct timespec *now); /* 0 or -1 like clock_gettime */
    int (*wall)(struct timespec *now);      /* UTC */
} DaemonClock;

int aw_clock_monotonic(struct timespec *now);
int aw_clock_wall(struct timespec *now);

/* Replaces the clocks (tests); NULL restores the system clocks. */
void aw_clock_set(const DaemonClock *clock);

#ifdef __cplusplus
}
#endif

#endif
