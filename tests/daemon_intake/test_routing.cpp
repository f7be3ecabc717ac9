// Routing requests to one server through the real intake: the node of the
// resources a request names, the usable check, the load balancer's budget,
// the server leg's header and body changes, and the failure answers.
#include "intake_fixture.h"
#include "crypto_ctx.h"
#include "loadbalancer.h"
#include "request_routing.h"

namespace awtest {
namespace {

class Routing : public IntakeTest {
  public:
    void SetUp() override {
        IntakeTest::SetUp();
        log_in(handle_, 1);
    }
    // A context of the application's session recorded on `node`; the
    // handle the application holds (with the node byte).
    uint64_t context_on(uint32_t node, uint64_t raw) {
        DaemonMsgHeader h{};
        h.inconn = reinterpret_cast<uintptr_t>(app_);
        h.app_sess_handle = sess_;
        timespec t = now_ts();
        uint64_t ctx = raw;
        EXPECT_EQ(insert_ctx_into_session_tree(&h, &ctx, node, &t), 0u);
        return ctx;
    }
    std::vector<SentRequest> sent() { return RequestLog::get().take(); }
    // 'r' answers carry the reply block (zero with no server) in front.
    void expect_refused(uint32_t status, const char *what, size_t out_len = 0) {
        SCOPED_TRACE(what);
        std::vector<Reply> r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].h.status, status);
        EXPECT_EQ(r[0].h.out_len, out_len);
        EXPECT_EQ(RequestLog::get().count(), 0u);
        EXPECT_EQ(evbuffer_get_length(in_), 0u);
    }
};

TEST_F(Routing, ResourcesOnDifferentNodes) {
    add_server(3);
    ServerCtx *five = add_server(5);
    set_preferred(five);
    uint64_t ctx = context_on(3, 0x77000);
    ASSERT_EQ(new_sesskey(sess_, 0x4444, 5), 0);
    EXPECT_EQ(feed(header('W', 0x20e, sess_), body_of(std::vector<uint8_t>(16), ctx, 0x4444 | 0x20000)),
              0u);
    expect_refused(0x40000055, "context on 3, session key on 5");
    // Only the context: to node 3, with the daemon's node byte gone.
    EXPECT_EQ(feed(header('W', 0x20e, sess_), body_of(std::vector<uint8_t>(16), ctx)), 0u);
    std::vector<SentRequest> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].conn, worker_of(get_server_by_nodeid(3)));
    uint64_t sent_ctx;
    memcpy(&sent_ctx, s[0].body.data() + offsetof(HsmReqPart, context), 8);
    EXPECT_EQ(sent_ctx >> 56, 0u);
    EXPECT_EQ(s[0].hdr.app_sess_handle, sess_);
    EXPECT_EQ(s[0].hdr.sess_handle, htonl(0x1000 + 3));
    EXPECT_NE(s[0].hdr.cli_unique_value, 0u);
    // An unknown context.
    EXPECT_EQ(feed(header('W', 0x20e, sess_), body_of(std::vector<uint8_t>(16), 0x0300000000099000)),
              0u);
    expect_refused(168, "unknown context");
}

TEST_F(Routing, TwoContextsOfQ257) {
    add_server(2);
    add_server(4);
    set_preferred(get_server_by_nodeid(2));
    uint64_t a = context_on(2, 0x1000);
    uint64_t b = context_on(4, 0x2000);
    uint64_t c = context_on(2, 0x3000);
    auto body = [](uint64_t first, uint64_t second) {
        std::vector<uint8_t> in(64, 0);
        put_be64(in.data() + 56, second);
        return body_of(in, first);
    };
    EXPECT_EQ(feed(header('q', 257, sess_), body(a, b)), 0u);
    expect_refused(0x40000055, "contexts on 2 and 4");
    EXPECT_EQ(feed(header('q', 257, sess_), body(a, c)), 0u);
    std::vector<SentRequest> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].conn, worker_of(get_server_by_nodeid(2)));
    const uint8_t *in = s[0].body.data() + HSM_REQ_PART_SIZE + BUF_DESC_SIZE;
    EXPECT_EQ(in[56], 0) << "the second handle's node byte is cleared";
    EXPECT_EQ(get_be64(in + 56), c & 0x00FFFFFFFFFFFFFFULL);
}

TEST_F(Routing, FixedNodeNotUsableFailsAtOnce) {
    ServerCtx *down = add_server(6, SRV_DOWN);
    ServerCtx *up = add_server(7);
    set_preferred(up);
    (void)down;
    ASSERT_EQ(new_sesskey(sess_, 0x5555, 6), 0);
    EXPECT_EQ(feed(header('W', 0x20e, sess_), body_of(std::vector<uint8_t>(16), 0, 0x5555 | 0x20000)),
              0u);
    expect_refused(173, "fixed node in state 9");
    EXPECT_TRUE(logged("is in state :9."));
    // Without a fixed node it goes to the usable server.
    EXPECT_EQ(feed(header('W', 0x20e, sess_), body_of(std::vector<uint8_t>(16))), 0u);
    std::vector<SentRequest> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].conn, worker_of(up));
}

