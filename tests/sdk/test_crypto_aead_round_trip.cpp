// AES-GCM, AES-CMAC and the e2e record submit of the direct build against a
// simulated node: McGrew and Viega's published GCM test cases exact through the
// external-IV call, internal IVs opened on the host, decryption with the
// tag lengths allowed and a changed tag refused, multi-part encryption
// equal to one shot, RFC 4493 CMAC in uneven parts and its verifying chain.
#include <openssl/evp.h>

#include "pk_vectors.h"
#include "zym2_crypto_aead.h"

namespace {

using namespace cryptotrip;

// The first is the status that GCM and CCM decryption must give for a changed tag, the second the
// one the final of a CMAC verifying chain must give for a changed MAC. The tests compare these
// values exactly, so a call that fails for some other reason does not pass as a refusal.
constexpr uint32_t kTagMismatch = 0x12C, kCmacMismatch = 0x22;

// Adds nothing to its base; it gives these tests their suite name and is the base of the
// multi-part decryption fixture further down.
class cryptoAead : public CryptoRoundTrip {};

TEST_F(cryptoAead, GcmCasesExactThroughTheExternalIvCall) {
    for (const GcmCase &g : kGcmCases) {
        SCOPED_TRACE(g.name);
        HostBytes key = hex(g.key), iv = hex(g.iv), plain = hex(g.plain), aad = hex(g.aad),
                  cipher = hex(g.cipher), tag = hex(g.tag);
        uint64_t k = aes_object(key);
        uint8_t out[128] = {}, got_tag[16] = {};
        // In and out: the room of `out` goes in and the number of bytes written comes back, which
        // is why it is set anew before each call that takes it.
        uint64_t len = sizeof out;
        uint32_t id = 0;
        // The call gets a copy it could write to, so that the comparison with `iv` below can show
        // whether the buffer was touched.
        HostBytes iv_copy = iv;
        ASSERT_EQ(Zym2EncryptAesGcmWithExternalIV(
                      s_, 0, iv_copy.data(), 12, 1, k, static_cast<uint16_t>(aad.size()),
                      aad.empty() ? nullptr : aad.data(), static_cast<uint16_t>(plain.size()),
                      plain.data(), out, &len, got_tag, &id),
                  0u);
        EXPECT_EQ(len, plain.size());
        EXPECT_EQ(HostBytes(out, out + len), cipher);
        EXPECT_EQ(HostBytes(got_tag, got_tag + 16), tag);
        EXPECT_EQ(iv_copy, iv) << "the caller's IV stays";

        // Decryption with the full tag and the shorter ones the engine takes.
        for (uint16_t tag_len : {16, 12, 8, 4}) {
            SCOPED_TRACE(tag_len);
            uint8_t plain_out[128] = {};
            uint64_t plain_len = sizeof plain_out;
            // The tag pointer stays the same while `tag_len` shrinks, so a short tag is the
            // leading bytes of the full one: with 4, only tag[0] to tag[3] are offered.
            ASSERT_EQ(Zym2DecryptAesGcm2(s_, 0, iv.data(), k, static_cast<uint16_t>(aad.size()),
                                         aad.empty() ? nullptr : aad.data(),
                                         static_cast<uint16_t>(cipher.size()), cipher.data(),
                                         tag_len, tag.data(), plain_out, &plain_len, &id),
                      0u);
            EXPECT_EQ(HostBytes(plain_out, plain_out + plain_len), plain);
        }
        HostBytes bad = tag;
        // The flipped bit sits in the last byte, so the refusal must be asked for with the full
        // length of 16; at 12 or less the changed byte would lie outside the part compared.
        bad[15] ^= 1;
        uint8_t plain_out[128];
        uint64_t plain_len = sizeof plain_out;
        EXPECT_EQ(Zym2DecryptAesGcm2(s_, 0, iv.data(), k, static_cast<uint16_t>(aad.size()),
                                     aad.empty() ? nullptr : aad.data(),
                                     static_cast<uint16_t>(cipher.size()), cipher.data(), 16,
                                     bad.data(), plain_out, &plain_len, &id),
                  kTagMismatch);
        // The first generation: the plaintext alone, no length word.
        uint8_t block[16] = {};
        // This call has no IV length argument and takes a 16-byte block: the 12 IV bytes go first
        // and the last four stay zero.
        std::copy(iv.begin(), iv.end(), block);
        ASSERT_EQ(Zym2DecryptAesGcm(s_, 0, block, k, static_cast<uint16_t>(aad.size()),
                                    aad.empty() ? nullptr : aad.data(),
                                    static_cast<uint16_t>(cipher.size()), cipher.data(), 16,
                                    tag.data(), plain_out, &id),
                  0u);
        // With no length returned, the range to compare has to come from the known plaintext.
        EXPECT_EQ(HostBytes(plain_out, plain_out + plain.size()), plain);
    }
}

TEST_F(cryptoAead, InternalIvsOpenOnTheHost) {
    HostBytes key = random_bytes(32), plain = random_bytes(50), aad = random_bytes(13);
    uint64_t k = aes_object(key);
    uint32_t id = 0;
    // GCM uses a 12-byte IV directly in its first counter block but hashes an IV of another length
    // to get that block, so the two lengths take different paths through the algorithm.
    for (uint16_t iv_len : {12, 16}) {
        SCOPED_TRACE(iv_len);
        uint8_t iv[16] = {}, out[64] = {}, tag[16] = {};
        uint64_t len = sizeof out;
        ASSERT_EQ(Zym2EncryptAesGcm3(s_, 0, iv, iv_len, k, 13, aad.data(), 50, plain.data(), out,
                                     &len, tag, &id),
                  0u);
        ASSERT_EQ(len, 50u);
        // The host seals with whatever `iv` holds after the call, so a match shows that the IV
        // handed back is the one the ciphertext was made with. The result is ciphertext followed
        // by tag, here 50 + 16 bytes, hence the split at 50.
        HostBytes sealed = host_gcm_seal(key, HostBytes(iv, iv + iv_len), aad, plain);
        EXPECT_EQ(HostBytes(out, out + 50), HostBytes(sealed.begin(), sealed.begin() + 50));
        EXPECT_EQ(HostBytes(tag, tag + 16), HostBytes(sealed.begin() + 50, sealed.end()));
    }
    // A 16-byte external IV against the host.
    HostBytes iv16 = random_bytes(16);
    uint8_t ext[16], out16[64] = {}, tag16[16] = {};
    std::copy(iv16.begin(), iv16.end(), ext);
    uint64_t len16 = sizeof out16;
    ASSERT_EQ(Zym2EncryptAesGcmWithExternalIV(s_, 0, ext, 16, 1, k, 13, aad.data(), 50,
                                              plain.data(), out16, &len16, tag16, &id),
              0u);
    HostBytes sealed16 = host_gcm_seal(key, iv16, aad, plain);
    EXPECT_EQ(HostBytes(out16, out16 + 50), HostBytes(sealed16.begin(), sealed16.begin() + 50));
    EXPECT_EQ(HostBytes(tag16, tag16 + 16), HostBytes(sealed16.begin() + 50, sealed16.end()));
    uint8_t back[64] = {};
    uint64_t back_len = sizeof back;
    // Opens the ciphertext just made with the IV length given explicitly, which a 16-byte IV
    // needs; the two earlier decrypting calls have no argument for it.
    ASSERT_EQ(Zym2DecryptAesGcm3(s_, 0, iv16.data(), 16, k, 13, aad.data(), 50, out16, 16, tag16,
                                 back, &back_len, &id),
              0u);
    EXPECT_EQ(HostBytes(back, back + back_len), plain);

    // The first generation writes the IV block back into the caller's.
    uint8_t block[16] = {}, out[64] = {}, tag[16] = {};
    ASSERT_EQ(Zym2EncryptAesGcm(s_, 0, block, k, 13, aad.data(), 50, plain.data(), out, tag, &id),
              0u);
    // Only the first 12 bytes of the returned block are the IV; sealing with all 16 would give a
    // different ciphertext and tag.
    HostBytes sealed = host_gcm_seal(key, HostBytes(block, block + 12), aad, plain);
    EXPECT_EQ(HostBytes(out, out + 50), HostBytes(sealed.begin(), sealed.begin() + 50));
    EXPECT_EQ(HostBytes(tag, tag + 16), HostBytes(sealed.begin() + 50, sealed.end()));
    // A room too small: 183 with the size needed.
    uint8_t iv[16] = {};
    uint64_t len = 20;
    EXPECT_EQ(Zym2EncryptAesGcm2(s_, 0, iv, k, 13, aad.data(), 50, plain.data(), out, &len, tag,
                                 &id),
              183u);
    EXPECT_EQ(len, 50u);
}

TEST_F(cryptoAead, MultiPartEncryptionEqualsOneShot) {
    // The plaintext is 97 bytes, cut at offsets 32 and 80. The first two parts are whole 16-byte
    // blocks and only the last one, of 17, ends inside a block.
    HostBytes key = random_bytes(16), iv = random_bytes(12), aad = random_bytes(21),
              plain = random_bytes(32 + 48 + 17);
    uint64_t k = aes_object(key), ctx = context();
    HostBytes iv_copy = iv;
    uint8_t tag[16] = {};
    // The struct holds pointers to these local buffers, so they have to live until the final. The
    // same struct serves twice: init takes the IV and AAD from it, and the tag is read from its
    // buffer after the final.
    AesGcmParams params{iv_copy.data(), 12, aad.data(), 21, tag, 16};
    HostBytes out(plain.size());
    uint32_t id = 0;
    AesGcmMultipartArgs a{};
    a.session = s_;
    a.key_handle = k;
    a.context = ctx;
    a.external_iv = 1;
    a.params = &params;
    a.request_id = &id;
    a.input = plain.data();
    a.input_length = 32;
    a.output = out.data();
    // Init is not just a setup call: it already encrypts the first 32 bytes. The IV comparison
    // after it checks that an external IV is left as it was.
    ASSERT_EQ(Zym2EncryptAesGcmInit(&a), 0u);
    EXPECT_EQ(iv_copy, iv);
    // An update runs without the parameters; what init set up is carried by `ctx`. They are put
    // back before the final, which needs somewhere to put the tag.
    a.params = nullptr;
    a.input = plain.data() + 32;
    a.input_length = 48;
    a.output = out.data() + 32;
    ASSERT_EQ(Zym2EncryptAesGcmUpdate(&a), 0u);
    a.params = &params;
    a.input = plain.data() + 80;
    a.input_length = 17;
    a.output = out.data() + 80;
    ASSERT_EQ(Zym2EncryptAesGcmFinal(&a), 0u);
    HostBytes sealed = host_gcm_seal(key, iv, aad, plain);
    EXPECT_EQ(out, HostBytes(sealed.begin(), sealed.begin() + plain.size()));
    EXPECT_EQ(HostBytes(tag, tag + 16), HostBytes(sealed.end() - 16, sealed.end()));
    // An update after the final has nothing to continue.
    a.params = nullptr;
    // Input and output still point at offset 80, where 17 bytes remain, so 16 stays within both
    // buffers. It is also a whole block, so the length itself gives no reason to refuse the call.
    a.input_length = 16;
    // Any failure will do here; the exact status is left open.
    EXPECT_NE(Zym2EncryptAesGcmUpdate(&a), 0u);
}

// RFC 4493 section 4, example 4, in uneven parts; the verifying chain.
TEST_F(cryptoAead, Rfc4493CmacSplitAndVerified) {
    HostBytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"),
              msg = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46"
                        "a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"),
              expected = hex("51f0bebf7e3b9d92fc49741779363cfe");
    uint64_t k = aes_object(key), ctx = context();
    uint8_t tag[16] = {};
    // Seven bytes go in with init, and the later parts bring the running total to 37, 38 and 64.
    // None of the first three totals is a multiple of 16, so each call has to carry a partial
    // block over to the next.
    AesCmacArgs a{ctx, k, s_, 7, msg.data(), tag, 16};
    ASSERT_EQ(Zym2AesCmacInit(&a), 0u);
    a.input = msg.data() + 7;
    a.input_length = 30;
    ASSERT_EQ(Zym2AesCmacUpdate(&a), 0u);
    a.input = msg.data() + 37;
    a.input_length = 1;
    ASSERT_EQ(Zym2AesCmacUpdate(&a), 0u);
    a.input = msg.data() + 38;
    a.input_length = 26;
    ASSERT_EQ(Zym2AesCmacFinal(&a), 0u);
    EXPECT_EQ(HostBytes(tag, tag + 16), expected);

