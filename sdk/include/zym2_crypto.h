/* Crypto-engine calls: RC4, 3DES, AES (CBC, ECB, CTR), digests, MACs,
 * random bytes, the HSM's DRBG and the decrypt-and-encrypt request, with
 * their argument records. Every call fills one request on the caller's
 * stack and returns the transport's error, else the daemon's or the HSM's
 * status (the answer carries no reply word). Request type 0 is blocking,
 * 1 non-blocking: a non-blocking call needs a request-id out (0x40000206
 * without), returns 0x40000080 and fills its outputs when it is completed
 * (Zym2CheckForCompletion, Zym2GetAllResults), so they must live until
 * then. Any other request type is refused with 0x40000206. The request id
 * is written to a given request-id out for blocking calls too. */
#ifndef ZYM2_CRYPTO_H
#define ZYM2_CRYPTO_H

#include <stdbool.h>
#include <stdint.h>

#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Hash types (also named by the RSA, wrap and signing calls). Type 7 has
 * no name; SHAKE lengths are the caller's (Zym2SHA3 only). */
enum {
    MD5_TYPE = 1,
    SHA1_TYPE = 2,
    SHA256_TYPE = 3,
    SHA384_TYPE = 4,
    SHA512_TYPE = 5,
    SHA224_TYPE = 6,
    SHA3_256_TYPE = 8,
    SHA3_384_TYPE = 9,
    SHA3_512_TYPE = 10,
    SHA3_224_TYPE = 11,
    SHAKE_128_TYPE = 12,
    SHAKE_256_TYPE = 13
};

/* MAC types of the one-shot MAC calls. */
enum { ZYM2_MAC_HMAC = 0, ZYM2_MAC_CMAC = 1 };

/* Cipher modes of the ByCipherMode calls and of DecryptEncryptArgs. */
enum { ZYM2_MODE_CBC = 0, ZYM2_MODE_ECB = 2, ZYM2_MODE_GCM = 3, ZYM2_MODE_CCM = 4 };

/* True for the crypto-engine message classes 'W' and 'q'. */
bool is_crypto_cmd(uint8_t msg_type);

/* ---- RC4 on an HSM context ----
 * A context handle with bit 63 clear must be a multiple of 8, with bit 63
 * set a multiple of 16 (0x40000184). */

/* Loads the key into the context (context 0 is sent). */
StatusCode Zym2InitializeRc4(uint32_t session, uint32_t req_type, uint64_t context,
                             uint64_t key_handle, uint32_t *request_id);
/* Encrypts or decrypts `length` bytes; variant 0 or 1. 0x40000188 length
 * above 0x7ff0, 0x40000184 context 0 or misaligned, 0x40000206 variant. */
StatusCode Zym2EncryptRc4(uint32_t session, uint32_t req_type, uint64_t context, uint32_t variant,
                          uint16_t length, const uint8_t *input, uint8_t *output,
                          uint32_t *request_id);

/* ---- 3DES (8-byte IV) ----
 * A blocking call is resent while the daemon answers 0x4000005a (3DES key
 * usage mitigation), pausing 10 to 100 ms, up to 1806 times; then 153.
 * 0x40000188 for a length above 0x7ff0. Encryption output holds the length
 * rounded up to 8. */
StatusCode Zym2Encrypt3Des(uint32_t session, uint32_t req_type, uint16_t length,
                           const uint8_t *input, uint8_t *output, const uint8_t *iv,
                           uint64_t key_handle, uint32_t *request_id);
StatusCode Zym2Decrypt3Des(uint32_t session, uint32_t req_type, uint16_t length,
                           const uint8_t *input, uint8_t *output, const uint8_t *iv,
                           uint64_t key_handle, uint32_t *request_id);
StatusCode Zym2Encrypt3DesCBC(uint32_t session, uint32_t req_type, uint16_t length,
                              const uint8_t *input, uint8_t *output, const uint8_t *iv,
                              uint64_t key_handle, uint32_t *request_id);
StatusCode Zym2Decrypt3DesCBC(uint32_t session, uint32_t req_type, uint16_t length,
                              const uint8_t *input, uint8_t *output, const uint8_t *iv,
                              uint64_t key_handle, uint32_t *request_id);
/* The output (optional) holds *output_length bytes (read, never written).
 * 0x40000206 without output_length. */
StatusCode Zym2Encrypt3Des2(uint32_t session, uint32_t req_type, uint16_t length,
                            const uint8_t *input, uint8_t *output, uint64_t *output_length,
                            const uint8_t *iv, uint64_t key_handle, uint32_t *request_id);
StatusCode Zym2Decrypt3Des2(uint32_t session, uint32_t req_type, uint16_t length,
                            const uint8_t *input, uint8_t *output, uint64_t *output_length,
                            const uint8_t *iv, uint64_t key_handle, uint32_t *request_id);
