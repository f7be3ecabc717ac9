// The cluster login and logout on the fake cluster: what each server is
// sent, how its answer moves its state, what the requester and the waiting
// applications are answered, when the login counts as critical, the logout's
// decision table and the marking of servers for reconnection.
#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app_intake.h"
#include "cluster_login.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "ha_hooks.h"
#include "login_info.h"
#include "net_internal.h"
#include "scard_link.h"
#include "op_test_util.h"
#include "server_ctx.h"
#include "workqueue.h"

namespace awtest {
namespace {

// Plays cluster login and logout, opcodes 13 and 14, against several fake servers. An
// application's request or the daemon's own call starts the operation, the test answers for each
// server, and it then compares the servers' states, the answers to applications and the login
// record glgn_info. That record is guarded by lgn_lock; the pending-login list and the reconnect
// mark have their own locks. app_login puts the requester on the pending list before it submits.
// The login state is global, so the fixture resets it before and after each test.
constexpr const char *kPassword = "s3cret-pw!";
constexpr uint32_t kSecondFactor = 0x40000000;  // login flag: signed by the smart-card utility

std::vector<uint8_t> login_body(const char *name, const char *pw, uint32_t flags = 0,
                                uint32_t user_type = 1) {
    const size_t pw_len = std::strlen(pw);
    // A fixed part of 64 bytes, the password and one zero byte: for kPassword that is 64 + 10 + 1
    // = 75.
    std::vector<uint8_t> b(64 + pw_len + 1, 0);
    auto put = [&](size_t at, uint32_t v) {
        b[at] = static_cast<uint8_t>(v >> 24);
        b[at + 1] = static_cast<uint8_t>(v >> 16);
        b[at + 2] = static_cast<uint8_t>(v >> 8);
        b[at + 3] = static_cast<uint8_t>(v);
    };
    put(8, flags);
    put(20, user_type);
    // The name field runs from byte 28 to the password length at 60, so a name must stay below 32
    // characters to keep a zero behind it.
    std::memcpy(b.data() + 28, name, std::strlen(name));
    // The declared length leaves out the closing zero byte.
    put(60, static_cast<uint32_t>(pw_len));
    std::memcpy(b.data() + 64, pw, pw_len);
    return b;
}

// A login answer body carrying a nonce of `n` bytes (value 0xA0 + i) in a
// body of `body_len` bytes (at least 24 + n unless a short body is tested).
std::vector<uint8_t> nonce_answer(uint16_t n, size_t body_len) {
    // body_len must be at least 18, as the two length bytes are written without a check.
    std::vector<uint8_t> b(body_len, 0);
    b[16] = static_cast<uint8_t>(n >> 8);
    b[17] = static_cast<uint8_t>(n);
    for (size_t i = 24; i < body_len; ++i) b[i] = static_cast<uint8_t>(0xA0 + (i - 24));
    return b;
}

bool contains(const std::vector<uint8_t> &hay, const char *needle) {
    // Built from the whole range and not as a C string, so zero bytes in a binary body do not end
    // the search early.
    const std::string h(hay.begin(), hay.end());
    return h.find(needle) != std::string::npos;
}

// Puts login record, logout bookkeeping and reconnect mark back to idle. Each lock is released
// before the next step, so no two are held at once here, and functions ending in no_lock are
// called with the lock already taken.
void reset_login_globals() {
    pthread_mutex_lock(&lgn_lock);
    reset_user_details_no_lock();
    glgn_info.app_count = 0;
    glgn_info.progress = LGN_IDLE;
    glgn_info.creds_stored = 0;
    glgn_info.logout_requested = 0;
    pthread_mutex_unlock(&lgn_lock);
    init_logout_reconn();
    pthread_mutex_lock(&ontimeout_pending_lock);
    pending_servers_to_reconnect = 0;
    pthread_mutex_unlock(&ontimeout_pending_lock);
}

class ClusterLogin : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = nullptr;

    void SetUp() override {
        reset_login_globals();
        // A critical login writes its record here, inside the test's own directory.
        std::snprintf(conf.logfiles_location, sizeof conf.logfiles_location, "%s/",
                      cl_.dir().c_str());
        app_ = cl_.add_app(0);
    }
    void TearDown() override {
        // Finished operations go first, while the state they belong to is still in place.
        scan();
        pthread_mutex_lock(&login_pending_lock);
        // The empty callback drops waiting requesters without answering them, so none is left over
        // for the next test.
        take_pending_logins_no_lock([](const PendingLogin &, void *) {}, nullptr);
        pthread_mutex_unlock(&login_pending_lock);
        reset_login_globals();
        // One logout test sets a worker number; -1 again stands for the main thread.
        th_worker_id = -1;
        conf.dualfactor_enable = 0;
    }

    ServerCtx *ready_server(uint32_t node, uint32_t state = SRV_READY, int workers = 0) {
        ServerCtx *s = cl_.add_server(node, state, workers);
        pthread_mutex_lock(&s->mutex);
        // Each node gets its own key bytes, 0x40 plus the node number, so password blocks for
        // different servers are made with different keys.
        std::memset(s->pek, 0x40 + static_cast<int>(node), sizeof s->pek);
        s->nonce_len = 8;
        std::memset(s->nonce, 0x11, 8);
        pthread_mutex_unlock(&s->mutex);
        return s;
    }

