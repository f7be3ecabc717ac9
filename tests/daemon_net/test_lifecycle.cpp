// Connection life cycle over real sockets: the close reasons the daemon is
// given, timeouts, reconnection attempts, the delayed free of released
// connections (injected clock), writes to closed connections, and exit.
#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <thread>

#include "net_harness.h"

namespace nettest {
namespace {

using namespace std::chrono_literals;

// Takes connections through connecting, use, closing, release and freeing, with real sockets as
// peers, and judges the result by the codes and events the Recorder collected. The fixture's
// helpers start the layer and return the connection under test; a test then waits for an event or
// a state before it checks anything. Where an outcome depends on seconds, an injected clock is
// moved and some ticks are awaited so that the layer's passes see the new time. Tests that start
// the layer repeatedly reset the shared Recorder first. The port from closed_port was just bound
// and closed again, so connecting to it is refused.
uint16_t closed_port() {
    uint16_t port = 0;
    int fd = listen_tcp(&port);
    close(fd);
    return port;
}

class Lifecycle : public NetLayerTest {
  public:
    // Keeps the recorded order and any duplicates, so comparing the result with a list also
    // catches a code reported twice or in the wrong order. A connection whose closing was not
    // reported gives an empty list.
    std::vector<int> reasons(Connection *c) {
        std::vector<int> out;
        for (const Record &r : Recorder::get().records_of(c))
            if (r.kind == Ev::Close) out.push_back(r.a);
        return out;
    }
    // Looks in the layer's own list, not among the announced connections, because a refused
    // connection is never announced. With several outgoing connections the last one found is
    // returned, with none null, so it suits tests that open one.
    Connection *only_outgoing() {
        Connection *found = nullptr;
        for (Connection *c : connections())
            if (c->conn_type == ConnType::Outgoing) found = c;
        return found;
    }
    bool wait_state(Connection *c, ConnState s) {
        return Recorder::get().wait([&] { return conn_state(c) == s; });
    }
    /* Starts the layer with a TCP listener and connects one client. */
    Connection *start_with_client(LibevMultiConfig &cfg, Stream &client) {
        add_tcp_listener(cfg, "listenmain", 1, nullptr);
        start(cfg);
        client = Stream(connect_tcp(listener_port(0)));
        Recorder &r = Recorder::get();
        // EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns one. When the wait runs out, the line below returns null instead of indexing an
        // empty list.
        EXPECT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 1; }));
        return r.new_connections().empty() ? nullptr : r.new_connections()[0];
    }
    /* Starts the layer and opens a management connection to a peer. */
    Connection *start_with_server(LibevMultiConfig &cfg, Stream &peer) {
        start(cfg);
        return connect_peer(server_, &owner_, true, peer);
    }
    /* A server that refuses: connected at start-up or, later, with
     * connect_to_server as management or worker connection. */
    Connection *start_refused(LibevMultiConfig &cfg, bool at_startup, bool management) {
        server_ = server_config("hsm", closed_port(), nullptr, 1, &owner_);
        // At start-up the server travels in the configuration, so it has to be filled in before
        // start; management plays no part on this path.
        if (at_startup) {
            cfg.servers = &server_;
            cfg.nservers = 1;
        }
        start(cfg);
        if (!at_startup) {
            EXPECT_EQ(connect_to_server(&server_, &owner_, management), 1);
        }
        return only_outgoing();
    }
    /* Waits until c is in the closed-connection list. The reconnection
     * interval runs from its entry there, which a failed first connect
     * makes only after the close callback: a clock moved on between the two
     * would start the interval from the later time. Polled, not waited on
     * the recorder: its lock is taken under zombieConnsLock. */
    static bool listed_for_reconnect(Connection *c) {
        // The limit runs on the real steady clock, not on the one next_interval advances, so the
        // loop ends even if the connection is never listed.
        const auto end = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            pthread_mutex_lock(&zombieConnsLock);
            // The flag is copied under the lock and the lock released before the sleep, so that
            // the layer's threads can get it to add the connection.
            const bool listed = c->in_zombie_list;
            pthread_mutex_unlock(&zombieConnsLock);
            if (listed) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    /* Moves the clock past the reconnection interval and lets a pass run. */
    void next_interval() {
        fake_clock_advance(2100ms);
        // A failed ASSERT returns only from this helper; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(wait_ticks(3));
    }

    // Members, not locals of the helpers: cfg.servers still points at server_ after start_refused
    // has set it, and the address of owner_ is the private pointer given to the layer.
    ServerConnConfig server_{};
    int owner_ = 0;
};

