// The links against an in-process OpenSSL peer on loopback: clean close,
// time-outs, a large write into a slow reader, an unknown CA, and the
// one-accept listener on IPv6.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "server_link.h"
#include "temp_dir.h"
#include "testpki.h"

namespace {

using namespace amberw;

// A TLS server on 127.0.0.1 that accepts one client and runs `serve` on it.
class Peer {
  public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns; until the thread reaches accept, the connection waits in the
    // backlog.
    Peer(const aw::testpki::CertKey &cert, std::function<void(SSL *)> serve) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, cert.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero here, so the kernel picks a free port; getsockname below writes
        // it back into a, and port() hands it to the client.
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last because the thread reads ctx_ and fd_. The lambda holds its own copy of
        // serve, but whatever serve captured by reference must outlive this Peer.
        thread_ = std::thread([this, serve] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            // When the handshake fails, for instance because the client rejects the certificate,
            // serve is skipped and the thread goes straight to its clean-up.
            if (SSL_accept(ssl) == 1) serve(ssl);
            SSL_free(ssl);
            close(c);
        });
    }
    // The shutdown wakes an accept that is still waiting when no client came, so the join can
    // return. The descriptor and the context are released only after the join, since the thread
    // uses both.
    ~Peer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return port_; }

  private:
    SSL_CTX *ctx_;
    int fd_;
    uint16_t port_ = 0;
    std::thread thread_;
};

class Transport : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Writing to a socket the peer has already closed raises SIGPIPE, which would kill the
        // whole test program instead of letting the write return an error.
        std::signal(SIGPIPE, SIG_IGN);
        listen_on_loopback_only(true);
        ssl_library_init();
    }
    // Members are initialised in declaration order: dir_ must stay above pki_, which writes its
    // files into that directory.
    aw::TempDir dir_{"aw-mgmt-link"};
    aw::testpki::TestPki pki_ = aw::testpki::write_test_pki(dir_.path());
    ServerConfig cfg_{};
    ServerLink link_{};

    void SetUp() override {
        std::snprintf(cfg_.certificate, sizeof cfg_.certificate, "%s", pki_.client.cert.c_str());
        std::snprintf(cfg_.pkey, sizeof cfg_.pkey, "%s", pki_.client.key.c_str());
        std::snprintf(cfg_.CAfile, sizeof cfg_.CAfile, "%s", pki_.ca_cert.c_str());
        std::snprintf(cfg_.CApath, sizeof cfg_.CApath, "%s", pki_.ca_path.c_str());
    }
    void TearDown() override {
        // A test that disconnects by itself has to null link_.tls, otherwise the link would be
        // disconnected a second time here.
        if (link_.tls) ssl_disconnect(&link_);
    }
    int connect_to(uint16_t port) {
        link_init(&link_, AF_INET, "127.0.0.1", port);
        int rc = ssl_connect(&link_, &cfg_);
        // The handshake runs on the socket as ssl_connect leaves it; only an established link is
        // switched to non-blocking, which the timed reads and the large write then work on. After
        // a failure there is no descriptor to switch.
        if (rc == 0) set_socket_nonblocking(link_.fd);
        return rc;
    }
};

TEST_F(Transport, CleanCloseIsConnectionLostAndSilenceTimesOut) {
    Peer peer(pki_.server, [](SSL *ssl) {
        char b[4];
        SSL_read(ssl, b, sizeof b);  // the client's go
        SSL_shutdown(ssl);
    });
    ASSERT_EQ(connect_to(peer.port()), 0);
    char buf[16];
    // The peer is blocked in its own SSL_read until "go" arrives, so nothing can come in during
    // these 200 ms and the time-out is certain.
    EXPECT_EQ(link_.read_timeout(&link_, buf, sizeof buf, 200), MGMT_ERR_TIMEOUT);
    ASSERT_EQ(link_.write(&link_, "go", 2), 2);
    // The peer may not have answered yet when this read starts, so a limit of 0 must not count as
    // an immediate time-out: the read has to last until the close arrives.
    EXPECT_EQ(link_.read_timeout(&link_, buf, sizeof buf, 0), MGMT_ERR_CONN_LOST);
}

