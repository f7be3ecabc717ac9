// Key-pair generation (opcode 25) as a cluster-wide operation: each of the
// two new keys is a session key (registered for its application, stays on
// its creating server) or a token key (exported, states 2 and 3, and
// imported on every other usable server, state 4, the key index in
// req_id). pending[n] counts the requests outstanding on node n. Handlers
// run under ctx_lock.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "daemon_conf.h"
#include "key_gen_internal.h"
#include "log.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "zym2_status.h"

namespace {

constexpr uint64_t kSessionBit = 0x20000;

unsigned long plain(uint64_t h) {
    return static_cast<unsigned long>(h & ~kSessionBit);
}

KeyPairGenPriv *priv_of(OpContext *ctx) {
    return static_cast<KeyPairGenPriv *>(ctx->priv);
}

void *create_keypair_gen_priv(void) {
    void *p = std::calloc(1, sizeof(KeyPairGenPriv));
    if (!p) LOG_ERR("Failed to allocate key generation priv data");
    return p;
}

void destroy_keypair_gen_priv(void *p) {
    auto *kp = static_cast<KeyPairGenPriv *>(p);
    if (!kp) return;
    for (KeyCopy &k : kp->keys) {
        if (k.masked) OPENSSL_cleanse(k.masked, KEY_MASKED_MAX);
        std::free(k.masked);
    }
    std::free(kp);
}

// The three entries of node n: the node and both keys.
void set_three(OpContext *ctx, uint32_t n, uint32_t status) {
    key_entry(ctx->node_status[n], n, status);
    key_entry(ctx->key_status[0][n], n, status);
    key_entry(ctx->key_status[1][n], n, status);
}

uint32_t holders_of(OpContext *ctx) {
    const KeyPairGenPriv *p = priv_of(ctx);
    if (p->keys[0].handle && p->keys[1].handle) return (ctx->success_count + 1) / 2;
    return ctx->success_count;
}

// A node with requests of this operation still out stays pending even when
// its other request could not leave: only a pending node's loss reaches
// the operation, which must then count what will never be answered.
void keep_busy_nodes_pending(OpContext *ctx) {
    const KeyPairGenPriv *p = priv_of(ctx);
    for (uint32_t n = 0; n < HA_NODES; ++n)
        if (p->pending[n] > 0) key_entry(ctx->node_status[n], n, HA_ST_PENDING);
}

// The minimum-node rule; true when its clean-up started.
bool start_min_srv_cleanup(OpContext *ctx) {
    if (!handle_key_push_n_min_srv(ctx)) return false;
    keep_busy_nodes_pending(ctx);
    return true;
}

int keypair_request(OpContext *ctx, HaEvent *event) {
    if (event && event->header.app_sess_handle != 0)
        ctx->app_sess_handle = event->header.app_sess_handle;
    ctx->expected_count = 1;
    KeyEventSrv s;
    if (key_event_server(event, &s, "keypair_gen_request_handler")) {
        set_three(ctx, s.node, HA_ST_PENDING);
        ctx->node_server[s.node] = s.server;
    }
    priv_of(ctx)->state = KEY_ST_CREATE;
    return -2;
}

// Asks S for token key k (state 2 for key 0, 3 for key 1); -1 when the
// request could not leave.
int export_key(OpContext *ctx, const KeyEventSrv &s, uint32_t k, const char *fn) {
    KeyPairGenPriv *p = priv_of(ctx);
    p->state = k == 0 ? KEY_ST_EXPORT : KEY_ST_EXPORT2;
    key_entry(ctx->node_status[s.node], s.node, HA_ST_PENDING);
    key_entry(ctx->key_status[k][s.node], s.node, HA_ST_PENDING);
    ctx->node_server[s.node] = s.server;
    uint32_t err = 0;
    if (extract_kdata_from_server(ctx, &p->keys[k], &err) == 0) return 0;
    LOG_ERR_AS(fn, "Failed to extract the key data for key %lu. Response: (0x%x:%s)",
               plain(p->keys[k].handle), err, Zym2ResultAsString(err));
    key_entry(ctx->node_status[s.node], s.node, 0);
    key_entry(ctx->key_status[k][s.node], s.node, 0);
    return -1;
}

// The session keys of the answer go to their application; `present` is
// the number of handles the answer carried.
void register_session_keys(OpContext *ctx, const uint64_t h[2], uint32_t present,
                           const KeyEventSrv &s, const char *fn) {
    uint64_t sess[2];
    uint32_t n = 0;
    for (uint32_t i = 0; i < 2; ++i)
        if (h[i] & kSessionBit) sess[n++] = h[i];
    if (n == 0) return;
    if (n == 2)
        LOG_INF_AS(fn, "Session keys (%lu, %lu) generated on node:%u [%s, %u], partition name:%s",
                   plain(sess[0]), plain(sess[1]), s.node, s.name.host, s.name.port,
                   s.name.partition);
    else if (present == 1)
        LOG_INF_AS(fn, "Session key (%lu) generated on node:%u [%s, %u], partition name:%s",
                   plain(sess[0]), s.node, s.name.host, s.name.port, s.name.partition);
    else
        LOG_INF_AS(fn, "Session key %lu generated on node:%u [%s, %u], partition name:%s",
                   plain(sess[0]), s.node, s.name.host, s.name.port, s.name.partition);
    handle_sess_key_gen_response(ctx, sess, s.node, ctx->app_sess_handle, n);
}

int keypair_gen_reply_handler(OpContext *ctx, HaEvent *event) {
    const char *fn = "keypair_gen_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    const uint32_t n = s.node;
    const char *op = key_op_name(ctx);
    KeyPairGenPriv *p = priv_of(ctx);
    if (update_op_common_data_no_lock(ctx, event) != 0) {
        LOG_ERR_AS(fn,
                   "Updating common data in context failed for node:%u [%s, %u], partition "
                   "name:%s",
                   n, s.name.host, s.name.port, s.name.partition);
        ctx->reply_hdr.status = HA_ST_FAILED;
        set_three(ctx, n, KEY_ERR_COMMON_DATA);
        key_op_done_to_server(ctx, s.server);
        return -1;
    }
    const uint32_t status = event->header.status;
    set_three(ctx, n, status);
    ctx->reply_count++;
    if (status != 0) {
        ctx->reply_hdr.status = HA_ST_FAILED;
        LOG_ERR_AS(fn, "%s failed with error: 0x%X on node:%u [%s, %u], partition name:%s", op,
                   status, n, s.name.host, s.name.port, s.name.partition);
        if (event->from_reply) key_op_done_to_server(ctx, s.server);
        return -1;
    }
    if (!key_has_body(event)) {
        LOG_ERR_AS(
            fn, "Key pair gen failed, got NULL response from node:%u [%s, %u], partition name:%s",
            n, s.name.host, s.name.port, s.name.partition);
        ctx->reply_hdr.status = HA_ST_FAILED;
        set_three(ctx, n, HA_ST_FAILED);
        key_op_done_to_server(ctx, s.server);
        return -1;
    }
    ctx->success_count++;
    uint64_t h[HA_MAX_KEYS] = {};
    uint32_t count = 0;
    if (get_key_handle(ctx, h, &count) != 0 || (h[0] == 0 && h[1] == 0)) {
        LOG_ERR_AS(fn, "Failed to get key handle(s) from reply buffer for %s", op);
        ctx->reply_hdr.status = HA_ST_FAILED;
        set_three(ctx, n, HA_ST_FAILED);
        key_op_done_to_server(ctx, s.server);
        return -1;
    }
    const uint32_t present = (h[0] != 0) + (h[1] != 0);
    const uint64_t only = h[0] ? h[0] : h[1];
    if (present == 2)
        LOG_INF_AS(fn, "%s success for keys (%lu, %lu) from node:%u [%s, %u] , partition name:%s",
                   op, plain(h[0]), plain(h[1]), n, s.name.host, s.name.port, s.name.partition);
    else
        LOG_INF_AS(fn, "%s success for key (%lu) from node:%u [%s, %u] , partition name:%s", op,
                   plain(only), n, s.name.host, s.name.port, s.name.partition);
    bool any_token = false;
    for (uint32_t i = 0; i < 2; ++i) any_token |= h[i] != 0 && (h[i] & kSessionBit) == 0;
    if (!any_token) {
        p->state = KEY_ST_DONE;
        key_op_done_to_server(ctx, s.server);
        ctx->reply_hdr.status = 0;
        for (uint32_t i = 0; i < HA_NODES; ++i)
            if (i != n) ctx->node_status[i].node_id = -1;
        register_session_keys(ctx, h, present, s, fn);
        send_status_to_app(ctx);
        return 0;
    }
    register_session_keys(ctx, h, present, s, fn);
    for (uint32_t i = 0; i < 2; ++i) {
        if (h[i] == 0 || (h[i] & kSessionBit)) continue;
        del_key_from_global_tree(&h[i], 1);
        KeyCopy &k = p->keys[i];
        k.handle = h[i];
        k.node_mask = 1u << n;
        k.masked_len = 0;
        if (!k.masked) k.masked = static_cast<uint8_t *>(std::malloc(KEY_MASKED_MAX));
        if (!k.masked) {
            LOG_ERR_AS(fn, "Error in allocating key data for key (%lu, %lu)", plain(h[0]),
                       plain(h[1]));
            return -1;
        }
    }
    ctx->reply_hdr.status = 0;
    if (!more_servers_to_send(ctx)) {
        if (start_min_srv_cleanup(ctx)) return 0;
        if (p->keys[0].handle && p->keys[1].handle)
            LOG_INF_AS(fn, "No other Servers available to sync keys (%lu, %lu)",
                       plain(p->keys[0].handle), plain(p->keys[1].handle));
        else
            LOG_INF_AS(fn, "No other Servers available to sync key %lu",
                       plain(p->keys[0].handle ? p->keys[0].handle : p->keys[1].handle));
        p->state = KEY_ST_DONE;
        send_status_to_app(ctx);
        return 0;
    }
    return export_key(ctx, s, p->keys[0].handle ? 0 : 1, fn);
}

void handle_key_push_for_key_pair(OpContext *ctx) {
    KeyPairGenPriv *p = priv_of(ctx);
    p->state = KEY_ST_IMPORT;
    const bool has0 = p->keys[0].handle != 0, has1 = p->keys[1].handle != 0;
    const uint32_t c = has0 ? insert_key_on_cluster(ctx, &p->keys[0], p->pending, 0) : 0;
    const uint32_t b = has1 ? insert_key_on_cluster(ctx, &p->keys[1], p->pending, 1) : 0;
    if (c + b > 0) {
        // Also when one present key reached no server: the imports of the
        // other are out, and the minimum-node rule must see their copies
        // (else a clean-up would leave them and answer that none is left).
        ctx->expected_count += c + b;
        keep_busy_nodes_pending(ctx);
        return;
    }
    if (start_min_srv_cleanup(ctx)) return;
    p->state = KEY_ST_DONE;
    ctx->reply_hdr.status = 0;
    send_status_to_app(ctx);
}

// States 2 and 3: the export of key 0 or key 1 from its creating server.
int keypair_gen_kdata_reply_handler(OpContext *ctx, HaEvent *event) {
    KeyPairGenPriv *p = priv_of(ctx);
    const uint32_t k = p->state == KEY_ST_EXPORT ? 0 : 1;
    const char *fn =
        k == 0 ? "keypair_gen_kdata_reply_handler" : "keypair_gen_kdata1_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    key_entry(ctx->node_status[s.node], s.node, 0);
    key_entry(ctx->key_status[k][s.node], s.node, 0);
    ctx->reply_hdr.status = 0;
    LOG_INF_AS(fn, "%s kdata reply for key %lu from node: %u [%s, %u], partition name:%s",
               key_op_name(ctx), plain(p->keys[k].handle), s.node, s.name.host, s.name.port,
               s.name.partition);
    if (key_take_masked(event, &p->keys[k], s, fn) != 0) return -1;
    if (k == 0 && p->keys[1].handle) return export_key(ctx, s, 1, fn);
    handle_key_push_for_key_pair(ctx);
    return 0;
}

// State 4: one import answer; req_id names the key.
int keypair_gen_sync_reply_handler(OpContext *ctx, HaEvent *event) {
    const char *fn = "keypair_gen_sync_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    KeyPairGenPriv *p = priv_of(ctx);
    const uint32_t t = s.node;
    const uint32_t status = event->header.status;
    const uint32_t k = event->header.req_id;
    if (p->pending[t] > 0) p->pending[t]--;
    ctx->reply_hdr.status = 0;
    ctx->reply_count++;
    if (k < 2) {
        const unsigned long h = plain(p->keys[k].handle);
        key_entry(ctx->key_status[k][t], t, status);
        if (status != 0) {
            LOG_ERR_AS(fn,
                       "Key insert failed for key %lu on node: %u [%s, %u], partition name:%s "
                       "with error 0x%x",
                       h, t, s.name.host, s.name.port, s.name.partition, status);
        } else if (key_has_body(event) && event->msg_size >= 24) {
            LOG_INF_AS(fn, "%s sync reply for key %lu from node: %u [%s, %u], partition name:%s",
                       key_op_name(ctx), h, t, s.name.host, s.name.port, s.name.partition);
            ctx->success_count++;
            const uint64_t got = key_be64(event->msg + 16);
            for (KeyCopy &key : p->keys)
                if (key.handle && key.handle == got) key.node_mask |= 1u << t;
        } else {
            // A body too short to hold the handle is no answer either.
            LOG_ERR_AS(fn,
                       "Insert masked object got NULL response for key %lu from node: %u [%s, "
                       "%u], partition name:%s",
                       h, t, s.name.host, s.name.port, s.name.partition);
            key_entry(ctx->key_status[k][t], t, HA_ST_FAILED);
        }
    } else {
        LOG_ERR_AS(fn, "key insert response received for op ctx %p with wrong req id %u",
                   static_cast<void *>(ctx), k);
        for (int i = 0; i < 2; ++i) {
            if (!key_pending(ctx->key_status[i][t])) continue;
            ctx->key_status[i][t].status = static_cast<int32_t>(status ? status : HA_ST_FAILED);
            break;
        }
    }
    if (p->pending[t] == 0) {
        const int32_t k0 = ctx->key_status[0][t].status, k1 = ctx->key_status[1][t].status;
        ctx->node_status[t].status = k0 != 0 ? k0 : k1 != 0 ? k1 : static_cast<int32_t>(status);
    }
    if (ctx->reply_count == ctx->expected_count && !start_min_srv_cleanup(ctx)) {
        p->state = KEY_ST_DONE;
        send_status_to_app(ctx);
    }
    return 0;
}

int keypair_gen_timeout(OpContext *ctx) {
    const uint32_t state = priv_of(ctx)->state;
    if (state == KEY_ST_EXPORT || state == KEY_ST_EXPORT2) {
        const uint32_t k = state == KEY_ST_EXPORT ? 0 : 1;
        for (uint32_t n = 0; n < HA_NODES; ++n) {
            if (!key_pending(ctx->node_status[n])) continue;
            key_entry(ctx->node_status[n], n, 0);
            key_entry(ctx->key_status[k][n], n, 0);
        }
    }
    keypair_gen_incomplete(ctx, HA_CAUSE_TIMEOUT);
    return 0;
}

bool definite(const ClusterStatusEntry &e) {
    return e.node_id != -1 && e.status != 0 && static_cast<uint32_t>(e.status) != HA_ST_PENDING;
}

void keypair_gen_server_close(OpContext *ctx, ServerCtx *server) {
    KeyPairGenPriv *p = priv_of(ctx);
    const uint32_t state = p->state;
    if (state == KEY_ST_DONE) return;
    pthread_mutex_lock(&server->mutex);
    const uint32_t t = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    if (t >= HA_NODES) return;
    const auto lost = static_cast<int32_t>(HA_ST_SERVER_LOST);
    if (state == KEY_ST_EXPORT || state == KEY_ST_EXPORT2) {
        // The creating server was lost during an export: it holds the key.
        key_entry(ctx->node_status[t], t, 0);
        key_entry(ctx->key_status[state == KEY_ST_EXPORT ? 0 : 1][t], t, 0);
    } else if (state == KEY_ST_IMPORT) {
        // Only the imports still out are lost: a key the node already took
        // stays held there (the clean-up must count that copy as left).
        ClusterStatusEntry &e0 = ctx->key_status[0][t], &e1 = ctx->key_status[1][t];
        const ClusterStatusEntry *kept = definite(e0) ? &e0 : definite(e1) ? &e1 : nullptr;
        ctx->node_status[t].status = kept ? kept->status : lost;
        for (ClusterStatusEntry *e : {&e0, &e1})
            if (e != kept && (e->node_id == -1 || key_pending(*e)))
                key_entry(*e, t, HA_ST_SERVER_LOST);
    } else if (state == KEY_ST_CLEANUP) {
        // Its tombstones will never be answered: the copies may be left.
        for (uint32_t k = 0; k < 2; ++k)
            if (key_pending(ctx->cleanup_status[k][t])) ctx->cleanup_status[k][t].status = lost;
    } else {
        ctx->key_status[0][t].status = lost;
        ctx->key_status[1][t].status = lost;
    }
    // Answers that will never come are counted: every outstanding import
    // or tombstone of the node, or the one creating request.
    if (state == KEY_ST_IMPORT || state == KEY_ST_CLEANUP) {
        ctx->reply_count += p->pending[t];
        p->pending[t] = 0;
    } else if (state != KEY_ST_EXPORT && state != KEY_ST_EXPORT2) {
        ctx->reply_count++;
    }
    if (ctx->reply_count < ctx->expected_count) return;
    LOG_INF("Last server for HA context %p closed.Sending response to app",
            static_cast<void *>(ctx));
    keypair_gen_incomplete(ctx, HA_CAUSE_SERVER_LOST);
}

}  // namespace

