// The e2e session against the simulated HSM's own e2e server: handshakes
// (both suites, mutual authentication, refused certificates and suites,
// the server's final flight), records both ways, and the receive rules:
// sequence order, out-of-order slots, replays and short records, and the
// plaintext wiped from what the receive frees.
#include <openssl/err.h>

#include <cstring>

#include "clock.h"
#include "daemon_conf.h"
#include "e2e_response.h"
#include "e2e_test_peer.h"
#include "freed_block_watch.h"

namespace e2etest {
namespace {

class E2eSession : public E2eBench {};

TEST_F(E2eSession, HandshakeWithEitherSuite) {
    for (const char *suite : {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256"}) {
        SCOPED_TRACE(suite);
        std::strcpy(conf.e2e_ciphers, suite);
        auto peer = HsmPeer::create(pki_.e2e_server);
        E2eHandle *h = setup_e2e_encryption();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(is_bio_handshake_done(h), 0u);
        EXPECT_EQ(h->send_seq, 0u);
        EXPECT_EQ(h->recv_seq, 1u);
        std::string why;
        EXPECT_TRUE(peer->handshake(h, &why)) << why;
        EXPECT_EQ(is_bio_handshake_done(h), 1u);
        EXPECT_EQ(h->client_started, 1u);
        EXPECT_EQ(peer->session().suite(), suite);
        EXPECT_FALSE(peer->session().peer_sent_certificate());
        e2e_encryption_cleanup_resources(h);
    }
    EXPECT_NE(log().find("Handshake done, established SSL with firmware"), std::string::npos);
}

TEST_F(E2eSession, MutualAuthenticationSendsTheClientCertificate) {
    std::snprintf(conf.e2e_mutual_auth_cert_path, sizeof conf.e2e_mutual_auth_cert_path, "%s",
                  pki_.e2e_client.cert.c_str());
    std::snprintf(conf.e2e_mutual_auth_pkey, sizeof conf.e2e_mutual_auth_pkey, "%s",
                  pki_.e2e_client.key.c_str());
    auto peer = HsmPeer::create(pki_.e2e_server, "", pki_.e2e_owner_ca);
    E2eHandle *h = setup_e2e_encryption();
    ASSERT_NE(h, nullptr);
    std::string why;
    EXPECT_TRUE(peer->handshake(h, &why)) << why;
    EXPECT_TRUE(peer->session().peer_sent_certificate());
    e2e_encryption_cleanup_resources(h);
}

TEST_F(E2eSession, RefusedServerCertificatesFailTheHandshake) {
    struct Row {
        const char *what;
        aw::testpki::CertKey cert;
        const char *reason;
    };
    const Row rows[] = {
        {"expired", pki_.e2e_server_expired, "certificate has expired"},
        {"foreign", pki_.e2e_server_foreign, "unable to get local issuer certificate"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        logfile_->clear();
        auto peer = HsmPeer::create(r.cert);
        E2eHandle *h = setup_e2e_encryption();
        ASSERT_NE(h, nullptr);
        std::string why;
        EXPECT_FALSE(peer->handshake(h, &why));
        EXPECT_EQ(is_bio_handshake_done(h), 0u);
        const std::string text = log();
        EXPECT_NE(text.find("Certificate ERROR: [ " + std::string(r.reason)), std::string::npos)
            << text;
        EXPECT_NE(text.find("SSL handshake error"), std::string::npos);
        // Records are refused on a handle that never completed.
        uint8_t *plain = nullptr;
        uint32_t plen = 0;
        const uint8_t junk[64] = {};
        EXPECT_EQ(e2e_decrypt_record_from_buffer(h, junk, sizeof junk, &plain, &plen),
                  E2E_DEC_FAIL);
        EXPECT_NE(log().find("SSL Bios is not ready..."), std::string::npos);
        e2e_encryption_cleanup_resources(h);
    }
}

TEST_F(E2eSession, OnlyGcmSuitesAreSpoken) {
    // A configured CBC suite is refused when the handle is made.
    std::strcpy(conf.e2e_ciphers, "ECDHE-RSA-AES256-SHA384");
    EXPECT_EQ(setup_e2e_encryption(), nullptr);
    EXPECT_NE(log().find("create_new_ssl_ctx: Error: cannot set the cipher list."),
              std::string::npos);
    EXPECT_NE(log().find("Failed to create client ssl ctx"), std::string::npos);

    // An HSM that speaks only CBC finds no common suite.
    std::strcpy(conf.e2e_ciphers, "ECDHE-RSA-AES256-GCM-SHA384");
    auto peer = HsmPeer::create(pki_.e2e_server, "ECDHE-RSA-AES256-SHA384");
    ASSERT_TRUE(peer);
    E2eHandle *h = setup_e2e_encryption();
    ASSERT_NE(h, nullptr);
    std::string why;
    EXPECT_FALSE(peer->handshake(h, &why));
    EXPECT_EQ(is_bio_handshake_done(h), 0u);
    e2e_encryption_cleanup_resources(h);
}

// An HSM end made with OpenSSL's defaults, unlike the simulator's: TLS 1.3
// allowed, session tickets issued, every curve offered. Only the client's
// own settings then keep the session at TLS 1.2, on the configured curve and
// without a ticket, which the 51-byte final flight and the record sizes need.
class DefaultTlsServer {
  public:
    DefaultTlsServer(const aw::testpki::CertKey &cert, const char *groups) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.cert.c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM), 1);
        if (groups) {
            EXPECT_EQ(SSL_CTX_set1_groups_list(ctx_, groups), 1);
        }
        ssl_ = SSL_new(ctx_);
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, rbio_, wbio_);
        SSL_set_accept_state(ssl_);
    }
    ~DefaultTlsServer() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    // Takes a client flight; false once the server gave up. *out is what
    // the server wrote.
    bool feed(const uint8_t *in, size_t n, Bytes *out) {
        BIO_write(rbio_, in, static_cast<int>(n));
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl_);
        const bool ok = rc == 1 || SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
        out->resize(BIO_ctrl_pending(wbio_));
        if (!out->empty()) BIO_read(wbio_, out->data(), static_cast<int>(out->size()));
        return ok;
    }
    SSL *ssl() { return ssl_; }

  private:
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *rbio_ = nullptr;  // owned by ssl_
    BIO *wbio_ = nullptr;  // owned by ssl_
};

