// Delivery of decrypted server answers (see reply_delivery.h).
#include "reply_delivery.h"

#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "connection.h"
#include "daemon_conf.h"
#include "e2e_handle.h"
#include "ha_hooks.h"
#include "log.h"
#include "pending_reqs.h"
#include "server_ctx.h"
#include "zym2_status.h"

namespace {

bool success_status(uint32_t st) {
    return st == 0 || st == 183 || st == 291;
}

/* Hands an answer to the cluster-wide operations; their result. */
int process_ha_response(Connection *conn, DaemonMsgHeader *hdr, uint8_t *payload, uint32_t len) {
    HaEvent ev{};
    ev.header = *hdr;
    ev.msg = payload;
    ev.msg_size = len;
    ev.server_conn = conn;
    ev.from_reply = 1;
    int rc = wexa_op_context_sm_handler(hdr, &ev, HA_MODE_REPLY);
    if (rc == -1) LOG_ERR("Failed to handle HA reply operation ");
    if (ev.msg != payload) free(ev.msg);
    return rc;
}

void skipping(const DaemonMsgHeader *hdr, ServerCtx *s) {
    LOG_INF("Skipping reply to app:0x%lx for command:0x%x(0x%x) on response from Server:%u",
            static_cast<unsigned long>(hdr->inconn), hdr->opcode, hdr->msg_type, s->nodeid);
}

/* Everything but the payload's release. */
void deliver(Connection *conn, DaemonMsgHeader *hdr, uint8_t *payload, uint32_t payload_len) {
    auto *server = static_cast<ServerCtx *>(conn_getpriv(conn));
    if (!server) return;
    uint32_t status = hdr->status;
    if (status != ZYM2_HSM_BUSY && conf.success_rate_weight != 0)
        handle_server_result(server, 0, success_status(status) ? 1 : 0, 0,
                             is_crypto_cmd(hdr->msg_type) ? 0 : 1);
    bool internal = static_cast<int64_t>(hdr->inconn) == -1;
    Connection *app = nullptr;
    int rc = deqPendingReq(server, hdr, 1, &app);
    if (internal) {
        // Requests the daemon made itself: the cluster-wide ones go to their
        // framework; the others need nothing more here.
        LOG_DBG_AS("handle_client_request", "This e2e request was made by client");
        if (hdr->op_ctx) process_ha_response(conn, hdr, payload, payload_len);
        return;
    }
    if (rc != 0) {
        // No entry of this daemon names the application: an untracked or
        // unknown answer is never sent to a connection named by the server.
        skipping(hdr, server);
        if (hdr->op_ctx) process_ha_response(conn, hdr, payload, payload_len);
        return;
    }
    if (hdr->msg_type == 'V' && (hdr->opcode == 148 || hdr->opcode == 162)) {
        if (status == 0) update_global_info_cache(hdr, payload, payload_len);
        if (status == ZYM2_HSM_BUSY) {
            send_cached_info_to_app(app, hdr);
            return;
        }
    }
    if (hdr->op_ctx) {
        int ha = process_ha_response(conn, hdr, payload, payload_len);
        if (ha == 0 || ha == -1) return;
    }
    if (success_status(status)) {
        if (sendBuffer_with_header(app, hdr, payload, payload_len, server) != 0) {
            LOG_ERR("Failed to allocate evbuffer");
            sendErrorToApp(app, hdr, ZYM2_ERR_NO_MEMORY);
        }
    } else {
        sendErrorToApp(app, hdr, status);
    }
}

}  // namespace

void process_e2e_decrypted_response(Connection *conn, DaemonMsgHeader *hdr, uint8_t *payload,
                                    uint32_t payload_len) {
    deliver(conn, hdr, payload, payload_len);
    e2e_free_plain(payload, payload_len);
}
