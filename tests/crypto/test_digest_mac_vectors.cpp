// Digests and MACs through the direct build's calls on a simulated node:
// FIPS 180-4 examples one-shot and split over start, update and finish;
// FIPS 202 through the SHA-3 call; RFC 4231 and RFC 2202 HMAC plain and
// verified, one-shot and multi-part, with a flipped byte refused; RFC 4493
// CMAC made and verified. Every value is also recomputed on the host.
#include <openssl/core_names.h>

#include "crypto_fixture.h"

namespace {

using namespace cryptotest;

// Both messages are reached by reference from the digest tables, so they must be defined above
// kDigests and outlive the tests.
const Bytes kAbc = text("abc");
// 56 bytes. With SHA-256's 0x80 byte and 8-byte length that makes 65, one more than a 64-byte
// block holds, so the padding spills into a second block.
const Bytes kTwoBlocks = text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");

// Hashes on the host with OpenSSL. A nonzero xof_len selects the extendable-output finish and sets
// the output size; zero gives the digest's natural length. A failed step yields an empty result,
// which cannot equal an expected digest, so callers need no separate error check.
Bytes host_digest(const char *name, const Bytes &in, size_t xof_len = 0) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    Bytes out(xof_len ? xof_len : EVP_MAX_MD_SIZE);
    unsigned n = 0;
    bool ok = md && c && EVP_DigestInit_ex2(c, md, nullptr) == 1 &&
              EVP_DigestUpdate(c, in.data(), in.size()) == 1 &&
              (xof_len ? EVP_DigestFinalXOF(c, out.data(), xof_len) == 1
                       : EVP_DigestFinal_ex(c, out.data(), &n) == 1);
    EVP_MD_CTX_free(c);
    EVP_MD_free(md);
    out.resize(ok ? (xof_len ? xof_len : n) : 0);
    return out;
}

// Computes a MAC on the host. The caller names the parameter that carries alg, because HMAC is
// configured by a digest and CMAC by a cipher. As in host_digest, failure comes back as an empty
// result.
Bytes host_mac(const char *mac, const char *param, const char *alg, const Bytes &key,
               const Bytes &in) {
    EVP_MAC *m = EVP_MAC_fetch(nullptr, mac, nullptr);
    EVP_MAC_CTX *c = m ? EVP_MAC_CTX_new(m) : nullptr;
    // Length 0 makes OpenSSL measure the string itself. The const_cast is there because the
    // OSSL_PARAM constructor takes a char pointer; the name is just read here.
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(param, const_cast<char *>(alg), 0),
                      OSSL_PARAM_construct_end()};
    Bytes out(EVP_MAX_MD_SIZE);
    size_t n = 0;
    bool ok = c && EVP_MAC_init(c, key.data(), key.size(), p) == 1 &&
              EVP_MAC_update(c, in.data(), in.size()) == 1 &&
              EVP_MAC_final(c, out.data(), &n, out.size()) == 1;
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(m);
    out.resize(ok ? n : 0);
    return out;
}

// One message and its expected digest in hex. The name is OpenSSL's for the same algorithm as
// type, so the two must be changed together.
struct DigestRow {
    uint32_t type;
    const char *name;
    const Bytes &message;
    std::string digest;
};

