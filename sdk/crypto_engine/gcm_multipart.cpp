// AES-GCM in several parts on an HSM context: encryption as its own
// requests (0x180e init with the key, class 4; 0x280e update and 0x380e
// final, class 1) and decryption as three checked steps of the decrypt-
// and-encrypt request, whose parts come back re-encrypted. Blocking only:
// init keeps the IV block and the steps their output-length word on the
// stack. The caller orders the steps on one context.
#include <cstdio>
#include <cstring>

#include "aead_common.h"
#include "zym2_crypto_aead.h"

using namespace zym2;

namespace {

// Turns one argument record into engine work along two paths. Encryption validates the record,
// builds an EngineRequest and sends it; decryption runs a check function for the step, copies the
// record into a DecryptEncryptArgs through step_record and hands that to Zym2DecryptAndEncrypt. No
// state is kept here between calls: progress belongs to the context handle, so a message runs as
// init, zero or more updates, then final on the same handle. The argument checks run before a
// request is built. Init and update take whole blocks, and the final step takes the odd tail.
constexpr uint16_t kOpGcmInit = 0x180E;
constexpr uint16_t kOpGcmUpdate = 0x280E;
constexpr uint16_t kOpGcmFinal = 0x380E;
constexpr uint32_t kPartLimit = 16000;
constexpr uint32_t kGcmPartTagLen = 16;

// Type 0 is the blocking request and passes; any other value is refused. The caller's name goes
// into the text, so this shared check still tells which step was refused.
StatusCode refuse_nonblocking_step(uint32_t req_type, const char *call) {
    if (req_type == 0) return ZYM2_SUCCESS;
    std::printf("%s doesn't support NON_BLOCKING req_type.\n", call);
    return kErrBadArgs;
}

// One set field is enough to return true. A record reused after a decrypt final must therefore
// have all four cleared before the next init or update.
bool final_fields_set(const AesGcmMultipartArgs &a) {
    return a.temp_key || a.temp_key_len || a.dec_iv || a.dec_iv_len;
}

// Zero passes, since a step may carry no data. The largest part is 16000 bytes, or 1000 AES
// blocks; 32 bytes pass, while 20 don't and have to go to a final step.
bool whole_blocks(uint32_t len) {
    return len <= kPartLimit && len % kGcmBlock == 0;
}

StatusCode invalid_context() {
    return refuse_with_text("Invalid Context Handle.");
}

// ---- encryption

StatusCode check_encrypt_init(const AesGcmMultipartArgs *a) {
    // Both pointers are tested first because the later checks read through them.
    if (!a || !a->params) return refuse_with_text("Input args/params shouldn't be NULL.");
    if (StatusCode rc = refuse_nonblocking_step(a->request_type, "Zym2EncryptAesGcmInit"))
        return rc;
    if (!a->input && a->input_length) {
        std::printf("Input_part shouldn't be NULL with input_length %u\n", a->input_length);
        return kErrBadArgs;
    }
    if (final_fields_set(*a))
        return refuse_with_text(
            "temp_key/temp_key_len/dec_iv/dec_iv_len should be NULL for INIT operations.");
    const AesGcmParams &p = *a->params;
    if (!gcm_iv_len(p.iv_length)) return kErrBadArgs;
    // AAD counts at its size rounded up to 8 bytes. With 15984 bytes of input, 16 bytes of AAD
    // just fit, while 17 count as 24 and the sum of 16008 is refused.
    uint32_t aad = round_up(p.aad_length, 8);
    // The tests run left to right, so both terms are known to be at most 16000 before they are
    // added and the sum can't wrap.
    if (!whole_blocks(a->input_length) || aad > kPartLimit || a->input_length + aad > kPartLimit)
        return kErrUnsupportedLength;
    if (!a->context) return invalid_context();
    return ZYM2_SUCCESS;
}

}  // namespace

