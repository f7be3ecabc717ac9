// Single-key creation and masked-object insertion as cluster-wide
// operations: state 0 lets the intake send the request to the server it
// chose, state 1 takes that server's answer (session key: registered and
// answered; token key: exported), state 2 the export, state 4 the imports,
// state 5 the minimum-node clean-up, state 6 ignores late events. Handlers
// run under ctx_lock; nothing here waits.
#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "key_gen_internal.h"
#include "log.h"
#include "sess_keys.h"

namespace {

// Creates one key, or inserts one masked object, on a first server and brings a token key to the
// other usable servers before the application gets its answer. Both operations share one private
// record and the same reply handlers, and differ in the check of the request. The handlers
// identify the answering server, update the status rows and counters and move the state on.
// Imports and clean-up end when reply_count reaches expected_count, so an awaited node must be
// counted once, whether it answers or is lost. The clean-up code also serves key pairs.
constexpr uint32_t kInvalidRequest = 129;

KeyGenPriv *key_gen_priv(OpContext *ctx) {
    return static_cast<KeyGenPriv *>(ctx->priv);
}

// The zeroed record starts with handle 0, which key_gen_incomplete reads as no key known yet.
void *create_key_gen_priv(void) {
    void *p = std::calloc(1, sizeof(KeyGenPriv));
    if (!p) LOG_ERR("Failed to allocate key generation priv data");
    return p;
}

void destroy_key_gen_priv(void *p) {
    auto *kp = static_cast<KeyGenPriv *>(p);
    if (!kp) return;
    key_copy_release(kp->key);
    std::free(kp);
}

// State 0: the request, on its way to the server the intake chose.
int key_gen_request(OpContext *ctx, HaEvent *event) {
    return key_gen_enter(ctx, event, 1, "key_gen_request_handler");
}

// The creating server's answer.
int key_gen_reply_handler(OpContext *ctx, HaEvent *event) {
    const char *fn = "key_gen_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    const uint32_t n = s.node;
    const char *op = key_op_name(ctx);
    if (key_creator_status(ctx, event, s, 1, fn) != 0) return -1;
    if (!key_has_body(event)) {
        LOG_ERR_AS(fn, "Key gen failed, got NULL response for node:%u [%s, %u], partition name:%s",
                   n, s.name.host, s.name.port, s.name.partition);
        return key_creator_failed(ctx, s, 1, HA_ST_FAILED);
    }
    ctx->success_count++;
    uint64_t handles[HA_MAX_KEYS] = {};
    uint32_t count = 0;
    if (get_key_handle(ctx, handles, &count) != 0 || handles[0] == 0) {
        LOG_ERR_AS(fn, "Failed to get key handle from reply buffer for %s", op);
        // The node's own status was 0: without this the folding would
        // answer success for a key nobody can name.
        return key_creator_failed(ctx, s, 1, HA_ST_FAILED);
    }
    const uint64_t handle = handles[0];
    LOG_INF_AS(fn, "%s success for key %lu from node:%u [%s, %u], partition name:%s", op,
               key_plain(handle), n, s.name.host, s.name.port, s.name.partition);
    KeyGenPriv *p = key_gen_priv(ctx);
    // A session key is not copied: it is registered for the application's session and answered
    // here, with the creating node as its one holder.
    if (handle & KEY_SESSION_BIT) {
        LOG_INF_AS(fn, "Session key %lu generated on node:%u [%s, %u], partition name:%s",
                   key_plain(handle), n, s.name.host, s.name.port, s.name.partition);
        key_keep_on_creator(ctx, s);
        handle_sess_key_gen_response(ctx, &handle, n, ctx->app_sess_handle, 1);
        send_status_to_app(ctx);
        return 0;
    }
    del_key_from_global_tree(&handle, 1);
    ctx->reply_hdr.status = 0;
    p->key.handle = handle;
    // One bit per node holding the key: creation on node 1 gives 2, and a later import on node 3
    // makes it 10.
    p->key.node_mask = 1u << n;
    // With nobody to copy to, the minimum-node check still comes first. A true result means it has
    // taken the operation over, so no answer may be sent to the application here.
    if (!more_servers_to_send(ctx)) {
        if (handle_key_push_n_min_srv(ctx)) return 0;
        LOG_INF_AS(fn, "No other Servers available to sync key %lu", key_plain(handle));
        p->state = KEY_ST_DONE;
        send_status_to_app(ctx);
        return 0;
    }
    p->key.masked_len = 0;
    if (!key_masked_buffer(p->key)) {
        LOG_ERR_AS(fn, "Error in allocating key data for key %lu", key_plain(handle));
        return -1;
    }
    return key_export_from(ctx, s, &p->key, 0, KEY_ST_EXPORT, fn);
}

// State 2: the creating server's export of the key.
int key_gen_kdata_reply_handler(OpContext *ctx, HaEvent *event) {
    const char *fn = "key_gen_kdata_reply_handler";
    KeyEventSrv s;
    if (!key_event_server(event, &s, fn)) return 0;
    KeyGenPriv *p = key_gen_priv(ctx);
    if (key_export_answer(ctx, event, s, &p->key, 0, fn) != 0) return -1;
    p->state = KEY_ST_IMPORT;
    const uint32_t sent = insert_key_on_cluster(ctx, &p->key, nullptr, 0);
    // The extra 1 stands for the creating server's answer, counted earlier: two imports sent give
    // 3, reached when both have been counted. Imports that could not be sent are already in the
    // status rows and are not waited for.
    ctx->expected_count = sent + 1;
    // With no import out, no answer will come to end the operation, so it has to be settled now.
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
    KeyGenPriv *p = key_gen_priv(ctx);
    const uint32_t t = s.node;
    // A node no longer awaited was dealt with before, for instance as lost; counting its answer
    // again would throw reply_count off, so it takes a separate path.
    if (!ha_node_awaited(ctx, t)) {
        key_late_import(ctx, event, s, &p->key, 0, fn);
        return 0;
    }
    ctx->reply_hdr.status = 0;
    ctx->reply_count++;
    // The answer's status is entered first and overwritten below if the body turns out empty,
    // since a bare status 0 would otherwise pass for a copy held.
    key_mark(ctx, t, 0, event->header.status);
    switch (key_import_answer(ctx, event, s, p->key.handle, key_has_body(event), fn)) {
        case KEY_IMPORT_TAKEN:
            p->key.node_mask |= 1u << t;
            ctx->success_count++;
            break;
        case KEY_IMPORT_EMPTY:
            key_mark(ctx, t, 0, HA_ST_FAILED);
            break;
        case KEY_IMPORT_REFUSED:
            break;
    }
    if (ctx->reply_count == ctx->expected_count && !handle_key_push_n_min_srv(ctx)) {
        p->state = KEY_ST_DONE;
        send_status_to_app(ctx);
    }
    return 0;
}

// State 0 of an application's masked-object insertion: the object must
// not name a handle of its own (the cluster gives it one).
int ins_mobj_request(OpContext *ctx, HaEvent *event) {
    if (!event || !event->msg || event->msg_size < 32) {
        LOG_ERR_AS("ins_mobj_sm_handler", "Invalid input");
        ctx->reply_hdr.status = kInvalidRequest;
        return -1;
    }
    // Bytes 24 to 31 hold the handle, which is why 32 bytes are the least accepted; a value other
    // than 0 is refused before the request goes any further.
    if (key_be64(event->msg + 24) != 0) {
        LOG_ERR_AS("ins_mobj_sm_handler", "Invalid input");
        ctx->reply_hdr.status = kInvalidRequest;
        return -1;
    }
    return key_gen_request(ctx, event);
}

// The single-key machine by state; masked-object insertion differs only in
// its request.
const KeyMachine kKeyGenMachine = {
    .request = key_gen_request,
    .create = key_gen_reply_handler,
    .export_first = key_gen_kdata_reply_handler,
    .export_second = nullptr,
    .import = key_gen_sync_reply_handler,
    .min_nodes = handle_key_push_n_min_srv,
};
const KeyMachine kInsMobjMachine = {
    .request = ins_mobj_request,
    .create = key_gen_reply_handler,
    .export_first = key_gen_kdata_reply_handler,
    .export_second = nullptr,
    .import = key_gen_sync_reply_handler,
    .min_nodes = handle_key_push_n_min_srv,
};

int key_gen_timeout(OpContext *ctx) {
    // The export was asked: the creating server holds the key.
    if (*key_op_state(ctx) == KEY_ST_EXPORT) key_export_holder_kept(ctx, 0);
    key_gen_incomplete(ctx, HA_CAUSE_TIMEOUT);
    return 0;
}

// Keeps the rows and counters right when a server goes away. An entry still pending becomes lost,
// and one already answered stays as it is. The loss counts as a reply, except during the export,
// and the operation is ended early once nothing is awaited.
void key_gen_server_close(OpContext *ctx, ServerCtx *server) {
    const uint32_t state = *key_op_state(ctx);
    if (state == KEY_ST_DONE) return;
    const uint32_t t = key_lost_node(server);
    if (t >= HA_NODES) return;
    // An answer that came in after the walk marked the node keeps what it
    // recorded (a holder, a removed copy); the node still counts once.
    if (state == KEY_ST_CLEANUP) {
        if (key_pending(ctx->cleanup_status[0][t]))
            ctx->cleanup_status[0][t].status = static_cast<int32_t>(HA_ST_SERVER_LOST);
        ctx->reply_count++;
    } else if (state == KEY_ST_EXPORT) {
        // The creating server was lost during the export: it holds the key.
        key_mark(ctx, t, 0, 0);
    } else {
        if (key_pending(ctx->key_status[0][t]))
            ctx->key_status[0][t].status = static_cast<int32_t>(HA_ST_SERVER_LOST);
        ctx->reply_count++;
    }
    if (key_nothing_awaited(ctx)) key_gen_incomplete(ctx, HA_CAUSE_SERVER_LOST);
}

// A single key uses just row 0 of the clean-up table, so copying that row makes node_status show
// the clean-up's outcome node by node.
void fold_first_cleanup_row(OpContext *ctx) {
    std::memcpy(ctx->node_status, ctx->cleanup_status[0], sizeof ctx->node_status);
}

// Key row k of a single-key or pair operation.
KeyCopy &key_of_row(OpContext *ctx, uint32_t k) {
    // The private record's type depends on the opcode, so this test must come before the cast; k
    // is ignored for a single key.
    if (ctx->opcode == 25) return static_cast<KeyPairGenPriv *>(ctx->priv)->keys[k];
    return key_gen_priv(ctx)->key;
}

// An import answered after the clean-up began: every import was counted
// before it began, so this is a node counted lost during the imports (its
// node may be awaited again for a tombstone of the pair's other key). A
// copy it took is removed like the others (its tombstone leaves now), and
// the report names it if that fails.
int cleanup_late_import(OpContext *ctx, HaEvent *event, const KeyEventSrv &s, const char *fn) {
    const bool pair = ctx->opcode == 25;
    const uint32_t k = pair ? static_cast<uint32_t>(event->header.req_id) : 0;
    if (event->header.opcode != 241 || k >= (pair ? 2u : 1u)) {
        LOG_ERR_AS(fn, "Answer of opcode %d from node %u during the clean-up ignored",
                   event->header.opcode, s.node);
        return 0;
    }
    KeyCopy &key = key_of_row(ctx, k);
    // Taking the same import twice would send a second tombstone and raise expected_count again.
    if (!ha_entry_unanswered(ctx->key_status[k][s.node], s.node)) {
        LOG_ERR_AS(fn, "Repeated import answer from node %u for key %lu dropped", s.node,
                   key_plain(key.handle));
        return 0;
    }
    LOG_ERR_AS(fn, "Import answer from node %u for key %lu after its loss was counted", s.node,
               key_plain(key.handle));
    const KeyImport got = key_import_answer(ctx, event, s, key.handle, key_has_body(event), fn);
    key_late_outcome(ctx, event, s.node, k, got);
    if (got != KEY_IMPORT_TAKEN) return 0;
    uint64_t handles[HA_MAX_KEYS];
    get_key_handle_from_priv(ctx, handles, nullptr);
    uint32_t failed = 0;
    const uint32_t sent = tombstone_req_to_cluster_per_key(ctx, handles, k, &failed, s.server);
    // A tombstone that could not be sent counts as asked and answered at once. From 1 reply of 2
    // expected, a sent one gives 1 of 3 and a failed one 2 of 3; either way the clean-up goes on
    // waiting for what is still out.
    ctx->reply_count += failed;
    ctx->expected_count += sent + failed;
    if (ctx->reply_count == ctx->expected_count) key_finish_cleanup(ctx);
    return 0;
}

}  // namespace