void keypair_gen_incomplete(OpContext *ctx, int cause) {
    KeyPairGenPriv *p = priv_of(ctx);
    if (p->state == KEY_ST_DONE) return;
    const char *op = key_op_name(ctx);
    const uint64_t h0 = p->keys[0].handle, h1 = p->keys[1].handle;
    if (h0 && h1)
        LOG_ERR("%s is incomplete for keys (%lu, %lu)", op, plain(h0), plain(h1));
    else if (h0 || h1)
        LOG_ERR("%s is incomplete for key %lu", op, plain(h0 ? h0 : h1));
    else
        LOG_ERR("%s is incomplete", op);
    set_ha_error_status(ctx, cause);
    const auto cut =
        static_cast<int32_t>(cause == HA_CAUSE_TIMEOUT ? HA_ST_TIMED_OUT : HA_ST_FAILED);
    if (p->state == KEY_ST_CLEANUP) {
        for (uint32_t k = 0; k < 2; ++k)
            for (uint32_t n = 0; n < HA_NODES; ++n) {
                if (key_pending(ctx->key_status[k][n])) ctx->key_status[k][n].status = cut;
                if (key_pending(ctx->cleanup_status[k][n])) ctx->cleanup_status[k][n].status = cut;
            }
        ctx->critical = 1;
        ctx->reply_hdr.status = ctx->final_status = HA_ST_MIN_NODES_CLEANUP;
        update_keypair_or_splitkey_op_error(ctx, ctx->cleanup_status);
        key_send_ts_notices(ctx);
        p->state = KEY_ST_DONE;
        send_status_to_app(ctx);
        return;
    }
    const int64_t holders = holders_of(ctx);
    if (holders > 0 && holders < conf.create_object_minimum_nodes) {
        if (cause == HA_CAUSE_SERVER_LOST) {
            if (start_min_srv_cleanup(ctx)) return;
            p->state = KEY_ST_DONE;
            send_status_to_app(ctx);
            return;
        }
        create_std_response_for_ha_ctx(ctx, HA_ST_MIN_NODES_CLEANUP);
        set_ts_err_timeout_min_srv_cleanup_fail(ctx);
        ctx->critical = 1;
        update_keypair_or_splitkey_op_error(ctx, ctx->cleanup_status);
    }
    p->state = KEY_ST_DONE;
    send_key_status_to_clust_and_app(ctx);
}

