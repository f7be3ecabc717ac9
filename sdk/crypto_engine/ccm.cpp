// AES-CCM with a stored key (0x060e encrypt, 0x070e decrypt, class 4,
// param1 32): the SDK formats B0 and Ctr0, the HSM returns the counter
// block it used ahead of the ciphertext and tag. Stateless; the padded AAD
// copy lives for one call.
#include "aead_common.h"
#include "zym2_crypto_aead.h"

using namespace zym2;

namespace {

// Builds and sends one AES-CCM request for each exported call. The entry points apply their own
// rule on blocking, then send_ccm checks the lengths, formats B0 and Ctr0, and adds inputs and
// outputs in a fixed order. The CounterBlock value selects the direction as well as the place of
// the returned counter block: None means decryption. Encryption writes to the caller's nonce
// buffer, decryption only reads it.
constexpr uint16_t kOpCcmEncrypt = 0x060E;
constexpr uint16_t kOpCcmDecrypt = 0x070E;
constexpr uint32_t kCcmBlock = 16;

struct CcmCall {
    uint32_t session, req_type;
    uint64_t key_handle;
    uint16_t nonce_length;
    const uint8_t *nonce;
    uint16_t aad_length;
    const uint8_t *aad;
    uint16_t length;
    const uint8_t *input;
    uint8_t *output;
    uint16_t tag_length;
    uint8_t *tag;  // encryption: out; decryption: the received tag
    uint8_t flag;
    uint32_t *request_id;
};

// Where the HSM's counter block goes: over the nonce, or whole into a
// 16-byte nonce buffer.
enum class CounterBlock { NonceOnly, Whole, None };

// Inputs go in as B0, Ctr0, key handle, AAD, data and, for decryption, the received tag. Outputs
// are the counter block (encryption only), the data and, for encryption, the tag. AAD and data are
// left out when empty.
StatusCode send_ccm(const CcmCall &c, uint16_t word, CounterBlock counter) {
    // Must come first: it ensures a nonce of 7 to 13 bytes and a non-NULL pointer, which
    // ccm_blocks relies on when it copies the nonce into 16-byte blocks.
    if (StatusCode rc =
            check_ccm(c.tag_length, c.nonce_length, c.aad, c.aad_length, c.length, c.tag, c.nonce))
        return rc;
    // A length without a pointer counts as no AAD; the B0 flag, the AAD input and param2 must
    // agree on this.
    bool with_aad = c.aad && c.aad_length;
    uint8_t b0[kCcmBlock], ctr0[kCcmBlock];
    ccm_blocks(c.nonce, c.nonce_length, c.tag_length, with_aad, c.length, b0, ctr0);
    EngineRequest r(word, kClassKey, c.session);
    r.in(b0, kCcmBlock).in(ctr0, kCcmBlock).key_in(c.key_handle);
    // Owns the padded AAD that the request may point to, so it is declared at function level and
    // lives until send() has returned.
    HeapBytes aad_copy;
    if (StatusCode rc = add_aad(r, c.aad, c.aad_length, aad_copy)) return rc;
    if (c.length) r.in(c.input, c.length);
    bool encrypt = counter != CounterBlock::None;
    if (!encrypt) r.in(c.tag, c.tag_length);

    uint8_t *nonce_out = const_cast<uint8_t *>(c.nonce);
    // Either branch accounts for all 16 bytes of the block, so the ciphertext starts at the right
    // place. For a 12-byte nonce the second one drops 1 byte, keeps 12 and drops 3.
    if (counter == CounterBlock::Whole) {
        r.out(nonce_out, kCcmBlock);
    } else if (counter == CounterBlock::NonceOnly) {
        // The flags byte before the nonce and the counter after it are not kept.
        r.discard(1).out(nonce_out, c.nonce_length).discard(kCcmBlock - 1 - c.nonce_length);
    }
    if (c.length) r.out(c.output, c.length);
    if (encrypt) r.out(c.tag, c.tag_length);
    // check_ccm keeps sent AAD below 1024, so the length never reaches bit 0x400, which the flag
    // uses. AAD of 20 bytes with the flag set gives 0x414.
    uint16_t p2 = with_aad ? c.aad_length : 0;
    if (encrypt && c.flag) p2 |= kCcmExternalNonce;
    return r.params(kCcmWord, p2).key(c.key_handle).type(c.req_type, c.request_id).send();
}

}  // namespace

extern "C" StatusCode Zym2EncryptAesCCM(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                        uint16_t nonce_length, uint8_t *nonce, uint16_t aad_length,
                                        const uint8_t *aad, uint16_t length,
                                        const uint8_t *plaintext, uint8_t *ciphertext,
                                        uint16_t tag_length, uint8_t *tag, uint8_t flag,
                                        uint32_t *request_id) {
    // The counter block's other bytes are the call's own.
    if (StatusCode rc = refuse_nonblocking(req_type, "Non-blocking is not supported.")) return rc;
    return send_ccm({session, req_type, key_handle, nonce_length, nonce, aad_length, aad, length,
                     plaintext, ciphertext, tag_length, tag, flag, request_id},
                    kOpCcmEncrypt, CounterBlock::NonceOnly);
}

extern "C" StatusCode Zym2EncryptAesCCM2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                         uint16_t nonce_length, uint8_t *nonce, uint16_t aad_length,
                                         const uint8_t *aad, uint16_t length,
                                         const uint8_t *plaintext, uint8_t *ciphertext,
                                         uint16_t tag_length, uint8_t *tag, uint8_t flag,
                                         uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id,
                                           "null request_id pointer in non blocking request."))
        return rc;
    // Whole writes 16 bytes to nonce whatever nonce_length says, so the caller's buffer must have
    // that size even for a 12-byte nonce.
    return send_ccm({session, req_type, key_handle, nonce_length, nonce, aad_length, aad, length,
                     plaintext, ciphertext, tag_length, tag, flag, request_id},
                    kOpCcmEncrypt, CounterBlock::Whole);
}

extern "C" StatusCode Zym2DecryptAesCCM(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                        uint16_t nonce_length, const uint8_t *nonce,
                                        uint16_t aad_length, const uint8_t *aad, uint16_t length,
                                        const uint8_t *ciphertext, uint16_t tag_length,
                                        const uint8_t *tag, uint8_t *plaintext,
                                        uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    // The cast only fits the shared struct: with None the tag is added as an input and is not
    // written. The flag is 0, as send_ccm uses it for encryption alone.
    return send_ccm({session, req_type, key_handle, nonce_length, nonce, aad_length, aad, length,
                     ciphertext, plaintext, tag_length, const_cast<uint8_t *>(tag), 0, request_id},
                    kOpCcmDecrypt, CounterBlock::None);
}