    // An application login as the intake hands it on: the requester waits
    // on the pending-login list first.
    DaemonMsgHeader app_login(Connection *app, uint32_t req_id = 91, const char *pw = kPassword,
                              uint32_t flags = 0) {
        DaemonMsgHeader h = app_request(app, 13, 'V', req_id);
        pthread_mutex_lock(&login_pending_lock);
        // The list belongs to login_pending_lock, which is released again before the request is
        // submitted.
        EXPECT_TRUE(add_app_to_pending_login_list_no_lock(app, &h));
        pthread_mutex_unlock(&login_pending_lock);
        EXPECT_EQ(submit(&h, login_body("alice", pw, flags)), 0);
        return h;
    }

    std::vector<SentMsg> sent_opcode(uint16_t opcode) const {
        std::vector<SentMsg> out;
        for (const SentMsg &m : cl_.e2e_sent())
            if (m.hdr.opcode == opcode) out.push_back(m);
        return out;
    }

    std::vector<SentMsg> answers(Connection *app) const { return cl_.plain_to(app); }

    // Takes lgn_lock itself, so it must not be called while the test holds that lock.
    int32_t progress() const {
        pthread_mutex_lock(&lgn_lock);
        const int32_t p = glgn_info.progress;
        pthread_mutex_unlock(&lgn_lock);
        return p;
    }
    int32_t app_count() const {
        pthread_mutex_lock(&lgn_lock);
        const int32_t n = glgn_info.app_count;
        pthread_mutex_unlock(&lgn_lock);
        return n;
    }
    bool logged_text(const char *line) const {
        return cl_.log().text().find(line) != std::string::npos;
    }
};

TEST_F(ClusterLogin, EveryReadyServerLogsInAndTheRequesterIsAnsweredOnce) {
    for (uint32_t n = 0; n < 3; ++n) ready_server(n);
    DaemonMsgHeader h = app_login(app_);
    OpContext *ctx = ctx_of(h);
    ASSERT_NE(ctx, nullptr);

    const std::vector<SentMsg> sent = sent_opcode(13);
    ASSERT_EQ(sent.size(), 3u);
    for (const SentMsg &m : sent) {
        EXPECT_EQ(m.hdr.op_ctx, h.op_ctx);
        // All ones, not the requester's connection: op_ctx is what ties the message to this login.
        EXPECT_EQ(m.hdr.inconn, ~0ull);
        EXPECT_FALSE(contains(m.body, kPassword)) << "the password travels only encrypted";
        EXPECT_TRUE(contains(m.body, "alice"));
    }
    for (uint32_t n = 0; n < 3; ++n) {
        // The node is read from the connection's owner, so the test does not depend on the order
        // in which servers are sent to. What it requires is the management connection of that
        // node.
        EXPECT_EQ(sent[n].conn, cl_.mgmt_conn(static_cast<uint32_t>(
                                    static_cast<ServerCtx *>(sent[n].conn->owner)->nodeid)));
        EXPECT_EQ(cl_.state(n), SRV_LOGIN_RUNNING);
    }
    EXPECT_EQ(progress(), LGN_LOGIN_RUNNING);
    // The requester hears nothing while servers are still to answer; the single answer comes with
    // the last of them.
    EXPECT_TRUE(answers(app_).empty());

    for (uint32_t n = 0; n < 3; ++n)
        EXPECT_EQ(answer(ctx, cl_.mgmt_conn(n), 0, nonce_answer(16, 152), 13), 0);
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(cl_.state(n), SRV_LOGGED_IN);
        ServerCtx *s = cl_.server(n);
        EXPECT_EQ(s->login_nonce_len, 16);
        EXPECT_EQ(s->login_nonce[0], 0xA0);
        EXPECT_EQ(s->login_nonce[15], 0xAF);
    }
    const std::vector<SentMsg> replies = answers(app_);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].hdr.status, 0u);
    EXPECT_EQ(replies[0].hdr.req_id, 91u);
    EXPECT_EQ(progress(), LGN_IDLE);
    EXPECT_EQ(app_count(), 1);
    EXPECT_EQ(pending_login_count(), 0u);
    pthread_mutex_lock(&lgn_lock);
    // The credentials stay stored after a success, and a login that the daemon starts itself works
    // from them.
    EXPECT_EQ(glgn_info.creds_stored, 1);
    EXPECT_STREQ(glgn_info.user_name, "alice");
    pthread_mutex_unlock(&lgn_lock);
    scan();
    // The answer to the application ends the login, but the operation's record goes with the next
    // scan.
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(ClusterLogin, AWaitingApplicationIsAnsweredWithTheLoginAndCountedLoggedIn) {
    ready_server(0);
    Connection *second = cl_.add_app(0);
    DaemonMsgHeader h = app_login(app_, 91);
    // The second application submits no operation of its own. Being on the pending list is enough
    // to get an answer from the login already running, under its own request id.
    DaemonMsgHeader w = app_request(second, 13, 'V', 92);
    pthread_mutex_lock(&login_pending_lock);
    ASSERT_TRUE(add_app_to_pending_login_list_no_lock(second, &w));
    pthread_mutex_unlock(&login_pending_lock);
    EXPECT_EQ(answer(ctx_of(h), cl_.mgmt_conn(0), 0, nonce_answer(8, 152), 13), 0);
    ASSERT_EQ(answers(second).size(), 1u);
    EXPECT_EQ(answers(second)[0].hdr.req_id, 92u);
    EXPECT_EQ(answers(second)[0].hdr.status, 0u);
    ASSERT_EQ(answers(app_).size(), 1u);
    EXPECT_EQ(answers(app_)[0].hdr.req_id, 91u);
}

