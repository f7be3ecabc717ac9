// The request shape 3DES and AES share: IV (CBC), key handle, data, and
// one output, with a stored key (class 4); 3DES adds the resend while its
// key's usage is mitigated. Stateless.
#ifndef ZYM2_BLOCK_CIPHER_H
#define ZYM2_BLOCK_CIPHER_H

#include "engine_frame.h"

namespace zym2 {

struct CipherCall {
    uint16_t word;    // the opcode word without the DMA bit
    uint32_t iv_len;  // 0: no IV input (ECB)
    uint32_t session, req_type;
    uint16_t length;
    const uint8_t *input;
    const uint8_t *iv;
    uint64_t key_handle;
    uint32_t *request_id;
    bool des3;  // resend while the key's usage is mitigated
    Dma dma = Dma::BitAndByte;
};

struct CipherOut {
    bool sent;  // the form sends an output (its buffer may still be NULL)
    uint8_t *buf;
    uint32_t capacity;
    uint32_t word;  // descriptor word
};

StatusCode send_cipher(const CipherCall &c, uint16_t param1, const CipherOut &out);

// The request type and the engine's data limit, checked first by every form.
StatusCode check_cipher_call(const CipherCall &c);

// The "2" forms: the output's room is what the caller names in
// *output_length. A decryption's length must be a multiple of
// `decrypt_block` (0: any length).
StatusCode send_cipher_sized(const CipherCall &c, uint8_t *output, const uint64_t *output_length,
                             bool encrypt, uint32_t decrypt_block);

// param1 of the ByCipherMode forms: 0 for CBC, 16 for ECB.
inline uint16_t cipher_mode_word(uint32_t mode) {
    return static_cast<uint16_t>((mode * 8) & 0x78);
}

}  // namespace zym2

#endif
