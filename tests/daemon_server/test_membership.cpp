// Cluster membership against the simulated HSM: node 0 announces nodes 1
// and 2, whose handshakes complete about 5 s later, and cluster.info matches
// the golden file; a later version that disables node 2 removes it without
// a reconnect (two versions within 5 s are applied once, the newer); a
// server re-added under node id 0xDEAD keeps its node when the record it
// replaced closes; and CLUSTER_INFO messages the tables cannot take are
// refused.
#include <cstring>
#include <filesystem>
#include <regex>

#include "cluster_harness.h"
#include "loadbalancer.h"
#include "wire.h"

namespace awtest {
namespace {

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Membership : public ClusterHarness {
  protected:
    std::string info_path() const { return dir_.file("hsm/daemon/7/cluster.info"); }

    void start_three() {
        ASSERT_NO_FATAL_FAILURE(
            start_sim(3, [](hsmsim::NodeConfig &c) { c.zone_id = c.node_id ? 1 : 0; }));
        sim_.node(0).faults().add(aw::announce_cluster());  // node 0 announces the others
        ASSERT_NO_FATAL_FAILURE(start_daemon());
    }

    // The node list is the announcement's (the other nodes), with the
    // announcing node's own entry added once, in its own zone.
    std::string golden(int version, std::vector<std::string> enabled) {
        std::string g = read_text(std::string(getenv("AW_TEST_DATA")) + "/cluster.info.golden");
        for (int i = 0; i < 3; ++i)
            g = std::regex_replace(g, std::regex("@PORT" + std::to_string(i) + "@"),
                                   std::to_string(sim_.node(i).port()));
        for (int i = 0; i < 3; ++i)
            g = std::regex_replace(g, std::regex("@EN" + std::to_string(i) + "@"), enabled[i]);
        g = std::regex_replace(g, std::regex("@VERSION@"), std::to_string(version));
        return g;
    }

    // The body of a CLUSTER_INFO whose entries are the simulated nodes.
    hsmsim::Bytes body(int32_t version, std::vector<hsmsim::ClusterEntry> entries) const {
        return hsmsim::encode_cluster_info(version, entries);
    }
};

TEST_F(Membership, AnnouncedNodesJoinAndTheFileMatches) {
    ASSERT_NO_FATAL_FAILURE(start_three());
    ASSERT_TRUE(wait_log(completed(0))) << log_text();
    ASSERT_TRUE(
        wait_log("INF: handle_cluster_info_msg: Received new cluster info with version: 1 "
                 "and nservers: 2"));
    EXPECT_EQ(read_text(info_path()), golden(1, {"yes", "yes", "yes"}));
    ASSERT_TRUE(wait_log(completed(1)) && wait_log(completed(2))) << log_text();
    EXPECT_EQ(listed_servers(), 3u);

    // Version 2 disables node 1, version 3 (within the same 5 s) node 2:
    // only the newer table is applied.
    auto entries = sim_.peers_of(0);  // nodes 1 and 2
    entries[0].enabled = false;
    sim_.node(0).set_cluster_info(2, entries);
    sim_.node(0).send_cluster_info();
    ASSERT_TRUE(wait_log("Received new cluster info with version: 2"));
    entries[0].enabled = true;
    entries[1].enabled = false;
    sim_.node(0).set_cluster_info(3, entries);
    sim_.node(0).send_cluster_info();
    ASSERT_TRUE(wait_log("Received new cluster info with version: 3"));
    sim_.node(0).send_cluster_info();  // the same version again
    ASSERT_TRUE(
        wait_log("Received cluster version[3] is less than or equal to the current "
                 "cluster version[3]"));
    EXPECT_EQ(read_text(info_path()), golden(3, {"yes", "yes", "no"}));

    ASSERT_TRUE(wait_log("Disconnecting with node:2")) << log_text();
    EXPECT_EQ(count_log("Updating cluster to server version: "), 2u);  // versions 1 and 3
    EXPECT_TRUE(wait_log("left the cluster, not reconnecting")) << log_text();
    EXPECT_TRUE(poll_until([&] { return sim_.node(2).connection_count() == 0; }));
    EXPECT_EQ(listed_servers(), 2u);
    EXPECT_EQ(state_of(1), SRV_READY);
    auto accepted_by_2 = [&] {
        size_t n = 0;
        for (const auto &o : sim_.log().select(hsmsim::ObsKind::Accepted)) n += o.node_id == 2;
        return n;
    };
    size_t before = accepted_by_2();
    std::this_thread::sleep_for(Ms(2500));  // longer than reconnect_interval
    EXPECT_EQ(accepted_by_2(), before);
}

// A server the cluster stops listing while it waits in the reconnect list:
// its waiting connection is cancelled and never tried again. The node
// refuses connections meanwhile, so the server stays waiting until the
// update is applied.
TEST_F(Membership, DisabledServerWaitingToReconnectIsCancelled) {
    ASSERT_NO_FATAL_FAILURE(start_three());
    ASSERT_TRUE(wait_log(completed(1)) && wait_log(completed(2))) << log_text();
    const std::string port2 = std::to_string(sim_.node(2).port());
    const std::string attempt = "Attempting a reconnection with server : 127.0.0.1:" + port2 + ",";
    ASSERT_TRUE(sim_.node(2).set_refuse_connections(true));
    sim_.node(2).close_connections(hsmsim::Scope::Any);
    ASSERT_TRUE(wait_log(attempt)) << log_text();

    auto entries = sim_.cluster_entries();
    entries[2].enabled = false;
    sim_.node(0).set_cluster_info(2, entries);
    sim_.node(0).send_cluster_info();
    ASSERT_TRUE(wait_log("Disconnecting with node:2")) << log_text();
    ASSERT_TRUE(wait_log("INF: remove_server_from_zombielist: Setting conn ")) << log_text();
    EXPECT_EQ(get_server_by_nodeid(2), nullptr);
    EXPECT_EQ(listed_servers(), 2u);

    const size_t attempts = count_log(attempt);
    std::this_thread::sleep_for(Ms(2500));  // longer than reconnect_interval
    EXPECT_EQ(count_log(attempt), attempts) << log_text();
    EXPECT_EQ(state_of(1), SRV_READY) << log_text();
}

// An entry with node id 0xDEAD adds its server again as a new record while
// the record it replaces is still connected. When the replaced record's
// connections close (no longer pinged, they reach their read time-out), its
// node stays in the load balancer and usable: it is the new record's.
TEST_F(Membership, ReAddedServerKeepsItsNodeWhenTheReplacedRecordCloses) {
    ASSERT_NO_FATAL_FAILURE(start_sim(2));
    sim_.node(0).faults().add(aw::announce_cluster());
    // Only the replaced record's connections may close: a loaded machine
    // must not drop the new one through a real-time read time-out.
    patient_read_timeouts();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_log(completed(1), 1, Ms(120000))) << log_text();
    ServerCtx *replaced = get_server_by_nodeid(1);
    ASSERT_NE(replaced, nullptr);

