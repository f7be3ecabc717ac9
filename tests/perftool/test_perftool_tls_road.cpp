// The TLS offload requests through the SDK, the real daemon and one
// simulated node, checked against the host's OpenSSL: a client and a
// server of the host shake hands with RSA key exchange on the tool's
// built-in 2048-bit key, which the node holds too; the node's answers for
// the same messages must be the host's master secret, Finished messages
// and records byte for byte.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <cstring>

#include "daemon_road.h"
#include "host_tls.h"
#include "kestrix_ssl.h"
#include "output_capture.h"
#include "perf_settings.h"
#include "road_record.h"
#include "tests_tls.h"
#include "rsa_test_keys.h"
#include "run_setup.h"
#include "zym2_init.h"
#include "zym3.h"

using namespace perftool;
using namespace perftest;

namespace {

constexpr uint32_t kRsaType = 6;  // a type whose set-up imports the built-in key
constexpr StatusCode kBadMac = 0x0C, kBadTag = 0x12C;

struct Suite {
    const char *name;
    int protocol;
    const char *ciphers;
    uint32_t version, cipher, hash;
    size_t iv;  // explicit IV (or nonce) in front of each record
};

// The host's TLS has no 3DES suites: 3DES is checked on an AES suite's
// handshake below.
const Suite kSuites[] = {
    {"TLS 1.0 AES128-SHA", TLS1_VERSION, "AES128-SHA", 0, 5, 2, 0},
    {"TLS 1.1 AES128-SHA", TLS1_1_VERSION, "AES128-SHA", 1025, 5, 2, 16},
    {"TLS 1.2 AES256-SHA256", TLS1_2_VERSION, "AES256-SHA256", 2049, 7, 3, 16},
    {"TLS 1.2 AES128-GCM-SHA256", TLS1_2_VERSION, "AES128-GCM-SHA256", 2049, 4, 3, 8},
    {"TLS 1.2 AES256-GCM-SHA384", TLS1_2_VERSION, "AES256-GCM-SHA384", 2049, 6, 4, 8},
};

TlsBytes be64(uint64_t v) {
    TlsBytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return b;
}

TlsBytes head(const TlsBytes &b, size_t n) {
    return TlsBytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

TlsBytes tail(const TlsBytes &b, size_t n) {
    return TlsBytes(b.begin() + static_cast<long>(std::min(n, b.size())), b.end());
}

// The tool's record test's state, as the tool lays it out.
struct ToolRecordState {
    uint64_t context;
    uint8_t *data;
    uint32_t data_len;
};

class tlsOffloadRoad : public roadtest::DaemonRoad {
  protected:
    void SetUp() override {
        DaemonRoad::SetUp();
        if (HasFatalFailure()) return;
        settings().main_session_handle = s_;
        RunParams p;
        p.modulus_size = 2048;
        p.static_key = 1;
        {
            OutputCapture quiet;
            ASSERT_TRUE(set_up_keys(kRsaType, &p)) << quiet.text();
        }
        key_ = run_shared().Private;
        for (const RsaTestKey &k : kRsaTestKeys)
            if (k.bits == 2048) {
                const uint8_t *der = k.der;
                host_key_ = d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(k.der_len));
            }
        ASSERT_NE(host_key_, nullptr);
    }
    void TearDown() override {
        for (uint64_t c : contexts_) Zym2FreeContext(s_, 0, c);
        contexts_.clear();
        EVP_PKEY_free(host_key_);
        host_key_ = nullptr;
        {
            OutputCapture quiet;
            clean_up_run(kRsaType);
        }
        DaemonRoad::TearDown();
    }
    uint64_t context() {
        uint64_t c = 0;
        EXPECT_EQ(Zym2AllocContext(s_, 0, &c), 0u);
        contexts_.push_back(c);
        return c;
    }

    // The node's full handshake on the host's messages, all four Finished
    // outputs and the master secret asked for.
    struct Offloaded {
        StatusCode rc = 0;
        TlsBytes master, enc_client, enc_server, client, server;
    };
    Offloaded server_full(uint64_t ctx, const Suite &s, const HostTls &tls, TlsBytes pre_master) {
        const TlsBytes cr = tls.client_random(), sr = tls.server_random(), msgs = tls.transcript(),
                       zero = be64(0);
        const TlsBytes iv1 = head(tls.finished_record(true), s.iv),
                       iv2 = head(tls.finished_record(false), s.iv);
        const size_t sealed = 128;  // room beyond any suite's encrypted Finished
        Offloaded o;
        o.master.resize(48);
        o.enc_client.resize(sealed);
        o.enc_server.resize(sealed);
        o.client.resize(16);
        o.server.resize(16);
        const SslHandshakeIn hs{cr.data(), sr.data(), static_cast<uint32_t>(msgs.size()),
                                msgs.data()};
        const SslRecordState state{nullptr, zero.data(), iv1.data(),
                                   nullptr, zero.data(), iv2.data()};
        const SslFinishedOut fin{o.enc_client.data(), o.enc_server.data(), o.client.data(),
                                 o.server.data()};
        o.rc = Zym2RsaServerFull(s_, 0, ctx, &key_, s.cipher, s.hash, s.version,
                                 static_cast<uint32_t>(pre_master.size()), pre_master.data(), &hs,
                                 &state, &fin, o.master.data(), nullptr);
        return o;
    }

    // The pre-master of the host's ClientKeyExchange, decrypted by the
    // host itself (48 bytes).
    TlsBytes host_pre_master(const HostTls &tls) {
        const TlsBytes block = tls.encrypted_pre_master();
        TlsBytes pm(256);
        size_t pm_len = pm.size();
        EVP_PKEY_CTX *dc = EVP_PKEY_CTX_new(host_key_, nullptr);
        EXPECT_TRUE(dc && EVP_PKEY_decrypt_init(dc) == 1 &&
                    EVP_PKEY_decrypt(dc, pm.data(), &pm_len, block.data(), block.size()) == 1);
        EVP_PKEY_CTX_free(dc);
        pm.resize(pm_len);
        EXPECT_EQ(pm.size(), 48u);
        return pm;
    }

    uint64_t key_ = 0;
    EVP_PKEY *host_key_ = nullptr;
    std::vector<uint64_t> contexts_;
};

// The master secret, both Finished messages and both encrypted Finished
// records are the host's; then the server's next record is EncryptRecord's
// and the client's next record opens with DecryptRecord, a changed byte
// answering 0x0C (CBC) or 0x12C (GCM).
TEST_F(tlsOffloadRoad, FullHandshakeAndRecordsAgreeWithOpenSsl) {
    for (const Suite &s : kSuites) {
        SCOPED_TRACE(s.name);
        HostTls tls(host_key_, s.protocol, s.ciphers);
        ASSERT_TRUE(tls.handshake());
        const uint64_t ctx = context();
        Offloaded o = server_full(ctx, s, tls, tls.encrypted_pre_master());
        ASSERT_EQ(o.rc, 0u) << daemon_log();
        EXPECT_EQ(o.master, tls.master_secret());
        EXPECT_EQ(o.client, tls.message(20, true));
        EXPECT_EQ(o.server, tls.message(20, false));
        const TlsBytes fin_client = tls.finished_record(true),
                       fin_server = tls.finished_record(false);
        EXPECT_EQ(head(o.enc_client, fin_client.size()), fin_client);
        EXPECT_EQ(head(o.enc_server, fin_server.size()), fin_server);

        const TlsBytes out_data(300, 0x5a), in_data(77, 0xc3), seq = be64(1);
        const TlsBytes server_rec = tls.write(false, out_data);
        ASSERT_FALSE(server_rec.empty());
        TlsBytes sealed(server_rec.size() + 64);
        uint16_t sealed_len = 0;
        ASSERT_EQ(Zym2EncryptRecord(s_, 0, ctx, s.cipher, s.hash, s.version, 0, 3, 0, seq.data(),
                                    server_rec.data(), static_cast<uint32_t>(out_data.size()),
                                    out_data.data(), &sealed_len, sealed.data(), nullptr),
                  0u);
        EXPECT_EQ(head(sealed, sealed_len), server_rec);

        const TlsBytes client_rec = tls.write(true, in_data);
        TlsBytes body = tail(client_rec, s.iv), plain(body.size());
        uint16_t plain_len = 0;
        ASSERT_EQ(Zym2DecryptRecord(s_, 0, ctx, s.cipher, s.hash, s.version, 0, 3, seq.data(),
                                    client_rec.data(), static_cast<uint32_t>(body.size()),
                                    body.data(), &plain_len, plain.data(), nullptr),
                  0u);
        EXPECT_EQ(head(plain, plain_len), in_data);

        body[body.size() / 2] ^= 0x01;
        EXPECT_EQ(Zym2DecryptRecord(s_, 0, ctx, s.cipher, s.hash, s.version, 0, 3, seq.data(),
                                    client_rec.data(), static_cast<uint32_t>(body.size()),
                                    body.data(), &plain_len, plain.data(), nullptr),
                  s.iv == 8 && s.cipher != 14 ? kBadTag : kBadMac);
    }
}

// 3DES-EDE-CBC on the messages of an AES128-SHA handshake: the master
// secret and the Finished messages do not depend on the cipher; a record
// the client side seals (with a padding block more) opens on the server
// side.
TEST_F(tlsOffloadRoad, TripleDesOnTheHostsHandshake) {
    for (const Suite &host : {kSuites[0], kSuites[1]}) {
        SCOPED_TRACE(host.name);
        Suite s = host;
        s.cipher = 14;
        s.iv = s.version ? 8 : 0;
        HostTls tls(host_key_, s.protocol, s.ciphers);
        ASSERT_TRUE(tls.handshake());
        const uint64_t ctx = context();
        Offloaded o = server_full(ctx, s, tls, tls.encrypted_pre_master());
        ASSERT_EQ(o.rc, 0u);
        EXPECT_EQ(o.master, tls.master_secret());
        EXPECT_EQ(o.client, tls.message(20, true));
        EXPECT_EQ(o.server, tls.message(20, false));
        // TLS 1.0 chains each direction's IV through its records: a round
        // trip on one direction needs explicit IVs.
        if (s.version == 0) continue;
        const TlsBytes data(45, 0x17), seq = be64(1), iv = be64(0x0102030405060708);
        TlsBytes sealed(data.size() + 64), opened(sealed.size());
        uint16_t sealed_len = 0, plain_len = 0;
        ASSERT_EQ(Zym2EncryptRecord(s_, 0, ctx, 14, 2, s.version, 1, 3, 1, seq.data(), iv.data(),
                                    static_cast<uint32_t>(data.size()), data.data(), &sealed_len,
                                    sealed.data(), nullptr),
                  0u);
        // (8 + 45 + 20 + 8) rounded down to 8: 80, after the IV.
        EXPECT_EQ(sealed_len, 80 + s.iv);
        TlsBytes body(sealed.begin() + static_cast<long>(s.iv), sealed.begin() + sealed_len);
        ASSERT_EQ(Zym2DecryptRecord(s_, 0, ctx, 14, 2, s.version, 0, 3, seq.data(), sealed.data(),
                                    static_cast<uint32_t>(body.size()), body.data(), &plain_len,
                                    opened.data(), nullptr),
                  0u);
        EXPECT_EQ(head(opened, plain_len), data);
    }
}

// The other key exchange with the pre-master given (the host decrypts the
// ClientKeyExchange itself): the same master secret and Finished records
// as the host's.
TEST_F(tlsOffloadRoad, OtherFullWithTheHostsPreMaster) {
    for (const Suite &s : kSuites) {
        SCOPED_TRACE(s.name);
        HostTls tls(host_key_, s.protocol, s.ciphers);
        ASSERT_TRUE(tls.handshake());
        const TlsBytes pm = host_pre_master(tls);
        ASSERT_EQ(pm.size(), 48u);
        const TlsBytes cr = tls.client_random(), sr = tls.server_random(), msgs = tls.transcript(),
                       zero = be64(0);
        const TlsBytes iv1 = head(tls.finished_record(true), s.iv),
                       iv2 = head(tls.finished_record(false), s.iv);
        TlsBytes master(48), enc1(128), enc2(128), fin1(16), fin2(16);
        const SslHandshakeIn hs{cr.data(), sr.data(), static_cast<uint32_t>(msgs.size()),
                                msgs.data()};
        const SslRecordState state{nullptr, zero.data(), iv1.data(),
                                   nullptr, zero.data(), iv2.data()};
        const SslFinishedOut fin{enc1.data(), enc2.data(), fin1.data(), fin2.data()};
        ASSERT_EQ(Zym2OtherFull(s_, 0, context(), s.cipher, s.hash, s.version, 1, 48, pm.data(),
                                &hs, &state, &fin, master.data(), nullptr),
                  0u);
        EXPECT_EQ(master, tls.master_secret());
        EXPECT_EQ(fin1, tls.message(20, true));
        EXPECT_EQ(fin2, tls.message(20, false));
        const TlsBytes rec1 = tls.finished_record(true), rec2 = tls.finished_record(false);
        EXPECT_EQ(head(enc1, rec1.size()), rec1);
        EXPECT_EQ(head(enc2, rec2.size()), rec2);
    }
}

// ECDH verification on a P-256 key the node made: its point comes back
// (the public-key outputs), the host's ECDH with it gives the same shared
// secret, and the master secret and verify data are the host's TLS 1.2
// PRF of it.
TEST_F(tlsOffloadRoad, EcdhVerifyIsTheHostsPrfOfTheSharedSecret) {
    uint64_t pub = 0, priv = 0;
    ASSERT_EQ(Zym2GenerateKeyPair6(s_, 3, 0, 0, 415, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0,
                                   1, 1, "ecpub", 5, "ecpriv", 6, 0, 1, nullptr, 0, nullptr, 0,
                                   &pub, &priv, nullptr, nullptr, nullptr, nullptr),
              0u);
    EVP_PKEY *host = EVP_EC_gen("P-256");
    ASSERT_NE(host, nullptr);
    BIGNUM *hx = nullptr, *hy = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(host, OSSL_PKEY_PARAM_EC_PUB_X, &hx), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(host, OSSL_PKEY_PARAM_EC_PUB_Y, &hy), 1);
    TlsBytes x(32), y(32);
    BN_bn2binpad(hx, x.data(), 32);
    BN_bn2binpad(hy, y.data(), 32);
    BN_free(hx);
    BN_free(hy);
    const TlsBytes cr(32, 0x11), sr(32, 0x22), msgs(300, 0x33);
    const SslHandshakeIn hs{cr.data(), sr.data(), static_cast<uint32_t>(msgs.size()), msgs.data()};
    const SslEcdhIn e{2, 32, 0, priv, x.data(), y.data(), x.data(), y.data()};
    TlsBytes px(32), py(32), verify(32), master(48);
    ASSERT_EQ(Zym2ECDHVerify(s_, 0, context(), 5, 3, 3, 2049, &e, &hs, px.data(), py.data(),
                             verify.data(), master.data(), nullptr),
              0u);
    // The host's side: ECDH of its key with the node's point.
    TlsBytes point{0x04};
    point.insert(point.end(), px.begin(), px.end());
    point.insert(point.end(), py.begin(), py.end());
    char group[] = "P-256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY *node_pub = nullptr;
    EVP_PKEY_CTX *fc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    ASSERT_TRUE(fc && EVP_PKEY_fromdata_init(fc) == 1 &&
                EVP_PKEY_fromdata(fc, &node_pub, EVP_PKEY_PUBLIC_KEY, params) == 1);
    EVP_PKEY_CTX_free(fc);
    TlsBytes shared(32);
    size_t n = shared.size();
    EVP_PKEY_CTX *dc = EVP_PKEY_CTX_new(host, nullptr);
    ASSERT_TRUE(dc && EVP_PKEY_derive_init(dc) == 1 &&
                EVP_PKEY_derive_set_peer(dc, node_pub) == 1 &&
                EVP_PKEY_derive(dc, shared.data(), &n) == 1);
    EVP_PKEY_CTX_free(dc);
    EVP_PKEY_free(node_pub);
    EVP_PKEY_free(host);
    TlsBytes randoms = cr;
    randoms.insert(randoms.end(), sr.begin(), sr.end());
    const TlsBytes host_master = host_prf(shared, "master secret", randoms, 48);
    EXPECT_EQ(master, host_master);
    EXPECT_EQ(verify, host_prf(host_master, "client finished", host_sha256(msgs), 32));
    Zym2DeleteKey(s_, priv);
    Zym2DeleteKey(s_, pub);
}

