// Setting connections up: an accepted connection has a time limit until it
// is announced (a TLS peer that never finishes its handshake is closed,
// against the injected clock), a TLS bufferevent that cannot be made on
// accept, connect or reconnect leaves its TLS object freed once, accepted
// sockets are close-on-exec, and every TCP socket sends without waiting for
// the peer's acknowledgement.
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>

#include "net_harness.h"
#include "net_seams.h"

namespace nettest {
namespace {

using namespace std::chrono_literals;

class Setup : public NetLayerTest {
  public:
    // Keeps the order of connections(); the last test here relies on the newest connection coming
    // first.
    std::vector<Connection *> of_type(ConnType t) {
        std::vector<Connection *> out;
        for (Connection *c : connections())
            if (c->conn_type == t) out.push_back(c);
        return out;
    }
    /* Sends a message and reads its echo. */
    static bool echoes(Stream &s, uint32_t id) {
        std::string msg = make_message(id, 24, id);
        // A failed write returns false without waiting for a reply. The reply must match byte for
        // byte, which needs the recorder's echo switched on.
        return s.write_all(msg) && s.read_n(msg.size()) == msg;
    }
};

TEST_F(Setup, AcceptedTlsPeersThatNeverFinishTheHandshakeAreClosedAtTheLimit) {
    Recorder &r = Recorder::get();
    r.echo = true;
    // Installed before the layer starts, so that the accepted connections are timed by the clock
    // the test moves.
    fake_clock_install();
    SSL_CTX *server = make_server_ctx(pki());
    SSL_CTX *client = make_client_ctx(pki());
    LibevMultiConfig cfg = base_config(2);
    add_tcp_listener(cfg, "listenmain", 1, nullptr);
    add_tcp_listener(cfg, "listendf", 3, server);
    start(cfg);
    // Ports are indexed in the order the listeners were added: 0 is listenmain, 1 is listendf.
    const uint16_t app_port = listener_port(0), df_port = listener_port(1);

    // Peers that never send a ClientHello, or stop part-way through one.
    const size_t kStalled = 16;
    std::vector<Stream> stalled;
    for (size_t i = 0; i < kStalled; ++i) {
        stalled.emplace_back(connect_tcp(df_port));
        // Of the 16 peers, the eight with odd numbers send four bytes, one short of a TLS record
        // header, and the other eight send nothing.
        if (i % 2) ASSERT_TRUE(stalled.back().write_all(std::string("\x16\x03\x01\x02", 4)));
    }
    // All 16 must be accepted before the clock moves, or a late one would start its time limit
    // later and outlive the check. The list is taken before the good peer connects, so that one is
    // not in it.
    ASSERT_TRUE(r.wait([&] { return of_type(ConnType::Df).size() == kStalled; }));
    std::vector<Connection *> stalled_conns = of_type(ConnType::Df);

    Stream good(connect_tcp(df_port));
    ASSERT_TRUE(good.tls_connect(client));
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 1; }));
    ASSERT_TRUE(echoes(good, 1));

    // Stops 1 ms short of the limit. The ticks let the periodic pass run at that time, so a limit
    // applied too early would show up here.
    fake_clock_advance(std::chrono::milliseconds(settings_.connect_timeout_ms) - 1ms);
    ASSERT_TRUE(wait_ticks(3));
    for (Stream &s : stalled) EXPECT_FALSE(s.wait_closed(0)) << "closed before the limit";

    // The last millisecond brings the age to exactly the limit, which must already be enough to
    // close.
    fake_clock_advance(1ms);
    ASSERT_TRUE(r.wait([&] {
        for (Connection *c : stalled_conns)
            if (conn_state(c) != ConnState::Released) return false;
        return true;
    })) << "kept past the limit";
    for (Stream &s : stalled) EXPECT_TRUE(s.wait_closed(2000));
    // A NewConn or Close record for a stalled connection would fail this, as Watermark is the one
    // kind allowed.
    for (Connection *c : stalled_conns)
        for (const Record &rec : r.records_of(c))
            EXPECT_EQ(rec.kind, Ev::Watermark)
                << "as for a failed handshake: the daemon is not told";
    EXPECT_NE(log_text().find("listendf connection timedout, closing."), std::string::npos);

    // Announced connections have no such limit, and both listeners go on.
    fake_clock_advance(std::chrono::milliseconds(settings_.connect_timeout_ms) * 2);
    ASSERT_TRUE(wait_ticks(3));
    EXPECT_TRUE(echoes(good, 2));
    Stream app(connect_tcp(app_port));
    ASSERT_TRUE(echoes(app, 3));
    Stream again(connect_tcp(df_port));
    EXPECT_TRUE(again.tls_connect(client));
    EXPECT_TRUE(echoes(again, 4));
    EXPECT_EQ(r.count(Ev::Close), 0u);
    stop();
    SSL_CTX_free(server);
    SSL_CTX_free(client);
}

