/* Public-key calls of the crypto engine: RSA (PKCS#1 v1.5 and v2.2) with
 * keys stored on the HSM, modular exponentiation, ECC point arithmetic,
 * ECDSA and EdDSA. The rules of zym2_crypto.h hold: request type 0
 * blocking, 1 non-blocking (with a request-id out, 0x40000206 without), any
 * other type refused with 0x40000206; a call that refuses non-blocking
 * requests refuses every non-zero type. The result is the transport's
 * error, else the daemon's or the HSM's status; nothing is sent after a
 * refusal. Values (moduli, coordinates, scalars, digests, signatures)
 * travel in the byte order the caller holds them. */
#ifndef ZYM2_CRYPTO_PK_H
#define ZYM2_CRYPTO_PK_H

#include <stdint.h>

#include "zym2_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- RSA with a stored key ----
 * Moduli of 17 to 512 bytes (CRT forms: 34 to 512 and even), else
 * 0x40000180; block type 0 or 1 (0x40000185). Length-prefixed calls take a
 * length variable: in, the output buffer's size (its low 16 bits); out,
 * after 0 or 183, the length the HSM reports (183: the output did not fit
 * and the length is the size needed); after another failure of a blocking
 * call, its old value. After a non-blocking call its first two bytes hold
 * the HSM's length as it came, big-endian. With the context flag 1 the
 * output argument points at the 8-byte HSM context handle that keeps the
 * result, and nothing comes back. */

/* Input shorter than modulus - 10 bytes (0x4000020f); output of the
 * modulus length. */
StatusCode Zym2Pkcs1v15Enc(uint32_t session, uint32_t req_type, uint64_t key_handle,
                           uint32_t block_type, uint16_t modulus_length, uint16_t input_length,
                           const uint8_t *input, uint8_t *output, uint32_t *request_id);
StatusCode Zym2Pkcs1v15CrtEnc(uint32_t session, uint32_t req_type, uint64_t key_handle,
                              uint32_t block_type, uint16_t modulus_length, uint16_t input_length,
                              const uint8_t *input, uint8_t *output, uint32_t *request_id);
/* The input is modulus_length bytes; *length_out receives the HSM's
 * length big-endian, the output modulus_length bytes. */
StatusCode Zym2Pkcs1v15Dec(uint32_t session, uint32_t req_type, uint64_t key_handle,
                           uint32_t block_type, uint16_t modulus_length, const uint8_t *input,
                           uint8_t *output, uint32_t context_flag, uint16_t *length_out,
                           uint32_t *request_id);
StatusCode Zym2Pkcs1v15CrtDec(uint32_t session, uint32_t req_type, uint64_t key_handle,
                              uint32_t block_type, uint16_t modulus_length, const uint8_t *input,
                              uint8_t *output, uint32_t context_flag, uint16_t *length_out,
                              uint32_t *request_id);
/* Length-prefixed (0x40000206 without a length variable). */
StatusCode Zym2Pkcs1v15Dec2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                            uint32_t block_type, uint16_t modulus_length, const uint8_t *input,
                            uint8_t *output, uint32_t context_flag, uint16_t *length,
                            uint32_t *request_id);

/* Always the large-modulus engine; CRT flag and mode flag (mode 1 needs
 * block type 0) as given. Length-prefixed. */
StatusCode Zym2Pkcs1v15EncCommon(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                 uint32_t block_type, uint32_t crt, uint32_t mode,
                                 uint16_t input_length, const uint8_t *input, uint8_t *output,
                                 uint64_t *length, uint32_t *request_id);
StatusCode Zym2Pkcs1v15Enc2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                            uint32_t block_type, uint16_t input_length, const uint8_t *input,
                            uint8_t *output, uint64_t *length, uint32_t *request_id);
StatusCode Zym2Pkcs1v15CrtEnc2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                               uint32_t block_type, uint16_t input_length, const uint8_t *input,
                               uint8_t *output, uint64_t *length, uint32_t *request_id);
StatusCode Zym2Pkcs1v15SignRecover(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                   uint32_t block_type, uint32_t crt, uint32_t mode,
                                   uint16_t input_length, const uint8_t *input, uint8_t *output,
                                   uint64_t *length, uint32_t *request_id);

