// The load balancer's decisions as tables over one node table: priorities,
// weighted round-robin sequences and proportions, schedule regeneration,
// renormalisation, pinning, least load, masked round robin, zones and their
// masks, removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "wrr_core.h"

namespace {

// Each test builds a Table, brings nodes into the state it needs through wrr_add_conn and
// wrr_change_flags or by writing node fields directly, then checks which node a selector returns
// or what the table holds. The table under test works on pointers, so results are turned back into
// node numbers by address. Time is passed in as a value counted from kT0, which lets the window
// tests cover many seconds without waiting. Order matters when fields are written directly: a new
// idleness reaches the weighted schedule only once gen_server_priority_list or another call that
// regenerates it has run.
const timespec kT0 = {1000, 0};

timespec at(long sec, long nsec = 0) {
    return timespec{kT0.tv_sec + sec, nsec};
}

/* A table whose nodes get their worker connections (one worker) and logins. */
class Table {
  public:
    // The defaults give success rate and idleness equal weight, with one worker and zone 0. The
    // body runs after all members are initialised, so the reset also works on a table that has
    // already been zeroed.
    explicit Table(LbInitConfig lb = {50, 50, 0}, int workers = 1, int zone = 0)
        : p{lb, true, workers, zone} {
        wrr_table_reset(&t, kT0);
    }
    /* Adds node n's connection on each worker, logged in unless told not to. */
    void add(int n, bool logged_in = true, bool same_zone = false) {
        for (int w = 0; w < p.workers; ++w) wrr_add_conn(&t, n, w, &elems[w][n], same_zone, p, kT0);
        // The login comes after the loop because a node counts as present only once every worker
        // has its connection. It carries zone 99, which no test uses as the client's own, so tests
        // that need an own-zone login add the node logged out and call wrr_change_flags
        // themselves.
        if (logged_in) wrr_change_flags(&t, n, WRR_LOGGED_IN, 99, true, p);
    }
    // Stores the idleness and rebuilds the class's schedule at once. Tests that want to set
    // several nodes first, or to check a reader of raw idleness, write the field directly instead.
    void set_idle(int n, int cls, uint8_t idle) {
        t.node[n].idleness[cls] = idle;
        gen_server_priority_list(&t, cls, p.lb);
    }
    // Finds the element by address alone, so its contents never matter. A null selection gives -1,
    // and a pointer from outside this table gives -2, so neither can be mistaken for a node
    // number.
    int node_of(LbElem *e) const {
        if (!e) return -1;
        for (int w = 0; w < WRR_MAX_NODES; ++w)
            for (int n = 0; n < WRR_MAX_NODES; ++n)
                if (e == &elems[w][n]) return n;
        return -2;
    }
    // Makes consecutive selections, each of which moves the ring on. A second call therefore
    // continues where the first stopped unless the schedule was regenerated in between.
    std::vector<int> weighted(int count, int cls = 0, int worker = 0) {
        std::vector<int> out;
        for (int i = 0; i < count; ++i)
            out.push_back(node_of(wrr_select_weighted(&t, worker, cls)));
        return out;
    }

