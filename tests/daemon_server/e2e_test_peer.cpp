// Test bench of the e2e layer; see e2e_test_peer.h.
#include "e2e_test_peer.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <openssl/err.h>

#include <cstring>

#include "daemon_conf.h"
#include "e2e_peer_calls.h"

namespace e2etest {

// The bench plays both ends that the daemon's e2e layer talks to, without a socket. A fake
// connection collects what the layer writes, and the peer runs the simulated HSM's TLS session
// over memory buffers, opening requests and sealing responses. The fixture prepares the global
// conf, the log and the peer before a handle is made, and the handshake must finish before records
// are exchanged. The functions at global scope stand in for the server-record calls and note them
// in one process-wide record, which its mutex guards and each SetUp clears.
PeerCalls &peer_calls() {
    static PeerCalls calls;
    return calls;
}

// Clears field by field under the lock, because the object holds a mutex and cannot simply be
// assigned a fresh value.
void PeerCalls::reset() {
    std::lock_guard<std::mutex> g(mu);
    reconnects = 0;
    stats_updates = 0;
    app_errors.clear();
}

FakeServerConn::FakeServerConn() {
    // Senders on several threads write to one bufferevent, as in the daemon.
    static const int threads_ready = evthread_use_pthreads();
    (void)threads_ready;
    // The base comes after evthread_use_pthreads, since libevent gives locks only to objects made
    // once threading is on, and BEV_OPT_THREADSAFE below relies on that.
    base_ = event_base_new();
    conn_ = static_cast<Connection *>(calloc(1, sizeof(Connection)));
    conn_->conn_type = ConnType::Outgoing;
    conn_->fd = -1;
    pthread_mutex_init(&conn_->lock, nullptr);
    pthread_mutex_init(&conn_->e2e_lock, nullptr);
    conn_->buf_ev = bufferevent_socket_new(base_, -1, BEV_OPT_THREADSAFE);
    conn_->is_open = 1;
    conn_->state = ConnState::Active;
    // The owner points into this object, so the connection must not be used after the
    // FakeServerConn is gone; get_server_nodeid casts the pointer back.
    conn_->owner = &server;
}

// Releases whatever e2e session a test left on the connection, so a test must not free that one
// itself. The bufferevent goes before the base it belongs to.
FakeServerConn::~FakeServerConn() {
    e2e_encryption_cleanup_resources(conn_->e2e);
    bufferevent_free(conn_->buf_ev);
    pthread_mutex_destroy(&conn_->lock);
    pthread_mutex_destroy(&conn_->e2e_lock);
    free(conn_);
    event_base_free(base_);
}

// Changes only the flag; the bufferevent stays, so output written earlier can still be taken
// afterwards.
void FakeServerConn::set_open(bool open) {
    pthread_mutex_lock(&conn_->lock);
    conn_->is_open = open ? 1 : 0;
    pthread_mutex_unlock(&conn_->lock);
}

std::vector<hsmsim::Message> FakeServerConn::take_messages() {
    std::vector<hsmsim::Message> out;
    evbuffer *buf = bufferevent_get_output(conn_->buf_ev);
    // A bufferevent keeps the front of its output for the socket.
    evbuffer_unfreeze(buf, 1);
    while (evbuffer_get_length(buf) >= DAEMON_MSG_HEADER_SIZE) {
        hsmsim::Message m;
        if (evbuffer_remove(buf, &m.hdr, sizeof m.hdr) != static_cast<int>(sizeof m.hdr)) break;
        // in_len counts the body without the header: with in_len 100, the next header starts 100
        // bytes after this one ends.
        m.body.resize(m.hdr.in_len);
        if (evbuffer_remove(buf, m.body.data(), m.body.size()) != static_cast<int>(m.body.size()))
            break;
        out.push_back(std::move(m));
    }
    EXPECT_EQ(evbuffer_get_length(buf), 0u) << "a partial message was written";
    // Restores the freeze the bufferevent expects on the front of its output.
    evbuffer_freeze(buf, 1);
    return out;
}

// A failure is reported as a test failure and also returned as null, so callers have to check the
// pointer before using it.
std::unique_ptr<HsmPeer> HsmPeer::create(const aw::testpki::CertKey &cert,
                                         const std::string &suites, const std::string &client_ca) {
    std::unique_ptr<HsmPeer> p(new HsmPeer);
    hsmsim::E2eTls cfg;
    cfg.cert = cert.cert;
    cfg.key = cert.key;
    cfg.ciphers = suites;
    cfg.client_ca = client_ca;
    std::string err;
    p->ctx_ = hsmsim::E2eServerContext::create(cfg, &err);
    EXPECT_TRUE(p->ctx_) << err;
    if (!p->ctx_) return nullptr;
    p->session_ = hsmsim::E2eServerSession::create(*p->ctx_, "", &err);
    EXPECT_TRUE(p->session_) << err;
    if (!p->session_) return nullptr;
    return p;
}

// Passes the flights by hand: client hello, server flight, client key exchange, server finish. The
// one buffer can serve both client flights because the session has taken the first before the
// second is written.
bool HsmPeer::handshake(E2eHandle *h, std::string *why) {
    std::vector<uint8_t> buf(15944);
    uint32_t n = 0;
    if (!client_handshake(h, nullptr, 0, buf.data(), buf.size(), &n)) {
        *why = "client hello";
        return false;
    }
    Bytes server_flight;
    if (!session_->take_flight(buf.data(), n, &server_flight, why)) return false;
    n = 0;
    if (!client_handshake(h, server_flight.data(), server_flight.size(), buf.data(), buf.size(),
                          &n)) {
        *why = "client key exchange";
        return false;
    }
    Bytes finish;
    if (!session_->take_flight(buf.data(), n, &finish, why)) return false;
    if (!e2e_server_finish_msg(h, finish.data(), finish.size())) {
        *why = "server finish of " + std::to_string(finish.size()) + " bytes";
        return false;
    }
    return session_->established();
}

// TLS 1.2 authenticates each record with an implicit sequence number, so requests should be opened
// in the order they were encrypted.
bool HsmPeer::open_request(const hsmsim::Message &m, hsmsim::RecordParts *parts,
                           hsmsim::RequestPacket *packet, std::string *why) {
    if (!hsmsim::split_request_record(m.hdr, m.body, parts, why)) return false;
    Bytes plain;
    if (!session_->open_record(parts->tls_body, parts->tls_len, &plain, why)) return false;
    // The envelope travels outside the encryption, so its length is checked against what was
    // really decrypted: a 100-byte plaintext must be announced as 100 plus kRecordOverhead.
    if (parts->env.body_len != plain.size() + hsmsim::kRecordOverhead) {
        *why = "envelope length disagrees with the plaintext";
        return false;
    }
    return hsmsim::decode_request_packet(plain, packet, why);
}

// The sequence is added after sealing and comes from the caller, so a test can pick any value
// without disturbing the TLS record.
Bytes HsmPeer::response(uint32_t status, const Bytes &data, uint64_t seq) {
    Bytes body;
    std::string err;
    EXPECT_TRUE(session_->seal_record(hsmsim::encode_response_packet(status, data), &body, &err))
        << err;
    return hsmsim::response_record_body(body, seq);
}

// The directory comes first because the log and the PKI are written into it. conf is global, so
// these fields are set again for each test rather than trusted to hold their defaults.
void E2eBench::SetUp() {
    dir_ = std::make_unique<awtest::TempDir>();
    logfile_ = std::make_unique<awtest::LogFile>(dir_->path());
    pki_ = aw::testpki::write_test_pki(dir_->path());
    std::strcpy(conf.e2e_ciphers, "ECDHE-RSA-AES256-GCM-SHA384");
    conf.e2e_named_curveid = 415;
    std::snprintf(conf.e2e_owner_crt_path, sizeof conf.e2e_owner_crt_path, "%s",
                  pki_.e2e_owner_ca.c_str());
    conf.e2e_mutual_auth_cert_path[0] = '\0';
    conf.e2e_mutual_auth_pkey[0] = '\0';
    conf.enable_3des_key_reuse = 0;
    peer_calls().reset();
    peer_ = HsmPeer::create(pki_.e2e_server);
    ASSERT_TRUE(peer_);
}

void E2eBench::TearDown() {
    peer_.reset();
    logfile_.reset();
    // OpenSSL's error queue belongs to the thread, so errors a test provoked would otherwise show
    // up in the next one.
    ERR_clear_error();
}

// A failed handshake is recorded as a test failure, but the handle is still returned.
E2eHandle *E2eBench::ready_handle() {
    E2eHandle *h = setup_e2e_encryption();
    EXPECT_NE(h, nullptr);
    if (!h) return nullptr;
    std::string why;
    EXPECT_TRUE(peer_->handshake(h, &why)) << why;
    return h;
}

// Lays out the request part, the input descriptors, the output descriptors, then the input bytes.
// Inputs of 16 and 8 bytes with one output give n_in 2, n_out 1, dlen 24, three descriptors and 24
// data bytes. Counts must fit in 8 bits and lengths in 16, as the casts cut off the rest.
Request make_request(const RequestSpec &spec) {
    Request r;
    HsmReqPart part{};
    part.n_in = static_cast<uint8_t>(spec.inputs.size());
    part.n_out = static_cast<uint8_t>(spec.outputs.size());
    part.attest = spec.attest;
    part.param1 = spec.param1;
    part.param2 = spec.param2;
    size_t total = 0;
    for (const Bytes &in : spec.inputs) total += in.size();
    // A nonzero spec.dlen wins even when it disagrees with the inputs, which lets a test build an
    // inconsistent request.
    part.dlen = spec.dlen ? spec.dlen : static_cast<uint16_t>(total);
    part.rlen = spec.rlen;
    part.req_class = spec.req_class;
    part.timeout_s = 120;
    part.context = spec.context;
    part.key_handle = spec.key_handle;
    r.body.resize(sizeof part);
    std::memcpy(r.body.data(), &part, sizeof part);
    auto add_desc = [&](uint8_t kind, size_t len) {
        BufDesc d{kind, 0, 0, static_cast<uint16_t>(len)};
        const auto *p = reinterpret_cast<const uint8_t *>(&d);
        r.body.insert(r.body.end(), p, p + sizeof d);
    };
    for (const Bytes &in : spec.inputs) add_desc(0, in.size());
    for (uint16_t out : spec.outputs) add_desc(1, out);
    for (const Bytes &in : spec.inputs) r.body.insert(r.body.end(), in.begin(), in.end());
    r.hdr.msg_type = spec.msg_type;
    r.hdr.opcode = spec.opcode;
    r.hdr.req_id = 0x1234;
    r.hdr.sess_handle = 0x01004001;
    r.hdr.inconn = ~0ull;
    r.hdr.in_len = static_cast<uint16_t>(r.body.size());
    return r;
}

// Values wrap after 255: seed 250 with n 8 gives 250 to 255, then 0 and 1.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

}  // namespace e2etest

// Doubles of the calls into the server records.
uint32_t get_server_nodeid(const ServerCtx *server) {
    // Works only for a pointer that really is a FakeServer, as set by FakeServerConn; no ServerCtx
    // exists behind it.
    return reinterpret_cast<const e2etest::FakeServer *>(server)->nodeid;
}

// Counts the request and starts nothing, so the connection keeps its state.
void set_server_reconnect(ServerCtx *) {
    std::lock_guard<std::mutex> g(e2etest::peer_calls().mu);
    e2etest::peer_calls().reconnects++;
}

void update_server_pending_cmd_stats(const DaemonMsgHeader *, ServerCtx *) {
    std::lock_guard<std::mutex> g(e2etest::peer_calls().mu);
    e2etest::peer_calls().stats_updates++;
}

// Keeps the statuses in call order, so a test can check their sequence as well as their number.
void e2e_send_error_to_app(DaemonMsgHeader *, uint32_t status, ServerCtx *) {
    std::lock_guard<std::mutex> g(e2etest::peer_calls().mu);
    e2etest::peer_calls().app_errors.push_back(status);
}
