// End to end, one row per case of the cluster login through the daemon in
// process and simulated nodes, with real applications of the SDK's client
// build: a node that refuses the password (critical: notice, record, alert
// script), a busy node (not critical), a node that refuses with 164 again
// after its 300 s wait (injected clock), no usable server, two applications
// at once, the requester leaving mid-login, a two-factor login through the
// smart-card stand-in, and user authorizations (always-auth).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "ha_hooks.h"
#include "login_fixture.h"
#include "scard_codec.h"
#include "scard_standin.h"

namespace awtest {
namespace {

using hsmsim::ObsKind;

class LoginRows : public LoginFixture {
  protected:
    // Observed notes of one kind that start with `prefix` (all nodes).
    std::vector<hsmsim::Observation> acted(const std::string &prefix) {
        std::vector<hsmsim::Observation> out;
        for (const auto &o : sim_.log().select(ObsKind::Acted))
            if (o.note.compare(0, prefix.size(), prefix) == 0) out.push_back(o);
        return out;
    }
    bool wait_acted(const std::string &prefix, size_t n, Ms limit = Ms(20000)) {
        return poll_until([&] { return acted(prefix).size() >= n; }, limit);
    }
    bool wait_logins(uint32_t node, uint64_t n, Ms limit = Ms(20000)) {
        return poll_until([&] { return sim_.log().count(node, 'V', 13).requests >= n; }, limit);
    }
    void set_state(uint32_t node, uint32_t state) {
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            if (s->nodeid == node) s->state = state;
            pthread_mutex_unlock(&s->mutex);
        }
        pthread_mutex_unlock(&clust_srv_lock);
    }
    static hsmsim::AnswerFault login_fault(uint32_t status, int times = 1) {
        hsmsim::AnswerFault f;
        f.command = hsmsim::CommandKey{'V', 13};
        f.hsm_status = status;
        f.times = times;
        return f;
    }
    static std::string read_file(const std::string &path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// One node refuses the password: the login stands on the others and is
// answered 0, that node is left in state 5, and the cluster is told (notice
// to every node), the record written and the alert script started with it.
TEST_F(LoginRows, APasswordRefusedByOneNodeIsReportedAsCritical) {
    const std::string marker = dir_.file("alert.marker");
    const std::string script = dir_.file("alert.sh");
    std::ofstream(script) << "echo \"$1\" > '" << marker << "'\n";
    DaemonOptions o;
    o.client_extra = {{"CriticalAlertScript", "\"" + script + "\""}};
    start_cluster(
        3, [](hsmsim::NodeConfig &c, hsmsim::UserSpec &u) {
            if (c.node_id == 2) u.password = "not-the-same";
        },
        o);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ask(login_cmd()), "login 0x0") << log_text();
    EXPECT_TRUE(wait_state(2, SRV_LOGIN_FAILED));
    for (uint32_t n = 0; n < 2; ++n) EXPECT_TRUE(wait_state(n, SRV_LOGGED_IN)) << n;
    ASSERT_TRUE(wait_acted("critical notice", 3)) << log_text();
    for (const auto &o : acted("critical notice"))
        EXPECT_EQ(o.note, "critical notice: opcode 13, node 0 0x0, node 1 0x0, node 2 0xa3");
    ASSERT_TRUE(poll_until([&] { return !read_file(marker).empty(); })) << log_text();
    std::string record = read_file(marker);
    record.erase(record.find_last_not_of('\n') + 1);
    EXPECT_NE(record.find("critical_err_info_"), std::string::npos) << record;
    EXPECT_FALSE(read_file(record).empty()) << record;
    EXPECT_EQ(log_text().find(kPassword), std::string::npos) << "no password in the log";
}

// A busy node (187) is not critical: nothing is reported and the node is
// left ready for the daemon's next attempt. (The clock stands still, so no
// automatic attempt follows: the simulated node did log the user in behind
// its busy answer and would refuse a second login.)
TEST_F(LoginRows, ABusyNodeIsNotCritical) {
    use_offset_clock();
    start_cluster(2);
    ASSERT_FALSE(HasFatalFailure());
    freeze_clock();
    sim_.node(1).faults().add(login_fault(187));
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ask(login_cmd()), "login 0x0") << log_text();
    EXPECT_TRUE(wait_log("Login command completed")) << log_text();
    EXPECT_EQ(state_of(1), SRV_READY);
    EXPECT_EQ(state_of(0), SRV_LOGGED_IN);
    std::this_thread::sleep_for(Ms(300));
    EXPECT_TRUE(acted("critical notice").empty());
    EXPECT_EQ(log_text().find("Handling critical error"), std::string::npos);
}

// A node that refuses with 164 is left alone for 300 s (on the injected
// clock); its refusal after the wait is a relock and not critical again.
TEST_F(LoginRows, A164IsRetriedAfter300SecondsAndASecondOneIsNotCritical) {
    use_offset_clock();
    start_cluster(2);
    ASSERT_FALSE(HasFatalFailure());
    sim_.node(1).faults().add(login_fault(164, 2));
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ask(login_cmd()), "login 0x0") << log_text();
    ASSERT_TRUE(wait_acted("critical notice", 2)) << log_text();
    EXPECT_EQ(acted("critical notice")[0].note,
              "critical notice: opcode 13, node 0 0x0, node 1 0xa4");
    EXPECT_TRUE(wait_state(1, SRV_READY));
    advance_clock(Ms(200000));
    std::this_thread::sleep_for(Ms(1500));  // ticks run; none may log node 1 in
    EXPECT_EQ(sim_.log().count(1, 'V', 13).requests, 1u);
    advance_clock(Ms(101000));
    ASSERT_TRUE(wait_logins(1, 2)) << log_text();
    ASSERT_TRUE(wait_log("Login failed with response code 0xa4 on server: 1", 2)) << log_text();
    std::this_thread::sleep_for(Ms(500));
    EXPECT_EQ(acted("critical notice").size(), 2u) << "the relock is not reported";
    EXPECT_EQ(state_of(1), SRV_READY);
    EXPECT_EQ(state_of(0), SRV_LOGGED_IN);
}