// A pre-master block that does not decrypt soundly is a random pre-master:
// status 0 and Finished messages that are not the host's.
TEST_F(tlsOffloadRoad, CorruptedPreMasterGivesStatusZeroAndOtherFinished) {
    const Suite &s = kSuites[2];
    HostTls tls(host_key_, s.protocol, s.ciphers);
    ASSERT_TRUE(tls.handshake());
    TlsBytes pm = tls.encrypted_pre_master();
    pm[pm.size() - 1] ^= 0x40;
    Offloaded o = server_full(context(), s, tls, pm);
    ASSERT_EQ(o.rc, 0u);
    EXPECT_NE(o.master, tls.master_secret());
    EXPECT_NE(o.client, tls.message(20, true));
}

// The verification calls give the host's verify data: PRF(master, "client
// finished", hash) at 36 bytes below TLS 1.2, else the PRF hash's length.
TEST_F(tlsOffloadRoad, VerifyCallsGiveThePrfOfTheHostsMasterSecret) {
    for (const Suite &s : {kSuites[0], kSuites[2], kSuites[4]}) {
        SCOPED_TRACE(s.name);
        HostTls tls(host_key_, s.protocol, s.ciphers);
        ASSERT_TRUE(tls.handshake());
        const TlsBytes cr = tls.client_random(), sr = tls.server_random(), msgs = tls.transcript(),
                       pm = tls.encrypted_pre_master();
        const SslHandshakeIn hs{cr.data(), sr.data(), static_cast<uint32_t>(msgs.size()),
                                msgs.data()};
        const uint32_t prf = s.hash == 4 ? 4 : 3;
        const size_t len = s.version > 2048 ? (prf == 4 ? 48 : 32) : 36;
        TlsBytes verify(len), master(48);
        ASSERT_EQ(Zym2RsaServerVerify(s_, 0, context(), &key_, s.cipher, s.hash, prf, s.version,
                                      static_cast<uint32_t>(pm.size()), pm.data(), &hs,
                                      verify.data(), master.data(), nullptr),
                  0u);
        EXPECT_EQ(master, tls.master_secret());
        // The host's Finished carries the PRF's first 12 bytes.
        EXPECT_EQ(head(verify, 12), tail(tls.message(20, true), 4));
        // The other key exchange on the pre-master the host decrypted.
        const TlsBytes plain_pm = host_pre_master(tls);
        TlsBytes other_verify(len), other_master(48);
        ASSERT_EQ(Zym2OtherVerify(s_, 0, context(), s.cipher, s.hash, prf, s.version,
                                  static_cast<uint32_t>(plain_pm.size()), plain_pm.data(), &hs,
                                  other_verify.data(), other_master.data(), nullptr),
                  0u);
        EXPECT_EQ(other_master, master);
        EXPECT_EQ(other_verify, verify);
    }
}

