// The cluster logout (opcode 14): the stored credentials are forgotten, the
// user is logged out of every logged-in server, and every server that is not
// idle is marked for reconnection so it comes back on a fresh connection.
// Handlers run under ctx_lock; lgn_lock is released before clust_srv_lock.
#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "clock.h"
#include "cluster_login.h"
#include "daemon_globals.h"
#include "ha_send.h"
#include "log.h"
#include "login_info.h"
#include "mxn_tokens.h"
#include "rsrc_tables.h"
#include "server_ctx.h"
#include "zym2_sessions.h"

namespace {

constexpr uint32_t kLogoutBusy = 0x40000053;
constexpr uint32_t kLogoutNoMemory = 0x4000004a;
// Local failures of logout_on_server share its return value with the codes from sending, and the
// caller stores either kind in node_status as that server's result.
constexpr uint32_t kNoWorker = 128;
constexpr uint32_t kNoBuffer = 0x20000000;
constexpr uint32_t kLogoutReqLen = 20;

// LO_ST_REQUEST must stay 0: the private data comes zeroed from calloc, and that alone puts a new
// operation in its first state. A refused request goes straight from there to LO_ST_DONE.
enum { LO_ST_REQUEST = 0, LO_ST_ANSWERS = 1, LO_ST_DONE = 2 };

struct LogoutPriv {
    uint32_t state;
};

LogoutPriv *logout_priv(OpContext *ctx) {
    return static_cast<LogoutPriv *>(ctx->priv);
}

void *create_logout_hsm_priv(void) {
    void *p = std::calloc(1, sizeof(LogoutPriv));
    if (!p) LOG_ERR("failed to allocate logout priv data");
    return p;
}

void destroy_logout_hsm_priv(void *p) {
    std::free(p);
}

// The logout leaves on this event thread's worker connection for an
// application's request, and on the management connection for the daemon's
// own (which starts on the main thread, where no worker connection is its).
uint32_t logout_on_server(OpContext *ctx, ServerCtx *server) {
    const char *fn = "logout_on_server";
    HaServerLink link{};
    if (ha_server_link(server, &link) != 0) {
        LOG_ERR_AS(fn, "Failed to get worker connid");
        return kNoWorker;
    }
    // The message is handed back through target.ptr instead of being sent, because its header
    // still has to be filled in below. The pointer starts null, so freeing it on the error path is
    // harmless when no buffer was made.
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    const StatusCode rc = Zym2LogoutHSMNew(link.e2e_handle, &target);
    auto *msg = static_cast<uint8_t *>(target.ptr);
    if (rc != 0) {
        std::free(msg);
        return rc;
    }
    if (!msg) {
        LOG_ERR_AS(fn, "Failed to allocate logout buffer");
        return kNoBuffer;
    }
    // The buffer holds the header followed directly by in_len bytes of payload. The request id is
    // taken from the reply header, so the message to the server carries the id of the operation it
    // serves.
    auto *h = reinterpret_cast<DaemonMsgHeader *>(msg);
    h->inconn = ~0ull;
    h->op_ctx = ha_op_cookie(ctx);
    h->req_id = ctx->reply_hdr.req_id;
    const uint32_t w = ha_send_on_link(link, h, msg + sizeof *h, h->in_len);
    std::free(msg);
    return w;
}

// Busy and BusyRequested both refuse the caller with kLogoutBusy; BusyRequested also leaves
// logout_requested set in glgn_info.
enum class Decision { LogOut, Busy, BusyRequested };

// Who may log out now: the table of the logout operation.
Decision decide(int32_t app_count, int32_t progress, bool own) {
    if (progress == LGN_LOGOUT_RUNNING) return Decision::Busy;
    if (progress == LGN_LOGIN_RUNNING) return own ? Decision::BusyRequested : Decision::Busy;
    if (app_count >= 2 && !own) return Decision::Busy;
    return Decision::LogOut;
}

void reset_app_login_status(OpContext *ctx) {
    const char *fn = "reset_app_login_status";
    if (!is_app_connection_open(ctx->app_sess_handle, ctx->app_conn, &ctx->created)) {
        LOG_ERR_AS(fn, "App connid not open");
        return;
    }
    LOG_INF_AS(fn, "Logged out of app");
    auto *actx = static_cast<AppConnCtx *>(ctx->app_conn->owner);
    if (!actx) return;
    // The id is copied out and this lock dropped before global_app_lock is taken, so the two are
    // never nested here.
    pthread_rwlock_wrlock(&actx->lock);
    actx->state = 1;
    const int32_t id = actx->app_id;
    pthread_rwlock_unlock(&actx->lock);
    // A negative id has no slot in global_app and would index before the array.
    if (id < 0) return;
    LOG_INF_AS(fn, "App %lu logged out", static_cast<unsigned long>(id));
    pthread_mutex_lock(&global_app_lock);
    global_app[id].state = 1;
    pthread_mutex_unlock(&global_app_lock);
    session_unmark_privilege_app_sessions(static_cast<uint32_t>(id));
}

int logout_request(OpContext *ctx, HaEvent *ev) {
    const char *fn = "logout_hsm_request_handler";
    LogoutPriv *p = logout_priv(ctx);
    // Set before any work, since logout_complete_cleanup may run inside this call and set
    // LO_ST_DONE; assigning it later would reopen a finished operation.
    p->state = LO_ST_ANSWERS;
    auto *body = static_cast<uint8_t *>(std::calloc(1, 16));
    if (!body) {
        LOG_ERR_AS(fn, "Memory allocation failed. Failed to handle logout request.");
        p->state = LO_ST_DONE;
        ctx->reply_hdr.status = kLogoutNoMemory;
        return -1;
    }
    update_common_buf_ptr_nolock(ctx, body, 16);
    // The header carries the connection pointer as an integer; it is only compared with the
    // daemon's connection, not dereferenced.
    const bool own = reinterpret_cast<Connection *>(static_cast<uintptr_t>(ev->header.inconn)) ==
                     ha_daemon_conn();
    pthread_mutex_lock(&lgn_lock);
    LOG_INF_AS(fn, "Client in %d login state", static_cast<int>(glgn_info.progress));
    if (glgn_info.app_count >= 2)
        LOG_INF_AS(fn, "Client app login count: %d", static_cast<int>(glgn_info.app_count));
    const Decision d = decide(glgn_info.app_count, glgn_info.progress, own);
    if (d == Decision::BusyRequested) glgn_info.logout_requested = 1;
    if (d != Decision::LogOut) {
        pthread_mutex_unlock(&lgn_lock);
        p->state = LO_ST_DONE;
        if (own)
            LOG_INF_AS(fn, "Login/Logout operation in progress.");
        else
            LOG_ERR_AS(fn, "Login/Logout operation in progress. Please retry.");
        ctx->reply_hdr.status = kLogoutBusy;
        return -1;
    }
    // The login record changes as a whole under lgn_lock. From here until logout_complete_cleanup
    // sets LGN_IDLE, decide answers Busy to any other logout.
    glgn_info.logout_requested = 0;
    glgn_info.progress = LGN_LOGOUT_RUNNING;
    glgn_info.creds_stored = 0;
    reset_user_details_no_lock();
    glgn_info.app_count = 0;
    pthread_mutex_unlock(&lgn_lock);
    if (!own) reset_app_login_status(ctx);

    ctx->reply_hdr.status = 0;
    uint32_t sent = 0;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        // Copied under the server's mutex because it is still needed after the unlock. The bound
        // check protects node_status and node_server, which are indexed by it.
        const uint32_t node = s->nodeid;
        if (node >= HA_NODES) {
            pthread_mutex_unlock(&s->mutex);
            continue;
        }
        if (s->state != SRV_LOGOUT_RUNNING && s->state != SRV_LOGGED_IN) {
            pthread_mutex_unlock(&s->mutex);
            set_op_ctx_error(ctx->node_status, s);
            continue;
        }
        // Set before sending. If the send fails the state is not put back, and
        // mark_all_servers_for_disconnect later treats it like any other server that is not idle.
        s->state = SRV_LOGOUT_RUNNING;
        pthread_mutex_unlock(&s->mutex);
        const uint32_t st = logout_on_server(ctx, s);
        const auto n = static_cast<int32_t>(node);
        if (st != 0) {
            LOG_ERR_AS("logout_on_cluster", "Failed to logout on server %d, resp %d", n,
                       static_cast<int>(st));
            ctx->node_status[node] = ClusterStatusEntry{n, static_cast<int32_t>(st)};
            continue;
        }
        LOG_DBG_AS("logout_on_cluster", "Logout on server %d, resp %d", n, 0);
        ctx->node_status[node] = ClusterStatusEntry{n, static_cast<int32_t>(HA_ST_PENDING)};
        // Remembered so that logout_answer can match a reply to a server that was really asked.
        ctx->node_server[node] = s;
        ++sent;
    }
    pthread_mutex_unlock(&clust_srv_lock);
    check_preferred_srv_status_clock(nullptr, PREFER_RECHOOSE);
    if (sent != 0) {
        // Only successful sends are awaited: with three servers, one not logged in and one whose
        // send fails, a single answer completes the logout.
        ctx->expected_count = sent;
        return 0;
    }
    // With nothing to wait for, no answer would ever finish the operation, so it is completed
    // here.
    logout_complete_cleanup(ctx);
    return 0;
}

