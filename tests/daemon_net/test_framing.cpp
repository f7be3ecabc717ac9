// The read path: whole messages reach the connection-event callback in
// order however the bytes arrive (property test over plain and TLS
// connections), the first-bytes pointer is right even when the header spans
// two pieces of the buffer, several messages of one read are all delivered,
// and a watermark of 0 hands over every byte. Also thread assignment.
#include <event2/buffer.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <memory>
#include <random>

#include "net_harness.h"

namespace nettest {
namespace {

using namespace std::chrono_literals;

TEST(FirstBytes, InPlaceWhenContiguousCopiedWhenSplit) {
    std::string msg = make_message(7, 20, 3);
    evbuffer *buf = evbuffer_new();
    // Two separate pieces: the header's first 20 bytes, then the rest.
    evbuffer_add_reference(buf, msg.data(), 20, nullptr, nullptr);
    evbuffer_add_reference(buf, msg.data() + 20, msg.size() - 20, nullptr, nullptr);
    uint8_t *copy = nullptr;
    bool failed = false;
    const uint8_t *first = conn_first_bytes(buf, 56, &copy, &failed);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(failed);
    EXPECT_EQ(first, copy) << "a split header is handed over as a copy";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first), 56), msg.substr(0, 56));
    EXPECT_EQ(evbuffer_get_length(buf), msg.size()) << "the input is left as it was";
    free(copy);

    first = conn_first_bytes(buf, 20, &copy, &failed);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(first, reinterpret_cast<const uint8_t *>(msg.data())) << "contiguous: in place";
    EXPECT_EQ(conn_first_bytes(buf, 0, &copy, &failed), nullptr);
    evbuffer_free(buf);
}

struct Transport {
    const char *name;
    bool tls;
};

void PrintTo(const Transport &t, std::ostream *os) {
    *os << t.name;
}

class Framing : public NetLayerTest, public testing::WithParamInterface<Transport> {};

/* Writes messages in random chunks; returns the messages. */
std::vector<std::string> write_random(Stream &s, std::mt19937 &rng, int count) {
    std::vector<std::string> msgs;
    std::string stream;
    for (int i = 0; i < count; ++i) {
        uint16_t len = static_cast<uint16_t>(rng() % 4 == 0 ? rng() % 9000 : rng() % 300);
        msgs.push_back(make_message(static_cast<uint32_t>(i), len, static_cast<uint32_t>(rng())));
        stream += msgs.back();
    }
    for (size_t at = 0; at < stream.size();) {
        size_t n = rng() % 3 == 0 ? 1 + rng() % 60 : 1 + rng() % 5000;  // often mid-header
        n = std::min(n, stream.size() - at);
        EXPECT_TRUE(s.write_all(stream.substr(at, n)));
        at += n;
    }
    return msgs;
}

TEST_P(Framing, RandomMessagesInRandomChunksArriveWholeAndInOrder) {
    SSL_CTX *server = GetParam().tls ? make_server_ctx(pki()) : nullptr;
    SSL_CTX *client = GetParam().tls ? make_client_ctx(pki()) : nullptr;
    LibevMultiConfig cfg = base_config(3);
    add_tcp_listener(cfg, "listenmain", 1, server);
    start(cfg);
    Recorder &r = Recorder::get();
    r.echo = !GetParam().tls;  // a blocking TLS end cannot read and write at once
    std::mt19937 rng(GetParam().tls ? 11 : 12);
    for (int round = 0; round < 3; ++round) {
        Stream s(connect_tcp(listener_port(0)));
        ASSERT_GE(s.fd(), 0);
        if (client) {
            ASSERT_TRUE(s.tls_connect(client));
        }
        ASSERT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == static_cast<size_t>(round + 1); }));
        Connection *conn = r.new_connections().back();
        std::string echoed;
        std::thread reader;
        size_t total = 0;
        std::vector<std::string> sent;
        if (r.echo) {
            // The echo is read while writing, so neither side's buffers fill.
            std::promise<size_t> total_p;
            auto total_f = total_p.get_future();
            reader = std::thread([&, f = std::move(total_f)]() mutable {
                size_t want = f.get();
                echoed = s.read_n(want, 20000);
            });
            sent = write_random(s, rng, 1000);
            for (auto &m : sent) total += m.size();
            total_p.set_value(total);
            reader.join();
        } else {
            sent = write_random(s, rng, 1000);
        }
        ASSERT_TRUE(r.wait([&] { return r.messages(conn).size() >= sent.size(); }))
            << r.messages(conn).size() << " of " << sent.size();
        EXPECT_TRUE(r.messages(conn) == sent) << "messages changed, lost or reordered";
        if (r.echo) {
            std::string all;
            for (auto &m : sent) all += m;
            EXPECT_TRUE(echoed == all) << "echo of " << echoed.size() << " bytes of " << all.size();
        }
    }
    EXPECT_EQ(r.first_bytes_mismatch, 0);
    EXPECT_GT(r.first_bytes_calls, 3000);
    EXPECT_EQ(r.wrong_thread_calls, 0);
    stop();
    SSL_CTX_free(server);
    SSL_CTX_free(client);
}

