// The load balancer's decisions over one WrrTable; see wrr_core.h. The
// caller holds wrr_lock (for writing wherever the table changes).
#include "wrr_core.h"

#include <cstdlib>

#include "log.h"
#include "net_settings.h"

namespace {

// `node` must be 0 to 31: a shift by a negative count or by the full width of the word is
// undefined, hence the range checks at the entry points.
uint32_t bit(int node) {
    return 1u << node;
}
bool valid_node(int node) {
    return node >= 0 && node < WRR_MAX_NODES;
}
bool valid_class(int cls) {
    return cls == LB_CLASS_CRYPTO || cls == LB_CLASS_MGMT;
}
// The cast keeps the index from going negative: worker -1, a thread without a worker number,
// becomes 4294967295 and lands in row 31. Workers whose numbers differ by a multiple of 32 share a
// row.
int row(int worker) {
    return static_cast<int>(static_cast<unsigned>(worker) % WRR_MAX_NODES);
}
const char *class_word(int cls) {
    return cls == LB_CLASS_MGMT ? "Mgmt" : "Crypto";
}
const char *class_word_lower(int cls) {
    return cls == LB_CLASS_MGMT ? "mgmt" : "crypto";
}

// An empty mask means no restriction, not that nobody qualifies.
bool in_mask_or_open(uint32_t mask, int node) {
    return mask == 0 || (mask & bit(node));
}

void put_bit(uint32_t *mask, int node, bool in) {
    *mask = in ? *mask | bit(node) : *mask & ~bit(node);
}

/* An own-zone node's mask bits follow its flags: it is in the present mask
 * while present and not disabled, in the login and Secure Machine masks
 * while it is also so marked. A bit kept for a node that no longer
 * qualifies would exclude every node outside the mask. */
void sync_zone_masks(WrrTable *t, int node) {
    const uint8_t f = t->node[node].flags;
    const bool usable = (f & WRR_PRESENT) && !(f & WRR_DISABLED);
    put_bit(&t->zone_present_mask, node, usable);
    put_bit(&t->zone_login_mask, node, usable && (f & WRR_LOGGED_IN));
    put_bit(&t->zone_sm_mask, node, usable && (f & WRR_SM_READY));
}

// Euclid's method; for 60 and 80 the pair goes (80, 60), (60, 20), (20, 0) and gives 20. A zero on
// either side gives the other number.
int gcd(int a, int b) {
    while (b != 0) {
        int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// A percentage, cut to a whole number: 2 successes and 1 failure give 66. Without any counted
// reply it is 100, which also avoids dividing by zero, so a new node starts with full marks.
uint64_t success_rate(uint64_t s, uint64_t f) {
    if (s == 0 && f == 0) return 100;
    float rate = static_cast<float>(s) / static_cast<float>(s + f) * 100.0f;
    return static_cast<uint64_t>(rate);
}

/* The own-zone rule of Secure Machine selections: when the mask names a
 * node of the client's zone, only such nodes qualify. */
bool sm_zone_allows(const WrrTable *t, int n, uint32_t mask) {
    // With `zone_sm_mask` 0x2 and a mask of 0x6, node 1 qualifies and node 2 does not. With a mask
    // of 0x4, or of 0, no own-zone node is named and the rule lets every node through.
    return t->zone_sm_mask == 0 || (t->zone_sm_mask & bit(n)) || (mask & t->zone_sm_mask) == 0;
}

/* Node-type rule shared by least load and the masked round robin. */
bool node_type_allows(const WrrTable *t, int n, int node_type, bool sm_zone, uint32_t mask) {
    const WrrServerDetails &d = t->node[n];
    switch (node_type) {
        case WRR_NODE_SM_READY:
            return (d.flags & WRR_SM_READY) && (!sm_zone || sm_zone_allows(t, n, mask));
        case WRR_NODE_LOGGED_IN:
            return (d.flags & WRR_LOGGED_IN) && in_mask_or_open(t->zone_login_mask, n);
        case WRR_NODE_ZONE_PRESENT:
            return in_mask_or_open(t->zone_present_mask, n);
        default:
            return false;
    }
}

/* Least-load candidate rule for one node. */
bool leastload_candidate(const WrrTable *t, int n, int mode, uint32_t mask, int node_type) {
    const WrrServerDetails &d = t->node[n];
    bool usable = !(d.flags & WRR_DISABLED) && (d.flags & WRR_PRESENT);
    // Mode 3 applies the caller's mask and the Secure Machine rule itself and does not look at
    // `node_type`.
    if (mode == 3)
        return (mask == 0 || (mask & bit(n))) && usable && (d.flags & WRR_SM_READY) &&
               sm_zone_allows(t, n, mask);
    // The caller's mask has no effect in the other modes: it is read only by the own-zone Secure
    // Machine rule, which the `false` switches off.
    return usable && node_type_allows(t, n, node_type, false, mask);
}

void renormalise(WrrServerDetails &d, int k, const timespec &now) {
    uint64_t &s = d.success_count[k];
    uint64_t &f = d.fail_count[k];
    if (s == 0 && f == 0) {
        d.norm_time[k] = now;  // the window starts at the first counted reply
        return;
    }
    // The counts are left alone until at least 10 whole seconds have passed since the window
    // began.
    if (elapsed_whole_seconds(d.norm_time[k], now) <= 9) return;
    // Shrinks long histories to about ten replies that keep the rate, so that new replies weigh
    // more: 30 successes and 10 failures are 75 percent and become 7 and 2. Counts of 10 or less
    // stay as they are, and only the window restarts.
    if (s > 10 || f > 10) {
        uint64_t rate = success_rate(s, f);
        LOG_DBG("Reseting sucess_count and fail_count to their normalized values");
        LOG_DBG("Current %s operations sucess_count:%lu, fail_count:%lu", class_word_lower(k),
                static_cast<unsigned long>(s), static_cast<unsigned long>(f));
        s = rate / 10;
        f = (100 - rate) / 10;
        LOG_DBG("New %s operations sucess_count:%lu, fail_count:%lu", class_word_lower(k),
                static_cast<unsigned long>(s), static_cast<unsigned long>(f));
    }
    d.norm_time[k] = now;
}

// Leaves the pin fields alone; callers set those themselves. The priority of 80 is a starting
// value that stands until a schedule is generated with the node in it.
void fresh_statistics(WrrServerDetails &d, const timespec &now) {
    for (int c = 0; c < WRR_CLASSES; ++c) {
        d.norm_time[c] = now;
        d.success_count[c] = 0;
        d.fail_count[c] = 0;
        d.idleness[c] = 100;
        d.priority[c] = 80;
    }
}

}  // namespace

void wrr_table_reset(WrrTable *t, const timespec &now) {
    *t = WrrTable{};
    // Selections step forward before they look, so -1 makes the first one start at node 0. In
    // `last_leastload` it matches no node.
    for (int c = 0; c < WRR_CLASSES; ++c) {
        t->wrr_pos[c] = -1;
        t->last_leastload[c] = -1;
        t->rr_pos[c] = -1;
    }
    for (auto &d : t->node) {
        d.override_priority = 1;
        fresh_statistics(d, now);
    }
}

// Membership in the weighted schedule. Once `zone_login_mask` has a bit, logged-in nodes outside
// it drop out of the schedule, so a change to one node's bit can alter the standing of the others.
bool wrr_node_scheduled(const WrrTable *t, int node) {
    const WrrServerDetails &d = t->node[node];
    return (d.flags & WRR_PRESENT) && !(d.flags & WRR_DISABLED) && (d.flags & WRR_LOGGED_IN) &&
           in_mask_or_open(t->zone_login_mask, node);
}

uint64_t get_server_priority(const WrrTable *t, int node, int cls, const LbInitConfig &cfg) {
    const WrrServerDetails &d = t->node[node];
    // A pin affects crypto work only. It is returned as it stands, past the lower limit of 1 that
    // computed priorities have.
    if (cls == LB_CLASS_CRYPTO && d.override_active) return d.override_priority;
    uint64_t rate = success_rate(d.success_count[cls], d.fail_count[cls]);
    // The priority is the weighted mean of success rate and idleness. With weights 1 and 3, a rate
    // of 80 and an idleness of 60 it is (80 + 180) / 4 = 65. A weight of 0 drops its part, and
    // with both at 0 the nodes are equal at 1.
    uint64_t g = static_cast<uint64_t>(cfg.success_rate_weight);
    uint64_t l = static_cast<uint64_t>(cfg.relative_idleness_weight);
    uint64_t idle = d.idleness[cls];
    uint64_t p;
    if (g == 0 && l == 0)
        p = 1;
    else if (g == 0)
        p = idle;
    else if (l == 0)
        p = rate;
    else
        p = (g * rate + l * idle) / (g + l);
    return p == 0 ? 1 : p;
}

// Stores the priority of each scheduled node, then the highest one and their common divisor, which
// is the step by which the weight falls in wrr_select_weighted. Priorities of 80 and 60 give 80
// and 20. The round starts over, so every call disturbs the rotation.
void gen_server_priority_list(WrrTable *t, int cls, const LbInitConfig &cfg) {
    int max_p = 0, gcd_p = 0, seen = 0;
    bool first = true;
    LOG_DBG("Generating new wrr schedule for %d servers, idx:%d", t->present_count, cls);
    for (int n = 0; seen < t->present_count; ++n) {
        // Reached only when `present_count` is higher than the number of nodes flagged present.
        if (n >= WRR_MAX_NODES) {
            LOG_ERR("Failed to get server details.");
            break;
        }
        // `present_count` covers every present node, so those that are not scheduled must be
        // counted too, or the loop would run past the last one.
        if (!(t->node[n].flags & WRR_PRESENT)) continue;
        ++seen;
        if (!wrr_node_scheduled(t, n)) continue;
        int p = static_cast<int>(get_server_priority(t, n, cls, cfg));
        t->node[n].priority[cls] = static_cast<uint8_t>(p);
        LOG_DBG("Server:%d priority:%lu", n, static_cast<unsigned long>(p));
        if (p > max_p) max_p = p;
        gcd_p = first ? p : gcd(gcd_p, p);
        first = false;
    }
    t->max_priority[cls] = max_p;
    t->gcd_priority[cls] = gcd_p;
    t->wrr_pos[cls] = -1;
    t->current_weight[cls] = 0;
}

// Node 0 with priority 80 and node 1 with 40 have the divisor 40. The weight starts at 80, where
// only node 0 passes; at the next wrap it falls to 40 and both pass. The picks are 0, 0, 1 and
// then repeat, two to one as the priorities are. Position and weight live in the table, so all
// workers share one rotation for each class.
LbElem *wrr_select_weighted(WrrTable *t, int worker, int cls) {
    int visits = 0;
    // A present node is met within every 32 steps; the bound only guards a
    // table whose count and flags disagree.
    for (int steps = 0; steps < WRR_MAX_NODES * 256; ++steps) {
        int pos = (t->wrr_pos[cls] + 1) % WRR_MAX_NODES;
        t->wrr_pos[cls] = pos;
        if (pos == 0) {
            // The weight changes only when the walk wraps to node 0. Right after a new schedule it
            // is 0, so this first step takes it below 1 and loads the maximum.
            t->current_weight[cls] -= t->gcd_priority[cls];
            if (t->current_weight[cls] < 1) {
                t->current_weight[cls] = t->max_priority[cls];
                // A maximum of 0 means that the schedule has no node with a priority above 0.
                if (t->current_weight[cls] == 0) {
                    LOG_ERR("###Fatal WRR LB Error###");
                    return nullptr;
                }
            }
        }
        const WrrServerDetails &d = t->node[pos];
        if (!(d.flags & WRR_PRESENT)) continue;
        ++visits;
        LbElem *elem = t->server_list[row(worker)][pos];
        if (wrr_node_scheduled(t, pos) && d.priority[cls] >= t->current_weight[cls] && elem) {
            LOG_DBG("%s operation: selected server:%d of workerid:%d with priority:%u",
                    class_word(cls), pos, worker, d.priority[cls]);
            return elem;
        }
        // One round over the present nodes is enough, since a node with the highest priority
        // passes at any weight. The test for a count of 0 comes first to keep the remainder from
        // dividing by zero.
        if (t->present_count <= 0 || visits % t->present_count == 0) break;
    }
    LOG_ERR("Fatal Error: Unable to get WRR server");
    return nullptr;
}

LbElem *wrr_select_leastload(WrrTable *t, int worker, int cls, int mode, uint32_t mask,
                             int node_type) {
    if (mode != 3 && node_type != WRR_NODE_LOGGED_IN && node_type != WRR_NODE_SM_READY &&
        node_type != WRR_NODE_ZONE_PRESENT)
        LOG_ERR("Invalid wrr node type: %d", node_type);
    // `best` starts below 0 so that a node with an idleness of 0 can still be chosen. `second` is
    // the next node with the same idleness as `first`, and is dropped when a higher value turns
    // up.
    int first = -1, second = -1, best = -1;
    for (int n = 0; n < WRR_MAX_NODES; ++n) {
        if (!leastload_candidate(t, n, mode, mask, node_type)) continue;
        int w = t->node[n].idleness[cls];
        if (w > best) {
            best = w;
            first = n;
            second = -1;
        } else if (w == best && second < 0) {
            second = n;
        }
    }
    if (first < 0) {
        LOG_ERR("Fatal Error: Unable to get WRR server");
        return nullptr;
    }
    // Two equally idle nodes take turns. With nodes 1, 4 and 7 all at 90 the picks are 1, 4, 1, 4;
    // node 7 gets no turn while the tie lasts.
    int node = (first == t->last_leastload[cls] && second >= 0) ? second : first;
    LbElem *elem = t->server_list[row(worker)][node];
    // The choice is remembered only when this worker has an element for the node, so a miss does
    // not use up the node's turn.
    if (elem) {
        t->last_leastload[cls] = node;
        LOG_DBG("%s operation: selected server:%d of workerid:%d with weight:%u", class_word(cls),
                node, worker, t->node[node].idleness[cls]);
    }
    return elem;
}

LbElem *wrr_select_masked_rr(WrrTable *t, int worker, uint32_t mask, int cls, int node_type) {
    if (node_type != WRR_NODE_LOGGED_IN && node_type != WRR_NODE_SM_READY &&
        node_type != WRR_NODE_ZONE_PRESENT)
        LOG_ERR("Invalid wrr node type: %d", node_type);
    int chosen = -1;
    // Only logged-in selection may fall back to nodes outside the mask.
    int passes = node_type == WRR_NODE_LOGGED_IN ? 2 : 1;
    for (int pass = 0; pass < passes && chosen < 0; ++pass) {
        // The second pass lifts the caller's mask, but the node must still be logged in and
        // satisfy the own-zone login mask.
        uint32_t m = pass == 0 ? mask : 0;
        for (int step = 0; step < WRR_MAX_NODES; ++step) {
            // The position moves over skipped nodes too and is shared by all masks of the class.
            // From position 3 with a mask of 0x12, and both nodes eligible, node 4 is picked and
            // then node 1. A pass without a match goes full circle.
            int n = (t->rr_pos[cls] + 1) % WRR_MAX_NODES;
            t->rr_pos[cls] = n;
            const WrrServerDetails &d = t->node[n];
            if (m != 0 && !(m & bit(n))) continue;
            if ((d.flags & WRR_DISABLED) || !(d.flags & WRR_PRESENT)) continue;
            if (node_type_allows(t, n, node_type, true, mask)) {
                chosen = n;
                break;
            }
        }
    }
    if (chosen < 0) return nullptr;
    LbElem *elem = t->server_list[row(worker)][chosen];
    // The position already stands on this node, so the next call goes on to the one after it.
    if (!elem) {
        LOG_ERR("Failed to get RR server");
        return nullptr;
    }
    LOG_DBG("%s operation: selected server:%d of workerid:%d", class_word(cls), chosen, worker);
    return elem;
}

LbElem *wrr_select(WrrTable *t, int worker, int cls, int mode, uint32_t mask) {
    LOG_DBG("Getting WRR server");
    if (!valid_class(cls)) return nullptr;
    if (t->present_count <= 0) {
        LOG_INF("No server available in WRR list");
        return nullptr;
    }
    switch (mode) {
        // Mode 3 alone uses the mask. Mode 2 looks for a logged-in node and mode 4 for one that is
        // merely present; any other mode takes the weighted schedule.
        case 2:
        case 3:
            return wrr_select_leastload(t, worker, cls, mode, mask, WRR_NODE_LOGGED_IN);
        case 4:
            return wrr_select_leastload(t, worker, cls, mode, mask, WRR_NODE_ZONE_PRESENT);
        default:
            return wrr_select_weighted(t, worker, cls);
    }
}

void wrr_add_conn(WrrTable *t, int node, int worker, LbElem *elem, bool same_zone,
                  const WrrParams &p, const timespec &now) {
    if (!valid_node(node)) return;
    LOG_DBG("Adding server for node:%d, worker:%d", node, worker);
    WrrServerDetails &d = t->node[node];
    t->server_list[row(worker)][node] = elem;
    d.conns_added++;
    // The test is for equality, so the node becomes present once: with 4 workers the first three
    // connections only fill their slots and the fourth does the rest. A further connection
    // replaces its slot but does not count the node again.
    if (d.conns_added == p.workers) {
        d.flags = WRR_PRESENT;  // marks made while it was absent are dropped
        t->zone_login_mask &= ~bit(node);
        t->zone_sm_mask &= ~bit(node);
        if (same_zone) {
            d.same_zone = 1;
            t->zone_present_mask |= bit(node);
        }
        // Must go up together with the present flag and before the schedules are generated, which
        // walk the table until they have met this many present nodes.
        t->present_count++;
        for (int c = 0; c < WRR_CLASSES; ++c) {
            d.norm_time[c] = now;
            gen_server_priority_list(t, c, p.lb);
        }
    }
    LOG_INF("Added Node:%d with workerid:%d, conn:%p in WRR list", node, worker,
            elem ? elem->resource : nullptr);
}

bool wrr_forget_conn(WrrTable *t, int worker, const LbElem *elem, const WrrParams &p,
                     const timespec &now) {
    LbElem **r = t->server_list[row(worker)];
    for (int n = 0; n < WRR_MAX_NODES; ++n) {
        if (r[n] != elem) continue;
        // A present node needs a connection on every worker, so losing one takes the whole node
        // out. Its other connections then find no slot here and get false.
        if (t->node[n].flags & WRR_PRESENT) {
            wrr_remove_node(t, n, p, now);
        } else {
            // A node still gathering its connections keeps no pointer to an
            // element that is about to be freed.
            r[n] = nullptr;
            if (t->node[n].conns_added > 0) t->node[n].conns_added--;
        }
        return true;
    }
    return false;
}

void wrr_remove_node(WrrTable *t, int node, const WrrParams &p, const timespec &now) {
    // An absent node is left alone, so a repeated removal cannot lower `present_count` twice.
    if (!valid_node(node) || !(t->node[node].flags & WRR_PRESENT)) return;
    for (auto &r : t->server_list) r[node] = nullptr;
    t->present_count--;
    t->zone_present_mask &= ~bit(node);
    t->zone_login_mask &= ~bit(node);
    t->zone_sm_mask &= ~bit(node);
    WrrServerDetails &d = t->node[node];
    d.flags = 0;
    d.same_zone = 0;
    // The node has to gather all its connections again before it can be present.
    d.conns_added = 0;
    d.override_active = 0;
    d.override_priority = 1;
    fresh_statistics(d, now);
    // Comes last, because the schedules are built from the flags, masks and count changed above.
    for (int c = 0; c < WRR_CLASSES; ++c) gen_server_priority_list(t, c, p.lb);
}

void wrr_record_reply(WrrTable *t, int node, uint16_t weights, bool success, bool no_count, int cls,
                      const WrrParams &p, const timespec &now) {
    if (!valid_node(node)) return;
    WrrServerDetails &d = t->node[node];
    // Each byte holds a marker in its lowest bit and an idleness in the other seven. 0x00A1 sets
    // the management idleness to 80 and leaves the crypto one, whose marker is 0. This happens
    // even for a disabled node or with balancing off.
    if (weights & 0x0001) d.idleness[LB_CLASS_MGMT] = (weights >> 1) & 0x7f;
    if (weights & 0x0100) d.idleness[LB_CLASS_CRYPTO] = (weights >> 9) & 0x7f;
    if (!p.lb_enable || (d.flags & WRR_DISABLED)) return;
    // Old counts are shrunk before this reply is added, so the reply enters the new window at full
    // value.
    for (int k = 0; k < WRR_CLASSES; ++k) renormalise(d, k, now);
    if (!no_count && valid_class(cls)) {
        if (success)
            d.success_count[cls]++;
        else
            d.fail_count[cls]++;
    }
    if (!wrr_node_scheduled(t, node)) return;
    for (int k = 0; k < WRR_CLASSES; ++k) {
        long np = static_cast<long>(get_server_priority(t, node, k, p.lb));
        long old = d.priority[k];
        long diff = labs(np - old);
        // Small shifts are ignored, since a new schedule restarts the rotation. From 80, a fall to
        // 65 changes nothing and a fall to 60 does. At 20 or below, where a few points matter
        // more, a difference of 5 is enough.
        if (diff >= 20 || (old <= 20 && diff > 4)) {
            LOG_DBG("Found resource[node: %d]. Setting %s priority:%lu, old priority:%lu", node,
                    class_word_lower(k), static_cast<unsigned long>(np),
                    static_cast<unsigned long>(old));
            gen_server_priority_list(t, k, p.lb);
        }
    }
}

void wrr_pin(WrrTable *t, int node, uint64_t value, const WrrParams &p) {
    if (!valid_node(node)) return;
    WrrServerDetails &d = t->node[node];
    if (d.flags & WRR_DISABLED) return;
    if (d.override_active && d.override_priority == value) return;
    d.override_active = 1;
    // A pin can lower the priority but not raise it: at 80, a pin of 30 takes effect, while one of
    // 90 holds the node at 80. In that second case the stored priority does not change, so no new
    // schedule is needed.
    if (value < d.priority[LB_CLASS_CRYPTO]) {
        d.override_priority = value;
        if (wrr_node_scheduled(t, node)) gen_server_priority_list(t, LB_CLASS_CRYPTO, p.lb);
    } else {
        d.override_priority = d.priority[LB_CLASS_CRYPTO];  // frozen where it is
    }
}

void wrr_unpin(WrrTable *t, int node, const WrrParams &p) {
    if (!valid_node(node)) return;
    WrrServerDetails &d = t->node[node];
    if (!d.override_active) return;
    d.override_active = 0;
    d.override_priority = 1;
    // Only the crypto schedule is rebuilt, as pins do not enter the management priority.
    if (wrr_node_scheduled(t, node)) gen_server_priority_list(t, LB_CLASS_CRYPTO, p.lb);
}

void wrr_change_flags(WrrTable *t, int node, uint8_t bits, int zone_id, bool set,
                      const WrrParams &p) {
    if (!valid_node(node)) return;
    WrrServerDetails &d = t->node[node];
    if (set)
        d.flags |= bits;
    else
        d.flags &= static_cast<uint8_t>(~bits);
    // The masks must be brought up to date first, because the schedules below read the login mask.
    if (p.lb.prefer_same_zone && zone_id == p.client_zone_id) sync_zone_masks(t, node);
    // A change of WRR_SM_READY alone needs no new schedule, since membership does not depend on
    // it.
    if (bits & (WRR_LOGGED_IN | WRR_DISABLED)) {
        gen_server_priority_list(t, LB_CLASS_CRYPTO, p.lb);
        gen_server_priority_list(t, LB_CLASS_MGMT, p.lb);
    }
}

void wrr_best_weighted(const WrrTable *t, int32_t *nodes, int count, uint8_t msg_type) {
    if (!nodes || count <= 0) return;
    int cls =
        (msg_type == 'V' || msg_type == 'X' || msg_type == 'Y') ? LB_CLASS_MGMT : LB_CLASS_CRYPTO;
    int best_in = -1, best_out = -1, w_in = 0, w_out = 0;
    for (int i = 0; i < count; ++i) {
        int n = nodes[i];
        if (!valid_node(n)) continue;
        const WrrServerDetails &d = t->node[n];
        if ((d.flags & WRR_DISABLED) || !(d.flags & WRR_PRESENT) || !(d.flags & WRR_LOGGED_IN))
            continue;
        int w = d.idleness[cls];
        if (in_mask_or_open(t->zone_login_mask, n)) {
            // Equal values keep the earlier node, and an idleness of 0 never wins because the
            // comparison starts from 0.
            if (w > w_in) {
                best_in = n;
                w_in = w;
            }
        } else if (w > w_out) {
            best_out = n;
            w_out = w;
        }
    }
    // A node inside the login mask beats any outside it, however idle that one is. The winner
    // overwrites the first entry and is not swapped with it: nodes 3, 5, 6 at 40, 70, 70 become 5,
    // 5, 6. Without a winner the array is unchanged.
    int winner = best_in >= 0 ? best_in : best_out;
    if (winner >= 0) nodes[0] = winner;
}
