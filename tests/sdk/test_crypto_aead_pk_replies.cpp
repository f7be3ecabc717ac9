// What the AEAD and public-key calls make of their answers, against the
// fake daemon: the GCM length word and IV block, the CCM counter block, the
// IV a multi-part init returns, the length-prefixed RSA outputs (converted,
// restored, left alone), the prime-length probes and key checks, and the
// fixed-length point calls' copies. Scripted replies stand for the HSM.
#include <gtest/gtest.h>

#include <cstring>

#include "aead_cases.h"
#include "byte_order.h"
#include "ecc_cases.h"
#include "in_flight.h"
#include "transport_fixture.h"

namespace {

using ec::kCtx;
using ec::kKey;
using ec::kSession;

// Status a call is expected to return at once when its second argument is 1; the final status then
// comes from poll_until_done with the id the call filled in.
constexpr StatusCode kCryptoAeadPkRepliesPending = 0x40000080;
// Stands for a failure other than 183, the status that also carries a length. Tests use it to show
// what a plain failure leaves untouched.
constexpr StatusCode kTagMismatch = 0x12C;

// Joins the parts in the order given with nothing between them, so a scripted reply reads as its
// field list and each offset is the sum of the sizes before it.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two bytes, high byte first: be16(0x0050) gives 00 50. A reply that opens with a length word
// starts with this.
Bytes be16(uint16_t v) {
    return Layout(2).be16(0, v);
}

// Each test scripts a reply with answer() or fail(), makes the call, then checks the caller's
// buffers. The script has to come first, because a blocking call gets its reply before it returns.
class AeadPkReplies : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        start();
    }
    // The next request with this opcode word gets this answer.
    void answer(int opcode, Bytes payload, uint32_t status = 0) {
        // Only the opcode is set, so the match does not depend on session, key or data.
        fake::Match m;
        m.opcode = opcode;
        fake::Action a;
        a.payload = std::move(payload);
        a.status = status;
        daemon().script(m, a);
    }
    // A failure with nothing but the status.
    void fail(int opcode, uint32_t status) { answer(opcode, {}, status); }
};

TEST_F(AeadPkReplies, GcmTakesTheLengthWordAndTheIvBlock) {
    Bytes data = pattern(16, 0x10), hsm_iv = pattern(16, 0xE0), ct = pattern(16, 0x40);
    // The word 0x0050 is 80; taking off 16 for the IV block and 16 for the tag leaves the 48
    // expected below. The reply carries only 16 ciphertext bytes and len starts at 16, so 48 can
    // only come from the word.
    Bytes tag = pattern(16, 0xF0), reply = cat({be16(0x0050), hsm_iv, ct, tag});
    uint8_t iv[16], out[16], got_tag[16];
    uint64_t len = 16;

    // The HSM counts IV block, ciphertext and tag: 0x50 is 48 bytes.
    std::memset(iv, 0x11, sizeof iv);
    answer(0x080E, reply);
    ASSERT_EQ(Zym2EncryptAesGcm3(kSession, 0, iv, 12, kKey, 0, nullptr, 16, data.data(), out, &len,
                                 got_tag, nullptr),
              0u);
    EXPECT_EQ(len, 48u);
    EXPECT_EQ(Bytes(iv, iv + 16), hsm_iv) << "without an external IV the block comes back whole";
    EXPECT_EQ(Bytes(out, out + 16), ct);
    EXPECT_EQ(Bytes(got_tag, got_tag + 16), tag);

    // An external IV stays the caller's.
    std::memset(iv, 0x11, sizeof iv);
    len = 16;
    answer(0x080E, reply);
    // The same reply still holds an IV block. The call has to step over it to find ciphertext and
    // tag at the same offsets, yet leave the 0x11 fill in iv alone.
    ASSERT_EQ(Zym2EncryptAesGcmWithExternalIV(kSession, 0, iv, 12, 1, kKey, 0, nullptr, 16,
                                              data.data(), out, &len, got_tag, nullptr),
              0u);
    EXPECT_EQ(Bytes(iv, iv + 16), Bytes(16, 0x11));
    EXPECT_EQ(Bytes(out, out + 16), ct);
    EXPECT_EQ(Bytes(got_tag, got_tag + 16), tag);
    EXPECT_EQ(len, 48u);

    // 183: the length says what the caller needs.
    len = 8;
    // The payload is the bare word, with no IV, ciphertext or tag behind it. The same subtraction
    // applies as on success, 80 - 32 = 48, replacing the 8 passed in.
    answer(0x080E, be16(0x0050), 183);
    EXPECT_EQ(Zym2EncryptAesGcm2(kSession, 0, iv, kKey, 0, nullptr, 16, data.data(), out, &len,
                                 got_tag, nullptr),
              183u);
    EXPECT_EQ(len, 48u);

    // Another failure leaves the word alone.
    len = 16;
    fail(0x080E, kTagMismatch);
    EXPECT_EQ(Zym2EncryptAesGcm2(kSession, 0, iv, kKey, 0, nullptr, 16, data.data(), out, &len,
                                 got_tag, nullptr),
              kTagMismatch);
    EXPECT_EQ(len, 16u);

    // Decryption reports the plaintext length as it is.
    uint8_t plain[32];
    len = 32;
    // The word counts plaintext alone, so nothing is subtracted: 20 stays 20, and the data starts
    // right after the two bytes.
    answer(0x090E, cat({be16(20), pattern(20, 0x70)}));
    ASSERT_EQ(Zym2DecryptAesGcm3(kSession, 0, iv, 16, kKey, 0, nullptr, 16, data.data(), 16,
                                 tag.data(), plain, &len, nullptr),
              0u);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(Bytes(plain, plain + 20), pattern(20, 0x70));
}

