// Fixture of the direct-build tests against one simulated node: the node
// (PARTITION_1 with cu1, cu2, co1 and cu2fa, locked after 3 wrong
// passwords), the fake daemon the SDK's start-up still connects to, the
// plain link every request goes through, and a registered application.
// Everything ends with the test.
#ifndef DIRECT_NODE_FIXTURE_H
#define DIRECT_NODE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "direct_hsm_hook.h"
#include "fake_daemon.h"
#include "family_fixture.h"
#include "sdk_test_env.h"
#include "zym2_sessions.h"

class DirectNodeTest : public simtest::FamilyFixture {
  protected:
    void SetUp() override {
        start({family_node(0, 3)});
        ASSERT_FALSE(HasFatalFailure());
        daemon_ = std::make_unique<fake::FakeDaemon>();
        daemon_->export_endpoint();
        std::string err;
        ASSERT_TRUE(link_.connect(sim_.node(0).port(), client_tls(), &err)) << err;
        aw::directhsm::install_hook(&link_);
        ASSERT_EQ(Zym2Initialize2(0, 0, &app_), 0u);
    }
    void TearDown() override {
        aw::directhsm::install_hook(nullptr);
        SdkTestEnv::stop_sdk();
        daemon_.reset();
        link_.close();
    }

    uint32_t open_session() {
        uint32_t session = 0;
        EXPECT_EQ(Zym2OpenSession2(app_, &session), 0u);
        return session;
    }
    // A password block as the node expects it: for this session, under the
    // registration's PEK and nonce, unless the test changes one of them.
    simtest::Bytes block_for(uint32_t session, const std::string &password) {
        return aw::testblock::password_block(link_.info().pek, session & 0x3FFFFFFF, password,
                                             link_.info().nonce);
    }

    SdkTestEnv env_;
    std::unique_ptr<fake::FakeDaemon> daemon_;
    aw::directhsm::PlainHsmLink link_;
    uint32_t app_ = 0;
};

#endif
