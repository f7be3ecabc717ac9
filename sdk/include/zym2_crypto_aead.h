/* Authenticated and streaming AES calls of the crypto engine: AES-GCM in
 * one shot (two generations) and in several parts on an HSM context,
 * AES-CCM, multi-part AES-CMAC and the end-to-end record submit. The rules
 * of zym2_crypto.h hold: request type 0 blocking, 1 non-blocking (with a
 * request-id out, 0x40000206 without), any other type refused with
 * 0x40000206; a call that refuses non-blocking requests refuses every
 * non-zero type, since it keeps words of its own for the answer. The
 * result is the transport's error, else the daemon's or the HSM's status
 * (a tag mismatch is the HSM's status). Nothing is sent after a refusal. */
#ifndef ZYM2_CRYPTO_AEAD_H
#define ZYM2_CRYPTO_AEAD_H

#include <stdint.h>

#include "zym2_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- AES-GCM in one shot ----
 * AAD whose length is not a multiple of 8 is copied into a zeroed buffer
 * (0x40000203 when it cannot be allocated). Data above 0x7ff0 bytes:
 * 0x40000188. Decryption tags must be a non-zero multiple of 4 bytes
 * (0x4000021c). */

/* First generation: a 12-byte IV in the caller's 16-byte IV block, which
 * receives the IV block the HSM used; a 16-byte tag. */
StatusCode Zym2EncryptAesGcm(uint32_t session, uint32_t req_type, uint8_t *iv_block,
                             uint64_t key_handle, uint16_t aad_length, const uint8_t *aad,
                             uint16_t length, const uint8_t *plaintext, uint8_t *ciphertext,
                             uint8_t *tag, uint32_t *request_id);
StatusCode Zym2DecryptAesGcm(uint32_t session, uint32_t req_type, const uint8_t *iv_block,
                             uint64_t key_handle, uint16_t aad_length, const uint8_t *aad,
                             uint16_t length, const uint8_t *ciphertext, uint16_t tag_length,
                             const uint8_t *tag, uint8_t *plaintext, uint32_t *request_id);

/* Second generation: IV of 12 or 16 bytes. *output_length: in, the
 * ciphertext buffer's size (its low 16 bits); out, after a blocking call
 * answered 0 or 183, the ciphertext length: the HSM counts IV block,
 * ciphertext and tag, less 32. After a non-blocking call its first two
 * bytes hold the HSM's count as it came, big-endian. Without an external
 * IV the IV buffer must hold 16 bytes: it is sent and receives the HSM's
 * IV block; an external IV (12 or 16 bytes) is sent in a zeroed block and
 * left as it is. 0x40000206 without output_length, tag or IV, for an IV
 * length other than 12 or 16, and for any non-zero request type with an
 * external IV. */
StatusCode Zym2EncryptAesGcmCommon(uint32_t session, uint32_t req_type, uint8_t *iv,
                                   uint16_t iv_length, uint8_t external_iv, uint64_t key_handle,
                                   uint16_t aad_length, const uint8_t *aad, uint16_t length,
                                   const uint8_t *plaintext, uint8_t *ciphertext,
                                   uint64_t *output_length, uint8_t *tag, uint32_t *request_id);
StatusCode Zym2EncryptAesGcm2(uint32_t session, uint32_t req_type, uint8_t *iv, uint64_t key_handle,
                              uint16_t aad_length, const uint8_t *aad, uint16_t length,
                              const uint8_t *plaintext, uint8_t *ciphertext,
                              uint64_t *output_length, uint8_t *tag, uint32_t *request_id);
StatusCode Zym2EncryptAesGcm3(uint32_t session, uint32_t req_type, uint8_t *iv, uint16_t iv_length,
                              uint64_t key_handle, uint16_t aad_length, const uint8_t *aad,
                              uint16_t length, const uint8_t *plaintext, uint8_t *ciphertext,
                              uint64_t *output_length, uint8_t *tag, uint32_t *request_id);
/* Blocking only. */
StatusCode Zym2EncryptAesGcmWithExternalIV(uint32_t session, uint32_t req_type, uint8_t *iv,
                                           uint16_t iv_length, uint8_t external_iv,
                                           uint64_t key_handle, uint16_t aad_length,
                                           const uint8_t *aad, uint16_t length,
                                           const uint8_t *plaintext, uint8_t *ciphertext,
                                           uint64_t *output_length, uint8_t *tag,
                                           uint32_t *request_id);
