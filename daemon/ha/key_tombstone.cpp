// Key tombstone (opcode 45): the daemon sends its own tombstone of the key
// to every usable server and gathers the answers; the application's request
// itself goes nowhere. The key's approved tokens and always-auth data go
// with the first server that removed it. Every step runs under the
// operation's ctx_lock.
#include <cstdlib>

#include "byte_order.h"
#include "daemon_globals.h"
#include "key_change.h"
#include "log.h"
#include "mxn_tokens.h"
#include "server_ctx.h"
#include "sess_keys.h"

namespace {

constexpr uint32_t kBadInput = 0x4000021c;
constexpr uint32_t kMinInputLen = 32;
constexpr uint32_t kKeyUnknown = 168; /* the server holds no such key */

KeyTsPriv *key_ts_priv(OpContext *ctx) {
    return static_cast<KeyTsPriv *>(ctx->priv);
}

void *create_key_ts_priv(void) {
    void *p = std::calloc(1, sizeof(KeyTsPriv));
    if (!p) LOG_ERR("Failed to allocate key generation priv data");
    return p;
}

void destroy_key_ts_priv(void *p) {
    std::free(p);
}

bool is_usable(ServerCtx *s, uint32_t *node) {
    pthread_mutex_lock(&s->mutex);
    *node = s->nodeid;
    const bool usable = s->state == SRV_LOGGED_IN;
    pthread_mutex_unlock(&s->mutex);
    return usable;
}

// The answer of a tombstone whose answers are all in (or given up): its
// 16-byte body carries the status too.
int answer(OpContext *ctx, KeyTsPriv *p, uint32_t status) {
    create_std_response_for_ha_ctx(ctx, status);
    p->gen.state = KEY_CHG_ST_DONE;
    send_key_status_to_clust_and_app(ctx);
    return 0;
}

// Sends the daemon's tombstone to every usable server; the number sent.
uint32_t tombstone_on_cluster(OpContext *ctx, uint64_t handle) {
    const char *fn = "tombstone_key_on_cluster";
    uint32_t sent = 0;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        uint32_t node = 0;
        if (!is_usable(s, &node)) {
            set_op_ctx_error(ctx->node_status, s);
            continue;
        }
        if (node >= HA_NODES) continue;
        const auto n = static_cast<int32_t>(node);
        ctx->node_status[node] = {n, static_cast<int32_t>(HA_ST_PENDING)};
        ctx->node_server[node] = s;
        uint32_t err = 0;
        if (tombstone_key_on_server(ctx, s, handle, 0, &err) != 0) {
            LOG_DBG_AS(fn, "\n Failed to tombstone key on server %d, resp %d", n,
                       static_cast<int>(err));
            ctx->node_status[node].status = static_cast<int32_t>(err);
            continue;
        }
        ++sent;
    }
    pthread_mutex_unlock(&clust_srv_lock);
    return sent;
}

int key_ts_request(OpContext *ctx, KeyTsPriv *p, HaEvent *ev) {
    const char *fn = "key_ts_request_handler";
    if (!ev->msg || ev->msg_size < kMinInputLen) {
        LOG_ERR_AS(fn, "Invalid input");
        ctx->reply_hdr.status = kBadInput;
        p->gen.state = KEY_CHG_ST_DONE;
        return -1;
    }
    p->gen.key.handle = get_be64(ev->msg + 24);
    p->gen.key.node_mask = 0;
    p->gen.state = KEY_CHG_ST_HOLDER;
    LOG_INF_AS(fn, "Tombstone request for key %lu", static_cast<unsigned long>(p->gen.key.handle));
    const uint32_t sent = tombstone_on_cluster(ctx, p->gen.key.handle);
    if (sent != 0) {
        ctx->expected_count += sent;
        return 0;
    }
    ctx->reply_hdr.status = HA_ST_FAILED;
    p->gen.state = KEY_CHG_ST_DONE;
    return -1;
}

// A server removed its copy; the key's tokens and always-auth data go with
// the first.
void drop_copy(OpContext *ctx, KeyTsPriv *p, uint32_t node) {
    if (node < HA_NODES) p->gen.key.node_mask |= 1u << node;
    if (ctx->success_count == 0) {
        del_tokens_of_key(p->gen.key.handle);
        cleanup_delete_key_resources(p->gen.key.handle);
    }
    ctx->success_count += 1;
}

