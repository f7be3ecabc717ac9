// Fault rows on one server connection's e2e records: answers reordered,
// replayed, corrupted or cut short while application threads keep
// requests in flight through the real daemon to three simulated nodes.
// Reordering is absorbed; any other record fault reconnects that server,
// its pending requests are answered, and no answer ever carries another
// request's data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "road_rig.h"
#include "sdk_aes_key.h"
#include "zym2_crypto.h"
#include "zym2_keys.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kServerLost = 0x30000088;
constexpr uint32_t kDecryptFailed = 0x44400081;

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Threads that each encrypt their own tagged texts with one token key and
// decrypt the answer again: a reply that belongs to another request shows
// as a text that does not come back.
class TaggedLoad {
  public:
    TaggedLoad(uint32_t session, uint64_t key) : session_(session), key_(key) {}
    ~TaggedLoad() { stop(); }

    void start(int threads) {
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { run(t); });
    }
    void stop() {
        done_ = true;
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }
    // Waits until `more` further round trips have finished.
    bool advance(unsigned more, std::chrono::milliseconds limit = 10s) {
        const unsigned target = rounds_ + more;
        return awtest::wait_until([&] { return rounds_ >= target; }, limit);
    }
    std::map<uint32_t, unsigned> statuses() {
        std::lock_guard<std::mutex> lock(mu_);
        return statuses_;
    }
    unsigned wrong() const { return wrong_; }

  private:
    void run(int t) {
        uint8_t iv[16] = {0};
        for (uint32_t n = 0; !done_; ++n) {
            uint8_t in[64], enc[64], back[64];
            for (size_t i = 0; i < sizeof in; i += 8) {
                std::memcpy(in + i, &t, 4);
                std::memcpy(in + i + 4, &n, 4);
            }
            StatusCode st = Zym2EncryptAesCBC(session_, 0, sizeof in, in, enc, iv, key_, nullptr);
            if (st == 0) {
                st = Zym2DecryptAesCBC(session_, 0, sizeof enc, enc, back, iv, key_, nullptr);
                if (st == 0 && std::memcmp(in, back, sizeof in) != 0) ++wrong_;
            }
            note(st);
            // Every fourth round a replicated key comes and goes.
            uint64_t k = 0;
            if (n % 4 == 0 && note(aw::aes_key(session_, true, &k)) == 0)
                note(Zym2DeleteKey(session_, k));
            ++rounds_;
        }
    }

    StatusCode note(StatusCode st) {
        std::lock_guard<std::mutex> lock(mu_);
        ++statuses_[st];
        return st;
    }

    uint32_t session_;
    uint64_t key_;
    std::atomic<bool> done_{false};
    std::atomic<unsigned> rounds_{0}, wrong_{0};
    std::mutex mu_;
    std::map<uint32_t, unsigned> statuses_;
    std::vector<std::thread> threads_;
};

class RecordFaults : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        rig_ = new roadtest::RoadRig;
        roadtest::RoadOptions o;
        o.nodes = 3;
        error_ = rig_->start(o);
        if (error_.empty() && aw::aes_key(rig_->session(), true, &key_) != 0)
            error_ = "no token key";
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(rig_->stop(), 0);
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(error_, "") << rig_->daemon_log(); }

    int handshakes(uint32_t node) {
        return count_of(rig_->daemon_log(),
                        "Handshake with server: " + std::to_string(node) + " completed\n");
    }

    // Runs the load, puts `fault` on node 1's workers, and checks that the
    // load went on to the end with only `allowed` failures and no answer
    // that was another request's.
    void run_row(const hsmsim::RecordFault &fault, const std::set<uint32_t> &allowed,
                 bool reconnects) {
        const int before = handshakes(1);
        TaggedLoad load(rig_->session(), key_);
        load.start(6);
        ASSERT_TRUE(load.advance(30));
        rig_->sim().node(1).faults().add(fault);
        if (reconnects)
            EXPECT_TRUE(awtest::wait_until([&] { return handshakes(1) > before; }, 15s))
                << rig_->daemon_log();
        ASSERT_TRUE(load.advance(60)) << "the load stalled";
        load.stop();
        EXPECT_EQ(load.wrong(), 0u);
        for (const auto &[status, n] : load.statuses())
            EXPECT_TRUE(status == 0 || allowed.count(status))
                << std::hex << "status 0x" << status << " seen " << std::dec << n << " times";
        if (!reconnects) EXPECT_EQ(handshakes(1), before) << "the server was reconnected";
        // Every key made was deleted again, or its answer said it failed:
        // the two nodes that were usable all along hold the same token keys.
        // (A node that was reconnecting keeps a copy whose removal it
        // missed, and misses a key made meanwhile: the daemon does not
        // replay removals or creations when a node comes back.)
        auto tokens = [&](size_t node) {
            std::set<uint64_t> out;
            for (const auto &o : rig_->sim().node(node).objects())
                if (o.token && !o.tombstoned) out.insert(o.handle);
            return out;
        };
        EXPECT_TRUE(awtest::wait_until([&] { return tokens(0) == tokens(2); }, 5s))
            << tokens(0).size() << " token keys on node 0, " << tokens(2).size() << " on node 2";
    }

    static roadtest::RoadRig *rig_;
    static std::string error_;
    static uint64_t key_;
};

roadtest::RoadRig *RecordFaults::rig_ = nullptr;
std::string RecordFaults::error_;
uint64_t RecordFaults::key_ = 0;

hsmsim::RecordFault fault(hsmsim::RecordFaultKind kind) {
    hsmsim::RecordFault f;
    f.kind = kind;
    f.scope = hsmsim::Scope::Worker;
    f.short_len = 16;
    return f;
}

TEST_F(RecordFaults, SwappedAnswersAreAbsorbedWithinTheWindow) {
    run_row(fault(hsmsim::RecordFaultKind::SwapNextTwo), {}, false);
}

TEST_F(RecordFaults, WithheldAnswerWaitsForItsTurn) {
    hsmsim::RecordFault f = fault(hsmsim::RecordFaultKind::Withhold);
    f.hold = 300ms;
    run_row(f, {}, false);
}

TEST_F(RecordFaults, ReplayedAnswerReconnectsTheServer) {
    run_row(fault(hsmsim::RecordFaultKind::Replay), {kServerLost}, true);
}

TEST_F(RecordFaults, CorruptedAnswerReconnectsTheServer) {
    run_row(fault(hsmsim::RecordFaultKind::Corrupt), {kServerLost, kDecryptFailed}, true);
}

TEST_F(RecordFaults, AnswerCutShortReconnectsTheServer) {
    run_row(fault(hsmsim::RecordFaultKind::Short), {kServerLost, kDecryptFailed}, true);
}

}  // namespace