// Atomic because the refusal can run on an event thread while the test thread reads the count.
std::atomic<int> g_refused_bevs{0};

/* What libevent does when it cannot make a TLS bufferevent (see the test
 * below): frees the TLS object it was asked to close on free. */
bufferevent *refuse_tls_bev(event_base *, evutil_socket_t, SSL *ssl, bufferevent_ssl_state,
                            int options) {
    // Ownership passes with BEV_OPT_CLOSE_ON_FREE even when the call fails. A caller that freed
    // the TLS object again after the null return would free it twice.
    if (options & BEV_OPT_CLOSE_ON_FREE) SSL_free(ssl);
    g_refused_bevs++;
    return nullptr;
}

// Checks against the real library the behaviour that refuse_tls_bev imitates; if this fails, the
// refusal tests rest on a wrong model.
TEST(TlsBufferEvent, LibeventFreesTheTlsObjectOfOneItCannotMake) {
    // Static so that the lambda can reach it without a capture; only a lambda without captures
    // converts to the C function pointer OpenSSL takes.
    static std::atomic<int> freed{0};
    int idx =
        SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                             [](void *, void *, CRYPTO_EX_DATA *, int, long, void *) { freed++; });
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    SSL *ssl = SSL_new(ctx);
    SSL_set_ex_data(ssl, idx, ctx);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The TLS object is tied to sv[0], while the call below passes sv[1]; that mismatch causes the
    // refusal. SSL_set_fd does not hand over the socket, so both ends are still closed by hand.
    SSL_set_fd(ssl, sv[0]);
    event_base *base = event_base_new();
    // A socket other than the TLS object's own is refused.
    EXPECT_EQ(bufferevent_openssl_socket_new(base, sv[1], ssl, BUFFEREVENT_SSL_CONNECTING,
                                             BEV_OPT_CLOSE_ON_FREE),
              nullptr);
    // Exactly one: 0 would mean the object leaked on failure.
    EXPECT_EQ(freed.load(), 1);
    event_base_free(base);
    close(sv[0]);
    close(sv[1]);
    SSL_CTX_free(ctx);
}

