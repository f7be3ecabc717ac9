// End to end: a real application of the SDK's client build (a child
// process) -> the daemon running in this process -> simulated nodes. The
// servers are put in state 8 here, as the cluster login would. Every
// request the client makes gets its one answer.
#include <optional>

#include "byte_order.h"
#include "app_cluster.h"
#include "des3_mitigation.h"
#include "loadbalancer.h"
#include "login_info.h"
#include "net_settings.h"
#include "rsrc_tables.h"
#include "sess_keys.h"

namespace awtest {
namespace {

class IntakeCluster : public AppCluster {
  protected:
    aw::ChildProcess client_;
    uint32_t app_ = 0;
    uint32_t session_ = 0;
    std::optional<NetSettings> saved_net_;

    void TearDown() override {
        stop_app(client_);
        ClusterHarness::TearDown();
        if (saved_net_) net_settings_apply(&*saved_net_);
        ha_set_op_rows(nullptr, 0);
        glgn_info = LoginInfo{};
    }

    void start_cluster(size_t n, const std::function<void(hsmsim::NodeConfig &)> &tweak = {},
                       const DaemonOptions &options = {}) {
        start_sim(n, [&](hsmsim::NodeConfig &c) {
            c.registration_logged_in = true;
            if (tweak) tweak(c);
        });
        if (n > 1) sim_.node(0).faults().add(aw::announce_cluster());
        start_daemon(options);
        for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(wait_log(completed(i))) << log_text();
        set_all_states(SRV_LOGGED_IN);
        conf.command_retry_attempt_count = 3;
        conf.command_retry_attempt_time = 30;
    }
    void start_client() {
        start_app(client_, AW_INTAKE_CLIENT, [&](const std::string &l) {
            unsigned long v = 0;
            if (sscanf(l.c_str(), "app %lu", &v) == 1) app_ = static_cast<uint32_t>(v);
            if (sscanf(l.c_str(), "session %lu", &v) == 1) session_ = static_cast<uint32_t>(v);
        });
    }
    using AppCluster::ask;
    std::string ask(const std::string &cmd, Ms limit = Ms(30000)) {
        return ask(client_, cmd, limit);
    }
    // Logged in, as the cluster login would leave the application.
    void log_in_app() { mark_app_logged_in(app_); }
    // The Secure Machine conversation of every server, as the SM handshake
    // leaves it (2: done) with the cookie the node gave.
    void set_sm_conversations(int32_t state, uint8_t cookie_byte) {
        std::vector<std::pair<int, int>> nodes;
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            s->sm_hs_state = state;
            memset(s->sm_cookie, cookie_byte, sizeof s->sm_cookie);
            nodes.emplace_back(static_cast<int>(s->nodeid), static_cast<int>(s->zoneid));
            pthread_mutex_unlock(&s->mutex);
        }
        pthread_mutex_unlock(&clust_srv_lock);
        for (auto [node, zone] : nodes) {
            if (state == 2)
                set_wrr_flags(node, WRR_SM_READY, zone);
            else
                clear_wrr_flags(node, WRR_SM_READY, zone);
        }
    }
    // What the nodes' handlers acted on for one command ("key 0x...").
    std::vector<std::pair<uint32_t, std::string>> acted(uint16_t opcode) {
        std::vector<std::pair<uint32_t, std::string>> out;
        for (const hsmsim::Observation &o : sim_.log().select(hsmsim::ObsKind::Acted, 'V'))
            if (o.header.opcode == opcode) out.emplace_back(o.node_id, o.note);
        return out;
    }
    // Messages of one class a node received (any opcode) and sent.
    hsmsim::CommandCount messages(uint32_t node, uint8_t type) {
        hsmsim::CommandCount n;
        for (const auto &[key, c] : sim_.log().counts(node)) {
            if (key.first != type) continue;
            n.requests += c.requests;
            n.answers += c.answers;
        }
        return n;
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
    // Forwarded: the node answers on the worker session it arrives on (the
    // partition name in it is the daemon's).
    EXPECT_EQ(ask("partition PARTITION_1"), "partition 0x0");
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
    EXPECT_TRUE(
        wait_log("Dropping command. max retry attempts(3) reached for opcode 0x94 msg type 0x56"));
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
    const auto deleted = acted(17);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].first, 1u);
    EXPECT_EQ(deleted[0].second, "key 0x2460000");
}

