// RSA PKCS#1 v2.2 with a stored key, always on the small-modulus engine
// (major 0x04, minor 8 with the v2.2 flag, class 4 or 7 in context mode):
// OAEP encryption and decryption, PSS signing and verification with their
// commons and forms. `param2` carries the hash type times 4 and the
// operation. Stateless; requests live on the caller's stack.
#include <cstdio>

#include "hash_tables.h"
#include "rsa_frame.h"
#include "zym2_crypto_pk.h"

using namespace zym2;

namespace {

constexpr uint32_t kOaep = 2;
constexpr uint32_t kPss = 3;
// In verification this bit shares param1 with the signature length, so that length has to fit in
// the low 15 bits: 256 with a salt goes out as 0x8100. Signing sends the bit alone.
constexpr uint16_t kWithSalt = 0x8000;
// Encryption and signing carry bit 15 in the operation word, decryption and verification do not.
// The low two bits, 2 or 3, tell OAEP from PSS.
constexpr uint16_t kEncryptOp = 0x8002;
constexpr uint16_t kDecryptOp = 2;
constexpr uint16_t kSignOp = 0x8003;
constexpr uint16_t kVerifyOp = 3;
constexpr uint32_t kWordOut = 4;      // the 4-byte word after the decrypted data
constexpr uint16_t kSaltBlock = 512;  // what the salt verifications ask back

// Treats any nonzero flag as set. Encryption, decryption and signing come through here; the verify
// calls take no flag and build their word with minor 0 themselves.
uint16_t v22_word(uint32_t flag) {
    return rsa_word(kRsaMajorSmall, flag ? 8 : 0);
}

// Used with the two operations that have bit 15 set. OR keeps that bit intact even if a large hash
// type reaches it, where an addition would carry out of the 16 bits. Hash type 3 with signing
// gives 12 | 0x8003 = 0x800f.
uint16_t hash_word(uint32_t hash_type, uint16_t op) {
    return static_cast<uint16_t>(hash_type * 4 | op);
}

// Used with operations 2 and 3 alone. Multiplying the hash type by 4 leaves the low two bits
// clear, so the sum cannot carry into the hash type: type 3 with verification gives 12 + 3 = 15.
uint16_t hash_sum(uint32_t hash_type, uint16_t op) {
    return static_cast<uint16_t>(hash_type * 4 + op);
}

// Runs before any request is built, so a wrong padding costs no engine call. Callers return a
// nonzero result as it is.
StatusCode check_oaep(uint32_t padding) {
    return padding == kOaep ? ZYM2_SUCCESS
                            : refuse_with_text("Invalid padding_type for RSA encryption");
}

// The input must already be a digest, not a message: its length has to equal the digest size of
// the hash type. `padding_text` lets signing and verification share the check and still report
// their own wording.
StatusCode check_pss(uint32_t padding, uint32_t hash_type, uint32_t digest_length,
                     const char *padding_text) {
    // Padding is tested first, so its text is the one reported when both padding and length are
    // wrong.
    if (padding != kPss) return refuse_with_text(padding_text);
    if (digest_length != digest_size(hash_type)) return refuse_with_text("Invalid input length");
    return ZYM2_SUCCESS;
}

// Arguments of one verification, filled by position in braces. The two lengths have the same type,
// and so do the two data pointers, so reordering fields without changing every initialiser would
// still compile and swap them silently. The pointers are borrowed from the caller.
struct VerifyCall {
    uint32_t session, req_type;
    uint64_t key_handle;
    uint32_t padding, hash_type;
    uint16_t signature_length, digest_length;
    const uint8_t *digest;
    // Any nonzero flag sends the salt length to the engine; with 0 `salt_length` is ignored.
    uint32_t salt_flag, salt_length;
    const uint8_t *signature;
    uint32_t *request_id;
};

// The answer the salt verifications keep back: the length word and a
// block of `size` bytes, outputs without a buffer.
struct KeptBack {
    // When true, `output` and `length` are not used and may be null; when false, `size` has no
    // effect.
    bool yes;
    uint16_t size;
};

// Shared by all PSS verifications except Zym2Pkcs1v22Verify. It does not look at the request type,
// so each caller has to check that first: the plain form with check_request_type, the salt forms
// by refusing nonblocking requests. It then validates, builds one request, and either discards the
// engine's answer or hands it to the caller.
StatusCode verify_common(const VerifyCall &c, uint8_t *output, uint16_t *length,
                         KeptBack kept_back) {
    if (StatusCode rc = check_pss(c.padding, c.hash_type, c.digest_length,
                                  "Invalid padding type for verifying"))
        return rc;
    if (!c.digest) return refuse_with_text("Invalid hash data");
    if (!c.signature) return refuse_with_text("Invalid signature");
    // The length pointer is needed only where the answer is returned, since LengthPrefixed works
    // through it. The salt forms pass null and get by this test through `kept_back.yes`.
    if (!length && !kept_back.yes) return refuse_with_text("null decrypt signature");

    uint8_t salt[8];
    // The 32-bit salt length is widened to the 8 bytes that go out as one input. It is encoded
    // even without the flag, but is then not added to the request.
    put_be64(salt, c.salt_length);
    EngineRequest r(rsa_word(kRsaMajorSmall, 0), kClassKey, c.session);
    // Inputs are laid out in the order they are added. The optional salt has to come before the
    // key, as in signing, followed by signature and digest.
    if (c.salt_flag) r.in(salt, sizeof salt);
    r.key_in(c.key_handle).in(c.signature, c.signature_length).in(c.digest, c.digest_length);
    // Length and salt marker in one word: a 256-byte signature gives 0x0100 without a salt and
    // 0x8100 with one.
    auto p1 = static_cast<uint16_t>(c.signature_length | (c.salt_flag ? kWithSalt : 0));
    r.params(p1, hash_sum(c.hash_type, kVerifyOp)).key(c.key_handle).type(c.req_type, c.request_id);
    if (kept_back.yes) {
        // The two discards stand where the length word and the data would otherwise be, so the
        // answer keeps its layout without any caller buffer. With nothing to convert, the send
        // status is returned directly.
        r.discard(2).discard(kept_back.size).attest();
        return r.send();
    }
    LengthPrefixed prefixed(length);
    // `output` is not tested for null in this function; it goes through add_optional, where
    // encryption and signing use add.
    prefixed.add_optional(r, output);
    return prefixed.finish(r.send(), c.req_type);
}

}  // namespace

