/* The few daemon settings the connection layer and the load balancer read,
 * filled by the daemon's start-up from its configuration before
 * loadbalance_init and libevmulti_init, then only read. */
#ifndef AW_NET_SETTINGS_H
#define AW_NET_SETTINGS_H

#include <atomic>
#include <cstdint>
#include <ctime>

struct NetSettings {
    /* "workers": worker connections per server; a node joins the load
     * balancer when this many of its worker connections are added.
     * libevmulti_init sets it from its configuration's `workers`. */
    int32_t workers;
    uint8_t lb_enable;      /* the "loadbalance" section's "enable" */
    int32_t client_zone_id; /* the client's own zone */
    /* The daemon's signal word gSignal (bit 1 << signal number), read and
     * cleared by the periodic callback; NULL when the daemon has none. */
    std::atomic<uint32_t> *signal_bits;
    /* Outgoing connect and TLS handshake, and the set-up of an accepted
     * connection until it is announced (its TLS handshake): 15000. */
    uint32_t connect_timeout_ms;
    uint32_t mgmt_read_timeout_ms;   /* active management connection: 5000 */
    uint32_t worker_read_timeout_ms; /* active worker connection: 10000 */
    uint32_t start_pause_ms;         /* pauses between start-up steps and servers: 1000 */
};

/* The daemon's defaults. */
NetSettings net_settings_defaults();

/* Replaces the settings (before any thread of the layer starts). */
void net_settings_apply(const NetSettings *settings);

const NetSettings &net_settings();

/* Whole seconds from `from` to `to`, one less when the nanoseconds borrow. */
long elapsed_whole_seconds(const timespec &from, const timespec &to);

/* Milliseconds from `from` to `to`, seconds and nanoseconds together. */
int64_t elapsed_ms(const timespec &from, const timespec &to);

/* aw_clock_monotonic, or zero when the clock fails. */
timespec monotonic_now();

/* aw_clock_monotonic into *now; false, logged as step `fn`, when it fails. */
bool read_now(timespec *now, const char *fn);

#endif
