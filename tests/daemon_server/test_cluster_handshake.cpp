// The server handshake against three simulated nodes, run in-process:
// every server reaches state 4 with any number of workers, the HSM and
// partition answers are cached, the worker connections join the load
// balancer, the firmware text is bounded by its answer, the record keeps no
// bufferevent of a released management connection, and the simulator's
// record reordering is what lets 8 workers authorize over one connection.
#include <set>

#include "app_intake.h"
#include "cluster_harness.h"
#include "loadbalancer.h"
#include "net_internal.h"
#include "server_callbacks.h"

namespace awtest {
namespace {

class ClusterHandshake : public ClusterHarness, public testing::WithParamInterface<int> {};

TEST_P(ClusterHandshake, EveryServerReachesStateFour) {
    const int workers = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_sim(3));
    sim_.node(0).faults().add(aw::announce_cluster());  // node 0 announces the others
    DaemonOptions o;
    o.workers = workers;
    // Each worker's TLS connection and session are made one after the
    // other on the node: with 32 workers a loaded machine needs well over
    // the management connection's 5 s read time-out, and far longer than
    // the usual wait, before the handshake is done.
    patient_read_timeouts();
    ASSERT_NO_FATAL_FAILURE(start_daemon(o));

    for (uint32_t n = 0; n < 3; ++n) {
        ASSERT_TRUE(wait_log(completed(n), 1, Ms(180000))) << log_text();
        EXPECT_TRUE(wait_state(n, SRV_READY)) << n;
    }
    EXPECT_EQ(listed_servers(), 3u);
    // Stays at 4: no credentials, so the cluster login starts nothing.
    std::this_thread::sleep_for(Ms(200));
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(state_of(n), SRV_READY);

    uint8_t hsm[732], part[264];
    ASSERT_EQ(get_cached_info(hsm, part), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(hsm + 292)), "2.09.07.02-sim");
    EXPECT_EQ(part[64], 2);  // the simulator's FIPS state

    WrrTable t = wrr_snapshot();
    for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(t.node[n].flags & WRR_PRESENT) << n;
        for (int w = 0; w < workers; ++w) EXPECT_NE(t.server_list[w][n], nullptr) << n << "/" << w;
    }
    // Each worker authorized its own session, on the management connection.
    std::set<std::pair<uint32_t, uint32_t>> authorized;
    for (const auto &o : sim_.log().select(hsmsim::ObsKind::Received, 'V'))
        if (o.header.opcode == 221 && o.role == hsmsim::Role::Management)
            authorized.insert({o.node_id, o.header.req_id});
    EXPECT_EQ(authorized.size(), 3u * (workers + 1));
    EXPECT_EQ(count_log("Handshake with server: "), 3u);  // no failure line
}

INSTANTIATE_TEST_SUITE_P(Workers, ClusterHandshake, testing::Values(1, 4, 32));

TEST_F(ClusterHarness, FirmwareTextIsBoundedByTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(start_sim(1));
    hsmsim::AnswerFault f;
    f.step = hsmsim::Step::HsmInfo;
    f.patches.push_back({292, std::vector<uint8_t>(440, 'F')});  // no NUL up to the end
    sim_.node(0).faults().add(f);
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_log(completed(0))) << log_text();
    EXPECT_EQ(count_log("Server :0 Firmware " + std::string(440, 'F') + "\n"), 1u) << log_text();
}

// The registration request goes onto the management connection's
// bufferevent, which the record keeps only while that connection is held:
// once the connection is released the record points to no freed bufferevent.
TEST_F(ClusterHarness, ManagementBufferEventIsNotKeptPastItsConnection) {
    ASSERT_NO_FATAL_FAILURE(start_sim(1));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_log(completed(0))) << log_text();
    ServerCtx *s = get_server_by_nodeid(0);
    ASSERT_NE(s, nullptr);
    pthread_mutex_lock(&s->mutex);
    Connection *mgmt = s->mgmt_conn;
    pthread_mutex_unlock(&s->mutex);
    ASSERT_NE(mgmt, nullptr);
    sim_.node(0).close_connections(hsmsim::Scope::Management);
    ASSERT_TRUE(poll_until([&] { return conn_state(mgmt) == ConnState::Released; })) << log_text();
    pthread_mutex_lock(&s->mutex);
    EXPECT_EQ(s->mgmt_bev, nullptr);
    pthread_mutex_unlock(&s->mutex);
}

