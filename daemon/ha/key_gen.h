/* The key-creating operations: single-key creation (opcodes 15, 23, 27, 69,
 * 155, 226, 231), an application's masked-object insertion (130, 241) and
 * key-pair generation (25). A session key stays on its creating server and
 * is registered for its application; a token key is exported from there
 * and imported on every other usable server under the same handle, and
 * removed again when too few servers hold it. Handlers run under the
 * operation's ctx_lock. */
#ifndef AW_HA_KEY_GEN_H
#define AW_HA_KEY_GEN_H

#include "key_replicate.h"

extern const HaOpHandlers kKeyGenHandlers;     /* 15, 23, 27, 69, 155, 226, 231 */
extern const HaOpHandlers kInsMobjHandlers;    /* 130, 241 */
extern const HaOpHandlers kKeyPairGenHandlers; /* 25 */

/* State steps. */
int key_gen_sm_handler(OpContext *ctx, HaEvent *event);
int ins_mobj_sm_handler(OpContext *ctx, HaEvent *event);
int keypair_gen_sm_handler(OpContext *ctx, HaEvent *event);

/* A tombstone answer of the minimum-node clean-up (state 5), for every key
 * operation that keeps its keys in KeyGenPriv or KeyPairGenPriv. */
int key_gen_min_srv_ts_reply_handler(OpContext *ctx, HaEvent *event);

/* Ends an operation early: cause 1 timeout, 2 the last awaited server lost. */
void key_gen_incomplete(OpContext *ctx, int cause);
void keypair_gen_incomplete(OpContext *ctx, int cause);

#endif
