// The cluster-wide token operations (get, approve, list, delete) on the fake
// cluster: what each logged-in server is sent and on which connection, how
// the answers fold into the application's one answer, list paging and room,
// approval accounting against the approved-token limit, and the early ends
// (time-out, lost server).
#include <gtest/gtest.h>

#include <string>

#include "app_intake.h"
#include "err_ring.h"
#include "growing_send.h"
#include "server_ctx.h"
#include "token_test_util.h"
#include "workqueue.h"

namespace awtest {
namespace {

// Each test plays both sides of the daemon: request() submits an application's request, answer()
// feeds in a server's reply for the returned context, and the checks read the captured traffic,
// the log, the per-node status ring and the token counters. The cluster is new for each test, but
// the approved-token records and counters are global to the process, so the fixture resets them
// before and after. An operation ends once the nodes it asked have answered, timed out or been
// lost. Its context is counted as gone after a later scan(), so tests that submit several requests
// scan between them.
constexpr uint32_t kFailed = 0x30000080;
constexpr uint32_t kTimedOut = 0x30000082;
constexpr uint32_t kBadInput = 0x4000021c;
// Equals the default key of quorum_token(), so tokens built without an explicit key belong to the
// same key as the requests here.
constexpr uint64_t kKey = 0x1234;

// The input data of a captured request (behind its request part).
Bytes input_of(const SentMsg &m) {
    // The message is const and the parser takes a writable buffer, so it works on a copy. The
    // result is copied out of that buffer before it goes away.
    Bytes body = m.body;
    uint32_t size = static_cast<uint32_t>(body.size()), offset = 0;
    // size goes in as the length of the whole body and is used afterwards as the length of the
    // input part. A null result becomes an empty vector, which the size checks in the tests then
    // report.
    const uint8_t *p = get_message_from_packet(body.data(), &size, &m.hdr, &offset);
    return p ? Bytes(p, p + size) : Bytes{};
}

// Fixture holding one fake cluster and one application connection. Its helpers filter the captured
// messages by opcode, node or receiver, so a test can state what a single party saw.
class TokenOps : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = nullptr;
    // Incremented before each request, so the first one carries 78. It stays at the latest id,
    // which ring() and the checks on the answer's req_id rely on.
    uint32_t req_id_ = 77;

    // Records are deleted before the counters are zeroed, because deleting a record also takes it
    // off the approved count. The other order could leave the counters away from zero.
    void SetUp() override {
        del_all_tokens();
        set_token_counters(0, 0);
        app_ = cl_.add_app(0);
    }
    void TearDown() override {
        // Finished contexts are released by a scan, so the live count means something only after
        // it. A test that leaves an operation unanswered and not timed out fails here.
        scan();
        EXPECT_EQ(ha_live_op_count(), 0u) << "every context is freed";
        // Undoes the worker id that a test may have set to act as an event thread; otherwise it
        // would carry over into the next test.
        th_worker_id = -1;
        del_all_tokens();
        set_token_counters(0, 0);
    }

    // Adds nodes 0 to n-1, all in the same state. Tests that need a node in another state add it
    // themselves.
    void servers(uint32_t n, uint32_t state = SRV_LOGGED_IN, int workers = 0) {
        for (uint32_t i = 0; i < n; ++i) cl_.add_server(i, state, workers);
    }

