// AES-GCM in one shot with a stored key (0x080e encrypt, 0x090e decrypt,
// class 4): the first generation with the caller's 16-byte IV block, and
// the second with an IV of 12 or 16 bytes, the attestation flag and the
// HSM's 2-byte length word, with their forms. Stateless; the padded AAD
// copy and the IV block live for one call.
#include <cstdio>
#include <cstring>

#include "aead_common.h"
#include "zym2_crypto_aead.h"

using namespace zym2;

namespace {

// Checks the caller's lengths, lays out one AES-GCM request and, in the second generation, turns
// the HSM's length word into a plain count. GcmInputs adds the inputs shared by every form, after
// which the data and, for decryption, the tag follow. The numbered and external-IV forms only fix
// or check arguments and pass on to Zym2EncryptAesGcmCommon or Zym2DecryptAesGcmCommon. There
// output_length carries the buffer's capacity on entry and the length on return, so the capacity
// has to be read before the send.
constexpr uint32_t kGcmLengthWord = 2;
constexpr uint32_t kGcmTagLen = 16;
constexpr uint16_t kEncryptOverhead = 32;  // the IV block and the tag in the HSM's count

// The three common slots (AAD length, IV block, key handle) and the AAD.
// The slot counts the AAD that is sent, so that slot and input agree.
struct GcmInputs {
    // The AAD length takes the first two bytes, big-endian, and the rest stays zero: 20 bytes of
    // AAD start the slot with 00 14.
    uint8_t aad_slot[kAadSlot] = {};
    uint8_t iv_block[kGcmBlock] = {};  // a zeroed block for an IV of the caller's length
    // Belongs to this object so that a copy made by add_aad lasts until the send. Callers
    // therefore keep the GcmInputs in scope beside the request.
    HeapBytes aad_copy;

    // Adds length slot, IV block, key handle and AAD in that order. Callers append their data
    // afterwards and must stop on a non-zero result, because the request is then incomplete. A
    // null aad is counted as 0 bytes even if a length came with it. iv_from must point at 16
    // readable bytes, whatever the IV's own length.
    StatusCode add(EngineRequest &r, const uint8_t *iv_from, uint64_t key, uint16_t aad_len,
                   const uint8_t *aad) {
        put_be16(aad_slot, aad ? aad_len : 0);
        r.in(aad_slot, kAadSlot).in(iv_from, kGcmBlock).key_in(key);
        return add_aad(r, aad, aad_len, aad_copy);
    }
    // Widens an IV to the full block: a 12-byte IV leaves the last 4 bytes zero. The length is not
    // checked here, so callers must have passed it through gcm_iv_len first, or the copy could run
    // past the 16-byte block. A null iv leaves the whole block zero.
    const uint8_t *copy_iv(const uint8_t *iv, uint16_t iv_len) {
        if (iv) std::memcpy(iv_block, iv, iv_len);
        return iv_block;
    }
};

bool tag_len_ok(uint16_t tag_len) {
    return tag_len != 0 && tag_len % 4 == 0;
}

// The second parameter word of an encryption. The no-data flag has to match the request: callers
// leave out the data input and output exactly when length is 0.
uint16_t encrypt_word(uint16_t iv_len, uint16_t length) {
    uint16_t p2 = kGcmEncryptWord;
    if (iv_len == 16) p2 |= kGcmIv16;
    if (length == 0) p2 |= kGcmNoData;
    return p2;
}

// As encrypt_word, but the tag length is encoded too, because the caller chooses it for decryption
// while encryption always asks for 16 bytes.
uint16_t decrypt_word(uint16_t iv_len, uint16_t tag_len, uint16_t length) {
    auto p2 = static_cast<uint16_t>(kGcmWord | gcm_tag_word(tag_len));
    if (iv_len == 16) p2 |= kGcmIv16;
    if (length == 0) p2 |= kGcmNoData;
    return p2;
}

// The HSM's big-endian count in the first two bytes of the caller's word,
// taken after a call answered 0 or 183 (183: the size the caller needs).
void take_length(StatusCode rc, uint64_t *output_length, uint16_t overhead) {
    // Any other status leaves the caller's word as it is, since no count can be expected in it.
    if (rc != ZYM2_SUCCESS && rc != kResponseTooSmall) return;
    // The two bytes are read before the whole 64-bit word is overwritten, which also clears what
    // the caller had in the upper bytes. For encryption a count of 48 gives 48 - 32 = 16 bytes of
    // ciphertext; a count of 32 or less gives 0 instead of wrapping.
    uint16_t reported = get_be16(reinterpret_cast<const uint8_t *>(output_length));
    *output_length = reported > overhead ? reported - overhead : 0;
}

uint16_t low16(const uint64_t *v) {
    return static_cast<uint16_t>(*v & 0xFFFF);
}

}  // namespace

