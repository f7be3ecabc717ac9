// The entry of the cluster-wide operations on the fake cluster: which
// messages become operations, what each state-machine result does, the
// refusals before any server is asked, and the single answer (status
// folding, the status word in the body, long bodies).
#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon_conf.h"
#include "op_test_util.h"
#include "server_ctx.h"

namespace awtest {
namespace {

// Runs requests and node answers through the operation entry with scripted handlers, and checks
// the return code, the messages the application gets and the number of live contexts. submit()
// leaves a cookie in the request's header, ctx_of() turns that cookie into the context, and
// answer() or answer_cookie() plays a node's reply to it. script() is shared by the handlers and
// the checks: a test sets on_event before submitting and reads the counters afterwards. A context
// that has been answered goes with the next scan(), while one still waiting has to be dropped with
// cleanup_ha_ctx().
class OpFramework : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = cl_.add_app();

    // Installs the scripted rows afresh for every test, which matters because one test below ends
    // with its own table still installed.
    void SetUp() override { use_scripted_rows(); }

    std::vector<SentMsg> answers() const { return cl_.plain_to(app_); }
};

TEST_F(OpFramework, MessagesThatAreNoClusterOperationCreateNothing) {
    struct Row {
        uint8_t msg_type;
        uint16_t opcode;
        uint32_t sm_flags;
        uint32_t sm_mask;
    } rows[] = {
        {'V', 17, 0, 0},   // not a cluster opcode
        {'W', 23, 0, 0},   // a cluster opcode of another class
        {'r', 7, 0, 0},    // an 'r' request for one node ...
        {'r', 7, 4, 0x8},  // ... also with the several-nodes flag and one node
    };
    // A handler's own "send on" result is also -2, so the return code alone does not show that a
    // message was refused. The zero cookie and the untouched created count do.
    for (const Row &r : rows) {
        DaemonMsgHeader h = app_request(app_, r.opcode, r.msg_type);
        EXPECT_EQ(submit(&h, {}, r.sm_flags, r.sm_mask), -2) << r.opcode;
        EXPECT_EQ(h.op_ctx, 0u);
    }
    EXPECT_EQ(script().created, 0);
    EXPECT_EQ(ha_live_op_count(), 0u);

    // A context whose own record no longer passes the check gives back the
    // reference the lookup took: the clean-up frees it at once.
    DaemonMsgHeader h = app_request(app_, 7, 'r');
    // The same flag 4 that was refused with mask 0x8 is accepted with an empty mask, so this
    // request does get a context.
    ASSERT_EQ(submit(&h, {}, 4, 0), 0);
    OpContext *ctx = ctx_of(h);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 0, {}, 7), -2);
    cleanup_ha_ctx(ctx);
    // Had the failed check kept its reference, the clean-up would only have marked the context and
    // the count would still be 1.
    EXPECT_EQ(ha_live_op_count(), 0u);
    EXPECT_EQ(script().destroyed, 1);
}

