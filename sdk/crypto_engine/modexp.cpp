// Modular exponentiation: with the key material in the request (class 1,
// major by modulus length, minor 0 or 8 for CRT) and with a stored key
// (class 4, major 0x04, minor 8 with the flag), plus the raw RSA forms by
// mode word. None checks the request-id out itself: the send refuses a
// non-blocking request without one. Stateless.
#include <cstdio>

#include "rsa_frame.h"
#include "zym2_crypto_pk.h"

using namespace zym2;

namespace {

// rsa_word puts the minor in the high byte, so with the small major the CRT word is 0x0804 and the
// plain one 0x0004.
constexpr uint16_t kMinorCrt = 8;
// The complete set mode_word_known accepts. The raw RSA forms below pass 0x8000, 0x8800, 0x9000,
// 0xA000 and 0xC000, so dropping one of these makes its form fail with kErrBadArgs. 0 is used by
// no form here and comes only from direct callers of the common.
constexpr uint16_t kModeWords[] = {0, 0x8000, 0x8800, 0x9000, 0xA000, 0xC000};

// Shared body of the two forms that bring their own key. The crt flag decides both the lengths
// rsa_major accepts and the minor in the opcode word, so the two cannot disagree. The output
// buffer must hold modulus_length bytes, as no separate output size is taken.
StatusCode mod_exp(uint32_t session, uint32_t req_type, uint16_t input_length, const uint8_t *input,
                   uint16_t key_length, const uint8_t *key_material, uint16_t modulus_length,
                   const uint8_t *modulus, uint8_t *output, uint32_t *request_id, bool crt) {
    if (StatusCode rc = refuse_types_above_1(req_type)) return rc;
    uint16_t major;
    // A 128-byte modulus gives the small major and a 256-byte one the large, so the CRT words are
    // 0x0804 and 0x0802. An odd length such as 255 is refused for CRT but accepted without it.
    if (StatusCode rc = rsa_major(modulus_length, crt, &major)) return rc;
    // The inputs go in the order modulus, key material, data. The params carry the modulus and key
    // lengths, and key_length is passed on without a check of its own.
    return EngineRequest(rsa_word(major, crt ? kMinorCrt : 0), kClassData, session)
        .in(modulus, modulus_length)
        .in(key_material, key_length)
        .in(input, input_length)
        .out(output, modulus_length)
        .params(modulus_length, key_length)
        .type(req_type, request_id)
        .send();
}

// With a stored key no modulus length is there to choose a major from, so it is fixed at the small
// one. Any non-zero flag, not just 1, selects the CRT minor.
uint16_t stored_key_word(uint32_t flag) {
    return rsa_word(kRsaMajorSmall, flag ? kMinorCrt : 0);
}

// Compares whole words, not bits: 0x8800 and 0x9000 are both known, but their combination 0x9800
// is refused.
bool mode_word_known(uint16_t mode) {
    for (uint16_t m : kModeWords)
        if (m == mode) return true;
    return false;
}

}  // namespace

extern "C" StatusCode Zym2ModExp(uint32_t session, uint32_t req_type, uint16_t input_length,
                                 const uint8_t *input, uint16_t key_length,
                                 const uint8_t *key_material, uint16_t modulus_length,
                                 const uint8_t *modulus, uint8_t *output, uint32_t *request_id) {
    return mod_exp(session, req_type, input_length, input, key_length, key_material, modulus_length,
                   modulus, output, request_id, false);
}

extern "C" StatusCode Zym2ModExpCrt(uint32_t session, uint32_t req_type, uint16_t input_length,
                                    const uint8_t *input, uint16_t key_length,
                                    const uint8_t *key_material, uint16_t modulus_length,
                                    const uint8_t *modulus, uint8_t *output, uint32_t *request_id) {
    return mod_exp(session, req_type, input_length, input, key_length, key_material, modulus_length,
                   modulus, output, request_id, true);
}

// output_length is both the size of the output buffer and the first param. It does not go through
// rsa_major, so no range is enforced here, and no result length is reported back to the caller.
extern "C" StatusCode Zym2ModExpWithKeyOnHSM(uint32_t session, uint32_t req_type,
                                             uint64_t key_handle, uint32_t flag,
                                             uint16_t input_length, const uint8_t *input,
                                             uint16_t output_length, uint8_t *output,
                                             uint32_t *request_id) {
    if (StatusCode rc = refuse_types_above_1(req_type)) return rc;
    return EngineRequest(stored_key_word(flag), kClassKey, session)
        .key_in(key_handle)
        .in(input, input_length)
        .out(output, output_length)
        .params(output_length, 0)
        .key(key_handle)
        .type(req_type, request_id)
        .send();
}

