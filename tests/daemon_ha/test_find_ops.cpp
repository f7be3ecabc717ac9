// The cluster-wide finds on the fake cluster: what each server is asked
// (batches of 1100 from the node's next index), how their answers merge,
// the application's pages and counts, the malformed requests and server
// answers, a server that leaves or never answers, and the single-key find.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "find_merge.h"
#include "find_ops.h"
#include "op_test_util.h"
#include "server_ctx.h"

namespace awtest {
namespace {

using aw::ha::kFindSessionBit;

constexpr uint8_t kFindTemplate[] = {0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 4, 0xE5, 0xF6, 0x07, 0x18};
constexpr uint32_t kRoomFor1000 = 24 + 8 * 1000;

const HaOpRow kFindRows[] = {
    {0, 191, 0, &kFindSingleKeyHandlers, 120},
    {0, 205, 0, &kFindKeyHandlers, 120},
};

// The application's 205 body: start index, the template header, template.
std::vector<uint8_t> find_request(uint32_t start, const std::vector<uint8_t> &tmpl,
                                  std::optional<uint32_t> len_field = std::nullopt) {
    std::vector<uint8_t> b(32 + tmpl.size(), 0);
    put_be32(b.data(), start);
    put_be32(b.data() + 12, 0x11223344);  // the session word, echoed in the answer
    put_be32(b.data() + 24, 1);
    put_be32(b.data() + 28, len_field ? *len_field : static_cast<uint32_t>(tmpl.size() + 12));
    std::copy(tmpl.begin(), tmpl.end(), b.begin() + 32);
    return b;
}

std::vector<uint8_t> handles_answer(uint32_t status, const std::vector<uint64_t> &handles,
                                    std::optional<uint32_t> count = std::nullopt) {
    std::vector<uint8_t> b(24 + 8 * handles.size(), 0);
    put_be32(b.data(), status);
    put_be32(b.data() + 16, count ? *count : static_cast<uint32_t>(handles.size()));
    for (size_t i = 0; i < handles.size(); ++i) put_be64(b.data() + 24 + 8 * i, handles[i]);
    return b;
}

std::vector<uint64_t> range(uint64_t from, uint64_t n) {
    std::vector<uint64_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = from + i;
    return v;
}

// The start index of a prepared 205 request: 32 bytes before its template.
uint32_t start_of(const SentMsg &m) {
    auto it = std::search(m.body.begin(), m.body.end(), std::begin(kFindTemplate), std::end(kFindTemplate));
    EXPECT_NE(it, m.body.end());
    if (it == m.body.end() || it - m.body.begin() < 32) return ~0u;
    return get_be32(&*(it - 32));
}

struct Page {
    uint32_t status;
    uint32_t count;
    std::vector<uint64_t> handles;
    std::vector<uint8_t> body;
};

class FindOps : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = cl_.add_app();
    std::vector<uint8_t> tmpl_{std::begin(kFindTemplate), std::end(kFindTemplate)};

    void SetUp() override { ha_set_op_rows(kFindRows, 2); }
    void TearDown() override { scan(); }

    void servers(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) cl_.add_server(i, SRV_LOGGED_IN);
    }

    // A template find; the header as the entry leaves it.
    DaemonMsgHeader find(uint32_t start, uint32_t room, std::vector<uint8_t> body = {}) {
        DaemonMsgHeader h = app_request(app_, 205);
        h.out_len = static_cast<uint16_t>(room & 0xFFFF);
        h.out_len2 = static_cast<uint16_t>(room >> 16);
        EXPECT_EQ(submit(&h, body.empty() ? find_request(start, tmpl_) : body), 0);
        return h;
    }

    // The requests sent to a node so far.
    std::vector<SentMsg> sent_to(uint32_t node) const {
        std::vector<SentMsg> out;
        for (const SentMsg &m : cl_.e2e_sent())
            if (m.conn == cl_.mgmt_conn(node)) out.push_back(m);
        return out;
    }

    void reply(OpContext *ctx, uint32_t node, uint32_t status, std::vector<uint8_t> body,
               uint16_t opcode = 205) {
        answer(ctx, cl_.mgmt_conn(node), status, std::move(body), opcode);
    }

