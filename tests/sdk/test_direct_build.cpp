// The direct build: every request reaches the installed hook, which fills
// the status and the outputs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zym2_api.h"

namespace {

// One call as the hook saw it. The block is kept as a bare pointer, so it may be compared but not
// read once the test's request is gone.
struct Call {
    uint32_t dev_state;
    uint32_t call_type;
    void *req;
};
std::vector<Call> g_calls;

// Stands in for the HSM and gives fixed answers that the tests can recognise.
StatusCode recording_handler(uint32_t dev_state, uint32_t call_type, void *block) {
    g_calls.push_back({dev_state, call_type, block});
    // Returns before the cast, because a block of another call type needn't be an ApiRequest. The
    // poll block below is just two words.
    if (call_type != 0) return 7;  // as the management utility's handler
    auto *req = static_cast<ApiRequest *>(block);
    req->status = 0xB7;
    // memcpy carries on past the zero bytes of the literal, so the output holds a big-endian 5 and
    // out[3] is 5.
    if (req->n_out > 0 && req->out_size[0] >= 4) std::memcpy(req->out_ptr[0], "\0\0\0\x05", 4);
    return 0;
}

class DirectBuild : public testing::Test {
protected:
    // The call list and the hook are globals shared by all tests, so both are set afresh here.
    void SetUp() override {
        g_calls.clear();
        kst_mgmt_request_handler_func_pointer = recording_handler;
    }
    void TearDown() override { kst_mgmt_request_handler_func_pointer = nullptr; }
};

TEST_F(DirectBuild, RequestGoesToTheHook) {
    uint8_t out[16] = {};
    ApiRequest req{};
    req.n_out = 1;
    req.out_ptr[0] = out;
    req.out_size[0] = 16;
    req.opcode = 148;
    EXPECT_EQ(kxm_amberward_cli_send_daemon(&req, 0, 0, nullptr, nullptr), 0u);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].call_type, 0u);
    EXPECT_EQ(g_calls[0].req, &req);
    EXPECT_EQ(req.status, 0xB7u);
    EXPECT_EQ(out[3], 5);
}

TEST_F(DirectBuild, OtherCallTypesReachTheHookToo) {
    uint32_t poll_block[2] = {42, 0};
    EXPECT_EQ(kxm_amberward_cli_send_daemon(poll_block, 2, 0, nullptr, nullptr), 7u);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].call_type, 2u);
}

TEST_F(DirectBuild, KeyHandleRequestsUseTheHook) {
    ApiRequest req{};
    EXPECT_EQ(kxm_amberward_cli_send_daemon_new(&req, 9), 0u);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].call_type, 0u);
}

TEST_F(DirectBuild, NoHookInstalled) {
    // Takes away the handler that SetUp installed.
    kst_mgmt_request_handler_func_pointer = nullptr;
    ApiRequest req{};
    EXPECT_EQ(kxm_amberward_cli_send_daemon(&req, 0, 0, nullptr, nullptr), 0x40000100u);
}

TEST_F(DirectBuild, LocalServices) {
    uint8_t pek[32];
    EXPECT_EQ(Zym2GetPEK(pek), 0x40000110u);
    AuditUddRecord rec{};
    rec.length = 1;
    // The record is set and read back without a handler call, which the empty call list confirms
    // at the end.
    EXPECT_EQ(Zym2SetAuditUDD(&rec), 0u);
    AuditUddRecord out{};
    EXPECT_EQ(Zym2GetAuditUDD(&out), 0u);
    EXPECT_EQ(out.length, 1u);
    EXPECT_TRUE(g_calls.empty()) << "no service reaches the HSM";
    EXPECT_STREQ(zym2_sdk_build_name(), "direct");
}

}  // namespace
