// What the connection-event callback hands the resource tracker: on an
// application connection the version exchange and the local answers (the
// rows the intake takes today); on a ready server connection the plain
// answers to the daemon's own deletes and refreshes, the 3DES refresh
// answer and a hang report; and the periodic tick's pending logout.
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "rsrc_fixture.h"
#include "server_callbacks.h"

namespace awtest {
namespace {

class Dispatch : public RsrcTest {
  protected:
    event_base *base_ = event_base_new();
    bufferevent *pair_[2] = {nullptr, nullptr};
    Connection *app_ = nullptr;

    void SetUp() override {
        RsrcTest::SetUp();
        ASSERT_EQ(bufferevent_pair_new(base_, 0, pair_), 0);
        bufferevent_enable(pair_[1], EV_READ);
        app_ = app_conn();
        app_->buf_ev = pair_[0];
    }
    void TearDown() override {
        app_->buf_ev = nullptr;
        RsrcTest::TearDown();
        bufferevent_free(pair_[0]);
        bufferevent_free(pair_[1]);
        event_base_free(base_);
    }

    // Feeds one whole message to the connection-event callback; what is
    // left in the input.
    static size_t feed(Connection *conn, const DaemonMsgHeader &h,
                       const std::vector<uint8_t> &body) {
        DaemonMsgHeader copy = h;
        copy.in_len = static_cast<uint16_t>(body.size());
        evbuffer *in = evbuffer_new();
        evbuffer_add(in, &copy, sizeof copy);
        if (!body.empty()) evbuffer_add(in, body.data(), body.size());
        uint8_t first[sizeof copy];
        memcpy(first, &copy, sizeof copy);
        kxm_amberward_daemon_connevcb(CONN_EVENT_DATA, conn, in, first);
        size_t left = evbuffer_get_length(in);
        evbuffer_free(in);
        return left;
    }
    // The reply the application connection got: its header and payload.
    bool reply(DaemonMsgHeader *h, std::vector<uint8_t> *payload = nullptr) {
        event_base_loop(base_, EVLOOP_NONBLOCK);
        evbuffer *in = bufferevent_get_input(pair_[1]);
        if (evbuffer_get_length(in) < sizeof *h) return false;
        evbuffer_remove(in, h, sizeof *h);
        std::vector<uint8_t> p(h->out_len);
        if (!p.empty()) evbuffer_remove(in, p.data(), p.size());
        if (payload) *payload = p;
        return true;
    }
    // A registration through the callback, as an SDK client sends it.
    uint32_t register_through_intake() {
        SendTarget target{SEND_TARGET_RETURN, nullptr};
        AppInitArgs args{};
        args.nonce_size = 4;
        AppInitResult result{};
        AppInitTargetRecord rec{&target};
        memcpy(&result, &rec, sizeof rec);
        EXPECT_EQ(Zym2AppInitWithExtNonce(&args, &result), 0u);
        auto *msg = static_cast<uint8_t *>(target.ptr);
        DaemonMsgHeader h;
        memcpy(&h, msg, sizeof h);
        std::vector<uint8_t> body(msg + sizeof h, msg + sizeof h + h.in_len);
        free(msg);
        EXPECT_EQ(feed(app_, h, body), 0u);
        DaemonMsgHeader rh{};
        std::vector<uint8_t> p;
        EXPECT_TRUE(reply(&rh, &p));
        EXPECT_EQ(p.size(), 152u);
        return p.size() >= 20 ? get_be32(p.data() + 16) : 0;
    }
};

TEST_F(Dispatch, VersionExchange) {
    DaemonMsgHeader h{};
    h.msg_type = 'U';
    h.operation = CALL_VERSION;
    h.req_id = 5;
    EXPECT_EQ(feed(app_, h, {2, 9, 7, 2, 0, 0, 0, 0}), 0u);
    DaemonMsgHeader rh{};
    std::vector<uint8_t> p;
    ASSERT_TRUE(reply(&rh, &p));
    EXPECT_EQ(rh.status, 0u);
    EXPECT_EQ(rh.req_id, 5u);
    EXPECT_EQ(p, (std::vector<uint8_t>{2, 9, 7, 2, 0, 0, 0, 0}));
    EXPECT_EQ(feed(app_, h, {2, 9, 7, 3, 0, 0, 0, 0}), 0u);
    ASSERT_TRUE(reply(&rh, &p));
    EXPECT_EQ(rh.status, 0x40000234u);
    EXPECT_EQ(p, (std::vector<uint8_t>{2, 9, 7, 2, 0, 0, 0, 0}));
    EXPECT_TRUE(
        logged("Version mismatch, received app version: 2.9.7.3, client version: "
               "2.09.07.02"));
    EXPECT_TRUE(logged("Disconnecting connection: 0x"));
}

// Local answers go only to a connection of the message's application:
// registration to an unbound one, the rest to the bound one, and session
// close and information for a session of that application.
TEST_F(Dispatch, LocalAnswersOnlyForTheConnectionsOwnApplication) {
    uint32_t base = register_through_intake();
    ASSERT_EQ(base, 0x01000000u);
    uint32_t other_base = new_app();
    uint32_t other_sess = new_session(other_base);
    struct Row {
        const char *name;
        uint16_t opcode;
        uint32_t sess_handle;
        uint32_t status;
    } rows[] = {
        {"registration on a bound connection", 146, 0, 0x4000004C},
        {"another application's handle", 36, other_base, 0x4000004C},
        {"another application's session", 39, base | sess_index_of(other_sess), 0x40000051},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        DaemonMsgHeader h{};
        h.msg_type = 'V';
        h.opcode = r.opcode;
        h.sess_handle = r.sess_handle;
        EXPECT_EQ(feed(app_, h, std::vector<uint8_t>(80, 0)), 0u);
        DaemonMsgHeader rh{};
        ASSERT_TRUE(reply(&rh));
        EXPECT_EQ(rh.status, r.status);
        EXPECT_EQ(rh.out_len, 0u);
    }
    EXPECT_TRUE(is_app_id_active(app_index_of(other_base)));
    EXPECT_TRUE(is_sess_valid(other_sess));
    // A crypto request naming no session of the application is refused
    // before it could reach a server.
    DaemonMsgHeader h{};
    h.msg_type = 'W';
    h.sess_handle = base;
    feed(app_, h, {});
    DaemonMsgHeader rh{};
    ASSERT_TRUE(reply(&rh));
    EXPECT_EQ(rh.status, 0x40000051u);
}

// Plain (not end-to-end) answers from a ready server: a success becomes
// 0x4000004c first, so the daemon's delete is queued again; a refresh's
// answers end their mitigation; a hang report drops the node's resources.
TEST_F(Dispatch, PlainAnswersFromAReadyServer) {
    ServerCtx *s = add_server(6);
    Connection *worker = worker_of(s);
    uint32_t base = new_app();
    uint32_t sess = new_session(base);
    ASSERT_EQ(new_sesskey(sess, 0x120000, 6), 0);
    ASSERT_EQ(clear_session_rsrcs(app_index_of(base), sess_index_of(sess)), 0);
    advance_ms(51);
    send_pending_key_deletes();
    ASSERT_EQ(RequestLog::get().take().size(), 1u);
    DaemonMsgHeader del{};
    del.msg_type = 'V';
    del.opcode = 17;
    del.inconn = ~0ull;
    del.cli_unique_value = 0x120000;
    EXPECT_EQ(feed(worker, del, std::vector<uint8_t>(16, 0)), 0u);
    EXPECT_EQ(max_kdel_cnt[6].load(), 0);
    EXPECT_EQ(queued(sess_key_trees_to_del), 1u) << "a success must come end to end";
    EXPECT_TRUE(logged("Received success non-E2E response for command:0x11(0x56) from Server:6"));

    // The token key's refresh answer ('l').
    DaemonMsgHeader refused{};
    refused.app_sess_handle = sess;
    initiate_3des_key_usage_mitigation(&refused, s, 0x77);
    SentRequest req = RequestLog::get().take().at(0);
    DaemonMsgHeader done{};
    done.msg_type = 'l';
    EXPECT_EQ(feed(worker, done, req.body), 0u);
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(0x77, 6), 0);

