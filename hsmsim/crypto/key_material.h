// Key material of the simulated HSM on OpenSSL's EVP interface: generating
// secret keys and key pairs, key check values, the public values of a key
// pair as attributes and as opcode 31 exports them, DER forms for moving a
// key, and the key derivation of password-based keys. Stateless but for the
// DSA domain parameters, which are made once per size and process and
// shared (under a lock) by every node.
#ifndef HSMSIM_KEY_MATERIAL_H
#define HSMSIM_KEY_MATERIAL_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "attr_codec.h"
#include "key_object.h"

namespace hsmsim {

// Curve numbers an EC key carries in OBJ_ATTR_MODULUS_BITS (OpenSSL NIDs),
// with the three curves that are not Weierstrass curves, and the custom
// curve whose points are stored as given.
constexpr uint32_t kNidX25519 = 1034, kNidX448 = 1035, kNidEd25519 = 1087, kCurveFrp = 0xFFFF;

// Random bytes for a secret key of `type` (3DES with odd parity).
SecretBytes random_secret(uint32_t type, size_t len);

// The check value of a secret key: the first 3 bytes of the key's
// encryption of a zero block (AES, 3DES), or of HMAC-SHA-256 over 16 zero
// bytes (generic secrets). Empty for other types.
AttrBytes key_check_value(uint32_t type, const SecretBytes &value);

// Key pairs; null when OpenSSL refuses the parameters.
PKey generate_rsa(uint32_t bits, uint64_t exponent);
PKey generate_dsa(uint32_t prime_bits);
PKey generate_ec(uint32_t curve);  // a named curve, X25519, X448, Ed25519 or kCurveFrp
bool curve_known(uint32_t curve);

// The public half of a key pair, as a key of its own.
PKey public_half(const PKey &pair);

// The attributes that describe a key pair's public values: RSA modulus,
// modulus bits and exponent; DSA prime, subprime, base and prime bits; EC
// curve number (in MODULUS_BITS). Private keys of RSA add the CRT length.
std::map<uint32_t, AttrBytes> public_attributes(const PKey &key, uint32_t type, bool is_private);

// What opcode 31 answers for a key: RSA modulus then the exponent
// right-aligned in a field of the modulus' length; DSA a DER
// SubjectPublicKeyInfo; EC the uncompressed point; X25519, X448 and Ed25519
// the raw public key. Empty when the key has none of these forms.
AttrBytes export_public(const PKey &key, uint32_t type);

// A public key from the values a create-object request carries; null when
// they do not make one.
PKey rsa_public_from(const AttrBytes &modulus, uint64_t exponent);
// A private RSA key of modulus, public and private exponent alone (no CRT
// components), as an import in modulus-and-exponent form brings it.
PKey rsa_private_from(const uint8_t *modulus, const uint8_t *private_exponent, size_t len,
                      uint64_t exponent);
PKey public_from_value(uint32_t type, uint32_t curve, const AttrBytes &value);

// DER forms: PKCS#8 for a private key, SubjectPublicKeyInfo for a public one.
SecretBytes private_der(const PKey &key);
AttrBytes public_der(const PKey &key);
PKey private_from_der(const uint8_t *p, size_t len);
PKey public_from_der(const uint8_t *p, size_t len);

// PBKDF2 with HMAC-SHA-1 (`sha256` false) or HMAC-SHA-256.
SecretBytes pbkdf2(const AttrBytes &password, const AttrBytes &salt, uint32_t iterations,
                   bool sha256, size_t len);

// The type of an EVP key as the HSM numbers it (RSA 0, DSA 1, EC 3), or -1.
int key_type_of(const PKey &key);
// The curve number of an EC key (X25519, X448, Ed25519 included), or 0.
uint32_t curve_of(const PKey &key);

}  // namespace hsmsim

#endif