extern "C" StatusCode Zym2EncryptAesGcm(uint32_t session, uint32_t req_type, uint8_t *iv_block,
                                        uint64_t key_handle, uint16_t aad_length,
                                        const uint8_t *aad, uint16_t length,
                                        const uint8_t *plaintext, uint8_t *ciphertext, uint8_t *tag,
                                        uint32_t *request_id) {
    // The caller's IV block is sent as input and registered again as the first output, so it must
    // be writable and 16 bytes long.
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (length > kEngineDataLimit) return kErrUnsupportedLength;
    EngineRequest r(kOpGcmEncrypt, kClassKey, session);
    GcmInputs g;
    if (StatusCode rc = g.add(r, iv_block, key_handle, aad_length, aad)) return rc;
    // With length 0 the data is left out of both inputs and outputs rather than sent as an empty
    // entry, in step with the no-data flag in encrypt_word.
    if (length) r.in(plaintext, length);
    r.out(iv_block, kGcmBlock);
    if (length) r.out(ciphertext, length);
    // The tag is the last output. The block is 16 bytes, but the parameter word is built for a
    // 12-byte IV, so the 16-byte IV flag stays clear.
    return r.out(tag, kGcmTagLen)
        .params(length, encrypt_word(12, length))
        .key(key_handle)
        .type(req_type, request_id)
        .send();
}

extern "C" StatusCode Zym2DecryptAesGcm(uint32_t session, uint32_t req_type,
                                        const uint8_t *iv_block, uint64_t key_handle,
                                        uint16_t aad_length, const uint8_t *aad, uint16_t length,
                                        const uint8_t *ciphertext, uint16_t tag_length,
                                        const uint8_t *tag, uint8_t *plaintext,
                                        uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (length > kEngineDataLimit) return kErrUnsupportedLength;
    // The length is checked before the request is built, as it sizes the tag input and is encoded
    // in the parameter word.
    if (!tag_len_ok(tag_length)) return kErrInvalidInput;
    EngineRequest r(kOpGcmDecrypt, kClassKey, session);
    GcmInputs g;
    if (StatusCode rc = g.add(r, iv_block, key_handle, aad_length, aad)) return rc;
    if (length) r.in(ciphertext, length);
    // The tag travels as the last input, after the ciphertext. The plaintext is the only output,
    // so with length 0 the result is the status alone.
    r.in(tag, tag_length);
    if (length) r.out(plaintext, length);
    return r.params(length, decrypt_word(12, tag_length, length))
        .key(key_handle)
        .type(req_type, request_id)
        .send();
}