// One server answers 0 and the other the row's status.
TEST_F(ClusterLogin, EachFailureMovesItsServerAndDecidesWhetherTheLoginIsCritical) {
    // Read across: a refusal with 163 leaves the server in SRV_LOGIN_FAILED, 0x40000081 marks it
    // for reconnection, and the other four return it to SRV_READY. Of the six, 187 and 261 are the
    // ones that do not make the login critical.
    struct Row {
        uint32_t status;
        uint32_t state_after;
        bool critical;
        bool reconnect;
    } rows[] = {
        {163, SRV_LOGIN_FAILED, true, false},
        {187, SRV_READY, false, false},
        {261, SRV_READY, false, false},
        {164, SRV_READY, true, false},
        {0x40000081, SRV_RECONNECT_PENDING, true, true},
        {0x12, SRV_READY, true, false},
    };
    ready_server(0);
    ready_server(1);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.status);
        reset_login_globals();
        cl_.set_state(0, SRV_READY);
        cl_.set_state(1, SRV_READY);
        // A refusal with 164 stamps this time, and a stamped server is treated differently at its
        // next login, so each row starts from zero.
        cl_.server(1)->login_try_time = timespec{};
        cl_.clear_sent();
        DaemonMsgHeader h = app_login(app_, 91);
        OpContext *ctx = ctx_of(h);
        ASSERT_EQ(sent_opcode(13).size(), 2u);
        EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 0, nonce_answer(8, 152), 13), 0);
        EXPECT_EQ(answer(ctx, cl_.mgmt_conn(1), r.status, {}, 13), 0);
        EXPECT_EQ(cl_.state(0), SRV_LOGGED_IN);
        EXPECT_EQ(cl_.state(1), r.state_after);
        // Critical is about the cluster and not the requester: the application gets 0 below even
        // when this is set.
        EXPECT_EQ(ctx->critical != 0, r.critical);
        ASSERT_EQ(answers(app_).size(), 1u);
        EXPECT_EQ(answers(app_)[0].hdr.status, 0u);  // a partial success
        pthread_mutex_lock(&ontimeout_pending_lock);
        EXPECT_EQ(pending_servers_to_reconnect != 0, r.reconnect);
        pthread_mutex_unlock(&ontimeout_pending_lock);
        scan();
        // The requester was answered with success, so the next row logs in from a new connection.
        cl_.close_app(app_);
        app_ = cl_.add_app(0);
    }
    EXPECT_TRUE(logged_text("Node :1 is in critical state due to login failure"));
}

TEST_F(ClusterLogin, AServerThatRefusedWith164WaitsAndASecondRefusalIsNotCritical) {
    ready_server(0);
    // The daemon's own login while an application stays logged in (so the
    // credentials and the wait are kept).
    pthread_mutex_lock(&lgn_lock);
    // Set up by hand, because login_to_all_servers has no request to take the credentials from.
    glgn_info.app_count = 1;
    glgn_info.creds_stored = 1;
    set_user_details_no_lock("alice", kPassword, 10, 1, 0);
    pthread_mutex_unlock(&lgn_lock);
    login_to_all_servers();
    ASSERT_EQ(sent_opcode(13).size(), 1u);
    // No request header exists for a login the daemon starts, so the operation is found through
    // the header the server was sent.
    OpContext *ctx = ctx_of(sent_opcode(13)[0].hdr);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 164, {}, 13), 0);
    EXPECT_NE(ctx->critical, 0) << "a first refusal";
    scan();
    // The refusal was stamped with its time, from which the wait is counted.
    EXPECT_FALSE(timespec_is_zero(cl_.server(0)->login_try_time));
    EXPECT_EQ(cl_.state(0), SRV_READY);

    // Within the wait the daemon's login leaves the server alone.
    cl_.clear_sent();
    // The wait is 300 seconds: at 299 no login is sent to the server, and with one second more it
    // is.
    cl_.advance_s(299);
    login_to_all_servers();
    EXPECT_TRUE(sent_opcode(13).empty());
    scan();

    cl_.advance_s(1);
    login_to_all_servers();
    ASSERT_EQ(sent_opcode(13).size(), 1u);
    ctx = ctx_of(sent_opcode(13)[0].hdr);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 164, {}, 13), 0);
    // A server that refuses with 164 again after its wait does not make the login critical, unlike
    // the first refusal.
    EXPECT_EQ(ctx->critical, 0) << "relocked";
    EXPECT_EQ(cl_.state(0), SRV_READY);
    scan();
}

