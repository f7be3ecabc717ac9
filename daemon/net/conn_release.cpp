// Taking connections apart: destroying a closed connection from the
// periodic callback, releasing its libevent objects and buffers, and the TLS
// close-notify. The record itself outlives the release (freed by the
// periodic callback more than 900 s later, or by the registry at exit).
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "net_internal.h"
#include "net_settings.h"

void destroy_conn(Connection *conn) {
    const LibevMultiCallbacks &cb = initConfig.callbacks;
    pthread_mutex_lock(&conn->lock);
    bool destroy = conn->state == ConnState::ClosedActive && cb.closeconn;
    if (destroy) conn->state = ConnState::Closed;
    pthread_mutex_unlock(&conn->lock);
    if (destroy) {
        cb.closeconn(conn, CLOSE_REASON_DESTROY);
        pthread_mutex_lock(&conn->lock);
        if (conn->buf_ev) bufferevent_disable(conn->buf_ev, EV_READ | EV_WRITE);
        conn->zombie_time = monotonic_now();
        pthread_mutex_unlock(&conn->lock);
    }
    pthread_mutex_lock(&conn->lock);
    bool release = false;
    if (conn->state == ConnState::Closed) {
        conn->is_open = 0;
        if (conn->busy == 0) {
            conn->state = ConnState::Released;
            conn->zombie_time = monotonic_now();  // the 900 s run from here
            release = true;
        }
    }
    pthread_mutex_unlock(&conn->lock);
    if (release) releaseConnection(conn);
}

void shutdown_ssl_socket(Connection *conn, bufferevent *bev) {
    SSL *ssl = bev ? bufferevent_openssl_get_ssl(bev) : nullptr;
    if (!ssl || conn->close_notify_sent) return;
    bufferevent_lock(bev);
    if (SSL_is_init_finished(ssl)) {
        // Do not wait for the peer's own close-notify.
        SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
        int rc = SSL_shutdown(ssl);
        if (rc < 0)
            LOG_DBG("SSL_shutdown/SSL_get_error returned : %d errno : %s", SSL_get_error(ssl, rc),
                    strerror(errno));
        if (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) {
            LOG_DBG("SSL_shutdown sent close_notify alert.");
            conn->close_notify_sent = 1;
        }
        ERR_clear_error();
    }
    bufferevent_unlock(bev);
}

void releaseConnection(Connection *conn) {
    LOG_DBG("conn: %p", static_cast<void *>(conn));
    pthread_mutex_lock(&relLock);
    pthread_mutex_lock(&conn->lock);
    conn->fd = -1;
    bufferevent *bev = conn->buf_ev;
    conn->buf_ev = nullptr;
    evbuffer *hold = conn->hold_buf;
    conn->hold_buf = nullptr;
    evconnlistener *listener = conn->listener;
    conn->listener = nullptr;
    LbPool *pool = conn->pool;
    conn->pool = nullptr;
    pthread_mutex_unlock(&conn->lock);
    if (listener) {
        LOG_DBG("Freeing client listener ");
        evconnlistener_free(listener);
    }
    if (bev) {
        // A socket is freed: closed listeners come back once it is closed.
        listener_socket_releasing(bev);
        shutdown_ssl_socket(conn, bev);
        bufferevent_set_timeouts(bev, nullptr, nullptr);
        bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
        bufferevent_disable(bev, EV_READ | EV_WRITE);
        bufferevent_free(bev);  // closes the socket and frees the TLS object
    } else {
        update_listener_conns_list(1);
    }
    if (hold) evbuffer_free(hold);
    pthread_mutex_lock(&cls.mutex);
    delink(&cls.all, &conn->all_link);
    delink(&cls.ssl, &conn->ssl_link);
    delink(&cls.accepting, &conn->accept_link);
    pthread_mutex_unlock(&cls.mutex);
    if (pool) lb_remResource(conn->worker_id, pool, conn, initConfig.prefer_same_zone != 0, true);
    pthread_mutex_unlock(&relLock);
}
