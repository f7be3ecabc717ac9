// Fixture of the client transport tests: a fresh temporary AW_ROOT, a fake
// daemon the SDK is pointed at, and the SDK started for device 0. Everything
// is undone at the end: SDK connections, the daemon, environment, files.
#ifndef TRANSPORT_FIXTURE_H
#define TRANSPORT_FIXTURE_H

#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "echo_request.h"
#include "fake_daemon.h"
#include "sdk_test_env.h"
#include "socket_io.h"
#include "zym2_api.h"
#include "zym2_client.h"

class TransportTest : public testing::Test {
  protected:
    void SetUp() override { env_ = std::make_unique<SdkTestEnv>(); }

    void TearDown() override {
        SdkTestEnv::stop_sdk();
        transport_set_second_ms(1000);
        if (daemon_) daemon_->stop();
        daemon_.reset();
        env_.reset();
    }

    fake::FakeDaemon &start_daemon(fake::Options o = {}) {
        daemon_ = std::make_unique<fake::FakeDaemon>(o);
        daemon_->export_endpoint();
        return *daemon_;
    }

    // Starts the daemon and the SDK for device 0.
    fake::FakeDaemon &start(fake::Options o = {}) {
        fake::FakeDaemon &d = start_daemon(o);
        EXPECT_EQ(Zym2SDKInit(0, -1), 0u);
        return d;
    }

    fake::FakeDaemon &daemon() { return *daemon_; }

    std::unique_ptr<SdkTestEnv> env_;
    std::unique_ptr<fake::FakeDaemon> daemon_;
};

#endif