// A key the daemon does not hold for the application is a token key: its
// delete reaches every node as the daemon's tombstone of that key. Neither
// node knows it, and their common answer is the application's.
TEST_F(IntakeCluster, TokenKeyDeleteArrivesAsTombstone) {
    start_cluster(2);
    start_client();
    log_in_app();
    const uint64_t before = requests('V', 45);
    EXPECT_EQ(ask("delete 4660"), "delete 0xa8") << log_text();
    EXPECT_EQ(requests('V', 45), before + 2) << log_text();
    EXPECT_EQ(requests('V', 17), 0u);
    const auto tombstoned = acted(45);
    ASSERT_EQ(tombstoned.size(), 2u);
    for (const auto &[node, note] : tombstoned) EXPECT_EQ(note, "key 0x1234") << node;
    EXPECT_NE(tombstoned[0].first, tombstoned[1].first);
}

// A context is the node's that made it: its handle carries that node's id
// in its top byte, and its free goes back to that node.
TEST_F(IntakeCluster, ContextAllocAndFreeCarryTheNodeByte) {
    start_cluster(2);
    start_client();
    log_in_app();
    for (int round = 0; round < 2; ++round) {
        uint64_t alloc_before[2] = {sim_.log().count(0, 'Y', 1).requests,
                                    sim_.log().count(1, 'Y', 1).requests};
        std::string r = ask("ctx");
        unsigned st = 1;
        unsigned long long ctx = 0;
        ASSERT_EQ(sscanf(r.c_str(), "ctx %x %llx", &st, &ctx), 2) << r;
        ASSERT_EQ(st, 0u) << r;
        const uint32_t node = static_cast<uint32_t>(ctx >> 56);
        ASSERT_LT(node, 2u) << r;
        EXPECT_EQ(sim_.log().count(node, 'Y', 1).requests, alloc_before[node] + 1);
        EXPECT_EQ(sim_.log().count(1 - node, 'Y', 1).requests, alloc_before[1 - node]);
        const uint64_t free_before = sim_.log().count(node, 'Y', 2).requests;
        const uint64_t other_before = sim_.log().count(1 - node, 'Y', 2).requests;
        EXPECT_EQ(ask("free " + std::to_string(ctx)), "free 0x0");
        EXPECT_EQ(sim_.log().count(node, 'Y', 2).requests, free_before + 1);
        EXPECT_EQ(sim_.log().count(1 - node, 'Y', 2).requests, other_before);
        // Freed once: the daemon no longer knows it.
        EXPECT_NE(ask("free " + std::to_string(ctx)), "free 0x0");
        EXPECT_EQ(sim_.log().count(node, 'Y', 2).requests, free_before + 1);
    }
}