    WrrTable t{};
    WrrParams p;
    // Indexed by worker, then node, so that every connection has its own address for node_of to
    // recognise. The worker count of a test must not exceed WRR_MAX_NODES.
    LbElem elems[WRR_MAX_NODES][WRR_MAX_NODES]{};
};

TEST(WrrPriority, FormulaRows) {
    struct Row {
        int16_t g, l;
        uint64_t s, f;
        uint8_t idle;
        int cls;
        bool pinned;
        uint64_t expect;
    };
    // The weighted sum is divided by g + l, not by a fixed 100: the third row is 50 * 37 / 50 =
    // 37. Division truncates, as in the class 1 row, where one success in four is a rate of 25 and
    // 1250 / 100 gives 12.
    const Row rows[] = {
        {0, 0, 30, 10, 60, 0, false, 1},    // both weights 0: plain round robin
        {50, 50, 0, 0, 60, 0, false, 80},   // no statistics: rate 100
        {0, 50, 30, 10, 37, 0, false, 37},  // idleness only
        {50, 0, 30, 10, 37, 0, false, 75},  // success rate only
        {30, 70, 2, 1, 90, 0, false, 82},   // rate 66 (truncated), (1980 + 6300) / 100
        {50, 50, 0, 5, 0, 0, false, 1},     // 0 becomes 1
        {50, 50, 1, 3, 0, 1, false, 12},    // class 1
        {50, 50, 0, 0, 60, 0, true, 7},     // pinned crypto priority
        {50, 50, 0, 0, 60, 1, true, 80},    // management class ignores the pin
    };
    for (const Row &r : rows) {
        Table tb({r.g, r.l, 0});
        tb.add(3);
        WrrServerDetails &d = tb.t.node[3];
        d.success_count[r.cls] = r.s;
        d.fail_count[r.cls] = r.f;
        d.idleness[r.cls] = r.idle;
        // The pin is written straight into the node because wrr_pin would limit it to the current
        // priority. With the same inputs, class 0 then yields 7 while class 1 still yields the
        // computed 80.
        if (r.pinned) {
            d.override_active = 1;
            d.override_priority = 7;
        }
        EXPECT_EQ(get_server_priority(&tb.t, 3, r.cls, tb.p.lb), r.expect)
            << "g=" << r.g << " l=" << r.l << " s=" << r.s << " f=" << r.f << " idle=" << +r.idle;
    }
}

TEST(WrrSchedule, InterleavedSequences) {
    struct Row {
        std::vector<int> nodes;
        std::vector<uint8_t> idle;
        std::vector<int> expect;
    };
    // The sequences can be read as a level that starts at the highest priority and drops by the
    // gcd after each pass, picking in order the nodes at or above it. For 100, 25, 50 the gcd is
    // 25: levels 100 and 75 pick node 0, level 50 picks 0 and 2, level 25 picks 0, 1 and 2. That
    // is one turn of seven, after which it starts again.
    const Row rows[] = {
        {{0, 1}, {80, 40}, {0, 0, 1, 0, 0, 1}},
        {{2, 7}, {60, 60}, {2, 7, 2, 7}},
        {{0, 1, 2}, {100, 25, 50}, {0, 0, 0, 2, 0, 1, 2, 0, 0, 0, 2}},
        {{5, 30}, {1, 3}, {30, 30, 5, 30, 30, 30, 5, 30}},
    };
    for (const Row &r : rows) {
        Table tb({0, 100, 0});  // priority = idleness
        for (size_t i = 0; i < r.nodes.size(); ++i) {
            tb.add(r.nodes[i]);
            tb.t.node[r.nodes[i]].idleness[0] = r.idle[i];
        }
        // Generated once, after all nodes have their idleness, so that the highest priority and
        // the gcd are taken over the final values.
        gen_server_priority_list(&tb.t, 0, tb.p.lb);
        EXPECT_EQ(tb.weighted(static_cast<int>(r.expect.size())), r.expect);
    }
}

TEST(WrrSchedule, BothWeightsZeroIsPlainRoundRobin) {
    Table tb({0, 0, 0});
    for (int n : {4, 9, 11}) tb.add(n);
    tb.set_idle(4, 0, 120);  // ignored: every priority is 1
    EXPECT_EQ(tb.weighted(6), (std::vector<int>{4, 9, 11, 4, 9, 11}));
}

TEST(WrrSchedule, SkipsNodesNotScheduledOrWithoutConnectionOnThisThread) {
    Table tb({0, 100, 0}, 2);
    tb.add(0);
    tb.add(1, /*logged_in=*/false);
    tb.add(2);
    // Only thread 1's slot is emptied, so node 2 stays in the schedule both threads use. Thread 0
    // still alternates between 0 and 2, while thread 1 steps over node 2 and gets node 0 every
    // time. Node 1 is missing from both results because it never logged in.
    tb.t.server_list[1][2] = nullptr;  // node 2 has no connection on thread 1
    EXPECT_EQ(tb.weighted(4, 0, 0), (std::vector<int>{0, 2, 0, 2}));
    EXPECT_EQ(tb.weighted(3, 0, 1), (std::vector<int>{0, 0, 0}));
}

// Covers both ways a schedule can be empty: a node that is present but not logged in, and a table
// without nodes.
TEST(WrrSchedule, NothingScheduledGivesNull) {
    Table tb;
    tb.add(0, /*logged_in=*/false);
    EXPECT_EQ(wrr_select(&tb.t, 0, 0, 1, 0), nullptr);
    Table empty;
    EXPECT_EQ(wrr_select(&empty.t, 0, 0, 1, 0), nullptr);
}

TEST(WrrSchedule, ProportionalOverTenThousandSelections) {
    // The fixed seed makes each run draw the same tables, so a failure can be repeated.
    std::mt19937 rng(20240607);
    for (int round = 0; round < 20; ++round) {
        Table tb({0, 100, 0});
        std::vector<int> nodes;
        std::vector<int> prio(WRR_MAX_NODES, 0);
        int count = 2 + static_cast<int>(rng() % 6);
        while (static_cast<int>(nodes.size()) < count) {
            int n = static_cast<int>(rng() % WRR_MAX_NODES);
            // A nonzero priority doubles as the mark that the node is already chosen. A repeated
            // draw is skipped, and the loop goes on until count different nodes are in.
            if (prio[n]) continue;
            // Gives 1 to 127. Zero would clash with the mark above, and 127 is the largest value
            // that fits the seven bits a reply has for a weight.
            prio[n] = 1 + static_cast<int>(rng() % 127);
            nodes.push_back(n);
            tb.add(n);
            tb.t.node[n].idleness[0] = static_cast<uint8_t>(prio[n]);
        }
        gen_server_priority_list(&tb.t, 0, tb.p.lb);
        std::vector<int> seen(WRR_MAX_NODES, 0);
        const int kSelections = 10000;
        for (int i = 0; i < kSelections; ++i) {
            int n = tb.node_of(wrr_select_weighted(&tb.t, 0, 0));
            ASSERT_GE(n, 0);
            seen[n]++;
        }
        // One full turn has sum / g selections, of which a node gets prio / g. With priorities 80
        // and 40, g is 40 and a turn is three picks: 10000 picks are 3333 turns and one more, so
        // the first node is seen 6667 times against an expected 6666.67, within its tolerance of
        // 3. The gcd must be read after the schedule is generated.
        int sum = 0, g = tb.t.gcd_priority[0];
        for (int n : nodes) sum += prio[n];
        for (int n : nodes) {
            // Exact per full turn of the schedule; the last, partial turn
            // may give a node at most its share of one turn.
            double expect = static_cast<double>(kSelections) * prio[n] / sum;
            EXPECT_NEAR(seen[n], expect, prio[n] / g + 1.0) << "node " << n << " prio " << prio[n];
        }
    }
}

TEST(WrrStats, RegenerationThresholds) {
    struct Row {
        uint8_t old_p, new_p;
        bool regenerated;
    };
    // The rows put the limit at a change of a quarter of the old priority, in either direction.
    // From 80 that is 20, so 61 is too close and 60 is enough; from 21 a step of 5 falls just
    // short, while from 20 the same step reaches it.
    const Row rows[] = {{80, 61, false}, {80, 60, true},  {20, 25, true},
                        {21, 26, false}, {20, 24, false}, {40, 80, true}};
    for (const Row &r : rows) {
        Table tb({0, 100, 0});
        tb.add(6);
        tb.set_idle(6, 0, r.old_p);
        ASSERT_EQ(tb.t.node[6].priority[0], r.old_p);
        // A regenerated schedule has position -1, and set_idle has just left it there. Without
        // this selection the position check below could not tell a kept schedule from a new one.
        wrr_select_weighted(&tb.t, 0, 0);  // moves the ring off its start
        // Class 0 has its value in bits 9 to 15 and bit 8 to say that the value is valid. For 61
        // this is 31232 + 256 = 31488. Bit 0 is clear, so class 1 is left alone.
        uint16_t weights = static_cast<uint16_t>(0x100 | (r.new_p << 9));
        wrr_record_reply(&tb.t, 6, weights, true, /*no_count=*/true, 0, tb.p, at(1));
        // The idleness is stored on every such reply, even when the change is too small to move
        // the priority and the schedule.
        EXPECT_EQ(tb.t.node[6].idleness[0], r.new_p);
        EXPECT_EQ(tb.t.node[6].priority[0], r.regenerated ? r.new_p : r.old_p)
            << +r.old_p << " -> " << +r.new_p;
        EXPECT_EQ(tb.t.wrr_pos[0] == -1, r.regenerated);
    }
}

TEST(WrrStats, WeightsUnpackedPerClassEvenWhenBalancingIsOff) {
    Table tb;
    tb.p.lb_enable = false;
    tb.add(2);
    // Both classes are packed into one value: 17 in the upper byte with its valid bit 8, and 99 in
    // the lower byte with its valid bit 0. The reply is a failure with counting allowed, so the
    // zero fail count checked below can only come from balancing being off.
    wrr_record_reply(&tb.t, 2, static_cast<uint16_t>((17 << 9) | 0x100 | (99 << 1) | 1), false,
                     false, 0, tb.p, at(1));
    EXPECT_EQ(tb.t.node[2].idleness[0], 17);
    EXPECT_EQ(tb.t.node[2].idleness[1], 99);
    EXPECT_EQ(tb.t.node[2].fail_count[0], 0u);  // nothing counted while disabled
    // The bits for class 1 hold 63 here, so an unpacker that ignored the valid bit would overwrite
    // the 99.
    wrr_record_reply(&tb.t, 2, static_cast<uint16_t>(0x7e), false, false, 0, tb.p, at(1));
    EXPECT_EQ(tb.t.node[2].idleness[1], 99) << "flag bit 0 clear: class 1 unchanged";
}

TEST(WrrStats, RenormalisationWindow) {
    struct Row {
        uint64_t s, f;
        long after_sec;
        long after_nsec;
        uint64_t expect_s, expect_f;
        bool window_restarted;
    };
    // After ten whole seconds, if either count is above 10, both are scaled down to about a tenth
    // of their percentage. 30 and 10 are a rate of 75, giving 75 / 10 = 7 and 25 / 10 = 2; 90 and
    // 11 are a rate of 89, giving 8 and 1.
    const Row rows[] = {
        {30, 10, 10, 0, 7, 2, true},            // rate 75
        {30, 10, 9, 999999999, 30, 10, false},  // 9 whole seconds: not yet
        {10, 10, 11, 0, 10, 10, true},          // no count above 10: kept, window restarts
        {90, 11, 30, 0, 8, 1, true},            // rate 89
    };
    for (const Row &r : rows) {
        Table tb;
        tb.add(1);
        WrrServerDetails &d = tb.t.node[1];
        d.success_count[0] = r.s;
        d.fail_count[0] = r.f;
        d.norm_time[0] = kT0;
        timespec now = at(r.after_sec, r.after_nsec);
        // With no_count set, this reply adds nothing itself, so the expected counts come from the
        // scaling alone. The zero weights have both valid bits clear and leave the idleness as it
        // was.
        wrr_record_reply(&tb.t, 1, 0, true, /*no_count=*/true, 0, tb.p, now);
        EXPECT_EQ(d.success_count[0], r.expect_s);
        EXPECT_EQ(d.fail_count[0], r.expect_f);
        EXPECT_EQ(d.norm_time[0].tv_sec == now.tv_sec, r.window_restarted);
    }
}

TEST(WrrStats, CountsAndWindowStartAtFirstReply) {
    Table tb;
    tb.add(1);
    wrr_record_reply(&tb.t, 1, 0, true, false, 0, tb.p, at(50));
    wrr_record_reply(&tb.t, 1, 0, false, false, 1, tb.p, at(51));
    EXPECT_EQ(tb.t.node[1].success_count[0], 1u);
    EXPECT_EQ(tb.t.node[1].fail_count[1], 1u);
    // The window reads 1050, the time of the first class 0 reply, not 1000 when the node joined.
    // The class 1 reply a second later does not move it, as each class has its own window.
    EXPECT_EQ(tb.t.node[1].norm_time[0].tv_sec, at(50).tv_sec);
}

TEST(WrrPinning, PinFreezeAndUnpin) {
    Table tb({0, 100, 0});
    tb.add(0);
    tb.add(1);
    tb.set_idle(0, 0, 60);
    wrr_pin(&tb.t, 0, 5, tb.p);  // below 60: pinned at 5 and rescheduled
    EXPECT_EQ(tb.t.node[0].override_priority, 5u);
    EXPECT_EQ(tb.t.node[0].priority[0], 5);
    wrr_unpin(&tb.t, 0, tb.p);
    EXPECT_EQ(tb.t.node[0].override_active, 0);
    EXPECT_EQ(tb.t.node[0].priority[0], 60);

    // A pin takes the lower of the requested and the current priority, so asking for 90 at 60
    // holds the node at 60 and never raises it.
    wrr_pin(&tb.t, 0, 90, tb.p);  // above 60: frozen at 60
    EXPECT_EQ(tb.t.node[0].override_priority, 60u);
    tb.set_idle(0, 0, 100);
    EXPECT_EQ(tb.t.node[0].priority[0], 60) << "a frozen priority does not follow the weights";
    wrr_unpin(&tb.t, 0, tb.p);
    // Unpinning computes the priority afresh from the present idleness of 100; it does not restore
    // the 60 from before the pin.
    EXPECT_EQ(tb.t.node[0].priority[0], 100);

    wrr_change_flags(&tb.t, 1, WRR_DISABLED, 99, true, tb.p);
    wrr_pin(&tb.t, 1, 2, tb.p);
    EXPECT_EQ(tb.t.node[1].override_active, 0) << "a disabled node is not pinned";
}

TEST(WrrLeastLoad, HighestWeightTiesAlternateMissingConnectionGivesNull) {
    Table tb({50, 50, 0}, 2);
    for (int n : {3, 8, 12}) tb.add(n);
    // Written without regenerating the schedule, because least load compares the idleness values
    // themselves. Nodes 3 and 8 tie at 90 and take turns, and node 12 is out of the running.
    tb.t.node[3].idleness[0] = 90;
    tb.t.node[8].idleness[0] = 90;
    tb.t.node[12].idleness[0] = 40;
    std::vector<int> seq;
    for (int i = 0; i < 4; ++i)
        seq.push_back(tb.node_of(wrr_select_leastload(&tb.t, 0, 0, 2, 0, WRR_NODE_LOGGED_IN)));
    EXPECT_EQ(seq, (std::vector<int>{3, 8, 3, 8}));

    tb.t.node[12].idleness[0] = 120;
    // Node 12 is now the best choice but has no connection on thread 1. Least load then returns
    // null instead of trying the next best node, unlike the weighted selection, which skips ahead.
    tb.t.server_list[1][12] = nullptr;
    EXPECT_EQ(wrr_select_leastload(&tb.t, 1, 0, 2, 0, WRR_NODE_LOGGED_IN), nullptr);
    EXPECT_EQ(tb.t.last_leastload[0], 8) << "a miss does not move the last choice";
    EXPECT_EQ(tb.node_of(wrr_select(&tb.t, 0, 0, 2, 0)), 12);
}

TEST(WrrLeastLoad, NodeTypesAndSecureMachineMode) {
    // Tests that expect the client's zone to be preferred set the third balancing value to 1 and
    // give the table a zone; here node 2 is the only one of zone 5.
    Table tb({50, 50, 1}, 1, /*zone=*/5);
    tb.add(1);
    tb.add(2, /*logged_in=*/false, /*same_zone=*/true);
    tb.add(3);
    wrr_change_flags(&tb.t, 3, WRR_SM_READY, 7, true, tb.p);  // other zone
    wrr_change_flags(&tb.t, 2, WRR_SM_READY, 5, true, tb.p);  // own zone
    // Weights of 10, 20 and 30 make the highest-numbered candidate win, so each expected node
    // shows which nodes were allowed to compete. Where 2 is returned, node 3 must have been
    // excluded.
    for (int n : {1, 2, 3}) tb.t.node[n].idleness[1] = static_cast<uint8_t>(10 * n);
    struct Row {
        int mode, type;
        uint32_t mask;
        int expect;
    };
    const Row rows[] = {
        {2, WRR_NODE_LOGGED_IN, 0, 3},     // logged in: 1 and 3
        {2, WRR_NODE_SM_READY, 0, 3},      // SM ready: 2 and 3
        {4, WRR_NODE_ZONE_PRESENT, 0, 2},  // zone_present_mask holds only 2
        {3, 0, (1u << 2) | (1u << 3), 2},  // SM mode: the own-zone node of the mask
        {3, 0, 0, 3},                      // no mask: every SM-ready node
        {3, 0, 1u << 3, 3},                // mask and zone have no node in common
        {3, 0, 1u << 1, -1},               // node 1 is not SM ready
    };
    for (const Row &r : rows) {
        EXPECT_EQ(tb.node_of(wrr_select_leastload(&tb.t, 0, 1, r.mode, r.mask, r.type)), r.expect)
            << "mode " << r.mode << " type " << r.type << " mask " << r.mask;
    }
}

TEST(WrrMaskedRoundRobin, MaskTypesAndFallback) {
    Table tb;
    for (int n : {0, 4, 9}) tb.add(n);
    std::vector<int> seq;
    for (int i = 0; i < 4; ++i)
        seq.push_back(tb.node_of(
            wrr_select_masked_rr(&tb.t, 0, (1u << 4) | (1u << 9), 0, WRR_NODE_LOGGED_IN)));
    EXPECT_EQ(seq, (std::vector<int>{4, 9, 4, 9}));
    // Logged-in selection falls back to any node when the mask names none usable.
    EXPECT_GE(tb.node_of(wrr_select_masked_rr(&tb.t, 0, 1u << 20, 0, WRR_NODE_LOGGED_IN)), 0);
    // Secure Machine selection does not.
    EXPECT_EQ(wrr_select_masked_rr(&tb.t, 0, 1u << 20, 0, WRR_NODE_SM_READY), nullptr);
    wrr_change_flags(&tb.t, 9, WRR_SM_READY, 99, true, tb.p);
    // A zero mask means no restriction, so the SM-ready flag alone picks node 9. Once its
    // connection on this thread is cleared, no candidate is left and the result is null.
    EXPECT_EQ(tb.node_of(wrr_select_masked_rr(&tb.t, 0, 0, 0, WRR_NODE_SM_READY)), 9);
    tb.t.server_list[0][9] = nullptr;
    EXPECT_EQ(wrr_select_masked_rr(&tb.t, 0, 0, 0, WRR_NODE_SM_READY), nullptr);
}

TEST(WrrZones, SameZoneNodesPreferredUntilTheLastLogsOut) {
    const int kZone = 3;
    Table tb({0, 100, 1}, 1, kZone);
    // All three are added logged out so that the logins below can name their real zones, 8 for
    // node 0 and 3 for the others.
    tb.add(0, false);
    tb.add(1, false, true);
    tb.add(2, false, true);
    wrr_change_flags(&tb.t, 0, WRR_LOGGED_IN, 8, true, tb.p);
    wrr_change_flags(&tb.t, 1, WRR_LOGGED_IN, kZone, true, tb.p);
    wrr_change_flags(&tb.t, 2, WRR_LOGGED_IN, kZone, true, tb.p);
    EXPECT_EQ(tb.t.zone_login_mask, 0b110u);
    EXPECT_EQ(tb.t.zone_present_mask, 0b110u);
    for (int n : tb.weighted(6)) EXPECT_NE(n, 0);
    EXPECT_NE(tb.node_of(wrr_select_leastload(&tb.t, 0, 0, 2, 0, WRR_NODE_LOGGED_IN)), 0);

    // Node 1 logs out but stays present, while node 2 is disabled and leaves both masks. That
    // empties the login mask, and with no own-zone node to prefer, selection returns to node 0.
    wrr_change_flags(&tb.t, 1, WRR_LOGGED_IN, kZone, false, tb.p);
    wrr_change_flags(&tb.t, 2, WRR_DISABLED, kZone, true, tb.p);
    EXPECT_EQ(tb.t.zone_login_mask, 0u);
    EXPECT_EQ(tb.t.zone_present_mask, 0b010u) << "disabled leaves every mask";
    EXPECT_EQ(tb.weighted(3), (std::vector<int>{0, 0, 0})) << "every node qualifies again";

    // Disabling did not clear node 2's login flag, so enabling it is enough to bring it back
    // without a new login.
    wrr_change_flags(&tb.t, 2, WRR_DISABLED, kZone, false, tb.p);
    EXPECT_EQ(tb.t.zone_login_mask, 0b100u) << "enabled again: back in the masks it qualifies for";
    EXPECT_EQ(tb.t.zone_present_mask, 0b110u);
}

// The sequences the login and logout paths give a node of the client's
// zone: after every step each own-zone mask holds exactly the present,
// enabled nodes so marked, and selection finds the nodes it should.
TEST(WrrZones, MasksFollowTheFlagsAtEveryChange) {
    const int kZone = 3;
    enum class Op { Add, Remove, Set, Clear };
    struct Step {
        Op op;
        int node;
        uint8_t bits = 0;
    };
    struct Row {
        const char *name;
        std::vector<Step> steps;
        std::vector<int> selected;  // by the weighted round robin, sorted
    };
    const uint8_t LI = WRR_LOGGED_IN, SM = WRR_SM_READY, DIS = WRR_DISABLED;
    // Nodes 1 and 2 are of the client's zone; node 5, of another zone, is
    // present and logged in before every row.
    const Row rows[] = {
        {"marked logged in while absent, then present",
         {{Op::Set, 1, LI}, {Op::Set, 1, SM}, {Op::Add, 1}},
         {5}},
        {"login", {{Op::Add, 1}, {Op::Set, 1, LI}}, {1}},
        {"login and logout", {{Op::Add, 1}, {Op::Set, 1, LI}, {Op::Clear, 1, LI}}, {5}},
        {"logout while absent, then login",
         {{Op::Clear, 1, LI}, {Op::Add, 1}, {Op::Set, 1, LI}},
         {1}},
        {"two logged in, one logs out",
         {{Op::Add, 1}, {Op::Add, 2}, {Op::Set, 1, LI}, {Op::Set, 2, LI}, {Op::Clear, 2, LI}},
         {1}},
        {"logged in, disabled", {{Op::Add, 1}, {Op::Set, 1, LI}, {Op::Set, 1, DIS}}, {5}},
        {"logged in, disabled, enabled",
         {{Op::Add, 1}, {Op::Set, 1, LI}, {Op::Set, 1, DIS}, {Op::Clear, 1, DIS}},
         {1}},
        {"disabled and enabled while absent",
         {{Op::Set, 1, DIS}, {Op::Set, 1, LI}, {Op::Clear, 1, DIS}},
         {5}},
        {"lost while logged in, back and logged in again",
         {{Op::Add, 1}, {Op::Set, 1, LI}, {Op::Remove, 1}, {Op::Set, 1, LI}, {Op::Add, 1}},
         {5}},
        {"lost, back, login after the join",
         {{Op::Add, 1}, {Op::Set, 1, LI}, {Op::Remove, 1}, {Op::Add, 1}, {Op::Set, 1, LI}},
         {1}},
    };
    // Node 5 is selected only when no own-zone node is logged in and enabled, so an expected 5
    // means that node 1 does not qualify. The rows that mark node 1 while it is absent show that
    // such a mark does not survive until it joins: it needs a login after the join.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Table tb({0, 100, 1}, 1, kZone);
        tb.add(5);
        auto own = [](int n) { return n == 1 || n == 2; };
        for (size_t i = 0; i < r.steps.size(); ++i) {
            const Step &s = r.steps[i];
            switch (s.op) {
                case Op::Add:
                    wrr_add_conn(&tb.t, s.node, 0, &tb.elems[0][s.node], own(s.node), tb.p, kT0);
                    break;
                case Op::Remove:
                    wrr_remove_node(&tb.t, s.node, tb.p, kT0);
                    break;
                case Op::Set:
                case Op::Clear:
                    wrr_change_flags(&tb.t, s.node, s.bits, own(s.node) ? kZone : 9,
                                     s.op == Op::Set, tb.p);
                    break;
            }
            // The expected masks are rebuilt from the node flags after each step, so a mask that
            // goes wrong halfway is caught even if a later step would hide it.
            uint32_t present = 0, login = 0, sm = 0;
            for (int n = 0; n < WRR_MAX_NODES; ++n) {
                const uint8_t f = tb.t.node[n].flags;
                if (!own(n) || !(f & WRR_PRESENT) || (f & WRR_DISABLED)) continue;
                present |= 1u << n;
                if (f & WRR_LOGGED_IN) login |= 1u << n;
                if (f & WRR_SM_READY) sm |= 1u << n;
            }
            EXPECT_EQ(tb.t.zone_present_mask, present) << "after step " << i;
            EXPECT_EQ(tb.t.zone_login_mask, login) << "after step " << i;
            EXPECT_EQ(tb.t.zone_sm_mask, sm) << "after step " << i;
        }
        std::vector<int> got = tb.weighted(8);
        // Sorting comes first because std::unique removes only neighbouring duplicates. A null
        // selection would stay in the list as -1 and fail the comparison.
        std::sort(got.begin(), got.end());
        got.erase(std::unique(got.begin(), got.end()), got.end());
        EXPECT_EQ(got, r.selected);
    }
}

