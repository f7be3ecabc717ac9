// The load balancer's node table behind wrr_lock, and its public calls; the
// decisions themselves are in wrr_core.cpp. Lock order: a pool's mutex, then
// wrr_lock.
#include <pthread.h>

#include "net_internal.h"
#include "log.h"
#include "net_settings.h"
#include "wrr_core.h"

namespace {

LbInitConfig lbIniCfg{};
WrrTable wrr_details;
// Writer-preferring, so the frequent selections (which write) cannot starve updates.
pthread_rwlock_t wrr_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

// Gathers the settings afresh at each use, so a table operation works with the values in force
// when it is called, not with those of start-up.
WrrParams params() {
    const NetSettings &s = net_settings();
    return WrrParams{lbIniCfg, s.lb_enable != 0, s.workers, s.client_zone_id};
}

// A node number indexes `node` and becomes a shift count in the core, so the calls below turn a
// bad one away before they touch the lock or the table.
bool node_in_range(int node) {
    return node >= 0 && node < WRR_MAX_NODES;
}

// Holds wrr_lock until the end of the scope, after a return value has been built. The lock is not
// recursive: a thread that holds it must not enter another of these calls, not even a reading one.
struct WriteLock {
    WriteLock() { pthread_rwlock_wrlock(&wrr_lock); }
    ~WriteLock() { pthread_rwlock_unlock(&wrr_lock); }
};

struct ReadLock {
    ReadLock() { pthread_rwlock_rdlock(&wrr_lock); }
    ~ReadLock() { pthread_rwlock_unlock(&wrr_lock); }
};

}  // namespace

void loadbalance_init(LbInitConfig config) {
    lbIniCfg = config;
}

const LbInitConfig &lb_config() {
    return lbIniCfg;
}

void init_wrr() {
    WriteLock lock;
    wrr_table_reset(&wrr_details, monotonic_now());
}

/* Pools call these with their own mutex held. */
void wrr_register_conn(int node, int worker, LbElem *elem, bool same_zone) {
    WriteLock lock;
    wrr_add_conn(&wrr_details, node, worker, elem, same_zone, params(), monotonic_now());
}

void wrr_reloadbalance_rem(int worker, const LbElem *elem) {
    WriteLock lock;
    wrr_forget_conn(&wrr_details, worker, elem, params(), monotonic_now());
}

// Takes the write lock although it looks like a query: a selection moves the round-robin position
// or the last least-load choice kept in the table.
LbElem *wrr_get_server(int worker, int cls, int mode, uint32_t node_mask) {
    WriteLock lock;
    return wrr_select(&wrr_details, worker, cls, mode, node_mask);
}

LbElem *wrr_masked_rr_locked(int worker, uint32_t node_mask, int cls, int node_type) {
    WriteLock lock;
    return wrr_select_masked_rr(&wrr_details, worker, node_mask, cls, node_type);
}

// Gives 0 for a node or class out of range, which a caller cannot tell from a node that reported
// an idleness of 0.
uint8_t wrr_get_weight(int node, int cls) {
    if (!node_in_range(node) || cls < 0 || cls >= WRR_CLASSES) return 0;
    ReadLock lock;
    return wrr_details.node[node].idleness[cls];
}

// Reading is enough here: the table stays as it is, and the result goes into the caller's own
// `nodes` array.
void update_mxn_server_by_weight(int32_t *nodes, int count, uint8_t msg_type) {
    ReadLock lock;
    wrr_best_weighted(&wrr_details, nodes, count, msg_type);
}

void wrr_update_server_stats(int node, uint16_t weights, bool success, bool no_count, int cls) {
    if (!node_in_range(node)) return;
    WriteLock lock;
    wrr_record_reply(&wrr_details, node, weights, success, no_count, cls, params(),
                     monotonic_now());
}

void wrr_overwrite_priority(int node, uint64_t value) {
    if (!node_in_range(node)) return;
    WriteLock lock;
    wrr_pin(&wrr_details, node, value, params());
}

void wrr_reset_actual_priority(int node) {
    if (!node_in_range(node)) return;
    WriteLock lock;
    wrr_unpin(&wrr_details, node, params());
}

void set_wrr_flags(int node, uint8_t bits, int zone_id) {
    if (!node_in_range(node)) return;
    WriteLock lock;
    wrr_change_flags(&wrr_details, node, bits, zone_id, true, params());
}

void clear_wrr_flags(int node, uint8_t bits, int zone_id) {
    if (!node_in_range(node)) return;
    WriteLock lock;
    wrr_change_flags(&wrr_details, node, bits, zone_id, false, params());
}

void remove_server_conns_from_lb(int node) {
    if (!node_in_range(node)) return;
    WriteLock lock;
    wrr_remove_node(&wrr_details, node, params(), monotonic_now());
}

// The copy is complete before the lock is released, but its `server_list` still points to the live
// elements.
WrrTable wrr_snapshot() {
    ReadLock lock;
    return wrr_details;
}
