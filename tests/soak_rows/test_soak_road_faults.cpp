// Fault rows on the road between the applications and the nodes, with
// application threads running the driver's mixed loop through the real
// daemon to three nodes. The rows share one daemon and its nodes (its
// start-up, with the membership the first node announces, takes seconds)
// and run in this order:
// - an application killed while it holds sessions, contexts and session
//   keys: the daemon deletes them on every node;
// - e2e answers of one node swapped or held back: put in order again,
//   nothing disturbed;
// - an answer replayed, corrupted or cut short on a worker connection, and
//   then on the management connection while the node is connected again:
//   the daemon connects to the node afresh, its pending requests are
//   answered, no answer is wrong;
// - the last logged-in application killed: the cluster is logged out and
//   the nodes show no login;
// - SIGTERM to the daemon with requests in flight: it stops in bounded
//   time, every call then fails with the transport's lost-daemon status.
// Each row stops the load and checks the driver's invariants before the
// next one starts it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "child_process.h"
#include "road_rig.h"
#include "soak_driver.h"
#include "zym2_status.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kServerLost = 0x30000088;
constexpr uint32_t kDecryptFailed = 0x44400081;  // the answer's record could not be opened
constexpr uint32_t kOpFailed = 0x30000080;       // a cluster-wide operation's only node lost
constexpr uint32_t kBelowMinimum = 0x3000008a;   // too few nodes hold a new key: removed
constexpr uint32_t kCleanUpFailed = 0x3000008b;  // ... and a copy could not be removed
constexpr uint32_t kNoKey = 0xA8;  // a key made while the node was out, asked of it later
constexpr size_t kVictim = 1;

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

hsmsim::RecordFault record_fault(hsmsim::RecordFaultKind kind) {
    hsmsim::RecordFault f;
    f.kind = kind;
    f.scope = hsmsim::Scope::Worker;
    return f;
}

// True once `pid` has ended (a zombie not yet reaped counts as ended, so
// that the driver can still take its exit status).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    if (!(stat >> pid_field >> name >> state)) return true;
    return state == "Z" || state == "X";
}

class RoadFaults : public testing::Test {
  protected:
    // A key whose creating node's export answer is a broken record exists
    // on that node only; with the default minimum of one node that is a
    // success. The rows ask for two, so that such a key is removed again
    // and answered by the minimum-node rule, and every key answered success
    // sits on the nodes that stayed usable.
    static void SetUpTestSuite() {
        d_ = new soak::SoakDriver;
        soak::SoakOptions o;
        o.threads = 8;
        o.daemon_extra = {{"create_object_minimum_nodes", "2"}};
        error_ = d_->start(o);
        if (!error_.empty()) return;
        d_->start_load();
        if (!d_->wait_rounds(3, 60s)) error_ = "no load: " + d_->summary();
        warm_ = d_->daemon_usage();
    }
    static void TearDownTestSuite() {
        d_->stop_load();
        EXPECT_EQ(d_->stop(), 0) << "the daemon did not stop cleanly";
        delete d_;
        d_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(error_, "") << d_->daemon_log();
        d_->start_load();
        ASSERT_TRUE(d_->wait_rounds(1, 30s)) << d_->summary();
    }
    void TearDown() override {
        if (HasFailure()) {
            const std::string log = d_->daemon_log();
            std::fprintf(stderr, "--- the daemon's log, last part ---\n%s\n",
                         log.substr(log.size() > 60000 ? log.size() - 60000 : 0).c_str());
        }
    }

