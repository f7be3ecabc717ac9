// TLS renegotiation of a server connection against a TLS 1.2 peer: writes
// made while it is under way are held and then delivered in order; a write
// to a connection that closed meanwhile fails instead of vanishing.
#include <event2/buffer.h>

#include "net_harness.h"

namespace nettest {
namespace {

// Gives back sendToConn's own result, and frees the buffer whatever that result is, so callers
// have nothing to release. The tests get 1 both for text sent at once and for text held back, so 1
// alone does not prove that the peer has the bytes.
int send_text(Connection *c, const std::string &text) {
    evbuffer *buf = evbuffer_new();
    evbuffer_add(buf, text.data(), text.size());
    int rc = sendToConn(c, buf);
    evbuffer_free(buf);
    return rc;
}

// Takes the connection's lock because event threads work on the same connection. A hold buffer
// that does not exist counts as zero bytes.
size_t held_bytes(Connection *c) {
    pthread_mutex_lock(&c->lock);
    size_t n = c->hold_buf ? evbuffer_get_length(c->hold_buf) : 0;
    pthread_mutex_unlock(&c->lock);
    return n;
}

class Renegotiation : public NetLayerTest {
  protected:
    void SetUp() override {
        NetLayerTest::SetUp();
        // Both ends are pinned to TLS 1.2 because TLS 1.3 has no renegotiation.
        server_ctx_ = make_server_ctx(pki(), TLS1_2_VERSION);
        client_ctx_ = make_client_ctx(pki(), TLS1_2_VERSION);
    }
    void TearDown() override {
        NetLayerTest::TearDown();
        SSL_CTX_free(server_ctx_);
        SSL_CTX_free(client_ctx_);
    }
    /* An active TLS 1.2 management connection and its peer. */
    Connection *connect_peer(Stream &peer) {
        Recorder &r = Recorder::get();
        start(base_config(2));
        uint16_t port;
        lfd_ = listen_tcp(&port);
        server_ = server_config("hsm", port, client_ctx_, 1, &owner_);
        EXPECT_EQ(connect_to_server(&server_, &owner_, true), 1);
        // The daemon opens the TCP connection, so the peer accepts it and takes the TLS server
        // role.
        peer = Stream(accept_within(lfd_));
        EXPECT_TRUE(peer.tls_accept(server_ctx_));
        EXPECT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 1; }));
        Connection *c = r.new_connections()[0];
        EXPECT_TRUE(r.wait([&] { return conn_state(c) == ConnState::Active; }));
        return c;
    }
    void close_listener() {
        if (lfd_ >= 0) close(lfd_);
        lfd_ = -1;
    }

    SSL_CTX *server_ctx_ = nullptr;
    SSL_CTX *client_ctx_ = nullptr;
    // server_ and owner_ are members because connect_peer passes their addresses to the layer and
    // returns while the connection is still in use.
    ServerConnConfig server_{};
    int owner_ = 0;
    int lfd_ = -1;
};

TEST_F(Renegotiation, WritesAreHeldAndDeliveredInOrder) {
    Recorder &r = Recorder::get();
    // The daemon starts the handshake when the server agrees: here, when the
    // peer sends a message, on the connection's event thread.
    r.on_message = [](Connection *c, const std::string &) { connection_dosslreneg(c); };
    Stream peer;
    Connection *c = connect_peer(peer);
    ASSERT_EQ(peer.handshakes(), 1);

    // These seven bytes are read before renegotiation is asked for, so they cannot mix with the
    // held text.
    ASSERT_EQ(send_text(c, "before|"), 1);
    EXPECT_EQ(peer.read_n(7), "before|");

    connection_toreneg(c);
    // The writes below must come after this event; sent earlier, they could go straight out and
    // held_bytes would fall short of 18 (two texts of 9 bytes).
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::Reneg) == 1; }));
    EXPECT_EQ(r.records(Ev::Reneg)[0].a, 1) << "(1, 0): may start";
    EXPECT_EQ(r.records(Ev::Reneg)[0].b, 0);
    std::string held = "held-one|held-two|";
    ASSERT_EQ(send_text(c, "held-one|"), 1);
    ASSERT_EQ(send_text(c, "held-two|"), 1);
    EXPECT_EQ(held_bytes(c), held.size());

    // This message runs on_message, which calls connection_dosslreneg. The peer makes no handshake
    // call of its own here; it only reads, and its handshake count still has to go from 1 to 2.
    ASSERT_TRUE(peer.write_all(make_message(1, 0, 0)));  // "go ahead"
    EXPECT_EQ(peer.read_n(held.size()), held) << "held data after the new handshake, in order";
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::Reneg) == 2; }));
    Record done = r.records(Ev::Reneg)[1];
    EXPECT_EQ(done.a, 0);
    EXPECT_EQ(done.b, 1) << "(0, 1): completed";
    EXPECT_EQ(peer.handshakes(), 2);
    EXPECT_EQ(held_bytes(c), 0u);
    pthread_mutex_lock(&c->lock);
    EXPECT_EQ(c->renegotiating, 0);
    EXPECT_EQ(c->to_reneg, 0);
    pthread_mutex_unlock(&c->lock);

    ASSERT_EQ(send_text(c, "after"), 1);
    EXPECT_EQ(peer.read_n(5), "after");
    close_listener();
}

TEST_F(Renegotiation, WriteAfterTheConnectionClosedDuringRenegotiationFails) {
    Recorder &r = Recorder::get();
    Stream peer;
    Connection *c = connect_peer(peer);
    connection_toreneg(c);
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::Reneg) == 1; }));
    ASSERT_EQ(send_text(c, "queued"), 1);
    peer.close();
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::Close, c, CLOSE_REASON_SERVER_LOST) == 1; }));
    // The close event alone is not enough: the write below has to meet a connection that already
    // reports itself as not open.
    ASSERT_TRUE(r.wait([&] { return connection_isopen1(c) == 0; }));
    pthread_mutex_lock(&c->lock);
    // The flag outlives the close, so a write that looked only at the flag would be held with no
    // handshake left to release it.
    EXPECT_EQ(c->renegotiating, 1) << "still marked as renegotiating";
    pthread_mutex_unlock(&c->lock);
    // Built by hand rather than with send_text, so that the buffer can be inspected after the
    // refusal: all 5 bytes must still be in it.
    evbuffer *buf = evbuffer_new();
    evbuffer_add(buf, "lost?", 5);
    EXPECT_EQ(sendToConn(c, buf), 0) << "not open: not written, not held";
    EXPECT_EQ(evbuffer_get_length(buf), 5u);
    evbuffer_free(buf);
    close_listener();
}

TEST_F(Renegotiation, BusyConnectionWaitsForTheNextTick) {
    Recorder &r = Recorder::get();
    Stream peer;
    Connection *c = connect_peer(peer);
    // The hold makes the connection busy. Waiting for the log line proves that an attempt was made
    // and put off, so the zero count below is not just an early look. After the release, the event
    // must come without a second connection_toreneg.
    ASSERT_TRUE(conn_hold(c));
    connection_toreneg(c);
    ASSERT_TRUE(wait_log("No reneg - connection - fd"));
    EXPECT_EQ(r.count(Ev::Reneg), 0u);
    conn_unhold(c);
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::Reneg) == 1; }));
    close_listener();
}

}  // namespace
}  // namespace nettest
