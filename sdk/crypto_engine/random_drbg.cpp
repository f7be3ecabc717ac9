// Random bytes (0x0101 with the DMA bit, DMA-mode byte 0) and the HSM's
// DRBG in a context (0x0101 without the DMA bit, the step in `param2`):
// instantiate, reseed, generate, each behind the 8-byte DRBG header and the
// SHA-512 initial hash value. Stateless; the DRBG state lives in the HSM.
#include <cstdio>

#include "engine_frame.h"
#include "hash_tables.h"
#include "zym2_crypto.h"

using namespace zym2;

namespace {

constexpr uint16_t kOpRandom = 0x0101;
// The step words go out as the second param and tell the three DRBG calls apart, since they share
// one opcode.
constexpr uint16_t kStepInit = 0x800A;
constexpr uint16_t kStepReseed = 0x800E;
constexpr uint16_t kStepGenerate = 0x800C;
// ORed into the init or reseed step only when entropy is really sent: 0x800A becomes 0x801A and
// 0x800E becomes 0x801E.
constexpr uint16_t kWithEntropy = 0x0010;
// The limit is inclusive: 200 passes and 201 is refused. It also keeps an entropy length within
// the single byte the DRBG header has for it.
constexpr uint32_t kDrbgInputLimit = 200;
constexpr uint64_t kReseedLimit = uint64_t{1} << 48;
// Only Zym2DrbgGenerate looks for this status, and it reports it as success.
constexpr StatusCode kZeroBytesAsked = 326;

// 8 bytes: the length of the personalisation string or additional input
// (bytes 0-1) and of the entropy (byte 3) when they are sent, and the
// prediction-resistance flag (byte 7).
struct DrbgHeader {
    // Zeroed at the start, so the bytes the constructor does not set (2, 4, 5 and 6) go out as 0.
    uint8_t bytes[8] = {};
    // For 32 bytes of text, 48 of entropy and a flag of 1 the bytes are 00 20 00 30 00 00 00 01.
    DrbgHeader(uint16_t text_len, uint16_t entropy_len, uint8_t prediction_resistance) {
        put_be16(bytes, text_len);
        bytes[3] = static_cast<uint8_t>(entropy_len);
        bytes[7] = prediction_resistance;
    }
};

// A null pointer counts as length 0 whatever length came with it. The header, the entropy bit and
// the optional input all use this result, so they agree on what is present.
uint16_t sent_len(const uint8_t *p, uint16_t len) {
    return p ? len : 0;
}

// The checks every DRBG call starts with. Non-zero request types all go
// non-blocking, so each of them needs the request-id out to be collected.
StatusCode check_drbg(const void *args, uint64_t context, uint8_t req_type,
                      const uint32_t *request_id) {
    // The callers pass zeros and nulls in place of the fields when their argument block is null,
    // so the null case is reported here and nothing is dereferenced before it.
    if (!args) {
        std::printf("Null passed as args.");
        return kErrBadArgs;
    }
    if (req_type != 0 && !request_id) {
        std::printf("null request_id pointer in non blocking request");
        return kErrBadArgs;
    }
    if (context == 0 || !context_aligned(context)) return kErrContextHandle;
    return ZYM2_SUCCESS;
}

}  // namespace

// Takes no context, unlike the DRBG calls. The length is not limited here beyond its 16-bit type.
extern "C" StatusCode Zym2Random(uint32_t session, uint32_t req_type, uint16_t length,
                                 uint8_t *buffer, uint32_t *request_id) {
    if (StatusCode rc = check_request_type(req_type, request_id)) return rc;
    return EngineRequest(kOpRandom, kClassData, session, Dma::BitOnly)
        .out(buffer, length)
        .type(req_type, request_id)
        .send();
}

