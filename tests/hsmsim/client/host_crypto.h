// The host's side of the key store tests: check values, key wrap, OAEP,
// PBKDF2 and signatures computed with OpenSSL directly, to hold against
// what a node answers. Stateless; any thread.
#ifndef HSMSIM_HOST_CRYPTO_H
#define HSMSIM_HOST_CRYPTO_H

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace simtest {

using HostBytes = std::vector<uint8_t>;
using HostKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// First 3 bytes of the key's encryption of a zero block (AES by its
// length, 3DES), or of HMAC-SHA-256 over 16 zero bytes.
enum class KcvKind { Aes, Des3, Hmac };
HostBytes host_kcv(const HostBytes &key, KcvKind kind);

HostKey host_rsa(int bits);
HostBytes host_public_der(EVP_PKEY *k);
HostKey host_public_from_der(const HostBytes &der);
HostKey host_private_from_der(const HostBytes &der);

// RSA-OAEP decryption with `md` as hash and MGF1 hash; empty on failure.
HostBytes host_oaep_decrypt(EVP_PKEY *k, const EVP_MD *md, const HostBytes &in);
// RFC 5649 key unwrap; empty on failure.
HostBytes host_kwp_unwrap(const HostBytes &kek, const HostBytes &in);

HostBytes host_pbkdf2(const std::string &password, const HostBytes &salt, int iterations,
                      const EVP_MD *md, size_t len);

// Sign and verify a message with a digest and, for RSA, PKCS#1 v1.5 or PSS
// (salt as long as the digest).
HostBytes host_sign(EVP_PKEY *k, const EVP_MD *md, bool pss, const HostBytes &msg);
bool host_verify(EVP_PKEY *k, const EVP_MD *md, bool pss, const HostBytes &msg,
                 const HostBytes &sig);

// The RSA public key of a modulus and an exponent.
HostKey host_rsa_public(const HostBytes &modulus, const HostBytes &exponent);
// The public value of an EC key in octets, or a raw key's public bytes.
HostBytes host_ec_point(EVP_PKEY *k);

// Checks an attestation: the last 256 bytes of `out` are the type-1 block
// around SHA-256 of the bytes before them, under `attestation_key` (DER
// SubjectPublicKeyInfo).
bool host_attestation_ok(const HostBytes &attestation_key, const HostBytes &out);

}  // namespace simtest

#endif
