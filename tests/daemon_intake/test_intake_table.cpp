// The application intake over a connection's input buffer: every message
// leaves the input whole and gets exactly one answer (or is parked), with
// the status, payload length and body the table gives, and the next message
// is read cleanly behind it.
#include "intake_fixture.h"
#include "app_intake.h"
#include "err_ring.h"
#include "ha_hooks.h"
#include "zym2_api.h"

namespace awtest {
namespace {

class Intake : public IntakeTest {
  public:
    // Moves the capture sink to a new, unbound connection.
    Connection *fresh_connection() {
        app_->buf_ev = nullptr;
        app_ = app_conn();
        app_->worker_id = 0;
        app_->buf_ev = pair_[0];
        return app_;
    }
    // Checks one row: one reply with the status and payload length, and the
    // input empty behind it (a marker message answered next proves it).
    void expect_one(uint32_t status, size_t out_len, const char *what) {
        SCOPED_TRACE(what);
        std::vector<Reply> r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].h.status, status);
        EXPECT_EQ(r[0].h.out_len, out_len);
        EXPECT_EQ(r[0].payload.size(), out_len);
        EXPECT_EQ(evbuffer_get_length(in_), 0u);
    }
    void log_in_app(int32_t count = 1) { log_in(handle_, count); }
    // One whole message on another connection (its replies go nowhere).
    static void feed_on(Connection *c, DaemonMsgHeader h, const std::vector<uint8_t> &body) {
        h.in_len = static_cast<uint16_t>(body.size());
        evbuffer *in = evbuffer_new();
        evbuffer_add(in, &h, sizeof h);
        if (!body.empty()) evbuffer_add(in, body.data(), body.size());
        uint8_t first[sizeof h];
        memcpy(first, &h, sizeof h);
        kxm_amberward_daemon_connevcb(CONN_EVENT_DATA, c, in, first);
        EXPECT_EQ(evbuffer_get_length(in), 0u);
        evbuffer_free(in);
    }
};

struct StatusRow {
    const char *name;
    std::function<void(Intake &)> setup;
    uint8_t type;
    uint16_t opcode;
    uint8_t operation;
    int sess;  // 0 the session, 1 the handle base, 2 another application's session, 3 none
    std::vector<uint8_t> body;
    uint32_t status;
    size_t out_len;
};

TEST_F(Intake, StatusTable) {
    ServerCtx *s = add_server(0);
    set_preferred(s);
    uint32_t other_sess = new_session(new_app());
    std::vector<StatusRow> rows = {
        {"bound registration", {}, 'V', 146, 0, 1, body_of({}), 0x4000004c, 0},
        {"another application's session", {}, 'V', 39, 0, 2, body_of({}), 0x4000004c, 0},
        {"not logged in", {}, 'W', 0x40e, 0, 0, body_of(std::vector<uint8_t>(16)), 0x40000050, 0},
        {"session the application does not have", {}, 'V', 39, 0, 3, body_of({}), 0x40000051,
         0},
        {"refused opcode", [](Intake &t) { t.log_in_app(); }, 'V', 9, 0, 0, body_of({}),
         0x40000048, 0},
        {"unknown service", {}, 'U', 0, 7, 0, {}, 0x40000048, 0},
        {"A2D get before set", {}, 'U', 0, 11, 0, {}, 0x4000018b, 40},
        {"A2D unknown", {}, 'U', 9, 11, 0, {}, 0x40000048, 0},
        {"A2D PEK", {}, 'U', 2, 11, 0, {}, 0, 32},
        {"cluster error of no request", {}, 'U', 0, 10, 0, {}, 0x40000047, 0},
        {"SM before its handshake", [](Intake &t) { t.log_in_app(); }, 'r', 0, 0, 0,
         std::vector<uint8_t>(200), 619, 544},
        {"SM of 135 bytes",
         [](Intake &t) { update_app_sm_supported_flag(app_index_of(t.handle_), 1); }, 'r', 0, 0,
         0, std::vector<uint8_t>(135), 0x4000004c, 544},
        {"SM of another cluster version",
         [](Intake &t) { update_app_sm_supported_flag(app_index_of(t.handle_), 1); }, 'r', 0, 0,
         0,
         [] {
             std::vector<uint8_t> b(200);
             uint64_t v = 77;
             memcpy(b.data(), &v, 8);
             return b;
         }(),
         0x4000005e, 544},
        {"SM with bad flags",
         [](Intake &t) { update_app_sm_supported_flag(app_index_of(t.handle_), 1); }, 'r', 0, 0,
         0,
         [] {
             std::vector<uint8_t> b(200);
             b[8] = 3;
             return b;
         }(),
         0x40000089, 544},
    };
    for (const StatusRow &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.setup) r.setup(*this);
        uint32_t sess = r.sess == 0   ? sess_
                        : r.sess == 1 ? handle_
                        : r.sess == 2 ? other_sess
                                      : (handle_ | 1000);
        DaemonMsgHeader h = header(r.type, r.opcode, sess);
        h.operation = r.operation;
        EXPECT_EQ(feed(h, r.body), 0u);
        expect_one(r.status, r.out_len, r.name);
        // The next message is read cleanly behind it.
        DaemonMsgHeader v = header('U', 0, 0);
        v.operation = CALL_VERSION;
        EXPECT_EQ(feed(v, {2, 9, 7, 2, 0, 0, 0, 0}), 0u);
        expect_one(0, 8, "marker");
    }
    EXPECT_EQ(RequestLog::get().count(), 0u);
}

