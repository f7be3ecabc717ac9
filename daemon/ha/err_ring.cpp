// The per-application error ring (see err_ring.h). Entries are found by
// request id, first in slot order; the write index alone decides which
// entry a new request overwrites. Answers arrive on other threads than the
// connection's own, which may close it meanwhile: the ring's record is used
// under a hold.
#include "err_ring.h"

#include <cstring>

#include "app_rsrc.h"
#include "connection.h"
#include "daemon_globals.h"
#include "log.h"
#include "op_context.h"
#include "server_ctx.h"

namespace {

// The connection's record, held, when it has a ring; app_conn_ctx_drop
// after use.
AppConnCtx *ring_owner(Connection *app_conn) {
    if (!app_conn || app_conn == ha_daemon_conn() || app_conn->conn_type != ConnType::App)
        return nullptr;
    AppConnCtx *app = app_conn_ctx_hold(app_conn);
    if (app && !app->err_ring) {
        app_conn_ctx_drop(app);
        return nullptr;
    }
    return app;
}

AppErrRing *ring_of(AppConnCtx *app) {
    return reinterpret_cast<AppErrRing *>(app->err_ring);
}

// First entry of the request id; request id 0 marks free entries and is
// never found.
AppErrEntry *find(AppErrRing *ring, uint32_t req_id) {
    if (req_id == 0) return nullptr;
    for (AppErrEntry &e : ring->entries)
        if (e.req_id == req_id) return &e;
    return nullptr;
}

uint32_t bswap32(uint32_t v) {
    return __builtin_bswap32(v);
}

// What a locally answered login says of a server in `state`.
int32_t login_node_status(uint32_t state, uint32_t answer) {
    switch (state) {
        case SRV_LOGGED_IN:
            return (answer == 159 || answer == 160) ? static_cast<int32_t>(answer) : 0;
        case SRV_LOGIN_FAILED:
            return static_cast<int32_t>(HA_ST_SERVER_CRITICAL);
        case SRV_DOWN:
            return static_cast<int32_t>(HA_ST_SERVER_DOWN);
        default:
            return static_cast<int32_t>(HA_ST_SERVER_NOT_READY);
    }
}

}  // namespace

uint32_t update_app_error_state(Connection *app_conn, const ClusterStatusEntry statuses[32],
                                uint32_t req_id) {
    AppConnCtx *app = ring_owner(app_conn);
    if (!app) return ZYM2_HSM_UNCLASSIFIED;
    pthread_rwlock_wrlock(&app->lock);
    AppErrRing *ring = ring_of(app);
    if (ring->index < 0 || ring->index >= APP_ERR_RING_ENTRIES) ring->index = 0;
    AppErrEntry &e = ring->entries[ring->index];
    if (e.req_id != 0) LOG_INF("App conn err ctx wrap around case ");
    e.req_id = req_id;
    e.app_id = static_cast<uint32_t>(app->app_id);
    std::memcpy(e.nodes, statuses, sizeof e.nodes);
    ring->index = (ring->index + 1) % APP_ERR_RING_ENTRIES;
    pthread_rwlock_unlock(&app->lock);
    app_conn_ctx_drop(app);
    LOG_INF("Updated the APP error info for request: %u", req_id);
    return 0;
}

uint32_t get_app_error_state(Connection *app_conn, ClusterStatusEntry out[32], uint32_t req_id) {
    AppConnCtx *app = ring_owner(app_conn);
    if (!app) {
        LOG_DBG("App does not have err_ctx");
        return 173;
    }
    pthread_rwlock_rdlock(&app->lock);
    const AppErrEntry *e = find(ring_of(app), req_id);
    if (e) std::memcpy(out, e->nodes, sizeof e->nodes);
    pthread_rwlock_unlock(&app->lock);
    app_conn_ctx_drop(app);
    return e ? 0 : ZYM2_ERR_INVALID_REQ_ID;
}

void clear_cluster_error(Connection *app_conn, uint32_t req_id) {
    AppConnCtx *app = ring_owner(app_conn);
    if (!app) return;
    pthread_rwlock_wrlock(&app->lock);
    if (AppErrEntry *e = find(ring_of(app), req_id)) std::memset(e, 0, sizeof *e);
    pthread_rwlock_unlock(&app->lock);
    app_conn_ctx_drop(app);
}

void update_cluster_error(Connection *app_conn, uint32_t req_id, uint32_t body_status,
                          uint16_t opcode) {
    ClusterStatusEntry nodes[32];
    for (ClusterStatusEntry &e : nodes) e = ClusterStatusEntry{-1, 0};
    const uint32_t answer = bswap32(body_status);
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        const uint32_t node = s->nodeid;
        const uint32_t state = s->state;
        pthread_mutex_unlock(&s->mutex);
        if (node >= 32) continue;
        if (opcode == 13)
            nodes[node] =
                ClusterStatusEntry{static_cast<int32_t>(node), login_node_status(state, answer)};
        else if (answer != 160)
            nodes[node] = ClusterStatusEntry{static_cast<int32_t>(node), 0};
    }
    pthread_mutex_unlock(&clust_srv_lock);
    if (update_app_error_state(app_conn, nodes, req_id) != 0)
        LOG_DBG("Failed to update the operation error state ");
}
