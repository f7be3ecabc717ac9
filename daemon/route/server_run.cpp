// The hand-over from start-up to the connection layer (see server_run.h).
#include "server_run.h"

#include <cstdlib>
#include <cstring>

#include "daemon_globals.h"
#include "app_rsrc.h"
#include "ha_hooks.h"
#include "libevmulti.h"
#include "loadbalancer.h"
#include "log.h"
#include "net_settings.h"
#include "server_callbacks.h"
#include "scard_link.h"
#include "rsrc_tables.h"
#include "server_ctx.h"

namespace {

void fill_listeners(const DaemonRunPlan *plan, LibevMultiConfig *cfg) {
    // At most three listeners are taken. With five in the plan, the first three are copied and the
    // rest ignored.
    int n = plan->nlisteners > 3 ? 3 : plan->nlisteners;
    cfg->listeners.count = n;
    for (int i = 0; i < n; ++i) {
        const DaemonListener &src = plan->listeners[i];
        ListenerConfig &dst = cfg->listeners.entries[i];
        // Copies the full size of the target, so the plan's name array must be at least as large.
        memcpy(dst.name, src.name, sizeof dst.name);
        dst.family = src.family;
        dst.conn_type = src.conn_type;
        static_assert(sizeof dst.addr == sizeof src.addr, "socket address areas");
        // The address is copied as raw bytes, and the assertion above stops the build if the two
        // areas ever differ in size.
        memcpy(&dst.addr, src.addr, sizeof src.addr);
        dst.ssl_ctx = src.ssl_ctx;
    }
}

}  // namespace

// The order matters: settings, hooks and load balancer are set up before libevmulti_init, because
// the connection callbacks it starts reach into them.
int server_run(const DaemonRunPlan *plan) {
    NetSettings ns = net_settings();  // start from what was applied before (tests shorten pauses)
    ns.workers = plan->workers;
    ns.lb_enable = conf.loadbalance_enable;
    ns.client_zone_id = conf.zoneid;
    // Passes the address, not a value, so later changes to gSignal are seen through it.
    ns.signal_bits = &gSignal;
    net_settings_apply(&ns);
    // Static, so the pointer handed over stays valid after this function returns.
    static const ScardLinkHooks scard_hooks = {.link_up = ha_scard_link_up,
                                               .sm_reply = ha_scard_reply};
    scard_link_set_hooks(&scard_hooks);
    // The weights are narrowed to 16 bits, so values in the plan must lie between -32768 and
    // 32767.
    LbInitConfig lb{static_cast<int16_t>(plan->success_rate_weight),
                    static_cast<int16_t>(plan->relative_idleness_weight), plan->prefer_same_zone};
    loadbalance_init(lb);
    init_wrr();

    LibevMultiConfig cfg{};
    cfg.type = INIT_AS_SERVER_AND_CLIENT;
    cfg.workers = plan->workers;
    cfg.reconnect_attempts = plan->reconnect_attempts;
    cfg.reconnect_interval = plan->reconnect_interval;
    cfg.prefer_same_zone = plan->prefer_same_zone;
    fill_listeners(plan, &cfg);
    ServerCtx *primary = nullptr;
    // Without a primary server the layer is never started and the caller gets -1.
    if (!plan->primary) {
        LOG_ERR_AS("init_daemon", "Failed to allocate memory for server array");
        return -1;
    }
    if (add_new_server(&primary, plan->primary, "daemontoserver", 1) != 0) {
        LOG_ERR_AS("init_daemon", "Failed to add Primary server");
        return -1;
    }
    // The layer reads its own copy at start; the record's connection count
    // changes on an event thread once the handshake opens the workers.
    ServerConnConfig primary_config = primary->conn_config;
    cfg.nservers = 1;
    // Points into this stack frame, which is sound because the frame lives until libevmulti_init
    // returns.
    cfg.servers = &primary_config;
    cfg.callbacks = LibevMultiCallbacks{
        .getwatermark = kxm_amberward_daemon_getwatermark,
        .timeout = kxm_amberward_daemon_timeout,
        .cluster_info_timeout = kxm_amberward_cluster_info_timeout,
        .server_state_timeout = kxm_amberward_server_state_timeout,
        .connevcb = kxm_amberward_daemon_connevcb,
        .newconn = kxm_amberward_daemon_newconn,
        .closeconn = kxm_amberward_daemon_closeconn,
        .connshutdown = kxm_amberward_daemon_connshutdown,
        .sslreneg = kxm_amberward_daemon_sslreneg,
    };
    // Blocks the main thread until the layer stops, and its result becomes the result of the run.
    return libevmulti_init(&cfg);
}

// Fills the table through which start-up reaches this library, so it must be called before any of
// these entries is used.
void install_server_subsystems(DaemonSubsystems *subsystems) {
    subsystems->run = server_run;
    subsystems->request_exit = libevmulti_exit;
    subsystems->release_server_list = release_server_list;
    subsystems->init_logout_reconn = init_logout_reconn;
    subsystems->init_rsrc = init_rsrc;
    subsystems->rsrcs_flush = rsrcs_flush;
}
