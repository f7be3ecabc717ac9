// ECDSA on the crypto engine (0x601e sign, 0x701e verify, no DMA bit in
// the opcode word): signing with a stored key and the caller's k, signing
// with the prime-length probe, verification with a stored key (with its
// key check and length query) or with the public point given. k, r, s and
// digests are copied into zeroed 80-byte stack fields before the send.
#include <cstdio>
#include <cstring>

#include "ecc_curves.h"
#include "zym2_crypto_pk.h"
#include "zym2_helpers.h"

using namespace zym2;

namespace {

constexpr uint16_t kOpEcdsaSign = 0x601E;
constexpr uint16_t kOpEcdsaVerify = 0x701E;
// Size of the word that opens each request here: a 64-bit big-endian number with the digest length
// in its low bits and, for signing, L from bit 16 up.
constexpr uint32_t kEcdsaLengthWord = 8;

// The value's first `n` bytes in a zeroed field, when it is given.
struct Field {
    // Zeroed first, so a short value is padded at its end and a null value gives an all-zero
    // field. The copy is not bounded here: n must not exceed kEccField, and callers have to
    // establish that beforehand.
    uint8_t bytes[kEccField] = {};
    explicit Field(const uint8_t *value = nullptr, uint32_t n = 0) {
        if (value) std::memcpy(bytes, value, n);
    }
};

// Returns the buffer so that the call can stand inside a chain of inputs. The reference to an
// array fixes the size at 8 bytes at compile time.
uint8_t *length_word(uint8_t (&word)[kEcdsaLengthWord], uint64_t v) {
    put_be64(word, v);
    return word;
}

// The 2-byte length the HSM returned in the caller's prime-length word.
uint16_t returned_length(const uint16_t *word) {
    // The bytes arrive big-endian whatever the host: 00 20 reads as 32.
    return get_be16(reinterpret_cast<const uint8_t *>(word));
}

}  // namespace

extern "C" StatusCode Zym2ECDSASign(uint32_t session, uint32_t req_type, int32_t curve,
                                    uint64_t key_handle, const uint8_t *k, uint32_t k_length,
                                    const uint8_t *digest, uint32_t digest_length, uint8_t *r,
                                    uint8_t *s, uint32_t *request_id) {
    // Looked up first but judged after the digest length, so a bad length is the error reported
    // when both are wrong.
    const Curve *c = find_curve(curve);
    if (!is_valid_hashlen(digest_length)) return kErrUnsupportedLength;
    if (!c) return refuse_with_text("Invalid prime length provided");
    if (!digest || !s || !k || !r) return refuse_with_text("NULL k / pHash / s pointer in request");
    if (StatusCode rc = check_request_type(req_type, request_id, kMissingRequestIdText)) return rc;
    // k must have the length of a value, L, and not of its field: 66 for P-521, not 72.
    if ((k_length & 0xFFFF) != c->L) {
        std::printf(" Invalid per message random number for. ");
        return refuse_with_text("Should be equal to prime_length \r\n ");
    }
    const uint16_t L = c->L, F = c->F;
    // The digest is padded to a multiple of 8 while its true length is passed beside it: 20 bytes
    // travel as 24, the last 4 being zeros from digest_copy.
    uint32_t digest_field = round_up(digest_length, 8);
    Field k_field(k, L), digest_copy(digest, digest_length);
    uint8_t word[kEcdsaLengthWord];
    // For P-256 with a 32-byte digest the length word is 32 << 16 | 32 = 0x200020 and param1 is 32
    // << 8 | 2 = 0x2002.
    return EngineRequest(kOpEcdsaSign, kClassKey, session, Dma::ByteOnly)
        .in(length_word(word, uint64_t{L} << 16 | digest_length), kEcdsaLengthWord)
        .in(k_field.bytes, F, L)
        .key_in(key_handle)
        .in(digest_copy.bytes, digest_field, digest_length)
        .out(r, F, L)
        .out(s, F, L)
        .params(static_cast<uint16_t>(L << 8 | curve_size_word(curve)), curve_family_word(curve))
        .key(key_handle)
        .type(req_type, request_id)
        .send();
}

// Signs without a curve identifier: the length comes from the caller's word, which is also the
// first output, ahead of r and s. A length of 0 is accepted and makes the k, r and s fields empty.
extern "C" StatusCode Zym2ECDSASign2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                     const uint8_t *k, uint16_t *prime_length,
                                     const uint8_t *digest, uint32_t digest_length, uint8_t *r,
                                     uint8_t *s, uint32_t *request_id) {
    // The upper limit also keeps the copy of k inside its 80-byte field.
    if (!prime_length || *prime_length > kEccField) return kErrBadArgs;
    if (!is_valid_hashlen(digest_length)) return kErrUnsupportedLength;
    if (StatusCode rc = check_request_type(req_type, request_id, kMissingRequestIdText)) return rc;
    const uint16_t L = *prime_length, F = field_length(L);
    Field k_field(k, L), digest_copy(digest, digest_length);
    uint8_t word[kEcdsaLengthWord];
    EngineRequest req(kOpEcdsaSign, kClassKey, session, Dma::ByteOnly);
    req.in(length_word(word, uint64_t{L} << 16 | digest_length), kEcdsaLengthWord)
        .in(k_field.bytes, F, L)
        .key_in(key_handle)
        .in(digest_copy.bytes, round_up(digest_length, 8), digest_length)
        .out(prime_length, 2);
    // r and s are optional, each on its own; one left out adds no output.
    if (r) req.out(r, F, L);
    if (s) req.out(s, F, L);
    // send_signing turns the returned count of both halves into L: 64 comes back as 32.
    return send_signing(req, prime_length, key_handle, req_type, request_id);
}

