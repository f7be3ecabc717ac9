// The PEM private key reading of importPrivateKey with no HSM: the facts an
// import needs by key kind, and the handle-reference marker, which only an
// exponent long enough to hold the handle can carry.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "private_key_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes marked(size_t len, uint64_t handle) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(0xEEFCFCEAu >> (8 * (i % 4)));
    for (size_t i = 8; i < 16 && i < len; ++i) b[i] = static_cast<uint8_t>(handle >> (8 * (i - 8)));
    return b;
}

TEST(HandleRefMarker, OnlyAnExponentOfSixteenBytesOrMoreCarriesIt) {
    const struct {
        size_t len;
        bool marker;
    } rows[] = {{4, false}, {8, false}, {12, false}, {15, false}, {16, true}, {256, true}};
    for (const auto &r : rows) {
        Bytes d = marked(r.len, 0x1122334455667788ull);
        BIGNUM *bn = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
        uint64_t handle = 0;
        EXPECT_EQ(keyutil::handle_ref_marker(bn, &handle), r.marker) << r.len;
        if (r.marker) EXPECT_EQ(handle, 0x1122334455667788ull);
        BN_free(bn);
    }
    // The older marker word counts too; any other does not.
    Bytes d = marked(32, 300);
    d[0] = 0xED, d[1] = 0xFE, d[2] = 0xFE, d[3] = 0xCA;
    BIGNUM *bn = BN_bin2bn(d.data(), 32, nullptr);
    uint64_t handle = 0;
    EXPECT_TRUE(keyutil::handle_ref_marker(bn, &handle));
    EXPECT_EQ(handle, 300u);
    BN_set_word(bn, 0x1234);
    EXPECT_FALSE(keyutil::handle_ref_marker(bn, &handle));
    BN_free(bn);
}

std::string pem(EVP_PKEY *k) {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

keyutil::PrivateKeyFacts facts_of(const std::string &text, StatusCode *st) {
    BIO *b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    keyutil::PrivateKeyFacts f;
    *st = keyutil::read_private_key_facts(b, nullptr, &f);
    BIO_free(b);
    return f;
}

TEST(PrivateKeyFacts, ByKeyKind) {
    EVP_PKEY *rsa = EVP_RSA_gen(1028);  // 1028 bits: the modulus bits round up to 1032
    StatusCode st = 0;
    keyutil::PrivateKeyFacts f = facts_of(pem(rsa), &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(f.key_type, 0u);
    EXPECT_EQ(f.public_exponent, 65537u);
    EXPECT_EQ(f.modulus_bits, 1032u);
    EXPECT_FALSE(f.der.empty());
    EVP_PKEY_free(rsa);
    const struct {
        const char *type;
        const char *group;
        uint32_t curve;
    } rows[] = {{"EC", "P-256", 415},
                {"EC", "secp256k1", 714},
                {"X25519", nullptr, 1034},
                {"X448", nullptr, 1035},
                {"ED25519", nullptr, 1087}};
    for (const auto &r : rows) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, r.type, nullptr);
        EVP_PKEY *k = nullptr;
        EVP_PKEY_keygen_init(ctx);
        if (r.group) EVP_PKEY_CTX_set_group_name(ctx, r.group);
        EVP_PKEY_keygen(ctx, &k);
        EVP_PKEY_CTX_free(ctx);
        f = facts_of(pem(k), &st);
        EXPECT_EQ(st, 0u) << r.type;
        EXPECT_EQ(f.key_type, 3u) << r.type;
        EXPECT_EQ(f.curve_id, r.curve) << r.type;
        EVP_PKEY_free(k);
    }
    facts_of("not a key", &st);
    EXPECT_EQ(st, 0x4000021cu);
}

// An RSA key whose parts are sized so that its PKCS#8 DER is exactly `der_len`
// bytes (the values need not make a working key: only the encoding counts).
// An RSA key with a coefficient of `coef` bytes (the values need not make a
// working key: only the encoding counts), and the length of its PKCS#8 DER.
EVP_PKEY *rsa_with_coefficient(size_t coef, int *der_len) {
    auto bn = [](size_t len, uint8_t fill) {
        std::vector<uint8_t> b(len, fill);
        b[0] = 0x40;  // no sign byte, no leading zero
        return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    };
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    BIGNUM *parts[] = {bn(2048, 0x55), bn(3, 1),      bn(2048, 0x33), bn(768, 0x71),
                       bn(768, 0x73),  bn(768, 0x75), bn(768, 0x77),  bn(coef, 0x79)};
    BN_set_word(parts[1], 65537);
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (size_t i = 0; i < 8; ++i) OSSL_PARAM_BLD_push_BN(bld, names[i], parts[i]);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *k = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *p : parts) BN_free(p);
    PKCS8_PRIV_KEY_INFO *info = k ? EVP_PKEY2PKCS8(k) : nullptr;
    *der_len = info ? i2d_PKCS8_PRIV_KEY_INFO(info, nullptr) : -1;
    PKCS8_PRIV_KEY_INFO_free(info);
    return k;
}

// The PEM of such a key whose PKCS#8 DER is exactly `der_len` bytes: each
// coefficient byte adds one byte to the encoding.
std::string rsa_pem_of_der_len(size_t der_len) {
    int len = 0;
    EVP_PKEY_free(rsa_with_coefficient(900, &len));
    const size_t coef = 900 + der_len - static_cast<size_t>(len);
    EVP_PKEY *k = rsa_with_coefficient(coef, &len);
    std::string text = k && len == static_cast<int>(der_len) ? pem(k) : std::string();
    EVP_PKEY_free(k);
    return text;
}

// The key data goes whole or not at all: an encoding over 8192 bytes is
// refused, never cut to the buffer.
TEST(PrivateKeyFacts, DerOverTheBufferIsRefusedNotCut) {
    for (size_t len : {size_t{8192}, size_t{8193}}) {
        SCOPED_TRACE(len);
        const std::string text = rsa_pem_of_der_len(len);
        ASSERT_FALSE(text.empty());
        StatusCode st = 0;
        keyutil::PrivateKeyFacts f = facts_of(text, &st);
        if (len <= keyutil::kMaxPkcs8Der) {
            EXPECT_EQ(st, 0u);
            EXPECT_EQ(f.der.size(), len);
        } else {
            EXPECT_EQ(st, 0x40000089u);
            EXPECT_TRUE(f.der.empty());
        }
    }
}

}  // namespace