    // The empty message (example 1) by init and final alone.
    AesCmacArgs e{ctx, k, s_, 0, nullptr, tag, 16};
    // The context has already been through a complete chain; a new init must start over with
    // nothing left from the previous message. Both calls have a null input and length 0.
    ASSERT_EQ(Zym2AesCmacInit(&e), 0u);
    ASSERT_EQ(Zym2AesCmacFinal(&e), 0u);
    EXPECT_EQ(HostBytes(tag, tag + 16), hex("bb1d6929e95937287fa37d129b756746"));

    for (bool flip : {false, true}) {
        SCOPED_TRACE(flip);
        HostBytes want = expected;
        if (flip) want[9] ^= 0x20;
        // In a verifying chain the MAC buffer is an input holding the value expected, whereas the
        // computing chain above writes to it.
        AesCmacArgs v{ctx, k, s_, 40, msg.data(), want.data(), 16};
        ASSERT_EQ(Zym2AesCmacVerifyInit(&v), 0u);
        v.input = msg.data() + 40;
        v.input_length = 24;
        ASSERT_EQ(Zym2AesCmacVerifyUpdate(&v), 0u);
        // All 64 bytes are in after the update (40 + 24), so the final brings no data. CMAC treats
        // its last block differently from the others, and a chain like this learns only at the
        // final that the block ending at byte 64 was the last.
        v.input = nullptr;
        v.input_length = 0;
        // Init and update succeed even with the flipped bit; the verdict comes from the final
        // alone.
        EXPECT_EQ(Zym2AesCmacVerifyFinal(&v), flip ? kCmacMismatch : 0u);
    }
}

