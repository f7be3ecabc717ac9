// Start-up rows of the builds that keep per-thread daemon connections
// (client and direct): the thread table, the first connection, the
// registration claim, and the version exchange that starts the SDK first.
// transport_sdk_init runs under sdk_start_lock (Zym2SDKInit takes it).
#include <unistd.h>

#include "backend.h"
#include "client_transport.h"
#include "thread_conn.h"

extern "C" StatusCode transport_sdk_init(uint32_t dev, int32_t dev_state) {
    if (getpid() == process_id && dev_state != -1) return ZYM2_SUCCESS;
    StatusCode rc = kxm_amberward_cli_recreate_threads_table(0);
    if (rc != ZYM2_SUCCESS) return rc;
    rc = resolve_endpoint_for_table();
    if (rc == ZYM2_SUCCESS && kxm_amberward_cli_register_thread() != 0) rc = ZYM2_ERR_DAEMON_CONN;
    if (rc != ZYM2_SUCCESS) {
        kxm_amberward_cli_delete_threads_table();
        return rc;
    }
    process_id = getpid();
    set_driver_state(dev, 0);
    return ZYM2_SUCCESS;
}

extern "C" void transport_drop_connections(void) {
    kxm_amberward_cli_delete_threads_table();
}

extern "C" int transport_sdk_started(void) {
    return threads_table_exists() ? 1 : 0;
}

extern "C" StatusCode transport_claim_registration(void) {
    return claim_registration();
}

extern "C" void transport_release_claim(void) {
    release_claim();
}

extern "C" StatusCode client_version_exchange(uint8_t *block, uint32_t dev) {
    StatusCode rc = sdk_start_device(dev);
    if (rc != ZYM2_SUCCESS) return rc;
    return client_send(block, CALL_VERSION, 0, nullptr, nullptr);
}

extern "C" StatusCode client_version_exchange_old(uint8_t *buf) {
    StatusCode rc = sdk_start_device(0);
    if (rc != ZYM2_SUCCESS) return rc;
    // The earlier exchange (call type 8) is refused by the transport.
    return client_send(buf, 8, 0, nullptr, nullptr);
}
