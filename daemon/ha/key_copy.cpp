// Copying a token key between servers and removing its copies again: the
// masked export from the creating server, the import on every other usable
// server, and the tombstones of the minimum-node clean-up. Requests leave
// through the one send helper (ha_send.h): this event thread's worker
// connection, else the server's management connection. ctx_lock held.
#include <cstdlib>

#include "daemon_conf.h"
#include "daemon_globals.h"
#include "ha_send.h"
#include "key_replicate.h"
#include "log.h"
#include "server_ctx.h"
#include "zym2_keys.h"
#include "zym2_status.h"

namespace {

// Builds the export, import and tombstone requests that spread a token key over the servers and
// take it back, and records per node what became of the sends. The public functions pick a server,
// get a link to it and hand a builder to one template, which completes the header, sends the
// message and frees it. Answers arrive later as events, so a return value speaks of the send
// alone. Nodes with an import or tombstone out are marked pending in the operation's status rows,
// and those rows in turn tell the tombstone walk which nodes hold a copy.
uint32_t node_of(ServerCtx *s) {
    if (!s) return NODE_ID_UNKNOWN;
    pthread_mutex_lock(&s->mutex);
    const uint32_t n = s->nodeid;
    pthread_mutex_unlock(&s->mutex);
    return n;
}

ClusterStatusEntry entry(uint32_t node, uint32_t status) {
    return ClusterStatusEntry{static_cast<int32_t>(node), static_cast<int32_t>(status)};
}

// Builds a request with `build` (mode 2: the message comes back), completes
// its header and sends it on `link`. 0, or the cause.
template <typename Build>
uint32_t send_built(OpContext *ctx, const HaServerLink &link, uint32_t req_id, bool token,
                    const char *fn, const char *build_fail, Build build) {
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    const uint32_t rc = build(link.e2e_handle, &target);
    auto *msg = static_cast<uint8_t *>(target.ptr);
    if (rc != 0 || !msg) {
        LOG_ERR_AS(fn, "%s", build_fail);
        std::free(msg);
        return rc != 0 ? rc : ZYM2_ERR_CRITICAL;
    }
    auto *h = reinterpret_cast<DaemonMsgHeader *>(msg);
    h->inconn = ~0ull;
    // The answer's handlers read req_id back as the key index, so an import or tombstone sent for
    // key 1 must carry 1 here.
    h->req_id = req_id;
    h->op_ctx = ha_op_cookie(ctx);
    if (token) h->serveridx |= 1;
    // The send may grow in_len (audit data): the block keeps its built size.
    const size_t size = sizeof *h + h->in_len;
    const uint32_t w = ha_send_on_link(link, h, msg + sizeof *h, h->in_len);
    // An import carries the masked key.
    ha_free_wiped(msg, size);
    return w;
}

// The link to `server`; false after the log lines (status 128).
bool link_to(ServerCtx *server, HaServerLink *link, const char *fn) {
    if (ha_server_link(server, link) == 0) return true;
    LOG_ERR_AS(fn, "Failed to get worker connid");
    return false;
}

// Status 0 alone is no proof of a copy: the stored node number must match too, since an entry with
// node_id -1 has nothing recorded for its node.
bool holds(const ClusterStatusEntry &e, uint32_t node) {
    return e.node_id == static_cast<int32_t>(node) && e.status == 0;
}

// Split clean-up bookkeeping: key k was tried on node n.
void split_tried(OpContext *ctx, uint32_t n, uint32_t k, bool sent) {
    auto *p = static_cast<SplitKeyPriv *>(ctx->priv);
    if (!p) return;
    // next_key is one past the highest key tried and is never lowered here: with 2 stored, trying
    // key 2 makes it 3, and trying key 0 afterwards leaves 3. Failed sends move it too, while
    // pending counts just the requests that left.
    if (p->next_key[n] < k + 1) p->next_key[n] = static_cast<uint8_t>(k + 1);
    if (sent) p->pending[n]++;
}

}  // namespace

// The walk goes on after a usable server is found, because an unusable one still has its error
// entered in the status rows; stopping early would leave later nodes out of them. The creating
// server is passed over and does not make the result true.
bool more_servers_to_send(OpContext *ctx) {
    const uint32_t creator = node_of(key_server_of(ctx->reply_conn));
    const bool key_rows = is_min_srv_check_opcode(ctx->msg_type, ctx->opcode);
    bool found = false;
    key_walk_servers([&](const KeySrvView &v) {
        if (v.node == creator) return true;
        if (v.usable) {
            found = true;
            return true;
        }
        set_op_ctx_error(ctx->node_status, v.server);
        if (key_rows) set_op_ctx_error(ctx->key_status[0], v.server);
        if (key_rows && ctx->opcode == 25) set_op_ctx_error(ctx->key_status[1], v.server);
        return true;
    });
    if (!found) LOG_DBG("Only one server");
    return found;
}

// Asks the creating server, found through reply_conn, for the masked key. Returns 0 once the
// request is out and leaves err alone, or 1 with the cause in err when the link, the build or the
// send failed.
int extract_kdata_from_server(OpContext *ctx, KeyCopy *key, uint32_t *err) {
    const char *fn = "extract_kdata_from_server";
    HaServerLink link{};
    if (!link_to(key_server_of(ctx->reply_conn), &link, fn)) {
        *err = KEY_ERR_NO_LINK;
        return 1;
    }
    const uint64_t handle = key->handle;
    const uint32_t rc = send_built(
        ctx, link, 0, false, fn, "Failed to get extract masked obj buffer ",
        [&](uint32_t session, SendTarget *t) {
            return Zym2ExtractMaskedObjectWithUserInfo2(session, handle, nullptr, nullptr, t);
        });
    if (rc == 0) return 0;
    *err = rc;
    return 1;
}

