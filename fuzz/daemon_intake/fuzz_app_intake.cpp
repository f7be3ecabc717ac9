// Any bytes on an application connection, through the connection-event
// callback into the intake's validation and dispatch, with stand-ins behind
// it: one registered application with one session, one server whose sends
// are counted instead of encrypted. Input: one byte of state (bit 0 a
// preferred server, bit 1 the application logged in, bit 2 SM-capable,
// bit 3 load balancing), then messages (56-byte header and in_len bytes).
// Checked: no memory error; every whole message leaves the input whole
// (56 + in_len bytes) and gets exactly one answer, a send to the server, or
// is parked (then it stays); a login that waits behind a cluster login or a
// logout's reconnection gets its one answer when that ends. Whatever an input
// did to the world (a logout marks the server for reconnection) is undone
// before the next.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "app_rsrc.h"
#include "connection.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "daemon_requests.h"
#include "e2e_handle.h"
#include "ha_hooks.h"
#include "loadbalancer.h"
#include "log.h"
#include "login_info.h"
#include "net_internal.h"
#include "pending_reqs.h"
#include "rsrc_tables.h"
#include "server_callbacks.h"
#include "server_ctx.h"
#include "zym2_init.h"

namespace {

size_t g_sends = 0;

uint32_t count_e2e(Connection *, DaemonMsgHeader *, const uint8_t *, uint16_t, uint32_t) {
    ++g_sends;
    return 0;
}
int count_plain(Connection *, evbuffer *) {
    ++g_sends;
    return 1;
}

struct World {
    event_base *base = nullptr;
    bufferevent *pair[2] = {nullptr, nullptr};
    Connection *app = nullptr;
    ServerCtx *server = nullptr;
    uint32_t sess = 0;
};

DaemonRequestOps g_ops;

World *init_world() {
    static World w;
    log_fp = std::fopen("/dev/null", "w");
    log_level = AW_LOG_ERR | AW_LOG_INF | AW_LOG_DBG;
    init_global_locks();
    init_rsrc();
    init_wrr();
    g_ops = daemon_requests();
    g_ops.send_e2e = count_e2e;
    g_ops.send_plain = count_plain;
    set_daemon_requests(&g_ops);
    conf.command_retry_attempt_count = 3;
    conf.command_retry_attempt_time = 30;
    th_worker_id = 0;
    w.base = event_base_new();
    bufferevent_pair_new(w.base, 0, w.pair);
    bufferevent_enable(w.pair[1], EV_READ);

    ServerEntry e{};
    std::snprintf(e.hostname, sizeof e.hostname, "127.0.0.1");
    e.port = 2000;
    e.nodeid = 0;
    e.address_family = AF_INET;
    e.enabled = 1;
    add_new_server(&w.server, &e, "daemontoserver", 1);
    Connection *worker = conn_alloc();
    worker->conn_type = ConnType::Outgoing;
    worker->owner = w.server;
    worker->is_open = 1;
    worker->worker_id = 0;
    worker->e2e = static_cast<E2eHandle *>(calloc(1, sizeof(E2eHandle)));
    worker->e2e->session_handle = 0x40000102;
    auto *node = static_cast<WorkerConnNode *>(calloc(1, sizeof(WorkerConnNode)));
    node->conn = worker;
    node->link.owner = node;
    pthread_mutex_lock(&w.server->mutex);
    w.server->state = SRV_LOGGED_IN;
    w.server->e2e_sess_handle = 0x1000;
    w.server->mgmt_conn = worker;
    double_link(&w.server->workers, &node->link);
    pthread_mutex_unlock(&w.server->mutex);

    w.app = conn_alloc();
    w.app->conn_type = ConnType::App;
    w.app->is_open = 1;
    w.app->state = ConnState::Active;
    w.app->worker_id = 0;
    w.app->owner = create_app_data(w.app);
    w.app->buf_ev = w.pair[0];
    // The application registers through the intake, then opens a session.
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    AppInitArgs args{};
    args.nonce_size = 4;
    AppInitResult result{};
    AppInitTargetRecord rec{&target};
    std::memcpy(&result, &rec, sizeof rec);
    Zym2AppInitWithExtNonce(&args, &result);
    auto *msg = static_cast<uint8_t *>(target.ptr);
    DaemonMsgHeader h;
    std::memcpy(&h, msg, sizeof h);
    evbuffer *in = evbuffer_new();
    evbuffer_add(in, msg, sizeof h + h.in_len);
    free(msg);
    kxm_amberward_daemon_connevcb(CONN_EVENT_DATA, w.app, in, reinterpret_cast<uint8_t *>(&h));
    evbuffer_free(in);
    uint32_t sid = 0;
    create_session(&sid);
    open_session(0, sid);
    w.sess = 0x01000000u | sid;  // the first application's handle base
    return &w;
}

// Replies written to the application since the last call.
size_t take_replies(World *w) {
    event_base_loop(w->base, EVLOOP_NONBLOCK);
    evbuffer *in = bufferevent_get_input(w->pair[1]);
    size_t n = 0;
    while (evbuffer_get_length(in) >= sizeof(DaemonMsgHeader)) {
        DaemonMsgHeader h;
        evbuffer_remove(in, &h, sizeof h);
        const size_t len = h.out_len | (static_cast<size_t>(h.out_len2) << 16);
        if (evbuffer_get_length(in) < len) abort();  // a header without its payload
        evbuffer_drain(in, len);
        ++n;
    }
    return n;
}

void free_copy(AvlNode *n, void *) {
    free(reinterpret_cast<ServerPendingReq *>(n)->request);
}

// Logins parked on the pending-login list are answered once when the cluster
// login or the reconnection they wait for ends: end it now and count.
void answer_parked_logins(World *w) {
    const size_t parked = pending_login_count();
    send_resps_to_pending_login_reqs(0x40000040);
    const size_t answered = take_replies(w);
    if (answered != (connection_isopen1(w->app) ? parked : 0)) abort();
}

// What one input leaves behind goes before the next.
void reset(World *w) {
    answer_parked_logins(w);
    intake_forget_connection(w->app);
    pthread_mutex_lock(&w->server->mutex);
    traverse_tree(w->server->pending_root, free_copy, nullptr);
    free_tree(w->server->pending_root);
    w->server->pending_root = nullptr;
    w->server->pending_count = 0;
    w->server->state = SRV_LOGGED_IN;  // a cluster logout marks it for reconnection
    w->server->login_try_time = timespec{};
    pthread_mutex_unlock(&w->server->mutex);
    set_server_wrr_login_status(w->server);
    init_logout_reconn();
    pending_servers_to_reconnect = 0;
    pthread_mutex_lock(&preferred_srv_lock);
    preferred_srv = nullptr;
    pthread_mutex_unlock(&preferred_srv_lock);
    glgn_info = LoginInfo{};
    session_unmark_privilege_app_sessions(0);
    update_app_sm_supported_flag(0, 0);
    conf.loadbalance_enable = 0;
    pthread_mutex_lock(&w->app->lock);
    w->app->is_open = 1;
    w->app->audit_udd = AuditUddRecord{};
    pthread_mutex_unlock(&w->app->lock);
    take_replies(w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static World *w = init_world();
    static const size_t registration_reply = take_replies(w);
    (void)registration_reply;
    if (size == 0) return 0;
    const uint8_t state = data[0];
    if (state & 1) {
        pthread_mutex_lock(&preferred_srv_lock);
        preferred_srv = w->server;
        pthread_mutex_unlock(&preferred_srv_lock);
    }
    if (state & 2) {
        session_mark_privilege_app_sessions(0);
        glgn_info.app_count = 1;
    }
    if (state & 4) update_app_sm_supported_flag(0, 1);
    if (state & 8) conf.loadbalance_enable = 1;

    evbuffer *in = evbuffer_new();
    evbuffer_add(in, data + 1, size - 1);
    while (evbuffer_get_length(in) >= sizeof(DaemonMsgHeader)) {
        DaemonMsgHeader h;
        evbuffer_copyout(in, &h, sizeof h);
        const size_t before = evbuffer_get_length(in);
        if (before < sizeof h + h.in_len) break;  // waits for the rest
        g_sends = 0;
        const size_t logins_waiting = pending_login_count();
        kxm_amberward_daemon_connevcb(CONN_EVENT_DATA, w->app, in, reinterpret_cast<uint8_t *>(&h));
        const size_t after = evbuffer_get_length(in);
        const size_t answers = take_replies(w) + g_sends;
        const bool parked = after == before && pending_list_user_handling(w->app, 0);
        if (parked) {
            if (answers != 0) abort();
            break;  // the rest waits behind it
        }
        if (after != before - (sizeof h + h.in_len)) abort();
        const bool open = connection_isopen1(w->app) != 0;
        const bool login_waits = h.msg_type == 'V' && h.opcode == 13 &&
                                 pending_login_count() > logins_waiting;
        if (answers > 1 || (answers == 0 && open && !login_waits)) abort();
        if (!open) break;  // closed after a version mismatch
    }
    evbuffer_free(in);
    reset(w);
    return 0;
}
