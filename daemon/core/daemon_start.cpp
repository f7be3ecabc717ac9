// start_daemon and its steps: signal actions, TLS contexts, the listener
// descriptions and the hand-over to the connection layer; the stop path
// frees what was built here. Main thread only; sighandler only sets flags.
#include "daemon_start.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <openssl/conf.h>
#include <signal.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>

#include "daemon_globals.h"
#include "log.h"
#include "tls_ctx.h"

namespace {

// Prepares the process for the connection layer, runs it and cleans up after it. start_daemon
// installs the signal actions, builds the TLS contexts into conf, lets init_daemon describe the
// listeners from conf, and passes that plan to the run hook, which returns when the daemon stops.
// The order matters because the plan borrows the contexts and the primary server from conf.
// Signals are recorded in gSignal as one bit each, so SIGINT (2) sets 0x4, and signal numbers must
// stay below 32.
constexpr uint32_t bit(int sig) {
    return 1u << sig;
}

void describe_app_listener_tcp(DaemonListener &l) {
    l.family = AF_INET;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // applications on this host only
    // Configured ports are in host order and the address needs network order; the same holds for
    // the other listener.
    in.sin_port = htons(conf.tcp_port);
    std::memcpy(l.addr, &in, sizeof in);
}

// Abstract socket: a NUL byte, then "/etc/kestrix/daemon_socket<id>", the
// whole zero-padded sun_path belonging to the name.
void describe_app_listener_unix(DaemonListener &l) {
    l.family = AF_UNIX;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The '#' holds the first byte while the string is built and logged, as a leading NUL would
    // end the text at once. It becomes NUL below, which makes the name abstract.
    std::snprintf(un.sun_path, sizeof un.sun_path, "#/etc/kestrix/daemon_socket%d", conf.daemon_id);
    LOG_DBG_AS("init_daemon", "listen socket path = %s", un.sun_path + 1);
    un.sun_path[0] = '\0';
    std::memcpy(l.addr, &un, sizeof un);
}

void describe_df_listener(DaemonListener &l) {
    std::strcpy(l.name, "listendf");
    l.conn_type = CONN_TYPE_DF_LISTENER;
    l.family = conf.dualfactor_address_family;
    // Borrowed from conf, so build_tls_contexts must have run. It is NULL when TLS is off for this
    // listener.
    l.ssl_ctx = conf.dualfactor_ssl_ctx;
    if (l.family == AF_INET6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        // Accepts connections on every interface, unlike the loopback-bound application listener.
        in6.sin6_addr = in6addr_any;
        in6.sin6_port = htons(conf.dualfactor_port);
        std::memcpy(l.addr, &in6, sizeof in6);
    } else {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_ANY);
        in.sin_port = htons(conf.dualfactor_port);
        std::memcpy(l.addr, &in, sizeof in);
    }
}

int install_signal_actions() {
    struct sigaction stop_action {};
    stop_action.sa_handler = sighandler;
    sigemptyset(&stop_action.sa_mask);
    // A second SIGINT/SIGTERM meets the default action and ends the process.
    stop_action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_RESTART;
    struct sigaction usr_action = stop_action;
    // Without SA_RESETHAND the handler stays installed, so SIGUSR1 can arrive any number of times.
    usr_action.sa_flags = SA_NODEFER | SA_RESTART;
    // With SIGPIPE ignored, writing to a closed peer returns an error and does not end the
    // process.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || sigaction(SIGINT, &stop_action, nullptr) != 0 ||
        sigaction(SIGTERM, &stop_action, nullptr) != 0) {
        LOG_ERR_AS("start_daemon", "Couldn't set SIGPIPE handling: Exiting");
        return -1;
    }
    if (sigaction(SIGUSR1, &usr_action, nullptr) != 0) {
        LOG_ERR_AS("start_daemon", "Couldn't set SIGUSR1 handling: Exiting");
        return -1;
    }
    return 0;
}

