/* Client transport: each application thread's own connection to the
 * daemon, blocking and non-blocking exchanges, daemon services. */
#ifndef ZYM2_CLIENT_TRANSPORT_H
#define ZYM2_CLIENT_TRANSPORT_H

#include "zym2_api.h"

#ifdef __cplusplus
extern "C" {
#endif

StatusCode client_send(void *block, uint32_t call_type, uint32_t nonblocking,
                       PendingCallback callback, void *aux);
StatusCode client_send_key_handle(ApiRequest *req, uint8_t node, void *target);
/* Starts the SDK for the device and runs the version exchange (call type 16). */
StatusCode client_version_exchange(uint8_t *block, uint32_t dev);
/* Starts the SDK for device 0 and asks for the earlier exchange (refused). */
StatusCode client_version_exchange_old(uint8_t *buf);

/* Start-up rows of the builds that keep thread connections. */
StatusCode transport_sdk_init(uint32_t dev, int32_t dev_state);
void transport_drop_connections(void);
int transport_sdk_started(void);
StatusCode transport_claim_registration(void);
void transport_release_claim(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "thread_conn.h"

// Checks a service call's arguments before anything is sent: 0,
// 0x4000004b no argument, 0x40000048 unknown daemon service.
StatusCode check_service_args(uint32_t call_type, const void *aux);
// One service call type (4, 5, 9, 10, 11, 16) on a locked connection.
StatusCode run_service(ThreadConn *c, uint32_t call_type, uint32_t nonblocking, void *block,
                       void *aux);
#endif

#endif
