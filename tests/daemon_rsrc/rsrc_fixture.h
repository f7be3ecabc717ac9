// What the resource tracker's tests share: a clock the test sets, server
// records with stand-in management and worker connections (an e2e session
// handle, no socket), application connections with their records, and a
// table of request builders and senders that records what the tracker
// builds and sends instead of encrypting it. Header only; one fixture per
// test, everything it makes is released in TearDown.
#ifndef AW_TESTS_RSRC_FIXTURE_H
#define AW_TESTS_RSRC_FIXTURE_H

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../daemon/daemon_test_util.h"
#include "app_rsrc.h"
#include "byte_order.h"
#include "clock.h"
#include "crypto_ctx.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "daemon_requests.h"
#include "des3_mitigation.h"
#include "e2e_handle.h"
#include "loadbalancer.h"
#include "login_info.h"
#include "mxn_tokens.h"
#include "net_internal.h"
#include "pending_reqs.h"
#include "rsrc_tables.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "workqueue.h"
#include "zym2_init.h"

namespace awtest {

// The monotonic clock of these tests: it stands still until moved.
inline std::atomic<int64_t> &test_now_ns() {
    static std::atomic<int64_t> ns{0};
    return ns;
}
inline std::atomic<bool> &test_clock_fails() {
    static std::atomic<bool> fails{false};
    return fails;
}
inline int test_monotonic(timespec *now) {
    if (test_clock_fails()) return -1;
    int64_t ns = test_now_ns();
    now->tv_sec = ns / 1000000000;
    now->tv_nsec = ns % 1000000000;
    return 0;
}
inline int test_wall(timespec *now) {
    return clock_gettime(CLOCK_REALTIME, now);
}
inline void advance_ms(int64_t ms) {
    test_now_ns() += ms * 1000000;
}
inline timespec now_ts() {
    timespec t;
    test_monotonic(&t);
    return t;
}

// One request the tracker sent (end to end or plain).
struct SentRequest {
    Connection *conn;
    DaemonMsgHeader hdr;
    std::vector<uint8_t> body;
    uint32_t e2e_handle;
};

// The builders and senders the tests put in the tracker's request table.
struct RequestLog {
    std::mutex lock;
    std::vector<SentRequest> sent;
    std::vector<std::vector<uint8_t>> inserted_objects;
    std::atomic<uint32_t> send_rc{0};
    std::atomic<bool> build_fails{false};

    static RequestLog &get() {
        static RequestLog log;
        return log;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        sent.clear();
        inserted_objects.clear();
        send_rc = 0;
        build_fails = false;
    }
    std::vector<SentRequest> take() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<SentRequest> out;
        out.swap(sent);
        return out;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return sent.size();
    }
};

// A message as the SDK's daemon build shapes it: header, the 40-byte
// request part with one input, its descriptor and the input bytes.
inline uint8_t *stand_in_message(uint8_t msg_type, uint16_t opcode, uint32_t sess_handle,
                                 const std::vector<uint8_t> &input, uint64_t context = 0) {
    const size_t body = HSM_REQ_PART_SIZE + BUF_DESC_SIZE + input.size();
    auto *msg = static_cast<uint8_t *>(calloc(1, sizeof(DaemonMsgHeader) + body));
    DaemonMsgHeader h{};
    h.msg_type = msg_type;
    h.opcode = opcode;
    h.sess_handle = sess_handle & 0x3FFFFFFF;
    h.in_len = static_cast<uint16_t>(body);
    h.inconn = ~0ull;
    memcpy(msg, &h, sizeof h);
    uint8_t *b = msg + sizeof h;
    HsmReqPart part{};
    part.n_in = 1;
    part.dlen = static_cast<uint16_t>(input.size());
    part.context = context;
    memcpy(b, &part, sizeof part);
    BufDesc d{0, 0, 0, static_cast<uint16_t>(input.size())};
    memcpy(b + HSM_REQ_PART_SIZE, &d, sizeof d);
    if (!input.empty()) memcpy(b + HSM_REQ_PART_SIZE + BUF_DESC_SIZE, input.data(), input.size());
    return msg;
}

