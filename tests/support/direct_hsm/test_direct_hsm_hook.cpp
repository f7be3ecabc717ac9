// The direct build's requests carried plain to a simulated node through the
// test hook: the SDK's own registration, then requests whose bodies the test
// builds from the request tables, answered into the request's outputs as the
// management utility's handler would.
#include <gtest/gtest.h>

#include <cstring>

#include "direct_hsm_hook.h"
#include "fake_daemon.h"
#include "pswd_block.h"
#include "sdk_test_env.h"
#include "sim_fixture.h"
#include "test_requests.h"
#include "zym2_api.h"

namespace {

using simtest::Bytes;
using simtest::TestRequest;

class DirectHsmHook : public simtest::SimFixture {
  protected:
    void SetUp() override {
        hsmsim::NodeConfig c = node_config(3);
        hsmsim::PartitionSpec p;
        p.name = "PARTITION_1";
        p.users = {{"cu1", hsmsim::kUserCU, "cu1-password", false}};
        c.partitions = {p};
        start({c});
        daemon_ = std::make_unique<fake::FakeDaemon>();
        daemon_->export_endpoint();
        std::string err;
        ASSERT_TRUE(link_.connect(sim_.node(0).port(), client_tls(), &err)) << err;
        aw::directhsm::install_hook(&link_);
    }
    void TearDown() override {
        aw::directhsm::install_hook(nullptr);
        SdkTestEnv::stop_sdk();
        daemon_.reset();
        link_.close();
    }
    // Sends `r` through the SDK's direct-build transport, as a builder does.
    uint32_t send(TestRequest &r) {
        r.bind();
        return r.result(kxm_amberward_cli_send_daemon(&r.req, 0, 0, nullptr, nullptr));
    }
    static uint32_t be32(const uint8_t *p) {
        return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    }

    SdkTestEnv env_;
    std::unique_ptr<fake::FakeDaemon> daemon_;
    aw::directhsm::PlainHsmLink link_;
};

TEST_F(DirectHsmHook, RegistrationAndRequestsReachTheNode) {
    EXPECT_EQ(link_.info().partition, "PARTITION_1");
    EXPECT_EQ(link_.info().node_id, 3u);

    uint32_t handle = 0;
    uint8_t nonce[4] = {};
    ASSERT_EQ(Zym2Initialize6(1, 0, "PARTITION_1", &handle, nonce), 0u);
    const auto &info = link_.info();
    EXPECT_EQ(handle >> 30, 1u) << "device index";
    EXPECT_EQ(handle & 0x3FFFC000, info.app_id & 0x3FFFC000);
    ASSERT_EQ(info.nonce.size(), 4u);
    EXPECT_EQ(Bytes(nonce, nonce + 4), info.nonce);
    EXPECT_TRUE(daemon_->received().empty()) << "nothing goes to the daemon";

    TestRequest open = simtest::open_session_request(handle, info.nonce);
    ASSERT_EQ(send(open), 0u);
    uint32_t session = be32(open.out[0].data() + 16);
    Bytes pw = aw::testblock::password_block(info.pek, session, "cu1-password", info.nonce);
    TestRequest login = simtest::login_request(session, hsmsim::kUserCU, "cu1", pw);
    ASSERT_EQ(send(login), 0u);
    EXPECT_EQ(simtest::returned_nonce(login).size(), 4u);
    TestRequest alloc = simtest::context_request(1, session, 0);
    ASSERT_EQ(send(alloc), 0u);
    EXPECT_EQ(alloc.req.out_size[0], 24u) << "the answer fills the output";

    // A refusal arrives as the answer's status and its reply word.
    TestRequest again = simtest::login_request(session, hsmsim::kUserCU, "cu1", pw);
    EXPECT_EQ(send(again), hsmsim::kHsmUserLoggedIn);
    EXPECT_EQ(again.req.status, hsmsim::kHsmUserLoggedIn);

    // Finalisation (147) is no command of this node.
    EXPECT_EQ(Zym2Shutdown2(handle), hsmsim::kHsmUnsupportedOpcode);
}

TEST_F(DirectHsmHook, OtherCallTypesAreRefusedWithoutSending) {
    uint32_t poll_block[2] = {1, 0};
    EXPECT_EQ(kxm_amberward_cli_send_daemon(poll_block, CALL_POLL, 0, nullptr, nullptr), 7u);
    TestRequest reg = simtest::registration_request("PARTITION_1", 32);
    ASSERT_EQ(send(reg), 0u) << "the link still answers in turn";
    EXPECT_EQ(link_.info().nonce.size(), 32u);
}

}  // namespace
