// End to end: a real application (the SDK's client build, a child process)
// finds and splits keys through the daemon running in this process on three simulated
// nodes. The servers are put in state 8 as the cluster login leaves them.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "app_cluster.h"
#include "loadbalancer.h"
#include "rsrc_tables.h"
#include "zym2_sessions.h"

namespace awtest {
namespace {

constexpr uint32_t kNodes = 3;

// Object numbers from 10000 on, clear of the node's own objects.
uint64_t handle(uint32_t owner_node, uint32_t number) {
    return (uint64_t{owner_node} << 27) | (10000 + number);
}

class FindSplitCluster : public AppCluster {
  protected:
    aw::ChildProcess client_;

    void TearDown() override {
        stop_app(client_);
        AppCluster::TearDown();
    }

    // Three nodes, each with a crypto user. Without `login` the servers are
    // put in state 8 as the cluster login leaves them (the nodes count a
    // registration as logged in); with it the application logs in through
    // the daemon's cluster login, as creating keys needs.
    void start_cluster(bool login = false, const DaemonOptions &options = {}) {
        start_user_cluster(kNodes, options, [&](hsmsim::NodeConfig &c, hsmsim::UserSpec &) {
            c.registration_logged_in = !login;
        });
        if (HasFatalFailure()) return;
        if (!login) set_all_states(SRV_LOGGED_IN);
        uint32_t app = 0;
        start_app(client_, AW_FIND_CLIENT, [&](const std::string &l) {
            unsigned long v = 0;
            if (sscanf(l.c_str(), "app %lu", &v) == 1) app = static_cast<uint32_t>(v);
        });
        if (HasFatalFailure()) return;
        if (login) {
            log_in_everywhere(client_);
            return;
        }
        mark_app_logged_in(app);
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

    using AppCluster::ask;
    std::string ask(const std::string &cmd, Ms limit = Ms(30000)) {
        return ask(client_, cmd, limit);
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

    struct SplitResult {
        std::vector<uint64_t> handles;
        std::string status;
    };
    SplitResult split(uint64_t source, uint32_t n, bool token) {
        std::istringstream in(ask("split " + std::to_string(source) + " " + std::to_string(n) +
                                  " " + (token ? "1" : "0")));
        SplitResult r;
        std::string word;
        uint32_t made = 0;
        in >> word >> made;
        for (uint32_t i = 0; i < made; ++i) {
            uint64_t h = 0;
            in >> std::hex >> h;
            r.handles.push_back(h);
        }
        in >> word >> r.status;
        return r;
    }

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
TEST_F(FindSplitCluster, MoreThanABatchOnOneNodeIsFetchedInTwoAndMerged) {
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
    ASSERT_EQ(all.n, baseline_ + 1508u) << log_text();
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

    EXPECT_EQ(ask("count"), "count 0x0 " + std::to_string(baseline_ + 1508)) << log_text();
    Found first = find(0, 1000), rest = find(1000, 1000);
    EXPECT_EQ(first.status, "0xb7") << log_text();
    EXPECT_EQ(rest.status, "0x0");
    ASSERT_EQ(first.handles.size(), 1000u);
    ASSERT_EQ(rest.n, baseline_ + 508u) << log_text();
    first.handles.insert(first.handles.end(), rest.handles.begin(), rest.handles.end());
    EXPECT_EQ(first.handles, want);
}

// Node 1 holds more than a batch, but leaves use (its login failed) before
// its 183 comes in: it is counted finished with 173, is not asked again,
// and the others' keys are given with its first batch. (A node whose
// connection is dropped gives no 183 at all: its answers are drained.)
TEST_F(FindSplitCluster, ANodeThatLeavesAfterA183IsMarkedAndTheOthersMerged) {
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
TEST_F(FindSplitCluster, ASingleKeyHeldByOneOfThreeIsFound) {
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

// ---- split ----

// A token split is made under the same handles with the same values on
// every node, and every node hears of it in a 408-byte key-push notice.
TEST_F(FindSplitCluster, ATokenSplitGivesTheSameKeysOnEveryNode) {
    start_cluster(true);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t source = handle(0, 500);
    for (uint32_t n = 0; n < kNodes; ++n) provision(n, {source});
    ASSERT_FALSE(HasFatalFailure());
    const SplitResult r = split(source, 3, true);
    ASSERT_EQ(r.status, "0x0") << log_text();
    ASSERT_EQ(r.handles.size(), 3u);
    std::vector<std::vector<uint8_t>> values;
    for (uint64_t h : r.handles) {
        const hsmsim::ObjectListing *o = nullptr;
        std::vector<hsmsim::ObjectListing> first = sim_.node(0).objects();
        for (const auto &l : first)
            if (l.handle == h) o = &l;
        ASSERT_NE(o, nullptr) << std::hex << h;
        values.push_back(o->value);
    }
    for (uint32_t n = 1; n < kNodes; ++n) {
        std::vector<hsmsim::ObjectListing> objs = sim_.node(n).objects();
        for (size_t i = 0; i < r.handles.size(); ++i) {
            auto it = std::find_if(objs.begin(), objs.end(), [&](const hsmsim::ObjectListing &l) {
                return l.handle == r.handles[i];
            });
            ASSERT_NE(it, objs.end()) << "node " << n << " key " << i;
            EXPECT_TRUE(it->token);
            EXPECT_EQ(it->value, values[i]) << "node " << n << " key " << i;
        }
        EXPECT_EQ(sim_.log().count(n, 'V', 24).requests, 1u) << n;
    }
    ASSERT_TRUE(sim_.log().wait_for(
        [&](const hsmsim::ObservationLog::Entries &es) {
            std::set<uint32_t> told;
            for (const hsmsim::Observation &o : es)
                if (o.kind == hsmsim::ObsKind::Received && o.header.msg_type == 8 &&
                    o.header.opcode == 24 && o.header.in_len == 408)
                    told.insert(o.node_id);
            return told.size() == kNodes;
        },
        Ms(10000)));
}

// A session split stays on the node that made it.
TEST_F(FindSplitCluster, ASessionSplitStaysOnTheFirstNode) {
    start_cluster(true);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t source = handle(0, 501);
    for (uint32_t n = 0; n < kNodes; ++n) provision(n, {source});
    ASSERT_FALSE(HasFatalFailure());
    const SplitResult r = split(source, 2, false);
    ASSERT_EQ(r.status, "0x0") << log_text();
    ASSERT_EQ(r.handles.size(), 2u);
    uint64_t splits = 0;
    for (uint32_t n = 0; n < kNodes; ++n) splits += sim_.log().count(n, 'V', 24).requests;
    EXPECT_EQ(splits, 1u);
}

// With create_object_minimum_nodes 3 and the split failing on two nodes,
// the twelve new keys are tombstoned on the first node, each exactly once,
// and the application hears 0x3000008a.
TEST_F(FindSplitCluster, TooFewHoldersRemoveEveryNewKeyOnce) {
    DaemonOptions o;
    o.client_extra = {{"create_object_minimum_nodes", "3"}};
    start_cluster(true, o);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t source = handle(0, 502);
    for (uint32_t n = 0; n < kNodes; ++n) provision(n, {source});
    ASSERT_FALSE(HasFatalFailure());
    hsmsim::AnswerFault refuse;
    refuse.command = hsmsim::CommandKey{'V', 24};
    refuse.hsm_status = 0xA3;
    for (uint32_t n : {1u, 2u}) sim_.node(n).faults().add(refuse);
    const SplitResult r = split(source, 12, true);
    EXPECT_EQ(r.status, "0x3000008a") << log_text();
    EXPECT_EQ(sim_.log().count(0, 'V', 45).requests, 12u);
    for (uint32_t n : {1u, 2u}) EXPECT_EQ(sim_.log().count(n, 'V', 45).requests, 0u);
    size_t gone = 0;
    for (const hsmsim::ObjectListing &l : sim_.node(0).objects()) gone += l.tombstoned;
    EXPECT_EQ(gone, 12u) << "every new key removed";
    EXPECT_NE(log_text().find("[create_object_min_nodes]Required number of servers(3) not "
                              "available during"),
              std::string::npos);
    // The critical-error report, in the log directory.
    ASSERT_TRUE(wait_log("Critical error info logs are generated in")) << log_text();
    bool report = false;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
        if (e.path().filename().string().rfind("critical_err_info_", 0) == 0) report = true;
    EXPECT_TRUE(report);
}

}  // namespace
}  // namespace awtest
