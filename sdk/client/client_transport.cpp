// Client transport entry points. Until the SDK is started there is no
// thread table, and every exchange reports the daemon as unreachable.
#include "client_transport.h"

extern "C" StatusCode client_send(void *, uint32_t call_type, uint32_t, PendingCallback, void *) {
    if (call_type == 7 || call_type == 8 || call_type == 12 || call_type > CALL_VERSION)
        return ZYM2_ERR_INVALID_OPERATION;
    return ZYM2_ERR_DAEMON_CONN;
}

extern "C" StatusCode client_send_key_handle(ApiRequest *, uint8_t, void *) {
    return ZYM2_ERR_DAEMON_CONN;
}

extern "C" StatusCode client_version_exchange(uint8_t *block, uint32_t) {
    return client_send(block, CALL_VERSION, 0, nullptr, nullptr);
}
