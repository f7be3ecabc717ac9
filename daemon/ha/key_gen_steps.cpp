// The steps the single-key and key-pair machines take alike: the entry,
// the creating answer's status, the export and its answer, an import
// answer's log lines, the routing by state and the early end. Each machine
// keeps its own state table and what differs per key. Handlers run under
// ctx_lock; nothing here waits.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "daemon_conf.h"
#include "key_gen_internal.h"
#include "log.h"
#include "server_ctx.h"
#include "zym2_status.h"

// Carries a key-creating operation from its request through creation, export and import to the
// final answer. key_machine_step reads the current state and calls the step its machine supplies;
// the other helpers are the parts those steps share. They meet in OpContext: node_status and
// key_status hold one entry per node, a pending status marks an awaited answer, and reply_count is
// compared with expected_count. Each helper brings the entries up to date before it reports a
// failure, because the minimum-node rule and key_end_early work from what the nodes are recorded
// as holding.
void key_copy_release(KeyCopy &key) {
    if (key.masked) OPENSSL_cleanse(key.masked, KEY_MASKED_MAX);
    std::free(key.masked);
}

bool key_masked_buffer(KeyCopy &key) {
    // An existing buffer is reused with its old contents and a new one is uninitialised, so a
    // caller may read back only the bytes it has written itself.
    if (!key.masked) key.masked = static_cast<uint8_t *>(std::malloc(KEY_MASKED_MAX));
    return key.masked != nullptr;
}

int key_machine_step(const KeyMachine &m, OpContext *ctx, HaEvent *event) {
    const uint32_t state = *key_op_state(ctx);
    KeyStep step = nullptr;
    switch (state) {
        case KEY_ST_NEW:
            step = m.request;
            break;
        case KEY_ST_CREATE:
            step = m.create;
            break;
        case KEY_ST_EXPORT:
            step = m.export_first;
            break;
        case KEY_ST_EXPORT2:
            step = m.export_second;
            break;
        case KEY_ST_IMPORT:
            step = m.import;
            break;
        case KEY_ST_CLEANUP:
            step = key_gen_min_srv_ts_reply_handler;
            break;
        case KEY_ST_DONE:
            // A late event for a finished operation is swallowed here, so it can neither run a
            // step nor start the clean-up a second time.
            return 0;
        default:
            break;
    }
    int r;
    if (step) {
        r = step(ctx, event);
    } else {
        LOG_ERR("Invalid %s state %d", key_op_name(ctx), static_cast<int>(state));
        r = -1;
    }
    // Only -1 means failure; 0 and the -2 of key_gen_enter pass through unchanged. After a failure
    // the minimum-node rule comes first, since some servers may already hold copies. If it starts
    // the clean-up, the operation goes on and the failure is not returned.
    if (r != -1) return r;
    if (m.min_nodes(ctx)) return 0;
    *key_op_state(ctx) = KEY_ST_DONE;
    return -1;
}

int key_gen_enter(OpContext *ctx, HaEvent *event, uint32_t keys, const char *fn) {
    // The routed header's own session is the server's; the application's
    // session (for its session keys) travels in app_sess_handle.
    if (event && event->header.app_sess_handle != 0)
        ctx->app_sess_handle = event->header.app_sess_handle;
    // Just the creating server answers in the next state, so a single reply completes the count.
    ctx->expected_count = 1;
    KeyEventSrv s;
    if (key_event_server(event, &s, fn)) {
        key_mark_all(ctx, s.node, keys, HA_ST_PENDING);
        ctx->node_server[s.node] = s.server;
    }
    *key_op_state(ctx) = KEY_ST_CREATE;
    return -2;
}

int key_creator_failed(OpContext *ctx, const KeyEventSrv &s, uint32_t keys, uint32_t status) {
    ctx->reply_hdr.status = HA_ST_FAILED;
    key_mark_all(ctx, s.node, keys, status);
    key_op_done_to_server(ctx, s.server);
    return -1;
}

