// AES pieces the engine's AEAD commands share: the stored AES key a request
// names, and GCM on OpenSSL's cipher contexts (started with key, IV and
// AAD, fed in parts, sealed or checked at the end). Stateless.
#ifndef HSMSIM_ENGINE_AES_H
#define HSMSIM_ENGINE_AES_H

#include <openssl/evp.h>

#include <memory>

#include "engine_request.h"

namespace hsmsim {

constexpr size_t kGcmTag = 16;

// A secret AES key of 16, 24 or 32 bytes, or null with `a` failed (0x118,
// or the key store's status).
const SecretBytes *aes_key(CommandCtx &ctx, const Request &req, uint64_t handle, Answer &a);

using CipherCtx = std::shared_ptr<EVP_CIPHER_CTX>;
CipherCtx new_cipher();

// A GCM context keyed and given its IV and AAD; null when OpenSSL refuses.
CipherCtx gcm_start(bool encrypt, const SecretBytes &key, const uint8_t *iv, size_t iv_len,
                    const uint8_t *aad, size_t aad_len);
bool gcm_update(EVP_CIPHER_CTX *c, const uint8_t *in, size_t len, uint8_t *out);
// Ends an encryption: the 16-byte tag.
bool gcm_seal_final(EVP_CIPHER_CTX *c, uint8_t *tag);
// Ends a decryption: true when `tag` (4 to 16 bytes) matches.
bool gcm_open_final(EVP_CIPHER_CTX *c, const uint8_t *tag, size_t tag_len);

}  // namespace hsmsim

#endif
