// Outgoing connections to the HSM servers: opening a server's connections
// now or later (through the closed-connection list), and a fresh bufferevent
// for each reconnection attempt. Any thread; the connect itself completes or
// fails as an event on the connection's event thread.
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "net_internal.h"
#include "net_settings.h"

namespace {

bool known_family(uint16_t fam) {
    return fam == AF_UNIX || fam == AF_INET || fam == AF_INET6;
}

/* A connection whose set-up failed is in no list: nothing else can know it. */
void drop_unready(Connection *conn) {
    releaseConnection(conn);
    conn_free_record(conn);
}

void start_connect(Connection *conn) {
    LOG_INF("Connecting to conn:%p", static_cast<void *>(conn));
    if (!known_family(conn->family)) {
        LOG_ERR("Wrong socket address family ");
        net_assert_fail(15, "(fam != AF_UNIX && fam != AF_INET && fam != AF_INET6)");
    }
    if (!conn_hold(conn)) {
        LOG_ERR("Failed to inc refcount for: %p", static_cast<void *>(conn));
        return;
    }
    bufferevent *bev = conn_getbev(conn);
    errno = 0;
    int rc = bufferevent_socket_connect(bev, &conn->addr.sa,
                                        static_cast<int>(sockaddr_length(conn->family)));
    if (errno == ECONNREFUSED)
        LOG_ERR(
            "The remote host is not running the requested service. kst_server hostname/port "
            "is configured wrongly. [%u]",
            static_cast<unsigned>(errno));
    if (rc == 0) {
        int fd = bufferevent_getfd(bev);
        pthread_mutex_lock(&conn->lock);
        conn->fd = fd;
        pthread_mutex_unlock(&conn->lock);
        LOG_INF("Created client fd[%d] for connection: %p", fd, static_cast<void *>(conn));
        set_cloexec(fd);
        set_tcp_nodelay(fd, conn->family);
    } else {
        LOG_ERR("Socket connection failed: %s", strerror(errno));
        // libevent reports only asynchronous failures as events; let the
        // close path decide about this one too, so no connection is left
        // connecting forever.
        bufferevent_trigger_event(bev, BEV_EVENT_ERROR, BEV_TRIG_DEFER_CALLBACKS);
    }
    conn_unhold(conn);
}

}  // namespace

int connect_to_server_common(const ServerConnConfig *config, void *owner, bool management,
                             bool initial, bool zombie) {
    for (uint32_t i = 0; i < config->nconns; ++i) {
        Connection *conn = conn_alloc();
        if (!conn) {
            LOG_ERR("Memory allocation failed");
            net_assert_fail(16, "conn == NULL");
        }
        conn->family = config->family;
        conn->conn_type = static_cast<ConnType>(config->conn_type);
        conn->ssl_ctx = config->ssl_ctx;
        conn->owner = owner;
        conn->is_mgmt = management;
        conn->state = initial ? ConnState::InitConnecting : ConnState::Idle;
        if (strnlen(config->name, sizeof config->name) >= sizeof config->name) {
            LOG_DBG("Cond failed:(ret != 0)zt4k_strncpy failed");
            conn_free_record(conn);
            return 0;
        }
        memcpy(conn->name, config->name, sizeof conn->name);
        conn->addr = config->addr;
        conn_register(conn);
        const char *failed = nullptr;
        if (!initConnection(conn, management ? kAnyThread : static_cast<int>(i)))
            failed = "Init Connection is failed";
        else if (!newConnection(conn))
            failed = "New Connection is failed";
        if (failed) {
            drop_unready(conn);
            // Refused because a stop was asked for during start-up: no
            // failure of start-up, the first tick runs the exit pass.
            if (initial && !gExit.load()) {
                LOG_ERR("Adding New connection failed ");
                net_assert_fail(17, "isInit");
            }
            LOG_DBG("%s", failed);
            return 0;
        }
        if (zombie) {
            pthread_mutex_lock(&zombieConnsLock);
            if (conn->in_zombie_list) {
                LOG_INF("Connection is already zombied");
            } else {
                LOG_INF("Added conn:%p to zombie list", static_cast<void *>(conn));
                conn->is_mgmt = 1;
                zombie_push(conn);
            }
            pthread_mutex_unlock(&zombieConnsLock);
            continue;
        }
        start_connect(conn);
    }
    return 1;
}

int connect_to_server(const ServerConnConfig *config, void *owner, bool management) {
    return connect_to_server_common(config, owner, management, false, false);
}

int reconnect_to_server(const ServerConnConfig *config, void *owner, bool management) {
    return connect_to_server_common(config, owner, management, false, true);
}

bufferevent *create_new_bev(Connection *conn) {
    LOG_DBG("Creating a new buf_ev for conn: %p", static_cast<void *>(conn));
    pthread_mutex_lock(&relLock);
    pthread_mutex_lock(&conn->lock);
    bufferevent *old = conn->buf_ev;
    conn->buf_ev = nullptr;
    conn->fd = -1;
    pthread_mutex_unlock(&conn->lock);
    if (old) {
        shutdown_ssl_socket(conn, old);
        bufferevent_setcb(old, nullptr, nullptr, nullptr, nullptr);
        bufferevent_free(old);  // closes the socket and frees the TLS object
    }
    pthread_mutex_unlock(&relLock);
    conn->ssl = nullptr;
    conn->close_notify_sent = 0;
    if (conn->ssl_ctx && !(conn->ssl = SSL_new(conn->ssl_ctx))) {
        LOG_ERR("Bufferevent creation failed for client : %d", conn->fd);
        return nullptr;
    }
    bufferevent *bev = conn_make_bev(conn, -1);  // a failure took the TLS object
    if (!bev) {
        LOG_ERR("Bufferevent creation failed for client : %d", conn->fd);
        return nullptr;
    }
    // The new bufferevent keeps the connection's read watermark.
    pthread_mutex_lock(&conn->lock);
    uint64_t watermark = conn->r_watermark;
    pthread_mutex_unlock(&conn->lock);
    bufferevent_setwatermark(bev, EV_READ, watermark, 0);
    conn_set_read_timeout(bev, net_settings().connect_timeout_ms);
    if (bufferevent_enable(bev, EV_READ) != 0) {
        LOG_ERR("Enabling failed ");
        bufferevent_free(bev);  // with the TLS object
        conn->ssl = nullptr;
        return nullptr;
    }
    return bev;
}
