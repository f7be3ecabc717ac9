// Fault rows on the nodes while sixteen application threads run the mixed
// loop through the daemon to three nodes: each row applies its fault, lets
// it clear, and checks that every request got exactly one answer, that no
// status outside the row's showed up, that kept keys sit on every node that
// was usable when they were made, that every node serves again, and that
// the daemon's descriptors and memory are back near their level after the
// warm-up. Each row is its own suite: its own nodes and daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "road_rig.h"
#include "soak_driver.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kServerLost = 0x30000088;  // the connection to the server went
constexpr uint32_t kBusy = 187;
// A cluster-wide operation whose only answering node was lost.
constexpr uint32_t kOpFailed = 0x30000080;
// A node that was out when a key was made does not hold it (the simulated
// nodes do not copy keys among themselves): requests for that key that
// reach it, once it is back, find no such key.
constexpr uint32_t kNoKey = 0xA8;
// No usable server among the load balancer's choices: while a lost node
// is still being taken out of the balancer, its choices can all be that
// node.
constexpr uint32_t kNoServer = 173;
constexpr size_t kFdMargin = 8;
constexpr size_t kRssMarginKb = 32 * 1024;
constexpr size_t kVictim = 1;  // the node a row acts on

// Counts the lines of the daemon's log that hold `text`.
// The lines of the daemon's log that hold `text`.
std::string grep(const std::string &log, const std::string &text) {
    std::string out;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find(text) != std::string::npos) out += line + "\n";
        start = end + 1;
    }
    return out;
}

