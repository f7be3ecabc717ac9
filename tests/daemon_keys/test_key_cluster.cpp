// End to end: an application of the SDK's client build (a child process)
// makes keys through the daemon running in this process on three simulated
// nodes. A token key exists under one handle on every node with the same
// attributes, every node hears the key-push notice naming all three, a
// session key stays on its creating node with only the op-done notice, and
// too few holders remove the copies with a critical report.
#include <dirent.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "app_cluster.h"
#include "sess_keys.h"

namespace awtest {
namespace {

constexpr uint64_t kSessionBit = 0x20000;

class KeyCluster : public AppCluster {
  protected:
    aw::ChildProcess client_, other_;
    uint32_t session_ = 0;

    void TearDown() override {
        for (aw::ChildProcess *c : {&client_, &other_}) stop_app(*c);
        AppCluster::TearDown();
    }

    // Nodes with one crypto user in their partition.
    void start_cluster(size_t n, const DaemonOptions &options = {}) {
        start_user_cluster(n, options);
    }
    // A server's state; `balanced`: whether the load balancer offers it
    // requests (a usable server taken out makes the creator deterministic).
    void set_state(uint32_t node, uint32_t state, bool balanced) {
        ServerCtx *found = nullptr;
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            if (s->nodeid == node) {
                s->state = state;
                // A state-4 server not tried within 300 s draws the daemon's
                // once-a-second login retry, and this node is really logged
                // in: its 0x9f refusal would be a critical login failure.
                // Marked as just tried, it is left alone.
                if (state == SRV_READY) aw_clock_monotonic(&s->login_try_time);
                found = s;
            }
            pthread_mutex_unlock(&s->mutex);
        }
        pthread_mutex_unlock(&clust_srv_lock);
        ASSERT_NE(found, nullptr);
        if (balanced)
            set_server_wrr_login_status(found);
        else
            unset_server_wrr_login_status(found);
    }
    void start_client(aw::ChildProcess &client) {
        start_app(client, AW_KEY_CLIENT, [&](const std::string &l) {
            unsigned long v = 0;
            if (&client == &client_ && sscanf(l.c_str(), "session %lu", &v) == 1)
                session_ = static_cast<uint32_t>(v);
        });
        if (HasFatalFailure()) return;
        log_in_everywhere(client);
    }
    void start_client() { start_client(client_); }
    using AppCluster::ask;
    std::string ask(const std::string &cmd) { return ask(client_, cmd); }
    // "aes <status> <handle>": the status, the handle into *h.
    uint32_t aes(bool token, uint64_t *h) {
        unsigned st = 0xFFFFFFFF;
        unsigned long long v = 0;
        const std::string l = ask(std::string("aes ") + (token ? "1" : "0"));
        EXPECT_EQ(sscanf(l.c_str(), "aes 0x%x %llu", &st, &v), 2) << l << log_text();
        *h = v;
        return st;
    }

