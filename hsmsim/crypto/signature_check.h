// Signatures a node checks for its login commands: SHA-256 signatures
// (RSA PKCS#1 v1.5 or ECDSA) over a password block, verified with the key of
// a PEM file that holds a public key, a certificate or a private key, or
// with a user's 512-byte RSA public-key block (modulus, then the exponent
// right-aligned, both big-endian).
#ifndef HSMSIM_SIGNATURE_CHECK_H
#define HSMSIM_SIGNATURE_CHECK_H

#include <string>

#include "wire.h"

namespace hsmsim {

// True when `sig` is a signature of `data` by the key of `pem_path`; false
// with the reason otherwise (unreadable file, bad signature).
bool verify_sha256_signature(const std::string &pem_path, const Bytes &data, const Bytes &sig,
                             std::string *why);

constexpr size_t kRsaKeyBlockLen = 512;

// True when `sig` is an RSA PKCS#1 v1.5 SHA-256 signature of `data` by the
// key of a 512-byte public-key block; false with the reason otherwise.
bool verify_sha256_with_key_block(const Bytes &block, const uint8_t *data, size_t len,
                                  const uint8_t *sig, size_t sig_len, std::string *why);

}  // namespace hsmsim

#endif
