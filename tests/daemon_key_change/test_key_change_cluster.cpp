// End to end: a real application (the SDK's client build, a child process)
// logged in through the daemon running in this process changes keys on
// simulated nodes: a session key made a token key on one node and on three,
// a refused label change, and a tombstone on three nodes. The nodes' stores
// and what each node received are the evidence.
#include <optional>

#include "app_cluster.h"
#include "sess_keys.h"

namespace awtest {
namespace {

constexpr uint64_t kSessionBit = 0x20000;

class KeyChangeCluster : public AppCluster {
  protected:
    aw::ChildProcess client_;
    uint32_t session_ = 0;

    void TearDown() override {
        stop_app(client_);
        AppCluster::TearDown();
    }

    // n nodes, the daemon, and the application logged in on every node.
    void start_cluster(size_t n) {
        start_user_cluster(n);
        if (HasFatalFailure()) return;
        start_app(client_, AW_KEY_CHANGE_CLIENT, [&](const std::string &l) {
            unsigned long v = 0;
            if (sscanf(l.c_str(), "session %lu", &v) == 1) session_ = static_cast<uint32_t>(v);
        });
        if (HasFatalFailure()) return;
        log_in_everywhere(client_);
    }
    using AppCluster::ask;
    std::string ask(const std::string &cmd, Ms limit = Ms(60000)) {
        return ask(client_, cmd, limit);
    }

    // A session key of the application, made on the node the daemon picked
    // and registered by the daemon as the application's.
    uint64_t session_key(uint32_t *node) {
        const std::string r = ask("sesskey");
        unsigned st = 1;
        unsigned long long h = 0;
        EXPECT_EQ(sscanf(r.c_str(), "sesskey %x %llx", &st, &h), 2) << r;
        EXPECT_EQ(st, 0u) << r << "\n" << log_text();
        EXPECT_EQ(h & kSessionBit, 0u) << "the application never sees the session bit";
        *node = static_cast<uint32_t>(h >> 27) & 0x1F;
        uint32_t registered = 99;
        EXPECT_EQ(is_session_key(h, session_ & 0x3FFFFFFF, &registered), SESS_KEY_OWN);
        EXPECT_EQ(registered, *node);
        return h;
    }
    // The node's object of that number, if any.
    std::optional<hsmsim::ObjectListing> object(uint32_t node, uint64_t key) {
        for (const hsmsim::ObjectListing &o : sim_.node(node).objects())
            if ((o.handle & 0x1FFFF) == (key & 0x1FFFF)) return o;
        return std::nullopt;
    }
    // The daemon's notices of one kind a node recorded. They travel on the
    // management connection, beside the answer: waited for a while.
    std::vector<hsmsim::DaemonNotice> notices(uint32_t node, uint8_t kind) {
        std::vector<hsmsim::DaemonNotice> out;
        auto seen = [&] {
            out.clear();
            for (const hsmsim::Observation &o : sim_.log().select(hsmsim::ObsKind::Notice))
                if (o.node_id == node && o.notice.kind == kind) out.push_back(o.notice);
            return !out.empty();
        };
        poll_until(seen, Ms(10000));
        return out;
    }
    uint64_t requests(uint32_t node, uint16_t opcode) {
        return sim_.log().count(node, 'V', opcode).requests;
    }
};

TEST_F(KeyChangeCluster, SessionKeyBecomesATokenKeyOnTheOnlyNode) {
    start_cluster(1);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t node = 9;
    const uint64_t key = session_key(&node);
    ASSERT_EQ(node, 0u);
    EXPECT_EQ(ask("token " + std::to_string(key)), "token 0x0") << log_text();
    auto o = object(0, key);
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->token);
    EXPECT_EQ(requests(0, 240), 0u) << "no other node: no extract";
    uint32_t holder = 0;
    EXPECT_EQ(is_session_key(key, session_ & 0x3FFFFFFF, &holder), SESS_KEY_NONE)
        << "no longer the application's session key";
}

TEST_F(KeyChangeCluster, SessionKeyBecomesATokenKeyOnEveryNode) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t holder = 9;
    const uint64_t key = session_key(&holder);
    ASSERT_LT(holder, 3u);
    for (uint32_t n = 0; n < 3; ++n)
        if (n != holder) ASSERT_FALSE(object(n, key).has_value()) << n;
    EXPECT_EQ(ask("token " + std::to_string(key)), "token 0x0") << log_text();
    auto held = object(holder, key);
    ASSERT_TRUE(held.has_value());
    for (uint32_t n = 0; n < 3; ++n) {
        auto o = object(n, key);
        ASSERT_TRUE(o.has_value()) << n << "\n" << log_text();
        EXPECT_TRUE(o->token) << n;
        EXPECT_EQ(o->handle, held->handle) << "one handle cluster-wide";
        EXPECT_EQ(o->value, held->value) << n;
        EXPECT_EQ(requests(n, 240), n == holder ? 1u : 0u) << n;
        EXPECT_EQ(requests(n, 241), n == holder ? 0u : 1u) << n;
        const std::vector<hsmsim::DaemonNotice> got = notices(n, 4);
        ASSERT_EQ(got.size(), 1u) << "the key-push notice, node " << n;
        EXPECT_EQ(got[0].opcode, 21);
        EXPECT_EQ(got[0].handles.at(0), key);
        EXPECT_EQ(got[0].masks.at(0), 7u);
        EXPECT_EQ(got[0].state, 1);
    }
}