    const hsmsim::ObjectListing *object(std::vector<hsmsim::ObjectListing> &objs, uint64_t h) {
        for (const auto &o : objs)
            if ((o.handle & 0x1FFFF) == (h & 0x1FFFF) && !o.tombstoned) return &o;
        return nullptr;
    }
    bool holds(uint32_t node, uint64_t h) {
        auto objs = sim_.node(node).objects();
        return object(objs, h) != nullptr;
    }
    // The AES key check value, computed here: the first three bytes of a
    // zero block encrypted under the key.
    static std::vector<uint8_t> kcv(const std::vector<uint8_t> &key) {
        if (key.size() != 32) return {};
        uint8_t zero[16] = {}, out[32] = {};
        int len = 0;
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, out, &len, zero, sizeof zero);
        EVP_CIPHER_CTX_free(c);
        return {out, out + 3};
    }
    // Notices of one kind a node recorded, about handle h (0: any).
    std::vector<hsmsim::Observation> notices(uint32_t node, uint8_t kind, uint64_t h = 0) {
        std::vector<hsmsim::Observation> out;
        for (const auto &o : sim_.log().select(hsmsim::ObsKind::Notice))
            if (o.node_id == node && o.notice.kind == kind &&
                (h == 0 || (!o.notice.handles.empty() && o.notice.handles[0] == h)))
                out.push_back(o);
        return out;
    }
    bool wait_notices(uint8_t kind, size_t count) {
        return sim_.log().wait_for(
            [&](const hsmsim::ObservationLog::Entries &e) {
                size_t n = 0;
                for (const auto &o : e)
                    n += o.kind == hsmsim::ObsKind::Notice && o.notice.kind == kind;
                return n >= count;
            },
            Ms(10000));
    }
    // Requests of one opcode a node received as records.
    std::vector<hsmsim::Observation> received(uint32_t node, uint16_t opcode) {
        std::vector<hsmsim::Observation> out;
        for (const auto &o : sim_.log().select(hsmsim::ObsKind::Received, 'V'))
            if (o.node_id == node && o.header.opcode == opcode && o.record) out.push_back(o);
        return out;
    }
    uint64_t requests(uint16_t opcode) {
        uint64_t n = 0;
        for (uint32_t node = 0; node < sim_.size(); ++node)
            n += sim_.log().count(node, 'V', opcode).requests;
        return n;
    }
    // The node the creating request went to.
    int creator(uint16_t opcode) {
        for (uint32_t n = 0; n < sim_.size(); ++n)
            if (!received(n, opcode).empty()) return static_cast<int>(n);
        return -1;
    }
    int reports() const {
        int n = 0;
        if (DIR *d = opendir(dir_.path().c_str())) {
            while (dirent *e = readdir(d))
                if (std::strncmp(e->d_name, "critical_err_info_", 18) == 0) ++n;
            closedir(d);
        }
        return n;
    }
    // Session keys held on any node (the first objects are the partition's).
    size_t session_keys() {
        size_t keys = 0;
        for (uint32_t n = 0; n < sim_.size(); ++n)
            for (const auto &o : sim_.node(n).objects()) keys += o.handle >= 6 && !o.token;
        return keys;
    }
    bool no_context_left() {
        return poll_until([] { return ha_live_op_count() == 0; }, Ms(5000));
    }
};

TEST_F(KeyCluster, ATokenKeyIsOnEveryNodeUnderOneHandle) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    uint64_t h = 0;
    ASSERT_EQ(aes(true, &h), 0u);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(h & kSessionBit, 0u);
    const int c = creator(23);
    ASSERT_GE(c, 0);
    std::vector<hsmsim::ObjectListing> objs[3];
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        objs[n] = sim_.node(n).objects();
        const auto *o = object(objs[n], h);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->handle, h);
        EXPECT_TRUE(o->token);
        const auto *first = object(objs[0], h);
        EXPECT_EQ(o->attributes, first->attributes);
        ASSERT_FALSE(kcv(o->value).empty());
        EXPECT_EQ(kcv(o->value), kcv(first->value));
    }
    // The export went to the creator, the imports to the two others after
    // it, as token objects under key index 0.
    ASSERT_EQ(received(c, 240).size(), 1u);
    const auto exported_at = received(c, 240)[0].at;
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const auto imports = received(n, 241);
        ASSERT_EQ(imports.size(), static_cast<int>(n) == c ? 0u : 1u);
        for (const auto &o : imports) {
            EXPECT_EQ(o.header.serveridx & 1, 1);
            EXPECT_EQ(o.header.req_id, 0u);
            EXPECT_EQ(o.header.inconn, ~0ull);
            EXPECT_GT(o.at, exported_at);
        }
    }
    // Every node hears that all three hold the key.
    ASSERT_TRUE(wait_notices(4, 3));
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const auto push = notices(n, 4, h);
        ASSERT_EQ(push.size(), 1u);
        EXPECT_EQ(push[0].notice.masks[0], 0x7u);
        EXPECT_EQ(push[0].notice.state, 1);
        EXPECT_EQ(push[0].notice.opcode, 23);
    }
    EXPECT_TRUE(no_context_left());
}

