// The daemon's server side run in-process against simulated HSM nodes: a
// fresh temporary directory with the test PKI, the simulated cluster, a
// daemon configuration that trusts it, the daemon's log in the directory
// and the connection layer on its own thread (stopped through
// libevmulti_exit). One daemon run per test process; everything started
// ends with the test.
#ifndef AW_TESTS_CLUSTER_HARNESS_H
#define AW_TESTS_CLUSTER_HARNESS_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "daemon_main.h"
#include "daemon_start.h"
#include "app_rsrc.h"
#include "rsrc_tables.h"
#include "e2e_handle.h"
#include "libevmulti.h"
#include "always_auth.h"
#include "cluster_setup.h"
#include "log.h"
#include "net_settings.h"
#include "op_context.h"
#include "server_ctx.h"
#include "server_run.h"
#include "simulator.h"
#include "temp_dir.h"
#include "testpki.h"
#include "tls_ctx.h"

namespace awtest {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

inline bool poll_until(const std::function<bool()> &cond, Ms limit = Ms(30000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(Ms(5));
    }
    return true;
}

// A monotonic clock that tests move forward (timed duties without waiting).
inline std::atomic<int64_t> &clock_offset_ns() {
    static std::atomic<int64_t> offset{0};
    return offset;
}
// While frozen, the clock stands at the time it was frozen (plus the offset).
inline std::atomic<int64_t> &clock_frozen_at_ns() {
    static std::atomic<int64_t> at{0};
    return at;
}
inline int offset_monotonic(timespec *now) {
    int rc = clock_gettime(CLOCK_MONOTONIC, now);
    if (int64_t at = clock_frozen_at_ns().load()) {
        now->tv_sec = at / 1000000000;
        now->tv_nsec = at % 1000000000;
    }
    int64_t ns = now->tv_nsec + clock_offset_ns().load();
    now->tv_sec += ns / 1000000000;
    now->tv_nsec = ns % 1000000000;
    return rc;
}
inline int real_wall(timespec *now) {
    return clock_gettime(CLOCK_REALTIME, now);
}
inline void use_offset_clock() {
    static const DaemonClock clock = {offset_monotonic, real_wall};
    aw_clock_set(&clock);
}
inline void freeze_clock() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    clock_frozen_at_ns() = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
inline void advance_clock(Ms by) {
    clock_offset_ns() += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
}

using DaemonOptions = aw::DaemonConfOptions;

class ClusterHarness : public testing::Test {
  protected:
    aw::TempDir dir_{"aw-cluster"};
    aw::testpki::TestPki pki_ = aw::testpki::write_test_pki(dir_.path());
    hsmsim::Simulator sim_;
    std::thread daemon_;
    bool daemon_running_ = false;
    std::string log_path_;

    std::optional<NetSettings> net_before_;

    void TearDown() override {
        stop_daemon();
        aw_clock_set(nullptr);
        clock_frozen_at_ns() = 0;
        if (net_before_) net_settings_apply(&*net_before_);
    }

    // Read time-outs no stall of a loaded machine reaches, for tests that
    // are not about them: the connection layer times reads in real time,
    // and a node silent for 5 s (management) or 10 s (worker) would be
    // dropped and come back in state 4 in the middle of the test. Called
    // before start_daemon; undone at TearDown.
    void patient_read_timeouts() {
        if (!net_before_) net_before_ = net_settings();
        NetSettings ns = net_settings();
        ns.mgmt_read_timeout_ms = 600000;
        ns.worker_read_timeout_ms = 600000;
        net_settings_apply(&ns);
    }

    hsmsim::NodeConfig node_config(uint32_t id, uint32_t zone = 0) const {
        return aw::sim_node_config(pki_, id, zone);
    }

