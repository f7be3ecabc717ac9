// The fake cluster of the cluster-wide operation tests (see ha_fake_cluster.h).
#include "ha_fake_cluster.h"

#include <event2/buffer.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "always_auth.h"
#include "app_intake.h"
#include "app_rsrc.h"
#include "rsrc_tables.h"
#include "clock.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "ha_send.h"
#include "net_internal.h"
#include "op_context.h"
#include "pswd_encrypt.h"
#include "server_callbacks.h"
#include "server_ctx.h"

namespace awtest {
namespace {

// Sets up the daemon's process-wide state for one test and puts local functions in place of its
// clock and its sends. Servers and applications are registered through the daemon's own calls,
// while servers_, apps_ and released_conns_ keep the connections so that the destructor can free
// them. What an operation sends ends up in the static capture functions, which find the instance
// through g_cluster and append to its lists under sent_lock_. The destructor takes everything down
// again, clearing g_cluster last.
FakeCluster *g_cluster = nullptr;
// Nanoseconds the test has moved the clock past kStartNs; atomic, so other threads may read the
// time while the test advances it.
std::atomic<int64_t> g_mono_ns{0};
constexpr int64_t kStartNs = 1000LL * 1000000000LL;  // the monotonic clock starts at 1000 s
constexpr int64_t kWallBase = 1700000000LL;

// After advance_ms(1500), ns is 1001500000000, which gives tv_sec 1001 and tv_nsec 500000000.
int fake_monotonic(timespec *now) {
    const int64_t ns = kStartNs + g_mono_ns.load();
    now->tv_sec = ns / 1000000000;
    now->tv_nsec = ns % 1000000000;
    return 0;
}

// Derived from the monotonic time, so the two cannot drift apart; a fresh cluster reads 1700001000
// s.
int fake_wall(timespec *now) {
    fake_monotonic(now);
    now->tv_sec += kWallBase;
    return 0;
}

const DaemonClock kClock = {fake_monotonic, fake_wall};
const HaWire kWire = {
    .send_plain = FakeCluster::capture_plain,
    .send_e2e = FakeCluster::capture_e2e,
    .e2e_handle = FakeCluster::fake_e2e_handle,
};

Connection *new_conn(ConnType type, void *owner, int worker) {
    Connection *c = conn_alloc();
    c->conn_type = type;
    c->owner = owner;
    c->worker_id = worker;
    c->is_open = 1;
    c->state = ConnState::Active;
    return c;
}

}  // namespace

FakeCluster::FakeCluster() {
    g_cluster = this;
    // The offset is a global and would otherwise carry over from the previous test.
    g_mono_ns = 0;
    aw_clock_set(&kClock);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // cannot be used in a constructor or destructor.
    EXPECT_EQ(init_global_locks(), 0);
    EXPECT_EQ(init_rsrc(), 0);
    init_always_auth();
    ha_set_wire(&kWire);
    conf.create_object_minimum_nodes = 1;
    conf.daemon_id = 7;
    // Critical reports land in the test's own directory, never the cwd.
    std::snprintf(conf.logfiles_location, sizeof conf.logfiles_location, "%s", dir_.path().c_str());
    conf.CriticalAlertScript[0] = '\0';
    conf.dualfactor_enable = 0;
}

FakeCluster::~FakeCluster() {
    // No test may leave an operation behind; free any so later tests start
    // clean, after flagging it.
    EXPECT_EQ(ha_live_op_count(), 0u) << "a context outlived its test";
    // Runs while the connections and server records that a leftover context may refer to still
    // exist.
    cleanup_ha_ops_list();
    for (Connection *app : apps_) {
        app_conn_closed(app, static_cast<AppConnCtx *>(app->owner), 1);
        conn_free_record(app);
    }
    rsrcs_flush();
    // The loop after this uses only the connection pointers in servers_, not the server records.
    release_server_list();
    for (Server &s : servers_) {
        conn_free_record(s.mgmt);
        for (Connection *w : s.workers) conn_free_record(w);
    }
    for (Connection *c : released_conns_) conn_free_record(c);
    // The captures dereference g_cluster unchecked, so the wire is taken out before that pointer
    // is cleared below.
    ha_set_wire(nullptr);
    // The constructor does not set the operation rows or the random source; a test may have, so
    // both are reset here.
    ha_set_op_rows(nullptr, 0);
    pswd_set_random(nullptr);
    destroy_always_auth();
    destroy_global_locks();
    aw_clock_set(nullptr);
    conf.create_object_minimum_nodes = 1;
    conf.logfiles_location[0] = '\0';
    conf.CriticalAlertScript[0] = '\0';
    g_cluster = nullptr;
}

// Node 3 gets port 2003. A failed registration is flagged and returns null, with nothing added to
// servers_.
ServerCtx *FakeCluster::add_server(uint32_t node, uint32_t state, int workers) {
    ServerEntry e{};
    std::strcpy(e.hostname, "127.0.0.1");
    e.port = static_cast<uint16_t>(2000 + node);
    e.nodeid = static_cast<int32_t>(node);
    e.address_family = AF_INET;
    e.enabled = 1;
    ServerCtx *s = nullptr;
    EXPECT_EQ(add_new_server(&s, &e, "daemontoserver", 1), 0);
    if (!s) return nullptr;
    Server rec{s, new_conn(ConnType::Outgoing, s, -1), {}};
    // State, management connection and worker list are filled under one hold of the mutex, so
    // another holder sees all of them or none.
    pthread_mutex_lock(&s->mutex);
    s->state = state;
    s->mgmt_conn = rec.mgmt;
    for (int i = 0; i < workers; ++i) {
        Connection *w = new_conn(ConnType::Outgoing, s, i);
        auto *node_rec = static_cast<WorkerConnNode *>(std::calloc(1, sizeof(WorkerConnNode)));
        node_rec->conn = w;
        // The link points back to its record, so a walk of the list can get from the link to the
        // connection.
        node_rec->link.owner = node_rec;
        double_link(&s->workers, &node_rec->link);
        rec.workers.push_back(w);
    }
    pthread_mutex_unlock(&s->mutex);
    servers_.push_back(rec);
    return s;
}

ServerCtx *FakeCluster::server(uint32_t node) const {
    for (const Server &s : servers_)
        if (s.rec->nodeid == node) return s.rec;
    return nullptr;
}

// The node must be listed: server() gives null for an unknown or released node, and the result is
// used unchecked.
void FakeCluster::set_state(uint32_t node, uint32_t state) {
    ServerCtx *s = server(node);
    pthread_mutex_lock(&s->mutex);
    s->state = state;
    pthread_mutex_unlock(&s->mutex);
}

uint32_t FakeCluster::state(uint32_t node) const {
    ServerCtx *s = server(node);
    pthread_mutex_lock(&s->mutex);
    uint32_t st = s->state;
    pthread_mutex_unlock(&s->mutex);
    return st;
}

Connection *FakeCluster::mgmt_conn(uint32_t node) const {
    for (const Server &s : servers_)
        if (s.rec->nodeid == node) return s.mgmt;
    return nullptr;
}

// An unknown node gives null, but a worker index out of range throws from at(); with two workers,
// 0 and 1 are valid.
Connection *FakeCluster::worker_conn(uint32_t node, int worker) const {
    for (const Server &s : servers_)
        if (s.rec->nodeid == node) return s.workers.at(static_cast<size_t>(worker));
    return nullptr;
}

void FakeCluster::release_server(uint32_t node) {
    for (auto it = servers_.begin(); it != servers_.end(); ++it) {
        if (it->rec->nodeid != node) continue;
        ServerCtx *s = it->rec;
        pthread_mutex_lock(&clust_srv_lock);
        unlink_server_nolock(s);
        pthread_mutex_unlock(&clust_srv_lock);
        pthread_mutex_lock(&s->mutex);
        // Set before the one shutdown call below, which stands for the release of the last
        // connection.
        s->n_conn_down = 1;
        pthread_mutex_unlock(&s->mutex);
        for (Connection *w : it->workers) {
            pthread_mutex_lock(&w->lock);
            // Cleared before the shutdown, so that no worker connection still points to the record
            // once it is freed.
            w->owner = nullptr;
            pthread_mutex_unlock(&w->lock);
            released_conns_.push_back(w);
        }
        released_conns_.push_back(it->mgmt);
        kxm_amberward_daemon_connshutdown(it->mgmt, 1);
        // Erasing invalidates `it`, so the function must return here instead of continuing the
        // loop.
        servers_.erase(it);
        return;
    }
}

Connection *FakeCluster::add_app(int32_t app_id) {
    Connection *c = new_conn(ConnType::App, nullptr, 0);
    AppConnCtx *ctx = create_app_data(c);
    EXPECT_NE(ctx, nullptr);
    ctx->app_id = app_id;
    c->owner = ctx;
    apps_.push_back(c);
    // Requests name application 0 (session handle 0): the connection is one
    // of its own, as the daemon checks for answers older than 894 s.
    if (!is_app_id_active(0)) {
        // The first connection creates and initialises the application; later ones take the other
        // branch and join it.
        uint32_t id = 0;
        DaemonMsgHeader reply{};
        EXPECT_EQ(create_app(&id), 0);
        EXPECT_EQ(app_init(id, c, &reply), 0);
    } else {
        EXPECT_EQ(insert_connid_to_app_conn_tree(0, c), 0);
    }
    return c;
}

// Only the open flag changes; the connection stays in apps_, and the destructor still closes and
// frees it.
void FakeCluster::close_app(Connection *app) {
    pthread_mutex_lock(&app->lock);
    app->is_open = 0;
    pthread_mutex_unlock(&app->lock);
}

// Moving the clock runs nothing by itself: a time-out shows only when code next reads the time,
// for example in a time-out scan.
void FakeCluster::advance_s(int64_t seconds) {
    g_mono_ns += seconds * 1000000000LL;
}

void FakeCluster::advance_ms(int64_t ms) {
    g_mono_ns += ms * 1000000LL;
}

// Returns a copy, so the caller can walk it without the lock while further sends are captured.
std::vector<SentMsg> FakeCluster::plain_sent() const {
    std::lock_guard<std::mutex> g(sent_lock_);
    return plain_;
}

std::vector<SentMsg> FakeCluster::plain_to(Connection *conn) const {
    std::vector<SentMsg> out;
    for (const SentMsg &m : plain_sent())
        if (m.conn == conn) out.push_back(m);
    return out;
}

std::vector<SentMsg> FakeCluster::e2e_sent() const {
    std::lock_guard<std::mutex> g(sent_lock_);
    return e2e_;
}

void FakeCluster::clear_sent() {
    std::lock_guard<std::mutex> g(sent_lock_);
    plain_.clear();
    e2e_.clear();
}

// A buffer shorter than a header is left untouched and gives 0. Otherwise the header and the whole
// rest are drained from the buffer, and the result is 1.
int FakeCluster::capture_plain(Connection *conn, evbuffer *buf) {
    SentMsg m{conn, {}, {}, 0};
    const size_t len = evbuffer_get_length(buf);
    if (len < sizeof m.hdr) return 0;
    evbuffer_remove(buf, &m.hdr, sizeof m.hdr);
    m.body.resize(len - sizeof m.hdr);
    if (!m.body.empty()) evbuffer_remove(buf, m.body.data(), m.body.size());
    std::lock_guard<std::mutex> g(g_cluster->sent_lock_);
    g_cluster->plain_.push_back(std::move(m));
    return 1;
}

// A nonzero e2e_result is returned before anything is stored, so a failed send does not appear in
// e2e_sent(). The header is copied at this moment, so later changes to the caller's in_len don't
// show; the body's size comes from len.
uint32_t FakeCluster::capture_e2e(Connection *conn, DaemonMsgHeader *hdr, const uint8_t *body,
                                  uint16_t len, uint32_t e2e_handle) {
    const uint32_t rc = g_cluster->e2e_result.load();
    if (rc != 0) return rc;
    SentMsg m{conn, *hdr, std::vector<uint8_t>(body, body + len), e2e_handle};
    std::lock_guard<std::mutex> g(g_cluster->sent_lock_);
    g_cluster->e2e_.push_back(std::move(m));
    return 0;
}

// Without a session the handle is left unwritten. Otherwise it comes from bits 4 to 29 of the
// connection's address: one ending in 0x12345670 gives 0xD2345670, the same at each call for that
// connection.
int FakeCluster::fake_e2e_handle(Connection *conn, uint32_t *handle) {
    if (g_cluster->no_e2e_session.load()) return -1;
    // Device bits 31-30 set, so a reader that forgets to mask them is seen.
    *handle = 0xC0000000u | static_cast<uint32_t>(reinterpret_cast<uintptr_t>(conn) & 0x3FFFFFF0u);
    return 0;
}

}  // namespace awtest
