// The daemon build's forms of the key requests: in request-preparation mode
// (target mode 2) each hands back one message with the daemon's header and
// the same request the other builds send; key-handle requests are addressed
// to the key's node and travel with the non-blocking flag.
#include <gtest/gtest.h>

#include <cstdlib>

#include "key_cases.h"

namespace {

using namespace keycases;

struct Built {
    StatusCode rc = 0;
    DaemonMsgHeader header{};
    Captured request;
};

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

std::vector<KeyCase> all_cases() {
    std::vector<KeyCase> all = key_handle_cases();
    for (const KeyCase &c : masked_object_cases()) all.push_back(c);
    return all;
}

TEST(DaemonKeyRequests, Mode2HandsBackTheRequestTheOtherBuildsSend) {
    int checked = 0;
    for (const KeyCase &c : all_cases()) {
        if (!c.daemon_form) continue;
        SCOPED_TRACE(c.name);
        Built b = build(c.call);
        ASSERT_EQ(b.rc, 0u);
        EXPECT_EQ(b.request, c.expected);
        EXPECT_EQ(b.header.req_id, 0u);
        EXPECT_EQ(b.header.inconn, UINT64_MAX);
        EXPECT_EQ(b.header.op_ctx, 0u);
        EXPECT_EQ(b.header.msg_type, 'V');
        EXPECT_EQ(b.header.serveridx, c.serveridx);
        EXPECT_EQ(b.header.nonblocking, c.nonblocking);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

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
    uint64_t handle = 0x2A;
    Built b = build([&](void *target) {
        return Zym2InsertMaskedObjectWithUserInfo2(cases::kSession, &handle, obj.data(), 24, 1,
                                                   target);
    });
    ASSERT_EQ(b.rc, 0u);
    EXPECT_EQ(handle, 0x2Au);
}

}  // namespace