// One way for a connection to end. run starts the layer, brings the connection to its end or close
// to it, and returns it; expect is the exact sequence of close codes, empty when the callback must
// not be told.
struct CloseRow {
    const char *name;
    std::function<Connection *(Lifecycle &, LibevMultiConfig &)> run;
    std::vector<int> expect;
};

TEST_F(Lifecycle, CloseReasonTable) {
    Recorder &r = Recorder::get();
    const std::vector<CloseRow> rows = {
        {"connect refused at start-up, given up",
         [](Lifecycle &t, LibevMultiConfig &cfg) {
             // The Recorder gives up at the code set here. With CLOSE_REASON_INIT_FAILED the first
             // refusal is final; the next row sets CLOSE_REASON_MGMT_RETRY, so the first refusal
             // leads to another attempt and the second one ends it. It is set before start, since
             // the refusal may come at once.
             Recorder::get().give_up_reason = CLOSE_REASON_INIT_FAILED;
             return t.start_refused(cfg, true, true);
         },
         {CLOSE_REASON_INIT_FAILED}},
        {"connect refused at start-up and again later",
         [](Lifecycle &t, LibevMultiConfig &cfg) {
             Recorder::get().give_up_reason = CLOSE_REASON_MGMT_RETRY;
             Connection *c = t.start_refused(cfg, true, true);
             EXPECT_TRUE(Recorder::get().wait([&] { return t.reasons(c).size() == 1; }));
             EXPECT_TRUE(listed_for_reconnect(c));
             t.next_interval();
             return c;
         },
         {CLOSE_REASON_INIT_FAILED, CLOSE_REASON_MGMT_RETRY}},
        {"management connect refused later",
         [](Lifecycle &t, LibevMultiConfig &cfg) {
             Recorder::get().give_up_reason = CLOSE_REASON_MGMT_RETRY;
             return t.start_refused(cfg, false, true);
         },
         {CLOSE_REASON_MGMT_RETRY}},
        {"worker connect refused: not told",
         [](Lifecycle &t, LibevMultiConfig &cfg) { return t.start_refused(cfg, false, false); },
         {}},
        {"peer closes an outgoing connection",
         [](Lifecycle &t, LibevMultiConfig &cfg) {
             Stream peer;
             Connection *c = t.start_with_server(cfg, peer);
             // The peer must not go before the connection is active: the row is about losing an
             // established server, which gives two codes, not about a failed connect.
             EXPECT_TRUE(t.wait_state(c, ConnState::Active));
             return c;  // the peer closes as it goes
         },
         {CLOSE_REASON_SERVER_LOST, CLOSE_REASON_DESTROY}},
        {"peer closes an accepted connection",
         [](Lifecycle &t, LibevMultiConfig &cfg) {
             Stream client;
             // The client closes when this function returns. start_with_client has by then seen
             // the announcement, so the connection to follow is already known.
             return t.start_with_client(cfg, client);
         },
         {CLOSE_REASON_DESTROY}},
        {"new-connection callback rejects an accepted connection",
         [](Lifecycle &t, LibevMultiConfig &cfg) {
             Recorder::get().reject_new = true;
             Stream client;
             Connection *c = t.start_with_client(cfg, client);
             EXPECT_TRUE(client.wait_closed()) << "the layer closes it";
             return c;
         },
         {CLOSE_REASON_DESTROY}},
        {"new-connection callback rejects an outgoing connection",
         [](Lifecycle &t, LibevMultiConfig &cfg) {
             Recorder::get().reject_new = true;
             Stream peer;
             Connection *c = t.start_with_server(cfg, peer);
             EXPECT_TRUE(peer.wait_closed()) << "the layer closes it";
             return c;
         },
         {CLOSE_REASON_SERVER_LOST, CLOSE_REASON_DESTROY}},
        {"closeConnection on an active connection",
         [](Lifecycle &t, LibevMultiConfig &cfg) {
             Stream client;
             Connection *c = t.start_with_client(cfg, client);
             EXPECT_TRUE(t.wait_state(c, ConnState::Active));
             // The client end is still open here, so the close that wait_closed sees can only come
             // from the layer.
             closeConnection(c);
             EXPECT_TRUE(client.wait_closed());
             return c;
         },
         {CLOSE_REASON_DESTROY}},
    };
    for (const CloseRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts and stops the whole layer. The reset has to come before run, because the
        // helpers wait for a count of exactly one new connection and because run sets its own
        // Recorder options, which a later reset would wipe.
        r.reset();
        fake_clock_install();
        LibevMultiConfig cfg = base_config(2);
        Connection *c = row.run(*this, cfg);
        ASSERT_NE(c, nullptr);
        // The record can still be read after its release: it is freed only after more than 900 s
        // on the injected clock, and a row moves that clock by 2.1 s at most.
        EXPECT_TRUE(wait_state(c, ConnState::Released)) << "state " << int(conn_state(c));
        // Gives a surplus close report time to arrive, so that the exact comparison below can fail
        // on it.
        ASSERT_TRUE(wait_ticks(3));
        EXPECT_EQ(reasons(c), row.expect);
        stop();
    }
}

