// Shared pieces of the cluster-wide finds (see find_common.h).
#include "find_common.h"

#include <cstdlib>
#include <cstring>

#include "daemon_globals.h"
#include "log.h"
#include "prepared_send.h"
#include "server_ctx.h"
#include "sess_keys.h"

// The answer is a snapshot, as the state may change once the mutex is released. *node is set even
// when the result is false.
bool find_server_usable(ServerCtx *server, uint32_t *node) {
    pthread_mutex_lock(&server->mutex);
    *node = server->nodeid;
    const bool usable = server->state == SRV_LOGGED_IN;
    pthread_mutex_unlock(&server->mutex);
    return usable;
}

uint32_t find_ask_cluster(OpContext *ctx, FindAsk ask) {
    uint32_t sent = 0;
    // Held over the whole round, so `ask` runs with this lock taken but without the server's
    // mutex.
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        uint32_t node = 0;
        if (!find_server_usable(s, &node)) {
            set_op_ctx_error(ctx->node_status, s);
            continue;
        }
        // Such a node has no slot in the per-node arrays and is passed over without a status.
        if (node >= HA_NODES) continue;
        const auto n = static_cast<int32_t>(node);
        // Status and server are recorded before the send. If `ask` fails, only the status changes
        // and the node_server entry stays.
        ctx->node_status[node] = ClusterStatusEntry{n, static_cast<int32_t>(HA_ST_PENDING)};
        ctx->node_server[node] = s;
        if (ask(ctx, s, node))
            ++sent;
        else
            ctx->node_status[node].status = static_cast<int32_t>(HA_ST_FAILED);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    return sent;
}

uint32_t find_send_built(OpContext *ctx, const HaServerLink &link, StatusCode built, uint8_t *msg,
                         const char *fn) {
    // A failed build is only logged here; ha_send_prepared still gets the status and message and
    // settles the result.
    if (built != ZYM2_SUCCESS || !msg)
        LOG_ERR_AS(fn, "Failed to allocate obj buffer %s", "find key");
    return ha_send_prepared(ctx, link, built, msg, 0, false);
}

// Matches by server pointer, so *node is the slot used when asking, whatever node id the server
// has now. Without a match *node is left untouched.
ServerCtx *find_answering_server(OpContext *ctx, const HaEvent *ev, uint32_t *node) {
    ServerCtx *from = ev ? ha_server_of(ev->server_conn) : nullptr;
    if (!from) return nullptr;
    for (uint32_t n = 0; n < HA_NODES; ++n) {
        ServerCtx *s = ctx->node_server[n];
        if (s && s == from) {
            *node = n;
            return s;
        }
    }
    return nullptr;
}

aw::ha::OwnSessionKey find_own_keys(const OpContext *ctx) {
    // Copied by value, so the returned predicate does not depend on the context staying alive.
    const uint32_t sess = ctx->app_sess_handle;
    return [sess](uint64_t handle) {
        return is_app_session_key(handle, sess, nullptr, nullptr) == SESS_KEY_OWN;
    };
}

void find_srv_name(ServerCtx *server, FindSrvName *out) {
    pthread_mutex_lock(&server->mutex);
    std::memcpy(out->host, server->hostname, sizeof out->host);
    out->host[sizeof out->host - 1] = '\0';
    // The length is that of the source field, which must therefore fit in the 17 bytes of
    // out->partition; the last byte is then forced to a terminator.
    std::memcpy(out->partition, server->partition_name, sizeof server->partition_name);
    out->partition[sizeof out->partition - 1] = '\0';
    out->port = get_port_number(server);
    pthread_mutex_unlock(&server->mutex);
}
