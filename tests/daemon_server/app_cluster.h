// What the end-to-end tests of an application through the daemon share:
// simulated nodes whose partition has one crypto user, the daemon in this
// process, and applications of the SDK's client build as child processes
// that run one command a line and say "ready" once set up.
#ifndef AW_TESTS_APP_CLUSTER_H
#define AW_TESTS_APP_CLUSTER_H

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "cluster_harness.h"
#include "login_info.h"

namespace awtest {

class AppCluster : public ClusterHarness {
  protected:
    static constexpr const char *kUser = "alice";
    static constexpr const char *kPassword = "s3cret-pw!";

    void SetUp() override { glgn_info = LoginInfo{}; }
    void TearDown() override {
        ClusterHarness::TearDown();
        glgn_info = LoginInfo{};
    }

    // n nodes whose partition has the user (`tweak` may change each node's
    // settings and its user; with more than one node, node 0 announces the
    // others), then the daemon with `o` and patient read time-outs,
    // connected to every node.
    void start_user_cluster(
        size_t n, const DaemonOptions &o = {},
        const std::function<void(hsmsim::NodeConfig &, hsmsim::UserSpec &)> &tweak = {}) {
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
        patient_read_timeouts();
        start_daemon(o);
        for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(wait_log(completed(i))) << log_text();
    }

    // Starts `program` on the daemon's application listener; `seen` gets
    // every line before "ready" (an early end or a line saying "failed"
    // fails the test).
    void start_app(aw::ChildProcess &app, const char *program,
                   const std::function<void(const std::string &)> &seen = {}) {
        ASSERT_TRUE(app.start(program, {},
                              {"amberward_daemon_socket_type=TCPSOCKET",
                               "amberward_daemon_tcp_port=" + std::to_string(conf.tcp_port),
                               "amberward_daemon_id=" + std::to_string(conf.daemon_id)}));
        for (std::string l = app.line(Ms(30000)); l != "ready"; l = app.line(Ms(30000))) {
            ASSERT_FALSE(l.empty()) << "the client stopped early\n" << log_text();
            ASSERT_EQ(l.find("failed"), std::string::npos) << l;
            if (seen) seen(l);
        }
    }

    // One command line and its answer line.
    std::string ask(aw::ChildProcess &app, const std::string &cmd, Ms limit = Ms(60000)) {
        EXPECT_TRUE(app.say(cmd + "\n"));
        return app.line(limit);
    }

    std::string login_cmd(const char *verb = "login") const {
        return std::string(verb) + " " + kUser + " " + kPassword;
    }

    // The application's cluster login, which makes every server usable.
    void log_in_everywhere(aw::ChildProcess &app) {
        ASSERT_EQ(ask(app, login_cmd()), "login 0x0") << log_text();
        for (uint32_t n = 0; n < sim_.size(); ++n) ASSERT_TRUE(wait_state(n, SRV_LOGGED_IN)) << n;
    }

    // Every listed server in `state`; in state 8 with the load balancer's
    // logged-in mark, as the cluster login leaves a server.
    void set_all_states(uint32_t state) {
        std::vector<ServerCtx *> servers;
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            s->state = state;
            pthread_mutex_unlock(&s->mutex);
            servers.push_back(s);
        }
        pthread_mutex_unlock(&clust_srv_lock);
        for (ServerCtx *s : servers) {
            if (state == SRV_LOGGED_IN)
                set_server_wrr_login_status(s);
            else
                unset_server_wrr_login_status(s);
        }
    }

    // The application (its handle) logged in, as the cluster login leaves
    // the only application.
    static void mark_app_logged_in(uint32_t app) {
        session_mark_privilege_app_sessions(app_index_of(app));
        pthread_mutex_lock(&lgn_lock);
        glgn_info.app_count = 1;
        pthread_mutex_unlock(&lgn_lock);
    }

    // Asks the application to quit, and ends it if it does not.
    static void stop_app(aw::ChildProcess &app) {
        app.say("quit\n");
        app.wait(nullptr, Ms(10000));
        app.kill_and_reap();
    }
};

}  // namespace awtest

#endif
