// The minimum-node rule of the key-creating operations (too few holders:
// tombstone every copy and fail), the folding of per-key node statuses into
// the operation's per-node statuses, and the registration (or deletion) of
// new session keys. ctx_lock held.
#include <cstring>

#include "app_intake.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "key_replicate.h"
#include "log.h"
#include "rsrc_tables.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "zym2_status.h"

namespace {

// Decides whether enough servers hold a new key and, if not, has the copies removed.
// handle_key_push_n_min_srv announces the key, compares the holders with the configured minimum,
// sends tombstone requests and moves the operation to the clean-up state, where the answers are
// counted against expected_count. Results per key and node collect in key_status for creation and
// cleanup_status for removal, and are folded into one status per node for the application. Session
// keys take another path: handle_sess_key_gen_response registers them for their application or
// queues them for deletion.
constexpr uint32_t kCleanupBatch = 10; /* keys tombstoned at once */

// Statuses that say the node could not be reached or did not answer in time. When results are
// folded, a definite error from the node takes precedence over them.
bool transient(uint32_t st) {
    return st == HA_ST_TIMED_OUT || st == HA_ST_SERVER_DOWN || st == HA_ST_SERVER_LOST ||
           st == HA_ST_SERVER_NOT_READY;
}

const char *text_of(int32_t st) {
    return Zym2ResultAsString(static_cast<StatusCode>(st));
}

// Number of key slots of the operation: 2 for a pair, the split's count,
// else 1.
uint32_t key_slots(OpContext *ctx) {
    if (ctx->opcode == 25) return 2;
    if (ctx->opcode == 24 && ctx->priv) {
        const uint32_t n = static_cast<SplitKeyPriv *>(ctx->priv)->key_count;
        // Bounded because the result is used to index key rows, of which there are HA_MAX_KEYS.
        return n < HA_MAX_KEYS ? n : HA_MAX_KEYS;
    }
    return 1;
}

uint32_t holders_of(OpContext *ctx, const uint64_t handles[HA_MAX_KEYS]) {
    // With both keys present, success_count covers two keys per server, so it is halved and
    // rounded up: 5 gives 3 holders. If only one key of the pair has a handle, the count already
    // stands for servers.
    if (ctx->opcode == 25 && handles[0] && handles[1]) return (ctx->success_count + 1) / 2;
    return ctx->success_count;
}

// One line per node that took part, naming what it holds.
void log_shortfall(OpContext *ctx, const uint64_t handles[HA_MAX_KEYS], uint32_t nkeys) {
    const char *fn = "print_key_cmd_status";
    const char *op = optype_to_str(ctx->opcode, ctx->msg_type);
    const int min = conf.create_object_minimum_nodes;
    if (ctx->opcode == 24)
        LOG_ERR_AS(fn,
                   "[create_object_min_nodes]Required number of servers(%d) not available during "
                   "%s for %d keys",
                   min, op, static_cast<int>(nkeys));
    else if (ctx->opcode == 25)
        LOG_ERR_AS(fn,
                   "[create_object_min_nodes]Required number of servers(%d) not available during "
                   "%s for keys %lu, %lu",
                   min, op, key_plain(handles[0]), key_plain(handles[1]));
    else
        LOG_ERR_AS(fn,
                   "[create_object_min_nodes]Required number of servers(%d) not available during "
                   "%s for key %lu",
                   min, op, key_plain(handles[0]));
    for (uint32_t n = 0; n < HA_NODES; ++n) {
        // Nodes without an entry or a known server took no part and get no line.
        if (ctx->node_status[n].node_id == -1 || !ctx->node_server[n]) continue;
        KeySrvName s;
        key_srv_name(ctx->node_server[n], &s);
        const int32_t k0 = ctx->key_status[0][n].status;
        const int32_t k1 = ctx->key_status[1][n].status;
        if (ctx->opcode == 24) {
            // A split is judged by key row 0 alone, while a pair needs both rows at 0 to be logged
            // as created.
            if (k0 == 0)
                LOG_ERR_AS(fn,
                           "[create_object_min_nodes]%d keys created on node:%u [%s, %u], "
                           "partition name:%s",
                           static_cast<int>(nkeys), n, s.host, s.port, s.partition);
            else
                LOG_ERR_AS(fn,
                           "[create_object_min_nodes]%d keys failed to create on node:%u [%s, %u], "
                           "partition name:%s with error: %s",
                           static_cast<int>(nkeys), n, s.host, s.port, s.partition, text_of(k0));
        } else if (ctx->opcode == 25) {
            if (k0 == 0 && k1 == 0)
                LOG_INF_AS(fn,
                           "[create_object_min_nodes]Keys: %lu, %lu created on node:%u [%s, %u], "
                           "partition name:%s",
                           key_plain(handles[0]), key_plain(handles[1]), n, s.host, s.port,
                           s.partition);
            else
                LOG_INF_AS(fn,
                           "[create_object_min_nodes]Keys: %lu, %lu failed to create on node:%u "
                           "[%s, %u], partition name:%s with errors: [%s %s]",
                           key_plain(handles[0]), key_plain(handles[1]), n, s.host, s.port,
                           s.partition, text_of(k0), text_of(k1));
        } else if (k0 == 0) {
            LOG_INF_AS(fn,
                       "[create_object_min_nodes]Key: %lu created on node:%u [%s, %u], partition "
                       "name:%s",
                       key_plain(handles[0]), n, s.host, s.port, s.partition);
        } else {
            LOG_INF_AS(fn,
                       "[create_object_min_nodes]Key: %lu failed to create on node:%u [%s, %u], "
                       "partition name:%s with error: %s",
                       key_plain(handles[0]), n, s.host, s.port, s.partition, text_of(k0));
        }
    }
}

void clear_masks(OpContext *ctx) {
    if (ctx->opcode == 25) {
        auto *p = static_cast<KeyPairGenPriv *>(ctx->priv);
        p->keys[0].node_mask = p->keys[1].node_mask = 0;
    } else if (ctx->opcode == 24) {
        auto *p = static_cast<SplitKeyPriv *>(ctx->priv);
        p->node_mask = 0;
        for (KeyCopy &k : p->keys) k.node_mask = 0;
    } else {
        static_cast<KeyGenPriv *>(ctx->priv)->key.node_mask = 0;
    }
}

void zero_node_counters(OpContext *ctx) {
    if (ctx->opcode == 25) {
        // HA_NODES is used as a byte count here, which relies on one byte per node in these
        // arrays.
        std::memset(static_cast<KeyPairGenPriv *>(ctx->priv)->pending, 0, HA_NODES);
    } else if (ctx->opcode == 24) {
        auto *p = static_cast<SplitKeyPriv *>(ctx->priv);
        std::memset(p->pending, 0, HA_NODES);
        std::memset(p->next_key, 0, HA_NODES);
    }
}

}  // namespace

