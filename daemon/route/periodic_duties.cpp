// The 10 ms periodic callback (main thread): the reload refusal, the
// management and worker keep-alives, pending reconnects, the automatic
// cluster login, the pending logout, the paced key and context deletes, the handshake time limit, the
// 3DES mitigation expiry and the cluster-wide operations' time-outs. Each
// duty compares a stored monotonic time first; servers to close are
// collected under the list lock and closed after it is released.
#include <event2/buffer.h>

#include <csignal>

#include "app_intake.h"
#include "clock.h"
#include "connection.h"
#include "crypto_ctx.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "des3_mitigation.h"
#include "ha_hooks.h"
#include "log.h"
#include "login_info.h"
#include "net_settings.h"
#include "server_callbacks.h"
#include "server_ctx.h"
#include "sess_keys.h"

namespace {

// Monotonic times of the last runs. Starting at zero, they are compared with the clock's own
// origin, so normally the first tick already finds each interval elapsed.
timespec last_pingtime{};
timespec last_worker_pingtime{};
timespec last_hs_check_time{};
timespec last_auto_login_time{};

// Whole seconds, compared with >=, so a handshake may show 119 and is given up at 120.
constexpr long kHandshakeLimitSec = 120;

void daemon_ping_servers() {
    const char *fn = "daemon_ping_servers";
    timespec now;
    // The limit is exclusive: 2 whole seconds return here and 3 send, so pings go out about every
    // three seconds although the callback ticks far more often.
    if (!read_now(&now, fn) || elapsed_whole_seconds(last_pingtime, now) <= 2) return;
    // The lock order in this code is ontimeout_pending_lock, then clust_srv_lock, then a server's
    // mutex. Taking them in another order elsewhere could deadlock with these walks.
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        // The management connection is read and used under the same hold of the mutex, so code
        // that replaces it under that mutex cannot do so during the send.
        Connection *mgmt = s->state != SRV_DOWN ? s->mgmt_conn : nullptr;
        if (mgmt) send_keepalive(mgmt, fn);
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    last_pingtime = now;
}

void daemon_ping_servers_on_workers() {
    const char *fn = "daemon_ping_servers_on_workers";
    timespec now;
    // The same scheme with a longer interval: 4 whole seconds return, 5 send.
    if (!read_now(&now, fn) || elapsed_whole_seconds(last_worker_pingtime, now) <= 4) return;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        if (s->state != SRV_DOWN) {
            for (DListNode *n = s->workers; n; n = n->next) {
                auto *w = static_cast<WorkerConnNode *>(n->owner);
                // A worker node may have no connection and is then skipped. A failed send is
                // logged and the walk goes on to the next worker; the server's state is left
                // alone.
                if (w->conn && !send_keepalive(w->conn, fn))
                    LOG_ERR_AS(fn, "Failed to send to connection ");
            }
        }
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    last_worker_pingtime = now;
}

// Works in two phases: servers are marked and collected under the locks, then closed without them.
// The change from SRV_RECONNECT_PENDING to SRV_RECONNECT_NOW under the mutex keeps a server from
// being collected again on a later tick.
void reconnect_pending_servers() {
    pthread_mutex_lock(&ontimeout_pending_lock);
    // The flag is taken and cleared before the walk, so a request raised after this point sets it
    // again and is found on the next tick instead of being wiped.
    bool pending = pending_servers_to_reconnect.exchange(0) != 0;
    ServerCtx *picked[MAX_CLUSTER_SERVERS];
    int n = 0;
    if (pending) {
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it && n < MAX_CLUSTER_SERVERS; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            if (s->state == SRV_RECONNECT_PENDING) {
                s->state = SRV_RECONNECT_NOW;
                picked[n++] = s;
            }
            pthread_mutex_unlock(&s->mutex);
        }
        pthread_mutex_unlock(&clust_srv_lock);
    }
    pthread_mutex_unlock(&ontimeout_pending_lock);
    for (int i = 0; i < n; ++i) close_conn_with_server(picked[i], SRV_RECONNECT_NOW);
}

/* The reconnect-after-logout gate: true when the login check may run this
 * tick (the gate is then dropped or was not up). */
