/* Secure Machine calls: configuration of the HSM's Secure Machines
 * (ordinary management requests) and the conversation with the SM
 * application of the partition (request class 0xA001): handshake,
 * send/receive and clean-up. Every call returns the transport's error, else
 * the daemon's or the HSM's status, else the answer's status word (the SM
 * status for conversation calls); record fields are written only on
 * success. SM messages carry big-endian integers; the records here are in
 * host order.
 *
 * Client build: a conversation call sends its ClusterSmHeader behind the
 * message header and receives the daemon's SmReplyBlock into the record's
 * `block`; the SM answers follow it in the response buffer (for several
 * nodes, one whole answer per node at the entry's offset: size the buffer
 * for all of them). Daemon build: only the three WithArgs calls build, for
 * the record's SendTarget in mode 2; every other call answers 0x4000004b. */
#ifndef ZYM2_SM_H
#define ZYM2_SM_H

#include <stdint.h>

#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

#define SM_HEADER_SIZE 96
#define SM_COOKIE_SIZE 32
#define SM_MAX_DATA 8192
#define SM_REPLY_ENTRIES 32
#define SM_REPLY_BLOCK_SIZE 544
/* The handshake answer: SM header, cookie at 96, data length at 128, data. */
#define SM_HS_ANSWER_HEAD 132

/* SM message header offsets (big-endian words). */
#define SM_HDR_OPERATION 4
#define SM_HDR_STATUS 8
#define SM_HDR_DATA_LEN 16
#define SM_HDR_COOKIE 64

/* One node's part of an 'r' answer. */
typedef struct SmNodeReply {
    int32_t status;
    int32_t data_len;
    int32_t data_offset; /* from the start of the data area; -1 = no data */
    uint8_t node_id;
    uint8_t zero[3];
} SmNodeReply;

/* In front of the data of every 'r' answer from the daemon. */
typedef struct SmReplyBlock {
    SmNodeReply entries[SM_REPLY_ENTRIES];
    uint64_t sm_cluster_version;
    uint8_t reserved1[4];
    uint32_t entry_count;
    uint8_t reserved2[16];
} SmReplyBlock;

/* Send/receive: `request` is an SM message (96-byte header, then its data),
 * `response` an SM answer buffer of 96 + capacity bytes whose header data
 * length (bytes 16-19) holds the capacity, big-endian.
 * Handshake: `request` is {u32 data length, host order; data}, converted to
 * big-endian in place; `response` is {32-byte cookie; u32 data length, host
 * order: capacity in, bytes copied out; data}. */
typedef struct SmRequestArgs {
    uint32_t handle;
    void *request;
    void *response;
    ClusterSmHeader hdr;
    SmReplyBlock block;
    SendTarget *target; /* daemon build; NULL waits for the answer */
} SmRequestArgs;

typedef struct SmCleanupArgs {
    uint32_t handle;
    uint8_t cookie[SM_COOKIE_SIZE];
    ClusterSmHeader hdr;
    SmReplyBlock block;
    SendTarget *target;
} SmCleanupArgs;

StatusCode Zym2SMSendRequestWithArgs(SmRequestArgs *args);
StatusCode Zym2SMSendRequest(uint32_t handle, void *request, void *response);
StatusCode Zym2SMAppHandShakeWithArgs(SmRequestArgs *args);
StatusCode Zym2SMAppHandShake(uint32_t handle, void *request, void *response);
StatusCode Zym2SMAppCleanupWithArgs(SmCleanupArgs *args);
StatusCode Zym2SMAppCleanup(uint32_t handle, const uint8_t *cookie);

/* Node answers an 'r' answer covers: 1 without bit 2 of req_flag, else the
 * nodes of cluster_node_info, else resp_node_count. */
uint32_t get_sm_req_num_cluster_nodes(const ClusterSmHeader *hdr);

/* Configuration records. The fields' meaning is the HSM's; each comment
 * names the request (req) or answer (ans) bytes the field travels in. */
typedef struct SmConfig {
    uint32_t req28;
    uint32_t req24;
    uint8_t req21;
    uint32_t ans24;
    uint32_t ans28;
    uint32_t ans20;
} SmConfig;

typedef struct SmConfigInfo {
    uint8_t ans17[3];  /* answer bytes 17-19 */
    uint32_t ans24_40[5]; /* answer words at 24, 28, 32, 36, 40 */
    uint32_t ans48;
    uint32_t ans44;
    uint32_t ans52_64[4]; /* 52, 56, 60, 64 */
    uint8_t ans20;
    uint8_t ans21;
    uint32_t ans68;
} SmConfigInfo;

typedef struct SmAppConfig {
    uint8_t req21;   /* both calls */
    uint8_t b22_17;  /* set: request byte 22; get: answer byte 17 */
    uint32_t w28_20; /* set: request word 28; get: answer word 20 */
    uint32_t w24_24; /* set: request word 24; get: answer word 24 */
    uint32_t b23_28; /* set: its low byte at request byte 23; get: answer word 28 */
} SmAppConfig;

typedef struct SmAppCtrlArgs {
    uint32_t handle;
    uint8_t unused;
    uint8_t req21;
    uint8_t ans80;
    uint8_t ans16[64]; /* answer bytes 16-79 */
    uint8_t ans81;
} SmAppCtrlArgs;

typedef struct SmAppDiagInfo {
    uint32_t handle;
    uint64_t ans16_48[5]; /* 16, 24, 32, 40, 48 */
    uint32_t ans56;
    uint32_t data_len;    /* capacity in; answer word 60 out */
    uint64_t ans64_120[8]; /* 64 to 120 */
    uint8_t ans128;
    uint8_t ans129;
    uint8_t *data;
} SmAppDiagInfo;

typedef struct SmeDiagInfo {
    uint32_t handle;
    uint64_t ans16_32[3]; /* 16, 24, 32 */
    uint32_t ans40;
    uint64_t ans48_64[3]; /* 48, 56, 64 */
    uint32_t ans72;
    uint32_t data_len; /* capacity in; answer word 76 out */
    uint8_t ans80;
    uint8_t ans81;
    uint8_t *data;
} SmeDiagInfo;

StatusCode Zym2SetSMConfig(uint32_t handle, SmConfig *cfg);
StatusCode Zym2SetSMCapability(uint32_t handle, uint8_t capability);
StatusCode Zym2GetSMConfig(uint32_t handle, SmConfigInfo *info);
StatusCode Zym2SetSMAppConfig(uint32_t handle, SmAppConfig *cfg);
StatusCode Zym2GetSMAppConfig(uint32_t handle, SmAppConfig *cfg);
StatusCode Zym2SmAppCtrl(SmAppCtrlArgs *args);
StatusCode Zym2SMAppDiagInfo(SmAppDiagInfo *args);
StatusCode Zym2SMEDiagInfo(SmeDiagInfo *args);

ZYM2_STATIC_ASSERT(sizeof(SmNodeReply) == 16, "SM node reply size");
ZYM2_STATIC_ASSERT(sizeof(SmReplyBlock) == SM_REPLY_BLOCK_SIZE, "SM reply block size");
ZYM2_AT(SmNodeReply, node_id, 12);
ZYM2_AT(SmReplyBlock, sm_cluster_version, 512);
ZYM2_AT(SmReplyBlock, entry_count, 524);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