TEST_F(ClusterLogin, NoUsableServerAnswers80AndForgetsTheCredentials) {
    // Neither a server that is down nor one still in SRV_APP_INIT_SENT is sent a login.
    ready_server(0, SRV_DOWN);
    ready_server(1, SRV_APP_INIT_SENT);
    DaemonMsgHeader h = app_login(app_);
    (void)h;
    // app_login has already checked that submit returned 0, so the failure reaches the requester
    // through the answer and not through the result.
    EXPECT_TRUE(sent_opcode(13).empty());
    EXPECT_TRUE(logged_text("Login not send to any server"));
    ASSERT_EQ(answers(app_).size(), 1u);
    EXPECT_EQ(answers(app_)[0].hdr.status, HA_ST_FAILED);
    pthread_mutex_lock(&lgn_lock);
    EXPECT_EQ(glgn_info.creds_stored, 0);
    EXPECT_EQ(glgn_info.user_name[0], '\0');
    EXPECT_EQ(glgn_info.password[0], '\0');
    pthread_mutex_unlock(&lgn_lock);
    // Back to idle even though nothing was sent; a login left as running would make the next one
    // be dropped.
    EXPECT_EQ(progress(), LGN_IDLE);
    EXPECT_EQ(app_count(), 0);
}

TEST_F(ClusterLogin, ASilentServerTimesOutAfter420SecondsAndIsMarkedForReconnect) {
    ready_server(0);
    DaemonMsgHeader h = app_login(app_);
    ASSERT_NE(ctx_of(h), nullptr);
    // At 419 seconds the login is still waiting, at 421 it has ended, which puts both sides of the
    // 420-second limit under test.
    cl_.advance_s(419);
    scan();
    EXPECT_TRUE(answers(app_).empty());
    cl_.advance_s(2);
    scan();
    ASSERT_EQ(answers(app_).size(), 1u);
    EXPECT_EQ(answers(app_)[0].hdr.status, HA_ST_TIMED_OUT);
    // A server that stayed silent is in an unknown state, so it is marked for a new connection
    // instead of going back to SRV_READY.
    EXPECT_EQ(cl_.state(0), SRV_RECONNECT_PENDING);
    pthread_mutex_lock(&ontimeout_pending_lock);
    EXPECT_EQ(pending_servers_to_reconnect, 1);
    pthread_mutex_unlock(&ontimeout_pending_lock);
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(ClusterLogin, TheLastLoggedInServerLostEndsTheLogin) {
    ready_server(0);
    ready_server(1);
    DaemonMsgHeader h = app_login(app_);
    EXPECT_EQ(answer(ctx_of(h), cl_.mgmt_conn(0), 0, nonce_answer(8, 152), 13), 0);
    // Server 1 never answers. Its loss counts as its end of the login, and since server 0 had
    // succeeded the requester is answered 0.
    cleanup_ha_ops_to_server(cl_.server(1));
    ASSERT_EQ(answers(app_).size(), 1u);
    EXPECT_EQ(answers(app_)[0].hdr.status, 0u);
    EXPECT_TRUE(logged_text("Last server for HA context"));
}

TEST_F(ClusterLogin, ALoginWhileOneRunsIsDroppedUnanswered) {
    ready_server(0);
    pthread_mutex_lock(&lgn_lock);
    // The progress value alone plays the running login, so the call below has to turn back before
    // it creates an operation.
    glgn_info.progress = LGN_LOGIN_RUNNING;
    glgn_info.creds_stored = 1;
    set_user_details_no_lock("alice", kPassword, 10, 1, 0);
    pthread_mutex_unlock(&lgn_lock);
    login_to_all_servers();
    EXPECT_TRUE(cl_.e2e_sent().empty());
    // No operation may be left behind by a dropped login, or it would sit there until its time
    // limit.
    EXPECT_EQ(ha_live_op_count(), 0u);
    EXPECT_TRUE(logged_text("Login/Logout operation in progress."));
}

TEST_F(ClusterLogin, RefusedRequestsAreAnsweredAndStartNothing) {
    ready_server(0);
    struct Row {
        std::vector<uint8_t> body;
        uint32_t status;
    } rows[] = {
        {std::vector<uint8_t>(63, 0), 129},
        {login_body("alice", kPassword, 0, 2), 219},
    };
    // A declared password longer than the body.
    std::vector<uint8_t> longer = login_body("alice", kPassword);
    // Byte 63 is the lowest byte of the password length at 60. It now declares 200 where 11 bytes
    // follow the fixed part.
    longer[63] = 200;
    // The rows are copied, so the third one, which needs the changed body, can be added here.
    for (Row r : {rows[0], rows[1], Row{longer, 129}}) {
        cl_.clear_sent();
        DaemonMsgHeader h = app_request(app_, 13, 'V', 5);
        EXPECT_EQ(submit(&h, r.body), -1);
        ASSERT_EQ(answers(app_).size(), 1u);
        EXPECT_EQ(answers(app_)[0].hdr.status, r.status);
        EXPECT_TRUE(cl_.e2e_sent().empty());
        // A refused request must leave the progress idle, because a value left on running would
        // block later logins.
        EXPECT_EQ(progress(), LGN_IDLE);
        scan();
    }
}

TEST_F(ClusterLogin, TheRequesterGoneMidLoginLeavesALogoutThatTheDaemonSendsOnManagement) {
    // Each server has a worker connection as well, so the check on the logout further down can
    // tell management from worker.
    ready_server(0, SRV_READY, 1);
    ready_server(1, SRV_READY, 1);
    DaemonMsgHeader h = app_login(app_);
    // Closed before a server has answered: the login runs on to its end and then finds no
    // requester to answer.
    cl_.close_app(app_);
    EXPECT_EQ(answer(ctx_of(h), cl_.mgmt_conn(0), 0, nonce_answer(8, 152), 13), 0);
    EXPECT_EQ(answer(ctx_of(h), cl_.mgmt_conn(1), 0, nonce_answer(8, 152), 13), 0);
    EXPECT_TRUE(logged_text("App has disconnected. Logging out from all servers"));
    pthread_mutex_lock(&lgn_lock);
    // The end of the login does not send the logout itself; it leaves the pending state and a
    // request flag for the daemon to act on.
    EXPECT_EQ(glgn_info.progress, LGN_LOGOUT_PENDING);
    EXPECT_EQ(glgn_info.logout_requested, 1);
    // The test takes the request over here and then calls the logout itself.
    glgn_info.logout_requested = 0;
    pthread_mutex_unlock(&lgn_lock);
    scan();

    cl_.clear_sent();
    th_worker_id = -1;  // the tick runs on the main thread
    // LGN_LOGOUT_PENDING does not block this call; the daemon's own logout starts from it just as
    // from idle.
    logout_from_all_servers();
    const std::vector<SentMsg> out = sent_opcode(14);
    ASSERT_EQ(out.size(), 2u);
    for (const SentMsg &m : out)
        EXPECT_EQ(m.conn, cl_.mgmt_conn(static_cast<ServerCtx *>(m.conn->owner)->nodeid));
    OpContext *ctx = ctx_of(out[0].hdr);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 0, {}, 14), 0);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(1), 0, {}, 14), 0);
    // After the logout the servers are not ready again at once: they wait for a new connection
    // first.
    EXPECT_EQ(cl_.state(0), SRV_RECONNECT_PENDING);
    EXPECT_EQ(cl_.state(1), SRV_RECONNECT_PENDING);
    EXPECT_EQ(progress(), LGN_IDLE);
}

