// Key-pair generation (opcode 25) as a cluster-wide operation: each of the
// two new keys is a session key (registered for its application, stays on
// its creating server) or a token key (exported, states 2 and 3, and
// imported on every other usable server, state 4, the key index in
// req_id). pending[n] counts the requests outstanding on node n. Handlers
// run under ctx_lock.
#include <cstdlib>
#include <initializer_list>

#include "key_gen_internal.h"
#include "log.h"
#include "sess_keys.h"

namespace {

KeyPairGenPriv *keypair_gen_priv(OpContext *ctx) {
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
    for (KeyCopy &k : kp->keys) key_copy_release(k);
    std::free(kp);
}

uint32_t holders_of(OpContext *ctx) {
    const KeyPairGenPriv *p = keypair_gen_priv(ctx);
    if (p->keys[0].handle && p->keys[1].handle) return (ctx->success_count + 1) / 2;
    return ctx->success_count;
}

// A node with requests of this operation still out stays pending even when
// its other request could not leave: only a pending node's loss reaches
// the operation, which must then count what will never be answered.
void keep_busy_nodes_pending(OpContext *ctx) {
    const KeyPairGenPriv *p = keypair_gen_priv(ctx);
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
    return key_gen_enter(ctx, event, 2, "keypair_gen_request_handler");
}

// Asks S for token key k (state 2 for key 0, 3 for key 1); -1 when the
// request could not leave.
int export_key(OpContext *ctx, const KeyEventSrv &s, uint32_t k, const char *fn) {
    return key_export_from(ctx, s, &keypair_gen_priv(ctx)->keys[k], k,
                           k == 0 ? KEY_ST_EXPORT : KEY_ST_EXPORT2, fn);
}

// The session keys of the answer go to their application; `present` is
// the number of handles the answer carried.
void register_session_keys(OpContext *ctx, const uint64_t h[2], uint32_t present,
                           const KeyEventSrv &s, const char *fn) {
    uint64_t sess[2];
    uint32_t n = 0;
    for (uint32_t i = 0; i < 2; ++i)
        if (h[i] & KEY_SESSION_BIT) sess[n++] = h[i];
    if (n == 0) return;
    if (n == 2)
        LOG_INF_AS(fn, "Session keys (%lu, %lu) generated on node:%u [%s, %u], partition name:%s",
                   key_plain(sess[0]), key_plain(sess[1]), s.node, s.name.host, s.name.port,
                   s.name.partition);
    else if (present == 1)
        LOG_INF_AS(fn, "Session key (%lu) generated on node:%u [%s, %u], partition name:%s",
                   key_plain(sess[0]), s.node, s.name.host, s.name.port, s.name.partition);
    else
        LOG_INF_AS(fn, "Session key %lu generated on node:%u [%s, %u], partition name:%s",
                   key_plain(sess[0]), s.node, s.name.host, s.name.port, s.name.partition);
    handle_sess_key_gen_response(ctx, sess, s.node, ctx->app_sess_handle, n);
}

int keypair_gen_reply_handler(OpContext *ctx, HaEvent *event) {
    const char *fn = "keypair_gen_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    const uint32_t n = s.node;
    const char *op = key_op_name(ctx);
    KeyPairGenPriv *p = keypair_gen_priv(ctx);
    if (key_creator_status(ctx, event, s, 2, fn) != 0) return -1;
    if (!key_has_body(event)) {
        LOG_ERR_AS(
            fn, "Key pair gen failed, got NULL response from node:%u [%s, %u], partition name:%s",
            n, s.name.host, s.name.port, s.name.partition);
        return key_creator_failed(ctx, s, 2, HA_ST_FAILED);
    }
    ctx->success_count++;
    uint64_t h[HA_MAX_KEYS] = {};
    uint32_t count = 0;
    if (get_key_handle(ctx, h, &count) != 0 || (h[0] == 0 && h[1] == 0)) {
        LOG_ERR_AS(fn, "Failed to get key handle(s) from reply buffer for %s", op);
        return key_creator_failed(ctx, s, 2, HA_ST_FAILED);
    }
    const uint32_t present = (h[0] != 0) + (h[1] != 0);
    const uint64_t only = h[0] ? h[0] : h[1];
    if (present == 2)
        LOG_INF_AS(fn, "%s success for keys (%lu, %lu) from node:%u [%s, %u] , partition name:%s",
                   op, key_plain(h[0]), key_plain(h[1]), n, s.name.host, s.name.port,
                   s.name.partition);
    else
        LOG_INF_AS(fn, "%s success for key (%lu) from node:%u [%s, %u] , partition name:%s", op,
                   key_plain(only), n, s.name.host, s.name.port, s.name.partition);
    bool any_token = false;
    for (uint32_t i = 0; i < 2; ++i) any_token |= h[i] != 0 && (h[i] & KEY_SESSION_BIT) == 0;
    if (!any_token) {
        key_keep_on_creator(ctx, s);
        register_session_keys(ctx, h, present, s, fn);
        send_status_to_app(ctx);
        return 0;
    }
    register_session_keys(ctx, h, present, s, fn);
    for (uint32_t i = 0; i < 2; ++i) {
        if (h[i] == 0 || (h[i] & KEY_SESSION_BIT)) continue;
        del_key_from_global_tree(&h[i], 1);
        KeyCopy &k = p->keys[i];
        k.handle = h[i];
        k.node_mask = 1u << n;
        k.masked_len = 0;
        if (!key_masked_buffer(k)) {
            LOG_ERR_AS(fn, "Error in allocating key data for key (%lu, %lu)", key_plain(h[0]),
                       key_plain(h[1]));
            return -1;
        }
    }
    ctx->reply_hdr.status = 0;
    if (!more_servers_to_send(ctx)) {
        if (start_min_srv_cleanup(ctx)) return 0;
        if (p->keys[0].handle && p->keys[1].handle)
            LOG_INF_AS(fn, "No other Servers available to sync keys (%lu, %lu)",
                       key_plain(p->keys[0].handle), key_plain(p->keys[1].handle));
        else
            LOG_INF_AS(fn, "No other Servers available to sync key %lu",
                       key_plain(p->keys[0].handle ? p->keys[0].handle : p->keys[1].handle));
        p->state = KEY_ST_DONE;
        send_status_to_app(ctx);
        return 0;
    }
    return export_key(ctx, s, p->keys[0].handle ? 0 : 1, fn);
}

void handle_key_push_for_key_pair(OpContext *ctx) {
    KeyPairGenPriv *p = keypair_gen_priv(ctx);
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
    KeyPairGenPriv *p = keypair_gen_priv(ctx);
    const uint32_t k = p->state == KEY_ST_EXPORT ? 0 : 1;
    const char *fn =
        k == 0 ? "keypair_gen_kdata_reply_handler" : "keypair_gen_kdata1_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    if (key_export_answer(ctx, event, s, &p->keys[k], k, fn) != 0) return -1;
    if (k == 0 && p->keys[1].handle) return export_key(ctx, s, 1, fn);
    handle_key_push_for_key_pair(ctx);
    return 0;
}

// State 4: one import answer; req_id names the key.
int keypair_gen_sync_reply_handler(OpContext *ctx, HaEvent *event) {
    const char *fn = "keypair_gen_sync_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    KeyPairGenPriv *p = keypair_gen_priv(ctx);
    const uint32_t t = s.node;
    const uint32_t status = event->header.status;
    const uint32_t k = event->header.req_id;
    if (!ha_node_awaited(ctx, t)) {
        if (k < 2) key_late_import(ctx, event, s, &p->keys[k], k, fn);
        return 0;
    }
    if (p->pending[t] > 0) p->pending[t]--;
    ctx->reply_hdr.status = 0;
    ctx->reply_count++;
    if (k < 2) {
        key_entry(ctx->key_status[k][t], t, status);
        switch (key_import_answer(ctx, event, s, p->keys[k].handle, key_has_body(event), fn)) {
            case KEY_IMPORT_TAKEN:
                p->keys[k].node_mask |= 1u << t;
                ctx->success_count++;
                break;
            case KEY_IMPORT_EMPTY:
                key_entry(ctx->key_status[k][t], t, HA_ST_FAILED);
                break;
            case KEY_IMPORT_REFUSED:
                break;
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
    const uint32_t state = keypair_gen_priv(ctx)->state;
    if (state == KEY_ST_EXPORT || state == KEY_ST_EXPORT2)
        key_export_holder_kept(ctx, state == KEY_ST_EXPORT ? 0 : 1);
    keypair_gen_incomplete(ctx, HA_CAUSE_TIMEOUT);
    return 0;
}

bool definite(const ClusterStatusEntry &e) {
    return e.node_id != -1 && e.status != 0 && static_cast<uint32_t>(e.status) != HA_ST_PENDING;
}

void keypair_gen_server_close(OpContext *ctx, ServerCtx *server) {
    KeyPairGenPriv *p = keypair_gen_priv(ctx);
    const uint32_t state = p->state;
    if (state == KEY_ST_DONE) return;
    const uint32_t t = key_lost_node(server);
    if (t >= HA_NODES) return;
    const auto lost = static_cast<int32_t>(HA_ST_SERVER_LOST);
    if (state == KEY_ST_EXPORT || state == KEY_ST_EXPORT2) {
        // The creating server was lost during an export: it holds the key.
        key_mark(ctx, t, state == KEY_ST_EXPORT ? 0 : 1, 0);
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
    if (key_nothing_awaited(ctx)) keypair_gen_incomplete(ctx, HA_CAUSE_SERVER_LOST);
}

void fold_cleanup_rows(OpContext *ctx) {
    update_keypair_or_splitkey_op_error(ctx, ctx->cleanup_status);
}

// The key-pair machine by state: both exports go to the same step.
const KeyMachine kKeyPairGenMachine = {
    .request = keypair_request,
    .create = keypair_gen_reply_handler,
    .export_first = keypair_gen_kdata_reply_handler,
    .export_second = keypair_gen_kdata_reply_handler,
    .import = keypair_gen_sync_reply_handler,
    .min_nodes = start_min_srv_cleanup,
};

}  // namespace

void keypair_gen_incomplete(OpContext *ctx, int cause) {
    KeyPairGenPriv *p = keypair_gen_priv(ctx);
    if (p->state == KEY_ST_DONE) return;
    const char *op = key_op_name(ctx);
    const uint64_t h0 = p->keys[0].handle, h1 = p->keys[1].handle;
    if (h0 && h1)
        LOG_ERR("%s is incomplete for keys (%lu, %lu)", op, key_plain(h0), key_plain(h1));
    else if (h0 || h1)
        LOG_ERR("%s is incomplete for key %lu", op, key_plain(h0 ? h0 : h1));
    else
        LOG_ERR("%s is incomplete", op);
    key_end_early(ctx, cause,
                  KeyEarlyEnd{2, holders_of(ctx), start_min_srv_cleanup, fold_cleanup_rows});
}

int keypair_gen_sm_handler(OpContext *ctx, HaEvent *event) {
    return key_machine_step(kKeyPairGenMachine, ctx, event);
}

const HaOpHandlers kKeyPairGenHandlers = {
    .create_priv = create_keypair_gen_priv,
    .destroy_priv = destroy_keypair_gen_priv,
    .timeout = keypair_gen_timeout,
    .server_close = keypair_gen_server_close,
    .sm_handler = keypair_gen_sm_handler,
    .get_key_handles = key_op_get_key_handles,
};
