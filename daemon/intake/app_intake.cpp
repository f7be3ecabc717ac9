// Application connections and the intake in their current form (see
// app_intake.h): every application message is taken off whole and answered,
// so an application never waits on a request the daemon cannot serve yet.
// Runs on the connection's event thread; the cache has its own lock.
#include "app_intake.h"

#include <event2/buffer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "clock.h"
#include "connection.h"
#include "daemon_globals.h"
#include "log.h"
#include "app_rsrc.h"
#include "byte_order.h"
#include "delete_lists.h"
#include "intake_upcalls.h"
#include "ha_hooks.h"
#include "intake_internal.h"
#include "pending_reqs.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "zym2_keys.h"
#include "rsrc_tables.h"
#include "zym2_status.h"

namespace {

uint32_t index_of(const DaemonMsgHeader *h) {
    // Bits 14 to 23 carry the application index, so it lies between 0 and 1023. The low 10 bits
    // are the session id: 0xC005 is application 3, session 5.
    return (h->sess_handle >> 14) & 0x3FF;
}

// Must run after app_checks, since bind_connection still reads cli_unique_value. From here on the
// daemon uses these fields for itself: a nonzero cli_unique_value is later read as the address of
// a retry entry, so what the application sent must not stay.
void clear_pass_fields(DaemonMsgHeader *hdr) {
    hdr->daemon_flags &= static_cast<uint8_t>(~0x10u);
    hdr->cli_unique_id = 0;
    hdr->cli_unique_value = 0;
    hdr->op_ctx = 0;
}

/* Binding a new thread connection to its application; 0 or the status. */
uint32_t bind_connection(Connection *conn, AppConnCtx *ctx, const DaemonMsgHeader *hdr,
                         uint32_t index) {
    // The value is compared as seconds; one older than client_start_time is refused, an equal one
    // passes.
    if (hdr->cli_unique_value < static_cast<uint64_t>(client_start_time.tv_sec)) {
        LOG_INF("Invalid app connection : 0x%lx", conn_id(conn));
        return 0x4000005b;
    }
    if (!is_app_id_active(index)) {
        LOG_ERR("Received invalid APP id 0x%x", index);
        return 138;
    }
    if (!is_valid_app_thread(index, hdr)) {
        LOG_ERR("Invalid app thread connection : 0x%lx", conn_id(conn));
        return 0x40000040;
    }
    // Lock order is global_app_lock, then the connection's lock. Holding the first keeps the state
    // from changing between the test and the copy into ctx.
    pthread_mutex_lock(&global_app_lock);
    const int32_t state = global_app[index].state;
    // State 0 leaves ctx untouched, so the connection stays unbound and a later message can try to
    // bind it again.
    if (state != 0) {
        pthread_rwlock_wrlock(&ctx->lock);
        ctx->app_id = static_cast<int32_t>(index);
        ctx->state = state;
        pthread_rwlock_unlock(&ctx->lock);
    }
    pthread_mutex_unlock(&global_app_lock);
    if (state == 0) {
        LOG_ERR("APP id 0x%x is not initialized", index);
        return 138;
    }
    LOG_INF("New thread of app[id: 0x%x] connected with connid: 0x%lx", index, conn_id(conn));
    if (insert_connid_to_app_conn_tree(index, conn) != 0) return 138;
    return 0;
}

/* The checks of one message; 0 when it passes, else the refusal's status. */
uint32_t app_checks(Connection *conn, const DaemonMsgHeader *hdr) {
    const uint32_t index = index_of(hdr);
    auto *ctx = static_cast<AppConnCtx *>(conn_getpriv(conn));
    if (!ctx) return 138;
    pthread_rwlock_rdlock(&ctx->lock);
    // -1 marks a connection not yet bound to an application. The value is copied out so that the
    // lock is not held during the checks, some of which take it again.
    const int32_t bound = ctx->app_id;
    pthread_rwlock_unlock(&ctx->lock);
    const bool mgmt = hdr->msg_type == 'V';
    const uint16_t op = hdr->opcode;
    if (mgmt && op == 148) return 0;
    // Opcode 146 is accepted only on an unbound connection and does not bind it here. Once bound,
    // the same request is refused.
    if (mgmt && op == 146) {
        if (bound == -1) return 0;
        LOG_ERR("APP id[0x%x] already initialized", static_cast<uint32_t>(bound));
        return kMalformed;
    }
    // Opcodes 36, 37 and 147 need neither a session nor a login, while 38 and 39 need a session
    // only. These exceptions hold for type 'V'; the same numbers under another type get both
    // checks.
    bool session_check = true, login_check = true;
    if (mgmt && (op == 36 || op == 37 || op == 147)) session_check = login_check = false;
    if (mgmt && (op == 38 || op == 39)) login_check = false;
    // The first message that reaches this point binds the connection. Later ones must carry the
    // same application index, so one connection cannot switch between applications.
    if (bound == -1) {
        if (uint32_t st = bind_connection(conn, ctx, hdr, index)) return st;
    } else if (!is_app_id_active(index)) {
        LOG_ERR("Received invalid APP id 0x%x", index);
        return 138;
    } else if (static_cast<uint32_t>(bound) != index) {
        LOG_ERR("APP IDs[0x%x, 0x%x] mismatch", static_cast<uint32_t>(bound), index);
        return kMalformed;
    }
    // The session must exist and also belong to this application; a valid handle of another
    // application fails the second test.
    if (session_check &&
        !(is_sess_valid(hdr->sess_handle) && is_valid_app_session(index, hdr->sess_handle))) {
        LOG_ERR("Invalid session id[0x%x] received", hdr->sess_handle & 0x3FF);
        return 0x40000051;
    }
    if (login_check && !(mgmt && (op == 13 || op == 14 || op == 148 || op == 162 || op == 253))) {
        if (!is_sess_privileged(hdr->sess_handle, -1)) {
            pthread_mutex_lock(&global_app_lock);
            // Read only to log a disagreement between the two records. The session's own state
            // decides, and the refusal is the same either way.
            const bool says_logged_in = global_app[index].state == 2;
            pthread_mutex_unlock(&global_app_lock);
            if (says_logged_in)
                LOG_ERR("Mismatch in session state and global state for app 0x%x", index);
            return 0x40000050;
        }
    }
    if (hdr->msg_type == 'r') {
        const bool capable = is_app_sm_supported(static_cast<uint16_t>(index));
        // Opcode 1 is let through for an application that is not yet capable, provided no SM
        // application is connected. Other 'r' opcodes need the capability first.
        if (op == 1) {
            if (!capable) {
                pthread_mutex_lock(&g_sm_info.lock);
                const bool full = g_sm_info.sm_app_connected != 0;
                pthread_mutex_unlock(&g_sm_info.lock);
                if (full) {
                    LOG_ERR("Max SM apps are connected");
                    return 0x4000005c;
                }
            }
        } else if (!capable) {
            LOG_ERR("SM handshake not completed by app 0x%x", index);
            return 619;
        }
    }
    return 0;
}

// Consulted for type 'V' only, and after the test for a preferred server: without one, these
// opcodes get the no-server or not-logged-in status instead.
bool is_refused_opcode(uint16_t op) {
    switch (op) {
        case 0:
        case 1:
        case 3:
        case 4:
        case 9:
        case 18:
        case 28:
        case 29:
        case 43:
        case 46:
        case 49:
        case 50:
        case 161:
        case 243:
        case 252:
            return true;
        default:
            return false;
    }
}

// Lists what goes on to dispatch without a preferred server. Opcodes 148, 162 and 253 are left out
// because daemon_app_readcb treats them separately: the first two are answered from the cache, the
// last may be parked.
bool dispatched_without_server(const DaemonMsgHeader *h) {
    if (h->msg_type == 'U') return true;
    if (h->msg_type == 'r') return h->opcode == 2;
    if (h->msg_type != 'V') return false;
    const uint16_t op = h->opcode;
    return op == 13 || op == 14 || (op >= 36 && op <= 39) || op == 146 || op == 147;
}

void forward(IntakeMsg &m) {
    if (!intake_remove(m)) return;
    m.hdr->inconn = reinterpret_cast<uintptr_t>(m.conn);
    // Set before the call, because the message then belongs to the sender and a later
    // intake_release must not free it.
    m.handed_on = true;
    intake_upcalls.send_to_server(m.conn, m.message, m.hdr->in_len, *m.hdr);
}

/* 'r': the cluster SM header checks, then the cluster-wide operations or
 * one server. */
void sm_request(IntakeMsg &m) {
    if (!intake_remove(m)) return;
    DaemonMsgHeader *h = m.hdr;
    const unsigned long app = h->sess_handle;
    // Must precede the reads below, which take the first 16 bytes of the body, and the subtraction
    // of the cluster header from in_len.
    if (h->in_len < 136) {
        LOG_ERR("Invalid SM msg of size:%d", static_cast<int>(h->in_len));
        intake_refuse(m, kMalformed);
        return;
    }
    h->inconn = reinterpret_cast<uintptr_t>(m.conn);
    h->app_sess_handle = h->sess_handle;
    const uint8_t *body = m.message + kHdr;
    uint64_t version;
    uint32_t flags, mask;
    // The three fields are copied without conversion, so they are in host byte order: version at
    // 0, flags at 8, node mask at 12. A version of 0 skips the version check.
    memcpy(&version, body, 8);
    memcpy(&flags, body + 8, 4);
    memcpy(&mask, body + 12, 4);
    if (version != 0 && version != sm_cluster_version.load()) {
        LOG_ERR("Invalid sm cluster version: %lu of App %lx", static_cast<unsigned long>(version),
                app);
        intake_refuse(m, 0x4000005e);
        return;
    }
    if (!is_valid_sm_flags(flags)) {
        LOG_ERR("Invalid req_flag: 0x%x in SM request of App %#lx", flags, app);
        intake_refuse(m, 0x40000089);
        return;
    }
    if (mask != 0) {
        pthread_mutex_lock(&clust_srv_lock);
        const uint32_t enabled = enabled_node_id_mask;
        pthread_mutex_unlock(&clust_srv_lock);
        // Refuses a mask naming a node that is not enabled. With mask 0b101 and enabled 0b011, bit
        // 0b100 remains and the request is refused. A zero mask names no node and skips this.
        if (mask & ~enabled) {
            LOG_ERR("Invalid cluster_node_info: 0x%x in SM request of App %#lx", mask, app);
            intake_refuse(m, 0x40000089);
            return;
        }
    }
    // Must come before in_len is reduced: a request for one server is forwarded whole, with its
    // cluster header still counted.
    if (!is_valid_ha_op(h->msg_type, h->opcode, flags, mask)) {
        LOG_DBG("Sending SM opcode[%d] to single node", h->opcode);
        forward(m);
        return;
    }
    const char *fn = "handle_sm_ha_req";
    h->in_len = static_cast<uint16_t>(h->in_len - CLUSTER_SM_HEADER_SIZE);
    HaEvent ev{};
    // Copied after the reduction, so the event's in_len describes the part behind the cluster
    // header, which travels separately in sm_header.
    ev.header = *h;
    memcpy(ev.sm_header, body, CLUSTER_SM_HEADER_SIZE);
    uint8_t *rest = m.message + kHdr + CLUSTER_SM_HEADER_SIZE;
    uint32_t size = h->in_len;
    uint32_t offset = 0;
    bool ok = false;
    if (validate_request_from_app(rest, size, 96) < 0) {
        LOG_ERR_AS(fn, "Invalid app 0x%lx sm request with opcode 0x%x", app, h->opcode);
    } else if (uint8_t *payload = get_message_from_packet(rest, &size, h, &offset)) {
        ev.msg = payload;
        ev.msg_size = size;
        int rc = wexa_op_context_sm_handler(h, &ev, HA_MODE_REQUEST);
        // The handler may put another buffer in ev.msg, and that one is freed here. The original
        // payload is not freed at this point.
        if (ev.msg != payload) free(ev.msg);
        if (rc == -1) {
            // The framework has answered the application itself.
            LOG_ERR_AS(fn, "Failed to handle HA operation for opcode 0x%x", h->opcode);
            intake_release(m);
            return;
        }
        if (rc == 0) {
            LOG_DBG_AS(fn, "opcode 0x%x is handled in HA operations", h->opcode);
            ok = true;
        } else {
            LOG_ERR_AS(fn, "Invalid return value from sm handler for opcode 0x%x", h->opcode);
        }
    } else {
        LOG_ERR_AS(fn, "Failed to get msg with opcode 0x%x of App 0x%lx", h->opcode, app);
    }
    if (ok) {
        // The message is released as soon as the handler returns 0, although server answers may
        // still be due, so an operation cannot rely on this buffer afterwards.
        intake_release(m);
        return;
    }
    LOG_ERR_AS(fn, "Failed to handle sm msg opcode 0x%x of App 0x%lx ", h->opcode, app);
    // Restores the length so that the refusal works with the header as the application sent it.
    h->in_len = static_cast<uint16_t>(h->in_len + CLUSTER_SM_HEADER_SIZE);
    intake_refuse(m, kMalformed);
}

/* The preferred server's session handle, for a request the daemon builds. */
uint32_t preferred_session_handle() {
    uint32_t sess = 0;
    // Lock order is preferred_srv_lock, then the server's mutex. The handle is copied out under
    // both; without a preferred server the result is 0.
    pthread_mutex_lock(&preferred_srv_lock);
    if (ServerCtx *s = preferred_srv) {
        pthread_mutex_lock(&s->mutex);
        sess = s->e2e_sess_handle;
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&preferred_srv_lock);
    return sess;
}

void key_delete(IntakeMsg &m) {
    if (!intake_remove(m)) return;
    DaemonMsgHeader *h = m.hdr;
    const uint8_t *body = m.message + kHdr;
    // The key fills bytes 24 to 31 of the input data, so 32 is the least length that holds it.
    if (validate_request_from_app(body, h->in_len, 32) < 0) {
        intake_refuse(m, kMalformed);
        return;
    }
    const uint64_t body_key = get_be64(request_input_data(body) + 24);
    const unsigned long key_l = static_cast<unsigned long>(body_key);
    // The owner's node index travels in serveridx.
    const uint64_t key = key_with_node_bits(body_key, h->serveridx);
    uint32_t node = 0;
    // Looks up the key with its node bits added, while body_key, as the application wrote it, is
    // used for logging and for the tombstone request. A session key is deleted on its own node;
    // one that is no session key goes on to the end of this function.
    const int kind = is_session_key(key, h->sess_handle, &node);
    if (kind == SESS_KEY_OWN) {
        auto *ctx = static_cast<AppConnCtx *>(conn_getpriv(m.conn));
        pthread_rwlock_rdlock(&ctx->lock);
        const int32_t bound = ctx->app_id;
        pthread_rwlock_unlock(&ctx->lock);
        SessKeyNode k{};
        k.base.node.key = key | SESS_KEY_BIT;
        k.base.nodeid = node;
        // Works on a copy so that m.hdr stays unchanged for the refusals below.
        DaemonMsgHeader app_hdr = *h;
        app_hdr.inconn = reinterpret_cast<uintptr_t>(m.conn);
        timespec req_time{};
        int rc = del_key_from_hsm(&k, m.conn, m.message, &app_hdr, 0, &req_time);
        if (rc == 0) {
            // The message went with the delete; its answer ends the request.
            if (m.retry) m.retry->request = nullptr;
            // Both pointers have to be cleared. intake_release frees retry->request when it
            // differs from message, so clearing only this one would free a buffer that the delete
            // now owns.
            m.message = nullptr;
            delete_session_key_from_app_tree(static_cast<uint32_t>(bound), key | SESS_KEY_BIT);
            update_session_key_to_delete(key | SESS_KEY_BIT, m.conn, &req_time);
            intake_release(m);
            return;
        }
        if (rc == -3) {
            intake_refuse(m, 0x4000004a);
            return;
        }
        if (rc == -4) {
            intake_release(m);  // answered with the lost server's requests
            return;
        }
        LOG_ERR("Failed to delete session key:%lu", key_l);
        intake_refuse(m, 173);
        return;
    }
    if (kind == SESS_KEY_OTHER) {
        LOG_ERR("Not permitted to access key(%lu)", key_l);
        intake_refuse(m, 198);
        return;
    }
    if (kind == SESS_KEY_OWN_DELETING) {
        LOG_ERR("Key(%lu) delete is in progress", key_l);
        intake_refuse(m, 0x40000059);
        return;
    }
    if (kind == SESS_KEY_LOOKUP_ERROR) {
        LOG_ERR("Failed to check key %lu status", key_l);
        intake_refuse(m, 173);
        return;
    }
    LOG_INF("Destroy object for key %lu", key_l);
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    // The application's message is replaced by a newly built tombstone request. The builder gets
    // the preferred server's session handle; the header then gets the application's handle and
    // req_id back, so the answer can be matched to its request.
    uint32_t rc = Zym2TombstoneKey(preferred_session_handle(), body_key, 0, &target);
    auto *built = static_cast<uint8_t *>(target.ptr);
    if (rc != 0 || !built) {
        free(built);
        LOG_ERR("Failed to create request buffer");
        intake_refuse(m, kMalformed);
        return;
    }
    DaemonMsgHeader bh;
    memcpy(&bh, built, sizeof bh);
    bh.req_id = h->req_id;
    bh.sess_handle = h->sess_handle;
    bh.inconn = reinterpret_cast<uintptr_t>(m.conn);
    bh.cli_unique_value = h->cli_unique_value;  // a retry entry goes on with it
    bh.cli_unique_id = 0;
    bh.op_ctx = 0;
    memcpy(built, &bh, sizeof bh);
    *h = bh;
    // body points into this buffer and must not be used from here on. The retry entry is
    // redirected below because it would otherwise keep the freed address.
    free(m.message);
    m.message = built;
    if (m.retry) m.retry->request = built;
    m.handed_on = true;
    intake_upcalls.send_to_server(m.conn, built, bh.in_len, bh);
}

}  // namespace

