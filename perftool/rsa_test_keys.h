// The built-in RSA test keys (public exponent 65537), one per modulus size.
#ifndef PERFTOOL_RSA_TEST_KEYS_H
#define PERFTOOL_RSA_TEST_KEYS_H

#include <cstddef>
#include <cstdint>

namespace perftool {

struct RsaTestKey {
    uint32_t bits;
    const uint8_t *modulus;  // bits / 8 bytes
    const uint8_t *der;      // PKCS#8
    size_t der_len;
    const uint8_t *modulus_and_exponent;  // modulus, then private exponent: bits / 4 bytes
};

extern const RsaTestKey kRsaTestKeys[4];

}  // namespace perftool

#endif
