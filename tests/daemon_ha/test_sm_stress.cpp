// Secure Machine operations from several threads at once: send/receive
// requests of two application threads, handshake and clean-up cycles, the
// servers' answers, a server lost again and again, and the time-out scan.
// Run under ThreadSanitizer (and AddressSanitizer): every request is
// answered exactly once and no context is left.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "daemon_globals.h"
#include "op_test_util.h"
#include "rsrc_tables.h"
#include "server_ctx.h"
#include "zym2_sm.h"

namespace awtest {
namespace {

constexpr int kSmNodes = 3;

// Only the low byte of `operation` is stored, at offset 7, so values above 255 would be cut.
// `total` must be at least 8.
std::vector<uint8_t> sm_msg(uint32_t operation, size_t total) {
    std::vector<uint8_t> m(total, 0);
    m[7] = static_cast<uint8_t>(operation);
    return m;
}

// A whole SM answer: header, then (handshakes) a cookie and length word.
std::vector<uint8_t> node_answer(uint16_t opcode, uint8_t cookie) {
    // A handshake answer is 96 bytes of header, 32 of cookie and a 4-byte length word left at
    // zero: 132.
    std::vector<uint8_t> a(opcode == 1 ? 132 : 96, 0);
    if (opcode == 1) std::memset(a.data() + 96, cookie, 32);
    return a;
}

class SmStress : public testing::Test {
  protected:
    // Must stay declared before `app_`, whose initializer already calls into it.
    FakeCluster cl_;
    Connection *app_ = cl_.add_app(0);
    ServerCtx *servers_[kSmNodes] = {};

    void SetUp() override {
        pthread_mutex_lock(&g_sm_info.lock);
        // These counters are process-wide, so they are zeroed under their lock before and after
        // each test; otherwise leftovers could upset the final in-progress check.
        g_sm_info.sm_app_connected = g_sm_info.sm_op_in_progress = 0;
        g_sm_info.sm_cleanup_pending = 0;
        pthread_mutex_unlock(&g_sm_info.lock);
        for (int n = 0; n < kSmNodes; ++n) servers_[n] = cl_.add_server(n, SRV_LOGGED_IN);
        update_app_sm_supported_flag(0, 1);
    }
    void TearDown() override {
        update_app_sm_supported_flag(0, 0);
        pthread_mutex_lock(&g_sm_info.lock);
        g_sm_info.sm_app_connected = g_sm_info.sm_op_in_progress = 0;
        g_sm_info.sm_cleanup_pending = 0;
        pthread_mutex_unlock(&g_sm_info.lock);
    }

    // Runs on three threads at once. Header, event and body are locals, so callers share only the
    // fixture and the daemon's own state.
    void submit_sm(uint16_t opcode, uint32_t req_id) {
        DaemonMsgHeader h = app_request(app_, opcode, 'r', req_id);
        ClusterSmHeader sm{};
        sm.req_flag = 4;
        sm.node_resp_len = 512;
        sm.resp_node_count = kSmNodes;
        std::vector<uint8_t> body = opcode == 1 ? sm_msg(1, 100) : sm_msg(opcode, 96);
        HaEvent ev{};
        ev.header = h;
        std::memcpy(ev.sm_header, &sm, sizeof sm);
        ev.msg = body.data();
        ev.msg_size = static_cast<uint32_t>(body.size());
        // The result is dropped because the test judges a request by the answers counted at the
        // end.
        wexa_op_context_sm_handler(&h, &ev, HA_MODE_REQUEST);
    }

    // Answers every request sent since `*done`.
    void answer_new(size_t *done) {
        // Works on a snapshot while other threads keep sending. `*done` carries over between
        // calls, so each sent message is answered once, provided nothing clears the sent list.
        const std::vector<SentMsg> sent = cl_.e2e_sent();
        for (; *done < sent.size(); ++*done) {
            const SentMsg &m = sent[*done];
            // `| 1` keeps the cookie byte non-zero even when the index's low byte is 0: indexes 0
            // and 256 both give 1.
            answer_cookie(m.hdr.op_ctx, m.conn, 0,
                          node_answer(m.hdr.opcode, static_cast<uint8_t>(*done | 1)), m.hdr.opcode);
        }
    }
};

TEST_F(SmStress, EveryRequestIsAnsweredOnce) {
    constexpr uint32_t kPerThread = 300, kCycles = 60;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 2; ++t)
        threads.emplace_back([this, t] {
            // Ids are 1000-1299 and 2000-2299, apart from the cycles' 5000-5119, so an id names
            // one request.
            for (uint32_t i = 0; i < kPerThread; ++i) submit_sm(0, 1000 * (t + 1) + i);
        });
    threads.emplace_back([this] {
        for (uint32_t i = 0; i < kCycles; ++i) {
            submit_sm(1, 5000 + 2 * i);
            std::this_thread::yield();
            submit_sm(2, 5001 + 2 * i);
        }
    });
    std::thread servers([this, &stop] {
        size_t done = 0;
        while (!stop.load()) answer_new(&done);
        // Catches requests sent after the last snapshot but before `stop` was seen.
        answer_new(&done);
    });
    std::thread loss([this, &stop] {
        while (!stop.load()) {
            cleanup_ha_ops_to_server(servers_[1]);
            handle_ha_ops_timeout();
            std::this_thread::yield();
        }
    });
    // Submitters are joined before `stop` is set, so answers and losses continue for as long as
    // requests arrive.
    for (std::thread &t : threads) t.join();
    stop = true;
    servers.join();
    loss.join();
    // Whatever still waits times out.
    cl_.advance_s(2000);
    // The bound of 50 scans makes a stuck context fail the check below instead of hanging the
    // test.
    for (int i = 0; i < 50 && ha_live_op_count() != 0; ++i) handle_ha_ops_timeout();
    EXPECT_EQ(ha_live_op_count(), 0u);

    std::map<uint32_t, int> answers;
    for (const SentMsg &m : cl_.plain_to(app_)) answers[m.hdr.req_id]++;
    // 600 plus 120 gives 720 distinct ids. The size shows a request left unanswered, the loop one
    // answered twice.
    EXPECT_EQ(answers.size(), 2 * kPerThread + 2 * kCycles);
    for (const auto &[id, n] : answers) EXPECT_EQ(n, 1) << id;
    pthread_mutex_lock(&g_sm_info.lock);
    EXPECT_EQ(g_sm_info.sm_op_in_progress, 0u);
    pthread_mutex_unlock(&g_sm_info.lock);
}

}  // namespace
}  // namespace awtest
