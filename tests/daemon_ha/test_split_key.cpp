// The cluster-wide key split on the fake cluster: the first server's new
// handles sent as targets to every other usable server, the split key-push
// notice, session keys kept on the first server, the refusals, and the
// minimum-node clean-up (ten tombstones at once, then one per answer, each
// key once).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "byte_order.h"
#include "daemon_conf.h"
#include "op_test_util.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "rsrc_tables.h"
#include "split_key.h"

namespace awtest {
namespace {

constexpr uint64_t kSource = (0ull << 27) | 0x2100;
constexpr uint8_t kSplitTemplate[] = {0, 0, 1, 0, 0, 0, 0, 1, 1, 0xC4, 0x5E, 0x77};

enum SplitKind { Keys, OtherHandles, Failure };

const HaOpRow kSplitRows[] = {{0, 24, 0, &kSplitKeyHandlers, 120}};

std::vector<uint8_t> split_request(uint64_t src, uint32_t count,
                                   std::optional<uint32_t> len_field = std::nullopt,
                                   uint32_t targets = 0) {
    std::vector<uint8_t> b(SPLIT_TMPL_AT + sizeof kSplitTemplate, 0);
    put_be32(b.data() + 24, count);
    put_be64(b.data() + SPLIT_SRC_AT, src);
    put_be32(b.data() + SPLIT_TARGETS_AT, targets);
    put_be32(b.data() + SPLIT_TMPL_HEADER_AT + 4, 1);
    put_be32(b.data() + SPLIT_TMPL_HEADER_AT + 8,
             len_field ? *len_field : static_cast<uint32_t>(sizeof kSplitTemplate + 12));
    std::copy(std::begin(kSplitTemplate), std::end(kSplitTemplate), b.begin() + SPLIT_TMPL_AT);
    return b;
}

std::vector<uint8_t> split_answer(const std::vector<uint64_t> &handles,
                                  std::optional<uint32_t> count = std::nullopt) {
    std::vector<uint8_t> b(24 + 8 * handles.size(), 0);
    put_be32(b.data() + 16, count ? *count : static_cast<uint32_t>(handles.size()));
    for (size_t i = 0; i < handles.size(); ++i) put_be64(b.data() + 24 + 8 * i, handles[i]);
    return b;
}

std::vector<uint64_t> new_keys(uint32_t n) {
    std::vector<uint64_t> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(0x3000 + i);
    return v;
}

class SplitKey : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = cl_.add_app();

    void SetUp() override {
        ha_set_op_rows(kSplitRows, 1);
        for (uint32_t n = 0; n < 3; ++n) cl_.add_server(n, SRV_LOGGED_IN);
    }
    void TearDown() override { scan(); }

    // The application's split as the intake hands it on, node 0 chosen.
    int submit_split(DaemonMsgHeader *h, std::vector<uint8_t> body, bool token = true,
                     uint32_t app_session = 0x1234) {
        *h = app_request(app_, 24);
        h->app_sess_handle = app_session;
        if (token) h->serveridx = 1;
        HaEvent ev{};
        ev.header = *h;
        ev.msg = body.data();
        ev.msg_size = static_cast<uint32_t>(body.size());
        ev.server_conn = cl_.mgmt_conn(0);
        return wexa_op_context_sm_handler(h, &ev, HA_MODE_REQUEST);
    }

    void reply(OpContext *ctx, uint32_t node, uint32_t status, std::vector<uint8_t> body,
               uint16_t opcode = 24, uint32_t req_id = 0) {
        answer(ctx, cl_.mgmt_conn(node), status, std::move(body), opcode, req_id);
    }

    std::vector<SentMsg> requests_to(uint32_t node, uint16_t opcode) const {
        std::vector<SentMsg> out;
        for (const SentMsg &m : cl_.e2e_sent())
            if (m.conn == cl_.mgmt_conn(node) && m.hdr.opcode == opcode) out.push_back(m);
        return out;
    }
    std::vector<SentMsg> answers() const { return cl_.plain_to(app_); }

