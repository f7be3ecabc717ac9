// EMSA-PSS blocks and signature checks against OpenSSL's own RSA-PSS: a
// block from the add helper, raw-signed, verifies as a PSS signature; the
// block inside an OpenSSL PSS signature passes the verify helper.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "zym2_host_crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both keys are made once for the suite and shared, so a test must not free or change them.
// raw_sign and raw_open do the bare RSA step and pss_ctx the complete OpenSSL scheme, which lets a
// test replace either half with the helper under test.
class HostPss : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        key1024_ = EVP_RSA_gen(1024);
        key2048_ = EVP_RSA_gen(2048);
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(key1024_);
        EVP_PKEY_free(key2048_);
    }

    // The buffer starts at OpenSSL's largest digest size and is cut to the length written, so
    // size() is exact: 32 for type 3, 28 for type 6.
    static Bytes digest(uint32_t hash_type, const std::string &msg) {
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        EVP_Digest(msg.data(), msg.size(), out.data(), &n, getHashMD(hash_type), nullptr);
        out.resize(n);
        return out;
    }

    // Private-key operation on a modulus-sized block, no padding.
    static Bytes raw_sign(EVP_PKEY *key, const Bytes &block) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
        Bytes sig(n);
        // Without padding OpenSSL needs input exactly as long as the modulus. The chain stops at
        // the first failure, the context is freed either way, and the empty result then fails the
        // caller's size check.
        bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_sign(ctx, sig.data(), &n, block.data(), block.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        return ok ? sig : Bytes{};
    }

    // Public-key operation, no padding: the encoded block of a signature.
    static Bytes raw_open(EVP_PKEY *key, const Bytes &sig) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
        Bytes em(n);
        bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_verify_recover(ctx, em.data(), &n, sig.data(), sig.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        return ok ? em : Bytes{};
    }

    // Init must come first, and PSS padding before the salt length, which OpenSSL refuses under
    // other paddings. The explicit length makes verification demand exactly that salt. A failed
    // step marks the test as failed but still returns the context, which the caller frees.
    static EVP_PKEY_CTX *pss_ctx(EVP_PKEY *key, uint32_t hash_type, int salt, bool sign) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        bool ok = (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, getHashMD(hash_type)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt) == 1;
        EXPECT_TRUE(ok);
        return ctx;
    }

    struct Case {
        EVP_PKEY *key;
        uint32_t hash_type;
        int32_t salt;
    };
    // Fifteen cases use the 2048-bit key and two the 1024-bit one. Type 2 has a 20-byte digest, so
    // its salt of 20 runs twice.
    static std::vector<Case> cases() {
        std::vector<Case> all;
        for (uint32_t h = 2; h <= 6; ++h) {
            int32_t h_len = EVP_MD_get_size(getHashMD(h));
            for (int32_t salt : {0, 20, h_len}) all.push_back({key2048_, h, salt});
        }
        // The bound on a 128-byte modulus: 62 for SHA-512.
        all.push_back({key1024_, 5, 62});
        all.push_back({key1024_, 3, 32});
        return all;
    }

    static EVP_PKEY *key1024_;
    static EVP_PKEY *key2048_;
};

EVP_PKEY *HostPss::key1024_ = nullptr;
EVP_PKEY *HostPss::key2048_ = nullptr;

// Two limits apply to the salt: the digest length, and the modulus length less the digest length
// less 2. SHA-512 in 128 bytes allows 128 - 64 - 2 = 62, so 63 fails; SHA-256 in 256 bytes would
// have room for 222 but stops at 32. The value -1, which OpenSSL itself reads as a salt of digest
// length, is refused.
TEST_F(HostPss, SaltBound) {
    struct Row {
        uint32_t hash_type, mod_len;
        int32_t salt;
        StatusCode rc;
        const char *printed;
    } rows[] = {
        {5, 128, 62, 0, ""},
        {5, 128, 63, 0x40000206, "Invalid salt length "},
        {3, 256, 32, 0, ""},
        {3, 256, 33, 0x40000206, "Invalid salt length "},
        {3, 256, -1, 0x40000206, "Invalid salt length "},
        {2, 128, 20, 0, ""},
        {2, 128, 0, 0, ""},
        {6, 512, 28, 0, ""},
        {1, 256, 16, 0x40000206, "Invalid hashType"},
        {7, 256, 16, 0x40000206, "Invalid hashType"},
        {3, 127, 16, 0x40000206, "Invalid modulus size"},
        {3, 513, 16, 0x40000206, "Invalid modulus size"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.hash_type) + "/" + std::to_string(r.mod_len) + "/" +
                     std::to_string(r.salt));
        testing::internal::CaptureStdout();
        EXPECT_EQ(validate_rsa_pss_padding_inputs(r.hash_type, r.mod_len, r.salt), r.rc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
    }
    // The verify form's own texts.
    Bytes em(256), hash(64);
    // One capture spans all four calls, so their texts run together in call order. The salt text
    // here has no trailing space, unlike the rows above.
    testing::internal::CaptureStdout();
    EXPECT_EQ(aw_verify_rsa_pss_padding(em.data(), hash.data(), 3, 100, 0), 0x40000206u);
    EXPECT_EQ(aw_verify_rsa_pss_padding(em.data(), hash.data(), 3, 256, 33), 0x40000206u);
    EXPECT_EQ(aw_add_rsa_pss_padding(nullptr, hash.data(), 3, 256, 0), 0x40000206u);
    EXPECT_EQ(aw_verify_rsa_pss_padding(em.data(), nullptr, 3, 256, 0), 0x40000206u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid modulus size 100\nInvalid salt lengthNULL mHash or EMNULL mHash or EM");
}

TEST_F(HostPss, EncodedBlockRawSignedVerifiesAsPssSignature) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(std::to_string(c.hash_type) + "/" + std::to_string(c.salt));
        uint32_t mod_len = static_cast<uint32_t>(EVP_PKEY_get_size(c.key));
        Bytes hash = digest(c.hash_type, "message to sign");
        Bytes em(mod_len);
        ASSERT_EQ(aw_add_rsa_pss_padding(em.data(), hash.data(), c.hash_type, mod_len, c.salt), 0u);
        // PSS leaves the top bit of the block clear, so the number stays below the modulus, as the
        // raw operation requires.
        Bytes sig = raw_sign(c.key, em);
        ASSERT_EQ(sig.size(), mod_len);
        EVP_PKEY_CTX *ctx = pss_ctx(c.key, c.hash_type, c.salt, false);
        EXPECT_EQ(EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        // Our own check of the block agrees.
        EXPECT_EQ(aw_verify_rsa_pss_padding(em.data(), hash.data(), c.hash_type, mod_len, c.salt),
                  0u);
    }
}

