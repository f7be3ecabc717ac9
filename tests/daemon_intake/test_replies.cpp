// Answers to forwarded requests, with the test clock: busy answers retried
// within their count and time limits (end to end and plain), delivery only
// through the pending entry, a lost server's pending requests, and the
// Secure Machine reply block.
#include "intake_fixture.h"
#include "app_intake.h"
#include "des3_mitigation.h"
#include "e2e_handle.h"
#include "reply_delivery.h"
#include "request_routing.h"

namespace awtest {
namespace {

class Replies : public IntakeTest {
  public:
    ServerCtx *server_ = nullptr;

    void SetUp() override {
        IntakeTest::SetUp();
        log_in(handle_, 1);
        server_ = add_server(0);
        set_preferred(server_);
    }
    // Sends one crypto request through the intake; what reached the server.
    SentRequest send_request(uint32_t timeout_s = 120, uint8_t type = 'W', uint16_t op = 0x20e) {
        EXPECT_EQ(feed(header(type, op, sess_),
                       body_of(std::vector<uint8_t>(16), 0, 0, timeout_s)),
                  0u);
        std::vector<SentRequest> s = RequestLog::get().take();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? SentRequest{} : s[0];
    }
    // The server's end-to-end answer to a request, decrypted.
    void answer(const SentRequest &req, uint32_t status, std::vector<uint8_t> data = {}) {
        DaemonMsgHeader h = req.hdr;
        h.status = status;
        uint8_t *payload = nullptr;
        if (!data.empty()) {
            payload = static_cast<uint8_t *>(malloc(data.size()));
            memcpy(payload, data.data(), data.size());
        }
        process_e2e_decrypted_response(worker_of(server_), &h, payload,
                                       static_cast<uint32_t>(data.size()));
    }
    // The same answer, plain (not end to end), through the connection event.
    void plain_answer(const SentRequest &req, uint32_t status) {
        DaemonMsgHeader h = req.hdr;
        h.status = status;
        h.in_len = 0;
        h.e2e_msg = 0;
        evbuffer *in = evbuffer_new();
        evbuffer_add(in, &h, sizeof h);
        uint8_t first[sizeof h];
        memcpy(first, &h, sizeof h);
        kxm_amberward_daemon_connevcb(CONN_EVENT_DATA, worker_of(server_), in, first);
        EXPECT_EQ(evbuffer_get_length(in), 0u);
        evbuffer_free(in);
    }
    // The application and the server ready for Secure Machine requests;
    // the body of a single-node one.
    std::vector<uint8_t> sm_ready_body() {
        update_app_sm_supported_flag(app_index_of(handle_), 1);
        pthread_mutex_lock(&server_->mutex);
        server_->sm_hs_state = 2;
        pthread_mutex_unlock(&server_->mutex);
        std::vector<uint8_t> body(CLUSTER_SM_HEADER_SIZE, 0);
        std::vector<uint8_t> rest = body_of(std::vector<uint8_t>(96));
        body.insert(body.end(), rest.begin(), rest.end());
        return body;
    }
    // Keeps answering busy; the number of sends and the final reply.
    size_t busy_until_answered(SentRequest req, bool plain, Reply *final_reply) {
        size_t sends = 1;
        for (int guard = 0; guard < 10; ++guard) {
            if (plain)
                plain_answer(req, 187);
            else
                answer(req, 187);
            std::vector<SentRequest> again = RequestLog::get().take();
            if (again.empty()) break;
            ++sends;
            req = again[0];
        }
        *final_reply = one_reply();
        return sends;
    }
};

TEST_F(Replies, SuccessDeliveredThroughTheEntry) {
    SentRequest req = send_request();
    answer(req, 0, {1, 2, 3});
    Reply r = one_reply();
    EXPECT_EQ(r.h.status, 0u);
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(r.h.req_id, req.hdr.req_id);
}

TEST_F(Replies, BusyRetriesByCountAndTime) {
    struct Row {
        const char *name;
        int count;
        uint32_t timeout_s;
        int64_t advance_ms;
        bool plain;
        size_t sends;
    } rows[] = {
        {"count 0", 0, 120, 0, false, 1},
        {"count 3", 3, 120, 0, false, 4},
        {"count 3, plain answers", 3, 120, 0, true, 4},
        {"timeout 10 s: none at 3 s", 3, 10, 3000, false, 1},
        {"timeout 10 s: retried at 2 s", 3, 10, 2000, false, 4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        conf.command_retry_attempt_count = row.count;
        SentRequest req = send_request(row.timeout_s);
        advance_ms(row.advance_ms);
        Reply final_reply;
        EXPECT_EQ(busy_until_answered(req, row.plain, &final_reply), row.sends);
        EXPECT_EQ(final_reply.h.status, 187u);
    }
    EXPECT_TRUE(logged("Dropping command. max retry attempts(3) reached for opcode 0x20e msg type 0x57"));
    EXPECT_TRUE(logged("Dropping command. max retry time(3) elapsed for opcode 0x20e msg type 0x57"));
}

TEST_F(Replies, The1025thRequestIsDeliveredNotRetried) {
    std::vector<SentRequest> reqs;
    for (int i = 0; i < 1025; ++i) reqs.push_back(send_request());
    EXPECT_EQ(server_->pending_count, 1024);
    EXPECT_TRUE(logged("Max command retry limit reached on Server: 0"));
    answer(reqs.back(), 187);
    EXPECT_TRUE(RequestLog::get().take().empty());
    EXPECT_EQ(one_reply().h.status, 187u);
    answer(reqs.front(), 187);
    EXPECT_EQ(RequestLog::get().take().size(), 1u) << "one with a copy is retried";
    EXPECT_TRUE(replies().empty());
}

TEST_F(Replies, DecryptionFailureToAGoneApplicationSendsNothing) {
    SentRequest req = send_request();
    Connection *gone = app_;
    gone->is_open = 0;
    answer(req, 0x44400081);
    gone->is_open = 1;
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(logged("Skipping reply to app"));
    // With the application there: the failure is its answer.
    req = send_request();
    answer(req, 0x44400081);
    EXPECT_EQ(one_reply().h.status, 0x44400081u);
}

TEST_F(Replies, ForgedConnectionAndSessionAreIgnored) {
    Connection *other = app_conn();
    SentRequest req = send_request();
    req.hdr.inconn = reinterpret_cast<uintptr_t>(other);
    req.hdr.app_sess_handle = 0x01234567;
    answer(req, 0, {9});
    Reply r = one_reply();  // on the requester's connection, from its entry
    EXPECT_EQ(r.payload, std::vector<uint8_t>{9});
    // An unknown cookie: nothing delivered anywhere.
    req = send_request();
    req.hdr.cli_unique_value ^= 0x10;
    answer(req, 0, {9});
    EXPECT_TRUE(replies().empty());
}

TEST_F(Replies, ServerLossAnswersPendingRequests) {
    // A context free (answered 0), a signature (0x30000088), an HSM
    // information request (from the cache, empty here: 0x40000040).
    DaemonMsgHeader h{};
    h.inconn = reinterpret_cast<uintptr_t>(app_);
    h.app_sess_handle = sess_;
    timespec t = now_ts();
    uint64_t ctx = 0x8000;
    ASSERT_EQ(insert_ctx_into_session_tree(&h, &ctx, 0, &t), 0u);
    EXPECT_EQ(feed(header('Y', 2, sess_), body_of({}, ctx)), 0u);
    EXPECT_EQ(RequestLog::get().take().size(), 1u);
    send_request();
    EXPECT_EQ(feed(header('V', 148, sess_), body_of({})), 0u);
    EXPECT_EQ(RequestLog::get().take().size(), 1u);
    EXPECT_TRUE(replies().empty());
    walk_lost_server(server_);
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 3u);
    std::multiset<uint32_t> statuses;
    for (const Reply &x : r) statuses.insert(x.h.status);
    EXPECT_EQ(statuses, (std::multiset<uint32_t>{0, 0x30000088, 0x40000040}));
}

TEST_F(Replies, SecureMachineReplyBlock) {
    sm_cluster_version = 5;
    std::vector<uint8_t> body = sm_ready_body();
    EXPECT_EQ(feed(header('r', 0, sess_), body), 0u);
    std::vector<SentRequest> s = RequestLog::get().take();
    ASSERT_EQ(s.size(), 1u);
    // The SM reply header's status is big-endian at data byte 8.
    std::vector<uint8_t> data(100, 0);
    put_be32(data.data() + 8, 0x01020304);
    answer(s[0], 0, data);
    Reply r = one_reply();
    ASSERT_EQ(r.payload.size(), 544u + 100u);
    uint8_t golden[544] = {};
    const uint32_t words[3] = {0x01020304, 100, 0};
    memcpy(golden, words, sizeof words);
    golden[12] = 0;  // node id
    uint64_t v = 5;
    memcpy(golden + 512, &v, 8);
    uint32_t count = 1;
    memcpy(golden + 524, &count, 4);
    EXPECT_EQ(memcmp(r.payload.data(), golden, sizeof golden), 0);
    EXPECT_EQ(memcmp(r.payload.data() + 544, data.data(), data.size()), 0);

    // 622: the server's SM state goes before the reply is written, and the
    // reply carries the raised version.
    EXPECT_EQ(feed(header('r', 0, sess_), body), 0u);
    s = RequestLog::get().take();
    ASSERT_EQ(s.size(), 1u);
    put_be32(data.data() + 8, 622);
    answer(s[0], 0, data);
    r = one_reply();
    ASSERT_GE(r.payload.size(), 544u);
    uint64_t version;
    memcpy(&version, r.payload.data() + 512, 8);
    EXPECT_EQ(version, 6u);
    pthread_mutex_lock(&server_->mutex);
    EXPECT_EQ(server_->sm_hs_state, 0);
    pthread_mutex_unlock(&server_->mutex);
}

// With its reply block an answer may pass 0xFFFF bytes: the header gives the
// high half in out_len2, so the application reads the reply whole.
TEST_F(Replies, ReplyAbove64KiBAnnouncesItsWholeLength) {
    EXPECT_EQ(feed(header('r', 0, sess_), sm_ready_body()), 0u);
    std::vector<SentRequest> s = RequestLog::get().take();
    ASSERT_EQ(s.size(), 1u);
    std::vector<uint8_t> data(65200, 0x5a);
    answer(s[0], 0, data);
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].h.out_len2, 1u);
    ASSERT_EQ(r[0].payload.size(), 544u + data.size());
    EXPECT_EQ(r[0].payload.back(), 0x5a);
}