int key_creator_status(OpContext *ctx, HaEvent *event, const KeyEventSrv &s, uint32_t keys,
                       const char *fn) {
    const uint32_t n = s.node;
    if (update_op_common_data_no_lock(ctx, event) != 0) {
        LOG_ERR_AS(fn,
                   "Updating common data in context failed for node:%u [%s, %u], partition "
                   "name:%s",
                   n, s.name.host, s.name.port, s.name.partition);
        return key_creator_failed(ctx, s, keys, KEY_ERR_COMMON_DATA);
    }
    const uint32_t status = event->header.status;
    // Recorded before the status is tested: a refusing server then shows its own error, and a zero
    // marks it as holder in each key row in use.
    key_mark_all(ctx, n, keys, status);
    ctx->reply_count++;
    if (status == 0) return 0;
    ctx->reply_hdr.status = HA_ST_FAILED;
    LOG_ERR_AS(fn, "%s failed with error: 0x%X on node:%u [%s, %u], partition name:%s",
               key_op_name(ctx), status, n, s.name.host, s.name.port, s.name.partition);
    if (event->from_reply) key_op_done_to_server(ctx, s.server);
    return -1;
}

void key_keep_on_creator(OpContext *ctx, const KeyEventSrv &s) {
    *key_op_state(ctx) = KEY_ST_DONE;
    key_op_done_to_server(ctx, s.server);
    ctx->reply_hdr.status = 0;
    // S keeps the zero entry it got from key_creator_status; a node_id of -1 takes the other nodes
    // out of the answer.
    for (uint32_t i = 0; i < HA_NODES; ++i)
        if (i != s.node) ctx->node_status[i].node_id = -1;
}

int key_export_from(OpContext *ctx, const KeyEventSrv &s, KeyCopy *key, uint32_t k, uint32_t state,
                    const char *fn) {
    *key_op_state(ctx) = state;
    // Marked before the request leaves, because key_export_holder_kept recognises the exporting
    // server by its pending entry alone.
    key_mark(ctx, s.node, k, HA_ST_PENDING);
    ctx->node_server[s.node] = s.server;
    uint32_t err = 0;
    if (extract_kdata_from_server(ctx, key, &err) == 0) return 0;
    LOG_ERR_AS(fn, "Failed to extract the key data for key %lu. Response: (0x%x:%s)",
               key_plain(key->handle), err, Zym2ResultAsString(err));
    // The key exists on S even though its export could not start. Left pending, S would look like
    // a server that still owes an answer.
    key_mark(ctx, s.node, k, 0);
    return -1;
}

int key_export_answer(OpContext *ctx, HaEvent *event, const KeyEventSrv &s, KeyCopy *key,
                      uint32_t k, const char *fn) {
    key_mark(ctx, s.node, k, 0);  // it holds the key whatever the export did
    ctx->reply_hdr.status = 0;
    LOG_INF_AS(fn, "%s kdata reply for key %lu from node: %u [%s, %u], partition name:%s",
               key_op_name(ctx), key_plain(key->handle), s.node, s.name.host, s.name.port,
               s.name.partition);
    return key_take_masked(event, key, s, fn);
}

// Valid only while an export is awaited: the exporting server is then the one pending node, so
// whichever node is pending is taken as the holder.
void key_export_holder_kept(OpContext *ctx, uint32_t k) {
    for (uint32_t n = 0; n < HA_NODES; ++n)
        if (key_pending(ctx->node_status[n])) key_mark(ctx, n, k, 0);
}

KeyImport key_import_answer(OpContext *ctx, HaEvent *event, const KeyEventSrv &t, uint64_t handle,
                            bool body_ok, const char *fn) {
    const uint32_t status = event->header.status;
    const unsigned long h = key_plain(handle);
    if (status != 0) {
        LOG_ERR_AS(fn,
                   "Key insert failed for key %lu on node: %u [%s, %u], partition name:%s with "
                   "error 0x%x",
                   h, t.node, t.name.host, t.name.port, t.name.partition, status);
        return KEY_IMPORT_REFUSED;
    }
    if (!body_ok) {
        LOG_ERR_AS(fn,
                   "Insert masked object got NULL response for key %lu from node: %u [%s, %u], "
                   "partition name:%s",
                   h, t.node, t.name.host, t.name.port, t.name.partition);
        return KEY_IMPORT_EMPTY;
    }
    // A node holding the copy under another handle does not hold the key
    // the cluster names: the minimum-node rule must not count it.
    const uint64_t got = event->msg_size >= 24 ? key_be64(event->msg + 16) : 0;
    if (got != handle) {
        LOG_ERR_AS(fn,
                   "Key insert for key %lu on node: %u [%s, %u], partition name:%s returned "
                   "handle %lu",
                   h, t.node, t.name.host, t.name.port, t.name.partition, key_plain(got));
        return KEY_IMPORT_EMPTY;
    }
    LOG_INF_AS(fn, "%s sync reply for key %lu from node: %u [%s, %u], partition name:%s",
               key_op_name(ctx), h, t.node, t.name.host, t.name.port, t.name.partition);
    return KEY_IMPORT_TAKEN;
}

