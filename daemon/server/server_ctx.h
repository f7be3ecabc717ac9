/* The daemon's record of one HSM server (ServerCtx), its states, the server
 * list and the preferred server. Lock order: clust_conf_lock, clust_srv_lock,
 * preferred_srv_lock, then a server's `mutex`; ontimeout_pending_lock before
 * clust_srv_lock; a server's stats_mutex before server_state_thread_check_lock.
 * No server mutex is held while clust_srv_lock is taken. A server's mutex
 * guards its state, connections, worker list, counts, pending tree, receive
 * time and flags, and the node and zone ids, FIPS state and awpay mode the
 * handshake writes (each worker's answer on its own event thread). */
#ifndef AW_SERVER_CTX_H
#define AW_SERVER_CTX_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "avl_tree.h"
#include "daemon_conf.h"
#include "dlist.h"
#include "libevmulti.h"

struct bufferevent;
struct Connection;

enum ServerState : uint32_t {
    SRV_MGMT_UP = 1,         /* management connection up, handshake running */
    SRV_APP_INIT_SENT = 2,   /* application init sent */
    SRV_MASTER_DONE = 3,     /* master e2e session done, workers connecting */
    SRV_READY = 4,           /* handshake complete, not logged in */
    SRV_LOGIN_FAILED = 5,    /* cluster login failed on this server */
    SRV_LOGIN_RUNNING = 6,   /* cluster login running on this server */
    SRV_LOGOUT_RUNNING = 7,  /* cluster logout running on this server */
    SRV_LOGGED_IN = 8,       /* logged in and usable for requests */
    SRV_DOWN = 9,            /* disconnected */
    SRV_IDLE_READY = 11,     /* idle, was 4 */
    SRV_RECONNECT_NOW = 12,  /* reconnect now */
    SRV_IDLE_LOGGED_IN = 13, /* idle, was 8 (disabled in the load balancer) */
    SRV_RECONNECT_PENDING = 14,
    SRV_HANG = 15, /* the server reported a hang */
};

/* One worker connection of a server; freed when its connection closes. */
struct WorkerConnNode {
    DListNode link; /* in ServerCtx::workers, owner = this node */
    Connection *conn;
};

struct ServerCtx {
    DListNode clust_link;   /* in clust_list; owner = this record */
    DListNode retired_link; /* in retired_list once unlinked, until freed */
    uint32_t app_id;        /* as received, big-endian bytes */
    uint16_t nonce_len;
    uint8_t nonce[128];
    Connection *mgmt_conn;
    struct bufferevent *mgmt_bev;
    uint8_t n_conn;
    uint8_t n_conn_down;
    uint8_t workers_done;
    uint32_t state; /* ServerState */
    ServerConnConfig conn_config;
    char hostname[128];
    pthread_mutex_t mutex;
    uint32_t e2e_sess_handle;
    uint32_t nodeid; /* 0..31; 0xFFFFFFFF while unknown */
    uint32_t zoneid;
    uint8_t enabled;
    DListNode *workers;
    AvlNode *pending_root;
    int32_t pending_count;
    uint64_t daemon_token;
    uint8_t pek[32];
    char partition_name[16];
    struct timespec last_rx_time;
    uint8_t idle_ping_sent;
    struct timespec crypto_mark_time;
    int32_t pending_crypto;
    pthread_mutex_t stats_mutex;
    uint8_t fips_state;
    struct timespec hs_start_time;
    int32_t pending_sess_keygen;
    uint8_t removed;
    uint8_t loss_handled;
    uint8_t mgmt_stage;
    uint8_t worker_stage[32];
    struct timespec login_try_time; /* start of the 300 s wait after a 164; zero = none */
    uint16_t login_nonce_len;
    uint8_t login_nonce[128]; /* from the last login answer; sent with the next login */
    int32_t sm_hs_state;
    uint8_t sm_cookie[32];
    uint64_t connected_ms;
    uint8_t awpay_mode;
};

/* The server list, newest record first; walks hold clust_srv_lock. */
extern DListNode *clust_list;
extern ServerCtx *preferred_srv; /* under preferred_srv_lock */

/* Reconnect and handshake flags of the periodic duties. */
extern pthread_mutex_t ontimeout_pending_lock;
/* Atomic: a send that fails during a walk of the server list raises it with
 * clust_srv_lock held, where ontimeout_pending_lock may not be taken. */
extern std::atomic<uint8_t> pending_servers_to_reconnect;
extern uint8_t handshakes_pending;

