// RSA PKCS#1 v1.5 with a stored key (class 4, or 7 in context mode):
// encryption (minor 3, CRT 4) and decryption (minor 1, CRT 2) with the
// modulus length given, and the two commons with their forms: the
// large-modulus encryption and the decrypt / recover / verify builder.
// Stateless; requests live on the caller's stack.
#include <cstdio>

#include "rsa_frame.h"
#include "zym2_crypto_pk.h"

using namespace zym2;

namespace {

// The minors fill the high byte of the opcode word: decryption with the small major is 0x0104, CRT
// encryption with the large one 0x0402.
constexpr uint16_t kMinorDecrypt = 1;
constexpr uint16_t kMinorCrtDecrypt = 2;
constexpr uint16_t kMinorEncrypt = 3;
constexpr uint16_t kMinorCrtEncrypt = 4;
// The bound is strict: a 256-byte modulus takes at most 245 input bytes, which leaves the 11 bytes
// PKCS#1 v1.5 padding needs.
constexpr uint32_t kPaddingOverhead = 10;  // the input stays below modulus - 10
// Sent only by the verify mode of Zym2Pkcs1v15DecCommon, as its last input.
constexpr uint8_t kTwoZeros[2] = {};

// Used by the decryption side; the encryption functions return the same code without printing.
StatusCode invalid_block_type() {
    std::printf("Invalid block type");
    return kErrBlockType;
}

// The arguments common to the forms that are given a modulus length. The callers fill it by
// position, and session and req_type have the same type, so reordering the fields would still
// compile while sending wrong values. The pointers are the caller's own.
struct ModulusCall {
    uint32_t session, req_type;
    uint64_t key_handle;
    uint32_t block_type;
    uint16_t modulus_length;
    const uint8_t *input;
    uint8_t *output;
    uint32_t *request_id;
};

// Does the work of both encryption forms with a modulus length. The output is always requested at
// the full modulus length, so the caller's buffer must be that large and no length is reported.
StatusCode encrypt_with_modulus(const ModulusCall &c, uint16_t input_length, bool crt) {
    if (StatusCode rc = check_request_type(c.req_type, c.request_id)) return rc;
    // Applies to the plain form only; a CRT request carries the low 16 bits of its block type as
    // given.
    if (!crt && c.block_type > 1) return kErrBlockType;
    // The casts keep the subtraction signed. For a modulus of 8 the right side is -2 and any input
    // is refused here; with the unsigned constant it would wrap to a huge number and this test
    // would pass.
    if (int32_t{input_length} >= int32_t{c.modulus_length} - int32_t{kPaddingOverhead})
        return kErrIncorrectLength;
    uint16_t major;
    // Runs after the input test, so a modulus of 12 with no input fails here with
    // kErrIllegalLength, while one of 10 has already failed with kErrIncorrectLength.
    if (StatusCode rc = rsa_major(c.modulus_length, crt, &major)) return rc;
    // A 256-byte modulus gives the word 0x0302 without CRT, a 128-byte one 0x0404 with it.
    return EngineRequest(rsa_word(major, crt ? kMinorCrtEncrypt : kMinorEncrypt), kClassKey,
                         c.session)
        .key_in(c.key_handle)
        .in(c.input, input_length)
        .out(c.output, c.modulus_length)
        .params(c.modulus_length, static_cast<uint16_t>(c.block_type))
        .key(c.key_handle)
        .type(c.req_type, c.request_id)
        .send();
}

// The decryption with the modulus length given: the output (or, in
// context mode, the context) follows the HSM's 2-byte length.
StatusCode decrypt_with_modulus(const ModulusCall &c, uint16_t minor, uint32_t context_flag,
                                uint16_t *length_out, LengthPrefixed *prefixed) {
    uint16_t major;
    // CRT is derived from the minor, so the length rule and the opcode word cannot contradict each
    // other.
    if (StatusCode rc = rsa_major(c.modulus_length, minor == kMinorCrtDecrypt, &major)) return rc;
    // Only a flag of exactly 1 means context mode; other values get the stored-key class and a
    // normal output.
    EngineRequest req(rsa_word(major, minor), rsa_class(context_flag), c.session);
    // The input has no length argument of its own: modulus_length bytes are read from it.
    req.key_in(c.key_handle).in(c.input, c.modulus_length);
    if (context_flag == 1) {
        uint64_t context;
        // Here output is a source, not a destination: its first 8 bytes hold the context handle,
        // and a null pointer ends the call before anything is sent.
        if (StatusCode rc = context_from_output(c.output, &context)) return rc;
        // With no capacity from the caller the expected result is the modulus length plus the
        // 2-byte length word, so 258 for a 256-byte modulus.
        req.context(context).rlen(prefixed ? prefixed->capacity()
                                           : static_cast<uint16_t>(c.modulus_length + 2));
        // Clearing the pointer also keeps finish from running below, which would otherwise take
        // the caller's capacity for a length written by the HSM.
        prefixed = nullptr;  // nothing comes back to convert
    } else if (prefixed) {
        prefixed->add(req, c.output);
    } else {
        // The length stays big-endian for the caller; the data it names
        // must have come.
        req.out(length_out, 2).out(c.output, c.modulus_length).sized_outputs();
    }
    StatusCode rc = req.params(c.modulus_length, static_cast<uint16_t>(c.block_type))
                        .key(c.key_handle)
                        .type(c.req_type, c.request_id)
                        .send();
    // Does for the raw length what finish does for a converted one. The length word must have
    // arrived whole before it is read: if it says 00 20, that is 32 bytes, and only 20 bytes of
    // data came, the call fails. The other paths are excluded because finish covers them or
    // because they have no outputs.
    if (!prefixed && length_out && context_flag != 1 && rc == ZYM2_SUCCESS &&
        (req.delivered(0) < 2 ||
         get_be16(reinterpret_cast<const uint8_t *>(length_out)) > req.delivered(1))) {
        std::printf("Returned length passes the %u bytes that arrived\n", req.delivered(1));
        return ZYM2_ERR_INVALID_MEMCPY;
    }
    // With a prefix, finish converts the length to host order, or puts the old value back when a
    // blocking call fails.
    return prefixed ? prefixed->finish(rc, c.req_type) : rc;
}

}  // namespace