int logout_answer(OpContext *ctx, HaEvent *ev) {
    const char *fn = "logout_hsm_reply_handler";
    ServerCtx *s = nullptr;
    // The sender is accepted only if its pointer is among the servers recorded when the requests
    // went out; a null event or unknown connection leaves s null.
    if (ServerCtx *from = ev ? ha_server_of(ev->server_conn) : nullptr)
        for (ServerCtx *c : ctx->node_server)
            if (c && c == from) s = c;
    if (!s) {
        LOG_ERR_AS(fn, "Logout reply from a server this logout did not use");
        return 0;
    }
    pthread_mutex_lock(&s->mutex);
    const uint32_t node = s->nodeid;
    char host[sizeof s->hostname];
    std::memcpy(host, s->hostname, sizeof host);
    pthread_mutex_unlock(&s->mutex);
    // A server's answer counts once (a repeat would end the logout early).
    if (node >= HA_NODES || static_cast<uint32_t>(ctx->node_status[node].status) != HA_ST_PENDING) {
        LOG_ERR_AS(fn, "Logout reply from server:%d not awaited; dropped", static_cast<int>(node));
        return 0;
    }
    // Replacing HA_ST_PENDING is what makes a second answer from the same node fail the check
    // above. A failure status counts as an answer too.
    ctx->node_status[node].status = static_cast<int32_t>(ev->header.status);
    ctx->reply_count++;
    LOG_INF_AS(fn, "Logout reply from server:%d", static_cast<int>(node));
    const uint32_t status = ev->header.status;
    if (status == 0) {
        LOG_INF_AS(fn, "Logout successful in server:%d", static_cast<int>(node));
        sm_cluster_version.fetch_add(1);
    } else {
        LOG_INF_AS(fn, "Logout Failed on server %s node %d, error: %lu", host,
                   static_cast<int>(node), static_cast<unsigned long>(status));
    }
    if (ctx->reply_count == ctx->expected_count) {
        LOG_INF_AS(fn, "Got response from all servers");
        logout_complete_cleanup(ctx);
    }
    return 0;
}

