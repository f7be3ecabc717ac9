/* What start-up hands to the layers that run the daemon: the listeners and
 * run rules of the connection layer, and the table of subsystems start-up
 * and shut-down call, which the program fills before it starts (the layers
 * above register their entries here, so start-up includes none of them). */
#ifndef AW_DAEMON_RUN_PLAN_H
#define AW_DAEMON_RUN_PLAN_H

#include <cstdint>

#include "daemon_conf.h"

enum { CONN_TYPE_APP_LISTENER = 1, CONN_TYPE_DF_LISTENER = 3 };

/* One listener as the connection layer takes it. */
struct DaemonListener {
    char name[20];           /* "listenmain", "listendf" */
    uint16_t family;         /* 1 AF_UNIX, 2 AF_INET, 10 AF_INET6 */
    int32_t conn_type;       /* CONN_TYPE_* */
    unsigned char addr[112]; /* sockaddr_un, sockaddr_in or sockaddr_in6 */
    SSL_CTX *ssl_ctx;        /* server context for accepted connections, or NULL */
};

/* What start_daemon hands to the connection layer: run rules, the listeners,
 * the primary server and the load-balancer weights. */
struct DaemonRunPlan {
    int32_t workers;
    int32_t reconnect_attempts;
    int32_t reconnect_interval;
    uint8_t prefer_same_zone;
    uint16_t success_rate_weight;
    uint16_t relative_idleness_weight;
    const ServerEntry *primary; /* first entry of conf's zone table */
    int32_t nlisteners;         /* 1 or 2 */
    DaemonListener listeners[3];
};

/* What start-up and shut-down need of subsystems built in other libraries,
 * filled in one place by the program. A null entry is a subsystem this
 * program does not link. */
struct DaemonSubsystems {
    int (*init_rsrc)(void); /* resource tracker; non-zero = failure */
    void (*rsrcs_flush)(void);
    void (*init_always_auth)(void);    /* after write_prefer_attr exists */
    void (*init_logout_reconn)(void);  /* mutex of the logout-reconnect record */
    void (*cleanup_ha_ops_list)(void); /* after the connection layer ended */
    void (*release_server_list)(void); /* unlinks and frees every server record */
    /* Adds the primary server ("Failed to allocate memory for server array",
     * "Failed to add Primary server" under "init_daemon"), sets the load
     * balancer up and runs the connection layer until it stops. 0 after an
     * orderly stop, non-zero when it could not start. */
    int (*run)(const DaemonRunPlan *plan);
    /* Asks the running layer to stop; called from the signal handler. */
    void (*request_exit)(void);
};

#endif
