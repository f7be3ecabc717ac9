// The management connection's handshake: its stage machine (version, 0xF4,
// registration, e2e as the master session, authorize, HSM and partition
// information, then the workers' authorize answers), the start of either
// machine and the reader that feeds them. Runs on the management
// connection's event thread.
#include <event2/buffer.h>

#include <cstdlib>
#include <cstring>

#include "app_reply.h"
#include "byte_order.h"
#include "clock.h"
#include "cluster_info.h"
#include "connection.h"
#include "daemon_conf.h"
#include "version_text.h"
#include "e2e_handle.h"
#include "e2e_response.h"
#include "handshake.h"
#include "log.h"
#include "server_ctx.h"
#include "zym2_api.h"

namespace {

// Carries the management connection through its handshake one message at a time, with the position
// kept in s->mgmt_stage. do_server_handshake sets the first stage and sends the version; after
// that daemon_init_ssl_readcb takes a message off the input, decrypts it if it came end to end,
// and process_e2e_hs_packets hands it to the stage machine. Outside the e2e and worker authorize
// stages, a handler moves the stage on first, then checks the message and acts on it. A handler
// that fails ends in mgmt_failed, which parks the stage at HS_DONE and closes the connection with
// the server.
const char *kMgmtSm = "client_server_e2e_mgmt_hs_sm";
// Sent as the whole 8-byte body of the version message. The log line in start_management spells
// the version as separate text, so the two have to change together.
constexpr uint8_t kDaemonVersion[8] = {2, 9, 7, 2, 0, 0, 0, 0};

// Common end of a failed step; returns HS_FAILED so a handler can return the call itself. closing
// is a format that takes the node id and the connection id, or null when the caller has logged
// already. With the stage at HS_DONE, a message that still arrives falls to the default case of
// the stage machine and starts nothing.
int mgmt_failed(ServerCtx *s, Connection *c, const char *closing) {
    if (closing) LOG_ERR_AS(kMgmtSm, closing, s->nodeid, conn_id(c));
    s->mgmt_stage = HS_DONE;
    close_conn_with_server(s, SRV_DOWN);
    return HS_FAILED;
}

// Sends the version message and starts the handshake clock. The stage moves to HS_M_VERSION before
// the send, so it already names the answer to wait for.
int start_management(ServerCtx *s, Connection *c) {
    const char *fn = "send_daemon_version_to_server";
    s->mgmt_stage = HS_M_VERSION;
    LOG_INF_AS(fn, "Sending daemon version( %s ) to server", "2.09.07.02");
    DaemonMsgHeader h{};
    // The server's version answer has the same type; handle_server_version_msg refuses anything
    // but 11.
    h.msg_type = 11;
    PlainSend r = send_plain_message(c, h, kDaemonVersion, sizeof kDaemonVersion);
    const char *why = nullptr;
    switch (r) {
        case PlainSend::Ok:
            break;
        case PlainSend::NoBuffer:
            why = "unable to allocate memory for out buffer";
            break;
        case PlainSend::AddHeader:
            why = "unable to add header to the buffer";
            break;
        case PlainSend::AddData:
            why = "unable to add data to the buffer";
            break;
        case PlainSend::Send:
            why = "Unable to send data.";
            break;
    }
    if (why) {
        LOG_ERR_AS(fn, "%s", why);
        return mgmt_failed(s, c, "Failed to send daemon version to server: %u,conn: 0x%lx.");
    }
    // The start time is what the handshake's duration counts from; handle_post_server_connections
    // zeroes it again once the server is ready. It is stored before handshakes_pending is raised,
    // so whoever sees the flag finds the time in place.
    timespec now{};
    pthread_mutex_lock(&s->mutex);
    bool ok = aw_clock_monotonic(&now) == 0;
    if (ok) s->hs_start_time = now;
    pthread_mutex_unlock(&s->mutex);
    // A failing clock does not fail the handshake: it goes on without a new start time and without
    // raising handshakes_pending.
    if (!ok) {
        LOG_ERR_AS("set_srv_handshake_time", "Failed to get time");
        return HS_OK;
    }
    pthread_mutex_lock(&ontimeout_pending_lock);
    handshakes_pending = 1;
    pthread_mutex_unlock(&ontimeout_pending_lock);
    return HS_OK;
}

// The server's version is only logged, not compared with the daemon's. The reply is the daemon's
// id message, whose type send_daemon_id_to_server picks from the server's state.
int handle_server_version_msg(ServerCtx *s, Connection *c, const DaemonMsgHeader *hdr,
                              const uint8_t *body, uint32_t len) {
    const char *fn = "handle_server_version_msg";
    const char *closing = "Failed to send get server version from server: %u, conn: 0x%lx.";
    s->mgmt_stage = HS_M_DETAILS;
    if (!hdr) {
        LOG_ERR_AS(fn, "Header is a NULL pointer.");
        return mgmt_failed(s, c, closing);
    }
    // The null header has its own test above because this log line reads hdr->msg_type.
    if (!body || len < 8 || hdr->msg_type != 11) {
        LOG_ERR_AS(fn, "Invalid message:%u received of length %d received", hdr->msg_type,
                   static_cast<int>(len));
        return mgmt_failed(s, c, closing);
    }
    char text[64];
    LOG_INF_AS(fn, "Received Server version %s", get_version_string(body, text));
    if (!send_daemon_id_to_server(s, c)) {
        LOG_ERR_AS(fn, "Failed to send ID to server");
        return mgmt_failed(s, c, closing);
    }
    return HS_OK;
}

/* Registration with the partition, written straight onto the management
 * connection c. Its bufferevent is kept in mgmt_bev only while c is held
 * busy, which keeps it from release. */
StatusCode app_init_to_hsm(ServerCtx *s, Connection *c) {
    const char *fn = "app_init_to_hsm";
    LOG_INF_AS(fn, "Started Job for app initiate to server: %s", s->hostname);
    LOG_INF_AS(fn, "**** initialize %s", s->partition_name);
    // The count stops at the field's size, so a name without a NUL is not read past its end. 15
    // characters pass and 16 are refused, which leaves room for the NUL in a 16-byte name.
    if (strnlen(s->partition_name, sizeof s->partition_name) > 15) return ZYM2_ERR_INVALID_STRING;
    AppInitArgs args{};
    args.dev = kDaemonDevId;
    args.reserved = ZYM1_driver_handle[kDaemonDevId];
    args.dma_mode = 0;
    // Copies the full width of args.partition, so s->partition_name must be at least as large as
    // that field.
    memcpy(args.partition, s->partition_name, sizeof args.partition);
    args.nonce_size = conf.nonce_size;
    bufferevent *bev = conn_hold_bev(c);  // NULL: closed meanwhile, the send fails
    pthread_mutex_lock(&s->mutex);
    s->mgmt_bev = bev;
    pthread_mutex_unlock(&s->mutex);
    SendTarget target{SEND_TARGET_WRITE, bev};
    AppInitTargetRecord rec{&target};
    AppInitResult result{};
    // The result argument also carries input: the address of target is placed at its start, and
    // the call finds there where to write the message. target and rec therefore have to live until
    // the call returns.
    memcpy(&result, &rec, sizeof rec);
    StatusCode rc = Zym2AppInitWithExtNonce(&args, &result);
    // mgmt_bev is cleared before the hold is given up; in the other order another thread could
    // read a bufferevent that is already free to go.
    pthread_mutex_lock(&s->mutex);
    s->mgmt_bev = nullptr;
    pthread_mutex_unlock(&s->mutex);
    if (bev) conn_unhold_bev(c);
    return rc;
}

// Takes the server's identity from the 0xF4 answer and then sends the registration. The 64 bytes
// checked hold the partition name at 0, node id at 16, zone id at 20, PEK at 24 and daemon token
// at 56. The token is later shown to the server by the worker connections in their 0xF5 message.
int handle_server_details_msg(ServerCtx *s, Connection *c, const DaemonMsgHeader *hdr,
                              const uint8_t *body, uint32_t len) {
    const char *fn = "handle_server_details_msg";
    const char *closing = "Failed to get server details from server: %u, conn: 0x%lx.";
    s->mgmt_stage = HS_M_APP_INIT;
    if (!hdr) {
        LOG_ERR_AS(fn, "Header is a NULL pointer.");
        return mgmt_failed(s, c, closing);
    }
    if (!body || len < 64 || hdr->msg_type != 0xF4) {
        LOG_ERR_AS(fn, "Invalid message:%u received of length %d received", hdr->msg_type,
                   static_cast<int>(len));
        return mgmt_failed(s, c, closing);
    }
    LOG_INF_AS(fn, "HANDSHAKE(MGMT) with server [%s] returned: %s", conn_gethostname(c), "SUCCESS");
    // These words are little-endian, unlike those of the class 'V' answers: bytes 05 00 00 00 at
    // offset 16 give node 5.
    uint32_t node = get_le32(body + 16), zone = get_le32(body + 20);
    // The node id names the server's slot in the load balancer and in
    // cluster.info: a server outside them never joins and spoils the file.
    if (node >= MAX_CLUSTER_SERVERS) {
        LOG_ERR_AS(fn, "Invalid node id:%u received from server [%s:%d]", node, s->hostname,
                   get_port_number(s));
        return mgmt_failed(s, c, closing);
    }
    // At most 15 bytes are taken into a zeroed array, so the name ends in a NUL even if the server
    // sent 16 characters. All 16 bytes are then copied, which wipes the tail of a longer name from
    // an earlier handshake.
    char name[16] = {0};
    memcpy(name, body, strnlen(reinterpret_cast<const char *>(body), 15));
    memcpy(s->partition_name, name, sizeof name);
    LOG_INF_AS(fn, "%s \n", s->partition_name);
    uint16_t port = get_port_number(s);
    // Has to run before the ids are stored below, since it logs the old values next to the new
    // ones.
    if (s->nodeid == NODE_ID_UNKNOWN || s->zoneid == NODE_ID_UNKNOWN)
        LOG_INF_AS(fn,
                   "Updating current server[%s:%d], partition name:%s, with nodeid:%u and "
                   "zoneid:%u received in handshake message",
                   s->hostname, port, s->partition_name, node, zone);
    else
        LOG_INF_AS(fn,
                   "Updating current server[%s:%d], partition name:%s, nodeid:%u and zoneid:%u "
                   "with nodeid:%u and zoneid:%u received in handshake message",
                   s->hostname, port, s->partition_name, s->nodeid, s->zoneid, node, zone);
    // Reached only with a node id below MAX_CLUSTER_SERVERS, so an out-of-range id from the
    // message is not stored.
    pthread_mutex_lock(&s->mutex);
    s->nodeid = node;
    s->zoneid = zone;
    pthread_mutex_unlock(&s->mutex);
    memcpy(s->pek, body + 24, sizeof s->pek);
    memcpy(&s->daemon_token, body + 56, sizeof s->daemon_token);
    if (conf.loadbalance_enable)
        LOG_INF_AS(fn, "daemon is configured in HALB MODE");
    else
        LOG_INF_AS(fn, "daemon is configured in HA MODE");
    LOG_INF_AS("app_init_hsm_job", "Creating job for APP initiate to server: %s", s->hostname);
    // The state moves before the request goes out, and only from SRV_MGMT_UP, so a state set
    // meanwhile by another thread is kept. step_finish later accepts only SRV_APP_INIT_SENT for
    // its own move to SRV_MASTER_DONE.
    pthread_mutex_lock(&s->mutex);
    if (s->state == SRV_MGMT_UP) s->state = SRV_APP_INIT_SENT;
    pthread_mutex_unlock(&s->mutex);
    // Success means the registration was written; its answer arrives as a later message at stage
    // HS_M_APP_INIT.
    StatusCode rc = app_init_to_hsm(s, c);
    if (rc != ZYM2_SUCCESS) {
        LOG_ERR_AS("app_init_to_hsm", "DAEMON:%p: App Initialize failed %d : %s",
                   static_cast<void *>(s), static_cast<int>(rc), Zym2ResultAsString(rc));
        LOG_ERR_AS(fn, "app_init_hsm_job failed in server %d \r\n", static_cast<int>(s->nodeid));
        return mgmt_failed(s, c, closing);
    }
    return HS_OK;
}

// Stores the nonce and app id from the registration answer, marks this session as the master and
// opens the e2e handshake with 'K'.
int handle_server_app_init_resp(ServerCtx *s, Connection *c, const DaemonMsgHeader *hdr,
                                const uint8_t *body, uint32_t len) {
    const char *fn = "handle_server_app_init_resp";
    const char *closing = "App Initialize failed on server: %u, conn: 0x%lx.";
    // The next message expected is 'J', the answer to the 'K' sent at the end. HS_E2E_INIT is
    // passed only as a step and does not become a stage here.
    s->mgmt_stage = HS_E2E_J;
    if (!answer_acceptable(fn, hdr, body, len, c, 146, 152)) return mgmt_failed(s, c, closing);
    uint32_t status = get_be32(body);
    if (status != 0) {
        LOG_ERR_AS(fn, "[%s]: App Initialize failed %d :%s", s->hostname, static_cast<int>(status),
                   Zym2ResultAsString(status));
        return mgmt_failed(s, c, closing);
    }
    LOG_INF_AS(fn, "[%s]: App Initialize success %d : %s", s->hostname, 0, Zym2ResultAsString(0));
    // The nonce comes in one of two forms. A nonzero word at offset 4 is itself a 4-byte nonce; if
    // it is zero, a big-endian length stands at offset 20 and the nonce at 24. For example, bytes
    // 00 20 at offset 20 give n = 32, copied from offsets 24 to 55.
    if (get_be32(body + 4) != 0) {
        memcpy(s->nonce, body + 4, 4);
        s->nonce_len = 4;
    } else {
        uint16_t n = get_be16(body + 20);
        // The length is taken from the message, so it is held against the destination before the
        // copy. A longer nonce is refused, not cut.
        if (n > sizeof s->nonce) {
            LOG_ERR_AS(fn, "appInit failed to server %s due to %s", s->hostname,
                       Zym2ResultAsString(ZYM2_ERR_INVALID_MEMCPY));
            return mgmt_failed(s, c, closing);
        }
        memcpy(s->nonce, body + 24, n);  // 24 + 128 fits the 152 bytes checked
        s->nonce_len = n;
    }
    // The id is kept as the raw bytes of the message, so its readers go through get_be32, as the
    // log line below and the 'K' step do.
    memcpy(&s->app_id, body + 16, sizeof s->app_id);
    LOG_INF_AS(fn, "Daemon APP INIT SUCCESS to server: %s", s->hostname);
    LOG_INF_AS(fn, "App id %0x", get_be32(body + 16));
    // The flag must be set before 'K' is built, because that message carries it and the 'J' step
    // copies the session handle to the server only for a master. The lock is released first since
    // do_e2e_encryption_handshake takes it itself; after that h is only tested for null.
    pthread_mutex_lock(&c->e2e_lock);
    E2eHandle *h = c->e2e;
    if (h) h->master = 1;
    pthread_mutex_unlock(&c->e2e_lock);
    if (!h) {
        LOG_ERR_AS(fn, "End to End not initilized");
        return mgmt_failed(s, c, closing);
    }
    LOG_INF_AS(fn, "This is a master session");
    if (!do_e2e_encryption_handshake(s, c, nullptr, nullptr, 0, HS_E2E_INIT)) {
        LOG_ERR_AS(fn, "Failed to send e2e setup msg to server");
        return mgmt_failed(s, c, closing);
    }
    return HS_OK;
}

// Logs the firmware text, requests the partition information and puts the answer into the global
// info cache.
int handle_hsm_info_response(ServerCtx *s, Connection *c, const DaemonMsgHeader *hdr,
                             const uint8_t *body, uint32_t len) {
    const char *fn = "handle_hsm_info_response";
    const char *closing = "HSM Info failed on server: %u, conn: 0x%lx.";
    s->mgmt_stage = HS_M_PARTITION;
    if (!answer_acceptable(fn, hdr, body, len, c, 148, 732)) return mgmt_failed(s, c, closing);
    LOG_INF_AS(fn, "Got HSM Info from conn:%p", static_cast<void *>(c));
    if (!answer_status_ok(fn, body, "GetHSMInfo")) return mgmt_failed(s, c, closing);
    LOG_INF_AS(fn, "GetHSMInfo success %d : %s", 0, Zym2ResultAsString(0));
    // The firmware text ends at its NUL or at the end of the answer.
    const char *fw = reinterpret_cast<const char *>(body + 292);
    // The 732 bytes checked above leave at least 440 from offset 292 on, so the subtraction cannot
    // wrap. The precision in the log format makes a missing NUL harmless.
    int fw_len = static_cast<int>(strnlen(fw, len - 292));
    LOG_INF_AS(fn, "Server :%d Firmware %.*s", static_cast<int>(s->nodeid), fw_len, fw);
    // The cache below is updated only if this request was queued; a failure here ends the
    // handshake first.
    if (get_partition_info(c) != 0) {
        LOG_ERR_AS(fn, "Failed to get Partition info");
        return mgmt_failed(s, c, closing);
    }
    update_global_info_cache(hdr, body, len);
    return HS_OK;
}

}  // namespace