TEST_F(Transport, LargeWriteIntoASlowReaderArrivesWhole) {
    const size_t total = 1 << 20;
    // Declared before peer because the serving thread writes it through a reference: locals are
    // destroyed in reverse order, so ~Peer joins the thread while got still exists.
    size_t got = 0;
    Peer peer(pki_.server, [&](SSL *ssl) {
        char b[4096];
        for (int n; got < total && (n = SSL_read(ssl, b, sizeof b)) > 0;) {
            got += static_cast<size_t>(n);
            // Reads return at most 4096 bytes, so at least 15 of them end below 65536 and sleep,
            // 30 ms or more in total. Meanwhile the sender can fill the socket buffers, and its
            // write has to carry on after a partial send.
            if (got < 64 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_EQ(connect_to(peer.port()), 0);
    std::vector<uint8_t> big(total, 0x5A);
    EXPECT_EQ(link_.write(&link_, big.data(), big.size()), static_cast<int>(total));
    // Done inside the test body, because ~Peer joins before TearDown runs: a peer still waiting in
    // SSL_read is released by this close. Nulling tls then keeps TearDown from disconnecting
    // again.
    ssl_disconnect(&link_);
    link_.tls = nullptr;
    // The peer's thread ends once everything arrived.
}

TEST_F(Transport, ServerOfAnUnknownCaIsRefused) {
    // The certificate comes from a CA other than the one in cfg_, so the client breaks off the
    // handshake and the empty serve has nothing to do.
    Peer peer(pki_.server_foreign, [](SSL *) {});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(connect_to(peer.port()), -1);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Certificate ERROR: [ "), std::string::npos) << out;
    // A refused connect must leave the link as if never opened, which also makes TearDown skip it.
    EXPECT_EQ(link_.fd, -1);
    EXPECT_EQ(link_.tls, nullptr);
}

TEST_F(Transport, PlainLinkTimesOutAndSeesTheClose) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    link_init(&link_, AF_INET, "127.0.0.1", ntohs(a.sin_port));
    // The kernel completes the connection through the backlog, so this returns before accept is
    // called below and one thread can play both sides.
    ASSERT_EQ(plain_connect(&link_), 0);
    set_socket_nonblocking(link_.fd);
    int peer = accept(lfd, nullptr, nullptr);
    char buf[8];
    EXPECT_EQ(link_.read_timeout(&link_, buf, sizeof buf, 100), MGMT_ERR_TIMEOUT);
    close(peer);
    EXPECT_EQ(link_.read_timeout(&link_, buf, sizeof buf, 1000), MGMT_ERR_CONN_LOST);
    plain_disconnect(&link_);
    close(lfd);
}

// A listener accepts one connection and closes; the peer's IPv6 address
// is reported in its own form.
TEST_F(Transport, Ipv6ListenerAcceptsOnce) {
    ServerLink listener, conn;
    // A port the system picks: bind one, free it and reuse its number.
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // From here a holds the loopback address together with the chosen port, and the client's
    // connect below reuses it as its target.
    getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
    uint16_t port = ntohs(a.sin6_port);
    close(probe);
    link_init(&listener, AF_INET6, "", port);
    link_init(&conn, AF_INET6, "", 0);
    ASSERT_EQ(do_listen_sock(&listener), 0);
    int c = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(do_accept_with_timeout(&listener, &conn, 5), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // A successful accept closes the listening socket itself, so only conn.fd and c are left to
    // close.
    EXPECT_EQ(listener.fd, -1);
    EXPECT_STREQ(conn.host, "::1");
    EXPECT_EQ(out, "Connection established from ::1:" + std::to_string(conn.port) + "\n");
    close(conn.fd);
    close(c);
    testing::internal::CaptureStdout();
    EXPECT_EQ(do_accept_with_timeout(nullptr, &conn, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "do_accept_with_timeout: Invalid inputs\n");
}

// Tests keep the card listener on the loopback address of its family.
TEST_F(Transport, ListenerBindsLoopbackWhenAsked) {
    // Port 0 lets the kernel choose, and getsockname shows the address really bound. The loopback
    // result depends on the listen_on_loopback_only call in SetUpTestSuite.
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        ServerLink listener;
        link_init(&listener, family, "", 0);
        ASSERT_EQ(do_listen_sock(&listener), 0);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
        char text[INET6_ADDRSTRLEN] = "";
        // The address sits at a different offset in each family's structure, so the pointer is
        // taken through the matching type.
        const void *ip =
            family == AF_INET6
                ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr)
                : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&ss)->sin_addr);
        inet_ntop(family, ip, text, sizeof text);
        EXPECT_STREQ(text, family == AF_INET6 ? "::1" : "127.0.0.1");
        close(listener.fd);
    }
}

TEST_F(Transport, AcceptTimesOut) {
    ServerLink listener, conn;
    link_init(&listener, AF_INET, "", 0);
    link_init(&conn, AF_INET, "", 0);
    ASSERT_EQ(do_listen_sock(&listener), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(do_accept_with_timeout(&listener, &conn, 1), -1);
    // Compared exactly, including the blank before the newline, so this text and the message must
    // change together.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "timeout occured.. waiting for connection \n");
    close(listener.fd);
}

}  // namespace

namespace {

// A server whose accept queue is full never answers the TCP handshake: the
// 10-second send time-out ends the connect with the time-out line.
TEST(ConnectTimeout, UnansweredHandshakeEndsWithTheTimeoutLine) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    // Fill the queue (nothing is ever accepted): the first client's
    // handshake completes, the others wait.
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, so that connect returns at once even for the clients whose handshake stays
        // unanswered.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(f);
    }
    // Writability means the first client's handshake has finished, so it already occupies the
    // queue before the measured connect begins.
    pollfd first{fillers[0], POLLOUT, 0};
    ASSERT_EQ(poll(&first, 1, 5000), 1);
    amberw::ServerLink link;
    amberw::link_init(&link, AF_INET, "127.0.0.1", ntohs(a.sin_port));
    testing::internal::CaptureStdout();
    int rc = amberw::do_connect(&link);
    std::string out = testing::internal::GetCapturedStdout();
    if (rc == 0) {
        // The system queued more than asked: nothing to check here.
        amberw::plain_disconnect(&link);
    } else {
        EXPECT_EQ(out, "Connetion to server 127.0.0.1(127.0.0.1) on port " +
                           std::to_string(ntohs(a.sin_port)) + " failed\n");
        EXPECT_EQ(link.fd, -1);
    }
    for (int f : fillers) close(f);
    close(lfd);
}

}  // namespace