// An abbreviated handshake of the host on the session of a full one: the
// node's resumption with the session's master secret gives the host's
// Finished messages, the server's first and the client's covering it, and
// both encrypted Finished records; on the context of the node's own full
// handshake it needs no master secret.
TEST_F(tlsOffloadRoad, ResumeAgreesWithTheHostsAbbreviatedHandshake) {
    for (const Suite &s : kSuites) {
        for (bool given : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << s.name << (given ? ", master given" : ", context's"));
            HostTls tls(host_key_, s.protocol, s.ciphers);
            ASSERT_TRUE(tls.handshake());
            const TlsBytes master = tls.master_secret();
            uint64_t ctx = context();
            if (!given) ASSERT_EQ(server_full(ctx, s, tls, tls.encrypted_pre_master()).rc, 0u);
            ASSERT_TRUE(tls.resume());
            const std::vector<TlsBytes> finished = tls.finished_messages();
            ASSERT_EQ(finished.size(), 2u);
            const TlsBytes cr = tls.client_random(), sr = tls.server_random(),
                           hello = tls.transcript(), zero = be64(0);
            const TlsBytes rec_client = tls.finished_record(true),
                           rec_server = tls.finished_record(false);
            const TlsBytes iv1 = head(rec_client, s.iv), iv2 = head(rec_server, s.iv);
            TlsBytes enc1(128), enc2(128), fin1(16), fin2(16);
            const SslHandshakeIn hs{cr.data(), sr.data(), static_cast<uint32_t>(hello.size()),
                                    hello.data()};
            const SslRecordState state{nullptr, zero.data(), iv1.data(),
                                       nullptr, zero.data(), iv2.data()};
            const SslFinishedOut fin{enc1.data(), enc2.data(), fin1.data(), fin2.data()};
            ASSERT_EQ(Zym2Resume(s_, 0, ctx, s.cipher, s.hash, s.version, 1,
                                 given ? master.data() : nullptr, &state, &hs, &fin, nullptr),
                      0u);
            EXPECT_EQ(fin2, finished[0]);
            EXPECT_EQ(fin1, finished[1]);
            EXPECT_EQ(head(enc1, rec_client.size()), rec_client);
            EXPECT_EQ(head(enc2, rec_server.size()), rec_server);
        }
    }
}

