// The write path: with nothing queued, the caller writes to the socket at
// once; what the socket does not take is queued on the bufferevent, and
// anything sent while bytes are queued goes behind them. Whatever the mix,
// the peer reads every message whole and in order, over plain TCP and TLS
// (where a record that had to wait is finished by the event thread), and a
// closed connection writes nothing. Several threads sending at once each
// find their messages whole and in their own order.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "net_harness.h"

namespace nettest {
namespace {

using namespace std::chrono_literals;

std::string pattern(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 12));
    return s;
}

size_t queued(Connection *c) {
    bufferevent *bev = conn_getbev(c);
    bufferevent_lock(bev);
    size_t n = evbuffer_get_length(bufferevent_get_output(bev));
    bufferevent_unlock(bev);
    return n;
}

int send_bytes(Connection *c, const std::string &bytes) {
    evbuffer *buf = evbuffer_new();
    evbuffer_add(buf, bytes.data(), bytes.size());
    int rc = sendToConn(c, buf);
    if (rc == 1) EXPECT_EQ(evbuffer_get_length(buf), 0u) << "the caller's buffer is emptied";
    evbuffer_free(buf);
    return rc;
}

void shrink_buffers(Connection *c, Stream &peer, int small = 4096) {
    pthread_mutex_lock(&c->lock);
    int fd = c->fd;
    pthread_mutex_unlock(&c->lock);
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
}

class DirectWrite : public NetLayerTest {
  protected:
    void TearDown() override {
        NetLayerTest::TearDown();
        SSL_CTX_free(server_ctx_);
        SSL_CTX_free(client_ctx_);
    }
    /* An active worker connection to a peer, plain or TLS 1.2. */
    Connection *open(bool tls, Stream &peer) {
        Recorder &r = Recorder::get();
        start(base_config(2));
        if (tls) {
            server_ctx_ = make_server_ctx(pki(), TLS1_2_VERSION);
            client_ctx_ = make_client_ctx(pki(), TLS1_2_VERSION);
        }
        uint16_t port;
        int lfd = listen_tcp(&port);
        server_ = server_config("hsm", port, client_ctx_, 1, &owner_);
        EXPECT_EQ(connect_to_server(&server_, &owner_, false), 1);
        peer = Stream(accept_within(lfd));
        close(lfd);
        if (tls) EXPECT_TRUE(peer.tls_accept(server_ctx_));
        if (!r.wait([&] { return r.count(Ev::NewConn) == 1; })) return nullptr;
        Connection *c = r.new_connections()[0];
        return r.wait([&] { return conn_state(c) == ConnState::Active; }) ? c : nullptr;
    }

    /* Stops the layer so that the next row starts afresh. */
    void end_round() {
        stop();
        SSL_CTX_free(server_ctx_);
        SSL_CTX_free(client_ctx_);
        server_ctx_ = client_ctx_ = nullptr;
        Recorder::get().reset();
    }

    SSL_CTX *server_ctx_ = nullptr;
    SSL_CTX *client_ctx_ = nullptr;
    ServerConnConfig server_{};
    int owner_ = 0;
};

struct WriteRow {
    const char *name;
    bool tls;
    bool small_buffers;      // both ends' socket buffers small, the peer not reading yet
    size_t first, second;    // message sizes; second 0: none
    bool first_all_at_once;  // nothing of the first was left queued
};

