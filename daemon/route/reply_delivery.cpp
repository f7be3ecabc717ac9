// Delivery of decrypted server answers (see reply_delivery.h).
#include "reply_delivery.h"

#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "connection.h"
#include "crypto_ctx.h"
#include "daemon_conf.h"
#include "des3_mitigation.h"
#include "e2e_handle.h"
#include "ha_hooks.h"
#include "log.h"
#include "pending_reqs.h"
#include "rsrc_status.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "zym2_status.h"

namespace {

// 183 and 291 count as success next to 0, so answers with these statuses reach the application
// with their data. conn_dispatch.cpp tests the same three values and must stay in step.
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
    // The event only borrows payload, which process_e2e_decrypted_response releases later; freeing
    // it here would free it twice. A different pointer means the handler put its own buffer there,
    // and that one is freed here.
    if (ev.msg != payload) free(ev.msg);
    // Callers that can still answer an application treat 0 and -1 as finished, and answer it
    // themselves on other values.
    return rc;
}

void skipping(const DaemonMsgHeader *hdr, ServerCtx *s) {
    LOG_INF("Skipping reply to app:0x%lx for command:0x%x(0x%x) on response from Server:%u",
            static_cast<unsigned long>(hdr->inconn), hdr->opcode, hdr->msg_type, s->nodeid);
}

/* Ends a request with a status (the answer's data are not delivered). */
void end_with_status(Connection *conn, DaemonMsgHeader *hdr, ServerCtx *server, uint32_t status) {
    Connection *app = nullptr;
    // The entry goes first, whoever gets the answer, so the request also leaves the pending list
    // when a cluster-wide operation takes over below.
    int rc = deqPendingReq(server, hdr, 1, &app);
    // Stored in the header as well, because the state machine sees the status only through the
    // header copied into its event.
    hdr->status = status;
    if (hdr->op_ctx) {
        process_ha_response(conn, hdr, nullptr, 0);
    } else if (rc == 0 && !success_status(status)) {
        sendErrorToApp(app, hdr, status);
    } else if (rc != 0) {
        skipping(hdr, server);
    }
}

/* The resource tracker's part of an answer, by request kind; true when it
 * ended the request (a daemon-made free, or a context that could not be
 * recorded). The entry's handles are read by the cookie before it goes. */
bool bookkeeping(Connection *conn, DaemonMsgHeader *hdr, ServerCtx *server, uint8_t *payload,
                 uint32_t payload_len, bool internal) {
    PendingReqInfo info{};
    bool tracked = !internal && get_pending_req_info(server, hdr->cli_unique_value, &info);
    // Null for a daemon-made request and for a cookie without a pending entry.
    const PendingReqInfo *entry = tracked ? &info : nullptr;
    const uint8_t t = hdr->msg_type;
    if (t == 'V' && hdr->opcode == 17) {
        handle_sess_key_del_response(hdr, server, entry);
        // Returning internal ends a daemon-made delete here, while one asked for by an application
        // goes on to be delivered.
        return internal;
    }
    if (t == 'Y' && hdr->opcode == 1 && hdr->status == 0) {
        // The new context is recorded before the application learns of it. If that fails, the
        // returned code replaces the status, and the application gets an error instead of a
        // context the daemon does not track.
        uint32_t rc = handle_ctx_alloc_success_response(hdr, server, payload, payload_len);
        if (rc == 0) return false;
        end_with_status(conn, hdr, server, rc);
        return true;
    }
    if (t == 'Y' && hdr->opcode == 2) {
        handle_ctx_free_response(hdr, server, entry);
        return internal;
    }
    if (t == 'W' && hdr->status == RSRC_HSM_TOO_MANY_RECORDS && conf.enable_3des_key_reuse &&
        entry) {
        // The stored session handle goes into a copy, so the header of the answer stays as
        // received. Starting the mitigation does not end the request: the application still gets
        // this status.
        DaemonMsgHeader requester = *hdr;
        requester.app_sess_handle = entry->sess_handle;
        initiate_3des_key_usage_mitigation(&requester, server, entry->key_handle);
    }
    return false;
}

// Opcodes accepted in answers to the daemon's own 'V' requests. Any other is logged and dropped by
// daemon_made_answer, so a new internal request needs its case here.
bool is_daemon_made_opcode(uint16_t op) {
    switch (op) {
        case 13:
        case 14:
        case 16:
        case 18:
        case 21:
        case 24:
        case 45:
        case 46:
        case 129:
        case 130:
        case 191:
        case 205:
        case 218:
        case 219:
        case 220:
        case 222:
        case 240:
        case 241:
            return true;
        default:
            return false;
    }
}