extern "C" StatusCode Zym2EncryptAesGcmInit(AesGcmMultipartArgs *a) {
    if (StatusCode rc = check_encrypt_init(a)) return rc;
    AesGcmParams &p = *a->params;
    // The HSM makes the IV when the block it gets is zero.
    uint8_t aad_slot[kAadSlot] = {}, iv_block[kGcmBlock] = {}, iv_out[kGcmBlock] = {};
    // The slot starts with the AAD length as two big-endian bytes and is zero after that. A null
    // AAD pointer sends length 0, whatever aad_length says.
    put_be16(aad_slot, p.aad ? p.aad_length : 0);
    // Without external_iv the block stays zero even if p.iv is set, as p.iv is then just the place
    // the IV is returned to. The copy relies on gcm_iv_len having accepted the length in the check
    // above.
    if (a->external_iv && p.iv) std::memcpy(iv_block, p.iv, p.iv_length);
    EngineRequest r(kOpGcmInit, kClassKey, a->session);
    r.in(aad_slot, kAadSlot).in(iv_block, kGcmBlock).key_in(a->key_handle);
    // Declared in this scope, not inside add_aad, so that whatever the helper stores in it lives
    // until send has returned.
    HeapBytes aad_copy;
    if (StatusCode rc = add_aad(r, p.aad, p.aad_length, aad_copy)) return rc;
    if (a->input_length) r.in(a->input, a->input_length);
    r.out(iv_out, kGcmBlock);
    if (a->output) r.out(a->output, a->input_length);
    // The length shares param1 with the external-IV flag. It is at most 16000 (0x3E80), which fits
    // in 14 bits, so the cast to 16 bits cuts nothing from it.
    auto p1 = static_cast<uint16_t>((a->external_iv ? kGcmExternalIv : 0) | a->input_length);
    uint16_t p2 = kGcmWord | (p.iv_length == 16 ? kGcmIv16 : 0);
    StatusCode rc =
        r.params(p1, p2).key(a->key_handle).context(a->context).type(0, a->request_id).send();
    // The IV goes back to the caller on success alone, so a failed init leaves p.iv as it was. The
    // caller needs this IV to decrypt later; with a null p.iv it isn't returned.
    if (rc == ZYM2_SUCCESS && p.iv) std::memcpy(p.iv, iv_out, p.iv_length);
    return rc;
}

extern "C" StatusCode Zym2EncryptAesGcmUpdate(AesGcmMultipartArgs *a) {
    if (!a) return refuse_with_text("Input args shouldn't be NULL.");
    if (StatusCode rc = refuse_nonblocking_step(a->request_type, "Zym2EncryptAesGcmUpdate"))
        return rc;
    // The key, IV and AAD were settled at init, so a params pointer here is refused instead of
    // being silently ignored.
    if (a->params || final_fields_set(*a))
        return refuse_with_text(
            "Params/temp_key/temp_key_len/dec_iv/dec_iv_len should be NULL for update operations.");
    // GCM works on 16-byte blocks and only the last one may be short, hence whole blocks until the
    // final step.
    if (!whole_blocks(a->input_length)) return kErrUnsupportedLength;
    if (!a->context) return invalid_context();
    if (!a->output && a->input && a->input_length)
        return refuse_with_text("Invalid output buffer.");
    EngineRequest r(kOpGcmUpdate, kClassData, a->session);
    r.in_opt(a->input, a->input_length);
    if (a->output && a->input_length) r.out(a->output, a->input_length);
    return r.params(a->input_length, kGcmWord).context(a->context).type(0, a->request_id).send();
}

// Sends the last part and fetches the tag. Unlike update it needs params, as the tag is written
// there, and it accepts a length that isn't a multiple of 16, such as 20, or no data at all.
extern "C" StatusCode Zym2EncryptAesGcmFinal(AesGcmMultipartArgs *a) {
    if (!a) return refuse_with_text("args shouldn't be NULL.");
    if (StatusCode rc = refuse_nonblocking_step(a->request_type, "Zym2EncryptAesGcmFinal"))
        return rc;
    if (!a->params) return refuse_with_text("Params shouldn't be NULL.");
    if (a->input_length > kPartLimit) return kErrUnsupportedLength;
    if (!a->context) return invalid_context();
    if (a->params->tag_length != kGcmPartTagLen) return kErrInvalidInput;
    if (!a->output && a->input_length) return refuse_with_text("Invalid output buffer.");
    EngineRequest r(kOpGcmFinal, kClassData, a->session);
    r.in_opt(a->input, a->input_length);
    // The ciphertext buffer is added before the tag buffer. With no input the tag is the sole
    // output.
    if (a->input_length) r.out(a->output, a->input_length);
    return r.out(a->params->tag, kGcmPartTagLen)
        .params(a->input_length, kGcmWord)
        .context(a->context)
        .type(0, a->request_id)
        .send();
}