/* Writes bytes so that they leave in one segment: every TLS record of the
 * batch reaches the layer in one read. */
bool write_corked(Stream &s, const std::string &bytes) {
    int on = 1, off = 0;
    setsockopt(s.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    bool ok = s.write_all(bytes);
    setsockopt(s.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    return ok;
}

struct BatchRow {
    const char *name;
    std::vector<uint16_t> bodies;  // one batch: messages written together
    int batches;
    bool lock_step;  // each batch's echo read before the next is written
};

// Records that came in one segment with the one the socket announced are
// all handled without waiting for more bytes, which never come (the peer
// waits for their echo): a TLS reader that reads ahead must take what it
// holds. Bulk 16 KB messages go both ways at once.
TEST_P(Framing, RecordsThatArriveTogetherAreAllHandledWithoutWaitingForMore) {
    const BatchRow rows[] = {
        {"one message of two TLS records", {20000}, 20, true},
        {"small messages in one segment", {100, 0, 300, 40, 7}, 20, true},
        {"16 KB messages each way, lock step", {16272, 16272, 16272}, 10, true},
        {"16 KB messages each way, all at once", {16272}, 60, false},
    };
    const bool tls = GetParam().tls;
    using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
    Ctx server_ctx(tls ? make_server_ctx(pki()) : nullptr, SSL_CTX_free);
    Ctx client_ctx(tls ? make_client_ctx(pki()) : nullptr, SSL_CTX_free);
    SSL_CTX *server = server_ctx.get(), *client = client_ctx.get();
    LibevMultiConfig cfg = base_config(2);
    add_tcp_listener(cfg, "listenmain", 1, server);
    start(cfg);
    Recorder &r = Recorder::get();
    r.echo = true;
    ServerConnConfig far_server{};
    int owner = 0;
    uint16_t port;
    int lfd = listen_tcp(&port);
    for (bool outgoing : {false, true}) {
        SCOPED_TRACE(outgoing ? "a connection to a server" : "an accepted connection");
        Stream s;
        if (outgoing) {
            far_server = server_config("hsm", port, client, 1, &owner);
            ASSERT_EQ(connect_to_server(&far_server, &owner, false), 1);
            s = Stream(accept_within(lfd));
            if (tls) ASSERT_TRUE(s.tls_accept(server));
        } else {
            s = Stream(connect_tcp(listener_port(0)));
            if (tls) ASSERT_TRUE(s.tls_connect(client));
        }
        ASSERT_TRUE(r.wait([&] { return r.new_connections().size() > (outgoing ? 1u : 0u); }));
        Connection *conn = r.new_connections().back();
        ASSERT_TRUE(r.wait([&] { return conn_state(conn) == ConnState::Active; }));
        // A blocking TLS read waits for a whole record: bounded, so that an
        // echo that never comes fails the test instead of holding it.
        const timeval limit{20, 0};
        setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint32_t seq = 0;
        for (const BatchRow &row : rows) {
            SCOPED_TRACE(row.name);
            std::string all;
            for (int b = 0; b < row.batches; ++b) {
                std::string batch;
                for (uint16_t body : row.bodies) {
                    batch += make_message(seq, body, seq * 7);
                    ++seq;
                }
                all += batch;
                if (!row.lock_step) {
                    ASSERT_TRUE(s.write_all(batch));
                    continue;
                }
                ASSERT_TRUE(write_corked(s, batch));
                ASSERT_TRUE(s.read_n(batch.size(), 20000) == batch)
                    << "batch " << b << " not echoed whole";
            }
            if (!row.lock_step) EXPECT_TRUE(s.read_n(all.size(), 60000) == all);
        }
    }
    close(lfd);
    EXPECT_EQ(r.first_bytes_mismatch, 0);
    stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, Framing,
                         testing::Values(Transport{"plain", false}, Transport{"tls", true}),
                         [](const testing::TestParamInfo<Transport> &i) { return i.param.name; });

class ReadPath : public NetLayerTest {
  public:
    /* Starts the layer with a local listener and connects one client. */
    Connection *start_with_client(int workers, Stream &client) {
        std::string name = "aw-net-read-" + std::to_string(getpid());
        LibevMultiConfig cfg = base_config(workers);
        add_unix_listener(cfg, name, 1);
        start(cfg);
        Recorder &r = Recorder::get();
        client = Stream(connect_unix(name));
        EXPECT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 1; }));
        Connection *conn = r.new_connections().empty() ? nullptr : r.new_connections()[0];
        EXPECT_TRUE(conn && r.wait([&] { return conn_state(conn) == ConnState::Active; }));
        return conn;
    }
};

