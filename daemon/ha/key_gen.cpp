// Single-key creation and masked-object insertion as cluster-wide
// operations: state 0 lets the intake send the request to the server it
// chose, state 1 takes that server's answer (session key: registered and
// answered; token key: exported), state 2 the export, state 4 the imports,
// state 5 the minimum-node clean-up, state 6 ignores late events. Handlers
// run under ctx_lock; nothing here waits.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "daemon_conf.h"
#include "key_gen_internal.h"
#include "log.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "zym2_status.h"

namespace {

constexpr uint64_t kSessionBit = 0x20000;
constexpr uint32_t kInvalidRequest = 129;

unsigned long plain(uint64_t h) {
    return static_cast<unsigned long>(h & ~kSessionBit);
}

KeyGenPriv *priv_of(OpContext *ctx) {
    return static_cast<KeyGenPriv *>(ctx->priv);
}

void *create_key_gen_priv(void) {
    void *p = std::calloc(1, sizeof(KeyGenPriv));
    if (!p) LOG_ERR("Failed to allocate key generation priv data");
    return p;
}

void destroy_key_gen_priv(void *p) {
    auto *kp = static_cast<KeyGenPriv *>(p);
    if (!kp) return;
    if (kp->key.masked) OPENSSL_cleanse(kp->key.masked, KEY_MASKED_MAX);
    std::free(kp->key.masked);
    std::free(kp);
}

// The step failed: the minimum-node rule may still have copies to remove.
int fail_step(OpContext *ctx) {
    if (handle_key_push_n_min_srv(ctx)) return 0;
    *key_op_state(ctx) = KEY_ST_DONE;
    return -1;
}

// State 0: the request, on its way to the server the intake chose.
int key_gen_request(OpContext *ctx, HaEvent *event) {
    // The routed header's own session is the server's; the application's
    // session (for its session keys) travels in app_sess_handle.
    if (event && event->header.app_sess_handle != 0)
        ctx->app_sess_handle = event->header.app_sess_handle;
    ctx->expected_count = 1;
    KeyEventSrv s;
    if (key_event_server(event, &s, "key_gen_request_handler")) {
        key_entry(ctx->node_status[s.node], s.node, HA_ST_PENDING);
        key_entry(ctx->key_status[0][s.node], s.node, HA_ST_PENDING);
        ctx->node_server[s.node] = s.server;
    }
    *key_op_state(ctx) = KEY_ST_CREATE;
    return -2;
}

void op_done(OpContext *ctx, const KeyEventSrv &s) {
    key_op_done_to_server(ctx, s.server);
}

// The creating server's answer.
int key_gen_reply_handler(OpContext *ctx, HaEvent *event) {
    const char *fn = "key_gen_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    const uint32_t n = s.node;
    const char *op = key_op_name(ctx);
    if (update_op_common_data_no_lock(ctx, event) != 0) {
        LOG_ERR_AS(fn,
                   "Updating common data in context failed for node:%u [%s, %u], partition "
                   "name:%s",
                   n, s.name.host, s.name.port, s.name.partition);
        ctx->reply_hdr.status = HA_ST_FAILED;
        key_entry(ctx->node_status[n], n, KEY_ERR_COMMON_DATA);
        key_entry(ctx->key_status[0][n], n, KEY_ERR_COMMON_DATA);
        op_done(ctx, s);
        return -1;
    }
    const uint32_t status = event->header.status;
    key_entry(ctx->node_status[n], n, status);
    key_entry(ctx->key_status[0][n], n, status);
    ctx->reply_count++;
    if (status != 0) {
        ctx->reply_hdr.status = HA_ST_FAILED;
        LOG_ERR_AS(fn, "%s failed with error: 0x%X on node:%u [%s, %u], partition name:%s", op,
                   status, n, s.name.host, s.name.port, s.name.partition);
        if (event->from_reply) op_done(ctx, s);
        return -1;
    }
    if (!key_has_body(event)) {
        LOG_ERR_AS(fn, "Key gen failed, got NULL response for node:%u [%s, %u], partition name:%s",
                   n, s.name.host, s.name.port, s.name.partition);
        ctx->reply_hdr.status = HA_ST_FAILED;
        key_entry(ctx->node_status[n], n, HA_ST_FAILED);
        key_entry(ctx->key_status[0][n], n, HA_ST_FAILED);
        op_done(ctx, s);
        return -1;
    }
    ctx->success_count++;
    uint64_t handles[HA_MAX_KEYS] = {};
    uint32_t count = 0;
    if (get_key_handle(ctx, handles, &count) != 0 || handles[0] == 0) {
        LOG_ERR_AS(fn, "Failed to get key handle from reply buffer for %s", op);
        // The node's own status was 0: without this the folding would
        // answer success for a key nobody can name.
        ctx->reply_hdr.status = HA_ST_FAILED;
        key_entry(ctx->node_status[n], n, HA_ST_FAILED);
        key_entry(ctx->key_status[0][n], n, HA_ST_FAILED);
        op_done(ctx, s);
        return -1;
    }
    const uint64_t handle = handles[0];
    LOG_INF_AS(fn, "%s success for key %lu from node:%u [%s, %u], partition name:%s", op,
               plain(handle), n, s.name.host, s.name.port, s.name.partition);
    KeyGenPriv *p = priv_of(ctx);
    if (handle & kSessionBit) {
        LOG_INF_AS(fn, "Session key %lu generated on node:%u [%s, %u], partition name:%s",
                   plain(handle), n, s.name.host, s.name.port, s.name.partition);
        p->state = KEY_ST_DONE;
        op_done(ctx, s);
        ctx->reply_hdr.status = 0;
        for (uint32_t i = 0; i < HA_NODES; ++i)
            if (i != n) ctx->node_status[i].node_id = -1;
        handle_sess_key_gen_response(ctx, &handle, n, ctx->app_sess_handle, 1);
        send_status_to_app(ctx);
        return 0;
    }
    del_key_from_global_tree(&handle, 1);
    ctx->reply_hdr.status = 0;
    p->key.handle = handle;
    p->key.node_mask = 1u << n;
    if (!more_servers_to_send(ctx)) {
        if (handle_key_push_n_min_srv(ctx)) return 0;
        LOG_INF_AS(fn, "No other Servers available to sync key %lu", plain(handle));
        p->state = KEY_ST_DONE;
        send_status_to_app(ctx);
        return 0;
    }
    p->key.masked_len = 0;
    if (!p->key.masked) p->key.masked = static_cast<uint8_t *>(std::malloc(KEY_MASKED_MAX));
    if (!p->key.masked) {
        LOG_ERR_AS(fn, "Error in allocating key data for key %lu", plain(handle));
        return -1;
    }
    key_entry(ctx->node_status[n], n, HA_ST_PENDING);
    key_entry(ctx->key_status[0][n], n, HA_ST_PENDING);
    ctx->node_server[n] = s.server;
    p->state = KEY_ST_EXPORT;
    uint32_t err = 0;
    if (extract_kdata_from_server(ctx, &p->key, &err) == 0) return 0;
    LOG_ERR_AS(fn, "Failed to extract the key data for key %lu. Response: (0x%x:%s)", plain(handle),
               err, Zym2ResultAsString(err));
    key_entry(ctx->node_status[n], n, 0);
    key_entry(ctx->key_status[0][n], n, 0);
    return -1;
}

// State 2: the creating server's export of the key.
int key_gen_kdata_reply_handler(OpContext *ctx, HaEvent *event) {
    const char *fn = "key_gen_kdata_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    KeyGenPriv *p = priv_of(ctx);
    key_entry(ctx->node_status[s.node], s.node, 0);  // it holds the key whatever the export did
    key_entry(ctx->key_status[0][s.node], s.node, 0);
    ctx->reply_hdr.status = 0;
    LOG_INF_AS(fn, "%s kdata reply for key %lu from node: %u [%s, %u], partition name:%s",
               key_op_name(ctx), plain(p->key.handle), s.node, s.name.host, s.name.port,
               s.name.partition);
    if (key_take_masked(event, &p->key, s, fn) != 0) return -1;
    p->state = KEY_ST_IMPORT;
    const uint32_t sent = insert_key_on_cluster(ctx, &p->key, nullptr, 0);
    ctx->expected_count = sent + 1;
    if (sent == 0 && !handle_key_push_n_min_srv(ctx)) {
        p->state = KEY_ST_DONE;
        send_status_to_app(ctx);
    }
    return 0;
}

// State 4: one import answer.
int key_gen_sync_reply_handler(OpContext *ctx, HaEvent *event) {
    const char *fn = "key_gen_sync_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    KeyGenPriv *p = priv_of(ctx);
    const uint32_t t = s.node;
    const uint32_t status = event->header.status;
    ctx->reply_hdr.status = 0;
    ctx->reply_count++;
    key_entry(ctx->node_status[t], t, status);
    key_entry(ctx->key_status[0][t], t, status);
    if (status != 0) {
        LOG_ERR_AS(fn,
                   "Key insert failed for key %lu on node: %u [%s, %u], partition name:%s with "
                   "error 0x%x",
                   plain(p->key.handle), t, s.name.host, s.name.port, s.name.partition, status);
    } else if (key_has_body(event)) {
        LOG_INF_AS(fn, "%s sync reply for key %lu from node: %u [%s, %u], partition name:%s",
                   key_op_name(ctx), plain(p->key.handle), t, s.name.host, s.name.port,
                   s.name.partition);
        p->key.node_mask |= 1u << t;
        ctx->success_count++;
    } else {
        LOG_ERR_AS(fn,
                   "Insert masked object got NULL response for key %lu from node: %u [%s, %u], "
                   "partition name:%s",
                   plain(p->key.handle), t, s.name.host, s.name.port, s.name.partition);
        key_entry(ctx->node_status[t], t, HA_ST_FAILED);
        key_entry(ctx->key_status[0][t], t, HA_ST_FAILED);
    }
    if (ctx->reply_count == ctx->expected_count && !handle_key_push_n_min_srv(ctx)) {
        p->state = KEY_ST_DONE;
        send_status_to_app(ctx);
    }
    return 0;
}

using Step = int (*)(OpContext *, HaEvent *);

int run_state(OpContext *ctx, HaEvent *event, Step request) {
    int r;
    switch (*key_op_state(ctx)) {
        case KEY_ST_NEW:
            r = request(ctx, event);
            break;
        case KEY_ST_CREATE:
            r = key_gen_reply_handler(ctx, event);
            break;
        case KEY_ST_EXPORT:
            r = key_gen_kdata_reply_handler(ctx, event);
            break;
        case KEY_ST_IMPORT:
            r = key_gen_sync_reply_handler(ctx, event);
            break;
        case KEY_ST_CLEANUP:
            r = key_gen_min_srv_ts_reply_handler(ctx, event);
            break;
        case KEY_ST_DONE:
            return 0;
        default:
            LOG_ERR("Invalid %s state %d", key_op_name(ctx), static_cast<int>(*key_op_state(ctx)));
            r = -1;
    }
    return r == -1 ? fail_step(ctx) : r;
}

// State 0 of an application's masked-object insertion: the object must
// not name a handle of its own (the cluster gives it one).
int ins_mobj_request(OpContext *ctx, HaEvent *event) {
    if (!event || !event->msg || event->msg_size < 32) {
        LOG_ERR_AS("ins_mobj_sm_handler", "Invalid input");
        ctx->reply_hdr.status = kInvalidRequest;
        return -1;
    }
    if (key_be64(event->msg + 24) != 0) {
        LOG_ERR_AS("ins_mobj_sm_handler", "Invalid input");
        ctx->reply_hdr.status = kInvalidRequest;
        return -1;
    }
    return key_gen_request(ctx, event);
}

int key_gen_timeout(OpContext *ctx) {
    if (*key_op_state(ctx) == KEY_ST_EXPORT) {
        // The export was asked: the creating server holds the key.
        for (uint32_t n = 0; n < HA_NODES; ++n) {
            if (!key_pending(ctx->node_status[n])) continue;
            key_entry(ctx->node_status[n], n, 0);
            key_entry(ctx->key_status[0][n], n, 0);
        }
    }
    key_gen_incomplete(ctx, HA_CAUSE_TIMEOUT);
    return 0;
}

void key_gen_server_close(OpContext *ctx, ServerCtx *server) {
    const uint32_t state = *key_op_state(ctx);
    if (state == KEY_ST_DONE) return;
    pthread_mutex_lock(&server->mutex);
    const uint32_t t = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    if (t >= HA_NODES) return;
    if (state == KEY_ST_CLEANUP) {
        ctx->cleanup_status[0][t].status = static_cast<int32_t>(HA_ST_SERVER_LOST);
        ctx->reply_count++;
    } else if (state == KEY_ST_EXPORT) {
        // The creating server was lost during the export: it holds the key.
        key_entry(ctx->node_status[t], t, 0);
        key_entry(ctx->key_status[0][t], t, 0);
    } else {
        ctx->key_status[0][t].status = static_cast<int32_t>(HA_ST_SERVER_LOST);
        ctx->reply_count++;
    }
    if (ctx->reply_count < ctx->expected_count) return;
    LOG_INF("Last server for HA context %p closed.Sending response to app",
            static_cast<void *>(ctx));
    key_gen_incomplete(ctx, HA_CAUSE_SERVER_LOST);
}

}  // namespace