// ---- decryption through the decrypt-and-encrypt request

namespace {

StatusCode check_mode(uint16_t mode) {
    if (mode == ZYM2_REENCRYPT_CBC || mode == ZYM2_REENCRYPT_GCM) return ZYM2_SUCCESS;
    std::printf("Encrypt mode %d is not supported.\n", mode);
    return kErrInvalidInput;
}

// Re-encrypting with CBC needs the decrypt context alone; GCM needs a second context for its own
// running state.
bool contexts_missing(const AesGcmMultipartArgs &a) {
    return !a.context || (a.reencrypt_mode == ZYM2_REENCRYPT_GCM && !a.reencrypt_context);
}

// Re-encryption AAD is handed over at init. Update and final refuse it, even when just the pointer
// or just the length is set.
StatusCode refuse_reencrypt_aad(const AesGcmMultipartArgs &a) {
    if (!a.reencrypt_aad && !a.reencrypt_aad_length) return ZYM2_SUCCESS;
    return refuse_with_text("AAD and AAD Length for re-encryption is not accepted.");
}

// The fields every step sets; the output holds the caller's room, or as
// much as the input without one.
DecryptEncryptArgs step_record(const AesGcmMultipartArgs &a, uint16_t step, uint16_t *out_len) {
    // Value-initialisation zeroes the record, so fields that a step doesn't fill reach the request
    // as null or 0.
    DecryptEncryptArgs d{};
    d.decrypt_cipher = ZYM2_CIPHER_AES;
    d.decrypt_mode = ZYM2_MODE_GCM;
    d.multipart = 1;
    d.step = step;
    d.decrypt_context = a.context;
    d.encrypt_cipher = ZYM2_CIPHER_AES;
    d.encrypt_mode = a.reencrypt_mode;
    d.encrypt_context = a.reencrypt_context;
    d.session = a.session;
    d.input = a.input;
    d.input_length = a.input_length;
    d.output = a.output;
    *out_len = a.input_length;
    // May point at out_len, which is why that word belongs to the calling step: a local variable
    // here would be gone before Zym2DecryptAndEncrypt uses the pointer. The input length fits its
    // 16 bits because each step's check caps it at 16000.
    d.output_length = a.output_length ? a.output_length : out_len;
    d.request_id = a.request_id;
    d.request_type = a.request_type;
    return d;
}

StatusCode check_decrypt_init(const AesGcmMultipartArgs *a) {
    if (!a || !a->params) return refuse_with_text("Input args/params shouldn't be NULL.");
    if (StatusCode rc = refuse_nonblocking_step(a->request_type, "Zym2DecryptAesGcmInit"))
        return rc;
    if (final_fields_set(*a))
        return refuse_with_text(
            "temp_key/temp_key_len/dec_iv/dec_iv_len should be NULL for INIT operations.");
    if (StatusCode rc = check_mode(a->reencrypt_mode)) return rc;
    const AesGcmParams &p = *a->params;
    if (!gcm_iv_len(p.iv_length)) return kErrBadArgs;
    uint32_t aad = round_up(p.aad_length, 8);
    uint32_t total = aad + a->input_length;
    // Re-encryption AAD counts for GCM alone. With 15968 bytes of input, 20 of AAD and 10 of
    // re-encryption AAD, the total is 15968 + 24 + 16 = 16008, which is refused; in CBC mode it is
    // 15992 and passes.
    if (a->reencrypt_mode == ZYM2_REENCRYPT_GCM) total += round_up(a->reencrypt_aad_length, 8);
    if (!whole_blocks(a->input_length) || p.aad_length > kPartLimit ||
        aad + a->input_length > kPartLimit || total > kPartLimit)
        return kErrUnsupportedLength;
    if (contexts_missing(*a)) return invalid_context();
    return ZYM2_SUCCESS;
}

StatusCode check_decrypt_update(const AesGcmMultipartArgs *a) {
    if (!a) return refuse_with_text("args shouldn't be NULL.");
    if (StatusCode rc = refuse_nonblocking_step(a->request_type, "Zym2DecryptAesGcmUpdate"))
        return rc;
    // A params pointer is refused in CBC mode. In GCM mode it may stay set, and the update step
    // doesn't read it.
    if ((a->params && a->reencrypt_mode == ZYM2_REENCRYPT_CBC) || final_fields_set(*a))
        return refuse_with_text(
            "Params/temp_key/temp_key_len/dec_iv/dec_iv_len should be NULL for update operations.");
    if (StatusCode rc = check_mode(a->reencrypt_mode)) return rc;
    if (StatusCode rc = refuse_reencrypt_aad(*a)) return rc;
    if (!whole_blocks(a->input_length)) return kErrUnsupportedLength;
    if (contexts_missing(*a)) return invalid_context();
    if (!a->output && a->input && a->input_length)
        return refuse_with_text("Invalid parameters passed.");
    return ZYM2_SUCCESS;
}

StatusCode check_decrypt_final(const AesGcmMultipartArgs *a) {
    if (!a || !a->params) return refuse_with_text("args/args->params is NULL.");
    if (StatusCode rc = refuse_nonblocking_step(a->request_type, "Zym2DecryptAesGcmFinal"))
        return rc;
    if (StatusCode rc = check_mode(a->reencrypt_mode)) return rc;
    // The final step passes on these places for the temporary key, the IV and their lengths, so
    // all four must be given.
    if (!a->dec_iv || !a->temp_key || !a->temp_key_len || !a->dec_iv_len)
        return refuse_with_text("null buffers for decrypt key and decrypt IV");
    if (StatusCode rc = refuse_reencrypt_aad(*a)) return rc;
    if (a->input_length > kPartLimit) return kErrUnsupportedLength;
    if (contexts_missing(*a)) return invalid_context();
    bool gcm = a->reencrypt_mode == ZYM2_REENCRYPT_GCM;
    // CBC makes no tag, so a tag buffer there points to a wrong mode; GCM makes one and needs
    // somewhere to put it.
    if (!gcm && a->reencrypt_tag) return refuse_with_text("tag should be NULL for CBC case.");
    if (gcm && !a->reencrypt_tag) return refuse_with_text("NULL tag is not accepted.");
    uint16_t tag_len = a->params->tag_length;
    // The tag to be checked must be a non-zero multiple of 4 bytes: 12 and 16 pass, 14 doesn't.
    if (tag_len == 0 || tag_len % 4) return kErrInvalidInput;
    return ZYM2_SUCCESS;
}

}  // namespace