TEST_F(OpFramework, ARequestNamingALiveContextRunsItWithoutASecondOne) {
    // Returning -2 leaves the context alive and unanswered, so the same header can be submitted
    // again below.
    script().on_event = [](OpContext *, HaEvent *) { return -2; };
    DaemonMsgHeader h = app_request(app_, 21, 'V', 41);
    EXPECT_EQ(submit(&h), -2);
    OpContext *ctx = ctx_of(h);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->app_conn, app_);
    EXPECT_EQ(ctx->app_req_id, 41u);
    EXPECT_EQ(ctx->reply_hdr.op_ctx, h.op_ctx);  // the answer's header names the context too
    EXPECT_EQ(ctx->timeout_s, 120);

    EXPECT_EQ(submit(&h), -2);  // a retried request, its header naming the context
    EXPECT_EQ(ctx_of(h), ctx);
    EXPECT_EQ(script().created, 1);
    EXPECT_EQ(script().events, 2);
    EXPECT_EQ(ha_live_op_count(), 1u);
    EXPECT_NE(cl_.log().text().find("ctx already present.. not doing anything"), std::string::npos);
    cleanup_ha_ctx(ctx);
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(OpFramework, AnAnswerForAContextThatIsGoneIsDropped) {
    DaemonMsgHeader h = app_request(app_, 21);
    ASSERT_EQ(submit(&h), 0);
    OpContext *freed = ctx_of(h);
    cleanup_ha_ctx(freed);

    DaemonMsgHeader h2 = app_request(app_, 21);
    ASSERT_EQ(submit(&h2), 0);
    OpContext *pending = ctx_of(h2);
    // A successful check takes a reference, which the release_op_ctx() at the end of this test has
    // to give back.
    ASSERT_TRUE(is_op_ctx_valid(pending));  // someone runs it ...
    cleanup_ha_ctx(pending);                // ... while it is asked to go

    // Only the address is wanted: a cookie that looks like a pointer but was never a context.
    void *never_listed = std::malloc(64);
    std::free(never_listed);  // ASan reports any read through it

    const int before = script().events;
    // Cleared so that the count below covers these three lookups alone.
    cl_.log().clear();
    // The cookies the nodes echo: a freed context's is never followed.
    for (uint64_t op : {h.op_ctx, h2.op_ctx, uint64_t{reinterpret_cast<uintptr_t>(never_listed)}})
        EXPECT_EQ(answer_cookie(op, cl_.mgmt_conn(0), 0), -1);
    EXPECT_EQ(script().events, before);
    std::string log = cl_.log().text();
    // Counts one log line per dead cookie: the freed context, the one marked to go but still
    // referenced, and the address that was never listed.
    size_t n = 0;
    for (size_t at = log.find("Context not valid"); at != std::string::npos;
         at = log.find("Context not valid", at + 1))
        ++n;
    EXPECT_EQ(n, 3u);
    // The marked context still counts as live, because the reference taken above holds it.
    EXPECT_EQ(ha_live_op_count(), 1u);
    release_op_ctx(pending, false);  // the last reference frees it
    EXPECT_EQ(ha_live_op_count(), 0u);
    EXPECT_TRUE(answers().empty());
}