// No server the login could go to: 0x30000080, and nothing is sent.
TEST_F(LoginRows, NoUsableServerAnswers80) {
    start_cluster(1);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    set_state(0, SRV_HANG);
    EXPECT_EQ(ask(login_cmd()), "login 0x30000080") << log_text();
    EXPECT_EQ(sim_.log().count(0, 'V', 13).requests, 0u);
    pthread_mutex_lock(&lgn_lock);
    EXPECT_EQ(glgn_info.creds_stored, 0);
    pthread_mutex_unlock(&lgn_lock);
}

// Two applications log in at once: one cluster login, both answered and
// counted logged in.
TEST_F(LoginRows, TwoApplicationsLogInAtOnce) {
    start_cluster(3);
    ASSERT_FALSE(HasFatalFailure());
    aw::ChildProcess other;
    start_client();
    start_client(other);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(client_.say(login_cmd() + "\n"));
    ASSERT_TRUE(other.say(login_cmd() + "\n"));
    EXPECT_EQ(client_.line(Ms(60000)), "login 0x0") << log_text();
    EXPECT_EQ(other.line(Ms(60000)), "login 0x0") << log_text();
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(sim_.log().count(n, 'V', 13).requests, 1u) << n;
    pthread_mutex_lock(&lgn_lock);
    EXPECT_EQ(glgn_info.app_count, 2);
    pthread_mutex_unlock(&lgn_lock);
    EXPECT_EQ(ask(other, "info"), "info 0x0");
    other.say("quit\n");
    other.wait(nullptr, Ms(10000));
}

