// The daemon's TLS contexts against real handshakes in memory with test
// certificates: server verification through the CA directory and the log
// line of a refused certificate, the smart-card listener's context, the
// cipher-list rules and the load failures.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "daemon_test_util.h"
#include "tls_ctx.h"
#include "testpki.h"

namespace {

// Checks the contexts made by create_ssl_ctx by running handshakes in memory against plain OpenSSL
// peers. The certificates are written once for the suite and shared through static members, while
// each test gets its own temporary directory and log file. handshake only tells whether both sides
// finished, so the tests find the reason for a refusal in the log text, which they clear
// beforehand where an earlier step could have left a similar line. Contexts returned by the
// helpers belong to the test, which frees them.
class TlsCtx : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_dir_ = new awtest::TempDir;
        pki_ = aw::testpki::write_test_pki(pki_dir_->path());
    }
    static void TearDownTestSuite() {
        delete pki_dir_;
        pki_dir_ = nullptr;
    }

    // A plain OpenSSL peer context (no daemon code) with the given identity.
    static SSL_CTX *peer_ctx(bool server, const aw::testpki::CertKey *id) {
        // A new context does not verify its peer by default, so this side accepts whatever
        // certificate the daemon context presents. A refusal over a certificate therefore comes
        // from the daemon's side.
        SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        if (id) {
            EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, id->cert.c_str()), 1);
            EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, id->key.c_str(), SSL_FILETYPE_PEM), 1);
        }
        return ctx;
    }

    // Runs a handshake over a memory BIO pair; true when both sides finish.
    static bool handshake(SSL_CTX *client_ctx, SSL_CTX *server_ctx, int *group = nullptr) {
        SSL *c = SSL_new(client_ctx), *s = SSL_new(server_ctx);
        BIO *bc = nullptr, *bs = nullptr;
        // What one BIO of the pair writes, the other reads; size 0 selects the default buffer
        // size.
        BIO_new_bio_pair(&bc, 0, &bs, 0);
        // SSL_set_bio hands the BIO over to the SSL object, so SSL_free releases it and there is
        // no BIO_free here.
        SSL_set_bio(c, bc, bc);
        SSL_set_bio(s, bs, bs);
        SSL_set_connect_state(c);
        SSL_set_accept_state(s);
        bool done = false, failed = false;
        // A side that waits for its peer returns with WANT_READ, so the two take turns. The limit
        // of 50 rounds ends the loop if neither makes progress.
        for (int i = 0; i < 50 && !done && !failed; ++i) {
            int rc = SSL_do_handshake(c), rs = SSL_do_handshake(s);
            // Both must report success in the same round; a side that finished earlier simply
            // returns 1 again. In TLS 1.3 the client can finish before the server has judged its
            // certificate: then rc is 1 but rs is -1, and the loop below marks the handshake as
            // failed.
            done = rc == 1 && rs == 1;
            for (auto [ssl, r] : {std::pair{c, rc}, std::pair{s, rs}}) {
                int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
                if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    failed = true;
            }
        }
        // The group has to be read before SSL_free, and the caller's value stays untouched when
        // the handshake did not finish.
        if (group && done) *group = SSL_get_negotiated_group(c);
        SSL_free(c);
        SSL_free(s);
        // A refused handshake leaves entries in the thread's error queue. SSL_get_error consults
        // that queue, so leftovers could turn a harmless WANT_READ in the next handshake into a
        // fatal error.
        ERR_clear_error();
        return done && !failed;
    }

    // The final 0 asks for the client side; the listener tests pass 1 there. The result may be
    // null, as with an unknown cipher name.
    SSL_CTX *daemon_client_ctx(const char *ciphers = "default") {
        return create_ssl_ctx(pki_.client.cert.c_str(), pki_.client.key.c_str(),
                              pki_.ca_path.c_str(), ciphers, 0);
    }

    static awtest::TempDir *pki_dir_;
    static aw::testpki::TestPki pki_;
    awtest::TempDir dir_;
    // Must stay below dir_: members are initialised in declaration order, and the log file needs
    // the directory's path.
    awtest::LogFile log_{dir_.path()};
};

awtest::TempDir *TlsCtx::pki_dir_ = nullptr;
aw::testpki::TestPki TlsCtx::pki_;