TEST_F(ReadPath, SeveralMessagesOfOneReadAllDeliveredPartialOneWaits) {
    Recorder &r = Recorder::get();
    Stream s;
    Connection *conn = start_with_client(1, s);
    ASSERT_NE(conn, nullptr);
    std::string a = make_message(1, 10, 1), b = make_message(2, 0, 2), c = make_message(3, 90, 3);
    // One write: two whole messages and most of a third. The stub takes one
    // message per call, so the second arrives only if the layer calls again.
    ASSERT_TRUE(s.write_all(a + b + c.substr(0, 70)));
    ASSERT_TRUE(r.wait([&] { return r.messages(conn).size() == 2; }));
    ASSERT_TRUE(wait_ticks(5));
    EXPECT_EQ(r.messages(conn).size(), 2u) << "a partial message waits for its bytes";
    ASSERT_TRUE(s.write_all(c.substr(70)));
    ASSERT_TRUE(r.wait([&] { return r.messages(conn).size() == 3; }));
    EXPECT_EQ(r.messages(conn), (std::vector<std::string>{a, b, c}));
}

TEST_F(ReadPath, ReadTriggeredFromAnotherThreadRunsOnTheConnectionsThread) {
    // The daemon resumes a parked request from whatever thread learns that a
    // server is ready; the message must still be handled on the thread that
    // owns the connection, never beside it.
    Recorder &r = Recorder::get();
    Stream s;
    Connection *conn = start_with_client(2, s);
    ASSERT_NE(conn, nullptr);
    r.park = true;
    std::string msg = make_message(4, 30, 4);
    ASSERT_TRUE(s.write_all(msg));
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::Parked) == 1; }));

    read_event_on_connid(conn);  // from this (test) thread
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::Parked) == 2; }));
    for (const Record &p : r.records(Ev::Parked)) EXPECT_EQ(p.a, conn->worker_id);
    EXPECT_EQ(r.wrong_thread_calls, 0);

    r.park = false;
    read_event_on_connid(conn);
    ASSERT_TRUE(r.wait([&] { return r.messages(conn).size() == 1; }));
    EXPECT_EQ(r.messages(conn)[0], msg);
    EXPECT_EQ(r.wrong_thread_calls, 0);

    // Nothing buffered, or no connection: nothing is called.
    read_event_on_connid(conn);
    read_event_on_connid(nullptr);
    ASSERT_TRUE(wait_ticks(3));
    EXPECT_EQ(r.count(Ev::Parked), 2u);
    EXPECT_EQ(r.messages(conn).size(), 1u);
}

