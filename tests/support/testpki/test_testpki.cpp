// The generated PKI as OpenSSL's own verifier sees it: each certificate
// against its trust store and purpose, and a real TLS 1.2 handshake that
// trusts the hashed CA directory.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <thread>

#include "temp_dir.h"
#include "testpki.h"

namespace {

using aw::testpki::TestPki;

// The caller frees the result. A file that is missing or holds no PEM certificate gives nullptr.
X509 *read_cert(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

EVP_PKEY *read_key(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

// Verification result of `cert` against a CA directory or a CA file.
int verify(const std::string &cert_path, const std::string &ca_dir, const std::string &ca_file,
           int purpose) {
    X509 *cert = read_cert(cert_path);
    // An unreadable file gives -1, which matches none of the results the tests expect, so it
    // cannot pass for a verification outcome.
    if (!cert) return -1;
    X509_STORE *store = X509_STORE_new();
    // Unused locations must be null, not empty strings. A directory is searched by names made from
    // the subject hash, so this also tests that the generated links are right.
    X509_STORE_load_locations(store, ca_file.empty() ? nullptr : ca_file.c_str(),
                              ca_dir.empty() ? nullptr : ca_dir.c_str());
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    // The purpose makes the verifier check the extended key usage as well as the chain; without it
    // a clientAuth-only certificate would pass as a server's.
    X509_STORE_CTX_set_purpose(ctx, purpose);
    int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    // The context refers to the store and the certificate, so it is released before them.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(cert);
    return rc;
}

// GoogleTest builds a new fixture for every test, so each one gets its own PKI.
class TestPkiFixture : public testing::Test {
  protected:
    // Must stay declared before pki_: members are initialised in this order, and pki_ is written
    // into this directory. Destruction runs in reverse.
    aw::TempDir dir_{"aw-testpki"};
    TestPki pki_ = aw::testpki::write_test_pki(dir_.path());
};

TEST_F(TestPkiFixture, EachCertificateVerifiesAsIntended) {
    // The rows pair each good certificate with ones that have a single expected failure. The
    // foreign server certificate appears twice: it fails against the outer CA and passes against
    // its own, which shows that trust, not a damaged certificate, causes the failure.
    struct Row {
        const char *name;
        std::string cert;
        bool use_dir;  // CApath of the outer CA, else the file in `ca`
        std::string ca;
        int purpose;
        int expected;
    } rows[] = {
        {"server", pki_.server.cert, true, "", X509_PURPOSE_SSL_SERVER, X509_V_OK},
        {"server without EKU", pki_.server_no_eku.cert, true, "", X509_PURPOSE_SSL_SERVER,
         X509_V_OK},
        {"client", pki_.client.cert, true, "", X509_PURPOSE_SSL_CLIENT, X509_V_OK},
        {"e2e server", pki_.e2e_server.cert, false, pki_.e2e_owner_ca, X509_PURPOSE_SSL_SERVER,
         X509_V_OK},
        {"e2e client", pki_.e2e_client.cert, false, pki_.e2e_owner_ca, X509_PURPOSE_SSL_CLIENT,
         X509_V_OK},
        {"server expired", pki_.server_expired.cert, true, "", X509_PURPOSE_SSL_SERVER,
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"server foreign", pki_.server_foreign.cert, true, "", X509_PURPOSE_SSL_SERVER,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"server clientAuth only", pki_.server_client_eku.cert, true, "", X509_PURPOSE_SSL_SERVER,
         X509_V_ERR_INVALID_PURPOSE},
        {"client expired", pki_.client_expired.cert, true, "", X509_PURPOSE_SSL_CLIENT,
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"client foreign", pki_.client_foreign.cert, true, "", X509_PURPOSE_SSL_CLIENT,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"e2e expired", pki_.e2e_server_expired.cert, false, pki_.e2e_owner_ca,
         X509_PURPOSE_SSL_SERVER, X509_V_ERR_CERT_HAS_EXPIRED},
        {"e2e foreign", pki_.e2e_server_foreign.cert, false, pki_.e2e_owner_ca,
         X509_PURPOSE_SSL_SERVER, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"foreign CA vouches for its own", pki_.server_foreign.cert, false, pki_.foreign_ca_cert,
         X509_PURPOSE_SSL_SERVER, X509_V_OK},
        {"e2e server is not trusted by the outer CA", pki_.e2e_server.cert, true, "",
         X509_PURPOSE_SSL_SERVER, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const Row &r : rows) {
        // For example, "server expired" is looked up in ca_path as a TLS server and must give
        // X509_V_ERR_CERT_HAS_EXPIRED; "e2e client" is checked against the owner CA file instead.
        // A mismatch is reported by name and the remaining rows still run.
        int got = r.use_dir ? verify(r.cert, pki_.ca_path, "", r.purpose)
                            : verify(r.cert, "", r.ca, r.purpose);
        EXPECT_EQ(got, r.expected) << r.name << ": " << X509_verify_cert_error_string(got);
    }
}

TEST_F(TestPkiFixture, KeysMatchTheirCertificatesAndE2eKeysAreRsa) {
    const aw::testpki::CertKey *pairs[] = {
        &pki_.server,         &pki_.server_no_eku,      &pki_.client,
        &pki_.e2e_server,     &pki_.e2e_client,         &pki_.server_expired,
        &pki_.server_foreign, &pki_.server_client_eku,  &pki_.client_expired,
        &pki_.client_foreign, &pki_.e2e_server_expired, &pki_.e2e_server_foreign,
    };
    for (const auto *p : pairs) {
        X509 *cert = read_cert(p->cert);
        EVP_PKEY *key = read_key(p->key);
        // A null pointer must not reach the OpenSSL calls below, so an unreadable file ends the
        // test here and names its path.
        ASSERT_NE(cert, nullptr) << p->cert;
        ASSERT_NE(key, nullptr) << p->key;
        EXPECT_EQ(X509_check_private_key(cert, key), 1) << p->cert;
        // The comparison works both ways: keys whose certificate path contains "e2e_server" must
        // be RSA, and all the others, the e2e client's included, must not be. The whole path is
        // searched, so the directory name must not contain that text.
        bool e2e_server = p->cert.find("e2e_server") != std::string::npos;
        EXPECT_EQ(EVP_PKEY_is_a(key, "RSA") == 1, e2e_server) << p->key;
        EVP_PKEY_free(key);
        X509_free(cert);
    }
}

// Checks the second set against its own CAs while the fixture's set exists beside it, so
// generating one PKI must not depend on being the first in the process.
TEST_F(TestPkiFixture, SecondSetInAnotherDirectoryIsIndependentAndValid) {
    aw::TempDir other("aw-testpki2");
    TestPki again = aw::testpki::write_test_pki(other.path());
    EXPECT_EQ(verify(again.server.cert, again.ca_path, "", X509_PURPOSE_SSL_SERVER), X509_V_OK);
    EXPECT_EQ(verify(again.e2e_server.cert, "", again.e2e_owner_ca, X509_PURPOSE_SSL_SERVER),
              X509_V_OK);
}

// A TLS 1.2 handshake over a socket pair: the client trusts only the hashed
// directory, the server demands the client certificate.
bool handshake(const TestPki &pki, const aw::testpki::CertKey &server_cert) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    // Under TLS 1.3 the client can finish before the server has judged its certificate. With 1.2
    // the client's result already includes the server's verdict.
    SSL_CTX_set_max_proto_version(sctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate_file(sctx, server_cert.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(sctx, server_cert.key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(sctx, pki.ca_cert.c_str(), nullptr);
    SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_load_verify_locations(cctx, nullptr, pki.ca_path.c_str());
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
    // Makes the client refuse a server certificate whose extended key usage does not allow server
    // use, even when its chain is good.
    SSL_CTX_set_purpose(cctx, X509_PURPOSE_SSL_SERVER);
    SSL_CTX_use_certificate_file(cctx, pki.client.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(cctx, pki.client.key.c_str(), SSL_FILETYPE_PEM);
    SSL *s = SSL_new(sctx);
    SSL *c = SSL_new(cctx);
    SSL_set_fd(s, sv[0]);
    SSL_set_fd(c, sv[1]);
    int server_rc = 0;
    // Each side blocks waiting for the other's messages, so one needs its own thread. server_rc is
    // read only after join(), when the thread can no longer write it.
    std::thread server([&] { server_rc = SSL_accept(s); });
    int client_rc = SSL_connect(c);
    if (client_rc != 1) shutdown(sv[1], SHUT_RDWR);  // let the server side end
    server.join();
    SSL_free(s);
    SSL_free(c);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    // SSL_set_fd does not hand over ownership, so SSL_free leaves both sockets open.
    close(sv[0]);
    close(sv[1]);
    // The refused handshakes leave entries in this thread's OpenSSL error queue, which could
    // mislead a later call that inspects it.
    ERR_clear_error();
    return client_rc == 1 && server_rc == 1;
}

TEST_F(TestPkiFixture, TlsHandshakeTrustsTheHashedDirectory) {
    EXPECT_TRUE(handshake(pki_, pki_.server));
    // A certificate without extended key usage is unrestricted, so it is accepted. The two
    // refusals below differ in cause: the foreign one has no issuer in the directory, the other
    // has a trusted issuer but the wrong usage.
    EXPECT_TRUE(handshake(pki_, pki_.server_no_eku));
    EXPECT_FALSE(handshake(pki_, pki_.server_foreign));
    EXPECT_FALSE(handshake(pki_, pki_.server_client_eku));
}

}  // namespace
