// Zym3Initialize and Zym3Shutdown in the direct build: the registration
// (146) and the unregistration (147) they send are those of Zym2Initialize2
// on device 0 with DMA mode 0 and of Zym2Shutdown2; start-up connects to a
// fake daemon as in the client build.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "fake_daemon.h"
#include "request_capture.h"
#include "sdk_test_env.h"
#include "zym3.h"

namespace {

std::vector<Captured> g_sent;

StatusCode registering_hook(uint32_t, uint32_t call_type, void *block) {
    if (call_type != 0) return 7;
    auto *req = static_cast<ApiRequest *>(block);
    g_sent.push_back(capture_request(*req));
    req->status = 0;
    auto *out = static_cast<uint8_t *>(req->out_ptr[0]);
    put_be32(out, 0);
    if (req->opcode == 146) {
        put_be32(out + 16, 0x01000000 | (3 << 14));
        std::memcpy(out + 4, "\x01\x02\x03\x04", 4);
    }
    return 0;
}

class Zym3Registration : public testing::Test {
  protected:
    void SetUp() override {
        daemon_ = std::make_unique<fake::FakeDaemon>();
        daemon_->export_endpoint();
        g_sent.clear();
        kst_mgmt_request_handler_func_pointer = registering_hook;
    }
    void TearDown() override {
        kst_mgmt_request_handler_func_pointer = nullptr;
        SdkTestEnv::stop_sdk();
        daemon_.reset();
    }
    // Register and unregister; what was sent and the handle.
    std::vector<Captured> round(StatusCode (*start)(uint32_t *), StatusCode (*stop)(uint32_t),
                                uint32_t *handle) {
        g_sent.clear();
        EXPECT_EQ(start(handle), 0u);
        EXPECT_EQ(stop(*handle), 0u);
        return g_sent;
    }
    SdkTestEnv env_;
    std::unique_ptr<fake::FakeDaemon> daemon_;
};

StatusCode zym2_start(uint32_t *handle) { return Zym2Initialize2(0, 0, handle); }

TEST_F(Zym3Registration, RegistersOnDeviceZeroAndUnregistersAsTheirTargets) {
    uint32_t mine = 0, theirs = 0;
    const std::vector<Captured> a = round(Zym3Initialize, Zym3Shutdown, &mine);
    const std::vector<Captured> b = round(zym2_start, Zym2Shutdown2, &theirs);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].opcode, 146);
    EXPECT_EQ(a[1].opcode, 147);
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(mine >> 30, 0u) << "device 0";
    ASSERT_EQ(b.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // The registration nonce is new each time; the rest is the same.
        Captured x = a[i], y = b[i];
        if (x.opcode == 146) x.inputs.clear(), y.inputs.clear();
        EXPECT_EQ(x, y) << i;
    }
    EXPECT_EQ(global_dma_mode, 0u);
}

}  // namespace
