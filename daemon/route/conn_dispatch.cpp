// The connection-event callback: what arrives on an application, server or
// smart-card connection, sorted by connection and by message. Runs on the
// connection's event thread; takes the connection's e2e_lock alone and the
// server's mutex alone, released before any call into other modules.
#include <event2/buffer.h>

#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "clock.h"
#include "cluster_info.h"
#include "connection.h"
#include "crypto_ctx.h"
#include "daemon_conf.h"
#include "des3_mitigation.h"
#include "e2e_handle.h"
#include "e2e_response.h"
#include "reply_delivery.h"
#include "ha_hooks.h"
#include "handshake.h"
#include "loadbalancer.h"
#include "log.h"
#include "net_settings.h"
#include "pending_reqs.h"
#include "rsrc_status.h"
#include "scard_link.h"
#include "server_callbacks.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "zym2_status.h"

namespace {

// Size of the fixed header in front of each message. in_len counts the body alone, so a whole
// message takes kHdr + in_len bytes, and that sum is what gets tested, read and drained.
constexpr size_t kHdr = sizeof(DaemonMsgHeader);

// Callers return without draining when this is false, so a partly received message stays at the
// head of the buffer with its header intact.
bool whole_message(evbuffer *input, const DaemonMsgHeader &h) {
    return evbuffer_get_length(input) >= kHdr + h.in_len;
}

// Drops everything buffered, including messages behind the current one. It suits only a server
// that is being given up; elsewhere it would discard answers that requests still wait for.
void drain_all(evbuffer *input) {
    evbuffer_drain(input, evbuffer_get_length(input));
}

/* Answers to requests that free an HSM resource: a key delete, a context free. */
bool frees_resource(const DaemonMsgHeader &h) {
    return (h.msg_type == 'V' && h.opcode == 17) || (h.msg_type == 'Y' && h.opcode == 2);
}

// Types that answer a request. In daemon_ready_ssl_readcb everything else is treated as a message
// the server started itself. 'W' is not named here, so it counts as an answer only if
// is_crypto_cmd accepts it.
bool is_reply_class(uint8_t t) {
    return is_crypto_cmd(t) || t == 'V' || t == 'X' || t == 'Y' || t == 'r';
}

// Waits for the complete message, checks it, then passes on a local, possibly edited, header. This
// function drains nothing itself: daemon_app_readcb is given the same input buffer along with the
// header copy.
void on_app_data(Connection *conn, evbuffer *input, const uint8_t *first) {
    DaemonMsgHeader h;
    // Copied instead of cast, because first points to raw bytes with no alignment promise and the
    // copy can be changed without touching the buffer.
    memcpy(&h, first, kHdr);
    if (!whole_message(input, h)) {
        LOG_DBG("Didn't recieve complete request from app, retry");
        return;
    }
    // A 'U' request does not go through validate_app, so flag 0x10, both client id fields and
    // op_ctx are cleared here and whatever the application put in them goes no further.
    if (h.msg_type == 'U') {
        h.daemon_flags &= static_cast<uint8_t>(~0x10u);
        h.cli_unique_id = 0;
        h.cli_unique_value = 0;
        h.op_ctx = 0;
    } else if (validate_app(conn, input, &h) != 0) {
        return;
    }
    daemon_app_readcb(conn, input, &h, nullptr);
}

// Acts only on connections the daemon opened to a server. Whether it was the management connection
// is looked up under the mutex and decides just the log text: in both cases the close is requested
// for the whole server, so one silent worker connection is enough.
void on_read_timeout(Connection *conn) {
    if (!conn_ISCONNECTEDCONN(conn)) return;
    auto *s = static_cast<ServerCtx *>(conn_getpriv(conn));
    if (!s) return;
    pthread_mutex_lock(&s->mutex);
    bool mgmt = s->mgmt_conn == conn;
    pthread_mutex_unlock(&s->mutex);
    unsigned long id = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(conn));
    if (mgmt)
        LOG_INF("Keepalive : Connection lost with server: %s, connid : %lx, nodeid : %d",
                s->hostname, id, static_cast<int>(s->nodeid));
    else
        LOG_INF("Keepalive : Worker connection lost with server: %s, connid : %lx, nodeid : %d",
                s->hostname, id, static_cast<int>(s->nodeid));
    close_conn_with_server(s, SRV_DOWN);
}