TEST_F(cryptoAead, E2eRecordSubmitEchoesPrefixAndRecord) {
    HostBytes prefix = {1, 2, 3, 4, 5, 6, 7, 8}, record = random_bytes(40);
    uint8_t prefix_out[8] = {}, out[64] = {};
    uint32_t id = 0;
    // The record is 40 bytes and the output has room for 64, so the whole record comes back. The
    // 8-byte prefix travels in its own buffers, apart from the record.
    ASSERT_EQ(Zym2E2ESubmitRecord(s_, 0, prefix.data(), record.data(), 40, prefix_out, out, 64, 10,
                                  &id),
              0u);
    EXPECT_EQ(HostBytes(prefix_out, prefix_out + 8), prefix);
    EXPECT_EQ(HostBytes(out, out + 40), record);
    // Cut to a smaller output.
    std::fill(out, out + sizeof out, 0);
    // With room for only 16 of the 40 bytes the call still returns 0: a cut record is not reported
    // as an error here.
    ASSERT_EQ(Zym2E2ESubmitRecord(s_, 0, prefix.data(), record.data(), 40, prefix_out, out, 16, 10,
                                  &id),
              0u);
    EXPECT_EQ(HostBytes(out, out + 16), HostBytes(record.begin(), record.begin() + 16));
    // The first submit left a record byte at this place, so the check means something only because
    // `out` was cleared in between. It shows that nothing was written past the 16 bytes allowed.
    EXPECT_EQ(out[16], 0);
}

}  // namespace