// In non-blocking mode the reply lands in the caller's variables after the call has returned, and
// the length is neither byte-swapped nor reduced by 32. A caller has to do both.
TEST_F(AeadPkReplies, NonBlockingGcmLeavesTheCountAsItCame) {
    // Static storage keeps the buffers alive until the request completes, even if an ASSERT leaves
    // the test early while it is still in flight.
    static Bytes data = pattern(16, 0x10);
    static uint8_t iv[16], out[16], tag[16];
    static uint64_t len;
    len = 0x16;
    answer(0x080E, cat({be16(0x0030), pattern(48, 1)}));
    uint32_t id = 0;
    ASSERT_EQ(
        Zym2EncryptAesGcm2(kSession, 1, iv, kKey, 0, nullptr, 16, data.data(), out, &len, tag, &id),
        kCryptoAeadPkRepliesPending);
    EXPECT_EQ(poll_until_done(id), 0u);
    // Looks at the bytes in memory, since the value has not been converted: 00 30 is what the HSM
    // sent, and a little-endian host would read it as 0x3000 rather than 48.
    const auto *word = reinterpret_cast<const uint8_t *>(&len);
    EXPECT_EQ(word[0], 0x00);
    EXPECT_EQ(word[1], 0x30);
}

TEST_F(AeadPkReplies, FirstGenerationGcmReturnsTheIvBlockInPlace) {
    Bytes data = pattern(20, 0x10), hsm_iv = pattern(16, 0xE0), ct = pattern(20, 0x40);
    Bytes tag = pattern(16, 0xF0);
    uint8_t iv[16] = {}, out[20], got_tag[16];
    // No length word here: the IV block is at offset 0, ciphertext at 16 and tag at 36. Twenty
    // data bytes show that the ciphertext is not padded to a 16-byte block.
    answer(0x080E, cat({hsm_iv, ct, tag}));
    ASSERT_EQ(Zym2EncryptAesGcm(kSession, 0, iv, kKey, 0, nullptr, 20, data.data(), out, got_tag,
                                nullptr),
              0u);
    EXPECT_EQ(Bytes(iv, iv + 16), hsm_iv);
    EXPECT_EQ(Bytes(out, out + 20), ct);
    EXPECT_EQ(Bytes(got_tag, got_tag + 16), tag);
}

