// Threads run requests, server answers, time-out scans, server losses,
// retries, clean-ups and audit lookups against the same operations, with
// stale context pointers among them, as the event threads, the main
// thread's tick and the closing connections do. Run under ThreadSanitizer
// (and AddressSanitizer): no race, no use after free, no context lost.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "op_test_util.h"
#include "pending_reqs.h"
#include "server_ctx.h"

namespace awtest {
namespace {

constexpr int kOpNodes = 3;

class OpStress : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = cl_.add_app();
    ServerCtx *servers_[kOpNodes] = {};
    std::mutex seen_lock_;
    std::vector<uint64_t> seen_;  // every context ever made; most are stale

    void SetUp() override {
        for (int n = 0; n < kOpNodes; ++n) servers_[n] = cl_.add_server(n, SRV_LOGGED_IN);
        use_scripted_rows();
        script().on_event = [this](OpContext *ctx, HaEvent *ev) { return step(ctx, ev); };
        script().on_close = [](OpContext *ctx, ServerCtx *) { count_answer(ctx); };
    }

    // Waits on every node; each answer or loss counts, the last one answers.
    int step(OpContext *ctx, HaEvent *ev) {
        if (!ev->from_reply) {
            if (ctx->expected_count != 0) return 0;  // a retried request running again
            for (int n = 0; n < kOpNodes; ++n) {
                ctx->node_status[n] = ClusterStatusEntry{n, static_cast<int32_t>(HA_ST_PENDING)};
                ctx->node_server[n] = servers_[n];
                ctx->expected_count++;
            }
            return 0;
        }
        auto *s = static_cast<ServerCtx *>(ev->server_conn->owner);
        ClusterStatusEntry &e = ctx->node_status[s->nodeid];
        if (static_cast<uint32_t>(e.status) != HA_ST_PENDING) return 0;
        e.status = 0;
        ctx->success_count++;
        count_answer(ctx);
        return 0;
    }

    static void count_answer(OpContext *ctx) {
        if (++ctx->reply_count == ctx->expected_count && !ctx->finished) send_status_to_app(ctx);
    }

    // Cookies, as the nodes echo them: a freed context's is never followed.
    void remember(uint64_t op_ctx) {
        std::lock_guard<std::mutex> g(seen_lock_);
        seen_.push_back(op_ctx);
    }

    uint64_t any(std::mt19937 &rng) {
        std::lock_guard<std::mutex> g(seen_lock_);
        if (seen_.empty()) return 0;
        return seen_[rng() % seen_.size()];
    }
};

TEST_F(OpStress, AnswersScansLossesAndRetriesTogether) {
    constexpr int kRounds = 1500;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRounds; ++i) {
                DaemonMsgHeader h =
                    app_request(app_, 21, 'V', static_cast<uint32_t>(t * kRounds + i));
                if (submit(&h) == 0) remember(h.op_ctx);
            }
        });
        threads.emplace_back([this, t] {
            std::mt19937 rng(100 + t);
            for (int i = 0; i < 3 * kRounds; ++i)
                if (uint64_t op = any(rng)) answer_cookie(op, cl_.mgmt_conn(rng() % kOpNodes), 0);
        });
    }
    threads.emplace_back([this, &stop] {
        while (!stop) {
            handle_ha_ops_timeout();
            cl_.advance_ms(2500);
        }
    });
    threads.emplace_back([this, &stop] {
        std::mt19937 rng(7);
        while (!stop) cleanup_ha_ops_to_server(servers_[rng() % kOpNodes]);
    });
    threads.emplace_back([this, &stop] {
        std::mt19937 rng(9);
        while (!stop) {
            const uint64_t op = any(rng);
            if (!op) continue;
            switch (rng() % 3) {
                case 0: {
                    DaemonMsgHeader busy{};
                    busy.status = 187;
                    busy.opcode = 21;
                    busy.msg_type = 'V';
                    busy.op_ctx = op;
                    ServerPendingReq retry{};
                    if (create_op_context_for_retry_cmd(&busy, &retry) == 0) {
                        DaemonMsgHeader again = retry.header;
                        submit(&again);
                        remember(retry.header.op_ctx);
                    }
                    break;
                }
                case 1:
                    cleanup_ha_op(op);
                    break;
                default: {
                    AuditUddRecord rec;
                    ha_op_audit_lookup(op, &rec);
                }
            }
        }
    });
    for (int i = 0; i < 4; ++i) threads[i].join();
    stop = true;
    for (size_t i = 4; i < threads.size(); ++i) threads[i].join();

    // Whatever is left ends by its time limit, one per tick.
    cl_.advance_s(10000);
    for (int i = 0; i < 5 * kRounds && ha_live_op_count() > 0; ++i) handle_ha_ops_timeout();
    EXPECT_EQ(ha_live_op_count(), 0u);
    EXPECT_EQ(script().created, script().destroyed);
    EXPECT_GT(cl_.plain_to(app_).size(), 0u);
}

}  // namespace
}  // namespace awtest
