// The key-changing operations on the fake cluster: a session key made a
// token key and copied to the other usable servers (21), and a key
// tombstoned on every usable server (45). Each test checks what every
// server was sent, the notices, the application's answer and the per-node
// statuses it leaves; no context outlives a test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "always_auth.h"
#include "byte_order.h"
#include "daemon_conf.h"
#include "err_ring.h"
#include "ha_hooks.h"
#include "key_change.h"
#include "mxn_tokens.h"
#include "op_test_util.h"
#include "rsrc_tables.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "workqueue.h"

namespace awtest {
namespace {

constexpr uint64_t kKey = 0x2461;  // as the application names it (no session bit)
constexpr uint32_t kBadInput = 0x4000021c;
constexpr uint32_t kNoMemory = 0x30000084;
constexpr uint8_t kKindKeyPush = 4, kKindTombstone = 7, kOpDone = 19;

struct Entry {
    uint32_t id;
    std::vector<uint8_t> value;
};

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}

// A set-attribute request as the intake hands it over: the 40-byte request
// part with three inputs and one output described, the descriptors, then
// the inputs (the 32-byte body with the handle, count and template length,
// the template).
std::vector<uint8_t> set_attr_body(uint64_t key, const std::vector<Entry> &entries,
                                   int32_t count = -1, int32_t tmpl_len = -1) {
    std::vector<uint8_t> tmpl;
    for (const Entry &e : entries) {
        std::vector<uint8_t> h(8);
        put32(h, 0, e.id);
        put32(h, 4, static_cast<uint32_t>(e.value.size()));
        tmpl.insert(tmpl.end(), h.begin(), h.end());
        tmpl.insert(tmpl.end(), e.value.begin(), e.value.end());
    }
    const size_t in = 40 + 6 * 4;
    std::vector<uint8_t> b(in + 40, 0);
    b[1] = 3;
    b[2] = 1;
    put32(b, in + 24, static_cast<uint32_t>(key >> 32));
    put32(b, in + 28, static_cast<uint32_t>(key));
    put32(b, in + 32,
          count < 0 ? static_cast<uint32_t>(entries.size()) : static_cast<uint32_t>(count));
    put32(b, in + 36,
          tmpl_len < 0 ? static_cast<uint32_t>(tmpl.size()) : static_cast<uint32_t>(tmpl_len));
    b.insert(b.end(), tmpl.begin(), tmpl.end());
    return b;
}

const std::vector<Entry> kToken = {{1, {1}}};

// An insert answer naming the handle the key was stored under.
std::vector<uint8_t> insert_answer(uint64_t handle) {
    std::vector<uint8_t> b(24, 0);
    put_be64(b.data() + 16, handle);
    return b;
}

// A masked-extract answer: length field at 16 stating `stated`, `carried`
// object bytes behind it.
std::vector<uint8_t> extract_answer(uint32_t stated, uint32_t carried) {
    std::vector<uint8_t> b(20 + carried, 0x5A);
    std::memset(b.data(), 0, 20);
    put32(b, 16, stated);
    return b;
}

std::vector<uint8_t> tombstone_body(uint64_t key) {
    std::vector<uint8_t> b(32, 0);
    put32(b, 24, static_cast<uint32_t>(key >> 32));
    put32(b, 28, static_cast<uint32_t>(key));
    return b;
}

struct Notice {
    uint8_t kind;
    uint64_t handle;
    uint32_t mask;
    uint8_t state;
};

class KeyChange : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = nullptr;
    uint32_t sess_ = 0;

    void SetUp() override {
        th_worker_id = 0;
        app_ = cl_.add_app(0);
        uint32_t sid = 0;
        ASSERT_EQ(create_session(&sid), 0);
        ASSERT_EQ(open_session(0, sid), 0);
        sess_ = sid;
    }
    void TearDown() override {
        scan();
        th_worker_id = -1;
        conf.create_object_minimum_nodes = 1;
    }

    void servers(std::initializer_list<std::pair<uint32_t, uint32_t>> nodes) {
        for (auto [node, state] : nodes) cl_.add_server(node, state, 1);
    }
    void three_usable() { servers({{0, SRV_LOGGED_IN}, {1, SRV_LOGGED_IN}, {2, SRV_LOGGED_IN}}); }