TEST_F(KeyCluster, APairReplicatesOnlyItsTokenKey) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    const std::string l = ask("rsa 1 0");
    unsigned st = 1;
    unsigned long long pub = 0, priv = 0;
    ASSERT_EQ(sscanf(l.c_str(), "rsa 0x%x %llu %llu", &st, &pub, &priv), 3) << l;
    ASSERT_EQ(st, 0u) << log_text();
    const int c = creator(25);
    ASSERT_GE(c, 0);
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(holds(n, priv));
        EXPECT_EQ(holds(n, pub), static_cast<int>(n) == c);
    }
    // The session key is the application's own on its node.
    uint32_t node = 99;
    EXPECT_EQ(is_session_key(pub | kSessionBit, session_, &node), SESS_KEY_OWN);
    EXPECT_EQ(node, static_cast<uint32_t>(c));
    ASSERT_TRUE(wait_notices(5, 3));
    for (uint32_t n = 0; n < 3; ++n) {
        const auto push = notices(n, 5);
        ASSERT_EQ(push.size(), 1u) << n;
        EXPECT_EQ(push[0].notice.handles[1], priv);
        EXPECT_EQ(push[0].notice.masks[1], 0x7u);
        EXPECT_EQ(push[0].notice.handles[0], 0u);
    }
    EXPECT_TRUE(no_context_left());
}

TEST_F(KeyCluster, ASessionKeyStaysOnItsCreatorAndGoesWithItsApplication) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    uint64_t h = 0;
    ASSERT_EQ(aes(false, &h), 0u);
    const int c = creator(23);
    ASSERT_GE(c, 0);
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(holds(n, h), static_cast<int>(n) == c) << n;
    ASSERT_TRUE(wait_notices(19, 1));
    EXPECT_EQ(notices(c, 19).size(), 1u);
    EXPECT_EQ(requests(240), 0u);
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_TRUE(notices(n, 4).empty()) << n;
        if (static_cast<int>(n) != c) EXPECT_TRUE(notices(n, 19).empty()) << n;
    }

    // The application goes while its next key is being made (another one
    // keeps the cluster logged in): the key is deleted on the node that
    // made it, as is its first one.
    start_client(other_);
    ASSERT_FALSE(HasFatalFailure());
    for (uint32_t n = 0; n < 3; ++n) {
        hsmsim::AnswerFault slow;
        slow.command = hsmsim::CommandKey{'V', 23};
        slow.delay = Ms(1500);
        sim_.node(n).faults().add(slow);
    }
    ASSERT_TRUE(client_.say("aes 0\n"));
    ASSERT_TRUE(poll_until([&] { return requests(23) == 2; }));
    client_.kill_and_reap();
    EXPECT_TRUE(wait_log("has exited/logged out", 1, Ms(20000))) << log_text();
    EXPECT_TRUE(poll_until([&] { return session_keys() == 0; }, Ms(20000))) << log_text();
    EXPECT_TRUE(no_context_left());
}

// An application deletes its session keys wherever they were made: the
// request names the key by the handle the node knows and the owner's node
// index, and the delete goes to that node (never a tombstone); another
// application is refused and the keys stay.
TEST_F(KeyCluster, SessionKeysOnEveryNodeAreDeletedByTheirApplication) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    start_client(other_);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint64_t> keys;
    for (uint32_t n = 0; n < 3; ++n) {
        // Only node n is offered requests, so it makes the keys.
        for (uint32_t o = 0; o < 3; ++o) set_state(o, SRV_LOGGED_IN, o == n);
        for (int i = 0; i < 2; ++i) {
            uint64_t h = 0;
            ASSERT_EQ(aes(false, &h), 0u);
            ASSERT_EQ((h >> 27) & 0x1F, n) << h;
            EXPECT_TRUE(holds(n, h)) << h;
            keys.push_back(h);
        }
    }
    for (uint32_t o = 0; o < 3; ++o) set_state(o, SRV_LOGGED_IN, true);
    ASSERT_EQ(session_keys(), keys.size());

    for (uint64_t h : keys) EXPECT_EQ(ask(other_, "del " + std::to_string(h)), "del 0xc6") << h;
    EXPECT_EQ(session_keys(), keys.size());
    for (uint64_t h : keys) {
        EXPECT_EQ(ask("del " + std::to_string(h)), "del 0x0") << h << log_text();
        uint32_t node = 99;
        EXPECT_EQ(is_session_key(h | kSessionBit, session_, &node), SESS_KEY_NONE) << h;
    }
    EXPECT_EQ(session_keys(), 0u);
    EXPECT_EQ(requests(45), 0u);
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(sim_.log().count(n, 'V', 17).requests, 2u) << n;
}

