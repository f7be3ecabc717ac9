/* Per-key user authorization (always-auth): one slot per node holds the
 * authorization an application acquired for one key on that node. Request
 * routing asks which node holds an application's authorization, the answer
 * to an authorized request uses it up, and the loss of a key, context,
 * application or server clears it. Each slot has its own writer-preferring
 * lock; no function holds two slot locks, and slot locks are taken inside
 * a context's ctx_lock, never around it. */
#ifndef AW_HA_ALWAYS_AUTH_H
#define AW_HA_ALWAYS_AUTH_H

#include <pthread.h>

#include <cstdint>

#include "zym2_msg.h"

struct ServerCtx;

enum { ALWAYS_AUTH_SLOTS = 32 };

struct AlwaysAuthSlot {
    pthread_rwlock_t lock;
    uint64_t key_handle; /* 0 = none */
    uint64_t ctx_handle; /* as the application sent it, node id in the top byte */
    int16_t app_index;   /* -1 = none */
    uint8_t busy;        /* holds an authorization, or one is being acquired */
};

extern AlwaysAuthSlot globle_alw_list[ALWAYS_AUTH_SLOTS];

/* At start-up, after write_prefer_attr exists and before any event thread:
 * the slot locks, every slot cleared. */
void init_always_auth(void);
/* At exit, after every thread ended. */
void destroy_always_auth(void);

void cleanup_server_always_auth_data(uint32_t node);
void cleanup_app_always_auth_data(uint16_t app_index);
/* The session-key bit 0x20000 is ignored in the comparison. */
void cleanup_always_auth_data_by_key(uint64_t key);
void cleanup_always_auth_data_by_ctx(uint64_t ctx);

/* 1 with *node when this application holds the key's authorization; 2 when
 * another application does; 0 when none does. */
int get_always_auth_node_of_app(uint16_t app_index, int32_t *node, uint64_t key);

/* True when the request (header and the request data behind it, in_len
 * bytes) uses a key's authorization: signs and decrypts. */
bool verify_opcode_for_sign_decrypt(const DaemonMsgHeader *hdr, const uint8_t *message);

/* The answer to an authorized request uses the authorization up (status 0,
 * 536 or 168): the node's slot is cleared when it holds the key, and the
 * key's use-key token on that node goes with it. */
void validate_n_clean_global_always_auth_data(ServerCtx *server, const DaemonMsgHeader *answer,
                                              uint64_t key);

/* Slot changes for the authorization operation. */
void clear_always_auth_slot(uint32_t node);

#endif
