/* Applications and sessions as wholes: the daemon's local answers to
 * registration, sessions, and the login and logout that leave the cluster
 * login as it is (add_app_resp), and the clean-up when a session, an
 * application or its registering connection goes. Event threads; lgn_lock
 * is released before any clean-up runs. */
#ifndef AW_RSRC_APP_RSRC_H
#define AW_RSRC_APP_RSRC_H

#include <cstdint>

#include "app_reply.h"

struct Connection;

/* The local answer to one request (the whole message: header and
 * `body_len` body bytes) of opcode 13, 14, 36, 37, 38, 39, 146 or 147: a
 * new reply (header and *out_len payload bytes, out_len set) the caller
 * sends and frees, or NULL when the request's own header (its status
 * possibly set here) is to be sent back alone. */
uint8_t *add_app_resp(Connection *conn, uint8_t *msg, uint32_t body_len, uint32_t *out_len);

/* send 1: the application's keys and contexts go to the delete lists; 0:
 * they are only forgotten (the HSM-side logout removes them). */
int clear_app_rsrcs(uint32_t app_id, int send);
int close_app_complete(uint32_t app_id, int send);
int close_and_free_session(uint32_t sess_handle, int send);
int close_all_sessions(uint32_t app_id);
/* Daemon shut-down: everything is freed locally, nothing is sent. */
void rsrcs_flush(void);

/* The last logged-in application leaves; caller holds lgn_lock. */
void last_logged_in_app_leaves_nolock(void);

/* The closed-connection step of an application connection (reason 0 at
 * exit, else 1): it leaves its application, which is finalised when this
 * was its registering connection; then the connection's hold on the record
 * is dropped (the close callback has already taken it off the connection). */
void app_conn_closed(Connection *conn, AppConnCtx *ctx, int reason);

/* For threads other than the connection's own: its record with a hold that
 * keeps it allocated until app_conn_ctx_drop, or NULL once the close
 * callback has taken it off the connection. Taken under the connection's
 * lock, which the close callback holds while it takes the record off. */
AppConnCtx *app_conn_ctx_hold(Connection *conn);
void app_conn_ctx_drop(AppConnCtx *ctx);

#endif