    // The application's request as routing hands it on: the chosen server's
    // worker connection in the event.
    int request(DaemonMsgHeader *h, std::vector<uint8_t> body, Connection *chosen) {
        HaEvent ev{};
        ev.header = *h;
        ev.msg = body.empty() ? nullptr : body.data();
        ev.msg_size = static_cast<uint32_t>(body.size());
        ev.server_conn = chosen;
        return wexa_op_context_sm_handler(h, &ev, HA_MODE_REQUEST);
    }
    DaemonMsgHeader app_req(uint16_t opcode) {
        DaemonMsgHeader h = app_request(app_, opcode);
        h.sess_handle = sess_;
        h.app_sess_handle = sess_;
        return h;
    }
    // A key modification started on `holder`: the context, or NULL when it
    // ended at once (*rc the entry's result).
    OpContext *start_mod(uint32_t holder, const std::vector<uint8_t> &body, int *rc = nullptr) {
        DaemonMsgHeader h = app_req(21);
        const int r = request(&h, body, cl_.worker_conn(holder, 0));
        if (rc) *rc = r;
        return r == -2 ? ctx_of(h) : nullptr;
    }
    OpContext *start_ts(const std::vector<uint8_t> &body, int *rc = nullptr) {
        DaemonMsgHeader h = app_req(45);
        const int r = request(&h, body, nullptr);
        if (rc) *rc = r;
        return r == 0 ? ctx_of(h) : nullptr;
    }
    int from(OpContext *ctx, uint32_t node, uint32_t status, std::vector<uint8_t> body,
             uint16_t opcode) {
        return answer(ctx, cl_.worker_conn(node, 0), status, std::move(body), opcode);
    }

    std::vector<SentMsg> e2e(uint16_t opcode) const {
        std::vector<SentMsg> out;
        for (const SentMsg &m : cl_.e2e_sent())
            if (m.hdr.opcode == opcode) out.push_back(m);
        return out;
    }
    std::vector<uint32_t> nodes_of(const std::vector<SentMsg> &msgs) const {
        std::vector<uint32_t> out;
        for (const SentMsg &m : msgs)
            for (uint32_t n = 0; n < 3; ++n)
                if (m.conn == cl_.worker_conn(n, 0) || m.conn == cl_.mgmt_conn(n)) out.push_back(n);
        return out;
    }
    // Notices on one node's management connection.
    std::vector<Notice> notices(uint32_t node) const {
        std::vector<Notice> out;
        for (const SentMsg &m : cl_.plain_to(cl_.mgmt_conn(node))) {
            Notice n{m.hdr.msg_type, 0, 0, 0};
            if (m.body.size() >= 152) {
                std::memcpy(&n.handle, m.body.data(), 8);
                std::memcpy(&n.mask, m.body.data() + 16, 4);
                n.state = m.body[144];
            }
            out.push_back(n);
        }
        return out;
    }
    // The one answer the application got.
    uint32_t answered() const {
        const std::vector<SentMsg> a = cl_.plain_to(app_);
        EXPECT_EQ(a.size(), 1u) << "the application is answered exactly once";
        return a.empty() ? 0xFFFFFFFF : a.back().hdr.status;
    }
    // The per-node statuses the application can read back for request 77.
    std::vector<uint32_t> ring(uint32_t nodes = 3) const {
        ClusterStatusEntry e[32] = {};
        EXPECT_EQ(get_app_error_state(app_, e, 77), 0u);
        std::vector<uint32_t> out;
        for (uint32_t n = 0; n < nodes; ++n) {
            EXPECT_EQ(e[n].node_id, static_cast<int32_t>(n));
            out.push_back(static_cast<uint32_t>(e[n].status));
        }
        return out;
    }
    bool logged(const std::string &s) const {
        return cl_.log().text().find(s) != std::string::npos;
    }
    // An always-auth authorization on node 1 and an approved token on node
    // 0, both for `key`.
    static void hold_always_auth(uint64_t key) {
        AlwaysAuthSlot &s = globle_alw_list[1];
        pthread_rwlock_wrlock(&s.lock);
        s.key_handle = key;
        s.ctx_handle = 0x0100000000000800ull;
        s.app_index = 0;
        s.busy = 1;
        pthread_rwlock_unlock(&s.lock);
    }
    static void add_token(uint64_t key) {
        static const uint8_t token[80] = {1};
        MxnApproval a{};
        a.key_handle = key;
        for (int32_t &s : a.servers) s = -1;
        for (int32_t &z : a.zones) z = -1;
        a.servers[0] = 0;
        a.zones[0] = 0;
        a.num_servers = 1;
        a.num_tokens = 1;
        a.tokens = token;
        a.token_type = 1;
        ASSERT_EQ(new_approved_token(&a), 0);
    }