/* *output_length: in, the plaintext buffer's size; out, after 0 or 183,
 * the plaintext length the HSM reports. 0x40000206 without output_length
 * or for an IV length other than 12 or 16. */
StatusCode Zym2DecryptAesGcmCommon(uint32_t session, uint32_t req_type, const uint8_t *iv,
                                   uint16_t iv_length, uint64_t key_handle, uint16_t aad_length,
                                   const uint8_t *aad, uint16_t length, const uint8_t *ciphertext,
                                   uint16_t tag_length, const uint8_t *tag, uint8_t *plaintext,
                                   uint64_t *output_length, uint32_t *request_id);
StatusCode Zym2DecryptAesGcm2(uint32_t session, uint32_t req_type, const uint8_t *iv,
                              uint64_t key_handle, uint16_t aad_length, const uint8_t *aad,
                              uint16_t length, const uint8_t *ciphertext, uint16_t tag_length,
                              const uint8_t *tag, uint8_t *plaintext, uint64_t *output_length,
                              uint32_t *request_id);
StatusCode Zym2DecryptAesGcm3(uint32_t session, uint32_t req_type, const uint8_t *iv,
                              uint16_t iv_length, uint64_t key_handle, uint16_t aad_length,
                              const uint8_t *aad, uint16_t length, const uint8_t *ciphertext,
                              uint16_t tag_length, const uint8_t *tag, uint8_t *plaintext,
                              uint64_t *output_length, uint32_t *request_id);

/* ---- AES-CCM ----
 * Nonce 7 to 13 bytes, tag 4 to 16 bytes and even, AAD below 1024 bytes,
 * AAD and data at most 16000 bytes together: else 0x40000180; no tag or
 * nonce buffer: 0x4000021c. */

/* The nonce receives the nonce the HSM used (with a non-zero flag the HSM
 * makes it). Blocking only. */
StatusCode Zym2EncryptAesCCM(uint32_t session, uint32_t req_type, uint64_t key_handle,
                             uint16_t nonce_length, uint8_t *nonce, uint16_t aad_length,
                             const uint8_t *aad, uint16_t length, const uint8_t *plaintext,
                             uint8_t *ciphertext, uint16_t tag_length, uint8_t *tag, uint8_t flag,
                             uint32_t *request_id);
/* As Zym2EncryptAesCCM, but the nonce buffer holds 16 bytes and receives
 * the HSM's whole counter block. */
StatusCode Zym2EncryptAesCCM2(uint32_t session, uint32_t req_type, uint64_t key_handle,
                              uint16_t nonce_length, uint8_t *nonce, uint16_t aad_length,
                              const uint8_t *aad, uint16_t length, const uint8_t *plaintext,
                              uint8_t *ciphertext, uint16_t tag_length, uint8_t *tag, uint8_t flag,
                              uint32_t *request_id);
StatusCode Zym2DecryptAesCCM(uint32_t session, uint32_t req_type, uint64_t key_handle,
                             uint16_t nonce_length, const uint8_t *nonce, uint16_t aad_length,
                             const uint8_t *aad, uint16_t length, const uint8_t *ciphertext,
                             uint16_t tag_length, const uint8_t *tag, uint8_t *plaintext,
                             uint32_t *request_id);

/* ---- AES-GCM in several parts on an HSM context ----
 * Init, any number of updates, final; blocking only. Parts of init and
 * update are multiples of 16 bytes, every part at most 16000 bytes
 * (0x40000188). The caller keeps the records between the calls and
 * changes only the part pointers and lengths. */

typedef struct AesGcmParams {
    uint8_t *iv;        /* encrypt init: the external IV, or receives the HSM's */
    uint16_t iv_length; /* 12 or 16 */
    const uint8_t *aad;
    uint16_t aad_length;
    uint8_t *tag; /* encrypt final: out, 16 bytes; decrypt final: the received tag */
    uint16_t tag_length;
} AesGcmParams;

/* Re-encryption modes of the multi-part decryption: its parts come back
 * encrypted with AES-CBC under a key the HSM makes, or with AES-GCM on a
 * second context. */
enum { ZYM2_REENCRYPT_CBC = 0, ZYM2_REENCRYPT_GCM = 3 };

