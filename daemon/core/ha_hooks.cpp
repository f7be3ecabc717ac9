// Current forms of the entry points of ha_hooks.h that are not built yet.
#include "ha_hooks.h"

#include "log.h"

LogoutReconnect g_logout_reconn = {PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, 0, 0, {0, 0}};

void login_to_all_servers(void) {}

int del_token_cmd_appr_token(uint32_t, const uint8_t *tokens, uint32_t, uint32_t node, uint64_t,
                             uint16_t) {
    if (node > 31) {
        LOG_ERR("Invalid node_id");
        return -1;
    }
    LOG_DBG("Token not found");
    return tokens ? -1 : 0;
}

void delete_server_rsrcs(uint32_t) {}

void del_server_3des_key_usage_mitigation_list(uint32_t) {}

void init_logout_reconn(void) {
    pthread_mutex_lock(&g_logout_reconn.lock);
    g_logout_reconn.active = 0;
    g_logout_reconn.scan = 0;
    pthread_mutex_unlock(&g_logout_reconn.lock);
}
