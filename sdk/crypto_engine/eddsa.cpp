// EdDSA after RFC 8032 on the crypto engine (0x681e sign, 0x781e verify,
// no DMA bit in the opcode word): signing with a stored key and its
// prime-length probe, verification with a stored key (with a length
// query) or with the public key given; variants other than pure Ed25519
// carry the dom2 prefix. Stateless; the prefix lives on the stack.
#include <cstdio>

#include "ecc_curves.h"
#include "zym2_crypto_pk.h"

using namespace zym2;

namespace {

// Turns EdDSA calls into engine requests: each call checks the message, the pointers and the
// request type, lays out inputs and outputs in a fixed order, then sends. Signature carries the
// length word and the optional prefix, which travel apart: the word goes first, the prefix just
// before the message. The stored-key verify forms meet in Zym2EdDSAVerifyCommon, while the
// public-key form builds its own request from the curve table. With a prime length of 0, signing
// and Zym2EdDSAGetPrimeLenAndVerify become queries, and the caller's length word takes the answer.
constexpr uint16_t kOpEddsaSign = 0x681E;
constexpr uint16_t kOpEddsaVerify = 0x781E;
constexpr uint32_t kEddsaLengthWord = 8;
constexpr uint32_t kMessageLimit = 16000;
constexpr uint32_t kPhDigest = 64;  // Ed25519ph signs the SHA-512 digest
// Low byte of the first parameter word when a stored key verifies. With a public key given,
// curve_size_word fills that byte instead.
constexpr uint16_t kStoredKeyWord = 2;
constexpr uint8_t kSignReserved[120] = {};

// A null context counts as length 0, whatever length came with it, so the limit check and the
// prefix see the same value.
uint8_t context_byte(const uint8_t *context, uint32_t context_length) {
    return context ? static_cast<uint8_t>(context_length & 0xFF) : 0;
}

// The message rules of every EdDSA call; `limit_text` is the text of the
// limit that counts the context.
StatusCode check_message(uint32_t variant, const uint8_t *message, uint16_t message_length,
                         uint8_t context_length, const char *limit_text) {
    // A null message passes here, because a length query has no digest to measure. A wrong digest
    // length gets the bad-argument code, unlike the limits below, which return kErrIllegalLength.
    if (message && variant == ZYM2_EDDSA_PH && message_length != kPhDigest)
        return refuse_with_text("Invalid hash length");
    if (variant == ZYM2_EDDSA_PURE && message_length > kMessageLimit)
        return refuse_with_text("Invalid message length", kErrIllegalLength);
    // The context counts against the same limit: with 100 context bytes the longest message is
    // 15900. The context length is one byte, so the subtraction cannot go below 15745 and never
    // wraps.
    if (message_length > kMessageLimit - context_length) {
        if (limit_text) return refuse_with_text(limit_text, kErrIllegalLength);
        // Only the signing call passes no limit text, so its name can stand here as a constant.
        std::printf("%s:%d..Invalid message length\n", "Zym2EdDSASign", __LINE__);
        return kErrIllegalLength;
    }
    return ZYM2_SUCCESS;
}

// The length word and prefix of one request. Both are handed to the request as buffers, so the
// object is a local of the calling function and stays alive until the send. The prefix member is
// built for pure Ed25519 too, but with_prefix then keeps it out of both the request and the length
// word.
struct Signature {
    uint8_t word[kEddsaLengthWord];
    Dom2Prefix prefix;
    bool with_prefix;

    Signature(uint32_t variant, uint32_t L, const uint8_t *context, uint8_t context_length,
              uint16_t message_length)
        : prefix(variant == ZYM2_EDDSA_PH ? 1 : 0, context, context_length),
          with_prefix(variant != ZYM2_EDDSA_PURE && L != 0) {
        // The prefix length sits above the low 16 bits, which hold the message length. A 40-byte
        // prefix with a 64-byte digest would give 0x00280040, stored big-endian. The condition is
        // the one add_prefix uses, so the word never announces a prefix that is not sent.
        uint64_t prefix_length = with_prefix ? prefix.length() : 0;
        put_be64(word, prefix_length << 16 | message_length);
    }
    void add_prefix(EngineRequest &r) const {
        if (with_prefix) prefix.add(r);
    }
};

// R and S of F bytes each, or R holding both.
void add_signature(EngineRequest &r, const uint8_t *R, const uint8_t *S, uint16_t F) {
    // A missing S means one input of 2 * F bytes at R, so with F = 32 the caller's buffer must
    // hold 64. In a length query both pointers are null and one input without a buffer is still
    // added, which keeps the key handle in the same input position as with a joined signature.
    if (S)
        r.in(R, F).in(S, F);
    else
        r.in(R, 2 * F);
}

}  // namespace