    // A tombstone of kKey answered by node 0, or a modification held on
    // node 0 whose copy is out: nodes 1 and 2 are awaited. NULL on a step
    // that failed.
    OpContext *awaiting_nodes_1_and_2(bool tombstone) {
        if (tombstone) {
            add_token(kKey);
            OpContext *ctx = start_ts(tombstone_body(kKey));
            return ctx && from(ctx, 0, 0, std::vector<uint8_t>(16, 0), 45) == 0 ? ctx : nullptr;
        }
        OpContext *ctx = start_mod(0, set_attr_body(kKey, kToken));
        return ctx && from(ctx, 0, 0, std::vector<uint8_t>(16, 0), 21) == 0 &&
                       from(ctx, 0, 0, extract_answer(24, 24), 240) == 0
                   ? ctx
                   : nullptr;
    }
    // A node's answer to that step.
    static std::vector<uint8_t> late_body(bool tombstone, uint32_t status) {
        if (tombstone) return std::vector<uint8_t>(16, 0);
        return status ? std::vector<uint8_t>{} : insert_answer(kKey);
    }
};

// ---- key modification ----

TEST_F(KeyChange, ConversionOnTheOnlyUsableServerSendsNoExtract) {
    servers({{0, SRV_LOGGED_IN}, {1, SRV_DOWN}});
    ASSERT_EQ(new_sesskey(sess_, kKey | 0x20000, 0), 0);
    OpContext *ctx = start_mod(0, set_attr_body(kKey, kToken));
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(cl_.e2e_sent().empty()) << "the request itself is the intake's to send";
    EXPECT_EQ(from(ctx, 0, 0, std::vector<uint8_t>(16, 0), 21), 0);
    EXPECT_EQ(answered(), 0u);
    EXPECT_TRUE(cl_.e2e_sent().empty());
    const std::vector<Notice> n0 = notices(0);
    ASSERT_EQ(n0.size(), 1u);
    EXPECT_EQ(n0[0].kind, kKindKeyPush);
    EXPECT_EQ(n0[0].handle, kKey);
    EXPECT_EQ(n0[0].mask, 1u);
    EXPECT_EQ(n0[0].state, 1);
    EXPECT_TRUE(notices(1).empty()) << "a server down gets no notice";
    uint32_t node = 0;
    EXPECT_NE(is_session_key(kKey, sess_, &node), SESS_KEY_OWN) << "no longer a session key";
    EXPECT_TRUE(logged("Key 9313 converted to token key"));
}