extern "C" StatusCode Zym2Pkcs1v22Enc(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                      uint32_t padding, uint32_t hash_type, uint32_t flag,
                                      uint16_t modulus_length, uint16_t input_length,
                                      const uint8_t *input, uint8_t *output, uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (StatusCode rc = check_oaep(padding)) return rc;
    // OAEP needs two digests and two more bytes of the modulus, so the longest message is modulus
    // - 2 * digest - 2. For 256 and a 32-byte digest the bound is 191: 190 bytes pass and 191 are
    // refused. Signed 64-bit arithmetic matters for small moduli: 64 gives -1, which refuses even
    // an empty input, where unsigned arithmetic would wrap to a huge limit.
    if (int64_t{input_length} >= int64_t{modulus_length} - 2 * int64_t{digest_size(hash_type)} - 1)
        return kErrIncorrectLength;
    // The request is a temporary that lives until the end of this statement, so send has to stay
    // in the same chain. The output buffer must hold `modulus_length` bytes.
    return EngineRequest(v22_word(flag), kClassKey, session)
        .key_in(key_handle)
        .in(input, input_length)
        .out(output, modulus_length)
        .params(modulus_length, hash_word(hash_type, kEncryptOp))
        .key(key_handle)
        .type(req_type, request_id)
        .send();
}

// Encryption for callers that get the result length back through `length`. No modulus length is
// passed in, so param1 is 0 and the message length limit of Zym2Pkcs1v22Enc is not applied here.
extern "C" StatusCode Zym2Pkcs1v22Enc2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                       uint32_t padding, uint32_t hash_type, uint32_t flag,
                                       uint16_t input_length, const uint8_t *input, uint8_t *output,
                                       uint16_t *length, uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (StatusCode rc = check_oaep(padding)) return rc;
    // Has to come before LengthPrefixed is built on the pointer.
    if (!length) return kErrBadArgs;
    LengthPrefixed prefixed(length);
    EngineRequest r(v22_word(flag), kClassKey, session);
    r.key_in(key_handle).in(input, input_length);
    prefixed.add(r, output);
    StatusCode rc = r.params(0, hash_word(hash_type, kEncryptOp))
                        .key(key_handle)
                        .type(req_type, request_id)
                        .send();
    // finish needs the send status and the request type together, and its result is what the
    // caller sees.
    return prefixed.finish(rc, req_type);
}

