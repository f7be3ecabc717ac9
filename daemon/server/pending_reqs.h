/* Requests a server still owes an answer to (ServerPendingReq, one per
 * forwarded request, in the server's pending tree under its mutex), the
 * per-server command statistics that drive the server-state thread, and the
 * replies written to applications. An answer reaches an application only
 * through the pending entry its cookie names: the cookie is a tree key that
 * is compared, never followed, and the entry's own connection is the one
 * answered. An entry may keep the whole request for a retry after a busy
 * answer (at most kMaxPendingCopies per server). */
#ifndef AW_SERVER_PENDING_REQS_H
#define AW_SERVER_PENDING_REQS_H

#include <time.h>

#include <cstdint>

#include "avl_tree.h"
#include "zym2_crypto.h"
#include "zym2_msg.h"

struct Connection;
struct ServerCtx;

/* A delete's body names the key as its HSM knows it (bits 26-0); the owner's
 * node index travels beside it. Session keys are recorded under the whole
 * handle, so the node bits (31-27) are put back before a lookup. */
inline uint64_t key_with_node_bits(uint64_t body_key, uint32_t node) {
    return (body_key >> 27) != 0 ? body_key : body_key | (uint64_t{node & 0x1F} << 27);
}

struct ServerPendingReq {
    AvlNode node; /* key = the element's address (the cookie) */
    DaemonMsgHeader header;
    uint8_t *request; /* copy kept for a retry, or NULL */
    Connection *app_conn;
    Connection *server_conn; /* the server connection it was sent on, or NULL */
    uint32_t attempts;
    struct timespec received_at;
    uint64_t key_handle;
    uint64_t ctx_handle;
    uint64_t flags; /* bit 0 frees an HSM resource; bit 1 per-key authorization */
    uint8_t counted; /* PendingCount: whether the statistics hold this request */
};

/* A recorded request's share of the server's statistics, changed only under
 * the server's mutex: its send counts it once written, unless its answer or
 * the drop of its connection came first; whichever of those comes first
 * after the count takes it back, once. */
enum PendingCount : uint8_t {
    kNotCounted = 0,
    kCounted = 1,
    kCountSettled = 2, /* answered or dropped: never counted from now on */
};

enum { kMaxPendingCopies = 1024 };

/* Records a forwarded request for `app_conn`; sets the header's cookie, or 0
 * when no entry could be made. `message` (the whole request, 56 + in_len
 * bytes, or NULL) gives the entry the handles its answer needs: a freed
 * context (with the server's node id in its top byte), a deleted key (with
 * bit 0x20000), or the request's key. With `keep` the entry takes the
 * message as its retry copy while the server holds fewer than
 * kMaxPendingCopies; true when it did (the message is then the entry's).
 * `server_conn` is the connection it is sent on (NULL: none recorded). */
bool enqPendingReq(ServerCtx *server, DaemonMsgHeader *hdr, Connection *app_conn,
                   uint8_t *message, bool keep = false, Connection *server_conn = nullptr);

/* Puts the retry entry the header's cookie names into the server's tree,
 * refreshed from the header, as sent on `server_conn`. True when the entry
 * keeps its request copy; false when it gave it up (the caller then owns
 * the message). On failure the entry is freed (not its request) and the
 * cookie becomes 0. */
bool reenqPendingReq(ServerCtx *server, DaemonMsgHeader *hdr, Connection *server_conn = nullptr);

/* Removes the entry the header's cookie names (and its share of the
 * statistics, if nothing took it back yet). 0: deliver to *app_conn;
 * 1: the application is gone; -1: no such entry, or an answer that names no
 * entry (untracked or daemon-made): nothing is delivered. */
int deqPendingReq(ServerCtx *server, DaemonMsgHeader *hdr, int free_copy, Connection **app_conn);

/* What an entry holds for its answer, read by the cookie while it exists:
 * the application's own session handle and connection (never the values a
 * server echoes), its record time and the request's handles and flags. */
struct PendingReqInfo {
    uint64_t key_handle;
    uint64_t ctx_handle;
    uint64_t flags;
    struct timespec received_at;
    uint8_t nonblocking;
    uint32_t sess_handle;
    Connection *app_conn;
};
bool get_pending_req_info(ServerCtx *server, uint64_t cookie, PendingReqInfo *info);

/* A retry entry for a busy answer, or NULL when none is allowed: no
 * cookie, daemon-made, retries off, no request copy, `attempts` at
 * command_retry_attempt_count, or as many whole seconds since the first
 * send as command_retry_attempt_time or 0.3 x the request's timeout_s. The
 * retry takes the entry's request copy and keeps its first-send time. */
ServerPendingReq *getRetryPendingReq(ServerCtx *server, const DaemonMsgHeader *hdr);

/* Dispatches a retry entry again through the intake while its application
 * connection is the same open one; otherwise frees it (and its context). */
void retry_cmd(ServerPendingReq *retry);

/* Frees a retry entry that is in no tree and its request copy. */
void free_retry_entry(ServerPendingReq *retry);

/* Per-entry step of a lost server's tree walk (server mutex held): answers
 * the application still connected and frees the request copy; the walker
 * frees the tree. */
void reply_to_pending_apps(ServerPendingReq *req);

/* A connection closed while its server keeps others: the entries sent on it
 * (but cluster operations', which their own time limit ends) are answered
 * as a lost server's and removed; the statistics of all sent on it are
 * released. */
void answer_requests_sent_on(ServerCtx *server, const Connection *server_conn);

/* Statistics of crypto commands (is_crypto_cmd, the SDK's) and session-key
 * commands outstanding on a server. A header that names a pending entry (a
 * cookie, not daemon-made) counts, and is taken back, through that entry's
 * mark; any other header counts on its own. */
void update_server_pending_cmd_stats(const DaemonMsgHeader *hdr, ServerCtx *server);
void reset_server_pending_cmd_stats(const DaemonMsgHeader *hdr, ServerCtx *server, int answered);

/* Reply to an application: header (out_len = len, for 'r' + 544 with the
 * one-server reply block) and data. 0 queued, -1 not. */
int sendBuffer_with_header(Connection *conn, const DaemonMsgHeader *hdr, const uint8_t *data,
                           uint32_t len, ServerCtx *server);

/* A ready reply of `len` bytes (header included) written as one buffer. */
int sendBuffer(Connection *conn, const uint8_t *data, uint32_t len);

/* Header-only error to the application connection the daemon put in
 * `inconn` of a request it sent (never a value read from a server). */
void e2e_send_error_to_app(DaemonMsgHeader *hdr, uint32_t status, ServerCtx *server);

#endif
