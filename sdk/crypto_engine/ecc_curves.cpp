// The curve table and the dom2 prefix. Constant data; any thread.
#include "ecc_curves.h"

namespace zym2 {

namespace {

constexpr Curve kCurves[] = {
    {0, 24, 24},    // P-192
    {1, 28, 32},    // P-224
    {2, 32, 32},    // P-256
    {3, 48, 48},    // P-384
    {4, 66, 72},    // P-521
    {5, 56, 56},    // 448-bit size class of family 0
    {7, 40, 40},    // 320-bit size class of family 0
    {8, 64, 64},    // 512-bit size class of family 0
    {16, 24, 24},   // brainpoolP192r1
    {17, 28, 32},   // brainpoolP224r1
    {18, 32, 32},   // brainpoolP256r1
    {19, 48, 48},   // brainpoolP384r1
    {22, 20, 24},   // brainpoolP160r1
    {23, 40, 40},   // brainpoolP320r1
    {24, 64, 64},   // brainpoolP512r1
    {32, 24, 24},   // secp192k1
    {33, 28, 32},   // 224-bit size class of family 2
    {34, 32, 32},   // secp256k1
    {50, 32, 32},   // FRP256v1
    {130, 32, 32},  // X25519
    {133, 56, 56},  // X448
    {258, 32, 32},  // Ed25519
};

constexpr char kDom2Text[] = "SigEd25519 no Ed25519 collisions";
constexpr uint8_t kZeros[8] = {};

}  // namespace

const uint8_t kFieldOne[kEccField] = {1};

const Curve *find_curve(int32_t id) {
    for (const Curve &c : kCurves)
        if (c.id == id) return &c;
    return nullptr;
}

StatusCode send_signing(EngineRequest &r, uint16_t *prime_length, uint64_t key_handle,
                        uint32_t req_type, uint32_t *request_id) {
    const uint16_t L = *prime_length;
    StatusCode rc = r.params(static_cast<uint16_t>(L << 8), 0)
                        .rlen(static_cast<uint16_t>(2 * field_length(L) + 2))
                        .key(key_handle)
                        .attest()
                        .type(req_type, request_id)
                        .send();
    if (rc == ZYM2_SUCCESS || rc == kResponseTooSmall)
        *prime_length =
            static_cast<uint16_t>(get_be16(reinterpret_cast<const uint8_t *>(prime_length)) / 2);
    return rc;
}

Dom2Prefix::Dom2Prefix(uint8_t ph, const uint8_t *context, uint8_t context_length)
    : ph_(ph), context_length_(context ? context_length : 0), context_(context) {}

uint32_t Dom2Prefix::bytes() const {
    return round_up(length(), 8);
}

void Dom2Prefix::add(EngineRequest &r) const {
    r.in(kDom2Text, sizeof kDom2Text - 1).in(&ph_, 1).in(&context_length_, 1);
    r.in_opt(context_, context_length_);
    if (uint32_t fill = bytes() - length()) r.in(kZeros, fill);
}

}  // namespace zym2