TEST_F(KeyChange, ConversionOnThreeCopiesTheKeyToTheOthers) {
    three_usable();
    ASSERT_EQ(new_sesskey(sess_, kKey | 0x20000, 1), 0);
    OpContext *ctx = start_mod(1, set_attr_body(kKey, kToken));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(from(ctx, 1, 0, std::vector<uint8_t>(16, 0), 21), 0);
    const std::vector<SentMsg> ex = e2e(240);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(nodes_of(ex), std::vector<uint32_t>{1});
    EXPECT_EQ(ex[0].hdr.inconn, ~0ull);
    EXPECT_EQ(ex[0].hdr.req_id, 0u);
    EXPECT_EQ(ex[0].hdr.op_ctx, ha_op_cookie(ctx));
    EXPECT_TRUE(cl_.plain_to(app_).empty());

    EXPECT_EQ(from(ctx, 1, 0, extract_answer(104, 104), 240), 0);
    const std::vector<SentMsg> ins = e2e(241);
    ASSERT_EQ(ins.size(), 2u) << cl_.log().text();
    std::vector<uint32_t> to = nodes_of(ins);
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to, (std::vector<uint32_t>{0, 2}));
    for (const SentMsg &m : ins) {
        EXPECT_EQ(m.hdr.serveridx & 1, 1) << "a token object";
        EXPECT_EQ(m.hdr.req_id, 0u);
        EXPECT_EQ(m.hdr.inconn, ~0ull);
    }
    EXPECT_EQ(from(ctx, 0, 0, insert_answer(kKey), 241), 0);
    EXPECT_TRUE(cl_.plain_to(app_).empty());
    EXPECT_EQ(from(ctx, 2, 0, insert_answer(kKey), 241), 0);
    EXPECT_EQ(answered(), 0u);
    for (uint32_t n = 0; n < 3; ++n) {
        const std::vector<Notice> got = notices(n);
        ASSERT_EQ(got.size(), 1u) << n;
        EXPECT_EQ(got[0].kind, kKindKeyPush);
        EXPECT_EQ(got[0].mask, 7u);
    }
    EXPECT_FALSE(logged("of the required"));
}

struct ModRow {
    const char *name;
    std::vector<uint8_t> body;
    uint32_t answer;
};

TEST_F(KeyChange, RefusedRequestsReachNoServer) {
    three_usable();
    const std::vector<uint8_t> label(set_attr_body(kKey, {{3, {'l', 'a', 'b'}}}));
    std::vector<uint8_t> short_body = set_attr_body(kKey, kToken);
    short_body.resize(40 + 24 + 39);
    const ModRow rows[] = {
        {"a label change", label, 129},
        {"the token flag cleared", set_attr_body(kKey, {{1, {0}}}), 129},
        {"token and a label together", set_attr_body(kKey, {{1, {1}}, {3, {'x'}}}), 129},
        {"a count that is not the template's", set_attr_body(kKey, kToken, 2), 129},
        {"no room for the fixed inputs", short_body, kBadInput},
        {"a template longer than the body", set_attr_body(kKey, kToken, 1, 200), kBadInput},
        {"an empty template", set_attr_body(kKey, {}, 1, 0), kNoMemory},
    };
    for (const ModRow &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        int rc = 0;
        EXPECT_EQ(start_mod(0, r.body, &rc), nullptr);
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(cl_.e2e_sent().empty());
        const std::vector<SentMsg> all = cl_.plain_sent();
        ASSERT_EQ(all.size(), 1u) << "the answer alone, no notice";
        EXPECT_EQ(all[0].conn, app_);
        EXPECT_EQ(all[0].hdr.status, r.answer);
        scan();
    }
    EXPECT_TRUE(logged("Modify Object Attribute (3) is not supported"));
}

TEST_F(KeyChange, HolderRefusalAnswersItsStatusWithAnOpDoneNotice) {
    three_usable();
    OpContext *ctx = start_mod(2, set_attr_body(kKey, kToken));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(from(ctx, 2, 0xAE, std::vector<uint8_t>(16, 0), 21), -1);
    EXPECT_EQ(answered(), 0xAEu);
    const std::vector<SentMsg> to2 = cl_.plain_to(cl_.mgmt_conn(2));
    ASSERT_EQ(to2.size(), 1u);
    EXPECT_EQ(to2[0].hdr.msg_type, kOpDone);
    EXPECT_EQ(to2[0].hdr.in_len, 0u);
    EXPECT_TRUE(to2[0].body.empty());
    EXPECT_TRUE(notices(0).empty());
    EXPECT_TRUE(cl_.e2e_sent().empty());
}