uint32_t insert_key_on_cluster(OpContext *ctx, KeyCopy *key, uint8_t pending[HA_NODES],
                               uint32_t k) {
    const char *fn = "insert_key_on_server";
    const uint32_t creator = node_of(key_server_of(ctx->reply_conn));
    uint32_t sent = 0;
    key_walk_servers([&](const KeySrvView &v) {
        const uint32_t n = v.node;
        if (n == creator || n >= HA_NODES) return true;
        if (!v.usable) {
            set_op_ctx_error(ctx->node_status, v.server);
            set_op_ctx_error(ctx->key_status[k], v.server);
            return true;
        }
        // Node number and pending status go in before the link is tried, so the failure path below
        // has merely to replace the status.
        ctx->node_status[n] = entry(n, HA_ST_PENDING);
        ctx->node_server[n] = v.server;
        ctx->key_status[k][n] = entry(n, HA_ST_PENDING);
        HaServerLink link{};
        uint32_t rc = KEY_ERR_NO_LINK;
        if (link_to(v.server, &link, fn)) {
            // A copy per server: the builder gets a pointer, and nothing written through it can
            // reach the shared key record.
            uint64_t handle = key->handle;
            rc = send_built(ctx, link, k, true, fn, "Failed to get extract masked obj buffere",
                            [&](uint32_t session, SendTarget *t) {
                                return Zym2InsertMaskedObjectWithUserInfo2(
                                    session, &handle, key->masked, key->masked_len, 1, t);
                            });
        }
        // Just the requests that left are counted. With three other servers, one unusable and one
        // without a link, the result is 1, and the caller must not wait for the other two.
        if (rc == 0) {
            LOG_DBG_AS(fn, "Inserted key on server %d, resp %d", static_cast<int>(n), 0);
            if (pending) pending[n]++;
            ++sent;
            return true;
        }
        ctx->node_status[n].status = static_cast<int32_t>(rc);
        ctx->key_status[k][n].status = static_cast<int32_t>(rc);
        LOG_ERR_AS(fn, "Failed to insert key on server %d, resp %d", static_cast<int>(n),
                   static_cast<int>(rc));
        return true;
    });
    return sent;
}

int tombstone_key_on_server(OpContext *ctx, ServerCtx *server, uint64_t handle, uint32_t k,
                            uint32_t *err) {
    const char *fn = "tombstone_key_on_server";
    HaServerLink link{};
    if (!link_to(server, &link, fn)) {
        *err = KEY_ERR_NO_LINK;
        return 1;
    }
    const uint32_t rc = send_built(
        ctx, link, k, false, fn, "Failed to get extract masked obj buffere",
        [&](uint32_t session, SendTarget *t) { return Zym2TombstoneKey(session, handle, 0u, t); });
    if (rc == 0) return 0;
    *err = rc;
    return 1;
}

// Sends key k's tombstone to the nodes whose key_status entry shows a copy. Failures are added to
// the value in failed, which is not reset, so a caller can sum them over several keys; the return
// value counts requests sent. With a server given in only, the walk ends there, whether or not it
// holds the key.
uint32_t tombstone_req_to_cluster_per_key(OpContext *ctx, const uint64_t handles[HA_MAX_KEYS],
                                          uint32_t k, uint32_t *failed, ServerCtx *only) {
    const char *fn = "tombstone_req_to_cluster_per_key";
    auto *pair = ctx->opcode == 25 ? static_cast<KeyPairGenPriv *>(ctx->priv) : nullptr;
    const bool split = ctx->opcode == 24;
    uint32_t sent = 0, fails = 0;
    key_walk_servers([&](const KeySrvView &v) {
        if (only && v.server != only) return true;
        const uint32_t n = v.node;
        if (n >= HA_NODES || !holds(ctx->key_status[k][n], n)) return !only;
        if (!v.usable) {
            ++fails;
            if (split) split_tried(ctx, n, k, false);
            set_op_ctx_error(ctx->cleanup_status[k], v.server);
            set_op_ctx_error(ctx->node_status, v.server);
            return !only;
        }
        // node_status turns pending again so that the node's answer is awaited, while key_status
        // is left as it is and stays the record of who took the key.
        ctx->node_status[n] = entry(n, HA_ST_PENDING);
        ctx->node_server[n] = v.server;
        ctx->cleanup_status[k][n] = entry(n, HA_ST_PENDING);
        uint32_t err = 0;
        if (tombstone_key_on_server(ctx, v.server, handles[k], k, &err) != 0) {
            LOG_DBG_AS(fn, "\n Failed to tombstone key on server %d, resp %d\n",
                       static_cast<int>(n), static_cast<int>(err));
            ++fails;
            if (split) split_tried(ctx, n, k, false);
            ctx->cleanup_status[k][n].status = static_cast<int32_t>(err);
            ctx->node_status[n].status = static_cast<int32_t>(err);
        } else {
            ++sent;
            if (pair) pair->pending[n]++;
            if (split) split_tried(ctx, n, k, true);
        }
        return !only;
    });
    // A holder no longer listed cannot be reached: its copy stays. Only a
    // walk over every server can tell; a walk for one server must not mark
    // holders whose turn comes later (they may have requests outstanding).
    if (!only) {
        for (uint32_t n = 0; n < HA_NODES; ++n) {
            if (!holds(ctx->key_status[k][n], n) || ctx->cleanup_status[k][n].node_id != -1)
                continue;
            ctx->cleanup_status[k][n] = entry(n, HA_ST_SERVER_DOWN);
            ctx->node_status[n] = entry(n, HA_ST_SERVER_DOWN);
        }
    }
    if (failed) *failed += fails;
    return sent;
}