    // A split of three keys made on node 0, nodes 1 and 2 still out.
    OpContext *split_started(int minimum) {
        cl_.clear_sent();
        conf.create_object_minimum_nodes = minimum;
        DaemonMsgHeader h;
        EXPECT_EQ(submit_split(&h, split_request(kSource, 3)), -2);
        OpContext *ctx = ctx_of(h);
        reply(ctx, 0, 0, split_answer(new_keys(3)));
        return ctx;
    }

    // Node 1's answer: the first server's keys, keys under other handles
    // (it holds none of the split's), or a failure.
    void node1_answers(OpContext *ctx, SplitKind kind) {
        std::vector<uint64_t> theirs = new_keys(3);
        if (kind == OtherHandles) theirs[1] += 0x100;
        reply(ctx, 1, kind == Failure ? 0xA3 : 0,
              kind == Failure ? std::vector<uint8_t>{} : split_answer(theirs));
    }

    // Node 1's answer and loss are in; node 2 answers, then each holder's
    // tombstones (if any) are answered. Node 1 counted once: holders are
    // nodes 0 and 2, and 1 only when it made the split's keys; with too few
    // the copies of exactly those holders are removed and the answer says
    // all are gone.
    void expect_node1_counted_once(OpContext *ctx, SplitKind kind, int minimum) {
        const size_t nkeys = 3;
        EXPECT_TRUE(answers().empty()) << "node 2 is still out";
        reply(ctx, 2, 0, split_answer(new_keys(3)));
        const uint32_t holders = kind == Keys ? 0x7 : 0x5;
        const bool short_of = __builtin_popcount(holders) < minimum;
        for (uint32_t n = 0; n < 3; ++n) {
            SCOPED_TRACE(n);
            const std::vector<SentMsg> ts = requests_to(n, 45);
            EXPECT_EQ(ts.size(), short_of && (holders >> n & 1u) ? nkeys : 0u);
            for (const SentMsg &m : ts) reply(ctx, n, 0, {}, 45, m.hdr.req_id);
        }
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].hdr.status, short_of ? uint32_t{HA_ST_MIN_NODES} : 0u);
        if (short_of) return;
        uint32_t mask = 0;
        for (const SentMsg &m : cl_.plain_to(cl_.mgmt_conn(0)))
            if (m.hdr.opcode == 24 && m.body.size() == 408) std::memcpy(&mask, &m.body[400], 4);
        EXPECT_EQ(mask, holders);
    }

    // create_object_minimum_nodes 3 and a split of `keys` new keys made on
    // node 0 alone (1 and 2 fail): the clean-up has started.
    OpContext *split_on_node0_only(uint32_t keys) {
        conf.create_object_minimum_nodes = 3;
        DaemonMsgHeader h;
        EXPECT_EQ(submit_split(&h, split_request(kSource, keys)), -2);
        OpContext *ctx = ctx_of(h);
        reply(ctx, 0, 0, split_answer(new_keys(keys)));
        reply(ctx, 1, 0xA3, {});
        reply(ctx, 2, 0xA3, {});
        return ctx;
    }
};

bool names_handles(const SentMsg &m, const std::vector<uint64_t> &handles) {
    std::vector<uint8_t> want(8 * handles.size());
    for (size_t i = 0; i < handles.size(); ++i) put_be64(want.data() + 8 * i, handles[i]);
    return std::search(m.body.begin(), m.body.end(), want.begin(), want.end()) != m.body.end();
}