// After the holder converted the key the answer is 0 whatever the copy does;
// the key-push notice names the holders.
TEST_F(KeyChange, CopyFailuresLeaveTheAnswerAtZero) {
    struct Row {
        const char *name;
        uint32_t status;
        std::vector<uint8_t> body;
    } rows[] = {
        {"an object over 5120 bytes", 0, extract_answer(5121, 5121)},
        {"a length field past the body", 0, extract_answer(64, 63)},
        {"an answer too short for its length field", 0, std::vector<uint8_t>(19, 0)},
        {"the export refused", 0x12, extract_answer(10, 10)},
    };
    three_usable();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        OpContext *ctx = start_mod(1, set_attr_body(kKey, kToken));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(from(ctx, 1, 0, std::vector<uint8_t>(16, 0), 21), 0);
        EXPECT_EQ(from(ctx, 1, r.status, r.body, 240), -1);
        EXPECT_EQ(answered(), 0u);
        EXPECT_TRUE(e2e(241).empty()) << "no insert";
        const std::vector<Notice> n = notices(0);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].kind, kKindKeyPush);
        EXPECT_EQ(n[0].mask, 2u);
        scan();
    }
    EXPECT_TRUE(logged("ExtractMaskedObjectResponse length is more than 5120 for key 9313"));
    EXPECT_TRUE(logged("Extract masked object got NULL response for key 9313"));
    EXPECT_TRUE(logged("Extract masked object failed with response code 0x12 for key 9313"));
}

// A node that repeats its insert answer is still one holder.
TEST_F(KeyChange, KeyKeptOnTooFewServersIsReportedWithTheNodesLackingIt) {
    three_usable();
    conf.create_object_minimum_nodes = 3;
    for (int answers_of_node1 : {1, 2}) {
        SCOPED_TRACE(answers_of_node1);
        cl_.clear_sent();
        OpContext *ctx = start_mod(0, set_attr_body(kKey, kToken));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(from(ctx, 0, 0, std::vector<uint8_t>(16, 0), 21), 0);
        ASSERT_EQ(from(ctx, 0, 0, extract_answer(24, 24), 240), 0);
        for (int i = 0; i < answers_of_node1; ++i)
            EXPECT_EQ(from(ctx, 1, 0, insert_answer(kKey), 241), 0);
        EXPECT_TRUE(cl_.plain_to(app_).empty()) << "node 2 is still out";
        EXPECT_EQ(from(ctx, 2, 0x12, std::vector<uint8_t>(16, 0), 241), 0);
        EXPECT_EQ(answered(), 0u) << "the holder converted the key";
        EXPECT_EQ(ring(), (std::vector<uint32_t>{0, 0, 0x12}));
        EXPECT_EQ(notices(0).at(0).mask, 3u);
        // Once per round: the log keeps the earlier round's line.
        const std::string text = cl_.log().text();
        const std::string line =
            "Token key 9313 is held by 2 of the required 3 servers; nodes without it: 2";
        int seen = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++seen;
        EXPECT_EQ(seen, answers_of_node1) << text;
        scan();
    }
}

TEST_F(KeyChange, ModificationCutShort) {
    struct Row {
        const char *name;
        int phase;  // 1 the holder's answer, 2 the extract, 4 the inserts
        bool timeout;
        uint32_t answer;
    } rows[] = {
        {"holder lost before converting", 1, false, HA_ST_FAILED},
        {"holder lost during the extract: it holds the key", 2, false, 0},
        {"time-out before the holder answered", 1, true, HA_ST_TIMED_OUT},
        {"time-out during the extract", 2, true, 0},
        {"time-out during the inserts", 4, true, 0},
    };
    three_usable();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        OpContext *ctx = start_mod(0, set_attr_body(kKey, kToken));
        ASSERT_NE(ctx, nullptr);
        if (r.phase >= 2) ASSERT_EQ(from(ctx, 0, 0, std::vector<uint8_t>(16, 0), 21), 0);
        if (r.phase >= 4) ASSERT_EQ(from(ctx, 0, 0, extract_answer(24, 24), 240), 0);
        if (r.timeout) {
            cl_.advance_s(120 + 300);
            scan();
        } else {
            cleanup_ha_ops_to_server(cl_.server(0));
        }
        EXPECT_EQ(answered(), r.answer);
        if (r.phase >= 2) EXPECT_EQ(notices(1).at(0).kind, kKindKeyPush);
        scan();
        EXPECT_EQ(ha_live_op_count(), 0u);
    }
}

// ---- tombstone ----