/* Modes of Zym2Pkcs1v15DecCommon. */
enum { ZYM2_V15_DECRYPT = 0, ZYM2_V15_RECOVER = 1, ZYM2_V15_VERIFY = 2 };
/* Decrypt and recover are length-prefixed; verify answers by status and
 * takes the message as its second input. */
StatusCode Zym2Pkcs1v15DecCommon(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                 uint32_t block_type, uint32_t mode, uint32_t crt,
                                 uint16_t modulus_length, const uint8_t *input,
                                 uint16_t second_length, const uint8_t *second,
                                 uint32_t context_flag, uint8_t *output, uint64_t *length,
                                 uint32_t *request_id);
StatusCode Zym2Pkcs1v15Verify(uint32_t session, uint32_t req_type, uint32_t crt,
                              uint64_t key_handle, uint16_t modulus_length, uint16_t message_length,
                              const uint8_t *message, const uint8_t *signature,
                              uint32_t *request_id);
StatusCode Zym2Pkcs1v15VerifyRecover(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                     uint32_t block_type, uint32_t crt, uint16_t modulus_length,
                                     const uint8_t *input, uint8_t *output, uint32_t context_flag,
                                     uint64_t *length, uint32_t *request_id);
StatusCode Zym2Pkcs1v15CrtDec2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                               uint32_t block_type, uint16_t modulus_length, const uint8_t *input,
                               uint8_t *output, uint32_t context_flag, uint64_t *length,
                               uint32_t *request_id);

/* PKCS#1 v2.2: OAEP (padding 2) and PSS (padding 3) with MGF1 on the hash
 * type's digest; a non-zero flag selects the engine's v2.2 form. Wrong
 * padding or digest length: 0x40000206; OAEP input not shorter than
 * modulus - 2 x digest size - 1: 0x4000020f. */
StatusCode Zym2Pkcs1v22Enc(uint32_t session, uint32_t req_type, uint64_t key_handle,
                           uint32_t padding, uint32_t hash_type, uint32_t flag,
                           uint16_t modulus_length, uint16_t input_length, const uint8_t *input,
                           uint8_t *output, uint32_t *request_id);
StatusCode Zym2Pkcs1v22Enc2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                            uint32_t padding, uint32_t hash_type, uint32_t flag,
                            uint16_t input_length, const uint8_t *input, uint8_t *output,
                            uint16_t *length, uint32_t *request_id);
/* The output holds input_length - 4 bytes; *length_word receives the
 * HSM's 4-byte word as it sends it. Input below 4 bytes: 0x40000180. */
StatusCode Zym2Pkcs1v22Dec(uint32_t session, uint32_t req_type, uint64_t key_handle,
                           uint32_t padding, uint32_t hash_type, uint32_t flag,
                           uint16_t input_length, const uint8_t *input, uint8_t *output,
                           uint32_t *length_word, uint32_t context_flag, uint32_t *request_id);
StatusCode Zym2Pkcs1v22Dec2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                            uint32_t padding, uint32_t hash_type, uint32_t flag,
                            uint16_t input_length, const uint8_t *input, uint8_t *output,
                            uint16_t *length, uint32_t context_flag, uint32_t *request_id);
/* The input is the digest (its size for the hash type). */
StatusCode Zym2Pkcs1v22Sign(uint32_t session, uint32_t req_type, uint64_t key_handle,
                            uint32_t padding, uint32_t hash_type, uint32_t flag,
                            uint16_t modulus_length, uint16_t input_length, const uint8_t *input,
                            uint8_t *output, uint32_t *request_id);
/* With the salt flag the salt length is sent; else the HSM uses the
 * digest length. Length-prefixed. */
StatusCode Zym2Pkcs1v22SignCommon(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                  uint32_t padding, uint32_t hash_type, uint32_t flag,
                                  uint16_t input_length, const uint8_t *input, uint32_t salt_flag,
                                  uint32_t salt_length, uint8_t *output, uint16_t *length,
                                  uint32_t *request_id);
StatusCode Zym2Pkcs1v22Sign2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                             uint32_t padding, uint32_t hash_type, uint32_t flag,
                             uint16_t input_length, const uint8_t *input, uint8_t *output,
                             uint16_t *length, uint32_t *request_id);
StatusCode Zym2Pkcs1v22SignWithSalt(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                    uint32_t padding, uint32_t hash_type, uint32_t flag,
                                    uint16_t input_length, const uint8_t *input, uint32_t salt_flag,
                                    uint32_t salt_length, uint8_t *output, uint16_t *length,
                                    uint32_t *request_id);
