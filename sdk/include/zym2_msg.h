/* The message format between applications, the daemon and the HSMs: the
 * 56-byte header, the ordinary request body, the request record every API
 * call fills, the transport's call types and the small records that travel
 * with them. Header, request part and descriptors are in host byte order;
 * HSM command bodies inside the inputs are big-endian. */
#ifndef ZYM2_MSG_H
#define ZYM2_MSG_H

#include <stddef.h>
#include <stdint.h>

#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

#define ZYM2_MAX_BUFFERS 32

/* 56-byte header of every message (wire format). */
typedef struct DaemonMsgHeader {
    uint32_t status;
    uint32_t req_id;
    uint32_t sess_handle;
    uint32_t app_sess_handle;
    uint16_t in_len;        /* body bytes after the header */
    uint16_t out_len;       /* low 16 bits of the reply payload length */
    uint16_t opcode;
    uint16_t cli_unique_id;
    uint64_t cli_unique_value;
    uint64_t inconn;
    uint64_t op_ctx;
    uint8_t msg_type;
    uint8_t operation;      /* DaemonCallType */
    uint8_t serveridx;
    uint8_t nonblocking;
    uint8_t e2e_msg;
    uint8_t daemon_flags;
    uint16_t out_len2;      /* high 16 bits of the reply payload length */
} DaemonMsgHeader;

#define DAEMON_MSG_HEADER_SIZE 56

/* 40-byte request part of an ordinary request body (wire format). */
typedef struct HsmReqPart {
    uint8_t dma_mode;
    uint8_t n_in;
    uint8_t n_out;
    uint8_t attest;
    uint16_t param1;
    uint16_t param2;
    uint16_t dlen;
    uint16_t rlen;
    uint16_t req_class;
    uint16_t reserved;
    uint32_t param3;
    uint32_t timeout_s;
    uint64_t context;
    uint64_t key_handle;
} HsmReqPart;

#define HSM_REQ_PART_SIZE 40

/* 6-byte buffer descriptor (wire format); kind 0 input, 1 output. */
typedef struct BufDesc {
    uint8_t kind;
    uint8_t zero;
    uint16_t aux;  /* in_used of an input, out_aux of an output */
    uint16_t len;  /* low 16 bits of the buffer length */
} BufDesc;

#define BUF_DESC_SIZE 6

/* 40-byte header of cluster Secure Machine requests (class 0xA001, 'r'),
 * right behind the DaemonMsgHeader. */
typedef struct ClusterSmHeader {
    uint64_t cluster_version;  /* the daemon's sm_cluster_version; 0 = any */
    uint32_t req_flag;         /* 0, 1, 2 or 4; bit 2 = several nodes */
    uint32_t cluster_node_info; /* node mask; 0 = every SM-ready node */
    uint32_t node_resp_len;    /* answer bytes accepted per node */
    uint8_t resp_node_count;   /* node answers expected with mask 0 */
    uint8_t reserved[19];
} ClusterSmHeader;

#define CLUSTER_SM_HEADER_SIZE 40

/* Request classes with a message class of their own. */
enum {
    REQ_CLASS_MGMT = 0,
    REQ_CLASS_CONTEXT = 2,
    REQ_CLASS_CERT = 9,
    REQ_CLASS_CTX_KEY = 15,
    REQ_CLASS_CLUSTER_SM = 0xA001,
    REQ_CLASS_E2E_RECORD = 0xEEE0
};

/* Message classes (msg_type). */
enum {
    MSG_CLASS_MGMT = 'V',
    MSG_CLASS_CRYPTO = 'W',
    MSG_CLASS_CERT = 'X',
    MSG_CLASS_CONTEXT = 'Y',
    MSG_CLASS_CTX_KEY = 'q',
    MSG_CLASS_CLUSTER_SM = 'r',
    MSG_CLASS_DAEMON = 'U'
};

/* The transport's call types, carried in `operation`. */
typedef enum DaemonCallType {
    CALL_REQUEST = 0,
    CALL_REQUEST_1 = 1,
    CALL_POLL = 2,
    CALL_COLLECT = 3,
    CALL_HEALTH_DUMP = 4,
    CALL_TWO_BYTE_QUERY = 5,
    CALL_CONN_CHECK = 6,
    CALL_QUERY = 9,
    CALL_CLUSTER_ERROR = 10,
    CALL_A2D_SERVICE = 11,
    CALL_VERSION = 16
} DaemonCallType;

/* The request record every API function fills on its stack (zeroed first).
 * The caller owns every buffer named here. */
typedef struct ApiRequest {
    void *in_ptr[ZYM2_MAX_BUFFERS];
    void *out_ptr[ZYM2_MAX_BUFFERS];
    uint32_t in_size[ZYM2_MAX_BUFFERS];
    uint32_t out_size[ZYM2_MAX_BUFFERS]; /* lowered to what was delivered */
    uint32_t in_used[ZYM2_MAX_BUFFERS];  /* meaningful bytes, 0 = all */
    uint32_t out_aux[ZYM2_MAX_BUFFERS];
    uint16_t n_in;
    uint16_t n_out;
    uint32_t dma_mode;
    uint16_t opcode;
    uint16_t param1;
    uint16_t param2;
    uint16_t dlen;
    uint16_t rlen;
    int32_t nonblocking;
    uint16_t req_class;
    uint32_t param3;
    uint32_t sess_handle;
    uint32_t timeout_s;
    uint64_t context;
    uint32_t status;   /* out */
    uint32_t req_id;   /* out */
    uint8_t attest;
    uint8_t extra_info; /* 1 when an audit block was inserted as input 0 */
    uint64_t key_handle;
    uint64_t cluster_cookie; /* in: sent as op_ctx; out: the answer's op_ctx */
} ApiRequest;