// The counter block is flags byte, nonce, counter: CCM keeps the nonce
// alone, CCM2 the whole block.
TEST_F(AeadPkReplies, CcmSplitsTheCounterBlock) {
    Bytes data = pattern(16, 0x10), hsm_nonce = pattern(13, 0xA0), ct = pattern(16, 0x40);
    // The block is 1 + 13 + 2 = 16 bytes. The marker values 0xEE, 0x77 and 0x66 differ from the
    // 0x55 fill, so a copied flags or counter byte would show up.
    Bytes tag = pattern(8, 0xF0), block = cat({{0xEE}, hsm_nonce, {0x77, 0x66}});
    uint8_t nonce[16], out[16], got_tag[8];
    std::memset(nonce, 0x55, sizeof nonce);
    answer(0x060E, cat({block, ct, tag}));
    ASSERT_EQ(Zym2EncryptAesCCM(kSession, 0, kKey, 13, nonce, 0, nullptr, 16, data.data(), out, 8,
                                got_tag, 1, nullptr),
              0u);
    EXPECT_EQ(Bytes(nonce, nonce + 13), hsm_nonce);
    EXPECT_EQ(Bytes(nonce + 13, nonce + 16), Bytes(3, 0x55)) << "the rest is not kept";
    EXPECT_EQ(Bytes(out, out + 16), ct);
    EXPECT_EQ(Bytes(got_tag, got_tag + 8), tag);

    // Refilled so that nothing from the first call can satisfy the next check. Here the nonce
    // buffer must hold 16 bytes although the nonce length passed is 13.
    std::memset(nonce, 0x55, sizeof nonce);
    answer(0x060E, cat({block, ct, tag}));
    ASSERT_EQ(Zym2EncryptAesCCM2(kSession, 0, kKey, 13, nonce, 0, nullptr, 16, data.data(), out, 8,
                                 got_tag, 1, nullptr),
              0u);
    EXPECT_EQ(Bytes(nonce, nonce + 16), block);
}

TEST_F(AeadPkReplies, MultipartInitReturnsTheIvOfItsLength) {
    uint8_t iv[16];
    // The 12 is the IV length that limits the copy back: the reply brings 16 bytes, the first 12
    // are stored and the last four bytes of iv keep their fill.
    AesGcmParams params{iv, 12, nullptr, 0, nullptr, 0};
    AesGcmMultipartArgs a{};
    a.session = kSession;
    a.key_handle = kKey;
    a.context = kCtx;
    a.params = &params;
    Bytes hsm_iv = pattern(16, 0xE0);

    // The failing init runs first, while iv still holds only the fill; after a successful one, an
    // unchanged buffer would prove less.
    std::memset(iv, 0x55, sizeof iv);
    fail(0x180E, kTagMismatch);
    EXPECT_EQ(Zym2EncryptAesGcmInit(&a), kTagMismatch);
    EXPECT_EQ(Bytes(iv, iv + 16), Bytes(16, 0x55)) << "a failed init returns no IV";

    answer(0x180E, hsm_iv);
    ASSERT_EQ(Zym2EncryptAesGcmInit(&a), 0u);
    EXPECT_EQ(Bytes(iv, iv + 12), Bytes(hsm_iv.begin(), hsm_iv.begin() + 12));
    EXPECT_EQ(Bytes(iv + 12, iv + 16), Bytes(4, 0x55));
}

