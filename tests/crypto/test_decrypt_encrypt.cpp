// Decrypt-and-encrypt through the direct build's call on a simulated node:
// every pair of 3DES CBC/ECB and AES CBC/ECB/GCM/CCM/CTR, on input the
// host's OpenSSL made, the re-encrypted output decrypted on the host; a
// bad GCM or CCM tag refused with no output; an output larger than the
// caller's room reported, never written past it; a multi-part GCM
// decryption whose last part is not whole blocks kept whole.
#include <openssl/evp.h>

#include "crypto_fixture.h"

namespace {

using namespace cryptotest;

enum class Kind { Des3Cbc, Des3Ecb, AesCbc, AesEcb, Gcm, Ccm, Ctr };
const Kind kAll[] = {Kind::Des3Cbc, Kind::Des3Ecb, Kind::AesCbc, Kind::AesEcb,
                     Kind::Gcm,     Kind::Ccm,     Kind::Ctr};

const char *name(Kind k) {
    const char *names[] = {"3DES-CBC", "3DES-ECB", "AES-CBC", "AES-ECB", "GCM", "CCM", "CTR"};
    return names[static_cast<int>(k)];
}

// The host's AES-GCM or AES-CCM; decryption answers an empty vector when
// the tag does not verify.
Bytes host_aead(bool gcm, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &aad,
                const Bytes &in, Bytes *tag) {
    std::string alg =
        std::string("AES-") + std::to_string(key.size() * 8) + (gcm ? "-GCM" : "-CCM");
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, alg.c_str(), nullptr);
    EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    bool ok =
        EVP_CipherInit_ex2(x, c, nullptr, nullptr, encrypt, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1;
    if (ok && !gcm)
        ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag->size()),
                                 encrypt ? nullptr : tag->data()) == 1;
    ok = ok && EVP_CipherInit_ex2(x, nullptr, key.data(), iv.data(), encrypt, nullptr) == 1;
    if (ok && !gcm)
        ok = EVP_CipherUpdate(x, nullptr, &n, nullptr, static_cast<int>(in.size())) == 1;
    if (ok && !aad.empty())
        ok = EVP_CipherUpdate(x, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    static const uint8_t kNone = 0;  // an empty message still takes its data step
    ok = ok && EVP_CipherUpdate(x, out.data(), &n, in.empty() ? &kNone : in.data(),
                                static_cast<int>(in.size())) == 1;
    if (ok && gcm && !encrypt)
        ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag->size()),
                                 tag->data()) == 1;
    if (ok && gcm) ok = EVP_CipherFinal_ex(x, out.data() + n, &m) == 1;
    if (ok && encrypt)
        ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag->size()),
                                 tag->data()) == 1;
    EVP_CIPHER_CTX_free(x);
    EVP_CIPHER_free(c);
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

// One side of a pair: its key and the host's view of its parameters.
struct SideSpec {
    Kind kind;
    Bytes key, iv, aad, tag;
    uint64_t handle = 0;
    uint32_t cipher() const {
        return kind == Kind::Des3Cbc || kind == Kind::Des3Ecb ? ZYM2_CIPHER_3DES
               : kind == Kind::Ctr                            ? ZYM2_CIPHER_AES_CTR
                                                              : ZYM2_CIPHER_AES;
    }
    uint32_t mode() const {
        switch (kind) {
            case Kind::Des3Ecb:
            case Kind::AesEcb:
                return ZYM2_MODE_ECB;
            case Kind::Gcm:
                return ZYM2_MODE_GCM;
            case Kind::Ccm:
                return ZYM2_MODE_CCM;
            default:
                return ZYM2_MODE_CBC;
        }
    }
    const char *block_name() const {
        switch (kind) {
            case Kind::Des3Cbc:
                return "DES-EDE3-CBC";
            case Kind::Des3Ecb:
                return "DES-EDE3-ECB";
            case Kind::AesEcb:
                return key.size() == 16 ? "AES-128-ECB" : "AES-256-ECB";
            case Kind::Ctr:
                return key.size() == 16 ? "AES-128-CTR" : "AES-256-CTR";
            default:
                return key.size() == 16 ? "AES-128-CBC" : "AES-256-CBC";
        }
    }
    bool aead() const { return kind == Kind::Gcm || kind == Kind::Ccm; }
    Bytes host(bool encrypt, const Bytes &in) {
        if (aead()) return host_aead(kind == Kind::Gcm, encrypt, key, iv, aad, in, &tag);
        return host_cipher(block_name(), encrypt, key, iv, in);
    }
};

