// End to end: a real application of the SDK's client build (a child
// process) -> the daemon running in this process -> simulated nodes. The
// servers are put in state 8 here, as the cluster login would. Every
// request the client makes gets its one answer.
#include "byte_order.h"
#include "child_process.h"
#include "cluster_harness.h"
#include "login_info.h"
#include "rsrc_tables.h"
#include "sess_keys.h"

namespace awtest {
namespace {

class IntakeCluster : public ClusterHarness {
  protected:
    aw::ChildProcess client_;
    uint32_t app_ = 0;
    uint32_t session_ = 0;

    void TearDown() override {
        client_.say("quit\n");
        client_.wait(nullptr, Ms(10000));
        client_.kill_and_reap();
        ClusterHarness::TearDown();
        glgn_info = LoginInfo{};
    }

    void start_cluster(size_t n) {
        start_sim(n, [&](hsmsim::NodeConfig &c) { c.registration_logged_in = true; });
        if (n > 1) sim_.node(0).faults().add(aw::announce_cluster());
        start_daemon();
        for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(wait_log(completed(i))) << log_text();
        set_all_states(SRV_LOGGED_IN);
        conf.command_retry_attempt_count = 3;
        conf.command_retry_attempt_time = 30;
    }
    // State 8 with the load balancer's logged-in mark, as the cluster
    // login leaves a server; or another state.
    void set_all_states(uint32_t state) {
        std::vector<ServerCtx *> servers;
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            s->state = state;
            pthread_mutex_unlock(&s->mutex);
            servers.push_back(s);
        }
        pthread_mutex_unlock(&clust_srv_lock);
        for (ServerCtx *s : servers) {
            if (state == SRV_LOGGED_IN)
                set_server_wrr_login_status(s);
            else
                unset_server_wrr_login_status(s);
        }
    }
    void start_client() {
        ASSERT_TRUE(client_.start(AW_INTAKE_CLIENT, {},
                                  {"amberward_daemon_socket_type=TCPSOCKET",
                                   "amberward_daemon_tcp_port=" + std::to_string(conf.tcp_port),
                                   "amberward_daemon_id=" + std::to_string(conf.daemon_id)}));
        for (std::string l = client_.line(Ms(30000)); l != "ready"; l = client_.line(Ms(30000))) {
            ASSERT_FALSE(l.empty()) << "the client stopped early\n" << log_text();
            ASSERT_EQ(l.find("failed"), std::string::npos) << l;
            unsigned long v = 0;
            if (sscanf(l.c_str(), "app %lu", &v) == 1) app_ = static_cast<uint32_t>(v);
            if (sscanf(l.c_str(), "session %lu", &v) == 1) session_ = static_cast<uint32_t>(v);
        }
    }
    std::string ask(const std::string &cmd, Ms limit = Ms(30000)) {
        EXPECT_TRUE(client_.say(cmd + "\n"));
        return client_.line(limit);
    }
    uint64_t requests(uint8_t type, uint16_t opcode) {
        uint64_t n = 0;
        for (uint32_t node = 0; node < sim_.size(); ++node)
            n += sim_.log().count(node, type, opcode).requests;
        return n;
    }
};

TEST_F(IntakeCluster, ServicesLocalAnswersAndForwardedRequests) {
    start_cluster(2);
    start_client();
    EXPECT_EQ(ask("cluster"), "cluster 0x0 2 2");
    EXPECT_EQ(ask("sessinfo"), "sessinfo 0x0");
    const uint64_t info0 = requests('V', 148), part0 = requests('V', 162);
    EXPECT_EQ(ask("info"), "info 0x0");
    EXPECT_EQ(requests('V', 148), info0 + 1);
    // Forwarded (the node answers what it makes of the application's
    // handle in the request; only the partition name is the daemon's).
    EXPECT_EQ(ask("partition PARTITION_1").rfind("partition 0x", 0), 0u);
    EXPECT_EQ(requests('V', 162), part0 + 1);
    // No usable server: both are answered from the daemon's cache.
    set_all_states(SRV_DOWN);
    EXPECT_EQ(ask("info"), "info 0x0");
    EXPECT_EQ(ask("partition PARTITION_1"), "partition 0x0");
    EXPECT_EQ(requests('V', 148), info0 + 1);
    EXPECT_EQ(requests('V', 162), part0 + 1);
    set_all_states(SRV_LOGGED_IN);
    EXPECT_EQ(ask("audit"), "audit 0x0 6");
}

TEST_F(IntakeCluster, BusyAnswersAreRetried) {
    start_cluster(1);
    start_client();
    hsmsim::AnswerFault busy;
    busy.command = hsmsim::CommandKey{'V', 148};
    busy.times = 2;
    busy.hsm_status = 187;
    const uint64_t before = requests('V', 148);
    sim_.node(0).faults().add(busy);
    EXPECT_EQ(ask("info"), "info 0x0");
    EXPECT_EQ(requests('V', 148), before + 3);
    EXPECT_TRUE(wait_log("Retrying command:0x94(0x56) as Server:0 is busy", 2));
    // More busy answers than retries: the last busy answer is the answer.
    busy.times = 4;
    sim_.node(0).faults().add(busy);
    EXPECT_EQ(ask("info").rfind("info 0x", 0), 0u);
    EXPECT_EQ(requests('V', 148), before + 3 + 4);
    EXPECT_TRUE(wait_log("Dropping command. max retry attempts(3) reached for opcode 0x94 msg type 0x56"));
    sim_.node(0).faults().clear();
}

TEST_F(IntakeCluster, EightThreadsEachRequestAnsweredOnce) {
    start_cluster(2);
    start_client();
    const uint64_t before = requests('V', 148);
    EXPECT_EQ(ask("threads 8 25", Ms(120000)), "threads 200 0");
    EXPECT_EQ(requests('V', 148), before + 200);
}

// A session key's delete goes to the node that holds the key, and the key
// leaves the application; another application's key is refused.
TEST_F(IntakeCluster, SessionKeyDeleteGoesToItsNode) {
    start_cluster(2);
    start_client();
    session_mark_privilege_app_sessions(app_index_of(app_));
    pthread_mutex_lock(&lgn_lock);
    glgn_info.app_count = 1;
    pthread_mutex_unlock(&lgn_lock);
    const uint64_t key = 0x2460000;
    ASSERT_EQ(new_sesskey(session_ & 0x3FFFFFFF, key, 1), 0);
    const uint64_t on1 = sim_.log().count(1, 'V', 17).requests;
    const uint64_t on0 = sim_.log().count(0, 'V', 17).requests;
    std::string r = ask("delete " + std::to_string(key));
    EXPECT_EQ(r.rfind("delete 0x", 0), 0u) << r;
    EXPECT_EQ(sim_.log().count(1, 'V', 17).requests, on1 + 1);
    EXPECT_EQ(sim_.log().count(0, 'V', 17).requests, on0);
    uint32_t node = 0;
    EXPECT_NE(is_session_key(key, session_ & 0x3FFFFFFF, &node), SESS_KEY_OWN);
}

// A request pending on a node that goes away is answered "server lost".
TEST_F(IntakeCluster, LostNodeAnswersItsPendingRequest) {
    start_cluster(1);
    start_client();
    // Logged in, as the cluster login would leave it.
    session_mark_privilege_app_sessions(app_index_of(app_));
    pthread_mutex_lock(&lgn_lock);
    glgn_info.app_count = 1;
    pthread_mutex_unlock(&lgn_lock);
    hsmsim::AnswerFault stall;
    stall.command = hsmsim::CommandKey{'V', 152};
    stall.stall = true;
    sim_.node(0).faults().add(stall);
    const uint64_t before = requests('V', 152);
    ASSERT_TRUE(client_.say("fwversion\n"));
    ASSERT_TRUE(poll_until([&] { return requests('V', 152) == before + 1; }, Ms(10000)))
        << client_.line(Ms(1000));
    sim_.node(0).stop();
    EXPECT_EQ(client_.line(Ms(30000)), "fwversion 0x30000088");
}

}  // namespace
}  // namespace awtest