TEST_F(TlsCtx, ServerCertificateVerification) {
    const std::string prefix = "ERR: kxm_amberward_cert_verify_callback: Certificate ERROR: [ ";
    // For refused servers, logged is the whole message including its line breaks, which is why it
    // is searched for in the full text and not line by line. Depth 0 is the server's own
    // certificate, not a CA above it.
    struct Row {
        const char *name;
        const aw::testpki::CertKey *server;
        bool ok;
        std::string logged;
    } rows[] = {
        {"issued by the trusted CA", &pki_.server, true, ""},
        {"foreign CA", &pki_.server_foreign, false,
         prefix + "unable to get local issuer certificate ] \nPlease check certificate [ "
                  "/O=amberWard tests/CN=aw "
                  "hsm server ] depth : [ 0 ] \n"},
        {"expired", &pki_.server_expired, false,
         prefix + "certificate has expired ] \nPlease check certificate [ /O=amberWard tests/CN=aw "
                  "hsm server ] "
                  "depth : [ 0 ] \n"},
        {"client-only purpose", &pki_.server_client_eku, false,
         prefix + "unsuitable certificate purpose ] \nPlease check certificate [ /O=amberWard "
                  "tests/CN=aw "
                  "hsm server ] depth : [ 0 ] \n"},
    };
    SSL_CTX *client = daemon_client_ctx();
    ASSERT_NE(client, nullptr);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        SSL_CTX *server = peer_ctx(true, r.server);
        int group = 0;
        EXPECT_EQ(handshake(client, server, &group), r.ok);
        std::string text = log_.text();
        if (r.ok) {
            EXPECT_EQ(text.find("Certificate ERROR"), std::string::npos) << text;
            // peer_ctx leaves the groups at the library's defaults, so agreeing on P-256 reflects
            // the daemon context's choice.
            EXPECT_EQ(group, NID_X9_62_prime256v1);
        } else {
            EXPECT_NE(text.find(r.logged), std::string::npos) << text;
        }
        SSL_CTX_free(server);
    }
    SSL_CTX_free(client);
}

TEST_F(TlsCtx, ClientContextSettings) {
    SSL_CTX *ctx = daemon_client_ctx();
    ASSERT_NE(ctx, nullptr);
    uint64_t want =
        SSL_OP_ALL | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
    // Masking with want ignores any further options that the library switches on by itself.
    EXPECT_EQ(SSL_CTX_get_options(ctx) & want, want);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_verify_callback(ctx), kxm_amberward_cert_verify_callback);
    EXPECT_NE(log_.text().find("INF: create_ssl_ctx: cert_path " + pki_.client.cert + "\n"),
              std::string::npos);
    SSL_CTX_free(ctx);

    // The callback refuses when there is no certificate to look at.
    X509_STORE_CTX *store = X509_STORE_CTX_new();
    // The first argument is OpenSSL's own verdict. Passing 1 shows that the callback can turn an
    // accepted result into a refusal.
    EXPECT_EQ(kxm_amberward_cert_verify_callback(1, store), 0);
    X509_STORE_CTX_free(store);
}

// The smart-card listener asks for a client certificate but needs none.
TEST_F(TlsCtx, ListenerContextTakesClientsWithoutCertificate) {
    SSL_CTX *listener =
        create_ssl_ctx(pki_.server.cert.c_str(), pki_.server.key.c_str(), nullptr, "default", 1);
    ASSERT_NE(listener, nullptr);
    // The comparison is exact, so SSL_VERIFY_FAIL_IF_NO_PEER_CERT must not be set; with that flag
    // the handshake below would fail for want of a client certificate.
    EXPECT_EQ(SSL_CTX_get_verify_mode(listener), SSL_VERIFY_PEER);
    SSL_CTX *card_utility = peer_ctx(false, nullptr);
    EXPECT_TRUE(handshake(card_utility, listener));
    SSL_CTX_free(card_utility);
    SSL_CTX_free(listener);
}