    std::vector<Page> pages() const {
        std::vector<Page> out;
        for (const SentMsg &m : cl_.plain_to(app_)) {
            Page p{m.hdr.status, 0, {}, m.body};
            if (m.body.size() >= 24) p.count = get_be32(m.body.data() + 16);
            for (size_t at = 24; at + 8 <= m.body.size(); at += 8)
                p.handles.push_back(get_be64(m.body.data() + at));
            out.push_back(p);
        }
        return out;
    }
};

// 2500 handles merged from two servers: node 0 holds 0..1999 (two full
// batches, then the rest), node 1 holds 1500..2499. Each page request is a
// new collection from the index it carries.
TEST_F(FindOps, PagesOfTheMergedListFollowTheTable) {
    servers(2);
    struct Row {
        uint32_t start, room;
        size_t handles;
        uint32_t count, status;
    } rows[] = {
        {0, kRoomFor1000, 1000, 2500, 183}, {1000, kRoomFor1000, 1000, 1500, 183},
        {2000, kRoomFor1000, 500, 500, 0},  {0, 24, 0, 2500, 0},  // a count request
        {2500, kRoomFor1000, 0, 0, 0},                            // at the end of the list
        {9000, kRoomFor1000, 0, 0, 0},                            // past it
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.start);
        cl_.clear_sent();
        DaemonMsgHeader h = find(r.start, r.room);
        OpContext *ctx = ctx_of(h);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(sent_to(0).size(), 1u);
        ASSERT_EQ(sent_to(1).size(), 1u);
        EXPECT_EQ(start_of(sent_to(0)[0]), 0u) << "every server searched from its own 0";
        reply(ctx, 1, 0, handles_answer(0, range(1500, 1000)));
        reply(ctx, 0, 183, handles_answer(183, range(0, 1100), 2000));
        ASSERT_EQ(sent_to(0).size(), 2u);
        EXPECT_EQ(start_of(sent_to(0)[1]), 1100u);
        reply(ctx, 0, 183, handles_answer(183, range(1100, 900)));
        ASSERT_EQ(sent_to(0).size(), 3u);
        EXPECT_EQ(start_of(sent_to(0)[2]), 2000u);
        EXPECT_TRUE(pages().empty()) << "no answer while a server has more";
        reply(ctx, 0, 0, handles_answer(0, {}));
        std::vector<Page> got = pages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status, r.status);
        EXPECT_EQ(got[0].count, r.count);
        ASSERT_EQ(got[0].handles.size(), r.handles);
        // Node 0's handles lead the list though node 1 answered first.
        const std::vector<uint64_t> order = range(0, 2500);
        for (size_t i = 0; i < r.handles; ++i) ASSERT_EQ(got[0].handles[i], order[r.start + i]);
        EXPECT_EQ(get_be32(got[0].body.data() + 12), 0x11223344u) << "bytes 4-15 echoed";
        scan();
        EXPECT_EQ(ha_live_op_count(), 0u);
    }
}

TEST_F(FindOps, MalformedApplicationRequestsAreRefusedBeforeAnyServer) {
    servers(2);
    struct Row {
        const char *what;
        std::vector<uint8_t> body;
        uint32_t room, status;
    } rows[] = {
        {"shorter than 32 bytes", std::vector<uint8_t>(31, 0), kRoomFor1000, 129},
        {"template length below 12", find_request(0, tmpl_, 11), kRoomFor1000, 129},
        {"template length field 0", find_request(0, tmpl_, 0), kRoomFor1000, 129},
        {"template past the input", find_request(0, tmpl_, 12 + 13), kRoomFor1000, 129},
        {"reply room below 24", find_request(0, tmpl_), 23, 129},
        {"empty template", find_request(0, {}), kRoomFor1000, 0x30000084},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        cl_.clear_sent();
        DaemonMsgHeader h = app_request(app_, 205);
        h.out_len = static_cast<uint16_t>(r.room);
        EXPECT_EQ(submit(&h, r.body), -1);
        EXPECT_TRUE(cl_.e2e_sent().empty());
        std::vector<Page> got = pages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status, r.status);
        EXPECT_TRUE(got[0].body.empty());
        scan();
    }
}