bool intake_remove(IntakeMsg &m) {
    // Calling this again is harmless: a message already taken off, or handed in by a retry, is
    // kept. On false the request has been answered and released, so callers just return.
    if (m.message) return true;
    m.message = recvevBuffer(m.input, kHdr + m.hdr->in_len);
    if (m.message) return true;
    // Kept in the input it would be dispatched again and again.
    intake_drain(m);
    sendErrorToApp(m.conn, m.hdr, 0x4000004a);
    intake_release(m);
    return false;
}

void intake_drain(IntakeMsg &m) {
    // Does nothing once the message is off the input; a second drain would eat into the next
    // message on the connection.
    if (m.input && !m.message) evbuffer_drain(m.input, kHdr + m.hdr->in_len);
}

void intake_refuse(IntakeMsg &m, uint32_t status) {
    // The order matters: the input is drained while m.message still tells whether that is needed,
    // and the release comes last, after the error has been sent.
    intake_drain(m);
    sendErrorToApp(m.conn, m.hdr, status);
    intake_release(m);
}

void intake_release(IntakeMsg &m) {
    // handed_on makes this run once: it is set when another owner takes the message and again at
    // the end here.
    if (m.handed_on) return;
    // A retry entry usually shares the message's buffer. Its request is freed separately only when
    // the two differ, which avoids freeing one buffer twice.
    if (m.retry && m.retry->request != m.message) free_request_copy(m.retry->request);
    free(m.retry);
    // A login copy is freed with its whole length, so in_len must still match the buffer when a
    // login message gets here.
    if (m.message && m.hdr && intake_is_login(m.hdr))
        intake_free_login_copy(m.message, kHdr + m.hdr->in_len);
    else
        free_request_copy(m.message);
    m.retry = nullptr;
    m.message = nullptr;
    m.handed_on = true;
}