class DecryptEncrypt : public CryptoFixture {
  protected:
    // Keys are made once per kind and direction.
    SideSpec side(Kind k, bool decrypt) {
        SideSpec s;
        s.kind = k;
        bool des3 = k == Kind::Des3Cbc || k == Kind::Des3Ecb;
        s.key = des3 ? hex("0123456789abcdef 23456789abcdef01 456789abcdef0123")
                     : repeat(decrypt ? 0x11 : 0x22, decrypt ? 16 : 32);
        uint64_t &cached = des3 ? des3_[decrypt] : aes_[decrypt];
        if (!cached) cached = key(des3 ? KEY_TYPE_DES3 : KEY_TYPE_AES, s.key);
        s.handle = cached;
        if (k == Kind::Des3Cbc) s.iv = repeat(0x31, 8);
        if (k == Kind::AesCbc || k == Kind::Ctr) s.iv = repeat(0x32, 16);
        if (k == Kind::Gcm) s.iv = repeat(0x33, 12);
        if (k == Kind::Ccm) s.iv = repeat(0x34, 11);
        if (s.aead()) {
            s.aad = text(decrypt ? "decrypt side aad" : "encrypt aad");
            s.tag.assign(k == Kind::Gcm ? (decrypt ? 12 : 16) : 10, 0);
        }
        return s;
    }

    // The call's record for one pair; the encrypt side's IV, nonce and
    // tag come back into `enc`.
    DecryptEncryptArgs args(SideSpec &dec, SideSpec &enc, const Bytes &in, Bytes *out,
                            uint16_t *out_len) {
        DecryptEncryptArgs a{};
        a.session = s_;
        a.decrypt_cipher = dec.cipher();
        a.decrypt_mode = dec.mode();
        a.decrypt_key_handle = dec.handle;
        if (dec.kind == Kind::Ccm) {
            a.decrypt_nonce = dec.iv.data();
            a.decrypt_nonce_length = static_cast<uint16_t>(dec.iv.size());
        } else if (!dec.iv.empty()) {
            a.decrypt_iv = dec.iv.data();
            a.decrypt_iv_length = static_cast<uint8_t>(dec.iv.size());
        }
        if (dec.aead()) {
            a.decrypt_aad = dec.aad.data();
            a.decrypt_aad_length = static_cast<uint16_t>(dec.aad.size());
            a.decrypt_tag = dec.tag.data();
            a.decrypt_tag_length = static_cast<uint16_t>(dec.tag.size());
        }
        a.encrypt_cipher = enc.cipher();
        a.encrypt_mode = enc.mode();
        a.encrypt_key_handle = enc.handle;
        if (enc.kind == Kind::Ccm) {
            a.encrypt_nonce = enc.iv.data();
            a.encrypt_nonce_length = static_cast<uint16_t>(enc.iv.size());
        } else if (!enc.iv.empty()) {
            a.encrypt_iv = enc.iv.data();
            a.encrypt_iv_length = static_cast<uint8_t>(enc.iv.size());
        }
        if (enc.aead()) {
            a.encrypt_aad = enc.aad.data();
            a.encrypt_aad_length = static_cast<uint16_t>(enc.aad.size());
            a.encrypt_tag = enc.tag.data();
            a.encrypt_tag_length = static_cast<uint16_t>(enc.tag.size());
        }
        a.input = in.data();
        a.input_length = static_cast<uint16_t>(in.size());
        a.output = out->data();
        a.output_length = out_len;
        return a;
    }

    uint64_t des3_[2] = {}, aes_[2] = {};
};

