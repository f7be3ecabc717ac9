/* What the end-to-end layer calls in the server records and the reply path.
 * These are provided by those modules (the server record layer and the
 * pending-request bookkeeping); the e2e layer only declares them. A server
 * connection's owner (conn_getpriv) is its ServerCtx. None of them is called
 * with a connection's e2e_lock held. */
#ifndef AW_E2E_PEER_CALLS_H
#define AW_E2E_PEER_CALLS_H

#include <cstdint>

#include "zym2_msg.h"

struct ServerCtx;

/* The server's node id, for log lines. */
uint32_t get_server_nodeid(const ServerCtx *server);

/* Reconnect the server at the next periodic tick (state 14). */
void set_server_reconnect(ServerCtx *server);

/* A request was queued on one of the server's connections. */
void update_server_pending_cmd_stats(const DaemonMsgHeader *hdr, ServerCtx *server);

/* Header-only reply with `status` to the application connection named by
 * hdr->inconn. */
void e2e_send_error_to_app(DaemonMsgHeader *hdr, uint32_t status, ServerCtx *server);

#endif
