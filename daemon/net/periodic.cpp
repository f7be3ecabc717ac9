// The 10 ms periodic callback on the main thread: signals, the daemon's tick,
// the set-up limit of accepted connections, closed listeners waiting for a
// released socket, TLS renegotiation starts, the closed-connection list
// (destroy, release, free after 900 s, reconnect) and, once exit was asked
// for, the exit pass.
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <arpa/inet.h>

#include <csignal>
#include <cstring>
#include <vector>

#include "clock.h"
#include "log.h"
#include "net_internal.h"
#include "net_settings.h"

namespace {

constexpr long kReleasedLifetimeSec = 900;

void handle_signals() {
    std::atomic<uint32_t> *bits = net_settings().signal_bits;
    if (!bits) return;
    const uint32_t stop_bits = (1u << SIGINT) | (1u << SIGTERM);
    uint32_t v = bits->load();
    // Cleared whole only when a stop signal is in it; compare-exchange so a
    // signal arriving meanwhile is not wiped unseen.
    while (v & stop_bits) {
        if (bits->compare_exchange_weak(v, 0)) {
            if (v & (1u << SIGINT)) LOG_INF("Recieved signal SIGINT");
            if (v & (1u << SIGTERM)) LOG_INF("Recieved signal SIGTERM");
            return;
        }
    }
}

void call_tick() {
    timespec now{};
    aw_clock_wall(&now);
    initConfig.callbacks.timeout(1, static_cast<long>(now.tv_sec), now.tv_nsec / 1000, nullptr);
}

void renegotiation_pass() {
    std::vector<Connection *> marked;
    pthread_mutex_lock(&cls.mutex);
    for (DListNode *n = cls.ssl; n; n = n->next) {
        auto *conn = static_cast<Connection *>(n->owner);
        pthread_mutex_lock(&conn->lock);
        if (conn->to_reneg) marked.push_back(conn);
        pthread_mutex_unlock(&conn->lock);
    }
    pthread_mutex_unlock(&cls.mutex);
    // Records stay allocated long after release, so the pointers stay valid;
    // the callback runs with no lock of the layer held.
    for (Connection *conn : marked) {
        pthread_mutex_lock(&conn->lock);
        if (!conn->to_reneg || !conn->is_open) {
            pthread_mutex_unlock(&conn->lock);
            continue;
        }
        conn->renegotiating = 1;  // from now on writes are held
        if (conn->busy != 0) {
            LOG_INF("No reneg - connection - fd [%u] is in use ", static_cast<unsigned>(conn->fd));
            pthread_mutex_unlock(&conn->lock);
            continue;
        }
        LOG_INF("Going for renegotiation on connection - fd [%u] ",
                static_cast<unsigned>(conn->fd));
        conn->busy++;
        pthread_mutex_unlock(&conn->lock);
        initConfig.callbacks.sslreneg(conn, 1, 0);
        pthread_mutex_lock(&conn->lock);
        conn->busy--;
        conn->to_reneg = 0;
        pthread_mutex_unlock(&conn->lock);
    }
}

void put_back(Connection *conn) {
    LOG_INF("Added conn:%p back to zombie list", static_cast<void *>(conn));
    zombie_push(conn);
}

/* zombieConnsLock held. */
void reconnect(Connection *conn) {
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (conn->family == AF_INET6) {
        inet_ntop(AF_INET6, &conn->addr.in6.sin6_addr, host, sizeof host);
        port = ntohs(conn->addr.in6.sin6_port);
    } else {
        inet_ntop(AF_INET, &conn->addr.in4.sin_addr, host, sizeof host);
        port = ntohs(conn->addr.in4.sin_port);
    }
    LOG_INF("Attempting a reconnection with server : %s:%d, conn:%p", host, port,
            static_cast<void *>(conn));
    zombie_remove(conn);
    bufferevent *bev = create_new_bev(conn);
    if (!bev) {
        LOG_ERR("Failed to create new bufferevent for conn: %p", static_cast<void *>(conn));
        put_back(conn);
        return;
    }
    pthread_mutex_lock(&conn->lock);
    conn->buf_ev = bev;
    pthread_mutex_unlock(&conn->lock);
    socklen_t len = conn->family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = bufferevent_socket_connect(bev, &conn->addr.sa, static_cast<int>(len));
    if (rc < 0) {
        LOG_ERR("bufferevent_socket_connect returned: %d(%s) for conn: %p", rc, strerror(errno),
                static_cast<void *>(conn));
        put_back(conn);
        return;
    }
    int fd = bufferevent_getfd(bev);
    pthread_mutex_lock(&conn->lock);
    conn->reconnect_count++;
    conn->fd = fd;
    pthread_mutex_unlock(&conn->lock);
    LOG_INF("Created client fd[%d] for connection: %p", fd, static_cast<void *>(conn));
    set_cloexec(fd);
    set_tcp_nodelay(fd, conn->family);
}

/* Released connections only wait out their 900 s, in a list of their own
 * that the pass walks when the earliest of them is due: after many
 * short-lived applications a walk of them every 10 ms is what an idle
 * daemon would spend its time on. zombieConnsLock held. */
timespec released_first_due_from;  // release time of the earliest listed

void set_aside_released(Connection *conn, const timespec &released_at) {
    if (!releasedConns) released_first_due_from = released_at;
    delink(&zombieConns, &conn->zombie_link);
    double_link(&releasedConns, &conn->zombie_link);
}

void free_released_due(const timespec &now) {
    if (!releasedConns ||
        elapsed_whole_seconds(released_first_due_from, now) <= kReleasedLifetimeSec)
        return;
    bool first = true;
    auto earlier = [](const timespec &a, const timespec &b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    };
    for (DListNode *n = releasedConns, *next; n; n = next) {
        next = n->next;
        auto *conn = static_cast<Connection *>(n->owner);
        pthread_mutex_lock(&conn->lock);
        const timespec released_at = conn->zombie_time;
        pthread_mutex_unlock(&conn->lock);
        if (elapsed_whole_seconds(released_at, now) > kReleasedLifetimeSec) {
            if (initConfig.callbacks.connshutdown) initConfig.callbacks.connshutdown(conn, 1);
            zombie_remove(conn);
            conn_free_record(conn);
        } else if (first || earlier(released_at, released_first_due_from)) {
            released_first_due_from = released_at;  // the earliest left
            first = false;
        }
    }
}

void closed_connection_pass(const timespec &now) {
    pthread_mutex_lock(&zombieConnsLock);
    for (DListNode *n = zombieConns, *next; n; n = next) {
        next = n->next;  // the current one may leave the list
        auto *conn = static_cast<Connection *>(n->owner);
        destroy_conn(conn);
        pthread_mutex_lock(&conn->lock);
        ConnState state = conn->state;
        const timespec since = conn->zombie_time;
        long waited = elapsed_whole_seconds(since, now);
        bool retry_left = initConfig.reconnect_attempts < 0 ||
                          conn->reconnect_count < initConfig.reconnect_attempts;
        pthread_mutex_unlock(&conn->lock);
        if (state == ConnState::Released) {
            set_aside_released(conn, since);
        } else if (state == ConnState::Idle && waited > initConfig.reconnect_interval) {
            if (retry_left) {
                reconnect(conn);
            } else {
                pthread_mutex_lock(&conn->lock);
                conn->state = ConnState::Closed;
                conn->owner = nullptr;
                pthread_mutex_unlock(&conn->lock);
                destroy_conn(conn);
            }
        }
    }
    free_released_due(now);
    pthread_mutex_unlock(&zombieConnsLock);
}

/* Step 2 of the exit pass; false when a connection is still busy. */
bool close_connected_for_exit() {
    bool all_idle = true;
    const LibevMultiCallbacks &cb = initConfig.callbacks;
    std::vector<Connection *> conns;
    pthread_mutex_lock(&cls.mutex);
    for (DListNode *n = cls.all; n; n = n->next)
        conns.push_back(static_cast<Connection *>(n->owner));
    pthread_mutex_unlock(&cls.mutex);
    // The close callbacks run without the cls mutex, which is taken alone or
    // before a connection's lock: they take the daemon's locks. Records are
    // released and freed only by this thread, so the pointers stay valid.
    for (Connection *conn : conns) {
        if (cb.closeconn && conn->conn_type == ConnType::Outgoing)
            cb.closeconn(conn, CLOSE_REASON_SERVER_LOST);
        if (cb.closeconn && connection_isopen1(conn)) cb.closeconn(conn, CLOSE_REASON_EXIT);
        pthread_mutex_lock(&conn->lock);
        conn->is_open = 0;
        if (conn->busy != 0) all_idle = false;
        pthread_mutex_unlock(&conn->lock);
    }
    return all_idle;
}

/* Step 3 of the exit pass; false when a connection is still busy. */
bool close_listed_for_exit() {
    bool all_idle = true;
    const LibevMultiCallbacks &cb = initConfig.callbacks;
    pthread_mutex_lock(&zombieConnsLock);
    for (DListNode *list : {zombieConns, releasedConns})
        for (DListNode *n = list; n; n = n->next) {
            auto *conn = static_cast<Connection *>(n->owner);
            ConnState state = conn_state(conn);
            if (state == ConnState::ClosedActive) {
                if (cb.closeconn && conn->conn_type == ConnType::Outgoing)
                    cb.closeconn(conn, CLOSE_REASON_SERVER_LOST);
                if (cb.closeconn) cb.closeconn(conn, CLOSE_REASON_EXIT);
                pthread_mutex_lock(&conn->lock);
                conn->is_open = 0;
                bool release = conn->busy == 0;
                if (release) {
                    conn->state = ConnState::Released;
                    conn->zombie_time = monotonic_now();
                } else {
                    all_idle = false;
                }
                pthread_mutex_unlock(&conn->lock);
                if (release) releaseConnection(conn);
            } else if (state == ConnState::Released) {
                if (cb.connshutdown) cb.connshutdown(conn, 0);
                pthread_mutex_lock(&conn->lock);
                conn->owner = nullptr;
                pthread_mutex_unlock(&conn->lock);
            }
        }
    pthread_mutex_unlock(&zombieConnsLock);
    return all_idle;
}

void exit_pass() {
    LOG_INF("Client going to exit");
    bool all_idle = close_connected_for_exit();
    all_idle = close_listed_for_exit() && all_idle;
    if (!all_idle) return;  // a busy connection: try again on the next tick
    del_listenon_conns_list();
    releaseAllSysResources();
    LOG_DBG("Main ev base loop exit ");
    event_base_loopbreak(main_evbase);  // the timer does not fire again
}

}  // namespace

void on_timeout(evutil_socket_t, short, void *) {
    handle_signals();
    if (gExit.load()) {
        exit_pass();
        return;
    }
    call_tick();
    const timespec now = monotonic_now();
    expire_unannounced(now);
    reopen_listeners_when_closed();
    renegotiation_pass();
    closed_connection_pass(now);
}
