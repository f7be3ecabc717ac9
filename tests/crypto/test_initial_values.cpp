// The node's H(0) table, which every request of hash types 4 to 6 and
// every DRBG request must match, is OpenSSL's own initial state (the
// deprecated SHA*_Init calls expose it).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "engine_crypto.h"

namespace {

TEST(InitialValues, AreOpenSslsInitialState) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA512_CTX c512, c384;
    SHA256_CTX c224;
    SHA512_Init(&c512);
    SHA384_Init(&c384);
    SHA224_Init(&c224);
#pragma GCC diagnostic pop
    auto words64 = [](const SHA512_CTX &c) {
        hsmsim::EngineBytes out;
        for (uint64_t w : c.h)
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
        return out;
    };
    hsmsim::EngineBytes sha224;
    for (uint32_t w : c224.h)
        for (int i = 3; i >= 0; --i) sha224.push_back(static_cast<uint8_t>(w >> (8 * i)));
    EXPECT_EQ(hsmsim::initial_hash_value(5), words64(c512));
    EXPECT_EQ(hsmsim::initial_hash_value(4), words64(c384));
    EXPECT_EQ(hsmsim::initial_hash_value(6), sha224);
    for (uint32_t other : {1u, 2u, 3u, 7u, 8u, 12u})
        EXPECT_TRUE(hsmsim::initial_hash_value(other).empty()) << other;
}

}  // namespace