TEST_F(Lifecycle, ExitTellsEveryOpenConnectionAndEveryReleasedOne) {
    Recorder &r = Recorder::get();
    LibevMultiConfig cfg = base_config(2);
    add_tcp_listener(cfg, "listenmain", 1, nullptr);
    start(cfg);
    uint16_t port;
    int lfd = listen_tcp(&port);
    int owner = 0;
    ServerConnConfig server = server_config("hsm", port, nullptr, 1, &owner);
    ASSERT_EQ(connect_to_server(&server, &owner, true), 1);
    Stream peer(accept_within(lfd));
    Stream app(connect_tcp(listener_port(0)));
    Stream gone(connect_tcp(listener_port(0)));
    // All three must be announced before one is closed, because the search below goes through the
    // announced connections.
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 3; }));
    Connection *released = nullptr;
    gone.close();
    // The two accepted connections cannot be told apart by their records, so the closed one is
    // recognised by its state; the other accepted one is then open_app.
    ASSERT_TRUE(r.wait([&] {
        for (Connection *c : r.new_connections())
            if (c->conn_type == ConnType::App && conn_state(c) == ConnState::Released) {
                released = c;
                return true;
            }
        return false;
    }));
    Connection *outgoing = only_outgoing();
    Connection *open_app = nullptr;
    for (Connection *c : r.new_connections())
        if (c->conn_type == ConnType::App && c != released) open_app = c;
    ASSERT_NE(open_app, nullptr);
    update_conn_hostname(outgoing, "hsm-a.example");
    update_conn_hostname(outgoing, "hsm-b.example");  // the copy is the layer's to free
    EXPECT_STREQ(conn_gethostname(outgoing), "hsm-b.example");
    // The exit reports are made during stop, so the codes are compared only afterwards. The
    // outgoing connection is told of the lost server first and then of the exit, the accepted one
    // only of the exit.
    stop();
    EXPECT_EQ(reasons(outgoing), (std::vector<int>{CLOSE_REASON_SERVER_LOST, CLOSE_REASON_EXIT}));
    EXPECT_EQ(reasons(open_app), (std::vector<int>{CLOSE_REASON_EXIT}));
    // The last value is 0 for a record given up at exit; the delayed free after 900 s reports 1.
    EXPECT_EQ(r.count(Ev::Shutdown, released, 0), 1u) << "a released connection at exit";
    EXPECT_TRUE(app.wait_closed());
    EXPECT_TRUE(peer.wait_closed());
    close(lfd);
}

