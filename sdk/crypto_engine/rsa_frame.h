// What the RSA and modular-exponentiation requests share: the engine major
// by modulus length, the opcode word, the context mode and the length-
// prefixed output, whose first output is the caller's own length variable.
// A LengthPrefixed lives on the builder's stack for one call.
#ifndef ZYM2_RSA_FRAME_H
#define ZYM2_RSA_FRAME_H

#include <cstdint>

#include "engine_frame.h"

namespace zym2 {

constexpr uint16_t kRsaMajorSmall = 0x04;  // moduli of 17 to 128 bytes
constexpr uint16_t kRsaMajorLarge = 0x02;  // 129 to 512 bytes
constexpr uint16_t kClassContextResult = 7;
constexpr StatusCode kErrBlockType = 0x40000185;

// The major for a modulus of `len` bytes (CRT forms: even, from 34 bytes);
// 0x40000180 outside the ranges.
StatusCode rsa_major(uint32_t len, bool crt, uint16_t *major);

inline uint16_t rsa_word(uint16_t major, uint16_t minor) {
    return static_cast<uint16_t>(minor << 8 | major);
}

// Context mode (flag 1): class 7 and the HSM context handle from the 8
// bytes the output argument points to; the result stays in the context.
// 0x40000206 when there is no such output.
StatusCode context_from_output(const uint8_t *output, uint64_t *context);
inline uint16_t rsa_class(uint32_t context_flag) {
    return context_flag == 1 ? kClassContextResult : kClassKey;
}

// The caller's 16-bit or 64-bit length variable: its low 16 bits are the
// data's capacity, its first two bytes receive the HSM's big-endian
// length. After a call answered 0 or 183 the variable holds that length in
// host order; after another failure of a blocking call, its old value.
class LengthPrefixed {
  public:
    explicit LengthPrefixed(uint16_t *var);
    explicit LengthPrefixed(uint64_t *var);
    uint16_t capacity() const { return capacity_; }
    // The variable, then the data output of the capacity.
    void add(EngineRequest &r, uint8_t *data);
    // The variable, then the data only when given with a capacity.
    void add_optional(EngineRequest &r, uint8_t *data);
    // A 0 result whose length word did not arrive, or whose length passes
    // the data that did, fails with 0x44400085 (the variable then restored
    // as after any failure).
    StatusCode finish(StatusCode rc, uint32_t req_type, bool restore = true);

  private:
    void put(uint64_t v);
    bool arrived(uint64_t reported) const;
    const EngineRequest *req_ = nullptr;
    uint32_t var_at_ = 0;
    bool data_ = false;
    uint16_t *narrow_ = nullptr;
    uint64_t *wide_ = nullptr;
    uint64_t saved_;
    uint16_t capacity_;
};

}  // namespace zym2

#endif
