// AES-GCM, AES-CCM and AES-CMAC on the crypto engine, and the e2e record
// submit: GCM in one shot (0x080e, 0x090e; the second generation sets the
// attestation byte and its answer starts with a 2-byte length), GCM
// encryption in parts on a context (0x180e, 0x280e, 0x380e), CCM on the AES
// words with `param1` 32, CMAC in parts on a context (0x0270, 0x0070,
// 0x0470; `param1` 1 for the verifying chain), and 0x300d of class 0xEEE0,
// which echoes its prefix and record (a framing check only: what a record
// means is the HSM's own). All ciphers are OpenSSL's. Handlers run on the
// node's loop thread.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "byte_order.h"
#include "command_table.h"
#include "engine_aes.h"
#include "engine_ccm.h"
#include "engine_request.h"
#include "key_ops.h"

namespace hsmsim {

namespace {

constexpr uint16_t kExternalIv = 0x8000;  // GCM encrypt `param1`
constexpr uint16_t kIv16 = 0x4000, kNoData = 0x8000;  // GCM `param2`
constexpr size_t kIvBlock = 16, kTag = kGcmTag, kSlot = 8;
constexpr uint16_t kClassE2eRecord = 0xEEE0;

size_t rounded(size_t n) {
    return (n + 7) & ~size_t{7};
}

// The common GCM inputs: the AAD-length slot, the IV block, the key
// handle, the AAD rounded up to 8.
struct GcmHead {
    const uint8_t *iv_block = nullptr, *aad = nullptr;
    size_t aad_len = 0;
    uint64_t key = 0;
};

bool read_head(EngineInput &in, GcmHead *h) {
    const uint8_t *slot = in.take(kSlot);
    if (!slot || !(h->iv_block = in.take(kIvBlock)) || !in.take_u64(&h->key)) return false;
    h->aad_len = get_be16(slot);
    return (h->aad = in.take(rounded(h->aad_len))) != nullptr;
}

// One-shot encryption: the IV is the caller's (`param1` bit 15) or fresh.
void gcm_encrypt(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    EngineInput in(req.data);
    GcmHead h;
    size_t len = v.param2 & kNoData ? 0 : v.param1 & 0x7FFF, iv_len = v.param2 & kIv16 ? 16 : 12;
    const uint8_t *plain = nullptr;
    if (!read_head(in, &h) || !(plain = in.take(len)) || in.left())
        return engine_fail(a, kHsmInvalidInput);
    const SecretBytes *key = aes_key(ctx, req, h.key, a);
    if (!key) return;
    uint8_t iv[kIvBlock] = {};
    if (v.param1 & kExternalIv)
        std::memcpy(iv, h.iv_block, iv_len);
    else if (RAND_bytes(iv, static_cast<int>(iv_len)) != 1)
        return engine_fail(a, 0x80);
    // The second generation asks for the length word first and may give a
    // smaller room for the ciphertext.
    bool counted = v.attest;
    size_t room = v.rlen - (counted ? 2 : 0) - kIvBlock - kTag;
    if (v.rlen < (counted ? 2 : 0) + kIvBlock + kTag) return engine_fail(a, kHsmInvalidInput);
    size_t at = counted ? 2 : 0;
    a.data.assign(at + kIvBlock + len + kTag, 0);
    if (counted) put_be16(a.data.data(), static_cast<uint16_t>(kIvBlock + len + kTag));
    std::memcpy(a.data.data() + at, iv, kIvBlock);
    CipherCtx c = gcm_start(true, *key, iv, iv_len, h.aad, h.aad_len);
    if (!c || !gcm_update(c.get(), plain, len, a.data.data() + at + kIvBlock) ||
        !gcm_seal_final(c.get(), a.data.data() + at + kIvBlock + len))
        return engine_fail(a, kHsmInvalidInput);
    if (len > room) {
        a.data.resize(2);
        a.status = kHsmBufferSmall;
    }
}

// One-shot decryption: the tag (4 to 16 bytes, `param2` bits 3-4) follows
// the ciphertext; a tag that does not match is 0x12C.
void gcm_decrypt(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    EngineInput in(req.data);
    GcmHead h;
    size_t len = v.param2 & kNoData ? 0 : v.param1, iv_len = v.param2 & kIv16 ? 16 : 12;
    size_t tag_len = (((v.param2 >> 3) & 3) + 1) * 4;
    const uint8_t *cipher = nullptr, *tag = nullptr;
    if (!read_head(in, &h) || !(cipher = in.take(len)) || !(tag = in.take(tag_len)) || in.left())
        return engine_fail(a, kHsmInvalidInput);
    const SecretBytes *key = aes_key(ctx, req, h.key, a);
    if (!key) return;
    bool counted = v.attest;
    size_t at = counted ? 2 : 0;
    a.data.assign(at + len, 0);
    CipherCtx c = gcm_start(false, *key, h.iv_block, iv_len, h.aad, h.aad_len);
    if (!c || !gcm_update(c.get(), cipher, len, a.data.data() + at))
        return engine_fail(a, kHsmInvalidInput);
    if (!gcm_open_final(c.get(), tag, tag_len)) {
        OPENSSL_cleanse(a.data.data(), a.data.size());
        return engine_fail(a, kHsmTagMismatch);
    }
    if (!counted) return;
    put_be16(a.data.data(), static_cast<uint16_t>(len));
    if (len > v.rlen - 2u) {
        OPENSSL_cleanse(a.data.data() + 2, len);
        a.data.resize(2);
        a.status = kHsmBufferSmall;
    }
}

// Multi-part encryption. Init (class 4): the common inputs (the IV block
// the caller's with `param1` bit 15, else the HSM makes the IV) and the
// first part; the answer is the IV block and the first part's ciphertext.
void gcm_part_init(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    EngineContext *e = engine_context(ctx, req, a);
    if (!e) return;
    EngineInput in(req.data);
    GcmHead h;
    size_t len = v.param1 & 0x7FFF, iv_len = v.param2 & kIv16 ? 16 : 12;
    const uint8_t *part = nullptr;
    if (!read_head(in, &h) || !(part = in.take(len)) || in.left() || len % 16)
        return engine_fail(a, kHsmInvalidInput);
    const SecretBytes *key = aes_key(ctx, req, h.key, a);
    if (!key) return;
    uint8_t iv[kIvBlock] = {};
    if (v.param1 & kExternalIv)
        std::memcpy(iv, h.iv_block, iv_len);
    else if (RAND_bytes(iv, static_cast<int>(iv_len)) != 1)
        return engine_fail(a, 0x80);
    CipherCtx c = gcm_start(true, *key, iv, iv_len, h.aad, h.aad_len);
    a.data.assign(kIvBlock + len, 0);
    std::memcpy(a.data.data(), iv, kIvBlock);
    if (!c || !gcm_update(c.get(), part, len, a.data.data() + kIvBlock))
        return engine_fail(a, kHsmInvalidInput);
    e->gcm = c;
    e->gcm_key = *key;
    if (v.rlen < a.data.size()) a.data.resize(v.rlen);
}

// Update (whole blocks) and final (any length, then the tag), class 1.
void gcm_part_next(CommandCtx &ctx, const Request &req, Answer &a, bool final) {
    EngineContext *e = engine_context(ctx, req, a);
    if (!e) return;
    if (!e->gcm) return engine_fail(a, kHsmBadState);
    size_t len = req.data.size();
    if (len != req.view.param1 || (!final && len % 16)) return engine_fail(a, kHsmInvalidInput);
    a.data.assign(len + (final ? kTag : 0), 0);
    bool ok = gcm_update(e->gcm.get(), req.data.data(), len, a.data.data()) &&
              (!final || gcm_seal_final(e->gcm.get(), a.data.data() + len));
    if (final || !ok) e->gcm.reset();
    if (!ok) engine_fail(a, kHsmInvalidInput);
}

void gcm_part_update(CommandCtx &ctx, const Request &req, Answer &a) {
    gcm_part_next(ctx, req, a, false);
}
void gcm_part_final(CommandCtx &ctx, const Request &req, Answer &a) {
    gcm_part_next(ctx, req, a, true);
}

// CMAC steps carry a 16-byte tag slot (the expected tag in a verifying
// final), 8 key-handle bytes (init: the key; then zeros) and, after init,
// 16 more zero bytes before the data.
void cmac_step(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    uint16_t op = v.opcode >> 8;  // 2 init, 0 update, 4 final
    EngineContext *e = engine_context(ctx, req, a);
    if (!e) return;
    EngineInput in(req.data);
    const uint8_t *tag = in.take(16);
    uint64_t handle = 0;
    if (!tag || !in.take_u64(&handle) || (op != 2 && !in.take(16)))
        return engine_fail(a, kHsmInvalidInput);
    const uint8_t *data = in.take(in.left());
    size_t len = req.data.size() - (op == 2 ? 24 : 40);
    if (op == 2) {
        const SecretBytes *key = aes_key(ctx, req, handle, a);
        if (!key) return;
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
        std::shared_ptr<EVP_MAC_CTX> m(mac ? EVP_MAC_CTX_new(mac) : nullptr, EVP_MAC_CTX_free);
        EVP_MAC_free(mac);
        const char *cipher = key->size() == 16 ? "AES-128-CBC"
                             : key->size() == 24 ? "AES-192-CBC"
                                                 : "AES-256-CBC";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>(cipher), 0),
            OSSL_PARAM_construct_end()};
        if (!m || EVP_MAC_init(m.get(), key->data(), key->size(), params) <= 0)
            return engine_fail(a, kHsmInvalidInput);
        e->cmac = m;
        e->cmac_verify = v.param1 == 1;
    } else if (!e->cmac || e->cmac_verify != (v.param1 == 1)) {
        return engine_fail(a, kHsmBadState);
    }
    if (len && EVP_MAC_update(e->cmac.get(), data, len) <= 0) {
        e->cmac.reset();
        return engine_fail(a, kHsmInvalidInput);
    }
    if (op != 4) return;
    uint8_t mac[16];
    size_t n = 0;
    bool ok = EVP_MAC_final(e->cmac.get(), mac, &n, sizeof mac) > 0 && n == sizeof mac;
    e->cmac.reset();
    if (!ok) return engine_fail(a, kHsmInvalidInput);
    if (e->cmac_verify) {
        if (CRYPTO_memcmp(mac, tag, sizeof mac)) engine_fail(a, kHsmCmacMismatch);
        return;
    }
    a.data.assign(mac, mac + sizeof mac);
}