// A single-node Secure Machine request: the node sees the server's cookie
// in place of the application's, and the answer comes behind a one-entry
// reply block with the SM status in host order.
TEST_F(IntakeCluster, SmSingleNodeRequestHasItsReplyBlock) {
    start_cluster(1, [](hsmsim::NodeConfig &c) {
        c.sm_cookie.fill(0x5C);
        c.sm_status = 0x1234;
    });
    // Node 0 enabled, as a cluster information message leaves it.
    pthread_mutex_lock(&clust_srv_lock);
    enabled_node_id_mask |= 1;
    pthread_mutex_unlock(&clust_srv_lock);
    start_client();
    log_in_app();
    // No SM conversation yet: the application is refused, nothing is sent.
    std::string first = ask("sm 8");
    EXPECT_EQ(first.rfind("sm 0x26b ", 0), 0u) << first;
    ASSERT_EQ(update_app_sm_supported_flag(static_cast<uint16_t>(app_index_of(app_)), 1), 0);
    // No server has an SM conversation yet.
    std::string none = ask("sm 8");
    EXPECT_EQ(none.rfind("sm 0x26b ", 0), 0u) << none;
    EXPECT_EQ(requests('r', 0), 0u);
    set_sm_conversations(2, 0x5C);
    EXPECT_EQ(ask("sm 8"), "sm 0x0 0x1234 104 0x0 0 1 0x1234 1");
    EXPECT_EQ(ask("sm 0"), "sm 0x0 0x1234 96 0x0 0 1 0x1234 1") << log_text();
    EXPECT_EQ(requests('r', 0), 2u);
    // A cookie the node did not give names no conversation there: SM
    // status 622.
    set_sm_conversations(2, 0x11);
    std::string r = ask("sm 8");
    EXPECT_EQ(r.rfind("sm 0x0 0x26e ", 0), 0u) << r;
    EXPECT_EQ(requests('r', 0), 3u);
}

// A node whose SM application is not running (622) ends the server's SM
// conversation when its answer is delivered: the next request has no
// server for it.
TEST_F(IntakeCluster, SmNotRunningEndsTheConversation) {
    start_cluster(1, [](hsmsim::NodeConfig &c) { c.sm_status = 622; });
    pthread_mutex_lock(&clust_srv_lock);
    enabled_node_id_mask |= 1;
    pthread_mutex_unlock(&clust_srv_lock);
    start_client();
    log_in_app();
    ASSERT_EQ(update_app_sm_supported_flag(static_cast<uint16_t>(app_index_of(app_)), 1), 0);
    set_sm_conversations(2, 0);
    const uint64_t version = sm_cluster_version.load();
    EXPECT_EQ(ask("sm 4"), "sm 0x0 0x26e 100 0x0 0 1 0x26e 1");
    EXPECT_EQ(sm_cluster_version.load(), version + 1);
    std::string r = ask("sm 4");
    EXPECT_EQ(r.rfind("sm 0x26b ", 0), 0u) << r;
    EXPECT_EQ(requests('r', 0), 1u);
}

// A 3DES key past the node's usage limit: a blocking request is told the
// key is being refreshed, the node gets the refresh, and once the key is
// fresh a non-blocking request past the limit gets the node's 153.
TEST_F(IntakeCluster, Des3KeyPastTheNodeLimit) {
    DaemonOptions reuse;
    reuse.client_extra = {{"enable_3des_key_reuse", "\"yes\""}};  // the later key holds
    start_cluster(
        1, [](hsmsim::NodeConfig &c) { c.des3_usage_limit = 1; }, reuse);
    ASSERT_EQ(conf.enable_3des_key_reuse, 1);
    start_client();
    log_in_app();
    // A 3DES key on the node, for every user, encryption allowed.
    const uint64_t key = 0x3021;
    hsmsim::KeyProvision k;
    k.handle = key;
    k.key_class = 4;  // secret
    k.key_type = 21;  // 3DES
    k.value.assign(24, 0x5A);
    const std::string allowed = "1\n";
    k.attributes = {0x00, 0x00, 0x01, 0x04, 0, 0, 0, static_cast<uint8_t>(allowed.size())};
    k.attributes.insert(k.attributes.end(), allowed.begin(), allowed.end());
    ASSERT_EQ(sim_.node(0).provision_key(k), 0u);
    EXPECT_EQ(ask("des3 " + std::to_string(key) + " 0"), "des3 0x0");
    EXPECT_EQ(messages(0, 20).requests, 0u);
    EXPECT_EQ(ask("des3 " + std::to_string(key) + " 0"), "des3 0x4000005a");
    // The refresh reaches the node, which answers it; the key is fresh.
    ASSERT_TRUE(poll_until([&] { return messages(0, 'l').answers >= 1; })) << log_text();
    ASSERT_TRUE(poll_until([&] { return check_3des_key_usage_mitigation(key) == 0; }))
        << log_text();
    EXPECT_EQ(messages(0, 20).requests, 1u);
    EXPECT_EQ(ask("des3 " + std::to_string(key) + " 1"), "des3 0x0");
    EXPECT_EQ(ask("des3 " + std::to_string(key) + " 1"), "des3 0x99");
    EXPECT_EQ(requests('W', 0x40E), 4u);
}

