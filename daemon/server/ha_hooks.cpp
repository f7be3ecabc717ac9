// The login credentials, the logout-reconnect gate and the Secure Machine
// clean-up of a server (see ha_hooks.h).
#include "ha_hooks.h"

#include <openssl/crypto.h>

#include <cstring>

#include "loadbalancer.h"
#include "log.h"
#include "login_info.h"
#include "server_ctx.h"

// Initialised by position, so the values must follow the field order of LogoutReconnect. The
// static mutex can be locked even before init_logout_reconn has run.
LogoutReconnect g_logout_reconn = {PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, 0, 0, {0, 0}};

void init_logout_reconn(void) {
    pthread_mutex_lock(&g_logout_reconn.lock);
    // The fields are cleared one by one because the record contains the lock being held;
    // overwriting the whole record would destroy it.
    g_logout_reconn.active = 0;
    g_logout_reconn.scan = 0;
    g_logout_reconn.marked = 0;
    g_logout_reconn.wait_s = 0;
    g_logout_reconn.back = 0;
    g_logout_reconn.back_mask = 0;
    g_logout_reconn.start = timespec{};
    pthread_mutex_unlock(&g_logout_reconn.lock);
}

void set_user_details_no_lock(const char *name, const char *password, uint32_t password_len,
                              uint32_t user_type, uint32_t flags) {
    const size_t name_len = strnlen(name, sizeof glgn_info.user_name);
    if (name_len < sizeof glgn_info.user_name - 1) {
        // Clearing the whole field first removes the tail of a longer old name and leaves the new
        // one terminated.
        memset(glgn_info.user_name, 0, sizeof glgn_info.user_name);
        memcpy(glgn_info.user_name, name, name_len);
    } else {
        LOG_ERR("zt4k_strncpy failed");
    }
    const size_t pw_len = strnlen(password, password_len);
    // The limit applies to the length passed in, not to the measured one: a 10-character password
    // passed with length 40 is refused.
    if (password_len <= 32) {
        OPENSSL_cleanse(glgn_info.password, sizeof glgn_info.password);
        memcpy(glgn_info.password, password, pw_len);
        glgn_info.password_len = static_cast<uint32_t>(pw_len);
    } else {
        LOG_ERR("Failed to set the password");
    }
    glgn_info.user_type = user_type;
    glgn_info.login_flags = flags;
}

void reset_user_details_no_lock(void) {
    // The password must not outlive the login it was kept for.
    OPENSSL_cleanse(glgn_info.password, sizeof glgn_info.password);
    memset(glgn_info.user_name, 0, sizeof glgn_info.user_name);
    glgn_info.password_len = 0;
    glgn_info.user_type = 0;
    glgn_info.login_flags = 0;
}

void sm_server_cleanup(ServerCtx *server) {
    if (!server) return;
    pthread_mutex_lock(&server->mutex);
    server->sm_hs_state = 0;
    OPENSSL_cleanse(server->sm_cookie, sizeof server->sm_cookie);
    // Node and zone are copied under the mutex so that the load balancer is called after it has
    // been released.
    const int node = static_cast<int>(server->nodeid);
    const int zone = static_cast<int>(server->zoneid);
    pthread_mutex_unlock(&server->mutex);
    // A node id outside the cluster table has no mark to clear, but the version is still raised.
    if (node >= 0 && node < MAX_CLUSTER_SERVERS) clear_wrr_flags(node, WRR_SM_READY, zone);
    sm_cluster_version.fetch_add(1);
}