TEST_F(SplitKey, ATokenSplitIsMadeUnderTheSameHandlesEverywhere) {
    DaemonMsgHeader h;
    ASSERT_EQ(submit_split(&h, split_request(kSource, 3)), -2);
    OpContext *ctx = ctx_of(h);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(cl_.e2e_sent().empty()) << "the intake sends the application's own request";
    const std::vector<uint64_t> keys = new_keys(3);
    reply(ctx, 0, 0, split_answer(keys));
    for (uint32_t n : {1u, 2u}) {
        std::vector<SentMsg> sent = requests_to(n, 24);
        ASSERT_EQ(sent.size(), 1u) << n;
        EXPECT_EQ(sent[0].hdr.serveridx & 1, 1) << "a token operation";
        EXPECT_EQ(sent[0].hdr.op_ctx, h.op_ctx);
        EXPECT_TRUE(names_handles(sent[0], keys)) << "the first server's handles as targets";
    }
    EXPECT_TRUE(requests_to(0, 24).empty());
    reply(ctx, 2, 0, split_answer(keys));
    EXPECT_TRUE(answers().empty());
    reply(ctx, 1, 0, split_answer(keys));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, 0u);
    ASSERT_GE(answers()[0].body.size(), 48u);
    EXPECT_EQ(get_be32(answers()[0].body.data() + 16), 3u);
    for (uint32_t n = 0; n < 3; ++n) {
        size_t notices = 0;
        for (const SentMsg &m : cl_.plain_to(cl_.mgmt_conn(n)))
            if (m.hdr.opcode == 24 && m.body.size() == 408) ++notices;
        EXPECT_EQ(notices, 1u) << n;
        EXPECT_EQ(ctx->node_status[n].status, 0) << n;
    }
}

// Node 1 counted lost by the loss walk, then its split answer arrives (or
// it answers with keys under other handles); node 2 answers last. The late
// answer counts no second time, and a node holding other handles holds
// none of the split's keys.
TEST_F(SplitKey, AnAnswerAfterItsNodeWasCountedLostCountsOnce) {
    struct Row {
        const char *name;
        bool lost;           // node 1 counted lost before its answer
        uint32_t status;     // node 1's
        bool other_handles;  // node 1's keys are not the first server's
        int minimum;
        uint32_t mask;  // the key-push notice's
    } rows[] = {
        {"late split, minimum 3", true, 0, false, 3, 0x7},
        {"late split, minimum 1", true, 0, false, 1, 0x7},
        {"late failure, minimum 2", true, 0xA3, false, 2, 0x5},
        {"other handles, minimum 2", false, 0, true, 2, 0x5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        conf.create_object_minimum_nodes = r.minimum;
        DaemonMsgHeader h;
        ASSERT_EQ(submit_split(&h, split_request(kSource, 3)), -2);
        OpContext *ctx = ctx_of(h);
        const std::vector<uint64_t> keys = new_keys(3);
        reply(ctx, 0, 0, split_answer(keys));
        if (r.lost) cleanup_ha_ops_to_server(cl_.server(1));
        std::vector<uint64_t> theirs = keys;
        if (r.other_handles) theirs[1] += 0x100;
        reply(ctx, 1, r.status, r.status ? std::vector<uint8_t>{} : split_answer(theirs));
        EXPECT_TRUE(answers().empty()) << "node 2 is still out";
        reply(ctx, 2, 0, split_answer(keys));
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].hdr.status, 0u);
        uint32_t mask = 0;
        for (const SentMsg &m : cl_.plain_to(cl_.mgmt_conn(0)))
            if (m.hdr.opcode == 24 && m.body.size() == 408) std::memcpy(&mask, &m.body[400], 4);
        EXPECT_EQ(mask, r.mask);
        if (r.other_handles)
            EXPECT_EQ(ctx->node_status[1].status, static_cast<int32_t>(HA_ST_FAILED));
        scan();
    }
}

// Node 1's answer (its keys, other handles, or a failure) races its loss
// walk on another thread; node 2 answers last. Whichever comes first, node 1
// counts once: the key-push mask names the true holders, and with too few
// of them the clean-up removes every holder's copies.
TEST_F(SplitKey, AnAnswerRacingItsLossWalkCountsOnce) {
    for (int minimum : {1, 2, 3})
        for (SplitKind kind : {Keys, OtherHandles, Failure})
            for (int round = 0; round < 4; ++round) {
                SCOPED_TRACE(testing::Message()
                             << "minimum " << minimum << " kind " << kind << " round " << round);
                OpContext *ctx = split_started(minimum);
                answer_races_loss([&] { node1_answers(ctx, kind); },
                                  [&] { cleanup_ha_ops_to_server(cl_.server(1)); }, -1);
                expect_node1_counted_once(ctx, kind, minimum);
                scan();
            }
}

