/* start_daemon: signals, TLS contexts, listener descriptions and the hand-over
 * to the connection layer; and the seam through which start-up and shut-down
 * reach subsystems that live outside this library. Everything here runs on
 * the main thread, except sighandler (any thread, async-signal-safe). */
#ifndef AW_DAEMON_START_H
#define AW_DAEMON_START_H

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

/* The program's subsystems; the program fills run and request_exit (the
 * server library's install_server_subsystems). */
extern DaemonSubsystems daemon_subsystems;

/* Sets bit 1 << sig in gSignal; every signal but SIGUSR1 also asks the
 * connection layer to stop. */
void sighandler(int sig);

/* Fills the listener block and the rest of the plan from `conf`; 0, or -1
 * after "Unsupported Listen socket type". */
int init_daemon(DaemonRunPlan *plan);

/* Runs the daemon until it stops: 0 after an orderly stop, -1 when start-up
 * failed (signals, TLS contexts, listeners, connection layer). */
int start_daemon(void);

#endif