    // The session key's extract answer, plain: ended with its status.
    ASSERT_EQ(new_sesskey(sess, 0x160000, 6), 0);
    initiate_3des_key_usage_mitigation(&refused, s, 0x160000);
    DaemonMsgHeader extract = RequestLog::get().take().at(0).hdr;
    ASSERT_EQ(is_3des_key_usage_miti_inprogress(0x160000, 6), 1);
    EXPECT_EQ(feed(worker, extract, std::vector<uint8_t>(40, 0)), 0u);
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(0x160000, 6), 0);
    EXPECT_TRUE(logged("response code 0x4000004c on node: 6"));

    DaemonMsgHeader hang{};
    hang.msg_type = 'p';
    EXPECT_EQ(feed(worker, hang, {}), 0u);
    EXPECT_EQ(s->state, SRV_HANG);
    EXPECT_EQ(queued(sess_key_trees_to_del), 0u);
    EXPECT_EQ(is_app_session_key(0x160000, sess, nullptr, nullptr), SESS_KEY_NONE);
}

TEST_F(Dispatch, TickStartsAPendingLogoutOnce) {
    glgn_info.progress = LGN_LOGOUT_PENDING;
    glgn_info.logout_requested = 1;
    kxm_amberward_daemon_timeout(1, 0, 0, nullptr);
    EXPECT_EQ(glgn_info.logout_requested, 0);
    // With no server logged in the logout completes at once.
    EXPECT_EQ(glgn_info.progress, LGN_IDLE);
    kxm_amberward_daemon_timeout(1, 0, 0, nullptr);
    std::string text = log_text();
    EXPECT_EQ(text.find("Handling pending logout"), text.rfind("Handling pending logout"));
    EXPECT_NE(text.find("Handling pending logout"), std::string::npos);
}

}  // namespace
}  // namespace awtest
