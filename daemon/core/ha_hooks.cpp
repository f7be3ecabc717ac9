// Current forms of the entry points of ha_hooks.h that are not built yet.
#include "ha_hooks.h"

#include "log.h"

LogoutReconnect g_logout_reconn = {PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, 0, 0, {0, 0}};

void login_to_all_servers(void) {}

void logout_from_all_servers(void) {}

void init_logout_reconn(void) {
    pthread_mutex_lock(&g_logout_reconn.lock);
    g_logout_reconn.active = 0;
    g_logout_reconn.scan = 0;
    pthread_mutex_unlock(&g_logout_reconn.lock);
}