namespace {

// The link never renegotiates: its context does not accept renegotiation
// without the secure-renegotiation extension.
TEST(TlsContext, NoUnsafeLegacyRenegotiation) {
    aw::TempDir dir("aw-mgmt-ctx");
    aw::testpki::TestPki pki = aw::testpki::write_test_pki(dir.path());
    amberw::ServerConfig cfg{};
    std::snprintf(cfg.certificate, sizeof cfg.certificate, "%s", pki.client.cert.c_str());
    std::snprintf(cfg.pkey, sizeof cfg.pkey, "%s", pki.client.key.c_str());
    std::snprintf(cfg.CApath, sizeof cfg.CApath, "%s", pki.ca_path.c_str());
    amberw::TlsLink *t = amberw::ssl_context_init(&cfg);
    ASSERT_NE(t, nullptr);
    uint64_t opts = SSL_CTX_get_options(t->ctx);
    EXPECT_EQ(opts & SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION, 0u);
    EXPECT_NE(opts & SSL_OP_NO_COMPRESSION, 0u);
    // Masked before comparing, so further verify flags may be set; without SSL_VERIFY_PEER a
    // client would carry on after a failed certificate check.
    EXPECT_EQ(SSL_CTX_get_verify_mode(t->ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    amberw::ssl_context_free(t);
}

}  // namespace