// Certificates are checked for the TLS-server purpose on both contexts. On
// the listener that differs from the library's own default, so give it a
// trust store here and let the card utility present each kind of certificate.
TEST_F(TlsCtx, ListenerChecksTheServerPurpose) {
    SSL_CTX *listener =
        create_ssl_ctx(pki_.server.cert.c_str(), pki_.server.key.c_str(), nullptr, "default", 1);
    ASSERT_NE(listener, nullptr);
    // The listener was built without a CA path. Without this CA both rows would fail on an unknown
    // issuer, and the purpose check would not be what decides.
    ASSERT_EQ(X509_STORE_load_file(SSL_CTX_get_cert_store(listener), pki_.ca_cert.c_str()), 1);
    struct Row {
        const char *name;
        const aw::testpki::CertKey *presented;
        bool ok;
    } rows[] = {
        {"serverAuth certificate", &pki_.server, true},
        {"clientAuth-only certificate", &pki_.client, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        SSL_CTX *card_utility = peer_ctx(false, r.presented);
        EXPECT_EQ(handshake(card_utility, listener), r.ok);
        if (!r.ok) {
            EXPECT_NE(log_.text().find("Certificate ERROR: [ unsuitable certificate purpose ]"),
                      std::string::npos)
                << log_.text();
        }
        SSL_CTX_free(card_utility);
    }
    SSL_CTX_free(listener);
}

// Names the suites governed by the cipher list, in order of preference, so comparing two results
// compares the order too. TLS 1.3 suites are configured separately and appear whatever the list
// says, hence the filter. The stack belongs to the context and is not freed.
std::vector<std::string> tls12_ciphers(SSL_CTX *ctx) {
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER *c = sk_SSL_CIPHER_value(list, i);
        if (std::string(SSL_CIPHER_get_version(c)) != "TLSv1.3")
            names.push_back(SSL_CIPHER_get_name(c));
    }
    return names;
}

TEST_F(TlsCtx, CipherListRules) {
    SSL_CTX *library = SSL_CTX_new(TLS_client_method());
    SSL_CTX *dflt = daemon_client_ctx("default");
    ASSERT_NE(dflt, nullptr);
    EXPECT_EQ(tls12_ciphers(dflt), tls12_ciphers(library));  // "default" keeps the library's list

    SSL_CTX *one = daemon_client_ctx("ECDHE-ECDSA-AES128-GCM-SHA256");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(tls12_ciphers(one), std::vector<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256"});

    // A TLS 1.2 peer limited to another suite cannot agree with it.
    SSL_CTX *server = peer_ctx(true, &pki_.server);
    // Without this cap both sides would settle on TLS 1.3, which the cipher list does not control,
    // and the mismatch would go unnoticed.
    SSL_CTX_set_max_proto_version(server, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(server, "ECDHE-ECDSA-AES256-GCM-SHA384");
    EXPECT_FALSE(handshake(one, server));
    // Only the server's suite changes between the two handshakes, so the success here shows that
    // the suite caused the failure before.
    SSL_CTX_set_cipher_list(server, "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_TRUE(handshake(one, server));

    log_.clear();
    EXPECT_EQ(daemon_client_ctx("NO-SUCH-CIPHER"), nullptr);
    EXPECT_NE(log_.text().find("ERR: create_ssl_ctx: Failed to set ciphers\n"), std::string::npos);
    for (SSL_CTX *c : {library, dflt, one, server}) SSL_CTX_free(c);
}

TEST_F(TlsCtx, LoadFailures) {
    const std::string load = "ERR: create_ssl_ctx: Could not load the certificate/key\n";
    // Each row spoils one input and keeps the others valid. In the last row both files exist and
    // parse, but the key does not belong to the certificate, and the same message is expected.
    struct Row {
        const char *name;
        std::string cert, key;
        int server;
        std::string logged;
    } rows[] = {
        {"no certificate file", dir_ / "none.crt", pki_.client.key, 0, load},
        {"no key file", pki_.client.cert, dir_ / "none.key", 1, load},
        {"key of another certificate", pki_.client.cert, pki_.server.key, 0, load},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        EXPECT_EQ(create_ssl_ctx(r.cert.c_str(), r.key.c_str(), pki_.ca_path.c_str(), "default",
                                 r.server),
                  nullptr);
        EXPECT_NE(log_.text().find(r.logged), std::string::npos) << log_.text();
    }
}

}  // namespace