// Maps what a handler returns to what submit() returns. 0, -2 and 7 pass through and leave the
// context waiting, -1 passes through and sends the answer, and -3 becomes 0 with the context freed
// at once and nothing sent.
TEST_F(OpFramework, StateMachineResults) {
    cl_.add_server(0, SRV_LOGGED_IN);
    struct Row {
        const char *name;
        int step;
        int result;
        bool answered;
        bool live_after;
    } rows[] = {
        {"wait", 0, 0, false, true},         {"send on", -2, -2, false, true},
        {"failed", -1, -1, true, true},  // finished: freed by the next scan
        {"busy login", -3, 0, false, false}, {"other", 7, 7, false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        // The handler prepares a response in every row, so the rows without an answer show that a
        // prepared response is sent only when the step ends with -1.
        script().on_event = [&r](OpContext *ctx, HaEvent *) {
            create_std_response_for_ha_ctx(ctx, 0x30000080);
            return r.step;
        };
        DaemonMsgHeader h = app_request(app_, 21, 'V', 9);
        EXPECT_EQ(submit(&h), r.result);
        EXPECT_EQ(answers().size(), r.answered ? 1u : 0u);
        if (r.answered) {
            // Copied, not bound by reference, because the vector answers() returns is gone at the
            // end of this statement.
            const SentMsg m = answers()[0];
            EXPECT_EQ(m.hdr.status, 0x30000080u);
            EXPECT_EQ(m.hdr.req_id, 9u);
            ASSERT_EQ(m.body.size(), 16u);
            EXPECT_EQ(be32(m.body.data()), 0x30000080u);
            EXPECT_EQ(h.op_ctx, 0u);
        }
        EXPECT_EQ(ha_live_op_count(), r.live_after ? 1u : 0u);
        if (r.step == -3) EXPECT_EQ(h.op_ctx, 0u);
        // After -1 the request's header no longer names the context, so ctx_of(h) cannot reach it
        // and the scan has to free it. The waiting rows still have their cookie and are dropped
        // directly.
        if (r.answered)
            scan();
        else if (r.live_after)
            cleanup_ha_ctx(ctx_of(h));
        EXPECT_EQ(ha_live_op_count(), 0u);
    }
    EXPECT_EQ(script().created, script().destroyed);
}

// When no context can be made, submit() returns -1 as it does for a failed step, but the answer is
// a bare header with status 0x4000004C and no body, and nothing is left for a scan to free.
TEST_F(OpFramework, AContextThatCannotBeMadeIsAnsweredAtOnce) {
    struct Row {
        const char *name;
        uint16_t opcode;
        uint8_t msg_type;
        bool own_table;  // a daemon-like table whose rows have no handler set
        bool priv_fails;
    } rows[] = {
        {"row without a handler set", 45, 'V', false, false},
        {"key generation", 23, 'V', true, false},
        {"user-token operation", 191, 'V', true, false},
        {"SM handshake", 1, 'r', true, false},
        {"private data", 21, 'V', false, true},
    };
    // Rows as the daemon's table holds an operation before its set exists.
    static const HaOpRow kUnbuilt[] = {
        {0, 23, 0, nullptr, 120},
        {0, 191, 0, nullptr, 120},
        {'r', 1, 0, nullptr, 10},
    };
    const size_t unbuilt = sizeof kUnbuilt / sizeof kUnbuilt[0];
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        if (r.own_table)
            ha_set_op_rows(kUnbuilt, unbuilt);
        else
            use_scripted_rows();
        // Set in each round, so that only the last row, which has a handler set, fails at its
        // private data.
        script().fail_priv = r.priv_fails;
        DaemonMsgHeader h = app_request(app_, r.opcode, r.msg_type, 31);
        EXPECT_EQ(submit(&h), -1);
        EXPECT_EQ(h.op_ctx, 0u);
        ASSERT_EQ(answers().size(), 1u);
        const SentMsg m = answers()[0];
        EXPECT_EQ(m.hdr.status, 0x4000004Cu);
        EXPECT_EQ(m.hdr.req_id, 31u);
        EXPECT_EQ(m.hdr.out_len, 0u);
        EXPECT_TRUE(m.body.empty());
        EXPECT_TRUE(cl_.e2e_sent().empty());
        EXPECT_EQ(ha_live_op_count(), 0u);
    }
    // The daemon's own request has nobody to answer.
    cl_.clear_sent();
    ha_set_op_rows(kUnbuilt, unbuilt);
    DaemonMsgHeader own = daemon_request(23);
    EXPECT_EQ(submit(&own), -1);
    EXPECT_TRUE(cl_.plain_sent().empty());
    // The log is not cleared between rounds, so it still holds the private data failure of the
    // last row as well as the refusal of opcode 23.
    std::string log = cl_.log().text();
    EXPECT_NE(log.find("Invalid HA operation opcode 23"), std::string::npos);
    EXPECT_NE(log.find("Failed to allocate priv data for opcode 21"), std::string::npos);
}

