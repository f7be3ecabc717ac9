// verify's decoding of a signature file: arbitrary bytes as a DER
// ECDSA-Sig-Value padded to each coordinate length (the first byte picks
// it), and as a DigestInfo compared with a digest. Nothing is written past
// the 80-byte r and s buffers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sign_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size == 0) return 0;
    static const int kCurves[] = {0, 1, 2, 3, 4, 5, 7, 8, 22, 130, 133, 99};
    const int curve = kCurves[data[0] % (sizeof kCurves / sizeof kCurves[0])];
    const uint32_t len = keyutil::coordinate_length(curve);
    uint8_t r[keyutil::kCoordinateBufLen + 16], s[keyutil::kCoordinateBufLen + 16];
    std::memset(r, 0xA5, sizeof r);
    std::memset(s, 0xA5, sizeof s);
    if (keyutil::decode_ecdsa_signature(data + 1, size - 1, len, r, s) == 0 &&
        len > keyutil::kCoordinateBufLen)
        std::abort();
    for (size_t i = keyutil::kCoordinateBufLen; i < sizeof r; ++i)
        if (r[i] != 0xA5 || s[i] != 0xA5) std::abort();
    static const uint8_t digest[64] = {};
    for (uint32_t hash = 1; hash <= 6; ++hash)
        keyutil::digest_info_matches(data, size, hash, digest, 32);
    return 0;
}
