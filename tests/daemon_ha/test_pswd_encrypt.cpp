// The password block against the tests' own block made with OpenSSL's
// padding (same bytes for the same IV) and decrypted again with it: its
// layout (password, the session handle's low 30 bits big-endian, the nonce,
// PKCS#7 padding), its sizes, and that every refusal comes before any
// randomness is drawn.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/pswd_block/pswd_block.h"
#include "pswd_encrypt.h"

namespace awtest {
namespace {

// These are globals because pswd_set_random takes a plain function, which has no fixture to reach.
// SetUp sets both back, so each test counts its own draws from 0.
int g_draws = 0;
bool g_fail = false;
// Follows the return convention of RAND_bytes, 1 for success and 0 for failure. A 16-byte IV comes
// out as A0, A1 up to AF. A failing call still counts as a draw and still fills the buffer.
int fixed_iv(unsigned char *buf, int len) {
    ++g_draws;
    for (int i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(0xA0 + i);
    return g_fail ? 0 : 1;
}

class PswdBlock : public testing::Test {
  protected:
    PswdEncInput in_{};
    EncPswdBuf out_{};

    void SetUp() override {
        g_draws = 0;
        g_fail = false;
        pswd_set_random(fixed_iv);
        in_.id = 0xC0001234;  // device bits 31-30 are not part of the value
        for (int i = 0; i < 32; ++i) in_.pek[i] = static_cast<uint8_t>(i * 7 + 1);
        in_.pek_len = 32;
    }
    // The random source outlives the fixture. A null pointer brings back the default one, so the
    // fixed IV does not reach later tests.
    void TearDown() override { pswd_set_random(nullptr); }

    // Copies no more than the field holds but records the full length, so a password of 33
    // characters is announced as 33 without an overrun. The whole nonce field is filled whatever
    // nonce_len says. The PEK and its length stay as they were.
    void set(const std::string &pswd, size_t nonce_len) {
        std::memset(in_.pswd, 0, sizeof in_.pswd);
        std::memcpy(in_.pswd, pswd.data(), std::min(pswd.size(), sizeof in_.pswd));
        in_.pswd_len = static_cast<uint32_t>(pswd.size());
        for (size_t i = 0; i < sizeof in_.nonce; ++i) in_.nonce[i] = static_cast<uint8_t>(0x50 + i);
        in_.nonce_len = static_cast<uint16_t>(nonce_len);
    }

    // OpenSSL's own decryption of the block; `padding` checks PKCS#7.
    std::vector<uint8_t> decrypt(bool padding) const {
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        // EVP_DecryptUpdate may need up to one cipher block more than its input. The resize below
        // cuts the buffer to what was really written.
        std::vector<uint8_t> plain(out_.len + 16);
        int n = 0, fin = 0;
        // The IV is the first 16 bytes of the block, so the ciphertext starts at offset 16. With
        // padding off, the final call strips nothing and the padding bytes stay in the result.
        bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, in_.pek, out_.data) == 1 &&
                  EVP_CIPHER_CTX_set_padding(c, padding ? 1 : 0) == 1 &&
                  EVP_DecryptUpdate(c, plain.data(), &n, out_.data + 16,
                                    static_cast<int>(out_.len - 16)) == 1 &&
                  EVP_DecryptFinal_ex(c, plain.data() + n, &fin) == 1;
        EVP_CIPHER_CTX_free(c);
        EXPECT_TRUE(ok);
        plain.resize(static_cast<size_t>(n + fin));
        return plain;
    }

    std::vector<uint8_t> expected_plain(const std::string &pswd, size_t nonce_len) const {
        std::vector<uint8_t> p(pswd.begin(), pswd.end());
        // The id 0xC0001234 without its top two bits is 0x00001234, hence 00 00 12 34 between
        // password and nonce.
        for (uint8_t b : {0x00, 0x00, 0x12, 0x34}) p.push_back(b);
        p.insert(p.end(), in_.nonce, in_.nonce + nonce_len);
        return p;
    }
};

TEST_F(PswdBlock, KnownLayoutsDecryptWithOpenSsl) {
    // block_len is the 16-byte IV plus L plus the padding, where L is password + 4 + nonce. First
    // row: 7 + 4 + 8 = 19, padded by 13 to 32, plus 16 gives 48. Largest: 32 + 4 + 128 = 164,
    // padded by 12 to 176, plus 16 gives 192.
    struct Row {
        std::string pswd;
        size_t nonce_len;
        uint32_t block_len;
        uint8_t pad;
    } rows[] = {
        {"abcdefg", 8, 48, 13},                // L = 19
        {std::string(20, 'p'), 8, 64, 16},     // L = 32: a whole block of 16
        {std::string(12, 'q'), 0, 48, 16},     // L = 16, no nonce
        {std::string(32, 'r'), 128, 192, 12},  // the largest block
        {std::string(7, 's'), 4, 32, 1},       // L = 15
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.pswd.size());
        set(r.pswd, r.nonce_len);
        ASSERT_EQ(encrypt_pswd_with_extended_nonces(&in_, &out_), 0u);
        EXPECT_EQ(out_.len, r.block_len);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(out_.data[i], 0xA0 + i);  // the IV leads
        EXPECT_EQ(decrypt(true), expected_plain(r.pswd, r.nonce_len));
        const aw::testblock::Bytes nonce(in_.nonce, in_.nonce + r.nonce_len);
        // The second builder is given the IV found in the output, so the two blocks can be
        // compared byte for byte.
        EXPECT_EQ(aw::testblock::password_block(in_.pek, in_.id, r.pswd, nonce, out_.data),
                  aw::testblock::Bytes(out_.data, out_.data + out_.len));
        // Decrypting without the padding check keeps the padding, so its bytes can be checked one
        // by one.
        std::vector<uint8_t> raw = decrypt(false);
        ASSERT_EQ(raw.size(), r.block_len - 16u);
        for (size_t i = raw.size() - r.pad; i < raw.size(); ++i) EXPECT_EQ(raw[i], r.pad);
    }
    // One draw for each of the five rows.
    EXPECT_EQ(g_draws, 5);
}

TEST_F(PswdBlock, RefusalsComeBeforeAnyRandomness) {
    // The printed text tells apart refusals that share a status: lengths 6 and 33 name the limits,
    // while an empty password counts as an invalid argument.
    struct Row {
        const char *name;
        std::string pswd;
        uint16_t pek_len;
        size_t nonce_len;
        uint32_t status;
        const char *printed;
    } rows[] = {
        {"6 characters", "abcdef", 32, 8, 0x40000206, "min pswd len 7 and max pswd len 32"},
        {"33 characters", std::string(33, 'x'), 32, 8, 0x40000206,
         "min pswd len 7 and max pswd len 32"},
        {"empty", "", 32, 8, 0x40000206, "Invalid arguments"},
        {"PEK of 31 bytes", "abcdefg", 31, 8, 129, "Invalid arguments"},
        {"nonce of 129 bytes", "abcdefg", 32, 129, 0x40000206, "Invalid arguments"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        set(r.pswd, r.nonce_len);
        if (r.pswd.size() > 32) in_.pswd_len = 33;
        in_.pek_len = r.pek_len;
        testing::internal::CaptureStdout();
        EXPECT_EQ(encrypt_pswd_with_extended_nonces(&in_, &out_), r.status);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(r.printed), std::string::npos);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(encrypt_pswd_with_extended_nonces(nullptr, &out_), 0x40000206u);
    EXPECT_EQ(encrypt_pswd_with_extended_nonces(&in_, nullptr), 0x40000206u);
    testing::internal::GetCapturedStdout();
    // Covers the five rows and both null calls, since nothing resets the counter in between.
    EXPECT_EQ(g_draws, 0);

    set("abcdefg", 8);
    // The input is valid again here: set() restores password and nonce, and the last row left
    // pek_len at 32. The failing random source is thus the one reason for the refusal.
    g_fail = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(encrypt_pswd_with_extended_nonces(&in_, &out_), 0x40000101u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("RAND_bytes failed"), std::string::npos);
}

TEST_F(PswdBlock, EveryBlockHasAFreshIv) {
    pswd_set_random(nullptr);
    set("abcdefg", 8);
    EncPswdBuf first{};
    ASSERT_EQ(encrypt_pswd_with_extended_nonces(&in_, &first), 0u);
    ASSERT_EQ(encrypt_pswd_with_extended_nonces(&in_, &out_), 0u);
    EXPECT_NE(std::memcmp(first.data, out_.data, 16), 0);
    // The 19 bytes of plaintext pad to 32 of ciphertext. Under CBC a new IV changes the first
    // cipher block, and the chaining carries that on into the second.
    EXPECT_NE(std::memcmp(first.data + 16, out_.data + 16, 32), 0);
    EXPECT_EQ(decrypt(true), expected_plain("abcdefg", 8));
}

}  // namespace
}  // namespace awtest
