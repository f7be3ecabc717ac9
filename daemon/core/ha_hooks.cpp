// Current forms of the cluster-wide operations' and the resource tracker's
// entry points (see ha_hooks.h).
#include "ha_hooks.h"

#include "log.h"

LogoutReconnect g_logout_reconn = {PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, 0, 0, {0, 0}};

int wexa_op_context_sm_handler(DaemonMsgHeader *hdr, HaEvent *, int mode) {
    if (mode == HA_MODE_REPLY) {
        LOG_ERR("Context not valid");
        return -1;
    }
    (void)hdr;
    return -2;
}

void cleanup_ha_ops_to_server(ServerCtx *) {}

void login_to_all_servers(void) {}

void cleanup_server_always_auth_data(uint32_t) {}

void logout_from_all_servers(void) {}

void cleanup_app_always_auth_data(uint32_t) {}

void cleanup_always_auth_data_by_key(uint64_t) {}

void cleanup_always_auth_data_by_ctx(uint64_t) {}

void init_logout_reconn(void) {
    pthread_mutex_lock(&g_logout_reconn.lock);
    g_logout_reconn.active = 0;
    g_logout_reconn.scan = 0;
    pthread_mutex_unlock(&g_logout_reconn.lock);
}
