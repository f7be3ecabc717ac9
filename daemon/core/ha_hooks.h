/* What the server connections call of the cluster-wide operations and of the
 * resource tracker, in their current form: until those are built no
 * operation context exists, nothing is tracked per server and no cluster
 * login is stored, so each entry point does the least its callers rely on
 * (documented per function). Any thread. */
#ifndef AW_DAEMON_HA_HOOKS_H
#define AW_DAEMON_HA_HOOKS_H

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "zym2_msg.h"

struct Connection;
struct ServerCtx;

/* The event handed to the cluster-wide operations. */
struct HaEvent {
    DaemonMsgHeader header;
    uint8_t sm_header[CLUSTER_SM_HEADER_SIZE];
    uint8_t *msg; /* may be replaced by a buffer the caller frees */
    uint32_t msg_size;
    Connection *server_conn;
    uint8_t from_reply;
};

enum { HA_MODE_REQUEST = 10, HA_MODE_REPLY = 11 };

/* Current form: no operation context exists. A reply (mode 11) names none
 * that is live: "Context not valid", -1 (the value is never followed). A
 * request is no cluster-wide operation yet: -2. */
int wexa_op_context_sm_handler(DaemonMsgHeader *hdr, HaEvent *event, int mode);

/* Current form: no operation runs, so none waits for this server. */
void cleanup_ha_ops_to_server(ServerCtx *server);

/* Current form: no cluster-login credentials can be stored yet, so nothing
 * is started and servers stay in state 4. */
void login_to_all_servers(void);

/* Current form: no per-key authorization is kept per node. */
void cleanup_server_always_auth_data(uint32_t nodeid);

/* Current form: the cluster logout does not exist yet, so a pending
 * logout stays pending (progress 3) and nothing is sent. */
void logout_from_all_servers(void);

/* Current form: no per-key authorization is held, so there is nothing to
 * clear for an application, a key or a context. */
void cleanup_app_always_auth_data(uint32_t app_index);
void cleanup_always_auth_data_by_key(uint64_t key_handle);
void cleanup_always_auth_data_by_ctx(uint64_t ctx_handle);

/* The logout-reconnect gate; inactive until the cluster logout exists. */
struct LogoutReconnect {
    pthread_mutex_t lock;
    uint8_t active;
    uint8_t scan;
    uint8_t marked;
    uint32_t wait_s;
    uint8_t back;
    uint32_t back_mask;
    struct timespec start;
};
extern LogoutReconnect g_logout_reconn;
void init_logout_reconn(void);

#endif
