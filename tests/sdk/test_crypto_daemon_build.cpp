// The crypto-engine calls in the daemon build: they exist, but its
// serialise-only transport refuses their missing send target, and the 3DES
// resend does not run on that refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "zym2_api.h"
#include "zym2_crypto.h"
#include "zym2_crypto_aead.h"
#include "zym2_crypto_pk.h"

namespace {

// Runs encryption, hashing, RSA and signing calls with small, well-formed arguments, so that the
// status coming back is the transport's and not an argument error. The calls share the in, out, iv
// and id buffers, and the lengths passed by pointer are read again after the refusal. Standard
// output is captured around the whole sequence and searched once at the end.
constexpr StatusCode kNoTarget = 0x4000004B;

TEST(CryptoDaemonBuild, CallsMeetTheMissingTarget) {
    static uint8_t in[32], out[64], iv[16];
    uint32_t id = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2EncryptAes(1, 0, 32, in, out, iv, 0x123, &id), kNoTarget);
    EXPECT_EQ(Zym2Encrypt3Des(1, 0, 32, in, out, iv, 0x123, &id), kNoTarget);
    EXPECT_EQ(Zym2Hash(1, 0, SHA256_TYPE, 32, in, out, &id), kNoTarget);
    uint16_t len = 32;
    EXPECT_EQ(Zym2SHA3(1, 0, SHA3_256_TYPE, 32, in, &len, out, &id), kNoTarget);
    uint16_t out_len = 32;
    DecryptEncryptArgs a{};
    a.decrypt_cipher = a.encrypt_cipher = ZYM2_CIPHER_AES;
    a.decrypt_mode = a.encrypt_mode = ZYM2_MODE_ECB;
    a.input = in;
    a.input_length = 32;
    a.output = out;
    a.output_length = &out_len;
    EXPECT_EQ(Zym2DecryptAndEncrypt(&a), kNoTarget);
    uint64_t len64 = 32;
    EXPECT_EQ(Zym2EncryptAesGcm3(1, 0, iv, 12, 0x123, 0, nullptr, 32, in, out, &len64, out, &id),
              kNoTarget);
    EXPECT_EQ(len64, 32u) << "nothing came back to convert";
    // Starts at 64, unlike the 32-byte input, so a length left at 32 or 0 would show.
    uint16_t len16 = 64;
    EXPECT_EQ(Zym2Pkcs1v15Dec2(1, 0, 0x123, 0, 32, in, out, 0, &len16, &id), kNoTarget);
    EXPECT_EQ(len16, 64u) << "restored after the failure";
    EXPECT_EQ(Zym2ECDSASign(1, 0, ZYM2_CURVE_P256, 0x123, in, 32, in, 32, out, out, &id),
              kNoTarget);
    uint16_t prime = 32;
    EXPECT_EQ(Zym2EdDSASign(1, 0, &prime, 0x123, 0, nullptr, 0, in, 32, out, nullptr, &id),
              kNoTarget);
    std::fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    // One match anywhere in the capture is enough: this shows that some call printed the text, not
    // that each one did.
    EXPECT_NE(printed.find("Error: Passed in a NULL buffer_ev"), std::string::npos);
    EXPECT_TRUE(is_crypto_cmd('q'));
}

}  // namespace