bool handle_key_push_n_min_srv(OpContext *ctx) {
    if (!ctx->priv) return false;
    uint64_t handles[HA_MAX_KEYS];
    const uint32_t nkeys = get_key_handle_from_priv(ctx, handles, nullptr);
    // Without a handle no key was created, so there is nothing to announce or remove. For a pair,
    // the second handle alone is enough to go on.
    if (!handles[0] && !(ctx->opcode == 25 && handles[1])) return false;
    const uint32_t holders = holders_of(ctx, handles);
    // The announcement goes out before the minimum is tested, so it is also sent for a key whose
    // copies are about to be removed.
    send_key_push_to_cluster(ctx);
    if (static_cast<int64_t>(holders) >= conf.create_object_minimum_nodes) return false;
    log_shortfall(ctx, handles, nkeys);
    zero_node_counters(ctx);
    uint32_t sent = 0, failed = 0;
    // Every present key of the first ten: a pair whose first key is a
    // session key (no copy) still has its second key's copies removed.
    for (uint32_t i = 0; i < nkeys && i < kCleanupBatch; ++i) {
        if (!handles[i]) continue;
        LOG_DBG_AS("min_srv_tombstone_key_on_cluster", "tombstoning key %lu",
                   key_plain(handles[i]));
        sent += tombstone_req_to_cluster_per_key(ctx, handles, i, &failed, nullptr);
    }
    // No request left, so no answer will ever drive the clean-up state. The failure answer is
    // built at once, and false tells the caller to finish the operation itself.
    if (sent == 0) {
        update_keypair_or_splitkey_op_error(ctx, ctx->cleanup_status);
        create_std_response_for_ha_ctx(ctx, HA_ST_MIN_NODES_CLEANUP);
        ctx->critical = 1;
        return false;
    }
    *key_op_state(ctx) = KEY_ST_CLEANUP;
    // The clean-up counts anew: holders recorded during creation must not be mistaken for nodes
    // that have answered a tombstone.
    clear_masks(ctx);
    ctx->success_count = 0;
    // Requests that could not be sent count as answered already. With 3 sent and 1 failed,
    // reply_count starts at 1 of 4, and three real answers complete it.
    ctx->reply_count = failed;
    ctx->expected_count = sent + failed;
    return true;
}

void update_keypair_or_splitkey_op_error(OpContext *ctx,
                                         ClusterStatusEntry bank[HA_MAX_KEYS][HA_NODES]) {
    // For opcodes other than 24, rows 0 and 1 are both read, so a single-key operation depends on
    // its unused row 1 having node_id -1 throughout.
    const uint32_t nkeys = ctx->opcode == 24 ? key_slots(ctx) : 2;
    for (uint32_t n = 0; n < HA_NODES; ++n) {
        bool seen = false;
        ClusterStatusEntry &out = ctx->node_status[n];
        for (uint32_t k = 0; k < nkeys; ++k) {
            const ClusterStatusEntry &e = bank[k][n];
            if (e.node_id == -1) continue;
            const auto st = static_cast<uint32_t>(e.status);
            seen = true;
            if (st == 0) continue;
            // A definite error ends the search for this node. If key 0 timed out and key 1 was
            // refused, the node reports the refusal.
            if (!transient(st)) {
                out.status = e.status;
                break;
            }
            // The first transient status is kept: a timeout on key 0 followed by a lost server on
            // key 1 stays a timeout.
            if (!transient(static_cast<uint32_t>(out.status))) out.status = e.status;
        }
        // A node with no entry in any row read is dropped from the answer, even if it had one in
        // node_status before.
        out.node_id = seen ? static_cast<int32_t>(n) : -1;
    }
}