extern "C" StatusCode Zym2EncryptAesGcmCommon(uint32_t session, uint32_t req_type, uint8_t *iv,
                                              uint16_t iv_length, uint8_t external_iv,
                                              uint64_t key_handle, uint16_t aad_length,
                                              const uint8_t *aad, uint16_t length,
                                              const uint8_t *plaintext, uint8_t *ciphertext,
                                              uint64_t *output_length, uint8_t *tag,
                                              uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    // All three are needed even for empty data: the length word and the tag are always outputs,
    // and the IV is always read.
    if (!output_length || !tag || !iv) {
        std::printf("iv/output_len_ptr/tag is null");
        return kErrBadArgs;
    }
    if (length > kEngineDataLimit) return kErrUnsupportedLength;
    // This has to come before copy_iv, which trusts the length it is given.
    if (!gcm_iv_len(iv_length)) return kErrBadArgs;
    // The IV block of an external IV is a copy of the call's own.
    if (external_iv && req_type != 0) return kErrBadArgs;

    EngineRequest r(kOpGcmEncrypt, kClassKey, session);
    GcmInputs g;
    // An external IV is copied, so the caller's buffer needs only iv_length bytes. Otherwise the
    // caller's own buffer is sent and written back as a full block, so it must hold 16 bytes even
    // when iv_length is 12.
    const uint8_t *iv_from = external_iv ? g.copy_iv(iv, iv_length) : iv;
    if (StatusCode rc = g.add(r, iv_from, key_handle, aad_length, aad)) return rc;
    if (length) r.in(plaintext, length);
    // The HSM's reply has an IV block in either case. For an external IV the output has no buffer,
    // so those 16 bytes are dropped, the caller's IV stays unchanged and the later outputs keep
    // their places.
    r.out(output_length, kGcmLengthWord).out(external_iv ? nullptr : iv, kGcmBlock);
    // The output is the smaller of the data length and the caller's capacity: 100 bytes of data
    // with a capacity of 64 register 64. The capacity is taken from the same word that receives
    // the length, so it must be read before the send.
    if (ciphertext && length) r.out(ciphertext, std::min(length, low16(output_length)));
    // The length is at most 0x7FF0, so it never sets bit 15 of the word it shares with the
    // external-IV flag.
    auto p1 = static_cast<uint16_t>((external_iv ? kGcmExternalIv : 0) | length);
    StatusCode rc = r.out(tag, kGcmTagLen)
                        .params(p1, encrypt_word(iv_length, length))
                        .key(key_handle)
                        .attest()
                        .type(req_type, request_id)
                        .send();
    // The count includes the IV block and the tag, which have outputs of their own, so both are
    // taken off to leave the ciphertext length.
    take_length(rc, output_length, kEncryptOverhead);
    return rc;
}

extern "C" StatusCode Zym2EncryptAesGcm2(uint32_t session, uint32_t req_type, uint8_t *iv,
                                         uint64_t key_handle, uint16_t aad_length,
                                         const uint8_t *aad, uint16_t length,
                                         const uint8_t *plaintext, uint8_t *ciphertext,
                                         uint64_t *output_length, uint8_t *tag,
                                         uint32_t *request_id) {
    // Fixes a 12-byte IV that is not external, so the caller's iv buffer is still used as a whole
    // 16-byte block.
    return Zym2EncryptAesGcmCommon(session, req_type, iv, 12, 0, key_handle, aad_length, aad,
                                   length, plaintext, ciphertext, output_length, tag, request_id);
}

extern "C" StatusCode Zym2EncryptAesGcm3(uint32_t session, uint32_t req_type, uint8_t *iv,
                                         uint16_t iv_length, uint64_t key_handle,
                                         uint16_t aad_length, const uint8_t *aad, uint16_t length,
                                         const uint8_t *plaintext, uint8_t *ciphertext,
                                         uint64_t *output_length, uint8_t *tag,
                                         uint32_t *request_id) {
    return Zym2EncryptAesGcmCommon(session, req_type, iv, iv_length, 0, key_handle, aad_length, aad,
                                   length, plaintext, ciphertext, output_length, tag, request_id);
}

extern "C" StatusCode Zym2EncryptAesGcmWithExternalIV(uint32_t session, uint32_t req_type,
                                                      uint8_t *iv, uint16_t iv_length,
                                                      uint8_t external_iv, uint64_t key_handle,
                                                      uint16_t aad_length, const uint8_t *aad,
                                                      uint16_t length, const uint8_t *plaintext,
                                                      uint8_t *ciphertext, uint64_t *output_length,
                                                      uint8_t *tag, uint32_t *request_id) {
    // Every non-zero type is refused here, even when external_iv is 0, whereas the shared function
    // refuses type 1 only together with an external IV.
    if (StatusCode rc = refuse_nonblocking(
            req_type,
            "Zym2EncryptAesGcmWithExternalIV doesn't support NON_BLOCKING request_type.\n"))
        return rc;
    return Zym2EncryptAesGcmCommon(session, req_type, iv, iv_length, external_iv, key_handle,
                                   aad_length, aad, length, plaintext, ciphertext, output_length,
                                   tag, request_id);
}

