// Fixture of the SDK calls on their whole road (road_rig.h): the client
// build in this program, the real daemon as a child, simulated nodes here,
// a session `s_` logged in as cu1 through the daemon. The road is shared by
// the tests of a suite and ends with it.
#ifndef DAEMON_ROAD_H
#define DAEMON_ROAD_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

// The nodes and the daemon start with a suite's first test and stop after
// its last (CTest runs a suite as one test): their start-up pauses are paid
// once per suite. Each test still has its own session (logged in as cu1, as
// the registration is), its own contexts and keys; the sessions it opened
// are closed when it ends.
class DaemonRoad : public testing::Test {
  protected:
    void SetUp() override {
        if (!shared().started) {
            shared().started = true;
            RoadOptions o;
            o.nodes = node_count();
            o.node = [this](hsmsim::NodeConfig &c) { node_options(c); };
            o.daemon = [this](aw::DaemonConfOptions &d) { daemon_options(d); };
            o.before_daemon = [this] { return before_daemon(); };
            shared().error = rig_.start(o);
            if (!shared().error.empty()) shared().error += "\n" + daemon_log();
        }
        ASSERT_EQ(shared().error, "") << "the suite's daemon road did not start";
        app_ = rig_.app();
        sim_.log().clear();  // this test's observations only (the counts stay)
        // The registration is logged in (by the rig's own session, open for
        // the whole suite): a new session of it is too.
        ASSERT_NE(s_ = open_session(), 0u) << daemon_log();
    }
    void TearDown() override {
        for (uint32_t s : sessions_) Zym2CloseSession(s);
        sessions_.clear();
    }
    // Ends the daemon (which must stop cleanly) and the nodes.
    static void TearDownTestSuite() {
        if (shared().started && shared().error.empty())
            EXPECT_EQ(shared().rig->stop(), 0) << shared().rig->daemon_log();
        shared() = Shared{};
    }

    // How many nodes the cluster has, their settings and the daemon's.
    virtual size_t node_count() const { return 1; }
    virtual void node_options(hsmsim::NodeConfig &) {}
    virtual void daemon_options(aw::DaemonConfOptions &) {}
    // What to do on the nodes before the daemon starts: "" or what failed.
    virtual std::string before_daemon() { return ""; }

    uint32_t open_session() {
        uint32_t session = rig_.open_session();
        EXPECT_NE(session, 0u);
        if (session) sessions_.push_back(session);
        return session;
    }
    std::string daemon_log() const { return rig_.daemon_log(); }
    simtest::ClientTls client_tls() const { return rig_.client_tls(); }
    // What the nodes noted as broken frames since this test began.
    std::string node_violations() {
        std::string out;
        for (const auto &o : sim_.log().select(hsmsim::ObsKind::Violation)) out += o.note + "; ";
        return out;
    }

  private:
    // The suite's road: made with the suite's first fixture, whose options
    // it takes.
    struct Shared {
        std::unique_ptr<RoadRig> rig;
        bool started = false;
        std::string error;  // what failed at the start, with the daemon's log
    };
    static Shared &shared() {
        static Shared s;
        if (!s.rig) s.rig = std::make_unique<RoadRig>();
        return s;
    }
    std::vector<uint32_t> sessions_;  // opened by this test

  protected:
    RoadRig &rig_ = *shared().rig;
    hsmsim::Simulator &sim_ = rig_.sim();
    uint32_t app_ = 0;
    uint32_t s_ = 0;
};

}  // namespace roadtest

#endif
