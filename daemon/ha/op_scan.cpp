// The time-out scan of the 10 ms tick, the walk over the operations a
// lost server leaves waiting, and the one that makes them forget a record
// about to be freed. The first two find a context under op_lock, take a
// reference, and call its handler under ctx_lock alone, so a handler never
// runs with op_lock held. Main thread (tick) and the threads that report a
// server's loss.
#include "clock.h"
#include "log.h"
#include "op_internal.h"
#include "server_ctx.h"

namespace {

// Oldest first: the first context past its limit, with a reference taken;
// finished contexts met on the way are freed. NULL when none timed out.
OpContext *take_timed_out(const struct timespec &now) {
    OpContext *found = nullptr;
    pthread_mutex_lock(&op_lock);
    for (OpContext *ctx = op_list_tail, *newer; ctx && !found; ctx = newer) {
        newer = ctx->prev;
        op_ctx_lock(ctx);
        if (ctx->destroy_pending) {
            op_ctx_unlock(ctx);
            continue;
        }
        if (ctx->finished) {
            op_ctx_unlock(ctx);
            destroy_op_context(ctx, false);
            continue;
        }
        const long age = static_cast<long>(now.tv_sec - ctx->created.tv_sec);
        if (age >= static_cast<long>(ctx->timeout_s) + kHaTimeoutGraceSec) {
            ctx->refcount++;
            found = ctx;
        }
        op_ctx_unlock(ctx);
    }
    pthread_mutex_unlock(&op_lock);
    return found;
}

// A live context waiting for `server` on `node`, with a reference taken and
// the node marked lost; NULL when none is left.
OpContext *take_waiting_on(ServerCtx *server, uint32_t node) {
    OpContext *found = nullptr;
    pthread_mutex_lock(&op_lock);
    for (OpContext *ctx = op_list_tail; ctx && !found; ctx = ctx->prev) {
        op_ctx_lock(ctx);
        ClusterStatusEntry &e = ctx->node_status[node];
        if (!ctx->destroy_pending && !ctx->finished && e.node_id == static_cast<int32_t>(node) &&
            static_cast<uint32_t>(e.status) == HA_ST_PENDING && ctx->node_server[node] == server) {
            LOG_INF_AS("cleanup_ha_ops_to_server",
                       "Server disconnectd for HA operation for context %p and opcode %d",
                       static_cast<void *>(ctx), ctx->opcode);
            ctx->refcount++;
            e.status = static_cast<int32_t>(HA_ST_SERVER_LOST);
            found = ctx;
        }
        op_ctx_unlock(ctx);
    }
    pthread_mutex_unlock(&op_lock);
    return found;
}

}  // namespace

void handle_ha_ops_timeout(void) {
    struct timespec now;
    if (aw_clock_monotonic(&now) != 0) {
        LOG_ERR("Failed to set command received time");
        return;
    }
    OpContext *ctx = take_timed_out(now);
    if (!ctx) return;
    LOG_DBG("HA operation for context 0x%p and opcode %d timed out ", static_cast<void *>(ctx),
            ctx->opcode);
    op_ctx_lock(ctx);
    const int r = ctx->handlers.timeout ? ctx->handlers.timeout(ctx) : 0;
    if (r > 0) {
        LOG_INF("Adding additional time to command timeout for :0x%x", ctx->opcode);
        ctx->timeout_s += r;
    }
    op_ctx_unlock(ctx);
    release_op_ctx(ctx, r == 0);
}

void cleanup_ha_ops_to_server(ServerCtx *server) {
    pthread_mutex_lock(&server->mutex);
    const uint32_t node = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    if (node >= HA_NODES) {
        if (node != NODE_ID_UNKNOWN) LOG_ERR("Received invalid node id: %u", node);
        return;
    }
    LOG_INF("Checking for pending ha ops to server node:%d", static_cast<int>(node));
    while (OpContext *ctx = take_waiting_on(server, node)) {
        op_ctx_lock(ctx);
        if (ctx->handlers.server_close) ctx->handlers.server_close(ctx, server);
        op_ctx_unlock(ctx);
        release_op_ctx(ctx, false);
    }
}

void forget_server_in_ha_ops(ServerCtx *server) {
    pthread_mutex_lock(&op_lock);
    for (OpContext *ctx = op_list_tail; ctx; ctx = ctx->prev) {
        op_ctx_lock(ctx);
        for (ServerCtx *&s : ctx->node_server)
            if (s == server) s = nullptr;
        if (ctx->priv && ctx->handlers.forget_server) ctx->handlers.forget_server(ctx, server);
        op_ctx_unlock(ctx);
    }
    pthread_mutex_unlock(&op_lock);
}