// On entry *length is the capacity of output; after success or kResponseTooSmall it holds the
// HSM's length in host order.
extern "C" StatusCode Zym2ModExpWithKeyOnHSMCommon(uint32_t session, uint32_t req_type,
                                                   uint64_t key_handle, uint32_t flag,
                                                   uint16_t mode_word, uint16_t input_length,
                                                   const uint8_t *input, uint16_t *length,
                                                   uint8_t *output, uint32_t *request_id) {
    if (StatusCode rc = refuse_types_above_1(req_type)) return rc;
    if (!mode_word_known(mode_word)) return kErrBadArgs;
    // This test has to come before LengthPrefixed is built, because its constructor reads through
    // the pointer.
    if (!length) {
        std::printf("mod lenth can't be NULL.");
        return kErrBadArgs;
    }
    LengthPrefixed prefixed(length);
    // The request is a named object because prefixed keeps a pointer to it and finish asks it,
    // after the send, how many bytes were delivered.
    EngineRequest r(stored_key_word(flag), kClassKey, session);
    r.key_in(key_handle).in_opt(input, input_length);
    // With a null output or a capacity of 0 only the length word is requested, and finish then
    // checks just that word's arrival.
    prefixed.add_optional(r, output);
    StatusCode rc = r.params(mode_word, 0).key(key_handle).type(req_type, request_id).send();
    // Restore is off, so after a failure other than kResponseTooSmall the old capacity is not
    // written back. A caller that retries should set *length again.
    return prefixed.finish(rc, req_type, false);
}

extern "C" StatusCode Zym2RawRSAPubOpWithKeyOnHSM(uint32_t session, uint32_t req_type,
                                                  uint64_t key_handle, uint32_t flag,
                                                  uint16_t input_length, const uint8_t *input,
                                                  uint16_t *length, uint8_t *output,
                                                  uint32_t *request_id) {
    // The flag acts twice: non-zero gives mode word 0xA000 with the CRT minor, zero gives 0x8000
    // with minor 0.
    return Zym2ModExpWithKeyOnHSMCommon(session, req_type, key_handle, flag, flag ? 0xA000 : 0x8000,
                                        input_length, input, length, output, request_id);
}

extern "C" StatusCode Zym2RawRSAPrivOpWithKeyOnHSM(uint32_t session, uint32_t req_type,
                                                   uint64_t key_handle, uint32_t flag,
                                                   uint16_t input_length, const uint8_t *input,
                                                   uint16_t *length, uint8_t *output,
                                                   uint32_t *request_id) {
    // Differs from the public form only for a non-zero flag, which selects 0xC000 instead of
    // 0xA000.
    return Zym2ModExpWithKeyOnHSMCommon(session, req_type, key_handle, flag, flag ? 0xC000 : 0x8000,
                                        input_length, input, length, output, request_id);
}

extern "C" StatusCode Zym2RawRSASignRecoveryWithKeyOnHSM(uint32_t session, uint32_t req_type,
                                                         uint64_t key_handle, uint32_t flag,
                                                         uint16_t input_length,
                                                         const uint8_t *input, uint16_t *length,
                                                         uint8_t *output, uint32_t *request_id) {
    // The mode word is fixed here, so the flag only picks the minor.
    return Zym2ModExpWithKeyOnHSMCommon(session, req_type, key_handle, flag, 0x9000, input_length,
                                        input, length, output, request_id);
}

extern "C" StatusCode Zym2RawRSAVerifyRecoveryWithKeyOnHSM(uint32_t session, uint32_t req_type,
                                                           uint64_t key_handle, uint32_t flag,
                                                           uint16_t input_length,
                                                           const uint8_t *input, uint16_t *length,
                                                           uint8_t *output, uint32_t *request_id) {
    return Zym2ModExpWithKeyOnHSMCommon(session, req_type, key_handle, flag, 0x8800, input_length,
                                        input, length, output, request_id);
}
