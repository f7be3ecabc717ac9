// The two sub-operations of the decrypt-and-encrypt request by cipher and
// mode, with each side's requirements checked (decrypt side first), the
// 64-byte header that describes them. Pure functions.
#include <cstdio>
#include <cstring>

#include "decrypt_encrypt.h"

namespace zym2 {

namespace {

// Turns the caller's record into a plan with one side for decryption and one for encryption, then
// writes that plan into the fixed header that opens the request. The planner settles one-shot or
// multi-part and the step first, because both sides choose their checks and opcode words by them.
// Each side then checks its own lengths and pointers and records form, words and IV length. The
// header builder checks nothing itself, so it must only be given a plan whose planning succeeded.
constexpr uint16_t kOp3DesEncrypt = 0x040E;
constexpr uint16_t kOp3DesDecrypt = 0x050E;
constexpr uint16_t kEcbWord = 16;
constexpr uint32_t kAllModes = 0xFFFFFFFF;  // the mode an AES-CTR side records

StatusCode invalid_arguments() {
    std::printf("Invalid Arguments \n");
    return kErrBadArgs;
}

StatusCode unsupported(const char *text) {
    std::printf("%s\n", text);
    return kErrBadArgs;
}

// Accepts 4, 8, 12 and 16; a length of 0 or one such as 10 is refused.
bool gcm_tag_len(uint32_t t) {
    return t >= 4 && t <= 16 && t % 4 == 0;
}

// Without a buffer the AAD counts as empty, even if the record still holds a length.
uint16_t aad_word(const uint8_t *aad, uint16_t len) {
    return aad ? len : 0;
}

struct Words {
    uint32_t dma;  // global_dma_mode of this request
    // The mode is shifted to bit 7, so mode 1 turns 0x050E into 0x058E and mode 0 leaves the word
    // as it is.
    uint16_t with_dma(uint16_t word) const { return static_cast<uint16_t>(word | dma << 7); }
};

// Needs one_shot and step already set in the plan. Fills only the decrypt side; a failed check
// returns before that side is assigned, leaving its defaults.
StatusCode plan_decrypt(DecryptEncryptArgs *a, const Words &w, DecryptEncryptPlan *p) {
    SidePlan &s = p->dec;
    uint16_t len = a->input_length;
    switch (a->decrypt_cipher) {
        case ZYM2_CIPHER_3DES:
        case ZYM2_CIPHER_AES: {
            bool des3 = a->decrypt_cipher == ZYM2_CIPHER_3DES;
            uint16_t op = des3 ? kOp3DesDecrypt : kOpAesDecrypt;
            if (a->decrypt_mode == ZYM2_MODE_CBC) {
                // The IV must be exactly one cipher block: 8 bytes for 3DES, 16 for AES.
                if (a->decrypt_iv_length != (des3 ? 8 : 16)) return invalid_arguments();
                s = {Form::Cbc, w.with_dma(op), 0, 0, a->decrypt_iv_length};
            } else if (a->decrypt_mode == ZYM2_MODE_ECB) {
                s = {Form::Ecb, w.with_dma(op), kEcbWord, 0, 0};
            } else if (!des3 && a->decrypt_mode == ZYM2_MODE_GCM && p->one_shot) {
                if (!gcm_iv_len(a->decrypt_iv_length) || !gcm_tag_len(a->decrypt_tag_length) ||
                    !a->decrypt_tag)
                    return invalid_arguments();
                uint16_t p2 = kGcmWord | gcm_tag_word(a->decrypt_tag_length);
                if (a->decrypt_iv_length == 16) p2 |= kGcmIv16;
                if (len == 0) p2 |= kGcmNoData;
                // The IV length sent is 16 even for a shorter IV, because the request carries it
                // in a zero-padded 16-byte block. The kGcmIv16 flag is what tells a true 16-byte
                // IV apart.
                s = {Form::Gcm, w.with_dma(kOpGcmDecrypt), len, p2, 16};
            } else if (!des3 && a->decrypt_mode == ZYM2_MODE_GCM) {
                // Each step checks only what it uses: init the IV, final the tag, and update
                // neither. The flags for them are likewise set only in that step.
                uint16_t p2 = kGcmWord;
                if (p->init()) {
                    if (!gcm_iv_len(a->decrypt_iv_length)) return invalid_arguments();
                    if (a->decrypt_iv_length == 16) p2 |= kGcmIv16;
                } else if (p->final_step()) {
                    if (!gcm_tag_len(a->decrypt_tag_length) || !a->decrypt_tag)
                        return invalid_arguments();
                    p2 |= gcm_tag_word(a->decrypt_tag_length);
                }
                // The step is merged into the opcode word, and the IV length goes out as the
                // caller gave it, unlike the fixed 16 of the one-shot form.
                s = {Form::Gcm, w.with_dma(kOpGcmDecrypt | p->step), len, p2, a->decrypt_iv_length};
            } else if (!des3 && a->decrypt_mode == ZYM2_MODE_CCM) {
                if (StatusCode rc =
                        check_ccm(a->decrypt_tag_length, a->decrypt_nonce_length, a->decrypt_aad,
                                  a->decrypt_aad_length, len, a->decrypt_tag, a->decrypt_nonce))
                    return rc;
                // CCM reports an IV length of 0 because its nonce travels inside the counter
                // blocks that are built with the inputs.
                s = {Form::Ccm, w.with_dma(kOpAesDecrypt), kCcmWord,
                     aad_word(a->decrypt_aad, a->decrypt_aad_length), 0};
            } else {
                return unsupported("Unsupported decryption mode input");
            }
            return ZYM2_SUCCESS;
        }
        case ZYM2_CIPHER_AES_CTR:
            // The caller's record is changed here, before the IV check, so the new mode stays in
            // it even when the call is then refused.
            a->decrypt_mode = kAllModes;
            if (a->decrypt_iv_length != 16) return invalid_arguments();
            // CTR words go out without the DMA bit on both sides, whatever the request's mode.
            s = {Form::Ctr, kOpCtrDecrypt, len, 0, 16};
            return ZYM2_SUCCESS;
        default:
            return unsupported("Unsupported decryption cipher type");
    }
}

// A multi-part call sets kind here, which goes into the header and, for the value 2, also makes
// the final step return a re-encryption tag. One-shot calls leave it 0.
StatusCode plan_aes_encrypt(DecryptEncryptArgs *a, const Words &w, DecryptEncryptPlan *p) {
    SidePlan &s = p->enc;
    uint16_t len = a->input_length;
    switch (a->encrypt_mode) {
        case ZYM2_MODE_CBC:
            if (!p->one_shot) {
                // Re-encryption under a key the HSM makes: no IV of the caller's.
                p->kind = 1;
                s = {Form::Cbc, w.with_dma(kOpAesEncrypt), len, 0, a->encrypt_iv_length};
                return ZYM2_SUCCESS;
            }
            if (a->encrypt_iv_length != 16) return invalid_arguments();
            s = {Form::Cbc, w.with_dma(kOpAesEncrypt), 0, 0, 16};
            return ZYM2_SUCCESS;
        case ZYM2_MODE_ECB:
            s = {Form::Ecb, w.with_dma(kOpAesEncrypt), kEcbWord, 0, 0};
            return ZYM2_SUCCESS;
        case ZYM2_MODE_GCM: {
            if (!p->one_shot) {
                p->kind = 2;
                // This word carries the step but no DMA bit, unlike the decrypt side's word for
                // the same step.
                s = {Form::Gcm, static_cast<uint16_t>(kOpGcmEncrypt | p->step), len, kGcmWord,
                     a->encrypt_iv_length};
                return ZYM2_SUCCESS;
            }
            // Stricter than decryption: only a full 16-byte tag is accepted, and the header relies
            // on that when it writes a constant 16.
            if (!gcm_iv_len(a->encrypt_iv_length) || !a->encrypt_tag || a->encrypt_tag_length != 16)
                return invalid_arguments();
            // The external IV flag shares this word with the data length, so the two stay distinct
            // only while the length keeps below the flag's bit. The length is bounded before
            // planning starts.
            auto p1 = static_cast<uint16_t>((a->external_iv ? kGcmExternalIv : 0) | len);
            uint16_t p2 = kGcmEncryptWord;
            if (a->encrypt_iv_length == 16) p2 |= kGcmIv16;
            if (len == 0) p2 |= kGcmNoData;
            s = {Form::Gcm, w.with_dma(kOpGcmEncrypt), p1, p2, 16};
            return ZYM2_SUCCESS;
        }
        case ZYM2_MODE_CCM: {
            if (StatusCode rc =
                    check_ccm(a->encrypt_tag_length, a->encrypt_nonce_length, a->encrypt_aad,
                              a->encrypt_aad_length, len, a->encrypt_tag, a->encrypt_nonce))
                return rc;
            uint16_t p2 = aad_word(a->encrypt_aad, a->encrypt_aad_length);
            // Here the nonce flag sits beside the AAD length in the second parameter, whereas GCM
            // puts its IV flag beside the data length in the first.
            if (a->external_iv) p2 |= kCcmExternalNonce;
            s = {Form::Ccm, w.with_dma(kOpAesEncrypt), kCcmWord, p2, 0};
            return ZYM2_SUCCESS;
        }
        default:
            return unsupported("Unsupported AES encryption mode input");
    }
}

StatusCode plan_encrypt(DecryptEncryptArgs *a, const Words &w, DecryptEncryptPlan *p) {
    SidePlan &s = p->enc;
    switch (a->encrypt_cipher) {
        case ZYM2_CIPHER_3DES:
            if (a->encrypt_mode == ZYM2_MODE_CBC) {
                if (a->encrypt_iv_length != 8) return invalid_arguments();
                s = {Form::Cbc, w.with_dma(kOp3DesEncrypt), 0, 0, 8};
            } else if (a->encrypt_mode == ZYM2_MODE_ECB) {
                s = {Form::Ecb, w.with_dma(kOp3DesEncrypt), kEcbWord, 0, 0};
            } else {
                return unsupported("Unsupported DES encryption mode input");
            }
            return ZYM2_SUCCESS;
        case ZYM2_CIPHER_AES:
            return plan_aes_encrypt(a, w, p);
        case ZYM2_CIPHER_AES_CTR:
            a->encrypt_mode = kAllModes;
            if (a->encrypt_iv_length != 16) return invalid_arguments();
            s = {Form::Ctr, kOpCtrEncrypt, a->input_length, 0, 16};
            return ZYM2_SUCCESS;
        default:
            return unsupported("Unsupported encryption cipher");
    }
}

bool aead(Form f) {
    return f == Form::Gcm || f == Form::Ccm;
}

}  // namespace

// Starts from a fresh plan, so nothing of an earlier call survives. The decrypt side goes first,
// so its error is the one reported when both sides are wrong. After a failure the plan may be half
// filled and must not be used.
StatusCode plan_decrypt_encrypt(DecryptEncryptArgs *a, uint32_t dma_mode, DecryptEncryptPlan *p) {
    *p = DecryptEncryptPlan{};
    p->one_shot = a->multipart == 0;
    if (!p->one_shot) {
        p->step = a->step;
        if (a->step != ZYM2_STEP_INIT && a->step != ZYM2_STEP_UPDATE && a->step != ZYM2_STEP_FINAL)
            return invalid_arguments();
    }
    Words w{dma_mode};
    if (StatusCode rc = plan_decrypt(a, w, p)) return rc;
    return plan_encrypt(a, w, p);
}

void build_header(const DecryptEncryptArgs &a, const DecryptEncryptPlan &p,
                  uint8_t h[kDecryptEncryptHeader]) {
    // Bytes no field covers, such as 28 to 31 and 50 to 55, and fields skipped for the chosen form
    // must go out as zero.
    std::memset(h, 0, kDecryptEncryptHeader);
    bool later_step = !p.one_shot && !p.init();
    // The first class word is the key class while the decrypt key itself is sent, in one-shot and
    // init, and the data class in later steps. The second is the key class for one-shot calls
    // only.
    put_be16(h, later_step ? kClassData : kClassKey);
    put_be16(h + 2, p.one_shot ? kClassKey : kClassData);
    h[4] = p.dec.iv_len_sent;
    h[5] = p.enc.iv_len_sent;
    put_be16(h + 6, p.dec.word);
    put_be16(h + 8, p.dec.param1);
    put_be16(h + 10, p.dec.param2);
    put_be16(h + 12, p.enc.word);
    put_be16(h + 14, p.enc.param1);
    put_be16(h + 16, p.enc.param2);
    if (aead(p.enc.form)) {
        // The AAD length is given as padded to 8 bytes, so 13 is written as 16. The exact length
        // travels elsewhere in the request.
        put_be16(h + 18, static_cast<uint16_t>(round_up(a.encrypt_aad_length, 8)));
        bool one_shot_gcm = p.enc.form == Form::Gcm && p.one_shot;
        // A multi-part GCM re-encryption leaves this tag length at zero.
        if (one_shot_gcm || p.enc.form == Form::Ccm)
            put_be16(h + 20, one_shot_gcm ? 16 : a.encrypt_tag_length);
    }
    if (aead(p.dec.form)) {
        put_be16(h + 22, static_cast<uint16_t>(round_up(a.decrypt_aad_length, 8)));
        put_be16(h + 24, a.decrypt_tag_length);
    }
    put_be16(h + 26, a.input_length);
    // Both handles are written in every form, including steps whose inputs carry no key.
    put_be64(h + 32, a.decrypt_key_handle);
    put_be64(h + 40, a.encrypt_key_handle);
    put_be16(h + 48, p.kind);
    put_be64(h + 56, a.encrypt_context);
}

}  // namespace zym2