inline uint32_t fake_delete_key(uint32_t sess, uint64_t key, uint32_t, uint8_t **msg) {
    if (RequestLog::get().build_fails) return 0x40000101;
    std::vector<uint8_t> in(32, 0);
    put_be64(in.data() + 24, key & 0x7FFFFFF);
    *msg = stand_in_message('V', 17, sess, in);
    return 0;
}
inline uint32_t fake_free_context(uint32_t sess, uint64_t ctx, uint8_t **msg) {
    if (RequestLog::get().build_fails) return 0x40000101;
    *msg = stand_in_message('Y', 2, sess, {}, ctx);
    return 0;
}
inline uint32_t fake_extract(uint32_t sess, uint64_t key, uint8_t **msg) {
    if (RequestLog::get().build_fails) return 0x40000101;
    std::vector<uint8_t> in(24, 0);
    put_be64(in.data() + 16, key);
    *msg = stand_in_message('V', 240, sess, in);
    return 0;
}
inline uint32_t fake_insert(uint32_t sess, uint64_t key, const uint8_t *obj, uint32_t len,
                            uint32_t flag, uint8_t **msg) {
    if (RequestLog::get().build_fails) return 0x40000101;
    std::vector<uint8_t> in(16, 0);
    put_be32(in.data(), sess);
    put_be32(in.data() + 4, flag);
    put_be64(in.data() + 8, key);
    {
        std::lock_guard<std::mutex> g(RequestLog::get().lock);
        RequestLog::get().inserted_objects.emplace_back(obj, obj + len);
    }
    *msg = stand_in_message('V', 241, sess, in);
    return 0;
}
inline uint32_t record_e2e(Connection *conn, DaemonMsgHeader *hdr, const uint8_t *body,
                           uint16_t len, uint32_t e2e) {
    RequestLog &log = RequestLog::get();
    uint32_t rc = log.send_rc;
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> g(log.lock);
    log.sent.push_back(SentRequest{conn, *hdr, std::vector<uint8_t>(body, body + len), e2e});
    return 0;
}
inline int record_plain(Connection *conn, evbuffer *buf) {
    RequestLog &log = RequestLog::get();
    if (log.send_rc != 0) return 0;
    std::vector<uint8_t> bytes(evbuffer_get_length(buf));
    evbuffer_remove(buf, bytes.data(), bytes.size());
    SentRequest r{conn, {}, {}, 0};
    memcpy(&r.hdr, bytes.data(), sizeof r.hdr);
    r.body.assign(bytes.begin() + sizeof r.hdr, bytes.end());
    std::lock_guard<std::mutex> g(log.lock);
    log.sent.push_back(r);
    return 1;
}

inline const DaemonRequestOps &recording_ops() {
    static const DaemonRequestOps ops = {
        .delete_key = fake_delete_key,
        .free_context = fake_free_context,
        .extract_masked_object = fake_extract,
        .insert_masked_object = fake_insert,
        .send_e2e = record_e2e,
        .send_plain = record_plain,
    };
    return ops;
}

// An approval of `type` for the key on `nodes`, with their zones (0 when
// none are given), as the approve-token operation hands it over.
inline MxnApproval approval(uint64_t key, const std::vector<int> &nodes,
                            const std::vector<int> &zones = {}, uint16_t type = MXN_USE_KEY) {
    static const uint8_t token[QUORUM_TOKEN_SIZE] = {1};
    MxnApproval a{};
    a.key_handle = key;
    for (int i = 0; i < MXN_MAX_NODES; ++i) a.servers[i] = a.zones[i] = -1;
    for (size_t i = 0; i < nodes.size(); ++i) {
        a.servers[nodes[i]] = nodes[i];
        a.zones[nodes[i]] = zones.empty() ? 0 : zones[i];
    }
    a.num_servers = static_cast<uint32_t>(nodes.size());
    a.tokens = token;
    a.num_tokens = 1;
    a.token_type = type;
    return a;
}

// A server record with a stand-in management and worker connection.
struct TestServer {
    ServerCtx *s = nullptr;
    Connection *mgmt = nullptr;
    Connection *worker = nullptr;
};

class RsrcTest : public testing::Test {
  protected:
    TempDir dir_;
    LogFile log_{dir_.path()};
    std::vector<TestServer> servers_;
    std::vector<std::pair<Connection *, AppConnCtx *>> apps_;

    void SetUp() override {
        // Away from zero ("no time"), and later than any earlier test: the
        // daemon's pacing times stay from test to test.
        test_now_ns() += 1000LL * 1000000000;
        test_clock_fails() = false;
        static const DaemonClock clock = {test_monotonic, test_wall};
        aw_clock_set(&clock);
        ASSERT_EQ(init_global_locks(), 0);
        ASSERT_EQ(init_rsrc(), 0);
        init_wrr();
        RequestLog::get().clear();
        set_daemon_requests(&recording_ops());
        glgn_info = LoginInfo{};
        app_count = 0;
        conf.enable_3des_key_reuse = 1;
        conf.loadbalance_enable = 0;
        conf.prefer_same_zone = 0;
        conf.zoneid = 0;
        th_worker_id = 0;
        for (auto &c : max_kdel_cnt) c = 0;
        for (auto &c : max_ctx_del_cnt) c = 0;
    }

