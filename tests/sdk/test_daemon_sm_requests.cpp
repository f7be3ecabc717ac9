// The daemon build's Secure Machine requests: the three WithArgs calls
// hand back, for a target in mode 2, the message the daemon sends to one
// server ('r', no ClusterSmHeader, the daemon's own inconn); every other
// call answers 0x4000004b.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "request_capture.h"
#include "session_cases.h"
#include "zym2_sm.h"

namespace {

using namespace cases;

// Holds one message taken apart, the daemon's header and the request behind it. Both keep their
// default values when a call hands back no message.
struct Built {
    DaemonMsgHeader header{};
    Captured request;
};

// Frees the message and clears the pointer once it is decoded, so one target can serve several
// calls, as `t` does in SendReceiveAndCleanup. If no message came back, the empty Built makes the
// later comparisons fail instead of a null pointer being read.
Built take(StatusCode rc, SendTarget &t) {
    EXPECT_EQ(rc, 0u);
    Built b;
    if (!t.ptr) return b;
    b.request = capture_message(static_cast<uint8_t *>(t.ptr), &b.header);
    std::free(t.ptr);
    t.ptr = nullptr;
    return b;
}

// The fields that handshake, send and cleanup share; only opcode and timeout differ between them.
// The callers pass kSession, while the request has to carry kMasked.
void expect_server_leg(const Built &b, uint16_t opcode, uint32_t timeout) {
    EXPECT_EQ(b.header.msg_type, 'r');
    EXPECT_EQ(b.header.opcode, opcode);
    EXPECT_EQ(b.header.inconn, ~0ull);
    EXPECT_EQ(b.request.req_class, REQ_CLASS_CLUSTER_SM);
    EXPECT_EQ(b.request.timeout_s, timeout);
    EXPECT_EQ(b.request.handle, kMasked);
}

TEST(DaemonSmRequests, HandshakeForEachServerKeepsTheSameLength) {
    // The daemon converts the length at the request's start back to host
    // order before each build: every server gets the same length.
    Bytes request = Layout(4 + 3).be32(0, 3).put(4, {1, 2, 3});
    for (int server = 0; server < 3; ++server) {
        // Plays the daemon's part between servers. The bytes 00 00 00 03 are read as 3 and stored
        // in host order, and the call must leave them big-endian again. Otherwise the next pass
        // would read a wrong length here on a little-endian host.
        uint32_t host = get_be32(request.data());
        std::memcpy(request.data(), &host, 4);
        uint8_t record[36] = {};
        // The capacity sits behind the first 32 bytes of the record, in host order. 3964 plus 132
        // gives the 4096 announced as the output size below.
        const uint32_t capacity = 4096 - 132;
        std::memcpy(record + 32, &capacity, 4);
        SendTarget t{SEND_TARGET_RETURN, nullptr};
        SmRequestArgs args{};
        args.handle = kSession;
        args.request = request.data();
        args.response = record;
        args.target = &t;
        Built b = take(Zym2SMAppHandShakeWithArgs(&args), t);
        expect_server_leg(b, 1, 10);
        ASSERT_EQ(b.request.inputs.size(), 3u);
        // The word at byte 16 counts the length prefix together with the data: 4 + 3 = 7.
        EXPECT_EQ(get_be32(b.request.inputs[0].data() + 16), 7u);
        EXPECT_EQ(b.request.inputs[1], Bytes(Layout(4).be32(0, 3)));
        EXPECT_EQ(b.request.outputs, std::vector<uint32_t>{4096});
        EXPECT_EQ(get_be32(record + 32), capacity) << "capacity written back big-endian";
    }
}

TEST(DaemonSmRequests, SendReceiveAndCleanup) {
    Bytes request = Layout(96 + 4).be32(16, 4).put(64, Bytes(32, 0xC1)).put(96, {9, 8, 7, 6});
    // Byte 16 of the response holds the room behind its 96-byte header, here 904, so the announced
    // output is 904 + 96 = 1000.
    Bytes response = Layout(96).be32(16, 1000 - 96);
    SendTarget t{SEND_TARGET_RETURN, nullptr};
    SmRequestArgs args{};
    args.handle = kSession;
    args.request = request.data();
    args.response = response.data();
    args.target = &t;
    Built b = take(Zym2SMSendRequestWithArgs(&args), t);
    expect_server_leg(b, 0, 1080);
    EXPECT_EQ(b.request.inputs,
              (std::vector<Bytes>{Bytes(request.begin(), request.begin() + 96), Bytes{9, 8, 7, 6}}));
    EXPECT_EQ(b.request.outputs, std::vector<uint32_t>{1000});

    SmCleanupArgs c{};
    c.handle = kSession;
    std::memset(c.cookie, 0x3C, sizeof c.cookie);
    c.target = &t;
    b = take(Zym2SMAppCleanupWithArgs(&c), t);
    expect_server_leg(b, 2, 10);
    // The caller supplies only a handle and a cookie. The call builds the 96-byte body itself,
    // with the cookie at byte 64.
    EXPECT_EQ(b.request.inputs, std::vector<Bytes>{Layout(96).be32(4, 2).put(64, Bytes(32, 0x3C))});
    EXPECT_EQ(b.request.outputs, std::vector<uint32_t>{96});
}

TEST(DaemonSmRequests, WithoutTargetNothingIsBuilt) {
    // Keeps whatever the refused calls print out of the test log; the text itself is not compared.
    testing::internal::CaptureStdout();
    Bytes request = Layout(96);
    Bytes response = Layout(96);
    Bytes hs(4, 0), hs_resp(36, 0);
    uint8_t cookie[32] = {};
    EXPECT_EQ(Zym2SMSendRequest(kSession, request.data(), response.data()), 0x4000004bu);
    EXPECT_EQ(Zym2SMAppHandShake(kSession, hs.data(), hs_resp.data()), 0x4000004bu);
    EXPECT_EQ(Zym2SMAppCleanup(kSession, cookie), 0x4000004bu);
    SmConfigInfo info{};
    EXPECT_EQ(Zym2GetSMConfig(kSession, &info), 0x4000004bu);
    EXPECT_EQ(Zym2SetSMCapability(kSession, 1), 0x4000004bu);
    SmAppCtrlArgs ctrl{};
    EXPECT_EQ(Zym2SmAppCtrl(&ctrl), 0x4000004bu);
    testing::internal::GetCapturedStdout();
}

}  // namespace
