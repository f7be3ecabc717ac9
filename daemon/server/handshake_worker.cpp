// The worker connections' handshake stage machine: 0xF5 with the daemon
// token, the e2e handshake as a general session (restarted when the HSM is
// busy), then the worker's own partition information. Runs on the worker
// connection's event thread; its stage is worker_stage[event thread mod 32].
#include "connection.h"
#include "e2e_handle.h"
#include "handshake.h"
#include "log.h"
#include "server_ctx.h"
#include "zym2_status.h"

namespace {

const char *kWorkerSm = "client_server_e2e_worker_hs_sm";

// Ends the handshake for every caller and returns HS_FAILED so they can return it directly. A
// non-null closing must be a format taking the node id and then the connection id; callers that
// have logged their own error pass null.
int worker_failed(ServerCtx *s, Connection *c, const char *closing) {
    if (closing) LOG_ERR_AS(kWorkerSm, closing, s->nodeid, conn_id(c));
    s->worker_stage[c->worker_id % 32] = HS_DONE;
    close_conn_with_server(s, SRV_DOWN);
    return HS_FAILED;
}

/* The HSM was busy: a fresh e2e session and a new 'K'. */
int restart_e2e(ServerCtx *s, Connection *c, uint8_t *stage) {
    // Freeing and replacing the handle under one hold of e2e_lock keeps other holders of the lock
    // from seeing the freed session.
    pthread_mutex_lock(&c->e2e_lock);
    e2e_encryption_cleanup_resources(c->e2e);
    c->e2e = setup_e2e_encryption();
    bool made = c->e2e != nullptr;
    if (made) c->e2e->master = 0;
    pthread_mutex_unlock(&c->e2e_lock);
    *stage = HS_E2E_J;
    // The stage already reads HS_E2E_J here, but worker_failed overwrites it with HS_DONE, so a
    // failed restart is not resumed.
    if (!made) {
        LOG_ERR_AS(kWorkerSm, "Failed to setup e2e encryption on node %u connid %lx", s->nodeid,
                   conn_id(c));
        new_connection_error(c);
        return worker_failed(s, c, nullptr);
    }
    LOG_INF_AS(kWorkerSm, "Retrying the e2e encryption on node %u connid %lx", s->nodeid,
               conn_id(c));
    // With no header or body, HS_E2E_INIT starts the exchange from the beginning; the answer is
    // then taken at HS_E2E_J.
    if (!do_e2e_encryption_handshake(s, c, nullptr, nullptr, 0, HS_E2E_INIT)) {
        LOG_ERR_AS(kWorkerSm, "Failed to send e2e setup msg to server on node %u connid %lx",
                   s->nodeid, conn_id(c));
        return worker_failed(s, c, nullptr);
    }
    return HS_OK;
}

int handle_worker_init_response(ServerCtx *s, Connection *c, const DaemonMsgHeader *hdr,
                                uint8_t *stage) {
    const char *fn = "handle_worker_init_response";
    const char *closing = "Failed to get server details from server: %u, conn: 0x%lx.";
    *stage = HS_E2E_J;
    if (!hdr) {
        LOG_ERR_AS(fn, "Header is a NULL pointer.");
        return worker_failed(s, c, closing);
    }
    // A busy status can get this far when the connection had no e2e handle; such a message then
    // normally fails at the handle check below.
    if (hdr->msg_type != 0xF5) {
        LOG_ERR_AS(fn, "Invalid message:%u received", hdr->msg_type);
        return worker_failed(s, c, closing);
    }
    LOG_INF_AS(fn, "HANDSHAKE(DPATH) with server [%s] returned: %s", conn_gethostname(c),
               "SUCCESS");
    pthread_mutex_lock(&c->e2e_lock);
    E2eHandle *h = c->e2e;
    if (h) h->master = 0;
    pthread_mutex_unlock(&c->e2e_lock);
    // Only the null test uses the copied pointer after the unlock; the handle itself is touched
    // under the lock.
    if (!h) {
        LOG_ERR_AS(fn, "End to End not initilized");
        return worker_failed(s, c, closing);
    }
    LOG_INF_AS(fn, "This is a General session");
    if (!do_e2e_encryption_handshake(s, c, nullptr, nullptr, 0, HS_E2E_INIT)) {
        LOG_ERR_AS(fn, "Failed to send e2e setup msg to server");
        return worker_failed(s, c, closing);
    }
    return HS_OK;
}

}  // namespace

// Called once per step: hdr may be null when there is no message to answer, as the send stage does
// not read it. Status is judged before the stage, so an error ends the handshake at any stage.
int client_server_e2e_worker_hs_sm(ServerCtx *s, Connection *c, DaemonMsgHeader *hdr,
                                   const uint8_t *body, uint32_t len) {
    // Worker ids 32 apart share a slot: 1 and 33 both give 1. worker_failed computes the same
    // index.
    int w = c->worker_id % 32;
    uint8_t *stage = &s->worker_stage[w];
    if (hdr && hdr->status != 0 && hdr->status != ZYM2_HSM_BUSY) {
        LOG_ERR_AS(kWorkerSm,
                   "Handshake with server: %u(%p) for worker: %d failed. Command: %u, opcode: %u, "
                   "error: %u",
                   s->nodeid, static_cast<void *>(s), w, hdr->msg_type, hdr->opcode, hdr->status);
        return worker_failed(s, c, nullptr);
    }
    if (hdr && hdr->status == ZYM2_HSM_BUSY) {
        pthread_mutex_lock(&c->e2e_lock);
        bool has_handle = c->e2e != nullptr;
        pthread_mutex_unlock(&c->e2e_lock);
        // A busy answer restarts from any stage; without a handle there is nothing to restart, so
        // the current stage handles the message.
        if (has_handle) return restart_e2e(s, c, stage);
    }
    switch (*stage) {
        case HS_W_SEND_ID:
            *stage = HS_W_INIT;
            // The stage moves on before the send, so that on failure the HS_DONE from
            // worker_failed is the last write.
            if (!send_daemon_id_to_server(s, c))
                return worker_failed(s, c, "Failed to send daemon ID to server: %u,conn: 0x%lx.");
            return HS_OK;
        case HS_W_INIT:
            return handle_worker_init_response(s, c, hdr, stage);
        case HS_E2E_J:
        case HS_E2E_D:
        case HS_E2E_G: {
            uint8_t step = *stage;
            if (!do_e2e_encryption_handshake(s, c, hdr, body, len, step)) {
                LOG_ERR_AS(kWorkerSm, "Failed to establish E2E connection");
                return worker_failed(s, c, nullptr);
            }
            // Advances only if the handshake call left the stage alone. step + 1 depends on the
            // numeric order of the stage constants; HS_E2E_G instead jumps to HS_W_PARTITION.
            if (*stage == step) *stage = step == HS_E2E_G ? HS_W_PARTITION : step + 1;
            return HS_OK;
        }
        case HS_W_PARTITION:
            *stage = HS_DONE;
            if (!handle_partition_info_response(s, c, hdr, body, len))
                return worker_failed(s, c, "Partition Info failed on server: %u, conn: 0x%lx.");
            return HS_OK;
        // A message arriving after HS_DONE ends here: the stage stays as it is and the connection
        // is not closed.
        default:
            return HS_UNEXPECTED;
    }
}