TEST_F(ReadPath, WatermarkZeroHandsOverEveryByteWithoutFirstBytes) {
    LibevMultiConfig cfg = base_config(1);
    add_tcp_listener(cfg, "listendf", 3, nullptr);
    start(cfg);
    Recorder &r = Recorder::get();
    Stream s(connect_tcp(listener_port(0)));
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == 1; }));
    Connection *conn = r.new_connections()[0];
    EXPECT_EQ(conn->conn_type, ConnType::Df);
    EXPECT_TRUE(conn_ISDFACCEPTEDCONN(conn));
    EXPECT_EQ(conn->r_watermark, 0u);
    ASSERT_TRUE(s.write_all("hello"));
    ASSERT_TRUE(r.wait([&] {
        std::string got;
        for (auto &m : r.messages(conn)) got += m;
        return got == "hello";
    }));
    EXPECT_EQ(r.first_bytes_mismatch, 0) << "no first bytes with watermark 0";
}

TEST_F(ReadPath, ThreadAssignment) {
    const int kWorkers = 3;
    std::string name = "aw-net-threads-" + std::to_string(getpid());
    LibevMultiConfig cfg = base_config(kWorkers);
    add_unix_listener(cfg, name, 1);
    start(cfg);
    Recorder &r = Recorder::get();
    // Accepted connections go to the event threads in turn, and are active
    // (new-connection callback run) without sending anything.
    std::vector<Stream> clients;
    for (int i = 0; i < 2 * kWorkers; ++i) {
        clients.emplace_back(connect_unix(name));
        ASSERT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == static_cast<size_t>(i + 1); }));
    }
    std::vector<int> ids;
    for (Connection *c : r.new_connections()) {
        ids.push_back(c->worker_id);
        EXPECT_TRUE(r.wait([&] { return conn_state(c) == ConnState::Active; }));
        EXPECT_TRUE(conn_ISACCEPTEDCONN(c));
    }
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 0, 1, 2}));

    // Worker connection i of a server lives on event thread i.
    uint16_t port;
    int lfd = listen_tcp(&port);
    int owner_tag = 0;
    ServerConnConfig server = server_config("hsm1", port, nullptr, kWorkers, &owner_tag);
    ASSERT_EQ(connect_to_server(&server, &owner_tag, false), 1);
    std::vector<Stream> peers;
    for (int i = 0; i < kWorkers; ++i) peers.emplace_back(accept_within(lfd));
    ASSERT_TRUE(r.wait([&] { return r.count(Ev::NewConn) == static_cast<size_t>(3 * kWorkers); }));
    std::vector<int> worker_ids;
    for (Connection *c : r.new_connections())
        if (c->conn_type == ConnType::Outgoing) {
            worker_ids.push_back(c->worker_id);
            EXPECT_EQ(conn_getpriv(c), &owner_tag);
            EXPECT_EQ(c->is_mgmt, 0);
        }
    std::sort(worker_ids.begin(), worker_ids.end());
    EXPECT_EQ(worker_ids, (std::vector<int>{0, 1, 2}));

    // Once the server's worker connections are in the load balancer, a
    // request read on event thread i is given worker connection i.
    const int kNode = 6;
    for (Connection *c : r.new_connections())
        if (c->conn_type == ConnType::Outgoing) add_server_to_lb(kNode, c, false);
    set_wrr_flags(kNode, WRR_LOGGED_IN, 0);
    for (Connection *app : r.new_connections()) {
        if (app->conn_type != ConnType::App) continue;
        for (Connection *chosen :
             {conn_getServer_WRR(app, LB_CLASS_CRYPTO), conn_getServer_RR(app, 0, LB_CLASS_MGMT, 0),
              conn_wrr_get_leastload_server(app, LB_CLASS_CRYPTO, 2, 0)}) {
            ASSERT_NE(chosen, nullptr);
            EXPECT_EQ(chosen->conn_type, ConnType::Outgoing);
            EXPECT_EQ(chosen->worker_id, app->worker_id);
        }
    }
    // Losing any one worker connection takes the whole server out.
    peers[1].close();
    Connection *app0 = r.new_connections()[0];
    EXPECT_TRUE(r.wait([&] { return conn_getServer_WRR(app0, LB_CLASS_CRYPTO) == nullptr; }));
    EXPECT_EQ(wrr_snapshot().present_count, 0);
    close(lfd);
}

}  // namespace
}  // namespace nettest