namespace {

// RFC 3610 packet vector 1 and SP 800-38C C.1 to C.3: ciphertext then tag.
TEST_F(cryptoAead, CcmVectorsExact) {
    // `out` holds ciphertext and tag in one string, and `tag_len` tells where to split it: the
    // first row has 23 bytes of plaintext and a tag of 8, so 31 bytes. The rows also vary the
    // nonce length: 13, 7, 8 and 12 bytes.
    struct Row {
        const char *name, *key, *nonce, *aad, *plain, *out;
        uint16_t tag_len;
    } rows[] = {
        {"RFC 3610 #1", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "00000003020100a0a1a2a3a4a5",
         "0001020304050607", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
         "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0", 8},
        {"C.1", "404142434445464748494a4b4c4d4e4f", "10111213141516", "0001020304050607",
         "20212223", "7162015b4dac255d", 4},
        {"C.2", "404142434445464748494a4b4c4d4e4f", "1011121314151617",
         "000102030405060708090a0b0c0d0e0f", "202122232425262728292a2b2c2d2e2f",
         "d2a1f0e051ea5f62081a7792073d593d1fc64fbfaccd", 6},
        {"C.3", "404142434445464748494a4b4c4d4e4f", "101112131415161718191a1b",
         "000102030405060708090a0b0c0d0e0f10111213",
         "202122232425262728292a2b2c2d2e2f3031323334353637",
         "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5484392fbc1b09951", 8},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HostBytes key = hex(row.key), nonce = hex(row.nonce), aad = hex(row.aad),
                  plain = hex(row.plain), out = hex(row.out);
        const uint16_t n = static_cast<uint16_t>(nonce.size()), len = static_cast<uint16_t>(plain.size());
        uint64_t k = aes_object(key);
        uint8_t cipher[64] = {}, tag[16] = {}, nonce_buf[16] = {};
        std::copy(nonce.begin(), nonce.end(), nonce_buf);
        uint32_t id = 0;
        // The argument before `&id` is 0 and the caller's nonce is used; the test of a nonce made
        // by the node passes 1 there.
        ASSERT_EQ(Zym2EncryptAesCCM(s_, 0, k, n, nonce_buf, static_cast<uint16_t>(aad.size()),
                                    aad.data(), len, plain.data(), cipher, row.tag_len, tag, 0,
                                    &id),
                  0u);
        HostBytes got(cipher, cipher + len);
        got.insert(got.end(), tag, tag + row.tag_len);
        EXPECT_EQ(got, out);
        EXPECT_EQ(HostBytes(nonce_buf, nonce_buf + n), nonce) << "the nonce used comes back";

        uint8_t back[64] = {};
        // Decryption is fed from the published vector, not from `cipher`, so it is checked
        // independently of the encryption above. The tag is read in place, right after the `len`
        // bytes of ciphertext.
        ASSERT_EQ(Zym2DecryptAesCCM(s_, 0, k, n, nonce.data(), static_cast<uint16_t>(aad.size()),
                                    aad.data(), len, out.data(), row.tag_len, out.data() + len,
                                    back, &id),
                  0u);
        EXPECT_EQ(HostBytes(back, back + len), plain);
        HostBytes bad = out;
        // `out` ends with the tag, so the last byte is a tag byte whatever the tag length, and the
        // ciphertext itself stays unchanged.
        bad.back() ^= 0x80;
        EXPECT_EQ(Zym2DecryptAesCCM(s_, 0, k, n, nonce.data(), static_cast<uint16_t>(aad.size()),
                                    aad.data(), len, bad.data(), row.tag_len, bad.data() + len,
                                    back, &id),
                  kTagMismatch);
    }
}

// With flag 0x400 the HSM makes the nonce and returns it in the counter
// block; the returned nonce decrypts on the host.
TEST_F(cryptoAead, CcmNonceMadeByTheNodeDecryptsOnTheHost) {
    HostBytes key = random_bytes(16), plain = random_bytes(30), aad = random_bytes(5);
    uint64_t k = aes_object(key);
    uint8_t block[16] = {}, cipher[30] = {}, tag[12] = {};
    uint32_t id = 0;
    ASSERT_EQ(Zym2EncryptAesCCM2(s_, 0, k, 11, block, 5, aad.data(), 30, plain.data(), cipher, 12,
                                 tag, 1, &id),
              0u);
    // CCM's counter block is one flags byte, the nonce, then the counter. An 11-byte nonce leaves
    // 15 - 11 = 4 bytes for the counter, and the flags byte holds that size less one, 3. The nonce
    // is therefore bytes 1 to 11, as cut out below.
    EXPECT_EQ(block[0], 15 - 11 - 1) << "Ctr0's flags byte";
    HostBytes nonce(block + 1, block + 12);
    // The block went in zeroed, so an all-zero nonce would mean that none had been returned.
    EXPECT_NE(nonce, HostBytes(11, 0));
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    // For CCM, OpenSSL wants the nonce length and the tag before the key and nonce are set, so the
    // cipher is chosen first and the key follows in a second init.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 11, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 12, tag);
    EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
    // A null input and output only declares the message length. CCM authenticates that length in
    // its first block, so it must be known before the AAD goes in.
    EVP_DecryptUpdate(c, nullptr, &n, nullptr, 30);
    EVP_DecryptUpdate(c, nullptr, &n, aad.data(), 5);
    HostBytes back(30);
    // OpenSSL checks a CCM tag within this one update and not in a final call, so a positive
    // result already means that the tag held.
    EXPECT_GT(EVP_DecryptUpdate(c, back.data(), &n, cipher, 30), 0);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(back, plain);
}

// An empty message under CCM: the tag (over the AAD alone) is the host's,
// opens again, and a flipped bit of it is refused.
TEST_F(cryptoAead, CcmOfAnEmptyMessage) {
    HostBytes key = random_bytes(16), nonce = random_bytes(12), aad = random_bytes(7);
    uint64_t k = aes_object(key);
    // `none` and `back` have one byte each so that the zero-length calls get real pointers.
    uint8_t none[1] = {}, tag[8] = {}, nonce_buf[16] = {}, back[1] = {};
    std::copy(nonce.begin(), nonce.end(), nonce_buf);
    uint32_t id = 0;
    ASSERT_EQ(Zym2EncryptAesCCM(s_, 0, k, 12, nonce_buf, 7, aad.data(), 0, none, none, 8, tag, 0,
                                &id),
              0u);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    uint8_t host_tag[8] = {};
    EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 12, nullptr);
    // A null tag pointer while encrypting sets only the length of the tag to be made.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(c, nullptr, &n, nullptr, 0);
    EVP_EncryptUpdate(c, nullptr, &n, aad.data(), 7);
    // The empty update cannot be dropped: it is the step that makes OpenSSL compute the tag. Its
    // pointers must not be null, as a null output would mark the call as a length or AAD call.
    EVP_EncryptUpdate(c, none, &n, none, 0);
    EVP_EncryptFinal_ex(c, none, &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 8, host_tag);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(HostBytes(tag, tag + 8), HostBytes(host_tag, host_tag + 8));
    EXPECT_EQ(Zym2DecryptAesCCM(s_, 0, k, 12, nonce.data(), 7, aad.data(), 0, none, 8, tag, back,
                                &id),
              0u);
    // Changed in place, so this has to come after both the comparison with the host's tag and the
    // decryption that must succeed.
    tag[0] ^= 1;
    EXPECT_EQ(Zym2DecryptAesCCM(s_, 0, k, 12, nonce.data(), 7, aad.data(), 0, none, 8, tag, back,
                                &id),
              kTagMismatch);
}

}  // namespace

