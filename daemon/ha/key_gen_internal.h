/* What the single-key and key-pair machines share: the answering server of
 * an event, per-node entries, the check of an export answer, the display
 * name of the operation, and the steps both take alike (key_gen_steps.cpp).
 * ctx_lock held. */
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

/* Node n's entry and its entry in key row k. */
inline void key_mark(OpContext *ctx, uint32_t n, uint32_t k, uint32_t status) {
    key_entry(ctx->node_status[n], n, status);
    key_entry(ctx->key_status[k][n], n, status);
}
/* Node n's entry and its entries in the first `keys` key rows. */
inline void key_mark_all(OpContext *ctx, uint32_t n, uint32_t keys, uint32_t status) {
    key_entry(ctx->node_status[n], n, status);
    for (uint32_t k = 0; k < keys; ++k) key_entry(ctx->key_status[k][n], n, status);
}

/* Wipes and frees a copy's masked-object buffer. */
void key_copy_release(KeyCopy &key);
/* The copy's KEY_MASKED_MAX buffer, allocated when missing; false when it
 * cannot be. */
bool key_masked_buffer(KeyCopy &key);

/* ---- steps shared by the single-key and key-pair machines ---- */

using KeyStep = int (*)(OpContext *, HaEvent *);

/* One key-creating machine: its step per state (NULL: the machine has no
 * such state) and its minimum-node rule (true when the clean-up started).
 * State 5 is key_gen_min_srv_ts_reply_handler for every machine. */
struct KeyMachine {
    KeyStep request;       /* 0 */
    KeyStep create;        /* 1 */
    KeyStep export_first;  /* 2 */
    KeyStep export_second; /* 3 */
    KeyStep import;        /* 4 */
    bool (*min_nodes)(OpContext *ctx);
};
/* Routes the event to the step of the current state. A failed step (or an
 * invalid state) ends through the minimum-node rule: 0 when its clean-up
 * started, else state 6 and -1. */
int key_machine_step(const KeyMachine &m, OpContext *ctx, HaEvent *event);

/* State 0: the request is on its way to the server the intake chose, which
 * is marked pending in node_status and the first `keys` key rows; state 1;
 * -2. */
int key_gen_enter(OpContext *ctx, HaEvent *event, uint32_t keys, const char *fn);

/* The creating server's answer up to its body: the common data taken, the
 * answer's status recorded in S's entries, reply_count counted. 0 for a
 * zero status; -1 after failing the step. */
int key_creator_status(OpContext *ctx, HaEvent *event, const KeyEventSrv &s, uint32_t keys,
                       const char *fn);
/* Fails the creating step: the answer 0x30000080, S's entries := `status`,
 * the op-done notice to S; -1. */
int key_creator_failed(OpContext *ctx, const KeyEventSrv &s, uint32_t keys, uint32_t status);
/* Every new key is a session key: it stays on S, the only node the answer
 * names; state 6 and the op-done notice to S. The caller registers the
 * keys and answers. */
void key_keep_on_creator(OpContext *ctx, const KeyEventSrv &s);

/* Asks S for `key` (key row k) as a masked object, in state `state`; S
 * pending. -1 (after the log line, S's entries 0) when the request could
 * not leave. */
int key_export_from(OpContext *ctx, const KeyEventSrv &s, KeyCopy *key, uint32_t k, uint32_t state,
                    const char *fn);
/* The export answer for key row k: S holds the key whatever the export did
 * (its entries 0); the masked object is taken into `key`. 0, or -1. */
int key_export_answer(OpContext *ctx, HaEvent *event, const KeyEventSrv &s, KeyCopy *key,
                      uint32_t k, const char *fn);
/* After the timeout or S's loss during the export of key row k: S holds
 * the key. */
void key_export_holder_kept(OpContext *ctx, uint32_t k);

/* What an import answer did. EMPTY: status 0 without the asked handle
 * (no body, or another handle), the node's failure. */
enum KeyImport { KEY_IMPORT_REFUSED, KEY_IMPORT_TAKEN, KEY_IMPORT_EMPTY };
/* Logs an import answer from T for the key `handle`; `body_ok` says it has
 * a body. TAKEN only when the body names `handle`. */
KeyImport key_import_answer(OpContext *ctx, HaEvent *event, const KeyEventSrv &t, uint64_t handle,
                            bool body_ok, const char *fn);
/* Key row k of `node`, counted lost during the imports, from its late
 * answer: 0 when it took the copy, else its failure, so the clean-up knows
 * what the node holds. */
void key_late_outcome(OpContext *ctx, const HaEvent *event, uint32_t node, uint32_t k,
                      KeyImport got);
/* An import answer for key row k from T, whose answer is no longer awaited
 * (its loss was counted): not counted again, but a taken import makes T a
 * holder (its key row 0, its bit in the mask, success_count). */
void key_late_import(OpContext *ctx, HaEvent *event, const KeyEventSrv &t, KeyCopy *key, uint32_t k,
                     const char *fn);

/* The node of a lost server (>= HA_NODES when it has none). */
uint32_t key_lost_node(ServerCtx *server);
/* Every awaited answer is in or will never come: logged, true. */
bool key_nothing_awaited(OpContext *ctx);

/* How a machine ends early, after its own log line. */
struct KeyEarlyEnd {
    uint32_t keys;                        /* key rows in use */
    int64_t holders;                      /* servers that hold the new key(s) */
    bool (*min_nodes)(OpContext *ctx);    /* as in KeyMachine */
    void (*fold_cleanup)(OpContext *ctx); /* node_status from cleanup_status */
};
/* Cause 1 timeout, 2 the last awaited server lost: the answer's status,
 * then (clean-up) the pending entries cut and the tombstone notices, or
 * (too few holders) the clean-up started or marked failed; state 6. */
void key_end_early(OpContext *ctx, int cause, const KeyEarlyEnd &e);

/* The operation's display name for log lines. */
const char *key_op_name(const OpContext *ctx);

/* Every answer of the clean-up is in: the 0x3000008a or 0x3000008b
 * answer, the tombstone notices and the report. */
void key_finish_cleanup(OpContext *ctx);

/* Tombstone notices of every key of the operation with its mask. */
void key_send_ts_notices(OpContext *ctx);

uint64_t key_be64(const uint8_t *p);

#endif