// Server answers are read only as far as they go: a count beyond the body
// takes the handles present and the next request starts after them; a
// body shorter than its head gives none; another application's session
// key is left out.
TEST_F(FindOps, ServerAnswersAreReadWithinTheirBody) {
    servers(3);
    DaemonMsgHeader h = find(0, kRoomFor1000);
    OpContext *ctx = ctx_of(h);
    reply(ctx, 0, 183, handles_answer(183, {10, 11, 12}, 50));
    ASSERT_EQ(sent_to(0).size(), 2u);
    EXPECT_EQ(start_of(sent_to(0)[1]), 3u);
    reply(ctx, 1, 0, std::vector<uint8_t>(20, 0));
    reply(ctx, 2, 0, handles_answer(0, {12, 13 | kFindSessionBit, 14}));
    reply(ctx, 0, 0, handles_answer(0, {15}, 0x80000000));  // a negative count gives none
    std::vector<Page> got = pages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 0u);
    EXPECT_EQ(got[0].handles, (std::vector<uint64_t>{10, 11, 12, 14}));
}

// The list is merged in node order, whichever server answers first, so a
// page request (a new collection) lines up with the one before.
TEST_F(FindOps, TheListFollowsNodeOrderNotArrival) {
    servers(3);
    for (int round = 0; round < 2; ++round) {
        cl_.clear_sent();
        DaemonMsgHeader h = find(0, kRoomFor1000);
        OpContext *ctx = ctx_of(h);
        const uint32_t first = round == 0 ? 2 : 0, last = round == 0 ? 0 : 2;
        reply(ctx, first, 0,
              handles_answer(
                  0, first == 2 ? std::vector<uint64_t>{5, 6} : std::vector<uint64_t>{6, 7}));
        reply(ctx, 1, 0, handles_answer(0, {8, 6}));
        reply(ctx, last, 0,
              handles_answer(
                  0, last == 2 ? std::vector<uint64_t>{5, 6} : std::vector<uint64_t>{6, 7}));
        ASSERT_EQ(pages().size(), 1u);
        EXPECT_EQ(pages()[0].handles, (std::vector<uint64_t>{6, 7, 8, 5})) << round;
        scan();
    }
}

// A server that answers 183 once it is no longer usable counts as finished
// with 173; one lost while asked counts 0x30000088; the others' handles are
// still given.
TEST_F(FindOps, AServerThatLeavesIsMarkedAndTheOthersAreMerged) {
    servers(3);
    DaemonMsgHeader h = find(0, 24 + 8 * 2000);
    OpContext *ctx = ctx_of(h);
    reply(ctx, 0, 0, handles_answer(0, {1, 2}));
    cl_.set_state(1, SRV_DOWN);
    reply(ctx, 1, 183, handles_answer(183, range(100, 1100), 1200));
    EXPECT_EQ(sent_to(1).size(), 1u) << "not asked again";
    cl_.set_state(2, SRV_DOWN);
    cleanup_ha_ops_to_server(cl_.server(2));
    std::vector<Page> got = pages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 0u);
    EXPECT_EQ(got[0].count, 1102u);
    EXPECT_EQ(ctx->node_status[0].status, 0);
    EXPECT_EQ(static_cast<uint32_t>(ctx->node_status[1].status), 173u);
    EXPECT_EQ(static_cast<uint32_t>(ctx->node_status[2].status), HA_ST_SERVER_LOST);
    EXPECT_NE(cl_.log().text().find("Failed to complete findKey on server: 1, server state: 9"),
              std::string::npos);
}

TEST_F(FindOps, ServerFailuresWithoutAnyCompletionGiveNoBody) {
    servers(2);
    DaemonMsgHeader h = find(0, kRoomFor1000);
    OpContext *ctx = ctx_of(h);
    reply(ctx, 0, 0xA3, handles_answer(0xA3, {}));
    reply(ctx, 1, 0, {});  // status 0 without a body
    std::vector<Page> got = pages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, HA_ST_FAILED);
    EXPECT_TRUE(got[0].body.empty());
    EXPECT_EQ(static_cast<uint32_t>(ctx->node_status[0].status), 0xA3u);
    EXPECT_EQ(static_cast<uint32_t>(ctx->node_status[1].status), HA_ST_FAILED);
}