// Moves a reporting server to SRV_HANG, unless it is already down or due for reconnect.
// Overwriting SRV_RECONNECT_PENDING would lose the reconnect, since reconnect_pending_servers
// picks servers by exactly that state.
void hang_report(ServerCtx *s) {
    LOG_ERR("Got hang message from server: %u", s->nodeid);
    pthread_mutex_lock(&s->mutex);
    uint32_t st = s->state;
    if (st == SRV_DOWN || st == SRV_RECONNECT_NOW || st == SRV_RECONNECT_PENDING) {
        pthread_mutex_unlock(&s->mutex);
        LOG_INF("Server %u marked for disconnect", s->nodeid);
        return;
    }
    s->state = SRV_HANG;
    pthread_mutex_unlock(&s->mutex);
    check_preferred_srv_status_clock(nullptr, PREFER_RECHOOSE);
    set_wrr_flags(static_cast<int>(s->nodeid), WRR_DISABLED, static_cast<int>(s->zoneid));
    // st is the state from before the change to SRV_HANG. Only a server that was logged in has its
    // resources deleted and its cluster-wide operations cleaned up.
    if (st == SRV_LOGGED_IN) {
        delete_server_rsrcs(s->nodeid);
        cleanup_ha_ops_to_server(s);
    }
}

// Gives the state machine the header alone: ev.msg stays null and the body is discarded. The free
// afterwards releases a buffer the handler may have put in ev.msg, and does nothing if it is still
// null.
void cluster_op_path(Connection *conn, evbuffer *input, DaemonMsgHeader *h, ServerCtx *s) {
    HaEvent ev{};
    ev.header = *h;
    ev.server_conn = conn;
    ev.from_reply = 1;
    LOG_INF("Handling non e2e HA message from server: %d, ctx: 0x%lx", static_cast<int>(s->nodeid),
            static_cast<unsigned long>(h->op_ctx));
    // Drained before the handler runs, because the handler receives h through a mutable pointer
    // and in_len must still be the received length here.
    evbuffer_drain(input, kHdr + h->in_len);
    wexa_op_context_sm_handler(h, &ev, HA_MODE_REPLY);
    free(ev.msg);
}

/* A message the server sent on its own. */
void server_own_message(Connection *conn, evbuffer *input, const DaemonMsgHeader &h, ServerCtx *s) {
    // The requested length includes the header, so the body starts at msg + kHdr. The buffer
    // belongs to this function and is freed after the switch, so each case must break and not
    // return.
    uint8_t *msg = recvevBuffer(input, kHdr + h.in_len);
    if (!msg) return;
    switch (h.msg_type) {
        case '@':
            connection_toreneg(conn);
            break;
        case 'A':
            connection_dosslreneg(conn);
            break;
        case 'B':
            connection_renegdone(conn);
            break;
        case 'U':
            cluster_info_from_server(msg + kHdr, s, h.in_len);
            break;
        case 'p':
            hang_report(s);
            break;
        default:
            LOG_ERR("Unsupported message [0x%02x] from server: %s ", h.msg_type, s->hostname);
            break;
    }
    free(msg);
}

/* A plain answer whose pending entry named `app`, still there. */
void deliver_plain(Connection *conn, evbuffer *input, DaemonMsgHeader &h, ServerCtx *s,
                   Connection *app) {
    const size_t n = kHdr + h.in_len;
    // Opcodes 148 and 162 have a cached answer, stored by update_global_info_cache when an earlier
    // one succeeded. A busy server is therefore answered from the cache instead of with an error.
    if (h.msg_type == 'V' && (h.opcode == 148 || h.opcode == 162) && h.status == ZYM2_HSM_BUSY) {
        send_cached_info_to_app(app, &h);
        evbuffer_drain(input, n);
        return;
    }
    // A non-zero op_ctx means a cluster-wide operation owns the request, so the application is not
    // answered from here. cluster_op_path drains the message itself, which is why this test stands
    // before the drain below.
    if (h.op_ctx) return cluster_op_path(conn, input, &h, s);
    // The body is thrown away: over this path an application learns the status and nothing else.
    if (evbuffer_drain(input, n) != 0) LOG_ERR("evbuffer_drain failed");
    sendErrorToApp(app, &h, h.status);
}

