// The resource tracker in the running daemon against simulated nodes: a
// real SDK client (a child process of the client build) registers and opens
// sessions; keys and contexts are recorded for it as the cluster-wide
// operations and the answer paths would; when it exits without logging out
// its keys are deleted and its contexts freed on the nodes at the daemon's
// pace. The nodes count the daemon's registration as logged in and the
// servers are put in state 8 here, as the cluster login would.

#include <algorithm>
#include <arpa/inet.h>

#include "app_rsrc.h"
#include "byte_order.h"
#include "child_process.h"
#include "cluster_harness.h"
#include "rsrc_fixture.h"
#include "crypto_ctx.h"
#include "des3_mitigation.h"
#include "e2e_handle.h"
#include "login_info.h"
#include "msg_codec.h"
#include "mxn_tokens.h"
#include "pending_reqs.h"
#include "rsrc_tables.h"
#include "sess_keys.h"
#include "zym2_api.h"

namespace awtest {
namespace {

using hsmsim::ObsKind;
using Clock = std::chrono::steady_clock;

class RsrcCluster : public ClusterHarness {
  protected:
    aw::ChildProcess client_;
    uint32_t app_ = 0;
    std::vector<uint32_t> sessions_;

    void SetUp() override {
        glgn_info = LoginInfo{};
        for (auto &c : max_kdel_cnt) c = 0;
        for (auto &c : max_ctx_del_cnt) c = 0;
    }
    void TearDown() override {
        client_.kill_and_reap();
        ClusterHarness::TearDown();
        glgn_info = LoginInfo{};
    }

    // `n` nodes whose answers report management and crypto idleness `w`;
    // the daemon connected to all of them, each server in state 8.
    void start_cluster(size_t n, uint8_t w,
                       const std::function<void(hsmsim::NodeConfig &)> &tweak = {}) {
        start_sim(n, [&](hsmsim::NodeConfig &c) {
            c.registration_logged_in = true;
            c.idleness = hsmsim::pack_idleness(w, w);
            if (tweak) tweak(c);
        });
        if (n > 1)
            sim_.node(0).faults().add(aw::announce_cluster());  // node 0 announces the others
        start_daemon();
        for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(wait_log(completed(i))) << log_text();
        for (uint32_t i = 0; i < n; ++i) {
            ServerCtx *s = server(i);
            ASSERT_NE(s, nullptr);
            pthread_mutex_lock(&s->mutex);
            s->state = SRV_LOGGED_IN;
            pthread_mutex_unlock(&s->mutex);
        }
    }
    ServerCtx *server(uint32_t node) {
        ServerCtx *found = nullptr;
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it && !found; it = it->next)
            if (server_of(it)->nodeid == node) found = server_of(it);
        pthread_mutex_unlock(&clust_srv_lock);
        return found;
    }

    // The client registers and opens `sessions` sessions.
    void start_client(int sessions) {
        ASSERT_TRUE(client_.start(AW_RSRC_CLIENT, {std::to_string(sessions)},
                                  {"amberward_daemon_socket_type=TCPSOCKET",
                                   "amberward_daemon_tcp_port=" + std::to_string(conf.tcp_port),
                                   "amberward_daemon_id=" + std::to_string(conf.daemon_id)}));
        for (std::string l = client_.line(Ms(30000)); l != "ready"; l = client_.line(Ms(30000))) {
            ASSERT_FALSE(l.empty()) << "the client stopped early\n" << log_text();
            unsigned long v = 0;
            if (sscanf(l.c_str(), "app %lu", &v) == 1) app_ = static_cast<uint32_t>(v);
            if (sscanf(l.c_str(), "session %lu", &v) == 1)
                sessions_.push_back(static_cast<uint32_t>(v) & 0x3FFFFFFF);
            ASSERT_EQ(l.find("failed"), std::string::npos) << l;
        }
        ASSERT_EQ(sessions_.size(), static_cast<size_t>(sessions));
        ASSERT_TRUE(is_app_id_active(app_index_of(app_)));
    }
    // Lets the client go on: it ends without logging out. Its exit status.
    int finish_client() {
        EXPECT_TRUE(client_.say("go\n"));
        return client_.wait(nullptr, Ms(30000));
    }
    // The daemon's side of the client's connection.
    Connection *app_connection() {
        RsrcSlot &slot = app_list[app_index_of(app_)];
        pthread_mutex_lock(&slot.mutex);
        auto *app = static_cast<AppEntry *>(slot.rec);
        AvlNode *root = app ? app->conn_tree : nullptr;
        auto *conn =
            root ? reinterpret_cast<Connection *>(static_cast<uintptr_t>(root->key)) : nullptr;
        pthread_mutex_unlock(&slot.mutex);
        return conn;
    }
    size_t contexts_of(uint32_t sess) {
        RsrcSlot &slot = session_list[sess_index_of(sess)];
        pthread_mutex_lock(&slot.mutex);
        auto *s = static_cast<SessionEntry *>(slot.rec);
        size_t n = s ? static_cast<size_t>(get_tree_size(s->ctx_tree)) : 0;
        pthread_mutex_unlock(&slot.mutex);
        return n;
    }