/* Mode 0 CBC or 2 ECB (no IV), else 0x40000206; the output is optional. */
StatusCode Zym2Encrypt3DesByCipherMode(uint32_t session, uint32_t req_type, uint16_t length,
                                       const uint8_t *input, uint8_t *output, uint32_t mode,
                                       const uint8_t *iv, uint64_t key_handle,
                                       uint32_t *request_id);
StatusCode Zym2Decrypt3DesByCipherMode(uint32_t session, uint32_t req_type, uint16_t length,
                                       const uint8_t *input, uint8_t *output, uint32_t mode,
                                       const uint8_t *iv, uint64_t key_handle,
                                       uint32_t *request_id);
StatusCode Zym2Encrypt3DesECB(uint32_t session, uint32_t req_type, uint16_t length,
                              const uint8_t *input, uint8_t *output, uint64_t key_handle,
                              uint32_t *request_id);
StatusCode Zym2Decrypt3DesECB(uint32_t session, uint32_t req_type, uint16_t length,
                              const uint8_t *input, uint8_t *output, uint64_t key_handle,
                              uint32_t *request_id);

/* ---- AES (16-byte IV) ----
 * 0x40000188 for a length above 0x7ff0; decryption of a length that is not
 * a multiple of 16: 0x40000180. Encryption output holds the length rounded
 * up to 16. */
StatusCode Zym2EncryptAes(uint32_t session, uint32_t req_type, uint16_t length,
                          const uint8_t *input, uint8_t *output, const uint8_t *iv,
                          uint64_t key_handle, uint32_t *request_id);
StatusCode Zym2DecryptAes(uint32_t session, uint32_t req_type, uint16_t length,
                          const uint8_t *input, uint8_t *output, const uint8_t *iv,
                          uint64_t key_handle, uint32_t *request_id);
StatusCode Zym2EncryptAesCBC(uint32_t session, uint32_t req_type, uint16_t length,
                             const uint8_t *input, uint8_t *output, const uint8_t *iv,
                             uint64_t key_handle, uint32_t *request_id);
StatusCode Zym2DecryptAesCBC(uint32_t session, uint32_t req_type, uint16_t length,
                             const uint8_t *input, uint8_t *output, const uint8_t *iv,
                             uint64_t key_handle, uint32_t *request_id);
/* The output (optional) holds *output_length bytes (read, never written).
 * 0x40000206 without output_length. */
StatusCode Zym2EncryptAes2(uint32_t session, uint32_t req_type, uint16_t length,
                           const uint8_t *input, uint8_t *output, uint64_t *output_length,
                           const uint8_t *iv, uint64_t key_handle, uint32_t *request_id);
StatusCode Zym2DecryptAes2(uint32_t session, uint32_t req_type, uint16_t length,
                           const uint8_t *input, uint8_t *output, uint64_t *output_length,
                           const uint8_t *iv, uint64_t key_handle, uint32_t *request_id);
/* Mode 0 CBC or 2 ECB (no IV). 0x40000206 without input or output, without
 * an IV in CBC mode, or for another mode. */
StatusCode Zym2EncryptAesByCipherMode(uint32_t session, uint32_t req_type, uint16_t length,
                                      const uint8_t *input, uint8_t *output, uint32_t mode,
                                      const uint8_t *iv, uint64_t key_handle, uint32_t *request_id);
StatusCode Zym2DecryptAesByCipherMode(uint32_t session, uint32_t req_type, uint16_t length,
                                      const uint8_t *input, uint8_t *output, uint32_t mode,
                                      const uint8_t *iv, uint64_t key_handle, uint32_t *request_id);
StatusCode Zym2EncryptAesECB(uint32_t session, uint32_t req_type, uint16_t length,
                             const uint8_t *input, uint8_t *output, uint64_t key_handle,
                             uint32_t *request_id);
StatusCode Zym2DecryptAesECB(uint32_t session, uint32_t req_type, uint16_t length,
                             const uint8_t *input, uint8_t *output, uint64_t key_handle,
                             uint32_t *request_id);
/* AES-CTR with a 16-byte counter block; the output is optional. */
StatusCode Zym2EncryptAesCtr(uint32_t session, uint32_t req_type, uint16_t length,
                             const uint8_t *input, uint8_t *output, const uint8_t *counter,
                             uint64_t key_handle, uint32_t *request_id);
StatusCode Zym2DecryptAesCtr(uint32_t session, uint32_t req_type, uint16_t length,
                             const uint8_t *input, uint8_t *output, const uint8_t *counter,
                             uint64_t key_handle, uint32_t *request_id);

/* ---- digests ----
 * Types 1 to 11; the digest sizes are 16, 20, 32, 48, 64, 28, 16, 32, 48,
 * 64, 28. Refusals return 0x40000206. */