TEST(WrrNodes, PresentOnlyWithAllWorkerConnectionsRemovalResets) {
    Table tb({50, 50, 0}, 3);
    LbElem *e[3] = {&tb.elems[0][5], &tb.elems[1][5], &tb.elems[2][5]};
    wrr_add_conn(&tb.t, 5, 0, e[0], false, tb.p, kT0);
    wrr_add_conn(&tb.t, 5, 1, e[1], false, tb.p, kT0);
    EXPECT_EQ(tb.t.node[5].flags, 0);
    EXPECT_EQ(tb.t.present_count, 0);
    // A connection leaving before its node is complete takes its entry along.
    EXPECT_TRUE(wrr_forget_conn(&tb.t, 1, e[1], tb.p, kT0));
    EXPECT_EQ(tb.t.server_list[1][5], nullptr);
    EXPECT_EQ(tb.t.node[5].conns_added, 1);
    wrr_add_conn(&tb.t, 5, 1, e[1], false, tb.p, kT0);
    wrr_add_conn(&tb.t, 5, 2, e[2], false, tb.p, kT0);
    EXPECT_EQ(tb.t.node[5].flags, WRR_PRESENT);
    EXPECT_EQ(tb.t.present_count, 1);

    // Changes the login, a count, an idleness and the pin, so that the checks after the removal
    // see real resets and not values that were untouched.
    wrr_change_flags(&tb.t, 5, WRR_LOGGED_IN, 0, true, tb.p);
    tb.t.node[5].success_count[0] = 9;
    tb.t.node[5].idleness[1] = 3;
    wrr_pin(&tb.t, 5, 2, tb.p);
    // Losing one of the three connections of a complete node removes the whole node, including the
    // entries of the other two workers. Its window then starts at the removal time, 1007.
    EXPECT_TRUE(wrr_forget_conn(&tb.t, 2, e[2], tb.p, at(7)));
    const WrrServerDetails &d = tb.t.node[5];
    EXPECT_EQ(d.flags, 0);
    EXPECT_EQ(tb.t.present_count, 0);
    EXPECT_EQ(d.conns_added, 0);
    EXPECT_EQ(d.override_active, 0);
    EXPECT_EQ(d.success_count[0], 0u);
    EXPECT_EQ(d.idleness[1], 100);
    EXPECT_EQ(d.priority[0], 80);
    EXPECT_EQ(d.norm_time[0].tv_sec, at(7).tv_sec);
    for (int w = 0; w < 3; ++w) EXPECT_EQ(tb.t.server_list[w][5], nullptr);
    EXPECT_FALSE(wrr_forget_conn(&tb.t, 0, e[0], tb.p, at(7))) << "already gone with its node";
}

