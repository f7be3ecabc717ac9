// End to end: an application of the SDK's client build (a child process)
// talks to the Secure Machine applications of three simulated nodes through
// the daemon running in this process: handshake, send/receive, clean-up,
// the faults of a node, and the daemon's own clean-up on the management
// connections once the SM-capable application has gone.
#include <cstring>
#include <set>
#include <sstream>

#include "child_process.h"
#include "cluster_harness.h"
#include "daemon_globals.h"
#include "loadbalancer.h"
#include "login_info.h"
#include "rsrc_tables.h"

namespace awtest {
namespace {

// One item of a client answer line. `status` is the entry's own result, while `sm` is the number
// the client read at byte 8 of the node's answer. It stays 0 for "hs" and "cl", which print
// without a data area, and for answers under 96 bytes.
struct Entry {
    uint32_t node = 0, status = 0, sm = 0;
    int32_t len = 0, offset = 0;
};

struct Result {
    std::string cmd;
    uint32_t rc = 0;
    uint32_t count = 0;
    uint64_t version = 0;
    std::vector<Entry> entries;
    // Gives a pointer into `entries`, or null when the reply has no entry for that node. Assigning
    // a new answer to the same Result ends the pointer's validity.
    const Entry *node(uint32_t n) const {
        for (const Entry &e : entries)
            if (e.node == n) return &e;
        return nullptr;
    }
};

// Splits the line at blanks: four fixed fields, then the entries. The result is read as hex with
// its 0x prefix, so "cl 0x26b 0 0" gives rc 619 and no entries.
Result parse(const std::string &line) {
    Result r;
    std::istringstream in(line);
    std::string rc;
    in >> r.cmd >> rc >> r.count >> r.version;
    r.rc = static_cast<uint32_t>(std::strtoul(rc.c_str(), nullptr, 16));
    std::string item;
    while (in >> item) {
        unsigned node = 0, status = 0, sm = 0;
        int len = 0, off = 0;
        // An item that lacks one of its five fields is dropped, so `entries` can be shorter than
        // `count`, which is the number the client printed.
        if (std::sscanf(item.c_str(), "%u:%x:%d:%d:%x", &node, &status, &len, &off, &sm) == 5)
            r.entries.push_back(Entry{node, status, sm, len, off});
    }
    return r;
}

class SmCluster : public ClusterHarness {
  protected:
    aw::ChildProcess client_;
    aw::ChildProcess second_;
    uint32_t app_ = 0;

    void TearDown() override {
        // Both are told first: a wait on an application already reaped
        // takes whichever child ends next.
        for (aw::ChildProcess *c : {&client_, &second_}) c->say("quit\n");
        // `second_` is waited for first because a test may already have reaped `client_`; a wait
        // on that one could then take the end of `second_`.
        for (aw::ChildProcess *c : {&second_, &client_}) {
            c->wait(nullptr, Ms(10000));
            c->kill_and_reap();
        }
        ClusterHarness::TearDown();
        // start_client() raises the process-wide `app_count`, so the login record is reset here
        // and the next test starts from zero.
        glgn_info = LoginInfo{};
    }

    // Brings up three nodes and the daemon, then marks each server as logged in by hand, since no
    // cluster login runs here. `tweak` is applied last to each node's configuration, so it can
    // override the default set before it.
    void start_cluster(const std::function<void(hsmsim::NodeConfig &)> &tweak = {}) {
        start_sim(3, [&](hsmsim::NodeConfig &c) {
            c.registration_logged_in = true;
            if (tweak) tweak(c);
        });
        sim_.node(0).faults().add(aw::announce_cluster());
        start_daemon();
        // The daemon's SM flags are process-wide: no earlier test's remain.
        pthread_mutex_lock(&g_sm_info.lock);
        g_sm_info.sm_app_connected = 0;
        g_sm_info.sm_op_in_progress = 0;
        g_sm_info.sm_cleanup_pending = 0;
        pthread_mutex_unlock(&g_sm_info.lock);
        // The server list is walked only after the log shows completion for all three nodes.
        for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(wait_log(completed(i))) << log_text();
        std::vector<ServerCtx *> servers;
        // The list lock is taken before a server's mutex, the same order as in the other helpers;
        // reversing it in one place could deadlock.
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            s->state = SRV_LOGGED_IN;
            pthread_mutex_unlock(&s->mutex);
            servers.push_back(s);
        }
        // 7 sets bits 0, 1 and 2, one for each of the three nodes.
        enabled_node_id_mask |= 7;
        pthread_mutex_unlock(&clust_srv_lock);
        // Runs from the collected pointers once both locks are released, so the call is free to
        // take them itself.
        for (ServerCtx *s : servers) set_server_wrr_login_status(s);
    }