int key_ts_answer(OpContext *ctx, KeyTsPriv *p, HaEvent *ev) {
    const char *fn = "key_ts_reply_handler";
    const unsigned long key = static_cast<unsigned long>(p->gen.key.handle);
    KeySrvName d;
    key_srv_name(key_server_of(ev->server_conn), &d);
    LOG_INF_AS(fn, "Key tombstone reply for key %lu from node %d", key, static_cast<int>(d.node));
    const uint32_t status = ev->header.status;
    if (!ha_node_awaited(ctx, d.node)) {
        // Its loss was counted: the answer counts no second time, but a
        // removed copy is still one.
        LOG_ERR_AS(fn, "Tombstone answer 0x%x from node %u after its loss was counted", status,
                   d.node);
        if (status == 0 && d.node < HA_NODES) drop_copy(ctx, p, d.node);
        return 0;
    }
    ctx->reply_count += 1;
    if (d.node < HA_NODES)
        ctx->node_status[d.node] = {static_cast<int32_t>(d.node), static_cast<int32_t>(status)};
    if (status == 0) {
        drop_copy(ctx, p, d.node);
    } else {
        LOG_ERR_AS(fn,
                   "Key: %lu failed to tombstone on node:%u[%s, %u], partition name:%s with "
                   "error 0x%x",
                   key, d.node, d.host, d.port, d.partition, status);
    }
    if (ctx->reply_count != ctx->expected_count) return 0;
    return answer(ctx, p, key_ts_fold_failures(ctx));
}

int key_ts_sm_handler(OpContext *ctx, HaEvent *ev) {
    KeyTsPriv *p = key_ts_priv(ctx);
    switch (p->gen.state) {
        case KEY_CHG_ST_REQUEST:
            return key_ts_request(ctx, p, ev);
        case KEY_CHG_ST_HOLDER:
            return key_ts_answer(ctx, p, ev);
        case KEY_CHG_ST_DONE:
            return 0;
        default:
            LOG_ERR("Invalid key tombstone state %d", static_cast<int>(p->gen.state));
            p->gen.state = KEY_CHG_ST_DONE;
            return -1;
    }
}

int key_ts_timeout(OpContext *ctx) {
    key_ts_incomplete(ctx, HA_CAUSE_TIMEOUT);
    return 0;
}

void key_ts_server_close(OpContext *ctx, ServerCtx *server) {
    KeyTsPriv *p = key_ts_priv(ctx);
    if (p->gen.state == KEY_CHG_ST_DONE) return;
    const uint32_t node = get_server_nodeid(server);
    if (node < HA_NODES)
        ctx->node_status[node] = {static_cast<int32_t>(node),
                                  static_cast<int32_t>(HA_ST_SERVER_LOST)};
    ctx->reply_count += 1;
    if (ctx->reply_count < ctx->expected_count) return;
    LOG_INF("Last server for HA context %p closed.Sending response to app",
            static_cast<void *>(ctx));
    key_ts_incomplete(ctx, HA_CAUSE_SERVER_LOST);
}

bool is_transient(uint32_t st) {
    return st == HA_ST_TIMED_OUT || st == HA_ST_SERVER_DOWN || st == HA_ST_SERVER_LOST ||
           st == HA_ST_SERVER_NOT_READY || st == HA_ST_SERVER_CRITICAL || st == HA_ST_PENDING;
}

}  // namespace

uint32_t key_ts_fold_failures(const OpContext *ctx) {
    bool failed = false;
    uint32_t common = 0;
    for (const ClusterStatusEntry &e : ctx->node_status) {
        const auto st = static_cast<uint32_t>(e.status);
        // A server without the key leaves no live copy behind: not a failure
        // (when no server had it, the framework's folding answers 168).
        if (e.node_id < 0 || st == 0 || st == kKeyUnknown || is_transient(st)) continue;
        if (failed && st != common) return HA_ST_FAILED;
        failed = true;
        common = st;
    }
    if (failed) return common;
    return ctx->success_count != 0 ? 0 : HA_ST_FAILED;
}

void key_ts_incomplete(OpContext *ctx, int cause) {
    KeyTsPriv *p = key_ts_priv(ctx);
    if (p->gen.state == KEY_CHG_ST_DONE) return;
    LOG_ERR("Key tombstone (0x%x) is incomplete for key %lu", static_cast<unsigned>(ctx->opcode),
            static_cast<unsigned long>(p->gen.key.handle));
    set_ha_error_status(ctx, cause);
    // A copy some usable server failed to remove is still live there: that
    // failure is the answer even when another server succeeded.
    uint32_t status = ctx->reply_hdr.status;
    if (status == 0) status = key_ts_fold_failures(ctx);
    answer(ctx, p, status);
}

const HaOpHandlers kKeyTsHandlers = {
    .create_priv = create_key_ts_priv,
    .destroy_priv = destroy_key_ts_priv,
    .timeout = key_ts_timeout,
    .server_close = key_ts_server_close,
    .sm_handler = key_ts_sm_handler,
    .get_key_handles = nullptr,
};