TEST_F(Intake, UnboundConnections) {
    // A 'U' message from a connection nobody owns, with no preferred server.
    fresh_connection();
    DaemonMsgHeader v = header('U', 0, 0);
    v.operation = CALL_VERSION;
    EXPECT_EQ(feed(v, {2, 9, 7, 2, 0, 0, 0, 0}), 0u);
    expect_one(0, 8, "version");
    // 148 on an unbound connection passes unchecked: answered from the cache
    // (empty) as no server can be chosen.
    EXPECT_EQ(feed(header('V', 148, handle_), body_of({})), 0u);
    expect_one(0x40000040, 0, "148 unbound");
    // A new thread of an application that registered with an earlier run.
    const timespec started = client_start_time;
    client_start_time.tv_sec = 1000;
    DaemonMsgHeader h = header('V', 38, sess_);
    h.cli_unique_value = 1;
    EXPECT_EQ(feed(h, body_of({})), 0u);
    expect_one(0x4000005b, 0, "earlier run");
    // Matching value, wrong id.
    h.cli_unique_value = static_cast<uint64_t>(client_start_time.tv_sec) + 5;
    h.cli_unique_id = 0x7777;
    EXPECT_EQ(feed(h, body_of({})), 0u);
    expect_one(0x40000040, 0, "wrong thread id");
    // An application index with nobody registered.
    h.sess_handle = (77u << 14) | 1;
    EXPECT_EQ(feed(h, body_of({})), 0u);
    expect_one(138, 0, "unknown application");
    client_start_time = started;
}

TEST_F(Intake, LastApplicationsLogoutStartsTheClusterLogout) {
    ServerCtx *s = add_server(0);
    set_preferred(s);
    log_in_app(1);
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    ASSERT_EQ(Zym2LogoutHSMNew(sess_, &target), 0u);
    EXPECT_EQ(feed_msg(static_cast<uint8_t *>(target.ptr)), 0u);
    // The cluster-wide logout took it.
    EXPECT_EQ(script().created.load(), 1);
    EXPECT_TRUE(replies().empty());
    EXPECT_FALSE(logged("Invalid return value from sm handler"));
    // Logged in with nobody counted: refused.
    log_in_app(0);
    ASSERT_EQ(Zym2LogoutHSMNew(sess_, &target), 0u);
    EXPECT_EQ(feed_msg(static_cast<uint8_t *>(target.ptr)), 0u);
    expect_one(0x40000050, 0, "nobody counted");
}