    // Starts an application that reaches this daemon over TCP, reads its opening lines up to
    // "ready" and returns its handle, or 0 when it stops early. The "session" line matches nothing
    // and is skipped. The application is then counted as logged in.
    uint32_t start_client(aw::ChildProcess &c) {
        EXPECT_TRUE(c.start(AW_SM_CLIENT, {},
                            {"amberward_daemon_socket_type=TCPSOCKET",
                             "amberward_daemon_tcp_port=" + std::to_string(conf.tcp_port),
                             "amberward_daemon_id=" + std::to_string(conf.daemon_id)}));
        uint32_t app = 0;
        for (std::string l = c.line(Ms(30000)); l != "ready"; l = c.line(Ms(30000))) {
            EXPECT_FALSE(l.empty()) << "the client stopped early\n" << log_text();
            if (l.empty()) return 0;
            unsigned long v = 0;
            if (sscanf(l.c_str(), "app %lu", &v) == 1) app = static_cast<uint32_t>(v);
        }
        // Logged in, as the cluster login leaves an application.
        session_mark_privilege_app_sessions((app >> 14) & 0x3FF);
        pthread_mutex_lock(&lgn_lock);
        glgn_info.app_count++;
        pthread_mutex_unlock(&lgn_lock);
        return app;
    }

    // Sends one command and reads its one answer line. The check wants the command's two letters
    // first, so "hs 4096 20 3" must be answered by "hs 0x...", which shows that commands and
    // answers are still in step.
    Result ask(aw::ChildProcess &c, const std::string &cmd) {
        EXPECT_TRUE(c.say(cmd + "\n"));
        const std::string line = c.line(Ms(30000));
        EXPECT_EQ(line.rfind(cmd.substr(0, 2) + " 0x", 0), 0u) << line << "\n" << log_text();
        return parse(line);
    }
    Result ask(const std::string &cmd) { return ask(client_, cmd); }

    struct ServerSm {
        uint32_t node;
        int32_t state;
        std::vector<uint8_t> cookie;
    };
    // Copies the handshake state and cookie of each server under its locks, so tests can check
    // them without holding any. The daemon may change the originals right afterwards.
    std::vector<ServerSm> servers_sm() {
        std::vector<ServerSm> out;
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            out.push_back({s->nodeid, s->sm_hs_state, {s->sm_cookie, s->sm_cookie + 32}});
            pthread_mutex_unlock(&s->mutex);
        }
        pthread_mutex_unlock(&clust_srv_lock);
        return out;
    }
    // Changes only the daemon's view; the node is not told. Tests use this to make the two
    // disagree. State 0 also clears the cookie, other states leave it as it is.
    void set_server_sm(uint32_t node, int32_t state) {
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            if (s->nodeid == node) {
                s->sm_hs_state = state;
                if (state == 0) std::memset(s->sm_cookie, 0, 32);
            }
            pthread_mutex_unlock(&s->mutex);
        }
        pthread_mutex_unlock(&clust_srv_lock);
    }
    // 'r' requests of `opcode` the nodes received, by connection role.
    size_t received(uint16_t opcode, hsmsim::Role role) {
        size_t n = 0;
        for (const hsmsim::Observation &o : sim_.log().select(hsmsim::ObsKind::Received, 'r'))
            if (o.header.opcode == opcode && o.role == role) ++n;
        return n;
    }
    // Counts an opcode over all nodes whatever the connection role; comparing it with received()
    // shows whether one role carried every request.
    uint64_t requests(uint16_t opcode) {
        uint64_t n = 0;
        for (uint32_t node = 0; node < 3; ++node) n += sim_.log().count(node, 'r', opcode).requests;
        return n;
    }

    void handshake_all() {
        const uint64_t version = sm_cluster_version.load();
        const Result r = ask("hs 4096 20 3");
        ASSERT_EQ(r.rc, 0u) << log_text();
        ASSERT_EQ(r.count, 3u);
        // The client sends 20 bytes of data, so each answer is 132 + 20 = 152 bytes, well within
        // the 4096 allowed per node.
        for (const Entry &e : r.entries) {
            EXPECT_EQ(e.status, 0u);
            EXPECT_EQ(e.len, 132 + 20) << "the same data length reached every node";
        }
        EXPECT_GT(sm_cluster_version.load(), version);
        EXPECT_EQ(r.version, sm_cluster_version.load());
    }
};