// A server that answers the same login twice is counted once: the second
// answer neither ends the login before the other servers answered nor
// overwrites the first one's status.
TEST_F(ClusterLogin, ARepeatedAnswerFromOneServerIsNotCountedAgain) {
    for (uint32_t n = 0; n < 3; ++n) ready_server(n);
    DaemonMsgHeader h = app_login(app_);
    OpContext *ctx = ctx_of(h);
    ASSERT_EQ(sent_opcode(13).size(), 3u);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 0, nonce_answer(8, 152), 13), 0);
    // Node 0 has already answered with 0. If this 163 were counted, node 1 would bring the count
    // to three and the login would end without node 2; if it were stored, node 0 would look
    // failed.
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 163, {}, 13), 0);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(1), 0, nonce_answer(8, 152), 13), 0);
    EXPECT_TRUE(answers(app_).empty()) << "node 2 has not answered yet";
    EXPECT_EQ(cl_.state(0), SRV_LOGGED_IN);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(2), 0, nonce_answer(8, 152), 13), 0);
    EXPECT_EQ(cl_.state(2), SRV_LOGGED_IN);
    ASSERT_EQ(answers(app_).size(), 1u);
    EXPECT_EQ(answers(app_)[0].hdr.status, 0u);
    // The first answer's status stands.
    EXPECT_EQ(ctx->node_status[0].status, 0);
    EXPECT_EQ(ctx->critical, 0);
}

TEST(LoginNonce, ALengthTheAnswerDoesNotHoldKeepsTheOldNonce) {
    // A nonce is taken if it has at most 128 bytes and the body holds 24 plus its length. So 8
    // fits a body of 32 and 9 does not, 128 fits 152, and 129 is refused even with 200 bytes. A
    // length of 0 is valid and empties the old nonce.
    struct Row {
        uint16_t n;
        size_t body;
        bool stored;
    } rows[] = {
        {8, 32, true},     {0, 24, true},    {9, 32, false}, {128, 152, true},
        {129, 200, false}, {0xFFFF, 64, false}, {4, 20, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.n);
        // A bare record without a cluster is enough. The old nonce of 3 bytes starting with 0x55
        // shows whether the call changed anything.
        ServerCtx s{};
        s.login_nonce_len = 3;
        s.login_nonce[0] = 0x55;
        std::vector<uint8_t> body = nonce_answer(r.n, r.body);
        EXPECT_EQ(take_login_nonce(&s, body.data(), static_cast<uint32_t>(body.size())), r.stored);
        if (r.stored) {
            EXPECT_EQ(s.login_nonce_len, r.n);
            if (r.n) EXPECT_EQ(s.login_nonce[0], 0xA0);
        } else {
            EXPECT_EQ(s.login_nonce_len, 3);
            EXPECT_EQ(s.login_nonce[0], 0x55);
        }
    }
}

TEST_F(ClusterLogin, ASmartCardFrameReachesOnlyALoginWaitingForThatSignature) {
    ready_server(0);
    DaemonMsgHeader h = app_login(app_);
    OpContext *ctx = ctx_of(h);
    // A login without a second factor waits for servers, not signatures.
    uint8_t sig[256] = {0};
    DaemonMsgHeader f{};
    f.op_ctx = h.op_ctx;
    // serveridx picks an entry of the operation's signature list; this login asked for no
    // signature, so there is nothing for index 0 to match.
    f.serveridx = 0;
    EXPECT_EQ(ha_scard_reply(&f, sig, sizeof sig), 0);
    // Counted as a reply, the frame would end a login to one server before that server had
    // answered.
    EXPECT_EQ(ctx->reply_count, 0u);
    EXPECT_EQ(cl_.state(0), SRV_LOGIN_RUNNING);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 0, nonce_answer(8, 152), 13), 0);
    EXPECT_EQ(answers(app_).size(), 1u);
    scan();
    // An unknown pointer is never followed.
    f.op_ctx = 0x1234;
    // -1 marks an operation that does not exist, against 0 for one that exists but does not wait
    // for a signature.
    EXPECT_EQ(ha_scard_reply(&f, sig, sizeof sig), -1);
}

