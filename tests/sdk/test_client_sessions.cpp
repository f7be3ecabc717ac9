// Session and completion calls of the client build against the fake
// daemon: collecting non-blocking results, a request's cluster outcome,
// the busy resend over the real transport, and the partition-session close
// that keeps or ends the process's daemon connections, also while other
// threads send.
#include <atomic>
#include <thread>

#include "msg_codec.h"
#include "request_frame.h"
#include "transport_fixture.h"
#include "zym2_sessions.h"

namespace {

using namespace std::chrono_literals;
using fake::Action;
using fake::Match;

constexpr uint32_t kClientSessionsPending = 0x40000080;
constexpr uint32_t kNoDaemon = 0x40000040;

Match opcode(int op) {
    Match m;
    m.opcode = op;
    return m;
}

uint32_t register_app() {
    uint32_t app = 0;
    EXPECT_EQ(Zym2Initialize2(0, 0, &app), 0u);
    return app;
}

// The caller's handle with its partition bits cleared.
uint32_t outside_partitions(uint32_t handle) {
    return handle & ~0x3F000000u;
}

class ClientSessions : public TransportTest {
  protected:
    void TearDown() override {
        zym2::sleep_ms = saved_pause_;
        TransportTest::TearDown();
    }
    void (*saved_pause_)(uint32_t) = zym2::sleep_ms;
};

TEST_F(ClientSessions, AllResultsCountsTheFinishedOnes) {
    start();
    uint32_t app = register_app();
    // Two session-information requests, and an open whose answer the
    // daemon holds back.
    Action hold;
    hold.hold = true;
    daemon().script(opcode(36), hold);
    uint8_t replies[3][32] = {};
    uint32_t ids[3] = {};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(Zym2GetSessionInfo2(app | (i + 1), replies[i], 1, &ids[i]),
                  kClientSessionsPending);
    ASSERT_EQ(Zym2OpenEncryptSession2(app, 1, replies[2], 0, nullptr, &ids[2]),
              kClientSessionsPending);
    ResultEntry entries[3] = {};
    for (int i = 0; i < 3; ++i) entries[i] = {ids[i], kClientSessionsPending, 0};
    // The daemon answers in order: once this returns, the first two are in.
    EchoRequest marker("marker");
    ASSERT_EQ(marker.send(), 0u);

    uint32_t completed = 99;
    EXPECT_EQ(Zym2GetAllResults(0, entries, sizeof entries, &completed), 0u);
    EXPECT_EQ(completed, 2u);
    EXPECT_EQ(entries[0].status, 0u);
    EXPECT_EQ(entries[1].status, 0u);
    EXPECT_EQ(entries[2].status, kClientSessionsPending);
    // The echoed body: the session handle at bytes 12-15.
    EXPECT_EQ(get_be32(replies[1] + 12), (app & 0x3FFFFFFF) | 2);
    EXPECT_EQ(Zym2CheckForCompletion(entries[2].request_id), kClientSessionsPending);
    EXPECT_EQ(Zym2CheckForCompletion(entries[0].request_id), 0x40000047u) << "collected";

    EXPECT_EQ(Zym2GetAllResults(0, entries, 0, &completed), 0x40000180u);
    EXPECT_EQ(Zym2GetAllResults(0, entries, 13, &completed), 0x40000180u);
}

TEST_F(ClientSessions, ClusterStatusOfARequest) {
    start();
    uint8_t out[256];
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(Zym2GetReqClusterStatus(0, out, 77), 0u);
    ClusterStatusEntry nodes[32];
    std::memcpy(nodes, out, sizeof nodes);
    EXPECT_EQ(nodes[0].node_id, 0);
    EXPECT_EQ(nodes[2].status, 0x102);
    EXPECT_EQ(nodes[3].node_id, -1);
    fake::Message asked = daemon().received().back();
    EXPECT_EQ(asked.header.req_id, 77u);
    EXPECT_EQ(asked.header.operation, CALL_CLUSTER_ERROR);

    // Not found: the daemon's status, the caller's buffer untouched.
    Match cluster_error;
    cluster_error.operation = CALL_CLUSTER_ERROR;
    Action unknown;
    unknown.status = 0x40000047;
    daemon().script(cluster_error, unknown);
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(Zym2GetReqClusterStatus(0, out, 78), 0x40000047u);
    EXPECT_EQ(out[0], 0x5A);
}

// The cluster outcome of a non-blocking request still pending is asked for
// under that request's id and comes too late: its answer is dropped, and
// the request's own answer still completes the request.
TEST_F(ClientSessions, LateClusterOutcomeIsNotTakenForThePendingRequest) {
    start();
    Action hold;
    hold.hold = true;
    daemon().script(opcode(0x41), hold);
    auto gate = std::make_shared<fake::Gate>();
    Match cluster_error;
    cluster_error.operation = CALL_CLUSTER_ERROR;
    Action late;
    late.gate = gate;
    late.release = Action::Release::After;  // then the held answer
    daemon().script(cluster_error, late);

    const std::string text(300, 'x');
    EchoRequest pending(text);
    ASSERT_EQ(pending.send(1), 0u);
    ASSERT_EQ(pending.req.status, kClientSessionsPending);
    transport_set_second_ms(1);  // the query gives up at once
    uint8_t out[256];
    EXPECT_EQ(Zym2GetReqClusterStatus(0, out, pending.req.req_id), 0x40000045u);
    gate->open();
    EXPECT_EQ(poll_until_done(pending.req.req_id), 0u);
    EXPECT_EQ(pending.answer(), text);
}

TEST_F(ClientSessions, LoginIsResentWhileTheDaemonIsBusy) {
    start();
    static uint32_t slept;
    slept = 0;
    zym2::sleep_ms = [](uint32_t ms) { slept += ms; };
    Action busy;
    busy.status = 0x40000053;
    daemon().script(opcode(13), busy, 4);
    const uint8_t pw[] = "password";
    EXPECT_EQ(Zym2LoginHSM(0x01004001, 1, "cu1", 3, pw, 8), 0u);
    int logins = 0;
    for (const fake::Message &m : daemon().received()) logins += m.header.opcode == 13;
    EXPECT_EQ(logins, 5);
    EXPECT_EQ(slept, 800u);
}

// The daemon's busy answer carries a 16-byte body; the resend still asks for
// the whole 152-byte reply, whose login nonce then reaches the caller.
TEST_F(ClientSessions, ResendAfterAShortBusyAnswerAsksForTheWholeReply) {
    start();
    zym2::sleep_ms = [](uint32_t) {};
    Action busy;
    busy.status = 0x40000053;
    std::vector<uint8_t> busy_body(16, 0);
    put_be32(busy_body.data(), 0x40000053);
    busy.payload = busy_body;
    daemon().script(opcode(13), busy, 2);
    Action done;
    std::vector<uint8_t> reply(ZYM2_LOGIN_REPLY_LEN, 0);
    put_be16(reply.data() + 16, 6);
    std::memcpy(reply.data() + 24, "nonce!", 6);
    done.payload = reply;
    daemon().script(opcode(13), done);

    const uint8_t pw[] = "password";
    uint8_t nonce[16] = {};
    LoginArgs a{};
    a.handle = 0x01004001;
    a.name = "cu1";
    a.name_len = 3;
    a.password = pw;
    a.password_len = 8;
    a.nonce = nonce;
    a.nonce_len = sizeof nonce;
    a.user_type = 1;
    EXPECT_EQ(ZymLoginHSM(&a), 0u);
    EXPECT_EQ(a.nonce_len, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(nonce), 6), "nonce!");
    std::vector<uint32_t> asked;
    for (const fake::Message &m : daemon().received())
        if (m.header.opcode == 13) asked.push_back(zym2_reply_payload_len(&m.header));
    EXPECT_EQ(asked, std::vector<uint32_t>(3, ZYM2_LOGIN_REPLY_LEN));
}