// Takes block types 0 and 1 and a modulus of 17 to 512 bytes.
extern "C" StatusCode Zym2Pkcs1v15Enc(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                      uint32_t block_type, uint16_t modulus_length,
                                      uint16_t input_length, const uint8_t *input, uint8_t *output,
                                      uint32_t *request_id) {
    return encrypt_with_modulus(
        {session, req_type, key_handle, block_type, modulus_length, input, output, request_id},
        input_length, false);
}

// The modulus length must be even and from 34 to 512 bytes.
extern "C" StatusCode Zym2Pkcs1v15CrtEnc(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                         uint32_t block_type, uint16_t modulus_length,
                                         uint16_t input_length, const uint8_t *input,
                                         uint8_t *output, uint32_t *request_id) {
    return encrypt_with_modulus(
        {session, req_type, key_handle, block_type, modulus_length, input, output, request_id},
        input_length, true);
}

// On success *length_out is still big-endian and the caller has to convert it; Zym2Pkcs1v15Dec2
// returns host order instead. The output buffer must hold modulus_length bytes.
extern "C" StatusCode Zym2Pkcs1v15Dec(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                      uint32_t block_type, uint16_t modulus_length,
                                      const uint8_t *input, uint8_t *output, uint32_t context_flag,
                                      uint16_t *length_out, uint32_t *request_id) {
    // The request type and block type are checked here because decrypt_with_modulus tests neither.
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (block_type > 1) return invalid_block_type();
    return decrypt_with_modulus(
        {session, req_type, key_handle, block_type, modulus_length, input, output, request_id},
        kMinorDecrypt, context_flag, length_out, nullptr);
}

// *length must hold the output's capacity on entry, because it sets how much data is requested. In
// context mode the same value becomes the expected response length.
extern "C" StatusCode Zym2Pkcs1v15Dec2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                       uint32_t block_type, uint16_t modulus_length,
                                       const uint8_t *input, uint8_t *output, uint32_t context_flag,
                                       uint16_t *length, uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (block_type > 1) return invalid_block_type();
    // Has to precede the LengthPrefixed constructor, which reads *length.
    if (!length) return kErrBadArgs;
    LengthPrefixed prefixed(length);
    return decrypt_with_modulus(
        {session, req_type, key_handle, block_type, modulus_length, input, output, request_id},
        kMinorDecrypt, context_flag, nullptr, &prefixed);
}