void logout_hsm_incomplete(OpContext *ctx) {
    // A completed or refused logout must not run the cleanup again, which would send the
    // application a second status.
    if (logout_priv(ctx)->state == LO_ST_DONE) return;
    LOG_ERR("Logout (0x%x) is incomplete", ctx->opcode);
    logout_complete_cleanup(ctx);
}

int logout_hsm_timeout(OpContext *ctx) {
    logout_hsm_incomplete(ctx);
    return 0;
}

void logout_hsm_server_close(OpContext *ctx, ServerCtx *server) {
    if (logout_priv(ctx)->state == LO_ST_DONE) return;
    if (count_lost_server(ctx, server)) logout_hsm_incomplete(ctx);
}

int logout_hsm_sm_handler(OpContext *ctx, HaEvent *event) {
    LogoutPriv *p = logout_priv(ctx);
    switch (p->state) {
        case LO_ST_REQUEST: {
            // The state is left alone, so a later call with an event can still start the logout.
            if (!event) return -1;
            const int r = logout_request(ctx, event);
            if (r == -1) p->state = LO_ST_DONE;
            return r;
        }
        case LO_ST_ANSWERS:
            return event && !event->from_scard ? logout_answer(ctx, event) : 0;
        case LO_ST_DONE:
            return 0;
        default:
            LOG_ERR_AS("logout_hsm_sm_handler", "Invalid login hsm state %d",
                       static_cast<int>(p->state));
            p->state = LO_ST_DONE;
            return -1;
    }
}

}  // namespace

// The entries are matched by position, so their order must follow the declaration of HaOpHandlers.
const HaOpHandlers kLogoutHsmHandlers = {
    create_logout_hsm_priv,
    destroy_logout_hsm_priv,
    logout_hsm_timeout,
    logout_hsm_server_close,
    logout_hsm_sm_handler,
    nullptr,
    nullptr,
};