bool logout_reconnect_gate_open(const timespec &now) {
    pthread_mutex_lock(&g_logout_reconn.lock);
    LogoutReconnect &g = g_logout_reconn;
    bool open = true;
    // The tests go from strongest to weakest. Past 59 seconds the gate opens regardless; before
    // wait_s it stays shut; then a server known to be back opens it; otherwise a requested scan
    // decides. With wait_s at 5, t = 3 stays shut, t = 7 with back at 0 and scan set counts the
    // ready servers, and t = 60 opens.
    if (g.active) {
        const long t = elapsed_whole_seconds(g.start, now);
        if (t > 59) {
            open = true;
        } else if (t < static_cast<long>(g.wait_s)) {
            open = false;
        } else if (g.back != 0) {
            open = true;
        } else if (g.scan) {
            // Cleared before the lock is dropped, so one request causes one scan. The gate lock is
            // released for the walk so that it is not held while the list and server locks are
            // taken.
            g.scan = 0;
            pthread_mutex_unlock(&g_logout_reconn.lock);
            uint32_t mask = 0;
            pthread_mutex_lock(&clust_srv_lock);
            for (DListNode *it = clust_list; it; it = it->next) {
                ServerCtx *s = server_of(it);
                pthread_mutex_lock(&s->mutex);
                // The nodeid limit keeps the bit index within the cluster size before shifting.
                if (s->state == SRV_READY && s->nodeid < MAX_CLUSTER_SERVERS)
                    mask |= 1u << s->nodeid;
                pthread_mutex_unlock(&s->mutex);
            }
            pthread_mutex_unlock(&clust_srv_lock);
            pthread_mutex_lock(&g_logout_reconn.lock);
            g.back_mask |= mask;
            // Ready servers add up over several scans, each counted once by its bit. For example,
            // nodes 0 and 3 give a mask of 9 and a count of 2.
            g.back = static_cast<uint8_t>(__builtin_popcount(g.back_mask));
            open = g.back != 0;
        } else {
            open = false;
        }
        if (open) {
            // Once opened, the gate stays down: later ticks skip all the tests until active is set
            // again.
            g.active = 0;
            g.scan = 0;
        }
    }
    pthread_mutex_unlock(&g_logout_reconn.lock);
    return open;
}

/* Logs in again by itself while credentials are stored and some server
 * waits for the login (state 6, or state 4 outside its wait after a 164). */
void auto_login_on_timeout() {
    const char *fn = "auto_login_on_timeout";
    timespec now;
    if (!read_now(&now, fn) || elapsed_whole_seconds(last_auto_login_time, now) < 1) return;
    pthread_mutex_lock(&lgn_lock);
    const bool idle = glgn_info.progress == LGN_IDLE;
    pthread_mutex_unlock(&lgn_lock);
    if (!idle || !logout_reconnect_gate_open(now)) return;
    pthread_mutex_lock(&lgn_lock);
    // progress is read a second time because lgn_lock was released while the gate was examined,
    // and a login may have started meanwhile.
    const bool retry = glgn_info.progress == LGN_IDLE && glgn_info.creds_stored != 0;
    pthread_mutex_unlock(&lgn_lock);
    bool wanted = false;
    if (retry) {
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it && !wanted; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            // SRV_LOGIN_RUNNING qualifies at once. A SRV_READY server qualifies if it has no
            // recorded try or its last try is at least 300 whole seconds old; at 299 it still
            // waits. The first match ends the walk, since the login addresses all servers.
            wanted = s->state == SRV_LOGIN_RUNNING ||
                     (s->state == SRV_READY && (timespec_is_zero(s->login_try_time) ||
                                                elapsed_whole_seconds(s->login_try_time, now) > 299));
            pthread_mutex_unlock(&s->mutex);
        }
        pthread_mutex_unlock(&clust_srv_lock);
    }
    if (wanted) {
        LOG_INF_AS(fn, "Auto login retry");
        login_to_all_servers();
    }
    // The early returns above leave this time unchanged, so a login in progress or a shut gate is
    // looked at again on the next tick, not a second later.
    last_auto_login_time = now;
}