TEST_F(DecryptEncrypt, EveryPairRoundTripsOnTheHost) {
    const Bytes plain = text("thirty-two bytes of plain text!!");
    for (Kind dk : kAll) {
        for (Kind ek : kAll) {
            SCOPED_TRACE(std::string(name(dk)) + " -> " + name(ek));
            SideSpec dec = side(dk, true), enc = side(ek, false);
            Bytes cipher = dec.host(true, plain);
            ASSERT_EQ(cipher.size(), plain.size());
            Bytes out(32, 0);
            uint16_t out_len = 32;
            DecryptEncryptArgs a = args(dec, enc, cipher, &out, &out_len);
            ASSERT_EQ(Zym2DecryptAndEncrypt(&a), 0u);
            ASSERT_EQ(out_len, 32u);
            EXPECT_EQ(enc.host(false, out), plain);
        }
    }
    EXPECT_EQ(node_violations(), "");
}

// The IV or nonce of the re-encryption is the node's own unless the caller
// fixes it; it comes back either way.
TEST_F(DecryptEncrypt, ExternalIvIsKept) {
    const Bytes plain = repeat(0x5C, 48);
    for (Kind ek : {Kind::Gcm, Kind::Ccm}) {
        SCOPED_TRACE(name(ek));
        SideSpec dec = side(Kind::AesCbc, true), enc = side(ek, false);
        Bytes cipher = dec.host(true, plain), out(48), fixed = enc.iv;
        uint16_t out_len = 48;
        DecryptEncryptArgs a = args(dec, enc, cipher, &out, &out_len);
        a.external_iv = 1;
        ASSERT_EQ(Zym2DecryptAndEncrypt(&a), 0u);
        EXPECT_EQ(enc.iv, fixed);
        EXPECT_EQ(enc.host(false, out), plain);
        a = args(dec, enc, cipher, &out, &out_len);
        ASSERT_EQ(Zym2DecryptAndEncrypt(&a), 0u);
        EXPECT_NE(enc.iv, fixed) << "the node's own";
        EXPECT_EQ(enc.host(false, out), plain);
    }
}

TEST_F(DecryptEncrypt, BadTagGivesNoOutput) {
    const Bytes plain = repeat(0x61, 32);
    for (Kind dk : {Kind::Gcm, Kind::Ccm}) {
        SCOPED_TRACE(name(dk));
        SideSpec dec = side(dk, true), enc = side(Kind::AesCbc, false);
        Bytes cipher = dec.host(true, plain);
        dec.tag[0] ^= 0x01;
        Bytes out(32, 0);
        uint16_t out_len = 32;
        DecryptEncryptArgs a = args(dec, enc, cipher, &out, &out_len);
        EXPECT_EQ(Zym2DecryptAndEncrypt(&a), 0x12Cu);
        EXPECT_EQ(out, Bytes(32, 0));
    }
}

// A CBC re-encryption of 32 bytes into room for 30: the request asks for
// 32 (room rounded up to 8), the call reports the 32 needed without
// writing past the 30; into room for 16 the node answers 183 itself.
TEST_F(DecryptEncrypt, OutputLargerThanTheRoom) {
    const Bytes plain = repeat(0x77, 32);
    SideSpec dec = side(Kind::Gcm, true), enc = side(Kind::AesCbc, false);
    Bytes cipher = dec.host(true, plain);
    for (uint16_t room : {30, 16}) {
        SCOPED_TRACE(room);
        std::vector<uint8_t> out(room, 0xEE);  // exactly the room: ASan sees an overrun
        uint16_t out_len = room;
        DecryptEncryptArgs a = args(dec, enc, cipher, &out, &out_len);
        EXPECT_EQ(Zym2DecryptAndEncrypt(&a), 183u);
        EXPECT_EQ(out_len, 32u);
        EXPECT_EQ(out, Bytes(room, 0xEE));
    }
}