    void TearDown() override {
        rsrcs_flush();
        for (auto &[conn, ctx] : apps_) {
            pthread_mutex_lock(&conn->lock);
            conn->owner = nullptr;
            pthread_mutex_unlock(&conn->lock);
            app_conn_closed(conn, ctx, 0);
            conn_free_record(conn);
        }
        drop_servers();
        set_daemon_requests(nullptr);
        destroy_global_locks();
        aw_clock_set(nullptr);
        th_worker_id = -1;
    }

    void drop_servers() {
        release_server_list();
        for (TestServer &t : servers_) {
            for (Connection *c : {t.mgmt, t.worker}) {
                free(c->e2e);
                c->e2e = nullptr;
                conn_free_record(c);
            }
        }
        servers_.clear();
    }

    Connection *stand_in_conn(ServerCtx *s, uint32_t e2e) {
        Connection *c = conn_alloc();
        c->conn_type = ConnType::Outgoing;
        c->owner = s;
        c->is_open = 1;
        c->worker_id = 0;
        c->e2e = static_cast<E2eHandle *>(calloc(1, sizeof(E2eHandle)));
        c->e2e->session_handle = e2e;
        return c;
    }

    // A server of `node` in `state` (8: logged in and usable).
    ServerCtx *add_server(uint32_t node, uint32_t state = SRV_LOGGED_IN, uint32_t zone = 0) {
        ServerEntry e{};
        snprintf(e.hostname, sizeof e.hostname, "127.0.0.%u", node + 1);
        e.port = static_cast<uint16_t>(2000 + node);
        e.nodeid = static_cast<int32_t>(node);
        e.zoneid = static_cast<int32_t>(zone);
        e.address_family = AF_INET;
        e.enabled = 1;
        TestServer t;
        EXPECT_EQ(add_new_server(&t.s, &e, "daemontoserver", 1), 0);
        t.mgmt = stand_in_conn(t.s, 0x40000000u | (node << 8) | 1);
        t.worker = stand_in_conn(t.s, 0x40000000u | (node << 8) | 2);
        auto *w = static_cast<WorkerConnNode *>(calloc(1, sizeof(WorkerConnNode)));
        w->conn = t.worker;
        w->link.owner = w;
        pthread_mutex_lock(&t.s->mutex);
        t.s->state = state;
        t.s->mgmt_conn = t.mgmt;
        t.s->e2e_sess_handle = 0x1000 + node;
        double_link(&t.s->workers, &w->link);
        pthread_mutex_unlock(&t.s->mutex);
        servers_.push_back(t);
        return t.s;
    }
    Connection *worker_of(ServerCtx *s) {
        for (TestServer &t : servers_)
            if (t.s == s) return t.worker;
        return nullptr;
    }
    void set_state(ServerCtx *s, uint32_t state) {
        pthread_mutex_lock(&s->mutex);
        s->state = state;
        pthread_mutex_unlock(&s->mutex);
    }
    // The management-class idleness the node reports.
    static void set_idleness(uint32_t node, int w) {
        wrr_update_server_stats(static_cast<int>(node), static_cast<uint16_t>((w << 1) | 1), true,
                                true, LB_CLASS_MGMT);
    }

    // An open application connection with its record.
    Connection *app_conn() {
        Connection *c = conn_alloc();
        c->conn_type = ConnType::App;
        c->is_open = 1;
        c->state = ConnState::Active;
        AppConnCtx *ctx = create_app_data(c);
        c->owner = ctx;
        apps_.emplace_back(c, ctx);
        return c;
    }
    static AppConnCtx *ctx_of(Connection *c) { return static_cast<AppConnCtx *>(c->owner); }
    // The connection goes the way the close callback takes it.
    void close_app_conn(Connection *c) {
        for (auto it = apps_.begin(); it != apps_.end(); ++it) {
            if (it->first != c) continue;
            c->is_open = 0;
            c->owner = nullptr;
            app_conn_closed(c, it->second, 1);
            conn_free_record(c);
            apps_.erase(it);
            return;
        }
    }