TEST_F(Lifecycle, AcceptedTlsConnectionHandshakesOnlyOnceSetUp) {
    // An accepted TLS connection must not complete its handshake, and so be
    // announced, while the main thread is still setting it up (callbacks,
    // watermark, hold buffer): the announcement could be lost or race it.
    SSL_CTX *server = make_server_ctx(pki());
    SSL_CTX *client = make_client_ctx(pki());
    LibevMultiConfig cfg = base_config(2);
    add_tcp_listener(cfg, "listenmain", 1, server);
    Recorder &r = Recorder::get();
    // Holds the set-up long enough for a handshake already under way to end.
    r.on_watermark = [](Connection *) {
        Recorder &rec = Recorder::get();
        // The result is ignored: in the expected order no announcement can come while this hook
        // holds up the set-up, and the wait lasts its full second.
        rec.wait([&] { return rec.count(Ev::NewConn) > 0; }, 1s);
    };
    start(cfg);
    Stream s(connect_tcp(listener_port(0)));
    // A blocking handshake needs the server's answer, so it returns only after the layer has
    // finished the set-up and begun its own side.
    ASSERT_TRUE(s.tls_connect(client));
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 1; }));
    Connection *c = r.new_connections()[0];
    std::vector<Ev> order;
    for (const Record &rec : r.records_of(c)) order.push_back(rec.kind);
    EXPECT_TRUE(order == (std::vector<Ev>{Ev::Watermark, Ev::NewConn}))
        << "announced before its set-up ended";
    // A message sent afterwards shows that the read callback and watermark were in force when the
    // handshake ended.
    std::string msg = make_message(8, 40, 8);
    ASSERT_TRUE(s.write_all(msg));
    ASSERT_TRUE(r.wait([&] { return r.messages(c).size() == 1; }));
    EXPECT_EQ(r.messages(c)[0], msg);
    stop();
    SSL_CTX_free(server);
    SSL_CTX_free(client);
}

TEST_F(Lifecycle, ReadTimeoutOnAnActiveConnectionKeepsItOpen) {
    // Set before start. The peer then accepts and stays silent, so that the 150 ms run out on an
    // active connection.
    settings_.mgmt_read_timeout_ms = 150;
    Recorder &r = Recorder::get();
    start(base_config(1));
    uint16_t port;
    int lfd = listen_tcp(&port);
    int owner = 0;
    ServerConnConfig server = server_config("hsm", port, nullptr, 1, &owner);
    ASSERT_EQ(connect_to_server(&server, &owner, true), 1);
    Stream peer(accept_within(lfd));
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::ReadTimeout) == 1; }));
    Connection *c = only_outgoing();
    EXPECT_EQ(conn_state(c), ConnState::Active);
    EXPECT_EQ(connection_isopen1(c), 1);
    EXPECT_TRUE(reasons(c).empty());
    // libevent disables reading on a bufferevent whose read time-out fires. This message arrives
    // only if the layer has enabled it again; an open state alone would not show that.
    std::string msg = make_message(5, 12, 9);
    ASSERT_TRUE(peer.write_all(msg));
    ASSERT_TRUE(r.wait([&] { return r.messages(c).size() == 1; })) << "still reading";
    EXPECT_EQ(r.messages(c)[0], msg);
    close(lfd);
}

