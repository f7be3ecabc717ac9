// Zym2DecryptAndEncrypt: decrypts under one key or context and encrypts the
// plaintext again under another inside the HSM, one-shot or as one step of
// a multi-part AES-GCM decryption (class 15, 0x0101 without the DMA bit).
// Blocking only, since its outputs include words of its own; the padded
// copies it makes are freed before it returns.
#include <cstring>

#include "decrypt_encrypt.h"
#include "returned_length.h"

using namespace zym2;

namespace {

constexpr uint16_t kOpDecryptEncrypt = 0x0101;
constexpr uint16_t kClassCtxKey = 15;
constexpr uint32_t kCipherBlock = 16;
constexpr uint32_t kSlot = 8;
constexpr uint32_t kMaxOutputs = 0xFFFF;  // rlen is 16 bits

uint32_t length_at(const uint32_t *p) {
    return p ? *p : 0;
}

// Every length that is not 0 needs its buffer; tags and nonces are
// checked with their sub-operation, which has codes of its own for them.
bool buffers_given(const DecryptEncryptArgs &a) {
    auto needs = [](const void *p, uint32_t len) { return len == 0 || p != nullptr; };
    return needs(a.input, a.input_length) && needs(a.decrypt_iv, a.decrypt_iv_length) &&
           needs(a.decrypt_aad, a.decrypt_aad_length) && needs(a.encrypt_iv, a.encrypt_iv_length) &&
           needs(a.encrypt_aad, a.encrypt_aad_length) && needs(a.output, *a.output_length) &&
           needs(a.temp_key, length_at(a.temp_key_len)) && needs(a.dec_iv, length_at(a.dec_iv_len));
}

StatusCode check_record(const DecryptEncryptArgs *a) {
    if (!a) return kErrBadArgs;
    if (StatusCode rc =
            refuse_nonblocking(a->request_type, "Non-blocking operations are not supported.\n"))
        return rc;
    if (!a->output_length) return kErrBadArgs;
    if (a->input_length > kEngineDataLimit) return kErrUnsupportedLength;
    return buffers_given(*a) ? ZYM2_SUCCESS : kErrBadArgs;
}

// Buffers of the request that belong to the call itself.
struct Locals {
    uint8_t header[kDecryptEncryptHeader];
    uint8_t dec_b0[kCipherBlock], dec_ctr0[kCipherBlock], enc_b0[kCipherBlock],
        enc_ctr0[kCipherBlock];
    uint8_t dec_aad_slot[kSlot] = {}, enc_aad_slot[kSlot] = {};
    uint8_t dec_iv_block[kCipherBlock] = {}, enc_iv_block[kCipherBlock] = {},
            iv_block_out[kCipherBlock] = {};
    uint8_t length_word[2] = {};
    HeapBytes dec_aad, enc_aad, output;
};

StatusCode add_inputs(EngineRequest &r, DecryptEncryptArgs &a, const DecryptEncryptPlan &p,
                      Locals &l) {
    const Form dec = p.dec.form, enc = p.enc.form;
    r.in(l.header, sizeof l.header);
    if (dec == Form::Ccm) {
        ccm_blocks(a.decrypt_nonce, a.decrypt_nonce_length, a.decrypt_tag_length,
                   a.decrypt_aad && a.decrypt_aad_length, a.input_length, l.dec_b0, l.dec_ctr0);
        r.in(l.dec_b0, kCipherBlock).in(l.dec_ctr0, kCipherBlock);
    }
    bool dec_gcm_start = dec == Form::Gcm && (p.one_shot || p.init());
    if (dec_gcm_start) {
        put_be16(l.dec_aad_slot, a.decrypt_aad_length);
        if (a.decrypt_iv) std::memcpy(l.dec_iv_block, a.decrypt_iv, a.decrypt_iv_length);
        r.in(l.dec_aad_slot, kSlot).in(l.dec_iv_block, kCipherBlock);
    }
    if (dec == Form::Cbc || dec == Form::Ctr) r.in(a.decrypt_iv, a.decrypt_iv_length);
    if (p.one_shot || p.init()) r.key_in(a.decrypt_key_handle);
    if (dec_gcm_start || dec == Form::Ccm) {
        if (StatusCode rc = add_aad(r, a.decrypt_aad, a.decrypt_aad_length, l.dec_aad)) return rc;
    }
    r.in_opt(a.input, a.input_length);
    if ((dec == Form::Gcm && (p.one_shot || p.final_step())) || dec == Form::Ccm)
        r.in(a.decrypt_tag, a.decrypt_tag_length);

    bool enc_gcm_start = enc == Form::Gcm && (p.one_shot || p.init());
    if (enc_gcm_start) {
        put_be16(l.enc_aad_slot, a.encrypt_aad_length);
        r.in(l.enc_aad_slot, kSlot);
    }
    if (enc == Form::Ccm) {
        ccm_blocks(a.encrypt_nonce, a.encrypt_nonce_length, a.encrypt_tag_length,
                   a.encrypt_aad && a.encrypt_aad_length, a.input_length, l.enc_b0, l.enc_ctr0);
        r.in(l.enc_b0, kCipherBlock).in(l.enc_ctr0, kCipherBlock);
    }
    if (enc == Form::Cbc || enc == Form::Ctr) {
        r.in(a.encrypt_iv, a.encrypt_iv_length);
    } else if (enc == Form::Gcm && p.one_shot) {
        if (a.external_iv) std::memcpy(l.enc_iv_block, a.encrypt_iv, a.encrypt_iv_length);
        r.in(l.enc_iv_block, kCipherBlock);
    }
    if (p.one_shot) r.key_in(a.encrypt_key_handle);
    if (enc_gcm_start || enc == Form::Ccm)
        return add_aad(r, a.encrypt_aad, a.encrypt_aad_length, l.enc_aad);
    return ZYM2_SUCCESS;
}

bool gcm_multipart(const DecryptEncryptPlan &p) {
    return !p.one_shot && p.dec.form == Form::Gcm;
}

// What a step of a multi-part GCM decryption gives back: the part's length,
// except that the final part, which need not be whole blocks, becomes whole
// blocks under a block-mode re-encryption. All of it must reach the caller,
// or the last block could not be decrypted.
uint32_t multipart_needed(const DecryptEncryptArgs &a, const DecryptEncryptPlan &p) {
    bool blocks = p.enc.form == Form::Cbc || p.enc.form == Form::Ecb;
    return p.final_step() && blocks ? round_up(a.input_length, kCipherBlock) : a.input_length;
}

// One-shot CBC, ECB and CTR encryption asks for the capacity rounded up to
// 8: such an output arrives in a zeroed copy, and the length the HSM
// reports says whether it fit the capacity. The multi-part final's output
// field is the part in whole blocks, asked for exactly, since the released
// key and IV follow it; what the caller needs of it arrives in a zeroed
// copy when the caller's room is not whole blocks.
// The request's outputs travel under one 16-bit total: a room whose size
// would overflow it is asked for only as far as it fits, in whole blocks,
// which still holds the most an input of 0x7ff0 bytes can become.
uint32_t receive_size(const DecryptEncryptArgs &a, const DecryptEncryptPlan &p, uint32_t capacity,
                      uint32_t others) {
    uint32_t size = capacity;
    if (p.one_shot && p.enc.form != Form::Gcm && p.enc.form != Form::Ccm)
        size = round_up(capacity, 8);
    else if (p.final_step())
        size = round_up(a.input_length, kCipherBlock);
    if (others < kMaxOutputs && size > kMaxOutputs - others)
        size = (kMaxOutputs - others) / kCipherBlock * kCipherBlock;
    return size;
}

// What the outputs other than the data ask for (one-shot length word,
// counter or IV block, multi-part tail, tag).
uint32_t other_outputs(const DecryptEncryptArgs &a, const DecryptEncryptPlan &p) {
    const Form enc = p.enc.form;
    uint64_t n = p.one_shot ? 2 : 0;
    if (enc == Form::Ccm || (enc == Form::Gcm && (p.one_shot || p.init()))) n += kCipherBlock;
    if (p.final_step() && p.dec.form == Form::Gcm)
        n += (p.kind == 2 ? kCipherBlock : 0) + uint64_t{length_at(a.dec_iv_len)} +
             length_at(a.temp_key_len);
    if ((enc == Form::Gcm && p.one_shot) || enc == Form::Ccm) n += a.encrypt_tag_length;
    return n > kMaxOutputs ? kMaxOutputs : static_cast<uint32_t>(n);
}

StatusCode add_outputs(EngineRequest &r, DecryptEncryptArgs &a, const DecryptEncryptPlan &p,
                       Locals &l) {
    const Form enc = p.enc.form;
    if (p.one_shot) r.out(l.length_word, sizeof l.length_word);
    if (enc == Form::Ccm) {
        // The HSM's counter block: flags byte, nonce, counter.
        uint32_t n = a.encrypt_nonce_length;
        r.discard(1)
            .out(a.external_iv ? nullptr : a.encrypt_nonce, n)
            .discard(kCipherBlock - 1 - n);
    } else if (enc == Form::Gcm && p.one_shot) {
        r.out(l.iv_block_out, kCipherBlock);
    } else if (enc == Form::Gcm && p.init()) {
        r.discard(kCipherBlock);
    }
    uint32_t capacity = *a.output_length;
    if (a.output && capacity) {
        uint32_t size = receive_size(a, p, capacity, other_outputs(a, p));
        uint8_t *to = a.output;
        if (size > capacity) {
            l.output = zeroed_copy(nullptr, 0, size);
            if (!l.output) return kErrNoBoardMemory;
            to = l.output.get();
        }
        if (size) r.out(to, size);
    }
    if (p.final_step() && p.dec.form == Form::Gcm) {
        if (p.kind == 2) r.out(a.reencrypt_tag, kCipherBlock);
        if (a.dec_iv_len) r.out(a.dec_iv, *a.dec_iv_len);
        if (a.temp_key_len) r.out(a.temp_key, *a.temp_key_len);
    }
    if ((enc == Form::Gcm && p.one_shot) || enc == Form::Ccm)
        r.out(a.encrypt_tag, a.encrypt_tag_length);
    return ZYM2_SUCCESS;
}

// The one-shot length word, the IV the HSM chose and the padded output.
StatusCode finish(StatusCode rc, DecryptEncryptArgs &a, const DecryptEncryptPlan &p,
                  const Locals &l) {
    const Form enc = p.enc.form;
    bool aead = enc == Form::Gcm || enc == Form::Ccm;
    uint16_t capacity = *a.output_length;
    if (p.one_shot && (rc == ZYM2_SUCCESS || rc == kResponseTooSmall)) {
        uint32_t reported = get_be16(l.length_word);
        uint32_t overhead = aead ? a.encrypt_tag_length + kCipherBlock : 0;
        *a.output_length = static_cast<uint16_t>(reported > overhead ? reported - overhead : 0);
        // The caller's buffer holds the capacity, not what was asked for it.
        if (rc == ZYM2_SUCCESS && !aead && a.output && *a.output_length > capacity)
            return kResponseTooSmall;
    }
    if (rc != ZYM2_SUCCESS) return rc;
    if (enc == Form::Gcm && p.one_shot && !a.external_iv)
        std::memcpy(a.encrypt_iv, l.iv_block_out, a.encrypt_iv_length);
    uint32_t delivered = capacity;
    if (gcm_multipart(p)) {
        delivered = multipart_needed(a, p);
        *a.output_length = static_cast<uint16_t>(delivered);
    }
    if (l.output) std::memcpy(a.output, l.output.get(), delivered);
    return rc;
}

// A multi-part step whose output cannot hold what the step gives back is
// refused before it is sent, so the context can still take the step.
StatusCode check_multipart_room(DecryptEncryptArgs &a, const DecryptEncryptPlan &p) {
    if (!gcm_multipart(p)) return ZYM2_SUCCESS;
    uint32_t needed = multipart_needed(a, p);
    if (*a.output_length >= needed) return ZYM2_SUCCESS;
    *a.output_length = static_cast<uint16_t>(needed);
    return kBufferTooSmall;
}

}  // namespace

extern "C" StatusCode Zym2DecryptAndEncrypt(DecryptEncryptArgs *a) {
    if (StatusCode rc = check_record(a)) return rc;
    EngineRequest r(kOpDecryptEncrypt, kClassCtxKey, a->session, Dma::ByteOnly);
    DecryptEncryptPlan p;
    if (StatusCode rc = plan_decrypt_encrypt(a, r.dma_mode(), &p)) return rc;
    if (StatusCode rc = check_multipart_room(*a, p)) return rc;
    Locals l;
    build_header(*a, p, l.header);
    if (StatusCode rc = add_inputs(r, *a, p, l)) return rc;
    if (StatusCode rc = add_outputs(r, *a, p, l)) return rc;
    if (p.one_shot) r.attest();
    if (!p.one_shot) r.context(a->decrypt_context);
    if (p.one_shot || p.init()) r.key(a->decrypt_key_handle);
    // The one-shot output's length is the HSM's to say: checked in finish.
    StatusCode rc = r.type(0, a->request_id).sized_outputs().send();
    if (rc == ZYM2_SUCCESS && p.one_shot && r.delivered(0) < sizeof l.length_word)
        return short_reply(r.delivered(0), sizeof l.length_word);
    return finish(rc, *a, p, l);
}