TEST_F(Intake, VersionMessagesCloseOnMismatch) {
    struct Row {
        std::vector<uint8_t> body;
        uint32_t status;
        size_t out_len;
    } rows[] = {
        {std::vector<uint8_t>(7, 2), 0x40000234, 0},
        {std::vector<uint8_t>(9, 2), 0x40000234, 0},
        {{2, 9, 7, 3, 0, 0, 0, 0}, 0x40000234, 8},
        {{2, 9, 7, 2, 0, 0, 0, 0}, 0, 8},
    };
    for (const Row &r : rows) {
        DaemonMsgHeader v = header('U', 0, 0);
        v.operation = CALL_VERSION;
        EXPECT_EQ(feed(v, r.body), 0u);
        expect_one(r.status, r.out_len, "version");
    }
    size_t closes = 0;
    for (size_t at = log_text().find("Disconnecting connection: "); at != std::string::npos;
         at = log_text().find("Disconnecting connection: ", at + 1))
        ++closes;
    EXPECT_EQ(closes, 3u);
    DaemonMsgHeader e = header('U', 0, 0);
    e.operation = 8;
    EXPECT_EQ(feed(e, {}), 0u);
    Reply r = one_reply();
    EXPECT_EQ(r.h.status, 0x40000234u);
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{2, 9}));
}

TEST_F(Intake, AuditDataSetGetAndMalformedSets) {
    AuditUddRecord rec{};
    rec.length = 5;
    memcpy(rec.data, "hello", 5);
    std::vector<uint8_t> body(reinterpret_cast<uint8_t *>(&rec),
                              reinterpret_cast<uint8_t *>(&rec) + sizeof rec);
    DaemonMsgHeader set = header('U', 1, sess_);
    set.operation = CALL_A2D_SERVICE;
    EXPECT_EQ(feed(set, body), 0u);
    expect_one(0, 0, "set");
    DaemonMsgHeader get = header('U', 0, sess_);
    get.operation = CALL_A2D_SERVICE;
    EXPECT_EQ(feed(get, {}), 0u);
    Reply r = one_reply();
    EXPECT_EQ(r.h.status, 0u);
    EXPECT_EQ(r.payload, body);
    // A length above 32, or a body shorter than the record: refused, and
    // the record stays as it was.
    AuditUddRecord big = rec;
    big.length = 200;
    std::vector<uint8_t> bad(reinterpret_cast<uint8_t *>(&big),
                             reinterpret_cast<uint8_t *>(&big) + sizeof big);
    EXPECT_EQ(feed(set, bad), 0u);
    expect_one(0x4000004c, 0, "length above 32");
    EXPECT_EQ(feed(set, std::vector<uint8_t>(body.begin(), body.begin() + 12)), 0u);
    expect_one(0x4000004c, 0, "short body");
    EXPECT_EQ(feed(get, {}), 0u);
    EXPECT_EQ(one_reply().payload, body);
    // A zero length clears it.
    EXPECT_EQ(feed(set, std::vector<uint8_t>(40, 0)), 0u);
    expect_one(0, 0, "clear");
    EXPECT_EQ(feed(get, {}), 0u);
    r = one_reply();
    EXPECT_EQ(r.h.status, 0x4000018bu);
    EXPECT_EQ(r.payload, std::vector<uint8_t>(40, 0));
}

TEST_F(Intake, ClusterServerList) {
    ServerCtx *a = add_server(1);
    ServerCtx *b = add_server(2);
    add_server(3, SRV_READY);
    pthread_mutex_lock(&b->mutex);
    b->sm_hs_state = 2;
    pthread_mutex_unlock(&b->mutex);
    pthread_mutex_lock(&a->mutex);
    a->enabled = 0;
    pthread_mutex_unlock(&a->mutex);
    sm_cluster_version = 9;
    DaemonMsgHeader h = header('U', 3, sess_);
    h.operation = CALL_A2D_SERVICE;
    EXPECT_EQ(feed(h, {}), 0u);
    Reply r = one_reply();
    ASSERT_EQ(r.payload.size(), 528u);
    ClusterServerList list;
    memcpy(&list, r.payload.data(), sizeof list);
    EXPECT_EQ(list.n_servers, 3);
    EXPECT_EQ(list.n_usable, 2);
    std::map<int, int> flags;
    for (int i = 0; i < 3; ++i) flags[list.servers[i].node_id] = list.servers[i].flags;
    EXPECT_EQ(flags[1], 0x03 | 0x04);
    EXPECT_EQ(flags[2], 0x0b);
    EXPECT_EQ(flags[3], 0x01);
    EXPECT_EQ(list.sm_cluster_version, 9u);
}