    void start_sim(size_t n, const std::function<void(hsmsim::NodeConfig &)> &tweak = {}) {
        signal(SIGPIPE, SIG_IGN);  // as the daemon and the simulator program do
        std::vector<hsmsim::NodeConfig> nodes;
        for (uint32_t i = 0; i < n; ++i) {
            nodes.push_back(node_config(i));
            if (tweak) tweak(nodes.back());
        }
        std::string err;
        ASSERT_TRUE(sim_.start(nodes, &err)) << err;
    }

    std::string write_conf(DaemonOptions o, uint16_t port) {
        std::string path = dir_.file("daemon.conf");
        o.log_dir = dir_.path();
        aw::write_daemon_conf(path, pki_, port, o);
        return path;
    }

    // Reads the configuration and starts the connection layer on a thread,
    // as start_daemon does, with the start-up pauses shortened.
    void start_daemon(const DaemonOptions &o = {}, size_t primary = 0) {
        setenv("AW_ROOT", dir_.path().c_str(), 1);
        std::string conf_path = write_conf(o, sim_.node(primary).port());
        char prefix[1100], path[1200];
        snprintf(prefix, sizeof prefix, "%s/", dir_.path().c_str());
        testing::internal::CaptureStdout();
        int rc = open_daemon_log(prefix, 7, path, sizeof path);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0);
        log_path_ = path;
        ASSERT_EQ(get_daemon_conf(conf_path.c_str()), 0) << log_text();
        ASSERT_EQ(make_work_directory(conf.daemon_id), 0);
        conf.cluster_version = 0;
        ASSERT_EQ(init_global_locks(), 0);
        ASSERT_EQ(init_rsrc(), 0);
        init_always_auth();
        e2e_set_op_audit_lookup(ha_op_audit_lookup);
        conf.server_ssl_ctx =
            create_ssl_ctx(conf.certificate, conf.pkey, conf.CApath, conf.server_ch_ssl_ciphers, 0);
        ASSERT_NE(conf.server_ssl_ctx, nullptr) << log_text();
        NetSettings ns = net_settings();
        ns.start_pause_ms = 0;
        net_settings_apply(&ns);
        DaemonRunPlan plan;
        ASSERT_EQ(init_daemon(&plan), 0);
        daemon_running_ = true;
        daemon_ = std::thread([plan] { server_run(&plan); });
    }

    void stop_daemon() {
        if (!daemon_running_) return;
        daemon_running_ = false;
        libevmulti_exit();
        daemon_.join();
        cleanup_ha_ops_list();
        e2e_set_op_audit_lookup(nullptr);
        rsrcs_flush();
        release_server_list();
        SSL_CTX_free(conf.server_ssl_ctx);
        conf.server_ssl_ctx = nullptr;
        del_daemon_conf(&conf);
        close_daemon_log();
        destroy_always_auth();
        destroy_global_locks();
        unsetenv("AW_ROOT");
    }

    std::string log_text() const {
        if (log_fp) fflush(log_fp);
        std::ifstream in(log_path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    size_t count_log(const std::string &what) const {
        std::string t = log_text();
        size_t n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    }
    bool wait_log(const std::string &what, size_t times = 1, Ms limit = Ms(30000)) const {
        return poll_until([&] { return count_log(what) >= times; }, limit);
    }

    // The state of the listed record of a node, 0 when none is listed.
    uint32_t state_of(uint32_t node) {
        uint32_t st = 0;
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            if (s->nodeid == node) st = s->state;
            pthread_mutex_unlock(&s->mutex);
        }
        pthread_mutex_unlock(&clust_srv_lock);
        return st;
    }
    bool wait_state(uint32_t node, uint32_t state, Ms limit = Ms(30000)) {
        return poll_until([&] { return state_of(node) == state; }, limit);
    }
    size_t listed_servers() {
        size_t n = 0;
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) ++n;
        pthread_mutex_unlock(&clust_srv_lock);
        return n;
    }
    static std::string completed(uint32_t node) {
        return "INF: handle_post_server_connections: Handshake with server: " +
               std::to_string(node) + " completed\n";
    }
};

}  // namespace awtest

#endif
