// The RSA request helpers: major by modulus length, the context taken
// from the output argument and the length-prefixed output's conversion and
// restore. Pure functions and one stack record per call.
#include "rsa_frame.h"

#include <cstdio>
#include <cstring>

namespace zym2 {

// On failure *major is left unwritten, so callers must return before using it. Parity is tested
// first: for CRT 129 fails as odd and 130 takes the large major, while 32 is even but below the
// CRT minimum of 34.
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
    // Copied bytewise, so the output pointer needs no 8-byte alignment; the handle is read in host
    // byte order.
    std::memcpy(context, output, sizeof *context);
    return ZYM2_SUCCESS;
}

LengthPrefixed::LengthPrefixed(uint16_t *var) : narrow_(var), saved_(*var), capacity_(*var) {}

LengthPrefixed::LengthPrefixed(uint64_t *var)
    : wide_(var), saved_(*var), capacity_(static_cast<uint16_t>(*var & 0xFFFF)) {}

void LengthPrefixed::add(EngineRequest &r, uint8_t *data) {
    req_ = &r;
    // Must be read before the outputs are appended: it is then the index of the length word, and
    // the data follows at the next index.
    var_at_ = r.record().n_out;
    data_ = true;
    r.out(narrow_ ? static_cast<void *>(narrow_) : wide_, 2).out(data, capacity_).attest();
    r.sized_outputs();
}

void LengthPrefixed::add_optional(EngineRequest &r, uint8_t *data) {
    req_ = &r;
    var_at_ = r.record().n_out;
    r.out(narrow_ ? static_cast<void *>(narrow_) : wide_, 2).attest();
    data_ = data && capacity_;
    if (data_) r.out(data, capacity_);
    r.sized_outputs();
}

bool LengthPrefixed::arrived(uint64_t reported) const {
    // Without an add there is no request to ask, so nothing is checked.
    if (!req_) return true;
    if (req_->delivered(var_at_) < 2) return false;
    return !data_ || reported <= req_->delivered(var_at_ + 1);
}

void LengthPrefixed::put(uint64_t v) {
    if (narrow_)
        *narrow_ = static_cast<uint16_t>(v);
    else
        *wide_ = v;
}

StatusCode LengthPrefixed::finish(StatusCode rc, uint32_t req_type, bool restore) {
    const void *var = narrow_ ? static_cast<const void *>(narrow_) : wide_;
    // Read before put overwrites the variable. Bytes 01 00 from the HSM give 256, which put then
    // stores in host order across the variable's full width.
    uint16_t reported = get_be16(static_cast<const uint8_t *>(var));
    if (rc == ZYM2_SUCCESS && !arrived(reported)) {
        std::printf("Returned length %u passes the %u bytes that arrived\n", reported,
                    data_ ? req_->delivered(var_at_ + 1) : 0);
        rc = ZYM2_ERR_INVALID_MEMCPY;
    }
    if (rc == ZYM2_SUCCESS || rc == kResponseTooSmall) {
        put(reported);
    } else if (req_type == 0 && restore) {
        put(saved_);
    }
    return rc;
}

}  // namespace zym2