// Servers 0 and 2 are logged in and server 1 is merely ready, which gives two usable servers
// against a minimum of three. Once server 1 is logged in too, the same request runs.
TEST_F(OpFramework, TokenKeyCreationNeedsTheMinimumOfUsableServers) {
    cl_.add_server(0, SRV_LOGGED_IN);
    cl_.add_server(1, SRV_READY);
    cl_.add_server(2, SRV_LOGGED_IN);
    conf.create_object_minimum_nodes = 3;
    script().on_event = [](OpContext *, HaEvent *) { return 0; };

    DaemonMsgHeader token = app_request(app_, 23, 'V', 5);
    // A non-zero serveridx is what makes this a token key request; the session request below
    // leaves it alone and skips the minimum.
    token.serveridx = 1;
    // The refusal returns 0, not -1, although the application already has its answer.
    EXPECT_EQ(submit(&token), 0);
    EXPECT_EQ(script().events, 0);  // no step ran, nothing went to a server
    EXPECT_TRUE(cl_.e2e_sent().empty());
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, 0x3000008Au);
    ASSERT_EQ(answers()[0].body.size(), 16u);
    EXPECT_EQ(be32(answers()[0].body.data()), 0x3000008Au);
    EXPECT_NE(cl_.log().text().find("[create_object_min_nodes]Required number of servers(3) not "
                                    "available for Key Generation"),
              std::string::npos);
    scan();

    DaemonMsgHeader session = app_request(app_, 23, 'V', 6);  // a session key: no minimum
    EXPECT_EQ(submit(&session), 0);
    EXPECT_EQ(script().events, 1);
    cleanup_ha_ctx(ctx_of(session));

    cl_.set_state(1, SRV_LOGGED_IN);
    DaemonMsgHeader enough = app_request(app_, 23, 'V', 7);
    enough.serveridx = 1;
    EXPECT_EQ(submit(&enough), 0);
    EXPECT_EQ(script().events, 2);
    cleanup_ha_ctx(ctx_of(enough));
    // Still the single refusal from the start: the two later requests ran their step and are
    // waiting, so neither was answered.
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_EQ(ha_live_op_count(), 0u);
}

// When the nodes that count all report one status, it replaces the handler's: {0x12, unused,
// 0x30000088, 0x12} gives 0x12. Unused slots and 0x30000088 do not count. Differing statuses, as
// in {0, 0x12}, or no node at all leave the handler's status. 0x3000008A and 0x3000008B also stay
// when the nodes agree, as {0, 0} with 0x3000008A shows.
TEST_F(OpFramework, PerNodeStatusesFoldIntoTheAnswer) {
    constexpr int32_t U = -7;  // marks an unused slot in the rows below
    struct Row {
        std::vector<int32_t> nodes;  // status per node 0.., U = unused
        uint32_t handler;
        uint32_t expected;
    } rows[] = {
        {{0, 0, 0x30000088}, 0x30000080, 0},
        {{0, 0x12}, 0x30000080, 0x30000080},
        {{}, 0x30000081, 0x30000081},
        {{0x30000082, 0x30000085, 0x40000058, U}, 0x30000080, 0x30000080},
        {{0, 0}, 0x3000008A, 0x3000008A},
        {{0x12, 0x12}, 0x3000008B, 0x3000008B},
        {{0x12, U, 0x30000088, 0x12}, 0, 0x12},
    };
    for (const Row &r : rows) {
        cl_.clear_sent();
        script().on_event = [&r](OpContext *ctx, HaEvent *) {
            // The index is the node id; slots marked U keep the state the context was created
            // with.
            for (size_t n = 0; n < r.nodes.size(); ++n)
                if (r.nodes[n] != U)
                    ctx->node_status[n] = ClusterStatusEntry{static_cast<int32_t>(n), r.nodes[n]};
            create_std_response_for_ha_ctx(ctx, r.handler);
            return -1;
        };
        DaemonMsgHeader h = app_request(app_, 21);
        EXPECT_EQ(submit(&h), -1);
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].hdr.status, r.expected) << std::hex << r.handler;
        // The folded status has to reach the body's first word as well as the header, or the two
        // would contradict each other.
        EXPECT_EQ(be32(answers()[0].body.data()), r.expected);
        scan();
    }
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(OpFramework, TheStatusWordGoesIntoBodiesOfSixteenBytesOrMoreOutsideSecureMachineAnswers) {
    struct Row {
        uint8_t msg_type;
        uint16_t opcode;
        uint32_t body_len;
        bool written;
    } rows[] = {
        {'V', 21, 16, true}, {'V', 21, 40, true}, {'V', 21, 15, false}, {'r', 1, 16, false}};
    for (const Row &r : rows) {
        cl_.clear_sent();
        script().on_event = [&r](OpContext *ctx, HaEvent *) {
            auto *body = static_cast<uint8_t *>(std::malloc(r.body_len));
            // The fill shows whether the word was written: an untouched body reads back as
            // 0xABABABAB.
            std::memset(body, 0xAB, r.body_len);
            // The buffer is handed to the context and not freed here. The nolock call fits because
            // a handler already runs with its context's lock held.
            update_common_buf_ptr_nolock(ctx, body, r.body_len);
            ctx->reply_hdr.status = 0x30000080;
            return -1;
        };
        DaemonMsgHeader h = app_request(app_, r.opcode, r.msg_type);
        EXPECT_EQ(submit(&h), -1);
        ASSERT_EQ(answers().size(), 1u);
        const SentMsg m = answers()[0];
        ASSERT_EQ(m.body.size(), r.body_len);
        EXPECT_EQ(m.hdr.out_len, r.body_len);
        EXPECT_EQ(be32(m.body.data()), r.written ? 0x30000080u : 0xABABABABu) << r.body_len;
        scan();
    }
}

