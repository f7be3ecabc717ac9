// The shell thread and the keepalive thread on one server table: requests
// on three nodes and the shell's own use of each server's key handles,
// while the keepalive pings and drops servers, nodes stall, go down and come
// back, the shell reconnects them and a membership update removes one.
// Run under ThreadSanitizer in CI.
#include <event2/event.h>
#include <event2/thread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mgmt_cluster_fixture.h"

namespace mgmttest {

namespace {

using namespace amberw;

class Threads : public MgmtCluster {};

TEST_F(Threads, ShellAndKeepaliveShareTheTable) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    std::atomic<bool> stop{false};
    // The keepalive thread: ticks with its clock moved a second each, so
    // pings and expiries come fast.
    std::thread keepalive([&] {
        while (!stop) {
            keepalive_clock_advance(1000000);
            ping_servers();
            check_server_status();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The nodes misbehave in turn.
    std::thread chaos([&] {
        for (int round = 0; round < 6 && !stop; ++round) {
            hsmsim::Node &n = sim_->node(static_cast<size_t>(round % 3));
            hsmsim::Liveness l;
            l.ignore_pings = round % 2 == 0;
            n.faults().set_liveness(l);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            n.set_down(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            n.set_down(false);
            n.faults().set_liveness({});
        }
    });
    testing::internal::CaptureStdout();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int requests = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (int id = 0; id < 3; ++id) {
            ServerConn *s = server(id);
            if (!s) continue;
            if (!s->connected) {
                connect_server(s, nullptr, nullptr);
                set_server_encrypted_state(s);
                continue;
            }
            uint8_t info[248];
            if (getPartitionInfo(s, s->partition_name, info) == 0) ++requests;
            if (s->key_handles) s->key_handles[s->key_handle_count++ % 16] = 0x2000u + id;
        }
    }
    chaos.join();
    // A newer membership without node 2 removes its server.
    std::vector<hsmsim::ClusterEntry> members;
    for (hsmsim::ClusterEntry e : sim_->cluster_entries())
        if (e.node_id != 2) members.push_back(e);
    sim_->node(0).set_cluster_info(9, members);
    if (server(0) && !server(0)->connected) connect_server(server(0), nullptr, nullptr);
    get_latest_cluster_info(kMembershipRefresh, true);
    stop = true;
    keepalive.join();
    out = testing::internal::GetCapturedStdout();
    EXPECT_GT(requests, 0) << out;
    EXPECT_EQ(find_server_id("127.0.0.1", sim_->node(2).util_port()), -1) << out;
}

// The keepalive loop on its own base, stopped as the program stops it: the
// base published, then keepalive_stop from another thread. A stop must end
// the loop whether it came before the loop started or while it runs (a
// start-up that fails at once stops before the first tick).
TEST(KeepaliveStop, AStopEndsTheLoopWhenEverItCame) {
    struct Case {
        const char *name;
        bool stop_before_start;
        int rounds;
    };
    evthread_use_pthreads();  // as the program: the base is broken from another thread
    const Case cases[] = {
        {"stop asked before the loop starts", true, 1},
        {"stop racing the loop's start", false, 20},
    };
    for (const Case &c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            event_base *base = event_base_new();
            ASSERT_NE(base, nullptr);
            keepalive_rearm();
            main_evbase = base;
            if (c.stop_before_start) EXPECT_EQ(keepalive_stop(), 0);
            std::atomic<bool> ended{false};
            std::thread loop([&] {
                run_keepalive_loop(base);
                ended = true;
            });
            if (!c.stop_before_start) EXPECT_EQ(keepalive_stop(), 0);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!ended && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(ended) << c.name << ", round " << round;
            // A loop that missed its stop is broken here so the test ends
            // what it started.
            while (!ended) {
                event_base_loopbreak(base);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            loop.join();
            main_evbase = nullptr;
            event_base_free(base);
        }
    }
}

}  // namespace

}  // namespace mgmttest
