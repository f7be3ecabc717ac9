// The attestation check of a reply: its last 256 bytes are the HSM's RSA
// PKCS#1 v1.5 type-1 block around the raw SHA-256 of the bytes before them,
// checked with the key of the type-16 certificate read through the daemon.
#ifndef KEYUTIL_ATTEST_CHECK_H
#define KEYUTIL_ATTEST_CHECK_H

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>

namespace keyutil {

constexpr size_t kAttestSignatureLen = 256;

// 0 pass, 1 fail. Asked for, an attestation that is missing (no buffer, 256
// bytes or fewer, an all-zero signature) fails.
int verifyAttestation(uint32_t session, const uint8_t *response, size_t len);
// A new 32-byte SHA-256 digest (the caller frees it), or null.
uint8_t *hashSHA256(const uint8_t *data, size_t len);
// 1 verified, 0 not; -1 when no certificate can be read ("Certificate null").
int verifySignature(BIO *cert_pem, const uint8_t *sig, size_t sig_len, const uint8_t *data,
                    size_t data_len);

}  // namespace keyutil

#endif