TEST_F(OpFramework, ABodyPastSixtyFourKibibytesCarriesItsHighBitsInOutLen2) {
    // Lengths on both sides of the 16-bit limit: 65535 travels as out_len 65535 and out_len2 0,
    // 65536 as 0 and 1, 70000 as 4464 and 1, and 131077 as 5 and 2.
    for (uint32_t len : {65535u, 65536u, 70000u, 131072u + 5}) {
        cl_.clear_sent();
        script().on_event = [len](OpContext *ctx, HaEvent *) {
            auto *body = static_cast<uint8_t *>(std::calloc(1, len));
            // Marks the last byte, so a body cut short or sent with the wrong length would not end
            // in 0x5A.
            body[len - 1] = 0x5A;
            update_common_buf_ptr_nolock(ctx, body, len);
            return -1;
        };
        DaemonMsgHeader h = app_request(app_, 21);
        EXPECT_EQ(submit(&h), -1);
        ASSERT_EQ(answers().size(), 1u);
        const SentMsg m = answers()[0];
        EXPECT_EQ(m.hdr.out_len, len & 0xFFFF) << len;
        EXPECT_EQ(m.hdr.out_len2, len > 0xFFFF ? len >> 16 : 0u) << len;
        EXPECT_EQ(m.hdr.in_len, 0u);
        ASSERT_EQ(m.body.size(), len);
        EXPECT_EQ(m.body.back(), 0x5A);
        scan();
    }
}

