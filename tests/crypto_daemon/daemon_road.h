// Fixture of the SDK calls on their whole road (road_rig.h): the client
// build in this program, the real daemon as a child, simulated nodes here,
// a session `s_` logged in as cu1 through the daemon. Everything started
// ends with the test.
#ifndef DAEMON_ROAD_H
#define DAEMON_ROAD_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "road_rig.h"

namespace roadtest {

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
        RoadOptions o;
        o.nodes = node_count();
        o.node = [this](hsmsim::NodeConfig &c) { node_options(c); };
        o.daemon = [this](aw::DaemonConfOptions &d) { daemon_options(d); };
        o.before_daemon = [this] { return before_daemon(); };
        std::string err = rig_.start(o);
        ASSERT_EQ(err, "") << daemon_log();
        app_ = rig_.app();
        s_ = rig_.session();
    }
    void TearDown() override { EXPECT_EQ(rig_.stop(), 0) << daemon_log(); }

    // How many nodes the cluster has, their settings and the daemon's.
    virtual size_t node_count() const { return 1; }
    virtual void node_options(hsmsim::NodeConfig &) {}
    virtual void daemon_options(aw::DaemonConfOptions &) {}
    // What to do on the nodes before the daemon starts: "" or what failed.
    virtual std::string before_daemon() { return ""; }

    uint32_t open_session() {
        uint32_t session = rig_.open_session();
        EXPECT_NE(session, 0u);
        return session;
    }
    std::string daemon_log() const { return rig_.daemon_log(); }
    simtest::ClientTls client_tls() const { return rig_.client_tls(); }
    // What the nodes noted as broken frames so far.
    std::string node_violations() {
        std::string out;
        for (const auto &o : sim_.log().select(hsmsim::ObsKind::Violation)) out += o.note + "; ";
        return out;
    }

    RoadRig rig_;
    hsmsim::Simulator &sim_ = rig_.sim();
    uint32_t app_ = 0;
    uint32_t s_ = 0;
};

}  // namespace roadtest

#endif