// Audit data the application set travels with its following requests.
TEST_F(IntakeCluster, AuditDataReachesTheNode) {
    start_cluster(1);
    start_client();
    EXPECT_EQ(ask("auditset"), "auditset 0x0");
    sim_.log().clear();
    EXPECT_EQ(ask("info"), "info 0x0");
    bool marked = false;
    for (const hsmsim::Observation &o : sim_.log().select(hsmsim::ObsKind::Received, 'V'))
        if (o.header.opcode == 148 && o.has_packet && o.packet.audit) marked = true;
    EXPECT_TRUE(marked);
    std::vector<std::string> audits;
    for (const hsmsim::Observation &o : sim_.log().select(hsmsim::ObsKind::Audit, 'V'))
        if (o.header.opcode == 148) audits.push_back(o.note);
    EXPECT_EQ(audits, std::vector<std::string>{"auditY"});
    // Read back from the daemon, it is still the application's.
    EXPECT_EQ(ask("audit"), "audit 0x0 6");
}

// A request pending on a node that goes away is answered "server lost".
TEST_F(IntakeCluster, LostNodeAnswersItsPendingRequest) {
    start_cluster(1);
    start_client();
    log_in_app();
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

// One worker connection closed by a node while its management connection
// stays: the request sent on that worker is answered "server lost" as soon
// as the connection is gone, not at its time limit, and exactly once; the
// cluster goes on serving.
TEST_F(IntakeCluster, DroppedWorkerAnswersItsPendingRequest) {
    // The management connections stay up for as long as the request could
    // wait, whatever their keep-alive does here.
    saved_net_ = net_settings();
    NetSettings patient = *saved_net_;
    patient.mgmt_read_timeout_ms = 60000;
    net_settings_apply(&patient);
    start_cluster(2);
    start_client();
    log_in_app();
    hsmsim::AnswerFault stall;
    stall.command = hsmsim::CommandKey{'V', 152};
    stall.stall = true;
    for (uint32_t n = 0; n < 2; ++n) sim_.node(n).faults().add(stall);
    const uint64_t before = requests('V', 152);
    ASSERT_TRUE(client_.say("fwversion\n"));
    ASSERT_TRUE(poll_until([&] { return requests('V', 152) == before + 1; }, Ms(10000)))
        << client_.line(Ms(1000));
    uint32_t node = 0;
    int worker = -1;
    for (const hsmsim::Observation &o : sim_.log().select(hsmsim::ObsKind::Received, 'V')) {
        if (o.header.opcode != 152) continue;
        node = o.node_id;
        worker = o.worker_index;
    }
    ASSERT_GE(worker, 0) << "the request did not go on a worker connection";
    for (uint32_t n = 0; n < 2; ++n) sim_.node(n).faults().clear();
    // That worker closes on the next message it takes in (a keep-alive).
    hsmsim::CloseAfter drop;
    drop.scope = hsmsim::Scope::Worker;
    drop.worker_index = worker;
    drop.messages = 1;
    sim_.node(node).faults().add(drop);
    ASSERT_TRUE(wait_log("Connection lost with Server", 1, Ms(15000))) << log_text();
    EXPECT_EQ(client_.line(Ms(2000)), "fwversion 0x30000088") << log_text();
    EXPECT_EQ(ask("fwversion"), "fwversion 0x0") << log_text();
    EXPECT_EQ(client_.line(Ms(500)), "") << "a request answered twice";
}

}  // namespace
}  // namespace awtest