// CCM blocks of SP 800-38C as the SDK builds them: B0 {flags, nonce, data
// length in q bytes}, the tag length in flags bits 3-5 and q − 1 in 0-2.
struct CcmBlocks {
    size_t nonce_len = 0, tag_len = 0, data_len = 0;
    const uint8_t *nonce = nullptr;
};

bool read_b0(const uint8_t *b0, CcmBlocks *c) {
    size_t q = (b0[0] & 7u) + 1;
    c->tag_len = ((b0[0] >> 3) & 7u) * 2 + 2;
    if (q < 2 || q > 8 || c->tag_len < 4) return false;
    c->nonce_len = 15 - q;
    c->nonce = b0 + 1;
    for (size_t i = 0; i < q; ++i) c->data_len = c->data_len << 8 | b0[1 + c->nonce_len + i];
    return true;
}

const EVP_CIPHER *ccm_cipher(size_t key_len) {
    return key_len == 16 ? EVP_aes_128_ccm() : key_len == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
}

// One CCM pass of OpenSSL; for decryption `tag` is checked, for encryption
// written.
bool ccm_run(bool encrypt, const SecretBytes &key, const uint8_t *nonce, size_t nonce_len,
             const uint8_t *aad, size_t aad_len, const uint8_t *in, size_t len, uint8_t *out,
             uint8_t *tag, size_t tag_len) {
    CipherCtx c = new_cipher();
    int n = 0;
    bool ok = c &&
              EVP_CipherInit_ex(c.get(), ccm_cipher(key.size()), nullptr, nullptr, nullptr,
                                encrypt) > 0 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_CCM_SET_IVLEN, static_cast<int>(nonce_len),
                                  nullptr) > 0 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_CCM_SET_TAG, static_cast<int>(tag_len),
                                  encrypt ? nullptr : tag) > 0 &&
              EVP_CipherInit_ex(c.get(), nullptr, nullptr, key.data(), nonce, encrypt) > 0 &&
              EVP_CipherUpdate(c.get(), nullptr, &n, nullptr, static_cast<int>(len)) > 0 &&
              (aad_len == 0 ||
               EVP_CipherUpdate(c.get(), nullptr, &n, aad, static_cast<int>(aad_len)) > 0);
    uint8_t none[16];
    if (!ok) return false;
    // OpenSSL checks a decryption's tag in this one update.
    if (EVP_CipherUpdate(c.get(), out, &n, in, static_cast<int>(len)) <= 0) return false;
    if (!encrypt) return true;
    return EVP_CipherFinal_ex(c.get(), none, &n) > 0 &&
           EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_CCM_GET_TAG, static_cast<int>(tag_len), tag) > 0;
}

