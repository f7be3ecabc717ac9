// The cluster-wide key split (opcode 24). State 0 sends the application's
// request on to the server the intake chose; state 1 takes its new handles
// (session keys: registered and answered; token keys: the same split, with
// those handles as targets, to every other usable server); state 4 collects
// their answers; the minimum-node step may start state 5, the clean-up, in
// which each holder gets ten tombstones at once and then one more per
// answer. Runs under the operation's ctx_lock; server walks hold
// clust_srv_lock and read each server's state under its mutex.
#include "split_key.h"

#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "daemon_conf.h"
#include "key_replicate.h"
#include "log.h"
#include "prepared_send.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "zym2_derive.h"

namespace {

constexpr const char *kOpName = "Split Key";
// Status for requests turned down before a server is involved: a malformed message, or an own
// session key that is to be split into token keys.
constexpr uint32_t kBadRequest = 129;
constexpr uint32_t kSplitNoMemory = 0x4000004a;

// Plain cast with no check: it relies on ctx->priv being the block made by create_split_key_priv,
// and the callers use the result without a null test.
SplitKeyPriv *split_key_priv(OpContext *ctx) {
    return static_cast<SplitKeyPriv *>(ctx->priv);
}

ClusterStatusEntry entry(uint32_t node, uint32_t status) {
    return ClusterStatusEntry{static_cast<int32_t>(node), static_cast<int32_t>(status)};
}

// The zeroed block is itself the valid start: state 0, no template, no pending answers and null
// masked pointers, so destroy_split_key_priv can run at whatever point the operation ends.
void *create_split_key_priv(void) {
    void *p = std::calloc(1, sizeof(SplitKeyPriv));
    if (!p) LOG_ERR("Failed to allocate split key priv data");
    return p;
}

void destroy_split_key_priv(void *v) {
    auto *p = static_cast<SplitKeyPriv *>(v);
    if (!p) return;
    std::free(p->tmpl);
    // Walks the whole array and not just key_count entries; unused slots are still null from
    // calloc, and freeing null does nothing.
    for (KeyCopy &k : p->keys) std::free(k.masked);
    std::free(p);
}

// The server an answer came on, with its node id and log name.
ServerCtx *answering(const HaEvent *ev, KeySrvName *name) {
    ServerCtx *s = ev ? key_server_of(ev->server_conn) : nullptr;
    key_srv_name(s, name);
    // The node id later indexes arrays of HA_NODES entries and is used as a shift count, so an id
    // out of range is turned into null here and the callers stop on that.
    return name->node < HA_NODES ? s : nullptr;
}

// Every key's entry of one node in a bank.
void set_keys(ClusterStatusEntry bank[HA_MAX_KEYS][HA_NODES], uint32_t nkeys, uint32_t node,
              uint32_t status) {
    // The caller picks the number of rows: HA_MAX_KEYS while the number of new keys is still
    // unknown, key_count once the first server has named them.
    for (uint32_t k = 0; k < nkeys; ++k) bank[k][node] = entry(node, status);
}

// The minimum-node step; true when a clean-up started.
bool min_nodes_step(OpContext *ctx) {
    // After true the operation has to stay open, since the tombstone answers will end it; after
    // false the caller must bring it to its end itself.
    return handle_key_push_n_min_srv(ctx);
}

// Ends the operation on an error without sending the answer itself: the -1 tells the caller. With
// the state at KEY_ST_DONE, later answers, the time limit and a lost server all return early.
int fail_step(OpContext *ctx) {
    min_nodes_step(ctx);
    split_key_priv(ctx)->state = KEY_ST_DONE;
    return -1;
}

void finish(OpContext *ctx) {
    // The state changes before the answer is sent, so whatever reaches this operation afterwards
    // finds it closed and cannot answer a second time.
    split_key_priv(ctx)->state = KEY_ST_DONE;
    send_status_to_app(ctx);
}

// Checks the application's request and keeps what a replay on other servers needs: source handle,
// attribute count and a private copy of the template. A null event or message gives len 0 and
// fails the first check. Returns -2 once the first server's answer is awaited, -1 on refusal.
int split_key_request_handler(OpContext *ctx, HaEvent *ev) {
    const char *fn = "split_key_request_handler";
    SplitKeyPriv *p = split_key_priv(ctx);
    const uint8_t *m = ev ? ev->msg : nullptr;
    const uint32_t len = m ? ev->msg_size : 0;
    // The length field counts its own 12-byte header: below that the stored
    // length would wrap.
    const uint32_t field = len >= SPLIT_TMPL_AT ? get_be32(m + SPLIT_TMPL_HEADER_AT + 8) : 0;
    // The sum is done in 64 bits because field comes from the message: 0xffffffff plus the header
    // offset would wrap to a small number in 32 bits and pass. The short-length test stands first
    // so that the word at SPLIT_TARGETS_AT is not read from a message that is too short.
    if (len < SPLIT_TMPL_AT || field < 12 || uint64_t{SPLIT_TMPL_HEADER_AT} + field > len ||
        get_be32(m + SPLIT_TARGETS_AT) != 0) {
        LOG_ERR_AS(fn, "Invalid input");
        ctx->reply_hdr.status = kBadRequest;
        return fail_step(ctx);
    }
    // The subtraction cannot wrap, as field is at least 12 here: a field of 100 leaves 88 template
    // bytes, a field of 12 leaves none.
    p->tmpl_len = field - 12;
    p->attr_count = get_be32(m + SPLIT_TMPL_HEADER_AT + 4);
    p->src_handle = get_be64(m + SPLIT_SRC_AT);
    // A source that is the application's own session key may only be split into session keys, so a
    // set low bit in serveridx is refused. Otherwise session_split is noted, which later keeps the
    // split on the first server.
    if (is_app_session_key(p->src_handle, ctx->app_sess_handle, nullptr, nullptr) == SESS_KEY_OWN) {
        if (ctx->reply_hdr.serveridx & 1) {
            LOG_ERR_AS(fn, "Splitting session key to token keys not supported");
            ctx->reply_hdr.status = kBadRequest;
            return fail_step(ctx);
        }
        p->session_split = 1;
    }
    // A template of length zero gives null too, so it is refused on the same path and with the
    // same status as a failed allocation.
    p->tmpl = p->tmpl_len ? static_cast<uint8_t *>(std::malloc(p->tmpl_len)) : nullptr;
    if (!p->tmpl) {
        LOG_ERR_AS(fn, "Invalid input");
        ctx->reply_hdr.status = kSplitNoMemory;
        return fail_step(ctx);
    }
    std::memcpy(p->tmpl, m + SPLIT_TMPL_AT, p->tmpl_len);
    // One answer is awaited for now; the other servers are added to this count only after the
    // first one has named its keys.
    ctx->expected_count = 1;
    KeySrvName name;
    // The chosen server is marked pending before its answer can come. Should it be lost now,
    // split_key_server_close adds its pending 1 to a reply_count of 0, which reaches the expected
    // 1 and ends the operation instead of leaving it to the time limit.
    if (ServerCtx *s = answering(ev, &name)) {
        const uint32_t n = name.node;
        ctx->node_status[n] = entry(n, HA_ST_PENDING);
        ctx->node_server[n] = s;
        set_keys(ctx->key_status, HA_MAX_KEYS, n, HA_ST_PENDING);
        p->pending[n] = 1;
    }
    p->state = KEY_ST_CREATE;
    return -2;
}

// The same split on one more server, naming the first server's handles.
uint32_t split_key_on_server(OpContext *ctx, ServerCtx *server, const uint64_t *handles) {
    const char *fn = "split_key_on_server";
    SplitKeyPriv *p = split_key_priv(ctx);
    HaServerLink link{};
    if (ha_server_link(server, &link) != 0) {
        LOG_ERR_AS(fn, "Failed to get worker connid");
        return KEY_ERR_NO_LINK;
    }
    // The library call does not send here: it hands the built message back through target.ptr, and
    // ha_send_prepared passes it on over the link.
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    KeyGenArgs a{};
    a.session = link.e2e_handle;
    a.template_bytes = p->tmpl;
    a.template_len = p->tmpl_len;
    a.template_count = p->attr_count;
    a.split.split_key = p->src_handle;
    // Both counts are key_count, so there is one target handle for each new key, in the order the
    // first server returned them. names_the_keys later relies on that order.
    a.split.split_count = p->key_count;
    a.split.target_count = p->key_count;
    a.split.targets = handles;
    a.prepare_target = &target;
    const StatusCode rc = ZymSplitSecretKeyWithTemplate(&a);
    auto *msg = static_cast<uint8_t *>(target.ptr);
    // A failure is only logged at this point; rc and msg still go to ha_send_prepared, and its
    // return value is what the caller takes as sent (0) or as the node's error.
    if (rc != ZYM2_SUCCESS || !msg) LOG_ERR_AS(fn, "Failed to get split key buffer");
    return ha_send_prepared(ctx, link, rc, msg, 0, true);
}

// Sends the split to every usable server but the first; the number sent.
uint32_t split_key_on_cluster(OpContext *ctx, uint32_t first) {
    const char *fn = "split_key_on_cluster";
    SplitKeyPriv *p = split_key_priv(ctx);
    // Sized for HA_MAX_KEYS, so key_count must never exceed that; the first server's answer is
    // collected into an array of the same size.
    uint64_t handles[HA_MAX_KEYS];
    for (uint32_t i = 0; i < p->key_count; ++i) handles[i] = p->keys[i].handle;
    uint32_t sent = 0;
    key_walk_servers([&](const KeySrvView &v) {
        const uint32_t n = v.node;
        if (n == first || n >= HA_NODES) return true;
        // An unusable server gets its error recorded but is not counted as sent, so nobody waits
        // for an answer from it.
        if (!v.usable) {
            set_op_ctx_error(ctx->node_status, v.server);
            return true;
        }
        ctx->node_status[n] = entry(n, HA_ST_PENDING);
        ctx->node_server[n] = v.server;
        set_keys(ctx->key_status, p->key_count, n, HA_ST_PENDING);
        const uint32_t rc = split_key_on_server(ctx, v.server, handles);
        if (rc == 0) {
            LOG_DBG_AS(fn, "Split key on server %d, resp %d", static_cast<int>(n), 0);
            // Raised only after a successful send. A request that never left must not be pending,
            // or the loss of that server would add an answer to reply_count that expected_count
            // does not contain.
            p->pending[n]++;
            ++sent;
        } else {
            ctx->node_status[n].status = static_cast<int32_t>(rc);
            set_keys(ctx->key_status, p->key_count, n, rc);
            LOG_ERR_AS(fn, "Failed to split key on server %d, resp %d", static_cast<int>(n),
                       static_cast<int>(rc));
        }
        return true;
    });
    // Example: of three other servers one is unusable and one refuses the send, so the result is 1
    // and the caller expects 2 answers in all.
    return sent;
}

// The first server's answer decides how the operation goes on. An error ends it, session keys are
// registered and answered at once, and token keys get their handles recorded and are then made on
// the other servers, unless the source was a session key.
int split_key_reply_handler(OpContext *ctx, HaEvent *ev) {
    const char *fn = "split_key_reply_handler";
    SplitKeyPriv *p = split_key_priv(ctx);
    KeySrvName s;
    ServerCtx *server = answering(ev, &s);
    if (!server) {
        LOG_ERR_AS(fn, "Split key reply from an unknown server");
        return 0;
    }
    const uint32_t n = s.node;
    // The count is unsigned, so an answer with nothing pending must not take it below zero. This
    // comes before the error exits, so that the answer is taken off on those paths too.
    if (p->pending[n]) p->pending[n]--;
    if (update_op_common_data_no_lock(ctx, ev) != 0) {
        LOG_ERR_AS(fn,
                   "Updating common data in context failed for node:%u [%s, %u], partition "
                   "name:%s",
                   n, s.host, s.port, s.partition);
        ctx->node_status[n] = entry(n, 0x30000084);
        ctx->reply_hdr.status = HA_ST_FAILED;
        key_op_done_to_server(ctx, server);
        return fail_step(ctx);
    }
    const uint32_t status = ev->header.status;
    ctx->node_status[n] = entry(n, status);
    set_keys(ctx->key_status, HA_MAX_KEYS, n, status);
    ctx->reply_count++;
    if (status != 0) {
        ctx->reply_hdr.status = HA_ST_FAILED;
        LOG_ERR_AS(fn, "%s failed with error: 0x%X on node:%u [%s, %u], partition name:%s", kOpName,
                   status, n, s.host, s.port, s.partition);
        return fail_step(ctx);
    }
    if (!ctx->reply_body || !ctx->reply_len) {
        LOG_ERR_AS(fn, "%s failed, got NULL response for node:%u [%s, %u], partition name:%s",
                   kOpName, n, s.host, s.port, s.partition);
        ctx->node_status[n].status = static_cast<int32_t>(HA_ST_FAILED);
        ctx->reply_hdr.status = HA_ST_FAILED;
        key_op_done_to_server(ctx, server);
        return fail_step(ctx);
    }
    // From here on success_count stands for nodes that hold the keys; split_key_incomplete
    // compares it with the configured minimum.
    ctx->success_count++;
    uint64_t handles[HA_MAX_KEYS] = {};
    uint32_t count = 0;
    // A count of zero is treated as a failure as well, because the code below reads handles[0] to
    // tell session keys from token keys.
    if (get_key_handle(ctx, handles, &count) != 0 || count == 0) {
        LOG_ERR_AS(fn, "Failed to get key handle from reply buffer for %s", kOpName);
        ctx->reply_hdr.status = HA_ST_FAILED;
        key_op_done_to_server(ctx, server);
        return fail_step(ctx);
    }
    LOG_INF_AS(fn,
               "%s success for key %lu (split to %u keys) from node:%u [%s, %u], partition name:%s",
               kOpName, key_plain(p->src_handle), count, n, s.host, s.port, s.partition);
    // The first handle speaks for the whole split: its session bit sends all count keys down the
    // session path.
    if (handles[0] & KEY_SESSION_BIT) {
        LOG_INF_AS(fn,
                   "Split session keys of key %lu generated on node:%u [%s, %u], partition "
                   "name:%s",
                   key_plain(p->src_handle), n, s.host, s.port, s.partition);
        p->state = KEY_ST_DONE;
        key_op_done_to_server(ctx, server);
        ctx->reply_hdr.status = 0;
        // Session keys exist on this node alone, so the entries of the other nodes are blanked
        // with node id -1 before the status goes to the application.
        for (uint32_t other = 0; other < HA_NODES; ++other)
            if (other != n) ctx->node_status[other].node_id = -1;
        handle_sess_key_gen_response(ctx, handles, n, ctx->app_sess_handle, count);
        send_status_to_app(ctx);
        return 0;
    }
    del_key_from_global_tree(handles, count);
    ctx->reply_hdr.status = 0;
    p->key_count = count;
    // Every new key starts with a mask naming just the first node, for example 0x4 for node 2.
    // Bits of other nodes are added as their answers arrive.
    for (uint32_t i = 0; i < count; ++i) p->keys[i] = KeyCopy{handles[i], nullptr, 0, 1u << n};
    p->node_mask = 1u << n;
    if (!p->session_split && more_servers_to_send(ctx)) {
        // Set before the requests go out, so that the answers are routed to
        // split_key_sync_reply_handler and not back into this handler.
        p->state = KEY_ST_IMPORT;
        const uint32_t sent = split_key_on_cluster(ctx, n);
        if (sent != 0) {
            // The extra one is the first server's answer, already in reply_count: with 3 requests
            // sent, 4 are expected and 1 has been counted.
            ctx->expected_count = sent + 1;
            return 0;
        }
        // No request went out, so no further answer will drive the operation; its end has to be
        // settled here.
        if (!min_nodes_step(ctx)) finish(ctx);
        return 0;
    }
    // Reached with the first server as the only holder. If the minimum is not met and a clean-up
    // starts, the tombstone answers finish the operation and nothing may be sent to the
    // application yet.
    if (min_nodes_step(ctx)) return 0;
    if (p->session_split)
        LOG_INF_AS(fn, "Split of session key %lu completed", key_plain(p->src_handle));
    else
        LOG_INF_AS(fn, "No other Servers available to sync split keys of %lu",
                   key_plain(p->src_handle));
    finish(ctx);
    return 0;
}

// The answer of another server names the first server's keys, in order.
bool names_the_keys(const HaEvent *ev, const SplitKeyPriv *p) {
    // Works on the raw message: the number of handles is at byte 16 and the handles follow from
    // byte 24, 8 bytes each, big-endian. Three keys therefore need at least 48 bytes.
    if (!ev->msg || ev->msg_size < 24 || get_be32(ev->msg + 16) != p->key_count) return false;
    // The subtraction is safe after the size test above, and 8ull keeps the product in 64 bits.
    if (ev->msg_size - 24 < 8ull * p->key_count) return false;
    for (uint32_t i = 0; i < p->key_count; ++i) {
        // The session bit is no part of the name (the first answer's is cleared).
        const uint64_t got = get_be64(ev->msg + 24 + 8 * i) & ~uint64_t{KEY_SESSION_BIT};
        if (got != (p->keys[i].handle & ~uint64_t{KEY_SESSION_BIT})) return false;
    }
    return true;
}

// Node n holds every key of the split.
void hold_split_keys(OpContext *ctx, SplitKeyPriv *p, uint32_t n) {
    // Shared by answers in time and answers after a counted loss, so it leaves reply_count to the
    // caller. success_count goes up once per node, however many keys the split has.
    p->node_mask |= 1u << n;
    for (uint32_t i = 0; i < p->key_count; ++i) {
        p->keys[i].node_mask |= 1u << n;
        ctx->key_status[i][n] = entry(n, 0);
    }
    ctx->success_count++;
}

// Records one other server's result and, at the last expected answer, checks the minimum. A node
// counts as a holder only if it reports success and also names exactly the first server's handles.
int split_key_sync_reply_handler(OpContext *ctx, HaEvent *ev) {
    const char *fn = "split_key_sync_reply_handler";
    SplitKeyPriv *p = split_key_priv(ctx);
    KeySrvName s;
    if (!answering(ev, &s)) {
        LOG_ERR_AS(fn, "Split key reply from an unknown server");
        return 0;
    }
    const uint32_t n = s.node;
    const uint32_t status = ev->header.status;
    const unsigned long src = key_plain(p->src_handle);
    const bool named = names_the_keys(ev, p);
    if (!ha_node_awaited(ctx, n)) {
        // Row 0 can stand for the whole node, since this operation writes the rows of all its keys
        // together.
        if (!ha_entry_unanswered(ctx->key_status[0][n], n)) {
            LOG_ERR_AS(fn, "Repeated split answer from node %u for key %lu dropped", n, src);
            return 0;
        }
        // Its loss was counted: not again, but keys it made are held there.
        LOG_ERR_AS(fn, "Split answer 0x%x from node %u for key %lu after its loss was counted",
                   status, n, src);
        if (status == 0 && named)
            hold_split_keys(ctx, p, n);
        else  // it holds none of them: no copy of its is unknown
            set_keys(ctx->key_status, p->key_count, n, status ? status : HA_ST_FAILED);
        return 0;
    }
    if (p->pending[n]) p->pending[n]--;
    // The first split has succeeded, so a failure on one of the others is kept in that node's
    // entries and does not become the status in the reply header.
    ctx->reply_hdr.status = 0;
    ctx->reply_count++;
    ctx->node_status[n] = entry(n, status);
    set_keys(ctx->key_status, p->key_count, n, status);
    if (status == 0 && ev->msg && ev->msg_size && !named) {
        LOG_ERR_AS(fn,
                   "Split of key %lu on node: %u [%s, %u], partition name:%s did not make the "
                   "keys under handles %lu..%lu",
                   src, n, s.host, s.port, s.partition, key_plain(p->keys[0].handle),
                   key_plain(p->keys[p->key_count ? p->key_count - 1 : 0].handle));
        // The status 0 written above is replaced: a node that made keys under other handles does
        // not hold this split, so it is neither added to the masks nor counted as a success.
        ctx->node_status[n].status = static_cast<int32_t>(HA_ST_FAILED);
        set_keys(ctx->key_status, p->key_count, n, HA_ST_FAILED);
    } else if (status == 0 && ev->msg && ev->msg_size) {
        LOG_INF_AS(fn, "%s sync reply for key %lu from node: %u [%s, %u], partition name:%s",
                   kOpName, src, n, s.host, s.port, s.partition);
        hold_split_keys(ctx, p, n);
    } else if (status == 0) {
        LOG_ERR_AS(fn,
                   "Split Key got NULL response for key %lu from node: %u [%s, %u], partition "
                   "name:%s",
                   src, n, s.host, s.port, s.partition);
        ctx->node_status[n].status = static_cast<int32_t>(HA_ST_FAILED);
        set_keys(ctx->key_status, p->key_count, n, HA_ST_FAILED);
    } else {
        LOG_ERR_AS(fn,
                   "Split key failed for key %lu on node: %u [%s, %u], partition name:%s with "
                   "error 0x%x",
                   src, n, s.host, s.port, s.partition, status);
    }
    // Failures count as answers too, so this is reached whatever the mix of results. The minimum
    // is judged only now, when no server can still add a copy in time.
    if (ctx->reply_count == ctx->expected_count && !min_nodes_step(ctx)) finish(ctx);
    return 0;
}

// The clean-up is over: every copy gone (0x3000008a) or some left
// (0x3000008b); both are critical.
void split_finish_cleanup(OpContext *ctx) {
    SplitKeyPriv *p = split_key_priv(ctx);
    const bool unknown = min_srv_copies_unknown(ctx);
    // Failed, lost and unsent tombstones raise reply_count but not success_count, so equal counts
    // mean that each one removed its copy. With 12 answers and 11 removals a copy is left. Equal
    // counts are still not enough when some node's copies are unknown.
    if (ctx->reply_count == ctx->success_count && !unknown) {
        update_keypair_or_splitkey_op_error(ctx, ctx->key_status);
        create_std_response_for_ha_ctx(ctx, HA_ST_MIN_NODES);
    } else {
        update_keypair_or_splitkey_op_error(ctx, ctx->cleanup_status);
        create_std_response_for_ha_ctx(ctx, HA_ST_MIN_NODES_CLEANUP);
    }
    ctx->critical = 1;
    p->state = KEY_ST_DONE;
    // The push is made per key with that key's own mask, because one node may have removed some
    // keys of the split and not others.
    for (uint32_t k = 0; k < p->key_count; ++k)
        send_ts_key_push_to_cluster(p->keys[k].handle, p->keys[k].node_mask);
    send_status_to_app(ctx);
}

// Takes one tombstone answer, sends the same holder its next key and ends the clean-up when
// nothing is outstanding. The request id of the answer is the index of the key within the split,
// so it selects the row in cleanup_status.
int split_key_min_srv_ts_reply_handler(OpContext *ctx, HaEvent *ev) {
    const char *fn = "split_key_min_srv_ts_reply_handler";
    SplitKeyPriv *p = split_key_priv(ctx);
    KeySrvName s;
    ServerCtx *server = answering(ev, &s);
    if (!server) {
        LOG_ERR_AS(fn, "Tombstone reply from an unknown server");
        return 0;
    }
    const uint32_t n = s.node;
    const uint32_t status = ev->header.status;
    const uint32_t row = ev->header.req_id;
    if (!ha_node_awaited(ctx, n)) {
        // Its loss was counted: a removed copy is still recorded.
        if (row >= p->key_count || !ha_entry_unanswered(ctx->cleanup_status[row][n], n)) {
            LOG_ERR_AS(fn, "Repeated tombstone answer 0x%x from node %u dropped", status, n);
            return 0;
        }
        LOG_ERR_AS(fn, "Tombstone answer 0x%x from node %u after its loss was counted", status, n);
        // reply_count stays as it is, since the loss already added this answer. Raising
        // success_count alone lets a removal confirmed late make the two counts equal again.
        if (status == 0) {
            ctx->cleanup_status[row][n] = entry(n, 0);
            p->keys[row].node_mask |= 1u << n;
            p->node_mask |= 1u << n;
            ctx->success_count++;
        }
        return 0;
    }
    if (p->pending[n]) p->pending[n]--;
    ctx->reply_count++;
    ctx->node_status[n].status = static_cast<int32_t>(status);
    // This holder's next key, on it alone; a key that cannot be sent is
    // passed for the one after, so none waits for an answer never asked.
    // One not sent counts as answered but not removed, as in the first
    // batch: the copy stays, so the clean-up cannot end as complete.
    uint64_t handles[HA_MAX_KEYS];
    get_key_handle_from_priv(ctx, handles, nullptr);
    // Example with 12 keys: after the first ten, next_key is 10, so the next answer sends key 10
    // and the one after it key 11; later answers send nothing. That keeps the number outstanding
    // per holder from growing.
    while (p->next_key[n] < p->key_count) {
        const uint32_t k = p->next_key[n];
        // Moved on before the send, so a key that cannot be sent is not tried again and the loop
        // is sure to end.
        p->next_key[n] = static_cast<uint8_t>(k + 1);
        uint32_t failed = 0;
        const uint32_t sent = tombstone_req_to_cluster_per_key(ctx, handles, k, &failed, server);
        // An unsent key is added to both counts, so the gap between them still equals the answers
        // outstanding: 4 of 10 becomes 5 of 11, and a following send makes it 5 of 12.
        ctx->reply_count += failed;
        ctx->expected_count += sent + failed;
        if (sent) break;
    }
    // Tombstones still out on this node keep it pending, so its loss is
    // noticed now and not only at the time limit.
    if (p->pending[n]) ctx->node_status[n] = entry(n, HA_ST_PENDING);
    const uint32_t k = ev->header.req_id;
    // The index comes from the answer, so it is checked before it is used on handles, keys and
    // cleanup_status.
    if (k < HA_MAX_KEYS) {
        LOG_INF_AS(fn, "Key tombstone reply for key (%lu) from node %d", key_plain(handles[k]),
                   static_cast<int>(n));
        ctx->cleanup_status[k][n] = entry(n, status);
        if (status != 0) {
            key_op_done_to_server(ctx, server);
        } else {
            p->keys[k].node_mask |= 1u << n;
            p->node_mask |= 1u << n;
            ctx->success_count++;
        }
    } else {
        LOG_ERR_AS(fn, "Invalid key index[%lu] in tombstone reply", static_cast<unsigned long>(k));
        // The answer cannot be tied to a key, yet it has been counted. It is charged to the node's
        // first row still pending, and a status of 0 is stored as failed, because it is not known
        // which copy was removed.
        for (uint32_t i = 0; i < p->key_count; ++i) {
            ClusterStatusEntry &e = ctx->cleanup_status[i][n];
            if (e.node_id != static_cast<int32_t>(n) ||
                static_cast<uint32_t>(e.status) != HA_ST_PENDING)
                continue;
            e.status = static_cast<int32_t>(status ? status : HA_ST_FAILED);
            break;
        }
    }
    // Tested after the next key was sent, because that raised expected_count; tested earlier, the
    // last answer of a batch could end the clean-up with keys still to go.
    if (ctx->reply_count == ctx->expected_count) split_finish_cleanup(ctx);
    return 0;
}

// Common end for the time limit and for the loss of the last awaited server. What it does depends
// on whether a clean-up was running, and otherwise on how many nodes already hold the keys.
void split_key_incomplete(OpContext *ctx, int cause) {
    SplitKeyPriv *p = split_key_priv(ctx);
    if (p->state == KEY_ST_DONE) return;
    if (p->src_handle)
        LOG_ERR("%s is incomplete for key %lu", kOpName, key_plain(p->src_handle));
    else
        LOG_ERR("%s is incomplete", kOpName);
    set_ha_error_status(ctx, cause);
    if (p->state == KEY_ST_CLEANUP) {
        const uint32_t st = cause == HA_CAUSE_TIMEOUT ? HA_ST_TIMED_OUT : HA_ST_FAILED;
        for (uint32_t k = 0; k < HA_MAX_KEYS; ++k)
            for (uint32_t n = 0; n < HA_NODES; ++n) {
                // Both banks are swept so that no entry is still reported as pending once the
                // operation has ended; entries that already have a result are kept.
                for (ClusterStatusEntry *e : {&ctx->key_status[k][n], &ctx->cleanup_status[k][n]})
                    if (static_cast<uint32_t>(e->status) == HA_ST_PENDING)
                        e->status = static_cast<int32_t>(st);
            }
        create_std_response_for_ha_ctx(ctx, HA_ST_MIN_NODES_CLEANUP);
        ctx->critical = 1;
        update_keypair_or_splitkey_op_error(ctx, ctx->cleanup_status);
        for (uint32_t k = 0; k < p->key_count; ++k)
            send_ts_key_push_to_cluster(p->keys[k].handle, p->keys[k].node_mask);
        finish(ctx);
        return;
    }
    const int64_t holders = ctx->success_count;
    // Only a count between the two limits needs removal: with a minimum of 3, that is 1 or 2
    // holders. With none there is nothing to remove, and with 3 or more the split stands even
    // though some nodes are missing.
    if (holders > 0 && holders < conf.create_object_minimum_nodes) {
        // After a lost server the clean-up can still be started, and the operation then goes on.
        // At the time limit it is not tried: the answer reports the clean-up as failed and is
        // marked critical.
        if (cause == HA_CAUSE_SERVER_LOST) {
            if (min_nodes_step(ctx)) return;
            update_keypair_or_splitkey_op_error(ctx, ctx->cleanup_status);
            finish(ctx);
            return;
        }
        create_std_response_for_ha_ctx(ctx, HA_ST_MIN_NODES_CLEANUP);
        set_ts_err_timeout_min_srv_cleanup_fail(ctx);
        ctx->critical = 1;
        update_keypair_or_splitkey_op_error(ctx, ctx->cleanup_status);
    }
    p->state = KEY_ST_DONE;
    // No key push before the first server named any key.
    if (p->key_count)
        send_key_status_to_clust_and_app(ctx);
    else
        send_status_to_app(ctx);
}

int split_key_timeout(OpContext *ctx) {
    split_key_incomplete(ctx, HA_CAUSE_TIMEOUT);
    return 0;
}

// Turns a server's loss into the answers it still owed, so that the operation can end without
// waiting for the time limit.
void split_key_server_close(OpContext *ctx, ServerCtx *server) {
    SplitKeyPriv *p = split_key_priv(ctx);
    if (p->state == KEY_ST_DONE) return;
    KeySrvName s;
    key_srv_name(server, &s);
    const uint32_t n = s.node;
    if (n >= HA_NODES) return;
    ctx->node_status[n] = entry(n, HA_ST_SERVER_LOST);
    // The walk marks the node lost, lets go of the context and comes back
    // here: an answer taken in between is recorded (a copy made or removed,
    // or none made) and stays, else a node known to hold no key would count
    // as one whose copies are unknown.
    auto &rows = p->state == KEY_ST_CLEANUP ? ctx->cleanup_status : ctx->key_status;
    for (uint32_t k = 0; k < HA_MAX_KEYS; ++k)
        if (rows[k][n].node_id != static_cast<int32_t>(n) || ha_entry_unanswered(rows[k][n], n))
            rows[k][n] = entry(n, HA_ST_SERVER_LOST);
    // Adds all the node owed, which can be several tombstones during a clean-up: 7 pending count
    // as 7 answers. Clearing the count makes a second call for the same loss add nothing.
    ctx->reply_count += p->pending[n];
    p->pending[n] = 0;
    // Other servers still owe answers; the last of those, or a further loss, will end the
    // operation.
    if (ctx->reply_count < ctx->expected_count) return;
    LOG_INF("Last server for HA context %p closed.Sending response to app",
            static_cast<void *>(ctx));
    split_key_incomplete(ctx, HA_CAUSE_SERVER_LOST);
}

int split_key_sm_handler(OpContext *ctx, HaEvent *event) {
    SplitKeyPriv *p = split_key_priv(ctx);
    switch (p->state) {
        case KEY_ST_NEW:
            return split_key_request_handler(ctx, event);
        case KEY_ST_CREATE:
            return split_key_reply_handler(ctx, event);
        case KEY_ST_IMPORT:
            return split_key_sync_reply_handler(ctx, event);
        case KEY_ST_CLEANUP:
            return split_key_min_srv_ts_reply_handler(ctx, event);
        // Answers that arrive after the end are dropped here, before they can change counts or
        // entries that have already been reported.
        case KEY_ST_DONE:
            return 0;
        default:
            LOG_ERR_AS("split_key_sm_handler", "Invalid %s state %d", kOpName,
                       static_cast<int>(p->state));
            return fail_step(ctx);
    }
}

}  // namespace

// The handlers above have internal linkage and are reached from outside through this table alone.
// Designated initialisers must keep the order in which HaOpHandlers declares its members.
const HaOpHandlers kSplitKeyHandlers = {
    .create_priv = create_split_key_priv,
    .destroy_priv = destroy_split_key_priv,
    .timeout = split_key_timeout,
    .server_close = split_key_server_close,
    .sm_handler = split_key_sm_handler,
    .get_key_handles = key_op_get_key_handles,
};
