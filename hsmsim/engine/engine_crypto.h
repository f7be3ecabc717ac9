// The crypto engine's primitives over OpenSSL EVP, fetched from the
// simulator's own library context (default and legacy providers, the
// latter for RC4). Pure functions on byte buffers; thread-safe. Every
// failure is the HSM status the engine answers.
#ifndef HSMSIM_ENGINE_CRYPTO_H
#define HSMSIM_ENGINE_CRYPTO_H

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "key_object.h"
#include "sim_types.h"

namespace hsmsim {

using EngineBytes = std::vector<uint8_t>;

// The simulator's library context; made on first use.
OSSL_LIB_CTX *engine_libctx();

struct CipherFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC_CTX *c) const { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacFree>;

enum class BlockMode : uint8_t { Cbc, Ecb, Ctr };

// AES (16, 24 or 32-byte key) or 3DES (24) in CBC, ECB or CTR (AES only).
// Encryption zero-pads a partial last block; decryption of one answers
// 0x0F. 0x118 when the key does not suit the cipher.
uint32_t block_cipher(bool des3, BlockMode mode, bool encrypt, const SecretBytes &key,
                      const uint8_t *iv, const uint8_t *in, size_t len, EngineBytes *out);

// AES-GCM in steps: a context keyed and given its IV and AAD (null when
// the key is not AES or OpenSSL refuses), fed data, then sealed (the
// 16-byte tag) or checked (true when `tag`, 4 to 16 bytes, matches).
constexpr size_t kGcmTag = 16;
CipherCtx gcm_start(bool encrypt, const SecretBytes &key, const uint8_t *iv, size_t iv_len,
                    const uint8_t *aad, size_t aad_len);
bool gcm_update(EVP_CIPHER_CTX *c, const uint8_t *in, size_t len, uint8_t *out);
bool gcm_seal_final(EVP_CIPHER_CTX *c, uint8_t *tag);
bool gcm_open_final(EVP_CIPHER_CTX *c, const uint8_t *tag, size_t tag_len);

// AES-GCM in one call with an IV of any length and a tag of 4 to 16 bytes; a tag that
// does not verify answers 0x12C.
uint32_t gcm_encrypt(const SecretBytes &key, const EngineBytes &iv, const EngineBytes &aad,
                     const uint8_t *in, size_t len, size_t tag_len, EngineBytes *out,
                     EngineBytes *tag);
uint32_t gcm_decrypt(const SecretBytes &key, const EngineBytes &iv, const EngineBytes &aad,
                     const uint8_t *in, size_t len, const EngineBytes &tag, EngineBytes *out);
// AES-CCM with a nonce of 7 to 13 bytes.
uint32_t ccm_encrypt(const SecretBytes &key, const EngineBytes &nonce, const EngineBytes &aad,
                     const uint8_t *in, size_t len, size_t tag_len, EngineBytes *out,
                     EngineBytes *tag);
uint32_t ccm_decrypt(const SecretBytes &key, const EngineBytes &nonce, const EngineBytes &aad,
                     const uint8_t *in, size_t len, const EngineBytes &tag, EngineBytes *out);

// RC4 key stream state on a key.
uint32_t rc4_start(const SecretBytes &key, CipherCtx *ctx);
uint32_t rc4_apply(EVP_CIPHER_CTX *ctx, const uint8_t *in, size_t len, EngineBytes *out);

// Hash types by their wire numbers: 1 MD5 to 6 SHA-224, 8 to 11 SHA-3,
// 12 and 13 SHAKE; null for the others (7 included).
const EVP_MD *engine_md(uint32_t hash_type);
bool is_shake(uint32_t hash_type);
// FIPS 180-4 H(0) of SHA-384, SHA-512 and SHA-224 as the engine's requests
// carry it (types 4, 5, 6); empty for the other types.
EngineBytes initial_hash_value(uint32_t hash_type);

uint32_t digest_start(uint32_t hash_type, MdCtx *ctx);
uint32_t digest_update(EVP_MD_CTX *ctx, const uint8_t *in, size_t len);
// SHAKE types squeeze `len` bytes; the others give their digest.
uint32_t digest_finish(EVP_MD_CTX *ctx, size_t len, EngineBytes *out);

// HMAC on a hash type, CMAC on an AES or 3DES key.
uint32_t hmac_start(uint32_t hash_type, const SecretBytes &key, MacCtx *ctx);
uint32_t cmac_start(bool des3, const SecretBytes &key, MacCtx *ctx);
uint32_t mac_update(EVP_MAC_CTX *ctx, const uint8_t *in, size_t len);
uint32_t mac_finish(EVP_MAC_CTX *ctx, EngineBytes *out);

// Constant-time equality of the first `len` bytes of two buffers.
bool same_bytes(const uint8_t *a, const uint8_t *b, size_t len);

}  // namespace hsmsim

#endif