PlainSend send_plain_message(Connection *conn, DaemonMsgHeader hdr, const uint8_t *body,
                             uint32_t len) {
    evbuffer *buf = evbuffer_new();
    if (!buf) return PlainSend::NoBuffer;
    // hdr is the function's own copy, so the caller's header keeps its in_len. The field has 16
    // bits, so len must not exceed 65535; the handshake's plain bodies have 8 and 48 bytes.
    hdr.in_len = static_cast<uint16_t>(len);
    PlainSend r = PlainSend::Ok;
    if (evbuffer_add(buf, &hdr, sizeof hdr) != 0)
        r = PlainSend::AddHeader;
    else if (len && evbuffer_add(buf, body, len) != 0)
        r = PlainSend::AddData;
    else if (sendToConn(conn, buf) != 1)
        r = PlainSend::Send;
    // The buffer belongs to this function on every path, whether or not the connection took its
    // contents.
    evbuffer_free(buf);
    return r;
}

// hdr is null only for the opening call from do_server_handshake. A header with a nonzero status
// fails the handshake at any stage, before a handler sees the body; the reader uses this to report
// its own errors.
int client_server_e2e_mgmt_hs_sm(ServerCtx *s, Connection *c, DaemonMsgHeader *hdr,
                                 const uint8_t *body, uint32_t len) {
    if (hdr && hdr->status != 0) {
        LOG_ERR_AS(kMgmtSm,
                   "Handshake with server: %u(%p) failed. Command: %u, opcode: %u, error: %u",
                   s->nodeid, static_cast<void *>(s), hdr->msg_type, hdr->opcode, hdr->status);
        return mgmt_failed(s, c, nullptr);
    }
    switch (s->mgmt_stage) {
        case HS_M_SEND_VERSION:
            return start_management(s, c);
        case HS_M_VERSION:
            return handle_server_version_msg(s, c, hdr, body, len);
        case HS_M_DETAILS:
            return handle_server_details_msg(s, c, hdr, body, len);
        case HS_M_APP_INIT:
            return handle_server_app_init_resp(s, c, hdr, body, len);
        case HS_E2E_J:
        case HS_E2E_D:
        case HS_E2E_G: {
            uint8_t step = s->mgmt_stage;
            if (!do_e2e_encryption_handshake(s, c, hdr, body, len, step)) {
                LOG_ERR_AS(kMgmtSm, "Failed to establish E2E connection");
                return mgmt_failed(s, c, nullptr);
            }
            // The e2e steps advance after the work: 9 ('J') to 10, 10 ('D') to 11, and 11 ('G') to
            // 12, which is HS_M_AUTHORIZE. The comparison keeps a stage that was changed while the
            // step ran.
            if (s->mgmt_stage == step) s->mgmt_stage = static_cast<uint8_t>(step + 1);
            return HS_OK;
        }
        case HS_M_AUTHORIZE:
            s->mgmt_stage = HS_M_HSM_INFO;
            if (!handle_authorize_response(s, c, hdr, body, len, 0))
                return mgmt_failed(s, c, "Authorize Session failed on server: %u, conn: 0x%lx.");
            return HS_OK;
        case HS_M_HSM_INFO:
            return handle_hsm_info_response(s, c, hdr, body, len);
        case HS_M_PARTITION:
            s->mgmt_stage = HS_M_WORKER_AUTH;
            if (!handle_partition_info_response(s, c, hdr, body, len))
                return mgmt_failed(s, c, "Partition Info failed on server: %u, conn: 0x%lx.");
            return HS_OK;
        // The stage stays here, since one authorize answer arrives for each worker. They may come
        // in any order because req_id names the worker.
        case HS_M_WORKER_AUTH:
            if (!handle_authorize_response(s, c, hdr, body, len, 1)) {
                LOG_ERR_AS(kMgmtSm,
                           "Worker:%u Authorize Session failed on server: %u, conn: 0x%lx.",
                           hdr ? hdr->req_id : 0u, s->nodeid, conn_id(c));
                return mgmt_failed(s, c, nullptr);
            }
            return HS_OK;
        // HS_DONE ends up here too: the message is reported as unexpected, but the connection is
        // not closed a second time.
        default:
            return HS_UNEXPECTED;
    }
}