    // Registration (146) built by the SDK's daemon build, answered locally.
    // The reply's payload is returned; *app_id the id, *handle the base.
    std::vector<uint8_t> register_app(Connection *conn, uint32_t *app_id = nullptr,
                                      uint32_t *handle = nullptr, DaemonMsgHeader *rh = nullptr) {
        SendTarget target{SEND_TARGET_RETURN, nullptr};
        AppInitArgs args{};
        args.nonce_size = 4;
        strcpy(args.partition, "PARTITION_1");
        AppInitResult result{};
        AppInitTargetRecord rec{&target};
        memcpy(&result, &rec, sizeof rec);
        EXPECT_EQ(Zym2AppInitWithExtNonce(&args, &result), 0u);
        return answer(conn, static_cast<uint8_t *>(target.ptr), app_id, handle, rh);
    }
    // De-registration (147) built by the SDK's daemon build.
    std::vector<uint8_t> finalize_app(Connection *conn, uint32_t handle) {
        SendTarget target{SEND_TARGET_RETURN, nullptr};
        AppFinalizeArgs args{};
        args.app_handle = handle;
        uint8_t nonce[4] = {1, 2, 3, 4};
        memcpy(args.nonce, nonce, 4);
        args.nonce_len = 4;
        args.target = &target;
        uint8_t *reply = nullptr;
        EXPECT_EQ(Zym2AppFinalizeWithExtNonce(&args, &reply), 0u);
        return answer(conn, static_cast<uint8_t *>(target.ptr));
    }

    // add_app_resp on a built message (freed here): the reply's payload,
    // empty when there is no reply (*rh then the request's header).
    std::vector<uint8_t> answer(Connection *conn, uint8_t *msg, uint32_t *app_id = nullptr,
                                uint32_t *handle = nullptr, DaemonMsgHeader *rh = nullptr) {
        DaemonMsgHeader h;
        memcpy(&h, msg, sizeof h);
        uint32_t out_len = 0;
        uint8_t *reply = add_app_resp(conn, msg, h.in_len, &out_len);
        std::vector<uint8_t> payload;
        if (reply) {
            if (rh) memcpy(rh, reply, sizeof *rh);
            payload.assign(reply + sizeof h, reply + sizeof h + out_len);
            free(reply);
        } else if (rh) {
            memcpy(rh, msg, sizeof *rh);
        }
        free(msg);
        if (payload.size() >= 20 && get_be32(payload.data()) == 0 && h.opcode == 146) {
            if (handle) *handle = get_be32(payload.data() + 16);
            if (app_id) *app_id = (get_be32(payload.data() + 16) >> 14) & 0x3FF;
        }
        return payload;
    }

    // Registers an application on a new connection; its handle base.
    uint32_t new_app(Connection **conn_out = nullptr) {
        Connection *c = app_conn();
        uint32_t handle = 0;
        register_app(c, nullptr, &handle);
        if (conn_out) *conn_out = c;
        return handle;
    }
    // Opens a session directly in the tables (not through 36); its handle.
    uint32_t new_session(uint32_t app_handle) {
        uint32_t sid = 0;
        EXPECT_EQ(create_session(&sid), 0);
        EXPECT_EQ(open_session(app_index_of(app_handle), sid), 0);
        return app_handle | sid;
    }
    // The application logged in to the cluster login (count given).
    static void log_in(uint32_t handle, int32_t count) {
        session_mark_privilege_app_sessions(app_index_of(handle));
        pthread_mutex_lock(&global_app_lock);
        global_app[app_index_of(handle)].state = 2;
        AppConnCtx *ctx = global_app[app_index_of(handle)].conn_ctx;
        pthread_mutex_unlock(&global_app_lock);
        if (ctx) ctx->state = 2;
        glgn_info.app_count = count;
    }

    static size_t queued(DeleteList &list) {
        size_t n = 0;
        pthread_mutex_lock(&list.lock);
        for (DeleteTreeNode *e = list.head.next; e != &list.head; e = e->next)
            n += static_cast<size_t>(get_tree_size(e->root));
        pthread_mutex_unlock(&list.lock);
        return n;
    }
    static size_t global_keys() {
        pthread_mutex_lock(&global_session_key_lock);
        size_t n = static_cast<size_t>(get_tree_size(global_session_key_tree));
        pthread_mutex_unlock(&global_session_key_lock);
        return n;
    }
    std::string log_text() const { return log_.text(); }
    bool logged(const std::string &what) const {
        return log_.text().find(what) != std::string::npos;
    }
};

// One registered application with one session, made before each test.
class OneAppTest : public RsrcTest {
  public:
    Connection *conn_ = nullptr;
    uint32_t app_ = 0;
    uint32_t sess_ = 0;

    void SetUp() override {
        RsrcTest::SetUp();
        app_ = new_app(&conn_);
        sess_ = new_session(app_);
    }

    // The application's request (a whole message, freed here) recorded as
    // pending on the server, as routing records it; its server-leg header.
    DaemonMsgHeader record_pending(ServerCtx *s, uint8_t *msg) {
        DaemonMsgHeader h;
        memcpy(&h, msg, sizeof h);
        h.inconn = reinterpret_cast<uintptr_t>(conn_);
        h.app_sess_handle = sess_;
        enqPendingReq(s, &h, conn_, msg);
        free(msg);
        EXPECT_NE(h.cli_unique_value, 0u);
        return h;
    }
};

}  // namespace awtest

#endif