    auto entries = sim_.cluster_entries();
    entries[1].node_id = 0xDEAD;
    sim_.node(0).set_cluster_info(2, entries);
    sim_.node(0).send_cluster_info();
    ASSERT_TRUE(wait_log(completed(1), 2, Ms(120000))) << log_text();
    ASSERT_EQ(is_valid_connected_conn(replaced), 0);
    ASSERT_TRUE(wait_state(1, SRV_READY, Ms(120000)));

    const std::string lost =
        "Connection lost with Server [127.0.0.1 : " + std::to_string(sim_.node(1).port()) + "]";
    const size_t before = count_log(lost);
    close_conn_with_server(replaced, SRV_DOWN);  // as its read time-out does
    // Its management connection and both workers; the first loss is handled
    // before the next one starts.
    ASSERT_TRUE(wait_log(lost, before + 3, Ms(120000))) << log_text();
    ASSERT_TRUE(wait_log("left the cluster, not reconnecting", 1, Ms(120000))) << log_text();
    WrrTable t = wrr_snapshot();
    EXPECT_TRUE(t.node[1].flags & WRR_PRESENT) << log_text();
    EXPECT_FALSE(t.node[1].flags & WRR_DISABLED);
    for (int w = 0; w < 2; ++w) EXPECT_NE(t.server_list[w][1], nullptr) << w;
    EXPECT_EQ(state_of(1), SRV_READY);
}

TEST_F(Membership, MessagesTheTablesCannotTakeAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start_sim(1));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_log(completed(0))) << log_text();
    hsmsim::ClusterEntry e{"127.0.0.1", sim_.node(0).port(), 0, 0, true};
    struct Case {
        const char *name;
        hsmsim::Bytes body;
        std::string logged;
    };
    std::vector<Case> cases;
    {
        hsmsim::Bytes b = body(5, std::vector<hsmsim::ClusterEntry>(32, e));
        cases.push_back({"32 entries", b, "Invalid cluster_info message: 32 servers, at most 31"});
    }
    {
        hsmsim::Bytes b = body(5, {e, e});
        std::memset(b.data() + 24 + 148, 'A', 128);  // second host name without its NUL
        cases.push_back({"host name without NUL", b,
                         "Invalid cluster_info message: host name of entry 1 has no end"});
    }
    for (int32_t bad : {32, -1}) {
        auto be = e;
        be.node_id = bad;
        cases.push_back(
            {"node id", body(5, {be}),
             "Invalid cluster_info message: node id " + std::to_string(bad) + " of entry 0"});
    }
    {
        auto be = e;
        be.zone_id = -1;  // the cluster info file cannot hold it
        cases.push_back({"zone id -1", body(5, {e, be}),
                         "Invalid cluster_info message: zone id -1 of entry 1"});
    }
    {
        hsmsim::Bytes b = body(5, {e, e});
        b.pop_back();  // 319 bytes for two entries
        cases.push_back({"319 bytes for 2 entries", b, "Invalid cluster_info message length"});
    }
    {
        hsmsim::Bytes b = body(5, {});
        uint32_t huge = 0xFFFFFFFFu;
        std::memcpy(b.data() + 4, &huge, 4);
        cases.push_back({"nservers 0xFFFFFFFF", b, "Invalid cluster_info message length"});
    }
    cases.push_back(
        {"shorter than its head", hsmsim::Bytes(10, 0), "Invalid cluster_info message length"});
    std::string before = read_text(info_path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t seen = count_log(c.logged);
        sim_.node(0).send_unsolicited(hsmsim::Scope::Management, 'U', c.body);
        EXPECT_TRUE(wait_log(c.logged, seen + 1)) << log_text();
    }
    EXPECT_EQ(count_log("Received new cluster info with version: 5"), 0u);
    EXPECT_EQ(read_text(info_path()), before);

    // 320 bytes for two entries are taken.
    sim_.node(0).send_unsolicited(hsmsim::Scope::Management, 'U', body(5, {e, e}));
    EXPECT_TRUE(wait_log("Received new cluster info with version: 5 and nservers: 2"))
        << log_text();
    EXPECT_EQ(state_of(0), SRV_READY);
}

