/* The record of one application connection (AppConnCtx), made when an
 * application connects; the resource tracker binds and releases it, the
 * intake and the cluster-wide operations read it. Event thread of the
 * connection, under the record's lock where noted. */
#ifndef AW_DAEMON_APP_CONN_H
#define AW_DAEMON_APP_CONN_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

struct Connection;

enum { APP_ERR_RING_SIZE = 4360 };

/* One application connection; guarded by its writer-preferring lock. */
struct AppConnCtx {
    pthread_rwlock_t lock;
    int32_t app_id; /* -1: bound to no application */
    uint8_t registering;
    int32_t state;                /* 0 none, 1 registered, 2 logged in */
    struct timespec connect_time; /* monotonic */
    uint8_t *err_ring;            /* APP_ERR_RING_SIZE bytes, zeroed */
    /* Holders besides the connection itself (app_conn_ctx_hold); whoever
     * drops it from 0 frees the record. */
    std::atomic<int32_t> extra_holds;
};

extern std::atomic<unsigned long> app_count; /* open application connections */

/* The new-connection step of an accepted application connection: the
 * record, or NULL after its log lines (the connection is then refused). */
AppConnCtx *create_app_data(Connection *conn);

#endif