extern "C" StatusCode Zym2Pkcs1v22Dec(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                      uint32_t padding, uint32_t hash_type, uint32_t flag,
                                      uint16_t input_length, const uint8_t *input, uint8_t *output,
                                      uint32_t *length_word, uint32_t context_flag,
                                      uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (StatusCode rc = check_oaep(padding)) return rc;
    // The data output is 4 bytes shorter than the input.
    if (input_length < kWordOut) return kErrIllegalLength;
    EngineRequest r(v22_word(flag), rsa_class(context_flag), session);
    r.key_in(key_handle).in(input, input_length);
    // Only the value 1 selects context mode; any other value takes the plain output path.
    if (context_flag == 1) {
        uint64_t context;
        // In context mode `output` is the source of a 64-bit context instead of a data buffer, and
        // `length_word` is not touched. A refusal here returns before anything is sent.
        if (StatusCode rc = context_from_output(output, &context)) return rc;
        r.context(context);
    } else {
        // Together the two outputs are as long as the input: 256 bytes in give 252 of data and the
        // 4-byte word. The earlier minimum of 4 keeps this unsigned subtraction from wrapping. The
        // word is not converted afterwards.
        r.out(output, input_length - kWordOut).out(length_word, kWordOut);
    }
    return r.params(input_length, hash_sum(hash_type, kDecryptOp))
        .rlen(input_length)
        .key(key_handle)
        .type(req_type, request_id)
        .send();
}

// Decryption that reports its length through `length`. Unlike Zym2Pkcs1v22Dec it has no separate
// word after the data and sets rlen only in context mode.
extern "C" StatusCode Zym2Pkcs1v22Dec2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                       uint32_t padding, uint32_t hash_type, uint32_t flag,
                                       uint16_t input_length, const uint8_t *input, uint8_t *output,
                                       uint16_t *length, uint32_t context_flag,
                                       uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (StatusCode rc = check_oaep(padding)) return rc;
    if (!length) return kErrBadArgs;
    LengthPrefixed prefixed(length);
    EngineRequest r(v22_word(flag), rsa_class(context_flag), session);
    r.key_in(key_handle).in(input, input_length);
    // Remembers whether LengthPrefixed was added to the request. In context mode it was not, so
    // finish must be skipped and the send status returned unchanged.
    bool converts = context_flag != 1;
    if (!converts) {
        uint64_t context;
        if (StatusCode rc = context_from_output(output, &context)) return rc;
        r.context(context).rlen(prefixed.capacity());
    } else {
        prefixed.add(r, output);
    }
    StatusCode rc = r.params(input_length, hash_sum(hash_type, kDecryptOp))
                        .key(key_handle)
                        .type(req_type, request_id)
                        .send();
    return converts ? prefixed.finish(rc, req_type) : rc;
}

// Signs a finished digest. `modulus_length` sizes the output and is sent as param1, so the buffer
// must hold that many bytes.
extern "C" StatusCode Zym2Pkcs1v22Sign(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                       uint32_t padding, uint32_t hash_type, uint32_t flag,
                                       uint16_t modulus_length, uint16_t input_length,
                                       const uint8_t *input, uint8_t *output,
                                       uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (StatusCode rc =
            check_pss(padding, hash_type, input_length, "Invalid padding type for signing"))
        return rc;
    return EngineRequest(v22_word(flag), kClassKey, session)
        .key_in(key_handle)
        .in(input, input_length)
        .out(output, modulus_length)
        .params(modulus_length, hash_word(hash_type, kSignOp))
        .key(key_handle)
        .type(req_type, request_id)
        .send();
}

// Common path of the signing calls that return a length. It has no modulus length to send, so
// param1 carries only the salt marker.
extern "C" StatusCode Zym2Pkcs1v22SignCommon(
    uint32_t session, uint32_t req_type, uint64_t key_handle, uint32_t padding, uint32_t hash_type,
    uint32_t flag, uint16_t input_length, const uint8_t *input, uint32_t salt_flag,
    uint32_t salt_length, uint8_t *output, uint16_t *length, uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (StatusCode rc =
            check_pss(padding, hash_type, input_length, "Invalid padding type for signing"))
        return rc;
    if (!length) return kErrBadArgs;
    LengthPrefixed prefixed(length);
    uint8_t salt[8];
    put_be64(salt, salt_length);
    EngineRequest r(v22_word(flag), kClassKey, session);
    // The salt input and the marker in param1 below depend on the same flag and must stay in step,
    // or the engine would be told of an input that is not there.
    if (salt_flag) r.in(salt, sizeof salt);
    r.key_in(key_handle).in(input, input_length);
    prefixed.add(r, output);
    StatusCode rc = r.params(salt_flag ? kWithSalt : 0, hash_word(hash_type, kSignOp))
                        .key(key_handle)
                        .type(req_type, request_id)
                        .send();
    return prefixed.finish(rc, req_type);
}

extern "C" StatusCode Zym2Pkcs1v22Sign2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                        uint32_t padding, uint32_t hash_type, uint32_t flag,
                                        uint16_t input_length, const uint8_t *input,
                                        uint8_t *output, uint16_t *length, uint32_t *request_id) {
    // The two zeros are the salt flag and salt length: no salt input, and param1 is 0.
    return Zym2Pkcs1v22SignCommon(session, req_type, key_handle, padding, hash_type, flag,
                                  input_length, input, 0, 0, output, length, request_id);
}