TEST_F(KeyCluster, TooFewUsableNodesAreRefusedAtOnce) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    conf.create_object_minimum_nodes = 2;
    set_state(1, SRV_READY, false);
    set_state(2, SRV_READY, false);
    uint64_t h = 0;
    EXPECT_EQ(aes(true, &h), 0x3000008au);
    EXPECT_EQ(requests(23), 0u);
    EXPECT_EQ(reports(), 0) << log_text();
    EXPECT_TRUE(no_context_left());
}

TEST_F(KeyCluster, AFailedImportBelowTheMinimumRemovesTheCopies) {
    DaemonOptions o;
    o.client_extra = {{"CriticalAlertScript", "\"" + dir_.file("alert.sh") + "\""}};
    std::ofstream(dir_.file("alert.sh")) << "echo \"$1\" > " << dir_.file("alerted") << "\n";
    start_cluster(3, o);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    conf.create_object_minimum_nodes = 3;
    // Node 0 makes the key (the others take no application requests); node
    // 2 refuses its import.
    set_state(1, SRV_LOGGED_IN, false);
    set_state(2, SRV_LOGGED_IN, false);
    hsmsim::AnswerFault refuse;
    refuse.command = hsmsim::CommandKey{'V', 241};
    refuse.hsm_status = 0x12;
    sim_.node(2).faults().add(refuse);
    uint64_t h = 0;
    EXPECT_EQ(aes(true, &h), 0x3000008au) << log_text();
    EXPECT_EQ(creator(23), 0);
    EXPECT_EQ(received(0, 45).size(), 1u);
    EXPECT_EQ(received(1, 45).size(), 1u);
    EXPECT_TRUE(received(2, 45).empty());
    for (uint32_t n = 0; n < 3; ++n) EXPECT_FALSE(holds(n, h)) << n;
    ASSERT_TRUE(wait_notices(7, 2));
    for (uint32_t n : {0u, 1u}) {
        const auto ts = notices(n, 7);
        ASSERT_EQ(ts.size(), 1u) << n;
        EXPECT_EQ(ts[0].notice.masks[0], 0x3u);
        EXPECT_EQ(ts[0].notice.state, 2);
    }
    EXPECT_TRUE(notices(2, 7).empty());
    // The report is written as the operation finishes, which may be
    // after the application has its answer.
    EXPECT_TRUE(poll_until([&] { return reports() == 1; }, Ms(10000))) << log_text();
    EXPECT_TRUE(poll_until([&] { return std::ifstream(dir_.file("alerted")).good(); }, Ms(5000)));
    EXPECT_TRUE(no_context_left());
}

// As above, and node 1 answers its tombstone with a failure (the answer
// fault changes only the status it reports): the answer says the clean-up
// failed and the tombstone notice names node 0 alone.
TEST_F(KeyCluster, AFailedTombstoneAnswersThatTheCleanUpFailed) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    conf.create_object_minimum_nodes = 3;
    set_state(1, SRV_LOGGED_IN, false);
    set_state(2, SRV_LOGGED_IN, false);
    for (auto [node, opcode] : {std::pair<uint32_t, uint16_t>{2, 241}, {1, 45}}) {
        hsmsim::AnswerFault refuse;
        refuse.command = hsmsim::CommandKey{'V', opcode};
        refuse.hsm_status = 0x12;
        sim_.node(node).faults().add(refuse);
    }
    uint64_t h = 0;
    EXPECT_EQ(aes(true, &h), 0x3000008bu) << log_text();
    EXPECT_FALSE(holds(0, h));
    ASSERT_TRUE(wait_notices(7, 1));
    const auto ts = notices(0, 7);
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].notice.masks[0], 0x1u);
    EXPECT_TRUE(notices(1, 7).empty());
    // The report is written as the operation finishes, which may be
    // after the application has its answer.
    EXPECT_TRUE(poll_until([&] { return reports() == 1; }, Ms(10000))) << log_text();
    EXPECT_TRUE(no_context_left());
}

