// The server-state job, run over and over by the server-state thread while
// some node has crypto commands outstanding: slow servers lose load-balancer
// priority, silent ones get one keep-alive and then are taken out of use
// until they speak again. Also the bookkeeping that suspends the thread.
// Lock order: clust_srv_lock, a server's mutex or stats_mutex, then
// server_state_thread_check_lock.
#include "clock.h"
#include "connection.h"
#include "daemon_globals.h"
#include "libevmulti.h"
#include "loadbalancer.h"
#include "log.h"
#include "net_settings.h"
#include "server_callbacks.h"
#include "server_ctx.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;

// The seconds are widened before multiplying to avoid overflow, and the nanosecond part may be
// negative. From 1.9 s to 2.1 s gives 1000000000 - 800000000 = 200000000.
int64_t elapsed_ns(const timespec &from, const timespec &to) {
    return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000000000LL +
           (static_cast<int64_t>(to.tv_nsec) - from.tv_nsec);
}

void daemon_check_srv_last_crypto_time() {
    const char *fn = "daemon_check_srv_last_crypto_time";
    timespec now;
    // One reading serves the whole pass. A mark set after it gives a negative delay, which
    // slow_crypto_priority turns into 0, so that server is left alone.
    if (!read_now(&now, fn)) return;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        bool usable = s->state == SRV_LOGGED_IN;
        // The mutex is released before stats_mutex is taken, so the two are not held together
        // here.
        pthread_mutex_unlock(&s->mutex);
        if (!usable) continue;
        pthread_mutex_lock(&s->stats_mutex);
        uint64_t p = slow_crypto_priority(elapsed_ns(s->crypto_mark_time, now));
        // Both conditions are needed: an old mark means nothing when no crypto command is
        // outstanding, and a priority of 0 means no change.
        if (s->pending_crypto != 0 && p != 0) {
            LOG_DBG_AS(fn,
                       "Server %d taking too long to complete crypto requests. Reducing priority",
                       static_cast<int>(s->nodeid));
            wrr_overwrite_priority(static_cast<int>(s->nodeid), p);
        }
        pthread_mutex_unlock(&s->stats_mutex);
    }
    pthread_mutex_unlock(&clust_srv_lock);
}

void daemon_check_idle_servers() {
    const char *fn = "daemon_check_idle_servers";
    timespec now;
    if (!read_now(&now, fn)) return;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        uint32_t state = s->state;
        if (state != SRV_READY && state != SRV_LOGGED_IN) {
            pthread_mutex_unlock(&s->mutex);
            continue;
        }
        // Below 1 second nothing happens, at 1 or 2 a keep-alive goes out, and from 3 on the
        // server is taken out of use.
        long t = elapsed_whole_seconds(s->last_rx_time, now);
        if (t == 1 || t == 2) {
            // The flag limits this to one keep-alive per silence. The connection is picked under
            // the mutex but written to after it is released.
            Connection *mgmt = s->idle_ping_sent ? nullptr : s->mgmt_conn;
            s->idle_ping_sent = 1;
            pthread_mutex_unlock(&s->mutex);
            if (mgmt) {
                LOG_DBG_AS(fn, "Server %d idle. Sending keepalive", static_cast<int>(s->nodeid));
                send_keepalive(mgmt, fn);
            }
            continue;
        }
        if (t <= 2) {
            pthread_mutex_unlock(&s->mutex);
            continue;
        }
        // The idle state remembers which state the server came from. It also fails the test at the
        // top of the loop, so later passes do not disable or log the server again.
        s->state = state == SRV_LOGGED_IN ? SRV_IDLE_LOGGED_IN : SRV_IDLE_READY;
        pthread_mutex_unlock(&s->mutex);
        LOG_ERR_AS(fn, "Server %u idle for too long. Temporarily disabling server", s->nodeid);
        if (state == SRV_LOGGED_IN)
            set_wrr_flags(static_cast<int>(s->nodeid), WRR_DISABLED, static_cast<int>(s->zoneid));
        // clust_srv_lock is held here, hence the _noclock form; lost() calls the _clock form
        // without that lock.
        check_preferred_srv_status_noclock(nullptr, PREFER_RECHOOSE);
    }
    pthread_mutex_unlock(&clust_srv_lock);
}

}  // namespace

// Maps a delay to a reduced priority, where 0 means leave it unchanged: 10 ms gives 0, 15 ms gives
// 5, 20 ms gives 2, and 30 ms or more gives 1.
uint64_t slow_crypto_priority(int64_t delay_ns) {
    if (delay_ns <= 10 * kNsPerMs) return 0;
    return delay_ns >= 30 * kNsPerMs ? 1 : delay_ns < 20 * kNsPerMs ? 5 : 2;
}

void kxm_amberward_server_state_timeout(void) {
    daemon_check_srv_last_crypto_time();
    daemon_check_idle_servers();
}

void check_and_suspend_server_state_thread(uint32_t nodeid) {
    if (nodeid >= MAX_CLUSTER_SERVERS) {
        // An unknown id is expected, for instance before a server has told its own, and passes
        // silently; other out-of-range ids are logged.
        if (nodeid != NODE_ID_UNKNOWN) LOG_ERR("Received invalid node id: %u", nodeid);
        return;
    }
    const uint32_t bit = 1u << nodeid;
    // A look under the read lock spares the write lock when the bit is already clear. The bit may
    // change between the two locks, but clearing it twice does no harm.
    pthread_rwlock_rdlock(&server_state_thread_check_lock);
    bool set = srv_pending_crypto_bitfield & bit;
    pthread_rwlock_unlock(&server_state_thread_check_lock);
    if (!set) return;
    pthread_rwlock_wrlock(&server_state_thread_check_lock);
    srv_pending_crypto_bitfield &= ~bit;
    // The thread stops only when no node is left. With bits 0x0A, clearing node 3 leaves 0x02 and
    // it runs on; clearing node 1 then suspends it. The active flag prevents a second suspend.
    if (srv_pending_crypto_bitfield == 0 && server_state_thread_active) {
        suspend_server_state_check_thread();
        server_state_thread_active = 0;
    }
    pthread_rwlock_unlock(&server_state_thread_check_lock);
}