TEST_F(ClientSessions, PartitionCloseKeepsOrEndsTheConnections) {
    start();
    uint32_t app = register_app();
    uint32_t outside = outside_partitions(app);

    // Another partition's sessions, from outside any partition: kept.
    EXPECT_EQ(Zym2ClosePartitionSessions(outside, "PARTITION_1", 11), 0u);
    EXPECT_EQ(Zym2GetDriverState(0), 0);
    // No clean-up asked for: kept.
    EXPECT_EQ(Zym2ClosePartitionSessions2(app, "PARTITION_1", 11, 0), 0u);
    EXPECT_EQ(Zym2GetDriverState(0), 0);
    size_t connections = daemon().accepted();
    EchoRequest still("still connected");
    EXPECT_EQ(still.send(), 0u);
    EXPECT_EQ(daemon().accepted(), connections);

    // Partition 0: the process's connections go.
    EXPECT_EQ(Zym2ClosePartitionSessions(outside, "PARTITION_0", 11), 0u);
    EXPECT_EQ(Zym2GetDriverState(0), -1);
    EchoRequest after("after");
    EXPECT_EQ(after.send(), kNoDaemon);

    // Registered again, a caller in a partition ends them with any close.
    app = register_app();
    EXPECT_EQ(Zym2GetDriverState(0), 0);
    EXPECT_EQ(Zym2ClosePartitionSessions(app, "PARTITION_1", 11), 0u);
    EXPECT_EQ(Zym2GetDriverState(0), -1);

    // The clean-up call does the same for a device.
    app = register_app();
    uint32_t dev = 0;
    EXPECT_EQ(Zym2SDKCleanupWithArgs(&dev), nullptr);
    EXPECT_EQ(Zym2GetDriverState(0), -1);
    testing::internal::CaptureStdout();
    dev = 4;
    Zym2SDKCleanupWithArgs(&dev);
    Zym2SDKCleanupWithArgs(nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Zym2SDKCleanupByDev: Invalid dev index : 4"), std::string::npos) << out;
    EXPECT_NE(out.find("Input arguments to Zym2SDKCleanupWithArgs is NULL"), std::string::npos);
}

// A thread may ask for the driver state while another starts and cleans up
// the SDK (the race shows under ThreadSanitizer).
TEST_F(ClientSessions, DriverStateWhileTheSdkStartsAndStops) {
    start();
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            int state = Zym2GetDriverState(0);
            if (state != 0 && state != -1) ++odd;
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The reader goes on reading after each change. Relaxed: nothing but
    // the SDK's own accesses may order the two threads.
    auto reads_go_on = [&] {
        long seen = reads.load(std::memory_order_relaxed);
        while (reads.load(std::memory_order_relaxed) < seen + 100) std::this_thread::yield();
    };
    reads_go_on();
    for (int i = 0; i < 5; ++i) {
        Zym2SDKCleanup();
        reads_go_on();
        EXPECT_EQ(Zym2SDKInit(0, -1), 0u);
        reads_go_on();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(Zym2GetDriverState(0), 0);
}

TEST_F(ClientSessions, PartitionCloseWhileOtherThreadsSend) {
    start();
    uint32_t app = register_app();
    constexpr int kThreads = 8, kRequests = 60;
    std::atomic<int> sent{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            bool gone = false;
            for (int i = 0; i < kRequests; ++i) {
                EchoRequest r("thread " + std::to_string(t) + " request " + std::to_string(i),
                              app & 0x3FFFFFFF);
                StatusCode rc = r.send();
                // Until the close, answers; after it, no daemon until the
                // application registers again.
                bool ok =
                    (rc == 0 && !gone && r.answer() == std::string(r.in.begin(), r.in.end())) ||
                    rc == kNoDaemon;
                if (!ok) ++wrong;
                if (rc == kNoDaemon) gone = true;
                ++sent;
            }
            kxm_amberward_cli_unregister_thread();
        });
    }
    while (sent.load() < kThreads * 5) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Zym2ClosePartitionSessions(outside_partitions(app), "PARTITION_0", 11), 0u);
    for (auto &t : senders) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Zym2GetDriverState(0), -1);
}

}  // namespace