typedef struct AesGcmMultipartArgs {
    uint32_t session;
    uint32_t request_type; /* only 0 */
    uint64_t key_handle;   /* init */
    uint64_t context;
    uint8_t external_iv; /* encrypt init */
    AesGcmParams *params;
    const uint8_t *reencrypt_aad; /* decrypt init */
    uint16_t reencrypt_aad_length;
    uint64_t reencrypt_context; /* decrypt, GCM re-encryption */
    uint16_t reencrypt_mode;    /* decrypt: ZYM2_REENCRYPT_* */
    const uint8_t *input;
    uint16_t input_length;
    uint8_t *output; /* as long as the input, or *output_length */
    uint32_t *request_id;
    uint8_t *reencrypt_tag; /* decrypt final, GCM re-encryption: 16 bytes out */
    uint8_t *temp_key;      /* decrypt final: out */
    uint32_t *temp_key_len;
    uint8_t *dec_iv; /* decrypt final: out */
    uint32_t *dec_iv_len;
    /* Decrypt steps, optional: in, the output's room; out, the length of the
     * re-encrypted part. Without it the output holds input_length bytes. */
    uint16_t *output_length;
} AesGcmMultipartArgs;

/* Refusals 0x40000206, unless said: lengths 0x40000188, a decrypt tag
 * length that is not a non-zero multiple of 4, an encrypt final tag length
 * other than 16 and a re-encryption mode other than 0 or 3: 0x4000021c. */
StatusCode Zym2EncryptAesGcmInit(AesGcmMultipartArgs *args);
StatusCode Zym2EncryptAesGcmUpdate(AesGcmMultipartArgs *args);
StatusCode Zym2EncryptAesGcmFinal(AesGcmMultipartArgs *args);
StatusCode Zym2DecryptAesGcmInit(AesGcmMultipartArgs *args);
StatusCode Zym2DecryptAesGcmUpdate(AesGcmMultipartArgs *args);
/* Also returns the decrypt IV, the temporary key (their buffers and
 * lengths are the caller's) and, with GCM re-encryption, its tag. With
 * AES-CBC re-encryption a last part that is not whole blocks comes back as
 * whole blocks: an output with less room is 0x4000020e (the length needed
 * in *output_length when given), nothing sent, the context still open. */
StatusCode Zym2DecryptAesGcmFinal(AesGcmMultipartArgs *args);

/* ---- AES-CMAC in several parts on an HSM context ----
 * Blocking; every refusal is 0x40000206: no record, session or context 0,
 * input missing or above 16000 bytes, init without key, final without a
 * 16-byte tag. The verifying chain ends with the expected tag and answers
 * by status. */
typedef struct AesCmacArgs {
    uint64_t context;
    uint64_t key_handle; /* init */
    uint32_t session;
    uint32_t input_length;
    const uint8_t *input;
    uint8_t *tag; /* final: out; verify final: the expected tag */
    uint32_t tag_length;
} AesCmacArgs;

StatusCode Zym2AesCmacInit(AesCmacArgs *args);
StatusCode Zym2AesCmacUpdate(AesCmacArgs *args);
StatusCode Zym2AesCmacFinal(AesCmacArgs *args);
StatusCode Zym2AesCmacVerifyInit(AesCmacArgs *args);
StatusCode Zym2AesCmacVerifyUpdate(AesCmacArgs *args);
StatusCode Zym2AesCmacVerifyFinal(AesCmacArgs *args);

/* ---- end-to-end record submit ----
 * An 8-byte prefix and the record go to the HSM; an 8-byte prefix and up
 * to output_length bytes come back. The timeout is the caller's. Missing
 * pointers: 0x40000206. */
StatusCode Zym2E2ESubmitRecord(uint32_t session, uint32_t req_type, const uint8_t *prefix_in,
                               const uint8_t *record, uint16_t record_length, uint8_t *prefix_out,
                               uint8_t *output, uint16_t output_length, uint32_t timeout_s,
                               uint32_t *request_id);
/* Two further pointers, both required, kept with the request and not sent. */
StatusCode Zym2E2ESubmitRecordErr(uint32_t session, uint32_t req_type, const uint8_t *prefix_in,
                                  const uint8_t *record, uint16_t record_length,
                                  uint8_t *prefix_out, uint8_t *output, uint16_t output_length,
                                  void *error_first, void *error_second, uint32_t timeout_s,
                                  uint32_t *request_id);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