extern "C" StatusCode Zym2Pkcs1v15CrtDec(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                         uint32_t block_type, uint16_t modulus_length,
                                         const uint8_t *input, uint8_t *output,
                                         uint32_t context_flag, uint16_t *length_out,
                                         uint32_t *request_id) {
    // This check does not see request_id; a non-blocking request without one is refused only by
    // the send.
    if (StatusCode rc = refuse_types_above_1(req_type)) return rc;
    return decrypt_with_modulus(
        {session, req_type, key_handle, block_type, modulus_length, input, output, request_id},
        kMinorCrtDecrypt, context_flag, length_out, nullptr);
}

// Takes no modulus length, so neither the input bound nor the ranges of rsa_major apply here. The
// low 16 bits of *length are the output's capacity on entry.
extern "C" StatusCode Zym2Pkcs1v15EncCommon(uint32_t session, uint32_t req_type,
                                            uint64_t key_handle, uint32_t block_type, uint32_t crt,
                                            uint32_t mode, uint16_t input_length,
                                            const uint8_t *input, uint8_t *output, uint64_t *length,
                                            uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (block_type > 1) return kErrBlockType;
    // Block type is already 0 or 1 at this point, so mode 1 is accepted only with block type 0.
    if (!length || (mode == 1 && block_type % 2)) return kErrBadArgs;
    LengthPrefixed prefixed(length);
    // The major is always the large one, which makes the word 0x0302, or 0x0402 with CRT.
    EngineRequest r(rsa_word(kRsaMajorLarge, crt ? kMinorCrtEncrypt : kMinorEncrypt), kClassKey,
                    session);
    r.key_in(key_handle).in(input, input_length);
    // The length word has to be the first output and the data the second, as finish looks them up
    // by those positions.
    prefixed.add(r, output);
    // Mode 0 leaves the first param 0 and mode 1 makes it 0x8000; the cast to 16 bits keeps
    // nothing but the lowest bit of mode.
    StatusCode rc =
        r.params(static_cast<uint16_t>(mode * 0x8000), static_cast<uint16_t>(block_type))
            .key(key_handle)
            .type(req_type, request_id)
            .send();
    // Restore is on by default: if a blocking call fails for a reason other than
    // kResponseTooSmall, all 64 bits of *length return to their old value.
    return prefixed.finish(rc, req_type);
}

extern "C" StatusCode Zym2Pkcs1v15Enc2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                       uint32_t block_type, uint16_t input_length,
                                       const uint8_t *input, uint8_t *output, uint64_t *length,
                                       uint32_t *request_id) {
    // The two zeros are crt and mode, in that order.
    return Zym2Pkcs1v15EncCommon(session, req_type, key_handle, block_type, 0, 0, input_length,
                                 input, output, length, request_id);
}

extern "C" StatusCode Zym2Pkcs1v15CrtEnc2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                          uint32_t block_type, uint16_t input_length,
                                          const uint8_t *input, uint8_t *output, uint64_t *length,
                                          uint32_t *request_id) {
    return Zym2Pkcs1v15EncCommon(session, req_type, key_handle, block_type, 1, 0, input_length,
                                 input, output, length, request_id);
}

// Leaves crt and mode to the caller, where Zym2Pkcs1v15Enc2 and Zym2Pkcs1v15CrtEnc2 fix both.
extern "C" StatusCode Zym2Pkcs1v15SignRecover(uint32_t session, uint32_t req_type,
                                              uint64_t key_handle, uint32_t block_type,
                                              uint32_t crt, uint32_t mode, uint16_t input_length,
                                              const uint8_t *input, uint8_t *output,
                                              uint64_t *length, uint32_t *request_id) {
    return Zym2Pkcs1v15EncCommon(session, req_type, key_handle, block_type, crt, mode, input_length,
                                 input, output, length, request_id);
}

