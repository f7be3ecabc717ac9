// What the rows of the Zym3 table write their arguments with.
#ifndef ZYM3_DEFAULTS_H
#define ZYM3_DEFAULTS_H

#include <cstddef>
#include <cstdint>

#include "zym3.h"

namespace zym3 {

inline uint8_t byte(uint32_t v) { return static_cast<uint8_t>(v); }
inline uint16_t u16(uint32_t v) { return static_cast<uint16_t>(v); }

// The partition of a session handle (bits 29-24).
inline uint8_t handle_partition(uint32_t handle) { return static_cast<uint8_t>((handle >> 24) & 0x3F); }

// A pointer to a value the caller never sees: the temporary lives until
// the end of the full expression, that is, for the target's call.
template <typename T>
inline T *held(T &&value) {
    return &value;
}

inline UnwrapTemplateArgs unwrap_args(uint32_t mechanism, int32_t hash_type, const uint8_t *tmpl,
                                      uint32_t tmpl_len, uint32_t count, uint64_t *new_handle,
                                      uint8_t *attestation, uint32_t *attestation_len,
                                      int32_t *request_id, uint8_t *attr_buf,
                                      int32_t *attr_buf_len, uint8_t token) {
    UnwrapTemplateArgs a{};
    a.mechanism = mechanism;
    a.hash_type = static_cast<uint8_t>(hash_type);
    a.tmpl = tmpl;
    a.tmpl_len = tmpl_len;
    a.count = count;
    a.new_handle = new_handle;
    a.attestation = attestation;
    a.attestation_len = attestation_len;
    a.request_id = request_id;
    a.attr_buf = attr_buf;
    a.attr_buf_len = attr_buf_len;
    a.token = token;
    return a;
}

// One row of the table as the program sees it: the call and its target.
struct Row {
    const char *name;
    const char *target;
    bool own;  // hand-written body
};

// Every row, in the table's order.
const Row *rows(size_t *count);

}  // namespace zym3

#endif