// Starts the machine that fits the connection: the management one if conn is the server's
// mgmt_conn, else the worker one. Setting the first stage here lets a reconnected server begin
// anew whatever stage its last handshake reached.
bool do_server_handshake(ServerCtx *server, Connection *conn) {
    pthread_mutex_lock(&server->mutex);
    bool mgmt = server->mgmt_conn == conn;
    pthread_mutex_unlock(&server->mutex);
    int rc;
    if (mgmt) {
        server->mgmt_stage = HS_M_SEND_VERSION;
        rc = client_server_e2e_mgmt_hs_sm(server, conn, nullptr, nullptr, 0);
    } else {
        // The modulo keeps the slot within 0 to 31; worker 3 uses slot 3.
        server->worker_stage[conn->worker_id % 32] = HS_W_SEND_ID;
        rc = client_server_e2e_worker_hs_sm(server, conn, nullptr, nullptr, 0);
    }
    return rc == HS_OK;
}

// The mutex covers only the comparison, because the handlers lock it themselves. The result is
// just logged: a failing management step has already closed the connection.
void process_e2e_hs_packets(ServerCtx *server, Connection *conn, DaemonMsgHeader *hdr,
                            const uint8_t *body, uint32_t len) {
    pthread_mutex_lock(&server->mutex);
    bool mgmt = server->mgmt_conn == conn;
    pthread_mutex_unlock(&server->mutex);
    int rc = mgmt ? client_server_e2e_mgmt_hs_sm(server, conn, hdr, body, len)
                  : client_server_e2e_worker_hs_sm(server, conn, hdr, body, len);
    if (rc != HS_OK)
        LOG_ERR("Handshake with server: %u (%p) failed", server->nodeid,
                static_cast<void *>(server));
}