TEST_F(SmCluster, HandshakeSendReceiveAndCleanupOnThreeNodes) {
    start_cluster();
    app_ = start_client(client_);
    handshake_all();
    std::set<std::vector<uint8_t>> cookies;
    for (const ServerSm &s : servers_sm()) {
        EXPECT_EQ(s.state, 2) << s.node;
        EXPECT_NE(s.cookie, std::vector<uint8_t>(32, 0));
        cookies.insert(s.cookie);
        EXPECT_TRUE(wrr_snapshot().node[s.node].flags & WRR_SM_READY);
    }
    EXPECT_EQ(cookies.size(), 3u) << "each node gave its own cookie";
    // The application's index is the ten bits above the low 14 of its handle: 0xC000 would give 3.
    EXPECT_TRUE(is_app_sm_supported(static_cast<uint16_t>((app_ >> 14) & 0x3FF)));
    EXPECT_EQ(received(1, hsmsim::Role::Worker), 3u);

    // Several nodes answer: each answer whole, at its offset.
    Result r = ask("sr 4 0 3 1024 10");
    EXPECT_EQ(r.rc, 0u);
    ASSERT_EQ(r.count, 3u);
    // Answers are packed without gaps: each has 96 + 10 = 106 bytes, so the offsets must be 0, 106
    // and 212, not multiples of 1024.
    int32_t offset = 0;
    for (const Entry &e : r.entries) {
        EXPECT_EQ(e.status, 0u);
        EXPECT_EQ(e.len, 106);
        EXPECT_EQ(e.offset, offset);
        offset += e.len;
    }
    // Fewer answers expected than nodes ready: refused.
    r = ask("sr 4 0 1 1024 10");
    EXPECT_EQ(r.rc, 0x40000089u);
    // A server without its handshake: 619 there, the others served.
    set_server_sm(1, 0);
    r = ask("sr 4 7 3 1024 4");
    EXPECT_EQ(r.rc, 0u);
    ASSERT_NE(r.node(1), nullptr);
    EXPECT_EQ(r.node(1)->status, 619u);
    EXPECT_EQ(r.node(1)->offset, -1);
    EXPECT_EQ(r.node(0)->status, 0u);
    EXPECT_EQ(r.node(2)->status, 0u);
    // A second application may not start a conversation.
    start_client(second_);
    r = ask(second_, "hs 4096 0 3");
    EXPECT_EQ(r.rc, 0x4000005cu);

    // The clean-up ends the conversation on the nodes that hold one.
    r = ask("cl 3");
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.node(0)->status, 0u);
    // Node 1 lost its state in the daemon above, so its entry reports 619 while the call as a
    // whole succeeds.
    EXPECT_EQ(r.node(1)->status, 619u);
    for (const ServerSm &s : servers_sm()) EXPECT_EQ(s.state, 0) << s.node;
    EXPECT_FALSE(is_app_sm_supported(static_cast<uint16_t>((app_ >> 14) & 0x3FF)));
    // The application is no longer SM-capable: refused at the intake.
    r = ask("cl 3");
    // Here 619 is the result of the whole call, not the status of one entry.
    EXPECT_EQ(r.rc, 619u);
}