/* {id; value} the daemon assigns at registration; both 0 = none, value
 * all ones with id 0 = registration in progress. */
typedef struct ClientUniqueInfo {
    uint16_t id;
    uint64_t value;
} ClientUniqueInfo;

/* Daemon build: where a built message goes. */
enum { SEND_TARGET_WRITE = 1, SEND_TARGET_RETURN = 2 };
typedef struct SendTarget {
    uint8_t mode;
    void *ptr; /* mode 1: the server connection's bufferevent; mode 2: out, the message */
} SendTarget;

/* 12-byte completion entry of a collect call. */
typedef struct ResultEntry {
    uint32_t request_id;
    uint32_t status; /* 0x40000080 while pending */
    uint32_t reserved;
} ResultEntry;

/* 8-byte per-node outcome of a cluster-wide request; node id -1 = unused. */
typedef struct ClusterStatusEntry {
    int32_t node_id;
    int32_t status;
} ClusterStatusEntry;

/* 40-byte audit user-defined data. */
typedef struct AuditUddRecord {
    uint32_t length; /* 0..32 */
    uint8_t data[32];
    uint8_t clear_on_use;
    uint8_t zero[3];
} AuditUddRecord;

#define AUDIT_UDD_MAX 32

/* The wire records must keep their byte layout on every compiler. */
#ifdef __cplusplus
#define ZYM2_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZYM2_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#define ZYM2_AT(type, field, off) \
    ZYM2_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")
ZYM2_STATIC_ASSERT(sizeof(DaemonMsgHeader) == DAEMON_MSG_HEADER_SIZE, "header size");
ZYM2_AT(DaemonMsgHeader, status, 0);
ZYM2_AT(DaemonMsgHeader, req_id, 4);
ZYM2_AT(DaemonMsgHeader, sess_handle, 8);
ZYM2_AT(DaemonMsgHeader, app_sess_handle, 12);
ZYM2_AT(DaemonMsgHeader, in_len, 16);
ZYM2_AT(DaemonMsgHeader, out_len, 18);
ZYM2_AT(DaemonMsgHeader, opcode, 20);
ZYM2_AT(DaemonMsgHeader, cli_unique_id, 22);
ZYM2_AT(DaemonMsgHeader, cli_unique_value, 24);
ZYM2_AT(DaemonMsgHeader, inconn, 32);
ZYM2_AT(DaemonMsgHeader, op_ctx, 40);
ZYM2_AT(DaemonMsgHeader, msg_type, 48);
ZYM2_AT(DaemonMsgHeader, operation, 49);
ZYM2_AT(DaemonMsgHeader, serveridx, 50);
ZYM2_AT(DaemonMsgHeader, nonblocking, 51);
ZYM2_AT(DaemonMsgHeader, e2e_msg, 52);
ZYM2_AT(DaemonMsgHeader, daemon_flags, 53);
ZYM2_AT(DaemonMsgHeader, out_len2, 54);
ZYM2_STATIC_ASSERT(sizeof(HsmReqPart) == HSM_REQ_PART_SIZE, "request part size");
ZYM2_AT(HsmReqPart, dma_mode, 0);
ZYM2_AT(HsmReqPart, n_in, 1);
ZYM2_AT(HsmReqPart, n_out, 2);
ZYM2_AT(HsmReqPart, attest, 3);
ZYM2_AT(HsmReqPart, param1, 4);
ZYM2_AT(HsmReqPart, param2, 6);
ZYM2_AT(HsmReqPart, dlen, 8);
ZYM2_AT(HsmReqPart, rlen, 10);
ZYM2_AT(HsmReqPart, req_class, 12);
ZYM2_AT(HsmReqPart, reserved, 14);
ZYM2_AT(HsmReqPart, param3, 16);
ZYM2_AT(HsmReqPart, timeout_s, 20);
ZYM2_AT(HsmReqPart, context, 24);
ZYM2_AT(HsmReqPart, key_handle, 32);
ZYM2_STATIC_ASSERT(sizeof(BufDesc) == BUF_DESC_SIZE, "descriptor size");
ZYM2_AT(BufDesc, aux, 2);
ZYM2_AT(BufDesc, len, 4);
ZYM2_STATIC_ASSERT(sizeof(ClusterSmHeader) == CLUSTER_SM_HEADER_SIZE, "SM header size");
ZYM2_AT(ClusterSmHeader, req_flag, 8);
ZYM2_AT(ClusterSmHeader, cluster_node_info, 12);
ZYM2_AT(ClusterSmHeader, node_resp_len, 16);
ZYM2_AT(ClusterSmHeader, resp_node_count, 20);
ZYM2_STATIC_ASSERT(sizeof(ResultEntry) == 12, "result entry size");
ZYM2_STATIC_ASSERT(sizeof(ClusterStatusEntry) == 8, "cluster status entry size");
ZYM2_STATIC_ASSERT(sizeof(AuditUddRecord) == 40, "audit record size");
ZYM2_AT(AuditUddRecord, clear_on_use, 36);

/* Message class of a request class. */
uint8_t zym2_msg_type_of_class(uint16_t req_class);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