/* The output holds signature_length bytes. */
StatusCode Zym2Pkcs1v22Verify(uint32_t session, uint32_t req_type, uint64_t key_handle,
                              uint32_t padding, uint32_t hash_type, uint16_t signature_length,
                              uint16_t digest_length, const uint8_t *digest,
                              const uint8_t *signature, uint8_t *output, uint32_t *request_id);
/* Length-prefixed; without an output only the 2-byte length comes back. */
StatusCode Zym2Pkcs1v22VerifyCommon(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                    uint32_t padding, uint32_t hash_type, uint16_t signature_length,
                                    uint16_t digest_length, const uint8_t *digest,
                                    uint32_t salt_flag, uint32_t salt_length,
                                    const uint8_t *signature, uint8_t *output, uint16_t *length,
                                    uint32_t *request_id);
StatusCode Zym2Pkcs1v22Verify2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                               uint32_t padding, uint32_t hash_type, uint16_t signature_length,
                               uint16_t digest_length, const uint8_t *digest,
                               const uint8_t *signature, uint8_t *output, uint16_t *length,
                               uint32_t *request_id);
/* Blocking only; answer by status (what the HSM sends back is not kept). */
StatusCode Zym2Pkcs1v22VerifyWithSalt(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                      uint32_t padding, uint32_t hash_type,
                                      uint16_t signature_length, uint16_t digest_length,
                                      const uint8_t *digest, uint32_t salt_flag,
                                      uint32_t salt_length, const uint8_t *signature,
                                      uint32_t *request_id);
StatusCode Zym2Pkcs1v22VerifyWithSalt2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                       uint32_t padding, uint32_t hash_type, uint16_t digest_length,
                                       const uint8_t *digest, uint32_t salt_flag,
                                       uint32_t salt_length, const uint8_t *signature,
                                       uint16_t signature_length, uint32_t *request_id);

/* ---- modular exponentiation ---- */

/* input ^ key material mod modulus, the key material in the request (CRT:
 * p, q, dP, dQ, qInv of half the modulus length each); the output holds
 * modulus_length bytes. */
StatusCode Zym2ModExp(uint32_t session, uint32_t req_type, uint16_t input_length,
                      const uint8_t *input, uint16_t key_length, const uint8_t *key_material,
                      uint16_t modulus_length, const uint8_t *modulus, uint8_t *output,
                      uint32_t *request_id);
StatusCode Zym2ModExpCrt(uint32_t session, uint32_t req_type, uint16_t input_length,
                         const uint8_t *input, uint16_t key_length, const uint8_t *key_material,
                         uint16_t modulus_length, const uint8_t *modulus, uint8_t *output,
                         uint32_t *request_id);
StatusCode Zym2ModExpWithKeyOnHSM(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                  uint32_t flag, uint16_t input_length, const uint8_t *input,
                                  uint16_t output_length, uint8_t *output, uint32_t *request_id);
/* Mode word 0, 0x8000, 0x8800, 0x9000, 0xa000 or 0xc000 (else
 * 0x40000206). Length-prefixed, but the length is not restored after a
 * failure. */
StatusCode Zym2ModExpWithKeyOnHSMCommon(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                        uint32_t flag, uint16_t mode_word, uint16_t input_length,
                                        const uint8_t *input, uint16_t *length, uint8_t *output,
                                        uint32_t *request_id);
StatusCode Zym2RawRSAPubOpWithKeyOnHSM(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                       uint32_t flag, uint16_t input_length, const uint8_t *input,
                                       uint16_t *length, uint8_t *output, uint32_t *request_id);
StatusCode Zym2RawRSAPrivOpWithKeyOnHSM(uint32_t session, uint32_t req_type, uint64_t key_handle,
                                        uint32_t flag, uint16_t input_length, const uint8_t *input,
                                        uint16_t *length, uint8_t *output, uint32_t *request_id);
StatusCode Zym2RawRSASignRecoveryWithKeyOnHSM(uint32_t session, uint32_t req_type,
                                              uint64_t key_handle, uint32_t flag,
                                              uint16_t input_length, const uint8_t *input,
                                              uint16_t *length, uint8_t *output,
                                              uint32_t *request_id);
