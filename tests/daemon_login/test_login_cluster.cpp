// End to end: a real application (the SDK's client build, a child process)
// logs in through the daemon running in this process to three simulated
// nodes; every server reaches state 8, an ordinary request is answered, and
// the logout marks every server for reconnection and they come back.
#include "login_fixture.h"

namespace awtest {
namespace {

class LoginCluster : public LoginFixture {};

TEST_F(LoginCluster, LoginReachesEveryServerAndLogoutSendsThemToReconnect) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ask(std::string("login ") + kUser + " " + kPassword), "login 0x0") << log_text();
    for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(wait_state(n, SRV_LOGGED_IN)) << n;
    EXPECT_EQ(ask("info"), "info 0x0");
    pthread_mutex_lock(&lgn_lock);
    EXPECT_EQ(glgn_info.app_count, 1);
    EXPECT_EQ(glgn_info.progress, LGN_IDLE);
    pthread_mutex_unlock(&lgn_lock);
    EXPECT_EQ(log_text().find(kPassword), std::string::npos) << "no password in the log";
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(sim_.log().count(n, 'V', 13).requests, 1u) << n;

    EXPECT_EQ(ask("logout"), "logout 0x0") << log_text();
    // Every server is marked, reconnects and comes back ready.
    for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(wait_state(n, SRV_READY, Ms(60000))) << n;
    EXPECT_TRUE(wait_log(completed(0), 2));
    pthread_mutex_lock(&lgn_lock);
    EXPECT_EQ(glgn_info.creds_stored, 0);
    EXPECT_EQ(glgn_info.app_count, 0);
    pthread_mutex_unlock(&lgn_lock);
}

// A server that reconnects while the login stands (on a fresh session) is
// logged in again by the daemon on its own.
TEST_F(LoginCluster, AServerThatReconnectsWhileTheLoginStandsIsLoggedInAgain) {
    start_cluster(2);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ask(std::string("login ") + kUser + " " + kPassword), "login 0x0") << log_text();
    ASSERT_TRUE(wait_state(1, SRV_LOGGED_IN));
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        if (s->nodeid == 1) s->state = SRV_RECONNECT_PENDING;
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    pthread_mutex_lock(&ontimeout_pending_lock);
    pending_servers_to_reconnect = 1;
    pthread_mutex_unlock(&ontimeout_pending_lock);
    EXPECT_TRUE(wait_log(completed(1), 2)) << log_text();
    EXPECT_TRUE(wait_state(1, SRV_LOGGED_IN)) << log_text();
    EXPECT_EQ(sim_.log().count(1, 'V', 13).requests, 2u);
    EXPECT_EQ(sim_.log().count(0, 'V', 13).requests, 1u) << "a logged-in server is left alone";
    EXPECT_EQ(ask("info"), "info 0x0");
    EXPECT_EQ(ask("logout"), "logout 0x0") << log_text();
}

// A login right after the logout waits while the marked servers reconnect,
// and is answered by the daemon's own login once they are back.
TEST_F(LoginCluster, ALoginWhileMarkedServersReconnectWaitsAndIsAnswered) {
    start_cluster(2);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ask(std::string("login ") + kUser + " " + kPassword), "login 0x0") << log_text();
    ASSERT_EQ(ask("logout"), "logout 0x0") << log_text();
    EXPECT_EQ(ask(std::string("login ") + kUser + " " + kPassword), "login 0x0") << log_text();
    EXPECT_TRUE(log_text().find("Adding login request to pending list") != std::string::npos);
    for (uint32_t n = 0; n < 2; ++n) EXPECT_TRUE(wait_state(n, SRV_LOGGED_IN)) << n;
    EXPECT_EQ(ask("info"), "info 0x0");
    pthread_mutex_lock(&lgn_lock);
    EXPECT_EQ(glgn_info.app_count, 1);
    pthread_mutex_unlock(&lgn_lock);
}

TEST_F(LoginCluster, AWrongPasswordIsRefusedByEveryNode) {
    start_cluster(1);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ask(std::string("login ") + kUser + " wrong-password"), "login 0xa3") << log_text();
    EXPECT_TRUE(wait_state(0, SRV_READY));  // the credentials were forgotten
    pthread_mutex_lock(&lgn_lock);
    EXPECT_EQ(glgn_info.creds_stored, 0);
    pthread_mutex_unlock(&lgn_lock);
}

}  // namespace
}  // namespace awtest