TEST_F(KeyChange, TombstoneOnThreeServers) {
    three_usable();
    add_token(kKey);
    OpContext *ctx = start_ts(tombstone_body(kKey));
    ASSERT_NE(ctx, nullptr);
    const std::vector<SentMsg> ts = e2e(45);
    ASSERT_EQ(ts.size(), 3u);
    std::vector<uint32_t> to = nodes_of(ts);
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to, (std::vector<uint32_t>{0, 1, 2}));
    for (const SentMsg &m : ts) {
        EXPECT_EQ(m.hdr.inconn, ~0ull);
        EXPECT_EQ(m.hdr.req_id, 0u);
        // The inputs follow the request part and its buffer descriptors.
        ASSERT_GE(m.body.size(), 40u);
        const size_t in = 40 + 6 * (size_t{m.body[1]} + m.body[2]);
        ASSERT_GE(m.body.size(), in + 32);
        EXPECT_EQ(get_be64(m.body.data() + in + 24), kKey);
    }
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(from(ctx, n, 0, std::vector<uint8_t>(16, 0), 45), 0);
    EXPECT_EQ(answered(), 0u);
    EXPECT_EQ(is_mxn_key_approved(kKey, 1, nullptr, 'V'), 0);
    EXPECT_FALSE(logged("Token not found")) << "the tokens are dropped with the first success only";
    EXPECT_EQ(ring(), (std::vector<uint32_t>{0, 0, 0}));
    // A late answer to the answered operation changes nothing.
    EXPECT_EQ(from(ctx, 1, 0x12, std::vector<uint8_t>(16, 0), 45), 0);
    EXPECT_EQ(cl_.plain_to(app_).size(), 1u);
    for (uint32_t n = 0; n < 3; ++n) {
        const std::vector<Notice> got = notices(n);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, kKindTombstone);
        EXPECT_EQ(got[0].handle, kKey);
        EXPECT_EQ(got[0].mask, 7u);
        EXPECT_EQ(got[0].state, 2);
    }
}

// Node 1 is counted lost by the loss walk (a hung node: its answers still
// come) and then answers; nodes 0 and 2 answer around it. Its answer counts
// no second time: the application's answer waits for every node, and the
// failure of a node still usable reaches it.
TEST_F(KeyChange, AnAnswerAfterItsNodeWasCountedLostCountsOnce) {
    struct Row {
        const char *name;
        bool tombstone;   // else a modification held on node 0
        uint32_t late;    // node 1's status after its loss
        uint32_t node2;   // node 2's status, last
        uint32_t answer;  // the application's
        uint32_t mask;    // the notice's mask (copies removed / held)
    } rows[] = {
        {"tombstone, late success", true, 0, 0x12, 0x12, 0x3},
        {"tombstone, late failure", true, 0x12, 0, 0, 0x5},
        {"tombstone, all succeed", true, 0, 0, 0, 0x7},
        {"modification, late copy", false, 0, 0, 0, 0x7},
        {"modification, late refusal", false, 0x12, 0, 0, 0x5},
    };
    three_usable();
    // The answer comes after the walk, or inside it: after the walk marked
    // the node lost and before its close step.
    for (bool inside : {false, true})
        for (const Row &r : rows) {
            SCOPED_TRACE(testing::Message() << r.name << (inside ? ", inside the walk" : ""));
            cl_.clear_sent();
            const uint16_t op = r.tombstone ? 45 : 241;
            auto body = [&](uint32_t status) { return late_body(r.tombstone, status); };
            OpContext *ctx = awaiting_nodes_1_and_2(r.tombstone);
            ASSERT_NE(ctx, nullptr);
            auto late = [&] { ASSERT_EQ(from(ctx, 1, r.late, body(r.late), op), 0); };
            if (inside) {
                answer_between_loss_mark_and_close(ctx, cl_.server(1), 1, late);
            } else {
                th_worker_id = -1;
                cleanup_ha_ops_to_server(cl_.server(1));
                th_worker_id = 0;
                late();
            }
            EXPECT_TRUE(cl_.plain_to(app_).empty()) << "node 2 is still out";
            ASSERT_EQ(from(ctx, 2, r.node2, body(r.node2), op), 0);
            EXPECT_EQ(answered(), r.answer);
            const std::vector<Notice> got = notices(0);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().mask, r.mask);
            scan();
        }
}