extern "C" StatusCode Zym2EdDSASign(uint32_t session, uint32_t req_type, uint16_t *prime_length,
                                    uint64_t key_handle, uint32_t variant, const uint8_t *context,
                                    uint32_t context_length, const uint8_t *message,
                                    uint16_t message_length, uint8_t *first, uint8_t *second,
                                    uint32_t *request_id) {
    // The context length is reduced first because the message check, the prefix and the length
    // word all work from this one value.
    uint8_t ctx_len = context_byte(context, context_length);
    if (StatusCode rc = check_message(variant, message, message_length, ctx_len, nullptr))
        return rc;
    if (!prime_length) return kErrBadArgs;
    // Length 0 asks for the key's prime length, so a signature buffer or a message beside it is a
    // contradiction and is refused.
    if (*prime_length == 0 && (first || message)) return kErrBadArgs;
    if (StatusCode rc = check_request_type(req_type, request_id, kMissingRequestIdText)) return rc;

    // The caller's length is copied before the request is built, since the same word is registered
    // below as an output and its first two bytes can change during the send.
    const uint16_t L = *prime_length, F = field_length(L);
    Signature sig(variant, L, context, ctx_len, message_length);
    EngineRequest r(kOpEddsaSign, kClassKey, session, Dma::ByteOnly);
    // The inputs run in the order length word, key handle, reserved zeros, prefix, message. The
    // calls append entries, so moving one changes the request's layout.
    r.in(sig.word, kEddsaLengthWord).key_in(key_handle).in(kSignReserved, sizeof kSignReserved);
    sig.add_prefix(r);
    // The 2-byte length is the first output, ahead of the signature, and is asked for in a real
    // signing as well as in a probe.
    r.in(message, message_length).out(prime_length, 2);
    // The buffers given choose the reply layout. Two buffers take F bytes each; the first alone
    // takes R and S joined and must hold 2 * F, which is 64 for F = 32. With neither, only the
    // length word comes back.
    if (first && second) {
        r.out(first, F).out(second, F);
    } else if (first) {
        r.out(first, 2 * F);
    } else if (second) {
        // R arrives first and is not kept; S lands in the second output.
        r.discard(F).out(second, F);
    }
    // No parameter words, key or type have been set on the request so far. The length, the handle
    // and the type go to send_signing with it.
    return send_signing(r, prime_length, key_handle, req_type, request_id);
}

extern "C" StatusCode Zym2EdDSAVerifyCommon(uint32_t session, uint32_t req_type,
                                            uint32_t *prime_length, uint64_t key_handle,
                                            uint32_t variant, const uint8_t *context,
                                            uint32_t context_length, const uint8_t *message,
                                            uint16_t message_length, const uint8_t *R,
                                            const uint8_t *S, uint8_t length_query,
                                            uint32_t *request_id) {
    // This check comes before the length is read below. The length is both input and output:
    // non-zero means a real verification, 0 means there is nothing to verify.
    if (!prime_length) return refuse_with_text("prime_len is NULL");
    uint8_t ctx_len = context_byte(context, context_length);
    if (StatusCode rc =
            check_message(variant, message, message_length, ctx_len, "Invalid message length."))
        return rc;
    const uint32_t L = *prime_length;
    if (L != 0) {
        if (message_length && !message) return refuse_with_text("\n Insufficient data \r");
        // S may be null here, because R then holds both halves. Only R is indispensable.
        if (!R) return refuse_with_text("NULL signature");
    } else {
        // With length 0 a signature or message has no size to be measured by, so both pointers and
        // the message length must be empty.
        if (R || S || message) return refuse_with_text("Invalid prime length");
        if (message_length) return refuse_with_text("\n Insufficient data \r");
    }
    if (StatusCode rc = check_request_type(req_type, request_id,
                                           "NULL request_id pointer in non blocking request."))
        return rc;

    const uint16_t F = field_length(L);
    Signature sig(variant, L, context, ctx_len, message_length);
    EngineRequest r(kOpEddsaVerify, kClassKey, session, Dma::ByteOnly);
    r.in(sig.word, kEddsaLengthWord);
    // The signature comes before the key handle and the prefix after it. Zym2EdDSAVerify keeps the
    // same order, with the public key in the place of the handle.
    add_signature(r, R, S, F);
    r.key_in(key_handle);
    sig.add_prefix(r);
    r.in(message, message_length);
    // Only a query registers the length word as an output. An ordinary verification therefore has
    // no output at all, and its result is the status alone.
    if (length_query) r.out(prime_length, 2).attest();
    // The length goes in the high byte and the key form in the low byte: L = 32 gives 0x2002.
    StatusCode rc = r.params(static_cast<uint16_t>(L << 8 | kStoredKeyWord), 0)
                        .key(key_handle)
                        .type(req_type, request_id)
                        .send();
    // In a query this status still brings the length, as two big-endian bytes at the start of the
    // caller's word. Bytes 00 20 become 32 once read and stored back as a whole integer. The
    // caller gets kKeyChecked rather than success, since no signature was verified.
    if (length_query && rc == kResponseTooSmall) {
        *prime_length = get_be16(reinterpret_cast<uint8_t *>(prime_length));
        return kKeyChecked;
    }
    // The length word may have received the HSM's bytes.
    if (req_type == 0) *prime_length = L;
    return rc;
}