TEST_F(E2eSession, VersionCurveAndTicketsAreTheClientsOwn) {
    struct Row {
        const char *server_groups;  // nullptr: OpenSSL's default list
        int curve;                  // e2e_named_curveid
        bool completes;
        int group;  // the group the server ended up with
    };
    const Row rows[] = {
        {nullptr, NID_X9_62_prime256v1, true, NID_X9_62_prime256v1},
        {nullptr, NID_secp384r1, true, NID_secp384r1},
        {"P-384", NID_X9_62_prime256v1, false, 0},
        {"X25519:P-256", NID_X9_62_prime256v1, true, NID_X9_62_prime256v1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << (r.server_groups ? r.server_groups : "default") << " / " << r.curve);
        conf.e2e_named_curveid = r.curve;
        DefaultTlsServer srv(pki_.e2e_server, r.server_groups);
        E2eHandle *h = setup_e2e_encryption();
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> buf(15944);
        uint32_t n = 0;
        Bytes flight, finish;
        bool ok = client_handshake(h, nullptr, 0, buf.data(), buf.size(), &n) &&
                  srv.feed(buf.data(), n, &flight);
        // A session the client let go to TLS 1.3 would end here, before its
        // key exchange flight.
        n = 0;
        ok = ok && client_handshake(h, flight.data(), flight.size(), buf.data(), buf.size(), &n) &&
             n > 0 && srv.feed(buf.data(), n, &finish);
        // A ticket would come in front of the server's ChangeCipherSpec.
        ok = ok && e2e_server_finish_msg(h, finish.data(), finish.size());
        EXPECT_EQ(ok, r.completes);
        if (r.completes) {
            EXPECT_EQ(finish.size(), 51u);
            EXPECT_EQ(SSL_version(srv.ssl()), TLS1_2_VERSION);
            EXPECT_EQ(SSL_version(h->ssl), TLS1_2_VERSION);
            EXPECT_EQ(SSL_get_negotiated_group(srv.ssl()), r.group);
            EXPECT_EQ(SSL_SESSION_has_ticket(SSL_get_session(h->ssl)), 0);
            EXPECT_EQ(is_bio_handshake_done(h), 1u);
        } else {
            EXPECT_EQ(is_bio_handshake_done(h), 0u);
        }
        e2e_encryption_cleanup_resources(h);
    }
    conf.e2e_named_curveid = NID_X9_62_prime256v1;
}

