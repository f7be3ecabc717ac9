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

#ifdef __cplusplus
}
#endif

#endif
