// The key operations' tables (notice kind and key state by opcode), the
// handles of a creating server's answer and of an operation's private
// record, and the server names their log lines carry. ctx_lock held.
#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "connection.h"
#include "daemon_globals.h"
#include "key_replicate.h"
#include "log.h"
#include "server_ctx.h"

namespace {

// Translates between opcodes, answer bodies and the private records of key operations.
// get_key_handle takes handles out of a creating server's answer, while get_key_handle_from_priv
// reads them back, with their node masks, from the record kept in ctx->priv. Which layout applies
// depends on the opcode in both: 25 carries two keys, 24 a counted list, the rest one key. The
// server helpers copy names and states out under the server's mutex, so callers can log or decide
// without holding it.
struct KindRow {
    uint16_t opcode;
    uint8_t kind;
    uint8_t state;
};

// Key-push notice kind and key state per 'V' opcode.
constexpr KindRow kKinds[] = {
    {15, 4, KEY_STATE_CHANGED},  {21, 4, KEY_STATE_CHANGED},  {23, 4, KEY_STATE_CHANGED},
    {27, 4, KEY_STATE_CHANGED},  {69, 4, KEY_STATE_CHANGED},  {130, 4, KEY_STATE_CHANGED},
    {155, 4, KEY_STATE_CHANGED}, {226, 4, KEY_STATE_CHANGED}, {231, 4, KEY_STATE_CHANGED},
    {241, 4, KEY_STATE_CHANGED}, {18, 9, KEY_STATE_CHANGED},  {24, 8, KEY_STATE_CHANGED},
    {25, 5, KEY_STATE_CHANGED},  {45, 7, KEY_STATE_REMOVED},
};

const KindRow *kind_row(uint16_t opcode) {
    for (const KindRow &r : kKinds)
        if (r.opcode == opcode) return &r;
    return nullptr;
}

bool single_handle_opcode(uint16_t opcode) {
    for (uint16_t o : {15, 23, 27, 69, 130, 155, 226, 231, 241})
        if (o == opcode) return true;
    return false;
}

// Reads the handle at `at` and clears the session bit in the body, so the
// application's answer never shows it.
uint64_t take_handle(uint8_t *body, uint32_t at) {
    const uint64_t h = get_be64(body + at);
    // In a big-endian handle, byte 5 holds bits 16 to 23, hence the shift by 16. The returned
    // value keeps the session bit, but a second read of the same body would no longer find it, so
    // handles must be taken once and kept.
    body[at + 5] &= static_cast<uint8_t>(~(KEY_SESSION_BIT >> 16));
    return h;
}

bool long_enough(const OpContext *ctx, uint32_t need) {
    if (ctx->reply_body && ctx->reply_len >= need) return true;
    LOG_ERR_AS("get_key_handle", "Key handle answer of %u bytes, %u needed", ctx->reply_len, need);
    return false;
}

}  // namespace

ServerCtx *ha_server_of(Connection *conn) {
    // The private pointer is read as a ServerCtx only on an outgoing connection other than the
    // daemon's own; otherwise the result is null.
    if (!conn || conn == ha_daemon_conn() || conn->conn_type != ConnType::Outgoing) return nullptr;
    // Under the connection's lock: the connection layer clears it there.
    return static_cast<ServerCtx *>(conn_getpriv(conn));
}

ServerCtx *key_server_of(Connection *conn) {
    return ha_server_of(conn);
}

void key_srv_name(ServerCtx *server, KeySrvName *out) {
    *out = KeySrvName{};
    if (!server) {
        out->node = NODE_ID_UNKNOWN;
        return;
    }
    pthread_mutex_lock(&server->mutex);
    out->node = server->nodeid;
    std::snprintf(out->host, sizeof out->host, "%s", server->hostname);
    // The copy takes the full size of the server's array, so the partition field of KeySrvName
    // must be at least that large.
    std::memcpy(out->partition, server->partition_name, sizeof server->partition_name);
    pthread_mutex_unlock(&server->mutex);
    out->port = get_port_number(server);
}

void key_walk_servers(bool (*visit)(const KeySrvView &v, void *arg), void *arg) {
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        KeySrvView v{server_of(it), 0, false, nullptr};
        // Lock order is clust_srv_lock, then the server's mutex. The fields are copied so that
        // visit runs without the mutex, though still under clust_srv_lock; it should therefore be
        // short. A false from visit ends the walk.
        pthread_mutex_lock(&v.server->mutex);
        v.node = v.server->nodeid;
        v.usable = v.server->state == SRV_LOGGED_IN;
        v.mgmt = v.server->mgmt_conn;
        pthread_mutex_unlock(&v.server->mutex);
        if (!visit(v, arg)) break;
    }
    pthread_mutex_unlock(&clust_srv_lock);
}

