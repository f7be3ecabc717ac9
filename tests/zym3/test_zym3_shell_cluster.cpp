// End to end: a C program of Zym3 calls only (the SDK's client build, a
// child process) registers, logs in through the daemon running in this
// process to three simulated nodes, reads the HSM information, gets one
// quorum token per node, logs out and shuts down.
#include "login_fixture.h"

namespace awtest {
namespace {

constexpr uint64_t kTokenKey = 0x4321;
constexpr uint16_t kUseKey = 5;

class Zym3Shell : public LoginFixture {};

TEST_F(Zym3Shell, RegistersLogsInReadsGetsATokenAndLogsOut) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    for (uint32_t n = 0; n < 3; ++n)
        sim_.node(n).edit_state([](hsmsim::HsmState &s) {
            s.partition(s.own_partition()).quorum.m_values[kUseKey] = 2;
        });
    ASSERT_TRUE(client_.start(AW_ZYM3_SHELL, {kUser, kPassword, std::to_string(kTokenKey)},
                              {"amberward_daemon_socket_type=TCPSOCKET",
                               "amberward_daemon_tcp_port=" + std::to_string(conf.tcp_port),
                               "amberward_daemon_id=" + std::to_string(conf.daemon_id)}));
    EXPECT_EQ(client_.line(Ms(30000)), "initialize 0x0");
    EXPECT_EQ(client_.line(Ms(30000)), "session 0x0");
    EXPECT_EQ(client_.line(Ms(60000)), "login 0x0") << log_text();
    for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(wait_state(n, SRV_LOGGED_IN)) << n;
    EXPECT_EQ(client_.line(Ms(30000)).rfind("info 0x0", 0), 0u);
    EXPECT_EQ(client_.line(Ms(30000)), "token 0x0 240") << "one 80-byte token per node";
    EXPECT_EQ(client_.line(Ms(60000)), "logout 0x0") << log_text();
    EXPECT_EQ(client_.line(Ms(30000)), "shutdown 0x0");
    EXPECT_EQ(client_.line(Ms(10000)), "done");
    std::string err;
    EXPECT_EQ(client_.wait(&err, Ms(30000)), 0) << err;
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(sim_.log().count(n, 'V', 13).requests, 1u) << n;
        EXPECT_EQ(sim_.log().count(n, 'V', 218).requests, 1u) << n;
    }
    EXPECT_EQ(log_text().find(kPassword), std::string::npos) << "no password in the log";
}

}  // namespace
}  // namespace awtest