TEST_F(Intake, ClusterServerListWritesAtMost32) {
    for (uint32_t i = 0; i < 34; ++i) add_server(i % 32);
    DaemonMsgHeader h = header('U', 3, sess_);
    h.operation = CALL_A2D_SERVICE;
    EXPECT_EQ(feed(h, {}), 0u);
    Reply r = one_reply();
    ASSERT_EQ(r.payload.size(), 528u);
    EXPECT_EQ(r.payload[0], 32);
}

TEST_F(Intake, LocalAnswerWithoutReplySendsTheHeaderAlone) {
    // A login the tracker refuses without a reply of its own (its command
    // is cut short): the header alone goes back, never the body behind it
    // (the password) nor a payload length that no payload follows.
    ServerCtx *s = add_server(0);
    set_preferred(s);
    glgn_info.app_count = 1;
    DaemonMsgHeader h = header('V', 13, sess_);
    std::vector<uint8_t> in(30, 0);
    memcpy(in.data() + 8, "secret-password", 15);
    std::vector<uint8_t> body = body_of(in);
    h.in_len = static_cast<uint16_t>(body.size());
    h.out_len = 152;
    EXPECT_EQ(feed_raw(h, body), 0u);
    Reply r = one_reply();
    EXPECT_EQ(r.h.out_len, 0u);
    EXPECT_EQ(r.h.in_len, 0u);
    EXPECT_EQ(r.h.out_len2, 0u);
    EXPECT_EQ(evbuffer_get_length(in_), 0u);
    DaemonMsgHeader v = header('U', 0, 0);
    v.operation = CALL_VERSION;
    EXPECT_EQ(feed(v, {2, 9, 7, 2, 0, 0, 0, 0}), 0u);
    expect_one(0, 8, "stream still in step");
}

TEST_F(Intake, LoginsQueueAndRefuse) {
    ServerCtx *s = add_server(0);
    set_preferred(s);
    // A login or logout running: the busy answer with its 16-byte word.
    glgn_info.progress = LGN_LOGIN_RUNNING;
    DaemonMsgHeader h{};
    std::vector<uint8_t> body = login_body(sess_, "password1", 1, &h);
    EXPECT_EQ(feed_raw(h, body), 0u);
    Reply r = one_reply();
    EXPECT_EQ(r.h.status, 0x40000053u);
    ASSERT_EQ(r.payload.size(), 16u);
    EXPECT_EQ(get_be32(r.payload.data()), 0x40000053u);
    EXPECT_TRUE(std::equal(r.payload.begin() + 4, r.payload.end(), body.begin() + 4));
    glgn_info.progress = LGN_IDLE;

    // Another application's login waits first in the list (queued while
    // the servers reconnect after a logout), its credentials stored.
    Connection *first = nullptr;
    uint32_t first_sess = new_session(new_app(&first));
    pthread_mutex_lock(&g_logout_reconn.lock);
    g_logout_reconn.active = 1;
    pthread_mutex_unlock(&g_logout_reconn.lock);
    DaemonMsgHeader fh{};
    std::vector<uint8_t> fbody = login_body(first_sess, "password1", 1, &fh);
    feed_on(first, fh, fbody);
    pthread_mutex_lock(&g_logout_reconn.lock);
    g_logout_reconn.active = 0;
    pthread_mutex_unlock(&g_logout_reconn.lock);
    ASSERT_EQ(pending_login_count(), 1u);
    EXPECT_STREQ(glgn_info.user_name, "cu1");

    struct Row {
        const char *password;
        uint32_t type;
        bool answered;
        uint32_t status;
    } rows[] = {
        {"another", 1, true, 0x40000053},
        {"password1", 2, true, 219},
        {"password1", 1, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.password);
        body = login_body(sess_, row.password, row.type, &h);
        EXPECT_EQ(feed_raw(h, body), 0u);
        std::vector<Reply> got = replies();
        if (row.answered) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].h.status, row.status);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    EXPECT_EQ(pending_login_count(), 2u);
    // The queued login is answered when the cluster login ends.
    send_resps_to_pending_login_reqs(0);
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(pending_login_count(), 0u);
}

