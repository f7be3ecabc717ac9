// The daemon's notices to servers about keys: key push (a key was created,
// changed or removed on given nodes), tombstone and op done. They go plain
// on each server's management connection and are never answered; a failed
// notice is only logged. ctx_lock held (send_ts_key_push_to_cluster needs
// none).
#include <event2/buffer.h>

#include <cstring>

#include "daemon_globals.h"
#include "ha_send.h"
#include "key_replicate.h"
#include "log.h"
#include "server_ctx.h"

namespace {

evbuffer *(*g_alloc)(void) = evbuffer_new;

DaemonMsgHeader notice_header(uint16_t opcode, uint8_t kind, uint32_t body_len) {
    DaemonMsgHeader h{};
    h.in_len = static_cast<uint16_t>(body_len);
    h.opcode = opcode;
    h.msg_type = kind;
    return h;
}

// Writes the notice to every usable server (whose node is in `mask`). A
// buffer that cannot be had ends the walk: memory is short, and the later
// servers are told nothing either.
void notice_to_cluster(const DaemonMsgHeader &h, const uint8_t *body, uint32_t body_len,
                       uint32_t mask) {
    key_walk_servers([&](const KeySrvView &v) {
        if (!v.usable || !v.mgmt || v.node >= HA_NODES || (mask & (1u << v.node)) == 0) return true;
        evbuffer *buf = g_alloc();
        if (!buf) {
            LOG_ERR_AS("send_key_push_to_cluster", "Failed to allocate evbuffer for server [%d]",
                       static_cast<int>(v.node));
            return false;
        }
        if (evbuffer_add(buf, &h, sizeof h) != 0 || evbuffer_add(buf, body, body_len) != 0)
            LOG_ERR_AS("send_key_push_to_cluster", "evbuffer_add failed ");
        else if (ha_wire().send_plain(v.mgmt, buf) != 1)
            LOG_ERR_AS("send_key_push_to_cluster", "Failed to send to connection ");
        evbuffer_free(buf);
        return true;
    });
}

}  // namespace

void key_notice_set_alloc(evbuffer *(*alloc)(void)) {
    g_alloc = alloc ? alloc : evbuffer_new;
}

uint32_t build_key_push_body(uint16_t opcode, const uint64_t handles[HA_MAX_KEYS],
                             const uint32_t masks[HA_MAX_KEYS], uint8_t state,
                             uint8_t out[KEY_SPLIT_NOTICE_BODY]) {
    std::memset(out, 0, KEY_SPLIT_NOTICE_BODY);
    if (opcode == 24) {
        std::memcpy(out, handles, sizeof(uint64_t) * HA_MAX_KEYS);
        std::memcpy(out + 400, &masks[0], sizeof masks[0]);
        out[404] = state;
        return KEY_SPLIT_NOTICE_BODY;
    }
    std::memcpy(out, &handles[0], 8);
    std::memcpy(out + 8, &handles[1], 8);
    std::memcpy(out + 16, &masks[0], 4);
    std::memcpy(out + 20, &masks[1], 4);
    out[144] = state;
    out[145] = 1;
    return KEY_NOTICE_BODY;
}

void send_key_push_to_cluster(OpContext *ctx) {
    uint64_t handles[HA_MAX_KEYS];
    uint32_t masks[HA_MAX_KEYS];
    get_key_handle_from_priv(ctx, handles, masks);
    const bool v = ctx->msg_type == 'V';
    const uint8_t state = v ? key_opcode_to_state(ctx->opcode) : 0;
    uint8_t body[KEY_SPLIT_NOTICE_BODY];
    const uint32_t len = build_key_push_body(ctx->opcode, handles, masks, state, body);
    const DaemonMsgHeader h =
        notice_header(ctx->opcode, key_push_kind(ctx->msg_type, ctx->opcode), len);
    notice_to_cluster(h, body, len, ~0u);
}

void send_ts_key_push_to_cluster(uint64_t handle, uint32_t node_mask) {
    const uint64_t handles[HA_MAX_KEYS] = {handle};
    const uint32_t masks[HA_MAX_KEYS] = {node_mask};
    uint8_t body[KEY_SPLIT_NOTICE_BODY];
    const uint32_t len = build_key_push_body(45, handles, masks, KEY_STATE_REMOVED, body);
    notice_to_cluster(notice_header(45, key_push_kind('V', 45), len), body, len, node_mask);
}

int send_key_status_to_clust_and_app(OpContext *ctx) {
    if (is_key_create_opcode(ctx->msg_type, ctx->opcode) ||
        (ctx->msg_type == 'V' && (ctx->opcode == 21 || ctx->opcode == 45)))
        send_key_push_to_cluster(ctx);
    return send_status_to_app(ctx);
}

void update_key_op_done_toserver(DaemonMsgHeader *hdr, Connection *mgmt_conn) {
    hdr->msg_type = KEY_OP_DONE_TYPE;
    hdr->in_len = 0;
    hdr->e2e_msg = 0;
    if (mgmt_conn) ha_send_plain(mgmt_conn, hdr, nullptr, 0);
}

void key_op_done_to_server(OpContext *ctx, ServerCtx *server) {
    Connection *mgmt = nullptr;
    if (server) {
        pthread_mutex_lock(&server->mutex);
        mgmt = server->mgmt_conn;
        pthread_mutex_unlock(&server->mutex);
    }
    // The notice is made from a copy: the operation's reply header still
    // answers the application, with its own class and length.
    DaemonMsgHeader notice = ctx->reply_hdr;
    update_key_op_done_toserver(&notice, mgmt);
}
