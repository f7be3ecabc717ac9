// The CCM length rules and blocks and the padded AAD input that the AEAD
// requests share. Pure functions; copies are owned by the caller.
#include "aead_common.h"

#include <cstring>

namespace zym2 {

namespace {

// Prepares what an AEAD request needs before it is sent. CCM lengths are tested first, then nonce,
// tag length and data length are packed into B0 and Ctr0, and AAD is padded and added to the
// request. check_ccm has to pass before ccm_blocks, which tests no range itself.
constexpr uint32_t kCcmAadLimit = 1024;
constexpr uint32_t kCcmTotalLimit = 16000;

}  // namespace

StatusCode check_ccm(uint32_t tag_len, uint32_t nonce_len, const uint8_t *aad, uint32_t aad_len,
                     uint32_t data_len, const void *tag, const void *nonce) {
    if (tag_len < 4 || tag_len > 16 || tag_len % 2 || nonce_len < 7 || nonce_len > 13)
        return kErrIllegalLength;
    uint32_t sent_aad = aad ? aad_len : 0;
    // AAD of 1023 bytes passes and 1024 does not; 1000 bytes of AAD leave room for 15000 of data.
    if (sent_aad >= kCcmAadLimit || sent_aad + data_len > kCcmTotalLimit) return kErrIllegalLength;
    if (!tag || !nonce) return kErrInvalidInput;
    return ZYM2_SUCCESS;
}

void ccm_blocks(const uint8_t *nonce, uint32_t n, uint32_t tag_len, bool with_aad,
                uint32_t data_len, uint8_t b0[16], uint8_t ctr0[16]) {
    uint32_t q = 15 - n;
    std::memset(b0, 0, 16);
    std::memset(ctr0, 0, 16);
    // With a 12-byte nonce, a 16-byte tag and AAD, q is 3 and this byte is 0x40 | 7 << 3 | 2 =
    // 0x7A.
    b0[0] = static_cast<uint8_t>((with_aad ? 0x40 : 0) | (((tag_len - 2) / 2) << 3) | (q - 1));
    std::memcpy(b0 + 1, nonce, n);
    for (uint32_t i = 0; i < q && i < 4; ++i)
        b0[15 - i] = static_cast<uint8_t>(data_len >> (8 * i));
    ctr0[0] = static_cast<uint8_t>(q - 1);
    std::memcpy(ctr0 + 1, nonce, n);
}

HeapBytes zeroed_copy(const uint8_t *src, uint32_t len, uint32_t n) {
    // At least one byte is requested, so an empty result means out of memory even when n is 0.
    HeapBytes p(static_cast<uint8_t *>(std::calloc(1, n ? n : 1)));
    if (p && src && len) std::memcpy(p.get(), src, len);
    return p;
}

StatusCode add_aad(EngineRequest &r, const uint8_t *aad, uint16_t len, HeapBytes &copy) {
    if (!aad || !len) return ZYM2_SUCCESS;
    uint32_t padded = round_up(len, 8);
    const uint8_t *from = aad;
    // AAD of 20 bytes goes out as 24 from the copy; 16 bytes go straight from the caller's buffer.
    if (padded != len) {
        copy = zeroed_copy(aad, len, padded);
        if (!copy) return kErrNoBoardMemory;
        from = copy.get();
    }
    r.in(from, padded, len);
    return ZYM2_SUCCESS;
}

}  // namespace zym2
