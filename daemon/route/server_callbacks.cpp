// Connection callbacks of the daemon: read watermark, new connection,
// closed connection (sorted by kind; a server's loss is in
// server_reconnect.cpp), release and TLS renegotiation. Each runs on the
// connection's event thread, or on the main thread for release and for
// closes the layer makes there.
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "app_rsrc.h"
#include "connection.h"
#include "daemon_globals.h"
#include "e2e_handle.h"
#include "ha_hooks.h"
#include "handshake.h"
#include "log.h"
#include "scard_link.h"
#include "server_callbacks.h"
#include "server_ctx.h"

namespace {

unsigned long as_ulong(const void *p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

void *new_server_conn(Connection *conn) {
    auto *s = static_cast<ServerCtx *>(conn_getpriv(conn));
    if (!s) {
        LOG_ERR("server conn priv data is NULL");
        return nullptr;
    }
    update_conn_hostname(conn, s->hostname);
    LOG_INF("Connected to server: %s", s->hostname);
    pthread_mutex_lock(&s->mutex);
    bool mgmt = s->n_conn == 0 && !s->mgmt_conn;
    if (!mgmt) {
        auto *w = static_cast<WorkerConnNode *>(calloc(1, sizeof(WorkerConnNode)));
        if (!w) {
            LOG_DBG("Cond failed:(wconn == NULL)zt4k_calloc failed");
        } else {
            w->conn = conn;
            w->link.owner = w;
            double_link(&s->workers, &w->link);
        }
    } else {
        LOG_INF("\n\n mgmt conn %lu\n", as_ulong(conn));
        s->mgmt_conn = conn;
        s->state = SRV_MGMT_UP;
    }
    s->n_conn++;
    s->n_conn_down++;
    pthread_mutex_unlock(&s->mutex);
    if (mgmt) conn_setwatermark(conn, sizeof(DaemonMsgHeader), 0);
    if (is_valid_connected_conn(s)) {
        E2eHandle *h = setup_e2e_encryption();
        if (void (*seam)(Connection *) = server_newconn_seam.load()) seam(conn);
        e2e_install(conn, h);
        if (!h)
            LOG_ERR("Failed to setup e2e encryption");
        else if (do_server_handshake(s, conn))
            return s;
    } else {
        LOG_ERR("Server[%s], port[%d] not exists in cluster list", s->hostname, get_port_number(s));
        s->removed = 1;
    }
    // A refused connection has no use for its session. Its close may never
    // come: a connection made while the layer exits (whose sends are then
    // refused) is freed with the layer after the exit pass closed the rest.
    e2e_install(conn, nullptr);
    new_connection_error(conn);
    return s;
}

}  // namespace

std::atomic<void (*)(Connection *)> server_newconn_seam{nullptr};

uint64_t kxm_amberward_daemon_getwatermark(Connection *conn, short direction) {
    if (direction != EV_READ) return 0;
    return conn_ISDFACCEPTEDCONN(conn) ? 0 : sizeof(DaemonMsgHeader);
}

void *kxm_amberward_daemon_newconn(Connection *conn) {
    LOG_INF("New Connection, conn:%p", static_cast<void *>(conn));
    if (conn_ISCONNECTEDCONN(conn)) return new_server_conn(conn);
    if (conn_ISDFACCEPTEDCONN(conn)) return scard_link_newconn(conn);
    if (conn_ISACCEPTEDCONN(conn)) return create_app_data(conn);
    LOG_ERR("FAILURE : Unsupported conn - [%lu] ", as_ulong(conn));
    return nullptr;
}

void kxm_amberward_daemon_closeconn(Connection *conn, int reason) {
    if (conn_ISCONNECTEDCONN(conn)) {
        server_conn_lost(conn, reason);
    } else if (conn_ISACCEPTEDCONN(conn)) {
        auto *ctx = static_cast<AppConnCtx *>(conn_getpriv(conn));
        if (!ctx) return;
        pthread_mutex_lock(&conn->lock);
        conn->owner = nullptr;  // released once, whatever calls follow
        pthread_mutex_unlock(&conn->lock);
        app_conn_closed(conn, ctx, reason);
    } else if (conn_ISDFACCEPTEDCONN(conn)) {
        scard_link_closed(conn);
    } else {
        LOG_ERR("Unhandled conn - [%lu] ", as_ulong(conn));
    }
}

void kxm_amberward_daemon_connshutdown(Connection *conn, int freed) {
    if (!conn_ISCONNECTEDCONN(conn)) return;
    auto *s = static_cast<ServerCtx *>(conn_getpriv(conn));
    LOG_DBG("releasing conn:0x%lx, s_data:%p", as_ulong(conn), static_cast<void *>(s));
    if (!s) return;
    pthread_mutex_lock(&s->mutex);
    if (s->n_conn_down == 0) {
        pthread_mutex_unlock(&s->mutex);
        return;
    }
    s->n_conn_down--;
    LOG_DBG("conn:0x%lx, n_conn_down:%d, n_conn:%d", as_ulong(conn), s->n_conn_down, s->n_conn);
    bool last = s->n_conn_down == 0;
    pthread_mutex_unlock(&s->mutex);
    pthread_mutex_lock(&conn->lock);
    conn->owner = nullptr;  // the record may go now
    pthread_mutex_unlock(&conn->lock);
    if (!last) return;
    pthread_mutex_lock(&clust_srv_lock);
    if (unlink_server_nolock(s))
        LOG_DBG("Removing server %p from cluster list", static_cast<void *>(s));
    forget_retired_nolock(s);
    pthread_mutex_unlock(&clust_srv_lock);
    (void)freed;  // a record released late has left the list already
    // Operations still running keep the record's address per node (their
    // summaries read its name): they forget it before it goes.
    forget_server_in_ha_ops(s);
    free_server(s);
}

void kxm_amberward_daemon_sslreneg(Connection *conn, int start, int done) {
    if (start && done != 1) {
        DaemonMsgHeader h{};
        h.msg_type = 'A';
        bufferevent *bev = conn_getbev(conn);
        if (!bev || bufferevent_write(bev, &h, sizeof h) != 0) LOG_ERR("bufferevent_write failed");
        return;
    }
    if (!start && done) return;
    LOG_ERR("Invalid invocation of API (%s) ", "kxm_amberward_daemon_sslreneg");
}