TEST_F(E2eSession, MissingOwnerCertificateFailsTheSetUp) {
    std::snprintf(conf.e2e_owner_crt_path, sizeof conf.e2e_owner_crt_path, "%s",
                  (*dir_ / "absent.pem").c_str());
    EXPECT_EQ(setup_e2e_encryption(), nullptr);
    EXPECT_NE(log().find("Could not load the certificate " + (*dir_ / "absent.pem")),
              std::string::npos);
}

TEST_F(E2eSession, ServerFinishNeedsFiftyOneBytes) {
    for (size_t extra : {size_t{0}, size_t{9}}) {
        SCOPED_TRACE(extra);
        auto peer = HsmPeer::create(pki_.e2e_server);
        E2eHandle *h = setup_e2e_encryption();
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> buf(15944);
        uint32_t n = 0;
        ASSERT_TRUE(client_handshake(h, nullptr, 0, buf.data(), buf.size(), &n));
        Bytes flight, finish;
        std::string err;
        ASSERT_TRUE(peer->session().take_flight(buf.data(), n, &flight, &err)) << err;
        ASSERT_TRUE(client_handshake(h, flight.data(), flight.size(), buf.data(), buf.size(), &n));
        ASSERT_TRUE(peer->session().take_flight(buf.data(), n, &finish, &err)) << err;
        ASSERT_EQ(finish.size(), 51u);
        EXPECT_FALSE(e2e_server_finish_msg(h, finish.data(), 50));
        EXPECT_NE(log().find("[e2e_server_finish_msg] : [115] Mismatch in data length."),
                  std::string::npos);
        EXPECT_EQ(is_bio_handshake_done(h), 0u);
        // Bytes past the 51st are not fed to the session.
        finish.resize(finish.size() + extra, 0xEE);
        EXPECT_TRUE(e2e_server_finish_msg(h, finish.data(), finish.size()));
        EXPECT_EQ(is_bio_handshake_done(h), 1u);
        e2e_encryption_cleanup_resources(h);
    }
}

TEST_F(E2eSession, ClientHandshakeRefusesBadArguments) {
    E2eHandle *h = setup_e2e_encryption();
    ASSERT_NE(h, nullptr);
    uint8_t out[16];
    uint32_t n = 0;
    EXPECT_FALSE(client_handshake(nullptr, nullptr, 0, out, sizeof out, &n));
    EXPECT_FALSE(client_handshake(h, nullptr, 0, nullptr, 0, &n));
    // The ClientHello does not fit 16 bytes.
    EXPECT_FALSE(client_handshake(h, nullptr, 0, out, sizeof out, &n));
    EXPECT_NE(log().find("No space to write"), std::string::npos);
    e2e_encryption_cleanup_resources(h);
}

