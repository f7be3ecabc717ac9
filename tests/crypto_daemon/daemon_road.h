// Fixture of the SDK calls on their whole road: this program is an
// application of the SDK's client build, the real kst_client_daemon runs
// as a child process, and the simulated nodes run in this process. The
// daemon is configured with node 0 (which announces the others), the
// application registers with the daemon, opens a session and logs in as
// the crypto user cu1 through it. Everything started ends with the test.
#ifndef DAEMON_ROAD_H
#define DAEMON_ROAD_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster_setup.h"
#include "daemon_process_util.h"
#include "simulator.h"
#include "test_daemon_side.h"
#include "zym2_init.h"
#include "zym2_sessions.h"

namespace roadtest {

constexpr const char *kUser = "cu1";
constexpr const char *kPassword = "cu1-password";
constexpr StatusCode kPending = 0x40000080;

// Collects `entries` with Zym2GetAllResults until none is pending (or
// about 20 s passed): the number collected with status 0.
inline uint32_t collect_all(std::vector<ResultEntry> &entries) {
    uint32_t ok = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<ResultEntry> open;
        for (const ResultEntry &e : entries)
            if (e.status == kPending) open.push_back(e);
        if (open.empty()) break;
        uint32_t completed = 0;
        EXPECT_EQ(
            Zym2GetAllResults(0, open.data(), static_cast<uint32_t>(open.size() * 12), &completed),
            0u);
        ok += completed;
        for (const ResultEntry &done : open)
            for (ResultEntry &e : entries)
                if (e.request_id == done.request_id) e.status = done.status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok;
}

class DaemonRoad : public testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        start_nodes();
        ASSERT_FALSE(HasFatalFailure());
        start_daemon();
        ASSERT_FALSE(HasFatalFailure());
        setenv("amberward_daemon_socket_type", "TCPSOCKET", 1);
        setenv("amberward_daemon_tcp_port", std::to_string(app_port_).c_str(), 1);
        setenv("amberward_daemon_id", "7", 1);
        ASSERT_EQ(Zym2Initialize2(0, 0, &app_), 0u) << daemon_log();
        s_ = open_session();
        ASSERT_NE(s_, 0u) << daemon_log();
        ASSERT_EQ(Zym2LoginHSM(s_, ZYM2_USER_CU, kUser, static_cast<uint32_t>(strlen(kUser)),
                               reinterpret_cast<const uint8_t *>(kPassword),
                               static_cast<uint32_t>(strlen(kPassword))),
                  0u)
            << daemon_log();
    }
    void TearDown() override {
        Zym2SDKCleanup();
        process_id = -1;
        global_dma_mode = 0;
        if (daemon_) {
            kill(daemon_->pid(), SIGTERM);
            EXPECT_EQ(daemon_->wait_exit(std::chrono::milliseconds(30000)), 0) << daemon_log();
            daemon_.reset();
        }
        sim_.stop();
        for (const char *v : {"amberward_daemon_socket_type", "amberward_daemon_tcp_port",
                              "amberward_daemon_id", "AW_ROOT"})
            unsetenv(v);
    }

    // How many nodes the cluster has, their settings and the daemon's.
    virtual size_t node_count() const { return 1; }
    virtual void node_options(hsmsim::NodeConfig &) {}
    virtual void daemon_options(aw::DaemonConfOptions &) {}

    uint32_t open_session() {
        uint32_t session = 0;
        EXPECT_EQ(Zym2OpenSession2(app_, &session), 0u);
        return session;
    }

    std::string daemon_log() const {
        std::string text;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir_.file("logs"), ec))
            text += awtest::read_file(e.path());
        return text;
    }
    simtest::ClientTls client_tls() const {
        return {true, pki_.ca_path, pki_.client.cert, pki_.client.key};
    }
    // What the nodes noted as broken frames so far.
    std::string node_violations() {
        std::string out;
        for (const auto &o : sim_.log().select(hsmsim::ObsKind::Violation)) out += o.note + "; ";
        return out;
    }

    aw::TempDir dir_{"aw-road"};
    aw::testpki::TestPki pki_ = aw::testpki::write_test_pki(dir_.path());
    hsmsim::Simulator sim_;
    std::unique_ptr<awtest::DaemonProcess> daemon_;
    uint16_t app_port_ = 0;
    uint32_t app_ = 0;
    uint32_t s_ = 0;

  private:
    void start_nodes() {
        std::vector<hsmsim::NodeConfig> nodes;
        for (uint32_t i = 0; i < node_count(); ++i) {
            nodes.push_back(aw::sim_node_config(pki_, i));
            hsmsim::PartitionSpec p;
            p.name = nodes.back().partition;
            p.users = {{kUser, hsmsim::kUserCU, kPassword, false}};
            nodes.back().partitions = {p};
            node_options(nodes.back());
        }
        std::string err;
        ASSERT_TRUE(sim_.start(nodes, &err)) << err;
        if (node_count() > 1) sim_.node(0).faults().add(aw::announce_cluster());
    }

    void start_daemon() {
        std::filesystem::create_directories(dir_.file("logs"));
        aw::DaemonConfOptions o;
        o.log_dir = dir_.file("logs");
        daemon_options(o);
        const std::string conf = dir_.file("daemon.conf");
        aw::write_daemon_conf(conf, pki_, sim_.node(0).port(), o);
        const std::string text = awtest::read_file(conf);
        const std::string key = "\"tcp_port\": ";
        size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << text;
        app_port_ = static_cast<uint16_t>(std::stoi(text.substr(at + key.size())));
        setenv("AW_ROOT", dir_.path().c_str(), 1);
        awtest::ChildOptions c;
        c.args = {conf};
        c.env = {{"AW_ROOT", dir_.path()}, {"AW_DAEMON_FOREGROUND", "1"}};
        c.cwd = dir_.path();
        c.stdout_path = dir_.file("stdout.txt");
        daemon_ = std::make_unique<awtest::DaemonProcess>(c);
        for (uint32_t n = 0; n < node_count(); ++n)
            ASSERT_TRUE(awtest::wait_until([&] {
                return daemon_log().find("Handshake with server: " + std::to_string(n) +
                                         " completed\n") != std::string::npos;
            })) << daemon_log();
    }
};

}  // namespace roadtest

#endif
