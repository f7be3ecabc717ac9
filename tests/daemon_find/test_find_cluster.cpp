// End to end: a real application (the SDK's client build, a child process)
// finds keys through the daemon running in this process on three simulated
// nodes. The servers are put in state 8 as the cluster login leaves them.
#include <algorithm>
#include <set>
#include <sstream>

#include "child_process.h"
#include "cluster_harness.h"
#include "loadbalancer.h"
#include "login_info.h"
#include "rsrc_tables.h"
#include "zym2_sessions.h"

namespace awtest {
namespace {

constexpr uint32_t kNodes = 3;

// Object numbers from 10000 on, clear of the node's own objects.
uint64_t handle(uint32_t owner_node, uint32_t number) {
    return (uint64_t{owner_node} << 27) | (10000 + number);
}

class FindCluster : public ClusterHarness {
  protected:
    aw::ChildProcess client_;

    void TearDown() override {
        client_.say("quit\n");
        client_.wait(nullptr, Ms(10000));
        client_.kill_and_reap();
        ClusterHarness::TearDown();
        glgn_info = LoginInfo{};
    }

    void start_cluster() {
        start_sim(kNodes, [](hsmsim::NodeConfig &c) { c.registration_logged_in = true; });
        sim_.node(0).faults().add(aw::announce_cluster());
        start_daemon();
        for (uint32_t i = 0; i < kNodes; ++i) ASSERT_TRUE(wait_log(completed(i))) << log_text();
        std::vector<ServerCtx *> servers;
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            s->state = SRV_LOGGED_IN;
            pthread_mutex_unlock(&s->mutex);
            servers.push_back(s);
        }
        pthread_mutex_unlock(&clust_srv_lock);
        for (ServerCtx *s : servers) set_server_wrr_login_status(s);
        ASSERT_TRUE(client_.start(AW_FIND_CLIENT, {},
                                  {"amberward_daemon_socket_type=TCPSOCKET",
                                   "amberward_daemon_tcp_port=" + std::to_string(conf.tcp_port),
                                   "amberward_daemon_id=" + std::to_string(conf.daemon_id)}));
        uint32_t app = 0;
        for (std::string l = client_.line(Ms(30000)); l != "ready"; l = client_.line(Ms(30000))) {
            ASSERT_FALSE(l.empty()) << "the client stopped early\n" << log_text();
            ASSERT_EQ(l.find("failed"), std::string::npos) << l;
            unsigned long v = 0;
            if (sscanf(l.c_str(), "app %lu", &v) == 1) app = static_cast<uint32_t>(v);
        }
        // Logged in, as the cluster login would leave the application.
        session_mark_privilege_app_sessions(app_index_of(app));
        pthread_mutex_lock(&lgn_lock);
        glgn_info.app_count = 1;
        pthread_mutex_unlock(&lgn_lock);
    }

    // Secret keys for every user of the node's partition.
    void provision(uint32_t node, const std::vector<uint64_t> &handles) {
        for (uint64_t h : handles) {
            hsmsim::KeyProvision k;
            k.handle = h;
            k.key_class = 4;
            k.key_type = 31;  // AES
            k.value.assign(16, static_cast<uint8_t>(h));
            ASSERT_EQ(sim_.node(node).provision_key(k), 0u) << h;
        }
    }

    std::string ask(const std::string &cmd, Ms limit = Ms(30000)) {
        EXPECT_TRUE(client_.say(cmd + "\n"));
        return client_.line(limit);
    }

    struct Found {
        std::string status;
        uint32_t n = 0;
        std::vector<uint64_t> handles;
    };
    Found find(uint32_t start, uint32_t room) {
        std::istringstream in(ask("find " + std::to_string(start) + " " + std::to_string(room)));
        Found f;
        std::string word;
        in >> word >> f.status >> f.n;
        for (uint64_t h; in >> std::hex >> h;) f.handles.push_back(h);
        return f;
    }

    uint32_t node_of_server(ServerCtx *s) {
        pthread_mutex_lock(&s->mutex);
        const uint32_t n = s->nodeid;
        pthread_mutex_unlock(&s->mutex);
        return n;
    }
    void set_state(uint32_t node, uint32_t state) {
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            if (s->nodeid == node) s->state = state;
            pthread_mutex_unlock(&s->mutex);
        }
        pthread_mutex_unlock(&clust_srv_lock);
    }
    uint64_t finds(uint32_t node) { return sim_.log().count(node, 'V', 205).requests; }

    // What every node holds before the test's keys (the same handles on
    // each), found once through the daemon.
    std::vector<uint64_t> baseline() {
        Found f = find(0, 100);
        EXPECT_EQ(f.status, "0x0") << log_text();
        baseline_ = f.n;
        return f.handles;
    }
    uint32_t baseline_ = 0;
};

