// The test helper's password block against the block's layout: its sizes
// for the edge lengths, the IV in front, and the clear text it hides.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "pswd_block.h"

namespace {

using aw::testblock::Bytes;

const uint8_t kPek[32] = {0x42};

// The last ciphertext block decrypted without removing any padding.
Bytes last_block_raw(const Bytes &block) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(32);
    int n = 0;
    const uint8_t *iv = block.data() + block.size() - 32;
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, kPek, iv);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_DecryptUpdate(c, out.data(), &n, block.data() + block.size() - 16, 16);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(PswdBlock, SizesFollowThePaddingRule) {
    struct Row {
        size_t password, nonce, block;
        uint8_t pad;
    } rows[] = {
        {7, 8, 48, 13},    // L = 19
        {12, 16, 64, 16},  // L = 32: a whole block of padding
        {32, 128, 192, 12},
    };
    for (const Row &r : rows) {
        Bytes nonce(r.nonce, 0x33);
        Bytes b =
            aw::testblock::password_block(kPek, 0xC0000009, std::string(r.password, 'x'), nonce);
        ASSERT_EQ(b.size(), r.block) << r.password << "/" << r.nonce;
        Bytes raw = last_block_raw(b);
        for (size_t i = 16 - r.pad; i < 16; ++i) EXPECT_EQ(raw[i], r.pad) << i;
    }
}

TEST(PswdBlock, CarriesPasswordIdAndNonceBehindTheIv) {
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
    Bytes nonce = {9, 8, 7, 6};
    Bytes b = aw::testblock::password_block(kPek, 0xFFFFFFFF, "secret7", nonce, iv);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), Bytes(iv, iv + 16));
    Bytes plain = aw::testblock::open_block(kPek, b);
    Bytes want = {'s', 'e', 'c', 'r', 'e', 't', '7', 0x3F, 0xFF, 0xFF, 0xFF, 9, 8, 7, 6};
    EXPECT_EQ(plain, want) << "id masked with 0x3fffffff, big-endian";
    Bytes other = aw::testblock::password_block(kPek, 0xFFFFFFFF, "secret7", nonce);
    EXPECT_NE(Bytes(other.begin(), other.begin() + 16), Bytes(iv, iv + 16)) << "a fresh IV";
}

}  // namespace