TEST_F(Setup, TlsBufferEventThatCannotBeMadeIsFailedCleanly) {
    SSL_CTX *server = make_server_ctx(pki());
    SSL_CTX *client = make_client_ctx(pki());
    struct Row {
        const char *name;
        /* Starts a set-up while TLS bufferevents cannot be made, then, once
         * they can, checks the next one works. */
        std::function<void(Setup &, LibevMultiConfig &)> run;
    };
    const Row rows[] = {
        {"accept",
         [&](Setup &t, LibevMultiConfig &cfg) {
             // On accept the refusal happens inside the layer, so the test sees it from outside:
             // the client's socket is closed and the log names the accept. The seam is reset only
             // after both, so the refused client cannot slip through.
             add_tcp_listener(cfg, "listendf", 3, server);
             t.start(cfg);
             Stream refused(connect_tcp(listener_port(0)));
             EXPECT_TRUE(refused.wait_closed());
             EXPECT_TRUE(t.wait_log("Accepting a client : ["));
             net_seams_reset();
             Stream s(connect_tcp(listener_port(0)));
             EXPECT_TRUE(s.tls_connect(client));
         }},
        {"connect",
         [&](Setup &t, LibevMultiConfig &cfg) {
             t.start(cfg);
             uint16_t port;
             int lfd = listen_tcp(&port);
             int owner = 0;
             ServerConnConfig srv = server_config("hsm", port, client, 1, &owner);
             // A direct connect reports the refusal at once by returning 0. The same configuration
             // must then work again, so the failure may not leave it marked as in use.
             EXPECT_EQ(connect_to_server(&srv, &owner, true), 0);
             net_seams_reset();
             EXPECT_EQ(connect_to_server(&srv, &owner, true), 1);
             Stream peer(accept_within(lfd));
             EXPECT_TRUE(peer.tls_accept(server));
             close(lfd);
         }},
        {"reconnect",
         [&](Setup &t, LibevMultiConfig &cfg) {
             fake_clock_install();
             t.start(cfg);
             uint16_t port;
             int lfd = listen_tcp(&port);
             int owner = 0;
             ServerConnConfig srv = server_config("hsm", port, client, 1, &owner);
             // The loop below has already installed the refusal. It is lifted so that
             // reconnect_to_server can return 1, then put back before the clock moves so that it
             // hits the attempt made by the periodic pass.
             net_seams_reset();  // made while waiting; each attempt makes a new one
             ASSERT_EQ(reconnect_to_server(&srv, &owner, true), 1);
             net_seams.tls_bev_new.store(refuse_tls_bev);
             fake_clock_advance(2100ms);
             // Waiting for this line makes sure the refused attempt is over before the seam is
             // reset. The second advance then brings on a new attempt, which reaches the listener.
             EXPECT_TRUE(t.wait_log("back to zombie list"));
             net_seams_reset();
             fake_clock_advance(2100ms);
             Stream peer(accept_within(lfd));
             EXPECT_TRUE(peer.tls_accept(server));
             close(lfd);
         }},
    };
    Recorder &r = Recorder::get();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with an empty recorder, so the single NewConn expected below belongs to
        // that row and the refused set-up was not announced.
        r.reset();
        g_refused_bevs = 0;
        net_seams.tls_bev_new.store(refuse_tls_bev);
        LibevMultiConfig cfg = base_config(1);
        row.run(*this, cfg);
        // Proves that the row really went through the refusal; without it a row could pass by
        // never making a TLS bufferevent.
        EXPECT_GE(g_refused_bevs.load(), 1);
        EXPECT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 1; })) << "the next one works";
        stop();
        net_seams_reset();
    }
    SSL_CTX_free(server);
    SSL_CTX_free(client);
}

TEST_F(Setup, AcceptedSocketsAreCloseOnExec) {
    SSL_CTX *server = make_server_ctx(pki());
    LibevMultiConfig cfg = base_config(2);
    // The process id keeps the abstract socket name from clashing with another run on the same
    // machine.
    const std::string abstract = "aw-net-cloexec-" + std::to_string(getpid());
    add_tcp_listener(cfg, "listenmain", 1, nullptr);
    add_tcp_listener(cfg, "listendf", 3, server);
    add_unix_listener(cfg, abstract, 1);
    start(cfg);
    Stream plain(connect_tcp(listener_port(0)));
    Stream tls(connect_tcp(listener_port(1)));  // accepted before any handshake
    Stream local(connect_unix(abstract));
    Recorder &r = Recorder::get();
    auto accepted = [&] {
        std::vector<Connection *> out;
        // Keeps the three accepted connections and leaves out the listeners' own entries, which
        // are checked separately below.
        for (Connection *c : connections())
            if (c->conn_type == ConnType::App || c->conn_type == ConnType::Df) out.push_back(c);
        return out;
    };
    ASSERT_TRUE(r.wait([&] { return accepted().size() == 3; }));
    for (Connection *c : accepted()) {
        pthread_mutex_lock(&c->lock);
        int fd = c->fd;
        pthread_mutex_unlock(&c->lock);
        // Needed before the flag test: fcntl on a bad descriptor returns -1, which has every bit
        // set and would pass as close-on-exec.
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << c->name << " family " << c->family;
    }
    for (int i = 0; i < 3; ++i) {
        Connection *l = listener_connection(i);
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(fcntl(evconnlistener_get_fd(l->listener), F_GETFD) & FD_CLOEXEC) << l->name;
    }
    stop();
    SSL_CTX_free(server);
}

