// Pools of the load balancer through the public calls: round-robin order
// over lists A and B, zone preference, cursor moves on removal, and the node
// table kept in step with the pools.
#include <gtest/gtest.h>

#include <vector>

#include "loadbalancer.h"
#include "net_settings.h"
#include "registry.h"

namespace {

// Runs one pool against an array of eight ints whose addresses serve as resources, so a selected
// element can be reported as an array index. Tests add and remove resources, then compare the
// indexes take returns, or a snapshot of the node table, with the expected order. The worker count
// is set to 2, so a node needs a connection in two pools before it counts as present; tests of
// that add a second, local pool. TearDown empties the pool and restores the default settings.
class LbPoolTest : public testing::Test {
  protected:
    void SetUp() override {
        pool_ = LbPool{};
        initlb(&pool_);
        set_workers(2);
        loadbalance_init(LbInitConfig{50, 50, 0});
        init_wrr();
    }
    void TearDown() override {
        // Removes all eight whether or not the test added them; removing an unknown resource does
        // nothing.
        for (int i = 0; i < 8; ++i) lb_remResource(0, &pool_, &res_[i], false, false);
        NetSettings s = net_settings_defaults();
        net_settings_apply(&s);
        loadbalance_init(LbInitConfig{50, 50, 0});
    }
    static void set_workers(int n) {
        NetSettings s = net_settings_defaults();
        s.workers = n;
        net_settings_apply(&s);
    }
    std::vector<int> take(int n) {
        std::vector<int> out;
        for (int i = 0; i < n; ++i) {
            // rr_loadbalance is called with the pool's mutex held by the caller, unlike the add
            // and remove calls, which the tests make without it.
            pthread_mutex_lock(&pool_.mutex);
            LbElem *e = rr_loadbalance(&pool_);
            pthread_mutex_unlock(&pool_.mutex);
            // The distance from res_ is the index of the resource; -1 means the pool had nothing
            // to give.
            out.push_back(e ? static_cast<int>(static_cast<int *>(e->resource) - res_) : -1);
        }
        return out;
    }
    LbPool pool_;
    int res_[8] = {};
};

TEST_F(LbPoolTest, ListAIsWalkedNewestFirstAndByIndex) {
    // Added as 3, 2, 1, 0, so the newest is 0 and the walk gives 0, 1, 2, 3 before it wraps.
    for (int i : {3, 2, 1, 0}) lb_addResource(-1, -1, &pool_, &res_[i], false, false);
    EXPECT_EQ(take(6), (std::vector<int>{0, 1, 2, 3, 0, 1}));
    EXPECT_EQ(get_resource_from_index(&pool_, 2)->resource, &res_[2]);
    EXPECT_EQ(get_resource_from_index(&pool_, 4), nullptr);
    EXPECT_EQ(pool_.count_a, 4);
}

TEST_F(LbPoolTest, SameZoneListAndPreference) {
    struct Row {
        bool prefer;
        std::vector<int> expect;
    };
    // Without preference the walk goes through list B (5), then list A newest first (1, 0), and
    // starts again; with it, list A is not reached while B has an element.
    const Row rows[] = {{false, {5, 1, 0, 5, 1, 0}}, {true, {5, 5, 5}}};
    for (const Row &r : rows) {
        // Both rows use the same pool, so what the previous row added must go first.
        for (int i = 0; i < 8; ++i) lb_remResource(0, &pool_, &res_[i], false, false);
        loadbalance_init(LbInitConfig{50, 50, r.prefer});
        lb_addResource(-1, -1, &pool_, &res_[0], false, false);
        lb_addResource(-1, -1, &pool_, &res_[1], false, false);
        lb_addResource(-1, -1, &pool_, &res_[5], true, false);  // cursor moves to list B
        EXPECT_EQ(take(static_cast<int>(r.expect.size())), r.expect) << "prefer " << r.prefer;
    }
}

TEST_F(LbPoolTest, RemovingTheCursorMovesItOn) {
    for (int i : {2, 1, 0}) lb_addResource(-1, -1, &pool_, &res_[i], false, false);
    EXPECT_EQ(take(1), (std::vector<int>{0}));  // cursor now at 1
    // The cursor stands on the element being removed and has to move to 2; left where it was, it
    // would point to an element no longer in the list.
    lb_remResource(-1, &pool_, &res_[1], false, false);
    EXPECT_EQ(take(1), (std::vector<int>{2}));
    lb_remResource(-1, &pool_, &res_[0], false, false);  // cursor (0) moves to its successor
    EXPECT_EQ(take(3), (std::vector<int>{2, 2, 2}));
    lb_remResource(-1, &pool_, &res_[2], false, false);
    EXPECT_EQ(take(1), (std::vector<int>{-1}));
    lb_remResource(-1, &pool_, &res_[7], false, false);  // unknown: nothing happens
}

TEST_F(LbPoolTest, NodeJoinsWithAllWorkerConnectionsAndLeavesWithOne) {
    LbPool other{};
    initlb(&other);
    lb_addResource(4, 0, &pool_, &res_[0], false, true);
    EXPECT_EQ(wrr_snapshot().present_count, 0);
    LbElem *e1 = lb_addResource(4, 1, &other, &res_[1], false, true);
    WrrTable t = wrr_snapshot();
    EXPECT_EQ(t.present_count, 1);
    EXPECT_EQ(t.server_list[1][4], e1);
    set_wrr_flags(4, WRR_LOGGED_IN, 0);
    EXPECT_EQ(lb_getResource(&other, 1, LB_CLASS_CRYPTO), e1);

    // Only worker 1's connection goes, yet worker 0's table entry is cleared too. The element of
    // res_[0] is still in pool_, but selection by class no longer returns it.
    lb_remResource(1, &other, &res_[1], false, true);
    t = wrr_snapshot();
    EXPECT_EQ(t.present_count, 0);
    EXPECT_EQ(t.server_list[0][4], nullptr) << "the whole node leaves";
    EXPECT_EQ(lb_getResource(&pool_, 0, LB_CLASS_CRYPTO), nullptr);
    lb_remResource(0, &pool_, &res_[0], false, true);
}

TEST_F(LbPoolTest, ConnectionLeavingAnIncompleteNodeLeavesNoStaleEntry) {
    lb_addResource(9, 0, &pool_, &res_[0], false, true);
    lb_remResource(0, &pool_, &res_[0], false, true);  // its element is freed here
    WrrTable t = wrr_snapshot();
    EXPECT_EQ(t.server_list[0][9], nullptr);
    // If the count stayed at 1, adding worker 1's connection below would make it 2 and the node
    // would join with worker 0's entry empty.
    EXPECT_EQ(t.node[9].conns_added, 0);
    LbPool other{};
    initlb(&other);
    LbElem *e1 = lb_addResource(9, 1, &other, &res_[1], false, true);
    EXPECT_EQ(wrr_snapshot().present_count, 0) << "one of two worker connections is not enough";
    LbElem *e0 = lb_addResource(9, 0, &pool_, &res_[2], false, true);
    t = wrr_snapshot();
    EXPECT_EQ(t.present_count, 1);
    EXPECT_EQ(t.server_list[0][9], e0);
    EXPECT_EQ(t.server_list[1][9], e1);
    // The local pool ends with this test, so its element is taken out while the pool still exists.
    lb_remResource(1, &other, &res_[1], false, true);
}

TEST_F(LbPoolTest, NodeIdsOutOfRangeAreIgnored) {
    set_wrr_flags(32, WRR_LOGGED_IN, 0);
    wrr_update_server_stats(40, 0x0101, true, false, 0);
    wrr_overwrite_priority(-1, 3);
    // The ids lie on both sides of the table: -1 below, and 32, 40 and 99 above. Ignored means
    // that a weight reads as 0 and no node gains a flag.
    remove_server_conns_from_lb(99);
    EXPECT_EQ(wrr_get_weight(32, 0), 0);
    WrrTable t = wrr_snapshot();
    for (const WrrServerDetails &d : t.node) EXPECT_EQ(d.flags, 0);
}

}  // namespace