extern "C" StatusCode Zym2EdDSAVerifyWithKeyOnHSM(uint32_t session, uint32_t req_type,
                                                  uint32_t prime_length, uint64_t key_handle,
                                                  uint32_t variant, const uint8_t *context,
                                                  uint32_t context_length, const uint8_t *message,
                                                  uint16_t message_length, const uint8_t *r,
                                                  const uint8_t *s, uint32_t *request_id) {
    // The address of this function's own parameter can be passed because length_query is 0: no
    // output is registered on it, so nothing writes there after the return.
    return Zym2EdDSAVerifyCommon(session, req_type, &prime_length, key_handle, variant, context,
                                 context_length, message, message_length, r, s, 0, request_id);
}

extern "C" StatusCode Zym2EdDSAVerifyWithKeyOnHSM2(uint32_t session, uint32_t req_type,
                                                   uint32_t prime_length, uint64_t key_handle,
                                                   uint32_t variant, const uint8_t *context,
                                                   uint32_t context_length, const uint8_t *message,
                                                   uint16_t message_length, const uint8_t *r,
                                                   uint32_t r_length, const uint8_t *s,
                                                   uint32_t s_length, uint32_t *request_id) {
    const uint32_t F = field_length(prime_length);
    // A length without its pointer is refused, so the test below can tell the two signature forms
    // apart by s alone.
    if ((!r && r_length) || (!s && s_length)) return kErrBadArgs;
    // The shared path takes F bytes from each buffer without knowing their sizes, so the lengths
    // are compared here. For F = 32 the pairs 32 and 32, or 64 with no s, pass.
    if (s ? r_length != F || s_length != F : r_length != 2 * F) return kErrBadArgs;
    return Zym2EdDSAVerifyCommon(session, req_type, &prime_length, key_handle, variant, context,
                                 context_length, message, message_length, r, s, 0, request_id);
}

extern "C" StatusCode Zym2EdDSAGetPrimeLenAndVerify(uint32_t session, uint32_t req_type,
                                                    uint32_t *prime_length, uint64_t key_handle,
                                                    uint32_t variant, const uint8_t *context,
                                                    uint32_t context_length, const uint8_t *message,
                                                    uint16_t message_length, const uint8_t *r,
                                                    const uint8_t *s, uint32_t *request_id) {
    // The argument list below dereferences the pointer to choose between query and verification,
    // so the null check in the shared function would come too late.
    if (!prime_length) return refuse_with_text("prime_length is NULL");
    return Zym2EdDSAVerifyCommon(session, req_type, prime_length, key_handle, variant, context,
                                 context_length, message, message_length, r, s, *prime_length == 0,
                                 request_id);
}

extern "C" StatusCode Zym2EdDSAVerify(uint32_t session, uint32_t req_type, int32_t curve,
                                      const uint8_t *public_key, uint32_t variant,
                                      const uint8_t *context, uint32_t context_length,
                                      const uint8_t *message, uint16_t message_length,
                                      const uint8_t *R, const uint8_t *S, uint32_t *request_id) {
    uint8_t ctx_len = context_byte(context, context_length);
    if (StatusCode rc =
            check_message(variant, message, message_length, ctx_len, "Invalid message length"))
        return rc;
    if (message_length && !message) return refuse_with_text("\n Insufficient data \r");
    // The lookup comes first because L and F are taken from its entry. A curve that is known but
    // not an Edwards curve is then refused with its own text.
    const Curve *c = find_curve(curve);
    if (!c) return refuse_with_text("Invalid Curve provided");
    if (!edwards_curve(curve)) return refuse_with_text("Invalid Curve Type");
    if (!R || !public_key) return refuse_with_text("NULL prime / co-ordinates pointer in request");
    if (StatusCode rc = check_request_type(req_type, request_id, kMissingRequestIdText)) return rc;

    const uint16_t L = c->L, F = c->F;
    Signature sig(variant, L, context, ctx_len, message_length);
    // No stored key is named, so the request uses the data class, and neither a key handle input
    // nor a key field is set.
    EngineRequest r(kOpEddsaVerify, kClassData, session, Dma::ByteOnly);
    r.in(sig.word, kEddsaLengthWord);
    add_signature(r, R, S, F);
    // The field is F bytes wide but only the first L count; any bytes after them travel as zeros.
    r.in(public_key, F, L);
    sig.add_prefix(r);
    r.in(message, message_length);
    return r
        .params(static_cast<uint16_t>(L << 8 | curve_size_word(curve)), curve_family_word(curve))
        .type(req_type, request_id)
        .send();
}