size_t log_lines(const std::string &log, const std::string &text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// Polls `cond` every 100 ms until it holds or `limit` passed.
bool eventually(const std::function<bool()> &cond, milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return true;
}

class SoakRow : public testing::Test {
  protected:
    virtual void options(soak::SoakOptions &) {}

    void SetUp() override {
        soak::SoakOptions o;
        options(o);
        const std::string err = d_.start(o);
        ASSERT_EQ(err, "") << d_.daemon_log();
        d_.start_load();
        ASSERT_TRUE(d_.wait_rounds(3, seconds(60))) << d_.summary() << d_.daemon_log();
        warm_ = d_.daemon_usage();
    }
    void TearDown() override {
        if (HasFailure()) {
            const std::string log = d_.daemon_log();
            std::fprintf(stderr, "--- the daemon's log, last part ---\n%s\n",
                         log.substr(log.size() > 60000 ? log.size() - 60000 : 0).c_str());
        }
        d_.stop_load();
        EXPECT_EQ(d_.stop(), 0) << "the daemon did not stop cleanly";
    }

    // The end of every row: the load runs a little longer with the fault
    // cleared, every node serves, then the invariants (a row's own first,
    // `stopped`, run once the load stopped).
    void finish(const std::set<uint32_t> &allowed, const std::function<void()> &stopped = {}) {
        EXPECT_EQ(d_.all_serving(seconds(30)), "") << d_.summary() << d_.daemon_log();
        d_.fault_end();
        EXPECT_TRUE(d_.wait_rounds(1, seconds(60))) << d_.summary();
        d_.stop_load();
        if (stopped) stopped();
        EXPECT_EQ(d_.exactly_once(), "");
        EXPECT_EQ(d_.unexpected(allowed), "") << d_.summary();
        EXPECT_EQ(d_.wrong_answers(), "");
        EXPECT_EQ(d_.replicas(), "");
        EXPECT_EQ(d_.usage_within(warm_, kFdMargin, kRssMarginKb), "");
    }

    hsmsim::Node &victim() { return d_.node(kVictim); }

    soak::SoakDriver d_;
    soak::ProcessUsage warm_;
};

// A node goes down (every connection dropped, connects dropped too) and
// comes back: its pending requests are answered server-lost, the others go
// on, and it rejoins and takes load again.
class NodeKilled : public SoakRow {};
TEST_F(NodeKilled, PendingAnsweredThenRejoins) {
    const std::string hs = "Handshake with server: " + std::to_string(kVictim) + " completed";
    const size_t before = log_lines(d_.daemon_log(), hs);
    d_.fault_begin(1u << kVictim);
    victim().set_down(true);
    ASSERT_TRUE(d_.wait_rounds(1, seconds(30))) << d_.summary();
    std::this_thread::sleep_for(seconds(2));
    victim().set_down(false);
    finish({kServerLost, kOpFailed, kNoKey, kNoServer});
    EXPECT_GT(log_lines(d_.daemon_log(), hs), before) << "no new handshake with the node";
}

// A node stops answering anything, pings included, for longer than the
// daemon's read limit, then wakes and sends its late answers: what was
// pending is answered once, when the daemon gives the node up, and the late
// answers reach nobody.
class NodeStalls : public SoakRow {};
TEST_F(NodeStalls, AnsweredOnceAtTheLimit) {
    hsmsim::Liveness deaf;
    deaf.ignore_pings = true;
    hsmsim::AnswerFault late;
    late.times = -1;
    late.delay = milliseconds(8000);
    d_.fault_begin(1u << kVictim);
    const auto t0 = std::chrono::steady_clock::now();
    victim().faults().set_liveness(deaf);
    victim().faults().add(late);
    ASSERT_TRUE(d_.wait_rounds(1, seconds(30))) << d_.summary();
    std::this_thread::sleep_for(milliseconds(8000) - (std::chrono::steady_clock::now() - t0));
    victim().faults().clear();
    std::this_thread::sleep_for(seconds(2));  // the late answers go out
    finish({kServerLost, kOpFailed, kNoKey, kNoServer});
    // Nothing waited much longer than the daemon's read limit (5 s on the
    // management connection, 10 s on a worker one).
    EXPECT_LT(d_.latency(true).p99_us, 13'000'000u) << d_.summary();
}

// A node holds its key imports past its own hang report, with every key
// needing all three nodes: the daemon counts the node lost while its
// imports are out, and their answers (copies taken) come after. Once the
// node is released and back, every copy of each generated key is under the
// one handle the application got, or none is left where the answer says
// every copy was removed.
class ImportsPastTheHangReport : public SoakRow {
  protected:
    void options(soak::SoakOptions &o) override {
        o.daemon_extra = {{"create_object_minimum_nodes", "3"}};
    }
    static constexpr uint16_t kImport = 241;
};
TEST_F(ImportsPastTheHangReport, CopiesAreWhereTheAnswerSays) {
    constexpr uint32_t kEveryCopyRemoved = 0x3000008A, kCopiesLeft = 0x3000008B;
    const uint32_t id = victim().node_id();
    auto imports = [&] { return d_.sim().log().count(id, 'V', kImport).requests; };
    hsmsim::AnswerFault held;
    held.command = hsmsim::CommandKey{'V', kImport};
    held.delay = milliseconds(3000);
    held.times = -1;
    d_.fault_begin(1u << kVictim);
    const uint64_t before = imports();
    victim().faults().add(held);
    ASSERT_TRUE(eventually([&] { return imports() >= before + 4; }, seconds(30))) << d_.summary();
    victim().send_hang();
    ASSERT_TRUE(
        eventually([&] { return log_lines(d_.daemon_log(), "Got hang message from server: ") > 0; },
                   seconds(20)));
    std::this_thread::sleep_for(seconds(4));  // the held answers go out, late
    victim().faults().clear();
    // Released: the node drops its connections and the daemon comes back.
    victim().close_connections(hsmsim::Scope::Any);
    ASSERT_TRUE(d_.wait_rounds(1, seconds(30))) << d_.summary();
    finish({kServerLost, kOpFailed, kNoKey, kNoServer, kEveryCopyRemoved, kCopiesLeft},
           [&] { EXPECT_EQ(d_.copies_match_answers(), "") << d_.summary(); });
}

// Busy answers to the AES encryption (a request without side effects on
// the node: the simulated node runs a command before it patches the
// status): while fewer than `command_retry_attempt_count` come for one
// request the application never sees them; when every answer is busy the
// application gets 187 after the retries.
class BusyAnswers : public SoakRow {
  protected:
    void options(soak::SoakOptions &o) override {
        o.daemon_extra = {{"command_retry_attempt_count", "3"},
                          {"command_retry_attempt_time", "10"}};
    }
    void busy_everywhere(int times) {
        for (size_t n = 0; n < d_.node_count(); ++n) {
            hsmsim::AnswerFault f;
            f.command = hsmsim::CommandKey{'W', kAesEncrypt};
            f.hsm_status = kBusy;
            f.times = times;
            d_.node(n).faults().add(f);
        }
    }
    static constexpr uint16_t kAesEncrypt = 0x060E;
};
TEST_F(BusyAnswers, BelowTheCountRetriedUnseen) {
    const size_t retried = log_lines(d_.daemon_log(), "is busy");
    d_.fault_begin(0);
    busy_everywhere(1);  // three busy answers in all, never four for one request
    ASSERT_TRUE(eventually([&] { return log_lines(d_.daemon_log(), "is busy") - retried >= 3; },
                           seconds(20)))
        << grep(d_.daemon_log(), "busy");
    finish({});
    EXPECT_EQ(log_lines(d_.daemon_log(), "is busy") - retried, 3u);
}
TEST_F(BusyAnswers, AboveTheCountDelivered) {
    d_.fault_begin(0);
    busy_everywhere(-1);
    ASSERT_TRUE(d_.wait_rounds(1, seconds(30)));
    for (size_t n = 0; n < d_.node_count(); ++n) d_.node(n).faults().clear();
    finish({kBusy});
    uint64_t busy = 0;
    for (const auto &[k, n] : d_.status_counts(true))
        if (k.second == kBusy) busy += n;
    EXPECT_GT(busy, 0u) << d_.summary();
    // Each one after four sends: the first and three retries.
    EXPECT_EQ(log_lines(d_.daemon_log(), "max retry attempts(3) reached"), busy)
        << grep(d_.daemon_log(), "Dropping");
}

// The creating node refuses token-key generations: the application gets
// the node's status in an answer of its own request's class (the
// operation's op-done notice to the node is not the answer).
class KeyGenRefused : public SoakRow {
  protected:
    static constexpr uint32_t kRefused = 0x11;
};
TEST_F(KeyGenRefused, FailureAnsweredInTheRequestsClass) {
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{'V', 23};
    f.hsm_status = kRefused;
    f.times = -1;
    d_.fault_begin(0);
    victim().faults().add(f);
    ASSERT_TRUE(d_.wait_rounds(2, seconds(30)));
    victim().faults().clear();
    finish({kRefused});
    // The node's own status, passed up unchanged.
    EXPECT_GT(d_.status_counts(true).count({soak::Op::Generate, kRefused}), 0u) << d_.summary();
}

// One worker connection of a node is closed by the node right after an
// answer, with other requests of the load still on it: those are answered
// as after a node loss; the node comes back.
class ConnectionDropped : public SoakRow {};
TEST_F(ConnectionDropped, AnsweredAsNodeLoss) {
    d_.fault_begin(1u << kVictim);
    hsmsim::CloseAfter c;
    c.scope = hsmsim::Scope::Worker;
    c.worker_index = 0;
    c.messages = 1;
    victim().faults().add(c);
    ASSERT_TRUE(d_.wait_connections_drop(kVictim, seconds(20)));
    finish({kServerLost, kOpFailed, kNoKey, kNoServer});
}

// A CLUSTER_INFO without one node takes it out while it carries load: its
// pending requests are answered and nothing new goes to it; a later
// CLUSTER_INFO brings it back.
class NodeRemoved : public SoakRow {};
TEST_F(NodeRemoved, PendingAnsweredNothingNewSent) {
    std::vector<hsmsim::ClusterEntry> without;
    for (const hsmsim::ClusterEntry &e : d_.sim().peers_of(d_.node(0).node_id()))
        if (e.node_id != static_cast<int32_t>(kVictim)) without.push_back(e);
    d_.fault_begin(1u << kVictim);
    d_.node(0).set_cluster_info(2, without);
    d_.node(0).send_cluster_info();
    // The daemon applies a new membership 5 s after it came.
    ASSERT_TRUE(eventually(
        [&] { return log_lines(d_.daemon_log(), "Updating cluster to server version: 2") > 0; },
        milliseconds(20000)));
    ASSERT_TRUE(d_.wait_rounds(1, seconds(30))) << d_.summary();
    auto victim_requests = [&] {
        uint64_t n = 0;
        for (const auto &[k, c] : d_.sim().log().counts(victim().node_id()))
            if (k.first == 'W') n += c.requests;
        return n;
    };
    const uint64_t settled = victim_requests();
    ASSERT_TRUE(d_.wait_rounds(2, seconds(30))) << d_.summary();
    EXPECT_EQ(victim_requests(), settled)
        << "requests still sent to the removed node\n"
        << grep(d_.daemon_log(), "luster") << grep(d_.daemon_log(), "emov");
    d_.node(0).set_cluster_info(3, d_.sim().peers_of(d_.node(0).node_id()));
    d_.node(0).send_cluster_info();
    ASSERT_TRUE(eventually(
        [&] { return log_lines(d_.daemon_log(), "Updating cluster to server version: 3") > 0; },
        milliseconds(20000)));
    finish({kServerLost, kOpFailed, kNoKey, kNoServer});
}

// A node drops its connections and refuses new ones for a while: the
// daemon tries again every reconnect_interval (1 s) and gets in once the
// node accepts; the other nodes carry the load meanwhile.
class NodeRefuses : public SoakRow {};
TEST_F(NodeRefuses, ReconnectCadence) {
    const size_t accepted_before = d_.sim().log().select(hsmsim::ObsKind::Accepted).size();
    d_.fault_begin(1u << kVictim);
    ASSERT_TRUE(victim().set_refuse_connections(true));
    victim().close_connections(hsmsim::Scope::Any);
    std::this_thread::sleep_for(seconds(4));
    // The port may be taken for a moment by another connection of this
    // machine that got it as its local port while it was free.
    std::string err;
    ASSERT_TRUE(eventually([&] { return victim().set_refuse_connections(false, &err); },
                           milliseconds(20000)))
        << err;
    finish({kServerLost, kOpFailed, kNoKey, kNoServer});
    EXPECT_GT(d_.sim().log().select(hsmsim::ObsKind::Accepted).size(), accepted_before);
    // The attempts while the node refused: one each time a waiting
    // connection has waited more than reconnect_interval (1 s) whole
    // seconds, that is every 2 s; the log's times are whole seconds.
    const std::string attempts =
        grep(d_.daemon_log(), "Attempting a reconnection with server : 127.0.0.1:" +
                                  std::to_string(victim().port()) + ",");
    std::vector<int> at;
    for (size_t i = 0; i + 20 <= attempts.size(); i = attempts.find('\n', i) + 1) {
        // "YYYY-MM-DDTHH:MM:SSZ ..."
        at.push_back(std::stoi(attempts.substr(i + 11, 2)) * 3600 +
                     std::stoi(attempts.substr(i + 14, 2)) * 60 +
                     std::stoi(attempts.substr(i + 17, 2)));
        if (attempts.find('\n', i) == std::string::npos) break;
    }
    ASSERT_GE(at.size(), 2u) << attempts;
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 1) << attempts;
        EXPECT_LE(at[i] - at[i - 1], 3) << attempts;
    }
}

}  // namespace