// The words 0x060e and 0x070e: CCM with `param1` 32; AES CBC and ECB are
// not this table's.
void aes_encrypt_word(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.view.param1 != kCcmParam1) return engine_fail(a, kHsmUnsupportedOpcode);
    aes_ccm(ctx, req, a, true);
}
void aes_decrypt_word(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.view.param1 != kCcmParam1) return engine_fail(a, kHsmUnsupportedOpcode);
    aes_ccm(ctx, req, a, false);
}

// The e2e record submit: the 8-byte prefix and the record come back, each
// cut to its output.
void e2e_record_submit(CommandCtx &, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    if (v.req_class != kClassE2eRecord) return engine_fail(a, kHsmUnsupportedOpcode);
    if (req.data.size() < 8 || req.data.size() - 8 != v.param1 + 8u || v.rlen < 8)
        return engine_fail(a, kHsmInvalidInput);
    size_t room = v.rlen - 8u, record = req.data.size() - 8;
    a.data.assign(req.data.begin(), req.data.begin() + 8 + std::min(room, record));
}

constexpr CommandRow kRows[] = {
    request_row(MSG_CLASS_CRYPTO, 0x060E, &aes_encrypt_word),
    request_row(MSG_CLASS_CRYPTO, 0x070E, &aes_decrypt_word),
    request_row(MSG_CLASS_CRYPTO, 0x080E, &gcm_encrypt),
    request_row(MSG_CLASS_CRYPTO, 0x090E, &gcm_decrypt),
    request_row(MSG_CLASS_CRYPTO, 0x180E, &gcm_part_init),
    request_row(MSG_CLASS_CRYPTO, 0x280E, &gcm_part_update),
    request_row(MSG_CLASS_CRYPTO, 0x380E, &gcm_part_final),
    request_row(MSG_CLASS_CRYPTO, 0x0270, &cmac_step),
    request_row(MSG_CLASS_CRYPTO, 0x0070, &cmac_step),
    request_row(MSG_CLASS_CRYPTO, 0x0470, &cmac_step),
    request_row(MSG_CLASS_CRYPTO, 0x300D, &e2e_record_submit),
};

}  // namespace

