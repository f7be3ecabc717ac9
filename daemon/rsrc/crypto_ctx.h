/* Crypto contexts of sessions: each session's context tree (under its
 * session slot's mutex), the routing of a context to the node that holds
 * it, the answers to allocations and frees, and the daemon's own paced
 * frees of contexts whose session or application went. Contexts are found
 * by their handle with the node byte on top and bits 0-9 cleared, whatever
 * those bits hold, on every side. Lock order: application slot, session
 * slot; ctx_id_trees_to_del.lock, then a ServerCtx mutex (never under a
 * slot mutex). Event threads and the periodic tick. */
#ifndef AW_RSRC_CRYPTO_CTX_H
#define AW_RSRC_CRYPTO_CTX_H

#include <time.h>

#include <cstdint>

#include "delete_lists.h"
#include "pending_reqs.h"
#include "zym2_msg.h"

struct ServerCtx;

/* The handle with the node id in its top byte (bits 0-55 the HSM's). */
inline uint64_t ctx_handle_on_node(uint64_t handle, uint32_t nodeid) {
    return (handle & 0x00FFFFFFFFFFFFFFULL) | (static_cast<uint64_t>(nodeid & 0xFF) << 56);
}
/* The key a context is kept and looked up under. */
inline uint64_t ctx_tree_key(uint64_t handle) {
    return handle & ~0x3FFULL;
}

/* Records a context for the request's application session (header:
 * inconn, app_sess_handle). 0 recorded; else the context was queued for
 * deletion and the status says why (0x40000101, 0x40000051, 0x4000004c).
 * *ctx_handle gets the node byte in every case. */
uint32_t insert_ctx_into_session_tree(const DaemonMsgHeader *hdr, uint64_t *ctx_handle,
                                      uint32_t nodeid, const struct timespec *req_time);
/* A successful 'Y' 1 answer: the handle at body offset 16 is recorded and
 * rewritten with the node byte. 0, or the status for the application. */
uint32_t handle_ctx_alloc_success_response(const DaemonMsgHeader *hdr, ServerCtx *server,
                                           uint8_t *body, uint32_t body_len);
/* Node of a recorded context of the header's session (the caller's handle
 * then loses its node byte), or -1. */
int get_nodeid_by_ctx_handle(uint64_t *ctx_handle, const DaemonMsgHeader *hdr);
int remove_ctx_from_session_tree(uint64_t ctx_handle, const DaemonMsgHeader *hdr);
/* Every answer to a context free ('Y' 2); `info` the pending entry's for
 * an application's free, NULL for the daemon's own. */
void handle_ctx_free_response(const DaemonMsgHeader *hdr, ServerCtx *server,
                              const PendingReqInfo *info);
uint32_t add_ctx_to_del_list(CtxNode *ctx);
int add_tree_to_ctx_delete_list(AvlNode *tree, int64_t nodeid);
int del_app_session_contexts(uint32_t app_id, int send);
void send_ctx_del_from_client(AvlNode *tree, int *budget);
/* The paced round of the periodic duty: at most 20 per 50 ms. */
void send_pending_ctx_deletes(void);

#endif