// The configured server cannot be reached at start: the daemon reads the
// cluster info file a previous run wrote, connects the other servers it
// lists, and keeps trying the configured one, which the file also lists.
TEST_F(Membership, UnreachableConfiguredServerFallsBackToTheClusterInfoFile) {
    ASSERT_NO_FATAL_FAILURE(start_sim(2));
    sim_.node(0).set_down(true);
    std::filesystem::create_directories(dir_.file("hsm/daemon/7"));
    std::ofstream(info_path()) << "{\"version\": 4, \"servers\": {\"zones\": [{\"Zoneid\": 0, "
                                  "\"server_list\": [{\"hostname\": \"127.0.0.1\", \"port\": "
                               << sim_.node(0).port()
                               << ", \"nodeid\": 0, \"enabled\": \"yes\"}, {\"hostname\": "
                                  "\"127.0.0.1\", \"port\": "
                               << sim_.node(1).port()
                               << ", \"nodeid\": 1, \"enabled\": \"yes\"}]}]}}";
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_log("Reading cluster_info file at: " + info_path())) << log_text();
    ASSERT_TRUE(wait_log(completed(1))) << log_text();
    EXPECT_NE(get_server_by_nodeid(0), nullptr);  // the configured server took its ids
    EXPECT_EQ(count_log("Removing server [127.0.0.1 : "), 0u);
    sim_.node(0).set_down(false);
    EXPECT_TRUE(wait_log(completed(0))) << log_text();
    // The next CLUSTER_INFO is taken whatever the file's version was.
    sim_.node(0).send_cluster_info();
    EXPECT_TRUE(wait_log("Received new cluster info with version: 1")) << log_text();
}

}  // namespace
}  // namespace awtest
