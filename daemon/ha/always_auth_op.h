/* The authorize-user operation (opcode 266): one application's user
 * authorized for one key on the one server its request was routed to. The
 * daemon rebuilds the request with the password block of that server,
 * optionally signed by the smart-card utility or by the daemon's
 * mutual-authentication key, and records a success in the node's slot
 * (always_auth.h). Handlers run under the operation's ctx_lock. */
#ifndef AW_HA_ALWAYS_AUTH_OP_H
#define AW_HA_ALWAYS_AUTH_OP_H

#include <cstdint>

#include "op_context.h"

extern const HaOpHandlers kAlwaysAuthHandlers;

/* Operation states (AlwaysAuthPriv::state). */
enum { AA_ST_REQUEST = 0, AA_ST_SCARD = 1, AA_ST_SERVER = 2, AA_ST_DONE = 3 };

/* The request as the application sent it: the fixed part, then the
 * password, the application's own signature block and the user-data block,
 * each as long as its declared length. */
enum : uint32_t {
    AA_REQ_FLAGS_AT = 8,
    AA_REQ_CTX_AT = 24,
    AA_REQ_KEY_AT = 32,
    AA_REQ_PSWD_LEN_AT = 40,
    AA_REQ_NAME_LEN_AT = 44,
    AA_REQ_NAME_AT = 48,
    AA_REQ_SIG_LEN_AT = 80,
    AA_REQ_UDATA_LEN_AT = 84,
    AA_REQ_FIXED = 352,
};
enum : uint32_t {
    AA_FLAG_SECOND_FACTOR = 0x40000000,
    AA_FLAG_MUTUAL_AUTH = 0x20000000,
    AA_FLAG_OPTION = 0x00000002,
};

struct Connection;

struct AlwaysAuthPriv {
    Connection *app_conn;
    uint64_t key_handle;
    uint64_t ctx_handle; /* with its node byte */
    Connection *server_conn;
    uint32_t state;
    uint32_t name_len;
    uint32_t enc_len;
    uint32_t req_id;
    uint32_t node;
    uint16_t app_index;
    char user_name[33];
    uint8_t enc_pswd[256];
    uint8_t slot_taken;
    uint8_t option_flag;
    uint32_t udata_len;
    uint8_t *udata; /* owned; smart-card path only */
};

/* The checks of an authorize-user request before anything of it is read:
 * 0 when the fixed part and the three blocks its lengths declare fit in
 * `len` bytes, else 129. */
uint32_t check_authorize_user_request(const uint8_t *req, uint32_t len);

#endif