// The same rows with node 1's answer racing its loss walk on another
// thread, under each creation minimum (a modification only reports a short
// copy; a tombstone does not read it): whichever comes first, node 1 counts
// once and the notice names the same copies. A tombstone failure that comes
// before the loss is a usable server's failure and is the answer; one after
// it is not.
TEST_F(KeyChange, AnAnswerRacingItsLossWalkCountsOnce) {
    struct Row {
        const char *name;
        bool tombstone;
        uint32_t node1, node2;
        uint32_t lost_first, answer_first;  // the application's answer by order
        uint32_t mask;
    } rows[] = {
        {"tombstone, success", true, 0, 0x12, 0x12, 0x12, 0x3},
        {"tombstone, failure", true, 0x12, 0, 0, 0x12, 0x5},
        {"tombstone, all succeed", true, 0, 0, 0, 0, 0x7},
        {"modification, copy", false, 0, 0, 0, 0, 0x7},
        {"modification, refusal", false, 0x12, 0, 0, 0, 0x5},
    };
    three_usable();
    for (const Row &r : rows)
        for (int minimum : {1, 2, 3})
            for (int round = 0; round < 4; ++round) {
                SCOPED_TRACE(testing::Message()
                             << r.name << ", minimum " << minimum << ", round " << round);
                conf.create_object_minimum_nodes = minimum;
                cl_.clear_sent();
                const uint16_t op = r.tombstone ? 45 : 241;
                auto body = [&](uint32_t status) { return late_body(r.tombstone, status); };
                OpContext *ctx = awaiting_nodes_1_and_2(r.tombstone);
                ASSERT_NE(ctx, nullptr);
                answer_races_loss([&] { EXPECT_EQ(from(ctx, 1, r.node1, body(r.node1), op), 0); },
                                  [&] { cleanup_ha_ops_to_server(cl_.server(1)); });
                th_worker_id = 0;
                const bool lost_first =
                    ctx->node_status[1].status == static_cast<int32_t>(HA_ST_SERVER_LOST);
                EXPECT_TRUE(cl_.plain_to(app_).empty()) << "node 2 is still out";
                ASSERT_EQ(from(ctx, 2, r.node2, body(r.node2), op), 0);
                EXPECT_EQ(answered(), lost_first ? r.lost_first : r.answer_first);
                EXPECT_EQ(cl_.plain_to(app_).size(), 1u);
                const std::vector<Notice> got = notices(0);
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got.back().mask, r.mask);
                scan();
            }
}

