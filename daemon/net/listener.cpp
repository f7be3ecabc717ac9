// Listeners on the main thread: binding, accepting application and
// dual-factor connections (each with a time limit until it is announced),
// and closing every listener when file descriptors run out (reopened once a
// released connection's socket is closed). listenon_conn_lock guards the
// listener list, enable_pending_listeners and the sockets awaited.
#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/listener.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log.h"
#include "net_internal.h"
#include "net_settings.h"

namespace {

struct ListenerEntry {
    DListNode link;
    Connection *conn;
    uint8_t enabled;
};

pthread_mutex_t listenon_conn_lock = PTHREAD_MUTEX_INITIALIZER;
DListNode *listenon_conns_head = nullptr; /* newest first */
bool enable_pending_listeners = false;

/* A released socket, known by what /proc shows for its number ("socket:[inode]"):
 * the number may be taken again as soon as it is closed. Read through /proc,
 * the descriptor itself is not touched while its event thread closes it. */
struct ClosingSocket {
    int fd;
    char what[64];
};
/* Released sockets libevent has still to close while listeners are closed. */
std::vector<ClosingSocket> closing_sockets;

/* What descriptor fd is now; false when it is not open (or /proc is absent). */
bool fd_identity(int fd, char *what, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, what, size - 1);
    if (n <= 0) return false;
    what[n] = '\0';
    return true;
}

std::atomic<int32_t> client_no{0};

uint16_t port_of(const SockAddrArea *addr, uint16_t family) {
    if (family == AF_INET) return ntohs(addr->in4.sin_port);
    if (family == AF_INET6) return ntohs(addr->in6.sin6_port);
    return 0;
}

void on_accept(evconnlistener *, evutil_socket_t fd, sockaddr *, int, void *ctx);
void accept_error_cb(evconnlistener *, void *ctx);

/* Fails the accepted socket and its record when set-up did not finish. */
void drop_accepted(Connection *conn, int fd) {
    LOG_INF("Accepting a client : [%u] failed - Releasing conn", static_cast<unsigned>(fd));
    // Freeing the bufferevent closes the socket only once it was attached;
    // otherwise it is closed before the release may reopen listeners.
    if (!conn->buf_ev || bufferevent_getfd(conn->buf_ev) != fd) close(fd);
    releaseConnection(conn);
    conn_free_record(conn);
}

void on_accept(evconnlistener *, evutil_socket_t fd, sockaddr *, int, void *ctx) {
    auto *lconn = static_cast<Connection *>(ctx);
    if (gExit.load()) {
        LOG_INF("Program is exiting.. can not accept new connections ");
        close(fd);
        return;
    }
    Connection *conn = conn_alloc();
    if (!conn) {
        LOG_DBG("Cond failed:(conn == NULL)");
        close(fd);
        return;
    }
    conn->fd = fd;
    conn->id = client_no.fetch_add(1);
    LOG_INF("New client connection - fd [%u]", static_cast<unsigned>(fd));
    conn->conn_type = lconn->conn_type == ConnType::DfListener ? ConnType::Df : ConnType::App;
    LOG_INF("New connection reqeusts: %s", lconn->name);
    memcpy(conn->name, lconn->name, sizeof conn->name);
    conn->ssl_ctx = lconn->ssl_ctx;
    conn->family = lconn->family;
    set_tcp_nodelay(fd, conn->family);
    conn_register(conn);
    if (!initConnection(conn, kAnyThread)) {
        drop_accepted(conn, fd);
        return;
    }
    // Listed before its set-up can announce it on its event thread: a peer
    // that never completes a TLS handshake must not keep its socket.
    conn->accept_time = monotonic_now();
    pthread_mutex_lock(&cls.mutex);
    double_link(&cls.accepting, &conn->accept_link);
    pthread_mutex_unlock(&cls.mutex);
    if (!newConnection(conn)) {
        drop_accepted(conn, fd);
        return;
    }
    LOG_DBG("Accepted a client : %d", static_cast<int>(fd));
}

void accept_error_cb(evconnlistener *, void *) {
    int err = errno;
    if (err == 0) return;
    LOG_ERR("Got an error %d (%s) on the listener", err, strerror(err));
    if (err == EMFILE) update_listener_conns_list(0);
}

void free_listener_of(Connection *conn) {
    pthread_mutex_lock(&conn->lock);
    evconnlistener *l = conn->listener;
    conn->listener = nullptr;
    pthread_mutex_unlock(&conn->lock);
    if (l) evconnlistener_free(l);
}

}  // namespace

int listenon(Connection *conn, uint16_t family, SockAddrArea *addr) {
    LOG_INF("Enabling listening on connection: %p", static_cast<void *>(conn));
    if (family == AF_INET || family == AF_INET6)
        LOG_INF("Server listening on port - [%u] ", port_of(addr, family));
    else
        LOG_INF("Listener socket : Enabled for accepting app connections");
    // Close-on-exec for the listener and, atomically at accept, for every
    // accepted socket: no program the daemon starts inherits them.
    const unsigned flags =
        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_THREADSAFE | LEV_OPT_CLOSE_ON_EXEC;
    evconnlistener *l = evconnlistener_new_bind(main_evbase, on_accept, conn, flags, 128, &addr->sa,
                                                static_cast<int>(sockaddr_length(family)));
    if (!l) {
        LOG_ERR("Socket error, Port [%u] is in use ", port_of(addr, family));
        return 0;
    }
    evconnlistener_set_error_cb(l, accept_error_cb);
    int fd = evconnlistener_get_fd(l);
    if (fd < 0) {
        LOG_ERR("Socket creation failed");
        evconnlistener_free(l);
        return 0;
    }
    if (family == AF_INET || family == AF_INET6) {
        // Keep the port actually bound (port 0 picks one), so a reopened
        // listener comes back on the same address.
        SockAddrArea bound{};
        socklen_t len = sizeof bound;
        if (getsockname(fd, &bound.sa, &len) == 0 && memcmp(&bound, addr, len) != 0) *addr = bound;
    }
    pthread_mutex_lock(&conn->lock);
    conn->listener = l;
    pthread_mutex_unlock(&conn->lock);
    return 1;
}