bool min_srv_copies_unknown(OpContext *ctx) {
    const uint32_t nkeys = key_slots(ctx);
    bool unknown = false;
    for (uint32_t k = 0; k < nkeys; ++k)
        for (uint32_t n = 0; n < HA_NODES; ++n) {
            // A server lost during the import may or may not have stored the copy, so its entry
            // counts as unknown. The loops do not stop at the first hit, since each such entry
            // must also reach cleanup_status.
            const ClusterStatusEntry &e = ctx->key_status[k][n];
            if (e.node_id != static_cast<int32_t>(n) ||
                static_cast<uint32_t>(e.status) != HA_ST_SERVER_LOST)
                continue;
            unknown = true;
            ClusterStatusEntry &c = ctx->cleanup_status[k][n];
            // Only an empty clean-up entry is filled; a result already recorded for the node says
            // more than the loss does.
            if (c.node_id == -1) c = e;
        }
    return unknown;
}

void set_ts_err_timeout_min_srv_cleanup_fail(OpContext *ctx) {
    uint64_t handles[HA_MAX_KEYS];
    const uint32_t nkeys = get_key_handle_from_priv(ctx, handles, nullptr);
    for (uint32_t n = 0; n < HA_NODES; ++n) {
        if (ctx->node_status[n].node_id == -1) continue;
        for (uint32_t k = 0; k < nkeys; ++k) {
            if (!handles[k]) continue;
            // Status 0 in key_status means the node holds this copy. Nodes that failed to create
            // it have nothing left to remove and get no timeout entry.
            const ClusterStatusEntry &held = ctx->key_status[k][n];
            if (held.node_id != static_cast<int32_t>(n) || held.status != 0) continue;
            // An existing clean-up entry is left alone, so a known result is not replaced by the
            // timeout.
            if (ctx->cleanup_status[k][n].node_id != -1) continue;
            ctx->cleanup_status[k][n] =
                ClusterStatusEntry{static_cast<int32_t>(n), static_cast<int32_t>(HA_ST_TIMED_OUT)};
        }
    }
}

void handle_sess_key_gen_response(OpContext *ctx, const uint64_t handles[], uint32_t node,
                                  uint32_t app_sess_handle, uint32_t count) {
    const char *fn = "handle_sess_key_gen_response";
    // Keys are registered only if the application is still connected and its session validates; it
    // may have gone while the server was creating them. ctx->created goes into these checks along
    // with the session handle.
    if (is_app_connection_open(app_sess_handle, ctx->app_conn, &ctx->created) &&
        is_sess_privileged(app_sess_handle, app_index_of(app_sess_handle))) {
        const uint32_t rc = validate_app_session(app_sess_handle, &ctx->created);
        if (rc == 0) {
            // Handles without the session bit are skipped, so a mixed pair can be passed whole. A
            // failed registration is logged but does not change the answer's status.
            for (uint32_t i = 0; i < count; ++i)
                if ((handles[i] & KEY_SESSION_BIT) &&
                    new_sesskey(app_sess_handle, handles[i], node) != 0)
                    LOG_ERR_AS(fn, "Failed to add session key %lu for app 0x%x",
                               key_plain(handles[i]), app_sess_handle);
            return;
        }
        LOG_ERR_AS(fn, "App[0x%x]'s session validation is failed, ret: %d", app_sess_handle,
                   static_cast<int>(rc));
        // Only a failed validation changes the answer; when the connection check already fails,
        // the status stays as it was. Both cases go on to the deletion below.
        ctx->reply_hdr.status = rc;
    }
    const unsigned long app = app_sess_handle;
    if (count == 1)
        LOG_INF_AS(fn, "Deleting Session key %lu as app 0x%lx has exited/logged out",
                   key_plain(handles[0]), app);
    else if (count == 2)
        LOG_INF_AS(fn, "Deleting Session keys %lu,%lu as app 0x%lx has exited/logged out",
                   key_plain(handles[0]), key_plain(handles[1]), app);
    else
        LOG_INF_AS(fn, "Deleting %u Session keys as app 0x%lx has exited/logged out", count, app);
    // Unlike the registration above, this does not test the session bit, so every handle passed in
    // is queued for deletion on the node.
    if (add_keys_to_client_del_list(node, handles, count) != 0) {
        LOG_ERR_AS(fn, "Failed to delete Session key(s) for app 0x%lx cleanup", app);
        return;
    }
    // Reached only once the deletion is queued. Each key is entered on its own, so one failed
    // insert does not keep the others out of the global tree.
    for (uint32_t i = 0; i < count; ++i)
        if (insert_sess_key_to_global_tree(handles[i], app_sess_handle, node) != 0)
            LOG_ERR_AS(fn, "Failed to add key %lu to global list", key_plain(handles[i]));
}