/* A logout left pending by the last logged-in application starts here. */
void check_pending_logout() {
    pthread_mutex_lock(&lgn_lock);
    bool start = glgn_info.progress == LGN_LOGOUT_PENDING && glgn_info.logout_requested;
    // Cleared under the same lock as the test, so the logout is started once even if progress
    // still reads LGN_LOGOUT_PENDING on the next tick.
    if (start) glgn_info.logout_requested = 0;
    pthread_mutex_unlock(&lgn_lock);
    if (!start) return;
    LOG_INF("Handling pending logout");
    logout_from_all_servers();
}

}  // namespace

// Sends a header of type 3 with all other fields zero; in_len is therefore 0 and no body follows.
// Returns true only if sendToConn returned 1. The buffer is created and freed here on success and
// failure alike.
bool send_keepalive(Connection *conn, const char *fn) {
    evbuffer *buf = evbuffer_new();
    if (!buf) {
        LOG_ERR_AS(fn, "Failed to allocate evbuffer");
        return false;
    }
    DaemonMsgHeader h{};
    h.msg_type = 3;
    bool ok = false;
    if (evbuffer_add(buf, &h, sizeof h) != 0)
        LOG_ERR_AS(fn, "evbuffer_add failed ");
    else
        ok = sendToConn(conn, buf) == 1;
    evbuffer_free(buf);
    return ok;
}

// Looks for overdue handshakes at most once per whole second, and only while handshakes_pending is
// set. Overdue servers go to SRV_DOWN under their mutex and are closed after all locks are
// released.
void daemon_check_srv_status(void) {
    ServerCtx *picked[MAX_CLUSTER_SERVERS];
    int n = 0;
    pthread_mutex_lock(&ontimeout_pending_lock);
    timespec now;
    if (handshakes_pending && read_now(&now, "daemon_check_srv_status") &&
        elapsed_whole_seconds(last_hs_check_time, now) >= 1) {
        bool still = false;
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            // A zero start time means no handshake is being timed for this server.
            if (!timespec_is_zero(s->hs_start_time)) {
                if (elapsed_whole_seconds(s->hs_start_time, now) >= kHandshakeLimitSec &&
                    n < MAX_CLUSTER_SERVERS) {
                    s->state = SRV_DOWN;
                    s->hs_start_time = timespec{};  // closed once
                    LOG_ERR(
                        "Handshake not completed for server [%s:%u](%p). Re-establishing "
                        "connection",
                        s->hostname, get_port_number(s), static_cast<void *>(s));
                    picked[n++] = s;
                } else {
                    // Also reached by an overdue server when picked is full. Counting it as still
                    // running keeps handshakes_pending set, so a later check can pick it.
                    still = true;
                }
            }
            pthread_mutex_unlock(&s->mutex);
        }
        pthread_mutex_unlock(&clust_srv_lock);
        // Servers just picked do not count as still running. When no timed handshake is left the
        // flag drops, and the walks stop until it is set again.
        if (!still) handshakes_pending = 0;
        last_hs_check_time = now;
    }
    pthread_mutex_unlock(&ontimeout_pending_lock);
    for (int i = 0; i < n; ++i) close_conn_with_server(picked[i], SRV_DOWN);
}

void kxm_amberward_daemon_timeout(int, long, long, void *) {
    // gSignal holds one bit per signal number: where SIGUSR1 is 10, the bit is 0x400. The atomic
    // fetch_and clears that bit alone, so other signals recorded at the same moment are kept.
    if (gSignal.load() & (1u << SIGUSR1)) {
        LOG_INF("Config reload is not allowed in kst-client");
        gSignal.fetch_and(~(1u << SIGUSR1));
    }
    daemon_ping_servers();
    daemon_ping_servers_on_workers();
    reconnect_pending_servers();
    auto_login_on_timeout();
    check_pending_logout();
    check_pending_sm_cleanup();
    send_pending_key_deletes();
    send_pending_ctx_deletes();
    send_pending_timedout_login_resps();
    pending_list_user_handling(nullptr, 1);
    daemon_check_srv_status();
    if (conf.enable_3des_key_reuse) daemon_check_3des_key_usage_mitigation_status();
    handle_ha_ops_timeout();
}
