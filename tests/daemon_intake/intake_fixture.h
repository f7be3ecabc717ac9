// What the intake's tests share: the resource tracker's fixture (test
// clock, stand-in servers with worker connections, recorded server sends)
// plus one registered application on a connection whose replies land in a
// buffer pair (the capture sink) and whose input is one persistent buffer,
// so what a message leaves behind is seen by the next one.
#ifndef AW_TESTS_INTAKE_FIXTURE_H
#define AW_TESTS_INTAKE_FIXTURE_H

#include <event2/bufferevent.h>
#include <event2/event.h>

#include "pending_reqs.h"
#include "rsrc_fixture.h"
#include "scripted_op.h"
#include "server_callbacks.h"
#include "zym2_sessions.h"

namespace awtest {

// The cluster-wide operations the intake hands on, run by a script.
inline const HaOpRow kIntakeRows[] = {
    {'r', 0, 1, &kScriptedHandlers, 0}, {'r', 1, 0, &kScriptedHandlers, 10},
    {'r', 2, 0, &kScriptedHandlers, 10}, {0, 13, 0, &kScriptedHandlers, 120},
    {0, 14, 0, &kScriptedHandlers, 120}, {0, 45, 0, &kScriptedHandlers, 120},
    {0, 23, 0, &kScriptedHandlers, 120},
};

struct Reply {
    DaemonMsgHeader h{};
    std::vector<uint8_t> payload;
};

class IntakeTest : public RsrcTest {
  public:
    event_base *base_ = event_base_new();
    bufferevent *pair_[2] = {nullptr, nullptr};
    evbuffer *in_ = evbuffer_new();
    Connection *app_ = nullptr;
    uint32_t handle_ = 0;  // the application's handle base
    uint32_t sess_ = 0;

    void SetUp() override {
        RsrcTest::SetUp();
        conf.command_retry_attempt_count = 3;
        conf.command_retry_attempt_time = 30;
        script().reset();
        ha_set_op_rows(kIntakeRows, sizeof kIntakeRows / sizeof kIntakeRows[0]);
        ASSERT_EQ(bufferevent_pair_new(base_, 0, pair_), 0);
        bufferevent_enable(pair_[1], EV_READ);
        app_ = app_conn();
        app_->worker_id = 0;
        app_->buf_ev = pair_[0];
        handle_ = register_through_intake();
        ASSERT_NE(handle_, 0u);
        sess_ = new_session(handle_);
    }
    void TearDown() override {
        pthread_mutex_lock(&preferred_srv_lock);
        preferred_srv = nullptr;
        pthread_mutex_unlock(&preferred_srv_lock);
        app_->buf_ev = nullptr;
        cleanup_ha_ops_list();
        ha_set_op_rows(nullptr, 0);
        script().reset();
        RsrcTest::TearDown();
        bufferevent_free(pair_[0]);
        bufferevent_free(pair_[1]);
        evbuffer_free(in_);
        event_base_free(base_);
    }

    void set_preferred(ServerCtx *s) {
        pthread_mutex_lock(&preferred_srv_lock);
        preferred_srv = s;
        pthread_mutex_unlock(&preferred_srv_lock);
    }

    // The close callback's walk over a lost server's pending tree.
    static void walk_lost_server(ServerCtx *s) {
        pthread_mutex_lock(&s->mutex);
        traverse_tree(
            s->pending_root,
            [](AvlNode *n, void *) { reply_to_pending_apps(reinterpret_cast<ServerPendingReq *>(n)); },
            nullptr);
        free_tree(s->pending_root);
        s->pending_root = nullptr;
        s->pending_count = 0;
        pthread_mutex_unlock(&s->mutex);
    }