// The same three answers in each order the walk allows, one thread: before
// the walk, after it, and between its marking the node lost and its close
// step (the answer then finds the node marked but its keys still awaited).
// Every order gives the same answer, mask and clean-up.
TEST_F(SplitKey, AnAnswerCountsOnceInEveryOrderOfTheLossWalk) {
    enum Order { AnswerFirst, WalkFirst, AnswerInsideWalk };
    for (Order order : {AnswerFirst, WalkFirst, AnswerInsideWalk})
        for (int minimum : {2, 3})
            for (SplitKind kind : {Keys, OtherHandles, Failure}) {
                SCOPED_TRACE(testing::Message()
                             << "order " << order << " minimum " << minimum << " kind " << kind);
                OpContext *ctx = split_started(minimum);
                ServerCtx *lost = cl_.server(1);
                if (order == AnswerFirst) node1_answers(ctx, kind);
                if (order == AnswerInsideWalk)
                    answer_between_loss_mark_and_close(ctx, lost, 1,
                                                       [&] { node1_answers(ctx, kind); });
                else
                    cleanup_ha_ops_to_server(lost);
                if (order == WalkFirst) node1_answers(ctx, kind);
                expect_node1_counted_once(ctx, kind, minimum);
                scan();
            }
}

// A node that answers one request twice (its answer repeated on the wire)
// is one holder or one removed copy: the repeat counts towards neither the
// minimum nor a complete clean-up.
TEST_F(SplitKey, AnAnswerRepeatedByANodeCountsOnce) {
    struct Row {
        const char *name;
        bool repeat_split;  // else node 0's tombstone is repeated
    } rows[] = {
        {"split answered twice: two holders of three", true},
        {"tombstone answered twice: node 1's copy stays", false},
    };
    conf.create_object_minimum_nodes = 3;
    const std::vector<uint64_t> keys = new_keys(1);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        DaemonMsgHeader h;
        ASSERT_EQ(submit_split(&h, split_request(kSource, 1)), -2);
        OpContext *ctx = ctx_of(h);
        reply(ctx, 0, 0, split_answer(keys));
        for (int i = 0; i < (r.repeat_split ? 2 : 1); ++i) reply(ctx, 1, 0, split_answer(keys));
        reply(ctx, 2, 0xA3, {});
        for (uint32_t n : {0u, 1u}) ASSERT_EQ(requests_to(n, 45).size(), 1u) << n;
        EXPECT_TRUE(requests_to(2, 45).empty());
        for (int i = 0; i < (r.repeat_split ? 1 : 2); ++i) reply(ctx, 0, 0, {}, 45, 0);
        EXPECT_TRUE(answers().empty()) << "node 1's tombstone is still out";
        reply(ctx, 1, 0x12, {}, 45, 0);
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].hdr.status, uint32_t{HA_ST_MIN_NODES_CLEANUP});
        scan();
        cl_.advance_s(1);  // the next report gets its own file name
    }
}

// Node 1 is counted lost before it answers and never does: with too few
// holders the clean-up removes the copies of nodes 0 and 2, but node 1 may
// hold keys no tombstone reached, so the answer is not "every copy removed".
TEST_F(SplitKey, AnImporterLostWithoutAnAnswerLeavesTheCleanUpUnconfirmed) {
    conf.create_object_minimum_nodes = 3;
    DaemonMsgHeader h;
    ASSERT_EQ(submit_split(&h, split_request(kSource, 2)), -2);
    OpContext *ctx = ctx_of(h);
    reply(ctx, 0, 0, split_answer(new_keys(2)));
    cleanup_ha_ops_to_server(cl_.server(1));
    reply(ctx, 2, 0, split_answer(new_keys(2)));
    for (uint32_t n : {0u, 2u})
        for (const SentMsg &m : requests_to(n, 45)) reply(ctx, n, 0, {}, 45, m.hdr.req_id);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, uint32_t{HA_ST_MIN_NODES_CLEANUP});
    EXPECT_EQ(ctx->node_status[1].status, static_cast<int32_t>(HA_ST_SERVER_LOST));
}