TEST_F(AeadPkReplies, MultipartDecryptFinalReleasesWhatTheCallerNeeds) {
    static Bytes part = pattern(32, 0x10), tag = pattern(16, 0x61);
    uint8_t out[32], reencrypt_tag[16], dec_iv[12], temp_key[32];
    // The reply has to match these lengths: with a temp key length of 0 no bytes are scripted for
    // the key, and the 12 IV bytes come directly after the tag.
    uint32_t dec_iv_len = 12, temp_key_len = 0;
    AesGcmParams params{nullptr, 12, nullptr, 0, const_cast<uint8_t *>(tag.data()), 16};
    AesGcmMultipartArgs a{};
    a.session = kSession;
    a.context = kCtx;
    a.params = &params;
    a.reencrypt_mode = ZYM2_REENCRYPT_GCM;
    a.reencrypt_context = ec::kCtx2;
    a.input = part.data();
    a.input_length = 32;
    a.output = out;
    a.reencrypt_tag = reencrypt_tag;
    a.temp_key = temp_key;
    a.temp_key_len = &temp_key_len;
    a.dec_iv = dec_iv;
    a.dec_iv_len = &dec_iv_len;
    Bytes ct = pattern(32, 0x40), gcm_tag = pattern(16, 0xF0), iv = pattern(12, 0xC0);
    // Order is output, re-encryption tag, IV: 32 + 16 + 12 = 60 bytes, with no length word in
    // front. The tag goes to reencrypt_tag; the tag in params is an input.
    answer(0x0101, cat({ct, gcm_tag, iv}));
    ASSERT_EQ(Zym2DecryptAesGcmFinal(&a), 0u);
    EXPECT_EQ(Bytes(out, out + 32), ct);
    EXPECT_EQ(Bytes(reencrypt_tag, reencrypt_tag + 16), gcm_tag);
    EXPECT_EQ(Bytes(dec_iv, dec_iv + 12), iv);
}

TEST_F(AeadPkReplies, LengthPrefixedOutputsAreConvertedOrRestored) {
    static Bytes in = pattern(256, 0x10);
    uint8_t out[512];
    uint16_t len = 300;
    answer(0x0102, cat({be16(0x0100), pattern(256, 0x40)}));
    ASSERT_EQ(Zym2Pkcs1v15Dec2(kSession, 0, kKey, 0, 256, in.data(), out, 0, &len, nullptr), 0u);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(Bytes(out, out + 256), pattern(256, 0x40));

    // Too small: 183 and the length needed, in host order.
    len = 16;
    // 0x0200 is 512, more than the 16 offered. The caller can use the converted value as the size
    // for a second attempt.
    answer(0x0102, be16(0x0200), 183);
    EXPECT_EQ(Zym2Pkcs1v15Dec2(kSession, 0, kKey, 0, 256, in.data(), out, 0, &len, nullptr), 183u);
    EXPECT_EQ(len, 512u);

    // Another failure of a blocking call: the old value, whatever arrived.
    len = 300;
    // 0x9999 is a marker: if the word from the failed reply were kept, swapped or not, len would
    // no longer be 300.
    answer(0x0102, be16(0x9999), 0x81);
    EXPECT_EQ(Zym2Pkcs1v15Dec2(kSession, 0, kKey, 0, 256, in.data(), out, 0, &len, nullptr), 0x81u);
    EXPECT_EQ(len, 300u);

    // ...except for the modular-exponentiation common, which never restores.
    len = 300;
    // Bytes 12 34 stay in memory as sent, and a little-endian host reads them as 0x3412. After a
    // failure the caller must therefore not reuse len as its capacity.
    answer(0x0804, be16(0x1234), 0x81);
    EXPECT_EQ(Zym2RawRSAPrivOpWithKeyOnHSM(kSession, 0, kKey, 1, 16, in.data(), &len, out, nullptr),
              0x81u);
    EXPECT_EQ(len, 0x3412u) << "the HSM's bytes as they came";

    // A 64-bit length variable: its low two bytes receive the length.
    uint64_t len64 = 0x10100;
    answer(0x0302, cat({be16(0x0080), pattern(128, 0x50)}));
    ASSERT_EQ(Zym2Pkcs1v15Enc2(kSession, 0, kKey, 1, 20, in.data(), out, &len64, nullptr), 0u);
    EXPECT_EQ(len64, 128u);
    EXPECT_EQ(capture_engine(daemon().received().back()).outputs.at(1).len, 0x100u)
        << "the low 16 bits are the capacity";
}

