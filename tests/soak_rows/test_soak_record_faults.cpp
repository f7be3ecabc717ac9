// Fault rows on the e2e records of one node's worker connections while
// application threads run the mixed loop through the daemon to three nodes:
// answers swapped or held back are put in order again with nothing
// disturbed; a replayed, corrupted or cut-short answer makes the daemon
// connect to that node afresh, its pending requests are answered, and no
// answer ever carries another request's data.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "road_rig.h"
#include "soak_driver.h"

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

class RecordRow : public testing::Test {
  protected:
    virtual void options(soak::SoakOptions &) {}
    void SetUp() override {
        soak::SoakOptions o;
        o.threads = 8;
        options(o);
        ASSERT_EQ(d_.start(o), "") << d_.daemon_log();
        d_.start_load();
        ASSERT_TRUE(d_.wait_rounds(3, 60s)) << d_.summary() << d_.daemon_log();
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

    size_t handshakes() {
        return count_of(d_.daemon_log(),
                        "Handshake with server: " + std::to_string(kVictim) + " completed\n");
    }
    // Puts `f` on the victim's workers and waits until an answer took it.
    void apply(const hsmsim::RecordFault &f) {
        d_.node(kVictim).faults().add(f);
        ASSERT_TRUE(
            awtest::wait_until([&] { return d_.node(kVictim).faults().records_left() == 0; }, 20s))
            << "no answer of the node took the fault";
    }
    // The load goes on with the fault cleared; then the invariants.
    void finish(const std::set<uint32_t> &allowed) {
        d_.fault_end();
        EXPECT_EQ(d_.all_serving(30s), "") << d_.summary();
        EXPECT_TRUE(d_.wait_rounds(2, 60s)) << d_.summary();
        d_.stop_load();
        EXPECT_EQ(d_.exactly_once(), "");
        EXPECT_EQ(d_.unexpected(allowed), "") << d_.summary();
        EXPECT_EQ(d_.wrong_answers(), "");
        EXPECT_EQ(d_.replicas(), "");
        EXPECT_EQ(d_.usage_within(warm_, 8, 32 * 1024), "");
    }

    soak::SoakDriver d_;
    soak::ProcessUsage warm_;
};

// Answers swapped and an answer held back while later ones overtake it:
// the daemon puts them in order again within its window; no request
// fails and the node is never given up.
class RecordsReordered : public RecordRow {};
TEST_F(RecordsReordered, AbsorbedWithinTheWindow) {
    const size_t before = handshakes();
    d_.fault_begin(0);
    for (int i = 0; i < 3; ++i) {
        apply(record_fault(hsmsim::RecordFaultKind::SwapNextTwo));
        hsmsim::RecordFault held = record_fault(hsmsim::RecordFaultKind::Withhold);
        held.hold = 300ms;
        apply(held);
        ASSERT_TRUE(d_.wait_rounds(1, 30s)) << d_.summary();
    }
    finish({});
    EXPECT_EQ(handshakes(), before) << "the node was given up";
}

// A replayed answer, a corrupted one and one cut short, one after the
// other: each makes the daemon drop the node's connections and connect
// again; what was pending on them is answered (server lost, or the record
// could not be opened), and the node takes load again.
//
// A key whose creating node's export answer is the broken record exists on
// that node only; with the default minimum of one node that is a success.
// The row asks for two, so that such a key is removed again and answered
// by the minimum-node rule, and every key answered success sits on the two
// nodes that stayed usable.
class RecordsBroken : public RecordRow {
  protected:
    void options(soak::SoakOptions &o) override {
        o.daemon_extra = {{"create_object_minimum_nodes", "2"}};
    }
};
TEST_F(RecordsBroken, EachReconnectsTheNodeAndPendingAreAnswered) {
    d_.fault_begin(1u << kVictim);
    for (hsmsim::RecordFaultKind kind :
         {hsmsim::RecordFaultKind::Replay, hsmsim::RecordFaultKind::Corrupt,
          hsmsim::RecordFaultKind::Short}) {
        const size_t before = handshakes();
        apply(record_fault(kind));
        EXPECT_TRUE(awtest::wait_until([&] { return handshakes() > before; }, 20s))
            << "the node was not connected again after fault " << static_cast<int>(kind);
        ASSERT_TRUE(d_.wait_rounds(1, 30s)) << d_.summary();
    }
    finish({kServerLost, kDecryptFailed, kOpFailed, kNoKey, kBelowMinimum, kCleanUpFailed});
}

}  // namespace
