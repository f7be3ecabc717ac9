// The daemon's own services to applications ('U' messages): audit data,
// the preferred server's PEK and the cluster server list (operation 11),
// the cluster error information (10), the version exchange (16) and the
// earlier version query (8). Each answer is written as one buffer.
#include <event2/buffer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "connection.h"
#include "daemon_globals.h"
#include "intake_upcalls.h"
#include "intake_internal.h"
#include "log.h"
#include "server_ctx.h"
#include "zym2_api.h"
#include "zym2_status.h"

namespace {

// Status the application gets when send_app_reply reports failure in answer_with.
constexpr uint32_t kNoBuffer = 0x4000004e;
// All eight bytes are sent in a version answer, but only the first four are compared with what the
// application sent.
const uint8_t kDaemonVersion[8] = {2, 9, 7, 2, 0, 0, 0, 0};

/* The request's header with status and data, one buffer. */
void answer_with(IntakeMsg &m, uint32_t status, const void *data, size_t len) {
    // Works on a copy so that m.hdr keeps the request's own status for the error path below.
    DaemonMsgHeader h = *m.hdr;
    h.status = status;
    if (send_app_reply(m.conn, &h, static_cast<const uint8_t *>(data), len) != 0)
        sendErrorToApp(m.conn, m.hdr, kNoBuffer);
}

// The record is copied out under the connection lock and sent after the unlock. A length of zero
// means nothing is stored: the status is then 0x4000018b, though the record still goes along at
// full size.
void audit_get(IntakeMsg &m) {
    AuditUddRecord rec;
    pthread_mutex_lock(&m.conn->lock);
    rec = m.conn->audit_udd;
    pthread_mutex_unlock(&m.conn->lock);
    answer_with(m, rec.length != 0 ? 0 : 0x4000018b, &rec, sizeof rec);
}

// Replaces the connection's audit record. The body must hold at least a whole record, even for
// short data; bytes beyond it are ignored.
void audit_set(IntakeMsg &m) {
    const uint8_t *body = m.message + kHdr;
    const uint32_t len = m.hdr->in_len;
    AuditUddRecord rec{};
    // Never more than the record holds, never from beyond the body.
    if (len < sizeof rec) {
        LOG_ERR("Invalid audit data of %u bytes", len);
        sendErrorToApp(m.conn, m.hdr, 0x4000004c);
        return;
    }
    // The length is read alone first, so that it is checked against AUDIT_UDD_MAX before the rest
    // is copied.
    memcpy(&rec.length, body, 4);
    if (rec.length > AUDIT_UDD_MAX) {
        LOG_ERR("Invalid audit data length %u", rec.length);
        sendErrorToApp(m.conn, m.hdr, 0x4000004c);
        return;
    }
    // With length 0 the record stays all zero, so storing it clears the earlier one and the next
    // audit_get answers 0x4000018b.
    if (rec.length != 0) memcpy(&rec, body, sizeof rec);
    pthread_mutex_lock(&m.conn->lock);
    m.conn->audit_udd = rec;
    pthread_mutex_unlock(&m.conn->lock);
    answer_with(m, 0, nullptr, 0);
}

void preferred_pek(IntakeMsg &m) {
    uint8_t pek[32];
    bool found = false;
    pthread_mutex_lock(&preferred_srv_lock);
    // Lock order is preferred_srv_lock, then the server's mutex. The outer lock stays held during
    // the copy so that the server read is still the preferred one; the answer is sent after both
    // are released.
    if (ServerCtx *s = preferred_srv) {
        pthread_mutex_lock(&s->mutex);
        memcpy(pek, s->pek, sizeof pek);
        pthread_mutex_unlock(&s->mutex);
        found = true;
    }
    pthread_mutex_unlock(&preferred_srv_lock);
    if (!found) {
        LOG_ERR("No preferred server found");
        sendErrorToApp(m.conn, m.hdr, 0x40000040);
        return;
    }
    answer_with(m, 0, pek, sizeof pek);
}

// Builds the reply under clust_srv_lock, taking each server's mutex inside it, and sends it after
// the unlock. Entries beyond the walked ones stay zero, and the list always goes out at full size.
void cluster_server_list(IntakeMsg &m) {
    ClusterServerList list{};
    uint32_t walked = 0;
    pthread_mutex_lock(&clust_srv_lock);
    // The list may hold more records than the reply has room for while
    // disabled servers wait to leave: at most 32 are written.
    for (DListNode *it = clust_list; it && walked < 32; it = it->next, ++walked) {
        ServerCtx *s = server_of(it);
        ClusterServerListEntry &e = list.servers[walked];
        pthread_mutex_lock(&s->mutex);
        e.node_id = static_cast<uint8_t>(s->nodeid);
        // Every listed server has 0x01; the other bits add up. One that is logged in with
        // sm_hs_state 2 but not enabled gets 0x01 + 0x02 + 0x08 + 0x04 = 0x0f.
        e.flags = 0x01;
        if (s->state == SRV_LOGGED_IN) {
            e.flags |= 0x02;
            list.n_usable++;
            if (s->sm_hs_state == 2) e.flags |= 0x08;
        }
        if (!s->enabled) e.flags |= 0x04;
        e.handshake_ms = s->connected_ms;
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    // The loop stops at 32, so the count fits the byte.
    list.n_servers = static_cast<uint8_t>(walked);
    list.sm_cluster_version = sm_cluster_version.load();
    answer_with(m, 0, &list, sizeof list);
}

}  // namespace

void intake_daemon_services(IntakeMsg &m) {
    const char *fn = "handle_a2d_operation";
    // On false the message has already been drained and answered, so nothing is left to release.
    // Otherwise the chosen handler answers and the release is done once, after the switch.
    if (!intake_remove(m)) return;
    switch (m.hdr->opcode) {
        case 0:
            audit_get(m);
            break;
        case 1:
            audit_set(m);
            break;
        case 2:
            preferred_pek(m);
            break;
        case 3:
            cluster_server_list(m);
            break;
        default:
            LOG_ERR_AS(fn, "Unsupported A2D opcode");
            sendErrorToApp(m.conn, m.hdr, ZYM2_ERR_INVALID_OPERATION);
            break;
    }
    intake_release(m);
}

void intake_cluster_error_info(IntakeMsg &m) {
    if (!intake_remove(m)) return;
    ClusterStatusEntry record[32];
    // Cleared first, so that slots the upcall leaves untouched go out as zeros.
    memset(record, 0, sizeof record);
    uint32_t rc = intake_upcalls.get_app_error_state(m.conn, record, m.hdr->req_id);
    if (rc != 0)
        sendErrorToApp(m.conn, m.hdr, rc);
    else
        answer_with(m, 0, record, sizeof record);
    intake_release(m);
}

// The connection survives only an eight-byte body whose first four bytes are 2, 9, 7, 2. A body
// starting 2, 9, 7, 1 is answered with the mismatch status and the daemon's version, then the
// connection is closed; a body of another length gets the status alone and is closed too.
void intake_version_exchange(IntakeMsg &m) {
    if (!intake_remove(m)) return;
    const unsigned long id = conn_id(m.conn);
    DaemonMsgHeader h = *m.hdr;
    bool match = false;
    if (h.in_len == sizeof kDaemonVersion) {
        const uint8_t *v = m.message + kHdr;
        match = memcmp(v, kDaemonVersion, 4) == 0;
        h.status = match ? 0 : ZYM2_ERR_VERSION_MISMATCH;
        if (!match) {
            char got[32];
            snprintf(got, sizeof got, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
            LOG_ERR("Version mismatch, received app version: %s, client version: %s conn %#lx", got,
                    "2.09.07.02", id);
        }
        LOG_DBG("Sending Daemon version %s to app", "2.9.7.2");
        // Sent on a mismatch as well, so the application learns which version the daemon has.
        send_app_reply(m.conn, &h, kDaemonVersion, sizeof kDaemonVersion);
    } else {
        LOG_ERR("Invalid length is received for version message on conn %#lx", id);
        h.status = ZYM2_ERR_VERSION_MISMATCH;
        send_app_reply(m.conn, &h, nullptr, 0);
    }
    intake_release(m);
    if (!match) {
        LOG_INF("Disconnecting connection: %#lx", id);
        // Comes last, because the reply and the release above still work with this message and its
        // connection.
        closeConnection(m.conn);
    }
}

// Refuses every such query without reading its body: the 2.3 in the log is fixed text. The answer
// carries two version bytes, 2 and 9, and the connection is then closed.
void intake_earlier_version(IntakeMsg &m) {
    if (!intake_remove(m)) return;
    const unsigned long id = conn_id(m.conn);
    LOG_ERR("Version mismatch, received app version:2.3, client version: %s connid %#lx",
            "2.09.07.02", id);
    const uint8_t v[2] = {2, 9};
    LOG_DBG("Sending Daemon version %u.%u to app", v[0], v[1]);
    DaemonMsgHeader h = *m.hdr;
    h.status = ZYM2_ERR_VERSION_MISMATCH;
    send_app_reply(m.conn, &h, v, sizeof v);
    intake_release(m);
    LOG_INF("Disconnecting connection: %#lx", id);
    closeConnection(m.conn);
}

void intake_unknown_service(IntakeMsg &m) {
    LOG_INF("Invalid command under APP_DAEMON_MSG");
    // No intake_remove is needed before this, since the refusal itself drains a message that is
    // still in the input.
    intake_refuse(m, ZYM2_ERR_INVALID_OPERATION);
}