TEST_F(Lifecycle, EndOfFileOrErrorThatComesWithATimeOutCloses) {
    // libevent merges the bits of events still pending: a peer's end of file
    // that arrives while a read time-out is pending comes as one event.
    for (short with : {BEV_EVENT_EOF, BEV_EVENT_ERROR}) {
        SCOPED_TRACE(with);
        Recorder &r = Recorder::get();
        r.reset();
        LibevMultiConfig cfg = base_config(1);
        Stream peer;
        Connection *c = start_with_server(cfg, peer);
        ASSERT_TRUE(wait_state(c, ConnState::Active));
        // The merged bits are triggered directly, because a real end of file that coincides with a
        // time-out cannot be timed reliably. The peer is in fact still open, so its later close
        // comes from the layer.
        conn_trigger_event(c, BEV_EVENT_READING | BEV_EVENT_TIMEOUT | with);
        ASSERT_TRUE(wait_state(c, ConnState::Released)) << "still open, its peer gone";
        EXPECT_EQ(reasons(c), (std::vector<int>{CLOSE_REASON_SERVER_LOST, CLOSE_REASON_DESTROY}));
        // The end of file or error decides: the same event must not also be reported as a read
        // time-out, which would mean that the connection stays open.
        EXPECT_EQ(r.count(Ev::ReadTimeout), 0u);
        EXPECT_TRUE(peer.wait_closed());
        stop();
    }
}

TEST_F(Lifecycle, ConnectOrTlsStallClosesTheConnection) {
    struct Row {
        const char *name;
        bool management;
        bool at_startup;
        int give_up;
        std::vector<int> expect;
    };
    // A stalled handshake is reported like a refused connect: nothing for a worker connection, the
    // retry code for a management one, the initial failure code at start-up.
    const Row rows[] = {
        {"worker", false, false, -1, {}},
        {"management", true, false, CLOSE_REASON_MGMT_RETRY, {CLOSE_REASON_MGMT_RETRY}},
        {"start-up", true, true, CLOSE_REASON_INIT_FAILED, {CLOSE_REASON_INIT_FAILED}},
    };
    settings_.connect_timeout_ms = 200;
    SSL_CTX *client = make_client_ctx(pki());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Recorder &r = Recorder::get();
        r.reset();
        r.give_up_reason = row.give_up;
        uint16_t port;
        int lfd = listen_tcp(&port);  // accepts TCP, never answers the TLS hello
        int owner = 0;
        ServerConnConfig server = server_config("hsm", port, client, 1, &owner);
        LibevMultiConfig cfg = base_config(1);
        if (row.at_startup) {
            cfg.servers = &server;
            cfg.nservers = 1;
        }
        start(cfg);
        if (!row.at_startup) {
            ASSERT_EQ(connect_to_server(&server, &owner, row.management), 1);
        }
        // Accepting gives the test the peer's end, on which it later sees the layer's close.
        // Nothing is written to it, so the handshake stays unanswered for the 200 ms.
        Stream peer(accept_within(lfd));
        Connection *c = only_outgoing();
        EXPECT_TRUE(wait_state(c, ConnState::Released));
        // The TCP connection was made, but an outgoing TLS connection is announced only when its
        // handshake is done.
        EXPECT_EQ(r.count(Ev::NewConn), 0u);
        EXPECT_EQ(reasons(c), row.expect);
        EXPECT_TRUE(peer.wait_closed());
        stop();
        close(lfd);
    }
    SSL_CTX_free(client);
}

