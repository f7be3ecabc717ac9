// Certificate calls of the direct build against a simulated node: stored
// certificates of the test PKI come back as DER, the node's own as PEM, its certificate
// request verifies with OpenSSL on the host.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "admin_round_trip.h"
#include "zym2_certs.h"

namespace admintrip {

namespace {

constexpr uint32_t kCertMissing = 0xE7, kTaMissing = 0xF8;

class CertTrip : public AdminRoundTrip {
  protected:
    // The certificate of a PEM file, as the file holds it and as DER.
    static void read_cert(const std::string &path, Bytes *pem, Bytes *der) {
        *pem = file_bytes(path);
        BIO *b = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
        X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        ASSERT_NE(x, nullptr) << path;
        der->assign(static_cast<size_t>(i2d_X509(x, nullptr)), 0);
        uint8_t *w = der->data();
        i2d_X509(x, &w);
        X509_free(x);
    }
};

TEST_F(CertTrip, CertificatesAreStoredReadAndRemoved) {
    Bytes pem, der;
    read_cert(pki_.e2e_owner_ca, &pem, &der);
    uint8_t buf[4096] = {};
    // The owner CA's certificate is the partition owner's from the start.
    uint32_t len = sizeof buf;
    ASSERT_EQ(Zym2GetCert(session_, ZYM2_CERT_PARTITION_OWNER, buf, &len), 0u);
    EXPECT_EQ(Bytes(buf, buf + len), der);
    // A stored one takes its place.
    Bytes other_pem, other_der;
    read_cert(pki_.e2e_foreign_ca_cert, &other_pem, &other_der);
    ASSERT_EQ(Zym2StoreCert(session_, ZYM2_CERT_PARTITION_OWNER, other_der.data(),
                            static_cast<uint32_t>(other_der.size())),
              0u);
    len = sizeof buf;
    ASSERT_EQ(Zym2GetCert(session_, ZYM2_CERT_PARTITION_OWNER, buf, &len), 0u);
    EXPECT_EQ(Bytes(buf, buf + len), other_der);
    ASSERT_EQ(Zym2StoreCert(session_, ZYM2_CERT_PARTITION_OWNER, pem.data(),
                            static_cast<uint32_t>(pem.size())),
              0u);
    len = sizeof buf;
    ASSERT_EQ(Zym2GetCert(session_, ZYM2_CERT_PARTITION_OWNER, buf, &len), 0u);
    EXPECT_EQ(Bytes(buf, buf + len), der);
    uint32_t small = 10;
    EXPECT_EQ(Zym2GetCert(session_, ZYM2_CERT_PARTITION_OWNER, buf, &small), 0x4000020Eu);
    EXPECT_EQ(small, der.size()) << "the length needed";
    len = sizeof buf;
    EXPECT_EQ(Zym2GetCert(session_, ZYM2_CERT_HSM_OWNER_CERT, buf, &len), kCertMissing);
    // The node's own partition certificate is there from the first read.
    len = sizeof buf;
    ASSERT_EQ(Zym2GetCert(session_, ZYM2_CERT_PARTITION, buf, &len), 0u);
    // The node's own certificates are read as PEM text.
    BIO *text = BIO_new_mem_buf(buf, static_cast<int>(len));
    X509 *own = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
    BIO_free(text);
    ASSERT_NE(own, nullptr);
    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(own), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "hsmsim node 0 partition PARTITION_1");
    X509_free(own);

    // PARTITION_TA by slot, with its version.
    Bytes ta_pem, ta_der;
    read_cert(pki_.ca_cert, &ta_pem, &ta_der);
    ASSERT_EQ(Zym2StoreCert2(session_, ZYM2_CERT_PARTITION_TA, ta_der.data(),
                             static_cast<uint32_t>(ta_der.size()), 2, 7),
              0u);
    uint32_t version = 0;
    len = sizeof buf;
    ASSERT_EQ(Zym2GetCert2(session_, ZYM2_CERT_PARTITION_TA, buf, &len, 2, &version), 0u);
    EXPECT_EQ(version, 7u);
    EXPECT_EQ(Bytes(buf, buf + len), ta_der);
    len = sizeof buf;
    EXPECT_EQ(Zym2GetCert2(session_, ZYM2_CERT_PARTITION_TA, buf, &len, 1, &version), kTaMissing);
    ASSERT_EQ(Zym2RemoveCert(session_, ZYM2_CERT_PARTITION_TA, 2), 0u);
    EXPECT_EQ(Zym2RemoveCert(session_, ZYM2_CERT_PARTITION_TA, 2), kTaMissing);

