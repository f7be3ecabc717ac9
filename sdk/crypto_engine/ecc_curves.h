// The engine's curve identifiers with their lengths (L, the length of a
// value; F, L rounded up to 8, the length of its field in a request), the
// curve words of the ECC requests, and the RFC 8032 dom2 prefix of the
// EdDSA requests. Constant tables; the prefix lives on the builder's stack.
#ifndef ZYM2_ECC_CURVES_H
#define ZYM2_ECC_CURVES_H

#include <cstdint>

#include "engine_frame.h"

namespace zym2 {

struct Curve {
    int32_t id;
    uint16_t L;
    uint16_t F;
};

// The curve of an identifier; nullptr for -1 and any identifier not known.
const Curve *find_curve(int32_t id);

// Identifiers 128 to 255 are Montgomery curves, 256 to 383 Edwards curves.
inline bool montgomery_curve(int32_t id) {
    return id >= 0 && (id >> 7) == 1;
}
inline bool edwards_curve(int32_t id) {
    return id >= 0 && (id >> 7) == 2;
}

// param1: the size class; param2: the family's three low bits at bit 13.
inline uint16_t curve_size_word(int32_t id) {
    return static_cast<uint16_t>(id & 0xF);
}
inline uint16_t curve_family_word(int32_t id) {
    return static_cast<uint16_t>(((id >> 4) << 13) & 0xFFFF);
}

inline uint16_t field_length(uint32_t L) {
    return static_cast<uint16_t>(round_up(L, 8));
}

// The largest F: values the calls copy live in buffers of this size.
constexpr uint32_t kEccField = 80;
constexpr StatusCode kErrValueTooLong = 0x44400085;

// A field holding the value 1 (used length 1), for the y a Montgomery
// multiplication leaves out.
extern const uint8_t kFieldOne[kEccField];

// The signing requests that answer the key's L: param1 L << 8, the
// prime-length word and both halves asked back (2F + 2), attestation. After
// 0 or 183 the word holds the key's L in host order (the HSM counts both
// halves).
StatusCode send_signing(EngineRequest &r, uint16_t *prime_length, uint64_t key_handle,
                        uint32_t req_type, uint32_t *request_id);

// The dom2 prefix of RFC 8032 as consecutive inputs: the 32-byte text,
// phflag, the context length, the context, zeros up to a multiple of 8.
class Dom2Prefix {
  public:
    // ph: 1 for Ed25519ph, 0 for Ed25519ctx. Context bytes go only when
    // given and not empty.
    Dom2Prefix(uint8_t ph, const uint8_t *context, uint8_t context_length);
    // 34 + context length, as the length words carry it.
    uint32_t length() const { return 34u + context_length_; }
    // What the request carries: the length and the zero fill.
    uint32_t bytes() const;
    void add(EngineRequest &r) const;

  private:
    uint8_t ph_, context_length_;
    const uint8_t *context_;
};

}  // namespace zym2

#endif
