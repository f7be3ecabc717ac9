// The cluster-wide operations' way to the wire (see ha_send.h).
#include "ha_send.h"

#include "app_reply.h"
#include "connection.h"
#include "e2e_handle.h"
#include "log.h"
#include "server_ctx.h"
#include "workqueue.h"

namespace {

// Carries the cluster-wide operations' messages out through a replaceable table of three
// functions, which starts as the connection layer's own. A daemon-made request takes two steps:
// first a link is chosen, pairing a connection with its e2e session handle, then the completed
// header and body go out on that link. Plain answers skip the link and go straight to a given
// connection.
const HaWire kLayerWire = {
    .send_plain = sendToConn,
    .send_e2e = e2e_encrypt_msg,
    .e2e_handle = get_e2e_sess_handle,
};

const HaWire *g_wire = &kLayerWire;

}  // namespace

void ha_set_wire(const HaWire *wire) {
    g_wire = wire ? wire : &kLayerWire;
}

const HaWire &ha_wire(void) {
    return *g_wire;
}

int ha_send_plain(Connection *conn, const DaemonMsgHeader *hdr, const uint8_t *data, size_t len) {
    return send_header_and_body(conn, hdr, data, len, g_wire->send_plain);
}

// Works on a copy, so the caller's header keeps its own status and lengths.
void ha_send_header_only(Connection *conn, const DaemonMsgHeader *hdr, uint32_t status) {
    DaemonMsgHeader h = *hdr;
    h.status = status;
    h.in_len = 0;
    h.out_len = 0;
    h.out_len2 = 0;
    ha_send_plain(conn, &h, nullptr, 0);
}

int ha_server_link(ServerCtx *server, HaServerLink *out) {
    *out = HaServerLink{};
    // th_worker_id is -1 off the event threads: there the worker connections
    // belong to other threads, and the management connection takes the send.
    if (th_worker_id >= 0) out->conn = get_worker_connid_for_server(server, th_worker_id);
    if (!out->conn) return ha_mgmt_link(server, out);
    if (g_wire->e2e_handle(out->conn, &out->e2e_handle) != 0) {
        LOG_ERR("Failed to get e2e for connection");
        return -1;
    }
    return 0;
}

int ha_mgmt_link(ServerCtx *server, HaServerLink *out) {
    *out = HaServerLink{};
    // The lock covers both reads, so the node number in the log line belongs to the same moment as
    // the connection; it is released before the e2e lookup.
    pthread_mutex_lock(&server->mutex);
    out->conn = server->mgmt_conn;
    const uint32_t node = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    out->management = true;
    if (!out->conn) {
        LOG_ERR("No connection to server node: %u", node);
        return -1;
    }
    if (g_wire->e2e_handle(out->conn, &out->e2e_handle) != 0) {
        LOG_ERR("Failed to get e2e for connection");
        return -1;
    }
    return 0;
}

uint32_t ha_send_on_link(const HaServerLink &link, DaemonMsgHeader *hdr, const uint8_t *body,
                         uint16_t body_len) {
    return g_wire->send_e2e(link.conn, hdr, body, body_len, link.e2e_handle);
}