void daemon_made_answer(Connection *conn, DaemonMsgHeader *hdr, ServerCtx *server, uint8_t *payload,
                        uint32_t payload_len) {
    const char *fn = "handle_client_request";
    if (hdr->msg_type == 'r') {
        process_ha_response(conn, hdr, payload, payload_len);
        return;
    }
    // Other message types need nothing more at this point, and a delete with opcode 17 was already
    // finished in bookkeeping.
    if (hdr->msg_type != 'V' || hdr->opcode == 17) return;
    if (!is_daemon_made_opcode(hdr->opcode)) {
        LOG_ERR_AS(fn, "invalid opcode 0x%x from conn:%p", hdr->opcode, static_cast<void *>(conn));
        return;
    }
    // Tested before the 3DES opcodes, so a cluster-wide operation gets its answer even when the
    // opcode is 240 or 241.
    if (hdr->op_ctx) {
        process_ha_response(conn, hdr, payload, payload_len);
        return;
    }
    // Accepted opcodes other than 240 and 241 leave this at 0 and end here without further work.
    int rc = 0;
    if (hdr->opcode == 240)
        rc = handle_3des_key_extract_response(hdr, server, payload, payload_len);
    else if (hdr->opcode == 241)
        rc = handle_3des_key_insert_response(hdr, server);
    if (rc != 0)
        LOG_ERR_AS(fn, "Failed to handle opcode 0x%x from conn:%p", hdr->opcode,
                   static_cast<void *>(conn));
}

/* Step 4: a busy answer retried when allowed; true when it ended here. */
bool busy_retry(Connection *conn, DaemonMsgHeader *hdr, ServerCtx *server, uint8_t *payload,
                uint32_t payload_len) {
    // The retry entry must be freed on each exit before retry_cmd and left alone after it. A null
    // entry returns false, and the caller then delivers the busy status.
    ServerPendingReq *retry = getRetryPendingReq(server, hdr);
    if (!retry) return false;
    const char *fn = "process_e2e_decrypted_response";
    Connection *app = nullptr;
    if (deqPendingReq(server, hdr, 0, &app) != 0) {
        skipping(hdr, server);
        free_retry_entry(retry);
        if (hdr->op_ctx) process_ha_response(conn, hdr, payload, payload_len);
        return true;
    }
    if (hdr->op_ctx && create_op_context_for_retry_cmd(hdr, retry) != 0) {
        free_retry_entry(retry);
        LOG_ERR("%s: Failed to create new context for retry cmd %d ", fn, hdr->opcode);
        // With the retry given up, the busy answer itself goes to the state machine. The
        // application gets the status only if the result is neither 0 nor -1, the same rule as in
        // deliver.
        int ha = process_ha_response(conn, hdr, payload, payload_len);
        if (ha != 0 && ha != -1) sendErrorToApp(app, hdr, hdr->status);
        return true;
    }
    LOG_INF("Retrying command:0x%x(0x%x) as Server:%u is busy", hdr->opcode, hdr->msg_type,
            server->nodeid);
    retry_cmd(retry);
    return true;
}

/* Everything but the payload's release. */
void deliver(Connection *conn, DaemonMsgHeader *hdr, uint8_t *payload, uint32_t payload_len) {
    // Without a server nothing is delivered, but the caller still releases the payload.
    auto *server = static_cast<ServerCtx *>(conn_getpriv(conn));
    if (!server) return;
    uint32_t status = hdr->status;
    if (status != ZYM2_HSM_BUSY && conf.success_rate_weight != 0)
        handle_server_result(server, 0, success_status(status) ? 1 : 0, 0,
                             is_crypto_cmd(hdr->msg_type) ? 0 : 1);
    bool internal = static_cast<int64_t>(hdr->inconn) == -1;
    if (bookkeeping(conn, hdr, server, payload, payload_len, internal)) return;
    // Ended by its status alone: the payload of such an answer is not passed to the application or
    // to a cluster-wide operation.
    if (status == ZYM2_ERR_E2E_DEC && !internal) {
        end_with_status(conn, hdr, server, status);
        return;
    }
    if (status == ZYM2_HSM_BUSY && !internal) {
        if (busy_retry(conn, hdr, server, payload, payload_len)) return;
    }
    Connection *app = nullptr;
    // Also run for daemon-made requests, so that an entry they may have is taken off; their rc is
    // not looked at.
    int rc = deqPendingReq(server, hdr, 1, &app);
    if (internal) {
        // Requests the daemon made itself: the cluster-wide ones go to their
        // framework, the 3DES refreshes to their handlers; nothing reaches
        // an application.
        LOG_DBG_AS("handle_client_request", "This e2e request was made by client");
        daemon_made_answer(conn, hdr, server, payload, payload_len);
        return;
    }
    if (rc != 0) {
        // No entry of this daemon names the application: an untracked or
        // unknown answer is never sent to a connection named by the server.
        skipping(hdr, server);
        if (hdr->op_ctx) process_ha_response(conn, hdr, payload, payload_len);
        return;
    }
    // Only status 0 fills the cache, not 183 or 291. A busy answer to the same opcodes is then
    // served from it and returns before the op_ctx test.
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
        // If the data cannot be sent, the application still gets an answer, with
        // ZYM2_ERR_NO_MEMORY, because its pending entry is gone and nothing else would reply.
        if (sendBuffer_with_header(app, hdr, payload, payload_len, server) != 0) {
            LOG_ERR("Failed to allocate evbuffer");
            sendErrorToApp(app, hdr, ZYM2_ERR_NO_MEMORY);
        }
    } else {
        sendErrorToApp(app, hdr, status);
    }
}

}  // namespace

// Takes over the payload. Each return inside deliver comes back here, so the payload is released
// once on every path, and code called from deliver must not free it. A null payload with length 0
// also arrives here, from a failed end-to-end record.
void process_e2e_decrypted_response(Connection *conn, DaemonMsgHeader *hdr, uint8_t *payload,
                                    uint32_t payload_len) {
    deliver(conn, hdr, payload, payload_len);
    e2e_free_plain(payload, payload_len);
}
