// AES-GCM, AES-CCM and AES-CMAC on the crypto engine, and the e2e record
// submit: GCM in one shot (0x080e, 0x090e; the second generation sets the
// attestation byte and its answer starts with a 2-byte length), GCM
// encryption in parts on a context (0x180e, 0x280e, 0x380e), CCM for the
// AES words with `param1` 32 (the AES handler calls aes_ccm), CMAC in parts on a context (0x0270,
// 0x0070, 0x0470; `param1` 1 for the verifying chain), and 0x300d of class 0xEEE0, which echoes its
// prefix and record (a framing check only: what a record means is the HSM's own). The ciphers and
// MACs are the engine's EVP pieces. Handlers run on the node's loop thread.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "byte_order.h"
#include "command_table.h"
#include "engine_ccm.h"
#include "engine_request.h"
#include "key_ops.h"

namespace hsmsim {

namespace {

constexpr uint16_t kExternalIv = 0x8000;                 // GCM encrypt `param1`
constexpr uint16_t kGcmIv16 = 0x4000, kNoData = 0x8000;  // GCM `param2`
constexpr size_t kIvBlock = 16, kTag = kGcmTag, kAeadSlot = 8;
constexpr uint16_t kClassE2eRecord = 0xEEE0;

// The common GCM inputs: the AAD-length slot, the IV block, the key
// handle, the AAD rounded up to 8.
struct GcmHead {
    const uint8_t *iv_block = nullptr, *aad = nullptr;
    size_t aad_len = 0;
    uint64_t key = 0;
};

bool read_head(EngineInput &in, GcmHead *h) {
    const uint8_t *slot = in.take(kAeadSlot);
    if (!slot || !(h->iv_block = in.take(kIvBlock)) || !in.take_be64(&h->key)) return false;
    h->aad_len = get_be16(slot);
    return (h->aad = in.take(rounded8(h->aad_len))) != nullptr;
}

// One-shot encryption: the IV is the caller's (`param1` bit 15) or fresh.
void gcm_one_shot_encrypt(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    EngineInput in(req.data);
    GcmHead h;
    size_t len = v.param2 & kNoData ? 0 : v.param1 & 0x7FFF, iv_len = v.param2 & kGcmIv16 ? 16 : 12;
    const uint8_t *plain = nullptr;
    if (!read_head(in, &h) || !(plain = in.take(len)) || in.left())
        return engine_fail(a, kHsmInvalidInput);
    const SecretBytes *key = aes_key(ctx, req, h.key, a);
    if (!key) return;
    uint8_t iv[kIvBlock] = {};
    if (v.param1 & kExternalIv)
        std::memcpy(iv, h.iv_block, iv_len);
    else if (RAND_bytes(iv, static_cast<int>(iv_len)) != 1)
        return engine_fail(a, kHsmInternal);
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
void gcm_one_shot_decrypt(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    EngineInput in(req.data);
    GcmHead h;
    size_t len = v.param2 & kNoData ? 0 : v.param1, iv_len = v.param2 & kGcmIv16 ? 16 : 12;
    size_t tag_len = (((v.param2 >> 3) & 3) + 1) * 4;
    const uint8_t *cipher = nullptr, *tag = nullptr;
    if (!read_head(in, &h) || !(cipher = in.take(len)) || !(tag = in.take(tag_len)) || in.left())
        return engine_fail(a, kHsmInvalidInput);
    bool counted = v.attest;
    // The length word needs its room, or the room left for the plaintext
    // would wrap.
    if (counted && v.rlen < 2) return engine_fail(a, kHsmInvalidInput);
    const SecretBytes *key = aes_key(ctx, req, h.key, a);
    if (!key) return;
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
    EngineHold e = engine_context(ctx, req, a);
    if (!e) return;
    EngineInput in(req.data);
    GcmHead h;
    size_t len = v.param1 & 0x7FFF, iv_len = v.param2 & kGcmIv16 ? 16 : 12;
    const uint8_t *part = nullptr;
    if (!read_head(in, &h) || !(part = in.take(len)) || in.left() || len % 16)
        return engine_fail(a, kHsmInvalidInput);
    const SecretBytes *key = aes_key(ctx, req, h.key, a);
    if (!key) return;
    uint8_t iv[kIvBlock] = {};
    if (v.param1 & kExternalIv)
        std::memcpy(iv, h.iv_block, iv_len);
    else if (RAND_bytes(iv, static_cast<int>(iv_len)) != 1)
        return engine_fail(a, kHsmInternal);
    CipherCtx c = gcm_start(true, *key, iv, iv_len, h.aad, h.aad_len);
    a.data.assign(kIvBlock + len, 0);
    std::memcpy(a.data.data(), iv, kIvBlock);
    if (!c || !gcm_update(c.get(), part, len, a.data.data() + kIvBlock))
        return engine_fail(a, kHsmInvalidInput);
    e->gcm = std::move(c);
    e->gcm_key = *key;
    if (v.rlen < a.data.size()) a.data.resize(v.rlen);
}

// Update (whole blocks) and final (any length, then the tag), class 1.
void gcm_part_next(CommandCtx &ctx, const Request &req, Answer &a, bool final) {
    EngineHold e = engine_context(ctx, req, a);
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
    EngineHold e = engine_context(ctx, req, a);
    if (!e) return;
    EngineInput in(req.data);
    const uint8_t *tag = in.take(16);
    uint64_t handle = 0;
    if (!tag || !in.take_be64(&handle) || (op != 2 && !in.take(16)))
        return engine_fail(a, kHsmInvalidInput);
    const uint8_t *data = in.take(in.left());
    size_t len = req.data.size() - (op == 2 ? 24 : 40);
    if (op == 2) {
        const SecretBytes *key = aes_key(ctx, req, handle, a);
        if (!key) return;
        if (uint32_t rc = cmac_start(false, *key, &e->cmac)) {
            e->cmac.reset();
            return engine_fail(a, rc);
        }
        e->cmac_verify = v.param1 == 1;
    } else if (!e->cmac || e->cmac_verify != (v.param1 == 1)) {
        return engine_fail(a, kHsmBadState);
    }
    if (uint32_t rc = mac_update(e->cmac.get(), data, len)) {
        e->cmac.reset();
        return engine_fail(a, rc);
    }
    if (op != 4) return;
    EngineBytes mac;
    uint32_t rc = mac_finish(e->cmac.get(), &mac);
    e->cmac.reset();
    if (rc || mac.size() != 16) return engine_fail(a, rc ? rc : kHsmInternal);
    if (e->cmac_verify) {
        if (!same_bytes(mac.data(), tag, mac.size())) engine_fail(a, kHsmCmacMismatch);
        return;
    }
    a.data.assign(mac.begin(), mac.end());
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

// The e2e record submit: the 8-byte prefix and the record come back, each
// cut to its output.
void e2e_record_submit(CommandCtx &, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    if (req.data.size() < 8 || req.data.size() - 8 != v.param1 + 8u || v.rlen < 8)
        return engine_fail(a, kHsmInvalidInput);
    size_t room = v.rlen - 8u, record = req.data.size() - 8;
    a.data.assign(req.data.begin(), req.data.begin() + 8 + std::min(room, record));
}

constexpr CommandRow kCryptoAeadRows[] = {
    request_row(MSG_CLASS_CRYPTO, 0x080E, &gcm_one_shot_encrypt),
    request_row(MSG_CLASS_CRYPTO, 0x090E, &gcm_one_shot_decrypt),
    request_row(MSG_CLASS_CRYPTO, 0x180E, &gcm_part_init),
    request_row(MSG_CLASS_CRYPTO, 0x280E, &gcm_part_update),
    request_row(MSG_CLASS_CRYPTO, 0x380E, &gcm_part_final),
    request_row(MSG_CLASS_CRYPTO, 0x0270, &cmac_step),
    request_row(MSG_CLASS_CRYPTO, 0x0070, &cmac_step),
    request_row(MSG_CLASS_CRYPTO, 0x0470, &cmac_step),
    class_request_row(MSG_CLASS_CRYPTO, kClassE2eRecord, 0x300D, &e2e_record_submit),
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
    if (!b0 || !in.take(16) || !in.take_be64(&handle) || !(aad = in.take(rounded8(aad_len))) ||
        !read_b0(b0, &c) || (aad_len != 0) != ((b0[0] & 0x40) != 0))
        return engine_fail(a, kHsmInvalidInput);
    const uint8_t *data = in.take(c.data_len), *tag = encrypt ? nullptr : in.take(c.tag_len);
    if (!data || (!encrypt && !tag) || in.left()) return engine_fail(a, kHsmInvalidInput);
    const SecretBytes *key = aes_key(ctx, req, handle, a);
    if (!key) return;
    // Encryption answers the counter block, the ciphertext and the tag, in
    // the room of all the outputs together.
    const size_t answer_len = encrypt ? 16 + c.data_len + c.tag_len : c.data_len;
    if (v.rlen < answer_len) return engine_fail(a, kHsmBufferSmall);
    EngineBytes aad_bytes(aad, aad + aad_len), out;
    if (!encrypt) {
        EngineBytes nonce(c.nonce, c.nonce + c.nonce_len), t(tag, tag + c.tag_len);
        uint32_t rc = ccm_decrypt(*key, nonce, aad_bytes, data, c.data_len, t, &out);
        if (rc) return engine_fail(a, rc);
        a.data.assign(out.begin(), out.end());
        OPENSSL_cleanse(out.data(), out.size());
        return;
    }
    // The counter block Ctr0 with the nonce used: the caller's, or one the
    // HSM makes.
    Bytes ctr(16, 0);
    ctr[0] = static_cast<uint8_t>(14 - c.nonce_len);
    if (v.param2 & kMakeNonce) {
        if (RAND_bytes(ctr.data() + 1, static_cast<int>(c.nonce_len)) != 1)
            return engine_fail(a, kHsmInternal);
    } else {
        std::memcpy(ctr.data() + 1, c.nonce, c.nonce_len);
    }
    EngineBytes nonce(ctr.begin() + 1, ctr.begin() + 1 + c.nonce_len), t;
    if (uint32_t rc = ccm_encrypt(*key, nonce, aad_bytes, data, c.data_len, c.tag_len, &out, &t))
        return engine_fail(a, rc);
    a.data = std::move(ctr);
    a.data.insert(a.data.end(), out.begin(), out.end());
    a.data.insert(a.data.end(), t.begin(), t.end());
}

CommandSpan crypto_aead_commands() {
    return {kCryptoAeadRows, sizeof kCryptoAeadRows / sizeof kCryptoAeadRows[0]};
}

}  // namespace hsmsim
