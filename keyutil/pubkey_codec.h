// Public keys between the host's PEM SubjectPublicKeyInfo and the values
// the HSM keeps: RSA modulus and exponent, DSA DER SubjectPublicKeyInfo, EC
// point octets with the curve, raw X25519/X448/Ed25519 keys.
#ifndef KEYUTIL_PUBKEY_CODEC_H
#define KEYUTIL_PUBKEY_CODEC_H

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>

#include "zym2_status.h"

namespace keyutil {

constexpr StatusCode kAllocFailed = 0x40000101;
constexpr StatusCode kWriteFailed = 0x40000224;

// What an import sends: the key data and the numbers of its type.
struct PubKeyValues {
    uint32_t key_type = 0;
    uint8_t *data = nullptr;  // OPENSSL_malloc'd
    uint32_t data_len = 0;
    uint32_t bits = 0;      // RSA modulus bits (8 x bytes) or DSA key bits
    uint32_t exponent = 0;  // RSA
    uint32_t curve_id = 0;  // EC: OpenSSL's curve identifier
    ~PubKeyValues();
};

// Reads a PEM public key of `len` bytes into its values, printing the
// import's messages (and the library's error queue on the error stream).
// 0; 0x4000021c unusable input; 0x40000101 no memory or an empty value.
StatusCode read_public_key_values(const uint8_t *pem, size_t len, const char *file_name,
                                  PubKeyValues *out);

// Writes the PEM SubjectPublicKeyInfo of an export's reply bytes to `out`:
// RSA (modulus, then the exponent in the last 4 bytes of a field as long),
// DSA (DER SubjectPublicKeyInfo), EC on a named curve or raw
// X25519/X448/Ed25519 (curve id). Prints the export's messages; 0 or the
// export's failure status. FRP256V1 is not written here.
StatusCode write_public_key_pem(BIO *out, uint32_t key_type, uint32_t curve_id,
                                const uint8_t *bytes, uint32_t len);

}  // namespace keyutil

#endif
