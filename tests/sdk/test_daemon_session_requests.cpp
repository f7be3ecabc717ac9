// The daemon build's forms of the session, login and context requests: in
// request-preparation mode (target mode 2) each hands back one message with
// the daemon's header (req_id 0, inconn all ones, op_ctx the request's
// cookie) and the same request the other builds send.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "session_cases.h"

namespace {

using namespace cases;

TEST(DaemonSessionRequests, Mode2HandsBackTheRequestTheOtherBuildsSend) {
    store_app_nonce();
    int checked = 0;
    for (const Case &c : session_cases()) {
        // Cases without a daemon form are skipped. The count checked after the loop keeps the test
        // from passing when every case has been skipped.
        if (!c.daemon_form) continue;
        SCOPED_TRACE(c.name);
        SendTarget target{SEND_TARGET_RETURN, nullptr};
        ASSERT_EQ(c.call(&target), 0u);
        ASSERT_NE(target.ptr, nullptr);
        DaemonMsgHeader h;
        Captured got = capture_message(static_cast<uint8_t *>(target.ptr), &h);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(h.req_id, 0u);
        EXPECT_EQ(h.inconn, UINT64_MAX);
        EXPECT_EQ(h.op_ctx, 0u) << "the request's cookie, which builders leave 0";
        EXPECT_EQ(h.serveridx, 0);
        EXPECT_EQ(h.nonblocking, 0);
        EXPECT_EQ(h.cli_unique_id, 0);
        // The message type follows the request class: class 2 travels as 'Y', any other as 'V'.
        EXPECT_EQ(h.msg_type, c.expected.req_class == 2 ? 'Y' : 'V');
        // Each case gets its own message, which belongs to the test and is freed before the next
        // one.
        std::free(target.ptr);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST(DaemonSessionRequests, WithoutTargetNothingIsBuilt) {
    testing::internal::CaptureStdout();
    store_app_nonce();
    EXPECT_EQ(Zym2CloseSession(kSession), 0x4000004bu);
    EXPECT_EQ(Zym2LogoutHSM2(kSession), 0x4000004bu);
    // A null second argument is refused here as an invalid argument, 0x4000021c, not with the
    // 0x4000004b that the calls around it return.
    EXPECT_EQ(Zym2OpenSession2(kApp, nullptr), 0x4000021cu);
    EXPECT_EQ(Zym2AuthorizeSession(kSession, 1, nullptr), 0x4000004bu);
    // The partition-session close leaves the SDK's state alone here.
    ZYM1_driver_handle[0] = 0;
    // Driver handle 0 was set just before, so a close that cleaned up local state would show in
    // the driver state read next. The handle goes back to -1 afterwards for the tests that follow.
    EXPECT_EQ(Zym2ClosePartitionSessions(kSession, "PARTITION_0", 11), 0x4000004bu);
    EXPECT_EQ(Zym2GetDriverState(0), 0);
    ZYM1_driver_handle[0] = -1;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: Passed in a NULL buffer_ev"), std::string::npos);
}

// The rows sit on both sides of the limits: 4 and 128 bytes are accepted, 3 and 129 are not. A
// missing buffer and a length of 0 share one message, a size out of range has another, and all
// four return 0x4000021c.
TEST(DaemonSessionRequests, AuthorizeUserNeedsTheServersLoginNonce) {
    static const uint8_t pw[] = "block";
    struct Row {
        const char *name;
        bool nonce;
        uint16_t len;
        const char *text;
        StatusCode expected;
    };
    const Row rows[] = {
        {"no buffer", false, 16, "Login Nonce buffer is empty", 0x4000021c},
        {"length 0", true, 0, "Login Nonce buffer is empty", 0x4000021c},
        {"3 bytes", true, 3, "Login nonce size invalid", 0x4000021c},
        {"129 bytes", true, 129, "Login nonce size invalid", 0x4000021c},
        {"4 bytes", true, 4, nullptr, 0},
        {"128 bytes", true, 128, nullptr, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Holds 128 bytes, so the 129-byte row must be refused on its length before the nonce is
        // read.
        uint8_t nonce[128] = {};
        SendTarget target{SEND_TARGET_RETURN, nullptr};
        AuthorizeUserArgs a{};
        a.handle = kSession;
        a.name = "au1";
        a.name_len = 3;
        a.password = pw;
        a.password_len = 5;
        a.nonce = r.nonce ? nonce : nullptr;
        a.nonce_len = r.len;
        a.target = &target;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ZymAuthorizeUser(&a), r.expected);
        std::string out = testing::internal::GetCapturedStdout();
        if (r.text) EXPECT_NE(out.find(r.text), std::string::npos) << out;
        // A message exists exactly when the call succeeds, so a refused row must leave the target
        // untouched.
        EXPECT_EQ(target.ptr != nullptr, r.expected == 0);
        // Runs for refused rows too, where the pointer is null and free does nothing.
        std::free(target.ptr);
    }
}

// The information pointer doubles as the target in these calls, so null is reported as an invalid
// argument, 0x4000021c, and not as the missing target 0x4000004b seen elsewhere.
TEST(DaemonSessionRequests, HsmInformationNeedsItsTarget) {
    EXPECT_EQ(Zym2GetHSMInfo2(kSession, nullptr), 0x4000021cu);
    EXPECT_EQ(Zym2GetPartitionInfo(kSession, "P", 1, nullptr), 0x4000021cu);
}

}  // namespace