// A smart-card login waits for the utility's signature of each server's
// password block; a server whose record a membership change frees meanwhile
// is not followed when its signature comes back.
TEST_F(ClusterLogin, ASignatureForAServerFreedMeanwhileIsNotFollowed) {
    // The utility's connection: its hello accepted, frames held unsent.
    Connection *df = conn_alloc();
    df->conn_type = ConnType::Df;
    df->is_open = 1;
    // With renegotiating set and a hold buffer in place, outgoing frames are kept in hold_buf, so
    // no real connection is needed.
    df->renegotiating = 1;
    df->hold_buf = evbuffer_new();
    df->buf_ev = reinterpret_cast<bufferevent *>(df);  // never written: held
    scard_link_newconn(df);
    uint8_t hello[DF_HELLO_SIZE];
    // The utility's hello is made from the daemon's own values, so the two sides agree.
    df_hello_encode(df_hello_own(), hello);
    evbuffer *in = evbuffer_new();
    evbuffer_add(in, hello, sizeof hello);
    scard_link_data(df, in);
    evbuffer_free(in);
    // The link counts as connected after its hello has been accepted; without it the login would
    // fail at once and not wait for signatures.
    ASSERT_EQ(get_df_client_connid(), df);
    conf.dualfactor_enable = 1;
    ready_server(0);
    ready_server(1);
    DaemonMsgHeader h = app_login(app_, 3, kPassword, kSecondFactor);
    OpContext *ctx = ctx_of(h);
    auto *p = static_cast<LoginPriv *>(ctx->priv);
    // One entry per server: both password blocks are out for signing and neither server has been
    // sent its login.
    ASSERT_EQ(p->df_count, 2u);
    ServerCtx *gone = cl_.server(1);
    // The order of the entries is not assumed; the test looks up which one belongs to node 1.
    const uint8_t index = p->df_entries[0].server == gone ? 0 : 1;
    ASSERT_EQ(p->df_entries[index].server, gone);
    // From here on the entry refers to a record that is gone, while the login still waits for its
    // signature.
    cl_.release_server(1);
    uint8_t sig[256] = {0};
    DaemonMsgHeader f{};
    f.op_ctx = h.op_ctx;
    // The index of the entry, not the node number.
    f.serveridx = index;
    const size_t sent_before = cl_.e2e_sent().size();
    // The frame is accepted and logged, but the login for that entry goes no further and no
    // message leaves for a server.
    EXPECT_EQ(ha_scard_reply(&f, sig, sizeof sig), 0);
    EXPECT_TRUE(logged_text("Signature for login entry"));
    EXPECT_EQ(cl_.e2e_sent().size(), sent_before);
    // Nothing more comes for the freed record: the login ends at its limit.
    cl_.advance_s(421);
    scan();
    ASSERT_EQ(answers(app_).size(), 1u);
    EXPECT_EQ(answers(app_)[0].hdr.status, HA_ST_TIMED_OUT);
    EXPECT_EQ(ha_live_op_count(), 0u);
    // The link is told first, while the connection is still whole. The buffer is then freed and
    // both pointers are set to null before the record goes, as one is no longer valid and the
    // other never was.
    scard_link_closed(df);
    evbuffer_free(df->hold_buf);
    df->hold_buf = nullptr;
    df->buf_ev = nullptr;
    conn_free_record(df);
}

TEST_F(ClusterLogin, WithoutTheSmartCardUtilityASecondFactorLoginFailsEveryServer) {
    conf.dualfactor_enable = 1;
    ready_server(0);
    app_login(app_, 3, kPassword, kSecondFactor);
    // The password block has to be signed before a login can be sent, so without the utility no
    // server hears of it.
    EXPECT_TRUE(cl_.e2e_sent().empty());
    ASSERT_EQ(answers(app_).size(), 1u);
    EXPECT_EQ(answers(app_)[0].hdr.status, 247u);  // the one status of the cluster
    EXPECT_EQ(cl_.state(0), SRV_READY);  // back from 6 as the credentials were forgotten
}

// Prepares logout tests by writing the login record directly instead of running a login first.
// Server states are not touched here, so a test sets them itself through ready_server.
class ClusterLogout : public ClusterLogin {
  protected:
    void logged_in(int32_t apps, int32_t prog) {
        pthread_mutex_lock(&lgn_lock);
        glgn_info.app_count = apps;
        glgn_info.progress = prog;
        glgn_info.creds_stored = 1;
        set_user_details_no_lock("alice", kPassword, 10, 1, 0);
        pthread_mutex_unlock(&lgn_lock);
    }
};

