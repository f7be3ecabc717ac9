// Settings of the connection layer and time helpers; see net_settings.h.
#include "net_settings.h"

#include "clock.h"
#include "log.h"

namespace {

// Keeps one process-wide settings object that starts at the defaults, is replaced whole and is
// read by reference without a lock, beside helpers that measure timespec intervals and read the
// monotonic clock.
NetSettings g_settings = net_settings_defaults();

}  // namespace

NetSettings net_settings_defaults() {
    NetSettings s{};
    s.workers = 1;
    s.lb_enable = 1;
    s.client_zone_id = 0;
    s.signal_bits = nullptr;
    s.connect_timeout_ms = 15000;
    s.mgmt_read_timeout_ms = 5000;
    s.worker_read_timeout_ms = 10000;
    s.start_pause_ms = 1000;
    return s;
}

void net_settings_apply(const NetSettings *settings) {
    g_settings = *settings;
}

const NetSettings &net_settings() {
    return g_settings;
}

long elapsed_whole_seconds(const timespec &from, const timespec &to) {
    long secs = static_cast<long>(to.tv_sec - from.tv_sec);
    // From 1.9 s to 3.1 s the seconds differ by 2, but the borrow leaves 1 whole second.
    if (to.tv_nsec < from.tv_nsec) --secs;
    return secs;
}

int64_t elapsed_ms(const timespec &from, const timespec &to) {
    // The nanosecond part may be negative: 1.9 s to 3.1 s is 2000000000 - 800000000, so 1200 ms.
    int64_t ns = static_cast<int64_t>(to.tv_sec - from.tv_sec) * 1000000000 +
                 (static_cast<int64_t>(to.tv_nsec) - from.tv_nsec);
    return ns / 1000000;
}

timespec monotonic_now() {
    timespec now{};
    if (aw_clock_monotonic(&now) != 0) now = timespec{};
    return now;
}

bool read_now(timespec *now, const char *fn) {
    if (aw_clock_monotonic(now) == 0) return true;
    LOG_ERR_AS(fn, "Failed to get time");
    return false;
}