extern "C" StatusCode Zym2DrbgInit(DrbgInitArgs *a) {
    // The conditionals are needed because the arguments are evaluated before check_drbg can test
    // the pointer.
    if (StatusCode rc =
            check_drbg(a, a ? a->context : 0, a ? a->request_type : 0, a ? a->request_id : nullptr))
        return rc;
    // The limits apply to the lengths as given, before sent_len: a length of 201 is refused even
    // when its pointer is null.
    if (a->entropy_length > kDrbgInputLimit) {
        std::printf("Invalid entropy length received : %d\n", a->entropy_length);
        return kErrBadArgs;
    }
    if (a->nonce_length > kDrbgInputLimit) {
        std::printf("Invalid nonce length received : %d\n", a->nonce_length);
        return kErrBadArgs;
    }
    if (a->reseed_interval > kReseedLimit) {
        std::printf("Invalid reseed interval received : %lld\n",
                    static_cast<long long>(a->reseed_interval));
        return kErrBadArgs;
    }
    if (a->personalization_length > kDrbgInputLimit) {
        std::printf("Invalid personalized string length received : %d\n",
                    a->personalization_length);
        return kErrBadArgs;
    }
    uint16_t entropy_len = sent_len(a->entropy, a->entropy_length);
    uint16_t text_len = sent_len(a->personalization, a->personalization_length);
    DrbgHeader header(text_len, entropy_len, a->prediction_resistance);
    uint8_t interval[8], nonce_len[8];
    // Both values travel as 8-byte big-endian words, so a nonce length of 16 becomes seven zero
    // bytes and 0x10.
    put_be64(interval, a->reseed_interval);
    put_be64(nonce_len, a->nonce_length);
    // The order of the inputs is part of the request: header, initial hash value, reseed interval,
    // entropy, nonce length, personalisation string. The entropy sits between the two fixed words,
    // and the header's lengths show whether the optional parts are there.
    return EngineRequest(kOpRandom, kClassData, a->session, Dma::ByteOnly)
        .context(a->context)
        .in(header.bytes, sizeof header.bytes)
        .in(kSha512InitialValue, sizeof kSha512InitialValue)
        .in(interval, sizeof interval)
        .in_opt(a->entropy, entropy_len)
        .in(nonce_len, sizeof nonce_len)
        .in_opt(a->personalization, text_len)
        .params(0, entropy_len ? kStepInit | kWithEntropy : kStepInit)
        .type(a->request_type, a->request_id)
        .send();
}

// Follows the same path as Zym2DrbgInit, but the request has no reseed interval and no nonce
// length.
extern "C" StatusCode Zym2DrbgReseed(DrbgReseedArgs *a) {
    if (StatusCode rc =
            check_drbg(a, a ? a->context : 0, a ? a->request_type : 0, a ? a->request_id : nullptr))
        return rc;
    if (a->entropy_length > kDrbgInputLimit) {
        std::printf("Invalid entropy length received : %hu\n", a->entropy_length);
        return kErrBadArgs;
    }
    if (a->additional_input_length > kDrbgInputLimit) {
        std::printf("Invalid additional input length received : %hu\n", a->additional_input_length);
        return kErrBadArgs;
    }
    uint16_t entropy_len = sent_len(a->entropy, a->entropy_length);
    uint16_t text_len = sent_len(a->additional_input, a->additional_input_length);
    DrbgHeader header(text_len, entropy_len, a->prediction_resistance);
    // Entropy comes before the additional input, while the header names their lengths the other
    // way round.
    return EngineRequest(kOpRandom, kClassData, a->session, Dma::ByteOnly)
        .context(a->context)
        .in(header.bytes, sizeof header.bytes)
        .in(kSha512InitialValue, sizeof kSha512InitialValue)
        .in_opt(a->entropy, entropy_len)
        .in_opt(a->additional_input, text_len)
        .params(0, entropy_len ? kStepReseed | kWithEntropy : kStepReseed)
        .type(a->request_type, a->request_id)
        .send();
}

extern "C" StatusCode Zym2DrbgGenerate(DrbgGenerateArgs *a) {
    if (StatusCode rc =
            check_drbg(a, a ? a->context : 0, a ? a->request_type : 0, a ? a->request_id : nullptr))
        return rc;
    uint16_t text_len = sent_len(a->additional_input, a->additional_input_length);
    // Generate brings no entropy: its length in the header is 0 and the step word goes out without
    // kWithEntropy.
    DrbgHeader header(text_len, 0, a->prediction_resistance);
    // The output length is given twice, as the size of the buffer and as the first param; both
    // must stay the same value.
    StatusCode rc = EngineRequest(kOpRandom, kClassData, a->session, Dma::ByteOnly)
                        .context(a->context)
                        .in(header.bytes, sizeof header.bytes)
                        .in(kSha512InitialValue, sizeof kSha512InitialValue)
                        .in_opt(a->additional_input, text_len)
                        .out(a->output, a->output_length)
                        .params(a->output_length, kStepGenerate)
                        .type(a->request_type, a->request_id)
                        .send();
    // The translation covers this one status; other failures reach the caller unchanged.
    return rc == kZeroBytesAsked ? ZYM2_SUCCESS : rc;
}