uint32_t *key_op_state(OpContext *ctx) {
    // Works for every machine because each private record must begin with its 32-bit state; a
    // field placed before it would be overwritten as the state.
    return static_cast<uint32_t *>(ctx->priv);
}

uint8_t key_push_kind(uint8_t msg_type, uint16_t opcode) {
    // 0 stands for no notice kind, both for another message type and for an opcode without a row.
    if (msg_type != 'V') return 0;
    const KindRow *r = kind_row(opcode);
    return r ? r->kind : 0;
}

uint8_t key_opcode_to_state(uint16_t opcode) {
    const KindRow *r = kind_row(opcode);
    if (r) return r->state;
    LOG_ERR("Invalid key opcode %d", opcode);
    return 0;
}

int get_key_handle(OpContext *ctx, uint64_t handles[HA_MAX_KEYS], uint32_t *count) {
    *count = 1;
    if (ctx->msg_type != 'V') {
        LOG_ERR("Invalid msg_type(%d) for getting key handle", ctx->msg_type);
        return -1;
    }
    uint8_t *body = ctx->reply_body;
    if (single_handle_opcode(ctx->opcode)) {
        if (!long_enough(ctx, 24)) return -1;
        handles[0] = take_handle(body, 16);
        return 0;
    }
    if (ctx->opcode == 25) {
        if (!long_enough(ctx, 32)) return -1;
        handles[0] = take_handle(body, 16);
        handles[1] = take_handle(body, 24);
        *count = 2;
        return 0;
    }
    if (ctx->opcode == 24) {
        if (!long_enough(ctx, 20)) return -1;
        uint32_t n = get_be32(body + 16);
        // The count comes from the answer and is clamped to the size of handles before it is used
        // as a length or an index.
        if (n > HA_MAX_KEYS) {
            LOG_ERR("Got invalid key count: %u for splitKey", n);
            n = HA_MAX_KEYS;
        }
        if (n == 0) {
            *count = 0;
            return 0;
        }
        // The length is checked again now that the count is known: three keys need 24 + 8 * 3 = 48
        // bytes.
        if (!long_enough(ctx, 24 + 8 * n)) return -1;
        for (uint32_t i = 0; i < n; ++i) handles[i] = take_handle(body, 24 + 8 * i);
        *count = n;
        return 0;
    }
    LOG_ERR("Invalid opcode(%d) for getting key handle", ctx->opcode);
    return -1;
}

uint32_t get_key_handle_from_priv(OpContext *ctx, uint64_t handles[HA_MAX_KEYS],
                                  uint32_t masks[HA_MAX_KEYS]) {
    // Both arrays must have HA_MAX_KEYS elements. Clearing them first lets callers test a handle
    // for zero even when 0 keys are returned.
    std::memset(handles, 0, sizeof(uint64_t) * HA_MAX_KEYS);
    if (masks) std::memset(masks, 0, sizeof(uint32_t) * HA_MAX_KEYS);
    if (!ctx->priv) return 0;
    if (ctx->opcode == 25) {
        auto *p = static_cast<KeyPairGenPriv *>(ctx->priv);
        for (int i = 0; i < 2; ++i) {
            handles[i] = p->keys[i].handle;
            if (masks) masks[i] = p->keys[i].node_mask;
        }
        LOG_DBG("Sending Key info (%lu, %lu) to cluster from node",
                static_cast<unsigned long>(handles[0]), static_cast<unsigned long>(handles[1]));
        // Two slots are reported even if one handle is still 0, so callers must skip zero handles
        // themselves.
        return 2;
    }
    if (ctx->opcode == 24) {
        auto *p = static_cast<SplitKeyPriv *>(ctx->priv);
        const uint32_t n = p->key_count < HA_MAX_KEYS ? p->key_count : HA_MAX_KEYS;
        for (uint32_t i = 0; i < n; ++i) handles[i] = p->keys[i].handle;
        // A split has one mask for all its keys, found in masks[0]; the other masks stay 0.
        if (masks) masks[0] = p->node_mask;
        return n;
    }
    auto *p = static_cast<KeyGenPriv *>(ctx->priv);
    handles[0] = p->key.handle;
    if (masks) masks[0] = p->key.node_mask;
    LOG_DBG("Sending Key info (%lu) to cluster from node", static_cast<unsigned long>(handles[0]));
    return 1;
}

void key_op_get_key_handles(const OpContext *ctx, uint64_t handles[HA_MAX_KEYS]) {
    // Only reads the record; the logging variant above takes no const.
    get_key_handle_from_priv(const_cast<OpContext *>(ctx), handles, nullptr);
}