    size_t handshakes() {
        return count_of(d_->daemon_log(),
                        "Handshake with server: " + std::to_string(kVictim) + " completed\n");
    }
    hsmsim::ResourceCounts total() {
        hsmsim::ResourceCounts sum;
        for (size_t i = 0; i < d_->node_count(); ++i) {
            const hsmsim::ResourceCounts n = d_->node(i).resource_counts();
            sum.opened_sessions += n.opened_sessions;
            sum.logged_in += n.logged_in;
            sum.contexts += n.contexts;
            sum.session_objects += n.session_objects;
        }
        return sum;
    }
    // Puts `f` on the victim's workers and waits until an answer took it.
    void apply(const hsmsim::RecordFault &f) {
        d_->node(kVictim).faults().add(f);
        ASSERT_TRUE(
            awtest::wait_until([&] { return d_->node(kVictim).faults().records_left() == 0; }, 20s))
            << "no answer of the node took the fault";
    }
    // The end of a row: the load goes on with the fault cleared, every node
    // serves, then the invariants.
    void finish(const std::set<uint32_t> &allowed) {
        d_->fault_end();
        EXPECT_EQ(d_->all_serving(30s), "") << d_->summary();
        EXPECT_TRUE(d_->wait_rounds(2, 60s)) << d_->summary();
        d_->stop_load();
        EXPECT_EQ(d_->exactly_once(), "");
        EXPECT_EQ(d_->unexpected(allowed), "") << d_->summary();
        EXPECT_EQ(d_->wrong_answers(), "");
        EXPECT_EQ(d_->replicas(), "");
        EXPECT_EQ(d_->usage_within(warm_, 8, 32 * 1024), "");
    }

    // An application of its own (soak_app_program), straight on the daemon
    // rather than through the driver's relay, which checks the driver's own
    // requests: logged in, three sessions with three contexts and three
    // session keys each, then four threads with requests in flight, each
    // with a key of its own.
    void start_holder(aw::ChildProcess &app) {
        ASSERT_TRUE(app.start(
            AW_SOAK_APP, {},
            {"amberward_daemon_tcp_port=" + std::to_string(d_->rig().daemon_app_port())}));
        ASSERT_EQ(app.line(), "ready");
        app.say(std::string("login ") + roadtest::kUser + " " + roadtest::kPassword + "\n");
        ASSERT_EQ(app.line(), "login 0x0");
        app.say("hold 2 3 3\n");
        ASSERT_EQ(app.line(), "hold 9 9");
        app.say("load 4\n");
        ASSERT_EQ(app.line(15000ms), "running");
    }
    // Kills it and waits until the nodes hold no more contexts and session
    // keys than `base`.
    void kill_and_see_cleaned(aw::ChildProcess &app, const hsmsim::ResourceCounts &base) {
        app.signal(SIGKILL);
        EXPECT_EQ(app.wait(), 128 + SIGKILL);
        EXPECT_TRUE(awtest::wait_until(
            [&] {
                const hsmsim::ResourceCounts now = total();
                return now.contexts == base.contexts && now.session_objects == base.session_objects;
            },
            15s))
            << "contexts " << total().contexts << ", session keys " << total().session_objects
            << " left";
    }

    static soak::SoakDriver *d_;
    static std::string error_;
    static soak::ProcessUsage warm_;
};

soak::SoakDriver *RoadFaults::d_ = nullptr;
std::string RoadFaults::error_;
soak::ProcessUsage RoadFaults::warm_;

TEST_F(RoadFaults, AppKilledItsResourcesDeletedOnEveryNode) {
    const hsmsim::ResourceCounts before = total();
    aw::ChildProcess app;
    start_holder(app);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GE(total().contexts, before.contexts + 9);
    EXPECT_GE(total().session_objects, before.session_objects + 13);
    kill_and_see_cleaned(app, before);
    EXPECT_GE(total().logged_in, 1u);  // the driver's application stays
    finish({});
}

TEST_F(RoadFaults, RecordsReorderedAbsorbedWithinTheWindow) {
    const size_t before = handshakes();
    d_->fault_begin(0);
    for (int i = 0; i < 3; ++i) {
        apply(record_fault(hsmsim::RecordFaultKind::SwapNextTwo));
        hsmsim::RecordFault held = record_fault(hsmsim::RecordFaultKind::Withhold);
        held.hold = 300ms;
        apply(held);
        ASSERT_TRUE(d_->wait_rounds(1, 30s)) << d_->summary();
    }
    finish({});
    EXPECT_EQ(handshakes(), before) << "the node was given up";
}