extern "C" StatusCode Zym2Pkcs1v22SignWithSalt(
    uint32_t session, uint32_t req_type, uint64_t key_handle, uint32_t padding, uint32_t hash_type,
    uint32_t flag, uint16_t input_length, const uint8_t *input, uint32_t salt_flag,
    uint32_t salt_length, uint8_t *output, uint16_t *length, uint32_t *request_id) {
    // The flag still decides: with `salt_flag` 0 this behaves exactly like Zym2Pkcs1v22Sign2.
    return Zym2Pkcs1v22SignCommon(session, req_type, key_handle, padding, hash_type, flag,
                                  input_length, input, salt_flag, salt_length, output, length,
                                  request_id);
}

extern "C" StatusCode Zym2Pkcs1v22Verify(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                         uint32_t padding, uint32_t hash_type,
                                         uint16_t signature_length, uint16_t digest_length,
                                         const uint8_t *digest, const uint8_t *signature,
                                         uint8_t *output, uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    if (StatusCode rc =
            check_pss(padding, hash_type, digest_length, "Invalid padding type for verifying"))
        return rc;
    // Builds its own request because the answer is one block of `signature_length` bytes with no
    // length word, which verify_common does not offer.
    return EngineRequest(rsa_word(kRsaMajorSmall, 0), kClassKey, session)
        .key_in(key_handle)
        .in(signature, signature_length)
        .in(digest, digest_length)
        .out(output, signature_length)
        .params(signature_length, hash_sum(hash_type, kVerifyOp))
        .key(key_handle)
        .type(req_type, request_id)
        .send();
}

extern "C" StatusCode Zym2Pkcs1v22VerifyCommon(uint32_t session, uint32_t req_type,
                                               uint64_t key_handle, uint32_t padding,
                                               uint32_t hash_type, uint16_t signature_length,
                                               uint16_t digest_length, const uint8_t *digest,
                                               uint32_t salt_flag, uint32_t salt_length,
                                               const uint8_t *signature, uint8_t *output,
                                               uint16_t *length, uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    // {false, 0} returns the answer to the caller, so a null `length` is refused in verify_common.
    return verify_common({session, req_type, key_handle, padding, hash_type, signature_length,
                          digest_length, digest, salt_flag, salt_length, signature, request_id},
                         output, length, {false, 0});
}

extern "C" StatusCode Zym2Pkcs1v22Verify2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                          uint32_t padding, uint32_t hash_type,
                                          uint16_t signature_length, uint16_t digest_length,
                                          const uint8_t *digest, const uint8_t *signature,
                                          uint8_t *output, uint16_t *length, uint32_t *request_id) {
    return Zym2Pkcs1v22VerifyCommon(session, req_type, key_handle, padding, hash_type,
                                    signature_length, digest_length, digest, 0, 0, signature,
                                    output, length, request_id);
}

extern "C" StatusCode Zym2Pkcs1v22VerifyWithSalt(uint32_t session, uint32_t req_type,
                                                 uint64_t key_handle, uint32_t padding,
                                                 uint32_t hash_type, uint16_t signature_length,
                                                 uint16_t digest_length, const uint8_t *digest,
                                                 uint32_t salt_flag, uint32_t salt_length,
                                                 const uint8_t *signature, uint32_t *request_id) {
    // Stands in for check_request_type: only blocking requests go on.
    if (StatusCode rc = refuse_nonblocking(req_type, "NON BLOCKING is not supported.")) return rc;
    // The caller learns the outcome from the status alone. For a 256-byte signature, 2 and 256
    // bytes of answer are discarded.
    return verify_common({session, req_type, key_handle, padding, hash_type, signature_length,
                          digest_length, digest, salt_flag, salt_length, signature, request_id},
                         nullptr, nullptr, {true, signature_length});
}

// Differs from Zym2Pkcs1v22VerifyWithSalt in two ways: the signature length comes after the
// signature in the argument list, and the discarded block is 512 bytes whatever the signature
// length.
extern "C" StatusCode Zym2Pkcs1v22VerifyWithSalt2(uint32_t session, uint32_t req_type,
                                                  uint64_t key_handle, uint32_t padding,
                                                  uint32_t hash_type, uint16_t digest_length,
                                                  const uint8_t *digest, uint32_t salt_flag,
                                                  uint32_t salt_length, const uint8_t *signature,
                                                  uint16_t signature_length, uint32_t *request_id) {
    if (StatusCode rc = refuse_nonblocking(req_type, "NON BLOCKING is not supported.")) return rc;
    return verify_common({session, req_type, key_handle, padding, hash_type, signature_length,
                          digest_length, digest, salt_flag, salt_length, signature, request_id},
                         nullptr, nullptr, {true, kSaltBlock});
}
