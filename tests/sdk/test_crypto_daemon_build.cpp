// The crypto-engine calls in the daemon build: they exist, but its
// serialise-only transport refuses their missing send target, and the 3DES
// resend does not run on that refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "zym2_api.h"
#include "zym2_crypto.h"

namespace {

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
    std::fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Error: Passed in a NULL buffer_ev"), std::string::npos);
    EXPECT_TRUE(is_crypto_cmd('q'));
}

}  // namespace