int nodelay_of(Connection *c) {
    pthread_mutex_lock(&c->lock);
    int fd = c->fd;
    pthread_mutex_unlock(&c->lock);
    int on = -1;
    socklen_t len = sizeof on;
    // A missing socket or a failed query gives -1, so it cannot be mistaken for the option being
    // off, which is 0.
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
    return on;
}

// A large message leaves as two TLS records; with Nagle on, the second waits
// for the peer's delayed acknowledgement (40 ms per request).
TEST_F(Setup, TcpSocketsToServersAndFromApplicationsSendWithoutDelay) {
    fake_clock_install();
    SSL_CTX *server = make_server_ctx(pki());
    LibevMultiConfig cfg = base_config(2);
    add_tcp_listener(cfg, "listenmain", 1, nullptr);
    add_tcp_listener(cfg, "listendf", 3, server);
    start(cfg);
    Stream app(connect_tcp(listener_port(0)));
    Stream df(connect_tcp(listener_port(1)));
    Recorder &r = Recorder::get();
    // Waits for the connections to exist, not for NewConn, because the df peer never starts its
    // TLS handshake.
    ASSERT_TRUE(r.wait(
        [&] { return of_type(ConnType::App).size() == 1 && of_type(ConnType::Df).size() == 1; }));
    EXPECT_EQ(nodelay_of(of_type(ConnType::App)[0]), 1) << "application";
    EXPECT_EQ(nodelay_of(of_type(ConnType::Df)[0]), 1) << "dual-factor";

    int owner = 0;
    ServerConnConfig first{};
    Stream peer;
    Connection *now = connect_peer(first, &owner, false, peer);
    ASSERT_NE(now, nullptr);
    ASSERT_TRUE(r.wait([&] { return conn_state(now) == ConnState::Active; }));
    EXPECT_EQ(nodelay_of(now), 1) << "server connection made at once";

    uint16_t port;
    int lfd = listen_tcp(&port);
    ServerConnConfig later = server_config("hsm2", port, nullptr, 1, &owner);
    ASSERT_EQ(reconnect_to_server(&later, &owner, false), 1);
    // Taken before the clock moves, while the connection still waits for its first attempt. The
    // check below catches a change in list order that would return the earlier connection instead.
    Connection *remade = of_type(ConnType::Outgoing)[0];  // the newest
    ASSERT_NE(remade, now);
    // The injected clock, not real time, brings the reconnect attempt due. The socket is queried
    // only once the connection is Active.
    fake_clock_advance(2100ms);
    Stream peer2(accept_within(lfd));
    close(lfd);
    ASSERT_GE(peer2.fd(), 0);
    ASSERT_TRUE(r.wait([&] { return conn_state(remade) == ConnState::Active; }));
    EXPECT_EQ(nodelay_of(remade), 1) << "server connection made by the periodic pass";
    EXPECT_EQ(log_text().find("TCP_NODELAY"), std::string::npos);
    stop();
    SSL_CTX_free(server);
}

}  // namespace
}  // namespace nettest
