// How operations end: the time-out scan on the injected clock (each
// operation's limit plus 300 s, extensions, one per tick), the loss of a
// server some operations wait for, the retry after a busy server, and
// contexts asked to go while a scan or a walk still runs them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>

#include "op_internal.h"
#include "op_test_util.h"
#include "pending_reqs.h"
#include "server_ctx.h"

namespace awtest {
namespace {

class OpLifetime : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = cl_.add_app();
    ServerCtx *s1_ = cl_.add_server(1, SRV_LOGGED_IN);
    ServerCtx *s2_ = cl_.add_server(2, SRV_LOGGED_IN);

    void SetUp() override {
        use_scripted_rows();
        // Every request waits on node 1 unless a test says otherwise.
        script().on_event = [this](OpContext *ctx, HaEvent *ev) {
            if (!ev->from_reply) wait_on(ctx, s1_);
            return 0;
        };
    }

    static void wait_on(OpContext *ctx, ServerCtx *s) {
        const int32_t n = static_cast<int32_t>(s->nodeid);
        ctx->node_status[n] = ClusterStatusEntry{n, static_cast<int32_t>(HA_ST_PENDING)};
        ctx->node_server[n] = s;
        ctx->expected_count++;
    }

    OpContext *start(uint16_t opcode, uint8_t msg_type = 'V', uint32_t req_id = 7) {
        DaemonMsgHeader h = app_request(app_, opcode, msg_type, req_id);
        EXPECT_EQ(submit(&h), 0);
        return ctx_of(h);
    }

    std::vector<SentMsg> answers() const { return cl_.plain_to(app_); }
};

TEST_F(OpLifetime, EachOperationEndsItsOwnLimitPlusThreeHundredSecondsAfterCreation) {
    struct Row {
        uint8_t msg_type;
        uint16_t opcode;
        int64_t limit_s;
    } rows[] = {{'V', 25, 1380}, {'V', 266, 300}, {'r', 1, 310}, {'V', 21, 420}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.opcode);
        cl_.clear_sent();
        OpContext *ctx = start(r.opcode, r.msg_type);
        ASSERT_NE(ctx, nullptr);
        cl_.advance_ms(r.limit_s * 1000 - 1);
        scan();
        EXPECT_EQ(script().timeouts, 0);
        EXPECT_TRUE(answers().empty());
        cl_.advance_ms(1);
        scan();
        EXPECT_EQ(script().timeouts, 1);
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].hdr.status, 0x30000082u);
        EXPECT_EQ(ha_live_op_count(), 0u);  // the handler answered 0: freed at once
        script().timeouts = 0;
    }
}

TEST_F(OpLifetime, AnOperationRunsOnForTheTimeItsHandlerAsksFor) {
    int calls = 0;
    script().on_timeout = [&calls](OpContext *ctx) {
        if (++calls == 1) return 60;
        set_ha_error_status(ctx, HA_CAUSE_TIMEOUT);
        send_status_to_app(ctx);
        return 0;
    };
    start(21);
    cl_.advance_s(420);
    scan();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(cl_.log().text().find("Adding additional time to command timeout for :0x15"),
              std::string::npos);
    cl_.advance_s(59);
    scan();
    EXPECT_EQ(calls, 1);
    cl_.advance_s(1);
    scan();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(OpLifetime, OneTimedOutOperationPerTickOldestFirst) {
    OpContext *older = start(21, 'V', 1);
    cl_.advance_s(1);
    OpContext *newer = start(21, 'V', 2);
    std::vector<OpContext *> order;
    script().on_timeout = [&order](OpContext *ctx) {
        order.push_back(ctx);
        send_status_to_app(ctx);
        return 0;
    };
    cl_.advance_s(600);
    scan();
    EXPECT_EQ(order, std::vector<OpContext *>{older});
    EXPECT_EQ(ha_live_op_count(), 1u);
    scan();
    EXPECT_EQ(order, (std::vector<OpContext *>{older, newer}));
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(OpLifetime, AnsweredOperationsAreFreedByTheNextScanAndLeftOnesStay) {
    script().on_event = [](OpContext *ctx, HaEvent *ev) {
        if (ev->from_reply) send_status_to_app(ctx);
        return 0;
    };
    OpContext *ctx = start(21);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(1), 0), 0);
    EXPECT_EQ(ha_live_op_count(), 1u);
    scan();
    EXPECT_EQ(ha_live_op_count(), 0u);

    // A handler that ends the operation itself keeps it until it is finished.
    script().on_timeout = [](OpContext *) { return -1; };
    ctx = start(21);
    cl_.advance_s(420);
    scan();
    EXPECT_EQ(ha_live_op_count(), 1u);
    ASSERT_TRUE(is_op_ctx_valid(ctx));
    pthread_mutex_lock(&ctx->ctx_lock);
    send_status_to_app(ctx);
    pthread_mutex_unlock(&ctx->ctx_lock);
    release_op_ctx(ctx, false);
    scan();
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(OpLifetime, ALostServerEndsTheWaitOfEveryOperationOnIt) {
    std::vector<std::pair<OpContext *, uint32_t>> closed;
    script().on_close = [&closed](OpContext *ctx, ServerCtx *s) {
        closed.emplace_back(ctx, static_cast<uint32_t>(ctx->node_status[s->nodeid].status));
        send_status_to_app(ctx);
    };
    OpContext *a = start(21, 'V', 1);
    OpContext *b = start(21, 'V', 2);
    script().on_event = [this](OpContext *ctx, HaEvent *) {
        wait_on(ctx, s2_);
        return 0;
    };
    OpContext *on_other = start(21, 'V', 3);
    // Node 1 pending, but sent to another record of node 1 (a replaced one).
    ServerCtx *replaced = cl_.add_server(1, SRV_LOGGED_IN);
    script().on_event = [replaced](OpContext *ctx, HaEvent *) {
        wait_on(ctx, replaced);
        return 0;
    };
    OpContext *other_record = start(21, 'V', 4);

    cleanup_ha_ops_to_server(s1_);
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].first, a);  // oldest first
    EXPECT_EQ(closed[1].first, b);
    EXPECT_EQ(closed[0].second, 0x30000088u);
    EXPECT_EQ(closed[1].second, 0x30000088u);
    EXPECT_EQ(answers().size(), 2u);
    cleanup_ha_ops_to_server(s1_);  // nothing waits any more
    EXPECT_EQ(closed.size(), 2u);

    scan();
    EXPECT_EQ(ha_live_op_count(), 2u);
    cleanup_ha_ctx(on_other);
    cleanup_ha_ctx(other_record);
    EXPECT_EQ(ha_live_op_count(), 0u);
}