bool key_event_server(HaEvent *event, KeyEventSrv *out, const char *fn) {
    out->server = event ? key_server_of(event->server_conn) : nullptr;
    key_srv_name(out->server, &out->name);
    out->node = out->name.node;
    if (out->server && out->node < HA_NODES) return true;
    if (event && event->from_reply) LOG_ERR_AS(fn, "Answer from an unknown server dropped");
    return false;
}

int key_take_masked(HaEvent *event, KeyCopy *key, const KeyEventSrv &s, const char *fn) {
    const uint32_t status = event->header.status;
    const unsigned long h = plain(key->handle);
    if (status != 0) {
        LOG_ERR_AS(fn,
                   "Extract masked object failed for key %lu with response code 0x%x on node: %u "
                   "[%s, %u], partition name:%s",
                   h, status, s.node, s.name.host, s.name.port, s.name.partition);
        return -1;
    }
    if (!key_has_body(event)) {
        LOG_ERR_AS(fn,
                   "Extract masked object got NULL response for key %lu from node: %u [%s, %u], "
                   "partition name:%s",
                   h, s.node, s.name.host, s.name.port, s.name.partition);
        return -1;
    }
    const uint8_t *b = event->msg;
    const uint32_t len = event->msg_size >= 20 ? (uint32_t{b[16]} << 24) | (uint32_t{b[17]} << 16) |
                                                     (uint32_t{b[18]} << 8) | b[19]
                                               : 0;
    if (event->msg_size < 20 || len > KEY_MASKED_MAX) {
        LOG_ERR_AS(fn,
                   "ExtractMaskedObjectResponse length is more than %d for key %lu from node: %u "
                   "[%s, %u], partition name:%s",
                   KEY_MASKED_MAX, h, s.node, s.name.host, s.name.port, s.name.partition);
        return -1;
    }
    if (event->msg_size - 20 < len) {
        LOG_ERR_AS(fn,
                   "ExtractMaskedObjectResponse of %u bytes is shorter than its length %u for key "
                   "%lu from node: %u [%s, %u], partition name:%s",
                   event->msg_size, len, h, s.node, s.name.host, s.name.port, s.name.partition);
        return -1;
    }
    if (!key->masked) key->masked = static_cast<uint8_t *>(std::malloc(KEY_MASKED_MAX));
    if (!key->masked) {
        LOG_ERR_AS(fn, "Error in allocating key data for key %lu", h);
        return -1;
    }
    std::memcpy(key->masked, b + 20, len);
    key->masked_len = len;
    LOG_INF_AS(fn,
               "Extract masked object successful for key %lu from node: %u [%s, %u], partition "
               "name:%s",
               h, s.node, s.name.host, s.name.port, s.name.partition);
    return 0;
}