namespace {

// The host's AES-256-CBC decryption of whole blocks, no padding.
HostBytes host_cbc_open(const HostBytes &key, const HostBytes &iv, const HostBytes &in) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // Without this OpenSSL would take the last block for PKCS padding, then hold it back and strip
    // or reject it. Callers get each block as it was, including zero padding added by the node.
    EVP_CIPHER_CTX_set_padding(c, 0);
    HostBytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_DecryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_DecryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The host's GCM decryption; empty when the tag does not hold.
HostBytes host_gcm_open(const HostBytes &key, const HostBytes &iv, const HostBytes &aad,
                        const HostBytes &in, const HostBytes &tag) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // A 16-byte key selects AES-128 and any other length AES-256, so callers must pass 16 or 32
    // bytes. The IV length has to be set before the IV itself, hence the two inits.
    EVP_DecryptInit_ex(c, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr,
                       nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), iv.data());
    int n = 0;
    if (!aad.empty()) EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    HostBytes out(in.size());
    EVP_DecryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    HostBytes t = tag;
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(t.size()), t.data());
    uint8_t none[16];
    // The plaintext is already in `out` by now, but GCM's tag is checked only in the final, so the
    // result is held back until then. An empty message that opens also gives an empty result,
    // which a caller could not tell from a refusal.
    bool ok = EVP_DecryptFinal_ex(c, none, &n) > 0;
    EVP_CIPHER_CTX_free(c);
    return ok ? out : HostBytes{};
}