TEST_F(E2eSession, RecordsBothWaysCarrySequenceNumbersFromOne) {
    E2eHandle *h = ready_handle();
    ASSERT_NE(h, nullptr);
    for (uint64_t seq = 1; seq <= 3; ++seq) {
        const Bytes plain = pattern(100 * seq, static_cast<uint8_t>(seq));
        uint8_t *rec = nullptr;
        uint16_t len = 0;
        ASSERT_EQ(e2e_encrypt_record_from_buffer(h, plain.data(), plain.size(), &rec, &len, 72, 0),
                  0);
        ASSERT_EQ(len, plain.size() + 24 + 28);
        EXPECT_EQ(h->send_seq, seq);
        uint64_t env_seq = 0;
        for (int i = 0; i < 8; ++i) env_seq = env_seq << 8 | rec[i];
        EXPECT_EQ(env_seq, seq);
        Bytes opened;
        std::string err;
        ASSERT_TRUE(peer_->session().open_record(rec + 28, len - 28, &opened, &err)) << err;
        EXPECT_EQ(opened, plain);
        free(rec);

        const Bytes answer = peer_->response(0, pattern(10, 9), seq);
        uint8_t *out = nullptr;
        uint32_t out_len = 0;
        ASSERT_EQ(e2e_decrypt_record_from_buffer(h, answer.data(), answer.size(), &out, &out_len),
                  E2E_DEC_OK);
        EXPECT_EQ(h->recv_seq, seq + 1);
        EXPECT_EQ(out_len, 56u + 10u);
        free(out);
    }
    // A plaintext larger than one record is refused before anything is spent.
    Bytes big(16385, 1);
    uint8_t *rec = nullptr;
    uint16_t len = 0;
    EXPECT_EQ(e2e_encrypt_record_from_buffer(h, big.data(), big.size(), &rec, &len, 72, 0), -1);
    EXPECT_EQ(h->send_seq, 3u);
    e2e_encryption_cleanup_resources(h);
}

// Out of order, replay and short records through the reply path's steps on
// a server connection.
class E2eReceive : public E2eBench {
  protected:
    void SetUp() override {
        E2eBench::SetUp();
        fake_.conn()->e2e = ready_handle();
        ASSERT_NE(fake_.conn()->e2e, nullptr);
    }
    E2eWorkRecord *record(const Bytes &rec) {
        auto *w = static_cast<E2eWorkRecord *>(calloc(1, sizeof(E2eWorkRecord)));
        w->conn = fake_.conn();
        w->data = static_cast<uint8_t *>(malloc(rec.size() ? rec.size() : 1));
        if (!rec.empty()) memcpy(w->data, rec.data(), rec.size());
        w->size = static_cast<uint32_t>(rec.size());
        w->header.msg_type = 'V';
        w->header.opcode = 0x22;
        return w;
    }
    // Decrypts one record; returns the status, fills payload text and stop.
    uint32_t feed(const Bytes &rec, Bytes *payload, int *stop) {
        uint8_t *p = nullptr;
        uint32_t n = 0;
        uint32_t st = get_e2e_decrypt_response_helper(record(rec), &p, &n, stop);
        payload->assign(p, p + n);
        free(p);
        return st;
    }
    E2eHandle *h() { return fake_.conn()->e2e; }
    FakeServerConn fake_;
};

