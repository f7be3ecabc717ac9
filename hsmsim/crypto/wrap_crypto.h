// The wrapping mechanisms of the simulated HSM on OpenSSL's EVP interface:
// AES key wrap (RFC 3394, RFC 5649, RFC 3394 over padded input), AES-ECB,
// AES-CBC and AES-GCM, RSA-OAEP and PKCS#1 v1.5, RSA-AES and ECDH-AES. What
// is wrapped is key material: a secret key's value or a private key's
// PKCS#8 DER. Stateless; results are HSM status words.
#ifndef HSMSIM_WRAP_CRYPTO_H
#define HSMSIM_WRAP_CRYPTO_H

#include <cstdint>

#include "attr_codec.h"
#include "key_object.h"

namespace hsmsim {

constexpr uint32_t kMechRsaOaep = 9, kMechEcdhAes = 4179, kMechRsaAesWrap = 4180,
                   kMechAesEcb = 4225, kMechAesCbc = 4226, kMechAesCbcPad = 4229,
                   kMechAesGcm = 4231, kMechAesKw = 4240, kMechAesKwp = 4241,
                   kMechAesKwPkcs5 = 4242;
constexpr uint32_t kWrapFlagPkcs1 = 0x2000;
constexpr uint32_t kHsmIntegrity = 0x129;
constexpr size_t kGcmIvLen = 12;

// How a wrap or unwrap is asked for, as its request gives it.
struct WrapSpec {
    uint32_t mechanism = 0;
    uint32_t flags = 0;   // bits 0-7 hash type (0xFF SHA-1), 0x2000 PKCS#1 v1.5, 16-17 ECB pad
    AttrBytes iv;         // AES key wraps: 8 bytes (zero: the default); CBC: 16
    AttrBytes aad;        // AES-GCM
    AttrBytes gcm_iv;     // AES-GCM unwrap: the 12 bytes the wrap chose
    AttrBytes tag;        // AES-GCM unwrap
    size_t tag_len = 16;  // AES-GCM wrap
    uint32_t kdf_type = 0, aes_size = 0;  // ECDH-AES
    AttrBytes salt, label;
    bool has_salt = false;
};

// The mechanisms the HSM wraps and unwraps with (others answer 0x11F).
bool wrap_mechanism_known(uint32_t mechanism);

// Wraps `material` under `key` (a secret AES key, an RSA or EC key pair's
// object or public key). AES-GCM returns its chosen IV and tag apart.
// 0, 0x118 a wrapping key of the wrong kind, 0x11F, 0x81 bad lengths.
uint32_t wrap_material(const WrapSpec &s, const KeyObject &key, const SecretBytes &material,
                       AttrBytes *out, AttrBytes *gcm_iv, AttrBytes *tag);
// The reverse; 0x129 when an integrity or padding check fails.
uint32_t unwrap_material(const WrapSpec &s, const KeyObject &key, const AttrBytes &in,
                         SecretBytes *material);

// RFC 3394 (4240, 4242) or RFC 5649 (4241) of a buffer; an all-zero
// initial value is the mechanism's default.
uint32_t aes_key_wrap(bool wrap, uint32_t mechanism, const SecretBytes &key, const AttrBytes &iv,
                      const uint8_t *in, size_t len, SecretBytes *out);

}  // namespace hsmsim

#endif
