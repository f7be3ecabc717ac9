/* The per-application ring of the 16 latest cluster-wide requests' per-node
 * outcomes, kept in the AppErrRing block of each application connection and
 * read by the cluster-error service. The ring lives in AppConnCtx::err_ring
 * and is guarded by the record's writer-preferring lock (shared to read,
 * exclusive to write); no other lock is taken while it is held. */
#ifndef AW_HA_ERR_RING_H
#define AW_HA_ERR_RING_H

#include <cstdint>

#include "app_intake.h"
#include "zym2_msg.h"

struct Connection;

enum { APP_ERR_RING_ENTRIES = 16 };

struct AppErrEntry {
    uint32_t app_id;
    uint64_t req_id; /* 0 = free */
    ClusterStatusEntry nodes[32];
};

struct AppErrRing {
    AppErrEntry entries[APP_ERR_RING_ENTRIES];
    int32_t index; /* next entry to write */
};
static_assert(sizeof(AppErrRing) == APP_ERR_RING_SIZE, "the connection's ring block");

/* 0, or 128 when the connection has no ring. */
uint32_t update_app_error_state(Connection *app_conn, const ClusterStatusEntry statuses[32],
                                uint32_t req_id);
/* 0 with the 256 bytes copied; 0x40000047 when no entry has the request id;
 * 173 when the connection has no ring. */
uint32_t get_app_error_state(Connection *app_conn, ClusterStatusEntry out[32], uint32_t req_id);
/* Empties the first entry of that request id, if any. */
void clear_cluster_error(Connection *app_conn, uint32_t req_id);
/* Records a request the daemon answered itself; `body_status` is the first
 * word of the answer's body as it lies in memory (big-endian status). */
void update_cluster_error(Connection *app_conn, uint32_t req_id, uint32_t body_status,
                          uint16_t opcode);

#endif