void intake_local_answer(IntakeMsg &m) {
    if (!intake_remove(m)) return;
    // m.hdr is the working copy and may have changed since the message arrived, so it is written
    // back over the message's header before add_app_resp reads it.
    memcpy(m.message, m.hdr, kHdr);
    uint32_t out_len = 0;
    uint8_t *reply = add_app_resp(m.conn, m.message, m.hdr->in_len, &out_len);
    const bool login_or_logout =
        m.hdr->msg_type == 'V' && (m.hdr->opcode == 13 || m.hdr->opcode == 14);
    DaemonMsgHeader rh;
    uint32_t word = 0;
    if (reply) {
        memcpy(&rh, reply, kHdr);
        // The first four bytes of the reply's body; word stays 0 when the body is shorter or there
        // is no reply.
        if (out_len >= 4) memcpy(&word, reply + kHdr, 4);
        sendBuffer(m.conn, reply, static_cast<uint32_t>(kHdr + out_len));
        free(reply);
    } else {
        // No reply of its own: the request's header alone, never its body
        // (a login's would carry the password back).
        memcpy(&rh, m.message, kHdr);
        sendErrorToApp(m.conn, &rh, rh.status);
    }
    // The cluster error is left alone only when status and word are both nonzero. Status 0 with
    // word 5 records 5, status 7 with word 0 records 0, and status 7 with word 5 records nothing.
    if (login_or_logout && !(rh.status != 0 && word != 0))
        intake_upcalls.update_cluster_error(m.conn, rh.req_id, word, rh.opcode);
    LOG_DBG("Sending Resp to Application %lx", conn_id(m.conn));
    intake_release(m);
}

