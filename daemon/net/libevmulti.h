/* The connection layer's threads, start and stop: libevmulti_init runs the
 * layer (event threads, server-state thread, listeners, configured servers,
 * the 10 ms periodic callback) until libevmulti_exit has been honoured, and
 * calls the daemon only through the nine callbacks. The layer never looks
 * inside a message. */
#ifndef AW_NET_LIBEVMULTI_H
#define AW_NET_LIBEVMULTI_H

#include <openssl/ssl.h>

#include <cstdint>

#include "connection.h"
#include "dlist.h"
#include "workqueue.h"

struct evbuffer;

/* Run types. */
enum : int32_t { INIT_AS_CLIENT = 0, INIT_AS_SERVER = 1, INIT_AS_SERVER_AND_CLIENT = 2 };

struct ListenerConfig {
    char name[20];     /* at most 19 characters; copied into every accepted connection */
    uint16_t family;   /* AF_UNIX, AF_INET or AF_INET6 */
    int32_t conn_type; /* ConnType: 1 application listener, 3 dual-factor listener */
    SockAddrArea addr;
    SSL_CTX *ssl_ctx; /* server context for accepted connections, or NULL */
};

/* One HSM server's connections. */
struct ServerConnConfig {
    char name[20];
    int32_t conn_type; /* 0, outgoing */
    uint16_t family;   /* AF_INET or AF_INET6 */
    SockAddrArea addr;
    SSL_CTX *ssl_ctx; /* client context, or NULL for plain TCP */
    void *owner;      /* stored in each connection before it connects */
    uint32_t nconns;  /* 1 for the management connection, `workers` for worker connections */
};

/* The daemon's nine callbacks. */
struct LibevMultiCallbacks {
    /* Read low-water mark of a new connection (direction EV_READ). */
    uint64_t (*getwatermark)(Connection *conn, short direction);
    /* Every 10 ms on the main thread: (1, seconds, microseconds of the time of day, NULL). */
    void (*timeout)(int flag, long sec, long usec, void *arg);
    /* The one-shot timer of add_cluster_info_timer expired: (1, 0, 0, NULL). */
    void (*cluster_info_timeout)(int flag, long sec, long usec, void *arg);
    /* Run over and over on the server-state thread while it is resumed. */
    void (*server_state_timeout)(void);
    /* On the connection's event thread: CONN_EVENT_DATA with the input and its
     * first r_watermark bytes (NULL when the watermark is 0), or
     * CONN_EVENT_READ_TIMEOUT with NULLs. Must take only whole messages. */
    void (*connevcb)(int code, Connection *conn, struct evbuffer *input, const uint8_t *first);
    /* A connection became connected; the result becomes its owner. Refuse it
     * with new_connection_error. */
    void *(*newconn)(Connection *conn);
    void (*closeconn)(Connection *conn, int reason); /* CLOSE_REASON_* */
    /* 0 at exit for each released connection; 1 when one is freed. */
    void (*connshutdown)(Connection *conn, int freed);
    /* (1, 0): a marked connection is idle and may start renegotiating;
     * (0, 1): the renegotiation completed and held data were written. */
    void (*sslreneg)(Connection *conn, int start, int done);
};

struct ListenerBlock1 {
    int32_t count;
    ListenerConfig entries[1];
};

struct ListenerBlock3 {
    int32_t count;
    ListenerConfig entries[3];
};

struct LibevMultiConfig {
    int32_t type;               /* run type; INIT_AS_CLIENT is refused */
    int32_t workers;            /* event threads, 1 to 32 */
    int32_t reconnect_attempts; /* for a waiting connection; negative = unlimited */
    int32_t reconnect_interval; /* seconds a waiting connection waits */
    int32_t nservers;
    uint8_t prefer_same_zone;
    ServerConnConfig *servers;
    ListenerBlock1 listen_only; /* run type 1 */
    ListenerBlock3 listeners;   /* run type 2 */
    LibevMultiCallbacks callbacks;
};

/* Runs the layer until it has shut down; returns 0. A NULL configuration,
 * run type 0 or a failed thread start end the program (status -1). */
int libevmulti_init(const LibevMultiConfig *config);

/* Asks the next periodic callback to shut the layer down. Only stores a
 * flag, so a signal handler may call it. */
void libevmulti_exit();

/* Arms (or moves) the one-shot cluster-info timer. */
void add_cluster_info_timer(long sec, long usec);

/* The server-state job stops after its current iteration / runs again. */
void suspend_server_state_check_thread();
void resume_server_state_check_thread();

#endif