TEST_F(Intake, QueuedLoginTimesOut) {
    ServerCtx *s = add_server(0);
    set_preferred(s);
    pthread_mutex_lock(&g_logout_reconn.lock);
    g_logout_reconn.active = 1;
    pthread_mutex_unlock(&g_logout_reconn.lock);
    DaemonMsgHeader h{};
    std::vector<uint8_t> body = login_body(sess_, "password1", 1, &h);
    EXPECT_EQ(feed_raw(h, body), 0u);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(pending_login_count(), 1u);
    EXPECT_EQ(glgn_info.creds_stored, 1);
    advance_ms(59000);
    send_pending_timedout_login_resps();
    EXPECT_TRUE(replies().empty());
    advance_ms(1000);
    send_pending_timedout_login_resps();
    Reply r = one_reply();
    EXPECT_EQ(r.h.status, 0x40000040u);
    EXPECT_EQ(pending_login_count(), 0u);
    EXPECT_EQ(glgn_info.creds_stored, 0);
    EXPECT_EQ(glgn_info.user_name[0], '\0');
    EXPECT_EQ(glgn_info.password[0], '\0');
    pthread_mutex_lock(&g_logout_reconn.lock);
    g_logout_reconn.active = 0;
    pthread_mutex_unlock(&g_logout_reconn.lock);
}

TEST_F(Intake, FirstLoginStartsTheClusterLogin) {
    ServerCtx *s = add_server(0);
    set_preferred(s);
    DaemonMsgHeader h{};
    std::vector<uint8_t> body = login_body(sess_, "password1", 1, &h);
    EXPECT_EQ(feed_raw(h, body), 0u);
    // The cluster-wide login took it: nothing is answered here.
    EXPECT_TRUE(logged("Handling app login request"));
    EXPECT_EQ(script().created.load(), 1);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(pending_login_count(), 1u);
    EXPECT_EQ(evbuffer_get_length(in_), 0u);
}

TEST_F(Intake, LogoutOfOneOfTwoIsLocal) {
    ServerCtx *s = add_server(0);
    set_preferred(s);
    log_in_app(2);
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    ASSERT_EQ(Zym2LogoutHSMNew(sess_, &target), 0u);
    EXPECT_EQ(feed_msg(static_cast<uint8_t *>(target.ptr)), 0u);
    Reply r = one_reply();
    EXPECT_EQ(glgn_info.app_count, 1);
    EXPECT_FALSE(logged("Invalid return value from sm handler"));
    (void)r;
}

TEST_F(Intake, ListUsersParkResumeAndExpiry) {
    log_in_app();
    DaemonMsgHeader h = header('V', 253, sess_);
    std::vector<uint8_t> body = body_of(std::vector<uint8_t>(8));
    const size_t whole = sizeof h + body.size();
    EXPECT_EQ(feed(h, body), whole);
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(pending_list_user_handling(app_, 0));
    // More data behind it: neither parked again nor answered.
    DaemonMsgHeader v = header('U', 0, 0);
    v.operation = CALL_VERSION;
    EXPECT_EQ(feed(v, {2, 9, 7, 2, 0, 0, 0, 0}), whole + sizeof v + 8);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(parked_list_users_count(), 1u);
    // 59 s: still parked; 60 s: answered on the connection's own read.
    advance_ms(59000);
    pending_list_user_handling(nullptr, 1);
    EXPECT_EQ(pump(), whole + sizeof v + 8);
    advance_ms(1000);
    pending_list_user_handling(nullptr, 1);
    EXPECT_EQ(pump(), 0u);
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].h.status, 0x40000040u);
    EXPECT_EQ(r[0].h.req_id, h.req_id);
    EXPECT_EQ(r[1].h.status, 0u);  // the version message behind it
    EXPECT_EQ(parked_list_users_count(), 0u);

    // Parked again, then a server becomes ready: dispatched to it.
    EXPECT_EQ(feed(h, body), whole);
    ServerCtx *s = add_server(0);
    set_preferred(s);
    pending_list_user_handling(nullptr, 0);
    EXPECT_EQ(pump(), 0u);
    EXPECT_EQ(RequestLog::get().count(), 1u);
}