TEST_F(Lifecycle, ReconnectionAttemptsAreBounded) {
    struct Row {
        int attempts;
        size_t retries_told;
    };
    // The first connect is reported but is not an attempt at reconnection: 0 attempts give 1
    // report, 2 attempts give 1 + 2 = 3.
    for (Row row : {Row{0, 1}, Row{2, 3}}) {
        SCOPED_TRACE(row.attempts);
        Recorder &r = Recorder::get();
        r.reset();
        fake_clock_install();
        LibevMultiConfig cfg = base_config(1);
        cfg.reconnect_attempts = row.attempts;
        start(cfg);
        int owner = 0;
        ServerConnConfig server = server_config("hsm", closed_port(), nullptr, 1, &owner);
        ASSERT_EQ(connect_to_server(&server, &owner, true), 1);
        Connection *c = only_outgoing();
        ASSERT_TRUE(r.wait([&] { return reasons(c).size() == 1; }));
        // Ten intervals are more than either row needs. The bound ends the loop even if the layer
        // keeps retrying, and the state check after it then fails.
        for (int i = 0; i < 10 && conn_state(c) != ConnState::Released; ++i) {
            // Taken before the clock moves, because the next refusal may be reported while
            // next_interval is still waiting for its ticks.
            size_t told = reasons(c).size();
            next_interval();
            r.wait(
                [&] { return reasons(c).size() > told || conn_state(c) == ConnState::Released; });
        }
        EXPECT_EQ(conn_state(c), ConnState::Released);
        EXPECT_EQ(reasons(c), std::vector<int>(row.retries_told, CLOSE_REASON_MGMT_RETRY));
        EXPECT_EQ(c->reconnect_count, row.attempts);
        stop();
    }
}

TEST_F(Lifecycle, WaitingConnectionConnectsAfterTheInterval) {
    fake_clock_install();
    start(base_config(1));
    uint16_t port;
    int lfd = listen_tcp(&port);
    int owner = 0;
    ServerConnConfig server = server_config("hsm", port, nullptr, 1, &owner);
    // Only queues the connection: no connect is made until the interval has passed on the injected
    // clock.
    ASSERT_EQ(reconnect_to_server(&server, &owner, false), 1);
    Connection *c = only_outgoing();
    // Passes do run during these ticks, but the clock stands still, so they must leave the
    // connection waiting.
    ASSERT_TRUE(wait_ticks(5));
    EXPECT_EQ(accept_within(lfd, 0), -1) << "nothing before the interval";
    EXPECT_EQ(c->is_mgmt, 1);
    next_interval();
    Stream peer(accept_within(lfd));
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(wait_state(c, ConnState::Active));
    EXPECT_EQ(conn_getpriv(c), &owner);
    // Here even the first connect counts as a reconnection, unlike the one made by
    // connect_to_server, which leaves the count at 0.
    EXPECT_EQ(c->reconnect_count, 1);
    // The flag is read under the lock that guards the list. A connected entry must have left it,
    // or a later pass could handle it as still waiting.
    pthread_mutex_lock(&zombieConnsLock);
    EXPECT_EQ(c->in_zombie_list, 0);
    pthread_mutex_unlock(&zombieConnsLock);
    close(lfd);
}

TEST_F(Lifecycle, ReleasedConnectionIsFreedOnlyAfter900Seconds) {
    Recorder &r = Recorder::get();
    fake_clock_install();
    LibevMultiConfig cfg = base_config(1);
    add_tcp_listener(cfg, "listenmain", 1, nullptr);
    start(cfg);
    int fd = connect_tcp(listener_port(0));
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 1; }));
    Connection *c = r.new_connections()[0];
    close(fd);
    ASSERT_TRUE(wait_state(c, ConnState::Released));
    // Compares addresses only and never reads through c, whose record may already have been freed.
    auto registered = [&] {
        for (Connection *x : connections())
            if (x == c) return true;
        return false;
    };
    fake_clock_advance(900s + 999ms);
    ASSERT_TRUE(wait_ticks(5));
    EXPECT_EQ(r.count(Ev::Shutdown), 0u) << "900 whole seconds are not more than 900";
    EXPECT_TRUE(registered());
    // The age is now 901.000 s. It is compared in whole seconds, so 900.999 s still counted as 900
    // and this is the first value above the limit.
    fake_clock_advance(1ms);
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::Shutdown, c, 1) == 1; }));
    // The callback can be recorded before the record has left the list, so the pass gets time to
    // finish.
    ASSERT_TRUE(wait_ticks(2));
    EXPECT_FALSE(registered()) << "the record is freed";
}