int add_listener_entry(Connection *conn) {
    auto *e = static_cast<ListenerEntry *>(calloc(1, sizeof(ListenerEntry)));
    if (!e) return 0;
    e->conn = conn;
    e->enabled = 1;
    e->link.owner = e;
    pthread_mutex_lock(&listenon_conn_lock);
    double_link(&listenon_conns_head, &e->link);
    pthread_mutex_unlock(&listenon_conn_lock);
    return 1;
}

void update_listener_conns_list(int enable) {
    pthread_mutex_lock(&listenon_conn_lock);
    if (enable == 1 && !enable_pending_listeners) {
        pthread_mutex_unlock(&listenon_conn_lock);
        return;
    }
    enable_pending_listeners = enable != 1;
    LOG_INF("Updating listener connections");
    bool failed = false;
    for (DListNode *n = listenon_conns_head; n; n = n->next) {
        auto *e = static_cast<ListenerEntry *>(n->owner);
        if (enable != 1 && e->enabled) {
            free_listener_of(e->conn);
            e->enabled = 0;
            LOG_INF("Listener socket : Disabled on conn:%p", static_cast<void *>(e->conn));
        } else if (enable == 1 && !e->enabled) {
            if (listenon(e->conn, e->conn->family, &e->conn->addr)) {
                e->enabled = 1;
                LOG_INF("Listener socket : Enabled on conn:%p", static_cast<void *>(e->conn));
            } else {
                failed = true;
                LOG_ERR("Listener socket : Failed to enabled on conn:%p",
                        static_cast<void *>(e->conn));
            }
        }
    }
    // A listener that could not come back is tried again at the next release.
    if (failed) enable_pending_listeners = true;
    if (enable == 1 && !failed) closing_sockets.clear();
    pthread_mutex_unlock(&listenon_conn_lock);
}

void listener_socket_releasing(bufferevent *bev) {
    ClosingSocket s{bufferevent_getfd(bev), ""};
    pthread_mutex_lock(&listenon_conn_lock);
    bool pending = enable_pending_listeners;
    bool awaited = pending && s.fd >= 0 && fd_identity(s.fd, s.what, sizeof s.what);
    if (awaited) closing_sockets.push_back(s);
    pthread_mutex_unlock(&listenon_conn_lock);
    if (pending && !awaited) update_listener_conns_list(1);  // no socket to wait for
}

void reopen_listeners_when_closed() {
    bool closed = false;
    pthread_mutex_lock(&listenon_conn_lock);
    for (auto it = closing_sockets.begin(); it != closing_sockets.end();) {
        char now[sizeof it->what];
        // Gone, or its number already taken by another file.
        if (!fd_identity(it->fd, now, sizeof now) || strcmp(now, it->what) != 0) {
            closed = true;
            it = closing_sockets.erase(it);
        } else {
            ++it;
        }
    }
    pthread_mutex_unlock(&listenon_conn_lock);
    if (closed) update_listener_conns_list(1);
}

void expire_unannounced(const timespec &now) {
    const uint32_t limit_ms = net_settings().connect_timeout_ms;
    std::vector<Connection *> due;
    pthread_mutex_lock(&cls.mutex);
    for (DListNode *n = cls.accepting, *next; n; n = next) {
        next = n->next;
        auto *conn = static_cast<Connection *>(n->owner);
        if (elapsed_ms(conn->accept_time, now) < limit_ms) continue;
        delink(&cls.accepting, n);
        due.push_back(conn);
    }
    pthread_mutex_unlock(&cls.mutex);
    // Closed as a failed handshake is: records are released only by this
    // (the main) thread, so they are still there.
    for (Connection *conn : due) {
        LOG_INF("Accepted conn:%p not set up within %u ms, closing", static_cast<void *>(conn),
                limit_ms);
        conn_trigger_event(conn, BEV_EVENT_TIMEOUT | BEV_EVENT_READING);
    }
}

void del_listenon_conns_list() {
    pthread_mutex_lock(&listenon_conn_lock);
    LOG_INF("Freeing listener connections list");
    while (DListNode *n = listenon_conns_head) {
        delink(&listenon_conns_head, n);
        free(n->owner);
    }
    enable_pending_listeners = false;
    closing_sockets.clear();
    pthread_mutex_unlock(&listenon_conn_lock);
}

Connection *listener_connection(int index) {
    pthread_mutex_lock(&listenon_conn_lock);
    int count = 0;
    for (DListNode *n = listenon_conns_head; n; n = n->next) ++count;
    Connection *found = nullptr;
    int pos = count - 1 - index;  // the list is newest first
    DListNode *n = listenon_conns_head;
    for (int i = 0; n && i < pos; ++i) n = n->next;
    if (n && pos >= 0) found = static_cast<ListenerEntry *>(n->owner)->conn;
    pthread_mutex_unlock(&listenon_conn_lock);
    return found;
}
