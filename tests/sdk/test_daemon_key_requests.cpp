// The daemon build's forms of the key requests: in request-preparation mode
// (target mode 2) each hands back one message with the daemon's header and
// the same request the other builds send; key-handle requests are addressed
// to the key's node and travel with the non-blocking flag.
#include <gtest/gtest.h>

#include <cstdlib>

#include "key_cases.h"
#include "token_flags.h"
#include "zym2_keygen.h"

namespace {

using namespace keycases;

// The outcome of one prepared call. If no message came back, header and request keep their
// defaults, so a test checks rc before it relies on them.
struct Built {
    StatusCode rc = 0;
    DaemonMsgHeader header{};
    Captured request;
};

// Runs the call with a fresh mode 2 target, takes the message apart and frees it. Callers
// therefore work only with the returned parts and have nothing to release, whether or not a
// message was built.
Built build(const std::function<StatusCode(void *)> &call) {
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    Built b;
    b.rc = call(&target);
    if (target.ptr) {
        b.request = capture_message(static_cast<uint8_t *>(target.ptr), &b.header);
        std::free(target.ptr);
    }
    return b;
}

// Joins the three case tables, so a case added to any of them is picked up by the loop below.
std::vector<KeyCase> all_cases() {
    std::vector<KeyCase> all = key_handle_cases();
    for (const KeyCase &c : masked_object_cases()) all.push_back(c);
    for (const KeyCase &c : key_object_cases()) all.push_back(c);
    return all;
}

TEST(DaemonKeyRequests, Mode2HandsBackTheRequestTheOtherBuildsSend) {
    int checked = 0;
    for (const KeyCase &c : all_cases()) {
        // Cases without a daemon form are passed over; the counter makes the test fail if that
        // leaves none to check.
        if (!c.daemon_form) continue;
        SCOPED_TRACE(c.name);
        Built b = build(c.call);
        ASSERT_EQ(b.rc, 0u);
        EXPECT_EQ(b.request, c.expected);
        EXPECT_EQ(b.header.req_id, 0u);
        EXPECT_EQ(b.header.inconn, UINT64_MAX);
        // The cookie, server index and non-blocking flag are compared with each case's own values,
        // since they depend on the request; req_id, inconn and the message type are the same for
        // all cases here.
        EXPECT_EQ(b.header.op_ctx, c.op_ctx);
        EXPECT_EQ(b.header.msg_type, 'V');
        EXPECT_EQ(b.header.serveridx, c.serveridx);
        EXPECT_EQ(b.header.nonblocking, c.nonblocking);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// The two outputs, 20 and 8172 bytes, add up to the 8192 that both the request's rlen and the
// header's out_len must carry. Changing one output size means changing both totals.
TEST(DaemonKeyRequests, PreparedExtractAsksFor8192Bytes) {
    Built b = build([](void *target) {
        return Zym2ExtractMaskedObjectWithUserInfo2(cases::kSession, 0x08000044, nullptr, nullptr,
                                                    target);
    });
    ASSERT_EQ(b.rc, 0u);
    EXPECT_EQ(b.request.opcode, 240);
    EXPECT_EQ(b.request.outputs, (std::vector<uint32_t>{20, 8172}));
    EXPECT_EQ(b.request.rlen, 8192);
    EXPECT_EQ(b.header.out_len, 8192);
    EXPECT_EQ(b.request.key_handle, 0x08000044u);
}

// The key calls have no parameter for a target or get a null one, and all end in the same refusal.
// Output is captured across the three calls together, so the text check needs only one of them to
// print it.
TEST(DaemonKeyRequests, WithoutTargetNothingIsBuilt) {
    testing::internal::CaptureStdout();
    static const Bytes obj = pattern(24, 1);
    uint64_t handle = 0;
    EXPECT_EQ(Zym2DeleteKey(cases::kSession, 5), 0x4000004bu);
    EXPECT_EQ(Zym2TombstoneKey(cases::kSession, 5, 0u, nullptr), 0x4000004bu);
    EXPECT_EQ(
        Zym2InsertMaskedObjectWithUserInfo2(cases::kSession, &handle, obj.data(), 24, 1, nullptr),
        0x4000004bu);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: Passed in a NULL buffer_ev"), std::string::npos);
}

TEST(DaemonKeyRequests, InsertWithTargetLeavesTheHandle) {
    static const Bytes obj = pattern(24, 1);
    // A recognisable value, so a write to the handle would show. With a target the call only
    // prepares the request, and no reply exists yet from which a handle could be taken.
    uint64_t handle = 0x2A;
    Built b = build([&](void *target) {
        return Zym2InsertMaskedObjectWithUserInfo2(cases::kSession, &handle, obj.data(), 24, 1,
                                                   target);
    });
    ASSERT_EQ(b.rc, 0u);
    EXPECT_EQ(handle, 0x2Au);
}

// The daemon's single-key find: from the key's handle, any class, type and
// token, room for 32 handles.
TEST(DaemonKeyRequests, SingleKeyFindFromTheHandle) {
    // The count pointer is still passed, but the test reads only the prepared request, because a
    // find that has merely been built has no result to count.
    uint32_t count = 0;
    Built b = build([&](void *target) {
        return Zym2FindKeyFromIndex3(cases::kSession, 0, 0x18000005, ZYM2_ANY, ZYM2_ANY, 255,
                                     nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                     nullptr, &count, target, nullptr);
    });
    ASSERT_EQ(b.rc, 0u);
    EXPECT_EQ(b.request.opcode, 191);
    ASSERT_EQ(b.request.inputs.size(), 3u);
    EXPECT_EQ(b.request.inputs[0], find_body(0x18000005, 1, false));
    // The second output of 256 bytes is the room for 32 handles at 8 bytes each.
    EXPECT_EQ(b.request.outputs, (std::vector<uint32_t>{24, 256}));
    EXPECT_EQ(b.header.serveridx, 0);
}

// Keys the daemon builds carry no token flags, and the usage defaults keep
// every bit of the curves that the other builds narrow.
TEST(DaemonKeyRequests, NoTokenFlagsAndNoCurveMasks) {
    static const Bytes t = concat({entry(OBJ_ATTR_CLASS, "4\n"), entry(OBJ_ATTR_TOKEN, "0\n")});
    uint64_t h = 0;
    // Set beforehand so that a reset would be noticed. The template's token attribute is 0, which
    // makes this a session key, and the flag must still be 1 after the call.
    bIsToken_op = 1;
    // The lambda ignores the target it is given, since this call has no place for one, so only rc
    // in the result means anything.
    Built b = build([&](void *) {
        return Zym2GenerateSymmetricKeyPkcs(cases::kSession, 31, 32, t.data(),
                                            static_cast<uint32_t>(t.size()), 2, &h, nullptr,
                                            nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(b.rc, 0x4000004bu) << "no target: nothing is built";
    EXPECT_EQ(bIsToken_op, 1) << "a session key left the flags alone";

    // Class, type and curve must be set before the defaults are worked out, because the usage bits
    // depend on them. All three bits, unwrap, decrypt and sign, have to survive for curve 1034.
    KeyAttrSet s{};
    s.key_class = KEY_CLASS_PRIVATE;
    s.key_type = KEY_TYPE_EC;
    s.curve_id = 1034;
    default_attributes(&s);
    EXPECT_EQ(s.usage_flags, KEY_USAGE_UNWRAP | KEY_USAGE_DECRYPT | KEY_USAGE_SIGN);
}

}  // namespace