void daemon_init_ssl_readcb(Connection *conn, evbuffer *input, DaemonMsgHeader *hdr) {
    auto *server = static_cast<ServerCtx *>(conn_getpriv(conn));
    if (!server) return;
    // Values 2 and 3 mark a message to be decrypted. Handshake flights carry 1 and take the plain
    // path below, as does anything with an error status or an empty body.
    if (hdr->status == 0 && hdr->in_len != 0 && (hdr->e2e_msg == 2 || hdr->e2e_msg == 3)) {
        E2eWorkRecord *rec = get_e2e_thread_info(input, conn, hdr, hdr->in_len);
        if (!rec) {
            LOG_ERR_AS("e2e_decrypt_thread_hs", "Failed to copy e2e response to thread info.");
            // The nonzero status makes the stage machine fail the handshake without looking at a
            // body.
            hdr->status = ZYM2_ERR_ALLOC;
            process_e2e_hs_packets(server, conn, hdr, nullptr, 0);
            return;
        }
        // One message can make others that were waiting ready, so the loop runs until no pending
        // response is left.
        while (rec) {
            // Works on a copy of the header because its status is replaced by the result of the
            // decryption, which the stage machine then checks.
            DaemonMsgHeader h = rec->header;
            uint8_t *payload = nullptr;
            uint32_t plen = 0;
            int stop = 0;
            h.status = get_e2e_decrypt_response_helper(rec, &payload, &plen, &stop);
            // Waiting, replayed or undecryptable: the handshake goes no further.
            if (stop || (h.status == ZYM2_ERR_E2E_DEC && !payload)) break;
            process_e2e_hs_packets(server, conn, &h, payload, plen);
            // The plain text lives only for the call above, so a handler has to copy what it wants
            // to keep.
            e2e_free_plain(payload, plen);
            rec = get_next_pending_e2e_response(conn);
        }
        return;
    }
    // The header is still in the input, so it counts towards the bytes to take or drain.
    size_t n = sizeof(DaemonMsgHeader) + hdr->in_len;
    // These three answers belong to requests sent encrypted, so a plain one is dropped, except
    // with status ZYM2_HSM_BUSY, which goes on to the stage machine. Opcode 146 is missing from
    // the list because registration runs before there is an e2e session. Draining the full message
    // leaves the input at the start of the next one.
    if (hdr->msg_type == 'V' && (hdr->opcode == 221 || hdr->opcode == 148 || hdr->opcode == 162) &&
        hdr->status != ZYM2_HSM_BUSY) {
        LOG_ERR("Unsupported command:%u (opcode: %u) received in non-E2E from server: %u",
                hdr->msg_type, hdr->opcode, server->nodeid);
        evbuffer_drain(input, n);
        return;
    }
    uint8_t *msg = recvevBuffer(input, n);
    if (!msg) return;
    const uint8_t *body = msg + sizeof(DaemonMsgHeader);
    // Cluster information may arrive between handshake messages; it is handled aside and does not
    // move the stage.
    if (hdr->msg_type == 'U') {
        cluster_info_from_server(body, server, hdr->in_len);
    } else if (hdr->msg_type == 'p') {
        LOG_INF(
            "Received mgmt_cmd_tracker message[0x%02x] from server: [%s : %d] before completing "
            "handshake, Disconnecting server.",
            hdr->msg_type, server->hostname, get_port_number(server));
        close_conn_with_server(server, SRV_DOWN);
    } else {
        process_e2e_hs_packets(server, conn, hdr, body, hdr->in_len);
    }
    e2e_free_plain(msg, n);  // the 0xF4 and registration answers carry the PEK, token and nonce
}
