// Unwrap templates the tools build before an unwrap: from positional
// arguments into the caller's buffer, or from a KeyGenArgs record into a
// buffer the record keeps. Caller's thread; nothing is sent.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zym2_helpers.h"
#include "zym3_helpers.h"

namespace {

constexpr StatusCode kNoTemplate = 129;

// The CRT length the HSM expects of a key of this modulus: integer steps in
// this order, so that odd sizes round as the HSM rounds them.
int32_t crt_length(uint32_t modulus_bits) {
    return static_cast<int32_t>(modulus_bits / 8 * 5 / 2);
}

}  // namespace

extern "C" StatusCode Zym3CreateUnwrapTemplateCommon(
    uint32_t key_class, uint32_t key_type, uint8_t token, const uint16_t *user_ids,
    uint8_t user_count, uint8_t manage_m_value, uint32_t use_key_m_value, const uint8_t *id,
    uint32_t id_len, const char *label, uint32_t label_len, uint32_t key_size,
    uint32_t modulus_bits, int32_t public_exponent, uint32_t curve_id, uint8_t extractable,
    uint8_t *out, uint32_t *len, uint32_t *count, const TemplateExtras *extras) {
    if (!out || !len || !count) return kNoTemplate;
    // A use-key M value cut to a byte could turn a refused value into an
    // accepted one.
    if (use_key_m_value > 0xFF) return kNoTemplate;
    const uint32_t room = *len;
    uint32_t built_len = 0, built_count = 0;
    uint8_t *tmpl = SetTemplate4(
        0, TEMPLATE_OP_UNWRAP, key_class, key_type, token, nullptr, 0, user_ids, user_count,
        manage_m_value, static_cast<uint8_t>(use_key_m_value), id, id_len, label, label_len,
        nullptr, 0, key_size, modulus_bits, nullptr, crt_length(modulus_bits), public_exponent,
        curve_id, 0, nullptr, 0, nullptr, extractable, extras, &built_len, &built_count);
    if (!tmpl) return kNoTemplate;
    StatusCode rc = kNoTemplate;
    if (built_len <= room) {
        std::memcpy(out, tmpl, built_len);
        *len = built_len;
        *count = built_count;
        rc = 0;
    }
    std::free(tmpl);
    return rc;
}

extern "C" StatusCode Zym3CreateUnwrapTemplate5(KeyGenArgs *args, uint32_t *len,
                                                uint32_t *count) {
    if (!args || !len || !count) return ZYM2_ERR_INVALID_INPUT;
    KeyAttrSet &set = args->attrs;
    if (validate_usekey_mvalue(set.use_key_m_value, set.manage_m_value) != 0) return ZYM2_ERR_INVALID_INPUT;
    set.op = TEMPLATE_OP_UNWRAP;
    set.crt_len = crt_length(set.modulus_bits);
    uint8_t *tmpl = CreateTemplate(&set, len, count);
    if (!tmpl) {
        std::printf("CreateTemplate failed");
        return kNoTemplate;
    }
    args->template_bytes = tmpl;
    args->template_len = *len;
    args->template_count = *count;
    return 0;
}