TEST_F(DirectWrite, MessagesArriveWholeAndInOrderWhateverTheSocketTakes) {
    const WriteRow rows[] = {
        {"empty queue, plain", false, false, 1000, 0, true},
        {"empty queue, TLS", true, false, 1000, 0, true},
        {"empty queue, TLS, more than one record", true, false, 40000, 0, true},
        {"partial write, plain", false, true, 256 << 10, 0, false},
        {"queue not empty, plain", false, true, 256 << 10, 3000, false},
        {"SSL_ERROR_WANT_WRITE, then a queued message", true, true, 256 << 10, 3000, false},
    };
    for (const WriteRow &row : rows) {
        SCOPED_TRACE(row.name);
        Stream peer;
        Connection *c = open(row.tls, peer);
        ASSERT_NE(c, nullptr);
        if (row.small_buffers) shrink_buffers(c, peer);
        const std::string first = pattern(row.first, 1), second = pattern(row.second, 2);
        ASSERT_EQ(send_bytes(c, first), 1);
        size_t left = queued(c);
        if (row.first_all_at_once) {
            EXPECT_EQ(left, 0u) << "written by the caller, not the event loop";
        } else {
            EXPECT_GT(left, 0u) << "the socket could not take it all";
            EXPECT_LT(left, first.size()) << "what it could take went at once";
        }
        if (row.second) {
            ASSERT_GT(queued(c), 0u);
            ASSERT_EQ(send_bytes(c, second), 1);
        }
        const std::string all = first + second;
        EXPECT_TRUE(peer.read_n(all.size(), 20000) == all) << "whole and in order";
        EXPECT_TRUE(Recorder::get().wait([&] { return queued(c) == 0; }));
        end_round();
    }
}

TEST_F(DirectWrite, ClosedConnectionWritesNothing) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Stream peer;
        Connection *c = open(tls, peer);
        ASSERT_NE(c, nullptr);
        closeConnection(c);
        ASSERT_TRUE(Recorder::get().wait([&] { return !connection_isopen1(c); }));
        EXPECT_EQ(send_bytes(c, pattern(500, 3)), 0);
        EXPECT_TRUE(peer.wait_closed());
        end_round();
    }
}

// Message `seq` of sender `who`: a small header naming both, then a body of
// a size that varies from a few bytes to more than one TLS record.
std::string tagged(uint8_t who, uint32_t seq) {
    const size_t body = seq % 4 == 0 ? 17000 + seq * 37 % 9000 : 40 + seq * 131 % 3000;
    std::string m = pattern(5 + body, static_cast<uint8_t>(who * 31 + seq));
    m[0] = static_cast<char>(who);
    memcpy(&m[1], &seq, sizeof seq);
    return m;
}

// The caller writes at once only while nothing is queued, under the
// bufferevent's lock: whichever thread gets there, a message never lands
// inside another or ahead of one sent before it by the same thread.
TEST_F(DirectWrite, ConcurrentSendersEachKeepTheirOrderAndNoMessageIsSplit) {
    constexpr int kSenders = 4;
    constexpr uint32_t kEach = 40;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Stream peer;
        Connection *c = open(tls, peer);
        ASSERT_NE(c, nullptr);
        // Small enough for the senders to fill while the peer waits, large
        // enough that reading the rest does not crawl through tiny windows.
        shrink_buffers(c, peer, 64 << 10);
        size_t total = 0;
        for (int who = 0; who < kSenders; ++who)
            for (uint32_t seq = 0; seq < kEach; ++seq) total += tagged(who, seq).size();
        std::atomic<int> refused{0};
        std::vector<std::thread> senders;
        for (int who = 0; who < kSenders; ++who)
            senders.emplace_back([&, who] {
                for (uint32_t seq = 0; seq < kEach; ++seq)
                    if (send_bytes(c, tagged(who, seq)) != 1) ++refused;
            });
        // Reading starts once some bytes had to wait: from then on senders
        // meet a queue, and each direct write follows the queue's end.
        EXPECT_TRUE(Recorder::get().wait([&] { return queued(c) > 0; }));
        const std::string got = peer.read_n(total, 60000);
        for (std::thread &t : senders) t.join();
        EXPECT_EQ(refused.load(), 0);
        ASSERT_EQ(got.size(), total);
        uint32_t next[kSenders] = {};
        for (size_t at = 0; at < got.size();) {
            const uint8_t who = static_cast<uint8_t>(got[at]);
            ASSERT_LT(who, kSenders) << "a message starts at " << at;
            uint32_t seq;
            memcpy(&seq, &got[at + 1], sizeof seq);
            ASSERT_EQ(seq, next[who]) << "sender " << int(who) << " at " << at;
            const std::string want = tagged(who, seq);
            ASSERT_EQ(got.compare(at, want.size(), want), 0) << "whole, at " << at;
            at += want.size();
            ++next[who];
        }
        end_round();
    }
}

}  // namespace
}  // namespace nettest
