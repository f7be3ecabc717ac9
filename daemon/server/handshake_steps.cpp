// Steps both handshake machines share: the e2e handshake messages ('K',
// 'C', 'E' out; 'J', 'D', 'G' in) and the authorize request that follows,
// the 0xF4/0xF5 messages, the authorize and partition-information answers,
// the opening of the worker connections and the completion of a server.
// Each runs on the event thread of the connection it is given.
#include <event2/buffer.h>

#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "clock.h"
#include "connection.h"
#include "daemon_conf.h"
#include "e2e_handle.h"
#include "ha_hooks.h"
#include "app_reply.h"
#include "handshake.h"
#include "log.h"
#include "server_ctx.h"
#include "server_upcalls.h"
#include "zym2_info.h"
#include "zym2_sessions.h"

// Takes a connection from its first e2e message to its part in a ready server. The flights
// alternate: 'K' out, 'J' in, 'C' out, 'D' in, 'E' out, 'G' in; then an authorize request goes out
// on the management connection, also for a worker's session. The management session's authorize
// answer leads to HSM information, a worker's to a partition request on that worker's connection.
// A partition answer on the master session opens the workers; on a worker it counts towards
// completion, and the last one sets SRV_READY. The FIPS and AWPAY values below are shared by the
// servers, which must agree on them.
pthread_mutex_t g_fips_state_lock = PTHREAD_MUTEX_INITIALIZER;
// -1 means that no server has reported yet. It cannot clash with a reported value, since those are
// single bytes from 0 to 255.
int32_t g_fips_state = -1;
pthread_mutex_t g_awpay_state_lock = PTHREAD_MUTEX_INITIALIZER;
int32_t g_awpay_state = -1;