TEST_F(E2eReceive, OutOfOrderAnswersWaitInTheirSlotsAndComeOutInSequence) {
    std::vector<Bytes> answers;
    for (uint64_t seq = 1; seq <= 4; ++seq)
        answers.push_back(peer_->response(0, pattern(20, static_cast<uint8_t>(seq)), seq));
    Bytes payload;
    int stop = 0;
    // 3 and 2 arrive first: they wait, and the oldest wait is remembered.
    EXPECT_EQ(feed(answers[2], &payload, &stop), 0u);
    EXPECT_EQ(stop, 1);
    const timespec first_wait = h()->ooo_since;
    EXPECT_TRUE(first_wait.tv_sec != 0 || first_wait.tv_nsec != 0);
    EXPECT_EQ(feed(answers[1], &payload, &stop), 0u);
    EXPECT_EQ(stop, 1);
    EXPECT_EQ(h()->ooo_since.tv_sec, first_wait.tv_sec);
    EXPECT_EQ(h()->ooo_since.tv_nsec, first_wait.tv_nsec);
    EXPECT_EQ(get_next_pending_e2e_response(fake_.conn()), nullptr);
    // 1 is delivered and clears the wait although 2 and 3 still wait.
    EXPECT_EQ(feed(answers[0], &payload, &stop), 0u);
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(payload, pattern(20, 1));
    EXPECT_EQ(h()->ooo_since.tv_sec, 0);
    EXPECT_EQ(h()->ooo_since.tv_nsec, 0);
    // The waiting ones follow in order.
    for (uint8_t want = 2; want <= 3; ++want) {
        E2eWorkRecord *next = get_next_pending_e2e_response(fake_.conn());
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->seq, want);
        uint8_t *p = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(get_e2e_decrypt_response_helper(next, &p, &n, &stop), 0u);
        EXPECT_EQ(Bytes(p, p + n), pattern(20, want));
        free(p);
    }
    EXPECT_EQ(get_next_pending_e2e_response(fake_.conn()), nullptr);
    EXPECT_EQ(feed(answers[3], &payload, &stop), 0u);
    EXPECT_EQ(payload, pattern(20, 4));
    EXPECT_EQ(peer_calls().reconnects, 0);
}

TEST_F(E2eReceive, SlotsKeepRecordsThatShareASlot) {
    // seq 2 and seq 130 share slot 2; only the expected one comes out.
    E2eWorkRecord *a = record(Bytes(40, 0));
    E2eWorkRecord *b = record(Bytes(40, 0));
    pthread_mutex_lock(&fake_.conn()->e2e_lock);
    e2e_ooo_push(h(), b, 130);
    e2e_ooo_push(h(), a, 2);
    h()->recv_seq = 2;
    EXPECT_EQ(e2e_ooo_take_expected(h()), a);
    EXPECT_EQ(e2e_ooo_take_expected(h()), nullptr);
    h()->recv_seq = 130;
    EXPECT_EQ(e2e_ooo_take_expected(h()), b);
    h()->recv_seq = 1;
    pthread_mutex_unlock(&fake_.conn()->e2e_lock);
    e2e_free_work_record(a);
    e2e_free_work_record(b);
    // A handle freed with records waiting frees them too (checked by ASan).
    Bytes payload;
    int stop = 0;
    feed(peer_->response(0, pattern(5), 5), &payload, &stop);
    EXPECT_EQ(stop, 1);
}

// A record whose number no slot can take (recv_seq + 128 or more) and a
// second record for a number already waiting are refused, and the server is
// reconnected; what waits never grows past one record per slot, however
// many such records a peer sends.
TEST_F(E2eReceive, RecordsNoSlotCanTakeAreRefusedAndNothingPilesUp) {
    auto claimed = [](uint64_t seq) {  // a record claiming `seq`; 4 KiB of noise
        Bytes rec(4096, 0x5A);
        for (int i = 0; i < 8; ++i) rec[rec.size() - 1 - i] = static_cast<uint8_t>(seq >> (8 * i));
        return rec;
    };
    auto waiting = [&] {
        size_t n = 0;
        for (E2eLink &slot : h()->ooo_slots)
            for (E2eLink *l = slot.next; l != &slot; l = l->next) ++n;
        return n;
    };
    struct Row {
        uint64_t seq;
        bool refused;
    };
    const Row rows[] = {
        {128, false},             // recv_seq + 127: the last number that has a slot
        {129, true},              // recv_seq + 128 would share slot 1 with the expected answer
        {5, false},   {5, true},  // a second record for a number waiting
        {1000, true}, {~0ull, true},
    };
    Bytes payload;
    int stop = 0;
    int refused = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.seq);
        EXPECT_EQ(feed(claimed(r.seq), &payload, &stop), r.refused ? ZYM2_ERR_E2E_DEC : 0u);
        EXPECT_EQ(stop, 1) << "a refused record is never handed on";
        refused += r.refused;
        EXPECT_EQ(peer_calls().reconnects, refused);
    }
    EXPECT_EQ(waiting(), 2u);
    EXPECT_NE(log().find("Received out of order resp with seq no: 129 beyond the 128 slots after "
                         "expected seq no: 1"),
              std::string::npos);
    EXPECT_NE(log().find("Received out of order resp with seq no: 5 while one is waiting"),
              std::string::npos);

    // A flood of 4,000 such records: each is refused, nothing more is kept.
    for (uint64_t i = 0; i < 4000; ++i) feed(claimed(2 + i % 300), &payload, &stop);
    EXPECT_LE(waiting(), E2E_OOO_SLOTS - 1u);
    EXPECT_GE(peer_calls().reconnects, refused + 4000 - (E2E_OOO_SLOTS - 1));
    // The expected answer still decrypts and ends the wait.
    EXPECT_EQ(feed(peer_->response(0, pattern(6), 1), &payload, &stop), 0u);
    EXPECT_EQ(payload, pattern(6));
    EXPECT_EQ(h()->ooo_since.tv_sec, 0);
    EXPECT_EQ(h()->ooo_since.tv_nsec, 0);
}

