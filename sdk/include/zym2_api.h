/* The SDK's API: the transport entry points every request builder calls,
 * the daemon services, and the per-build entry points (daemon build:
 * SendTarget serialiser; direct build: the request hook). One header for
 * all three builds; a program gets the behaviour of the build it links. */
#ifndef ZYM2_API_H
#define ZYM2_API_H

#include <stdint.h>

#include "zym2_init.h"
#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Completion callback of a non-blocking request: the transport's pending
 * record (a PendingRequest) and, during a collect, the caller's entry (else
 * NULL). Called on the polling thread just before the record is freed. */
typedef void (*PendingCallback)(void *pending, ResultEntry *entry);

/* One outstanding non-blocking request of a thread (432 bytes). */
typedef struct PendingRequest {
    uint32_t id;
    uint32_t status; /* 0x40000080 until the answer arrives */
    uint32_t out_size[ZYM2_MAX_BUFFERS];
    void *out_ptr[ZYM2_MAX_BUFFERS];
    uint16_t n_out;
    struct PendingRequest *next;
    struct PendingRequest *prev;
    void *aux;
    PendingCallback callback;
} PendingRequest;

/* Blocks of the transport's call types 2 (poll), 3 (collect) and 10
 * (cluster error information of an earlier request). */
typedef struct PollBlock {
    uint32_t request_id;
    uint32_t status; /* out */
} PollBlock;

typedef struct CollectBlock {
    uint32_t count;
    int32_t completed; /* out: entries whose status is 0 */
    ResultEntry *entries;
} CollectBlock;

typedef struct ClusterErrorBlock {
    uint32_t request_id;
    uint32_t status; /* out: the daemon's status of the look-up */
    ClusterStatusEntry nodes[32];
} ClusterErrorBlock;

ZYM2_STATIC_ASSERT(sizeof(PendingRequest) == 432, "pending record size");
ZYM2_STATIC_ASSERT(sizeof(ClusterErrorBlock) == 264, "cluster error block size");

/* 16-byte entry of the daemon's cluster server list. */
typedef struct ClusterServerListEntry {
    uint8_t node_id;
    uint8_t flags; /* 0x01 listed, 0x02 usable, 0x04 disabled, 0x08 SM ready */
    uint8_t zero[6];
    uint64_t handshake_ms;
} ClusterServerListEntry;

/* 528-byte reply of the cluster-server-list service. */
typedef struct ClusterServerList {
    uint8_t n_servers;
    uint8_t n_usable;
    uint8_t zero[6];
    ClusterServerListEntry servers[32];
    uint64_t sm_cluster_version;
} ClusterServerList;

ZYM2_STATIC_ASSERT(sizeof(ClusterServerListEntry) == 16, "server list entry size");
ZYM2_STATIC_ASSERT(sizeof(ClusterServerList) == 528, "server list size");
ZYM2_AT(ClusterServerList, servers, 8);
ZYM2_AT(ClusterServerList, sm_cluster_version, 520);

/* Runs one call type on the calling thread's daemon connection (client
 * build); builds and delivers to the SendTarget in `aux` (daemon build);
 * hands the request to the hook (direct build). Returns the transport's
 * status; the request's own status is in its `status` field. */
StatusCode kxm_amberward_cli_send_daemon(void *block, uint32_t call_type, uint32_t nonblocking,
                                         PendingCallback callback, void *aux);

/* Sends a key-handle request with serveridx = node (the key owner). */
StatusCode kxm_amberward_cli_send_daemon_new(ApiRequest *req, uint32_t node);

/* Audit user-defined data attached to the following requests.
 * 0x4000021c null or length above 32; Get: 0x4000018b when none is set. */
StatusCode Zym2GetAuditUDD(AuditUddRecord *rec);
StatusCode Zym2SetAuditUDD(AuditUddRecord *rec);

/* PEK of the preferred server and the daemon's cluster server list (client
 * build); 0x40000110 in the daemon and direct builds; 0x4000021c null
 * buffer or a PEK length other than 32. */
StatusCode Zym2GetPEK(uint8_t *pek);
StatusCode Zym2GetPEK2(uint8_t *pek, uint32_t len);
StatusCode Zym2GetClusterInfo(ClusterServerList *list);

/* Version exchange into a 16-byte block: bytes 0-7 the daemon's version
 * reply, bytes 8-12 the SDK's own 2.9.7.2.0. */
StatusCode get_peer_version_new_dev(uint8_t *block, uint32_t dev);
StatusCode get_peer_version_new(uint8_t *block);
StatusCode get_version_new(uint8_t *block);
StatusCode get_version_dev_new(uint8_t *block, uint32_t dev);
/* Earlier form: writes 2, 9 at bytes 2-3. */
StatusCode get_peer_version(uint8_t *buf);
StatusCode get_version(uint8_t *buf);

/* (L + 20)-byte TLV of an audit record; returns its size, -1 on no memory.
 * The caller frees *out. */
int create_AuditUDD_tlv(const AuditUddRecord *rec, uint8_t **out);

/* The SDK's own API version. */
#define ZYM2_SDK_VERSION_MAJOR 2
#define ZYM2_SDK_VERSION_MINOR 9
#define ZYM2_SDK_VERSION_BUILD 7
#define ZYM2_SDK_VERSION_PATCH 2
#define ZYM2_SDK_VERSION_TAG 0

/* Name of the SDK build this program links: "client", "daemon" or "direct". */
const char *zym2_sdk_build_name(void);

/* ---- daemon build only ---- */

/* Full form of the daemon build's serialiser: builds the request with
 * req_id 0 and inconn -1 and delivers it by target->mode (1 write to the
 * bufferevent, 2 hand it back in target->ptr; the caller frees it).
 * 0x40000048 call type above 1, 0x4000004b no target, 0x40000117 more than
 * 18000 input bytes, 0x4000004a no memory, 0x40000042 the connection is
 * closed or the write failed, 0x4000021c unknown mode. */
StatusCode zym2_daemon_send(ApiRequest *req, uint32_t call_type, uint32_t nonblocking,
                            uint8_t serveridx, SendTarget *target);

/* ---- direct build only ---- */

/* The request hook: runs `req` (an ApiRequest for call type 0) on one HSM
 * and fills its status and outputs; returns 0 or its own error. It lowers
 * each output's size to the bytes the answer put there, as the client
 * transport does (zym2_apply_reply): the builders tell an answer that
 * stopped short by those sizes alone, and take unlowered ones as whole. */
typedef StatusCode (*MgmtRequestHandler)(uint32_t dev_state, uint32_t call_type, void *req);
extern MgmtRequestHandler kst_mgmt_request_handler_func_pointer;

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
