// Start-up, registration and finalisation in the direct build: start-up is
// the client build's (a thread table and a connection to the daemon), the
// version is known locally, the 146 and 147 requests go to the request hook,
// a failed registration tears nothing down and finalisation resets only the
// process id and the DMA mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "fake_daemon.h"
#include "sdk_test_env.h"
#include "zym2_api.h"

namespace {

std::vector<ApiRequest> g_hooked;
uint32_t g_hsm_word = 0;

StatusCode hsm_handler(uint32_t, uint32_t call_type, void *block) {
    if (call_type != 0) return 7;
    auto *req = static_cast<ApiRequest *>(block);
    g_hooked.push_back(*req);
    req->status = 0;
    auto *out = static_cast<uint8_t *>(req->out_ptr[0]);
    put_be32(out, g_hsm_word);
    if (req->opcode == 146) {
        put_be32(out + 16, 0x01000000 | (3 << 14));
        std::memcpy(out + 4, "\x01\x02\x03\x04", 4);
    }
    return 0;
}

class DirectBuildStart : public testing::Test {
  protected:
    void SetUp() override {
        daemon_ = std::make_unique<fake::FakeDaemon>();
        daemon_->export_endpoint();
        g_hooked.clear();
        g_hsm_word = 0;
        kst_mgmt_request_handler_func_pointer = hsm_handler;
    }
    void TearDown() override {
        kst_mgmt_request_handler_func_pointer = nullptr;
        SdkTestEnv::stop_sdk();
        daemon_.reset();
    }
    SdkTestEnv env_;
    std::unique_ptr<fake::FakeDaemon> daemon_;
};

TEST_F(DirectBuildStart, RegistrationRunsThroughTheHook) {
    uint32_t handle = 0;
    uint8_t nonce[4] = {};
    ASSERT_EQ(Zym2Initialize6(2, 1, "PARTITION_1", &handle, nonce), 0u);
    EXPECT_EQ(handle, (2u << 30) + 0x01000000u + (3u << 14));
    EXPECT_EQ(0, std::memcmp(nonce, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(process_id, getpid());
    EXPECT_EQ(ZYM1_driver_handle[2], 0);
    EXPECT_EQ(global_dma_mode, 1u);
    ASSERT_EQ(g_hooked.size(), 1u);
    EXPECT_EQ(g_hooked[0].opcode, 146);
    EXPECT_EQ(g_hooked[0].param2, 152);
    // Started like the client build, but the version is known locally.
    ASSERT_TRUE(daemon_->wait_accepted(1, std::chrono::seconds(30)));
    EXPECT_TRUE(daemon_->received().empty());

    g_hsm_word = 0;
    EXPECT_EQ(Zym2Shutdown2(handle), 0u);
    ASSERT_EQ(g_hooked.size(), 2u);
    EXPECT_EQ(g_hooked[1].opcode, 147);
    EXPECT_EQ(process_id, -1);
    EXPECT_EQ(global_dma_mode, 0u);
    EXPECT_EQ(ZYM1_driver_handle[2], 0);  // kept in this build
}

TEST_F(DirectBuildStart, FailedRegistrationTearsNothingDown) {
    g_hsm_word = 217;
    uint32_t handle = 0;
    EXPECT_EQ(Zym2Initialize2(0, 0, &handle), 217u);
    EXPECT_EQ(process_id, getpid());
    EXPECT_EQ(ZYM1_driver_handle[0], 0);
    // The claim was given back: the next attempt runs.
    g_hsm_word = 0;
    EXPECT_EQ(Zym2Initialize2(0, 0, &handle), 0u);
    uint8_t block[16] = {};
    EXPECT_EQ(get_peer_version_new(block), 0u);
    EXPECT_EQ(block[9], 9);
}

}  // namespace
