// The PEM private key reading of importPrivateKey with no HSM: the facts an
// import needs by key kind, and the handle-reference marker, which only an
// exponent long enough to hold the handle can carry.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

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

}  // namespace
