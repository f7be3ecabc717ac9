/* The daemon's one cluster login and its logout: the handler sets of
 * opcodes 13 and 14, their completions, and the marking of servers for
 * reconnection after a logout. Handlers run under the operation's ctx_lock;
 * lock order: login_pending_lock before lgn_lock; ctx_lock before
 * clust_srv_lock before a server's mutex; lgn_lock is never held while
 * clust_srv_lock is taken. */
#ifndef AW_HA_CLUSTER_LOGIN_H
#define AW_HA_CLUSTER_LOGIN_H

#include <cstdint>

#include "op_context.h"

extern const HaOpHandlers kLoginHsmHandlers;
extern const HaOpHandlers kLogoutHsmHandlers;

/* Seconds a server that refused the login with 164 is left alone. */
constexpr long kLoginLockWaitSec = 300;

/* Login operation states (LoginPriv::state). */
enum { LGN_ST_REQUEST = 0, LGN_ST_SCARD = 1, LGN_ST_ANSWERS = 4, LGN_ST_DONE = 5 };
/* Smart-card entry states. */
enum { DF_ENTRY_SIGN_REQUESTED = 2, DF_ENTRY_SIGNED = 3 };

struct DfLoginEntry {
    uint32_t enc_len;
    uint8_t enc_pswd[256];
    ServerCtx *server;
    uint32_t entry_state;
};

struct LoginPriv {
    uint32_t failed_mask;
    uint32_t state;
    uint8_t df_count;
    Connection *app_conn;
    DfLoginEntry df_entries[HA_NODES];
    uint8_t relocked[HA_NODES];
};

/* cause: 1 time-out, 2 last server lost, 3 every expected answer in. */
enum { LOGIN_DONE_TIMEOUT = 1, LOGIN_DONE_SERVER_LOST = 2, LOGIN_DONE_ANSWERED = 3 };
void login_complete_cleanup(OpContext *ctx, int cause);
bool is_critical_login_error(OpContext *ctx);

/* Answers every waiting application login with the operation's answer and,
 * with `logged_in`, marks each still-open one logged in; *open_count (when
 * given) counts the open ones. Caller holds login_pending_lock. */
void send_resps_to_pending_login_reqs(OpContext *ctx, uint32_t logged_in, uint32_t *open_count);

/* The daemon's login nonce of a server's login answer (u16 big-endian
 * length at 16, bytes from 24): stored when the body holds them all and the
 * length is at most 128; otherwise the old nonce stays. Caller holds the
 * server's mutex. True when stored. */
bool take_login_nonce(ServerCtx *server, const uint8_t *body, uint32_t body_len);

/* Drops the daemon's tokens and makes a logout pending (progress 3). */
void cleanup_and_logout(void);
/* Both under the operation's ctx_lock. */
void logout_complete_cleanup(OpContext *ctx);
void mark_all_servers_for_disconnect(OpContext *ctx);

#endif