StatusCode Zym2RawRSAVerifyRecoveryWithKeyOnHSM(uint32_t session, uint32_t req_type,
                                                uint64_t key_handle, uint32_t flag,
                                                uint16_t input_length, const uint8_t *input,
                                                uint16_t *length, uint8_t *output,
                                                uint32_t *request_id);

/* ---- ECC ----
 * Curve identifiers (the engine's own numbering) and L, the length of a
 * coordinate, scalar, prime or signature half, and F, L rounded up to 8:
 * 0 P-192 (24), 1 P-224 (28, F 32), 2 P-256 (32), 3 P-384 (48), 4 P-521
 * (66, F 72), 5 (56), 7 (40), 8 (64), 16 brainpoolP192r1 (24), 17 -P224r1
 * (28, F 32), 18 -P256r1 (32), 19 -P384r1 (48), 22 -P160r1 (20, F 24),
 * 23 -P320r1 (40), 24 -P512r1 (64), 32 secp192k1 (24), 33 (28, F 32),
 * 34 secp256k1 (32), 50 FRP256v1 (32), 130 X25519 (32), 133 X448 (56),
 * 258 Ed25519 (32). Any other identifier: "Invalid Curve provided",
 * 0x40000206. Every value and result buffer of a call with lengths, and the
 * r and s buffers of Zym2ECDSASign, hold F bytes: F bytes are sent (L of
 * them meaningful) and F bytes come back. */
enum {
    ZYM2_CURVE_P192 = 0,
    ZYM2_CURVE_P224 = 1,
    ZYM2_CURVE_P256 = 2,
    ZYM2_CURVE_P384 = 3,
    ZYM2_CURVE_P521 = 4,
    ZYM2_CURVE_BRAINPOOL_P256R1 = 18,
    ZYM2_CURVE_SECP256K1 = 34,
    ZYM2_CURVE_FRP256V1 = 50,
    ZYM2_CURVE_X25519 = 130,
    ZYM2_CURVE_X448 = 133,
    ZYM2_CURVE_ED25519 = 258
};

/* Point arithmetic with explicit lengths, each of which must be F
 * (0x40000206). A Montgomery curve's multiplication may leave out y and
 * Ry. The forms WithLen take 16-bit lengths. */
StatusCode Zym2PointAddcommon(uint32_t session, uint32_t req_type, int32_t curve,
                              const uint8_t *prime, uint32_t prime_length, const uint8_t *p1x,
                              uint32_t p1x_length, const uint8_t *p1y, uint32_t p1y_length,
                              const uint8_t *p2x, uint32_t p2x_length, const uint8_t *p2y,
                              uint32_t p2y_length, uint8_t *rx, uint32_t rx_length, uint8_t *ry,
                              uint32_t ry_length, uint32_t *request_id);
StatusCode Zym2PointAddWithLen(uint32_t session, uint32_t req_type, int32_t curve,
                               const uint8_t *prime, uint16_t prime_length, const uint8_t *p1x,
                               uint16_t p1x_length, const uint8_t *p1y, uint16_t p1y_length,
                               const uint8_t *p2x, uint16_t p2x_length, const uint8_t *p2y,
                               uint16_t p2y_length, uint8_t *rx, uint16_t rx_length, uint8_t *ry,
                               uint16_t ry_length, uint32_t *request_id);
StatusCode Zym2PointDoubleCommon(uint32_t session, uint32_t req_type, int32_t curve,
                                 const uint8_t *prime, uint32_t prime_length, const uint8_t *px,
                                 uint32_t px_length, const uint8_t *py, uint32_t py_length,
                                 uint8_t *rx, uint32_t rx_length, uint8_t *ry, uint32_t ry_length,
                                 uint32_t *request_id);
StatusCode Zym2PointDoubleWithLen(uint32_t session, uint32_t req_type, int32_t curve,
                                  const uint8_t *prime, uint16_t prime_length, const uint8_t *px,
                                  uint16_t px_length, const uint8_t *py, uint16_t py_length,
                                  uint8_t *rx, uint16_t rx_length, uint8_t *ry, uint16_t ry_length,
                                  uint32_t *request_id);
StatusCode Zym2PointMulCommon(uint32_t session, uint32_t req_type, int32_t curve,
                              const uint8_t *prime, uint32_t prime_length, const uint8_t *scalar,
                              uint32_t scalar_length, const uint8_t *px, uint32_t px_length,
                              const uint8_t *py, uint32_t py_length, uint8_t *rx,
                              uint32_t rx_length, uint8_t *ry, uint32_t ry_length,
                              uint32_t *request_id);