// The tool's handshake test (type 14), blocking and non-blocking: the
// master secret and both Finished messages are the host's TLS 1.2 PRF of
// the built-in pre-master, randoms and transcript.
TEST_F(tlsOffloadRoad, ToolsServerFullHandshakeIsTheHostPrfOfItsData) {
    RunParams p;
    p.modulus_size = 2048;
    {
        OutputCapture quiet;
        ASSERT_TRUE(set_up_keys(14, &p)) << quiet.text();
    }
    TlsBytes randoms(kClientRandom, kClientRandom + 32);
    randoms.insert(randoms.end(), kServerRandom, kServerRandom + 32);
    const HostHandshake host = host_tls12_handshake(
        TlsBytes(kPremasterSecret, kPremasterSecret + 48), randoms,
        TlsBytes(handshake_transcript(), handshake_transcript() + kTranscriptLen));
    for (uint32_t nb : {0u, 1u}) {
        SCOPED_TRACE(nb);
        OneWorker w(14, p, nb);
        w.record().modulus_size = 2048;
        ASSERT_TRUE(w.init());
        ASSERT_EQ(w.run(), 0u);
        EXPECT_EQ(head(w.output(0), 16), host.client_finished);
        EXPECT_EQ(head(w.output(1), 16), host.server_finished);
        EXPECT_EQ(head(w.output(2), 48), host.master);
    }
    OutputCapture quiet;
    clean_up_run(14);
}