// Serves both verifications with a stored key. key_check relaxes the arguments: the length may
// then be 0, and r, s and digest may be missing. length_query asks the HSM for the prime length.
extern "C" StatusCode Zym2EcdsaVerifyCommon(uint32_t session, uint32_t req_type,
                                            uint16_t *prime_length, uint64_t key_handle,
                                            const uint8_t *digest, uint32_t digest_length,
                                            const uint8_t *r, const uint8_t *s, uint8_t key_check,
                                            uint8_t length_query, uint32_t *request_id) {
    if (!is_valid_hashlen(digest_length)) return kErrUnsupportedLength;
    if (!prime_length) return refuse_with_text("prime_length shouldn't be NULL.");
    if (*prime_length == 0 && !key_check) return refuse_with_text("Invalid prime length provided");
    if (r && s && digest) {
        // With the key check the send itself refuses a missing request id.
        if (StatusCode rc = key_check
                                ? refuse_types_above_1(req_type)
                                : check_request_type(req_type, request_id, kMissingRequestIdText))
            return rc;
    } else if (!key_check) {
        return refuse_with_text("NULL prime / co-ordinates pointer in request");
    } else if (StatusCode rc = refuse_types_above_1(req_type)) {
        return rc;
    }
    // Has to stay ahead of the Field copies below, which rely on both lengths fitting into 80
    // bytes.
    if (*prime_length > kEccField || digest_length > kEccField) return kErrValueTooLong;
    const uint16_t L = *prime_length, F = field_length(L);
    Field r_field(r, L), s_field(s, L), digest_copy(digest, digest_length);
    uint8_t word[kEcdsaLengthWord];
    EngineRequest req(kOpEcdsaVerify, kClassKey, session, Dma::ByteOnly);
    // Verification takes s before r, the reverse of the output order in signing.
    req.in(length_word(word, digest_length), kEcdsaLengthWord)
        .in(s_field.bytes, F, L)
        .in(r_field.bytes, F, L)
        .key_in(key_handle)
        .in(digest_copy.bytes, round_up(digest_length, 8), digest_length);
    // A length is asked for only when the caller has none; a nonzero *prime_length is used as
    // given and not overwritten.
    bool query = length_query && L == 0;
    if (query) req.out(prime_length, 2).attest();
    StatusCode rc = req.params(static_cast<uint16_t>(L << 8), 0)
                        .key(key_handle)
                        .type(req_type, request_id)
                        .send();
    // Under a key check this result is the expected answer, so it is translated into kKeyChecked.
    // The returned length is taken as it stands, without the halving that signing needs.
    if (key_check && rc == kResponseTooSmall) {
        if (query) *prime_length = returned_length(prime_length);
        return kKeyChecked;
    }
    return rc;
}

extern "C" StatusCode Zym2ECDSAVerify2(uint32_t session, uint32_t req_type, uint16_t prime_length,
                                       uint64_t key_handle, const uint8_t *digest,
                                       uint32_t digest_length, const uint8_t *r, const uint8_t *s,
                                       uint8_t key_check, uint32_t *request_id) {
    // prime_length is a by-value parameter, so its address dies with this call. Passing 0 for the
    // length query keeps it from becoming an output of the request.
    return Zym2EcdsaVerifyCommon(session, req_type, &prime_length, key_handle, digest,
                                 digest_length, r, s, key_check, 0, request_id);
}

extern "C" StatusCode Zym2EcdsaGetPrimeLenAndVerify(uint32_t session, uint32_t req_type,
                                                    uint16_t *prime_length, uint64_t key_handle,
                                                    const uint8_t *digest, uint32_t digest_length,
                                                    const uint8_t *r, const uint8_t *s,
                                                    uint8_t key_check, uint32_t *request_id) {
    // The query takes effect when *prime_length is 0, which the common call admits only together
    // with key_check.
    return Zym2EcdsaVerifyCommon(session, req_type, prime_length, key_handle, digest, digest_length,
                                 r, s, key_check, 1, request_id);
}

extern "C" StatusCode Zym2ECDSAVerify(uint32_t session, uint32_t req_type, int32_t curve,
                                      const uint8_t *x, const uint8_t *y, const uint8_t *digest,
                                      uint32_t digest_length, const uint8_t *r, const uint8_t *s,
                                      uint32_t *request_id) {
    if (!is_valid_hashlen(digest_length)) return kErrUnsupportedLength;
    const Curve *c = find_curve(curve);
    if (!c) return refuse_with_text("Invalid prime length provided");
    if (!digest || !r || !s || !x || !y)
        return refuse_with_text("NULL prime / co-ordinates pointer in request");
    if (StatusCode rc = check_request_type(req_type, request_id, kMissingRequestIdText)) return rc;
    const uint16_t L = c->L, F = c->F;
    Field r_field(r, L), s_field(s, L), x_field(x, L), y_field(y, L),
        digest_copy(digest, digest_length);
    uint8_t word[kEcdsaLengthWord];
    // The public point, x then y, stands where the stored-key form puts the key, and no handle is
    // set. The curve has to be named in the parameters: P-384 gives 48 << 8 | 3 = 0x3003.
    return EngineRequest(kOpEcdsaVerify, kClassData, session, Dma::ByteOnly)
        .in(length_word(word, digest_length), kEcdsaLengthWord)
        .in(s_field.bytes, F, L)
        .in(r_field.bytes, F, L)
        .in(x_field.bytes, F, L)
        .in(y_field.bytes, F, L)
        .in(digest_copy.bytes, round_up(digest_length, 8), digest_length)
        .params(static_cast<uint16_t>(L << 8 | curve_size_word(curve)), curve_family_word(curve))
        .type(req_type, request_id)
        .send();
}