void key_late_outcome(OpContext *ctx, const HaEvent *event, uint32_t node, uint32_t k,
                      KeyImport got) {
    // An EMPTY answer arrived with status 0. Copying that status would record the node as a
    // holder, so a failure status is stored in its place.
    const uint32_t status = got == KEY_IMPORT_TAKEN   ? 0
                            : got == KEY_IMPORT_EMPTY ? HA_ST_FAILED
                                                      : event->header.status;
    key_entry(ctx->key_status[k][node], node, status);
}

void key_late_import(OpContext *ctx, HaEvent *event, const KeyEventSrv &t, KeyCopy *key, uint32_t k,
                     const char *fn) {
    LOG_ERR_AS(fn, "Import answer from node %u for key %lu after its loss was counted", t.node,
               key_plain(key->handle));
    const KeyImport got = key_import_answer(ctx, event, t, key->handle, key_has_body(event), fn);
    // Stored before the early return, so that a refused or empty late answer also replaces the
    // status the node got when it was counted lost. reply_count stays as it is, since the loss was
    // already counted there.
    key_late_outcome(ctx, event, t.node, k, got);
    if (got != KEY_IMPORT_TAKEN) return;
    key->node_mask |= 1u << t.node;
    ctx->success_count++;
}

uint32_t key_lost_node(ServerCtx *server) {
    pthread_mutex_lock(&server->mutex);
    const uint32_t t = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    return t;
}

bool key_nothing_awaited(OpContext *ctx) {
    if (ctx->reply_count < ctx->expected_count) return false;
    LOG_INF("Last server for HA context %p closed.Sending response to app",
            static_cast<void *>(ctx));
    return true;
}

void key_end_early(OpContext *ctx, int cause, const KeyEarlyEnd &e) {
    set_ha_error_status(ctx, cause);
    uint32_t *state = key_op_state(ctx);
    // A timeout and a lost server leave different marks on the entries that were still awaited.
    const auto cut =
        static_cast<int32_t>(cause == HA_CAUSE_TIMEOUT ? HA_ST_TIMED_OUT : HA_ST_FAILED);
    if (*state == KEY_ST_CLEANUP) {
        for (uint32_t k = 0; k < e.keys; ++k)
            for (uint32_t n = 0; n < HA_NODES; ++n) {
                // Both banks are cut before fold_cleanup runs, as it would otherwise carry pending
                // marks into the per-node statuses of the answer.
                if (key_pending(ctx->key_status[k][n])) ctx->key_status[k][n].status = cut;
                if (key_pending(ctx->cleanup_status[k][n])) ctx->cleanup_status[k][n].status = cut;
            }
        ctx->critical = 1;
        ctx->reply_hdr.status = ctx->final_status = HA_ST_MIN_NODES_CLEANUP;
        e.fold_cleanup(ctx);
        key_send_ts_notices(ctx);
        *state = KEY_ST_DONE;
        send_status_to_app(ctx);
        return;
    }
    // With no holder there is nothing to remove, and with enough holders the key stands. For a
    // minimum of 3, one or two holders enter this branch; zero or three go straight to the end.
    if (e.holders > 0 && e.holders < conf.create_object_minimum_nodes) {
        if (cause == HA_CAUSE_SERVER_LOST) {
            // A started clean-up keeps the operation alive in its own state, so no answer may be
            // sent yet.
            if (e.min_nodes(ctx)) return;
            *state = KEY_ST_DONE;
            send_status_to_app(ctx);
            return;
        }
        create_std_response_for_ha_ctx(ctx, HA_ST_MIN_NODES_CLEANUP);
        // The time is used up, so no tombstones are requested here. The holders are entered as
        // timed out first, and the fold then brings that into node_status.
        set_ts_err_timeout_min_srv_cleanup_fail(ctx);
        ctx->critical = 1;
        e.fold_cleanup(ctx);
    }
    *state = KEY_ST_DONE;
    send_key_status_to_clust_and_app(ctx);
}