std::vector<uint64_t> numbered(uint32_t owner, uint32_t from, uint32_t n) {
    std::vector<uint64_t> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(handle(owner, from + i));
    return v;
}

// 1500 keys on node 0 (ten of them also on node 1), a few of each other
// node's own: node 0 is asked twice (from 0, then from 1100), the list has
// every key once, in node order, and pages of it line up.
TEST_F(FindCluster, MoreThanABatchOnOneNodeIsFetchedInTwoAndMerged) {
    start_cluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint64_t> before = baseline();
    const uint64_t asked_before = finds(0);
    provision(0, numbered(0, 1, 1500));
    provision(1, numbered(0, 1, 10));
    provision(1, numbered(1, 2000, 5));
    provision(2, numbered(2, 3000, 3));
    ASSERT_FALSE(HasFatalFailure());

    Found all = find(0, 2000);
    EXPECT_EQ(all.status, "0x0") << log_text();
    ASSERT_EQ(all.n, baseline_ + 1508u);
    std::vector<uint64_t> want = before;
    for (uint64_t h : numbered(0, 1, 1500)) want.push_back(h);
    for (uint64_t h : numbered(1, 2000, 5)) want.push_back(h);
    for (uint64_t h : numbered(2, 3000, 3)) want.push_back(h);
    EXPECT_EQ(all.handles, want);
    for (uint64_t h : all.handles)
        if (std::find(want.begin(), want.end(), h) == want.end()) ADD_FAILURE() << std::hex << h;
    EXPECT_EQ(finds(0), asked_before + 2);
    EXPECT_EQ(finds(1), asked_before + 1);
    EXPECT_EQ(finds(2), asked_before + 1);

    EXPECT_EQ(ask("count"), "count 0x0 " + std::to_string(baseline_ + 1508));
    Found first = find(0, 1000), rest = find(1000, 1000);
    EXPECT_EQ(first.status, "0xb7");
    EXPECT_EQ(rest.status, "0x0");
    ASSERT_EQ(first.handles.size(), 1000u);
    ASSERT_EQ(rest.n, baseline_ + 508u);
    first.handles.insert(first.handles.end(), rest.handles.begin(), rest.handles.end());
    EXPECT_EQ(first.handles, want);
}

// Node 1 holds more than a batch, but leaves use (its login failed) before
// its 183 comes in: it is counted finished with 173, is not asked again,
// and the others' keys are given with its first batch. (A node whose
// connection is dropped gives no 183 at all: its answers are drained.)
TEST_F(FindCluster, ANodeThatLeavesAfterA183IsMarkedAndTheOthersMerged) {
    start_cluster();
    ASSERT_FALSE(HasFatalFailure());
    baseline();
    provision(0, numbered(0, 1, 4));
    provision(1, numbered(1, 1, 1200));
    provision(2, numbered(2, 1, 2));
    ASSERT_FALSE(HasFatalFailure());
    hsmsim::AnswerFault later;
    later.command = hsmsim::CommandKey{'V', 205};
    later.delay = Ms(1500);
    sim_.node(1).faults().add(later);
    ASSERT_TRUE(client_.say("find 0 2000\n"));
    ASSERT_TRUE(poll_until([&] { return finds(1) == 2; }));
    set_state(1, SRV_LOGIN_FAILED);
    std::istringstream in(client_.line(Ms(30000)));
    std::string word, status;
    uint32_t n = 0;
    in >> word >> status >> n;
    EXPECT_EQ(status, "0x0") << log_text();
    // Node 1's first batch of 1100 begins with the objects every node holds.
    EXPECT_EQ(n, 1100 + 4 + 2) << "node 1's first batch, node 0's four, node 2's two";
    EXPECT_EQ(finds(1), 2u) << "not asked again";
    EXPECT_NE(log_text().find("Failed to complete findKey on server: 1, server state: 5"),
              std::string::npos)
        << log_text();
    set_state(1, SRV_LOGGED_IN);
}

// A key held by one node of three is found; the others report it missing.
TEST_F(FindCluster, ASingleKeyHeldByOneOfThreeIsFound) {
    start_cluster();
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t key = handle(2, 77);
    provision(2, {key});
    provision(0, {handle(0, 78)});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ask("single " + std::to_string(key)), "single 0x0") << log_text();
    for (uint32_t n = 0; n < kNodes; ++n) EXPECT_EQ(sim_.log().count(n, 'V', 191).requests, 1u);
    EXPECT_NE(log_text().find("Found key(" + std::to_string(key) + ") in node 2"),
              std::string::npos);
    for (uint32_t n : {0u, 1u})
        EXPECT_NE(log_text().find("Key(" + std::to_string(key) + ") not found in node " +
                                  std::to_string(n)),
                  std::string::npos)
            << n;
    EXPECT_EQ(ask("single " + std::to_string(handle(1, 99))), "single 0xa8");
}

}  // namespace
}  // namespace awtest