    std::vector<SentMsg> sent(uint16_t opcode) const {
        std::vector<SentMsg> out;
        for (const SentMsg &m : cl_.e2e_sent())
            if (m.hdr.opcode == opcode) out.push_back(m);
        return out;
    }
    // Matches on the node's management connection, so a request that went out on a worker
    // connection would not be found and the caller's size check would fail.
    std::vector<SentMsg> sent_to(uint32_t node, uint16_t opcode) const {
        std::vector<SentMsg> out;
        for (const SentMsg &m : sent(opcode))
            if (m.conn == cl_.mgmt_conn(node)) out.push_back(m);
        return out;
    }
    std::vector<SentMsg> answers() const { return cl_.plain_to(app_); }
    // Uses EXPECT because the fatal ASSERT macros work only in functions returning void. With no
    // answer it returns an empty message, so the caller's checks fail instead of reading the back
    // of an empty vector.
    SentMsg only_answer() const {
        const std::vector<SentMsg> a = answers();
        EXPECT_EQ(a.size(), 1u);
        return a.empty() ? SentMsg{} : a.back();
    }
    // Looks for a substring anywhere in the log text, so tests can name just the telling part of a
    // line.
    bool logged(const std::string &line) const {
        return cl_.log().text().find(line) != std::string::npos;
    }
    // `answer_room`: what the application's outputs take, as its request says.
    OpContext *request(uint16_t opcode, const Bytes &body, int *rc = nullptr,
                       uint32_t answer_room = 8192) {
        DaemonMsgHeader h = app_request(app_, opcode, 'V', ++req_id_);
        // The room is a 32-bit value split over two 16-bit header fields, low half first: 8192
        // gives out_len 8192 and out_len2 0.
        h.out_len = static_cast<uint16_t>(answer_room);
        h.out_len2 = static_cast<uint16_t>(answer_room >> 16);
        // submit() takes the header by address, and the context is looked up from that same header
        // afterwards, so the order matters. Tests of refused requests go by rc and ignore the
        // returned pointer.
        const int r = submit(&h, body);
        if (rc) *rc = r;
        return ctx_of(h);
    }
    // The ring entry of the last request: node -> status.
    ClusterStatusEntry ring(uint32_t node) const {
        // One slot for each of the 32 possible nodes, indexed by node number. The lookup uses
        // req_id_, so the status of an earlier request cannot be read once a new one has been
        // made.
        ClusterStatusEntry out[32];
        EXPECT_EQ(get_app_error_state(app_, out, req_id_), 0u);
        return out[node];
    }
};

// ---------------------------------------------------------------- get

TEST_F(TokenOps, GetAsksEveryLoggedInServerOnItsManagementConnection) {
    servers(3, SRV_LOGGED_IN, 2);
    // Node 3 is ready but not logged in: it must be sent nothing, yet still get its own status in
    // the ring.
    cl_.add_server(3, SRV_READY);
    th_worker_id = 0;  // even on an event thread, tokens stay off the worker connections
    OpContext *ctx = request(218, get_token_body(5, kKey, "alice", 4));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sent(218).size(), 3u);
    for (uint32_t n = 0; n < 3; ++n) {
        const std::vector<SentMsg> m = sent_to(n, 218);
        ASSERT_EQ(m.size(), 1u) << n;
        // The request to a server is tied to its operation by the context cookie in op_ctx; the
        // application's own request id is not passed on and stays 0. The all-ones inconn is
        // expected on each copy.
        EXPECT_EQ(m[0].hdr.inconn, ~0ull);
        EXPECT_EQ(m[0].hdr.op_ctx, ha_op_cookie(ctx));
        EXPECT_EQ(m[0].hdr.req_id, 0u);
        const Bytes in = input_of(m[0]);
        ASSERT_EQ(in.size(), 104u);
        // The offsets mirror get_token_body(): flags at 8, service at 26, key at 32, user name at
        // 56, with the numbers big-endian. They show that the input reaches the server unchanged.
        EXPECT_EQ(get_be32(in.data() + 8), 4u);
        EXPECT_EQ(get_be16(in.data() + 26), 5u);
        EXPECT_EQ(get_be64(in.data() + 32), kKey);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(in.data() + 56)), "alice");
    }
    EXPECT_TRUE(logged("Sent get_token succesfully to  server 2, resp: 0"));
    EXPECT_TRUE(answers().empty());

    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 0, get_token_answer(quorum_token(0, 7)), 218), 0);
    // One failing node does not fail the whole get. Its error goes to the log and the ring, while
    // the tokens of the other two still make the answer a success.
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(1), 0xAB, {}, 218), 0);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(2), 0, get_token_answer(quorum_token(2, 9)), 218), 0);
    const SentMsg a = only_answer();
    EXPECT_EQ(a.hdr.status, 0u);
    EXPECT_EQ(a.hdr.req_id, req_id_);
    // A 16-byte head and two 80-byte tokens. Node 1 leaves no gap: node 2's token follows node 0's
    // directly, at 16 + 80 = 96.
    ASSERT_EQ(a.body.size(), 16u + 160u);
    uint32_t len = 0;
    std::memcpy(&len, a.body.data() + 8, 4);
    EXPECT_EQ(len, 160u) << "the token length is in host order";
    EXPECT_EQ(Bytes(a.body.begin() + 16, a.body.begin() + 96), quorum_token(0, 7));
    EXPECT_EQ(Bytes(a.body.begin() + 96, a.body.end()), quorum_token(2, 9));
    EXPECT_TRUE(logged("Failed to get token from node 1 with error 0xab"));
    EXPECT_EQ(ring(1).status, 0xAB);
    EXPECT_EQ(ring(3).status, static_cast<int32_t>(HA_ST_SERVER_NOT_READY));
}

// Token requests carry tokens: wiped and freed as the blocks they were built
// as, whatever the send did to their header.
TEST_F(TokenOps, ARequestWhoseHeaderGrewInTheSendIsWipedWithinItsBlock) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs the sanitizers' allocator";
    servers(3);
    OpContext *ctx = nullptr;
    {
        // Lives only for this block, so it affects the request's sends and not the answers below.
        // The damage count has to be read before the block ends.
        GrowingSend growing;
        growing.surround();
        ctx = request(218, get_token_body(5, kKey, "alice", 4));
        EXPECT_EQ(growing.damaged(), 0u) << "a wipe ran past a request's block";
    }
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sent(218).size(), 3u);
    // All three nodes fail so that the operation ends and its context can be freed before TearDown
    // counts them.
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(answer(ctx, cl_.mgmt_conn(n), 0xAB, {}, 218), 0);
    EXPECT_EQ(answers().size(), 1u);
}

