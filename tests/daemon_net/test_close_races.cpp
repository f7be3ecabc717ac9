// A connection's close racing what the daemon does with it: a bufferevent
// used outside the layer's callbacks holds its connection busy (so it cannot
// be released under the user), a worker connection handed to the load
// balancer while it closes is not left there, and the exit pass calls the
// daemon's close callbacks without the connected lists' lock, which the
// daemon's own locks must be free to come before.
#include <event2/bufferevent.h>

#include <future>

#include "net_harness.h"
#include "net_seams.h"

namespace nettest {
namespace {

using namespace std::chrono_literals;

int busy_of(Connection *c) {
    pthread_mutex_lock(&c->lock);
    int busy = c->busy;
    pthread_mutex_unlock(&c->lock);
    return busy;
}

class CloseRaces : public NetLayerTest {
  public:
    /* An active worker connection and its peer. */
    Connection *active_worker(Stream &peer) {
        Connection *c = connect_peer(server_, &owner_, false, peer);
        EXPECT_TRUE(c && Recorder::get().wait([&] { return conn_state(c) == ConnState::Active; }));
        return c;
    }

    ServerConnConfig server_{};
    int owner_ = 0;
};

TEST_F(CloseRaces, BufferEventUsesHoldTheConnection) {
    struct Row {
        const char *name;
        std::function<void(Connection *)> use;
    };
    const Row rows[] = {
        {"watermark", [](Connection *c) { conn_setwatermark(c, 128, 0); }},
        {"renegotiation start", [](Connection *c) { connection_dosslreneg(c); }},
    };
    start(base_config(1));
    Stream peer;
    Connection *c = active_worker(peer);
    ASSERT_NE(c, nullptr);
    bufferevent *bev = conn_getbev(c);
    // The event thread holds the connection while it handles an event (a
    // renegotiation's own, say): wait for it to let go.
    auto idle = [&] {
        auto until = std::chrono::steady_clock::now() + 3s;
        while (busy_of(c) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return busy_of(c) == 0;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(idle());
        // The use waits on the bufferevent's lock, which the test holds: it
        // is inside its use, and must hold the connection meanwhile. (Read
        // from another thread: the event thread takes the connection's lock
        // before the bufferevent's.)
        bufferevent_lock(bev);
        std::thread user([&] { row.use(c); });
        bool held = std::async(std::launch::async, [&] {
                        auto until = std::chrono::steady_clock::now() + 3s;
                        while (busy_of(c) != 1 && std::chrono::steady_clock::now() < until)
                            std::this_thread::sleep_for(1ms);
                        return busy_of(c) == 1;
                    }).get();
        bufferevent_unlock(bev);
        EXPECT_TRUE(held) << "used without a hold";
        user.join();
        EXPECT_TRUE(idle()) << "a hold left behind";
    }
    EXPECT_EQ(c->r_watermark, 128u);
    peer.close();
    EXPECT_TRUE(Recorder::get().wait([&] { return conn_state(c) == ConnState::Released; }));
    EXPECT_EQ(conn_hold_bev(c), nullptr) << "nothing to hold once closed";
    EXPECT_EQ(busy_of(c), 0);
}

/* Pauses the adding thread at the load balancer's allocation of its element,
 * between the moment it decides to add and the add itself. */
std::mutex g_pause_mu;
std::condition_variable g_pause_cv;
std::thread::id g_paused_thread;
bool g_paused = false;
bool g_resume = false;

bool pause_adder(size_t) {
    std::unique_lock<std::mutex> lock(g_pause_mu);
    if (std::this_thread::get_id() != g_paused_thread) return true;
    g_paused = true;
    g_pause_cv.notify_all();
    g_pause_cv.wait(lock, [] { return g_resume; });
    return true;
}

bool lb_holds(Connection *c) {
    LbPool &pool = c->event_thread->pool;
    bool found = false;
    pthread_mutex_lock(&pool.mutex);
    for (DListNode *head : {pool.head_a, pool.head_b})
        for (DListNode *n = head; n; n = n->next)
            found |= static_cast<LbElem *>(n->owner)->resource == c;
    pthread_mutex_unlock(&pool.mutex);
    WrrTable t = wrr_snapshot();
    for (auto &row : t.server_list)
        for (LbElem *e : row) found |= e && e->resource == c;
    return found;
}

TEST_F(CloseRaces, WorkerConnectionClosingWhileAddedToTheLoadBalancerLeavesIt) {
    const int kNode = 4;
    Recorder &r = Recorder::get();
    start(base_config(1));
    Stream peer;
    Connection *c = active_worker(peer);
    ASSERT_NE(c, nullptr);

    g_paused = g_resume = false;
    net_seams.allow_alloc.store(pause_adder);
    std::thread adder([&] {
        {
            std::lock_guard<std::mutex> lock(g_pause_mu);
            g_paused_thread = std::this_thread::get_id();
        }
        add_server_to_lb(kNode, c, false);
    });
    {
        std::unique_lock<std::mutex> lock(g_pause_mu);
        ASSERT_TRUE(g_pause_cv.wait_for(lock, 10s, [] { return g_paused; }));
    }
    // The connection closes while the add is under way: its close path
    // takes it out of the load balancer before the add is done.
    peer.close();
    EXPECT_TRUE(r.wait([&] { return r.count(Ev::Close, c, CLOSE_REASON_SERVER_LOST) == 1; }));
    {
        std::lock_guard<std::mutex> lock(g_pause_mu);
        g_resume = true;
        g_paused_thread = std::thread::id();
    }
    g_pause_cv.notify_all();
    adder.join();
    net_seams_reset();

    EXPECT_TRUE(r.wait([&] { return conn_state(c) == ConnState::Released; }));
    EXPECT_FALSE(lb_holds(c)) << "a closed connection left in the load balancer";
    EXPECT_FALSE(wrr_snapshot().node[kNode].flags & WRR_PRESENT);

    // Added before it closes, it is taken out by the close.
    r.reset();
    Stream peer2;
    Connection *c2 = active_worker(peer2);
    add_server_to_lb(kNode, c2, false);
    EXPECT_TRUE(lb_holds(c2));
    EXPECT_TRUE(wrr_snapshot().node[kNode].flags & WRR_PRESENT);
    peer2.close();
    EXPECT_TRUE(r.wait([&] { return conn_state(c2) == ConnState::Released; }));
    EXPECT_FALSE(lb_holds(c2));
}

TEST_F(CloseRaces, ExitPassCallsCloseCallbacksWithoutTheConnectedListsLock) {
    // The close callback takes a lock of the daemon (as the cluster login's
    // takes clust_conf_lock); another thread holds that lock and meanwhile
    // releases a connection, which takes the connected lists' lock.
    pthread_mutex_t daemon_lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> in_callback{false};
    Recorder &r = Recorder::get();
    r.on_close = [&](Connection *, int reason) {
        if (reason != CLOSE_REASON_EXIT) return;
        in_callback = true;
        r.notify();
        pthread_mutex_lock(&daemon_lock);
        pthread_mutex_unlock(&daemon_lock);
    };
    LibevMultiConfig cfg = base_config(1);
    add_tcp_listener(cfg, "listenmain", 1, nullptr);
    start(cfg);
    Stream client(connect_tcp(listener_port(0)));
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 1; }));

    pthread_mutex_lock(&daemon_lock);
    std::thread stopper([&] { stop(); });
    ASSERT_TRUE(r.wait([&] { return in_callback.load(); }, 10s));
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 2;
    int rc = pthread_mutex_timedlock(&cls.mutex, &until);
    if (rc == 0) pthread_mutex_unlock(&cls.mutex);
    pthread_mutex_unlock(&daemon_lock);
    stopper.join();
    EXPECT_EQ(rc, 0) << "the exit pass holds the connected lists' lock in the close callback";
    EXPECT_EQ(r.count(Ev::Close, nullptr, CLOSE_REASON_EXIT), 1u);
}

}  // namespace
}  // namespace nettest
