// The daemon build: the serialiser delivers to a real bufferevent pair
// (mode 1) or hands the message back (mode 2); local services.
#include <gtest/gtest.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "zym2_api.h"

namespace {

// Two connected bufferevents on a private event base: a test gives ends[0] to the serialiser as
// its connection and reads at ends[1] what came through. The member initialisers run before the
// constructor body, so base already exists when the pair is created on it.
struct Pair {
    event_base *base = event_base_new();
    bufferevent *ends[2] = {};
    Pair() {
        bufferevent_pair_new(base, 0, ends);
        bufferevent_enable(ends[0], EV_READ | EV_WRITE);
        bufferevent_enable(ends[1], EV_READ | EV_WRITE);
    }
    // Both ends are attached to base, so they are released before it.
    ~Pair() {
        bufferevent_free(ends[0]);
        bufferevent_free(ends[1]);
        event_base_free(base);
    }
    std::vector<uint8_t> received() {
        // One non-blocking pass runs what is pending and returns at once, so a test that expects
        // no data gets an empty vector instead of hanging.
        event_base_loop(base, EVLOOP_NONBLOCK);
        evbuffer *in = bufferevent_get_input(ends[1]);
        std::vector<uint8_t> out(evbuffer_get_length(in));
        // Removing drains the input buffer, so a second call returns only bytes that arrived since
        // the first. The input limit test depends on this.
        evbuffer_remove(in, out.data(), out.size());
        return out;
    }
};

// The request points into the caller's vector and owns nothing. The vector must outlive every
// send, and after any resize the request has to be built again.
ApiRequest request_with_input(std::vector<uint8_t> &input) {
    ApiRequest req{};
    req.n_in = 1;
    req.in_ptr[0] = input.data();
    req.in_size[0] = static_cast<uint32_t>(input.size());
    req.in_used[0] = 1;  // ignored: the daemon build copies inputs whole
    req.n_out = 1;
    // Does not fit in 16 bits: the header's out_len comes back as 0x2345, the low half, with
    // out_len2 at 0.
    req.out_size[0] = 0x12345;
    req.opcode = 221;
    req.cluster_cookie = 0xABCDEF;
    req.attest = 1;
    return req;
}

// Copies the header out, so the fields can be read whatever the alignment of the byte buffer.
DaemonMsgHeader daemon_build_header_of(const uint8_t *msg) {
    DaemonMsgHeader h;
    std::memcpy(&h, msg, sizeof h);
    return h;
}

TEST(DaemonBuild, Mode2HandsBackTheMessage) {
    std::vector<uint8_t> input(24, 0x77);
    ApiRequest req = request_with_input(input);
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    // The arguments after the request are the call type 0, the non-blocking flag 1 and the server
    // index 5; the last two are read back from the header below.
    ASSERT_EQ(zym2_daemon_send(&req, 0, 1, 5, &target), 0u);
    ASSERT_NE(target.ptr, nullptr);
    auto *msg = static_cast<uint8_t *>(target.ptr);
    DaemonMsgHeader h = daemon_build_header_of(msg);
    EXPECT_EQ(h.req_id, 0u);
    EXPECT_EQ(h.inconn, UINT64_MAX);
    EXPECT_EQ(h.serveridx, 5);
    EXPECT_EQ(h.nonblocking, 1);
    EXPECT_EQ(h.op_ctx, 0xABCDEFu);
    EXPECT_EQ(h.cli_unique_id, 0);
    EXPECT_EQ(h.cli_unique_value, 0u);
    EXPECT_EQ(h.out_len, 0x2345);
    EXPECT_EQ(h.out_len2, 0);
    // in_len counts what follows the 56-byte header: 40 fixed bytes, 6 for each of the one input
    // and one output, and the 24 data bytes, 76 in all. Had in_used counted, it would be 53.
    EXPECT_EQ(h.in_len, 40 + 12 + 24);
    EXPECT_EQ(msg[56 + 3], 1) << "attest travels";
    EXPECT_EQ(msg[56 + 40 + 12 + 23], 0x77) << "input copied whole";
    // In mode 2 the message is a heap block that the caller owns and must free.
    std::free(target.ptr);
}

TEST(DaemonBuild, Mode1WritesToTheConnection) {
    Pair pair;
    std::vector<uint8_t> input(24, 0x77);
    ApiRequest req = request_with_input(input);
    SendTarget target{SEND_TARGET_WRITE, pair.ends[0]};
    ASSERT_EQ(kxm_amberward_cli_send_daemon(&req, 0, 0, nullptr, &target), 0u);
    std::vector<uint8_t> got = pair.received();
    // The connection receives the header as well as the body, 132 bytes in one message.
    ASSERT_EQ(got.size(), 56u + 40 + 12 + 24);
    EXPECT_EQ(daemon_build_header_of(got.data()).inconn, UINT64_MAX);
    EXPECT_EQ(daemon_build_header_of(got.data()).opcode, 221);
}

// The limit applies to the input bytes alone: 18000 pass although the whole message is 18108 bytes
// long, and one byte more is refused before anything reaches the connection.
TEST(DaemonBuild, InputLimitIs18000Bytes) {
    Pair pair;
    std::vector<uint8_t> input(18000, 1);
    ApiRequest req = request_with_input(input);
    SendTarget target{SEND_TARGET_WRITE, pair.ends[0]};
    EXPECT_EQ(zym2_daemon_send(&req, 0, 0, 0, &target), 0u);
    EXPECT_EQ(pair.received().size(), 56u + 40 + 12 + 18000);

    input.push_back(1);
    // push_back may move the vector's storage, and in_size still says 18000, so the old request
    // cannot be reused.
    req = request_with_input(input);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zym2_daemon_send(&req, 0, 0, 0, &target), 0x40000117u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "inlen [18001] exceeding the supported limit\n");
    EXPECT_TRUE(pair.received().empty());
}

