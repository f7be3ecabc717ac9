// The read and event callbacks of every connection, on its event thread:
// whole-message hand-off to the daemon's connection-event callback, the
// connected event, timeouts and the close path. Callbacks run with no lock
// of the connection held; the close callbacks run under zombieConnsLock.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "net_internal.h"
#include "net_settings.h"

namespace {

void drain_all(evbuffer *input) {
    evbuffer_drain(input, evbuffer_get_length(input));
}

uint64_t watermark_of(Connection *conn) {
    pthread_mutex_lock(&conn->lock);
    uint64_t wm = conn->r_watermark;
    pthread_mutex_unlock(&conn->lock);
    return wm;
}

/* Calls the event callback while it takes messages and a whole watermark's
 * worth of bytes remains. A read triggered by the daemon may find the bytes
 * already taken. */
void deliver(Connection *conn, evbuffer *input) {
    for (;;) {
        uint64_t wm = watermark_of(conn);
        size_t before = evbuffer_get_length(input);
        if (before == 0 || before < wm) return;
        uint8_t *copy = nullptr;
        bool failed = false;
        const uint8_t *first = conn_first_bytes(input, wm, &copy, &failed);
        if (failed) {
            drain_all(input);
            LOG_ERR("Mem alloc failed - Dropping req on channel [%d] ", conn->fd);
            return;
        }
        LOG_DBG("LibevMulti - Invoking callback ");
        initConfig.callbacks.connevcb(CONN_EVENT_DATA, conn, input, first);
        free(copy);
        if (evbuffer_get_length(input) == before) return;
    }
}

void log_close_cause(Connection *conn, bufferevent *bev, short what) {
    // The descriptor from the bufferevent: conn->fd is written under the
    // connection's lock by the thread that connects, which may still be there.
    const int fd = bufferevent_getfd(bev);
    if (conn->ssl_ctx) {
        while (unsigned long err = bufferevent_get_openssl_error(bev)) {
            const char *reason = ERR_reason_error_string(err);
            const char *lib = ERR_lib_error_string(err);
            LOG_ERR(
                "Error from conn - fd [%d] - id [%d] - err [%lu] - msg [%s] - lib [%s] - "
                "func [%s] - errno [%u]",
                fd, conn->id, err, reason ? reason : "", lib ? lib : "", "",
                static_cast<unsigned>(errno));
        }
    }
    if (what & BEV_EVENT_EOF) LOG_INF("%s connection closed.", conn->name);
    if (what & BEV_EVENT_ERROR) LOG_INF("%s network error, closing conn.", conn->name);
    LOG_DBG("Socket Error [%s] - Closing it ", strerror(errno));
}

void disable_bev(Connection *conn) {
    bufferevent *bev = conn->buf_ev;  // caller holds conn->lock
    if (bev) bufferevent_disable(bev, EV_READ | EV_WRITE);
}

/* The close callback gave the connection up (state 64): it stays closed. */
void settle_given_up(Connection *conn) {
    pthread_mutex_lock(&conn->lock);
    if (conn->state == ConnState::Closed) {
        conn->is_open = 0;
        disable_bev(conn);
    }
    pthread_mutex_unlock(&conn->lock);
}

/* Case analysis of the close path; zombieConnsLock held. */
void close_listed(Connection *conn) {
    const LibevMultiCallbacks &cb = initConfig.callbacks;
    pthread_mutex_lock(&conn->lock);
    ConnState s = conn->state;
    bool listed = conn->in_zombie_list;
    if (!listed && conn->is_mgmt && s == ConnState::Idle) {
        pthread_mutex_unlock(&conn->lock);
        LOG_INF("Added conn:%p to zombie list", static_cast<void *>(conn));
        zombie_push(conn);
        if (cb.closeconn) cb.closeconn(conn, CLOSE_REASON_MGMT_RETRY);
        settle_given_up(conn);
        return;
    }
    if (!listed && conn->is_open && cb.closeconn &&
        (s == ConnState::Active || s == ConnState::Rejected)) {
        conn->state = ConnState::ClosedActive;
        conn->is_open = 0;
        pthread_mutex_unlock(&conn->lock);
        LOG_INF("Added accepted conn:%p to zombie list", static_cast<void *>(conn));
        zombie_push(conn);
        return;
    }
    if (s == ConnState::InitConnecting) {
        conn->state = ConnState::Idle;
        pthread_mutex_unlock(&conn->lock);
        LOG_INF("Init connection %p failed", static_cast<void *>(conn));
        if (cb.closeconn) cb.closeconn(conn, CLOSE_REASON_INIT_FAILED);
        settle_given_up(conn);
        zombie_push(conn);
        return;
    }
    LOG_INF("Connection %p in %d state.", static_cast<void *>(conn), static_cast<int>(s));
    if (s == ConnState::Idle && !listed) {
        conn->state = ConnState::Closed;
        conn->is_open = 0;
        conn->owner = nullptr;
        disable_bev(conn);
        pthread_mutex_unlock(&conn->lock);
        LOG_INF("Adding conn:%p to zombie list", static_cast<void *>(conn));
        zombie_push(conn);
        return;
    }
    pthread_mutex_unlock(&conn->lock);
}

void on_connected(Connection *conn, bufferevent *bev) {
    LOG_INF("Received BEV_EVENT_CONNECTED event for Connection %p", static_cast<void *>(conn));
    if (SSL *ssl = bufferevent_openssl_get_ssl(bev))
        LOG_INF("Cipher Suite selected for the connection %d : %s", bufferevent_getfd(bev),
                SSL_get_cipher_name(ssl));
    pthread_mutex_lock(&conn->lock);
    conn->fd = bufferevent_getfd(bev);
    bool renegotiated = conn->renegotiating;
    pthread_mutex_unlock(&conn->lock);
    if (renegotiated) {
        connection_renegdone(conn);
        initConfig.callbacks.sslreneg(conn, 0, 1);
        return;
    }
    pthread_mutex_lock(&cls.mutex);
    delink(&cls.accepting, &conn->accept_link);  // set up: its time limit ends
    if (!conn->all_link.linked) double_link(&cls.all, &conn->all_link);
    if (conn->ssl_ctx && !conn->ssl_link.linked) double_link(&cls.ssl, &conn->ssl_link);
    pthread_mutex_unlock(&cls.mutex);

    pthread_mutex_lock(&zombieConnsLock);
    pthread_mutex_lock(&conn->lock);
    conn->is_open = 1;
    bool active = conn->state == ConnState::Active;
    if (conn->state == ConnState::Idle || conn->state == ConnState::InitConnecting) {
        conn->state = ConnState::Connected;
        pthread_mutex_unlock(&conn->lock);
        void *owner = initConfig.callbacks.newconn(conn);
        pthread_mutex_lock(&conn->lock);
        conn->owner = owner;
        if (conn->state != ConnState::Rejected) {
            conn->state = ConnState::Active;
            active = true;
        }
    }
    pthread_mutex_unlock(&conn->lock);
    zombie_remove(conn);  // a reconnection that succeeded
    pthread_mutex_unlock(&zombieConnsLock);
    if (!active) {
        conn_close_path(conn);
        return;
    }
    if (conn->conn_type != ConnType::Outgoing && !conn->ssl_ctx &&
        bufferevent_enable(bev, EV_READ) != 0)
        LOG_ERR("Enabling failed ");
    if (conn->conn_type == ConnType::Outgoing)
        conn_set_read_timeout(bev, conn->is_mgmt ? net_settings().mgmt_read_timeout_ms
                                                 : net_settings().worker_read_timeout_ms);
    LOG_DBG("Invoked app new connection cb");
}

}  // namespace