TEST_F(Routing, BudgetOf33ChoicesThen173) {
    conf.loadbalance_enable = 1;
    LbPool pool{};
    initlb(&pool);
    app_->pool = &pool;
    // Servers the load balancer offers that are not usable.
    std::vector<Connection *> workers;
    for (uint32_t n : {1u, 2u}) {
        ServerCtx *s = add_server(n, SRV_LOGOUT_RUNNING);
        workers.push_back(worker_of(s));
        ASSERT_NE(lb_addResource(static_cast<int>(n), 0, &pool, worker_of(s), true, true), nullptr);
        set_wrr_flags(static_cast<int>(n), WRR_PRESENT | WRR_LOGGED_IN, 0);
    }
    set_preferred(get_server_by_nodeid(1));
    log_.clear();
    EXPECT_EQ(feed(header('W', 0x20e, sess_), body_of(std::vector<uint8_t>(16))), 0u);
    expect_refused(173, "budget");
    std::string t = log_text();
    size_t choices = 0;
    for (size_t at = t.find("balanced_choice: msg type 0x57"); at != std::string::npos;
         at = t.find("balanced_choice: msg type 0x57", at + 1))
        ++choices;
    EXPECT_EQ(choices, 33u);
    EXPECT_TRUE(logged("Max server selection attempts exceeded for msg type: 57, opcode: 20e"));
    // One usable server among them: chosen.
    set_state(get_server_by_nodeid(2), SRV_LOGGED_IN);
    EXPECT_EQ(feed(header('W', 0x20e, sess_), body_of(std::vector<uint8_t>(16))), 0u);
    std::vector<SentRequest> got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].conn, workers[1]);
    for (Connection *w : workers) lb_remResource(0, &pool, w, true, true);
    app_->pool = nullptr;
    conf.loadbalance_enable = 0;
}

TEST_F(Routing, PartitionInformationCarriesThePartitionName) {
    ServerCtx *s = add_server(0);
    strcpy(s->partition_name, "PART_A");
    set_preferred(s);
    std::vector<uint8_t> in(36, 0xAA);
    EXPECT_EQ(feed(header('V', 162, sess_), body_of(in)), 0u);
    std::vector<SentRequest> got = sent();
    ASSERT_EQ(got.size(), 1u);
    const uint8_t *name = got[0].body.data() + HSM_REQ_PART_SIZE + BUF_DESC_SIZE + 20;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(name)), "PART_A");
    EXPECT_EQ(name[15], 0);
    EXPECT_EQ(name[-1], 0xAA);
}

TEST_F(Routing, TripleDesWithoutAFixedNodeIsMarked) {
    conf.enable_3des_key_reuse = 1;
    ServerCtx *s = add_server(0);
    set_preferred(s);
    EXPECT_EQ(feed(header('W', 0x40e, sess_), body_of(std::vector<uint8_t>(16), 0, 0x9000)), 0u);
    std::vector<SentRequest> got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.daemon_flags & 0x10, 0x10);
    // Another crypto opcode is not marked.
    EXPECT_EQ(feed(header('W', 0x20e, sess_), body_of(std::vector<uint8_t>(16), 0, 0x9000)), 0u);
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.daemon_flags & 0x10, 0);
}

TEST_F(Routing, SecureMachineSingleNode) {
    update_app_sm_supported_flag(app_index_of(handle_), 1);
    sm_cluster_version = 42;  // a request naming version 0 goes whatever it is
    ServerCtx *a = add_server(1);
    ServerCtx *b = add_server(2);
    set_preferred(a);
    std::vector<uint8_t> body(CLUSTER_SM_HEADER_SIZE, 0);
    std::vector<uint8_t> rest = body_of(std::vector<uint8_t>(96, 0x11));
    body.insert(body.end(), rest.begin(), rest.end());
    EXPECT_EQ(feed(header('r', 0, sess_), body), 0u);
    expect_refused(619, "usable servers without their SM handshake", 544);
    pthread_mutex_lock(&b->mutex);
    b->sm_hs_state = 2;
    memset(b->sm_cookie, 0xC5, sizeof b->sm_cookie);
    pthread_mutex_unlock(&b->mutex);
    EXPECT_EQ(feed(header('r', 0, sess_), body), 0u);
    std::vector<SentRequest> got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].conn, worker_of(b));
    ASSERT_EQ(got[0].body.size(), rest.size());
    const uint8_t *sm = got[0].body.data() + HSM_REQ_PART_SIZE + BUF_DESC_SIZE;
    EXPECT_EQ(sm[63], 0x11);
    for (int i = 64; i < 96; ++i) EXPECT_EQ(sm[i], 0xC5) << i;
}