// A failure at the second context leaves the first in conf; start_daemon frees both on every path.
int build_tls_contexts() {
    if (conf.server_ssl == 1) {
        conf.server_ssl_ctx =
            create_ssl_ctx(conf.certificate, conf.pkey, conf.CApath, conf.server_ch_ssl_ciphers, 0);
        if (!conf.server_ssl_ctx) return -1;
    }
    if (conf.dualfactor_enable == 1 && conf.dualfactor_ssl == 1) {
        conf.dualfactor_ssl_ctx = create_ssl_ctx(conf.dualfactor_certificate, conf.dualfactor_pkey,
                                                 nullptr, conf.dualfactor_ch_ssl_ciphers, 1);
        if (!conf.dualfactor_ssl_ctx) return -1;
    }
    return 0;
}

void free_tls_contexts() {
    // SSL_CTX_free accepts NULL, so contexts never built need no check. Clearing the pointers
    // keeps del_daemon_conf from meeting freed ones.
    SSL_CTX_free(conf.server_ssl_ctx);
    conf.server_ssl_ctx = nullptr;
    SSL_CTX_free(conf.dualfactor_ssl_ctx);
    conf.dualfactor_ssl_ctx = nullptr;
}

}  // namespace

// Everything starts out null and each caller tests its entry first. A missing hook is skipped,
// except run, without which start_daemon fails.
DaemonSubsystems daemon_subsystems = {
    .init_rsrc = nullptr,
    .rsrcs_flush = nullptr,
    .init_always_auth = nullptr,
    .init_logout_reconn = nullptr,
    .cleanup_ha_ops_list = nullptr,
    .release_server_list = nullptr,
    .run = nullptr,
    .request_exit = nullptr,
};

void sighandler(int sig) {
    // The bit is set before the stop is requested, so the running layer can already see which
    // signal came. request_exit runs in signal context and may use only async-signal-safe calls.
    gSignal.fetch_or(bit(sig));
    if (sig != SIGUSR1 && daemon_subsystems.request_exit) daemon_subsystems.request_exit();
}

int init_daemon(DaemonRunPlan *plan) {
    // Also clears the unused tail of each addr and leaves ssl_ctx NULL for the application
    // listener.
    std::memset(plan, 0, sizeof *plan);
    DaemonListener &app = plan->listeners[0];
    std::strcpy(app.name, "listenmain");
    app.conn_type = CONN_TYPE_APP_LISTENER;
    if (std::strcmp(conf.socket_type, "TCPSOCKET") == 0) {
        describe_app_listener_tcp(app);
    } else if (std::strcmp(conf.socket_type, "UNIXSOCKET") == 0) {
        describe_app_listener_unix(app);
    } else {
        LOG_ERR("Unsupported Listen socket type");
        return -1;
    }
    plan->nlisteners = 1;
    // The post-increment fills slot 1 and raises the count to 2.
    if (conf.dualfactor_enable == 1) describe_df_listener(plan->listeners[plan->nlisteners++]);
    plan->workers = static_cast<int32_t>(conf.workers);
    plan->reconnect_attempts = conf.reconnect_attempts;
    plan->reconnect_interval = conf.reconnect_interval;
    plan->prefer_same_zone = conf.prefer_same_zone;
    plan->success_rate_weight = conf.success_rate_weight;
    plan->relative_idleness_weight = conf.relative_idleness_weight;
    // Looks at the first zone alone: if it has no servers, primary is NULL even when later zones
    // have some.
    plan->primary = conf.nzones && conf.zones[0].nservers ? &conf.zones[0].servers[0] : nullptr;
    return 0;
}

int start_daemon(void) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Stays -1 unless the run hook reports an orderly stop, so failed signal or TLS setup needs no
    // branch of its own.
    int rc = -1;
    DaemonRunPlan plan;
    if (install_signal_actions() == 0 && build_tls_contexts() == 0) {
        if (daemon_subsystems.init_logout_reconn) daemon_subsystems.init_logout_reconn();
        if (!daemon_subsystems.run)
            LOG_ERR("No connection layer to run");
        else if (init_daemon(&plan) == 0)
            rc = daemon_subsystems.run(&plan) == 0 ? 0 : -1;
    }
    // Reached on success and failure alike, and only after run has returned, because the listeners
    // use these contexts until then.
    free_tls_contexts();
    CONF_modules_unload(1);
    // Frees libevent's global state, so no event base may still be in use.
    libevent_global_shutdown();
    if (daemon_subsystems.rsrcs_flush) daemon_subsystems.rsrcs_flush();
    LOG_DBG("Daemon Exited");
    return rc;
}