/* One-shot; MD5 is refused. */
StatusCode Zym2Hash(uint32_t session, uint32_t req_type, uint32_t hash_type, uint16_t length,
                    const uint8_t *message, uint8_t *digest, uint32_t *request_id);
/* Multi-part on a context (not 0): start, any number of updates, finish. */
StatusCode Zym2HashStart(uint32_t session, uint32_t req_type, uint64_t context, uint32_t hash_type,
                         uint16_t length, const uint8_t *data, uint32_t *request_id);
StatusCode Zym2HashUpdate(uint32_t session, uint32_t req_type, uint64_t context, uint32_t hash_type,
                          uint16_t length, const uint8_t *data, uint32_t *request_id);
StatusCode Zym2HashFinish(uint32_t session, uint32_t req_type, uint64_t context, uint32_t hash_type,
                          uint16_t length, const uint8_t *data, uint8_t *digest,
                          uint32_t *request_id);
/* SHA-3 (types 8 to 11) and SHAKE (12, 13; the length is the caller's).
 * *hash_length: in, the wanted length; out, the produced length. Without a
 * hash buffer, types 8 to 11 answer the digest size with 183 and send
 * nothing. 0x40000206 refusals; 0x4000021c message or wanted length above
 * 8000. */
StatusCode Zym2SHA3(uint32_t session, uint32_t req_type, uint32_t hash_type, uint16_t length,
                    const uint8_t *message, uint16_t *hash_length, uint8_t *hash,
                    uint32_t *request_id);

/* ---- MACs with stored keys ---- */

/* One-shot HMAC or CMAC (16 bytes). With neither data nor MAC buffer the
 * key is checked: the HSM's 291 is returned as 0. 0x40000206 refusals,
 * 0x4000020f CMAC data above 16000 bytes. */
StatusCode Zym2Mac(uint32_t session, uint32_t req_type, uint32_t mac_type, uint32_t hash_type,
                   uint64_t key_handle, uint64_t length, const uint8_t *data, uint8_t *mac,
                   uint32_t *request_id);
StatusCode Zym2Hmac(uint32_t session, uint32_t req_type, uint32_t hash_type, uint64_t key_handle,
                    uint16_t length, const uint8_t *data, uint8_t *mac, uint32_t *request_id);
/* The status says whether the MAC matched. 0x40000206 refusals (a MAC
 * longer than the type's, data without a MAC), 0x4000020f data too long. */
StatusCode Zym2MacVerify(uint32_t session, uint32_t req_type, uint32_t mac_type, uint32_t hash_type,
                         uint64_t key_handle, uint64_t data_length, const uint8_t *data,
                         uint32_t mac_length, const uint8_t *mac, uint32_t *request_id);
/* Multi-part HMAC on a context; the verify chain ends with the expected
 * MAC (its length must be the digest size) and answers by status. */
StatusCode Zym2HmacStart(uint32_t session, uint32_t req_type, uint64_t context, uint64_t key_handle,
                         uint32_t hash_type, uint16_t length, const uint8_t *data,
                         uint32_t *request_id);
StatusCode Zym2HmacVerifyStart(uint32_t session, uint32_t req_type, uint64_t context,
                               uint64_t key_handle, uint32_t hash_type, uint16_t length,
                               const uint8_t *data, uint32_t *request_id);
StatusCode Zym2HmacUpdate(uint32_t session, uint32_t req_type, uint64_t context, uint32_t hash_type,
                          uint16_t length, const uint8_t *data, uint32_t *request_id);
StatusCode Zym2HmacVerifyUpdate(uint32_t session, uint32_t req_type, uint64_t context,
                                uint32_t hash_type, uint16_t length, const uint8_t *data,
                                uint32_t *request_id);
StatusCode Zym2HmacFinish(uint32_t session, uint32_t req_type, uint64_t context, uint32_t hash_type,
                          uint16_t length, const uint8_t *data, uint8_t *mac, uint32_t *request_id);
StatusCode Zym2HmacVerifyFinish(uint32_t session, uint32_t req_type, uint64_t context,
                                uint32_t hash_type, uint16_t length, const uint8_t *data,
                                uint32_t mac_length, const uint8_t *mac, uint32_t *request_id);

/* ---- random bytes and the HSM's DRBG ---- */

StatusCode Zym2Random(uint32_t session, uint32_t req_type, uint16_t length, uint8_t *buffer,
                      uint32_t *request_id);

/* A DRBG lives in an HSM context. Request type 0 is blocking, any other
 * value non-blocking (a request-id out is then required). Lengths of
 * entropy, nonce, personalisation string and additional input: at most
 * 200; reseed interval at most 2^48. */