// Handles past what one find may hold: the list stops at the limit, the
// server whose handles did not fit is marked failed, and the application
// is answered from the handles merged so far. One server listing too many,
// and two servers that fit alone but not together.
TEST_F(FindOps, PastTheListLimitTheAnswerComesFromWhatWasMerged) {
    constexpr uint32_t kLimit = 5000;
    const uint32_t batch = aw::ha::kFindServerBatch;
    struct Row {
        const char *name;
        uint32_t per_server;  // distinct token handles each server lists
        uint32_t servers;
        uint32_t failed_node;
    } rows[] = {{"one server", 6000, 1, 0}, {"merged", 3000, 2, 1}};
    servers(2);
    find_key_set_list_limit(kLimit);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        DaemonMsgHeader h = find(0, kRoomFor1000);
        OpContext *ctx = ctx_of(h);
        ASSERT_NE(ctx, nullptr);
        for (uint32_t n = 0; n < 2; ++n) {
            if (n >= r.servers) {  // fails: no server completes but the listing ones
                reply(ctx, n, 0xA3, handles_answer(0xA3, {}));
                continue;
            }
            for (uint32_t at = 0; pages().empty() && at < r.per_server; at += batch) {
                // Token keys (session bit clear), each node its own.
                std::vector<uint64_t> hs;
                for (uint32_t i = at; i < std::min(at + batch, r.per_server); ++i)
                    hs.push_back((uint64_t{n} << 40) | (uint64_t{i} << 18));
                const bool last = at + batch >= r.per_server;
                reply(ctx, n, last ? 0 : 183,
                      handles_answer(last ? 0 : 183, hs, r.per_server - at));
            }
        }
        std::vector<Page> got = pages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status, ZYM2_HSM_RESPONSE_TOO_SMALL);
        EXPECT_EQ(got[0].count, kLimit);
        ASSERT_EQ(got[0].handles.size(), 1000u);
        EXPECT_EQ(got[0].handles.front(), 0u);
        EXPECT_EQ(static_cast<uint32_t>(ctx->node_status[r.failed_node].status), HA_ST_FAILED);
        EXPECT_NE(cl_.log().text().find("Find key list full at 5000 handles"), std::string::npos);
        scan();
    }
    find_key_set_list_limit(0);
}

// A server that says "more" without giving any is not asked again forever.
TEST_F(FindOps, MoreWithoutHandlesEndsThatServer) {
    servers(1);
    DaemonMsgHeader h = find(0, kRoomFor1000);
    OpContext *ctx = ctx_of(h);
    reply(ctx, 0, 183, handles_answer(183, {}, 5));
    EXPECT_EQ(sent_to(0).size(), 1u);
    ASSERT_EQ(pages().size(), 1u);
    EXPECT_EQ(pages()[0].status, HA_ST_FAILED);
}

TEST_F(FindOps, NoUsableServerOrNoSendIsRefused) {
    cl_.add_server(0, SRV_READY);
    cl_.add_server(1, SRV_LOGGED_IN);
    cl_.e2e_result = 0x40000099;
    DaemonMsgHeader h = app_request(app_, 205);
    h.out_len = kRoomFor1000;
    EXPECT_EQ(submit(&h, find_request(0, tmpl_)), -1);
    ASSERT_EQ(pages().size(), 1u);
    EXPECT_EQ(pages()[0].status, HA_ST_FAILED);
    EXPECT_TRUE(pages()[0].body.empty());
}

// The first time-out answers with what was merged and gives 30 more
// seconds; the second ends the context.
TEST_F(FindOps, ATimeOutAnswersWithWhatWasMerged) {
    servers(2);
    DaemonMsgHeader h = find(0, kRoomFor1000);
    OpContext *ctx = ctx_of(h);
    reply(ctx, 0, 0, handles_answer(0, {7, 8, 9}));
    cl_.advance_s(420);
    scan();
    std::vector<Page> got = pages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 0u);
    EXPECT_EQ(got[0].handles, (std::vector<uint64_t>{7, 8, 9}));
    EXPECT_NE(cl_.log().text().find("Adding additional time to command timeout for :0xcd"),
              std::string::npos);
    scan();
    EXPECT_EQ(ha_live_op_count(), 0u);

    // Nothing completed: 0x30000082 and no body.
    cl_.clear_sent();
    h = find(0, kRoomFor1000);
    cl_.advance_s(420);
    scan();
    got = pages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, HA_ST_TIMED_OUT);
    EXPECT_TRUE(got[0].body.empty());
}