StatusCode Zym2PointMulWithLen(uint32_t session, uint32_t req_type, int32_t curve,
                               const uint8_t *prime, uint16_t prime_length, const uint8_t *scalar,
                               uint16_t scalar_length, const uint8_t *px, uint16_t px_length,
                               const uint8_t *py, uint16_t py_length, uint8_t *rx,
                               uint16_t rx_length, uint8_t *ry, uint16_t ry_length,
                               uint32_t *request_id);
/* The scalar is the private key stored under key_handle. */
StatusCode Zym2PointMulWithScalarOnHSMCommon(uint32_t session, uint32_t req_type, int32_t curve,
                                             const uint8_t *prime, uint32_t prime_length,
                                             uint64_t key_handle, const uint8_t *px,
                                             uint32_t px_length, const uint8_t *py,
                                             uint32_t py_length, uint8_t *rx, uint32_t rx_length,
                                             uint8_t *ry, uint32_t ry_length, uint32_t *request_id);
StatusCode Zym2PointMulWithScalarOnHSMWithLen(uint32_t session, uint32_t req_type, int32_t curve,
                                              const uint8_t *prime, uint16_t prime_length,
                                              uint64_t key_handle, const uint8_t *px,
                                              uint16_t px_length, const uint8_t *py,
                                              uint16_t py_length, uint8_t *rx, uint16_t rx_length,
                                              uint8_t *ry, uint16_t ry_length,
                                              uint32_t *request_id);

/* The same with L-byte values and results; blocking only. */
StatusCode Zym2PointAdd(uint32_t session, uint32_t req_type, int32_t curve, const uint8_t *prime,
                        const uint8_t *p1x, const uint8_t *p1y, const uint8_t *p2x,
                        const uint8_t *p2y, uint8_t *rx, uint8_t *ry, uint32_t *request_id);
StatusCode Zym2PointDouble(uint32_t session, uint32_t req_type, int32_t curve, const uint8_t *prime,
                           const uint8_t *px, const uint8_t *py, uint8_t *rx, uint8_t *ry,
                           uint32_t *request_id);
StatusCode Zym2PointMul(uint32_t session, uint32_t req_type, int32_t curve, const uint8_t *prime,
                        const uint8_t *scalar, const uint8_t *px, const uint8_t *py, uint8_t *rx,
                        uint8_t *ry, uint32_t *request_id);
StatusCode Zym2PointMulWithScalarOnHSM(uint32_t session, uint32_t req_type, int32_t curve,
                                       const uint8_t *prime, uint64_t key_handle, const uint8_t *px,
                                       const uint8_t *py, uint8_t *rx, uint8_t *ry,
                                       uint32_t *request_id);

/* ---- ECDSA ----
 * Digests of 0, 16, 20, 28, 32, 48 or 64 bytes (else 0x40000188). */

/* k has L bytes (k_length must be L); r and s hold F bytes each. */
StatusCode Zym2ECDSASign(uint32_t session, uint32_t req_type, int32_t curve, uint64_t key_handle,
                         const uint8_t *k, uint32_t k_length, const uint8_t *digest,
                         uint32_t digest_length, uint8_t *r, uint8_t *s, uint32_t *request_id);
/* *prime_length: in, the key's L (at most 80); out, after 0 or 183, the
 * key's L. Called with 0 and nothing else it asks the key's L (183). k,
 * digest, r and s (F bytes each) may be left out. */
StatusCode Zym2ECDSASign2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                          const uint8_t *k, uint16_t *prime_length, const uint8_t *digest,
                          uint32_t digest_length, uint8_t *r, uint8_t *s, uint32_t *request_id);
/* Verification with a stored key; answers by status. With the key-check
 * flag, r, s and digest may be left out, and the HSM's 183 is returned as
 * 291. In length-query mode a prime length of 0 asks the key's (it comes
 * back in *prime_length, host order). A value longer than 80 bytes:
 * 0x44400085. */
StatusCode Zym2EcdsaVerifyCommon(uint32_t session, uint32_t req_type, uint16_t *prime_length,
                                 uint64_t key_handle, const uint8_t *digest, uint32_t digest_length,
                                 const uint8_t *r, const uint8_t *s, uint8_t key_check,
                                 uint8_t length_query, uint32_t *request_id);