TEST_F(TokenOps, GetRefusals) {
    servers(2);
    int rc = 0;
    // One byte less than the 104 a get request needs, so it is refused before any server is
    // considered.
    request(218, Bytes(103, 0), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(answers().back().hdr.status, kFailed);
    EXPECT_TRUE(logged("Invalid input"));
    scan();
    // With both servers merely ready there is nobody to ask. The request is well formed this time,
    // so the refusal comes from having sent nothing.
    for (uint32_t n = 0; n < 2; ++n) cl_.set_state(n, SRV_READY);
    request(218, get_token_body(5, kKey, "alice"), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(answers().back().hdr.status, kFailed);
    EXPECT_TRUE(logged("Couldn't get token even from a single server"));
    EXPECT_TRUE(cl_.e2e_sent().empty());
    EXPECT_EQ(answers().size(), 2u);
    scan();
    EXPECT_EQ(ha_live_op_count(), 0u) << "no context left behind";
}

TEST_F(TokenOps, GetAnswerTooShortForATokenCountsAsEmpty) {
    servers(2);
    OpContext *ctx = request(218, get_token_body(5, kKey, "alice"));
    Bytes short_body = get_token_answer(quorum_token(0, 1));
    // A full reply is 16 + 80 = 96 bytes; 95 cuts the token's last byte. The status is 0, so the
    // length alone decides that the reply holds no token.
    short_body.resize(95);
    answer(ctx, cl_.mgmt_conn(0), 0, short_body, 218);
    answer(ctx, cl_.mgmt_conn(1), 0, {}, 218);
    const SentMsg a = only_answer();
    EXPECT_EQ(a.hdr.status, kFailed);
    EXPECT_EQ(a.body.size(), 96u) << "no token: a 96-byte zero body";
    EXPECT_TRUE(logged("Received empty response from server 0"));
    EXPECT_TRUE(logged("Received empty response from server 1"));
}

TEST_F(TokenOps, AnswersAreCutToWhatTheApplicationTakes) {
    servers(3);
    // One 80-byte token buffer: the tokens that fit, and the length needed.
    OpContext *ctx = request(218, get_token_body(5, kKey, "alice"), nullptr, 16 + 80);
    for (uint32_t n = 0; n < 3; ++n)
        answer(ctx, cl_.mgmt_conn(n), 0, get_token_answer(quorum_token(n, 1)), 218);
    SentMsg a = answers().back();
    // Too little room is not an error for a get. The body is cut to 16 + 80 bytes, while the
    // length field gives 3 * 80 = 240, telling the application how large a buffer would take them
    // all.
    EXPECT_EQ(a.hdr.status, 0u);
    ASSERT_EQ(a.body.size(), 96u);
    uint32_t len = 0;
    std::memcpy(&len, a.body.data() + 8, 4);
    EXPECT_EQ(len, 240u);
    scan();
    // An approval's status words for one HSM: the first node's row.
    ctx = request(219, approve_body(nullptr, quorum_token(0, 1, 5, kKey), 1, 1), nullptr, 24 + 4);
    for (uint32_t n = 0; n < 3; ++n)
        answer(ctx, cl_.mgmt_conn(n), 0, approve_answer(2, 1, {0xD4 + n}), 219);
    a = answers().back();
    EXPECT_EQ(a.hdr.status, 0u);
    ASSERT_EQ(a.body.size(), 28u);
    EXPECT_EQ(get_be32(a.body.data() + 8), 128u);
    uint32_t first = 0;
    std::memcpy(&first, a.body.data() + 24, 4);
    EXPECT_EQ(first, 0xD4u);
}

TEST_F(TokenOps, GetTimeoutAnswersWithWhatArrived) {
    servers(2);
    OpContext *ctx = request(218, get_token_body(5, kKey, "alice"));
    answer(ctx, cl_.mgmt_conn(1), 0, get_token_answer(quorum_token(1, 3)), 218);
    // Brackets the deadline: after 419 s nothing may have happened, and 2 s later, at 421 s, the
    // operation must have ended. The other time-out tests jump straight to 421.
    cl_.advance_s(419);
    scan();
    EXPECT_TRUE(answers().empty()) << "120 s plus the framework's grace";
    cl_.advance_s(2);
    scan();
    const SentMsg a = only_answer();
    EXPECT_EQ(a.hdr.status, 0u);
    EXPECT_EQ(a.body.size(), 96u);
    EXPECT_EQ(ring(0).status, static_cast<int32_t>(kTimedOut));
    EXPECT_TRUE(logged("getToken (0xda) is incomplete"));
    // A late answer finds the context gone.
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 0, get_token_answer(quorum_token(0, 3)), 218), -1);
}

TEST_F(TokenOps, GetEndsWhenTheLastServerIsLost) {
    servers(2);
    request(218, get_token_body(5, kKey, "alice"));
    // Losing node 0 leaves node 1 still owing an answer, so the application hears nothing yet.
    // Losing node 1 too ends the operation, and with no token collected it ends as a failure.
    cleanup_ha_ops_to_server(cl_.server(0));
    EXPECT_TRUE(answers().empty());
    cleanup_ha_ops_to_server(cl_.server(1));
    const SentMsg a = only_answer();
    EXPECT_EQ(a.hdr.status, kFailed);
    EXPECT_TRUE(logged("Last server for HA context"));
    EXPECT_EQ(ring(1).status, static_cast<int32_t>(HA_ST_SERVER_LOST));
}

TEST_F(TokenOps, ASmartCardFrameNamingATokenOperationIsIgnored) {
    servers(1);
    OpContext *ctx = request(218, get_token_body(5, kKey, "alice"));
    DaemonMsgHeader h{};
    // The frame names a live context and the right opcode, and its 256 bytes are more than a
    // 96-byte get reply needs. Only from_scard sets it apart, so that flag must be what keeps it
    // out.
    h.op_ctx = ha_op_cookie(ctx);
    h.msg_type = 'V';
    h.opcode = 218;
    HaEvent ev{};
    ev.header = h;
    ev.from_scard = 1;
    Bytes sig(256, 0x5A);
    ev.msg = sig.data();
    ev.msg_size = 256;
    EXPECT_EQ(wexa_op_context_sm_handler(&h, &ev, HA_MODE_REPLY), 0);
    EXPECT_TRUE(answers().empty());
    // The context must survive the ignored frame with node 0 still owing its answer, which the
    // real reply below then completes.
    EXPECT_EQ(ha_live_op_count(), 1u);
    answer(ctx, cl_.mgmt_conn(0), 0, get_token_answer(quorum_token(0, 1)), 218);
    EXPECT_EQ(only_answer().hdr.status, 0u);
}

