// The RSA request helpers: major by modulus length, the context taken
// from the output argument and the length-prefixed output's conversion and
// restore. Pure functions and one stack record per call.
#include "rsa_frame.h"

#include <cstring>

namespace zym2 {

StatusCode rsa_major(uint32_t len, bool crt, uint16_t *major) {
    if (crt && len % 2) return kErrIllegalLength;
    if (len >= (crt ? 34u : 17u) && len <= 128) {
        *major = kRsaMajorSmall;
    } else if (len >= 129 && len <= 512) {
        *major = kRsaMajorLarge;
    } else {
        return kErrIllegalLength;
    }
    return ZYM2_SUCCESS;
}

StatusCode context_from_output(const uint8_t *output, uint64_t *context) {
    if (!output) return kErrBadArgs;
    std::memcpy(context, output, sizeof *context);
    return ZYM2_SUCCESS;
}

LengthPrefixed::LengthPrefixed(uint16_t *var) : narrow_(var), saved_(*var), capacity_(*var) {}

LengthPrefixed::LengthPrefixed(uint64_t *var)
    : wide_(var), saved_(*var), capacity_(static_cast<uint16_t>(*var & 0xFFFF)) {}

void LengthPrefixed::add(EngineRequest &r, uint8_t *data) {
    r.out(narrow_ ? static_cast<void *>(narrow_) : wide_, 2).out(data, capacity_).attest();
}

void LengthPrefixed::add_optional(EngineRequest &r, uint8_t *data) {
    r.out(narrow_ ? static_cast<void *>(narrow_) : wide_, 2).attest();
    if (data && capacity_) r.out(data, capacity_);
}

void LengthPrefixed::put(uint64_t v) {
    if (narrow_)
        *narrow_ = static_cast<uint16_t>(v);
    else
        *wide_ = v;
}

StatusCode LengthPrefixed::finish(StatusCode rc, uint32_t req_type, bool restore) {
    if (rc == ZYM2_SUCCESS || rc == kResponseTooSmall) {
        const void *var = narrow_ ? static_cast<const void *>(narrow_) : wide_;
        put(get_be16(static_cast<const uint8_t *>(var)));
    } else if (req_type == 0 && restore) {
        put(saved_);
    }
    return rc;
}

}  // namespace zym2
