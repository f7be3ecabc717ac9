/* The building blocks of the key-creating and key-changing operations:
 * reading new handles from the creating server's answer, copying a token
 * key to every other usable server (masked export, import under the same
 * handle), the notices that tell servers which nodes hold a key, session-key
 * registration, the minimum-node clean-up and the folding of per-key node
 * statuses. Every function runs inside an operation step with the
 * operation's ctx_lock held; server walks take clust_srv_lock and then each
 * server's mutex, released before anything is built or sent. */
#ifndef AW_HA_KEY_REPLICATE_H
#define AW_HA_KEY_REPLICATE_H

#include <cstdint>
#include <type_traits>

#include "op_context.h"

struct Connection;
struct ServerCtx;
struct evbuffer;

/* Largest masked object the daemon copies between servers. */
enum { KEY_MASKED_MAX = 5120 };

/* Notices to servers (plain, on the management connection, never answered). */
enum {
    KEY_NOTICE_BODY = 152,       /* key push and tombstone */
    KEY_SPLIT_NOTICE_BODY = 408, /* key push of a split */
    KEY_OP_DONE_TYPE = 19,       /* msg_type of the op-done notice */
    KEY_STATE_CHANGED = 1,       /* key_opcode_to_state: created or changed */
    KEY_STATE_REMOVED = 2,       /* ... removed */
};

/* States of the key operations (the first field of every private record
 * below). The split uses 0, 1, 4, 5 and 6. */
enum {
    KEY_ST_NEW = 0,     /* the request has not gone out */
    KEY_ST_CREATE = 1,  /* waiting for the creating server */
    KEY_ST_EXPORT = 2,  /* waiting for the export of the (first) key */
    KEY_ST_EXPORT2 = 3, /* key pair: waiting for the export of the second key */
    KEY_ST_IMPORT = 4,  /* waiting for the other servers' imports (or splits) */
    KEY_ST_CLEANUP = 5, /* minimum-node clean-up: waiting for tombstones */
    KEY_ST_DONE = 6,    /* answered; later events are ignored */
};

/* A session key's handle, as its creating server returns it, carries this
 * bit; key_plain gives the handle as the log lines show it, without. */
constexpr uint64_t KEY_SESSION_BIT = 0x20000;
inline unsigned long key_plain(uint64_t h) {
    return static_cast<unsigned long>(h & ~KEY_SESSION_BIT);
}

/* Status of a request that could not leave (no connection, no e2e session). */
constexpr uint32_t KEY_ERR_NO_LINK = 128;
/* The answer could not be taken as the operation's common data. */
constexpr uint32_t KEY_ERR_COMMON_DATA = 0x30000084;

/* One key of an operation. node_mask bit n: node n holds the key (during a
 * clean-up: node n removed it). */
struct KeyCopy {
    uint64_t handle; /* host order; as the creating server returned it */
    uint8_t *masked; /* owned; KEY_MASKED_MAX bytes once a copy starts */
    uint32_t masked_len;
    uint32_t node_mask;
};

/* Private data of a single-key operation. Every private record of an
 * operation on one key (key generation and masked-object insertion here,
 * key modification and tombstone elsewhere) BEGINS with a KeyGenPriv, so
 * the functions below find its state and key through ctx->priv for every
 * opcode but 24 and 25. */
struct KeyGenPriv {
    uint32_t state;
    KeyCopy key;
};

/* Private data of a key-pair generation (opcode 25): keys[0] is the first
 * handle of the answer, keys[1] the second; pending[n] counts this
 * operation's requests outstanding on node n. */
struct KeyPairGenPriv {
    uint32_t state;
    KeyCopy keys[2];
    uint8_t pending[HA_NODES];
};

/* Private data of a key split (opcode 24). The clean-up keeps, per node,
 * the count of outstanding tombstones (`pending`) and the index of the next
 * key to tombstone there (`next_key`): tombstone_req_to_cluster_per_key
 * sets next_key[n] := k + 1 for every node it tries key k on (sent or
 * failed) and adds 1 to pending[n] for each one sent;
 * handle_key_push_n_min_srv zeroes both before its first batch (at most 10
 * keys). */
