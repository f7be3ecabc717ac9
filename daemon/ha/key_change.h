/* The key-changing cluster operations: an application's session key made a
 * token key on its holder and copied to every other usable server (opcode
 * 21), and a key tombstoned on every usable server (opcode 45). Their
 * private records begin with a KeyGenPriv, as every single-key operation's
 * does, so the key-push notice reads them alike. All handlers run under the
 * operation's ctx_lock. */
#ifndef AW_HA_KEY_CHANGE_H
#define AW_HA_KEY_CHANGE_H

#include <cstdint>

#include "key_replicate.h"
#include "op_context.h"

extern const HaOpHandlers kKeyModHandlers;
extern const HaOpHandlers kKeyTsHandlers;

/* The states of both machines (a tombstone uses 0, 1 and 6). */
enum : uint32_t {
    KEY_CHG_ST_REQUEST = KEY_ST_NEW,
    KEY_CHG_ST_HOLDER = KEY_ST_CREATE, /* modification: the holder; tombstone: every answer */
    KEY_CHG_ST_EXTRACT = KEY_ST_EXPORT,
    KEY_CHG_ST_INSERT = KEY_ST_IMPORT,
    KEY_CHG_ST_DONE = KEY_ST_DONE,
};

/* The only attribute a key modification may set. */
constexpr uint32_t kObjAttrToken = 1;

struct KeyModPriv {
    KeyGenPriv gen; /* gen.key.masked: KEY_MASKED_MAX bytes once the copy starts */
    uint32_t attr_id;
    uint8_t *value; /* the template as the application sent it */
    uint32_t value_len;
    uint32_t app_sess; /* the application's session handle, as its request named it */
};

struct KeyTsPriv {
    KeyGenPriv gen; /* gen.key.node_mask: the nodes that tombstoned the key */
};

/* End an operation cut short; cause HA_CAUSE_TIMEOUT or HA_CAUSE_SERVER_LOST. */
void key_mod_incomplete(OpContext *ctx, int cause);
void key_ts_incomplete(OpContext *ctx, int cause);

/* The tombstone's answer from its per-node statuses: 0 when no usable server
 * failed (and one succeeded), else the failure all failing usable servers
 * share, else 0x30000080. Servers that were not usable, were lost or timed
 * out do not count (the framework folds them the same way), nor do servers
 * that answered 168 (they hold no copy). */
uint32_t key_ts_fold_failures(const OpContext *ctx);

#endif