// A failed second server leaves the answer at 0 when the minimum holds.
TEST_F(SplitKey, AFailedOtherServerShowsOnlyInItsNodeStatus) {
    DaemonMsgHeader h;
    ASSERT_EQ(submit_split(&h, split_request(kSource, 2)), -2);
    OpContext *ctx = ctx_of(h);
    reply(ctx, 0, 0, split_answer(new_keys(2)));
    reply(ctx, 1, 0xA3, {});
    reply(ctx, 2, 0, split_answer(new_keys(2)));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, 0u);
    EXPECT_EQ(ctx->node_status[1].status, 0xA3);
}

TEST_F(SplitKey, SixtyKeysAreReadAsFifty) {
    DaemonMsgHeader h;
    ASSERT_EQ(submit_split(&h, split_request(kSource, 50)), -2);
    OpContext *ctx = ctx_of(h);
    reply(ctx, 0, 0, split_answer(new_keys(60)));
    std::vector<SentMsg> sent = requests_to(1, 24);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(names_handles(sent[0], new_keys(50)));
    EXPECT_FALSE(names_handles(sent[0], new_keys(51)));
    cleanup_ha_ctx(ctx);
}

// Session keys made by the first server stay there: nobody else is asked.
TEST_F(SplitKey, SessionKeysStayOnTheFirstServer) {
    DaemonMsgHeader h;
    ASSERT_EQ(submit_split(&h, split_request(kSource, 2), false), -2);
    OpContext *ctx = ctx_of(h);
    reply(ctx, 0, 0, split_answer({0x3000 | 0x20000, 0x3001 | 0x20000}));
    EXPECT_TRUE(cl_.e2e_sent().empty());
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, 0u);
    EXPECT_EQ(get_be64(answers()[0].body.data() + 24), 0x3000u) << "no session bit shown";
    EXPECT_EQ(ctx->node_status[0].node_id, 0);
    EXPECT_EQ(ctx->node_status[1].node_id, -1);
    EXPECT_EQ(ctx->node_status[2].node_id, -1);
}

TEST_F(SplitKey, RefusedRequestsReachNoServer) {
    // A session of application 0 (the fake cluster's) holding a session key.
    uint32_t sid = 0;
    ASSERT_EQ(create_session(&sid), 0);
    ASSERT_EQ(open_session(0, sid), 0);
    const uint64_t own = 0x2200 | 0x20000;
    ASSERT_EQ(new_sesskey(sid, own, 0), 0);
    struct Row {
        const char *what;
        std::vector<uint8_t> body;
        bool token;
        uint32_t status;
    } rows[] = {
        {"short", std::vector<uint8_t>(459, 0), true, 129},
        {"template length below 12", split_request(kSource, 2, 11), true, 129},
        {"template past the input", split_request(kSource, 2, 12 + 13), true, 129},
        {"targets named", split_request(kSource, 2, std::nullopt, 1), true, 129},
        {"own session key to token keys", split_request(own, 2), true, 129},
        {"empty template", split_request(kSource, 2, 12), true, 0x4000004a},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        cl_.clear_sent();
        DaemonMsgHeader h;
        EXPECT_EQ(submit_split(&h, r.body, r.token, sid), -1);
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].hdr.status, r.status);
        EXPECT_TRUE(cl_.e2e_sent().empty());
        scan();
    }
}