// Counterpart of the blocking failure, where 300 comes back. Here the bytes 43 21 stay, read as
// 0x2143 on a little-endian host, so the caller must set the length again before another call.
TEST_F(AeadPkReplies, NonBlockingLengthPrefixedFailureIsLeftAsItCame) {
    static Bytes in = pattern(256, 0x10);
    static uint8_t out[300];
    static uint16_t len;
    len = 300;
    answer(0x0102, be16(0x4321), 0x81);
    uint32_t id = 0;
    ASSERT_EQ(Zym2Pkcs1v15Dec2(kSession, 1, kKey, 0, 256, in.data(), out, 0, &len, &id),
              kCryptoAeadPkRepliesPending);
    EXPECT_EQ(poll_until_done(id), 0x81u);
    EXPECT_EQ(len, 0x2143u);
}

TEST_F(AeadPkReplies, OaepDecryptFillsDataAndWord) {
    static Bytes in = pattern(128, 0x10);
    uint8_t out[124];
    uint32_t word = 0;
    // The 124 data bytes and the four-byte word fill 128 bytes. The word is stored big-endian
    // without conversion, which is why the check reads it through get_be32.
    answer(0x0804, cat({pattern(124, 0x40), Layout(4).be32(0, 77)}));
    ASSERT_EQ(Zym2Pkcs1v22Dec(kSession, 0, kKey, 2, SHA256_TYPE, 1, 128, in.data(), out, &word, 0,
                              nullptr),
              0u);
    EXPECT_EQ(Bytes(out, out + 124), pattern(124, 0x40));
    EXPECT_EQ(get_be32(reinterpret_cast<uint8_t *>(&word)), 77u) << "the word as the HSM sends it";
}