typedef struct DrbgInitArgs {
    uint64_t context;
    uint64_t reseed_interval;
    const uint8_t *personalization;
    uint32_t *request_id;
    const uint8_t *entropy;
    uint32_t session;
    uint16_t nonce_length; /* only the length is sent */
    uint16_t personalization_length;
    uint16_t entropy_length;
    uint8_t request_type;
    uint8_t prediction_resistance;
} DrbgInitArgs;

typedef struct DrbgReseedArgs {
    uint64_t context;
    const uint8_t *additional_input;
    uint32_t *request_id;
    const uint8_t *entropy;
    uint32_t session;
    uint16_t additional_input_length;
    uint16_t entropy_length;
    uint8_t request_type;
    uint8_t prediction_resistance;
} DrbgReseedArgs;

typedef struct DrbgGenerateArgs {
    uint64_t context;
    const uint8_t *additional_input;
    uint32_t *request_id;
    uint8_t *output;
    uint32_t session;
    uint16_t additional_input_length;
    uint16_t output_length;
    uint8_t request_type;
    uint8_t prediction_resistance;
} DrbgGenerateArgs;

/* 0x40000206 no record or a length out of range, 0x40000184 context 0 or
 * misaligned. The HSM answers 321 while its DRBG service is busy and 322
 * for prediction resistance on a context made without it; a generate
 * answered 326 (0 bytes asked) returns 0. */
StatusCode Zym2DrbgInit(DrbgInitArgs *args);
StatusCode Zym2DrbgReseed(DrbgReseedArgs *args);
StatusCode Zym2DrbgGenerate(DrbgGenerateArgs *args);

/* ---- decrypt under one key, encrypt under another, in the HSM ---- */

/* Ciphers of DecryptEncryptArgs. */
enum { ZYM2_CIPHER_3DES = 1, ZYM2_CIPHER_AES = 2, ZYM2_CIPHER_AES_CTR = 3 };

/* Steps of a multi-part AES-GCM decryption. */
enum { ZYM2_STEP_INIT = 0x1000, ZYM2_STEP_UPDATE = 0x2000, ZYM2_STEP_FINAL = 0x3000 };

/* Lengths are byte counts; a length that is not 0 needs its buffer. */
typedef struct DecryptEncryptArgs {
    uint32_t decrypt_cipher;
    uint32_t decrypt_mode; /* written as -1 for AES-CTR */
    uint8_t decrypt_iv_length;
    const uint8_t *decrypt_iv;
    const uint8_t *decrypt_aad;
    const uint8_t *decrypt_tag; /* the tag received with the ciphertext */
    const uint8_t *decrypt_nonce;
    uint16_t decrypt_aad_length;
    uint16_t decrypt_tag_length;
    uint16_t decrypt_nonce_length;
    uint64_t decrypt_key_handle;
    uint8_t multipart; /* 1: one step of a multi-part AES-GCM decryption */
    uint16_t step;     /* ZYM2_STEP_* */
    uint64_t decrypt_context;
    uint32_t encrypt_cipher;
    uint32_t encrypt_mode; /* written as -1 for AES-CTR */
    uint8_t encrypt_iv_length;
    uint8_t *encrypt_iv; /* GCM: receives the IV the HSM used */
    const uint8_t *encrypt_aad;
    uint8_t *encrypt_tag;   /* out */
    uint8_t *encrypt_nonce; /* CCM: receives the nonce the HSM used */
    uint8_t external_iv;
    uint16_t encrypt_aad_length;
    uint16_t encrypt_tag_length;
    uint16_t encrypt_nonce_length;
    uint64_t encrypt_key_handle;
    uint8_t *temp_key; /* out, multi-part final */
    uint32_t *temp_key_len;
    uint8_t *dec_iv; /* out, multi-part final */
    uint32_t *dec_iv_len;
    uint8_t *reencrypt_tag; /* out, 16 bytes: multi-part final with GCM re-encryption */
    uint64_t encrypt_context;
    uint32_t session;
    const uint8_t *input;  /* the ciphertext */
    uint16_t input_length; /* at most 0x7ff0 */
    uint8_t *output;
    uint16_t *output_length; /* in: capacity; out: the length reported (one-shot) or
                              * given back (multi-part) */
    uint32_t *request_id;
    uint32_t request_type; /* only 0: the call is blocking */
} DecryptEncryptArgs;

/* 0x40000206 no record, a non-zero request type, no output-length pointer,
 * a length without its buffer, an unsupported cipher or mode or an unmet
 * requirement; 0x40000188 input above 0x7ff0; 0x40000180 CCM lengths out of
 * range; 0x4000021c CCM without tag or nonce; 0x40000203 no memory; 183
 * with the needed length when the output does not fit its capacity. A
 * multi-part step's output must hold the part it gives back (the final
 * part rounded up to 16 under AES-CBC or ECB): else 0x4000020e with that
 * length, nothing sent. */
StatusCode Zym2DecryptAndEncrypt(DecryptEncryptArgs *args);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
