/* What the server connections and the intake call of the cluster-wide
 * operations (built in daemon/ha) and of the resource tracker. Entry points
 * still in their current form do the least their callers rely on
 * (documented per function). Any thread. */
#ifndef AW_DAEMON_HA_HOOKS_H
#define AW_DAEMON_HA_HOOKS_H

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "zym2_msg.h"

struct Connection;
struct OpContext;
struct ServerCtx;
struct ServerPendingReq;

/* The event handed to the cluster-wide operations. */
struct HaEvent {
    DaemonMsgHeader header;
    uint8_t sm_header[CLUSTER_SM_HEADER_SIZE];
    uint8_t *msg; /* may be replaced by a buffer the caller frees */
    uint32_t msg_size;
    Connection *server_conn;
    uint8_t critical; /* taken into the context with the answer's common data */
    uint8_t from_reply;
    uint8_t from_scard; /* a smart-card utility's frame, not a server's answer */
};

enum { HA_MODE_REQUEST = 10, HA_MODE_REPLY = 11 };

/* The entry of the cluster-wide operations: requests (mode 10) and answers
 * (mode 11). -2: not a cluster-wide operation, or the caller sends the
 * request on (its header now names the context in op_ctx); 0: taken, send
 * nothing; -1: failed, and the requester was answered (or has nothing to
 * answer); other values come from the operation's state machine. */
int wexa_op_context_sm_handler(DaemonMsgHeader *hdr, HaEvent *event, int mode);

/* A lost server: every operation waiting for its answer hears of it. */
void cleanup_ha_ops_to_server(ServerCtx *server);
/* A server record about to be freed (it left the cluster list): no
 * operation may name it any more; each forgets it as the server of its
 * nodes and wherever its private data keeps it. Takes op_lock and each
 * context's lock: the caller holds none. */
void forget_server_in_ha_ops(ServerCtx *server);

/* The time-out scan of the 10 ms tick. */
void handle_ha_ops_timeout(void);

/* Asks a context to go (freed once nobody runs it); an unknown pointer is
 * never followed. */
void cleanup_ha_ctx(OpContext *ctx);
/* The same for the context a request's op_ctx cookie names; a cookie of a
 * context already freed names nothing. */
void cleanup_ha_op(uint64_t op_ctx);
/* The request an operation let the caller send (-2) did not go, and the
 * caller answers the application itself: the operation is given up without
 * an answer of its own. True when it had not answered (the caller answers
 * now); false when it has answered already or is gone (the caller stays
 * silent). */
bool ha_give_up_unanswered(uint64_t op_ctx);

/* Before a request answered "busy" is retried: a new context for it, which
 * `retry`'s header and hdr->op_ctx then name; 0, or -1 (no retry). */
int create_op_context_for_retry_cmd(DaemonMsgHeader *hdr, ServerPendingReq *retry);

/* The daemon's own cluster login with the stored credentials (nothing
 * when none are stored). */
void login_to_all_servers(void);

/* The smart-card link's hand-overs: an answer frame (status = its code,
 * serveridx = its index, the 256 signature bytes when the code is 0) for
 * the operation hdr->op_ctx names, taken only by a login or authorization
 * waiting for that signature (-1 when dropped); and the utility's accepted
 * hello, after which the daemon logs in with it. */
int ha_scard_reply(DaemonMsgHeader *hdr, const uint8_t *msg, uint32_t msg_len);
void ha_scard_link_up(void);

/* Per-key authorizations (always-auth) dropped with what they belong to. */
void cleanup_server_always_auth_data(uint32_t nodeid);
void cleanup_app_always_auth_data(uint16_t app_index);
void cleanup_always_auth_data_by_key(uint64_t key);
void cleanup_always_auth_data_by_ctx(uint64_t ctx);

/* The approved tokens of the resource tracker (daemon/rsrc, mxn_tokens.h). */
int del_token_cmd_appr_token(uint32_t del_type, const uint8_t *tokens, uint32_t tokens_len,
                             uint32_t node, uint64_t key, uint16_t service);

/* The daemon's own cluster logout (the pending-logout duty). */
void logout_from_all_servers(void);

/* The cluster-login credentials in glgn_info; the caller holds lgn_lock.
 * Set stores a name shorter than 32 characters and a password of at most
 * 32 (up to `password_len` or its first NUL), each left as it was when too
 * long, and always the user type (1, a crypto user "CU") and login flags;
 * reset zeroes name, password, user type and flags. */
void set_user_details_no_lock(const char *name, const char *password, uint32_t password_len,
                              uint32_t user_type, uint32_t flags);
void reset_user_details_no_lock(void);

/* A server's Secure Machine conversation is over: its SM state and cookie
 * are forgotten, its SM-ready mark in the load balancer cleared and
 * sm_cluster_version raised (so applications learn the cluster changed). */
void sm_server_cleanup(ServerCtx *server);

/* The daemon's own Secure Machine clean-up on every server (answers
 * nobody), and the tick's duty that starts it at most once a second while
 * a clean-up is pending and no SM operation runs. */
void sm_cleanup_on_all_servers(void);
void check_pending_sm_cleanup(void);

/* The logout-reconnect gate, written when a cluster logout completes:
 * logins wait while the servers it marked reconnect. */
struct LogoutReconnect {
    pthread_mutex_t lock;
    uint8_t active;        /* servers were marked; logins wait for them */
    uint8_t scan;          /* the tick counts the ready servers once itself */
    uint8_t marked;        /* servers marked for reconnection */
    uint32_t wait_s;       /* 2 x marked, 2 to 10 */
    uint8_t back;          /* servers ready (state 4) */
    uint32_t back_mask;    /* bit n: node n ready */
    struct timespec start; /* monotonic time of the marking */
};
extern LogoutReconnect g_logout_reconn;
void init_logout_reconn(void); /* clears the record: nothing marked, no login waits */

#endif