    // A context allocated on the node for the session, its answer taken as
    // the application's: recorded as routing and the answer path record it
    // (the request goes on the server's management connection here).
    void allocate_context(uint32_t node, uint32_t sess, uint32_t req_id) {
        ServerCtx *s = server(node);
        ASSERT_NE(s, nullptr);
        pthread_mutex_lock(&s->mutex);
        Connection *mgmt = s->mgmt_conn;
        uint32_t server_sess = s->e2e_sess_handle;
        pthread_mutex_unlock(&s->mutex);
        uint32_t e2e = 0;
        ASSERT_EQ(get_e2e_sess_handle(mgmt, &e2e), 0);
        uint8_t reply[24];
        ApiRequest req{};
        req.opcode = 1;
        req.req_class = REQ_CLASS_CONTEXT;
        req.sess_handle = e2e & 0x3FFFFFFF;
        req.n_out = 1;
        req.out_ptr[0] = reply;
        req.out_size[0] = sizeof reply;
        req.param2 = req.rlen = sizeof reply;
        req.timeout_s = 20;
        SerializeSpec spec = zym2_spec_daemon(1, 0, &req);
        uint8_t *msg = nullptr;
        size_t len = 0;
        ASSERT_EQ(zym2_serialize_request(&req, &spec, &msg, &len), 0u);
        DaemonMsgHeader h;
        memcpy(&h, msg, sizeof h);
        Connection *app = app_connection();
        h.req_id = req_id;
        h.inconn = reinterpret_cast<uintptr_t>(app);
        h.app_sess_handle = sess;
        h.sess_handle = htonl(server_sess);
        enqPendingReq(s, &h, app, msg);
        EXPECT_EQ(e2e_encrypt_msg(mgmt, &h, msg + sizeof h, h.in_len, e2e), 0u);
        free(msg);
    }