void logout_complete_cleanup(OpContext *ctx) {
    // Marked done first, so a later timeout or server close finds nothing left to do. The locks
    // below are taken one after another, never nested, and the status goes to the application
    // last, once the login state is idle again.
    logout_priv(ctx)->state = LO_ST_DONE;
    mark_all_servers_for_disconnect(ctx);
    pthread_mutex_lock(&lgn_lock);
    glgn_info.progress = LGN_IDLE;
    pthread_mutex_unlock(&lgn_lock);
    // The reconnected servers start without SM conversations: no
    // application holds them any longer.
    pthread_mutex_lock(&g_sm_info.lock);
    g_sm_info.sm_app_connected = 0;
    pthread_mutex_unlock(&g_sm_info.lock);
    send_status_to_app(ctx);
}

// Sorts the listed servers into idle ones, which are left alone, ready ones, which count as
// already back, and the rest, which are set to reconnect. The totals then go into g_logout_reconn.
// It also sets the status of each listed node in range to 0, replacing what the logout recorded
// there.
void mark_all_servers_for_disconnect(OpContext *ctx) {
    ServerCtx *marked[MAX_CLUSTER_SERVERS];
    int n_marked = 0;
    uint8_t ready = 0;
    uint32_t ready_mask = 0;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        const uint32_t node = s->nodeid;
        if (node < HA_NODES)
            ctx->node_status[node] = ClusterStatusEntry{static_cast<int32_t>(node), 0};
        switch (s->state) {
            case SRV_MGMT_UP:
            case SRV_APP_INIT_SENT:
            case SRV_MASTER_DONE:
            case SRV_DOWN:
            case SRV_RECONNECT_NOW:
                break;
            case SRV_READY:
                // Clears the time of the last login attempt; the server keeps its connection and
                // is counted in back and back_mask.
                s->login_try_time = timespec{};
                ++ready;
                if (node < HA_NODES) ready_mask |= 1u << node;
                break;
            // Logged-in servers and those in SRV_LOGOUT_RUNNING land here, whether or not their
            // logout was answered.
            default:
                s->state = SRV_RECONNECT_PENDING;
                if (n_marked < MAX_CLUSTER_SERVERS) marked[n_marked++] = s;
        }
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    // Done from the collected array, after clust_srv_lock and the server mutexes have been
    // released.
    for (int i = 0; i < n_marked; ++i) unset_server_wrr_login_status(marked[i]);

    pthread_mutex_lock(&g_logout_reconn.lock);
    g_logout_reconn.marked = static_cast<uint8_t>(n_marked);
    g_logout_reconn.back = ready;
    g_logout_reconn.back_mask = ready_mask;
    if (n_marked != 0) {
        g_logout_reconn.active = 1;
        g_logout_reconn.scan = 1;
        // Two seconds per marked server, held between 2 and 10: one server gives 2, three give 6,
        // and seven would give 14 but are cut to 10.
        const int w = 2 * n_marked;
        g_logout_reconn.wait_s = static_cast<uint32_t>(w < 2 ? 2 : (w > 10 ? 10 : w));
    } else {
        g_logout_reconn.wait_s = 2;
    }
    // If the clock cannot be read, the previous start time stays in place.
    timespec now{};
    if (aw_clock_monotonic(&now) != 0)
        LOG_ERR_AS("mark_all_servers_for_disconnect", "Failed to get time");
    else
        g_logout_reconn.start = now;
    pthread_mutex_unlock(&g_logout_reconn.lock);

    // Catches entries still pending for nodes the list walk did not reach, so the pending marker
    // is not reported as a result.
    for (ClusterStatusEntry &e : ctx->node_status)
        if (static_cast<uint32_t>(e.status) == HA_ST_PENDING) e.status = 0;
    check_preferred_srv_status_clock(nullptr, PREFER_RECHOOSE);
    if (n_marked != 0) {
        pthread_mutex_lock(&ontimeout_pending_lock);
        pending_servers_to_reconnect = 1;
        pthread_mutex_unlock(&ontimeout_pending_lock);
    }
}

// Sends nothing itself: it drops the tokens and records that a logout is due.
void cleanup_and_logout(void) {
    del_all_tokens();
    LOG_INF_AS("set_logout_pending", "Setting client to logout pending state");
    pthread_mutex_lock(&lgn_lock);
    glgn_info.progress = LGN_LOGOUT_PENDING;
    glgn_info.logout_requested = 1;
    pthread_mutex_unlock(&lgn_lock);
}

void logout_from_all_servers(void) {
    auto *body = static_cast<uint8_t *>(std::calloc(1, kLogoutReqLen));
    if (!body) {
        LOG_ERR("Failed to allocate memory:%s", "logout_from_all_servers");
        return;
    }
    // The zeroed body remains owned here and is freed as soon as the call returns.
    run_daemon_operation(14, body, kLogoutReqLen);
    std::free(body);
}