    // Appends one message to the connection's input and runs the
    // connection-event callback as the connection layer does (while it
    // takes messages); what is left in the input.
    size_t feed_raw(const DaemonMsgHeader &h, const std::vector<uint8_t> &body) {
        evbuffer_add(in_, &h, sizeof h);
        if (!body.empty()) evbuffer_add(in_, body.data(), body.size());
        return pump();
    }
    size_t feed(DaemonMsgHeader h, const std::vector<uint8_t> &body) {
        h.in_len = static_cast<uint16_t>(body.size());
        return feed_raw(h, body);
    }
    size_t feed_msg(uint8_t *msg) {  // a whole built message, freed here
        DaemonMsgHeader h;
        memcpy(&h, msg, sizeof h);
        std::vector<uint8_t> body(msg + sizeof h, msg + sizeof h + h.in_len);
        free(msg);
        return feed_raw(h, body);
    }
    size_t pump() {
        for (;;) {
            size_t before = evbuffer_get_length(in_);
            if (before < sizeof(DaemonMsgHeader)) return before;
            uint8_t first[sizeof(DaemonMsgHeader)];
            evbuffer_copyout(in_, first, sizeof first);
            kxm_amberward_daemon_connevcb(CONN_EVENT_DATA, app_, in_, first);
            if (evbuffer_get_length(in_) == before) return before;
        }
    }
    // Every reply written to the application since the last call.
    std::vector<Reply> replies() {
        event_base_loop(base_, EVLOOP_NONBLOCK);
        std::vector<Reply> out;
        evbuffer *in = bufferevent_get_input(pair_[1]);
        while (evbuffer_get_length(in) >= sizeof(DaemonMsgHeader)) {
            Reply r;
            evbuffer_remove(in, &r.h, sizeof r.h);
            r.payload.resize((size_t{r.h.out_len2} << 16) + r.h.out_len);
            if (!r.payload.empty()) evbuffer_remove(in, r.payload.data(), r.payload.size());
            out.push_back(r);
        }
        return out;
    }
    // Exactly one reply; its copy.
    Reply one_reply() {
        std::vector<Reply> r = replies();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? Reply{} : r[0];
    }

    uint32_t register_through_intake() {
        SendTarget target{SEND_TARGET_RETURN, nullptr};
        AppInitArgs args{};
        args.nonce_size = 4;
        AppInitResult result{};
        AppInitTargetRecord rec{&target};
        memcpy(&result, &rec, sizeof rec);
        EXPECT_EQ(Zym2AppInitWithExtNonce(&args, &result), 0u);
        EXPECT_EQ(feed_msg(static_cast<uint8_t *>(target.ptr)), 0u);
        Reply r = one_reply();
        EXPECT_EQ(r.payload.size(), 152u);
        return r.payload.size() >= 20 ? get_be32(r.payload.data() + 16) : 0;
    }

    // A request as the SDK's daemon build shapes it, for this session.
    DaemonMsgHeader header(uint8_t type, uint16_t opcode, uint32_t sess) {
        DaemonMsgHeader h{};
        h.msg_type = type;
        h.opcode = opcode;
        h.sess_handle = sess;
        h.req_id = ++req_id_;
        return h;
    }
    static std::vector<uint8_t> body_of(const std::vector<uint8_t> &input, uint64_t context = 0,
                                        uint64_t key = 0, uint32_t timeout_s = 120,
                                        uint8_t n_out = 0) {
        std::vector<uint8_t> b(HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (1 + n_out) + input.size());
        HsmReqPart part{};
        part.n_in = 1;
        part.n_out = n_out;
        part.dlen = static_cast<uint16_t>(input.size());
        part.context = context;
        part.key_handle = key;
        part.timeout_s = timeout_s;
        memcpy(b.data(), &part, sizeof part);
        BufDesc d{0, 0, 0, static_cast<uint16_t>(input.size())};
        memcpy(b.data() + HSM_REQ_PART_SIZE, &d, sizeof d);
        std::copy(input.begin(), input.end(),
                  b.begin() + HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (1 + n_out));
        return b;
    }
    // A login request built by the SDK's daemon build.
    static std::vector<uint8_t> login_body(uint32_t sess, const char *password, uint32_t type,
                                           DaemonMsgHeader *h) {
        SendTarget target{SEND_TARGET_RETURN, nullptr};
        LoginArgs a{};
        a.handle = sess;
        a.name = "cu1";
        a.name_len = 3;
        a.password = reinterpret_cast<const uint8_t *>(password);
        a.password_len = static_cast<uint32_t>(strlen(password));
        a.target = &target;
        a.user_type = type;
        EXPECT_EQ(ZymLoginHSM(&a), 0u);
        auto *msg = static_cast<uint8_t *>(target.ptr);
        memcpy(h, msg, sizeof *h);
        std::vector<uint8_t> body(msg + sizeof *h, msg + sizeof *h + h->in_len);
        free(msg);
        return body;
    }

    uint32_t req_id_ = 100;
};

}  // namespace awtest

#endif