// create_object_minimum_nodes 3; the split succeeds on node 0 alone with
// 12 keys: ten tombstones go at once, the last two as answers come, each
// key exactly once; every copy gone gives 0x3000008a, critical.
TEST_F(SplitKey, TooFewHoldersTombstoneEveryKeyOnce) {
    OpContext *ctx = split_on_node0_only(12);
    std::vector<SentMsg> ts = requests_to(0, 45);
    ASSERT_EQ(ts.size(), 10u);
    EXPECT_TRUE(requests_to(1, 45).empty());
    std::multiset<uint32_t> ids;
    for (const SentMsg &m : ts) ids.insert(m.hdr.req_id);
    for (uint32_t k = 0; k < 10; ++k) {
        reply(ctx, 0, 0, {}, 45, k);
        ts = requests_to(0, 45);
        if (k < 2) {
            ASSERT_EQ(ts.size(), 11u + k);
            ids.insert(ts.back().hdr.req_id);
        }
    }
    ASSERT_EQ(requests_to(0, 45).size(), 12u);
    EXPECT_TRUE(answers().empty());
    reply(ctx, 0, 0, {}, 45, 10);
    reply(ctx, 0, 0, {}, 45, 11);
    std::multiset<uint32_t> want;
    for (uint32_t k = 0; k < 12; ++k) want.insert(k);
    EXPECT_EQ(ids, want) << "each key once";
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, HA_ST_MIN_NODES);
    EXPECT_EQ(ctx->critical, 1);
    EXPECT_NE(cl_.log().text().find("[create_object_min_nodes]Required number of servers(3) not "
                                    "available during"),
              std::string::npos);
}

// Keys 10 and 11 cannot leave once the first ten are out: their copies
// stay on node 0, so the clean-up is not complete (0x3000008b), and the
// operation still ends when the ten are answered.
TEST_F(SplitKey, AFollowUpTombstoneThatCannotLeaveLeavesTheCleanUpIncomplete) {
    OpContext *ctx = split_on_node0_only(12);
    ASSERT_EQ(requests_to(0, 45).size(), 10u);
    cl_.e2e_result = HA_ST_FAILED;
    for (uint32_t k = 0; k < 10; ++k) reply(ctx, 0, 0, {}, 45, k);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, HA_ST_MIN_NODES_CLEANUP);
    EXPECT_EQ(ctx->critical, 1);
    EXPECT_EQ(ctx->cleanup_status[10][0].status, static_cast<int32_t>(HA_ST_FAILED));
    EXPECT_EQ(ctx->cleanup_status[11][0].status, static_cast<int32_t>(HA_ST_FAILED));
}

// Node 0 lost with two of its three tombstones unanswered: the clean-up
// ends at once (copies may be left: 0x3000008b), not at the time limit.
TEST_F(SplitKey, AHolderLostDuringTheCleanUpEndsItAtOnce) {
    OpContext *ctx = split_on_node0_only(3);
    ASSERT_EQ(requests_to(0, 45).size(), 3u);
    reply(ctx, 0, 0, {}, 45, 0);
    EXPECT_TRUE(answers().empty());
    cleanup_ha_ops_to_server(cl_.server(0));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, HA_ST_MIN_NODES_CLEANUP);
    EXPECT_EQ(ctx->critical, 1);
}

// A clean-up cut short by the time limit leaves copies: 0x3000008b.
TEST_F(SplitKey, ACleanUpThatTimesOutIsReported) {
    OpContext *ctx = split_on_node0_only(2);
    reply(ctx, 0, 0, {}, 45, 0);
    cl_.advance_s(420);
    scan();
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, HA_ST_MIN_NODES_CLEANUP);
}

// The first server lost before it answered: the split ends at once.
TEST_F(SplitKey, TheFirstServerLostEndsTheSplit) {
    DaemonMsgHeader h;
    ASSERT_EQ(submit_split(&h, split_request(kSource, 2)), -2);
    cleanup_ha_ops_to_server(cl_.server(0));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, HA_ST_FAILED);
}

}  // namespace
}  // namespace awtest
