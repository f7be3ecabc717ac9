/* The load balancer's decisions as plain functions over one WrrTable: node
 * priorities, the weighted round-robin schedule, the three selections, reply
 * statistics, pinning, flags and node removal. No locks and no clock: the
 * caller holds wrr_lock and passes the time. */
#ifndef AW_NET_WRR_CORE_H
#define AW_NET_WRR_CORE_H

#include "loadbalancer.h"

/* What the decisions read of the configuration. */
struct WrrParams {
    LbInitConfig lb;
    bool lb_enable;
    int32_t workers;
    int32_t client_zone_id;
};

void wrr_table_reset(WrrTable *t, const timespec &now);

bool wrr_node_scheduled(const WrrTable *t, int node);
uint64_t get_server_priority(const WrrTable *t, int node, int cls, const LbInitConfig &cfg);
void gen_server_priority_list(WrrTable *t, int cls, const LbInitConfig &cfg);

LbElem *wrr_select_weighted(WrrTable *t, int worker, int cls);
LbElem *wrr_select_leastload(WrrTable *t, int worker, int cls, int mode, uint32_t mask,
                             int node_type);
LbElem *wrr_select_masked_rr(WrrTable *t, int worker, uint32_t mask, int cls, int node_type);
/* wrr_get_server's dispatch by mode. */
LbElem *wrr_select(WrrTable *t, int worker, int cls, int mode, uint32_t mask);

/* Registers node's worker connection on `worker`; the node becomes present
 * when `workers` connections are in. */
void wrr_add_conn(WrrTable *t, int node, int worker, LbElem *elem, bool same_zone,
                  const WrrParams &p, const timespec &now);
/* Forgets elem; removes its node when present. False when elem is not in the table. */
bool wrr_forget_conn(WrrTable *t, int worker, const LbElem *elem, const WrrParams &p,
                     const timespec &now);
void wrr_remove_node(WrrTable *t, int node, const WrrParams &p, const timespec &now);

void wrr_record_reply(WrrTable *t, int node, uint16_t weights, bool success, bool no_count, int cls,
                      const WrrParams &p, const timespec &now);
void wrr_pin(WrrTable *t, int node, uint64_t value, const WrrParams &p);
void wrr_unpin(WrrTable *t, int node, const WrrParams &p);
void wrr_change_flags(WrrTable *t, int node, uint8_t bits, int zone_id, bool set,
                      const WrrParams &p);
void wrr_best_weighted(const WrrTable *t, int32_t *nodes, int count, uint8_t msg_type);

#endif