TEST_F(AeadPkReplies, ProbesAnswerTheKeysLength) {
    // ECDSA signing: the HSM counts r and s together.
    uint16_t prime = 0;
    // Null buffers and a zero length make this a length query. 0x0040 is 64 for r and s, halved to
    // 32, the length of one value; the status stays 183.
    answer(0x601E, be16(0x0040), 183);
    EXPECT_EQ(
        Zym2ECDSASign2(kSession, 0, kKey, nullptr, &prime, nullptr, 0, nullptr, nullptr, nullptr),
        183u);
    EXPECT_EQ(prime, 32u);

    // The key check: 183 is 291, and the length query answers L.
    prime = 0;
    // This word already counts one value, so 0x20 is stored as 32 without halving. Only the status
    // is changed, from 183 to 291.
    answer(0x701E, be16(0x0020), 183);
    EXPECT_EQ(Zym2EcdsaGetPrimeLenAndVerify(kSession, 0, &prime, kKey, nullptr, 0, nullptr, nullptr,
                                            1, nullptr),
              291u);
    EXPECT_EQ(prime, 32u);
    answer(0x701E, {}, 183);
    EXPECT_EQ(Zym2ECDSAVerify2(kSession, 0, 32, kKey, nullptr, 0, nullptr, nullptr, 1, nullptr),
              291u);
    static Bytes d = pattern(32, 1);
    // Same reply as before, but the argument before the last is 0 instead of 1, and that alone
    // decides whether 183 is turned into 291.
    answer(0x701E, {}, 183);
    EXPECT_EQ(Zym2ECDSAVerify2(kSession, 0, 32, kKey, d.data(), 32, d.data(), d.data(), 0, nullptr),
              183u)
        << "without the key check 183 stays";

    // EdDSA signing halves like ECDSA; its verify query does not.
    prime = 0;
    answer(0x681E, be16(0x0040), 183);
    EXPECT_EQ(Zym2EdDSASign(kSession, 0, &prime, kKey, 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                            nullptr),
              183u);
    EXPECT_EQ(prime, 32u);
    uint32_t prime32 = 0;
    answer(0x781E, be16(0x0020), 183);
    EXPECT_EQ(Zym2EdDSAGetPrimeLenAndVerify(kSession, 0, &prime32, kKey, 0, nullptr, 0, nullptr, 0,
                                            nullptr, nullptr, nullptr),
              291u);
    EXPECT_EQ(prime32, 32u);
    // Any other answer: the word gets back what was passed in.
    prime32 = 0;
    // Status 0 is not the expected answer to a length query, so the 0x1234 that arrived must not
    // remain in prime32; it returns to 0.
    answer(0x781E, be16(0x1234), 0);
    EXPECT_EQ(Zym2EdDSAGetPrimeLenAndVerify(kSession, 0, &prime32, kKey, 0, nullptr, 0, nullptr, 0,
                                            nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(prime32, 0u);
}

TEST_F(AeadPkReplies, EddsaSecondOutputAloneReceivesS) {
    static Bytes msg = pattern(16, 1);
    uint8_t s[32];
    uint16_t prime = 32;
    Bytes R = pattern(32, 0x20), S = pattern(32, 0x60);
    // R sits at offset 2 and S at 34. With the first output null, R must still be stepped over, or
    // s would receive R. The word 64 is halved, leaving prime at 32.
    answer(0x681E, cat({be16(64), R, S}));
    ASSERT_EQ(Zym2EdDSASign(kSession, 0, &prime, kKey, 0, nullptr, 0, msg.data(), 16, nullptr, s,
                            nullptr),
              0u);
    EXPECT_EQ(Bytes(s, s + 32), S);
    EXPECT_EQ(prime, 32u);
}

// P-521: 66-byte values go in 72-byte fields; the caller's buffers hold
// 66 bytes and receive the first 66 of each 72-byte result.
TEST_F(AeadPkReplies, FixedLengthPointCallsCopyLBytes) {
    static Bytes v = pattern(66, 0x10);
    uint8_t rx[80], ry[80];
    std::memset(rx, 0x55, sizeof rx);
    std::memset(ry, 0x55, sizeof ry);
    // The second result starts at offset 72, not 66, so the six trailing bytes of x must be
    // skipped before y is read. Buffers of 80 bytes leave 14 to reveal an overlong copy.
    Bytes x = pattern(72, 0x80), y = pattern(72, 0xA0);
    answer(0x201E, cat({x, y}));
    ASSERT_EQ(Zym2PointMul(kSession, 0, 4, v.data(), v.data(), v.data(), v.data(), rx, ry, nullptr),
              0u);
    EXPECT_EQ(Bytes(rx, rx + 66), Bytes(x.begin(), x.begin() + 66));
    EXPECT_EQ(Bytes(ry, ry + 66), Bytes(y.begin(), y.begin() + 66));
    EXPECT_EQ(Bytes(rx + 66, rx + 80), Bytes(14, 0x55));
    EXPECT_EQ(Bytes(ry + 66, ry + 80), Bytes(14, 0x55));

    std::memset(rx, 0x55, sizeof rx);
    fail(0x201E, 0x08);
    EXPECT_EQ(Zym2PointMul(kSession, 0, 4, v.data(), v.data(), v.data(), v.data(), rx, ry, nullptr),
              0x08u);
    EXPECT_EQ(Bytes(rx, rx + 80), Bytes(80, 0x55)) << "a failed call copies nothing";
}

}  // namespace

namespace {

// The fake daemon's answer: the inputs one after another, cut or
// zero-padded to the reply length.
Bytes echo_of(const std::vector<Bytes> &inputs, size_t rlen) {
    Bytes out;
    for (const Bytes &in : inputs) out.insert(out.end(), in.begin(), in.end());
    // Cuts when the inputs are longer than the reply and appends zeros when they are shorter.
    out.resize(rlen);
    return out;
}

// Bytes from up to from + n, without a bounds check: the caller must keep from + n within the size
// of b.
Bytes slice(const Bytes &b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// The performance tool's pattern with the calls it drives: GCM one-shot,
// ECDSA signing and verification, EdDSA signing; 8 threads with 30
// requests in flight each. Every output is the echo of its own request.
TEST_F(AeadPkReplies, ThirtyRequestsPerThreadInFlightFromEightThreads) {
    constexpr int kThreads = 8, kInFlight = 30;
    // One request's inputs and outputs. Each request has its own slot, so a reply delivered to the
    // wrong request shows up as a mismatch.
    struct Slot {
        Bytes value = Bytes(32), digest = Bytes(32);
        uint8_t iv[16] = {}, out[64] = {}, tag[16] = {}, r[32] = {}, s[32] = {}, sig[64] = {};
        uint64_t out_len = 32;
        uint16_t prime = 32;
    };
    // Sized in full before any request starts and not resized later, because requests in flight
    // hold pointers into the slots.
    std::vector<std::vector<Slot>> slots(kThreads, std::vector<Slot>(kInFlight));
    auto key_bytes = [] { return Bytes(Layout(8).be64(0, kKey)); };
    auto issue = [&slots](int t, int i, uint32_t *id) {
        Slot &s = slots[t][i];
        // The sum wraps at 256: t = 7, i = 29, k = 31 gives 259 + 145 + 31 = 435, stored as 179.
        for (size_t k = 0; k < 32; ++k) {
            s.value[k] = static_cast<uint8_t>(t * 37 + i * 5 + k);
            s.digest[k] = static_cast<uint8_t>(t + i * 3 + k);
        }
        // The call overwrites s.iv with the reply's IV block, so the check rebuilds the IV that
        // was sent from the first 16 bytes of value.
        std::memcpy(s.iv, s.value.data(), 16);
        switch (i % 4) {
            case 0:
                return Zym2EncryptAesGcm2(kSession, 1, s.iv, kKey, 0, nullptr, 32, s.value.data(),
                                          s.out, &s.out_len, s.tag, id);
            case 1:
                return Zym2ECDSASign(kSession, 1, ZYM2_CURVE_P256, kKey, s.value.data(), 32,
                                     s.digest.data(), 32, s.r, s.s, id);
            case 2:
                return Zym2ECDSAVerify2(kSession, 1, 32, kKey, s.digest.data(), 32, s.value.data(),
                                        s.digest.data(), 0, id);
            default:
                // The message length is i itself, at most 27 for this branch, so it stays inside
                // the 32-byte digest and also marks the request in its echo.
                return Zym2EdDSASign(kSession, 1, &s.prime, kKey, 0, nullptr, 0, s.digest.data(),
                                     static_cast<uint16_t>(i), s.sig, nullptr, id);
        }
    };
    auto check = [&slots, key_bytes](int t, int i) {
        const Slot &s = slots[t][i];
        switch (i % 4) {
            case 0: {
                Bytes iv(s.value.begin(), s.value.begin() + 16);
                // Inputs make 8 + 16 + 8 + 32 = 64 bytes, padded to the 66 of a reply with length
                // word, IV, ciphertext and tag. The echo is cut at the reply's offsets, so the IV
                // expected back is six zeros and the first ten bytes of value.
                Bytes echo = echo_of({Bytes(8), iv, key_bytes(), s.value}, 66);
                return Bytes(s.iv, s.iv + 16) == slice(echo, 2, 16) &&
                       Bytes(s.out, s.out + 32) == slice(echo, 18, 32) &&
                       Bytes(s.tag, s.tag + 16) == slice(echo, 50, 16);
            }
            case 1: {
                // The first eight bytes pack both lengths, 32 << 16 | 32 = 0x200020. The inputs
                // total 80 bytes and are cut to 64, so only the first 16 digest bytes are
                // compared. There is no length word, hence r starts at 0.
                Bytes echo =
                    echo_of({Layout(8).be64(0, 32 << 16 | 32), s.value, key_bytes(), s.digest}, 64);
                return Bytes(s.r, s.r + 32) == slice(echo, 0, 32) &&
                       Bytes(s.s, s.s + 32) == slice(echo, 32, 32);
            }
            case 2:
                // Verification writes no output, so there is nothing to compare with an echo.
                return true;
            default: {
                // Sixteen input bytes padded to 66; the signature starts after the two-byte length
                // word. The message is not part of the expected echo, so only i tells these
                // requests apart.
                Bytes echo =
                    echo_of({Layout(8).be64(0, static_cast<uint64_t>(i)), key_bytes()}, 66);
                return Bytes(s.sig, s.sig + 64) == slice(echo, 2, 64);
            }
        }
    };
    EXPECT_EQ(run_in_flight(kThreads, kInFlight, issue, check), 0);
}

}  // namespace