namespace {

constexpr uint32_t kWorkBuf = 16000;
// Room given to client_handshake for one flight. It is below the size of the work buffer and fits
// the 16-bit in_len of the header.
constexpr uint32_t kFlightCap = 15944;
// Fixed length of the 'K' body: 4 bytes of app id, 1 of master flag, then the cipher text and its
// NUL. That leaves 108 - 6 = 102 characters for the ciphers.
constexpr uint32_t kKBody = 108;
constexpr uint32_t kCipherMax = 15935;

unsigned long as_ulong(const void *p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

/* The daemon build reads a builder's output argument as its SendTarget:
 * mode 2 leaves the built message (one malloc'd block) in the target. */
template <typename Output>
Output *as_target(SendTarget &t) {
    // The pointer is only for handing to a builder; what it points to is a SendTarget and must not
    // be read as an Output.
    return reinterpret_cast<Output *>(&t);
}

// Passes the block in the target on to the caller, who frees it. On failure whatever the target
// holds is freed here, so callers need to test only the pointer.
uint8_t *built(StatusCode rc, const SendTarget &t) {
    if (rc == ZYM2_SUCCESS) return static_cast<uint8_t *>(t.ptr);
    free(t.ptr);
    return nullptr;
}

/* Sends one e2e handshake flight (step 6 of the e2e step). */
bool send_flight(Connection *conn, uint8_t msg_type, const uint8_t *body, uint32_t len) {
    const char *fn = "do_e2e_encryption_handshake";
    DaemonMsgHeader h{};
    h.msg_type = msg_type;
    h.inconn = static_cast<uint64_t>(-1);
    // Marks the message as a handshake flight; do_e2e_encryption_handshake expects the same value
    // in the server's flights.
    h.e2e_msg = 1;
    h.in_len = static_cast<uint16_t>(len);
    evbuffer *buf = evbuffer_new();
    if (!buf || evbuffer_add(buf, &h, sizeof h) != 0 ||
        (len && evbuffer_add(buf, body, len) != 0)) {
        LOG_ERR_AS(fn, "evbuffer_add failed ");
        if (buf) evbuffer_free(buf);
        return false;
    }
    LOG_DBG_AS(fn, "Sending %d bytes data %lu", static_cast<int>(len), as_ulong(conn));
    sendToConn(conn, buf);  // a lost connection ends the handshake through its close
    evbuffer_free(buf);
    return true;
}

/* The authorize request of a session that finished its e2e handshake. */
bool authorize_session_handle(ServerCtx *s, Connection *conn, bool mgmt) {
    const char *fn = "authorize_session_handle";
    uint32_t sess = 0;
    if (get_e2e_sess_handle(conn, &sess) != 0) {
        LOG_ERR_AS(fn, "Failed to get e2e for connection");
        return false;
    }
    LOG_INF_AS(fn, "Authorizing session %0x with master session %0x", sess, s->e2e_sess_handle);
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    // The request runs under the master session and names the session to authorize.
    // e2e_sess_handle was set by the master's 'J' step, which is why workers can be authorized
    // only after the management handshake got that far.
    uint8_t *msg = built(Zym2AuthorizeSession(s->e2e_sess_handle, sess, &target), target);
    if (!msg) {
        LOG_ERR_AS(fn, "invalid request buffer");
        return false;
    }
    auto *h = reinterpret_cast<DaemonMsgHeader *>(msg);
    h->inconn = static_cast<uint64_t>(-1);
    // handle_authorize_response tells the answers apart by this id: 0xFFFFFFFF stands for the
    // management session, anything else is the worker's number.
    h->req_id = mgmt ? 0xFFFFFFFFu : static_cast<uint32_t>(conn->worker_id);
    // The request is encrypted for the management connection even when conn is a worker, so its
    // answer arrives at the management stage machine. Without a management connection rc is 1 and
    // the step fails.
    pthread_mutex_lock(&s->mutex);
    Connection *mgmt_conn = s->mgmt_conn;
    pthread_mutex_unlock(&s->mutex);
    uint32_t rc =
        mgmt_conn ? e2e_encrypt_msg(mgmt_conn, h, msg + sizeof *h, h->in_len, s->e2e_sess_handle)
                  : 1;
    free(msg);
    return rc == 0;
}

// Entered with conn->e2e_lock held and returns with it released. A valid 'G' ends the e2e
// handshake, and the authorize request follows at once.
bool step_finish(ServerCtx *s, Connection *conn, E2eHandle *h, const uint8_t *body, uint32_t len) {
    const char *fn = "do_e2e_encryption_handshake";
    LOG_DBG_AS(fn, "Recived server finished msg %ld e2e@%p", static_cast<long>(len),
               static_cast<void *>(h));
    bool ok = e2e_server_finish_msg(h, body, len);
    // The lock must go before authorize_session_handle, which queues a message. h is not used
    // after this point.
    pthread_mutex_unlock(&conn->e2e_lock);
    if (!ok) {
        LOG_ERR_AS(fn, "Handshake failed");
        return false;
    }
    pthread_mutex_lock(&s->mutex);
    bool mgmt = s->mgmt_conn == conn;
    pthread_mutex_unlock(&s->mutex);
    if (!authorize_session_handle(s, conn, mgmt)) {
        LOG_ERR_AS(fn, "Failed to send Authorize command to server: %u(%p)", s->nodeid,
                   static_cast<void *>(s));
        return false;
    }
    if (mgmt) {
        LOG_INF_AS(fn, "Master connection:%ld", static_cast<long>(as_ulong(conn)));
        pthread_mutex_lock(&s->mutex);
        // Only the management session makes this move, and only from SRV_APP_INIT_SENT, so a
        // server that left that state meanwhile is not revived. SRV_MASTER_DONE is what
        // send_daemon_id_to_server, init_workers and handle_post_server_connections look for.
        if (s->state == SRV_APP_INIT_SENT) s->state = SRV_MASTER_DONE;
        pthread_mutex_unlock(&s->mutex);
    } else {
        LOG_INF_AS(fn, "General connection:%ld", static_cast<long>(as_ulong(conn)));
    }
    return true;
}

/* Completion of one worker: the last one makes the server ready. */
bool handle_post_server_connections(ServerCtx *s) {
    const char *fn = "handle_post_server_connections";
    pthread_mutex_lock(&s->mutex);
    s->workers_done++;
    // With conf.workers at 4, the first three calls stop here and the fourth goes on. Stopping is
    // not a failure, so the result is true. The test is for equality, so a worker must be counted
    // once only.
    if (s->workers_done != conf.workers || s->state != SRV_MASTER_DONE) {
        pthread_mutex_unlock(&s->mutex);
        return true;
    }
    LOG_INF_AS(fn, "Handshake with server: %u completed", s->nodeid);
    s->state = SRV_READY;
    timespec now{};
    // A failing clock leaves connected_ms as it was but does not keep the server from becoming
    // ready.
    if (aw_clock_monotonic(&now) != 0) {
        LOG_ERR_AS("update_srv_connected_time_nolock", "Failed to get monotonic time");
        LOG_ERR_AS(fn, "Failed to update connected time");
    } else {
        s->connected_ms = timespec_ms(now);
    }
    s->hs_start_time = timespec{};
    // The calls below run without the server's mutex, so they may take it themselves.
    pthread_mutex_unlock(&s->mutex);
    add_server_conns_to_lb(s);
    check_preferred_srv_status_noclock(s, PREFER_OFFER);
    server_upcalls.list_users_wakeup(nullptr, 0);
    LOG_INF_AS(fn, "Trying to login to server as new server connection is established");
    pthread_mutex_lock(&g_logout_reconn.lock);
    // While a logout reconnect is active, the login waits until all marked servers are back. With
    // marked at 3, the first two servers return here; the third clears active and goes on to the
    // login. When it is not active, the login follows directly.
    if (g_logout_reconn.active) {
        // One bit per server keeps a server that completes twice from being counted twice: node 5
        // has bit 0x20. The modulo keeps the shift below the width of the word.
        uint32_t bit = 1u << (s->nodeid % 32);
        if (!(g_logout_reconn.back_mask & bit)) {
            g_logout_reconn.back_mask |= bit;
            g_logout_reconn.back++;
        }
        if (g_logout_reconn.back < g_logout_reconn.marked) {
            pthread_mutex_unlock(&g_logout_reconn.lock);
            return true;
        }
        g_logout_reconn.active = 0;
        g_logout_reconn.scan = 0;
    }
    // Released before the login, so other servers can complete while it runs.
    pthread_mutex_unlock(&g_logout_reconn.lock);
    login_to_all_servers();
    return true;
}

// Opens the worker connections once the master session is up and its partition answer has been
// accepted.
void init_workers(ServerCtx *s, Connection *mgmt) {
    const char *fn = "init_workers";
    LOG_DBG_AS(fn, "Initiating [%d] datapath connections with server: %s",
               static_cast<int>(conf.workers), s->hostname);
    pthread_mutex_lock(&s->mutex);
    // n_conn == 1 means that only the management connection is open, so a repeated partition
    // answer does not open a second set of workers. If the test fails, nothing happens and the
    // caller still reports success.
    bool open = s->state == SRV_MASTER_DONE && s->n_conn == 1;
    // Set under the same lock as the test and before connecting.
    if (open) s->conn_config.nconns = conf.workers;
    pthread_mutex_unlock(&s->mutex);
    if (!open) return;
    LOG_INF_AS(fn, "Initiating [%d] datapath connections with server: %s",
               static_cast<int>(conf.workers), conn_gethostname(mgmt));
    connect_server_record(s, false, false);
}

}  // namespace

bool answer_acceptable(const char *fn, const DaemonMsgHeader *hdr, const uint8_t *body,
                       uint32_t len, const Connection *conn, uint16_t opcode, uint32_t min_len) {
    if (!hdr) {
        LOG_ERR_AS(fn, "Header is a NULL pointer.");
        return false;
    }
    // The length is a lower bound, so longer answers pass. Handlers rely on it when they read
    // fixed offsets, such as byte 178 of a 264-byte partition answer, without further checks.
    if (!body || len < min_len || !conn || hdr->msg_type != 'V' || hdr->opcode != opcode) {
        LOG_ERR_AS(fn, "Invalid message:%u (opcode:%u) of length %d received", hdr->msg_type,
                   hdr->opcode, static_cast<int>(len));
        return false;
    }
    return true;
}

bool answer_status_ok(const char *fn, const uint8_t *body, const char *what) {
    // Reads 4 bytes unchecked, so answer_acceptable has to pass first.
    uint32_t status = get_be32(body);
    if (status == 0) return true;
    LOG_ERR_AS(fn, "%s failed %d : %s", what, static_cast<int>(status), Zym2ResultAsString(status));
    return false;
}

// Handles one incoming flight and sends the one that answers it. The switch runs with e2e_lock
// held, and each branch has to release it itself. For 'K', 'C' and 'E' the branch only fills work;
// sending and freeing happen once, after the switch and without the lock. The stage is the
// caller's to advance.
bool do_e2e_encryption_handshake(ServerCtx *s, Connection *conn, DaemonMsgHeader *hdr,
                                 const uint8_t *body, uint32_t len, int step) {
    const char *fn = "do_e2e_encryption_handshake";
    // Only the opening step has no message to answer; the others need both header and body.
    if (!s || !conn || (step != HS_E2E_INIT && (!hdr || !body))) {
        LOG_ERR_AS(fn, "Invalid arguments");
        return false;
    }
    if (hdr && hdr->e2e_msg != 1) {
        LOG_ERR_AS(fn, "Invalid E2E message:%u received", hdr->e2e_msg);
        return false;
    }
    LOG_DBG_AS(fn, "Server@%p\n\n", static_cast<void *>(s));
    pthread_mutex_lock(&conn->e2e_lock);
    E2eHandle *h = conn->e2e;
    if (!h) {
        pthread_mutex_unlock(&conn->e2e_lock);
        LOG_ERR_AS(fn, "Failed to get e2e for connection: %p", static_cast<void *>(conn));
        return false;
    }
    // The zero fill matters for 'K', whose unused tail is sent as well and ends the cipher text.
    auto *work = static_cast<uint8_t *>(calloc(1, kWorkBuf));
    if (!work) {
        pthread_mutex_unlock(&conn->e2e_lock);
        LOG_ERR_AS(fn, "Failed to allocate memory for hs_buf ");
        return false;
    }
    bool ok = false;
    uint8_t msg_type = 0;
    uint32_t out_len = 0;
    switch (step) {
        case HS_E2E_INIT: {
            // The id is stored as big-endian bytes but sent little-endian: 05 00 00 12 is read as
            // 0x05000012 and goes out as 12 00 00 05. The part number in the log is bits 24 to 29,
            // here 5.
            uint32_t app_id = get_be32(reinterpret_cast<const uint8_t *>(&s->app_id));
            LOG_DBG_AS(fn, "Sending App_id to server %x part no %d", app_id,
                       static_cast<int>((app_id >> 24) & 0x3F));
            size_t cl = strnlen(conf.e2e_ciphers, sizeof conf.e2e_ciphers);
            // Checked before the copy: the second test is the tighter one and refuses more than
            // 102 characters. ok stays false, so nothing is sent.
            if (cl > kCipherMax || cl + 6 > kKBody) {
                pthread_mutex_unlock(&conn->e2e_lock);
                LOG_ERR_AS(fn, "Failed to copy e2e ciphers");
                break;
            }
            put_le32(work, app_id);
            work[4] = h->master;
            memcpy(work + 5, conf.e2e_ciphers, cl);
            pthread_mutex_unlock(&conn->e2e_lock);
            msg_type = 'K';
            out_len = kKBody;
            ok = true;
            break;
        }
        case HS_E2E_J:
        case HS_E2E_D: {
            uint8_t want = step == HS_E2E_J ? 'J' : 'D';
            // 'J' is exactly the 4-byte session number; the length of 'D' is left to
            // client_handshake.
            if (hdr->msg_type != want || (step == HS_E2E_J && len != 4)) {
                pthread_mutex_unlock(&conn->e2e_lock);
                LOG_ERR_AS(fn, "Received invalid E2E HS message: %u of size: %d", hdr->msg_type,
                           static_cast<int>(len));
                break;
            }
            if (step == HS_E2E_J) {
                // Puts the device index into bits 31-30. With index 0 the handle equals the
                // server's number: bytes 25 00 00 00 give 0x25.
                h->session_handle = (kDaemonDevId << 30) | get_le32(body);
                // The master's handle is copied to the server record because later requests of its
                // connections run under it.
                if (h->master) s->e2e_sess_handle = h->session_handle;
                LOG_INF_AS(fn, "session handle %x", h->session_handle);
                LOG_DBG_AS(fn, "Generating client hello msg %ld e2e@%p", static_cast<long>(len),
                           static_cast<void *>(h));
                msg_type = 'C';
            } else {
                LOG_DBG_AS(fn, "Recived server hello msg %ld e2e@%p", static_cast<long>(len),
                           static_cast<void *>(h));
                msg_type = 'E';
            }
            ok = client_handshake(h, body, len, work, kFlightCap, &out_len);
            // The flight is complete in work by now, so the lock can go before send_flight queues
            // it.
            pthread_mutex_unlock(&conn->e2e_lock);
            if (!ok) LOG_ERR_AS(fn, "Failed to establish ssl connection");
            break;
        }
        case HS_E2E_G:
            if (hdr->msg_type != 'G') {
                pthread_mutex_unlock(&conn->e2e_lock);
                LOG_ERR_AS(fn, "Received invalid E2E HS message: %u of size: %d", hdr->msg_type,
                           static_cast<int>(len));
                break;
            }
            ok = step_finish(s, conn, h, body, len);  // releases e2e_lock
            // 'G' is answered by the authorize request and not by a flight, so this branch leaves
            // without the common send and frees work itself.
            free(work);
            return ok;
        default:
            pthread_mutex_unlock(&conn->e2e_lock);
            LOG_ERR_AS(fn, "Invalid E2E HS stage %u", static_cast<unsigned>(step));
            break;
    }
    if (ok) ok = send_flight(conn, msg_type, work, out_len);
    free(work);
    return ok;
}

bool send_daemon_id_to_server(ServerCtx *s, Connection *conn) {
    const char *fn = "send_daemon_id_to_server";
    LOG_INF_AS(fn, "Sending HANDSHAKE MSG TO server: %s", conn_gethostname(conn));
    pthread_mutex_lock(&s->mutex);
    uint32_t state = s->state;
    pthread_mutex_unlock(&s->mutex);
    uint8_t body[48] = {0};
    DaemonMsgHeader h{};
    // The state tells which connection is asking. Before registration it is the management
    // connection, which sends 48 zero bytes as 0xF4; after the master session is done it is a
    // worker, whose 0xF5 starts with the token from the 0xF4 answer. Other states fail the
    // handshake.
    if (state == SRV_MGMT_UP) {
        h.msg_type = 0xF4;
    } else if (state == SRV_MASTER_DONE) {
        h.msg_type = 0xF5;
        memcpy(body, &s->daemon_token, sizeof s->daemon_token);
    } else {
        LOG_ERR_AS(fn, "Invalid server conn state: %d", static_cast<int>(state));
        return false;
    }
    switch (send_plain_message(conn, h, body, sizeof body)) {
        case PlainSend::Ok:
            LOG_DBG_AS(fn, "Returned from %s", fn);
            return true;
        case PlainSend::NoBuffer:
            LOG_ERR_AS(fn, "unable to allocate memory for out buffer, terminating connection");
            return false;
        case PlainSend::AddHeader:
        case PlainSend::AddData:
            LOG_ERR_AS(fn, "unable to add data to the buffer, terminating connection");
            return false;
        case PlainSend::Send:
            LOG_ERR_AS(fn, "Unable to send data,  clossing connection ");
            return false;
    }
    return false;
}

// Returns 0 once the request is queued and 1 otherwise. It serves both kinds of connection: the
// request names the master session, but is encrypted with the session of conn itself.
int get_partition_info(Connection *conn) {
    const char *fn = "get_partition_info";
    auto *s = static_cast<ServerCtx *>(conn_getpriv(conn));
    LOG_INF_AS(fn, "Get pHSM Info using e2e mgmtch");
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    uint8_t *msg =
        s ? built(Zym2GetPartitionInfo(s->e2e_sess_handle, s->partition_name,
                                       static_cast<uint32_t>(strnlen(s->partition_name, 15)),
                                       as_target<PartitionInfo>(target)),
                  target)
          : nullptr;
    if (!msg) {
        LOG_ERR_AS(fn, "invalid request buffer");
        return 1;
    }
    uint32_t sess = 0;
    int rc = 1;
    auto *h = reinterpret_cast<DaemonMsgHeader *>(msg);
    if (get_e2e_sess_handle(conn, &sess) != 0) {
        LOG_ERR_AS(fn, "Failed to get e2e for connection");
    } else {
        h->inconn = static_cast<uint64_t>(-1);
        if (e2e_encrypt_msg(conn, h, msg + sizeof *h, h->in_len, sess) != 0)
            LOG_ERR_AS(fn, "Failed to encrypt message");
        else
            rc = 0;
    }
    free(msg);
    return rc;
}

// The answer's req_id says whose session was authorized. With worker 0 it must be the management
// session, and the HSM information is requested next. With worker 1 conn is still the management
// connection, and the partition request goes out on the connection of the worker named.
bool handle_authorize_response(ServerCtx *s, Connection *conn, DaemonMsgHeader *hdr,
                               const uint8_t *body, uint32_t len, int worker) {
    const char *fn = "handle_authorize_response";
    if (!answer_acceptable(fn, hdr, body, len, conn, 221, 16)) return false;
    LOG_INF_AS(fn, "Got Authorize session response from conn:%p", static_cast<void *>(conn));
    if (!answer_status_ok(fn, body, "Authorize session")) return false;
    uint32_t sess = 0;
    if (worker) {
        // The id comes from the message, so it is checked before the lookup. With 4 workers, 0 to
        // 3 pass, and the management value 0xFFFFFFFF is refused as well.
        if (hdr->req_id >= conf.workers) {
            LOG_ERR_AS(fn, "Invalid worker id:%u received from conn:%p", hdr->req_id,
                       static_cast<void *>(conn));
            return false;
        }
        // Only success matters here; get_partition_info fetches the worker's own handle.
        if (get_e2e_sess_handle(conn, &sess) != 0) {
            LOG_ERR_AS(fn, "E2E connection not completed");
            return false;
        }
        Connection *w = get_worker_connid_for_server(s, static_cast<int>(hdr->req_id));
        if (!w) {
            LOG_ERR_AS(fn, "Failed to get worker connid for server:%u, id:%u", s->nodeid,
                       hdr->req_id);
            return false;
        }
        if (get_partition_info(w) == 1) {
            LOG_ERR_AS(fn, "Failed to get Partition info");
            return false;
        }
        LOG_INF_AS(fn, "Authorize session SUCCESS");
        return true;
    }
    if (hdr->req_id != 0xFFFFFFFFu) {
        LOG_ERR_AS(fn, "Invalid worker id:%u received from conn:%p", hdr->req_id,
                   static_cast<void *>(conn));
        return false;
    }
    if (get_e2e_sess_handle(conn, &sess) != 0) {
        LOG_ERR_AS(fn, "E2E connection not completed");
        return false;
    }
    LOG_INF_AS("get_hsm_info", "Get HSM Info using e2e mgmtch");
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    uint8_t *msg = built(Zym2GetHSMInfo2(s->e2e_sess_handle, as_target<HsmInfo>(target)), target);
    bool ok = false;
    if (!msg) {
        LOG_ERR_AS("get_hsm_info", "invalid request buffer");
    } else {
        auto *h = reinterpret_cast<DaemonMsgHeader *>(msg);
        h->inconn = static_cast<uint64_t>(-1);
        if (e2e_encrypt_msg(conn, h, msg + sizeof *h, h->in_len, sess) != 0)
            LOG_ERR_AS("get_hsm_info", "Failed to encrypt message");
        else
            ok = true;
    }
    free(msg);
    if (!ok) {
        LOG_ERR_AS(fn, "Failed to get HSMinfo");
        return false;
    }
    LOG_INF_AS(fn, "Authorize session SUCCESS");
    return true;
}

// Checks the server's FIPS state and AWPAY mode against those of the servers before it, then takes
// the step that fits the session. A mismatch returns false, which fails the handshake.
bool handle_partition_info_response(ServerCtx *s, Connection *conn, DaemonMsgHeader *hdr,
                                    const uint8_t *body, uint32_t len) {
    const char *fn = "handle_partition_info_response";
    if (!answer_acceptable(fn, hdr, body, len, conn, 162, 264)) return false;
    LOG_INF_AS(fn, "Got Partition Info from conn:%p", static_cast<void *>(conn));
    if (!answer_status_ok(fn, body, "GetPartitionInfo")) return false;
    LOG_INF_AS(fn, "GetPartitionInfo success %d : %s", 0, Zym2ResultAsString(0));
    // Every worker's answer lands here, each on its own event thread.
    const uint8_t fips = body[64], awpay = body[178];
    pthread_mutex_lock(&s->mutex);
    s->fips_state = fips;
    pthread_mutex_unlock(&s->mutex);
    LOG_INF_AS(fn, "HSM FIPS STATE %d", fips);
    // Test and store share one locked section; otherwise two servers answering at once could both
    // take themselves for the first.
    pthread_mutex_lock(&g_fips_state_lock);
    bool fips_ok = true;
    // 255 is refused even from the first server, so it cannot become the value the others are held
    // to.
    if (fips == 255) {
        if (g_fips_state == -1)
            LOG_ERR_AS(fn, "Incorrect fips state: %u received from node: %u", fips, s->nodeid);
        else
            LOG_ERR_AS(fn,
                       "Incorrect fips state: %u received from node: %u. Expected fips state: %d",
                       fips, s->nodeid, g_fips_state);
        fips_ok = false;
    } else if (g_fips_state == -1) {
        // The first valid report sets the expectation: after a 2, a server reporting 3 is refused.
        g_fips_state = fips;
    } else if (g_fips_state != fips) {
        LOG_ERR_AS(fn, "Incorrect fips state: %u received from node: %u. Expected fips state: %d",
                   fips, s->nodeid, g_fips_state);
        fips_ok = false;
    }
    pthread_mutex_unlock(&g_fips_state_lock);
    if (!fips_ok) return false;
    update_global_info_cache(hdr, body, len);
    pthread_mutex_lock(&s->mutex);
    s->awpay_mode = awpay;
    pthread_mutex_unlock(&s->mutex);
    LOG_INF_AS(fn, "HSM AWPAY MODE %d", awpay);
    pthread_mutex_lock(&g_awpay_state_lock);
    bool awpay_ok = true;
    // Same scheme as for FIPS, with its own lock and without a refused value.
    if (g_awpay_state == -1) {
        g_awpay_state = awpay;
    } else if (g_awpay_state != awpay) {
        LOG_ERR_AS(fn, "Incorrect awpay state: %u received from node: %u. Expected awpay state: %d",
                   awpay, s->nodeid, g_awpay_state);
        awpay_ok = false;
    }
    pthread_mutex_unlock(&g_awpay_state_lock);
    if (!awpay_ok) return false;
    pthread_mutex_lock(&conn->e2e_lock);
    E2eHandle *h = conn->e2e;
    // Copied under the lock; afterwards h is only compared with null.
    bool master = h && h->master;
    pthread_mutex_unlock(&conn->e2e_lock);
    if (!h) {
        LOG_ERR_AS(fn, "E2E connection not completed");
        return false;
    }
    // The master's answer opens the workers. Every other session is a worker whose handshake ends
    // with this answer, so it is counted.
    if (master) {
        init_workers(s, conn);
        return true;
    }
    return handle_post_server_connections(s);
}