// ---- single-key find ----

std::vector<uint8_t> single_request(uint64_t key) {
    std::vector<uint8_t> b(20, 0);
    put_be64(b.data(), key);
    return b;
}

class FindSingleKey : public FindOps {
  protected:
    DaemonMsgHeader ask(uint64_t key, uint16_t room = 24, int expect = 0) {
        DaemonMsgHeader h = app_request(app_, 191);
        h.out_len = room;
        EXPECT_EQ(submit(&h, single_request(key)), expect);
        return h;
    }
};

TEST_F(FindSingleKey, AKeyHeldByOneOfThreeIsFound) {
    servers(3);
    const uint64_t key = (2ull << 27) | 77;
    DaemonMsgHeader h = ask(key);
    OpContext *ctx = ctx_of(h);
    for (uint32_t n = 0; n < 3; ++n) {
        ASSERT_EQ(sent_to(n).size(), 1u);
        EXPECT_EQ(sent_to(n)[0].hdr.opcode, 191);
        EXPECT_EQ(sent_to(n)[0].hdr.inconn, ~0ull);
        EXPECT_EQ(sent_to(n)[0].hdr.op_ctx, h.op_ctx);
    }
    reply(ctx, 0, 0, handles_answer(0, {}), 191);
    reply(ctx, 1, 0, handles_answer(0, {key + 1}), 191);  // a later key
    EXPECT_TRUE(pages().empty());
    reply(ctx, 2, 183, handles_answer(183, {key - 1, key}, 0), 191);
    std::vector<Page> got = pages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 0u);
    EXPECT_EQ(got[0].body.size(), 24u);
    EXPECT_EQ(ctx->node_status[0].status, 168);
    EXPECT_EQ(ctx->node_status[1].status, 168);
    EXPECT_EQ(ctx->node_status[2].status, 0);
}

TEST_F(FindSingleKey, NotFoundAnywhereFoldsTo168AndOthersSessionKeysDoNotCount) {
    servers(2);
    const uint64_t key = 55;
    DaemonMsgHeader h = ask(key);
    OpContext *ctx = ctx_of(h);
    reply(ctx, 0, 0, handles_answer(0, {key | kFindSessionBit}), 191);  // not this app's
    reply(ctx, 1, 0, handles_answer(0, {key}, 0), 191);  // a count of 0 lists nothing
    ASSERT_EQ(pages().size(), 1u);
    EXPECT_EQ(pages()[0].status, 168u);
}

TEST_F(FindSingleKey, MalformedRequestsAndNoServers) {
    servers(1);
    DaemonMsgHeader h = app_request(app_, 191);
    h.out_len = 24;
    EXPECT_EQ(submit(&h, std::vector<uint8_t>(19, 0)), -1);
    ask(5, 32, -1);  // room other than 24
    cl_.set_state(0, SRV_READY);
    ask(5, 24, -1);
    std::vector<Page> got = pages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].status, 129u);
    EXPECT_EQ(got[1].status, 129u);
    EXPECT_EQ(got[2].status, HA_ST_FAILED);
    EXPECT_TRUE(cl_.e2e_sent().empty());
}

TEST_F(FindSingleKey, LostServersAndTimeOut) {
    servers(2);
    DaemonMsgHeader h = ask(9);
    OpContext *ctx = ctx_of(h);
    reply(ctx, 0, 0, handles_answer(0, {9}), 191);
    cleanup_ha_ops_to_server(cl_.server(1));
    ASSERT_EQ(pages().size(), 1u);
    EXPECT_EQ(pages()[0].status, 0u);
    scan();

    cl_.clear_sent();
    h = ask(9);
    cl_.advance_s(420);
    scan();
    ASSERT_EQ(pages().size(), 1u);
    EXPECT_EQ(pages()[0].status, HA_ST_TIMED_OUT);
}

}  // namespace
}  // namespace awtest