// The requester leaves while the login runs: once the answers are in, the
// daemon logs out again, from the tick, on the management connections.
TEST_F(LoginRows, TheRequesterLeavingMidLoginLeavesALogoutOnManagementConnections) {
    start_cluster(2);
    ASSERT_FALSE(HasFatalFailure());
    hsmsim::AnswerFault slow;
    slow.command = hsmsim::CommandKey{'V', 13};
    slow.delay = Ms(1500);
    sim_.node(1).faults().add(slow);
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(client_.say(login_cmd() + "\n"));
    ASSERT_TRUE(wait_logins(1, 1));
    client_.kill_and_reap();
    ASSERT_TRUE(wait_log("App has disconnected. Logging out from all servers")) << log_text();
    for (uint32_t n = 0; n < 2; ++n) {
        ASSERT_TRUE(poll_until([&] { return sim_.log().count(n, 'V', 14).requests >= 1; }))
            << n << log_text();
        for (const auto &o : sim_.log().select(ObsKind::Received))
            if (o.node_id == n && o.has_packet && o.packet.opcode == 14)
                EXPECT_EQ(o.role, hsmsim::Role::Management) << n;
    }
    for (uint32_t n = 0; n < 2; ++n) EXPECT_TRUE(wait_state(n, SRV_READY, Ms(60000))) << n;
    pthread_mutex_lock(&lgn_lock);
    EXPECT_EQ(glgn_info.app_count, 0);
    EXPECT_EQ(glgn_info.creds_stored, 0);
    pthread_mutex_unlock(&lgn_lock);
}

// A two-factor login: the smart-card stand-in signs each server's block
// (frames 0-2) and every node verifies the signature with the utility's
// key. Frames the login does not wait for (index 40, index 3 = the number
// of entries, a second frame for an entry already signed) change nothing.
TEST_F(LoginRows, ATwoFactorLoginIsSignedByTheSmartCardUtilityForEveryNode) {
    const std::string key = dir_.file("scard.pem");
    {
        EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
        FILE *f = std::fopen(key.c_str(), "w");
        PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        EVP_PKEY_free(k);
    }
    DaemonOptions o;
    o.dualfactor_port = aw::free_loopback_port();
    start_cluster(
        3,
        [&](hsmsim::NodeConfig &c, hsmsim::UserSpec &u) {
            c.second_factor_key = key;
            u.two_factor = true;
        },
        o);
    ASSERT_FALSE(HasFatalFailure());
    aw::scard::StandinConfig sc;
    sc.port = o.dualfactor_port;
    sc.sign_key = key;
    sc.write_chunk = 2048;  // slow answers: the login waits while frames are injected
    sc.chunk_pause = Ms(150);
    aw::scard::ScardStandin standin(sc);
    std::string err;
    ASSERT_TRUE(poll_until([&] { return standin.start(&err); })) << err;
    ASSERT_TRUE(standin.wait_hello());
    ASSERT_TRUE(wait_log("Dual Factor Client received compatible version")) << log_text();
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(client_.say(login_cmd("login2fa") + "\n"));
    ASSERT_TRUE(standin.wait_requests(3)) << log_text();
    const auto frames = standin.requests();
    const uint64_t op = scard_frame_context(frames[0]);
    for (const auto &f : frames) EXPECT_EQ(scard_frame_context(f), op);
    uint8_t bogus[256];
    std::memset(bogus, 0x33, sizeof bogus);
    auto inject = [&](uint8_t index) {
        DaemonMsgHeader h{};
        h.op_ctx = op;
        h.serveridx = index;
        return ha_scard_reply(&h, bogus, sizeof bogus);
    };
    inject(40);
    inject(3);
    // Once the first node has its signed login, its entry takes no more.
    ASSERT_TRUE(poll_until([&] {
        for (uint32_t n = 0; n < 3; ++n)
            if (sim_.log().count(n, 'V', 13).requests) return true;
        return false;
    }));
    inject(0);
    EXPECT_EQ(client_.line(Ms(60000)), "login 0x0") << log_text();
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_TRUE(wait_state(n, SRV_LOGGED_IN)) << n;
        EXPECT_EQ(sim_.log().count(n, 'V', 13).requests, 1u) << n;
    }
    EXPECT_EQ(acted("second factor of \"alice\" verified").size(), 3u);
    for (const auto &v : sim_.log().select(ObsKind::Violation))
        ADD_FAILURE() << "node " << v.node_id << ": " << v.note << "\n" << log_text();
    EXPECT_TRUE(wait_log("Received invalid server number from DFC.", 2));
    standin.stop();
}