// A worker connection the exit pass closes while its new-connection
// callback runs: the pass finds it open (busy), calls the close callback,
// marks it closed, and comes back for it later. The callback then puts the
// e2e session on the connection, and its handshake send is refused; the
// connection, already closed, never gets another close callback. The seam
// does what the exit pass does at that point, on the callback's thread.
std::atomic<bool> g_exit_armed{false};

void exit_pass_closes_it(Connection *conn) {
    if (conn->is_mgmt || !g_exit_armed.exchange(false)) return;
    libevmulti_exit();
    kxm_amberward_daemon_closeconn(conn, CLOSE_REASON_SERVER_LOST);
    kxm_amberward_daemon_closeconn(conn, CLOSE_REASON_EXIT);
    pthread_mutex_lock(&conn->lock);
    conn->is_open = 0;
    pthread_mutex_unlock(&conn->lock);
}

TEST_F(ClusterHarness, AWorkerClosedByTheExitDuringItsSetUpLeavesNoSession) {
    const long live = e2e_handles_live();
    ASSERT_NO_FATAL_FAILURE(start_sim(1));
    g_exit_armed = true;
    server_newconn_seam = exit_pass_closes_it;
    DaemonOptions o;
    o.workers = 1;
    ASSERT_NO_FATAL_FAILURE(start_daemon(o));
    EXPECT_TRUE(poll_until([] { return !g_exit_armed.load(); })) << log_text();
    stop_daemon();
    server_newconn_seam = nullptr;
    EXPECT_EQ(e2e_handles_live(), live);
}

// The eight workers' authorize records leave on the management connection
// from eight threads, each encrypted in turn but written by its own thread,
// so they may reach the node out of sequence. Node 1 decrypts in arrival
// order and loses the session at the first early record (the daemon then
// reconnects); node 0, which puts records back in sequence, completes every
// handshake of the same run. Node 1 handshakes again until one record came
// early (reconnecting at once through the daemon's own reconnect request).
TEST_F(ClusterHarness, EightWorkersNeedTheNodeToReorderRecords) {
    ASSERT_NO_FATAL_FAILURE(
        start_sim(2, [](hsmsim::NodeConfig &c) { c.reorder_records = c.node_id == 0; }));
    sim_.node(0).faults().add(aw::announce_cluster());  // node 0 announces the others
    DaemonOptions o;
    o.workers = 8;
    ASSERT_NO_FATAL_FAILURE(start_daemon(o));
    auto count = [&](hsmsim::ObsKind kind, uint32_t node, const char *note) {
        size_t n = 0;
        for (const auto &g : sim_.log().select(kind))
            n += g.node_id == node && g.note.find(note) != std::string::npos;
        return n;
    };
    auto early_at_1 = [&] { return count(hsmsim::ObsKind::Gap, 1, "record"); };
    auto ended_at_1 = [&] {
        return count_log(completed(1)) + count(hsmsim::ObsKind::Closed, 1, "undecryptable");
    };
    ASSERT_TRUE(wait_log(completed(0))) << log_text();
    auto end = std::chrono::steady_clock::now() + Ms(40000);
    for (size_t seen = 0; early_at_1() == 0 && std::chrono::steady_clock::now() < end;) {
        ASSERT_TRUE(poll_until([&] { return ended_at_1() > seen; })) << log_text();
        seen = ended_at_1();
        // Reconnect at once (state 14, then 12 on the next tick).
        if (early_at_1() == 0 && wait_state(1, SRV_READY, Ms(5000)))
            set_server_reconnect(get_server_by_nodeid(1));
    }
    if (early_at_1() == 0) GTEST_SKIP() << "no record came early within 40 s";
    EXPECT_TRUE(poll_until([&] { return count(hsmsim::ObsKind::Closed, 1, "undecryptable") > 0; }));
    EXPECT_TRUE(wait_log("INF: kxm_reconnect_to_server: Trying to add server[127.0.0.1 : " +
                         std::to_string(sim_.node(1).port()) + "] into zombie list"))
        << log_text();
    EXPECT_EQ(count(hsmsim::ObsKind::Closed, 0, "undecryptable"), 0u);
    EXPECT_EQ(count_log("Handshake with server: 0 ("), 0u);  // node 0 never failed
    EXPECT_EQ(state_of(0), SRV_READY);
}

}  // namespace
}  // namespace awtest
