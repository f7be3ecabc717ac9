// Digest sizes by hash type and the FIPS 180-4 initial hash values H(0)
// that the engine's digest, HMAC and DRBG requests carry. Constant tables.
#ifndef ZYM2_HASH_TABLES_H
#define ZYM2_HASH_TABLES_H

#include <cstdint>

namespace zym2 {

// Digest size of hash types 1 to 11; 0 for any other type.
uint32_t digest_size(uint32_t hash_type);
inline bool hash_type_known(uint32_t hash_type) {
    return hash_type >= 1 && hash_type <= 11;
}

// H(0) of SHA-384, SHA-512 or SHA-224 for types 4, 5 and 6 as big-endian
// bytes (64, 64, 32); length 0 and no bytes for any other type.
struct InitialValue {
    const uint8_t *bytes;
    uint32_t len;
};
InitialValue initial_value(uint32_t hash_type);

// H(0) of SHA-512, the first input after every DRBG header.
extern const uint8_t kSha512InitialValue[64];

}  // namespace zym2

#endif