// Released connections wait apart from the others; each is still freed on
// the first pass more than 900 s after its own release.
TEST_F(Lifecycle, ReleasedConnectionsAreFreedEachAtItsOwnTime) {
    Recorder &r = Recorder::get();
    fake_clock_install();
    LibevMultiConfig cfg = base_config(1);
    add_tcp_listener(cfg, "listenmain", 1, nullptr);
    start(cfg);
    // nth is the total number of connections announced so far, this one included, so calls must
    // count up from 1 without a gap. Returns null if the announcement or the release does not
    // come.
    auto release_one = [&](size_t nth) -> Connection * {
        int fd = connect_tcp(listener_port(0));
        if (!r.wait([&] { return r.count(Ev::NewConn) == nth; })) return nullptr;
        Connection *c = r.new_connections()[nth - 1];
        close(fd);
        return wait_state(c, ConnState::Released) ? c : nullptr;
    };
    Connection *early = release_one(1);
    ASSERT_NE(early, nullptr);
    fake_clock_advance(400s);
    Connection *late = release_one(2);
    ASSERT_NE(late, nullptr);
    fake_clock_advance(500s + 999ms);  // the early one: 900.999 s
    ASSERT_TRUE(wait_ticks(5));
    EXPECT_EQ(r.count(Ev::Shutdown), 0u);
    // The early one reaches 901.000 s and the late one 501.000 s, so a single pass must free the
    // first and leave the second.
    fake_clock_advance(1ms);
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::Shutdown, early, 1) == 1; }));
    ASSERT_TRUE(wait_ticks(5));
    EXPECT_EQ(r.count(Ev::Shutdown, late, 1), 0u) << "the late one has 500 s to go";
    // Brings the late one from 501.000 s to 900.999 s; the last millisecond then makes it 901.000
    // s.
    fake_clock_advance(399s + 999ms);
    ASSERT_TRUE(wait_ticks(5));
    EXPECT_EQ(r.count(Ev::Shutdown, late, 1), 0u);
    fake_clock_advance(1ms);
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::Shutdown, late, 1) == 1; }));
}

TEST_F(Lifecycle, WritesToAClosedConnectionFailAndKeepTheBytes) {
    Recorder &r = Recorder::get();
    LibevMultiConfig cfg = base_config(1);
    add_tcp_listener(cfg, "listenmain", 1, nullptr);
    start(cfg);
    Stream client(connect_tcp(listener_port(0)));
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 1; }));
    Connection *c = r.new_connections()[0];
    ASSERT_TRUE(wait_state(c, ConnState::Active));
    evbuffer *buf = evbuffer_new();
    evbuffer_add(buf, "abc", 3);
    EXPECT_EQ(sendToConn(c, buf), 1);
    EXPECT_EQ(evbuffer_get_length(buf), 0u) << "moved to the output";
    EXPECT_EQ(client.read_n(3), "abc");
    client.close();
    // The layer has to have noticed the close first: until then a send could still be accepted and
    // return 1.
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::Close, c, CLOSE_REASON_DESTROY) == 1; }));
    evbuffer_add(buf, "def", 3);
    // On 0 nothing has been taken from the buffer, so the caller still holds the bytes and can
    // send them elsewhere.
    EXPECT_EQ(sendToConn(c, buf), 0);
    EXPECT_EQ(evbuffer_get_length(buf), 3u);
    EXPECT_EQ(sendToConn(nullptr, buf), 0);
    // The buffer itself belongs to the test throughout: a successful send moved only its contents,
    // so it is freed once, here.
    evbuffer_free(buf);
}

}  // namespace
}  // namespace nettest