const char *key_op_name(const OpContext *ctx) {
    return optype_to_str(ctx->opcode, ctx->msg_type);
}

uint64_t key_be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void key_send_ts_notices(OpContext *ctx) {
    uint64_t handles[HA_MAX_KEYS];
    uint32_t masks[HA_MAX_KEYS];
    const uint32_t n = get_key_handle_from_priv(ctx, handles, masks);
    if (ctx->opcode == 25) {
        auto *p = static_cast<KeyPairGenPriv *>(ctx->priv);
        for (int k = 0; k < 2; ++k)
            if (p->keys[k].handle)
                send_ts_key_push_to_cluster(p->keys[k].handle, p->keys[k].node_mask);
        return;
    }
    if (ctx->opcode == 24) {
        auto *p = static_cast<SplitKeyPriv *>(ctx->priv);
        for (uint32_t k = 0; k < n; ++k)
            if (p->keys[k].handle)
                send_ts_key_push_to_cluster(p->keys[k].handle, p->keys[k].node_mask);
        return;
    }
    if (handles[0]) send_ts_key_push_to_cluster(handles[0], masks[0]);
}

void key_finish_cleanup(OpContext *ctx) {
    if (ctx->reply_count == ctx->success_count) {
        update_keypair_or_splitkey_op_error(ctx, ctx->key_status);
        create_std_response_for_ha_ctx(ctx, HA_ST_MIN_NODES);
    } else {
        update_keypair_or_splitkey_op_error(ctx, ctx->cleanup_status);
        create_std_response_for_ha_ctx(ctx, HA_ST_MIN_NODES_CLEANUP);
    }
    ctx->critical = 1;
    *key_op_state(ctx) = KEY_ST_DONE;
    key_send_ts_notices(ctx);
    send_status_to_app(ctx);
}