// ---------------------------------------------------------------- delete

TEST_F(TokenOps, DeleteOfGivenTokensSendsEachServerItsOwn) {
    servers(3);
    // Type 0 hands over a list of tokens, and each token's node field at offset 4 decides which
    // server gets it. Node 0 issued none of these, so it is sent nothing.
    Bytes tokens = quorum_token(1, 4);
    const Bytes t2 = quorum_token(2, 5);
    tokens.insert(tokens.end(), t2.begin(), t2.end());
    OpContext *ctx = request(222, delete_body(0, tokens));
    EXPECT_TRUE(sent_to(0, 222).empty());
    EXPECT_TRUE(logged("No token for server: 0"));
    for (uint32_t n = 1; n < 3; ++n) {
        const std::vector<SentMsg> m = sent_to(n, 222);
        ASSERT_EQ(m.size(), 1u);
        const Bytes in = input_of(m[0]);
        ASSERT_EQ(in.size(), 24u + 80u);
        uint32_t len = 0;
        std::memcpy(&len, in.data() + 16, 4);
        EXPECT_EQ(len, 80u);
        // Node 1's token has id 4 and node 2's has id 5, so n + 3 gives the id in both cases.
        EXPECT_EQ(Bytes(in.begin() + 24, in.end()), quorum_token(n, n + 3));
    }
    answer(ctx, cl_.mgmt_conn(1), 0, Bytes(16, 0), 222);
    answer(ctx, cl_.mgmt_conn(2), 0, Bytes(16, 0), 222);
    const SentMsg a = only_answer();
    EXPECT_EQ(a.hdr.status, 0u);
    EXPECT_EQ(a.body, Bytes(16, 0));
    // A server with no token of its own is recorded as 169 (0xA9) in the ring, but this does not
    // spoil the overall status of 0.
    EXPECT_EQ(ring(0).status, 169);
    EXPECT_TRUE(logged("delToken reply from node 2"));
}

TEST_F(TokenOps, DeleteByKeyOrUserSendsTheFirstTokenOrNone) {
    // body is the size of the input each server should get: the 24-byte head, plus one 80-byte
    // token for type 8.
    struct Row {
        uint32_t type;
        size_t body;
    };
    servers(2);
    for (const Row r : {Row{8, 24 + 80}, Row{4, 24}, Row{2, 24}}) {
        SCOPED_TRACE(r.type);
        cl_.clear_sent();
        // Two tokens from different nodes go in. For type 8 both servers get the first one, even
        // node 1 which did not issue it; types 4 and 2 send the head without any token.
        Bytes tokens = quorum_token(0, 1);
        const Bytes other = quorum_token(1, 2);
        tokens.insert(tokens.end(), other.begin(), other.end());
        OpContext *ctx = request(222, delete_body(r.type, tokens));
        for (uint32_t n = 0; n < 2; ++n) {
            const std::vector<SentMsg> m = sent_to(n, 222);
            ASSERT_EQ(m.size(), 1u);
            const Bytes in = input_of(m[0]);
            EXPECT_EQ(in.size(), r.body);
            EXPECT_EQ(get_be32(in.data() + 8), r.type);
            if (r.type == 8) EXPECT_EQ(Bytes(in.begin() + 24, in.end()), quorum_token(0, 1));
            answer(ctx, cl_.mgmt_conn(n), 0, Bytes(16, 0), 222);
        }
        EXPECT_EQ(answers().back().hdr.status, 0u);
        scan();
    }
}