const uint8_t *conn_first_bytes(evbuffer *input, size_t n, uint8_t **copy, bool *failed) {
    *copy = nullptr;
    *failed = false;
    if (n == 0) return nullptr;
    evbuffer_iovec v;
    if (evbuffer_peek(input, static_cast<ev_ssize_t>(n), nullptr, &v, 1) >= 1 && v.iov_len >= n)
        return static_cast<const uint8_t *>(v.iov_base);
    // The bytes span two pieces of the buffer: hand the callback a copy.
    *copy = static_cast<uint8_t *>(calloc(1, n));
    if (!*copy) {
        *failed = true;
        return nullptr;
    }
    evbuffer_copyout(input, *copy, n);
    return *copy;
}

void buffered_on_read(bufferevent *bev, void *ctx) {
    auto *conn = static_cast<Connection *>(ctx);
    evbuffer *input = bufferevent_get_input(bev);
    if (gExit.load()) {
        drain_all(input);
        return;
    }
    pthread_mutex_lock(&conn->lock);
    if (!conn->is_open || conn->state != ConnState::Active) {
        pthread_mutex_unlock(&conn->lock);
        LOG_DBG("Data read on closed connection (%p)", static_cast<void *>(conn));
        return;
    }
    conn->busy++;
    pthread_mutex_unlock(&conn->lock);
    LOG_DBG("READ from connection [%p] - conn type [%u] - conn->r_watermark :%zu",
            static_cast<void *>(conn), static_cast<unsigned>(conn->conn_type),
            static_cast<size_t>(watermark_of(conn)));
    if (!initConfig.callbacks.connevcb) {
        LOG_INF("No one registered for data on channel [%u] - draining buffer",
                static_cast<unsigned>(conn->fd));
        drain_all(input);
    } else {
        deliver(conn, input);
    }
    conn_unhold(conn);
}