// A host GCM ciphertext decrypted by the node in three parts.
struct PartsRun {
    // The key and IV buffers start filled with 0xAA rather than zero, so a test can tell a final
    // that released nothing from one that wrote to them. Their sizes fit an AES-256 key and one
    // AES block.
    HostBytes outputs, temp_key = HostBytes(32, 0xAA), dec_iv = HostBytes(16, 0xAA),
                       reencrypt_tag = HostBytes(16, 0);
    StatusCode init = 0, update = 0, final = 0;
};

// Takes a GCM message sealed on the host through the node's init, update and final, which hand
// back the plaintext encrypted again. `seal` makes the message and its key object, `run` drives
// the three calls and gathers outputs and statuses for the test to judge. `run` asserts nothing
// itself, so refusals can be tested with it too.
class cryptoMultiPartDecryption : public cryptoAead {
  protected:
    // Parts of 16 and 32 bytes, then the rest, under `mode`; the final
    // names the room of its output when `final_room` is given.
    PartsRun run(uint64_t key, const HostBytes &iv, const HostBytes &aad, const HostBytes &sealed,
                 size_t len, HostBytes tag, uint16_t mode, uint64_t reencrypt_context,
                 const HostBytes &reencrypt_aad, uint16_t *final_room = nullptr) {
        PartsRun r;
        // Each run asks for its own context, so a test can run the same message several times.
        uint64_t ctx = context();
        HostBytes iv_copy = iv;
        AesGcmParams params{iv_copy.data(), static_cast<uint16_t>(iv.size()), aad.data(),
                            static_cast<uint16_t>(aad.size()), tag.data(), 16};
        uint32_t id = 0, key_len = 32, iv_len = 16;
        // The 16 spare bytes leave room for a last part padded to whole blocks: for `len` 70 the
        // final writes up to 32 bytes at offset 48, ending at 80 of 86.
        HostBytes out(len + 16);
        AesGcmMultipartArgs a{};
        a.session = s_;
        a.key_handle = key;
        a.context = ctx;
        a.params = &params;
        a.reencrypt_mode = mode;
        a.reencrypt_context = reencrypt_context;
        a.reencrypt_aad = reencrypt_aad.empty() ? nullptr : reencrypt_aad.data();
        a.reencrypt_aad_length = static_cast<uint16_t>(reencrypt_aad.size());
        a.request_id = &id;
        a.input = sealed.data();
        a.input_length = 16;
        a.output = out.data();
        r.init = Zym2DecryptAesGcmInit(&a);
        // The update gets neither parameters, re-encryption AAD nor key handle, so it can succeed
        // only if the context carries all of that over from init.
        a.params = nullptr;
        a.reencrypt_aad = nullptr;
        a.reencrypt_aad_length = 0;
        a.key_handle = 0;
        a.input = sealed.data() + 16;
        a.input_length = 32;
        a.output = out.data() + 16;
        r.update = Zym2DecryptAesGcmUpdate(&a);
        // The parameters return for the final, which needs the tag to compare.
        a.params = &params;
        a.input = sealed.data() + 48;
        // `len` must be at least 48, since the first two parts always take 16 + 32 bytes and the
        // subtraction would wrap below that. The 16-byte tag that follows the ciphertext in
        // `sealed` is not passed as input.
        a.input_length = static_cast<uint16_t>(len - 48);
        a.output = out.data() + 48;
        // Only the final is given the buffers for the temporary key and the IV, so the outputs of
        // init and update cannot be opened by the caller until the tag has been judged.
        a.temp_key = r.temp_key.data();
        a.temp_key_len = &key_len;
        a.dec_iv = r.dec_iv.data();
        a.dec_iv_len = &iv_len;
        a.reencrypt_tag = mode == ZYM2_REENCRYPT_GCM ? r.reencrypt_tag.data() : nullptr;
        a.output_length = final_room;
        r.final = Zym2DecryptAesGcmFinal(&a);
        // A successful final tells its output length through `final_room`, which can exceed the
        // part: 32 for a part of 22. After a failure the value is only the length needed, so the
        // part's own length is used instead.
        size_t last = final_room && r.final == 0 ? *final_room : len - 48;
        r.outputs.assign(out.begin(), out.begin() + 48 + last);
        return r;
    }

