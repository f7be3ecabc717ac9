// Decrypt-and-encrypt ('q', class 15, 0x0101): the 64-byte header names
// both sub-operations; the data is decrypted under one key and encrypted
// again under another without leaving the node. One-shot requests of
// every pair of 3DES CBC/ECB and AES CBC/ECB/GCM/CCM/CTR are served, and
// the steps of a multi-part GCM decryption go to its own handler; other
// multi-part steps answer 0x07. Loop thread.
#include <openssl/rand.h>

#include <cstring>

#include "byte_order.h"
#include "engine_multipart.h"
#include "engine_request.h"

namespace hsmsim {

namespace {

constexpr uint16_t kClassCtxKey = 15;
constexpr size_t kHeaderLen = 64, kDecryptEncryptBlock = 16, kDecryptEncryptSlot = 8;
constexpr uint16_t kStepBits = 0xF000, kEcbWord = 16, kCcmWord = 32;
constexpr uint16_t kGcmIv16 = 0x4000, kGcmExternalIv = 0x8000, kCcmExternalNonce = 0x400;

enum class Form : uint8_t { Cbc, Ecb, Ctr, Gcm, Ccm };

// One sub-operation as the header and the inputs describe it.
struct Side {
    bool des3 = false;
    Form form = Form::Cbc;
    uint16_t param1 = 0, param2 = 0;
    size_t iv_len = 0;  // as the header gives it
    Bytes iv;           // CBC and CTR: the IV; GCM: the IV; CCM: the nonce
    size_t tag_len = 0;
    Bytes aad, tag;
    uint64_t key = 0;
    bool aead() const { return form == Form::Gcm || form == Form::Ccm; }
};

// The form a sub-operation's opcode word and param1 name; false for none.
bool form_of(uint16_t word, uint16_t param1, bool decrypt, Side *s) {
    uint16_t des3_word = decrypt ? 0x050E : 0x040E, aes_word = decrypt ? 0x070E : 0x060E;
    uint16_t gcm_word = decrypt ? 0x090E : 0x080E, ctr_word = decrypt ? 0x0118 : 0x0018;
    s->des3 = word == des3_word;
    if (word == des3_word || word == aes_word) {
        if (param1 == 0)
            s->form = Form::Cbc;
        else if (param1 == kEcbWord)
            s->form = Form::Ecb;
        else if (param1 == kCcmWord && !s->des3)
            s->form = Form::Ccm;
        else
            return false;
        return true;
    }
    if (word == gcm_word)
        s->form = Form::Gcm;
    else if (word == ctr_word)
        s->form = Form::Ctr;
    else
        return false;
    return true;
}

// CCM's B0 and Ctr0: the nonce, and the tag length, AAD flag and input
// length B0 states, all consistent with each other and with the header.
bool read_ccm_blocks(EngineInput &in, size_t input_len, size_t aad_len, Side *s) {
    const uint8_t *b0 = nullptr, *ctr0 = nullptr;
    if (!in.take(kDecryptEncryptBlock, &b0) || !in.take(kDecryptEncryptBlock, &ctr0)) return false;
    size_t q = (ctr0[0] & 7) + 1, n = 15 - q, t = (((b0[0] >> 3) & 7) * 2) + 2;
    if (q < 2 || q > 8 || (b0[0] & 7) != (ctr0[0] & 7) || t != s->tag_len ||
        ((b0[0] & 0x40) != 0) != (aad_len != 0) || std::memcmp(b0 + 1, ctr0 + 1, n) != 0)
        return false;
    uint64_t stated = 0;
    for (size_t i = 0; i < q; ++i) stated = (stated << 8) | b0[16 - q + i];
    for (size_t i = 0; i < q; ++i)
        if (ctr0[16 - q + i] != 0) return false;
    s->iv.assign(ctr0 + 1, ctr0 + 1 + n);
    return stated == input_len;
}

// An AAD rounded up to 8 with zeros; `rounded` is the header's word.
bool read_aad(EngineInput &in, size_t len, size_t rounded, Side *s) {
    if (rounded != (len + 7) / 8 * 8 || !in.take(rounded, &s->aad)) return false;
    s->aad.resize(len);
    return true;
}

bool read_decrypt(EngineInput &in, size_t input_len, Side *d, Bytes *input, const uint8_t *h) {
    size_t aad_rounded = get_be16(h + 22);
    if (d->form == Form::Ccm && !read_ccm_blocks(in, input_len, d->param2, d)) return false;
    uint16_t aad_len = 0;
    if (d->form == Form::Gcm) {
        const uint8_t *slot = nullptr, *block = nullptr;
        if (!in.take(kDecryptEncryptSlot, &slot) || !in.take(kDecryptEncryptBlock, &block))
            return false;
        aad_len = get_be16(slot);
        d->iv.assign(block, block + ((d->param2 & kGcmIv16) ? 16 : 12));
    }
    if ((d->form == Form::Cbc || d->form == Form::Ctr) && !in.take(d->iv_len, &d->iv)) return false;
    if (!in.take_be64(&d->key)) return false;
    if (d->form == Form::Ccm) aad_len = d->param2;
    if (d->aead() && !read_aad(in, aad_len, aad_rounded, d)) return false;
    if (!in.take(input_len, input)) return false;
    return !d->aead() || in.take(d->tag_len, &d->tag);
}

bool read_encrypt(EngineInput &in, size_t input_len, Side *e, const uint8_t *h) {
    size_t aad_rounded = get_be16(h + 18);
    uint16_t aad_len = 0;
    const uint8_t *slot = nullptr, *block = nullptr;
    if (e->form == Form::Gcm) {
        if (!in.take(kDecryptEncryptSlot, &slot)) return false;
        aad_len = get_be16(slot);
    }
    if (e->form == Form::Ccm && !read_ccm_blocks(in, input_len, e->param2 & 0x3FF, e)) return false;
    if ((e->form == Form::Cbc || e->form == Form::Ctr) && !in.take(e->iv_len, &e->iv)) return false;
    if (e->form == Form::Gcm) {
        if (!in.take(kDecryptEncryptBlock, &block)) return false;
        e->iv.assign(block, block + ((e->param2 & kGcmIv16) ? 16 : 12));
    }
    if (!in.take_be64(&e->key)) return false;
    if (e->form == Form::Ccm) aad_len = e->param2 & 0x3FF;
    return !e->aead() || read_aad(in, aad_len, aad_rounded, e);
}

// The IV lengths and parameter words each form requires.
bool side_consistent(const Side &s, size_t input_len, bool decrypt) {
    switch (s.form) {
        case Form::Cbc:
            return s.iv_len == (s.des3 ? 8u : 16u) && s.param2 == 0;
        case Form::Ecb:
            return s.iv_len == 0 && s.param2 == 0;
        case Form::Ctr:
            return s.iv_len == 16 && s.param1 == input_len && s.param2 == 0;
        case Form::Gcm: {
            uint16_t p1 = decrypt ? s.param1 : s.param1 & ~kGcmExternalIv;
            return p1 == input_len && s.iv_len == 16 && s.tag_len >= 4 && s.tag_len <= 16 &&
                   s.tag_len % 4 == 0 && (!decrypt || ((s.param2 >> 3) & 3) == s.tag_len / 4 - 1);
        }
        case Form::Ccm:
            return s.tag_len >= 4 && s.tag_len <= 16 && s.tag_len % 2 == 0;
    }
    return false;
}

// A side without a tag: CBC, ECB or CTR.
template <typename Data>
uint32_t plain_side(const Side &s, bool encrypt, const SecretBytes &key, const Data &in,
                    EngineBytes *out) {
    BlockMode m = s.form == Form::Cbc   ? BlockMode::Cbc
                  : s.form == Form::Ecb ? BlockMode::Ecb
                                        : BlockMode::Ctr;
    return block_cipher(s.des3, m, encrypt, key, s.iv.data(), in.data(), in.size(), out);
}

uint32_t decrypt_side(const Side &s, const SecretBytes &key, const Bytes &in, EngineBytes *out) {
    switch (s.form) {
        case Form::Cbc:
        case Form::Ecb:
        case Form::Ctr:
            return plain_side(s, false, key, in, out);
        case Form::Gcm:
            return gcm_decrypt(key, s.iv, s.aad, in.data(), in.size(), s.tag, out);
        case Form::Ccm:
            return ccm_decrypt(key, s.iv, s.aad, in.data(), in.size(), s.tag, out);
    }
    return kHsmInternal;
}

// The re-encryption; a GCM IV or CCM nonce the caller did not fix is the
// node's own, returned in `block` (GCM: the IV block; CCM: the counter
// block).
uint32_t encrypt_side(Side &s, const SecretBytes &key, const EngineBytes &plain, EngineBytes *out,
                      EngineBytes *tag, Bytes *block) {
    switch (s.form) {
        case Form::Cbc:
        case Form::Ecb:
        case Form::Ctr:
            return plain_side(s, true, key, plain, out);
        case Form::Gcm:
            if (!(s.param1 & kGcmExternalIv))
                RAND_bytes(s.iv.data(), static_cast<int>(s.iv.size()));
            block->assign(kDecryptEncryptBlock, 0);
            std::copy(s.iv.begin(), s.iv.end(), block->begin());
            return gcm_encrypt(key, s.iv, s.aad, plain.data(), plain.size(), s.tag_len, out, tag);
        case Form::Ccm:
            if (!(s.param2 & kCcmExternalNonce))
                RAND_bytes(s.iv.data(), static_cast<int>(s.iv.size()));
            block->assign(kDecryptEncryptBlock, 0);
            (*block)[0] = static_cast<uint8_t>(14 - s.iv.size());
            std::copy(s.iv.begin(), s.iv.end(), block->begin() + 1);
            return ccm_encrypt(key, s.iv, s.aad, plain.data(), plain.size(), s.tag_len, out, tag);
    }
    return kHsmInternal;
}

KeyObject *side_key(CommandCtx &ctx, const KeyCaller &c, const Request &req, const Side &s,
                    bool decrypt, Answer &a) {
    KeyObject *k = engine_key(ctx, c, req, s.key, {s.des3 ? kTypeDes3 : kTypeAes},
                              decrypt ? attrid::kDecrypt : attrid::kEncrypt, a);
    if (k && s.des3) {
        uint32_t uses = ctx.state.count_des3_use(s.key);
        if (ctx.cfg.des3_usage_limit && uses > ctx.cfg.des3_usage_limit) {
            engine_fail(a, kHsmTooManyRecords);
            return nullptr;
        }
    }
    return k;
}

// The header's sides; false when a word names no form or a side's words
// disagree with its form.
bool read_header(const uint8_t *h, Side *d, Side *e) {
    if (!form_of(row_opcode(MSG_CLASS_CRYPTO, get_be16(h + 6)), get_be16(h + 8), true, d) ||
        !form_of(row_opcode(MSG_CLASS_CRYPTO, get_be16(h + 12)), get_be16(h + 14), false, e))
        return false;
    d->iv_len = h[4];
    e->iv_len = h[5];
    d->param1 = get_be16(h + 8);
    d->param2 = get_be16(h + 10);
    e->param1 = get_be16(h + 14);
    e->param2 = get_be16(h + 16);
    e->tag_len = e->aead() ? get_be16(h + 20) : 0;
    d->tag_len = d->aead() ? get_be16(h + 24) : 0;
    return true;
}

void decrypt_encrypt(CommandCtx &ctx, const Request &req, Answer &a) {
    if (is_gcm_multipart(req)) return gcm_multipart_decrypt(ctx, req, a);
    KeyCaller c;
    if (!engine_caller(ctx, req, a, kClassCtxKey, &c)) return;
    EngineInput in(req.data);
    const uint8_t *h = nullptr;
    if (!in.take(kHeaderLen, &h)) return engine_violation(ctx, a, "no decrypt-and-encrypt header");
    if ((get_be16(h + 6) & kStepBits) || get_be16(h + 48) != 0)
        return engine_fail(a, kHsmUnsupportedOpcode);  // no other multi-part pair
    Side d, e;
    size_t len = get_be16(h + 26);
    if (!read_header(h, &d, &e) || get_be16(h) != kEngineClassKey ||
        get_be16(h + 2) != kEngineClassKey)
        return engine_violation(ctx, a, "decrypt-and-encrypt header names no pair it knows");
    Bytes input;
    if (!side_consistent(d, len, true) || !side_consistent(e, len, false) ||
        !read_decrypt(in, len, &d, &input, h) || !read_encrypt(in, len, &e, h) || in.left() ||
        get_be64(h + 32) != d.key || get_be64(h + 40) != e.key)
        return engine_violation(ctx, a, "decrypt-and-encrypt inputs disagree with the header");
    KeyObject *dk = side_key(ctx, c, req, d, true, a);
    if (!dk) return;
    // The request's key-handle field names the decrypt key only.
    Request enc_req{req.hdr, req.data, req.view};
    enc_req.view.key_handle = 0;
    KeyObject *ek = side_key(ctx, c, enc_req, e, false, a);
    if (!ek) return;
    EngineBytes plain, out, tag;
    Bytes block;
    if (uint32_t rc = decrypt_side(d, dk->value, input, &plain)) return engine_fail(a, rc);
    uint32_t rc = encrypt_side(e, ek->value, plain, &out, &tag, &block);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (rc) return engine_fail(a, rc);
    // Outputs: the length word, the GCM IV or CCM counter block, the data
    // (as much room as the request left), the tag.
    size_t fixed = 2 + (e.aead() ? kDecryptEncryptBlock + e.tag_len : 0);
    if (req.view.rlen < fixed)
        return engine_violation(ctx, a, "decrypt-and-encrypt without room for its fixed outputs");
    size_t room = req.view.rlen > fixed ? req.view.rlen - fixed : 0;
    size_t reported = out.size() + (e.aead() ? e.tag_len + kDecryptEncryptBlock : 0);
    a.data.assign(2, 0);
    put_be16(a.data.data(), static_cast<uint16_t>(reported));
    if (out.size() > room) return void(a.status = kHsmBufferSmall);
    a.data.insert(a.data.end(), block.begin(), block.end());
    a.data.insert(a.data.end(), out.begin(), out.end());
    a.data.resize(2 + block.size() + room, 0);
    a.data.insert(a.data.end(), tag.begin(), tag.end());
}

constexpr CommandRow kDecryptEncryptRows[] = {
    request_row(MSG_CLASS_CTX_KEY, 0x0101, &decrypt_encrypt),
};

}  // namespace

CommandSpan decrypt_encrypt_commands() {
    return {kDecryptEncryptRows, sizeof kDecryptEncryptRows / sizeof kDecryptEncryptRows[0]};
}

}  // namespace hsmsim
