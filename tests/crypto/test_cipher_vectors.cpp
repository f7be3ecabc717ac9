// AES, 3DES and RC4 through the direct build's calls on a simulated node:
// SP 800-38A F.1, F.2 and F.5 with every key size in both directions, DES
// known answers run as 3DES, RFC 6229 key streams over successive calls on
// one context, each also recomputed by the host's OpenSSL; and what the
// node answers to blocks that do not fit, outputs without room and keys
// that may not be used.
#include "crypto_fixture.h"

namespace {

using namespace cryptotest;

// Checks the SDK's symmetric cipher calls by comparing three parties: published vectors, the
// host's OpenSSL and the simulated node. The known-answer tests first ask the host to confirm the
// published ciphertext, so a mistyped table entry shows up before the node is blamed. They then
// enter the key through the fixture's key(), which returns the handle that the cipher calls take
// along with the session s_. RC4 also needs a context, which carries the stream position from call
// to call. The last two tests turn to refusals, where the exact status code is the result. The 64
// bytes below are four AES blocks or eight DES blocks.
const Bytes kPlain =
    hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");

// One row of the AES table, kept as hex text and decoded by hex() where used. An empty iv decodes
// to an empty vector, which aes() and host_cipher() both turn into a null pointer; the ECB rows
// rely on this.
struct AesVector {
    const char *name;  // the host's cipher
    uint32_t mode;     // ZYM2_MODE_CBC, ZYM2_MODE_ECB, or 99 for CTR
    std::string key, iv, cipher;
};

// A marker local to these tests: aes() branches on it and returns before v.mode would be handed to
// the SDK, because CTR has calls of its own.
constexpr uint32_t kCtr = 99;

// The order matters: other tests pick rows by index, kAes[0] as AES-128-ECB and kAes[3] as
// AES-128-CBC. Add new rows at the end.
const AesVector kAes[] = {
    {"AES-128-ECB", ZYM2_MODE_ECB, "2b7e151628aed2a6abf7158809cf4f3c", "",
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"AES-192-ECB", ZYM2_MODE_ECB, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "",
     "bd334f1d6e45f25ff712a214571fa5cc 974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e 9a4b41ba738d6c72fb16691603c18e0e"},
    {"AES-256-ECB", ZYM2_MODE_ECB,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "",
     "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"AES-128-CBC", ZYM2_MODE_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f",
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"AES-192-CBC", ZYM2_MODE_CBC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "000102030405060708090a0b0c0d0e0f",
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"AES-256-CBC", ZYM2_MODE_CBC,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"AES-128-CTR", kCtr, "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee"},
    {"AES-192-CTR", kCtr, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "1abc932417521ca24f2b0459fe7e6e0b 090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf7 4f78a7f6d29809585a97daec58c6b050"},
    {"AES-256-CTR", kCtr, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6"},
};

class CipherVectors : public CryptoFixture {
  protected:
    // Runs one row in one direction and returns the SDK's status. The output gets exactly the
    // input's size, so the input must be whole blocks in ECB and CBC: 20 bytes would encrypt to
    // 32. `in` must not be the vector `out` points at, since that is zeroed before the call reads
    // its input.
    StatusCode aes(const AesVector &v, bool encrypt, uint64_t k, const Bytes &in, Bytes *out) {
        Bytes iv = hex(v.iv);
        out->assign(in.size(), 0);
        // The calls take a 16-bit length, so an input above 65535 bytes would be cut silently
        // here.
        auto len = static_cast<uint16_t>(in.size());
        if (v.mode == kCtr)
            return (encrypt ? Zym2EncryptAesCtr : Zym2DecryptAesCtr)(
                s_, 0, len, in.data(), out->data(), iv.data(), k, nullptr);
        return (encrypt ? Zym2EncryptAesByCipherMode : Zym2DecryptAesByCipherMode)(
            s_, 0, len, in.data(), out->data(), v.mode, iv.empty() ? nullptr : iv.data(), k,
            nullptr);
    }
};

TEST_F(CipherVectors, Sp800_38aAesBothDirections) {
    for (const AesVector &v : kAes) {
        SCOPED_TRACE(v.name);
        Bytes cipher = hex(v.cipher);
        // A mismatch here ends the whole test, not just this row, so later rows are not run.
        ASSERT_EQ(host_cipher(v.name, true, hex(v.key), hex(v.iv), kPlain), cipher)
            << "the host disagrees with the published value";
        uint64_t k = key(KEY_TYPE_AES, hex(v.key));
        Bytes out;
        EXPECT_EQ(aes(v, true, k, kPlain, &out), 0u);
        EXPECT_EQ(out, cipher);
        // Decrypts the published ciphertext rather than the output of the encryption above, so a
        // fault in one direction cannot hide or cause a failure in the other.
        EXPECT_EQ(aes(v, false, k, cipher, &out), 0u);
        EXPECT_EQ(out, kPlain);
    }
    EXPECT_EQ(node_violations(), "");
}

// The plain CBC calls and the "2" forms name the same operation.
TEST_F(CipherVectors, AesCbcCallsAgree) {
    const AesVector &v = kAes[3];
    uint64_t k = key(KEY_TYPE_AES, hex(v.key));
    Bytes iv = hex(v.iv), out(64), back(64);
    ASSERT_EQ(Zym2EncryptAesCBC(s_, 0, 64, kPlain.data(), out.data(), iv.data(), k, nullptr), 0u);
    EXPECT_EQ(out, hex(v.cipher));
    // The "2" forms take the length by pointer; on entry it states the room in the output buffer,
    // here the full 64 bytes.
    uint64_t len = 64;
    ASSERT_EQ(Zym2DecryptAes2(s_, 0, 64, out.data(), back.data(), &len, iv.data(), k, nullptr), 0u);
    EXPECT_EQ(back, kPlain);
}

// DES known answers (variable plaintext) with the three keys equal, and
// the three-key TDES example with its 24-byte text; CBC with a zero IV
// equals ECB on one block.
TEST_F(CipherVectors, TdesKnownAnswers) {
    // With three equal keys, encrypt-decrypt-encrypt collapses to a single DES encryption, which
    // is why single-DES answers serve in the first three rows. The last row has three different
    // keys and so exercises the real triple operation.
    struct Row {
        std::string key, plain, cipher;
    } rows[] = {
        {"0101010101010101 0101010101010101 0101010101010101", "8000000000000000",
         "95f8a5e5dd31d900"},
        {"0101010101010101 0101010101010101 0101010101010101", "4000000000000000",
         "dd7f121ca5015619"},
        {"0101010101010101 0101010101010101 0101010101010101", "2000000000000000",
         "2e8653104f3834ea"},
        {"0123456789abcdef 23456789abcdef01 456789abcdef0123",
         "5468652071756663 6b2062726f776e20 666f78206a756d70",
         "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.cipher);
        Bytes plain = hex(r.plain), cipher = hex(r.cipher);
        ASSERT_EQ(host_cipher("DES-EDE3-ECB", true, hex(r.key), {}, plain), cipher);
        uint64_t k = key(KEY_TYPE_DES3, hex(r.key));
        auto n = static_cast<uint16_t>(plain.size());
        Bytes out(n), back(n), zero_iv(8, 0);
        EXPECT_EQ(Zym2Encrypt3DesECB(s_, 0, n, plain.data(), out.data(), k, nullptr), 0u);
        EXPECT_EQ(out, cipher);
        EXPECT_EQ(Zym2Decrypt3DesECB(s_, 0, n, cipher.data(), back.data(), k, nullptr), 0u);
        EXPECT_EQ(back, plain);
        // Only a single block may go on to the CBC call. XOR with a zero IV leaves the first block
        // unchanged, but in the 24-byte row blocks two and three would be mixed with the preceding
        // ciphertext and no longer match the ECB answer.
        if (n != 8) continue;
        EXPECT_EQ(Zym2Encrypt3Des(s_, 0, n, plain.data(), out.data(), zero_iv.data(), k, nullptr),
                  0u);
        EXPECT_EQ(out, cipher);
    }
}

TEST_F(CipherVectors, TdesCbcAgreesWithTheHost) {
    Bytes k3 = hex("0123456789abcdef 23456789abcdef01 456789abcdef0123");
    Bytes iv = hex("1234567890abcdef");
    uint64_t k = key(KEY_TYPE_DES3, k3);
    Bytes out(64), back(64);
    ASSERT_EQ(Zym2Encrypt3DesCBC(s_, 0, 64, kPlain.data(), out.data(), iv.data(), k, nullptr), 0u);
    // No published value is used here; the host's result is the only reference for the chaining
    // across eight blocks with a nonzero IV.
    EXPECT_EQ(out, host_cipher("DES-EDE3-CBC", true, k3, iv, kPlain));
    ASSERT_EQ(Zym2Decrypt3DesCBC(s_, 0, 64, out.data(), back.data(), iv.data(), k, nullptr), 0u);
    EXPECT_EQ(back, kPlain);
}

// RFC 6229, key 0102030405: the key stream at offsets 0, 16, 240 and 256,
// read by encrypting zeros over successive calls on one context.
TEST_F(CipherVectors, Rc4KeyStreamOverSuccessiveCalls) {
    const Bytes k5 = hex("0102030405");
    uint64_t k = key(KEY_TYPE_RC4, k5);
    uint64_t c = context();
    ASSERT_EQ(Zym2InitializeRc4(s_, 0, c, k, nullptr), 0u);
    Bytes stream;
    // The chunks start at offsets 0, 16, 32, 240 and 256 and add up to 272 bytes. The 208-byte one
    // bridges the gap between the published samples (16 + 16 + 208 = 240), so the last two match
    // only if the context keeps its position between calls.
    for (uint16_t chunk : {16, 16, 208, 16, 16}) {
        // RC4 XORs its key stream with the input, so encrypting zeros returns the key stream
        // itself.
        Bytes zeros(chunk, 0), out(chunk);
        ASSERT_EQ(Zym2EncryptRc4(s_, 0, c, chunk == 208 ? 1 : 0, chunk, zeros.data(), out.data(),
                                 nullptr),
                  0u);
        stream = cat(stream, out);
    }
    // Cuts 16 bytes out of the collected stream; off + 16 must not exceed 272, which at(256)
    // reaches exactly.
    auto at = [&](size_t off) { return Bytes(stream.begin() + off, stream.begin() + off + 16); };
    EXPECT_EQ(at(0), hex("b2396305f03dc027ccc3524a0a1118a8"));
    EXPECT_EQ(at(16), hex("6982944f18fc82d589c403a47a0d0919"));
    EXPECT_EQ(at(240), hex("28cb1132c96ce286421dcaadb8b69eae"));
    EXPECT_EQ(at(256), hex("1cfcf62b03eddb641d77dfcf7f8d8c93"));
    // Covers all 272 bytes, including the stretch from 32 to 240 that the samples above leave
    // unchecked.
    EXPECT_EQ(stream, host_cipher("RC4", true, k5, {}, Bytes(stream.size(), 0)));
    // A new key load starts the stream again.
    ASSERT_EQ(Zym2InitializeRc4(s_, 0, c, k, nullptr), 0u);
    Bytes zeros(16, 0), out(16);
    // Without the reload this call would continue at offset 272 instead of returning the first 16
    // bytes again.
    ASSERT_EQ(Zym2EncryptRc4(s_, 0, c, 0, 16, zeros.data(), out.data(), nullptr), 0u);
    EXPECT_EQ(out, at(0));
}

// A partial last block is zero-padded on encryption and refused (0x0F) on
// decryption; an output without room answers 183.
TEST_F(CipherVectors, BlocksThatDoNotFit) {
    const AesVector &v = kAes[3];
    Bytes k16 = hex(v.key), iv = hex(v.iv);
    uint64_t k = key(KEY_TYPE_AES, k16);
    // The output holds 32 bytes although only 20 go in, because the encryption fills up the second
    // block and writes both.
    Bytes twenty(kPlain.begin(), kPlain.begin() + 20), out(32);
    ASSERT_EQ(Zym2EncryptAes(s_, 0, 20, twenty.data(), out.data(), iv.data(), k, nullptr), 0u);
    Bytes padded = twenty;
    // host_cipher() runs with padding off and needs whole blocks, so the zero bytes the node is
    // expected to add are added by hand.
    padded.resize(32, 0);
    EXPECT_EQ(out, host_cipher("AES-128-CBC", true, k16, iv, padded));

    Bytes back(20);
    uint64_t len = 20;
    EXPECT_EQ(Zym2EncryptAes2(s_, 0, 20, twenty.data(), back.data(), &len, iv.data(), k, nullptr),
              183u)
        << "20 bytes of room for 32";
    uint64_t k3 = key(KEY_TYPE_DES3, hex("0123456789abcdef 23456789abcdef01 456789abcdef0123"));
    // 13 bytes are one DES block and 5 bytes over, which no DES encryption in whole blocks can
    // have produced.
    Bytes thirteen(13, 0x5A), des_out(13);
    len = 13;
    EXPECT_EQ(Zym2Decrypt3Des2(s_, 0, 13, thirteen.data(), des_out.data(), &len,
                               hex("0000000000000000").data(), k3, nullptr),
              0x0Fu);
    EXPECT_EQ(node_violations(), "") << "the caller's mistakes are no broken frames";
}

// Keys must be of the cipher's type (0x118) and carry the operation's
// usage (0x119); a handle the caller does not see answers 0xA8.
TEST_F(CipherVectors, KeysTheOperationMayNotUse) {
    const AesVector &v = kAes[0];
    Bytes out(64);
    // Type and value are right for the call, so the missing usage is the only ground for refusal.
    // The DES3 key below is the reverse case: its usage is on and only its type is wrong.
    uint64_t no_usage = key(KEY_TYPE_AES, hex(v.key), false);
    EXPECT_EQ(Zym2EncryptAesECB(s_, 0, 64, kPlain.data(), out.data(), no_usage, nullptr), 0x119u);
    uint64_t des = key(KEY_TYPE_DES3, hex("0123456789abcdef 23456789abcdef01 456789abcdef0123"));
    EXPECT_EQ(Zym2EncryptAesECB(s_, 0, 64, kPlain.data(), out.data(), des, nullptr), 0x118u);
    uint64_t aes_key = key(KEY_TYPE_AES, hex(v.key));
    uint64_t c = context();
    // This refusal also sets up the last check: the context must be left with no key loaded, so do
    // not load a valid RC4 key into c before it.
    EXPECT_EQ(Zym2InitializeRc4(s_, 0, c, aes_key, nullptr), 0x118u);
    // Holds only while aes_key + 1000 names no key the session can see; this test enters just
    // three.
    EXPECT_EQ(Zym2EncryptAesECB(s_, 0, 64, kPlain.data(), out.data(), aes_key + 1000, nullptr),
              0xA8u);
    Bytes zeros(16, 0);
    EXPECT_EQ(Zym2EncryptRc4(s_, 0, c, 0, 16, zeros.data(), out.data(), nullptr), 0x82u)
        << "no key loaded";
}

}  // namespace