    const uint8_t junk[40] = {0x30, 0x03};
    EXPECT_EQ(Zym2StoreCert(session_, ZYM2_CERT_HSM, junk, sizeof junk), hsmsim::kHsmInvalidInput);

    // A zeroisation takes the partition's certificates with it.
    ASSERT_EQ(Zym2ZeroizeHSM(session_), 0u);
    len = sizeof buf;
    EXPECT_EQ(Zym2GetCert(session_, ZYM2_CERT_PARTITION_OWNER, buf, &len), 0xE8u);
}

// The HSM and partition certificates certify one RSA-2048 key of the node,
// so that its 256-byte signatures and RSA-OAEP blocks check against either.
TEST_F(CertTrip, HsmAndPartitionCertificatesShareOneRsa2048Key) {
    EVP_PKEY *keys[2] = {};
    const uint32_t types[2] = {ZYM2_CERT_HSM, ZYM2_CERT_PARTITION};
    for (int i = 0; i < 2; ++i) {
        uint8_t buf[4096] = {};
        uint32_t len = sizeof buf;
        ASSERT_EQ(Zym2GetCert(session_, types[i], buf, &len), 0u);
        BIO *text = BIO_new_mem_buf(buf, static_cast<int>(len));
        X509 *x = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
        BIO_free(text);
        ASSERT_NE(x, nullptr) << types[i];
        keys[i] = X509_get_pubkey(x);
        X509_free(x);
        ASSERT_NE(keys[i], nullptr);
        EXPECT_EQ(EVP_PKEY_get_base_id(keys[i]), EVP_PKEY_RSA);
        EXPECT_EQ(EVP_PKEY_get_bits(keys[i]), 2048);
    }
    EXPECT_EQ(EVP_PKEY_eq(keys[0], keys[1]), 1);
    EVP_PKEY_free(keys[0]);
    EVP_PKEY_free(keys[1]);
}

TEST_F(CertTrip, TheNodesCertificateRequestVerifies) {
    uint8_t buf[2048] = {};
    uint32_t len = sizeof buf;
    ASSERT_EQ(Zym2GetCertReq(session_, ZYM2_CERT_PARTITION, buf, &len), 0u);
    const uint8_t *p = buf;
    X509_REQ *req = d2i_X509_REQ(nullptr, &p, len);
    ASSERT_NE(req, nullptr);
    EVP_PKEY *key = X509_REQ_get0_pubkey(req);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, key), 1);
    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "hsmsim node 0 partition PARTITION_1");
    X509_REQ_free(req);
}

TEST_F(CertTrip, PeerCertificateRandomAndSecureBoot) {
    Bytes pem, der;
    read_cert(pki_.e2e_server.cert, &pem, &der);
    uint8_t out[1024] = {};
    uint32_t len = sizeof out;
    ASSERT_EQ(Zym2CertAuthPeerCertVerify(session_, der.data(), static_cast<uint32_t>(der.size()), 0,
                                         out, &len),
              0u);
    const uint8_t *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    Bytes spki(static_cast<size_t>(i2d_PUBKEY(X509_get0_pubkey(x), nullptr)));
    uint8_t *w = spki.data();
    i2d_PUBKEY(X509_get0_pubkey(x), &w);
    X509_free(x);
    EXPECT_EQ(Bytes(out, out + len), spki) << "the peer's public key";
    const uint8_t junk[20] = {1};
    len = sizeof out;
    EXPECT_EQ(Zym2CertAuthPeerCertVerify(session_, junk, sizeof junk, 0, out, &len),
              hsmsim::kHsmInvalidInput);

    uint8_t r1[64] = {}, r2[64] = {};
    ASSERT_EQ(Zym2GetSourceRandom(session_, 0, r1), 0u);
    ASSERT_EQ(Zym2GetSourceRandom(session_, 0, r2), 0u);
    EXPECT_NE(Bytes(r1, r1 + 64), Bytes(r2, r2 + 64));

    const uint8_t boot[10] = {1, 2, 3};
    EXPECT_EQ(Zym2CertAuthSecureBoot(0, boot, sizeof boot), 0u);
}

}  // namespace

}  // namespace admintrip