// No data: GCM and CCM carry their AAD and tags alone.
TEST_F(DecryptEncrypt, EmptyInputBetweenAeadModes) {
    for (Kind dk : {Kind::Gcm, Kind::Ccm}) {
        for (Kind ek : {Kind::Gcm, Kind::Ccm}) {
            SCOPED_TRACE(std::string(name(dk)) + " -> " + name(ek));
            SideSpec dec = side(dk, true), enc = side(ek, false);
            Bytes cipher = dec.host(true, {});
            ASSERT_TRUE(cipher.empty());
            ASSERT_NE(dec.tag, Bytes(dec.tag.size(), 0)) << "the host made its tag";
            Bytes out(16, 0);
            uint16_t out_len = 0;
            DecryptEncryptArgs a = args(dec, enc, cipher, &out, &out_len);
            a.input = nullptr;
            ASSERT_EQ(Zym2DecryptAndEncrypt(&a), 0u);
            EXPECT_EQ(out_len, 0u);
            // The tag the node made is the one the host makes over the AAD
            // alone with the IV or nonce the node used.
            Bytes node_tag = enc.tag;
            std::fill(enc.tag.begin(), enc.tag.end(), 0);
            EXPECT_EQ(enc.host(true, {}), Bytes{});
            EXPECT_EQ(enc.tag, node_tag);
        }
    }
}

// A multi-part step reaches the node's multi-part GCM decryption when the
// decrypt side is GCM (its init answers the first part re-encrypted); a
// multi-part step of any other pair is not served.
TEST_F(DecryptEncrypt, MultiPartSteps) {
    struct Case {
        Kind dec;
        uint32_t status;
    } cases[] = {{Kind::Gcm, 0u}, {Kind::AesCbc, 0x07u}};
    for (const Case &c : cases) {
        SideSpec dec = side(c.dec, true), enc = side(Kind::AesCbc, false);
        Bytes cipher = repeat(1, 32), out(32);
        uint16_t out_len = 32;
        uint32_t temp_len = 0, iv_len = 0;
        DecryptEncryptArgs a = args(dec, enc, cipher, &out, &out_len);
        a.multipart = 1;
        a.step = ZYM2_STEP_INIT;
        a.decrypt_context = context();
        a.encrypt_iv = nullptr;
        a.encrypt_iv_length = 0;
        a.temp_key_len = &temp_len;
        a.dec_iv_len = &iv_len;
        EXPECT_EQ(Zym2DecryptAndEncrypt(&a), c.status) << static_cast<int>(c.dec);
    }
}

// A 70-byte message through a CBC or ECB re-encryption becomes whole
// blocks: room for the message alone is reported with the length needed
// and left untouched; room for the blocks gets all of them.
TEST_F(DecryptEncrypt, OneShotPartialBlockNeedsTheWholeBlock) {
    Bytes plain(70);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
    struct Case {
        Kind enc;
        uint16_t needed;
    } cases[] = {{Kind::AesCbc, 80}, {Kind::AesEcb, 80}, {Kind::Des3Cbc, 72}, {Kind::Des3Ecb, 72}};
    for (const Case &c : cases) {
        SCOPED_TRACE(name(c.enc));
        SideSpec dec = side(Kind::Gcm, true), enc = side(c.enc, false);
        Bytes cipher = dec.host(true, plain);
        Bytes small(70, 0xEE);
        uint16_t out_len = 70;
        DecryptEncryptArgs a = args(dec, enc, cipher, &small, &out_len);
        EXPECT_EQ(Zym2DecryptAndEncrypt(&a), 183u);
        EXPECT_EQ(out_len, c.needed);
        EXPECT_EQ(small, Bytes(70, 0xEE));
        Bytes out(c.needed, 0xEE);
        a = args(dec, enc, cipher, &out, &out_len);
        ASSERT_EQ(Zym2DecryptAndEncrypt(&a), 0u);
        EXPECT_EQ(out_len, c.needed);
        EXPECT_EQ(enc.host(false, out), cat(plain, Bytes(c.needed - 70, 0)));
    }
    EXPECT_EQ(node_violations(), "");
}