TEST_F(HostPss, VerifyHelperAcceptsTheBlockOfAnOpenSslSignature) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(std::to_string(c.hash_type) + "/" + std::to_string(c.salt));
        uint32_t mod_len = static_cast<uint32_t>(EVP_PKEY_get_size(c.key));
        Bytes hash = digest(c.hash_type, "signed by OpenSSL");
        EVP_PKEY_CTX *ctx = pss_ctx(c.key, c.hash_type, c.salt, true);
        size_t n = mod_len;
        Bytes sig(n);
        ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &n, hash.data(), hash.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        Bytes em = raw_open(c.key, sig);
        ASSERT_EQ(em.size(), mod_len);
        EXPECT_EQ(aw_verify_rsa_pss_padding(em.data(), hash.data(), c.hash_type, mod_len, c.salt),
                  0u);

        testing::internal::CaptureStdout();
        Bytes other = digest(c.hash_type, "something else");
        EXPECT_EQ(aw_verify_rsa_pss_padding(em.data(), other.data(), c.hash_type, mod_len, c.salt),
                  128u);
        Bytes bent = em;
        // The middle byte falls in a different field from case to case. With SHA-512 and a 62-byte
        // salt in 128 bytes, the masked part is 128 - 64 - 1 = 63 bytes, so byte 64 is in the
        // hash; with SHA-256 and a 32-byte salt it is the second salt byte.
        bent[mod_len / 2] ^= 0x10;
        EXPECT_EQ(aw_verify_rsa_pss_padding(bent.data(), hash.data(), c.hash_type, mod_len, c.salt),
                  128u);
        // One byte less of salt moves the expected 0x01 separator, so the block no longer fits. A
        // salt of 0 is left out because -1 would be a bad argument and not a mismatch.
        if (c.salt > 0)
            EXPECT_EQ(
                aw_verify_rsa_pss_padding(em.data(), hash.data(), c.hash_type, mod_len, c.salt - 1),
                128u);
        // The capture covers two or three failing calls; the 28 characters compared are the start
        // of the first text.
        EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 28),
                  "verifying RSA padding failed");
    }
}

TEST_F(HostPss, VerifySignature) {
    Bytes hash = digest(3, "file contents");
    // RSA PKCS#1 v1.5 with SHA-256's digest info.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key2048_, nullptr);
    size_t n = 256;
    Bytes sig(n);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &n, hash.data(), hash.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    // The last argument switches the RSA settings on. A result of 1 is a match and 0 a mismatch,
    // while the negative values below stand for errors.
    EXPECT_EQ(verify_signature(key2048_, sig.data(), 256, hash.data(), 32, 1), 1);
    Bytes other = digest(3, "other contents");
    EXPECT_EQ(verify_signature(key2048_, sig.data(), 256, other.data(), 32, 1), 0);

    // ECDSA over a digest, without the RSA settings.
    EVP_PKEY *ec = EVP_EC_gen("prime256v1");
    ctx = EVP_PKEY_CTX_new(ec, nullptr);
    // 128 is only the capacity: a P-256 signature in DER takes at most 72 bytes, and signing sets
    // n to the true length, which the checks below must pass on instead of the vector's size.
    n = 128;
    Bytes ecsig(n);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx, ecsig.data(), &n, hash.data(), hash.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(verify_signature(ec, ecsig.data(), static_cast<uint32_t>(n), hash.data(), 32, 0), 1);
    EXPECT_LE(verify_signature(ec, ecsig.data(), static_cast<uint32_t>(n), other.data(), 32, 0), 0);
    // RSA settings on an EC key are an error.
    EXPECT_LT(verify_signature(ec, ecsig.data(), static_cast<uint32_t>(n), hash.data(), 32, 1), 0);
    EXPECT_LT(verify_signature(nullptr, ecsig.data(), 1, hash.data(), 32, 0), 0);
    EVP_PKEY_free(ec);
}

}  // namespace