const DigestRow kDigests[] = {
    {SHA1_TYPE, "SHA1", kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {SHA256_TYPE, "SHA256", kAbc,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {SHA256_TYPE, "SHA256", kTwoBlocks,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {SHA224_TYPE, "SHA224", kAbc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {SHA384_TYPE, "SHA384", kAbc,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
     "8086072ba1e7cc2358baeca134c825a7"},
    {SHA512_TYPE, "SHA512", kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

class DigestMacVectors : public CryptoFixture {};

TEST_F(DigestMacVectors, Fips180OneShotAndSplit) {
    for (const DigestRow &r : kDigests) {
        SCOPED_TRACE(r.name);
        Bytes want = hex(r.digest);
        // The host checks the table entry before the node is asked, so a mistyped digest stops
        // here and is not mistaken for a fault of the node.
        ASSERT_EQ(host_digest(r.name, r.message), want);
        Bytes got(want.size());
        auto len = static_cast<uint16_t>(r.message.size());
        EXPECT_EQ(Zym2Hash(s_, 0, r.type, len, r.message.data(), got.data(), nullptr), 0u);
        EXPECT_EQ(got, want);
        // Split: the first byte with the start, the middle in updates of
        // 5, the last byte with the finish.
        uint64_t c = context();
        // Cleared so that the comparison after the split run cannot pass on bytes left over from
        // the one-shot call.
        std::fill(got.begin(), got.end(), 0);
        const uint8_t *m = r.message.data();
        ASSERT_EQ(Zym2HashStart(s_, 0, c, r.type, 1, m, nullptr), 0u);
        // Covers bytes 1 to len - 2 and leaves the last for the finish. With len 3 there is one
        // update of 1 byte; with len 56 there are ten of 5 bytes and a last one of 4, from offset
        // 51. Messages must have at least 2 bytes, since start and finish take one each.
        for (uint16_t at = 1; at + 1 < len; at += 5) {
            auto n = static_cast<uint16_t>(std::min(5, len - 1 - at));
            ASSERT_EQ(Zym2HashUpdate(s_, 0, c, r.type, n, m + at, nullptr), 0u);
        }
        EXPECT_EQ(Zym2HashFinish(s_, 0, c, r.type, 1, m + len - 1, got.data(), nullptr), 0u);
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(node_violations(), "");
}

// Hash type 7 has no algorithm; a digest not started answers 0x82.
TEST_F(DigestMacVectors, DigestChoicesOfTheNode) {
    Bytes out(64);
    EXPECT_EQ(Zym2Hash(s_, 0, 7, 3, kAbc.data(), out.data(), nullptr), 0x07u);
    uint64_t c = context();
    // The context is allocated but has had no Zym2HashStart, so there is no running digest for the
    // update to join.
    EXPECT_EQ(Zym2HashUpdate(s_, 0, c, SHA256_TYPE, 3, kAbc.data(), nullptr), 0x82u);
    // SHA-3 through the engine's digest call, with its empty first input.
    EXPECT_EQ(Zym2Hash(s_, 0, SHA3_256_TYPE, 3, kAbc.data(), out.data(), nullptr), 0u);
    // The buffer is sized for the longest digest, so it is cut to SHA3-256's 32 bytes before the
    // comparison.
    out.resize(32);
    EXPECT_EQ(out, host_digest("SHA3-256", kAbc));
}

TEST_F(DigestMacVectors, Fips202ThroughSha3) {
    struct Row {
        uint32_t type;
        const char *name;
        const Bytes &message;
        // Length the call must report back, in bytes.
        uint16_t len;
        std::string digest;
    } rows[] = {
        {SHA3_224_TYPE, "SHA3-224", kAbc, 28,
         "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
        {SHA3_256_TYPE, "SHA3-256", kAbc, 32,
         "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {SHA3_384_TYPE, "SHA3-384", kAbc, 48,
         "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b2"
         "98d88cea927ac7f539f1edf228376d25"},
        {SHA3_512_TYPE, "SHA3-512", kAbc, 64,
         "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
         "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Bytes want = hex(r.digest);
        ASSERT_EQ(host_digest(r.name, r.message), want);
        Bytes got(64);
        // In and out: it goes in as the room in got and must come back as the digest's own length,
        // for instance 28 for SHA3-224. It is set again for each row because the call overwrites
        // it.
        uint16_t len = 64;
        EXPECT_EQ(Zym2SHA3(s_, 0, r.type, 3, r.message.data(), &len, got.data(), nullptr), 0u);
        EXPECT_EQ(len, r.len);
        got.resize(len);
        EXPECT_EQ(got, want);
    }
    // SHAKE squeezes the length asked: the empty message's published
    // outputs, and a longer one checked on the host.
    Bytes got(300);
    // For SHAKE the length going in is the amount of output wanted, not just the room available.
    uint16_t len = 32;
    EXPECT_EQ(Zym2SHA3(s_, 0, SHAKE_128_TYPE, 0, nullptr, &len, got.data(), nullptr), 0u);
    // The buffer is shared by three calls of different lengths, so just the part this call was
    // asked for is compared.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 32),
              hex("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"));
    len = 64;
    EXPECT_EQ(Zym2SHA3(s_, 0, SHAKE_256_TYPE, 0, nullptr, &len, got.data(), nullptr), 0u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 64),
              hex("46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
                  "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"));
    // SHAKE256 yields 136 bytes per permutation, so 300 bytes need three squeezes (136 + 136 + 28)
    // and show that output continues correctly across blocks.
    len = 300;
    EXPECT_EQ(Zym2SHA3(s_, 0, SHAKE_256_TYPE, 3, kAbc.data(), &len, got.data(), nullptr), 0u);
    EXPECT_EQ(got, host_digest("SHAKE256", kAbc, 300));
}

// Key and data are held by value, unlike the message in DigestRow, because hmac_rows builds them
// from locals that are gone once it returns.
struct HmacRow {
    uint32_t type;
    const char *name;
    Bytes key, data;
    std::string mac;
    bool truncated;  // RFC 4231 case 5: compared on its first 16 bytes
};

std::vector<HmacRow> hmac_rows() {
    const Bytes k1 = repeat(0x0b, 20), d1 = text("Hi There");
    const Bytes k2 = text("Jefe"), d2 = text("what do ya want for nothing?");
    // 131 bytes is longer than the block of SHA-256 (64) and of SHA-512 (128), so in both rows
    // HMAC must first hash the key down.
    const Bytes k6 = repeat(0xaa, 131),
                d6 = text("Test Using Larger Than Block-Size Key - Hash Key First");
    return {
        // RFC 2202
        {SHA1_TYPE, "SHA1", k1, d1, "b617318655057264e28bc0b6fb378c8ef146be00", false},
        {SHA1_TYPE, "SHA1", k2, d2, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", false},
        {SHA1_TYPE, "SHA1", repeat(0xaa, 20), repeat(0xdd, 50),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3", false},
        // RFC 4231
        {SHA224_TYPE, "SHA224", k1, d1, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
         false},
        {SHA256_TYPE, "SHA256", k1, d1,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", false},
        {SHA384_TYPE, "SHA384", k1, d1,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
         "faea9ea9076ede7f4af152e8b2fa9cb6",
         false},
        {SHA512_TYPE, "SHA512", k1, d1,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854",
         false},
        {SHA256_TYPE, "SHA256", k2, d2,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", false},
        {SHA512_TYPE, "SHA512", k2, d2,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737",
         false},
        {SHA256_TYPE, "SHA256", repeat(0x0c, 20), text("Test With Truncation"),
         "a3b6167473100ee06e0c796c2955552b", true},
        {SHA256_TYPE, "SHA256", k6, d6,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", false},
        {SHA512_TYPE, "SHA512", k6, d6,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598",
         false},
    };
}

TEST_F(DigestMacVectors, HmacOneShotAndVerified) {
    for (const HmacRow &r : hmac_rows()) {
        SCOPED_TRACE(std::string(r.name) + " " + r.mac);
        Bytes want = hex(r.mac);
        Bytes host = host_mac("HMAC", OSSL_MAC_PARAM_DIGEST, r.name, r.key, r.data);
        // Compared on the length of the table's value, since the truncated row lists 16 of the 32
        // bytes. The full host MAC is kept, and the node's output is held against that, so this
        // row is still checked in full.
        ASSERT_EQ(Bytes(host.begin(), host.begin() + want.size()), want);
        uint64_t k = key(KEY_TYPE_GENERIC_SECRET, r.key);
        Bytes got(host.size());
        auto n = static_cast<uint16_t>(r.data.size());
        EXPECT_EQ(Zym2Hmac(s_, 0, r.type, k, n, r.data.data(), got.data(), nullptr), 0u);
        EXPECT_EQ(got, host);
        if (r.truncated) continue;  // the verify slot carries no length
        EXPECT_EQ(Zym2MacVerify(s_, 0, ZYM2_MAC_HMAC, r.type, k, n, r.data.data(),
                                static_cast<uint32_t>(want.size()), want.data(), nullptr),
                  0u);
        Bytes flipped = want;
        // One bit in the middle of the MAC, byte 10 of SHA-1's 20, so a comparison that looked at
        // just the ends would be caught.
        flipped[flipped.size() / 2] ^= 0x01;
        // HMAC answers a mismatch with 0x0C, while the CMAC test below expects 0x22 from the same
        // call.
        EXPECT_EQ(Zym2MacVerify(s_, 0, ZYM2_MAC_HMAC, r.type, k, n, r.data.data(),
                                static_cast<uint32_t>(flipped.size()), flipped.data(), nullptr),
                  0x0Cu);
    }
    EXPECT_EQ(node_violations(), "");
}

TEST_F(DigestMacVectors, HmacMultiPartPlainAndVerified) {
    for (const HmacRow &r : hmac_rows()) {
        // The finish call is given no output length and got is sized from the table, so the
        // truncated row's 16 bytes could not take a 32-byte MAC.
        if (r.truncated) continue;
        SCOPED_TRACE(std::string(r.name) + " " + r.mac);
        Bytes want = hex(r.mac);
        uint64_t k = key(KEY_TYPE_GENERIC_SECRET, r.key);
        const uint8_t *d = r.data.data();
        auto n = static_cast<uint16_t>(r.data.size());
        // The data goes in as 2 bytes, then half - 2, then the rest. For "Hi There" (8 bytes) that
        // is 2, 2 and 4. Data under 4 bytes would make half - 2 negative; the shortest row has 8.
        uint16_t half = n / 2;
        // One context serves the plain MAC and then both verifications, so a finish, even one that
        // refuses the MAC, must leave it fit for a new start.
        uint64_t c = context();
        Bytes got(want.size());
        ASSERT_EQ(Zym2HmacStart(s_, 0, c, k, r.type, 2, d, nullptr), 0u);
        ASSERT_EQ(Zym2HmacUpdate(s_, 0, c, r.type, half - 2, d + 2, nullptr), 0u);
        ASSERT_EQ(Zym2HmacFinish(s_, 0, c, r.type, n - half, d + half, got.data(), nullptr), 0u);
        EXPECT_EQ(got, want);
        for (bool flip : {false, true}) {
            Bytes expected = want;
            if (flip) expected[0] ^= 0x80;
            // The start carries no data here, in contrast to the plain run above, so both ways of
            // opening an HMAC are covered.
            ASSERT_EQ(Zym2HmacVerifyStart(s_, 0, c, k, r.type, 0, nullptr, nullptr), 0u);
            ASSERT_EQ(Zym2HmacVerifyUpdate(s_, 0, c, r.type, half, d, nullptr), 0u);
            EXPECT_EQ(Zym2HmacVerifyFinish(s_, 0, c, r.type, n - half, d + half,
                                           static_cast<uint32_t>(expected.size()), expected.data(),
                                           nullptr),
                      flip ? 0x0Cu : 0u);
        }
    }
    EXPECT_EQ(node_violations(), "");
}

// RFC 4493 section 4: AES-128 CMAC of 0, 16, 40 and 64 bytes.
TEST_F(DigestMacVectors, Rfc4493CmacMadeAndVerified) {
    const Bytes k16 = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes m =
        hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    // Each row MACs a prefix of m. CMAC treats a complete last block and a padded one with
    // different subkeys: 16 and 64 end on a full block, while 0 and 40 (two blocks and 8 bytes)
    // need padding.
    struct Row {
        size_t len;
        std::string mac;
    } rows[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                {40, "dfa66747de9ae63030ca32611497c827"},
                {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    uint64_t k = key(KEY_TYPE_AES, k16);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.len);
        Bytes data(m.begin(), m.begin() + static_cast<long>(r.len)), want = hex(r.mac);
        // OpenSSL's CMAC is configured with the CBC form of the cipher, hence the mode in the
        // name.
        ASSERT_EQ(host_mac("CMAC", OSSL_MAC_PARAM_CIPHER, "AES-128-CBC", k16, data), want);
        Bytes got(16);
        // The hash type is 0 because CMAC is built on the cipher and has no digest to choose.
        EXPECT_EQ(Zym2Mac(s_, 0, ZYM2_MAC_CMAC, 0, k, r.len, data.data(), got.data(), nullptr), 0u);
        EXPECT_EQ(got, want);
        EXPECT_EQ(
            Zym2MacVerify(s_, 0, ZYM2_MAC_CMAC, 0, k, r.len, data.data(), 16, want.data(), nullptr),
            0u);
        EXPECT_EQ(
            Zym2MacVerify(s_, 0, ZYM2_MAC_CMAC, 0, k, r.len, data.data(), 12, want.data(), nullptr),
            0u)
            << "a MAC cut to 12 bytes is checked on its 12";
        EXPECT_EQ(Zym2MacVerify(s_, 0, ZYM2_MAC_CMAC, 0, k, r.len, data.data(), 0,
                                Bytes(16, 0xAB).data(), nullptr),
                  0x22u)
            << "a MAC cut to nothing verifies nothing";
        Bytes flipped = want;
        // Byte 15 lies beyond the 12-byte cut accepted above, so this shows that a 16-byte check
        // reads through to the last byte.
        flipped[15] ^= 0x01;
        EXPECT_EQ(Zym2MacVerify(s_, 0, ZYM2_MAC_CMAC, 0, k, r.len, data.data(), 16, flipped.data(),
                                nullptr),
                  0x22u);
    }
    // The key check form: the key suits the MAC.
    EXPECT_EQ(Zym2Mac(s_, 0, ZYM2_MAC_CMAC, 0, k, 0, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(node_violations(), "");
}

// HMAC wants a generic secret (0x118 for an AES key) with sign or verify
// set (0x119).
TEST_F(DigestMacVectors, MacKeysTheNodeRefuses) {
    Bytes mac(32);
    uint64_t aes = key(KEY_TYPE_AES, repeat(1, 16));
    EXPECT_EQ(Zym2Hmac(s_, 0, SHA256_TYPE, aes, 3, kAbc.data(), mac.data(), nullptr), 0x118u);
    // The last argument withholds the usage. Type and value are those of an ordinary HMAC key, so
    // the refusal can be put down to the missing usage.
    uint64_t off = key(KEY_TYPE_GENERIC_SECRET, repeat(2, 20), false);
    EXPECT_EQ(Zym2Hmac(s_, 0, SHA256_TYPE, off, 3, kAbc.data(), mac.data(), nullptr), 0x119u);
    // The mac buffer holds no valid MAC for this key, yet the answer is 0x119 and not the mismatch
    // status 0x0C: the key's usage decides the result.
    EXPECT_EQ(Zym2MacVerify(s_, 0, ZYM2_MAC_HMAC, SHA256_TYPE, off, 3, kAbc.data(), 32, mac.data(),
                            nullptr),
              0x119u);
}

}  // namespace