    // Arrival times at the nodes of the daemon's requests of one command.
    std::vector<Clock::time_point> arrivals(uint8_t msg_type, uint16_t opcode, int node = -1) {
        std::vector<Clock::time_point> out;
        for (const hsmsim::Observation &o : sim_.log().select(ObsKind::Received, msg_type))
            if (o.record && o.header.opcode == opcode && (node < 0 || o.node_id == uint32_t(node)))
                out.push_back(o.at);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The most of one command a node held unanswered at once.
    size_t most_in_flight(uint32_t node, uint8_t msg_type, uint16_t opcode) {
        std::vector<std::pair<Clock::time_point, int>> ev;
        for (const hsmsim::Observation &o : sim_.log().snapshot()) {
            if (o.node_id != node || o.header.msg_type != msg_type || o.header.opcode != opcode)
                continue;
            if (o.kind == ObsKind::Received && o.record) ev.emplace_back(o.at, 1);
            if (o.kind == ObsKind::Sent) ev.emplace_back(o.at, -1);
        }
        std::stable_sort(ev.begin(), ev.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        int now = 0, most = 0;
        for (const auto &e : ev) most = std::max(most, now += e.second);
        return static_cast<size_t>(most);
    }
    uint64_t requests(uint32_t node, uint8_t msg_type, uint16_t opcode) {
        return sim_.log().count(node, msg_type, opcode).requests;
    }
    // Keys recorded for the client's sessions, `per_node` on each node.
    std::vector<uint64_t> record_keys(uint32_t nodes, int per_node) {
        std::vector<uint64_t> keys;
        for (uint32_t node = 0; node < nodes; ++node) {
            for (int i = 0; i < per_node; ++i) {
                uint64_t key = (uint64_t{node + 1} << 24) | (uint64_t(i) << 18) | SESS_KEY_BIT;
                EXPECT_EQ(
                    new_sesskey(sessions_[static_cast<size_t>(i) % sessions_.size()], key, node),
                    0);
                keys.push_back(key);
            }
        }
        return keys;
    }
};

// The client exits without logging out: every key is deleted and every
// context freed on its node, 20 per round of the daemon's.
TEST_F(RsrcCluster, ExitOfAClientIsCleanedUpAtThePace) {
    start_cluster(3, 127);
    ASSERT_FALSE(HasFatalFailure());
    start_client(3);
    ASSERT_FALSE(HasFatalFailure());
    record_keys(3, 10);
    // The client's sessions act logged in for its contexts; the cluster
    // login that would say so is not the daemon's yet.
    session_mark_privilege_app_sessions(app_index_of(app_));
    for (uint32_t i = 0; i < 6; ++i) allocate_context(i % 3, sessions_[i % 3], 0x7F000000 + i);
    ASSERT_TRUE(poll_until([&] {
        return contexts_of(sessions_[0]) + contexts_of(sessions_[1]) + contexts_of(sessions_[2]) ==
               6;
    })) << log_text();
    EXPECT_EQ(finish_client(), 0);

    ASSERT_TRUE(poll_until([&] {
        uint64_t keys = 0, frees = 0;
        for (uint32_t n = 0; n < 3; ++n) keys += requests(n, 'V', 17), frees += requests(n, 'Y', 2);
        return keys == 30 && frees == 6;
    })) << log_text();
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(requests(n, 'V', 17), 10u) << n;
        EXPECT_EQ(requests(n, 'Y', 2), 2u) << n;
    }
    std::vector<Clock::time_point> t = arrivals('V', 17);
    ASSERT_EQ(t.size(), 30u);
    EXPECT_GE(t[20] - t[0], Ms(30)) << "the 21st delete waits for the next round";
    ASSERT_TRUE(poll_until([] {
        for (int n = 0; n < 3; ++n)
            if (max_kdel_cnt[n] || max_ctx_del_cnt[n]) return false;
        return true;
    })) << "every answer came back";
    EXPECT_FALSE(is_app_id_active(app_index_of(app_)));
    EXPECT_EQ(sim_.log().select(ObsKind::Violation).size(), 0u);
}

// Slow answers: a node never holds more of the daemon's deletes than its
// idleness allows (w / 13: 3 at 50).
TEST_F(RsrcCluster, InFlightDeletesStayWithinEachNodesCap) {
    start_cluster(1, 50);
    ASSERT_FALSE(HasFatalFailure());
    hsmsim::AnswerFault slow;
    slow.command = hsmsim::CommandKey{'V', 17};
    slow.times = -1;
    slow.delay = Ms(150);
    sim_.node(0).faults().add(slow);
    start_client(2);
    ASSERT_FALSE(HasFatalFailure());
    record_keys(1, 8);
    EXPECT_EQ(finish_client(), 0);
    ASSERT_TRUE(poll_until([&] { return requests(0, 'V', 17) == 8; })) << log_text();
    EXPECT_EQ(most_in_flight(0, 'V', 17), 3u) << "the cap, not the pace, held them back";
}

// The nodes' answers decide: busy ones are sent again, a key in use stays
// recorded but is not sent again, a key already gone counts as deleted.
TEST_F(RsrcCluster, DeleteAnswersRequeueOrDrop) {
    start_cluster(1, 127);
    ASSERT_FALSE(HasFatalFailure());
    for (auto [status, times] : {std::pair<uint32_t, int>{187, 3}, {281, 2}, {168, 1}}) {
        hsmsim::AnswerFault f;
        f.command = hsmsim::CommandKey{'V', 17};
        f.hsm_status = status;
        f.times = times;
        sim_.node(0).faults().add(f);
    }
    start_client(1);
    ASSERT_FALSE(HasFatalFailure());
    record_keys(1, 8);
    EXPECT_EQ(finish_client(), 0);
    ASSERT_TRUE(poll_until([&] { return requests(0, 'V', 17) == 8 + 3; })) << log_text();
    ASSERT_TRUE(poll_until([] { return max_kdel_cnt[0] == 0; }));
    std::this_thread::sleep_for(Ms(200));  // a few more rounds: nothing else goes out
    EXPECT_EQ(requests(0, 'V', 17), 11u);
    pthread_mutex_lock(&global_session_key_lock);
    size_t left = static_cast<size_t>(get_tree_size(global_session_key_tree));
    pthread_mutex_unlock(&global_session_key_lock);
    EXPECT_EQ(left, 2u) << "the two keys in use wait for the logout or the server's loss";
}

// A node lost while its deletes wait: what was queued for it is dropped
// and its count of deletes in flight starts again at 0.
TEST_F(RsrcCluster, LostNodeForgetsItsQueue) {
    start_cluster(1, 26);
    ASSERT_FALSE(HasFatalFailure());
    start_client(2);
    ASSERT_FALSE(HasFatalFailure());
    session_mark_privilege_app_sessions(app_index_of(app_));
    allocate_context(0, sessions_[0], 0x7F000001);
    ASSERT_TRUE(poll_until([&] { return contexts_of(sessions_[0]) == 1; })) << log_text();
    for (uint16_t op : {17, 2}) {
        hsmsim::AnswerFault stall;
        stall.command = hsmsim::CommandKey{static_cast<uint8_t>(op == 17 ? 'V' : 'Y'), op};
        stall.times = -1;
        stall.stall = true;
        sim_.node(0).faults().add(stall);
    }
    record_keys(1, 6);
    EXPECT_EQ(finish_client(), 0);
    ASSERT_TRUE(poll_until([&] { return max_kdel_cnt[0] == 2 && max_ctx_del_cnt[0] == 1; }))
        << log_text();
    sim_.node(0).set_down(true);
    ASSERT_TRUE(wait_log("Connection lost with Server")) << log_text();
    ASSERT_TRUE(poll_until([] { return max_kdel_cnt[0] == 0 && max_ctx_del_cnt[0] == 0; }));
    size_t queued = 0;
    for (DeleteList *l : {&sess_key_trees_to_del, &ctx_id_trees_to_del}) {
        pthread_mutex_lock(&l->lock);
        for (DeleteTreeNode *e = l->head.next; e != &l->head; e = e->next)
            queued += static_cast<size_t>(get_tree_size(e->root));
        pthread_mutex_unlock(&l->lock);
    }
    EXPECT_EQ(queued, 0u) << "the four keys still waiting went with the node";
    EXPECT_LE(requests(0, 'V', 17), 2u) << "the two in flight (if they arrived), no more";
}

// The last logged-in application goes: nothing is sent (the cluster logout
// removes its keys), and the logout left pending is started by the tick.
TEST_F(RsrcCluster, LastLoggedInApplicationSendsNothing) {
    start_cluster(1, 127);
    ASSERT_FALSE(HasFatalFailure());
    start_client(1);
    ASSERT_FALSE(HasFatalFailure());
    record_keys(1, 4);
    uint32_t id = app_index_of(app_);
    session_mark_privilege_app_sessions(id);
    pthread_mutex_lock(&global_app_lock);
    global_app[id].state = 2;
    AppConnCtx *ctx = global_app[id].conn_ctx;
    pthread_mutex_unlock(&global_app_lock);
    pthread_rwlock_wrlock(&ctx->lock);
    ctx->state = 2;
    pthread_rwlock_unlock(&ctx->lock);
    pthread_mutex_lock(&lgn_lock);
    glgn_info.app_count = 1;
    pthread_mutex_unlock(&lgn_lock);
    EXPECT_EQ(finish_client(), 0);
    ASSERT_TRUE(poll_until([&] { return !is_app_id_active(id); }));
    std::this_thread::sleep_for(Ms(200));
    EXPECT_EQ(requests(0, 'V', 17), 0u);
    EXPECT_TRUE(wait_log("Handling pending logout"));
    EXPECT_TRUE(poll_until([&] {
        pthread_mutex_lock(&lgn_lock);
        const int32_t progress = glgn_info.progress;
        pthread_mutex_unlock(&lgn_lock);
        return progress == LGN_IDLE;
    }));
}

// A token key refused on a node: message 20 goes plain on its management
// connection, the node's 'l' ends the refresh and the key's approval on
// that node goes (the approval on another node stays).
TEST_F(RsrcCluster, TokenKeyRefreshThroughTheNode) {
    start_cluster(1, 127);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t key = 0x4242;
    MxnApproval a = approval(key, {0, 1});
    ASSERT_EQ(new_approved_token(&a), 0);
    start_client(1);
    ASSERT_FALSE(HasFatalFailure());
    DaemonMsgHeader refused{};
    refused.msg_type = 'W';
    refused.status = 153;
    refused.app_sess_handle = sessions_[0];
    initiate_3des_key_usage_mitigation(&refused, server(0), key);
    ASSERT_TRUE(poll_until([&] {
        return requests(0, 20, 0) == 1 && !is_3des_key_usage_miti_inprogress(key, 0);
    })) << log_text();
    int32_t node = -1;
    EXPECT_EQ(is_mxn_key_approved(key, MXN_USE_KEY, &node, 'W'), 1);
    EXPECT_EQ(node, 1) << "the approval on node 0 went, node 1's stays";
    EXPECT_TRUE(wait_log("Completed 3DES mitigation process for key:16962 on node:0"));
}

// A record replaced while connected (the server re-added by a membership
// update) closes: the 3DES refreshes running on its node belong to the
// replacement now and stay.
TEST_F(RsrcCluster, ReplacedRecordLeavesTheNodesRefreshes) {
    DaemonOptions o;
    o.client_extra = {{"enable_3des_key_reuse", "\"yes\""}};
    ASSERT_NO_FATAL_FAILURE(start_sim(2));
    sim_.node(0).faults().add(aw::announce_cluster());
    ASSERT_NO_FATAL_FAILURE(start_daemon(o));
    ASSERT_TRUE(wait_log(completed(1))) << log_text();
    ASSERT_EQ(conf.enable_3des_key_reuse, 1);
    ServerCtx *replaced = get_server_by_nodeid(1);
    ASSERT_NE(replaced, nullptr);
    auto entries = sim_.cluster_entries();
    entries[1].node_id = 0xDEAD;  // another entry for the same address: a new record
    sim_.node(0).set_cluster_info(2, entries);
    sim_.node(0).send_cluster_info();
    ASSERT_TRUE(wait_log(completed(1), 2)) << log_text();
    ASSERT_EQ(is_valid_connected_conn(replaced), 0);
    ASSERT_TRUE(wait_state(1, SRV_READY));

    auto *m = static_cast<Des3MitigationInfo *>(calloc(1, sizeof(Des3MitigationInfo)));
    m->key_handle = 0x77;
    m->node_id = 1;
    m->in_progress = 1;
    clock_gettime(CLOCK_MONOTONIC, &m->start_time);
    pthread_mutex_lock(&mitigation_3des_key_usage_lock);
    m->next = mitigation_3des_key_usage_list.next;
    m->prev = &mitigation_3des_key_usage_list;
    mitigation_3des_key_usage_list.next->prev = m;
    mitigation_3des_key_usage_list.next = m;
    pthread_mutex_unlock(&mitigation_3des_key_usage_lock);

    close_conn_with_server(replaced, SRV_DOWN);
    ASSERT_TRUE(wait_log("left the cluster, not reconnecting")) << log_text();
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(0x77, 1), 1);
}

}  // namespace
}  // namespace awtest