// The tool's record test (type 15) on a context no handshake ran on: the
// record opens on the host under zero keys (AES-CBC from a zero IV,
// HMAC-SHA-256 with a zero key over sequence 0, type 23, version 3.3).
TEST_F(tlsOffloadRoad, ToolsRecordEncryptionUsesTheFreshContextsZeroKeys) {
    ASSERT_EQ(allocate_ssl_contexts(1), 0u);
    for (uint32_t cipher : {5u, 7u}) {
        SCOPED_TRACE(cipher);
        RunParams p;
        p.packet_size = 100;
        OneWorker w(15, p);
        w.record().record_cipher = cipher;
        ASSERT_TRUE(w.init());
        ASSERT_EQ(w.run(), 0u);
        const auto *st = static_cast<const ToolRecordState *>(w.record().state);
        const TlsBytes data(st->data, st->data + st->data_len), out = w.output(0);
        ASSERT_EQ(data.size(), 112u);
        // 112 + 32 + one block, rounded down to 16: 160, after the IV.
        ASSERT_GE(out.size(), 176u);
        const size_t key_len = cipher == 7 ? 32 : 16;
        const TlsBytes key(key_len, 0), iv = head(out, 16), zero_mac_key(32, 0);
        TlsBytes plain(160);
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_DecryptInit_ex(c, key_len == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr,
                           key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_DecryptUpdate(c, plain.data(), &n, out.data() + 16, 160);
        EVP_CIPHER_CTX_free(c);
        EXPECT_EQ(iv, TlsBytes(16, 0));
        EXPECT_EQ(head(plain, 112), data);
        TlsBytes header = be64(0);
        header.insert(header.end(), {23, 3, 3, 0, 112});
        header.insert(header.end(), data.begin(), data.end());
        TlsBytes mac(32);
        size_t mac_len = 0;
        ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, zero_mac_key.data(), 32,
                            header.data(), header.size(), mac.data(), mac.size(), &mac_len),
                  nullptr);
        EXPECT_EQ(TlsBytes(plain.begin() + 112, plain.begin() + 144), mac);
        EXPECT_EQ(tail(plain, 144), TlsBytes(16, 15));
    }
    free_ssl_contexts(1);
}