TEST(WrrNodes, BestWeightedOfAList) {
    Table tb({50, 50, 1}, 1, 2);
    for (int n : {1, 2, 3, 4}) tb.add(n, false);
    wrr_change_flags(&tb.t, 1, WRR_LOGGED_IN, 9, true, tb.p);
    wrr_change_flags(&tb.t, 2, WRR_LOGGED_IN, 2, true, tb.p);  // own zone
    wrr_change_flags(&tb.t, 3, WRR_LOGGED_IN, 9, true, tb.p);
    tb.t.node[1].idleness[0] = 100;
    tb.t.node[2].idleness[0] = 30;
    // Only node 3's class 1 weight is zero, so the 'V' row needs the class that belongs to that
    // message type.
    tb.t.node[3].idleness[1] = 0;
    tb.t.node[4].idleness[0] = 127;  // not logged in
    struct Row {
        std::vector<int32_t> nodes;
        uint8_t msg_type;
        int32_t expect_first;
    };
    const Row rows[] = {
        {{1, 2, 4}, 'r', 2},  // own zone wins over a better weight elsewhere
        {{1, 4}, 'r', 1},     // no own-zone node listed: best of the others
        {{3, 4}, 'V', 3},     // weight 0 never wins: list unchanged
        {{4}, 'r', 4},
    };
    for (const Row &r : rows) {
        // Works on a copy because the function changes the list in place and the rows are const.
        std::vector<int32_t> list = r.nodes;
        wrr_best_weighted(&tb.t, list.data(), static_cast<int>(list.size()), r.msg_type);
        EXPECT_EQ(list[0], r.expect_first);
    }
    // With a count of zero, the list must not be touched.
    int32_t one = 1;
    wrr_best_weighted(&tb.t, &one, 0, 'r');
    EXPECT_EQ(one, 1);
}

}  // namespace
