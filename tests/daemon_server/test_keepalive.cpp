// Keeping servers alive, measured at the simulated node: management pings
// after more than 2 whole seconds, worker pings after more than 4, none to a
// server in state 9; a node that stops answering is closed and reconnected;
// a silent server gets one idle keep-alive, is disabled after 3 seconds and
// comes back with its next message; a management connection lost alone
// leaves the reconnected node usable; and the slow-crypto priorities. The
// daemon's monotonic clock is moved forward instead of waiting.
#include "cluster_harness.h"
#include "connection.h"
#include "e2e_handle.h"
#include "loadbalancer.h"
#include "pending_reqs.h"

namespace awtest {
namespace {

class Keepalive : public ClusterHarness {
  protected:
    size_t pings(hsmsim::Role role, uint32_t node = 0) {
        size_t n = 0;
        for (const auto &o : sim_.log().select(hsmsim::ObsKind::Received, 3))
            n += o.role == role && o.node_id == node;
        return n;
    }
    // Moves the clock, waits (bounded) for the `expected` pings of `role`
    // to arrive, then 300 ms more for any beyond them (the periodic tick is
    // 10 ms): the pings that arrived. Waiting on the pings, not a fixed
    // time, keeps a loaded machine from missing one; on a frozen clock the
    // wait moves no timer, so nothing more falls due meanwhile.
    size_t pings_after(Ms advance, hsmsim::Role role, size_t expected) {
        size_t before = pings(role);
        advance_clock(advance);
        poll_until([&] { return pings(role) >= before + expected; });
        std::this_thread::sleep_for(Ms(300));
        return pings(role) - before;
    }
    void start_one(int workers = 2) {
        use_offset_clock();
        ASSERT_NO_FATAL_FAILURE(start_sim(1));
        DaemonOptions o;
        o.workers = workers;
        ASSERT_NO_FATAL_FAILURE(start_daemon(o));
        ASSERT_TRUE(wait_log(completed(0))) << log_text();
    }
};

TEST_F(Keepalive, PingCadenceAtTheNode) {
    ASSERT_NO_FATAL_FAILURE(start_one());
    freeze_clock();  // only the test moves it: real time spent waiting counts for nothing
    using hsmsim::Role;
    // A management round now (more than 2 s since the last); then 2 s more
    // are not enough, a third second is.
    ASSERT_GE(pings_after(Ms(3000), Role::Management, 1), 1u);
    EXPECT_EQ(pings_after(Ms(2000), Role::Management, 0), 0u);
    EXPECT_EQ(pings_after(Ms(1000), Role::Management, 1), 1u);
    // Workers: a round for both, then nothing at 4 s, both again at 5 s.
    size_t w = pings(Role::Worker);
    advance_clock(Ms(5000));
    ASSERT_TRUE(poll_until([&] { return pings(Role::Worker) >= w + 2; }));
    std::this_thread::sleep_for(Ms(300));
    ASSERT_EQ(pings(Role::Worker), w + 2);  // one per worker connection
    EXPECT_EQ(pings_after(Ms(4000), Role::Worker, 0), 0u);
    EXPECT_EQ(pings_after(Ms(1000), Role::Worker, 2), 2u);
}

TEST_F(Keepalive, ServerInStateNineIsNotPinged) {
    ASSERT_NO_FATAL_FAILURE(start_one());
    // One worker connection goes: the server is down (state 9) while its
    // management connection stays open, unpinged, until its read time-out.
    sim_.node(0).close_connections(hsmsim::Scope::Worker);
    ASSERT_TRUE(wait_state(0, SRV_DOWN)) << log_text();
    EXPECT_EQ(pings_after(Ms(3000), hsmsim::Role::Management, 0), 0u);
    EXPECT_EQ(pings_after(Ms(3000), hsmsim::Role::Management, 0), 0u);
    ASSERT_TRUE(wait_log("Keepalive : Connection lost with server: 127.0.0.1")) << log_text();
    advance_clock(Ms(2000));  // past reconnect_interval
    EXPECT_TRUE(wait_log(completed(0), 2)) << log_text();
}

TEST_F(Keepalive, SilentNodeIsClosedAndReconnected) {
    ASSERT_NO_FATAL_FAILURE(start_one());
    hsmsim::Liveness quiet;
    quiet.ignore_pings = true;
    sim_.node(0).faults().set_liveness(quiet);
    advance_clock(Ms(3000));  // a ping the node leaves unanswered
    // The management connection's 5 s read time-out (real time) closes it.
    ASSERT_TRUE(wait_log("Keepalive : Connection lost with server: 127.0.0.1", 1, Ms(15000)))
        << log_text();
    sim_.node(0).faults().set_liveness(hsmsim::Liveness{});
    ASSERT_TRUE(wait_log("INF: kxm_reconnect_to_server: Trying to add server[127.0.0.1 : " +
                         std::to_string(sim_.node(0).port()) + "] into zombie list"))
        << log_text();
    EXPECT_EQ(count_log("Attempting a reconnection with server"), 0u);
    advance_clock(Ms(2000));
    EXPECT_TRUE(wait_log("Attempting a reconnection with server : 127.0.0.1:" +
                         std::to_string(sim_.node(0).port())))
        << log_text();
    EXPECT_TRUE(wait_log(completed(0), 2)) << log_text();
    EXPECT_TRUE(wait_state(0, SRV_READY));
}

TEST_F(Keepalive, IdleServerIsDisabledAndComesBack) {
    ASSERT_NO_FATAL_FAILURE(start_one());
    freeze_clock();  // only the test moves it: real time spent waiting counts for nothing
    using hsmsim::Role;
    ASSERT_GE(pings_after(Ms(3000), Role::Management, 1), 1u);  // answered: last_rx_time is now
    hsmsim::Liveness quiet;
    quiet.ignore_pings = true;
    sim_.node(0).faults().set_liveness(quiet);
    // A crypto command outstanding wakes the server-state job.
    ServerCtx *s = get_server_by_nodeid(0);
    ASSERT_NE(s, nullptr);
    DaemonMsgHeader crypto{};
    crypto.msg_type = 'W';
    update_server_pending_cmd_stats(&crypto, s);

    EXPECT_EQ(pings_after(Ms(1000), Role::Management, 1), 1u);  // the one idle keep-alive
    EXPECT_EQ(pings_after(Ms(1000), Role::Management, 0), 0u);  // silent 2 s: nothing more
    EXPECT_EQ(state_of(0), SRV_READY);
    advance_clock(Ms(1000));
    ASSERT_TRUE(wait_log("Server 0 idle for too long. Temporarily disabling server")) << log_text();
    EXPECT_TRUE(wait_state(0, SRV_IDLE_READY));

    sim_.node(0).faults().set_liveness(hsmsim::Liveness{});
    advance_clock(Ms(3000));  // the next ping is answered
    ASSERT_TRUE(wait_log("Readding idle server: 0")) << log_text();
    EXPECT_TRUE(wait_state(0, SRV_READY));
    reset_server_pending_cmd_stats(&crypto, s, 1);
}

// The management connection alone breaks: the server is reconnected by a
// new record while the old record's worker connections stay open, unpinged,
// until their read time-out closes them. That close leaves the node, ready
// again under the new record, in the load balancer and not disabled.
TEST_F(Keepalive, ManagementLossAloneLeavesTheReconnectedNodeUsable) {
    ASSERT_NO_FATAL_FAILURE(start_one());
    ServerCtx *old = get_server_by_nodeid(0);
    ASSERT_NE(old, nullptr);
    sim_.node(0).close_connections(hsmsim::Scope::Management);
    ASSERT_TRUE(wait_log("into zombie list")) << log_text();
    advance_clock(Ms(2000));  // past reconnect_interval
    ASSERT_TRUE(wait_log(completed(0), 2)) << log_text();
    ASSERT_TRUE(wait_state(0, SRV_READY));
    ASSERT_EQ(is_valid_connected_conn(old), 0);

    const std::string lost = "Connection lost with Server [127.0.0.1 : ";
    const size_t before = count_log(lost);
    close_conn_with_server(old, SRV_DOWN);  // as the workers' read time-out does
    ASSERT_TRUE(wait_log(lost, before + 2)) << log_text();
    WrrTable t = wrr_snapshot();
    EXPECT_TRUE(t.node[0].flags & WRR_PRESENT) << log_text();
    EXPECT_FALSE(t.node[0].flags & WRR_DISABLED) << log_text();
    EXPECT_EQ(state_of(0), SRV_READY);
}

// The same loss, then the old management connection is freed (more than
// 900 s after its release) while the old record's workers are still open; a
// later read time-out on one of them closes the record's connections and
// must not reach the freed one (ASan reports the use after free).
TEST_F(Keepalive, WorkerTimeoutAfterTheLostManagementConnectionWasFreed) {
    ASSERT_NO_FATAL_FAILURE(start_one());
    ServerCtx *old = get_server_by_nodeid(0);
    ASSERT_NE(old, nullptr);
    sim_.node(0).close_connections(hsmsim::Scope::Management);
    ASSERT_TRUE(wait_log("into zombie list")) << log_text();
    pthread_mutex_lock(&old->mutex);
    EXPECT_EQ(old->mgmt_conn, nullptr) << "the record forgets its lost connection";
    EXPECT_EQ(old->mgmt_bev, nullptr);
    pthread_mutex_unlock(&old->mutex);
    advance_clock(Ms(2000));  // past reconnect_interval
    ASSERT_TRUE(wait_log(completed(0), 2)) << log_text();

    auto releases_left = [&] {
        pthread_mutex_lock(&old->mutex);
        int n = old->n_conn_down;
        pthread_mutex_unlock(&old->mutex);
        return n;
    };
    ASSERT_EQ(releases_left(), 3);  // management and two workers
    advance_clock(Ms(901000));
    ASSERT_TRUE(poll_until([&] { return releases_left() == 2; })) << "management freed";

    const std::string lost = "Connection lost with Server [127.0.0.1 : ";
    const size_t before = count_log(lost);
    close_conn_with_server(old, SRV_DOWN);  // what on_read_timeout does
    EXPECT_TRUE(wait_log(lost, before + 2)) << log_text();
    EXPECT_TRUE(wait_state(0, SRV_READY));
}

// An answer that overtakes another waits; 9 whole seconds of waiting are
// tolerated, 10 drain the connection and reconnect the server. The first
// worker authorize answer the node writes (record 4 of the management
// session) is held back at the node so that the second one arrives first.
class OutOfOrderLimit : public Keepalive, public testing::WithParamInterface<int> {};

TEST_P(OutOfOrderLimit, WaitOfTenSecondsReconnects) {
    const int waited_s = GetParam();
    use_offset_clock();
    ASSERT_NO_FATAL_FAILURE(start_sim(1));
    hsmsim::RecordFault hold;
    hold.kind = hsmsim::RecordFaultKind::Withhold;
    hold.scope = hsmsim::Scope::Management;
    hold.seq = 4;
    hold.hold = Ms(2000);
    sim_.node(0).faults().add(hold);
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    // The daemon's clock stands still once record 5 was sent; when the
    // daemon holds it waiting, the clock moves by the whole wait (the ping it
    // brings is answered at once), and record 4 comes 2 s later in real time.
    ASSERT_TRUE(poll_until([&] {
        for (const auto &o : sim_.log().select(hsmsim::ObsKind::Sent, 'V'))
            if (o.header.opcode == 221 && o.header.req_id != 0xFFFFFFFFu) return true;
        return false;
    })) << log_text();
    freeze_clock();
    ServerCtx *s = nullptr;
    auto waiting = [&] {  // record 5 was taken and waits in the handle's slots
        if (!s) s = get_server_by_nodeid(0);
        Connection *mgmt = s ? s->mgmt_conn : nullptr;
        if (!mgmt) return false;
        pthread_mutex_lock(&mgmt->e2e_lock);
        bool w = mgmt->e2e && !timespec_is_zero(mgmt->e2e->ooo_since);
        pthread_mutex_unlock(&mgmt->e2e_lock);
        return w;
    };
    ASSERT_TRUE(poll_until(waiting)) << log_text();
    advance_clock(Ms(waited_s * 1000));
    const std::string expired = "E2E out of order packet receive timeout is expired on conn";
    if (waited_s <= 9) {
        ASSERT_TRUE(wait_log(completed(0))) << log_text();
        EXPECT_EQ(count_log(expired), 0u);
        EXPECT_EQ(count_log("Connection lost with Server"), 0u);
    } else {
        ASSERT_TRUE(wait_log(expired)) << log_text();
        EXPECT_TRUE(wait_log("INF: kxm_reconnect_to_server: Connecting to server[127.0.0.1 : "))
            << log_text();
        EXPECT_TRUE(wait_log(completed(0))) << log_text();
    }
}

INSTANTIATE_TEST_SUITE_P(Seconds, OutOfOrderLimit, testing::Values(9, 10));

TEST(SlowCrypto, PriorityByDelay) {
    struct Row {
        int64_t delay_ms;
        uint64_t priority;
    } rows[] = {{5, 0}, {10, 0}, {15, 5}, {19, 5}, {20, 2}, {25, 2}, {30, 1}, {40, 1}, {1005, 1}};
    for (const Row &r : rows)
        EXPECT_EQ(slow_crypto_priority(r.delay_ms * 1000000), r.priority) << r.delay_ms;
    EXPECT_EQ(slow_crypto_priority(10 * 1000000 + 1), 5u);
}

}  // namespace
}  // namespace awtest
