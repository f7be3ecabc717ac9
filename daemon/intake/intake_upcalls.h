/* What the application intake calls of the layers above it at run time:
 * the forwarding of a request to a server, and the per-application error
 * ring the cluster-wide operations keep. Filled by route/upcalls.cpp, so
 * this folder includes none of their headers. Event thread of the
 * application's connection. */
#ifndef AW_DAEMON_INTAKE_UPCALLS_H
#define AW_DAEMON_INTAKE_UPCALLS_H

#include <cstdint>

#include "zym2_msg.h"

struct Connection;

struct IntakeUpcalls {
    /* send_to_server (request_routing.h). */
    void (*send_to_server)(Connection *conn, uint8_t *message, uint32_t in_len,
                           DaemonMsgHeader hdr);
    /* update_cluster_error, clear_cluster_error, get_app_error_state
     * (err_ring.h). */
    void (*update_cluster_error)(Connection *app_conn, uint32_t req_id, uint32_t body_status,
                                 uint16_t opcode);
    void (*clear_cluster_error)(Connection *app_conn, uint32_t req_id);
    uint32_t (*get_app_error_state)(Connection *app_conn, ClusterStatusEntry out[32],
                                    uint32_t req_id);
};

extern const IntakeUpcalls intake_upcalls;

#endif
