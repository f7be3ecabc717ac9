// The multi-part AES-GCM decryption of the decrypt-and-encrypt request
// (class 15, 0x0101): a 64-byte header whose decrypt word carries the step
// (0x1000 init, 0x2000 update, 0x3000 final) and whose bytes 48-49 the
// re-encryption kind. Every decrypted part goes back re-encrypted: kind 1
// under a fresh AES-256 key and IV in AES-CBC, one chain over all parts (the
// last zero-padded to 16); kind 2 in AES-GCM under the key a multi-part
// encryption init left in the encrypt context, with a fresh IV and the
// re-encryption AAD. The final checks the received tag before it answers
// the re-encryption tag, `dec_iv` (16 bytes: the CBC IV, or the GCM IV and
// zeros) and `temp_key` (32 bytes, zeros for kind 2); a mismatch is 0x12C
// and releases nothing. The state lives in the decrypt context and ends
// with the final. The decrypt-and-encrypt handler hands these steps here.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "byte_order.h"
#include "command_table.h"
#include "engine_multipart.h"
#include "engine_request.h"

namespace hsmsim {

namespace {

constexpr size_t kHeader = 64, kMultipartSlot = 8, kMultipartBlock = 16, kTempKey = 32;
constexpr uint16_t kStepMask = 0x3000, kInit = 0x1000, kFinal = 0x3000;
constexpr uint16_t kKindCbc = 1, kKindGcm = 2;
constexpr uint16_t kMultipartIv16 = 0x4000;

struct Header {
    uint16_t step = 0, dec_param2 = 0, enc_aad = 0, tag_len = 0, input_len = 0, kind = 0;
    uint64_t dec_key = 0, enc_context = 0;
};

bool read_header(const uint8_t *h, Header *out) {
    uint16_t dec_word = row_opcode(MSG_CLASS_CRYPTO, get_be16(h + 6));
    if ((dec_word & ~kStepMask) != 0x090E || !(dec_word & kStepMask)) return false;
    out->step = dec_word & kStepMask;
    out->dec_param2 = get_be16(h + 10);
    out->enc_aad = get_be16(h + 18);
    out->tag_len = get_be16(h + 24);
    out->input_len = get_be16(h + 26);
    out->dec_key = get_be64(h + 32);
    out->kind = get_be16(h + 48);
    out->enc_context = get_be64(h + 56);
    return out->kind == kKindCbc || out->kind == kKindGcm;
}

void drop(EngineContext &e) {
    e.gcm_decrypt.reset();
    e.reencrypt.reset();
    e.reencrypt_kind = 0;
    e.temp_key.clear();
}

// The re-encryption of a new decryption: a fresh AES-256-CBC key and IV,
// or a GCM encryption under the key of the encrypt context.
bool start_reencryption(CommandCtx &ctx, const Header &h, const uint8_t *aad, size_t aad_len,
                        EngineContext &e, Answer &a) {
    e.reencrypt_kind = h.kind;
    std::memset(e.reencrypt_iv, 0, sizeof e.reencrypt_iv);
    if (h.kind == kKindCbc) {
        e.temp_key.assign(kTempKey, 0);
        e.reencrypt.reset(EVP_CIPHER_CTX_new());
        if (RAND_bytes(e.temp_key.data(), kTempKey) != 1 ||
            RAND_bytes(e.reencrypt_iv, kMultipartBlock) != 1 || !e.reencrypt ||
            EVP_EncryptInit_ex(e.reencrypt.get(), EVP_aes_256_cbc(), nullptr, e.temp_key.data(),
                               e.reencrypt_iv) <= 0 ||
            EVP_CIPHER_CTX_set_padding(e.reencrypt.get(), 0) <= 0) {
            engine_fail(a, kHsmInternal);
            return false;
        }
        return true;
    }
    // The encrypt context may be the request's own, whose lock is held.
    std::shared_ptr<EngineContext> rec = engine_record(ctx, h.enc_context);
    EngineHold other(rec.get() == &e ? nullptr : rec);
    const EngineContext *enc = rec.get() == &e ? &e : other.get();
    if (!enc) {
        engine_fail(a, kHsmInvalidHandle);
        return false;
    }
    if (enc->gcm_key.empty()) {
        engine_fail(a, kHsmBadState);
        return false;
    }
    if (RAND_bytes(e.reencrypt_iv, 12) != 1) {
        engine_fail(a, kHsmInternal);
        return false;
    }
    e.reencrypt = gcm_start(true, enc->gcm_key, e.reencrypt_iv, 12, aad, aad_len);
    if (!e.reencrypt) engine_fail(a, kHsmInvalidInput);
    return e.reencrypt != nullptr;
}

// Decrypts `len` bytes of a part and re-encrypts them into `out` (CBC:
// zero-padded to whole blocks).
bool pass_part(EngineContext &e, const uint8_t *in, size_t len, Bytes *out) {
    SecretBytes plain(len + kMultipartBlock, 0);
    if (!gcm_update(e.gcm_decrypt.get(), in, len, plain.data())) return false;
    size_t n = e.reencrypt_kind == kKindCbc
                   ? (len + kMultipartBlock - 1) / kMultipartBlock * kMultipartBlock
                   : len;
    out->assign(n, 0);
    int got = 0;
    return n == 0 || EVP_EncryptUpdate(e.reencrypt.get(), out->data(), &got, plain.data(),
                                       static_cast<int>(n)) > 0;
}

}  // namespace

void gcm_multipart_decrypt(CommandCtx &ctx, const Request &req, Answer &a) {
    EngineInput in(req.data);
    const uint8_t *head = in.take(kHeader);
    Header h;
    if (!head || !read_header(head, &h)) return engine_fail(a, kHsmInvalidInput);
    EngineHold e = engine_context(ctx, req, a);
    if (!e) return;
    if (h.step == kInit) {
        const uint8_t *slot = in.take(kMultipartSlot), *iv = in.take(kMultipartBlock),
                      *aad = nullptr;
        uint64_t key_handle = 0;
        if (!slot || !iv || !in.take_be64(&key_handle)) return engine_fail(a, kHsmInvalidInput);
        size_t aad_len = get_be16(slot);
        aad = in.take(rounded8(aad_len));
        const uint8_t *part = aad ? in.take(h.input_len) : nullptr;
        const uint8_t *enc_aad = nullptr;
        size_t enc_aad_len = 0;
        if (part && h.kind == kKindGcm) {
            const uint8_t *enc_slot = in.take(kMultipartSlot);
            enc_aad_len = enc_slot ? get_be16(enc_slot) : 0;
            enc_aad = enc_slot ? in.take(h.enc_aad) : nullptr;
            if (!enc_aad || rounded8(enc_aad_len) != h.enc_aad) part = nullptr;
        }
        if (!part || in.left() || h.input_len % kMultipartBlock)
            return engine_fail(a, kHsmInvalidInput);
        const SecretBytes *key = aes_key(ctx, req, key_handle, a);
        if (!key) return;
        drop(*e);
        e->gcm_decrypt =
            gcm_start(false, *key, iv, h.dec_param2 & kMultipartIv16 ? 16 : 12, aad, aad_len);
        if (!e->gcm_decrypt) return engine_fail(a, kHsmInvalidInput);
        if (!start_reencryption(ctx, h, enc_aad, enc_aad_len, *e, a)) return drop(*e);
        Bytes out;
        if (!pass_part(*e, part, h.input_len, &out)) {
            drop(*e);
            return engine_fail(a, kHsmInvalidInput);
        }
        // GCM re-encryption answers a 16-byte block first, which the SDK drops.
        a.data.assign(h.kind == kKindGcm ? kMultipartBlock : 0, 0);
        a.data.insert(a.data.end(), out.begin(), out.end());
        return;
    }
    if (!e->gcm_decrypt || e->reencrypt_kind != h.kind) return engine_fail(a, kHsmBadState);
    const uint8_t *part = in.take(h.input_len);
    const uint8_t *tag = h.step == kFinal ? in.take(h.tag_len) : nullptr;
    if (!part || (h.step == kFinal && !tag) || in.left() ||
        (h.step != kFinal && h.input_len % kMultipartBlock))
        return engine_fail(a, kHsmInvalidInput);
    Bytes out;
    if (!pass_part(*e, part, h.input_len, &out)) {
        drop(*e);
        return engine_fail(a, kHsmInvalidInput);
    }
    if (h.step != kFinal) {
        a.data = std::move(out);
        return;
    }
    if (!gcm_open_final(e->gcm_decrypt.get(), tag, h.tag_len)) {
        drop(*e);
        return engine_fail(a, kHsmTagMismatch);
    }
    // The output field is whole blocks; then the release.
    a.data = std::move(out);
    a.data.resize((h.input_len + kMultipartBlock - 1) / kMultipartBlock * kMultipartBlock, 0);
    if (h.kind == kKindGcm) {
        uint8_t t[kGcmTag];
        if (!gcm_seal_final(e->reencrypt.get(), t)) {
            drop(*e);
            return engine_fail(a, kHsmInvalidInput);
        }
        a.data.insert(a.data.end(), t, t + kGcmTag);
    }
    a.data.insert(a.data.end(), e->reencrypt_iv, e->reencrypt_iv + kMultipartBlock);
    size_t key_at = a.data.size();
    a.data.resize(key_at + kTempKey, 0);
    if (h.kind == kKindCbc)
        std::copy(e->temp_key.begin(), e->temp_key.end(), a.data.begin() + key_at);
    drop(*e);
    if (a.data.size() > req.view.rlen) a.data.resize(req.view.rlen);
}

bool is_gcm_multipart(const Request &req) {
    if (req.data.size() < kHeader) return false;
    uint16_t dec_word = row_opcode(MSG_CLASS_CRYPTO, get_be16(req.data.data() + 6));
    return (dec_word & ~kStepMask) == 0x090E && (dec_word & kStepMask);
}

}  // namespace hsmsim