// The reply handlers call this first: true guarantees a known server and a node below HA_NODES,
// which they then use unchecked to index the status rows. When it is false, a line is logged for
// answers alone; other events are passed over silently.
bool key_event_server(HaEvent *event, KeyEventSrv *out, const char *fn) {
    out->server = event ? key_server_of(event->server_conn) : nullptr;
    key_srv_name(out->server, &out->name);
    out->node = out->name.node;
    if (out->server && out->node < HA_NODES) return true;
    if (event && event->from_reply) LOG_ERR_AS(fn, "Answer from an unknown server dropped");
    return false;
}

// Takes the exported key out of the answer into the key's own buffer. Status, body and length are
// checked in that order, and nothing is copied until all have passed.
int key_take_masked(HaEvent *event, KeyCopy *key, const KeyEventSrv &s, const char *fn) {
    const uint32_t status = event->header.status;
    const unsigned long h = key_plain(key->handle);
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
    // The length is big-endian at bytes 16 to 19: 00 00 01 2c means 300, so the body must have at
    // least 320 bytes. A body under 20 bytes gets length 0 here and is refused by the next test,
    // which also keeps the later subtraction of 20 from wrapping round.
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
    if (!key_masked_buffer(*key)) {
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

// Big-endian: each step shifts the value up one byte, so six zero bytes followed by 01 02 give
// 258. The caller must make sure that 8 bytes are there.
uint64_t key_be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Sends a notice per key with that key's node mask. A handle of 0 means the key never became
// known, so it is passed over.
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
    const bool unknown = min_srv_copies_unknown(ctx);
    // Equal counts mean the counted tombstones succeeded: 3 replies and 3 successes report
    // HA_ST_MIN_NODES with the key_status rows, while 3 and 2 report HA_ST_MIN_NODES_CLEANUP with
    // the clean-up rows. Copies whose fate is unknown force the second answer even when the counts
    // agree.
    if (ctx->reply_count == ctx->success_count && !unknown) {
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
    // An import answer can still turn up after the import state is over, so anything but a
    // tombstone answer is handled apart from the counting below.
    if (event->header.opcode != 45) return cleanup_late_import(ctx, event, s, fn);
    const uint32_t t = s.node;
    const uint32_t a = event->header.status;
    const bool pair = ctx->opcode == 25;
    const uint64_t k = event->header.req_id;
    if (!ha_node_awaited(ctx, t)) {
        // Its loss was counted: a removed copy is still recorded.
        if (k >= (pair ? 2u : 1u) || !ha_entry_unanswered(ctx->cleanup_status[k][t], t)) {
            LOG_ERR_AS(fn, "Repeated tombstone answer from node %u dropped", t);
            return 0;
        }
        LOG_ERR_AS(fn, "Tombstone answer from node %u after its loss was counted", t);
        if (a != 0) return 0;
        ctx->cleanup_status[k][t].status = 0;
        key_of_row(ctx, static_cast<uint32_t>(k)).node_mask |= 1u << t;
        // The loss already raised reply_count, so just success_count follows: at 2 replies and 1
        // success this brings the two level again.
        ctx->success_count++;
        return 0;
    }
    ctx->reply_count++;
    ctx->node_status[t].status = static_cast<int32_t>(a);
    if (pair) {
        auto *p = static_cast<KeyPairGenPriv *>(ctx->priv);
        // With two tombstones out on one node, the first answer takes pending from 2 to 1 and the
        // status written above goes back to pending; the second takes it to 0 and its status
        // stays.
        if (p->pending[t] > 0) p->pending[t]--;
        // The node's other tombstone is still out: it stays pending, so
        // losing it now ends the clean-up at once, not at the time limit.
        if (p->pending[t] > 0) ctx->node_status[t].status = static_cast<int32_t>(HA_ST_PENDING);
    }
    if (k >= (pair ? 2u : 1u)) {
        LOG_ERR_AS(fn, "Invalid key index[%lu] in tombstone reply", static_cast<unsigned long>(k));
        // The answer cannot be tied to a key, so the node's first pending entry takes it, with a
        // status of 0 turned into HA_ST_FAILED. success_count is not raised, so this reply does
        // not pass for a removed copy.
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
            key_of_row(ctx, static_cast<uint32_t>(k)).node_mask |= 1u << t;
            ctx->success_count++;
        }
    }
    if (ctx->reply_count == ctx->expected_count) key_finish_cleanup(ctx);
    return 0;
}

// Does nothing once the operation is done, so a time-out that follows a lost server cannot end it
// a second time.
void key_gen_incomplete(OpContext *ctx, int cause) {
    KeyGenPriv *p = key_gen_priv(ctx);
    if (p->state == KEY_ST_DONE) return;
    const char *op = key_op_name(ctx);
    if (p->key.handle)
        LOG_ERR("%s is incomplete for key %lu", op, key_plain(p->key.handle));
    else
        LOG_ERR("%s is incomplete", op);
    key_end_early(
        ctx, cause,
        KeyEarlyEnd{1, ctx->success_count, handle_key_push_n_min_srv, fold_first_cleanup_row});
}

int key_gen_sm_handler(OpContext *ctx, HaEvent *event) {
    return key_machine_step(kKeyGenMachine, ctx, event);
}

int ins_mobj_sm_handler(OpContext *ctx, HaEvent *event) {
    return key_machine_step(kInsMobjMachine, ctx, event);
}

const HaOpHandlers kKeyGenHandlers = {
    .create_priv = create_key_gen_priv,
    .destroy_priv = destroy_key_gen_priv,
    .timeout = key_gen_timeout,
    .server_close = key_gen_server_close,
    .sm_handler = key_gen_sm_handler,
    .get_key_handles = key_op_get_key_handles,
};

// Differs from the key generation table in sm_handler alone; the create and destroy functions fit
// both because both keep a KeyGenPriv.
const HaOpHandlers kInsMobjHandlers = {
    .create_priv = create_key_gen_priv,
    .destroy_priv = destroy_key_gen_priv,
    .timeout = key_gen_timeout,
    .server_close = key_gen_server_close,
    .sm_handler = ins_mobj_sm_handler,
    .get_key_handles = key_op_get_key_handles,
};