    // A random message of `len` bytes sealed on the host under a new
    // AES-128 key object.
    struct Sealed {
        // The defaults draw a new IV and AAD for each message. `sealed` keeps the ciphertext with
        // the tag at its end, and `tag` is a separate copy that a test can change.
        HostBytes iv = random_bytes(12), aad = random_bytes(9), plain, sealed, tag;
        uint64_t key = 0;
    };
    Sealed seal(size_t len) {
        Sealed m;
        HostBytes key = random_bytes(16);
        m.plain = random_bytes(len);
        m.sealed = host_gcm_seal(key, m.iv, m.aad, m.plain);
        m.tag.assign(m.sealed.end() - 16, m.sealed.end());
        m.key = aes_object(key);
        return m;
    }
};

TEST_F(cryptoMultiPartDecryption, CbcReencryptionOpensWithTheReleasedKeyAndIv) {
    // With 80 bytes the last part is 32, so all three parts are whole blocks and CBC needs no
    // padding.
    Sealed m = seal(80);
    PartsRun r = run(m.key, m.iv, m.aad, m.sealed, 80, m.tag, ZYM2_REENCRYPT_CBC, 0, {});
    ASSERT_EQ(r.init, 0u);
    ASSERT_EQ(r.update, 0u);
    ASSERT_EQ(r.final, 0u);
    // The three outputs are opened in one go with one IV, so this also proves that the CBC chain
    // runs on across the calls.
    EXPECT_EQ(host_cbc_open(r.temp_key, r.dec_iv, r.outputs), m.plain);

    // A changed tag: 0x12C, and nothing released.
    m.tag[0] ^= 1;
    PartsRun bad = run(m.key, m.iv, m.aad, m.sealed, 80, m.tag, ZYM2_REENCRYPT_CBC, 0, {});
    EXPECT_EQ(bad.final, kTagMismatch);
    EXPECT_EQ(bad.temp_key, HostBytes(32, 0xAA));
    EXPECT_EQ(bad.dec_iv, HostBytes(16, 0xAA));
}