extern "C" StatusCode Zym2DecryptAesGcmInit(AesGcmMultipartArgs *a) {
    if (StatusCode rc = check_decrypt_init(a)) return rc;
    const AesGcmParams &p = *a->params;
    uint16_t out_len;
    DecryptEncryptArgs d = step_record(*a, ZYM2_STEP_INIT, &out_len);
    d.decrypt_iv = p.iv;
    d.decrypt_iv_length = static_cast<uint8_t>(p.iv_length);
    d.decrypt_aad = p.aad;
    d.decrypt_aad_length = p.aad_length;
    d.decrypt_key_handle = a->key_handle;
    d.encrypt_aad = a->reencrypt_aad;
    d.encrypt_aad_length = a->reencrypt_aad_length;
    return Zym2DecryptAndEncrypt(&d);
}

extern "C" StatusCode Zym2DecryptAesGcmUpdate(AesGcmMultipartArgs *a) {
    if (StatusCode rc = check_decrypt_update(a)) return rc;
    uint16_t out_len;
    DecryptEncryptArgs d = step_record(*a, ZYM2_STEP_UPDATE, &out_len);
    return Zym2DecryptAndEncrypt(&d);
}

extern "C" StatusCode Zym2DecryptAesGcmFinal(AesGcmMultipartArgs *a) {
    if (StatusCode rc = check_decrypt_final(a)) return rc;
    uint16_t out_len;
    DecryptEncryptArgs d = step_record(*a, ZYM2_STEP_FINAL, &out_len);
    // The expected tag first enters here, so what init and update returned was produced before the
    // tag could be checked. Callers shouldn't rely on those parts until this step succeeds.
    d.decrypt_tag = a->params->tag;
    d.decrypt_tag_length = a->params->tag_length;
    d.temp_key = a->temp_key;
    d.temp_key_len = a->temp_key_len;
    d.dec_iv = a->dec_iv;
    d.dec_iv_len = a->dec_iv_len;
    d.reencrypt_tag = a->reencrypt_tag;
    return Zym2DecryptAndEncrypt(&d);
}
