// End to end: an application of the SDK's client build (a child process)
// gets, approves, lists and deletes quorum tokens through the daemon running
// in this process, logged in to three simulated nodes. Every token request
// reaches each node on its management connection; the daemon's approved
// records follow the approvals and deletes.
#include "app_cluster.h"
#include "mxn_tokens.h"

namespace awtest {
namespace {

constexpr uint64_t kKey = 0x4321;
constexpr uint16_t kUseKey = 5;

class TokenCluster : public AppCluster {
  protected:
    aw::ChildProcess client_;

    void SetUp() override {
        AppCluster::SetUp();
        del_all_tokens();
    }
    void TearDown() override {
        stop_app(client_);
        AppCluster::TearDown();
    }

    // Three nodes with the token user and two approvers, M = 2 for key use,
    // and the application logged in to all of them.
    void start_logged_in() {
        start_sim(3, [&](hsmsim::NodeConfig &c) {
            hsmsim::PartitionSpec p;
            p.name = c.partition;
            for (const char *name : {kUser, "bob", "carol"}) {
                hsmsim::UserSpec u;
                u.name = name;
                u.password = kPassword;
                p.users.push_back(u);
            }
            c.partitions.push_back(p);
        });
        for (uint32_t n = 0; n < 3; ++n)
            sim_.node(n).edit_state([](hsmsim::HsmState &s) {
                s.partition(s.own_partition()).quorum.m_values[kUseKey] = 2;
            });
        sim_.node(0).faults().add(aw::announce_cluster());
        start_daemon();
        for (uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(wait_log(completed(n))) << log_text();
        start_app(client_, AW_TOKEN_CLIENT);
        if (HasFatalFailure()) return;
        log_in_everywhere(client_);
    }

    using AppCluster::ask;
    std::string ask(const std::string &cmd, Ms limit = Ms(60000)) {
        return ask(client_, cmd, limit);
    }

    size_t node_tokens(uint32_t n) {
        size_t count = 0;
        sim_.node(n).edit_state([&](hsmsim::HsmState &s) {
            count = s.partition(s.own_partition()).quorum.tokens.size();
        });
        return count;
    }

    // Token requests (get, approve, list, delete) the nodes received, after
    // checking each came on a management connection.
    size_t token_requests_on_management() {
        size_t seen = 0;
        for (const hsmsim::Observation &o : sim_.log().select(hsmsim::ObsKind::Received, 'V')) {
            const uint16_t op = o.header.opcode;
            if (op != 218 && op != 219 && op != 220 && op != 222) continue;
            ++seen;
            EXPECT_EQ(o.role, hsmsim::Role::Management) << o.node_id << " opcode " << op;
        }
        return seen;
    }

    bool approved() { return is_mxn_key_approved(kKey, kUseKey, nullptr, 0) == 1; }

    // Get three tokens and approve them with bob and carol on every node.
    void get_and_approve() {
        ASSERT_EQ(ask("get 5 " + std::to_string(kKey)).rfind("get 0x0 240 0 1 2", 0), 0u);
        client_.line(Ms(10000));  // the ring line
        ASSERT_EQ(ask("approve bob carol"), "approve 0x0") << log_text();
        ASSERT_TRUE(approved());
    }
};

TEST_F(TokenCluster, GetGivesOneTokenPerNodeAndAFailingNodeShowsInTheRing) {
    start_logged_in();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ask("get 5 " + std::to_string(kKey)), "get 0x0 240 0 1 2") << log_text();
    EXPECT_EQ(client_.line(Ms(10000)), "ring 0:0x0 1:0x0 2:0x0");

    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{'V', 218};
    f.hsm_status = 0xAB;
    sim_.node(1).faults().add(f);
    EXPECT_EQ(ask("get 5 " + std::to_string(kKey)), "get 0x0 160 0 2") << log_text();
    EXPECT_EQ(client_.line(Ms(10000)), "ring 0:0x0 1:0xab 2:0x0");

    EXPECT_EQ(token_requests_on_management(), 6u);
}

TEST_F(TokenCluster, ApprovedTokensAreListedAndEachDeleteTypeEmptiesTheNodes) {
    start_logged_in();
    ASSERT_FALSE(HasFatalFailure());
    get_and_approve();
    ASSERT_FALSE(HasFatalFailure());
    pthread_mutex_lock(&token_count_lock);
    EXPECT_EQ(token_count, 1);
    EXPECT_EQ(num_pending_approve_tokens, 0);
    pthread_mutex_unlock(&token_count_lock);

    // Three entries of 84 + 2 x 32 bytes, both approvers on each node.
    EXPECT_EQ(ask("list 8836"), "list 0x0 3 444 0/1/2:bob,carol 1/1/2:bob,carol 2/1/2:bob,carol")
        << log_text();
    // A buffer for one entry: 183 with the entry of the node that answered
    // first.
    const std::string page = ask("list 200");
    EXPECT_EQ(page.rfind("list 0xb7 1 148 ", 0), 0u) << page;
    EXPECT_NE(page.find("/1/2:bob,carol"), std::string::npos) << page;

    EXPECT_EQ(ask("delete 0"), "delete 0x0") << log_text();
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(node_tokens(n), 0u) << n;
    EXPECT_FALSE(approved());

    get_and_approve();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ask("delete 8"), "delete 0x0") << log_text();
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(node_tokens(n), 0u) << n;
    EXPECT_FALSE(approved());

    get_and_approve();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ask("delete 4"), "delete 0x0") << log_text();
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(node_tokens(n), 0u) << n;
    EXPECT_FALSE(approved());
    EXPECT_EQ(ask("list 8836"), "list 0x0 0 0");
    pthread_mutex_lock(&token_count_lock);
    EXPECT_EQ(token_count, 0);
    pthread_mutex_unlock(&token_count_lock);
    // Three gets, approvals, lists and deletes, on each of the nodes.
    EXPECT_EQ(token_requests_on_management(), 3u * 12u);
}

// A token whose entry no page can hold (300 approvers) on node 0: that node
// answers pages that only count it. The application gets the other nodes'
// entries with totals that match them, never a length its buffer was not
// filled to.
TEST_F(TokenCluster, AnEntryLargerThanAnyPageIsNotPromised) {
    start_logged_in();
    ASSERT_FALSE(HasFatalFailure());
    for (uint32_t n = 0; n < 3; ++n)
        sim_.node(n).edit_state([n](hsmsim::HsmState &s) {
            hsmsim::QuorumToken t;
            t.id = 1;
            t.service = kUseKey;
            t.key = kKey;
            t.user = kUser;
            t.required = 2;
            for (int i = 0; i < (n == 0 ? 300 : 1); ++i)  // crypto users approve
                t.approvers.push_back({1u, "approver" + std::to_string(i)});
            s.partition(s.own_partition()).quorum.tokens.push_back(t);
        });
    EXPECT_EQ(ask("list 40000"), "list 0x0 2 232 1/1/1:approver0 2/1/1:approver0") << log_text();
}
}  // namespace
}  // namespace awtest