TEST_F(OpFramework, AnInvalidModeAnswersAnyContextItNames) {
    DaemonMsgHeader h = app_request(app_, 21, 'V', 3);
    ASSERT_EQ(submit(&h), 0);
    HaEvent ev{};
    ev.header = h;
    EXPECT_EQ(wexa_op_context_sm_handler(&h, &ev, 12), -1);
    EXPECT_EQ(answers().size(), 1u);
    // This header names no context, so the call fails with the same -1 but there is nobody to
    // answer and the count stays at 1.
    DaemonMsgHeader none = app_request(app_, 21);
    EXPECT_EQ(wexa_op_context_sm_handler(&none, &ev, 12), -1);
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_NE(cl_.log().text().find("Invalid global state from daemon 12"), std::string::npos);
    scan();
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(OpFramework, AnAnswerToAClosedConnectionIsDroppedAndTheContextFreed) {
    script().on_event = [](OpContext *, HaEvent *) { return -1; };
    DaemonMsgHeader h = app_request(app_, 21);
    // Closed before the request is submitted, so the connection is already gone when the step's -1
    // asks for an answer. The operation still counts as finished, which is why the scan below can
    // free it.
    cl_.close_app(app_);
    EXPECT_EQ(submit(&h), -1);
    EXPECT_TRUE(answers().empty());
    EXPECT_NE(cl_.log().text().find(
                  "op_ctx points to a closed connection!! Hence, not sending any response"),
              std::string::npos);
    scan();
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(OpFramework, AnOperationIsAnsweredOnceWhateverArrivesBeforeItIsFreed) {
    cl_.add_server(0, SRV_LOGGED_IN);
    script().on_event = [](OpContext *ctx, HaEvent *) {
        create_std_response_for_ha_ctx(ctx, 0x30000080);
        return -1;
    };
    DaemonMsgHeader h = app_request(app_, 21, 'V', 5);
    ASSERT_EQ(submit(&h), -1);
    ASSERT_EQ(answers().size(), 1u);
    // The context is taken from the answer's header, since the request's own cookie is cleared
    // once the step ends with -1.
    OpContext *ctx = ctx_of(answers()[0].hdr);
    ASSERT_NE(ctx, nullptr);
    // A late server answer, handled before the next scan frees the finished
    // context, fails its step again: the application already has its answer.
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 0x12), -1);
    EXPECT_EQ(answers().size(), 1u);
    scan();
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(OpFramework, AuditDataIsCopiedOutOfALiveContextOnly) {
    auto set_app_audit = [this](uint8_t tag, uint8_t clear_on_use) {
        // The record belongs to the connection and is changed under its lock.
        pthread_mutex_lock(&app_->lock);
        app_->audit_udd = AuditUddRecord{};
        app_->audit_udd.length = 2;
        app_->audit_udd.data[0] = tag;
        app_->audit_udd.clear_on_use = clear_on_use;
        pthread_mutex_unlock(&app_->lock);
    };
    // The tag is written whatever the result, so it means something only when the lookup returned
    // 1.
    auto lookup = [](uint64_t op_ctx, uint8_t *tag) {
        AuditUddRecord rec;
        const int found = ha_op_audit_lookup(op_ctx, &rec);
        *tag = rec.data[0];
        return found;
    };
    set_app_audit('Q', 1);
    DaemonMsgHeader once = app_request(app_, 21);
    ASSERT_EQ(submit(&once), 0);
    EXPECT_EQ(app_->audit_udd.length, 0u);  // the operation took it
    set_app_audit('K', 0);
    DaemonMsgHeader kept = app_request(app_, 21);
    ASSERT_EQ(submit(&kept), 0);
    // With clear_on_use at 0 the operation takes a copy and the connection keeps its record; the
    // 'Q' record above, with the flag set, was moved out and left length 0.
    EXPECT_EQ(app_->audit_udd.length, 2u);

    uint8_t tag = 0;
    EXPECT_EQ(lookup(once.op_ctx, &tag), 1);
    EXPECT_EQ(tag, 'Q');
    EXPECT_EQ(lookup(once.op_ctx, &tag), 0);  // used up
    // Looked up twice to show that a record without clear_on_use is not used up by the first
    // lookup.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(lookup(kept.op_ctx, &tag), 1);
        EXPECT_EQ(tag, 'K');
    }

    // A handler sending for its own operation holds its lock already; it
    // never takes another context's.
    const uint64_t other = once.op_ctx;
    // Both start at -1, a value the checks below do not accept, so a handler that never ran cannot
    // pass.
    int own = -1, foreign = -1;
    script().on_event = [&](OpContext *ctx, HaEvent *) {
        own = lookup(ha_op_cookie(ctx), &tag);
        foreign = lookup(other, &tag);
        return 0;
    };
    EXPECT_EQ(answer(ctx_of(kept), cl_.mgmt_conn(0), 0), 0);
    EXPECT_EQ(own, 1);
    EXPECT_EQ(foreign, 0);

    cleanup_ha_ctx(ctx_of(once));
    EXPECT_EQ(lookup(once.op_ctx, &tag), 0);  // gone: never followed
    cleanup_ha_ctx(ctx_of(kept));
    EXPECT_EQ(ha_live_op_count(), 0u);
}

}  // namespace
}  // namespace awtest
