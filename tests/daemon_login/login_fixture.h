// What the end-to-end login tests share: three (or fewer) simulated nodes
// whose partition has the user, the daemon in process, and a real
// application of the SDK's client build as a child process that runs one
// command per line (see login_client_program.cpp).
#ifndef AW_TESTS_LOGIN_FIXTURE_H
#define AW_TESTS_LOGIN_FIXTURE_H

#include "child_process.h"
#include "cluster_harness.h"
#include "login_info.h"

namespace awtest {

constexpr const char *kUser = "alice";
constexpr const char *kPassword = "s3cret-pw!";

class LoginFixture : public ClusterHarness {
  protected:
    aw::ChildProcess client_;

    void SetUp() override { reset_login(); }
    void TearDown() override {
        client_.say("quit\n");
        client_.wait(nullptr, Ms(10000));
        client_.kill_and_reap();
        ClusterHarness::TearDown();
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
    void start_cluster(size_t n,
                       const std::function<void(hsmsim::NodeConfig &, hsmsim::UserSpec &)> &tweak =
                           {},
                       const DaemonOptions &o = {}) {
        start_sim(n, [&](hsmsim::NodeConfig &c) {
            hsmsim::PartitionSpec p;
            p.name = c.partition;
            hsmsim::UserSpec u;
            u.name = kUser;
            u.password = kPassword;
            if (tweak) tweak(c, u);
            p.users.push_back(u);
            c.partitions.push_back(p);
        });
        if (n > 1) sim_.node(0).faults().add(aw::announce_cluster());
        start_daemon(o);
        for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(wait_log(completed(i))) << log_text();
    }
    void start_client(aw::ChildProcess &client) {
        ASSERT_TRUE(client.start(AW_LOGIN_CLIENT, {},
                                 {"amberward_daemon_socket_type=TCPSOCKET",
                                  "amberward_daemon_tcp_port=" + std::to_string(conf.tcp_port),
                                  "amberward_daemon_id=" + std::to_string(conf.daemon_id)}));
        for (std::string l = client.line(Ms(30000)); l != "ready"; l = client.line(Ms(30000))) {
            ASSERT_FALSE(l.empty()) << "the client stopped early\n" << log_text();
            ASSERT_EQ(l.find("failed"), std::string::npos) << l;
        }
    }
    void start_client() { start_client(client_); }
    std::string ask(const std::string &cmd, Ms limit = Ms(60000)) { return ask(client_, cmd, limit); }
    std::string ask(aw::ChildProcess &client, const std::string &cmd, Ms limit = Ms(60000)) {
        EXPECT_TRUE(client.say(cmd + "\n"));
        return client.line(limit);
    }
    std::string login_cmd(const char *verb = "login") const {
        return std::string(verb) + " " + kUser + " " + kPassword;
    }
};

}  // namespace awtest

#endif
