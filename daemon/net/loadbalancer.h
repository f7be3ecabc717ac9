/* The load balancer: generic pools with a round-robin cursor (the event
 * threads, each event thread's server connections) and, per HSM node 0..31,
 * the state and statistics that choose a server connection for a request on
 * the caller's event thread. Lock order: a pool's mutex, then wrr_lock (a
 * writer-preferring read-write lock that guards the node table). */
#ifndef AW_NET_LOADBALANCER_H
#define AW_NET_LOADBALANCER_H

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "dlist.h"

enum { WRR_MAX_NODES = 32, WRR_CLASSES = 2 };

/* Operation classes: 0 crypto, 1 management; 2 asks a pool for plain round robin. */
enum { LB_CLASS_CRYPTO = 0, LB_CLASS_MGMT = 1, LB_CLASS_POOL_RR = 2 };

/* WrrFlag bits of a node. */
enum : uint8_t { WRR_PRESENT = 1, WRR_LOGGED_IN = 2, WRR_SM_READY = 4, WRR_DISABLED = 8 };

/* Node types of least load and the masked round robin. */
enum { WRR_NODE_LOGGED_IN = 0, WRR_NODE_SM_READY = 1, WRR_NODE_ZONE_PRESENT = 2 };

/* The configuration's "loadbalance" section. */
struct LbInitConfig {
    int16_t success_rate_weight;      /* 0 to 100 */
    int16_t relative_idleness_weight; /* 0 to 100 */
    uint8_t prefer_same_zone;
};

struct LbPool;

struct LbElem {
    DListNode link;
    void *resource; /* an EventThread in threadPool, a Connection elsewhere */
    LbPool *pool;
};

struct LbPool {
    DListNode *head_a; /* list A */
    DListNode *head_b; /* list B: elements added as same zone */
    LbElem *cursor;    /* next element to hand out */
    uint8_t in_b;      /* the cursor walks list B */
    int32_t count_a;
    int32_t count_b;
    pthread_mutex_t mutex;
};

struct WrrServerDetails {
    uint8_t flags;
    uint8_t same_zone;
    uint8_t idleness[WRR_CLASSES]; /* 7-bit weight reported by the HSM; 100 at start */
    uint8_t priority[WRR_CLASSES]; /* scheduled priority; 80 at start */
    uint64_t success_count[WRR_CLASSES];
    uint64_t fail_count[WRR_CLASSES];
    timespec norm_time[WRR_CLASSES]; /* monotonic start of the counting window */
    uint8_t override_active;
    uint64_t override_priority;
    uint8_t conns_added;
};

/* wrr_details with its selection state, and wrr_server_list. */
struct WrrTable {
    WrrServerDetails node[WRR_MAX_NODES];
    int32_t present_count;
    int32_t wrr_pos[WRR_CLASSES];
    int32_t last_leastload[WRR_CLASSES];
    int32_t rr_pos[WRR_CLASSES];
    int32_t current_weight[WRR_CLASSES];
    int32_t max_priority[WRR_CLASSES];
    int32_t gcd_priority[WRR_CLASSES];
    uint32_t zone_present_mask;
    uint32_t zone_login_mask;
    uint32_t zone_sm_mask;
    /* [event thread mod 32][node]: the node's worker connection on that thread */
    LbElem *server_list[WRR_MAX_NODES][WRR_MAX_NODES];
};

/* Set-up. */
void loadbalance_init(LbInitConfig config);
const LbInitConfig &lb_config();
void init_wrr(); /* every node absent with fresh statistics */
void initlb(LbPool *pool);

/* Pools. */
LbElem *lb_addResource(int node, int worker, LbPool *pool, void *resource, bool same_zone,
                       bool reg);
/* As lb_addResource, only while admit(resource, pool) holds, asked under the
 * pool's mutex (so a removal that follows the condition's change is ordered
 * after the add); NULL when refused. */
LbElem *lb_addResource_if(int node, int worker, LbPool *pool, void *resource, bool same_zone,
                          bool reg, bool (*admit)(void *resource, LbPool *pool));
void lb_remResource(int worker, LbPool *pool, void *resource, bool prefer_same_zone, bool reg);
LbElem *get_resource_from_index(LbPool *pool, int index);
LbElem *rr_loadbalance(LbPool *pool); /* caller holds the pool's mutex */
LbElem *lb_getResource(LbPool *pool, int worker, int cls);
LbElem *lb_wrr_get_leastload_server(LbPool *pool, int worker, int cls, int mode,
                                    uint32_t node_mask);

/* Selection (write lock). Mode 1 weighted round robin; 2 and 3 least load
 * (node type 0; 3 with the Secure Machine rule); 4 least load with node type 2. */
LbElem *wrr_get_server(int worker, int cls, int mode, uint32_t node_mask);
LbElem *rr_get_server(LbPool *pool, int worker, uint32_t node_mask, int cls, int node_type);

/* Node state and statistics. Node ids of 32 and above are ignored. */
uint8_t wrr_get_weight(int node, int cls);
void update_mxn_server_by_weight(int32_t *nodes, int count, uint8_t msg_type);
void wrr_update_server_stats(int node, uint16_t weights, bool success, bool no_count, int cls);
void wrr_overwrite_priority(int node, uint64_t value);
void wrr_reset_actual_priority(int node);
void set_wrr_flags(int node, uint8_t bits, int zone_id);
void clear_wrr_flags(int node, uint8_t bits, int zone_id);
void remove_server_conns_from_lb(int node);

/* A copy of the node table under the read lock (statistics, tests). */
WrrTable wrr_snapshot();

#endif