TEST_F(KeyChangeCluster, LabelChangeIsRefusedAndReachesNoNode) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t holder = 9;
    const uint64_t key = session_key(&holder);
    EXPECT_EQ(ask("label " + std::to_string(key)), "label 0x81") << log_text();
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(requests(n, 21), 0u) << n;
    EXPECT_TRUE(log_text().find("Modify Object Attribute (3) is not supported") !=
                std::string::npos);
}

TEST_F(KeyChangeCluster, TombstoneReachesEveryNode) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t holder = 9;
    const uint64_t key = session_key(&holder);
    ASSERT_EQ(ask("token " + std::to_string(key)), "token 0x0") << log_text();
    EXPECT_EQ(ask("delete " + std::to_string(key)), "delete 0x0") << log_text();
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(requests(n, 45), 1u) << n;
        const std::vector<hsmsim::DaemonNotice> got = notices(n, 7);
        ASSERT_EQ(got.size(), 1u) << "the tombstone notice, node " << n;
        EXPECT_EQ(got[0].handles.at(0), key);
        EXPECT_EQ(got[0].masks.at(0), 7u);
        EXPECT_EQ(got[0].state, 2);
        auto o = object(n, key);
        ASSERT_TRUE(o.has_value()) << n;
        EXPECT_TRUE(o->tombstoned) << n;
    }
}

// The holder's export is larger than any masked object the daemon copies:
// the key is converted (answer 0) but stays on its holder alone. Deleting it
// then removes the one copy; the other nodes, which never held it, answer
// 168, and the application is told the key is gone.
TEST_F(KeyChangeCluster, TokenKeyLeftOnItsHolderIsTombstonedThere) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    uint32_t holder = 9;
    const uint64_t key = session_key(&holder);
    ASSERT_LT(holder, 3u);
    hsmsim::AnswerFault big;
    big.command = hsmsim::CommandKey{'V', 240};
    big.masked_len = 5121;
    sim_.node(holder).faults().add(big);
    EXPECT_EQ(ask("token " + std::to_string(key)), "token 0x0") << log_text();
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(requests(n, 241), 0u) << "no import, node " << n;
        EXPECT_EQ(object(n, key).has_value(), n == holder) << n;
    }
    EXPECT_EQ(ask("delete " + std::to_string(key)), "delete 0x0") << log_text();
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(requests(n, 45), 1u) << n;
    auto o = object(holder, key);
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->tombstoned);
    const std::vector<hsmsim::DaemonNotice> got = notices(holder, 7);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].masks.at(0), 1u << holder) << "only the holder removed it";
}

}  // namespace
}  // namespace awtest