StatusCode Zym2ECDSAVerify2(uint32_t session, uint32_t req_type, uint16_t prime_length,
                            uint64_t key_handle, const uint8_t *digest, uint32_t digest_length,
                            const uint8_t *r, const uint8_t *s, uint8_t key_check,
                            uint32_t *request_id);
StatusCode Zym2EcdsaGetPrimeLenAndVerify(uint32_t session, uint32_t req_type,
                                         uint16_t *prime_length, uint64_t key_handle,
                                         const uint8_t *digest, uint32_t digest_length,
                                         const uint8_t *r, const uint8_t *s, uint8_t key_check,
                                         uint32_t *request_id);
/* Verification with the public point (x, y) given; L-byte values. */
StatusCode Zym2ECDSAVerify(uint32_t session, uint32_t req_type, int32_t curve, const uint8_t *x,
                           const uint8_t *y, const uint8_t *digest, uint32_t digest_length,
                           const uint8_t *r, const uint8_t *s, uint32_t *request_id);

/* ---- EdDSA (RFC 8032) ----
 * Variant 0 Ed25519, 1 Ed25519ph (the message is the 64-byte SHA-512
 * digest), any other Ed25519ctx; variants other than 0 send the dom2
 * prefix with the context (at most 255 bytes). Messages of at most 16000
 * bytes less the context length (0x40000180). */
enum { ZYM2_EDDSA_PURE = 0, ZYM2_EDDSA_PH = 1, ZYM2_EDDSA_CTX = 2 };

/* *prime_length: in, the key's L; out, after 0 or 183, the key's L (a
 * call with 0, no message and no outputs asks for it). The signature
 * comes back as R and S (F bytes each) or whole into the first output
 * (2F bytes); a second output alone receives S. */
StatusCode Zym2EdDSASign(uint32_t session, uint32_t req_type, uint16_t *prime_length,
                         uint64_t key_handle, uint32_t variant, const uint8_t *context,
                         uint32_t context_length, const uint8_t *message, uint16_t message_length,
                         uint8_t *first, uint8_t *second, uint32_t *request_id);
/* Verification with a stored key; R and S (F bytes each) or R holding
 * both when S is left out. In length-query mode the HSM's 183 returns 291
 * with the key's L in *prime_length. */
StatusCode Zym2EdDSAVerifyCommon(uint32_t session, uint32_t req_type, uint32_t *prime_length,
                                 uint64_t key_handle, uint32_t variant, const uint8_t *context,
                                 uint32_t context_length, const uint8_t *message,
                                 uint16_t message_length, const uint8_t *r, const uint8_t *s,
                                 uint8_t length_query, uint32_t *request_id);
StatusCode Zym2EdDSAVerifyWithKeyOnHSM(uint32_t session, uint32_t req_type, uint32_t prime_length,
                                       uint64_t key_handle, uint32_t variant,
                                       const uint8_t *context, uint32_t context_length,
                                       const uint8_t *message, uint16_t message_length,
                                       const uint8_t *r, const uint8_t *s, uint32_t *request_id);
/* R of F bytes with S of F bytes, or R of 2F bytes without S. */
StatusCode Zym2EdDSAVerifyWithKeyOnHSM2(uint32_t session, uint32_t req_type, uint32_t prime_length,
                                        uint64_t key_handle, uint32_t variant,
                                        const uint8_t *context, uint32_t context_length,
                                        const uint8_t *message, uint16_t message_length,
                                        const uint8_t *r, uint32_t r_length, const uint8_t *s,
                                        uint32_t s_length, uint32_t *request_id);
/* Asks the key's L when *prime_length is 0. */
StatusCode Zym2EdDSAGetPrimeLenAndVerify(uint32_t session, uint32_t req_type,
                                         uint32_t *prime_length, uint64_t key_handle,
                                         uint32_t variant, const uint8_t *context,
                                         uint32_t context_length, const uint8_t *message,
                                         uint16_t message_length, const uint8_t *r,
                                         const uint8_t *s, uint32_t *request_id);
/* Verification with the public key given; Edwards curves only. */
StatusCode Zym2EdDSAVerify(uint32_t session, uint32_t req_type, int32_t curve,
                           const uint8_t *public_key, uint32_t variant, const uint8_t *context,
                           uint32_t context_length, const uint8_t *message, uint16_t message_length,
                           const uint8_t *r, const uint8_t *s, uint32_t *request_id);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
