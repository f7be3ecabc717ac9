// Session and completion calls of the client build against the fake
// daemon: collecting non-blocking results, a request's cluster outcome,
// the busy resend over the real transport, and the partition-session close
// that keeps or ends the process's daemon connections, also while other
// threads send.
#include <atomic>
#include <thread>

#include "request_frame.h"
#include "transport_fixture.h"
#include "zym2_sessions.h"

namespace {

using namespace std::chrono_literals;
using fake::Action;
using fake::Match;

constexpr uint32_t kPending = 0x40000080;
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
        ASSERT_EQ(Zym2GetSessionInfo2(app | (i + 1), replies[i], 1, &ids[i]), kPending);
    ASSERT_EQ(Zym2OpenEncryptSession2(app, 1, replies[2], 0, nullptr, &ids[2]), kPending);
    ResultEntry entries[3] = {};
    for (int i = 0; i < 3; ++i) entries[i] = {ids[i], kPending, 0};
    // The daemon answers in order: once this returns, the first two are in.
    EchoRequest marker("marker");
    ASSERT_EQ(marker.send(), 0u);

    uint32_t completed = 99;
    EXPECT_EQ(Zym2GetAllResults(0, entries, sizeof entries, &completed), 0u);
    EXPECT_EQ(completed, 2u);
    EXPECT_EQ(entries[0].status, 0u);
    EXPECT_EQ(entries[1].status, 0u);
    EXPECT_EQ(entries[2].status, kPending);
    // The echoed body: the session handle at bytes 12-15.
    EXPECT_EQ(get_be32(replies[1] + 12), (app & 0x3FFFFFFF) | 2);
    EXPECT_EQ(Zym2CheckForCompletion(entries[2].request_id), kPending);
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
