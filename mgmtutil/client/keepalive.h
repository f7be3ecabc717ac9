// Keepalive duties run by the keepalive thread every 100 ms: ping idle
// servers and drop servers silent for 19 s. The clock is monotonic and has
// a seam tests move instead of waiting.
#ifndef AMBERW_KEEPALIVE_H
#define AMBERW_KEEPALIVE_H

#include <cstdint>

#include "server_conn.h"

struct event_base;

namespace amberw {

constexpr int kPingIdleSeconds = 5;
constexpr int kKeepaliveExpirySeconds = 19;

// Microseconds of the keepalive clock.
int64_t keepalive_now_us();
// Moves the keepalive clock forward (tests).
void keepalive_clock_advance(int64_t us);

void ping_servers();
void check_server_status();
// 1 after the notice when the server has been silent for 19 s or more.
int check_keepalive_timeout(ServerConn *s);

// The keepalive thread's loop on `base` (published in main_evbase): the
// duties every tick until keepalive_stop. A stop asked before the loop
// starts ends it at once: libevent forgets a break asked before dispatch.
void run_keepalive_loop(event_base *base);
// Breaks main_evbase's loop (libevent's result) and keeps the stop for a
// loop not started yet. Never frees or outlives the base.
int keepalive_stop();
// Forgets an earlier stop, before a new loop is started.
void keepalive_rearm();

}  // namespace amberw

#endif