TEST_F(KeyChange, TombstoneWithEveryServerDisconnectedSendsNothing) {
    servers({{0, SRV_DOWN}, {1, SRV_DOWN}, {2, SRV_DOWN}});
    int rc = 0;
    EXPECT_EQ(start_ts(tombstone_body(kKey), &rc), nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(answered(), HA_ST_FAILED);
    EXPECT_TRUE(cl_.e2e_sent().empty());
    for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(notices(n).empty());
}

TEST_F(KeyChange, ShortTombstoneRequestIsRefused) {
    three_usable();
    int rc = 0;
    EXPECT_EQ(start_ts(std::vector<uint8_t>(31, 0), &rc), nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(answered(), kBadInput);
    EXPECT_TRUE(cl_.e2e_sent().empty());
}

// A copy some usable server did not remove stays usable there: that
// server's failure is the answer. Tokens and always-auth data of the key go
// with the first success, once.
TEST_F(KeyChange, TombstoneFoldsFailuresOfUsableServers) {
    struct Row {
        const char *name;
        uint32_t status[3];  // HA_ST_SERVER_LOST: the server is lost instead
        uint32_t answer;
        bool dropped;
    } rows[] = {
        {"one of three, the others not holding it", {168, 0, 168}, 0, true},
        {"none holding it", {168, 168, 168}, 168, false},
        {"one of three, one not holding it, one failing", {0, 168, 0x12}, 0x12, true},
        {"one of three, two different failures", {0, 0x13, 0x12}, HA_ST_FAILED, true},
        {"two, one lost", {0, HA_ST_SERVER_LOST, 0}, 0, true},
        {"none", {0x12, 0x12, 0x12}, 0x12, false},
        {"one, two lost", {HA_ST_SERVER_LOST, 0, HA_ST_SERVER_LOST}, 0, true},
    };
    three_usable();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        hold_always_auth(kKey);
        add_token(kKey);
        OpContext *ctx = start_ts(tombstone_body(kKey));
        ASSERT_NE(ctx, nullptr);
        for (uint32_t n = 0; n < 3; ++n) {
            if (r.status[n] == HA_ST_SERVER_LOST)
                cleanup_ha_ops_to_server(cl_.server(n));
            else
                from(ctx, n, r.status[n], std::vector<uint8_t>(16, 0), 45);
        }
        EXPECT_EQ(answered(), r.answer);
        std::vector<uint32_t> nodes = ring();
        for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(nodes[n], r.status[n]) << n;
        EXPECT_EQ(globle_alw_list[1].key_handle == 0, r.dropped);
        EXPECT_EQ(is_mxn_key_approved(kKey, 1, nullptr, 'V') == 0, r.dropped);
        scan();
        clear_cluster_error(app_, 77);
        del_tokens_of_key(kKey);
        cleanup_always_auth_data_by_key(kKey);
    }
}

TEST_F(KeyChange, TombstoneTimeOutKeepsTheFrameworkRule) {
    three_usable();
    OpContext *ctx = start_ts(tombstone_body(kKey));
    ASSERT_NE(ctx, nullptr);
    from(ctx, 0, 0, std::vector<uint8_t>(16, 0), 45);
    cl_.advance_s(120 + 300);
    scan();
    EXPECT_EQ(answered(), 0u);
    EXPECT_EQ(notices(0).at(0).mask, 1u);
}

}  // namespace
}  // namespace awtest

namespace awtest {
namespace {

// A state no step leads to ends the operation with its log line.
TEST_F(KeyChange, AnUnknownStateEndsTheOperation) {
    three_usable();
    OpContext *mod = start_mod(0, set_attr_body(kKey, kToken));
    ASSERT_NE(mod, nullptr);
    static_cast<KeyModPriv *>(mod->priv)->gen.state = 3;
    EXPECT_EQ(from(mod, 0, 0, std::vector<uint8_t>(16, 0), 21), -1);
    EXPECT_TRUE(logged("Invalid key modification state 3"));
    EXPECT_EQ(cl_.plain_to(app_).size(), 1u);
    scan();
    cl_.clear_sent();
    OpContext *ts = start_ts(tombstone_body(kKey));
    ASSERT_NE(ts, nullptr);
    static_cast<KeyTsPriv *>(ts->priv)->gen.state = 4;
    EXPECT_EQ(from(ts, 0, 0, std::vector<uint8_t>(16, 0), 45), -1);
    EXPECT_TRUE(logged("Invalid key tombstone state 4"));
    EXPECT_EQ(cl_.plain_to(app_).size(), 1u);
}

// Successes arriving together on three event threads: the key's tokens and
// always-auth data go exactly once, and the application hears once.
TEST_F(KeyChange, SimultaneousSuccessesDropTheKeysDataOnce) {
    three_usable();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        cl_.clear_sent();
        hold_always_auth(kKey);
        add_token(kKey);
        OpContext *ctx = start_ts(tombstone_body(kKey));
        ASSERT_NE(ctx, nullptr);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (uint32_t n = 0; n < 3; ++n)
            threads.emplace_back([&, n] {
                th_worker_id = 0;
                ready++;
                while (ready.load() < 3) std::this_thread::yield();
                from(ctx, n, 0, std::vector<uint8_t>(16, 0), 45);
            });
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(answered(), 0u);
        EXPECT_EQ(globle_alw_list[1].key_handle, 0u);
        EXPECT_EQ(is_mxn_key_approved(kKey, 1, nullptr, 'V'), 0);
        EXPECT_FALSE(logged("Token not found"));
        scan();
        clear_cluster_error(app_, 77);
    }
}

}  // namespace
}  // namespace awtest