// One slot every context takes in turn: a new operation sits exactly where
// the freed one was, as a reusing allocator may place it.
alignas(std::max_align_t) unsigned char g_ctx_slot[sizeof(OpContext)];

void *slot_alloc(size_t n) {
    std::memset(g_ctx_slot, 0, n);
    return g_ctx_slot;
}

void slot_free(void *) {}

struct SlotMemory {
    SlotMemory() { ha_set_op_ctx_memory(slot_alloc, slot_free); }
    ~SlotMemory() { ha_set_op_ctx_memory(nullptr, nullptr); }
};

TEST_F(OpLifetime, ALateAnswerToAFreedOperationNeverReachesTheOneNowAtItsAddress) {
    SlotMemory slot;
    DaemonMsgHeader first = app_request(app_, 21, 'V', 7);
    ASSERT_EQ(submit(&first), 0);
    const uint64_t stale = first.op_ctx;  // what node 1 echoes back
    cleanup_ha_ctx(ctx_of(first));        // given up while node 1's answer is on the way
    ASSERT_EQ(ha_live_op_count(), 0u);

    DaemonMsgHeader second = app_request(app_, 21, 'V', 8);
    ASSERT_EQ(submit(&second), 0);
    ASSERT_EQ(ctx_of(second), ctx_of(first));
    const int steps = script().events;
    cl_.log().clear();
    EXPECT_EQ(answer_cookie(stale, cl_.mgmt_conn(1), 0), -1);
    EXPECT_EQ(script().events, steps);
    EXPECT_NE(cl_.log().text().find("Context not valid"), std::string::npos);
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(ha_live_op_count(), 1u);

    // The new operation's own answer still reaches it.
    EXPECT_EQ(answer_cookie(second.op_ctx, cl_.mgmt_conn(1), 0), 0);
    EXPECT_EQ(script().events, steps + 1);
    cleanup_ha_ctx(ctx_of(second));
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(OpLifetime, AServerWithoutAValidNodeIdEndsNothing) {
    OpContext *ctx = start(21);
    ServerCtx *bad = cl_.add_server(40, SRV_LOGGED_IN);
    ServerCtx *unknown = cl_.add_server(3, SRV_LOGGED_IN);
    pthread_mutex_lock(&unknown->mutex);
    unknown->nodeid = NODE_ID_UNKNOWN;
    pthread_mutex_unlock(&unknown->mutex);
    cl_.log().clear();
    cleanup_ha_ops_to_server(bad);
    cleanup_ha_ops_to_server(unknown);
    EXPECT_EQ(script().closes, 0);
    std::string log = cl_.log().text();
    EXPECT_NE(log.find("Received invalid node id: 40"), std::string::npos);
    EXPECT_EQ(log.find("Received invalid node id: 4294967295"), std::string::npos);
    cleanup_ha_ctx(ctx);
}

TEST_F(OpLifetime, ARetriedOperationKeepsItsRequesterAuditDataAndAge) {
    pthread_mutex_lock(&app_->lock);
    app_->audit_udd.length = 3;
    app_->audit_udd.data[0] = 'A';
    pthread_mutex_unlock(&app_->lock);
    OpContext *old = start(21, 'V', 55);
    EXPECT_EQ(old->audit_udd.length, 3u);
    pthread_mutex_lock(&app_->lock);
    app_->audit_udd.length = 2;  // the application's next request
    app_->audit_udd.data[0] = 'B';
    pthread_mutex_unlock(&app_->lock);

    cl_.advance_s(400);
    DaemonMsgHeader busy{};
    busy.status = 187;
    busy.opcode = 21;
    busy.msg_type = 'V';
    busy.req_id = 55;
    busy.op_ctx = ha_op_cookie(old);
    busy.inconn = 0x4141414141414141ull;  // the server's echo is never followed
    ServerPendingReq retry{};
    retry.header = busy;
    ASSERT_EQ(create_op_context_for_retry_cmd(&busy, &retry), 0);
    OpContext *ctx = ctx_of(busy);
    ASSERT_NE(ctx, old);
    EXPECT_EQ(retry.header.op_ctx, busy.op_ctx);
    EXPECT_FALSE(is_op_ctx_valid(old));
    ASSERT_TRUE(is_op_ctx_valid(ctx));
    EXPECT_EQ(ctx->app_conn, app_);
    EXPECT_EQ(ctx->app_req_id, 55u);
    EXPECT_EQ(ctx->audit_udd.length, 3u);
    EXPECT_EQ(ctx->audit_udd.data[0], 'A');
    release_op_ctx(ctx, false);
    EXPECT_EQ(app_->audit_udd.length, 2u);  // not taken by the retry
    EXPECT_EQ(ha_live_op_count(), 1u);

    // The retried request runs the new context from its first state ...
    DaemonMsgHeader again = retry.header;
    EXPECT_EQ(submit(&again), 0);
    EXPECT_EQ(script().created, 2);
    // ... and it times out by the first request's age.
    cl_.advance_s(19);
    scan();
    EXPECT_EQ(script().timeouts, 0);
    cl_.advance_s(1);
    scan();
    EXPECT_EQ(script().timeouts, 1);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.req_id, 55u);
    EXPECT_EQ(ha_live_op_count(), 0u);

    // A retry of an operation that is gone makes nothing.
    EXPECT_EQ(create_op_context_for_retry_cmd(&again, nullptr), -1);
    EXPECT_EQ(script().created, 2);
}