int key_gen_min_srv_ts_reply_handler(OpContext *ctx, HaEvent *event) {
    const char *fn = "key_gen_min_srv_ts_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    if (event->header.opcode != 45) {
        // An import answered after the clean-up began is no tombstone.
        LOG_ERR_AS(fn, "Answer of opcode %d from node %u during the clean-up ignored",
                   event->header.opcode, s.node);
        return 0;
    }
    const uint32_t t = s.node;
    const uint32_t a = event->header.status;
    const bool pair = ctx->opcode == 25;
    const uint64_t k = event->header.req_id;
    ctx->reply_count++;
    ctx->node_status[t].status = static_cast<int32_t>(a);
    if (pair) {
        auto *p = static_cast<KeyPairGenPriv *>(ctx->priv);
        if (p->pending[t] > 0) p->pending[t]--;
        // The node's other tombstone is still out: it stays pending, so
        // losing it now ends the clean-up at once, not at the time limit.
        if (p->pending[t] > 0) ctx->node_status[t].status = static_cast<int32_t>(HA_ST_PENDING);
    }
    if (k >= (pair ? 2u : 1u)) {
        LOG_ERR_AS(fn, "Invalid key index[%lu] in tombstone reply", static_cast<unsigned long>(k));
        for (int i = 0; i < (pair ? 2 : 1); ++i) {
            if (!key_pending(ctx->cleanup_status[i][t])) continue;
            ctx->cleanup_status[i][t].status = static_cast<int32_t>(a ? a : HA_ST_FAILED);
            break;
        }
    } else {
        LOG_INF_AS(fn, "Key tombstone reply for key (%lu) from node %d",
                   static_cast<unsigned long>(k), static_cast<int>(t));
        ctx->cleanup_status[k][t].status = static_cast<int32_t>(a);
        if (a == 0) {
            KeyCopy &key =
                pair ? static_cast<KeyPairGenPriv *>(ctx->priv)->keys[k] : priv_of(ctx)->key;
            key.node_mask |= 1u << t;
            ctx->success_count++;
        }
    }
    if (ctx->reply_count == ctx->expected_count) key_finish_cleanup(ctx);
    return 0;
}

