// What the AES-GCM and AES-CCM requests share, one-shot, multi-part or
// inside a decrypt-and-encrypt request: their parameter words, their
// length rules, the SP 800-38C blocks and the AAD input padded to 8 from a
// zeroed copy. Pure functions; a copy belongs to the request that sends it.
#ifndef ZYM2_AEAD_COMMON_H
#define ZYM2_AEAD_COMMON_H

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine_frame.h"

namespace zym2 {

constexpr uint16_t kGcmWord = 0x20;         // param2 of decryption and multi-part steps
constexpr uint16_t kGcmEncryptWord = 0x21;  // param2 of one-shot encryption
constexpr uint16_t kGcmIv16 = 0x4000;
constexpr uint16_t kGcmNoData = 0x8000;
constexpr uint16_t kGcmExternalIv = 0x8000;  // in param1
constexpr uint16_t kCcmWord = 32;            // param1 of CCM
constexpr uint16_t kCcmExternalNonce = 0x400;
constexpr uint32_t kGcmBlock = 16;
constexpr uint32_t kAadSlot = 8;

inline bool gcm_iv_len(uint32_t n) {
    return n == 12 || n == 16;
}

// The tag length as the GCM decryption's param2 carries it.
inline uint16_t gcm_tag_word(uint32_t tag_len) {
    return static_cast<uint16_t>((tag_len / 4 - 1) << 3);
}

// CCM lengths (0x40000180: tag 4 to 16 and even, nonce 7 to 13, AAD sent
// below 1024 bytes, AAD sent and data at most 16000 together), then the
// tag and nonce buffers (0x4000021c). AAD counts only when it is sent.
StatusCode check_ccm(uint32_t tag_len, uint32_t nonce_len, const uint8_t *aad, uint32_t aad_len,
                     uint32_t data_len, const void *tag, const void *nonce);

// The SP 800-38C blocks B0 and Ctr0 for a nonce of `n` bytes (7 to 13),
// a tag of `tag_len` bytes and `data_len` bytes of data.
void ccm_blocks(const uint8_t *nonce, uint32_t n, uint32_t tag_len, bool with_aad,
                uint32_t data_len, uint8_t b0[16], uint8_t ctr0[16]);

struct FreeDeleter {
    void operator()(uint8_t *p) const { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

// `n` zeroed bytes, `len` of them copied from `src`; empty when out of memory.
HeapBytes zeroed_copy(const uint8_t *src, uint32_t len, uint32_t n);

// The AAD input, rounded up to 8 with zeros (used length: the AAD's),
// when AAD is given. A length that is not a multiple of 8 travels from a
// zeroed copy, so that nothing past the caller's AAD is read; `copy` must
// outlive the send. 0, or 0x40000203 when the copy cannot be made.
StatusCode add_aad(EngineRequest &r, const uint8_t *aad, uint16_t len, HeapBytes &copy);

}  // namespace zym2

#endif