TEST_F(OpLifetime, AContextAskedToGoWhileReferencedIsFreedWithItsLastReference) {
    OpContext *ctx = start(21);
    ASSERT_TRUE(is_op_ctx_valid(ctx));  // as the scan or the server-lost walk hold it
    cleanup_ha_ctx(ctx);
    EXPECT_EQ(script().destroyed, 0);
    EXPECT_FALSE(is_op_ctx_valid(ctx));
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(1), 0), -1);
    cleanup_ha_ops_to_server(s1_);  // a marked context is not run any more
    EXPECT_EQ(script().closes, 0);
    ctx->node_status[1].status = 0;  // still ours to touch until the reference goes
    release_op_ctx(ctx, false);
    EXPECT_EQ(script().destroyed, 1);
    EXPECT_EQ(ha_live_op_count(), 0u);

    // The same from inside a handler the server-lost walk runs: the clean-up
    // of another thread waits for the handler, and the context outlives it.
    OpContext *walked = start(21);
    std::thread other;
    script().on_close = [&other, walked](OpContext *c, ServerCtx *) {
        EXPECT_EQ(c, walked);
        other = std::thread([walked] { cleanup_ha_ctx(walked); });
        // Once the other thread holds op_lock it waits for this ctx_lock.
        while (pthread_mutex_trylock(&op_lock) == 0) {
            pthread_mutex_unlock(&op_lock);
            std::this_thread::yield();
        }
        c->reply_count++;  // the context stays ours until the walk lets go
    };
    cleanup_ha_ops_to_server(s1_);
    other.join();
    EXPECT_EQ(ha_live_op_count(), 0u);
    EXPECT_EQ(script().destroyed, 2);
}

TEST_F(OpLifetime, ShutDownFreesEveryContextWhateverItsState) {
    start(21, 'V', 1);
    start(25, 'V', 2);
    OpContext *held = start(21, 'V', 3);
    ASSERT_TRUE(is_op_ctx_valid(held));
    cleanup_ha_ctx(held);  // marked, waiting for a reference that never comes back
    EXPECT_EQ(ha_live_op_count(), 3u);
    cleanup_ha_ops_list();
    EXPECT_EQ(ha_live_op_count(), 0u);
    EXPECT_EQ(script().destroyed, 3);
}

}  // namespace
}  // namespace awtest