// What an answer carried is not left behind in the blocks the receive
// frees: the decrypted record, whether it is handed on or refused as
// malformed, and the session's own read buffer when the handle goes.
TEST_F(E2eReceive, PlaintextIsWipedFromTheBlocksTheReceiveFrees) {
    if (!awtest::FreedBlockWatch::available()) GTEST_SKIP() << "needs a sanitizer's free hook";
    const Bytes secret = {'w', 'r', 'a', 'p', 'p', 'e', 'd', '-',
                          'k', 'e', 'y', '-', '0', '4', '2', '!'};
    Bytes data = pattern(40);
    data.insert(data.end(), secret.begin(), secret.end());
    Bytes malformed = secret;  // shorter than a response packet's head
    malformed.resize(40, 0);
    // Sealed in the order they are read: the session's own record numbers.
    Bytes records[3];
    records[0] = peer_->response(0, data, 1);
    Bytes sealed;
    std::string err;
    ASSERT_TRUE(peer_->session().seal_record(malformed, &sealed, &err)) << err;
    records[1] = hsmsim::response_record_body(sealed, 2);
    records[2] = peer_->response(0x2B, data, 3);
    const uint32_t expect[] = {0, ZYM2_ERR_E2E_DEC, 0x2B};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        uint8_t *p = nullptr;
        uint32_t n = 0;
        int stop = 0;
        E2eWorkRecord *rec = record(records[i]);
        {
            awtest::FreedBlockWatch watch(secret);
            EXPECT_EQ(get_e2e_decrypt_response_helper(rec, &p, &n, &stop), expect[i]);
            EXPECT_EQ(watch.leaks(), 0u);
        }
        if (i != 1) EXPECT_EQ(Bytes(p, p + n), data);
        free(p);
    }
    awtest::FreedBlockWatch watch(secret);
    pthread_mutex_lock(&fake_.conn()->e2e_lock);
    e2e_encryption_cleanup_resources(h());
    fake_.conn()->e2e = nullptr;
    pthread_mutex_unlock(&fake_.conn()->e2e_lock);
    EXPECT_EQ(watch.leaks(), 0u);
}

