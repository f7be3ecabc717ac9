// The load balancer under concurrent use, as in the daemon: selector threads
// (one per event thread, each on its own pool) while other threads record
// replies, pin and unpin priorities, change flags and take nodes out and back
// in. Every selection must be a connection of the selector's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "loadbalancer.h"
#include "net_settings.h"
#include "registry.h"

namespace {

// Starts four selector threads, two statistics threads and one membership thread on one shared
// node table. Each selector passes its own pool and thread index, and the FakeConn behind an
// element names the worker it was added for, so a selection that crosses threads can be counted.
// The membership thread does 2000 rounds and then sets stop, which ends the other loops; the table
// is checked only after the join.
constexpr int kWorkers = 4;
constexpr int kNodes = 8;

struct FakeConn {
    int worker;
    int node;
};

TEST(LbConcurrency, SelectorsAndUpdatersShareTheTable) {
    NetSettings s = net_settings_defaults();
    s.workers = kWorkers;
    net_settings_apply(&s);
    loadbalance_init(LbInitConfig{50, 50, 1});
    init_wrr();

    // Static storage keeps the addresses given to the balancer valid after the body returns. It
    // also survives a repeated run in one process, so each pool is reset before initlb.
    static LbPool pools[kWorkers];
    static FakeConn conns[kWorkers][kNodes];
    for (int w = 0; w < kWorkers; ++w) {
        pools[w] = LbPool{};
        initlb(&pools[w]);
    }
    for (int w = 0; w < kWorkers; ++w)
        for (int n = 0; n < kNodes; ++n) conns[w][n] = FakeConn{w, n};
    // Even nodes join as same-zone, odd ones with zone 7. The login flag is set last, when the
    // node has a connection in each of the four pools.
    auto add_node = [&](int n) {
        for (int w = 0; w < kWorkers; ++w)
            lb_addResource(n, w, &pools[w], &conns[w][n], n % 2 == 0, true);
        set_wrr_flags(n, WRR_LOGGED_IN, n % 2 == 0 ? s.client_zone_id : 7);
    };
    for (int n = 0; n < kNodes; ++n) add_node(n);

    std::atomic<bool> stop{false};
    std::atomic<long> selections{0};
    std::atomic<int> foreign{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 rng(static_cast<unsigned>(w));
            while (!stop) {
                int cls = static_cast<int>(rng() % 2);
                LbElem *e = nullptr;
                switch (rng() % 4) {
                    case 0:
                        e = lb_getResource(&pools[w], w, cls);
                        break;
                    case 1:
                        e = lb_wrr_get_leastload_server(&pools[w], w, cls, 2, 0);
                        break;
                    case 2:
                        e = rr_get_server(&pools[w], w, 0x0f, cls, WRR_NODE_LOGGED_IN);
                        break;
                    default:
                        e = lb_getResource(&pools[w], w, LB_CLASS_POOL_RR);
                        break;
                }
                if (e) {
                    auto *c = static_cast<FakeConn *>(e->resource);
                    // The element is read after the selecting call has returned, while its node
                    // may be leaving; this relies on removed elements staying in their pools.
                    if (e->pool != &pools[w] || c->worker != w) foreign++;
                    selections++;
                }
                wrr_get_weight(static_cast<int>(rng() % kNodes), cls);
            }
        });
    }
    for (int u = 0; u < 2; ++u) {
        threads.emplace_back([&, u] {
            std::mt19937 rng(100 + static_cast<unsigned>(u));
            while (!stop) {
                int n = static_cast<int>(rng() % kNodes);
                wrr_update_server_stats(n, static_cast<uint16_t>(rng()), rng() % 3 != 0, false,
                                        static_cast<int>(rng() % 2));
                if (rng() % 16 == 0) wrr_overwrite_priority(n, 1 + rng() % 5);
                if (rng() % 16 == 0) wrr_reset_actual_priority(n);
                // Three different nodes, wrapping at the end: n = 7 gives 7, 0, 1.
                int32_t list[3] = {n, (n + 1) % kNodes, (n + 2) % kNodes};
                update_mxn_server_by_weight(list, 3, 'r');
            }
        });
    }
    threads.emplace_back([&] {
        std::mt19937 rng(7);
        for (int round = 0; round < 2000; ++round) {
            int n = static_cast<int>(rng() % kNodes);
            // Both branches end with the node logged in again, so selectors keep finding
            // candidates; a null selection in between is normal and is not counted.
            if (rng() % 2) {
                clear_wrr_flags(n, WRR_LOGGED_IN, 0);
                set_wrr_flags(n, WRR_DISABLED | WRR_SM_READY, 0);
                clear_wrr_flags(n, WRR_DISABLED, 0);
                set_wrr_flags(n, WRR_LOGGED_IN, 0);
            } else {
                // The node leaves and its connections come back as new
                // elements (the old ones stay in their pools, unselected).
                remove_server_conns_from_lb(n);
                add_node(n);
            }
        }
        stop = true;
    });
    for (auto &t : threads) t.join();

    EXPECT_EQ(foreign, 0);
    // Without any selection the check on foreign would pass without having tested anything.
    EXPECT_GT(selections, 0);
    WrrTable t = wrr_snapshot();
    int present = 0;
    // Recounts the nodes from their flags, because present_count is kept separately and could
    // drift from them under concurrent joins and leaves.
    for (const WrrServerDetails &d : t.node) present += (d.flags & WRR_PRESENT) ? 1 : 0;
    EXPECT_EQ(t.present_count, present);
    registry_free_all();
}

}  // namespace
