// kst_client_daemon, the real program, against three simulated HSM nodes:
// configured with node 0, which announces the other two, it completes every
// handshake, keeps all three alive, survives node 1 going away and coming
// back (it reconnects and handshakes again) and stops cleanly on SIGTERM,
// all of it visible in its log and in the simulator's observations; and,
// restarted while node 0 is down, it reaches the others from its
// cluster.info.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "../daemon/daemon_process_util.h"
#include "cluster_setup.h"
#include "simulator.h"

namespace {

using Ms = std::chrono::milliseconds;

class DaemonCluster : public testing::Test {
  protected:
    aw::TempDir dir_{"aw-e2e"};
    aw::testpki::TestPki pki_ = aw::testpki::write_test_pki(dir_.path());
    hsmsim::Simulator sim_;

    void TearDown() override { sim_.stop(); }

    std::string logs_ = "logs";  // the log directory of the daemon run being watched

    std::string log_text() const {
        std::string found;
        for (const auto &e : std::filesystem::directory_iterator(dir_.file(logs_)))
            found = awtest::read_file(e.path());
        return found;
    }
    size_t count(const std::string &what) const {
        std::string t = log_text();
        size_t n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    }
    bool wait_logged(const std::string &what, size_t times = 1) const {
        return awtest::wait_until([&] { return count(what) >= times; }, Ms(40000));
    }
    size_t mgmt_pings(uint32_t node) {
        size_t n = 0;
        for (const auto &o : sim_.log().select(hsmsim::ObsKind::Received, 3))
            n += o.node_id == node && o.role == hsmsim::Role::Management;
        return n;
    }
    static std::string completed(uint32_t node) {
        return "Handshake with server: " + std::to_string(node) + " completed\n";
    }

    void start_nodes() {
        signal(SIGPIPE, SIG_IGN);
        std::vector<hsmsim::NodeConfig> nodes;
        for (uint32_t i = 0; i < 3; ++i) nodes.push_back(aw::sim_node_config(pki_, i));
        std::string err;
        ASSERT_TRUE(sim_.start(nodes, &err)) << err;
    }

    // A daemon configured with node 0, logging into its own directory `logs`;
    // its standard output and error go to `logs`.out, kept for a failure
    // message (a sanitizer's report of the child lands there).
    std::unique_ptr<awtest::DaemonProcess> start_daemon(const std::string &logs) {
        logs_ = logs;
        std::filesystem::create_directories(dir_.file(logs));
        aw::DaemonConfOptions o;
        o.workers = 4;
        o.log_dir = dir_.file(logs);
        aw::write_daemon_conf(dir_.file("daemon.conf"), pki_, sim_.node(0).port(), o);
        awtest::ChildOptions c;
        c.args = {dir_.file("daemon.conf")};
        c.env = {{"AW_ROOT", dir_.path()}, {"AW_DAEMON_FOREGROUND", "1"}};
        c.cwd = dir_.path();
        c.stdout_path = dir_.file(logs + ".out");
        return std::make_unique<awtest::DaemonProcess>(c);
    }
};

TEST_F(DaemonCluster, JoinsKeepsAliveSurvivesANodeRestartAndStops) {
    ASSERT_NO_FATAL_FAILURE(start_nodes());
    sim_.node(0).faults().add(aw::announce_cluster());  // node 0 announces the others
    auto process = start_daemon("logs");
    awtest::DaemonProcess &daemon = *process;

    for (uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(wait_logged(completed(n))) << log_text();
    EXPECT_TRUE(std::filesystem::exists(dir_.file("hsm/daemon/7/cluster.info")));
    // Kept alive: every node keeps receiving management pings.
    size_t p[3] = {mgmt_pings(0), mgmt_pings(1), mgmt_pings(2)};
    EXPECT_TRUE(awtest::wait_until([&] {
        return mgmt_pings(0) > p[0] + 1 && mgmt_pings(1) > p[1] + 1 && mgmt_pings(2) > p[2] + 1;
    })) << log_text();

    // Node 1 goes down (its connections drop, new ones are dropped at once)
    // and comes back later on the same port.
    sim_.node(1).set_down(true);
    std::string port1 = std::to_string(sim_.node(1).port());
    ASSERT_TRUE(wait_logged("Connection lost with Server [127.0.0.1 : " + port1 + "]"))
        << log_text();
    ASSERT_TRUE(wait_logged("Attempting a reconnection with server : 127.0.0.1:" + port1, 2))
        << log_text();
    EXPECT_EQ(count(completed(1)), 1u);
    sim_.node(1).set_down(false);
    ASSERT_TRUE(wait_logged(completed(1), 2)) << log_text();
    EXPECT_EQ(count(completed(0)), 1u);  // the others were not disturbed
    EXPECT_EQ(count(completed(2)), 1u);

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(Ms(30000)), 0) << daemon.output();
    EXPECT_EQ(count("INF: handle_signals: Recieved signal SIGTERM\n"), 1u);
    EXPECT_EQ(count("DBG: start_daemon: Daemon Exited\n") + count("INF: main: Freeing Daemon "
                                                                  "Resources\n"),
              1u);
    EXPECT_TRUE(awtest::wait_until([&] {
        return sim_.node(0).connection_count() + sim_.node(1).connection_count() +
                   sim_.node(2).connection_count() ==
               0;
    })) << "the daemon's connections outlived it";
}

// Restarted while its configured server is down, the daemon reaches the
// other members from the cluster.info it wrote. Node 0 announces the
// cluster before its 0xF4 answer, so the file is written while node 0's own
// record has no node id yet.
TEST_F(DaemonCluster, RestartedWhileTheConfiguredServerIsDownReachesTheOthers) {
    ASSERT_NO_FATAL_FAILURE(start_nodes());
    hsmsim::AnswerFault early = aw::announce_cluster();
    early.step = hsmsim::Step::ServerDetails;
    sim_.node(0).faults().add(early);
    {
        auto daemon = start_daemon("logs");
        for (uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(wait_logged(completed(n))) << log_text();
        ASSERT_EQ(kill(daemon->pid(), SIGTERM), 0);
        ASSERT_EQ(daemon->wait_exit(Ms(30000)), 0) << daemon->output() << log_text();
    }
    const std::string info = awtest::read_file(dir_.file("hsm/daemon/7/cluster.info"));
    ASSERT_NE(info.find("\"port\":" + std::to_string(sim_.node(1).port())), std::string::npos)
        << info;

    sim_.node(0).set_down(true);
    auto daemon = start_daemon("logs-restart");
    ASSERT_TRUE(
        wait_logged("Reading cluster_info file at: " + dir_.file("hsm/daemon/7/cluster.info")))
        << log_text();
    EXPECT_TRUE(wait_logged(completed(1))) << info << log_text();
    EXPECT_TRUE(wait_logged(completed(2))) << info << log_text();
    EXPECT_EQ(count(completed(0)), 0u);
    ASSERT_EQ(kill(daemon->pid(), SIGTERM), 0);
    EXPECT_EQ(daemon->wait_exit(Ms(30000)), 0) << daemon->output() << log_text();
}

}  // namespace
