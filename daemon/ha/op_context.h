/* The context of one cluster-wide operation (OpContext), its handler set,
 * the list of live contexts and the entry points of the framework that runs
 * them. Lock order: op_lock, then a context's ctx_lock, then clust_srv_lock,
 * then a server's mutex. A context pointer is followed only after it was
 * found in op_list under op_lock; references are held only for the length
 * of one call, and a context asked to go while referenced is freed when the
 * last reference is dropped. */
#ifndef AW_HA_OP_CONTEXT_H
#define AW_HA_OP_CONTEXT_H

#include <pthread.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "ha_hooks.h"
#include "zym2_msg.h"

struct Connection;
struct ServerCtx;
struct ServerPendingReq;
struct OpContext;

enum { HA_NODES = 32, HA_MAX_KEYS = 50, HA_CRITICAL_FILE_LEN = 1280 };

/* Extra seconds every operation gets on top of its own time limit. */
constexpr int32_t kHaTimeoutGraceSec = 300;

/* app_conn of an operation the daemon started itself. */
inline Connection *ha_daemon_conn() {
    return reinterpret_cast<Connection *>(~uintptr_t{0});
}

/* Cluster statuses the framework writes or tests. */
enum : uint32_t {
    HA_ST_FAILED = 0x30000080,
    HA_ST_TIMED_OUT = 0x30000082,
    HA_ST_SERVER_DOWN = 0x30000085,
    HA_ST_SERVER_LOST = 0x30000088,
    HA_ST_PENDING = 0x30000089,
    HA_ST_MIN_NODES = 0x3000008A,
    HA_ST_MIN_NODES_CLEANUP = 0x3000008B,
    HA_ST_SERVER_CRITICAL = 0x40000057,
    HA_ST_SERVER_NOT_READY = 0x40000058,
};

/* The handlers of one operation. Every call runs under the context's
 * ctx_lock. get_key_handles is set only for key-creating operations: it
 * fills the handles their critical-error report names (at most 50, unused
 * ones 0). */
struct HaOpHandlers {
    void *(*create_priv)(void);
    void (*destroy_priv)(void *priv);
    /* > 0: that many more seconds; 0: free the context; < 0: leave it. */
    int (*timeout)(OpContext *ctx);
    void (*server_close)(OpContext *ctx, ServerCtx *server);
    /* -2 send on as an ordinary request, 0 wait, -1 failed (answer now),
     * -3 a login or logout runs (drop without an answer). */
    int (*sm_handler)(OpContext *ctx, HaEvent *event);
    void (*get_key_handles)(const OpContext *ctx, uint64_t handles[HA_MAX_KEYS]);
    /* The record `server` is about to be freed: what the private data
     * keeps of it is forgotten (node_server is cleared by the framework).
     * Under ctx_lock; NULL when the private data keeps no server. */
    void (*forget_server)(OpContext *ctx, ServerCtx *server);
};

struct OpContext {
    uint16_t opcode;
    uint8_t msg_type;
    uint32_t reply_count;
    uint32_t success_count;
    uint32_t expected_count;
    ClusterStatusEntry node_status[HA_NODES];
    ServerCtx *node_server[HA_NODES];
    ClusterStatusEntry key_status[HA_MAX_KEYS][HA_NODES];
    ClusterStatusEntry cleanup_status[HA_MAX_KEYS][HA_NODES];
    char critical_file[HA_CRITICAL_FILE_LEN];
    DaemonMsgHeader reply_hdr;
    ClusterSmHeader sm_hdr;
    uint8_t *reply_body; /* owned */
    uint32_t reply_len;
    Connection *reply_conn;
    uint8_t critical;
    struct timespec created; /* monotonic */
    int32_t timeout_s;
    Connection *app_conn;     /* ha_daemon_conn() for the daemon's own operations */
    uint32_t app_sess_handle; /* the requester's own session handle */
    uint32_t app_req_id;
    uint32_t final_status;
    uint8_t finished;
    pthread_mutex_t ctx_lock;
    OpContext *next; /* op_list links: next is older, prev newer */
    OpContext *prev;
    AuditUddRecord audit_udd;
    void *priv;
    HaOpHandlers handlers;
    int32_t refcount;
    uint8_t destroy_pending;
    uint16_t generation; /* set at creation, never changed: see ha_op_cookie */
};

/* One row of the handler table: msg_type 'r' rows match their opcode (or
 * any opcode when `any_opcode`); other rows match the opcode whatever the
 * msg_type. A row without handlers is an operation whose handler set is not
 * built: its requests are refused like an unknown opcode. */
struct HaOpRow {
    uint8_t msg_type; /* 'r', or 0 for every other msg_type */
    uint16_t opcode;
    uint8_t any_opcode;
    const HaOpHandlers *handlers;
    int32_t timeout_s;
};

/* The row for (msg_type, opcode), or NULL. */
const HaOpRow *find_ha_op_row(uint8_t msg_type, uint16_t opcode);

/* Tests: replaces the table (NULL restores the daemon's own). Set before
 * any operation exists. */
void ha_set_op_rows(const HaOpRow *rows, size_t count);

/* Tests: where contexts are allocated (zeroed) and freed; NULL restores
 * calloc and free. Set while no context exists. */
