// AES with a stored key (class 4): CBC and ECB (0x060e encrypt, 0x070e
// decrypt) in the plain, "2" and ByCipherMode forms with their wrappers,
// and CTR (0x0018, 0x0118, no DMA bit). No resend. Stateless; requests
// live on the caller's stack.
#include <cstdio>

#include "block_cipher.h"
#include "zym2_crypto.h"

using namespace zym2;

namespace {

// Turns each exported AES call into a CipherCall, runs the checks of its form and hands it to
// send_cipher, which builds and sends the request. The forms differ in the order of their checks,
// the output room they declare and what they put in param1. The CBC and ECB entry points only
// forward to the plain and ByCipherMode ones, so a change there reaches them too.
constexpr uint32_t kAesIvLen = 16;

// Rounds up to whole blocks: 20 becomes 32 and 32 stays 32. The result is 32 bits wide because
// 65535 rounds to 65536, which a uint16_t cannot hold.
uint32_t aes_rounded(uint16_t length) {
    return round_up(length, 16);
}

// Fills CipherCall by position, so the values must stay in the order of the struct's fields. The
// final false is des3: send_cipher then returns the result of its single send and skips the 3DES
// resend. dma keeps its default until aes_ctr changes it.
CipherCall aes_call(uint16_t word, uint32_t session, uint32_t req_type, uint16_t length,
                    const uint8_t *input, const uint8_t *iv, uint64_t key_handle,
                    uint32_t *request_id) {
    return {word, kAesIvLen, session, req_type, length, input, iv, key_handle, request_id, false};
}

// Declares output room in whole blocks while the descriptor word keeps the exact length: 20 bytes
// of input give room for 32 and a word of 20. The caller's buffer must hold the rounded size.
StatusCode encrypt_plain(const CipherCall &c, uint8_t *output) {
    if (StatusCode rc = check_cipher_call(c)) return rc;
    return send_cipher(c, 0, {true, output, aes_rounded(c.length), c.length});
}

StatusCode decrypt_plain(const CipherCall &c, uint8_t *output) {
    if (StatusCode rc = check_request_type(c.req_type, c.request_id)) return rc;
    // Tested before the engine limit, so a length that breaks both rules returns
    // kErrIllegalLength. Calling check_cipher_call instead would test the limit first and change
    // that answer. A length of 0 passes.
    if (c.length % 16 != 0) return kErrIllegalLength;
    if (c.length > kEngineDataLimit) return kErrUnsupportedLength;
    return send_cipher(c, 0, {true, output, c.length, c.length});
}

StatusCode aes_by_mode(CipherCall c, uint8_t *output, uint32_t mode, bool encrypt) {
    // Only ECB may come without an IV. These pointers are tested before the request type, so a
    // call with both wrong returns kErrBadArgs.
    if (!c.input || !output || (!c.iv && mode != ZYM2_MODE_ECB)) {
        std::printf("Invalid Arguments \n");
        return kErrBadArgs;
    }
    if (StatusCode rc = check_cipher_call(c)) return rc;
    if (mode != ZYM2_MODE_CBC && mode != ZYM2_MODE_ECB) {
        std::printf(encrypt ? "Unsupported AES encryption mode input\n"
                            : "Unsupported AES decryption mode input\n");
        return kErrBadArgs;
    }
    bool ecb = mode == ZYM2_MODE_ECB;
    // A zero iv_len makes send_cipher leave out the IV input, even when the caller passed an IV
    // along with ECB. c is a copy, so the change stays in this call.
    if (ecb) c.iv_len = 0;
    // CBC encryption of 20 bytes declares room for 32; ECB encryption and decryption in either
    // mode declare exactly the input length.
    uint32_t capacity = encrypt && !ecb ? aes_rounded(c.length) : c.length;
    return send_cipher(c, cipher_mode_word(mode), {true, output, capacity, c.length});
}

// Here c.iv is the 16-byte counter block, sent as the first input in the IV's place. Output room
// equals the input length with no rounding: 20 bytes in, 20 bytes out.
StatusCode aes_ctr(CipherCall c, uint8_t *output) {
    if (StatusCode rc = check_cipher_call(c)) return rc;
    c.dma = Dma::ByteOnly;
    // param1 carries the data length, where the other forms send 0 or the mode word. With a NULL
    // output the request is still sent, but without an output descriptor.
    return send_cipher(c, c.length, {output != nullptr, output, c.length, c.length});
}

}  // namespace

extern "C" StatusCode Zym2EncryptAes(uint32_t session, uint32_t req_type, uint16_t length,
                                     const uint8_t *input, uint8_t *output, const uint8_t *iv,
                                     uint64_t key_handle, uint32_t *request_id) {
    return encrypt_plain(
        aes_call(kOpAesEncrypt, session, req_type, length, input, iv, key_handle, request_id),
        output);
}