TEST_F(Replies, TripleDes153BlockingAndNot) {
    conf.enable_3des_key_reuse = 1;
    conf.command_retry_attempt_count = 0;
    for (uint8_t nonblocking : {0, 1}) {
        DaemonMsgHeader h = header('W', 0x40e, sess_);
        h.nonblocking = nonblocking;
        EXPECT_EQ(feed(h, body_of(std::vector<uint8_t>(16))), 0u);
        std::vector<SentRequest> s = RequestLog::get().take();
        ASSERT_EQ(s.size(), 1u);
        answer(s[0], 153);
        RequestLog::get().take();  // what the mitigation sends
        EXPECT_EQ(one_reply().h.status, nonblocking ? 153u : 0x4000005au);
    }
}

// A session key whose 3DES mitigation runs on its node: requests for it are
// refused before any server, 153 when non-blocking, 0x4000005a blocking.
TEST_F(Replies, TripleDesSessionKeyUnderMitigation) {
    conf.enable_3des_key_reuse = 1;
    conf.command_retry_attempt_count = 0;
    const uint64_t key = 0x160000;
    ASSERT_EQ(new_sesskey(sess_, key, 0), 0);
    EXPECT_EQ(feed(header('W', 0x40e, sess_), body_of(std::vector<uint8_t>(16), 0, key)), 0u);
    std::vector<SentRequest> s = RequestLog::get().take();
    ASSERT_EQ(s.size(), 1u);
    answer(s[0], 153);
    s = RequestLog::get().take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].hdr.opcode, 240);  // the mitigation's extract
    replies();
    ASSERT_EQ(is_3des_key_usage_miti_inprogress(key | 0x20000, 0), 1);
    for (uint8_t nonblocking : {1, 0}) {
        DaemonMsgHeader h = header('W', 0x40e, sess_);
        h.nonblocking = nonblocking;
        EXPECT_EQ(feed(h, body_of(std::vector<uint8_t>(16), 0, key)), 0u);
        EXPECT_EQ(one_reply().h.status, nonblocking ? 153u : 0x4000005au);
        EXPECT_TRUE(RequestLog::get().take().empty());
    }
}

}  // namespace
}  // namespace awtest