// Builds the decrypt, recover and verify requests. The mode decides which inputs are added and
// whether a result is expected; context_flag decides whether that result stays in the HSM context
// or comes back through output and length.
extern "C" StatusCode Zym2Pkcs1v15DecCommon(uint32_t session, uint32_t req_type,
                                            uint64_t key_handle, uint32_t block_type, uint32_t mode,
                                            uint32_t crt, uint16_t modulus_length,
                                            const uint8_t *input, uint16_t second_length,
                                            const uint8_t *second, uint32_t context_flag,
                                            uint8_t *output, uint64_t *length,
                                            uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (block_type > 1) return invalid_block_type();
    bool verify = mode == ZYM2_V15_VERIFY;
    // ZYM2_V15_VERIFY is the highest mode accepted, and the only one that may come without a
    // length variable, since it returns no data.
    if (mode > ZYM2_V15_VERIFY || (!verify && !length)) return kErrBadArgs;
    if (!input) return kErrBadArgs;
    uint16_t major;
    if (StatusCode rc = rsa_major(modulus_length, crt != 0, &major)) return rc;

    EngineRequest r(rsa_word(major, crt ? kMinorCrtDecrypt : kMinorDecrypt),
                    rsa_class(context_flag), session);
    r.key_in(key_handle);
    // When verifying, the order is key, message, signature, two zero bytes. A null or empty
    // message is left out, and the signature then follows the key directly.
    if (verify && second && second_length) r.in(second, second_length);
    r.in(input, modulus_length);
    if (verify) r.in(kTwoZeros, sizeof kTwoZeros);
    // Stands in when the caller gave no length, because LengthPrefixed reads its variable at
    // construction; the capacity is then 0.
    uint64_t unused = 0;
    LengthPrefixed prefixed(length ? length : &unused);
    // Set only once add has run. Calling finish without it would read the caller's untouched value
    // as big-endian: on a little-endian host a capacity of 256 would turn into 1.
    bool converts = false;
    // Tested before the mode, so a verify with the flag set also needs a handle in output.
    if (context_flag == 1) {
        uint64_t context;
        if (StatusCode rc = context_from_output(output, &context)) return rc;
        r.context(context).rlen(prefixed.capacity());
    } else if (!verify) {
        prefixed.add(r, output);
        converts = true;
    }
    // Mode and length share one word without overlapping, because rsa_major has limited the length
    // to 512, well below bit 14. A mode value of 1 with 256 bytes gives 0x4100.
    StatusCode rc = r.params(static_cast<uint16_t>(mode << 14 | modulus_length),
                             static_cast<uint16_t>(block_type))
                        .key(key_handle)
                        .type(req_type, request_id)
                        .send();
    return converts ? prefixed.finish(rc, req_type) : rc;
}

// The signature is the main input and the message the second one. Nothing but the status comes
// back, so output and length are null and context mode is off.
extern "C" StatusCode Zym2Pkcs1v15Verify(uint32_t session, uint32_t req_type, uint32_t crt,
                                         uint64_t key_handle, uint16_t modulus_length,
                                         uint16_t message_length, const uint8_t *message,
                                         const uint8_t *signature, uint32_t *request_id) {
    return Zym2Pkcs1v15DecCommon(session, req_type, key_handle, 0, ZYM2_V15_VERIFY, crt,
                                 modulus_length, signature, message_length, message, 0, nullptr,
                                 nullptr, request_id);
}

extern "C" StatusCode Zym2Pkcs1v15VerifyRecover(uint32_t session, uint32_t req_type,
                                                uint64_t key_handle, uint32_t block_type,
                                                uint32_t crt, uint16_t modulus_length,
                                                const uint8_t *input, uint8_t *output,
                                                uint32_t context_flag, uint64_t *length,
                                                uint32_t *request_id) {
    // The common takes mode before crt, while Zym2Pkcs1v15EncCommon takes crt before mode. Both
    // are uint32_t, so a swap would compile unnoticed.
    return Zym2Pkcs1v15DecCommon(session, req_type, key_handle, block_type, ZYM2_V15_RECOVER, crt,
                                 modulus_length, input, 0, nullptr, context_flag, output, length,
                                 request_id);
}

// Unlike Zym2Pkcs1v15CrtDec it takes the capacity in *length, returns the length in host order and
// refuses block types above 1.
extern "C" StatusCode Zym2Pkcs1v15CrtDec2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                          uint32_t block_type, uint16_t modulus_length,
                                          const uint8_t *input, uint8_t *output,
                                          uint32_t context_flag, uint64_t *length,
                                          uint32_t *request_id) {
    return Zym2Pkcs1v15DecCommon(session, req_type, key_handle, block_type, ZYM2_V15_DECRYPT, 1,
                                 modulus_length, input, 0, nullptr, context_flag, output, length,
                                 request_id);
}
