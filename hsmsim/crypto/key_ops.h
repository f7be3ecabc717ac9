// Operations with stored keys: signing and verifying by the sign
// mechanisms of the key API, ECDH, the RSA-AES wrap of generate-and-wrap,
// and the AES-GCM sealing of masked and parked objects. Stateless; the
// results are HSM status words.
#ifndef HSMSIM_KEY_OPS_H
#define HSMSIM_KEY_OPS_H

#include <cstdint>

#include "attr_codec.h"
#include "key_object.h"

namespace hsmsim {

constexpr uint32_t kHsmKeyNotValid = 0x118, kHsmNotPermitted = 0x119, kHsmBadMechanism = 0x11F,
                   kHsmSignatureMismatch = 0xEF;

// Signs `msg` with a private key: PKCS#1 v1.5 and PSS (salt as long as the
// digest, MGF1 with the same hash) for RSA, DSA and ECDSA as DER
// signatures. 0, 0x11F for an unknown mechanism, 0x118 when the key's type
// does not fit it.
uint32_t sign_message(uint32_t mechanism, const PKey &key, uint32_t key_type, const AttrBytes &msg,
                      AttrBytes *sig);
// 0 when `sig` is good, 0xEF when not, or the mechanism's refusal.
uint32_t verify_message(uint32_t mechanism, const PKey &key, uint32_t key_type,
                        const AttrBytes &msg, const AttrBytes &sig);

// ECDH: the shared secret of a private key and a peer public key given as a
// DER SubjectPublicKeyInfo, the point octets of the same curve, or the raw
// key (X25519, X448). 0 or 0x81 (no such peer key), 0x118 (not an ECDH key).
uint32_t ecdh_secret(const PKey &priv, const AttrBytes &peer, SecretBytes *out);

// The digest of a message hash type number (1 MD5, 2 SHA-1, 3 SHA-256,
// 4 SHA-384, 5 SHA-512, 6 SHA-224, 8 to 11 SHA3-256, -384, -512, -224),
// or null.
const EVP_MD *message_hash(uint32_t type);

// The hash of a wrap by its type number (2 SHA-1, 3 SHA-256, 4 SHA-384,
// 5 SHA-512, 6 SHA-224), or null.
const EVP_MD *wrap_hash(uint32_t hash_type);

// RSA-AES key wrap (4180): a fresh AES-256 key under RSA-OAEP (the hash and
// MGF1 both `md`) followed by `material` wrapped under that key by RFC 5649.
// 0 and `out` with `rsa_len` the OAEP part's length, or 0x118 when the
// wrapping key is not RSA, or 0x80 when OpenSSL fails.
uint32_t rsa_aes_wrap(const PKey &wrapping, const EVP_MD *md, const SecretBytes &material,
                      AttrBytes *out, uint32_t *rsa_len);

// AES-GCM under a 16, 24 or 32-byte key with a 12-byte nonce; the tag (16
// bytes) follows the ciphertext. Open is false when the tag does not match.
bool gcm_seal(const SecretBytes &key, const uint8_t nonce[12], const AttrBytes &aad,
              const SecretBytes &plain, AttrBytes *out);
bool gcm_open(const SecretBytes &key, const uint8_t nonce[12], const AttrBytes &aad,
              const uint8_t *in, size_t len, SecretBytes *plain);

}  // namespace hsmsim

#endif