TEST_F(ClusterLogout, TheDecisionTable) {
    // In the rows, an application's logout goes through when it is the last one (count 1) and the
    // record is idle. The daemon's own logout ignores the count and runs from idle or pending;
    // during a login it is noted in logout_requested for later, and during a logout it does
    // nothing.
    struct Row {
        int32_t apps;
        int32_t progress;
        bool own;
        bool logs_out;
        bool requested;
    } rows[] = {
        {2, LGN_IDLE, false, false, false},
        {2, LGN_LOGIN_RUNNING, false, false, false},
        {2, LGN_IDLE, true, true, false},
        {2, LGN_LOGOUT_PENDING, true, true, false},
        {2, LGN_LOGIN_RUNNING, true, false, true},
        {2, LGN_LOGOUT_RUNNING, true, false, false},
        {1, LGN_IDLE, false, true, false},
        {0, LGN_LOGOUT_PENDING, true, true, false},
        {1, LGN_LOGIN_RUNNING, false, false, false},
        {1, LGN_LOGIN_RUNNING, true, false, true},
        {1, LGN_LOGOUT_RUNNING, false, false, false},
        {0, LGN_LOGOUT_RUNNING, true, false, false},
    };
    ready_server(0, SRV_LOGGED_IN);
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.apps << "/" << r.progress << "/" << r.own);
        // Each row starts from a clean record and a logged-in server, since a row that logs out
        // leaves the server marked for reconnection.
        reset_login_globals();
        cl_.set_state(0, SRV_LOGGED_IN);
        logged_in(r.apps, r.progress);
        cl_.clear_sent();
        if (r.own) {
            logout_from_all_servers();
        } else {
            DaemonMsgHeader h = app_request(app_, 14, 'V', 8);
            // The result is left unchecked, because it is the messages and the record that tell
            // the rows apart.
            submit(&h, std::vector<uint8_t>(20, 0));
        }
        EXPECT_EQ(sent_opcode(14).size(), r.logs_out ? 1u : 0u);
        pthread_mutex_lock(&lgn_lock);
        EXPECT_EQ(glgn_info.logout_requested != 0, r.requested);
        if (r.logs_out) {
            // Checked before the server has answered: credentials and application count are wiped
            // when the logout starts, not when it ends.
            EXPECT_EQ(glgn_info.progress, LGN_LOGOUT_RUNNING);
            EXPECT_EQ(glgn_info.creds_stored, 0);
            EXPECT_EQ(glgn_info.app_count, 0);
            EXPECT_EQ(glgn_info.password[0], '\0');
        } else {
            EXPECT_EQ(glgn_info.progress, r.progress);
        }
        pthread_mutex_unlock(&lgn_lock);
        if (!r.own && !r.logs_out) {
            ASSERT_FALSE(answers(app_).empty());
            // An application whose logout is not carried out still gets an answer, with a status
            // of its own.
            EXPECT_EQ(answers(app_).back().hdr.status, 0x40000053u);
        }
        if (r.logs_out) {
            OpContext *ctx = ctx_of(sent_opcode(14)[0].hdr);
            // Ends the logout so that the next row does not meet an operation still running.
            EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 0, {}, 14), 0);
        }
        scan();
    }
}

TEST_F(ClusterLogout, LoggedInServersAreLoggedOutAndMarkedWhileDownOnesStay) {
    ready_server(0, SRV_LOGGED_IN, 2);
    ready_server(1, SRV_LOGGED_IN, 2);
    ready_server(2, SRV_DOWN, 2);
    logged_in(1, LGN_IDLE);
    th_worker_id = 1;  // an application's logout runs on its event thread
    DaemonMsgHeader h = app_request(app_, 14, 'V', 12);
    EXPECT_EQ(submit(&h, std::vector<uint8_t>(20, 0)), 0);
    const std::vector<SentMsg> out = sent_opcode(14);
    ASSERT_EQ(out.size(), 2u);
    for (const SentMsg &m : out) {
        const uint32_t node = static_cast<ServerCtx *>(m.conn->owner)->nodeid;
        // The worker connection is picked by the thread's number, here 1, whereas the daemon's own
        // logout uses the management connection.
        EXPECT_EQ(m.conn, cl_.worker_conn(node, 1));
    }
    EXPECT_EQ(cl_.state(0), SRV_LOGOUT_RUNNING);
    OpContext *ctx = ctx_of(h);
    EXPECT_EQ(answer(ctx, cl_.worker_conn(0, 1), 0, {}, 14), 0);
    // A failed logout is logged, with 0x12 shown as 18, but changes nothing else: the server is
    // marked like the other and the application is answered 0.
    EXPECT_EQ(answer(ctx, cl_.worker_conn(1, 1), 0x12, {}, 14), 0);
    EXPECT_TRUE(logged_text("Logout Failed on server 127.0.0.1 node 1, error: 18"));
    EXPECT_EQ(cl_.state(0), SRV_RECONNECT_PENDING);
    EXPECT_EQ(cl_.state(1), SRV_RECONNECT_PENDING);
    EXPECT_EQ(cl_.state(2), SRV_DOWN);
    ASSERT_EQ(answers(app_).size(), 1u);
    EXPECT_EQ(answers(app_)[0].hdr.status, 0u);
    // The daemon writes a body of 16 bytes here, although the servers answered with none.
    ASSERT_EQ(answers(app_)[0].body.size(), 16u);
    EXPECT_EQ(be32(answers(app_)[0].body.data()), 0u);
    pthread_mutex_lock(&g_logout_reconn.lock);
    EXPECT_EQ(g_logout_reconn.active, 1);
    EXPECT_EQ(g_logout_reconn.scan, 1);
    // The server that was down is not counted. Two marked servers give a wait of 4 seconds, and
    // the next test gets 10 seconds for five.
    EXPECT_EQ(g_logout_reconn.marked, 2);
    EXPECT_EQ(g_logout_reconn.wait_s, 4u);
    pthread_mutex_unlock(&g_logout_reconn.lock);
    EXPECT_EQ(progress(), LGN_IDLE);
}