TEST_F(SmCluster, NodeFaultsShowInTheirEntries) {
    start_cluster([](hsmsim::NodeConfig &c) {
        if (c.node_id == 1) c.sm_answer_len = 2000;  // more than asked
        if (c.node_id == 2) c.sm_status = 622;       // handshakes too
    });
    app_ = start_client(client_);
    Result r = ask("hs 512 0 3");
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.node(2)->status, 622u);
    EXPECT_EQ(r.node(2)->len, 96);
    const std::vector<ServerSm> sm = servers_sm();
    for (const ServerSm &s : sm) EXPECT_EQ(s.state, s.node == 2 ? 0 : 2) << s.node;

    // Mask 3 picks nodes 0 and 1, leaving out node 2, whose handshake failed. Node 1's 2000 bytes
    // exceed the 512 allowed, so its entry carries an error and offset -1.
    r = ask("sr 4 3 2 512 8");
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.node(0)->status, 0u);
    EXPECT_EQ(r.node(1)->status, 0x30000080u) << "an answer larger than node_resp_len";
    EXPECT_EQ(r.node(1)->offset, -1);

    // A node that lost its conversation answers 622: the daemon forgets it.
    const uint64_t version = sm_cluster_version.load();
    // The daemon must believe node 2 is ready, or it would answer 619 itself and the request would
    // not reach the node.
    set_server_sm(2, 2);
    r = ask("sr 4 5 2 512 8");
    EXPECT_EQ(r.node(2)->status, 622u);
    EXPECT_EQ(r.node(2)->sm, 622u);
    EXPECT_GE(r.node(2)->len, 96);
    EXPECT_GT(sm_cluster_version.load(), version);
    for (const ServerSm &s : servers_sm())
        if (s.node == 2) EXPECT_EQ(s.state, 0);
    EXPECT_FALSE(wrr_snapshot().node[2].flags & WRR_SM_READY);
}

// Node 0's short answer must leave neither state nor cookie behind, while the handshakes with the
// other two nodes still count.
TEST_F(SmCluster, AShortHandshakeAnswerStartsNoConversation) {
    start_cluster([](hsmsim::NodeConfig &c) { c.sm_short_handshake = c.node_id == 0; });
    app_ = start_client(client_);
    const Result r = ask("hs 512 0 3");
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.node(0)->status, 0x30000080u);
    for (const ServerSm &s : servers_sm()) {
        EXPECT_EQ(s.state, s.node == 0 ? 0 : 2) << s.node;
        if (s.node == 0) EXPECT_EQ(s.cookie, std::vector<uint8_t>(32, 0));
    }
    EXPECT_FALSE(wrr_snapshot().node[0].flags & WRR_SM_READY);
}

TEST_F(SmCluster, TheDaemonCleansUpOnManagementConnectionsAfterTheApplicationLeaves) {
    start_cluster([](hsmsim::NodeConfig &c) { c.sm_cleanup_status = c.node_id == 2 ? 0x81 : 0; });
    app_ = start_client(client_);
    start_client(second_);
    handshake_all();
    // The SM-capable application leaves without a clean-up while the other
    // stays logged in.
    client_.say("quit\n");
    client_.wait(nullptr, Ms(10000));
    client_.kill_and_reap();
    // Retries to node 2 count too, so three requests do not prove that each node was reached; the
    // poll on the states below settles that for nodes 0 and 1.
    ASSERT_TRUE(poll_until([&] { return requests(2) >= 3; }, Ms(10000))) << log_text();
    EXPECT_EQ(received(2, hsmsim::Role::Management), requests(2));
    EXPECT_EQ(received(2, hsmsim::Role::Worker), 0u);
    ASSERT_TRUE(poll_until(
        [&] {
            for (const ServerSm &s : servers_sm())
                if (s.node != 2 && s.state != 0) return false;
            return true;
        },
        Ms(10000)));
    // Node 2 refuses: retried about once a second, never more often.
    const uint64_t before = requests(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const uint64_t after = requests(2);
    // At about one retry a second, 2.5 seconds should hold two or three; the lower bound of one
    // leaves room for a slow run.
    EXPECT_GE(after - before, 1u);
    EXPECT_LE(after - before, 3u);
    EXPECT_EQ(received(2, hsmsim::Role::Worker), 0u);
}

}  // namespace
}  // namespace awtest
