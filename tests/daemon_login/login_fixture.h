// What the end-to-end login tests share: three (or fewer) simulated nodes
// whose partition has the user, the daemon in process, and a real
// application of the SDK's client build as a child process that runs one
// command per line (see login_client_program.cpp).
#ifndef AW_TESTS_LOGIN_FIXTURE_H
#define AW_TESTS_LOGIN_FIXTURE_H

#include "app_cluster.h"

namespace awtest {

class LoginFixture : public AppCluster {
  protected:
    aw::ChildProcess client_;

    void SetUp() override { reset_login(); }
    void TearDown() override {
        stop_app(client_);
        AppCluster::TearDown();
        reset_login();
    }
    static void reset_login() {
        glgn_info = LoginInfo{};
        pthread_mutex_lock(&g_logout_reconn.lock);
        g_logout_reconn.active = 0;
        g_logout_reconn.scan = 0;
        pthread_mutex_unlock(&g_logout_reconn.lock);
    }

    // n nodes whose partition has the user (`tweak` may change each node's
    // settings and its user), then the daemon with `o`.
    void start_cluster(
        size_t n, const std::function<void(hsmsim::NodeConfig &, hsmsim::UserSpec &)> &tweak = {},
        const DaemonOptions &o = {}) {
        start_user_cluster(n, o, tweak);
    }
    void start_client(aw::ChildProcess &client) { start_app(client, AW_LOGIN_CLIENT); }
    void start_client() { start_client(client_); }
    using AppCluster::ask;
    std::string ask(const std::string &cmd, Ms limit = Ms(60000)) {
        return ask(client_, cmd, limit);
    }
};

}  // namespace awtest

#endif
