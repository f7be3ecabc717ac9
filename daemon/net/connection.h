/* One Connection record for every socket of the daemon: listeners, accepted
 * application and dual-factor connections, and the TCP or TLS connections to
 * the HSM servers. A connection's `lock` guards its state, flags and busy
 * count; `busy` holders keep it from release, and a released record stays
 * allocated for more than 900 s because pending requests may point to it.
 * Lock order: zombieConnsLock, then a connection's lock; a load-balancer
 * pool's mutex, then a connection's lock. */
#ifndef AW_NET_CONNECTION_H
#define AW_NET_CONNECTION_H

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "dlist.h"
#include "loadbalancer.h"
#include "registry.h"
#include "zym2_msg.h"

struct bufferevent;
struct evbuffer;
struct event_base;
struct evconnlistener;
struct E2eHandle;
struct EventThread;
struct Worker;
struct ServerConnConfig;

enum class ConnType : int32_t {
    Outgoing = 0,    /* to an HSM server (management or worker) */
    AppListener = 1, /* "listenmain" */
    App = 2,         /* accepted application connection */
    DfListener = 3,  /* "listendf" */
    Df = 4,          /* accepted dual-factor (smart-card utility) connection */
};

enum class ConnState : int32_t {
    Idle = 0,            /* created, connecting or waiting to reconnect; never connected */
    Connected = 1,       /* the new-connection callback is running */
    Active = 8,          /* accepted by the new-connection callback */
    ClosedActive = 16,   /* closed after being active; listed to be destroyed */
    Released = 32,       /* socket and buffers freed; record freed > 900 s later */
    Closed = 64,         /* released as soon as nobody holds it */
    Rejected = 80,       /* refused by the new-connection callback */
    InitConnecting = 96, /* start-up connect to a configured server */
};

/* Close reasons (callback closeconn). */
enum : int {
    CLOSE_REASON_EXIT = 0,        /* the layer is exiting */
    CLOSE_REASON_DESTROY = 1,     /* a closed connection is being destroyed */
    CLOSE_REASON_INIT_FAILED = 2, /* first connect to a configured server failed */
    CLOSE_REASON_SERVER_LOST = 3, /* a connected outgoing connection closed */
    CLOSE_REASON_MGMT_RETRY = 4,  /* a management connect failed; it will be retried */
};

/* Event codes (callback connevcb). */
enum : int { CONN_EVENT_DATA = 2, CONN_EVENT_READ_TIMEOUT = 64 };

/* 112-byte socket address area. */
union SockAddrArea {
    struct sockaddr sa;
    struct sockaddr_in in4;
    struct sockaddr_in6 in6;
    struct sockaddr_un un;
    uint8_t raw[112];
};

struct Connection {
    SysResource rsrc;  /* registered with kind RSRC_CONN */
    int32_t id;        /* accepted connections: 0, 1, ...; 0 otherwise */
    int32_t fd;        /* -1 when there is none */
    int32_t worker_id; /* index of the owning event thread */
    int32_t is_mgmt;   /* management connection: 5 s read timeout, retried before connecting */
    ConnType conn_type;
    char name[20];
    uint64_t r_watermark; /* the event callback runs when this many bytes are buffered */
    struct event_base *evbase;
    struct bufferevent *buf_ev;
    ConnState state;
    pthread_mutex_t lock;
    uint8_t in_zombie_list; /* in zombieConns (changed under zombieConnsLock) */
    uint8_t is_open;
    uint8_t renegotiating; /* writes are held in hold_buf */
    uint8_t to_reneg;      /* renegotiate at the next periodic callback */
    int32_t busy;
    struct timespec zombie_time; /* monotonic: listed, put back, or released */
    struct evbuffer *hold_buf;
    LbPool *pool; /* its event thread's pool (outgoing, or without TLS) */
    DListNode zombie_link;
    void *owner; /* ServerCtx of a server connection; the application's record otherwise */
    SSL_CTX *ssl_ctx;
    SSL *ssl;
    EventThread *event_thread;
    Worker *worker;
    char *hostname; /* the layer's copy */
    DListNode all_link;
    DListNode ssl_link;
    DListNode accept_link;       /* accepted and not yet announced (under cls.mutex) */
    struct timespec accept_time; /* monotonic: when it was accepted */
    struct evconnlistener *listener;
    int32_t reconnect_count;
    pthread_mutex_t e2e_lock;
    struct E2eHandle *e2e;
    AuditUddRecord audit_udd; /* under lock */
    uint8_t close_notify_sent;
    uint16_t family;
    SockAddrArea addr; /* listeners: bound address; outgoing: the server's */
};

// How log lines name a connection.
inline unsigned long conn_id(const Connection *c) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c));
}

/* Opening server connections: 1, or 0 on a non-fatal failure. */
int connect_to_server(const ServerConnConfig *config, void *owner, bool management);
int reconnect_to_server(const ServerConnConfig *config, void *owner, bool management);
int connect_to_server_common(const ServerConnConfig *config, void *owner, bool management,
                             bool initial, bool zombie);

/* Any thread. sendToConn moves the whole evbuffer to the output: 1 written
 * or held for a renegotiation, 0 not written (the bytes stay in buf). */
int sendToConn(Connection *conn, struct evbuffer *buf);
void closeConnection(Connection *conn);
void new_connection_error(Connection *conn);  /* from newconn: refuse */
void mark_connection_close(Connection *conn); /* from closeconn: give up an idle one */
void read_event_on_connid(Connection *conn);  /* the read path, on its event thread */
uint8_t connection_isopen1(Connection *conn);
int conn_ISCONNECTEDCONN(Connection *conn);
int conn_ISACCEPTEDCONN(Connection *conn);
int conn_ISDFACCEPTEDCONN(Connection *conn);
struct bufferevent *conn_getbev(Connection *conn);
/* The bufferevent of an open connection with a busy hold that keeps it from
 * release until conn_unhold_bev; NULL (and no hold) when the connection is
 * not open or the layer exits. */
struct bufferevent *conn_hold_bev(Connection *conn);
void conn_unhold_bev(Connection *conn);
void *conn_getpriv(Connection *conn);
void update_conn_hostname(Connection *conn, const char *hostname);
const char *conn_gethostname(Connection *conn);
void conn_setwatermark(Connection *conn, size_t low, size_t high);

/* Load balancing on the connection's event thread; NULL when there is none. */
Connection *conn_getServer_WRR(Connection *conn, int cls);
Connection *conn_getServer_RR(Connection *conn, uint32_t node_mask, int cls, int node_type);
Connection *conn_wrr_get_leastload_server(Connection *conn, int cls, int mode, uint32_t node_mask);
int add_server_to_lb(int node, Connection *worker_conn, bool same_zone);

/* TLS renegotiation. */
void connection_toreneg(Connection *conn);
void connection_dosslreneg(Connection *conn);
int connection_renegdone(Connection *conn); /* 1, or -1 when the held data could not be written */

#endif
