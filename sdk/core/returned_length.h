// The rules for a length the HSM returns for the caller's buffer. Above the
// buffer's capacity it is stored and success turns into 0x4000020e (the
// HSM's own 183 stays), so that no caller trusts a length its buffer does
// not hold. Within the capacity it must also be within what the answer
// brought: otherwise the buffer's old bytes would pass for the HSM's data,
// so the call fails with 0x44400085 and leaves the caller's length as it
// was. Internal to the SDK; stateless.
#ifndef ZYM2_RETURNED_LENGTH_H
#define ZYM2_RETURNED_LENGTH_H

#include "zym2_status.h"

namespace zym2 {

constexpr StatusCode kBufferTooSmall = 0x4000020E;

// A length the HSM reported, good when it fits both the caller's buffer
// and what the answer delivered; otherwise prints what did not fit and the
// caller returns 0x44400085 without writing from it.
bool reported_fits(const char *what, uint64_t reported, uint64_t buffer, uint64_t delivered);

// True when `reported` fits the buffer but claims more than arrived (the
// message is printed).
inline bool beyond_arrival(const char *what, uint64_t reported, uint64_t capacity,
                           uint64_t delivered) {
    return reported <= capacity && !reported_fits(what, reported, capacity, delivered);
}

inline StatusCode returned_length(const char *what, StatusCode r, uint32_t returned,
                                  uint32_t capacity, uint32_t delivered, uint32_t *len) {
    if (beyond_arrival(what, returned, capacity, delivered)) return ZYM2_ERR_INVALID_MEMCPY;
    *len = returned;
    return returned > capacity && r == ZYM2_SUCCESS ? kBufferTooSmall : r;
}

// The length a 0 or 183 answer reports for the caller's buffer: a size
// query (`query`) or the HSM's 183 takes it as the length needed; a 0
// answer must have brought it (returned_length).
inline StatusCode answer_length(const char *what, StatusCode r, uint32_t reported,
                                uint32_t capacity, uint32_t delivered, uint32_t *len, bool query) {
    if (query || r == ZYM2_HSM_RESPONSE_TOO_SMALL) {
        *len = reported;
        return r;
    }
    return returned_length(what, r, reported, capacity, delivered, len);
}

// The entries a list answer (0 or the HSM's 183, more to come) hands to a
// buffer of `capacity` entries when it names `count` and `arrived` came:
// at most what the buffer holds and what came. On 0 a count within the
// buffer that passes what came fails with 0x44400085; on 183 the listed
// entries stop at what came.
inline StatusCode listed_entries(const char *what, StatusCode r, uint32_t count, uint32_t capacity,
                                 uint32_t arrived, uint32_t *listed) {
    uint32_t held = count < capacity ? count : capacity;
    if (r == ZYM2_SUCCESS && held > arrived) {
        reported_fits(what, held, capacity, arrived);
        return ZYM2_ERR_INVALID_MEMCPY;
    }
    *listed = held < arrived ? held : arrived;
    return r;
}

}  // namespace zym2

#endif