int validate_app(Connection *conn, evbuffer *input, DaemonMsgHeader *hdr) {
    if (hdr->msg_type != 'U') {
        if (uint32_t status = app_checks(conn, hdr)) {
            LOG_ERR(
                "app validation failed for APP id 0x%x received for msg_type:0x%x, opcode:0x%x, "
                "op:0x%x",
                index_of(hdr), hdr->msg_type, hdr->opcode, hdr->operation);
            // Removes the refused message so that the next read starts at a header. hdr is still
            // used afterwards, so it must be a copy and not point into input.
            evbuffer_drain(input, kHdr + hdr->in_len);
            sendErrorToApp(conn, hdr, status);
            return -1;
        }
    }
    clear_pass_fields(hdr);
    return 0;
}

void daemon_app_readcb(Connection *conn, evbuffer *input, DaemonMsgHeader *hdr, uint8_t *message) {
    IntakeMsg m{conn, input, hdr, message, nullptr, false};
    // A retry arrives with a message and no input, and cli_unique_value holds the address of its
    // entry. For a message read from a connection the field is not taken as an address.
    if (!input && message && hdr->cli_unique_value)
        m.retry =
            reinterpret_cast<ServerPendingReq *>(static_cast<uintptr_t>(hdr->cli_unique_value));
    const uint8_t type = hdr->msg_type;
    if (type == 'U' && hdr->operation == CALL_A2D_SERVICE) {
        intake_daemon_services(m);
        return;
    }
    // A new request drops the cluster error kept for its req_id. The query for that error is
    // exempt, since clearing first would erase what it asks for.
    if (!(type == 'U' && hdr->operation == CALL_CLUSTER_ERROR))
        intake_upcalls.clear_cluster_error(conn, hdr->req_id);
    pthread_mutex_lock(&preferred_srv_lock);
    const bool have_preferred = preferred_srv != nullptr;
    pthread_mutex_unlock(&preferred_srv_lock);
    // Retries are excluded: parking leaves the message in the connection's input, and a retry has
    // none.
    const bool list_users = type == 'V' && hdr->opcode == 253 && !m.retry;
    if (list_users) {
        DaemonMsgHeader parked;
        ParkState st = take_parked_if_due(conn, have_preferred, &parked);
        if (st == PARK_PARKED) return;  // still parked: the message stays where it is
        if (st == PARK_EXPIRED) {
            intake_drain(m);
            // The answer is the parked request's header alone, so its lengths are zeroed to match.
            parked.in_len = parked.out_len = parked.out_len2 = 0;
            parked.status = 0x40000040;
            sendBuffer_with_header(conn, &parked, nullptr, 0, nullptr);
            return;
        }
    }
    // have_preferred is a snapshot taken before the lock was released, so the server may be gone
    // by the time the request is dispatched.
    bool dispatch_now = have_preferred || dispatched_without_server(hdr);
    if (!dispatch_now && list_users) {
        if (intake_park_list_users(m)) return;
        dispatch_now = true;  // a server became ready while it was parked
    }
    if (!dispatch_now) {
        // The message is taken off before it is answered; left in the input, it would be read
        // again as a new request.
        if (!intake_remove(m)) return;
        if (type == 'V' && (hdr->opcode == 148 || hdr->opcode == 162)) {
            send_cached_info_to_app(conn, hdr);
        } else if (type == 'r' || is_sess_privileged(hdr->sess_handle, -1)) {
            // Without a server, a logged-in session and a request of type 'r' get 0x40000040.
            // Other sessions get 0x40000050, so the application learns that it has to log in
            // first.
            LOG_ERR("No preferred server found");
            sendErrorToApp(conn, hdr, 0x40000040);
        } else {
            LOG_INF("App 0x%lx is not logged in", static_cast<unsigned long>(hdr->sess_handle));
            sendErrorToApp(conn, hdr, 0x40000050);
        }
        intake_release(m);
        return;
    }
    print_header(hdr, "daemon_app_readcb");
    if (type == 'U') {
        switch (hdr->operation) {
            case CALL_CLUSTER_ERROR:
                intake_cluster_error_info(m);
                return;
            case CALL_VERSION:
                intake_version_exchange(m);
                return;
            case 8:
                intake_earlier_version(m);
                return;
            default:
                intake_unknown_service(m);
                return;
        }
    }
    if (type == 'r') {
        sm_request(m);
        return;
    }
    if (type != 'V') {
        forward(m);
        return;
    }
    const uint16_t op = hdr->opcode;
    if (is_refused_opcode(op)) {
        LOG_ERR("Command is not supported.");
        intake_refuse(m, ZYM2_ERR_INVALID_OPERATION);
    } else if (op == 13) {
        intake_login(m);
    } else if (op == 14) {
        intake_logout(m);
    } else if (op == 17) {
        key_delete(m);
    } else if ((op >= 36 && op <= 39) || op == 146 || op == 147) {
        intake_local_answer(m);
    } else {
        // Opcodes not handled above go to a server unchanged, so a new opcode is forwarded unless
        // it is added to one of these branches.
        forward(m);
    }
}