void key_gen_incomplete(OpContext *ctx, int cause) {
    KeyGenPriv *p = priv_of(ctx);
    if (p->state == KEY_ST_DONE) return;
    const char *op = key_op_name(ctx);
    if (p->key.handle)
        LOG_ERR("%s is incomplete for key %lu", op, plain(p->key.handle));
    else
        LOG_ERR("%s is incomplete", op);
    set_ha_error_status(ctx, cause);
    const uint32_t cut = cause == HA_CAUSE_TIMEOUT ? HA_ST_TIMED_OUT : HA_ST_FAILED;
    if (p->state == KEY_ST_CLEANUP) {
        for (uint32_t n = 0; n < HA_NODES; ++n) {
            if (key_pending(ctx->key_status[0][n]))
                ctx->key_status[0][n].status = static_cast<int32_t>(cut);
            if (key_pending(ctx->cleanup_status[0][n]))
                ctx->cleanup_status[0][n].status = static_cast<int32_t>(cut);
        }
        ctx->critical = 1;
        ctx->reply_hdr.status = ctx->final_status = HA_ST_MIN_NODES_CLEANUP;
        std::memcpy(ctx->node_status, ctx->cleanup_status[0], sizeof ctx->node_status);
        key_send_ts_notices(ctx);
        p->state = KEY_ST_DONE;
        send_status_to_app(ctx);
        return;
    }
    const int64_t holders = ctx->success_count;
    if (holders > 0 && holders < conf.create_object_minimum_nodes) {
        if (cause == HA_CAUSE_SERVER_LOST) {
            if (handle_key_push_n_min_srv(ctx)) return;
            p->state = KEY_ST_DONE;
            send_status_to_app(ctx);
            return;
        }
        create_std_response_for_ha_ctx(ctx, HA_ST_MIN_NODES_CLEANUP);
        set_ts_err_timeout_min_srv_cleanup_fail(ctx);
        ctx->critical = 1;
        std::memcpy(ctx->node_status, ctx->cleanup_status[0], sizeof ctx->node_status);
    }
    p->state = KEY_ST_DONE;
    send_key_status_to_clust_and_app(ctx);
}

int key_gen_sm_handler(OpContext *ctx, HaEvent *event) {
    return run_state(ctx, event, key_gen_request);
}

int ins_mobj_sm_handler(OpContext *ctx, HaEvent *event) {
    return run_state(ctx, event, ins_mobj_request);
}

const HaOpHandlers kKeyGenHandlers = {
    .create_priv = create_key_gen_priv,
    .destroy_priv = destroy_key_gen_priv,
    .timeout = key_gen_timeout,
    .server_close = key_gen_server_close,
    .sm_handler = key_gen_sm_handler,
    .get_key_handles = key_op_get_key_handles,
};

const HaOpHandlers kInsMobjHandlers = {
    .create_priv = create_key_gen_priv,
    .destroy_priv = destroy_key_gen_priv,
    .timeout = key_gen_timeout,
    .server_close = key_gen_server_close,
    .sm_handler = ins_mobj_sm_handler,
    .get_key_handles = key_op_get_key_handles,
};