extern "C" StatusCode Zym2DecryptAes(uint32_t session, uint32_t req_type, uint16_t length,
                                     const uint8_t *input, uint8_t *output, const uint8_t *iv,
                                     uint64_t key_handle, uint32_t *request_id) {
    return decrypt_plain(
        aes_call(kOpAesDecrypt, session, req_type, length, input, iv, key_handle, request_id),
        output);
}

extern "C" StatusCode Zym2EncryptAesCBC(uint32_t session, uint32_t req_type, uint16_t length,
                                        const uint8_t *input, uint8_t *output, const uint8_t *iv,
                                        uint64_t key_handle, uint32_t *request_id) {
    return Zym2EncryptAes(session, req_type, length, input, output, iv, key_handle, request_id);
}

extern "C" StatusCode Zym2DecryptAesCBC(uint32_t session, uint32_t req_type, uint16_t length,
                                        const uint8_t *input, uint8_t *output, const uint8_t *iv,
                                        uint64_t key_handle, uint32_t *request_id) {
    return Zym2DecryptAes(session, req_type, length, input, output, iv, key_handle, request_id);
}

extern "C" StatusCode Zym2EncryptAes2(uint32_t session, uint32_t req_type, uint16_t length,
                                      const uint8_t *input, uint8_t *output,
                                      uint64_t *output_length, const uint8_t *iv,
                                      uint64_t key_handle, uint32_t *request_id) {
    // *output_length serves as both room and descriptor word, without rounding. It is only read,
    // so it does not tell the caller how much was produced. A NULL output_length returns
    // kErrBadArgs before any length test; the 16 has an effect only when decrypting.
    return send_cipher_sized(
        aes_call(kOpAesEncrypt, session, req_type, length, input, iv, key_handle, request_id),
        output, output_length, true, 16);
}

extern "C" StatusCode Zym2DecryptAes2(uint32_t session, uint32_t req_type, uint16_t length,
                                      const uint8_t *input, uint8_t *output,
                                      uint64_t *output_length, const uint8_t *iv,
                                      uint64_t key_handle, uint32_t *request_id) {
    // Here the tests run in another order: a length that is not a multiple of 16, then one over
    // the engine limit, and only then a NULL output_length.
    return send_cipher_sized(
        aes_call(kOpAesDecrypt, session, req_type, length, input, iv, key_handle, request_id),
        output, output_length, false, 16);
}

extern "C" StatusCode Zym2EncryptAesByCipherMode(uint32_t session, uint32_t req_type,
                                                 uint16_t length, const uint8_t *input,
                                                 uint8_t *output, uint32_t mode, const uint8_t *iv,
                                                 uint64_t key_handle, uint32_t *request_id) {
    return aes_by_mode(
        aes_call(kOpAesEncrypt, session, req_type, length, input, iv, key_handle, request_id),
        output, mode, true);
}

extern "C" StatusCode Zym2DecryptAesByCipherMode(uint32_t session, uint32_t req_type,
                                                 uint16_t length, const uint8_t *input,
                                                 uint8_t *output, uint32_t mode, const uint8_t *iv,
                                                 uint64_t key_handle, uint32_t *request_id) {
    return aes_by_mode(
        aes_call(kOpAesDecrypt, session, req_type, length, input, iv, key_handle, request_id),
        output, mode, false);
}

extern "C" StatusCode Zym2EncryptAesECB(uint32_t session, uint32_t req_type, uint16_t length,
                                        const uint8_t *input, uint8_t *output, uint64_t key_handle,
                                        uint32_t *request_id) {
    // The NULL IV passes the pointer check in aes_by_mode only because the mode is ECB; input and
    // output must still be given.
    return Zym2EncryptAesByCipherMode(session, req_type, length, input, output, ZYM2_MODE_ECB,
                                      nullptr, key_handle, request_id);
}

extern "C" StatusCode Zym2DecryptAesECB(uint32_t session, uint32_t req_type, uint16_t length,
                                        const uint8_t *input, uint8_t *output, uint64_t key_handle,
                                        uint32_t *request_id) {
    return Zym2DecryptAesByCipherMode(session, req_type, length, input, output, ZYM2_MODE_ECB,
                                      nullptr, key_handle, request_id);
}

extern "C" StatusCode Zym2EncryptAesCtr(uint32_t session, uint32_t req_type, uint16_t length,
                                        const uint8_t *input, uint8_t *output,
                                        const uint8_t *counter, uint64_t key_handle,
                                        uint32_t *request_id) {
    return aes_ctr(
        aes_call(kOpCtrEncrypt, session, req_type, length, input, counter, key_handle, request_id),
        output);
}

extern "C" StatusCode Zym2DecryptAesCtr(uint32_t session, uint32_t req_type, uint16_t length,
                                        const uint8_t *input, uint8_t *output,
                                        const uint8_t *counter, uint64_t key_handle,
                                        uint32_t *request_id) {
    return aes_ctr(
        aes_call(kOpCtrDecrypt, session, req_type, length, input, counter, key_handle, request_id),
        output);
}
