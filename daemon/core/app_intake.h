/* Application connections and the application intake, in their current
 * form: the per-connection record (AppConnCtx) made when an application
 * connects (the resource tracker releases it), the message helpers the
 * dispatcher needs, and a validation and dispatch that answer the version
 * exchange and the local answers and every other request with
 * "unsupported" (0x40000048) until routing is built. Each function runs on
 * the event thread of its connection. */
#ifndef AW_DAEMON_APP_INTAKE_H
#define AW_DAEMON_APP_INTAKE_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "zym2_msg.h"

struct Connection;
struct evbuffer;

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

/* 0 when the message may be dispatched (the copy's daemon flag 0x10,
 * cli_unique_id, cli_unique_value and op_ctx are cleared); -1 when it was
 * drained and answered. */
int validate_app(Connection *conn, struct evbuffer *input, DaemonMsgHeader *hdr);

/* Dispatches one whole message. Current form: the version exchange ('U',
 * call type 16) and the local answers ('V' 36-39, 146, 147); every other
 * message is answered 0x40000048. `input` is NULL and `message` the copy
 * for a retried request. */
void daemon_app_readcb(Connection *conn, struct evbuffer *input, DaemonMsgHeader *hdr,
                       uint8_t *message);

/* Parked list-users requests: current form parks none, so there is never
 * one to resume or to expire; false. */
bool pending_list_user_handling(Connection *conn, int flag);

/* Takes `len` bytes off the input into a new block (NULL on failure; the
 * bytes then stay). */
uint8_t *recvevBuffer(struct evbuffer *input, size_t len);

/* Header-only reply with `status` (in_len, out_len and out_len2 zero). */
void sendErrorToApp(Connection *conn, const DaemonMsgHeader *hdr, uint32_t status);

/* Writes the header (out_len = len, out_len2 = 0) and `len` bytes of data as
 * one buffer; 0 queued, -1 not. 'r' replies need their block: see
 * sendBuffer_with_header in the server library. */
int send_app_reply(Connection *conn, const DaemonMsgHeader *hdr, const uint8_t *data, size_t len);

/* The body length a request needs (40 + 6 x (inputs + outputs) + extra),
 * or -1 after its line: shorter than 40 bytes, more than 32 inputs or
 * outputs, or shorter than needed. */
int validate_request_from_app(const uint8_t *body, uint32_t len, uint32_t extra);

/* The input data of a request body: behind the 40-byte request part and
 * its descriptors (the caller has checked the body with
 * validate_request_from_app). */
const uint8_t *request_input_data(const uint8_t *body);

/* Equality of two strings up to their NULs within n characters, in n steps
 * whatever the strings hold (a pointer that reached its NUL stays on it). */
bool zt4k_const_time_strncmp(const char *a, const char *b, size_t n);

/* Debug dump of a header, and the display name of a cluster-wide operation. */
void print_header(const DaemonMsgHeader *hdr, const char *caller);
const char *optype_to_str(uint16_t opcode, uint8_t msg_type);

/* Cached HSM (732 bytes) and partition (264 bytes) information of the last
 * successful answers, for applications; under its own lock. */
void update_global_info_cache(const DaemonMsgHeader *hdr, const uint8_t *data, size_t len);
void send_cached_info_to_app(Connection *conn, const DaemonMsgHeader *hdr);
/* Test view of the cache: 1 when both parts are cached; copies them. */
int get_cached_info(uint8_t *hsm_info, uint8_t *partition_info);

#endif