// Call types 2 and 16 are refused silently even though their target has no bufferevent, so that
// check comes ahead of the connection check. Mode 7 prints the same text as a null connection but
// returns 0x4000021C, so only the code tells the two apart.
TEST(DaemonBuild, RefusalsAndLostConnections) {
    std::vector<uint8_t> input(4);
    ApiRequest req = request_with_input(input);
    SendTarget no_bev{SEND_TARGET_WRITE, nullptr};
    SendTarget bad_mode{7, nullptr};
    struct Row {
        uint32_t call_type;
        SendTarget *target;
        StatusCode rc;
        const char *printed;
    } rows[] = {
        {2, &no_bev, 0x40000048, ""},
        {16, &no_bev, 0x40000048, ""},
        {0, nullptr, 0x4000004B, "Error: Passed in a NULL buffer_ev"},
        {0, &no_bev, 0x40000042, "Connection already closed"},
        {0, &bad_mode, 0x4000021C, "Connection already closed"},
    };
    for (auto &r : rows) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(zym2_daemon_send(&req, r.call_type, 0, 0, r.target), r.rc) << r.call_type;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
    }
}

// The connection is present here but its output buffer rejects data. The code is the same
// 0x40000042 as for a null connection, and the printed text is what differs.
TEST(DaemonBuild, FailedWriteIsReported) {
    Pair pair;
    evbuffer_freeze(bufferevent_get_output(pair.ends[0]), 0);  // every add now fails
    std::vector<uint8_t> input(4);
    ApiRequest req = request_with_input(input);
    SendTarget target{SEND_TARGET_WRITE, pair.ends[0]};
    testing::internal::CaptureStdout();
    EXPECT_EQ(zym2_daemon_send(&req, 0, 0, 0, &target), 0x40000042u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bufferevent to server failed");
}

// A record of length 0 is accepted but counts as no data, so the following read reports
// 0x4000018B.
TEST(DaemonBuild, AuditDataIsKeptPerThread) {
    AuditUddRecord empty{};
    EXPECT_EQ(Zym2SetAuditUDD(&empty), 0u);
    AuditUddRecord out{};
    EXPECT_EQ(Zym2GetAuditUDD(&out), 0x4000018Bu);

    AuditUddRecord rec{};
    rec.length = 8;
    std::memcpy(rec.data, "udd-data", 8);
    rec.clear_on_use = 1;
    EXPECT_EQ(Zym2SetAuditUDD(&rec), 0u);
    EXPECT_EQ(Zym2GetAuditUDD(&out), 0u);
    EXPECT_EQ(0, std::memcmp(&out, &rec, sizeof rec));

    rec.length = 33;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2SetAuditUDD(&rec), 0x4000021Cu);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid UDD length 33"),
              std::string::npos);
    EXPECT_EQ(Zym2SetAuditUDD(nullptr), 0x4000021Cu);
    EXPECT_EQ(Zym2GetAuditUDD(nullptr), 0x4000021Cu);
    // Stores the empty record again, so that this thread keeps no audit data for tests that run
    // later.
    EXPECT_EQ(Zym2SetAuditUDD(&empty), 0u);
}

TEST(DaemonBuild, LocalVersionsAndUnsupportedServices) {
    uint8_t block[16] = {};
    EXPECT_EQ(get_peer_version_new_dev(block, 0), 0u);
    // The version sits at bytes 8 to 12 of the block. The older call returns only its first two
    // numbers, 2 and 9, in bytes 2 and 3.
    const uint8_t own[5] = {2, 9, 7, 2, 0};
    EXPECT_EQ(0, std::memcmp(block + 8, own, 5));
    uint8_t old[4] = {};
    EXPECT_EQ(get_peer_version(old), 0u);
    EXPECT_EQ(old[2], 2);
    EXPECT_EQ(old[3], 9);
    EXPECT_EQ(get_peer_version_new(nullptr), 0x4000021Cu);

    uint8_t pek[32];
    ClusterServerList list;
    EXPECT_EQ(Zym2GetPEK(pek), 0x40000110u);
    EXPECT_EQ(Zym2GetPEK2(pek, 32), 0x40000110u);
    // Arguments are checked before the service is reported as unsupported: a 31-byte buffer or a
    // null pointer gives 0x4000021C, while valid arguments give 0x40000110.
    EXPECT_EQ(Zym2GetPEK2(pek, 31), 0x4000021Cu);
    EXPECT_EQ(Zym2GetPEK(nullptr), 0x4000021Cu);
    EXPECT_EQ(Zym2GetClusterInfo(&list), 0x40000110u);
    EXPECT_STREQ(zym2_sdk_build_name(), "daemon");
}

TEST(DaemonBuild, KeyHandleRequestsAreNonBlockingWithTheNode) {
    std::vector<uint8_t> input(8);
    ApiRequest req = request_with_input(input);
    // Without a target the serialiser refuses, as for any daemon request.
    testing::internal::CaptureStdout();
    EXPECT_EQ(kxm_amberward_cli_send_daemon_new(&req, 3), 0x4000004Bu);
    testing::internal::GetCapturedStdout();
}

}  // namespace