// User authorizations through the daemon: the node's slot steers and
// refuses, the daemon's mutual-authentication signature is verified by the
// node, and a 164 makes the daemon reconnect that node.
TEST_F(LoginRows, UserAuthorizationsHoldTheirNodeAndA164Reconnects) {
    DaemonOptions o;
    o.client_extra = {{"e2e_mutual_auth_cert_path", "\"" + pki_.e2e_client.cert + "\""},
                      {"e2e_mutual_auth_pkey", "\"" + pki_.e2e_client.key + "\""}};
    start_cluster(
        2, [&](hsmsim::NodeConfig &c, hsmsim::UserSpec &) { c.mutual_auth_cert = pki_.e2e_client.cert; },
        o);
    ASSERT_FALSE(HasFatalFailure());
    start_client();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ask(login_cmd()), "login 0x0") << log_text();
    auto alloc = [&]() {
        std::string l = ask("alloc");
        EXPECT_EQ(l.compare(0, 10, "alloc 0x0 "), 0) << l;
        return l.size() > 10 ? l.substr(10) : std::string("0");
    };
    auto authorize = [&](const std::string &ctx, const char *key, const char *how = "") {
        return ask(std::string("authorize ") + kUser + " " + kPassword + " " + key + " " + ctx +
                   " " + how);
    };
    std::string ctx = alloc();
    const uint32_t node = static_cast<uint32_t>(std::stoull(ctx, nullptr, 16) >> 56);
    EXPECT_EQ(authorize(ctx, "2a0011"), "authorize 0x0") << log_text();
    EXPECT_EQ(sim_.log().count(node, 'V', 266).requests, 1u);
    EXPECT_EQ(authorize(ctx, "2a0011"), "authorize 0x219") << "537: already held";
    EXPECT_EQ(authorize(ctx, "2a0012"), "authorize 0x4000005d") << "the node's slot is busy";
    EXPECT_EQ(sim_.log().count(node, 'V', 266).requests, 1u);
    // Freeing the context drops its authorization; the daemon's own
    // signature then goes with the next one.
    EXPECT_EQ(ask("free " + ctx), "free 0x0");
    ctx = alloc();
    const uint32_t node2 = static_cast<uint32_t>(std::stoull(ctx, nullptr, 16) >> 56);
    EXPECT_EQ(authorize(ctx, "2a0012", "ma"), "authorize 0x0") << log_text();
    EXPECT_EQ(acted("mutual-authentication signature of \"alice\" verified").size(), 1u);
    EXPECT_TRUE(sim_.log().select(ObsKind::Violation).empty());
    EXPECT_EQ(ask("free " + ctx), "free 0x0");

    // The firmware invalidated the session: 164, and the node reconnects and
    // is logged in again.
    ctx = alloc();
    const uint32_t node3 = static_cast<uint32_t>(std::stoull(ctx, nullptr, 16) >> 56);
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{'V', 266};
    f.hsm_status = 164;
    sim_.node(node3).faults().add(f);
    EXPECT_EQ(authorize(ctx, "2a0013"), "authorize 0xa4") << log_text();
    EXPECT_TRUE(wait_log("Reconnect with node " + std::to_string(node3) +
                         " as always auth session is invalidated by firmware"));
    EXPECT_TRUE(wait_log(completed(node3), 2)) << log_text();
    EXPECT_TRUE(wait_state(node3, SRV_LOGGED_IN)) << log_text();
    (void)node2;
}

}  // namespace
}  // namespace awtest
