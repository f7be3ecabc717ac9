// Connection records: allocation, event-thread assignment and set-up, the
// write path, closing on request, the accessors the daemon uses and the
// renegotiation hooks. Any thread; a connection's lock guards its state,
// flags and busy count, and is never held while libevent calls back.
#include "connection.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "log.h"
#include "net_internal.h"
#include "net_seams.h"
#include "net_settings.h"

namespace {

bool is_listener(ConnType t) {
    return t == ConnType::AppListener || t == ConnType::DfListener;
}
bool is_accepted(ConnType t) {
    return t == ConnType::App || t == ConnType::Df;
}

#define REQUIRE_CONN(conn, result)                                  \
    do {                                                            \
        if (!(conn)) {                                              \
            LOG_DBG("Cond failed:(conn == NULL)Invalid arguments"); \
            return result;                                          \
        }                                                           \
    } while (0)

}  // namespace

Connection *conn_alloc() {
    auto *conn = static_cast<Connection *>(M_allocz(sizeof(Connection)));
    if (!conn) return nullptr;
    conn->fd = -1;
    pthread_mutex_init(&conn->lock, nullptr);
    pthread_mutex_init(&conn->e2e_lock, nullptr);
    conn->zombie_link.owner = conn;
    conn->all_link.owner = conn;
    conn->ssl_link.owner = conn;
    conn->accept_link.owner = conn;
    return conn;
}

void conn_register(Connection *conn) {
    conn->rsrc.kinds = RSRC_CONN;
    link_sysResource(&conn->rsrc);
}

void conn_free_record(Connection *conn) {
    delink_sysresource(&conn->rsrc);
    free(conn->hostname);
    pthread_mutex_destroy(&conn->lock);
    pthread_mutex_destroy(&conn->e2e_lock);
    M_free(conn, sizeof(Connection));
}

bool conn_hold(Connection *conn) {
    pthread_mutex_lock(&conn->lock);
    bool ok = !gExit.load() && (conn->is_open || conn->state == ConnState::Idle ||
                                conn->state == ConnState::InitConnecting);
    if (ok) conn->busy++;
    pthread_mutex_unlock(&conn->lock);
    return ok;
}

void conn_unhold(Connection *conn) {
    pthread_mutex_lock(&conn->lock);
    conn->busy--;
    pthread_mutex_unlock(&conn->lock);
}

namespace {

/* The bufferevent of a connection that is open or connecting, with a busy
 * hold; NULL (no hold) otherwise. */
bufferevent *hold_open_or_connecting(Connection *conn) {
    pthread_mutex_lock(&conn->lock);
    bool connecting = conn->state == ConnState::Idle || conn->state == ConnState::InitConnecting;
    bufferevent *bev = conn->is_open || connecting ? conn->buf_ev : nullptr;
    if (bev) conn->busy++;
    pthread_mutex_unlock(&conn->lock);
    return bev;
}

}  // namespace

void conn_trigger_event(Connection *conn, short what) {
    bufferevent *bev = hold_open_or_connecting(conn);
    if (!bev) return;
    bufferevent_trigger_event(bev, what, BEV_TRIG_DEFER_CALLBACKS);
    conn_unhold(conn);
}

ConnState conn_state(Connection *conn) {
    pthread_mutex_lock(&conn->lock);
    ConnState s = conn->state;
    pthread_mutex_unlock(&conn->lock);
    return s;
}

socklen_t sockaddr_length(uint16_t family) {
    switch (family) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return sizeof(sockaddr_un);
    }
}

void set_cloexec(int fd) {
    if (fd < 0) return;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) LOG_ERR("Failed to set FD FLAG. ");
}

void set_tcp_nodelay(int fd, uint16_t family) {
    if (fd < 0 || (family != AF_INET && family != AF_INET6)) return;
    // A message often leaves as two writes (two TLS records, or a header
    // and a body); Nagle would hold the second until the peer's delayed
    // acknowledgement, some 40 ms later.
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        LOG_ERR("Failed to set TCP_NODELAY on fd [%d]", fd);
}

