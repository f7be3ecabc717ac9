// The rule for a length the HSM returns into the caller's length: it is
// stored, and one above the buffer's capacity turns success into
// 0x4000020e (the HSM's own 183 stays), so that no caller trusts a length
// its buffer does not hold. Internal to the SDK; stateless.
#ifndef ZYM2_RETURNED_LENGTH_H
#define ZYM2_RETURNED_LENGTH_H

#include "zym2_status.h"

namespace zym2 {

constexpr StatusCode kBufferTooSmall = 0x4000020E;

inline StatusCode returned_length(StatusCode r, uint32_t returned, uint32_t capacity,
                                  uint32_t *len) {
    *len = returned;
    return returned > capacity && r == ZYM2_SUCCESS ? kBufferTooSmall : r;
}

}  // namespace zym2

#endif
