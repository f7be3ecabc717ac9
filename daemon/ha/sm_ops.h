/* The Secure Machine operations of the cluster ('r' requests for several
 * nodes: handshake, send/receive, clean-up): their handler set, the private
 * record with one reply entry per answering node, and the daemon's own
 * clean-up after the SM-capable application has gone. Handlers run under
 * the operation's ctx_lock; lock order: clust_srv_lock, then a server's
 * mutex; g_sm_info's mutex is never taken while clust_srv_lock is held. */
#ifndef AW_HA_SM_OPS_H
#define AW_HA_SM_OPS_H

#include <cstdint>

#include "op_context.h"

extern const HaOpHandlers kSmHaOpHandlers;

enum { SM_ST_REQUEST = 0, SM_ST_ANSWERS = 1, SM_ST_DONE = 2 };

/* Server SM conversation states (ServerCtx::sm_hs_state). */
enum { SM_HS_NONE = 0, SM_HS_SENT = 1, SM_HS_DONE = 2, SM_HS_CLEANUP_SENT = 3 };

struct SmReplyEntry {
    uint32_t node;
    uint32_t status;
    uint32_t len;
    uint8_t *data; /* owned; NULL without data */
};

struct SmHaOpPriv {
    uint32_t state;
    SmReplyEntry entries[HA_NODES];
    OpContext *ctx;
    uint8_t admitted; /* this operation set sm_op_in_progress */
};

/* Runs the operation's end: g_sm_info and the application's SM-capable
 * flag, then (for an application) the SmReplyBlock answer body. */
void sm_operation_finish_handler(OpContext *ctx);

#endif