int keypair_gen_sm_handler(OpContext *ctx, HaEvent *event) {
    int r;
    switch (priv_of(ctx)->state) {
        case KEY_ST_NEW:
            return keypair_request(ctx, event);
        case KEY_ST_CREATE:
            r = keypair_gen_reply_handler(ctx, event);
            break;
        case KEY_ST_EXPORT:
        case KEY_ST_EXPORT2:
            r = keypair_gen_kdata_reply_handler(ctx, event);
            break;
        case KEY_ST_IMPORT:
            r = keypair_gen_sync_reply_handler(ctx, event);
            break;
        case KEY_ST_CLEANUP:
            r = key_gen_min_srv_ts_reply_handler(ctx, event);
            break;
        case KEY_ST_DONE:
            return 0;
        default:
            LOG_ERR("Invalid %s state %d", key_op_name(ctx), static_cast<int>(priv_of(ctx)->state));
            r = -1;
    }
    if (r != -1) return r;
    if (start_min_srv_cleanup(ctx)) return 0;
    priv_of(ctx)->state = KEY_ST_DONE;
    return -1;
}

const HaOpHandlers kKeyPairGenHandlers = {
    .create_priv = create_keypair_gen_priv,
    .destroy_priv = destroy_keypair_gen_priv,
    .timeout = keypair_gen_timeout,
    .server_close = keypair_gen_server_close,
    .sm_handler = keypair_gen_sm_handler,
    .get_key_handles = key_op_get_key_handles,
};