TEST_F(ClusterLogout, FiveMarkedServersWaitTenSecondsAndNoneLoggedInCompletesAtOnce) {
    // A server whose login failed gets no logout but is marked for reconnection all the same,
    // while the ready one on node 5 is left as it is.
    for (uint32_t n = 0; n < 5; ++n) ready_server(n, SRV_LOGIN_FAILED);
    ready_server(5, SRV_READY);
    logged_in(1, LGN_IDLE);
    DaemonMsgHeader h = app_request(app_, 14, 'V', 12);
    EXPECT_EQ(submit(&h, std::vector<uint8_t>(20, 0)), 0);
    // With no server to wait for, the logout completes inside submit and the answer is already
    // there.
    EXPECT_TRUE(sent_opcode(14).empty());
    ASSERT_EQ(answers(app_).size(), 1u);
    EXPECT_EQ(answers(app_)[0].hdr.status, 0u);
    for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(cl_.state(n), SRV_RECONNECT_PENDING);
    EXPECT_EQ(cl_.state(5), SRV_READY);
    pthread_mutex_lock(&g_logout_reconn.lock);
    EXPECT_EQ(g_logout_reconn.marked, 5);
    EXPECT_EQ(g_logout_reconn.wait_s, 10u);
    EXPECT_EQ(g_logout_reconn.back, 1);
    // The ready server counts as back from the start, by one bit per node: node 5 gives 0x20.
    EXPECT_EQ(g_logout_reconn.back_mask, 1u << 5);
    pthread_mutex_unlock(&g_logout_reconn.lock);
}

// Every server forgets its SM conversation when it reconnects: the claim
// of an SM-capable application must go with them, or no application could
// ever hand-shake again.
TEST_F(ClusterLogout, ALogoutEndsTheSecureMachineApplicationsClaim) {
    ready_server(0, SRV_LOGGED_IN);
    logged_in(1, LGN_IDLE);
    pthread_mutex_lock(&g_sm_info.lock);
    // Set by hand in place of a real hand-shake, under the lock that guards the claim.
    g_sm_info.sm_app_connected = 1;
    pthread_mutex_unlock(&g_sm_info.lock);
    logout_from_all_servers();
    ASSERT_EQ(sent_opcode(14).size(), 1u);
    EXPECT_EQ(answer(ctx_of(sent_opcode(14)[0].hdr), cl_.mgmt_conn(0), 0, {}, 14), 0);
    pthread_mutex_lock(&g_sm_info.lock);
    // Copied under the lock and compared after it is released.
    const uint32_t connected = g_sm_info.sm_app_connected;
    pthread_mutex_unlock(&g_sm_info.lock);
    EXPECT_EQ(connected, 0u);
    EXPECT_EQ(progress(), LGN_IDLE);
}

TEST_F(ClusterLogout, AnUnansweredLogoutCompletesAtItsTimeOut) {
    ready_server(0, SRV_LOGGED_IN);
    logged_in(1, LGN_IDLE);
    logout_from_all_servers();
    ASSERT_EQ(sent_opcode(14).size(), 1u);
    // One second past the 420-second limit. The only server has not answered, so the logout has to
    // be ended by the scan.
    cl_.advance_s(421);
    scan();
    EXPECT_TRUE(logged_text("Logout (0xe) is incomplete"));
    // The server is marked and the progress set back just as after an answer; a progress left on
    // running would block each later logout.
    EXPECT_EQ(cl_.state(0), SRV_RECONNECT_PENDING);
    EXPECT_EQ(progress(), LGN_IDLE);
    EXPECT_EQ(ha_live_op_count(), 0u);
}

TEST_F(ClusterLogout, ARepeatedAnswerFromOneServerIsNotCountedAgain) {
    ready_server(0, SRV_LOGGED_IN);
    ready_server(1, SRV_LOGGED_IN);
    logged_in(1, LGN_IDLE);
    logout_from_all_servers();
    ASSERT_EQ(sent_opcode(14).size(), 2u);
    OpContext *ctx = ctx_of(sent_opcode(14)[0].hdr);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 0, {}, 14), 0);
    // With two servers, counting this second answer from node 0 would end the logout while node 1
    // is still busy with it.
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(0), 0, {}, 14), 0);
    EXPECT_EQ(progress(), LGN_LOGOUT_RUNNING) << "node 1 has not answered yet";
    EXPECT_EQ(cl_.state(1), SRV_LOGOUT_RUNNING);
    EXPECT_EQ(answer(ctx, cl_.mgmt_conn(1), 0, {}, 14), 0);
    EXPECT_EQ(progress(), LGN_IDLE);
    EXPECT_EQ(cl_.state(1), SRV_RECONNECT_PENDING);
}

}  // namespace
}  // namespace awtest