// 70 bytes: the last part of 22 becomes two whole blocks under AES-CBC,
// which an output as long as the part cannot hold; room for both gets the
// whole chain, which the host opens to the message and its zero padding.
TEST_F(cryptoMultiPartDecryption, CbcReencryptionOfAPartialLastBlockNeedsRoomForIt) {
    Sealed m = seal(70);
    PartsRun r = run(m.key, m.iv, m.aad, m.sealed, 70, m.tag, ZYM2_REENCRYPT_CBC, 0, {});
    ASSERT_EQ(r.init, 0u);
    ASSERT_EQ(r.update, 0u);
    EXPECT_EQ(r.final, 0x4000020Eu) << "no room given: the output holds the part's 22 bytes";
    EXPECT_EQ(r.temp_key, HostBytes(32, 0xAA)) << "nothing released";

    uint16_t room = 22;
    // Naming a room of 22 gives the same refusal as naming none, but now there is a place to
    // report the length needed.
    r = run(m.key, m.iv, m.aad, m.sealed, 70, m.tag, ZYM2_REENCRYPT_CBC, 0, {}, &room);
    EXPECT_EQ(r.final, 0x4000020Eu);
    EXPECT_EQ(room, 32u) << "the length needed";
    EXPECT_EQ(r.dec_iv, HostBytes(16, 0xAA));

    room = 32;
    r = run(m.key, m.iv, m.aad, m.sealed, 70, m.tag, ZYM2_REENCRYPT_CBC, 0, {}, &room);
    ASSERT_EQ(r.final, 0u);
    EXPECT_EQ(room, 32u);
    // 22 bytes fill up to 32, so the message of 70 opens as 80 bytes with ten zeros at the end.
    // The node does not mark where the message stops; the caller has to know its length.
    HostBytes padded = m.plain;
    padded.resize(80, 0);
    EXPECT_EQ(host_cbc_open(r.temp_key, r.dec_iv, r.outputs), padded);
}

TEST_F(cryptoMultiPartDecryption, GcmReencryptionUnderTheEncryptContextsKey) {
    HostBytes key = random_bytes(32), iv = random_bytes(12), aad = random_bytes(20),
              plain = random_bytes(70), reencrypt_key = random_bytes(16),
              reencrypt_aad = random_bytes(11);
    HostBytes sealed = host_gcm_seal(key, iv, aad, plain);
    HostBytes tag(sealed.end() - 16, sealed.end());
    // The two keys differ in size as well, 32 and 16 bytes, so the result opens with
    // `reencrypt_key` only if the node really switched keys.
    uint64_t k = aes_object(key), k2 = aes_object(reencrypt_key);
    // An encryption init leaves its key in the second context.
    uint64_t enc_ctx = context();
    uint8_t enc_iv[12] = {}, unused_tag[16];
    AesGcmParams p{enc_iv, 12, nullptr, 0, unused_tag, 16};
    uint32_t id = 0;
    AesGcmMultipartArgs e{};
    e.session = s_;
    e.key_handle = k2;
    e.context = enc_ctx;
    e.params = &p;
    e.request_id = &id;
    // Must come before the decryption chain, whose init is handed `enc_ctx` to find the
    // re-encryption key. No data goes through this encryption, and its IV and tag buffers are not
    // looked at afterwards.
    ASSERT_EQ(Zym2EncryptAesGcmInit(&e), 0u);

    PartsRun r = run(k, iv, aad, sealed, 70, tag, ZYM2_REENCRYPT_GCM, enc_ctx, reencrypt_aad);
    ASSERT_EQ(r.init, 0u);
    ASSERT_EQ(r.update, 0u);
    ASSERT_EQ(r.final, 0u);
    // The IV buffer has 16 bytes for the CBC case; under GCM the IV is the first 12.
    HostBytes gcm_iv(r.dec_iv.begin(), r.dec_iv.begin() + 12);
    // GCM does not pad, so the last part of 22 bytes stays 22 and no room has to be named. The
    // host needs the AAD given at init and the new tag written by the final to open the three
    // parts as one message.
    EXPECT_EQ(host_gcm_open(reencrypt_key, gcm_iv, reencrypt_aad, r.outputs, r.reencrypt_tag),
              plain);
}

}  // namespace