extern "C" StatusCode Zym2DecryptAesGcmCommon(uint32_t session, uint32_t req_type,
                                              const uint8_t *iv, uint16_t iv_length,
                                              uint64_t key_handle, uint16_t aad_length,
                                              const uint8_t *aad, uint16_t length,
                                              const uint8_t *ciphertext, uint16_t tag_length,
                                              const uint8_t *tag, uint8_t *plaintext,
                                              uint64_t *output_length, uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    // The length word is needed even without a plaintext buffer, because it is the first output of
    // the request. Unlike in encryption, the plaintext pointer itself may be null.
    if (!output_length) {
        std::printf("output_data_len is null");
        return kErrBadArgs;
    }
    if (length > kEngineDataLimit) return kErrUnsupportedLength;
    if (!gcm_iv_len(iv_length)) return kErrBadArgs;
    if (!tag_len_ok(tag_length)) return kErrInvalidInput;

    EngineRequest r(kOpGcmDecrypt, kClassKey, session);
    GcmInputs g;
    // The IV is copied in every case: it is const, no IV block comes back, and the caller's buffer
    // needs to hold only iv_length bytes.
    if (StatusCode rc = g.add(r, g.copy_iv(iv, iv_length), key_handle, aad_length, aad)) return rc;
    if (length) r.in(ciphertext, length);
    r.in(tag, tag_length);
    // Read now because the next output reuses this word: the HSM's two length bytes replace the
    // start of the capacity.
    uint16_t capacity = low16(output_length);
    r.out(output_length, kGcmLengthWord);
    // Without a buffer the length word is the only output, so output 1 exists only when plaintext
    // is given. The check after the send relies on that.
    if (plaintext) r.out(plaintext, capacity);
    // The capacity may be larger than the plaintext, so a partly filled output is normal here.
    // sized_outputs allows it, and the length is compared with the delivered bytes below instead.
    StatusCode rc = r.params(length, decrypt_word(iv_length, tag_length, length))
                        .key(key_handle)
                        .attest()
                        .type(req_type, request_id)
                        .sized_outputs()
                        .send();
    // The plaintext length the HSM reports must lie in what arrived.
    uint16_t reported = get_be16(reinterpret_cast<const uint8_t *>(output_length));
    // Output 0 is the length word and output 1 the plaintext. If 64 bytes are reported but 48
    // arrived, the call fails with length 0, so the caller does not take old buffer contents for
    // plaintext. Without a plaintext buffer any non-zero count fails.
    if (rc == ZYM2_SUCCESS &&
        (r.delivered(0) < kGcmLengthWord || (plaintext && reported > r.delivered(1)) ||
         (!plaintext && reported))) {
        std::printf("Returned length %u passes what arrived\n", reported);
        *output_length = 0;
        return ZYM2_ERR_INVALID_MEMCPY;
    }
    // The count covers the plaintext alone, so nothing is taken off. After status 183 the caller
    // finds the size it needs in the same word.
    take_length(rc, output_length, 0);
    return rc;
}

extern "C" StatusCode Zym2DecryptAesGcm2(uint32_t session, uint32_t req_type, const uint8_t *iv,
                                         uint64_t key_handle, uint16_t aad_length,
                                         const uint8_t *aad, uint16_t length,
                                         const uint8_t *ciphertext, uint16_t tag_length,
                                         const uint8_t *tag, uint8_t *plaintext,
                                         uint64_t *output_length, uint32_t *request_id) {
    // Fixes the IV length at 12. The shared function copies those bytes into its own block, so
    // here 12 readable bytes are enough, unlike in Zym2EncryptAesGcm2.
    return Zym2DecryptAesGcmCommon(session, req_type, iv, 12, key_handle, aad_length, aad, length,
                                   ciphertext, tag_length, tag, plaintext, output_length,
                                   request_id);
}

extern "C" StatusCode Zym2DecryptAesGcm3(uint32_t session, uint32_t req_type, const uint8_t *iv,
                                         uint16_t iv_length, uint64_t key_handle,
                                         uint16_t aad_length, const uint8_t *aad, uint16_t length,
                                         const uint8_t *ciphertext, uint16_t tag_length,
                                         const uint8_t *tag, uint8_t *plaintext,
                                         uint64_t *output_length, uint32_t *request_id) {
    return Zym2DecryptAesGcmCommon(session, req_type, iv, iv_length, key_handle, aad_length, aad,
                                   length, ciphertext, tag_length, tag, plaintext, output_length,
                                   request_id);
}