/* A server in state 4 or above. */
void daemon_ready_ssl_readcb(Connection *conn, evbuffer *input, DaemonMsgHeader &h, ServerCtx *s) {
    // The stages run in a fixed order: the 3DES notice, end-to-end records, the server's own
    // messages, then plain answers. The n bytes must leave the buffer exactly once, or the next
    // header would be read from the wrong offset.
    const size_t n = kHdr + h.in_len;
    // Handled ahead of reset_server_pending_cmd_stats, so this notice does not touch the
    // pending-command statistics.
    if (h.msg_type == DES3_MSG_TYPE_DONE) {
        uint8_t *msg = recvevBuffer(input, n);
        if (!msg) return;
        handle_3des_key_usage_mitigation_msg(msg + kHdr, s, h.in_len, &h.status);
        free(msg);
        return;
    }
    reset_server_pending_cmd_stats(&h, s, 1);
    // Needs status 0, a body and e2e_msg 2 or 3 together. An error status or an empty body falls
    // through to the plain path below even when e2e_msg is set.
    if (h.status == 0 && h.in_len != 0 && (h.e2e_msg == 2 || h.e2e_msg == 3)) {
        E2eWorkRecord *rec = get_e2e_thread_info(input, conn, &h, h.in_len);
        // Without a record there is nothing to decrypt, but the request must still end. It goes
        // through normal delivery with a null payload and ZYM2_ERR_ALLOC, so its pending entry is
        // taken off instead of lingering.
        if (!rec) {
            LOG_ERR("Failed to copy e2e response to thread info.");
            h.status = ZYM2_ERR_ALLOC;
            process_e2e_decrypted_response(conn, &h, nullptr, 0);
            return;
        }
        // One arrival can complete several answers: after the first record, further responses
        // pending on this connection are taken one at a time until none is left. A set stop ends
        // the loop with nothing delivered for that record.
        while (rec) {
            // The header is copied before the helper runs and rec is not read afterwards, so
            // delivery does not depend on the record outliving the decryption.
            DaemonMsgHeader rh = rec->header;
            uint8_t *payload = nullptr;
            uint32_t len = 0;
            int stop = 0;
            rh.status = get_e2e_decrypt_response_helper(rec, &payload, &len, &stop);
            if (stop) break;
            process_e2e_decrypted_response(conn, &rh, payload, len);
            rec = get_next_pending_e2e_response(conn);
        }
        return;
    }
    if (!is_reply_class(h.msg_type)) {
        server_own_message(conn, input, h, s);
        return;
    }
    LOG_ERR("Received non-E2E response for command:0x%x(0x%x) from Server:%u", h.opcode, h.msg_type,
            s->nodeid);
    // The same three statuses that success_status accepts in reply_delivery.cpp. Because h.status
    // itself is rewritten, the bookkeeping, the scoring and the reply below all see an error.
    if (h.status == 0 || h.status == 183 || h.status == 291) {
        LOG_ERR("Received success non-E2E response for command:0x%x(0x%x) from Server:%u", h.opcode,
                h.msg_type, s->nodeid);
        h.status = ZYM2_ERR_CRITICAL;  // a success must arrive end to end
    }
    // An inconn with all 64 bits set reads as -1 and marks a request the daemon made itself. For
    // those no pending entry is looked up and no application is answered.
    bool internal = static_cast<int64_t>(h.inconn) == -1;
    // The entry's handles, read by the cookie before the entry goes.
    PendingReqInfo info{};
    bool tracked = !internal && get_pending_req_info(s, h.cli_unique_value, &info);
    // The handlers are told about a free whatever its status, with a null entry if the request was
    // not tracked. A daemon-made free ends here; one asked for by an application goes on to be
    // answered.
    if (frees_resource(h)) {
        if (h.msg_type == 'V')
            handle_sess_key_del_response(&h, s, tracked ? &info : nullptr);
        else
            handle_ctx_free_response(&h, s, tracked ? &info : nullptr);
        if (internal) {
            evbuffer_drain(input, n);
            return;
        }
    } else if (h.msg_type == 'W' && h.status == RSRC_HSM_TOO_MANY_RECORDS &&
               conf.enable_3des_key_reuse && tracked) {
        // Works on a copy, so that the session handle from the pending entry can be filled in
        // without altering h, which is still needed for the reply.
        DaemonMsgHeader requester = h;
        requester.app_sess_handle = info.sess_handle;
        initiate_3des_key_usage_mitigation(&requester, s, info.key_handle);
    }
    // A busy answer is not scored. The third argument is fixed at 0, the value reply_delivery.cpp
    // passes for a failed answer, because success statuses were turned into an error above.
    if (h.status != ZYM2_HSM_BUSY && conf.success_rate_weight != 0)
        handle_server_result(s, 0, 0, 0, is_crypto_cmd(h.msg_type) ? 0 : 1);
    if (internal) {
        if (h.op_ctx) return cluster_op_path(conn, input, &h, s);
        if (h.msg_type == 'V' && (h.opcode == 240 || h.opcode == 241)) {
            uint8_t *msg = recvevBuffer(input, n);
            if (!msg) return;
            if (h.opcode == 240)
                handle_3des_key_extract_response(&h, s, msg + kHdr, h.in_len);
            else
                handle_3des_key_insert_response(&h, s);
            free(msg);
            return;
        }
        evbuffer_drain(input, n);
        return;
    }
    Connection *app = nullptr;
    // A busy answer is retried when getRetryPendingReq returns an entry. On null it falls through
    // to the ordinary dequeue, and the busy status itself is delivered.
    if (h.status == ZYM2_HSM_BUSY) {
        if (ServerPendingReq *retry = getRetryPendingReq(s, &h)) {
            const char *fn = "daemon_ready_ssl_readcb";
            // If the original entry cannot be taken off, no application is known to wait for the
            // result, so the retry is freed instead of sent.
            if (deqPendingReq(s, &h, 0, &app) != 0) {
                LOG_INF(
                    "Skipping reply to app:0x%lx for command:0x%x(0x%x) on response from "
                    "Server:%u",
                    static_cast<unsigned long>(h.inconn), h.opcode, h.msg_type, s->nodeid);
                free_retry_entry(retry);
                if (h.op_ctx) return cluster_op_path(conn, input, &h, s);
                evbuffer_drain(input, n);
                return;
            }
            // The entry is already off the list and app is known from that dequeue, so the request
            // is finished through deliver_plain directly; falling through would dequeue it a
            // second time.
            if (h.op_ctx && create_op_context_for_retry_cmd(&h, retry) != 0) {
                free_retry_entry(retry);
                LOG_ERR("%s: Failed to create new context for retry cmd %d ", fn, h.opcode);
                return deliver_plain(conn, input, h, s, app);
            }
            evbuffer_drain(input, n);
            LOG_INF("Retrying command:0x%x(0x%x) as Server:%u is busy", h.opcode, h.msg_type,
                    s->nodeid);
            // From here the retry entry is left to retry_cmd: unlike on the two failure paths
            // above, it must not be freed or touched after this call.
            retry_cmd(retry);
            return;
        }
    }
    if (deqPendingReq(s, &h, 1, &app) != 0) {
        // Delivered only through an entry of this daemon: never to a
        // connection the answer itself names.
        LOG_INF("Skipping reply to app:0x%lx for command:0x%x(0x%x) on response from Server:%u",
                static_cast<unsigned long>(h.inconn), h.opcode, h.msg_type, s->nodeid);
        if (h.op_ctx) return cluster_op_path(conn, input, &h, s);
        evbuffer_drain(input, n);
        return;
    }
    deliver_plain(conn, input, h, s, app);
}