TEST_F(RoadFaults, RecordsBrokenReconnectTheNodeAndPendingAreAnswered) {
    d_->fault_begin(1u << kVictim);
    for (hsmsim::RecordFaultKind kind :
         {hsmsim::RecordFaultKind::Replay, hsmsim::RecordFaultKind::Corrupt,
          hsmsim::RecordFaultKind::Short}) {
        const size_t before = handshakes();
        // The same fault waits for the management connection's next
        // record: an answer of the handshake that connects the node again.
        hsmsim::RecordFault on_mgmt = record_fault(kind);
        on_mgmt.scope = hsmsim::Scope::Management;
        d_->node(kVictim).faults().add(on_mgmt);
        apply(record_fault(kind));
        EXPECT_TRUE(awtest::wait_until([&] { return handshakes() > before; }, 20s))
            << "the node was not connected again after fault " << static_cast<int>(kind);
        ASSERT_TRUE(d_->wait_rounds(1, 30s)) << d_->summary();
    }
    finish({kServerLost, kDecryptFailed, kOpFailed, kNoKey, kBelowMinimum, kCleanUpFailed});
}

TEST_F(RoadFaults, LastLoggedInAppKilledLeavesNoLoginOnAnyNode) {
    d_->stop_load();
    const uint32_t session = d_->rig().session();
    ASSERT_EQ(Zym2LogoutHSM(session, ZYM2_USER_CU), 0u);
    ASSERT_TRUE(awtest::wait_until([&] { return total().logged_in == 0; }, 15s));
    aw::ChildProcess app;
    start_holder(app);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(total().logged_in, 0u);
    kill_and_see_cleaned(app, hsmsim::ResourceCounts{});
    EXPECT_TRUE(awtest::wait_until([&] { return total().logged_in == 0; }, 15s))
        << total().logged_in << " sessions still logged in";
    // The driver's application logs in again for the rows after this one.
    const std::string user = roadtest::kUser, password = roadtest::kPassword;
    EXPECT_EQ(Zym2LoginHSM(session, ZYM2_USER_CU, user.c_str(), static_cast<uint32_t>(user.size()),
                           reinterpret_cast<const uint8_t *>(password.c_str()),
                           static_cast<uint32_t>(password.size())),
              0u);
}

// The last row: it ends the daemon.
TEST_F(RoadFaults, DaemonSigtermStopsInBoundedTimeAndCallsInFlightFail) {
    const auto earlier = d_->status_counts(true);
    const pid_t pid = d_->daemon_pid();
    d_->fault_begin(0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(awtest::wait_until([&] { return ended(pid); }, 10s))
        << "the daemon still runs 10 s after SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Every thread's calls fail from now on, none waits for an answer.
    EXPECT_TRUE(d_->wait_rounds(2, 10s)) << "a thread hangs\n" << d_->summary();
    d_->stop_load();

    uint64_t failed = 0;
    for (const auto &[k, n] : d_->status_counts(true)) {
        auto it = earlier.find(k);
        const uint64_t added = n - (it == earlier.end() ? 0 : it->second);
        if (k.second == 0 || added == 0) continue;
        failed += added;
        EXPECT_TRUE(amberward_error_code(k.second))
            << soak::op_name(k.first) << " answered 0x" << std::hex << k.second;
    }
    EXPECT_GT(failed, 0u) << d_->summary();
    const soak::TapCounts c = d_->tap().counts();
    EXPECT_EQ(c.duplicated, 0u) << d_->tap().notes();
    EXPECT_EQ(c.mismatched, 0u) << d_->tap().notes();
    EXPECT_EQ(d_->wrong_answers(), "");
}

}  // namespace