TEST_F(E2eReceive, AReplayIsNeverDecryptedAndReconnects) {
    const Bytes first = peer_->response(0, pattern(8), 1);
    Bytes payload;
    int stop = 0;
    ASSERT_EQ(feed(first, &payload, &stop), 0u);
    // The same record again, and any record claiming an old number.
    for (const Bytes &rec : {first, Bytes(64, 0)}) {
        Bytes old = rec;
        std::fill(old.end() - 8, old.end(), 0);
        old.back() = 1;
        EXPECT_EQ(feed(old, &payload, &stop), ZYM2_ERR_E2E_DEC);
        EXPECT_EQ(stop, 1);
        EXPECT_TRUE(payload.empty());
    }
    EXPECT_EQ(h()->recv_seq, 2u);
    EXPECT_EQ(peer_calls().reconnects, 2);
    const std::string text = log();
    EXPECT_NE(text.find("Received reply attack with seq no: 1, expected seq no: 2"),
              std::string::npos);
    EXPECT_NE(text.find("Disconnecting connection:"), std::string::npos);
    // The session is unharmed: the next answer still decrypts.
    EXPECT_EQ(feed(peer_->response(0, pattern(3), 2), &payload, &stop), 0u);
    EXPECT_EQ(payload, pattern(3));
}

TEST_F(E2eReceive, ShortRecordsAreDecryptionFailures) {
    // Fewer than 33 bytes cannot hold a sequence, a nonce, a tag and data.
    for (size_t len : {size_t{0}, size_t{7}, size_t{8}, size_t{31}, size_t{32}}) {
        SCOPED_TRACE(len);
        peer_calls().reset();
        Bytes rec(len, 0);
        if (len >= 8) rec.back() = 1;  // claims the expected number
        Bytes payload;
        int stop = 0;
        EXPECT_EQ(feed(rec, &payload, &stop), ZYM2_ERR_E2E_DEC);
        EXPECT_EQ(stop, 0);
        EXPECT_EQ(peer_calls().reconnects, 1);
        EXPECT_EQ(h()->recv_seq, 1u);
    }
    EXPECT_NE(log().find("Invalid e2e record length 32"), std::string::npos);
    // The session was never touched: the real answer 1 decrypts.
    Bytes payload;
    int stop = 0;
    EXPECT_EQ(feed(peer_->response(0, pattern(4), 1), &payload, &stop), 0u);
    EXPECT_EQ(payload, pattern(4));
}

TEST_F(E2eReceive, ATamperedRecordFailsAndLeavesTheSequence) {
    Bytes rec = peer_->response(0, pattern(30), 1);
    rec[20] ^= 0x01;
    Bytes payload;
    int stop = 0;
    EXPECT_EQ(feed(rec, &payload, &stop), ZYM2_ERR_E2E_DEC);
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(h()->recv_seq, 1u);
    EXPECT_EQ(peer_calls().reconnects, 1);
    EXPECT_NE(log().find("Failed to decrypt the data"), std::string::npos);
}

TEST_F(E2eReceive, AnswersAreReassembledWithTheirStatus) {
    struct Row {
        uint32_t status;
        size_t data;
    };
    const Row rows[] = {{0, 0}, {0, 1}, {183, 300}, {187, 0}, {0, 8872}, {0, 8873}, {0, 16296}};
    uint64_t seq = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.status << "/" << r.data);
        Bytes payload;
        int stop = 0;
        const Bytes data = pattern(r.data, 3);
        EXPECT_EQ(feed(peer_->response(r.status, data, seq++), &payload, &stop), r.status);
        EXPECT_EQ(payload, data);
    }
    // A failed command's error trace is logged pair by pair.
    Bytes trace(200, 0);
    const uint8_t pair[8] = {0, 0, 0, 0x11, 0, 0, 0, 0x22};
    memcpy(trace.data() + 128, pair, sizeof pair);
    Bytes payload;
    int stop = 0;
    EXPECT_EQ(feed(peer_->response(0x2B, trace, seq++), &payload, &stop), 0x2Bu);
    const std::string text = log();
    EXPECT_NE(text.find("Command: 0x22(0x56) failed with errror code:0x2b on server:7"),
              std::string::npos);
    EXPECT_NE(text.find("Trace start for err 43"), std::string::npos);
    EXPECT_NE(text.find("00000011 : 00000022"), std::string::npos);
    EXPECT_NE(text.find("Trace end"), std::string::npos);
}

}  // namespace
}  // namespace e2etest