TEST_F(Intake, ResumePassGoesPastADeadEntry) {
    log_in_app();
    std::vector<uint8_t> body = body_of(std::vector<uint8_t>(8));
    // The live request parked first; a connection that then goes parks
    // after it, so it heads the list (newest first).
    DaemonMsgHeader h = header('V', 253, sess_);
    EXPECT_EQ(feed(h, body), sizeof h + body.size());
    Connection *dead = nullptr;
    uint32_t other = new_app(&dead);
    log_in(other, 2);
    DaemonMsgHeader dh = header('V', 253, new_session(other));
    dh.in_len = static_cast<uint16_t>(body.size());
    evbuffer *din = evbuffer_new();
    evbuffer_add(din, &dh, sizeof dh);
    evbuffer_add(din, body.data(), body.size());
    uint8_t first[sizeof dh];
    memcpy(first, &dh, sizeof dh);
    kxm_amberward_daemon_connevcb(CONN_EVENT_DATA, dead, din, first);
    EXPECT_EQ(evbuffer_get_length(din), sizeof dh + body.size());  // parked
    evbuffer_free(din);
    ASSERT_EQ(parked_list_users_count(), 2u);
    dead->is_open = 0;
    ServerCtx *s = add_server(0);
    set_preferred(s);
    pending_list_user_handling(nullptr, 0);
    EXPECT_EQ(parked_list_users_count(), 0u);
    EXPECT_EQ(pump(), 0u);
    EXPECT_EQ(RequestLog::get().count(), 1u);  // the live one went to the server
    EXPECT_TRUE(replies().empty());
    dead->is_open = 1;
}

TEST_F(Intake, KeyDeletes) {
    ServerCtx *s = add_server(5);
    set_preferred(s);
    log_in_app();
    Connection *other = nullptr;
    uint32_t other_app = new_app(&other);
    uint32_t other_sess = new_session(other_app);
    ASSERT_EQ(new_sesskey(other_sess, 0x1234, 5), 0);
    ASSERT_EQ(new_sesskey(sess_, 0x2345, 5), 0);
    auto delete_body = [](uint64_t key) {
        std::vector<uint8_t> in(32, 0);
        put_be64(in.data() + 24, key);
        return body_of(in);
    };
    // Another application's session key.
    EXPECT_EQ(feed(header('V', 17, sess_), delete_body(0x1234)), 0u);
    expect_one(198, 0, "other's key");
    // Its own: sent to the key's node with bit 0x20000.
    EXPECT_EQ(feed(header('V', 17, sess_), delete_body(0x2345)), 0u);
    EXPECT_TRUE(replies().empty());
    std::vector<SentRequest> sent = RequestLog::get().take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].hdr.opcode, 17);
    EXPECT_NE(sent[0].hdr.cli_unique_value, 0u);
    // Again while that delete runs.
    EXPECT_EQ(feed(header('V', 17, sess_), delete_body(0x2345)), 0u);
    expect_one(0x40000059, 0, "delete in progress");
    // A token key: a tombstone request (45) that its cluster-wide operation
    // sends on (the script says "send it yourself").
    script().on_event = [](OpContext *, HaEvent *) { return -2; };
    EXPECT_EQ(feed(header('V', 17, sess_), delete_body(0x5000)), 0u);
    EXPECT_TRUE(replies().empty());
    sent = RequestLog::get().take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].hdr.opcode, 45);
    EXPECT_EQ(sent[0].hdr.inconn, reinterpret_cast<uintptr_t>(app_));
    // A malformed delete.
    EXPECT_EQ(feed(header('V', 17, sess_), body_of({1, 2})), 0u);
    expect_one(0x4000004c, 0, "short");
}

TEST_F(Intake, NoPreferredServer) {
    log_in_app();
    EXPECT_EQ(feed(header('W', 0x40e, sess_), body_of(std::vector<uint8_t>(16))), 0u);
    expect_one(0x40000040, 0, "logged in");
    session_unmark_privilege_app_sessions(app_index_of(handle_));
    EXPECT_EQ(feed(header('X', 3, sess_), body_of({})), 0u);
    expect_one(0x40000050, 0, "validation: not logged in");
    EXPECT_EQ(feed(header('V', 162, sess_), body_of(std::vector<uint8_t>(40))), 0u);
    expect_one(0x40000040, 0, "partition information, nothing cached");
}

}  // namespace
}  // namespace awtest