void ha_set_op_ctx_memory(void *(*alloc_zeroed)(size_t), void (*release)(void *));

/* Life cycle. */
OpContext *create_op_context(uint16_t opcode, uint8_t msg_type, Connection *app_conn);
/* True with a reference held when ctx is a live context (the caller drops it
 * with release_op_ctx); NULL and unknown pointers are never followed. */
bool is_op_ctx_valid(OpContext *ctx);
/* The cookie the context's requests carry in op_ctx (nodes and the
 * smart-card utility echo all 64 bits): its address with its generation in
 * bits 48-63, so an answer meant for a freed context never reaches a new one
 * placed at the same address. */
uint64_t ha_op_cookie(const OpContext *ctx);
/* The live context `op_ctx` names, with a reference held (dropped with
 * release_op_ctx), or NULL: unknown, asked to go, or the cookie of an
 * earlier context at that address (logged). */
OpContext *ha_op_ctx_of_cookie(uint64_t op_ctx);
/* Drops one reference; with `destroy` the context is also asked to go. The
 * context is freed when it has been asked to go and no reference is left. */
void release_op_ctx(OpContext *ctx, bool destroy);
/* Caller holds op_lock: frees the context now when forced or unreferenced,
 * else marks it to go with its last reference. */
void destroy_op_context(OpContext *ctx, bool force);
/* Asks a live context to go (freed now, or with its last reference). */
void cleanup_ha_ctx(OpContext *ctx);
/* At stop, after the event loops ended: frees every context. */
void cleanup_ha_ops_list(void);
/* A request answered "busy" is retried under a new context that keeps the
 * old one's requester, request id, audit data and age; 0 or -1. */
int create_op_context_for_retry_cmd(DaemonMsgHeader *hdr, ServerPendingReq *retry);
/* Number of live contexts (tests and logs). */
size_t ha_live_op_count(void);

/* The entry (declared in ha_hooks.h): wexa_op_context_sm_handler. */

/* A request the daemon makes itself (msg_type 'V', `inconn` all ones) fed
 * to the entry in request mode with `body` as its only data; the entry's
 * result. */
int run_daemon_operation(uint16_t opcode, uint8_t *body, uint32_t len);

/* A server waited for is gone: its node becomes 0x30000088 and counts as
 * answered; true when that was the last answer expected. ctx_lock held. */
bool count_lost_server(OpContext *ctx, ServerCtx *server);

/* Answer to the requester; caller holds ctx_lock. 0, or -1 when nothing
 * could be sent. */
int send_status_to_app(OpContext *ctx);

/* The time-out scan (one 10 ms tick) and the loss of a server. */
void handle_ha_ops_timeout(void);
/* cleanup_ha_ops_to_server is declared in ha_hooks.h. */

/* The server a server connection belongs to (its owner), read under the
 * connection's lock, where the connection layer clears it; NULL for any
 * other connection. Every answer's server is read through this. */
ServerCtx *ha_server_of(Connection *conn);

/* Wipes `len` bytes at p, then frees it (NULL does nothing): requests and
 * answers that carry key material or tokens. */
void ha_free_wiped(void *p, size_t len);

/* Helpers for handlers; all with ctx_lock held. */
/* Node n's answer is still awaited: its entry is pending. The loss walk
 * marks a lost node before it counts its outstanding answer, so an answer
 * arriving after that (or between the two) must not count again. */
inline bool ha_node_awaited(const OpContext *ctx, uint32_t n) {
    return n < HA_NODES && ctx->node_status[n].node_id == static_cast<int32_t>(n) &&
           static_cast<uint32_t>(ctx->node_status[n].status) == HA_ST_PENDING;
}
/* Entry e of node n awaits its answer, or was marked lost by the loss walk,
 * and no answer was recorded in it since: a node's late answer is taken
 * once, and an answer repeated by a node that already answered counts
 * nothing. */
inline bool ha_entry_unanswered(const ClusterStatusEntry &e, uint32_t n) {
    const auto st = static_cast<uint32_t>(e.status);
    return e.node_id == static_cast<int32_t>(n) && (st == HA_ST_PENDING || st == HA_ST_SERVER_LOST);
}
int update_op_common_data_no_lock(OpContext *ctx, const HaEvent *event);
void update_common_buf_ptr_nolock(OpContext *ctx, uint8_t *body, uint32_t len);
void create_std_response_for_ha_ctx(OpContext *ctx, uint32_t status);
void set_op_ctx_error(ClusterStatusEntry row[HA_NODES], ServerCtx *server);
enum { HA_CAUSE_TIMEOUT = 1, HA_CAUSE_SERVER_LOST = 2 };
void set_ha_error_status(OpContext *ctx, int cause);

bool is_key_create_opcode(uint8_t msg_type, uint16_t opcode);
bool is_min_srv_check_opcode(uint8_t msg_type, uint16_t opcode);

/* Audit data of the context `op_ctx` names, copied out (its clear-on-use
 * record is consumed): 1, or 0 when no live context has any. The e2e layer
 * calls it for every request naming a context. */
int ha_op_audit_lookup(uint64_t op_ctx, AuditUddRecord *out);

#endif
