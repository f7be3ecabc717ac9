/* Status codes of the SDK, the daemon and the HSMs, their texts and the
 * small classification tests callers use to decide how a code is treated.
 * Every function here is pure and thread-safe. */
#ifndef ZYM2_STATUS_H
#define ZYM2_STATUS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The SDK libraries export what their public headers declare, nothing else. */
#pragma GCC visibility push(default)

/* The u32 result of every API call and of the `status` header field. */
typedef uint32_t StatusCode;

/* Codes the system's own code produces or tests for. The full set with texts
 * is in the text table behind Zym2ResultAsString. */
enum {
    ZYM2_SUCCESS = 0,

    /* HSM codes */
    ZYM2_HSM_UNCLASSIFIED = 0x80,   /* 128 */
    ZYM2_HSM_INVALID_PARAMS = 0x81, /* 129 */
    ZYM2_HSM_INVALID_CONFIG = 0x86, /* 134 */
    ZYM2_HSM_NOT_LOGGED_IN = 0xA0,
    ZYM2_HSM_INVALID_INPUTS = 0xAD,
    ZYM2_HSM_RESPONSE_TOO_SMALL = 0xB7, /* 183 */
    ZYM2_HSM_IN_PROGRESS = 0xB8,        /* 184 */
    ZYM2_HSM_BUSY = 0xBB,               /* 187 */

    /* cluster codes of the daemon's cluster-wide operations */
    ZYM2_CLUSTER_OP_FAILED = 0x30000080,
    ZYM2_CLUSTER_OP_PARTIAL = 0x30000081,
    ZYM2_CLUSTER_SERVER_LOST = 0x30000088,
    ZYM2_CLUSTER_MIN_NODES = 0x3000008A,
    ZYM2_CLUSTER_MIN_NODES_CLEANUP = 0x3000008B,

    /* daemon and transport codes */
    ZYM2_ERR_DAEMON_CONN = 0x40000040,
    ZYM2_ERR_SEND_TIMEOUT = 0x40000041,
    ZYM2_ERR_SEND_FAILED = 0x40000042,
    ZYM2_ERR_SEND_PEER_DOWN = 0x40000043,
    ZYM2_ERR_SEND_PARTIAL = 0x40000044,
    ZYM2_ERR_RECV_TIMEOUT = 0x40000045,
    ZYM2_ERR_RECV_PEER_DOWN = 0x40000046,
    ZYM2_ERR_INVALID_REQ_ID = 0x40000047,
    ZYM2_ERR_INVALID_OPERATION = 0x40000048,
    ZYM2_ERR_NO_MEMORY = 0x4000004A,
    ZYM2_ERR_INVALID_MSG = 0x4000004B,
    ZYM2_ERR_CRITICAL = 0x4000004C,
    ZYM2_ERR_HSM_BUSY_RETRY = 0x40000053,
    ZYM2_ERR_SERVER_CRITICAL = 0x40000057,
    ZYM2_ERR_DAEMON_LAST = 0x4000005F, /* end of the lost-daemon range */

    /* SDK codes */
    ZYM2_ERR_REQUEST_PENDING = 0x40000080,
    ZYM2_ERR_INVALID_USER_INPUT = 0x40000089,
    ZYM2_ERR_TEMPLATE_SETUP = 0x4000008B,
    ZYM2_ERR_ALLOC = 0x40000101,
    ZYM2_ERR_INVALID_ARGS = 0x40000102,
    ZYM2_ERR_NOT_SUPPORTED = 0x40000110,
    ZYM2_ERR_INVALID_LENGTH = 0x40000116,
    ZYM2_ERR_MAX_LENGTH = 0x40000117,
    ZYM2_ERR_ILLEGAL_INPUT_LENGTH = 0x40000180,
    ZYM2_ERR_EMPTY_UDD = 0x4000018B,
    ZYM2_ERR_NULL_REQUEST_ID = 0x40000206,
    ZYM2_ERR_INCORRECT_LENGTH = 0x4000020F,
    ZYM2_ERR_LIB_INITIALIZED = 0x4000021A,
    ZYM2_ERR_LIB_NOT_INITIALIZED = 0x4000021B,
    ZYM2_ERR_INVALID_INPUT = 0x4000021C,
    ZYM2_ERR_WRITE_FILE = 0x40000224,
    ZYM2_ERR_OPEN_FILE = 0x40000229,
    ZYM2_ERR_READ_FILE = 0x4000022A,
    ZYM2_ERR_INPUT_TOO_BIG = 0x40000232,
    ZYM2_ERR_VERSION_MISMATCH = 0x40000234,
    ZYM2_ERR_INVALID_DEVICE = 0x40000235,

    /* end-to-end and copy codes */
    ZYM2_ERR_E2E_ENC = 0x44400080,
    ZYM2_ERR_E2E_DEC = 0x44400081,
    ZYM2_ERR_E2E_HANDSHAKE = 0x44400082,
    ZYM2_ERR_E2E_NOT_READY = 0x44400083,
    ZYM2_ERR_INVALID_STRING = 0x44400084,
    ZYM2_ERR_INVALID_MEMCPY = 0x44400085
};

/* Text of a code. Never returns NULL; an unknown code prints an
 * "error code" line with errno and returns the generic text. */
const char *Zym2ResultAsString(StatusCode code);

/* True for the daemon and transport codes (0x40000040..0x4000005F) except
 * 0x40000057: the caller has lost its daemon connection. */
bool amberward_error_code(StatusCode code);

/* True for the Secure Machine request flags 0, 1, 2 and 4. */
bool is_valid_sm_flags(uint32_t flags);

/* True when a request of this class and opcode runs on every server. */
bool is_valid_ha_op(uint8_t msg_type, uint16_t opcode, uint32_t sm_flags, uint32_t node_mask);

/* True when `status` is 0x30000081 on a replicated key operation: partial
 * success that key- and token-creating builders take as success. */
bool is_valid_cluster_ha_op_response(uint16_t opcode, StatusCode status);

/* Name of a quorum service id, "Unsupported Service id" for unknown ids. */
const char *get_service_name_by_id(uint32_t id);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