// The DMA mode travels in bit 7 of the opcode word: a record sealed in
// mode 1 is the one sealed in mode 0.
TEST_F(tlsOffloadRoad, RecordsInBothDmaModes) {
    const uint64_t ctx = context();
    const TlsBytes data(48, 9), seq = be64(5), iv(16, 3);
    TlsBytes sealed[2];
    for (uint32_t mode : {0u, 1u}) {
        global_dma_mode = mode;
        sealed[mode].resize(128);
        uint16_t len = 0;
        EXPECT_EQ(Zym2EncryptRecord(s_, 0, ctx, 7, 3, 2049, 0, 3, 0, seq.data(), iv.data(),
                                    static_cast<uint32_t>(data.size()), data.data(), &len,
                                    sealed[mode].data(), nullptr),
                  0u)
            << "DMA mode " << mode;
        sealed[mode].resize(len);
    }
    global_dma_mode = 0;
    EXPECT_EQ(sealed[0], sealed[1]);
    EXPECT_EQ(sealed[0].size(), 16u + 96u);  // (48 + 32 + 16) rounded down to 16
}

// What the node does not serve answers 0x07 (versions other than 0, 1025
// and 2049, ciphers other than 4-7 and 14); a record state at an offset
// that is neither direction's is a broken frame (0x81).
TEST_F(tlsOffloadRoad, RefusedVersionsCiphersAndOffsets) {
    struct Case {
        uint32_t cipher, version;
        uint64_t offset;
        StatusCode rc;
    };
    const Case cases[] = {
        {7, 1024, 0, 0x07},  {7, 1, 0, 0x07},    {7, 2048, 0, 0x07},
        {7, 3072, 0, 0x07},  {8, 2049, 0, 0x07}, {12, 2049, 0, 0x07},
        {7, 2049, 16, 0x81}, {14, 0, 8, 0x81},   {7, 2049, 0, 0},
    };
    const uint64_t ctx = context();
    const TlsBytes data(32, 1), zero(16, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cipher << " " << c.version << " +" << c.offset);
        TlsBytes out(128);
        uint16_t len = 0;
        EXPECT_EQ(Zym2EncryptRecord(s_, 0, ctx + c.offset, c.cipher, 3, c.version, 0, 3, 0,
                                    zero.data(), zero.data(), static_cast<uint32_t>(data.size()),
                                    data.data(), &len, out.data(), nullptr),
                  c.rc);
    }
}

}  // namespace
