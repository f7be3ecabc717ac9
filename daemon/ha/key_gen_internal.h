/* What the single-key and key-pair machines share: the answering server of
 * an event, per-node entries, the check of an export answer and the
 * display name of the operation. ctx_lock held. */
#ifndef AW_HA_KEY_GEN_INTERNAL_H
#define AW_HA_KEY_GEN_INTERNAL_H

#include "key_gen.h"

/* The server an event came from (or, for a request, the one chosen). */
struct KeyEventSrv {
    ServerCtx *server; /* NULL when unknown */
    uint32_t node;     /* < HA_NODES when known */
    KeySrvName name;
};
/* False (after a log line under `fn`) when the server or its node is unknown. */
bool key_event_server(HaEvent *event, KeyEventSrv *out, const char *fn);

inline void key_entry(ClusterStatusEntry &e, uint32_t node, uint32_t status) {
    e = ClusterStatusEntry{static_cast<int32_t>(node), static_cast<int32_t>(status)};
}
inline bool key_pending(const ClusterStatusEntry &e) {
    return static_cast<uint32_t>(e.status) == HA_ST_PENDING && e.node_id != -1;
}

/* An answer's body (empty when none). */
inline bool key_has_body(const HaEvent *event) {
    return event && event->msg && event->msg_size > 0;
}

/* Takes the masked object out of an export answer into `key`: 0, or -1
 * after the log line (failed export, no body, length above KEY_MASKED_MAX
 * or beyond the body). */
int key_take_masked(HaEvent *event, KeyCopy *key, const KeyEventSrv &s, const char *fn);

/* The operation's display name for log lines. */
const char *key_op_name(const OpContext *ctx);

/* Every answer of the clean-up is in: the 0x3000008a or 0x3000008b
 * answer, the tombstone notices and the report. */
void key_finish_cleanup(OpContext *ctx);

/* Tombstone notices of every key of the operation with its mask. */
void key_send_ts_notices(OpContext *ctx);

uint64_t key_be64(const uint8_t *p);

#endif