// A Secure Machine request for several nodes goes to the cluster-wide
// operations; when they fail they have answered (once): the intake adds
// nothing; when they take it nothing is answered yet.
TEST_F(Routing, SecureMachineForSeveralNodesIsTheFrameworks) {
    update_app_sm_supported_flag(app_index_of(handle_), 1);
    ServerCtx *s = add_server(1);
    set_preferred(s);
    std::vector<uint8_t> body(CLUSTER_SM_HEADER_SIZE, 0);
    body[8] = 4;  // several nodes, every node
    std::vector<uint8_t> rest = body_of(std::vector<uint8_t>(96));
    body.insert(body.end(), rest.begin(), rest.end());
    for (int result : {-1, 0}) {
        SCOPED_TRACE(result);
        script().on_event = [result](OpContext *, HaEvent *) { return result; };
        EXPECT_EQ(feed(header('r', 0, sess_), body), 0u);
        EXPECT_EQ(replies().size(), result == -1 ? 1u : 0u);
        EXPECT_EQ(RequestLog::get().count(), 0u);
    }
    EXPECT_EQ(script().created.load(), 2);
}

TEST_F(Routing, FreeContextPutBackAfterAFailedSend) {
    ServerCtx *s = add_server(3);
    set_preferred(s);
    uint64_t ctx = context_on(3, 0x6000);
    RequestLog::get().send_rc = 1;  // the write fails
    EXPECT_EQ(feed(header('Y', 2, sess_), body_of({}, ctx)), 0u);
    expect_refused(0x4000004c, "send failed");
    RequestLog::get().send_rc = 0;
    DaemonMsgHeader h{};
    h.sess_handle = sess_;
    uint64_t probe = ctx;
    EXPECT_EQ(get_nodeid_by_ctx_handle(&probe, &h), 3);
    // Sent, it leaves the session's tree.
    EXPECT_EQ(feed(header('Y', 2, sess_), body_of({}, ctx)), 0u);
    EXPECT_EQ(sent().size(), 1u);
    probe = ctx;
    EXPECT_EQ(get_nodeid_by_ctx_handle(&probe, &h), -1);
}

TEST_F(Routing, NoPendingEntryMeansNotSent) {
    ServerCtx *s = add_server(0);
    set_preferred(s);
    test_clock_fails() = true;
    EXPECT_EQ(feed(header('W', 0x20e, sess_), body_of(std::vector<uint8_t>(16))), 0u);
    test_clock_fails() = false;
    expect_refused(0x4000004a, "no entry");
}

TEST_F(Routing, NoServerAnswersInformationFromTheCache) {
    ServerCtx *s = add_server(0, SRV_DOWN);
    set_preferred(s);
    EXPECT_EQ(feed(header('V', 148, sess_), body_of({})), 0u);
    expect_refused(0x40000040, "preferred server down, nothing cached");
    EXPECT_EQ(feed(header('X', 3, sess_), body_of({})), 0u);
    expect_refused(173, "another request");
}

// A cluster-wide operation lets the intake send the request itself (-2);
// when that send fails the intake answers, and the operation is given up
// with it: its time-out (or the loss of its server) answers nothing more.
TEST_F(Routing, FailedSendOfAnOperationsRequestIsAnsweredOnce) {
    ServerCtx *s = add_server(2);
    set_preferred(s);
    struct Row {
        const char *name;
        uint32_t send_rc;
        bool no_entry;
    } rows[] = {
        {"the write fails", 1, false},
        {"no pending entry", 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        RequestLog::get().send_rc = r.send_rc;
        // The pending entry needs the clock, which the context had already.
        script().on_event = [&r](OpContext *, HaEvent *) {
            test_clock_fails() = r.no_entry;
            return -2;
        };
        EXPECT_EQ(feed(header('V', 23, sess_), body_of(std::vector<uint8_t>(64))), 0u);
        test_clock_fails() = false;
        RequestLog::get().send_rc = 0;
        EXPECT_EQ(replies().size(), 1u);
        advance_ms((120 + 300) * 1000);
        handle_ha_ops_timeout();
        handle_ha_ops_timeout();
        EXPECT_TRUE(replies().empty()) << "a second answer";
        EXPECT_EQ(ha_live_op_count(), 0u);
    }
    EXPECT_EQ(script().created.load(), 2);
    EXPECT_EQ(script().destroyed.load(), 2);
}

}  // namespace
}  // namespace awtest