struct SplitKeyPriv {
    uint32_t state;
    KeyCopy keys[HA_MAX_KEYS];
    uint8_t session_split;
    uint8_t next_key[HA_NODES];
    uint32_t node_mask; /* nodes that created every new key (clean-up: that tombstoned) */
    uint8_t *tmpl;      /* owned copy of the attribute template */
    uint32_t tmpl_len;  /* without its 12-byte header */
    uint32_t attr_count;
    uint64_t src_handle;
    uint32_t key_count; /* at most HA_MAX_KEYS */
    uint8_t pending[HA_NODES];
};

/* Server of a server connection (its owner), or NULL. */
ServerCtx *key_server_of(Connection *conn);

/* What the log lines name of a server: "node:%u [%s, %u], partition
 * name:%s" (host, port, partition). */
struct KeySrvName {
    uint32_t node;
    char host[128];
    uint16_t port;
    char partition[17];
};
void key_srv_name(ServerCtx *server, KeySrvName *out);

/* What a server walk sees of one listed server, read under its mutex. */
struct KeySrvView {
    ServerCtx *server;
    uint32_t node;
    bool usable; /* ServerState 8 */
    Connection *mgmt;
};
/* Calls `visit` for every listed server under clust_srv_lock (no server
 * mutex held); `visit` returns false to stop the walk. */
void key_walk_servers(bool (*visit)(const KeySrvView &v, void *arg), void *arg);
template <typename F>
void key_walk_servers(F &&f) {
    using Fn = std::remove_reference_t<F>;
    key_walk_servers([](const KeySrvView &v, void *a) { return (*static_cast<Fn *>(a))(v); },
                     static_cast<void *>(&f));
}

/* The private record's state (first field), or NULL without one. */
uint32_t *key_op_state(OpContext *ctx);

/* ---- tables ---- */

/* msg_type of the key-push notice for a 'V' opcode: 4, 5, 7, 8, 9, or 0
 * for an opcode (or msg_type) of no key operation. */
uint8_t key_push_kind(uint8_t msg_type, uint16_t opcode);
/* 1 created or changed, 2 removed, 0 for no key opcode (logged). */
uint8_t key_opcode_to_state(uint16_t opcode);

/* ---- handles ---- */

/* The new handles of the creating server's answer (ctx->reply_body, big
 * endian): 'V' 15, 23, 27, 69, 130, 155, 226, 231, 241 one handle at 16
 * (body of at least 24 bytes); 25 two at 16 and 24 (32 bytes); 24 a count
 * at 16, cut to 50, and the handles from 24 (24 + 8n bytes). Each handle
 * comes back as sent (a session key carries 0x20000) while that bit is
 * cleared in the body. `count` is set to the number read. 0, or -1 (other
 * opcode or msg_type, or a body too short for what it claims). */
int get_key_handle(OpContext *ctx, uint64_t handles[HA_MAX_KEYS], uint32_t *count);

/* Handles and node masks from the private record: key pair both keys;
 * split its key_count handles and its one node mask in masks[0]; else the
 * single key. Unused slots are 0. The number of handle slots filled (1, 2
 * or key_count). */
uint32_t get_key_handle_from_priv(OpContext *ctx, uint64_t handles[HA_MAX_KEYS],
                                  uint32_t masks[HA_MAX_KEYS]);

/* HaOpHandlers::get_key_handles of every key operation (the critical
 * report's handles). */
void key_op_get_key_handles(const OpContext *ctx, uint64_t handles[HA_MAX_KEYS]);

/* ---- copying a key ---- */

/* True when a server other than the creating one (the server of
 * ctx->reply_conn) is usable (state 8). Every other server that is not
 * gets its status in node_status and, for a key-creating opcode, in
 * key_status[0] (and [1] for a key pair). */
bool more_servers_to_send(OpContext *ctx);

/* Asks the creating server for `key` as a masked object (opcode 240,
 * inconn all ones, req_id 0, op_ctx ctx). 0 sent; 1 not sent, *err := the
 * cause (128 no connection or e2e session). */
int extract_kdata_from_server(OpContext *ctx, KeyCopy *key, uint32_t *err);

/* Imports `key` (opcode 241, serveridx bit 0, req_id k) on every usable
 * server but the creating one, marking each pending in node_status and
 * key_status[k] (pending[n] += 1 when given); failures and unusable servers
 * get their statuses there. The number of requests sent. */