/* Crypto commands outstanding per node, and whether the server-state thread runs. */
extern uint32_t srv_pending_crypto_bitfield;
extern uint8_t server_state_thread_active;

extern std::atomic<uint64_t> sm_cluster_version;

/* Cluster membership (under clust_conf_lock). */
extern pthread_mutex_t clust_conf_lock;
extern uint8_t cluster_timer_flag;
extern uint32_t disabled_node_id_mask;
extern uint32_t enabled_node_id_mask;

/* FIPS state and awpay mode every server must agree on; -1 until the first. */
extern pthread_mutex_t g_fips_state_lock;
extern int32_t g_fips_state;
extern pthread_mutex_t g_awpay_state_lock;
extern int32_t g_awpay_state;

constexpr int MAX_CLUSTER_SERVERS = 32;
constexpr uint32_t NODE_ID_UNKNOWN = 0xFFFFFFFFu;

inline ServerCtx *server_of(DListNode *n) {
    return static_cast<ServerCtx *>(n->owner);
}

/* Record and list (server_list.cpp). */
int add_new_server(ServerCtx **out, const ServerEntry *entry, const char *conn_type, int take_lock);
ServerCtx *get_server_by_nodeid(uint32_t nodeid);
uint32_t get_server_nodeid(const ServerCtx *server);
Connection *get_worker_connid_for_server(ServerCtx *server, int worker);
Connection *get_worker_connid_from_nodeid(uint32_t nodeid, int worker);
int is_valid_connected_conn(ServerCtx *server);
uint16_t get_port_number(const ServerCtx *server);
void get_server_fips_state(uint8_t *state);
void close_conn_with_server(ServerCtx *server, uint32_t new_state);
void set_server_reconnect(ServerCtx *server);
/* Opens the record's connections now, or puts them on the reconnect list
 * (`later`), from a copy of its connection settings taken under its mutex:
 * once a management connection is up, its handshake raises the record's
 * connection count on its event thread. 0 when that failed. */
int connect_server_record(ServerCtx *server, bool management, bool later);
/* Unlinks the record from clust_list into the retired list, where it
 * waits for its connections' release (caller holds clust_srv_lock); false
 * when it was not in clust_list. */
bool unlink_server_nolock(ServerCtx *server);
/* True when the record has left clust_list and a listed record with its
 * node id has completed its handshake and is not being dropped: what is
 * kept per node (load balancer, resources) belongs to that record now.
 * Takes clust_srv_lock; the caller holds no server mutex. */
bool node_taken_over(ServerCtx *server);
/* Takes a record out of the retired list (caller holds clust_srv_lock). */
void forget_retired_nolock(ServerCtx *server);
/* Frees a record that is in no list. */
void free_server(ServerCtx *server);
/* At exit, after the connection layer ended: frees every record, listed
 * or retired. */
void release_server_list(void);

/* Preferred server (preferred_server.cpp). Type 1: candidate became ready or
 * usable; type 2: re-choose after a server went down (candidate unused). */
enum { PREFER_OFFER = 1, PREFER_RECHOOSE = 2 };
void check_preferred_srv_status_noclock(ServerCtx *candidate, int type);
void check_preferred_srv_status_clock(ServerCtx *candidate, int type);

/* Load-balancer marks. */
void add_server_conns_to_lb(ServerCtx *server);
void set_server_wrr_login_status(ServerCtx *server);
void unset_server_wrr_login_status(ServerCtx *server);
void handle_server_result(ServerCtx *server, uint16_t idleness, uint8_t success, uint8_t no_count,
                          int cls);

/* The bare keep-alive header (msg_type 3) on a connection; false when not
 * queued (allocation failures logged under `fn`). */
bool send_keepalive(Connection *conn, const char *fn);

/* Server-state thread bookkeeping and the handshake time limit (server_state_job.cpp). */
void check_and_suspend_server_state_thread(uint32_t nodeid);
void daemon_check_srv_status(void);
/* Load-balancer priority for crypto progress `delay_ns` old: 0 (none) up
 * to 10 ms, 5 below 20 ms, 2 below 30 ms, 1 from 30 ms. */
uint64_t slow_crypto_priority(int64_t delay_ns);

/* Milliseconds of a monotonic time. */
inline uint64_t timespec_ms(const struct timespec &t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

inline bool timespec_is_zero(const struct timespec &t) {
    return t.tv_sec == 0 && t.tv_nsec == 0;
}

#endif