void aes_ccm(CommandCtx &ctx, const Request &req, Answer &a, bool encrypt) {
    const RequestView &v = req.view;
    constexpr uint16_t kMakeNonce = 0x400;
    size_t aad_len = v.param2 & 0x3FF;
    EngineInput in(req.data);
    const uint8_t *b0 = in.take(16), *aad = nullptr;
    uint64_t handle = 0;
    CcmBlocks c;
    if (!b0 || !in.take(16) || !in.take_u64(&handle) || !(aad = in.take(rounded(aad_len))) ||
        !read_b0(b0, &c) || (aad_len != 0) != ((b0[0] & 0x40) != 0))
        return engine_fail(a, kHsmInvalidInput);
    const uint8_t *data = in.take(c.data_len), *tag = encrypt ? nullptr : in.take(c.tag_len);
    if (!data || (!encrypt && !tag) || in.left()) return engine_fail(a, kHsmInvalidInput);
    const SecretBytes *key = aes_key(ctx, req, handle, a);
    if (!key) return;
    if (!encrypt) {
        a.data.assign(c.data_len, 0);
        uint8_t t[16];
        std::memcpy(t, tag, c.tag_len);
        if (!ccm_run(false, *key, c.nonce, c.nonce_len, aad, aad_len, data, c.data_len,
                     a.data.data(), t, c.tag_len)) {
            OPENSSL_cleanse(a.data.data(), a.data.size());
            engine_fail(a, kHsmTagMismatch);
        }
        return;
    }
    // The counter block Ctr0 with the nonce used: the caller's, or one the
    // HSM makes.
    a.data.assign(16 + c.data_len + c.tag_len, 0);
    uint8_t *ctr = a.data.data();
    ctr[0] = static_cast<uint8_t>(14 - c.nonce_len);
    if (v.param2 & kMakeNonce) {
        if (RAND_bytes(ctr + 1, static_cast<int>(c.nonce_len)) != 1) return engine_fail(a, 0x80);
    } else {
        std::memcpy(ctr + 1, c.nonce, c.nonce_len);
    }
    if (!ccm_run(true, *key, ctr + 1, c.nonce_len, aad, aad_len, data, c.data_len, ctr + 16,
                 ctr + 16 + c.data_len, c.tag_len))
        return engine_fail(a, kHsmInvalidInput);
}

CommandSpan crypto_aead_commands() {
    return {kRows, sizeof kRows / sizeof kRows[0]};
}

}  // namespace hsmsim