uint32_t insert_key_on_cluster(OpContext *ctx, KeyCopy *key, uint8_t pending[HA_NODES], uint32_t k);

/* ---- removing a key ---- */

/* One tombstone (opcode 45, req_id k) to `server`. 0 sent; 1 not sent,
 * *err := the cause. */
int tombstone_key_on_server(OpContext *ctx, ServerCtx *server, uint64_t handle, uint32_t k,
                            uint32_t *err);

/* Tombstones key k on every server that holds it (key_status[k][n] is
 * {n, 0}), or only on `only` when given, marking cleanup_status[k] and
 * node_status. A holder that has left the server list gets 0x30000085
 * (only in a walk over every server). Adds the failures to *failed when
 * given; the number sent. */
uint32_t tombstone_req_to_cluster_per_key(OpContext *ctx, const uint64_t handles[HA_MAX_KEYS],
                                          uint32_t k, uint32_t *failed, ServerCtx *only);

/* The minimum-node rule, once every answer of the creation or copy phase is
 * in: sends the key-push notice; when fewer servers than
 * create_object_minimum_nodes hold the key(s), tombstones them (at most 10
 * keys at once) and moves to state 5. True when that clean-up started (the
 * operation now waits for tombstone answers); false otherwise, also when no
 * tombstone could be sent (then the answer is fixed to 0x3000008b, critical). */
bool handle_key_push_n_min_srv(OpContext *ctx);

/* ---- notices ---- */

/* The key-push body (152 bytes, or 408 for opcode 24) in host order:
 * the number of bytes written to `out`. */
uint32_t build_key_push_body(uint16_t opcode, const uint64_t handles[HA_MAX_KEYS],
                             const uint32_t masks[HA_MAX_KEYS], uint8_t state,
                             uint8_t out[KEY_SPLIT_NOTICE_BODY]);
/* Key-push notice of the operation to every usable server. */
void send_key_push_to_cluster(OpContext *ctx);
/* Tombstone notice of `handle` to every usable server in `node_mask`. */
void send_ts_key_push_to_cluster(uint64_t handle, uint32_t node_mask);
/* Key-push notice (key-creating opcodes, 'V' 21 and 45), then the answer:
 * send_status_to_app's result. */
int send_key_status_to_clust_and_app(OpContext *ctx);
/* The op-done notice: msg_type 19, in_len 0 and e2e_msg 0 set in `hdr`
 * itself, its 56 bytes written to `mgmt_conn`. */
void update_key_op_done_toserver(DaemonMsgHeader *hdr, Connection *mgmt_conn);
/* The same with ctx->reply_hdr to `server`'s management connection. */
void key_op_done_to_server(OpContext *ctx, ServerCtx *server);

/* Tests: the buffer every notice is written through (NULL: evbuffer_new). */
void key_notice_set_alloc(struct evbuffer *(*alloc)(void));

/* ---- session keys and statuses ---- */

/* New session keys of an application: registered for its session when the
 * application is still connected, logged in and its session valid; else
 * queued for deletion on `node` (and kept in the global tree meanwhile). */
void handle_sess_key_gen_response(OpContext *ctx, const uint64_t handles[], uint32_t node,
                                  uint32_t app_sess_handle, uint32_t count);

/* Folds a per-key bank (key_status or cleanup_status) into node_status:
 * keys 0 and 1, or the split's key count. A definite failure wins; a
 * transient status (0x30000082, 0x30000085, 0x30000088, 0x40000058) only
 * replaces a status that is not transient; a node without entries becomes
 * an unused slot. */
void update_keypair_or_splitkey_op_error(OpContext *ctx,
                                         ClusterStatusEntry bank[HA_MAX_KEYS][HA_NODES]);

/* The clean-up is over: true when a node counted lost while its copy was
 * being made never answered, so it may hold a copy no tombstone removed and
 * the answer cannot be that every copy is gone. Such a node's clean-up row
 * names it lost, for the per-node statuses and the critical report. */
bool min_srv_copies_unknown(OpContext *ctx);

/* After a timeout with too few holders: every held copy without a clean-up
 * entry is marked 0x30000082 (left in place). */
void set_ts_err_timeout_min_srv_cleanup_fail(OpContext *ctx);

#endif