void conn_set_read_timeout(bufferevent *bev, uint32_t ms) {
    const timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
    bufferevent_set_timeouts(bev, &tv, nullptr);
}

bufferevent *conn_make_bev(Connection *conn, int fd) {
    const int opts = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS |
                     BEV_OPT_UNLOCK_CALLBACKS;
    bufferevent *bev;
    if (conn->ssl) {
        // A record that had to wait is finished from the bufferevent's
        // output, where its bytes sit at another address (conn_write).
        SSL_set_mode(conn->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Made without its socket: libevent would start an accepted handshake
        // at once, and its end could be announced before the callbacks are
        // set. newConnection attaches the socket once the set-up is done.
        (void)fd;
        auto role = conn->conn_type == ConnType::Outgoing ? BUFFEREVENT_SSL_CONNECTING
                                                          : BUFFEREVENT_SSL_ACCEPTING;
        bev = net_seams.tls_bev_new.load()(conn->evbase, -1, conn->ssl, role, opts);
        // Asked to close on free, libevent frees the TLS object of a
        // bufferevent it could not make: it is no longer the connection's.
        if (!bev) conn->ssl = nullptr;
    } else {
        bev = bufferevent_socket_new(conn->evbase, fd, opts);
    }
    if (bev) bufferevent_setcb(bev, buffered_on_read, nullptr, buffered_on_event, conn);
    return bev;
}

int initConnection(Connection *conn, int thread_index) {
    if (conn->ssl_ctx && !(conn->ssl = SSL_new(conn->ssl_ctx))) return 0;
    LbElem *elem = thread_index == kAnyThread ? lb_getResource(&threadPool, -1, LB_CLASS_POOL_RR)
                                              : get_resource_from_index(&threadPool, thread_index);
    auto *th = elem ? static_cast<EventThread *>(elem->resource) : nullptr;
    if (!elem) {
        if (thread_index == kAnyThread)
            LOG_ERR("Failed to get thread resource for connection %p", static_cast<void *>(conn));
        else
            LOG_ERR("Failed to get thread resource for connection %p, workerid: %d",
                    static_cast<void *>(conn), thread_index);
    } else if (!th) {
        LOG_DBG("Cond failed:(th == NULL)Actual resource is NULL in lb resource");
    }
    if (!th) {
        LOG_DBG("Cond failed:(ret == LIB_FAIL)Loadbalancing new conn failed");
        SSL_free(conn->ssl);
        conn->ssl = nullptr;
        return 0;
    }
    LOG_INF("Client [%u] ID [%d] is scheduled to worker [%d] -- pthread [%lu]",
            static_cast<unsigned>(conn->fd), conn->id, th->worker->index,
            static_cast<unsigned long>(th->worker->thread));
    conn->event_thread = th;
    conn->worker = th->worker;
    conn->worker_id = th->worker->index;
    conn->evbase = th->evbase;
    if (conn->conn_type == ConnType::Outgoing || !conn->ssl_ctx) conn->pool = &th->pool;
    bufferevent *bev = conn_make_bev(conn, conn->fd);
    if (!bev) {
        LOG_DBG("Bufferevent creation failed for client : %d", conn->fd);
        return 0;
    }
    conn->buf_ev = bev;
    return 1;
}

int newConnection(Connection *conn) {
    if (gExit.load()) return 0;
    if (!conn) {
        LOG_DBG("Cond failed:(conn == NULL)NULL conn pointer");
        return 0;
    }
    LOG_INF("%s", __func__);
    if (is_listener(conn->conn_type)) {
        LOG_DBG("Server's listening connection doesnt need any action ");
        return 1;
    }
    if (conn->family == AF_INET || conn->family == AF_INET6) LOG_DBG("TCP_KEEPALIVE set on socket");
    conn->zombie_time = timespec{};
    conn->hold_buf = evbuffer_new();
    if (!conn->hold_buf) return 0;
    const LibevMultiCallbacks &cb = initConfig.callbacks;
    conn->r_watermark = cb.getwatermark ? cb.getwatermark(conn, EV_READ) : 0;
    bufferevent_setwatermark(conn->buf_ev, EV_READ, conn->r_watermark, 0);
    if (is_accepted(conn->conn_type) && !conn->ssl_ctx) {
        // Already connected: the connected event runs, deferred, on the event thread.
        bufferevent_trigger_event(conn->buf_ev, BEV_EVENT_CONNECTED, BEV_TRIG_DEFER_CALLBACKS);
    } else {
        // An accepted TLS connection's handshake starts here (see conn_make_bev).
        if (conn->ssl && conn->fd >= 0 && bufferevent_setfd(conn->buf_ev, conn->fd) != 0) {
            LOG_ERR("Enabling failed ");
            return 0;
        }
        if (bufferevent_enable(conn->buf_ev, EV_READ) != 0) LOG_ERR("Enabling failed ");
    }
    // Bounds the connect and the TLS handshake of an outgoing connection.
    if (conn->conn_type == ConnType::Outgoing)
        conn_set_read_timeout(conn->buf_ev, net_settings().connect_timeout_ms);
    return 1;
}

void zombie_push(Connection *conn) {
    if (conn->in_zombie_list) return;
    conn->in_zombie_list = 1;
    pthread_mutex_lock(&conn->lock);
    conn->zombie_time = monotonic_now();
    bufferevent *bev = conn->buf_ev;
    pthread_mutex_unlock(&conn->lock);
    if (bev) bufferevent_set_timeouts(bev, nullptr, nullptr);
    double_link(&zombieConns, &conn->zombie_link);
}

void zombie_remove(Connection *conn) {
    if (!conn->in_zombie_list) return;
    delink(&zombieConns, &conn->zombie_link);
    conn->in_zombie_list = 0;
}

int sendToConn(Connection *conn, evbuffer *buf) {
    if (!conn || !buf) return 0;
    pthread_mutex_lock(&conn->lock);
    // Not open means not written, whether or not a renegotiation is marked:
    // held bytes of a closed connection would never go out.
    if (gExit.load() || !conn->is_open || !conn->buf_ev) {
        pthread_mutex_unlock(&conn->lock);
        return 0;
    }
    if (conn->renegotiating) {
        size_t len = evbuffer_get_length(buf);
        int rc = evbuffer_add_buffer(conn->hold_buf, buf);
        pthread_mutex_unlock(&conn->lock);
        if (rc != 0) return 0;
        LOG_DBG("Conn [%p] is reneg'ing - Storing buf len -- [%lu] ", static_cast<void *>(conn),
                static_cast<unsigned long>(len));
        return 1;
    }
    conn->busy++;
    bufferevent *bev = conn->buf_ev;
    pthread_mutex_unlock(&conn->lock);
    int rc = conn_write(bev, buf);
    conn_unhold(conn);
    if (rc != 0) {
        LOG_DBG("Buffer event write failed for conn fd [%u] id [%d] ",
                static_cast<unsigned>(conn->fd), conn->id);
        return 0;
    }
    return 1;
}

void closeConnection(Connection *conn) {
    REQUIRE_CONN(conn, );
    bufferevent *bev = hold_open_or_connecting(conn);
    if (!bev) return;
    LOG_DBG("triggering BEV_EVENT_EOF on conn: %p", static_cast<void *>(conn));
    bufferevent_trigger_event(bev, BEV_EVENT_EOF, BEV_TRIG_DEFER_CALLBACKS);
    conn_unhold(conn);
}

void new_connection_error(Connection *conn) {
    REQUIRE_CONN(conn, );
    pthread_mutex_lock(&conn->lock);
    if (conn->state == ConnState::Connected) conn->state = ConnState::Rejected;
    pthread_mutex_unlock(&conn->lock);
}

void mark_connection_close(Connection *conn) {
    REQUIRE_CONN(conn, );
    pthread_mutex_lock(&conn->lock);
    if (conn->state == ConnState::Idle) conn->state = ConnState::Closed;
    pthread_mutex_unlock(&conn->lock);
}

void read_event_on_connid(Connection *conn) {
    REQUIRE_CONN(conn, );
    bufferevent *bev = conn_hold_bev(conn);
    if (!bev) return;
    // Deferred to the connection's own event thread, as arriving data would
    // be: the callback may be running there already, and the daemon picks
    // the worker connection of the thread it runs on.
    bufferevent_trigger(bev, EV_READ, BEV_TRIG_DEFER_CALLBACKS);
    conn_unhold(conn);
}

uint8_t connection_isopen1(Connection *conn) {
    REQUIRE_CONN(conn, 0);
    pthread_mutex_lock(&conn->lock);
    uint8_t open = conn->is_open;
    pthread_mutex_unlock(&conn->lock);
    return open;
}

int conn_ISCONNECTEDCONN(Connection *conn) {
    REQUIRE_CONN(conn, 0);
    return conn->conn_type == ConnType::Outgoing;
}

int conn_ISACCEPTEDCONN(Connection *conn) {
    REQUIRE_CONN(conn, 0);
    return conn->conn_type == ConnType::App;
}

int conn_ISDFACCEPTEDCONN(Connection *conn) {
    REQUIRE_CONN(conn, 0);
    return conn->conn_type == ConnType::Df;
}

bufferevent *conn_getbev(Connection *conn) {
    REQUIRE_CONN(conn, nullptr);
    pthread_mutex_lock(&conn->lock);
    bufferevent *bev = conn->buf_ev;
    pthread_mutex_unlock(&conn->lock);
    return bev;
}

bufferevent *conn_hold_bev(Connection *conn) {
    REQUIRE_CONN(conn, nullptr);
    pthread_mutex_lock(&conn->lock);
    bufferevent *bev = !gExit.load() && conn->is_open ? conn->buf_ev : nullptr;
    if (bev) conn->busy++;  // release waits for busy 0, so bev outlives the hold
    pthread_mutex_unlock(&conn->lock);
    return bev;
}

void conn_unhold_bev(Connection *conn) {
    REQUIRE_CONN(conn, );
    conn_unhold(conn);
}

void *conn_getpriv(Connection *conn) {
    REQUIRE_CONN(conn, nullptr);
    pthread_mutex_lock(&conn->lock);
    void *owner = conn->owner;
    pthread_mutex_unlock(&conn->lock);
    return owner;
}

void update_conn_hostname(Connection *conn, const char *hostname) {
    REQUIRE_CONN(conn, );
    char *copy = hostname ? strdup(hostname) : nullptr;
    pthread_mutex_lock(&conn->lock);
    char *old = conn->hostname;
    conn->hostname = copy;
    pthread_mutex_unlock(&conn->lock);
    free(old);
}

const char *conn_gethostname(Connection *conn) {
    REQUIRE_CONN(conn, nullptr);
    return conn->hostname;
}

void conn_setwatermark(Connection *conn, size_t low, size_t high) {
    (void)high;  // reading never stops at a high-water mark
    REQUIRE_CONN(conn, );
    bufferevent *bev = conn_hold_bev(conn);
    if (!bev) {
        LOG_DBG("Cond failed:(conn->buf_ev == NULL)Invalid arguments");
        return;
    }
    pthread_mutex_lock(&conn->lock);
    conn->r_watermark = low;
    pthread_mutex_unlock(&conn->lock);
    bufferevent_setwatermark(bev, EV_READ, low, 0);
    conn_unhold_bev(conn);
}

namespace {

Connection *resource_of(LbElem *elem) {
    return elem ? static_cast<Connection *>(elem->resource) : nullptr;
}

LbPool *pool_of(Connection *client) {
    if (!client) {
        LOG_DBG("Cond failed:(client <= 0)NULL arguments ");
        return nullptr;
    }
    pthread_mutex_lock(&client->lock);
    LbPool *pool = client->pool;
    pthread_mutex_unlock(&client->lock);
    return pool;
}

}  // namespace

Connection *conn_getServer_WRR(Connection *conn, int cls) {
    LbPool *pool = pool_of(conn);
    return pool ? resource_of(lb_getResource(pool, conn->worker_id, cls)) : nullptr;
}

Connection *conn_getServer_RR(Connection *conn, uint32_t node_mask, int cls, int node_type) {
    LbPool *pool = pool_of(conn);
    return pool ? resource_of(rr_get_server(pool, conn->worker_id, node_mask, cls, node_type))
                : nullptr;
}

Connection *conn_wrr_get_leastload_server(Connection *conn, int cls, int mode, uint32_t node_mask) {
    LbPool *pool = pool_of(conn);
    return pool ? resource_of(
                      lb_wrr_get_leastload_server(pool, conn->worker_id, cls, mode, node_mask))
                : nullptr;
}

namespace {

/* Under the pool's mutex: a connection whose close has begun has left its
 * pool (the close path clears `pool` before it takes the connection out). */
bool still_in_pool(void *resource, LbPool *pool) {
    auto *conn = static_cast<Connection *>(resource);
    pthread_mutex_lock(&conn->lock);
    bool in = conn->pool == pool;
    pthread_mutex_unlock(&conn->lock);
    return in;
}

}  // namespace

int add_server_to_lb(int node, Connection *worker_conn, bool same_zone) {
    if (!worker_conn) {
        LOG_DBG("Cond failed:(client <= 0)NULL arguments ");
        return 1;
    }
    // Checked and added in one step under the pool's mutex, so the close's
    // removal (which takes that mutex) comes after the add or finds the
    // connection gone from its pool first.
    if (EventThread *th = worker_conn->event_thread)
        lb_addResource_if(node, worker_conn->worker_id, &th->pool, worker_conn, same_zone, true,
                          still_in_pool);
    return 1;
}

void connection_toreneg(Connection *conn) {
    REQUIRE_CONN(conn, );
    pthread_mutex_lock(&conn->lock);
    conn->to_reneg = 1;
    pthread_mutex_unlock(&conn->lock);
}

void connection_dosslreneg(Connection *conn) {
    bufferevent *bev = conn_hold_bev(conn);
    if (!bev) return;
    LOG_DBG("Triggered SSL reneg on conn - fd [%u]", static_cast<unsigned>(conn->fd));
    // The bufferevent's own (recursive) lock keeps its event thread out of
    // the TLS object while the handshake starts.
    bufferevent_lock(bev);
    bufferevent_ssl_renegotiate(bev);
    bufferevent_unlock(bev);
    conn_unhold_bev(conn);
}

int connection_renegdone(Connection *conn) {
    REQUIRE_CONN(conn, -1);
    pthread_mutex_lock(&conn->lock);
    size_t len = conn->hold_buf ? evbuffer_get_length(conn->hold_buf) : 0;
    LOG_DBG("Conn [%p] - reneg complete - sending stored buf len - [%lu] ",
            static_cast<void *>(conn), static_cast<unsigned long>(len));
    if (len > 0 && (!conn->buf_ev || bufferevent_write_buffer(conn->buf_ev, conn->hold_buf) != 0)) {
        LOG_ERR("Buffer event write failed for conn fd [%u] id [%d] ",
                static_cast<unsigned>(conn->fd), conn->id);
        pthread_mutex_unlock(&conn->lock);
        return -1;
    }
    conn->renegotiating = 0;
    pthread_mutex_unlock(&conn->lock);
    return 1;
}
