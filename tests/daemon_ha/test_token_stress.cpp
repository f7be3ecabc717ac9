// Approvals racing for the approved-token limit: sixteen threads approve
// distinct keys at once with 1015 approved tokens held; the limit (1022 as
// the largest sum still accepted) lets exactly eight through, and once the
// servers answered the counters agree with the records. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "server_ctx.h"
#include "token_test_util.h"

namespace awtest {
namespace {

constexpr int kThreads = 16;
constexpr uint16_t kHeld = 1015;

TEST(TokenStress, SixteenApprovalsAgainstTheLimitLetEightThrough) {
    FakeCluster cl;
    Connection *app = cl.add_app(0);
    for (uint32_t n = 0; n < 2; ++n) cl.add_server(n, SRV_LOGGED_IN);
    del_all_tokens();
    set_token_counters(kHeld, 0);

    std::atomic<bool> go{false};
    std::mutex lock;
    std::vector<OpContext *> accepted;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Bytes body = approve_body(
                nullptr, quorum_token(0, 1, 5, 0x1000 + static_cast<uint64_t>(t)), 1, 1);
            while (!go.load()) std::this_thread::yield();
            DaemonMsgHeader h = app_request(app, 219, 'V', static_cast<uint32_t>(100 + t));
            const int rc = submit(&h, body);
            if (rc == 0) {
                std::lock_guard<std::mutex> g(lock);
                accepted.push_back(ctx_of(h));
            } else {
                refused++;
            }
        });
    }
    go = true;
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(accepted.size(), 8u);
    EXPECT_EQ(refused.load(), 8);
    EXPECT_EQ(token_counters(), counters(kHeld, 8));
    size_t limit_answers = 0;
    for (const SentMsg &m : cl.plain_to(app)) limit_answers += m.hdr.status == 171 ? 1 : 0;
    EXPECT_EQ(limit_answers, 8u);

    // The servers answer from two threads at once; every approval is handed over.
    std::vector<std::thread> answering;
    for (uint32_t n = 0; n < 2; ++n)
        answering.emplace_back([&, n] {
            for (OpContext *ctx : accepted)
                answer(ctx, cl.mgmt_conn(n), 0, approve_answer(1, 1, {0}), 219);
        });
    for (std::thread &t : answering) t.join();
    EXPECT_EQ(token_counters(), counters(kHeld + 8, 0));
    int recorded = 0;
    for (int t = 0; t < kThreads; ++t)
        recorded += is_mxn_key_approved(0x1000 + static_cast<uint64_t>(t), 5, nullptr, 0);
    EXPECT_EQ(recorded, 8);
    handle_ha_ops_timeout();
    EXPECT_EQ(ha_live_op_count(), 0u);
    del_all_tokens();
    EXPECT_EQ(token_counters(), counters(kHeld, 0));
    set_token_counters(0, 0);
}

}  // namespace
}  // namespace awtest