// Eight application threads make token and session keys while node 2 goes
// down and comes back: every call is answered once, nodes 0 and 1 hold the
// same token keys, and no operation is left.
TEST_F(KeyCluster, EightThreadsWhileANodeGoesAndComesBack) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(client_.say("threads 8 6\n"));
    ASSERT_TRUE(poll_until([&] { return requests(23) >= 8; })) << log_text();
    sim_.node(2).set_down(true);
    std::this_thread::sleep_for(Ms(500));
    sim_.node(2).set_down(false);
    int answered = 0, ok = 0, refused = 0;
    const std::string l = client_.line(Ms(120000));
    ASSERT_EQ(sscanf(l.c_str(), "threads %d %d %d", &answered, &ok, &refused), 3) << l;
    EXPECT_EQ(answered, 48);
    EXPECT_EQ(ok + refused, 48);
    EXPECT_GT(ok, 0);
    auto tokens = [&](uint32_t n) {
        std::map<uint64_t, std::vector<uint8_t>> out;
        for (const auto &o : sim_.node(n).objects())
            if (o.token && o.handle >= 6 && !o.tombstoned) out[o.handle] = o.attributes;
        return out;
    };
    EXPECT_TRUE(poll_until([&] { return ha_live_op_count() == 0; }, Ms(10000)));
    EXPECT_EQ(tokens(0), tokens(1));
    EXPECT_FALSE(tokens(0).empty());
}

// Node 2 goes down while its import is outstanding. The loss is handled on
// the main thread: with a minimum of 3 the clean-up still reaches nodes 0
// and 1 (on their management connections), but whether node 2 took its copy
// is not known, so the answer is that copies may be left (0x3000008b), not
// that every copy is gone; with 2 the key stands.
class KeyClusterLostImporter : public KeyCluster, public testing::WithParamInterface<int> {};

TEST_P(KeyClusterLostImporter, TheCleanUpReachesTheNodesStillThere) {
    const int minimum = GetParam();
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    conf.create_object_minimum_nodes = minimum;
    set_state(1, SRV_LOGGED_IN, false);
    set_state(2, SRV_LOGGED_IN, false);
    hsmsim::AnswerFault slow;
    slow.command = hsmsim::CommandKey{'V', 241};
    slow.delay = Ms(5000);
    sim_.node(2).faults().add(slow);
    ASSERT_TRUE(client_.say("aes 1\n"));
    ASSERT_TRUE(poll_until([&] { return !received(2, 241).empty(); })) << log_text();
    sim_.node(2).set_down(true);
    unsigned st = 1;
    unsigned long long h = 0;
    const std::string l = client_.line(Ms(60000));
    ASSERT_EQ(sscanf(l.c_str(), "aes 0x%x %llu", &st, &h), 2) << l << log_text();
    EXPECT_EQ(creator(23), 0);
    if (minimum == 2) {
        EXPECT_EQ(st, 0u);
        EXPECT_TRUE(holds(0, h));
        EXPECT_TRUE(holds(1, h));
        EXPECT_TRUE(received(0, 45).empty());
    } else {
        EXPECT_EQ(st, 0x3000008bu) << log_text();
        for (uint32_t n : {0u, 1u}) {
            SCOPED_TRACE(n);
            const auto ts = received(n, 45);
            ASSERT_EQ(ts.size(), 1u);
            EXPECT_EQ(ts[0].role, hsmsim::Role::Management);
            EXPECT_FALSE(holds(n, h));
        }
        // The report is written as the operation finishes, which may be
        // after the application has its answer.
        EXPECT_TRUE(poll_until([&] { return reports() == 1; }, Ms(10000))) << log_text();
    }
    sim_.node(2).set_down(false);
    EXPECT_TRUE(no_context_left());
}

INSTANTIATE_TEST_SUITE_P(Minimum, KeyClusterLostImporter, testing::Values(2, 3));

}  // namespace
}  // namespace awtest