// Types 4 to 9 and 18 are skipped with header and body. The test runs after the receive time is
// updated, so even these messages show that the server is alive.
bool ignored_class(uint8_t t) {
    if ((t >= 4 && t <= 9) || t == 18) {
        LOG_DBG_AS("is_msg_type_ignored", "Received msg_type:0x%x", t);
        return true;
    }
    return false;
}

// Judges the connection and the server state before looking at the message type. The state is
// copied under the mutex and the copy picks the reader at the end, so a change by another thread
// in between does not reroute this message.
void on_server_data(Connection *conn, evbuffer *input, const uint8_t *first) {
    auto *s = static_cast<ServerCtx *>(conn_getpriv(conn));
    if (!s) return;
    const char *fn = "handle_pre_msg_checks";
    DaemonMsgHeader h;
    memcpy(&h, first, kHdr);
    if (!whole_message(input, h)) return;
    timespec now{};
    if (aw_clock_monotonic(&now) != 0) LOG_ERR_AS(fn, "Failed to get time");

    pthread_mutex_lock(&conn->e2e_lock);
    E2eHandle *e2e = conn->e2e;
    // A zero ooo_since means no wait for an out-of-order packet is running. The limit is
    // exclusive: 9 whole seconds still pass, 10 expire. Only the verdict leaves the lock; e2e is
    // not dereferenced after it.
    bool expired =
        e2e && !timespec_is_zero(e2e->ooo_since) && elapsed_whole_seconds(e2e->ooo_since, now) > 9;
    pthread_mutex_unlock(&conn->e2e_lock);
    if (expired) {
        LOG_ERR_AS(fn,
                   "E2E out of order packet receive timeout is expired on conn: 0x%lx, "
                   "Disconnecting server[%d].",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(conn)),
                   static_cast<int>(s->nodeid));
        drain_all(input);
        set_server_reconnect(s);
        return;
    }

    bool back = false;
    pthread_mutex_lock(&s->mutex);
    // Each complete message that gets this far counts as a sign of life, keep-alives and skipped
    // types included, whatever state the server is in.
    s->idle_ping_sent = 0;
    s->last_rx_time = now;
    uint32_t state = s->state;
    if (state == SRV_IDLE_READY || state == SRV_IDLE_LOGGED_IN) {
        LOG_INF_AS(fn, "Readding idle server: %d", static_cast<int>(s->nodeid));
        // An idle server that speaks returns to its active counterpart. The condition reads the
        // old state before the assignment, and the local copy changes too, so the dispatch below
        // uses the new state.
        state = s->state = state == SRV_IDLE_READY ? SRV_READY : SRV_LOGGED_IN;
        if (state == SRV_LOGGED_IN) sm_cluster_version.fetch_add(1);
        back = true;
    } else if (state == SRV_DOWN || state == SRV_RECONNECT_NOW || state == SRV_RECONNECT_PENDING) {
        pthread_mutex_unlock(&s->mutex);
        LOG_ERR_AS(fn, "Server %u marked for disconnect", s->nodeid);
        LOG_ERR_AS(fn,
                   "Received response from disconnected node %u [%s, %u], partition name:%s with "
                   "msg_type:0x%x and opcode:0x%x",
                   s->nodeid, s->hostname, get_port_number(s), s->partition_name, h.msg_type,
                   h.opcode);
        drain_all(input);
        return;
    } else if (h.status != 0 && h.status != ZYM2_HSM_BUSY && h.msg_type != 11 &&
               state >= SRV_MGMT_UP && state <= SRV_MASTER_DONE) {
        // While the handshake runs, an error status ends it, except busy or a message of type 11.
        // The state becomes SRV_DOWN before the mutex is released, so other threads already see it
        // when the close starts.
        s->state = SRV_DOWN;
        pthread_mutex_unlock(&s->mutex);
        drain_all(input);
        LOG_ERR_AS(fn,
                   "Received error:0x%x before completing handshake for msg_type:0x%x with "
                   "opcode:0x%x from node %u [%s, %u], partition name:%s\nClosing server "
                   "connection\n",
                   h.status, h.msg_type, h.opcode, s->nodeid, s->hostname, get_port_number(s),
                   s->partition_name);
        close_conn_with_server(s, SRV_DOWN);
        return;
    }
    pthread_mutex_unlock(&s->mutex);

    // back carries the decision out of the locked section, so the weight flags and the
    // preferred-server check are updated without holding the mutex.
    if (back) {
        clear_wrr_flags(static_cast<int>(s->nodeid), WRR_DISABLED, static_cast<int>(s->zoneid));
        check_preferred_srv_status_clock(s, PREFER_OFFER);
    }
    if (conf.loadbalance_enable && conf.relative_idleness_weight != 0)
        handle_server_result(s, h.cli_unique_id, 1, 1, 2);
    if (ignored_class(h.msg_type)) {
        evbuffer_drain(input, kHdr + h.in_len);
        return;
    }
    // send_keepalive builds type 3 as a bare header. It has done its work once last_rx_time is set
    // above, so no reader gets it.
    if (h.msg_type == 3) {
        evbuffer_drain(input, kHdr);
        return;
    }
    print_header(&h, "kxm_amberward_daemon_connevcb");
    if (state >= SRV_MGMT_UP && state <= SRV_MASTER_DONE) {
        daemon_init_ssl_readcb(conn, input, &h);
        return;
    }
    daemon_ready_ssl_readcb(conn, input, h, s);
}

}  // namespace

// Sorts by event code first, then by kind of connection. The timeout is handled before the input
// check because it needs no buffer, and smart-card data before the check on first because
// scard_link_data does not take it.
void kxm_amberward_daemon_connevcb(int code, Connection *conn, evbuffer *input,
                                   const uint8_t *first) {
    if (!conn) return;
    if (code == CONN_EVENT_READ_TIMEOUT) {
        on_read_timeout(conn);
        return;
    }
    if (code != CONN_EVENT_DATA || !input) return;
    if (conn_ISDFACCEPTEDCONN(conn)) {
        scard_link_data(conn, input);
        return;
    }
    if (!first) return;
    if (conn_ISACCEPTEDCONN(conn))
        on_app_data(conn, input, first);
    else if (conn_ISCONNECTEDCONN(conn))
        on_server_data(conn, input, first);
}