void buffered_on_event(bufferevent *bev, short what, void *ctx) {
    auto *conn = static_cast<Connection *>(ctx);
    if (gExit.load()) {
        LOG_DBG("Buffer event  failed due to  global shutdown");
        return;
    }
    if (!conn_hold(conn)) {
        LOG_DBG("Connection %p is already released", static_cast<void *>(conn));
        return;
    }
    if (what & BEV_EVENT_CONNECTED) {
        on_connected(conn, bev);
        conn_unhold(conn);
        return;
    }
    if (!(what & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT))) {
        conn_unhold(conn);
        return;
    }
    log_close_cause(conn, bev, what);
    if (what & BEV_EVENT_TIMEOUT) {
        bufferevent_set_timeouts(bev, nullptr, nullptr);
        // libevent merges the bits of events pending together: an end of
        // file or an error that came with the time-out closes the connection.
        bool timeout_alone = !(what & (BEV_EVENT_EOF | BEV_EVENT_ERROR));
        // Only outgoing connections have read time-outs. An accepted one's
        // time-out ends its set-up time, and closes it even when it was
        // announced meanwhile.
        if (timeout_alone && conn->conn_type == ConnType::Outgoing &&
            conn_state(conn) == ConnState::Active) {
            // An active connection stays open and goes on reading (a read
            // timeout disables reading); the daemon decides what follows.
            bufferevent_enable(bev, EV_READ);
            if (initConfig.callbacks.connevcb)
                initConfig.callbacks.connevcb(CONN_EVENT_READ_TIMEOUT, conn, nullptr, nullptr);
            conn_unhold(conn);
            return;
        }
        if (timeout_alone) {
            LOG_INF("%s connection timedout, closing.", conn->name);
            LOG_DBG("Disabling libevent timeout for conn: %p", static_cast<void *>(conn));
        }
    }
    conn_close_path(conn);
    conn_unhold(conn);
}

void conn_close_path(Connection *conn) {
    pthread_mutex_lock(&conn->lock);
    LbPool *pool = conn->pool;
    conn->pool = nullptr;
    pthread_mutex_unlock(&conn->lock);
    if (pool) lb_remResource(conn->worker_id, pool, conn, initConfig.prefer_same_zone != 0, true);

    pthread_mutex_lock(&zombieConnsLock);
    ConnState s = conn_state(conn);
    if (conn->conn_type == ConnType::Outgoing && s != ConnState::Idle &&
        s != ConnState::InitConnecting && initConfig.callbacks.closeconn)
        initConfig.callbacks.closeconn(conn, CLOSE_REASON_SERVER_LOST);
    close_listed(conn);
    pthread_mutex_unlock(&zombieConnsLock);
}