// A multi-part GCM decryption of 70 bytes re-encrypted with AES-CBC: its
// final part of 6 bytes comes back as a whole block. Room for 6 is refused
// before anything is sent, with the 16 needed; the final then runs on the
// same context, and the host opens the whole chain with the key and IV the
// final released.
TEST_F(DecryptEncrypt, MultiPartCbcReencryptionKeepsThePartialLastBlock) {
    Bytes plain(70);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
    SideSpec dec = side(Kind::Gcm, true);
    Bytes sealed = dec.host(true, plain);
    uint64_t ctx = context();
    Bytes out(80, 0xEE), temp_key(32, 0), dec_iv(16, 0);
    uint32_t temp_key_len = 32, dec_iv_len = 16;
    auto step = [&](uint16_t which, size_t at, uint16_t len, uint16_t *room) {
        DecryptEncryptArgs a{};
        a.session = s_;
        a.decrypt_cipher = ZYM2_CIPHER_AES;
        a.decrypt_mode = ZYM2_MODE_GCM;
        a.multipart = 1;
        a.step = which;
        a.decrypt_context = ctx;
        a.encrypt_cipher = ZYM2_CIPHER_AES;
        a.encrypt_mode = ZYM2_MODE_CBC;
        if (which == ZYM2_STEP_INIT) {
            a.decrypt_iv = dec.iv.data();
            a.decrypt_iv_length = static_cast<uint8_t>(dec.iv.size());
            a.decrypt_aad = dec.aad.data();
            a.decrypt_aad_length = static_cast<uint16_t>(dec.aad.size());
            a.decrypt_key_handle = dec.handle;
        }
        if (which == ZYM2_STEP_FINAL) {
            a.decrypt_tag = dec.tag.data();
            a.decrypt_tag_length = static_cast<uint16_t>(dec.tag.size());
            a.temp_key = temp_key.data();
            a.temp_key_len = &temp_key_len;
            a.dec_iv = dec_iv.data();
            a.dec_iv_len = &dec_iv_len;
        }
        a.input = sealed.data() + at;
        a.input_length = len;
        a.output = out.data() + at;
        a.output_length = room;
        return Zym2DecryptAndEncrypt(&a);
    };
    uint16_t room = 32;
    ASSERT_EQ(step(ZYM2_STEP_INIT, 0, 32, &room), 0u);
    EXPECT_EQ(room, 32u);
    ASSERT_EQ(step(ZYM2_STEP_UPDATE, 32, 32, &room), 0u);
    room = 6;
    EXPECT_EQ(step(ZYM2_STEP_FINAL, 64, 6, &room), 0x4000020Eu);
    EXPECT_EQ(room, 16u) << "the length the re-encryption needs";
    EXPECT_EQ(Bytes(out.begin() + 64, out.end()), Bytes(16, 0xEE));
    EXPECT_EQ(temp_key, Bytes(32, 0)) << "nothing released";
    room = 16;
    ASSERT_EQ(step(ZYM2_STEP_FINAL, 64, 6, &room), 0u);
    EXPECT_EQ(room, 16u);
    EXPECT_EQ(host_cipher("AES-256-CBC", false, temp_key, dec_iv, out),
              cat(plain, Bytes(10, 0)));
    EXPECT_EQ(node_violations(), "");
}

// A caller's room near the 16-bit limit: the outputs the request asks for
// still fit their 16-bit total, and the answer is the usual one.
TEST_F(DecryptEncrypt, RoomNearTheSixteenBitLimit) {
    const Bytes plain = repeat(0x42, 32);
    for (Kind ek : {Kind::AesCbc, Kind::Gcm}) {
        SCOPED_TRACE(name(ek));
        SideSpec dec = side(Kind::AesCbc, true), enc = side(ek, false);
        Bytes cipher = dec.host(true, plain);
        for (uint16_t room : {uint16_t{65535}, uint16_t{65530}, uint16_t{65500}}) {
            SCOPED_TRACE(room);
            Bytes out(room, 0);
            uint16_t out_len = room;
            DecryptEncryptArgs a = args(dec, enc, cipher, &out, &out_len);
            EXPECT_EQ(Zym2DecryptAndEncrypt(&a), 0u);
            EXPECT_EQ(out_len, 32u);
            EXPECT_EQ(enc.host(false, Bytes(out.begin(), out.begin() + 32)), plain);
        }
    }
    EXPECT_EQ(node_violations(), "");
}

}  // namespace