TEST_F(TokenOps, DeleteRefusesBadTokenLengths) {
    servers(2);
    struct Row {
        const char *name;
        Bytes body;
        const char *line;
    };
    Bytes wraps = delete_body(0, quorum_token(0, 1));
    // In 32 bits, 24 + 0xFFFFFFF0 comes to 8, which would pass a comparison with the 104-byte
    // body. The refusal therefore needs a check that does not wrap.
    const uint32_t huge = 0xFFFFFFF0;  // 24 + this wraps in 32 bits
    std::memcpy(wraps.data() + 16, &huge, 4);
    // The length agrees with the body here, but 81 is not a multiple of the 80-byte token size, so
    // it is refused with a different log line than the others.
    Bytes odd = delete_body(0, Bytes(81, 0));
    const Row rows[] = {
        {"81 bytes", odd, "Invalid token length received"},
        {"wrapping length", wraps, "Invalid input"},
        {"short", Bytes(19, 0), "Invalid input"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        int rc = 0;
        request(222, r.body, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(cl_.e2e_sent().empty());
        EXPECT_EQ(answers().back().hdr.status, kFailed);
        EXPECT_TRUE(logged(r.line));
        scan();
    }
}

TEST_F(TokenOps, DeleteForgetsTheApprovedRecordsOfTheServersThatDeleted) {
    servers(2);
    const Bytes tok = quorum_token(0, 1, 5, kKey);
    MxnApproval rec{};
    rec.key_handle = kKey;
    // Slots without a server hold -1, because 0 is a valid node and zone number.
    for (int i = 0; i < 32; ++i) rec.servers[i] = rec.zones[i] = -1;
    rec.servers[0] = 0;
    rec.servers[1] = 1;
    rec.zones[0] = rec.zones[1] = 0;
    rec.num_servers = 2;
    rec.num_tokens = 1;
    rec.tokens = tok.data();
    rec.token_type = 5;
    // Starts with one pending approval, the state an approval in flight is in when its record gets
    // made.
    set_token_counters(0, 1);
    ASSERT_EQ(new_approved_token(&rec), 0);
    ASSERT_EQ(is_mxn_key_approved(kKey, 5, nullptr, 0), 1);

    OpContext *ctx = request(222, delete_body(8, tok));
    answer(ctx, cl_.mgmt_conn(0), 0, Bytes(16, 0), 222);
    EXPECT_EQ(is_mxn_key_approved(kKey, 5, nullptr, 0), 1) << "node 1 still holds it";
    // Node 1 refuses, so the record must stay with node 1 as its remaining holder. The application
    // still gets 0, since node 0 did delete.
    answer(ctx, cl_.mgmt_conn(1), 0xA9, Bytes(16, 0), 222);
    EXPECT_EQ(is_mxn_key_approved(kKey, 5, nullptr, 0), 1) << "node 1 did not delete";
    EXPECT_EQ(only_answer().hdr.status, 0u);
    scan();
    ctx = request(222, delete_body(8, tok));
    // The roles are swapped: node 0 no longer holds the token and answers 0xA9, while node 1
    // deletes. With no server left the record goes and the approved count falls back to 0.
    answer(ctx, cl_.mgmt_conn(0), 0xA9, Bytes(16, 0), 222);
    answer(ctx, cl_.mgmt_conn(1), 0, Bytes(16, 0), 222);
    EXPECT_EQ(is_mxn_key_approved(kKey, 5, nullptr, 0), 0);
    EXPECT_EQ(token_counters().first, 0u);
}

// ---------------------------------------------------------------- list

TEST_F(TokenOps, ListWithATwentyByteBufferGivesOnlyTheTotals) {
    servers(2);
    OpContext *ctx = request(220, Bytes(24, 0), nullptr, 20);
    ASSERT_EQ(sent(220).size(), 2u);
    for (const SentMsg &m : sent(220)) {
        EXPECT_EQ(get_be32(input_of(m).data() + 20), 0u) << "from the first entry";
        // The page asked of a server does not shrink to the application's 20 bytes; otherwise the
        // daemon could not count the entries and add up the totals.
        EXPECT_EQ(m.hdr.out_len, 20u + 8479u) << "a page of up to 8479 bytes";
    }
    answer(ctx, cl_.mgmt_conn(0), 0, list_page({list_entry(0, 1, 2), list_entry(0, 2, 0)}), 220);
    answer(ctx, cl_.mgmt_conn(1), 0, list_page({list_entry(1, 1, 1)}), 220);
    const SentMsg a = only_answer();
    EXPECT_EQ(a.hdr.status, 0u);
    ASSERT_EQ(a.body.size(), 20u);
    // An entry takes 84 bytes and 32 for each approver: 84 + 2 * 32 = 148, 84 with none and 116
    // with one, 348 in all. The sum covers the entries, not the 20-byte head.
    EXPECT_EQ(get_be32(a.body.data() + 12), 148u + 84u + 116u);
    EXPECT_EQ(get_be32(a.body.data() + 16), 3u);
}

TEST_F(TokenOps, ListAsksAServerAgainUntilItHasGivenEveryEntry) {
    servers(2);
    OpContext *ctx = request(220, Bytes(24, 0), nullptr, 4096);
    // Node 0 has three entries: the first page holds one whole entry and
    // part of the next; the server says there is more.
    Bytes page = list_page({list_entry(0, 1, 1), list_entry(0, 2, 1)}, 183);
    // Two entries of 116 bytes behind the head make 252 bytes, and cutting 10 leaves 106 of the
    // second. That entry must be dropped and fetched again whole, so the next start is 1 and not
    // 2.
    page.resize(page.size() - 10);
    answer(ctx, cl_.mgmt_conn(0), 183, page, 220);
    std::vector<SentMsg> again = sent_to(0, 220);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(get_be32(input_of(again[1]).data() + 20), 1u) << "from the next entry";
    answer(ctx, cl_.mgmt_conn(1), 0, list_page({list_entry(1, 8, 0)}), 220);
    // Node 1 is finished, but node 0 still has a page outstanding, so the answer has to wait.
    EXPECT_TRUE(answers().empty());
    answer(ctx, cl_.mgmt_conn(0), 183, list_page({list_entry(0, 2, 1)}, 183), 220);
    again = sent_to(0, 220);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(get_be32(input_of(again[2]).data() + 20), 2u);
    answer(ctx, cl_.mgmt_conn(0), 0, list_page({list_entry(0, 3, 0)}), 220);

    const SentMsg a = only_answer();
    EXPECT_EQ(a.hdr.status, 0u);
    Bytes want(20, 0);
    for (const Bytes &e :
         {list_entry(0, 1, 1), list_entry(0, 2, 1), list_entry(0, 3, 0), list_entry(1, 8, 0)})
        want.insert(want.end(), e.begin(), e.end());
    // The 183 of the partial pages must not reach the application, because the list was completed
    // in the end. The byte count below is 116 + 116 + 84 + 84 = 400.
    put_be32(want.data(), 0);
    put_be32(want.data() + 12, static_cast<uint32_t>(want.size() - 20));
    put_be32(want.data() + 16, 4);
    EXPECT_EQ(a.body, want) << "node 0's entries first, in order";
}

TEST_F(TokenOps, ListBeyondTheApplicationsRoomAnswers183) {
    servers(2);
    // Room for the head, one entry of 116 bytes and 100 more. A second entry would need 116, so it
    // is left out whole instead of being cut.
    OpContext *ctx = request(220, Bytes(24, 0), nullptr, 20 + 116 + 100);
    answer(ctx, cl_.mgmt_conn(0), 0, list_page({list_entry(0, 1, 1), list_entry(0, 2, 1)}), 220);
    answer(ctx, cl_.mgmt_conn(1), 0, list_page({list_entry(1, 1, 1)}), 220);
    const SentMsg a = only_answer();
    EXPECT_EQ(a.hdr.status, 183u);
    ASSERT_EQ(a.body.size(), 20u + 116u);
    // Unlike the 20-byte request, the totals here describe what the body holds, not what the
    // servers have.
    EXPECT_EQ(get_be32(a.body.data() + 12), 116u);
    EXPECT_EQ(get_be32(a.body.data() + 16), 1u);
    EXPECT_TRUE(logged("App buffer too small to fit all tokens for ctx"));
}

TEST_F(TokenOps, ListRefusalsAndFailures) {
    servers(2);
    int rc = 0;
    // One byte less than the 20-byte head of a list answer, so it is refused before any server is
    // asked.
    request(220, Bytes(24, 0), &rc, 19);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(answers().back().hdr.status, 183u);
    EXPECT_TRUE(logged("Buffer too small (19) for listToken output"));
    EXPECT_TRUE(cl_.e2e_sent().empty());
    scan();

    OpContext *ctx = request(220, Bytes(24, 0), nullptr, 1000);
    answer(ctx, cl_.mgmt_conn(0), 0xA3, {}, 220);
    // A success status with an empty body counts as a failure too, as it lacks even the list head.
    // With no usable node left, the whole list fails.
    answer(ctx, cl_.mgmt_conn(1), 0, {}, 220);
    EXPECT_EQ(answers().back().hdr.status, kFailed);
    EXPECT_TRUE(logged("List token failed on server: 0 with error"));
    EXPECT_TRUE(logged("List token failed on server: 1 "));
    EXPECT_EQ(ring(0).status, 0xA3);
}

// A node whose next entry no page can hold (a page ending inside it, or a
// page that only counts it while entries were asked for) is given up: its
// earlier entries stay, and the totals promise nothing the body lacks.
TEST_F(TokenOps, ListGivesUpANodeWhoseNextEntryNoPageHolds) {
    Bytes inside = list_page({list_entry(0, 2, 1)}, 183);
    // The head and 50 bytes of a 116-byte entry: no whole entry arrives, so the start index cannot
    // move on.
    inside.resize(20 + 50);
    Bytes counted(20, 0);
    put_be32(counted.data(), 183);
    // An entry with 300 approvers takes 84 + 9600 = 9684 bytes, more than the 8479 a page carries,
    // so asking again would bring the same answer each time.
    put_be32(counted.data() + 12, 84 + 32 * 300);
    put_be32(counted.data() + 16, 1);
    const struct {
        const char *name;
        Bytes page;
    } rows[] = {{"page ends inside the entry", inside}, {"page only counts it", counted}};
    servers(2);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        OpContext *ctx = request(220, Bytes(24, 0), nullptr, 4096);
        answer(ctx, cl_.mgmt_conn(0), 183, list_page({list_entry(0, 1, 1)}, 183), 220);
        answer(ctx, cl_.mgmt_conn(0), 183, r.page, 220);
        // The first request and one repeat for entry 1. A third would mean that the daemon keeps
        // asking without getting further.
        EXPECT_EQ(sent_to(0, 220).size(), 2u) << "not asked again";
        answer(ctx, cl_.mgmt_conn(1), 0, list_page({list_entry(1, 1, 1)}), 220);
        const SentMsg a = answers().back();
        EXPECT_EQ(a.hdr.status, 0u);
        ASSERT_EQ(a.body.size(), 20u + 2u * 116u);
        EXPECT_EQ(get_be32(a.body.data() + 12), 2u * 116u);
        EXPECT_EQ(get_be32(a.body.data() + 16), 2u);
        // The node's failure shows in the ring although the application's status is 0; this is how
        // an incomplete list can be noticed.
        EXPECT_EQ(ring(0).status, static_cast<int32_t>(kFailed));
        EXPECT_TRUE(logged("List token from server 0 made no progress"));
        scan();
    }
}

TEST_F(TokenOps, ListTimeoutAnswersWithTheNodesThatFinished) {
    servers(2);
    OpContext *ctx = request(220, Bytes(24, 0), nullptr, 1000);
    answer(ctx, cl_.mgmt_conn(1), 0, list_page({list_entry(1, 1, 0)}), 220);
    cl_.advance_s(421);
    scan();
    const SentMsg a = only_answer();
    EXPECT_EQ(a.hdr.status, 0u);
    EXPECT_EQ(get_be32(a.body.data() + 16), 1u);
    EXPECT_EQ(ring(0).status, static_cast<int32_t>(kTimedOut));
    EXPECT_TRUE(logged("List Token (0xdc) is incomplete"));
}

// ---------------------------------------------------------------- approve

TEST_F(TokenOps, ApproveRecordsTheServersThatReachedTheirApprovals) {
    servers(3);
    const Bytes tok = quorum_token(0, 1, 5, kKey);
    OpContext *ctx = request(219, approve_body(nullptr, tok, 2, 1));
    ASSERT_EQ(sent(219).size(), 3u);
    // The pending count goes up by one for the approval as a whole, not by one for each of the
    // three servers asked.
    EXPECT_EQ(token_counters(), counters(0, 1));
    for (const SentMsg &m : sent(219)) {
        // The request is a 112-byte head, one 80-byte token and two approvals of 289 bytes, 770 in
        // all. A server's reply needs 24 bytes and 4 for each approval.
        EXPECT_EQ(input_of(m).size(), 112u + 80u + 2u * 289u);
        EXPECT_EQ(m.hdr.out_len, 24u + 8u);
    }
    answer(ctx, cl_.mgmt_conn(0), 0, approve_answer(2, 2, {0, 0}), 219);
    // Node 1 has 1 of the 2 approvals it requires, so it must not be recorded as holding the
    // approved token, although its reply has status 0.
    answer(ctx, cl_.mgmt_conn(1), 0, approve_answer(2, 1, {0, 0x9B}), 219);
    answer(ctx, cl_.mgmt_conn(2), 0, approve_answer(2, 2, {0, 0}), 219);
    const SentMsg a = only_answer();
    EXPECT_EQ(a.hdr.status, 0u);
    ASSERT_EQ(a.body.size(), 24u + 128u * 2u);
    EXPECT_EQ(get_be32(a.body.data() + 8), 256u);
    uint32_t row1[2];
    // A row holds one 4-byte word for each approval, 8 bytes here, so node 1's row begins 8 bytes
    // into the table. All 32 rows together make the 256 bytes checked above.
    std::memcpy(row1, a.body.data() + 24 + 8, 8);
    EXPECT_EQ(row1[1], 0x9Bu) << "statuses in host order, row = node";
    EXPECT_EQ(token_counters(), counters(1, 0));
    int32_t node = -1;
    ASSERT_EQ(is_mxn_key_approved(kKey, 5, &node, 'V'), 1);
    // Either server that reached its approvals may be named. Node 1 must not be, since a key
    // operation sent there would lack the approval.
    EXPECT_TRUE(node == 0 || node == 2);
    EXPECT_TRUE(logged("approveToken reply from node 1"));
}

TEST_F(TokenOps, ApproveOfOneTokenWithoutAreaKeepsThatToken) {
    servers(1);
    const Bytes tok = quorum_token(0, 1, 6, kKey);
    // The token sits inside the head at offset 24 and the area count is 0, so the record has to be
    // built from the head instead of from the token area.
    OpContext *ctx = request(219, approve_body(&tok, {}, 1, 0));
    ASSERT_EQ(sent(219).size(), 1u);
    answer(ctx, cl_.mgmt_conn(0), 0, approve_answer(1, 1, {0}), 219);
    EXPECT_EQ(only_answer().hdr.status, 0u);
    EXPECT_EQ(is_mxn_key_approved(kKey, 6, nullptr, 0), 1);
    // The record holds the token, so a delete of it finds it.
    EXPECT_EQ(del_token_cmd_appr_token(0, tok.data(), 80, 0, 0, 0), 0);
    EXPECT_EQ(is_mxn_key_approved(kKey, 6, nullptr, 0), 0);
}

TEST_F(TokenOps, ApproveRefusals) {
    servers(2);
    const Bytes tok = quorum_token(0, 1, 5, kKey);
    Bytes beyond = approve_body(nullptr, tok, 2, 1);
    // Three approvals would need 112 + 80 + 3 * 289 = 1059 bytes, while the body has 770.
    put_be16(beyond.data() + 106, 3);  // one approval more than the request holds
    Bytes many_tokens = approve_body(nullptr, tok, 1, 1);
    // 0xFFFF tokens of 80 bytes would be over 5 million bytes, far beyond this body.
    put_be16(many_tokens.data() + 104, 0xFFFF);
    Bytes no_key = approve_body(nullptr, quorum_token(0, 1, 5, 0), 1, 1);
    Bytes no_approval = approve_body(nullptr, tok, 1, 1);
    put_be16(no_approval.data() + 106, 0);
    Bytes multi_short = approve_body(nullptr, tok, 1, 1);
    // One byte less than the 112-byte head and one 80-byte token that the several-token form
    // needs.
    multi_short.resize(191);
    Bytes multi_none = approve_body(nullptr, {}, 1, 0);
    struct Row {
        const char *name;
        Bytes body;
        uint32_t status;
        const char *line;
    };
    const Row rows[] = {
        {"approvals beyond the input", beyond, kBadInput, "Invalid input"},
        {"tokens beyond the input", many_tokens, kBadInput, "Invalid input"},
        {"short", Bytes(111, 0), kBadInput, "Invalid input"},
        {"no approval", no_approval, kBadInput, "Invalid input"},
        {"several tokens, short", multi_short, kBadInput, "Invalid input for multi token"},
        {"several tokens, none", multi_none, kBadInput, "Invalid input for multi token"},
        {"key 0", no_key, kBadInput, "Invalid key handle"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int rc = 0;
        request(219, r.body, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(cl_.e2e_sent().empty());
        EXPECT_EQ(answers().back().hdr.status, r.status);
        EXPECT_TRUE(logged(r.line));
        // A refused request must not leave a pending count behind, as each leftover would
        // permanently use up a place under the approved-token limit.
        EXPECT_EQ(token_counters(), counters(0, 0));
        scan();
    }
}

TEST_F(TokenOps, ApproveOfAKeyAlreadyApprovedIsRefusedBeforeSending) {
    servers(1);
    const Bytes tok = quorum_token(0, 1, 5, kKey);
    OpContext *ctx = request(219, approve_body(nullptr, tok, 1, 1));
    answer(ctx, cl_.mgmt_conn(0), 0, approve_answer(1, 1, {0}), 219);
    scan();
    cl_.clear_sent();
    int rc = 0;
    request(219, approve_body(nullptr, tok, 1, 1), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(cl_.e2e_sent().empty());
    EXPECT_EQ(answers().back().hdr.status, 228u);
    EXPECT_TRUE(logged("Approved token for requested type already exists"));
    EXPECT_EQ(token_counters(), counters(1, 0));
    // Another service of the same key is still open.
    ctx = request(219, approve_body(nullptr, quorum_token(0, 2, 6, kKey), 1, 1));
    EXPECT_EQ(sent(219).size(), 1u);
    answer(ctx, cl_.mgmt_conn(0), 0, approve_answer(1, 1, {0}), 219);
}

TEST_F(TokenOps, TheApprovedTokenLimitCountsPendingApprovals) {
    servers(1);
    struct Row {
        uint16_t approved, pending;
        bool accepted;
    };
    // Each row uses a fresh key, so a refusal comes from the limit and not from a record that
    // already exists for the key.
    uint64_t key = 100;
    // The sum of approved and pending decides, whichever way it is split: 1000 + 22 and 1022 + 0
    // make 1022 and pass, while 1023 + 0 and 1000 + 23 make 1023 and are refused.
    for (const Row r :
         {Row{1000, 22, true}, Row{1022, 0, true}, Row{1023, 0, false}, Row{1000, 23, false}}) {
        SCOPED_TRACE(std::to_string(r.approved) + "+" + std::to_string(r.pending));
        cl_.clear_sent();
        set_token_counters(r.approved, r.pending);
        int rc = 0;
        request(219, approve_body(nullptr, quorum_token(0, 1, 5, ++key), 1, 1), &rc);
        if (r.accepted) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(sent(219).size(), 1u);
            EXPECT_EQ(token_counters().second, r.pending + 1);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(cl_.e2e_sent().empty());
            EXPECT_EQ(answers().back().hdr.status, 171u);
            EXPECT_EQ(token_counters().second, r.pending);
        }
        // An accepted approval gets no answer in this test, so it is run past its deadline.
        // Otherwise its context would still be live in the next row and in TearDown.
        cl_.advance_s(421);
        scan();
        scan();
    }
    EXPECT_TRUE(logged("Max supported approved tokens reached"));
}

TEST_F(TokenOps, AnApprovalThatTimesOutKeepsWhatArrived) {
    servers(2);
    OpContext *ctx = request(219, approve_body(nullptr, quorum_token(0, 1, 5, kKey), 1, 1));
    answer(ctx, cl_.mgmt_conn(1), 0, approve_answer(1, 1, {0}), 219);
    cl_.advance_s(421);
    scan();
    const SentMsg a = only_answer();
    EXPECT_EQ(a.hdr.status, 0u);
    EXPECT_EQ(ring(0).status, static_cast<int32_t>(kTimedOut));
    int32_t node = -1;
    EXPECT_EQ(is_mxn_key_approved(kKey, 5, &node, 'V'), 1);
    // Node 1's approval counts even though node 0 never answered, and it is the one server that
    // may be named for the key.
    EXPECT_EQ(node, 1);
    EXPECT_EQ(token_counters(), counters(1, 0));
    EXPECT_TRUE(logged("Approve Token (0xdb) is incomplete"));
}

TEST_F(TokenOps, AnApprovalThatReachesNoServerGivesBackItsPendingCount) {
    servers(1);
    // Makes the sends to the servers fail, so the approval has passed its checks but reaches
    // nobody. The pending place it took has to be given back on this path as well.
    cl_.e2e_result = 0x30000080;
    int rc = 0;
    request(219, approve_body(nullptr, quorum_token(0, 1, 5, kKey), 1, 1), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(answers().back().hdr.status, kFailed);
    EXPECT_TRUE(logged("Couldn't send approve token to any server"));
    EXPECT_EQ(token_counters(), counters(0, 0));
}

TEST_F(TokenOps, AnApprovalWhoseServersAreLostGivesBackItsPendingCount) {
    servers(2);
    OpContext *ctx = request(219, approve_body(nullptr, quorum_token(0, 1, 5, kKey), 1, 1));
    // Node 0 refuses and node 1 is lost, so the operation ends without any server having approved.
    // Pending must return to 0 without the approved count going up.
    answer(ctx, cl_.mgmt_conn(0), 0xD3, approve_answer(1, 0, {0xD3}), 219);
    cleanup_ha_ops_to_server(cl_.server(1));
    // The one status of the nodes that took part is the answer's.
    EXPECT_EQ(only_answer().hdr.status, 0xD3u);
    EXPECT_EQ(is_mxn_key_approved(kKey, 5, nullptr, 0), 0);
    EXPECT_EQ(token_counters(), counters(0, 0));
}

}  // namespace
}  // namespace awtest
