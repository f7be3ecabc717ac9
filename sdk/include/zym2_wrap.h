/* Keys leaving and entering the HSM wrapped: wrap and export (225), unwrap
 * into a new key with a template (226), the HSM's AES key wrap of a host
 * buffer (227), the user's key-encryption key, and imports that build the
 * new key's template from key attributes. Every call returns the
 * transport's error, else the daemon's or the HSM's status, else the HSM's
 * reply word; 0x30000081 (success on some nodes) counts as success for 226.
 * Any thread; records and buffers are the caller's. */
#ifndef ZYM2_WRAP_H
#define ZYM2_WRAP_H

#include <stdint.h>

#include "zym2_attributes.h"
#include "zym2_keygen.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Wrapping mechanisms a wrap or unwrap request may name (besides the three
 * AES key wraps of zym2_host_crypto.h: 4240, 4241, 4242). */
enum {
    ZYM2_WRAP_RSA_PKCS = 1, /* sent as 9 with the flag 0x2000 */
    ZYM2_WRAP_RSA_OAEP = 9,
    ZYM2_WRAP_DES3_ECB = 306,
    ZYM2_WRAP_DES3_CBC = 307,
    ZYM2_WRAP_DES3_CBC_PAD = 309,
    ZYM2_WRAP_DES3_KEY_WRAP = 310,
    ZYM2_WRAP_ECDH_AES = 4179,
    ZYM2_WRAP_RSA_AES = 4180,
    ZYM2_WRAP_AES_ECB = 4225,
    ZYM2_WRAP_AES_CBC = 4226,
    ZYM2_WRAP_AES_CBC_PAD = 4229,
    ZYM2_WRAP_AES_GCM = 4231
};

/* The KEK every partition holds. */
#define ZYM2_DEFAULT_KEK_HANDLE 4ULL

/* Parameters of the extended wrap and unwrap. */
typedef struct WrapParams {
    const uint8_t *aad; /* AES-GCM */
    uint32_t aad_len;
    uint8_t *iv;  /* initial value; AES-GCM: receives the one the HSM chose */
    uint8_t *tag; /* AES-GCM tag */
    uint8_t iv_len;
    uint8_t tag_len;
    uint8_t pad_type;      /* AES-ECB: 0 none, 1 PKCS#5, 2 zero */
    uint32_t kdf_type;     /* 0 none, 1 null, 2-6 X9.63, 7-11 HKDF SHA-1..SHA-512 */
    uint32_t aes_key_size; /* of the key the KDF derives */
    const uint8_t *salt;
    uint32_t salt_len;
    const uint8_t *label;
    uint32_t label_len; /* at most 1024 */
    uint32_t hash_type; /* 0 for ECDH AES key wrap */
} WrapParams;

/* A wrapped key with its template: u32 attribute count and u32 template
 * length T, little-endian, the template (T bytes), then the wrapped key. */
#define ZYM2_WRAPPED_BLOB_HEADER 8u

/* ---- mechanism tables ---- */

/* 0 for a mechanism wrap and unwrap accept, else 0x4000021c. */
StatusCode is_valid_key_wrap_mechanism(uint32_t mechanism);
/* 8 for 309 and 4240-4242, 4 for 310, 16 for 4226, 4229 and 4231, else 0. */
uint32_t get_key_wrap_iv_len(uint32_t mechanism);
/* A6A6A6A6A6A6A6A6 for 4240 and 4242, A65959A600000000 for 4241, else 0. */
uint64_t get_default_iv(uint32_t mechanism);

/* ---- wrap (225) ----
 * `out` receives the wrapped key and *len holds its capacity on entry and
 * the length on return (also the length needed with 183 or 0x4000020e).
 * Mode 0 or 2 exports: the wrapped key is unwrapped at once by 227 (4241
 * and 4242 only, else 0x4000021c) and `out` holds the key in the clear.
 * 0x4000021c: no length pointer, a mechanism without an initial value, a
 * non-zero initial value with 4241. */
StatusCode Zym2WrapCommon(uint32_t session, uint32_t mode, uint32_t mechanism, int32_t hash_type,
                          const uint8_t *iv, uint32_t iv_len, uint64_t wrapping_key, uint64_t key,
                          uint8_t *out, uint32_t *len);
/* With WrapParams: AES-GCM (the HSM's initial value and tag come back into
 * the record's buffers), the AES-ECB pad type and the KDF of ECDH AES key
 * wrap. 0x4000021c for a bad pad type, hash type, salt or label. */
StatusCode Zym2WrapCommonExtended(uint32_t session, uint32_t mode, uint32_t mechanism,
                                  uint64_t wrapping_key, uint64_t key, uint8_t *out, uint32_t *len,
                                  WrapParams *params);
/* Template flag 0: the output is a wrapped-key blob (0x4000008c when the
 * key's template cannot be rebuilt, 0x4000021c without room for more than
 * its header and template); any other value: the wrapped key alone. */
StatusCode Zym2WrapWithTemplateCommon(uint32_t session, uint32_t template_flag, uint32_t mode,
                                      uint32_t mechanism, int32_t hash_type, const uint8_t *iv,
                                      uint32_t iv_len, uint64_t wrapping_key, uint64_t key,
                                      uint8_t *out, uint32_t *len);
/* The template a wrapped-key blob carries, rebuilt from the key's attribute
 * list into a 4096-byte buffer the caller frees; NULL (after a message) for
 * a public key or a list without class or key type. */
uint8_t *GetTemplate(uint32_t session, uint64_t key, uint32_t *len, int32_t *count);

StatusCode Zym2WrapKey(uint32_t session, uint64_t wrapping_key, uint64_t key, uint8_t *out,
                       uint32_t *len);
StatusCode Zym2WrapKey2(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t *iv,
                        uint32_t mechanism, uint8_t *out, uint32_t *len);
StatusCode Zym2WrapKey3(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t *iv,
                        uint32_t mechanism, uint32_t mode_flags, uint8_t *out, uint32_t *len);
StatusCode Zym2WrapKey4(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t *iv,
                        uint32_t mechanism, uint32_t mode_flags, uint8_t *out, uint32_t *len,
                        uint32_t template_flag);
StatusCode Zym2ExportWrapKey(uint32_t session, uint64_t wrapping_key, uint64_t key,
                             const uint8_t *iv, uint32_t mechanism, uint32_t mode_flags,
                             uint8_t *out, uint32_t *len, uint32_t template_flag);
StatusCode Zym2WrapKeyNew(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t *iv,
                          uint32_t mechanism, uint32_t mode_flags, uint8_t *out, uint32_t *len,
                          uint32_t template_flag);
/* hash_type -1 sends 0xFF. */
StatusCode Zym2WrapKey5(uint32_t session, uint64_t wrapping_key, uint64_t key, const uint8_t *iv,
                        uint32_t mechanism, int32_t hash_type, uint32_t mode_flags, uint8_t *out,
                        uint32_t *len, uint32_t template_flag, void *unused);
StatusCode Zym2WrapKeyExtended(uint32_t session, uint64_t wrapping_key, uint64_t key,
                               uint32_t mechanism, uint32_t mode_flags, uint8_t *out, uint32_t *len,
                               WrapParams *params);
StatusCode Zym2WrapWithTemplateExtended(uint32_t session, uint32_t template_flag, uint32_t mode,
                                        uint32_t mechanism, uint64_t wrapping_key, uint64_t key,
                                        uint8_t *out, uint32_t *len, WrapParams *params,
                                        void *unused);
/* Wraps and unwraps at once: `out` receives the key material. */
StatusCode Zym2ExportKey(uint32_t session, const uint8_t *iv, uint32_t mechanism,
                         uint64_t wrapping_key, uint64_t key, uint8_t *out, uint32_t *len);
/* 4241; the initial value's 8 bytes in memory order (so it must be 0). A
 * private key comes out as PKCS#8 DER. */
StatusCode Zym2ExportSymmetricKey(uint32_t session, uint64_t key, uint64_t wrapping_key,
                                  uint8_t *out, uint32_t *len, uint64_t iv);
StatusCode Zym2ExportPrivateKey(uint32_t session, uint64_t key, uint64_t wrapping_key, uint8_t *out,
                                uint32_t *len, uint64_t iv);

/* ---- unwrap with a template (226) ----
 * The new key's handle goes to *new_handle, also with 0x30000081. An
 * attestation buffer receives the outputs and a 256-byte attestation; a
 * session key's has bit 41 of its third 64-bit word set. Mode 0 or 2
 * imports: the input is key material, wrapped first on the HSM by 227.
 * 0x4000021c: no wrapped bytes or handle pointer, a length outside 1 to
 * 8192, a mechanism without an initial value, a bad template. */
StatusCode ZymUnwrapWithTemplate(KeyGenArgs *args);
StatusCode Zym2UnwrapWithTemplateCommon(uint32_t session, uint32_t mode, uint32_t mechanism,
                                        uint8_t hash_type, const uint8_t *iv, uint32_t iv_len,
                                        const uint8_t *wrapped, uint32_t wrapped_len,
                                        const uint8_t *tmpl, uint32_t tmpl_len, uint32_t count,
                                        uint64_t unwrapping_key, uint64_t *new_handle,
                                        uint8_t *attr_buf, int32_t *attr_buf_len,
                                        uint8_t *attestation, uint32_t *attestation_len,
                                        int32_t *request_id, uint8_t token);
StatusCode Zym2UnwrapWithTemplateCommonExtended(uint32_t session, uint32_t mode, uint32_t mechanism,
                                                const uint8_t *wrapped, uint32_t wrapped_len,
                                                const uint8_t *tmpl, uint32_t tmpl_len,
                                                uint32_t count, uint64_t unwrapping_key,
                                                uint64_t *new_handle, uint8_t *attr_buf,
                                                int32_t *attr_buf_len, uint8_t *attestation,
                                                uint32_t *attestation_len, uint8_t token,
                                                WrapParams *params, int32_t *request_id);
StatusCode Zym2UnwrapWithTemplateExtended(uint32_t session, uint32_t mode, uint32_t mechanism,
                                          const uint8_t *wrapped, uint32_t wrapped_len,
                                          const uint8_t *tmpl, uint32_t tmpl_len, uint32_t count,
                                          uint64_t unwrapping_key, uint64_t *new_handle,
                                          uint8_t *attr_buf, int32_t *attr_buf_len,
                                          uint8_t *attestation, uint32_t *attestation_len,
                                          uint8_t token, WrapParams *params, int32_t *request_id);
StatusCode Zym2UnwrapWithTemplateExtended2(uint32_t session, uint32_t mode, uint32_t mechanism,
                                           const uint8_t *wrapped, uint32_t wrapped_len,
                                           const uint8_t *tmpl, uint32_t tmpl_len, uint32_t count,
                                           uint64_t unwrapping_key, uint64_t *new_handle,
                                           uint8_t *attr_buf, int32_t *attr_buf_len,
                                           uint8_t *attestation, uint32_t *attestation_len,
                                           uint8_t token, WrapParams *params, int32_t *request_id);

/* A wrapped-key blob of blob_len bytes: its template (in place) with the
 * token attribute set from `token` (1 "1", else "0"), its length and count;
 * returns the offset of the wrapped key (T + 8), or 0 when the blob does not
 * decode (entries outside T, T + 8 not inside the blob, a template that
 * fails validateWrappedKeyTemplate, no OBJ_ATTR_ID or OBJ_ATTR_TOKEN, a
 * wrapped-key size the mechanism refuses). */
uint32_t decodeTemplate(uint8_t *blob, uint32_t blob_len, uint8_t token, uint32_t mechanism,
                        uint8_t **tmpl, uint32_t *tmpl_len, uint32_t *count);
/* 0, or 0x4000021c for an attribute outside the blob template's table, a
 * wrong value length, an entry outside the template or a wrong count. */
StatusCode validateWrappedKeyTemplate(const uint8_t *tmpl, uint32_t len, uint32_t count);
/* One entry whose value follows its 8-byte header in memory. */
StatusCode checkValidAttribute(const uint8_t *entry);

/* The blob forms decode `blob` (changing its token attribute in place). */
StatusCode Zym2UnWrapKey(uint32_t session, uint64_t unwrapping_key, uint8_t *blob, uint32_t len,
                         uint64_t *new_handle);
StatusCode Zym2UnWrapKey2(uint32_t session, uint64_t unwrapping_key, uint8_t *blob, uint32_t len,
                          const uint8_t *iv, uint32_t mechanism, uint8_t token,
                          uint64_t *new_handle);
StatusCode Zym2UnWrapKey3(uint32_t session, uint64_t unwrapping_key, uint8_t *blob, uint32_t len,
                          const uint8_t *iv, uint32_t mechanism, uint32_t mode_flags, uint8_t token,
                          uint64_t *new_handle);
StatusCode Zym2UnWrapKeyNew(uint32_t session, uint64_t unwrapping_key, uint8_t *blob, uint32_t len,
                            const uint8_t *iv, uint32_t mechanism, uint32_t mode_flags,
                            uint8_t token, uint64_t *new_handle);
StatusCode Zym2UnWrapKey5(uint32_t session, uint64_t unwrapping_key, uint8_t *blob, uint32_t len,
                          const uint8_t *iv, uint32_t mechanism, uint8_t hash_type,
                          uint32_t mode_flags, uint8_t token, uint64_t *new_handle,
                          uint8_t *attestation, uint32_t *attestation_len, int32_t *request_id);
StatusCode Zym2UnWrapKeyExtended(uint32_t session, uint64_t unwrapping_key, uint8_t *blob,
                                 uint32_t len, uint32_t mechanism, uint32_t mode_flags,
                                 uint8_t token, uint64_t *new_handle, uint8_t *attestation,
                                 uint32_t *attestation_len, WrapParams *params,
                                 int32_t *request_id);

/* The outputs of Zym2UnWrapWithTemplate. */
typedef struct UnwrapOutArgs {
    uint32_t tmpl_len;
    uint32_t count;
    uint64_t *new_handle;
    uint8_t *attestation;
    uint32_t *attestation_len;
    int32_t *request_id;
    uint8_t token;
} UnwrapOutArgs;

/* The template, mechanism and outputs of Zym2UnWrapWithTemplate3 and 4. */
typedef struct UnwrapTemplateArgs {
    uint32_t mechanism;
    uint8_t hash_type;
    const uint8_t *tmpl;
    uint32_t tmpl_len;
    uint32_t count;
    uint64_t *new_handle;
    uint8_t *attestation;
    uint32_t *attestation_len;
    int32_t *request_id;
    uint8_t *attr_buf;
    int32_t *attr_buf_len;
    uint8_t token;
} UnwrapTemplateArgs;

/* Caller's templates are validated for an unwrap (0x4000021c). */
StatusCode Zym2UnWrapWithTemplate(uint32_t session, const uint8_t *wrapped, uint32_t len,
                                  uint64_t unwrapping_key, const uint8_t *iv, const uint8_t *tmpl,
                                  UnwrapOutArgs *block);
StatusCode Zym2UnWrapWithTemplate2(uint32_t session, const uint8_t *wrapped, uint32_t len,
                                   uint64_t unwrapping_key, const uint8_t *iv, uint32_t iv_len,
                                   uint32_t mechanism, uint8_t hash_type, const uint8_t *tmpl,
                                   uint32_t tmpl_len, uint32_t count, uint64_t *new_handle,
                                   uint8_t *attestation, uint32_t *attestation_len,
                                   int32_t *request_id, uint8_t token);
StatusCode Zym2UnWrapWithTemplate3(uint32_t session, const uint8_t *wrapped, uint32_t len,
                                   uint64_t unwrapping_key, const uint8_t *iv, uint32_t iv_len,
                                   UnwrapTemplateArgs *block);
StatusCode Zym2UnWrapWithTemplate4(uint32_t session, const uint8_t *wrapped, uint32_t len,
                                   uint64_t unwrapping_key, const uint8_t *iv, uint32_t iv_len,
                                   UnwrapTemplateArgs *block);
/* The template is sent as given. */
StatusCode Zym2ImportUnWrapKey(uint32_t session, const uint8_t *wrapped, uint32_t len,
                               uint64_t unwrapping_key, const uint8_t *iv, const uint8_t *tmpl,
                               uint32_t tmpl_len, uint32_t count, uint64_t *new_handle,
                               uint8_t *attestation, uint32_t *attestation_len, int32_t *request_id,
                               uint8_t token);
StatusCode Zym2ImportUnWrapKeySeperateMVal(uint32_t session, const uint8_t *wrapped, uint32_t len,
                                           uint64_t unwrapping_key, const uint8_t *iv,
                                           const uint8_t *tmpl, uint32_t tmpl_len, uint32_t count,
                                           uint64_t *new_handle, uint8_t *attestation,
                                           uint32_t *attestation_len, int32_t *request_id,
                                           uint8_t token);
StatusCode Zym2ImportKeyTemplate(uint32_t session, uint32_t mode, uint32_t mechanism,
                                 const uint8_t *iv, const uint8_t *wrapped, uint32_t len,
                                 const uint8_t *tmpl, uint32_t tmpl_len, uint64_t unwrapping_key,
                                 uint64_t *new_handle, uint8_t *attestation,
                                 uint32_t *attestation_len);
StatusCode Zym2ImportKeyPkcs(uint32_t session, uint32_t unused1, uint32_t mode,
                             const uint8_t *wrapped, uint32_t len, uint32_t unused2,
                             uint32_t unused3, uint32_t unused4, uint32_t unused5,
                             const uint8_t *iv, uint32_t mechanism, uint32_t tmpl_len,
                             const uint8_t *tmpl, uint64_t unwrapping_key, uint64_t *new_handle,
                             uint8_t *attr_buf, int32_t *attr_buf_len);

/* ---- the HSM's AES key wrap of a host buffer (227) ----
 * *out_len holds the output's capacity on entry and the length on return;
 * without an output buffer, or one too small, nothing is sent and
 * 0x4000020e comes back with the length needed. A key other than handle 4
 * must be allowed to encrypt (wrap, else 285) or decrypt (unwrap, else
 * 283). 4242 pads on the host; its unwrap checks and strips the pad (129
 * with the output wiped and its length 0 when the pad is bad). */
StatusCode Zym2AesWrapUnwrapBufferCommon(uint32_t session, uint64_t key, const uint8_t *in,
                                         uint32_t in_len, uint64_t iv, uint8_t *out,
                                         uint32_t *out_len, uint32_t wrap, uint32_t mechanism,
                                         uint32_t *request_id);
StatusCode Zym2AesWrapUnwrapBufferPad(uint32_t session, uint64_t key, const uint8_t *in,
                                      uint32_t in_len, uint64_t iv, uint8_t *out, uint32_t *out_len,
                                      uint32_t wrap, uint32_t *request_id, uint32_t mechanism);
/* The output length of a wrap (1) or unwrap (0); 0x4000021c otherwise or
 * for an unwrap of fewer than 8 bytes. */
StatusCode getAESWrapUnwrapOutputlen(uint32_t wrap, uint32_t in_len, uint32_t *expected,
                                     uint8_t *pad);
StatusCode Zym2AesWrapUnwrapBuffer(uint32_t session, uint64_t key, const uint8_t *in,
                                   uint32_t in_len, uint64_t iv, uint8_t *out, uint32_t wrap);
StatusCode Zym2AesWrapUnwrapBuffer2(uint32_t session, uint64_t key, const uint8_t *in,
                                    uint32_t in_len, uint64_t iv, uint8_t *out, uint32_t wrap,
                                    uint32_t *request_id);
StatusCode Zym2AesWrapUnwrapBuffer3(uint32_t session, uint64_t key, const uint8_t *in,
                                    uint32_t in_len, uint64_t iv, uint8_t *out, uint32_t *out_len,
                                    uint32_t wrap, uint32_t *request_id);
/* 4240, 4241 or 4242 (else 0x4000021c). */
StatusCode Zym2AesWrapUnwrapBuffer4(uint32_t session, uint64_t key, const uint8_t *in,
                                    uint32_t in_len, uint64_t iv, uint8_t *out, uint32_t *out_len,
                                    uint32_t wrap, uint32_t mechanism, uint32_t *request_id);
/* The 2 forms need the 8-byte initial value (129), the 3 forms send zero
 * without one; Zym2ImportWrapKey and Zym2ExportUnwrapKey take 4241 and
 * 4242 only (0x4000021c). */
StatusCode Zym2WrapHostKey2(uint32_t session, const uint8_t *in, uint32_t in_len, uint8_t *out,
                            uint32_t *out_len, uint64_t key, uint32_t mechanism, const uint8_t *iv,
                            uint32_t *request_id);
StatusCode Zym2WrapHostKey3(uint32_t session, const uint8_t *in, uint32_t in_len, uint8_t *out,
                            uint32_t *out_len, uint64_t key, uint32_t mechanism, const uint8_t *iv,
                            uint32_t *request_id);
StatusCode Zym2UnWrapHostKey2(uint32_t session, const uint8_t *in, uint32_t in_len, uint8_t *out,
                              uint32_t *out_len, uint64_t key, uint32_t mechanism,
                              const uint8_t *iv, uint32_t *request_id);
StatusCode Zym2UnWrapHostKey3(uint32_t session, const uint8_t *in, uint32_t in_len, uint8_t *out,
                              uint32_t *out_len, uint64_t key, uint32_t mechanism,
                              const uint8_t *iv, uint32_t *request_id);
StatusCode Zym2ImportWrapKey(uint32_t session, const uint8_t *in, uint32_t in_len, uint8_t *out,
                             uint32_t *out_len, uint64_t key, uint32_t mechanism, const uint8_t *iv,
                             uint32_t *request_id);
StatusCode Zym2ExportUnwrapKey(uint32_t session, const uint8_t *in, uint32_t in_len, uint8_t *out,
                               uint32_t *out_len, uint64_t key, uint32_t mechanism,
                               const uint8_t *iv, uint32_t *request_id);

/* ---- the user's key-encryption key ----
 * The environment variable aw_user_kek_handle, else "user_kek_handle" of
 * /opt/hsm/data/user_config.json, else handle 4; a handle other than 4 must
 * be a token AES-256 secret key that may wrap, unwrap, encrypt and decrypt.
 * 0x4000021c bad value, JSON or attributes, or a file that exists but
 * cannot be read; 0x40000110 a value whose object number is 5 or less;
 * 0x4000008c a malformed attribute list; 0x20000000 no memory. */
StatusCode ZymGetUserKEKHandle(uint32_t session, uint64_t *kek);
StatusCode validateUserKEKHandle(uint32_t session, uint64_t kek);

/* ---- unwrap and import from key attributes ---- */

/* Record forms: the template is built from args->attrs (class from the key
 * type); the input is args->unwrap.wrapped of args->unwrap.wrapped_len
 * bytes. 0x40000231 a label "public" or "private" in any case; 0x4000008b
 * no template. */
StatusCode ZymUnwrap(KeyGenArgs *args);
StatusCode ZymUnwrapCommon(KeyGenArgs *args);

/* Key size K and modulus bits B checked against the input (or a blob's
 * template when template_flag is not 0); 4240, 4241 and 4242 only. */
StatusCode Zym2UnWrapKeyWithSize(uint32_t session, uint8_t *in, uint32_t in_len,
                                 uint64_t unwrapping_key, const uint8_t *iv, uint32_t key_type,
                                 uint32_t key_size, uint32_t modulus_bits, uint32_t template_flag,
                                 const char *label, uint32_t label_len, uint64_t *new_handle,
                                 uint8_t token, uint8_t extractable, uint32_t mechanism,
                                 int32_t *request_id);
/* An unwrap template into `out` (4096 bytes); 129 when none results. */
StatusCode Zym2CreateUnwrapTemplate(uint32_t key_class, uint32_t key_type, uint8_t token,
                                    const uint16_t *users, uint8_t user_count,
                                    uint32_t manage_m_value, uint8_t use_m_value, const uint8_t *id,
                                    uint32_t id_len, const char *label, uint32_t label_len,
                                    uint32_t key_size, uint32_t modulus_bits,
                                    int32_t public_exponent, uint32_t curve, uint8_t extractable,
                                    uint8_t *out, uint32_t *len, uint32_t *count);

/* Positional imports. Mode 0 or 2: `in` is key material (a private key as
 * PKCS#8 DER), otherwise wrapped bytes. */
StatusCode Zym2ImportKey7(uint32_t session, uint32_t key_type, uint32_t mode, uint32_t mechanism,
                          const uint8_t *iv, const uint8_t *in, uint32_t in_len, int32_t crt_len,
                          int32_t public_exponent, uint32_t modulus_bits, uint32_t curve,
                          uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                          uint8_t user_count, uint32_t manage_m_value, uint8_t use_m_value,
                          const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
                          uint8_t token, const TemplateExtras *extras, uint64_t unwrapping_key,
                          uint64_t *new_handle, uint8_t *attr_buf, int32_t *attr_buf_len,
                          uint8_t *attestation, uint32_t *attestation_len, int32_t *request_id);
StatusCode Zym2ImportKey6(uint32_t session, uint32_t key_type, uint32_t mode, uint32_t mechanism,
                          const uint8_t *iv, const uint8_t *in, uint32_t in_len, int32_t crt_len,
                          int32_t public_exponent, uint32_t modulus_bits, uint32_t curve,
                          uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                          uint8_t user_count, uint32_t m_value, const uint8_t *id, uint32_t id_len,
                          const char *label, uint32_t label_len, uint8_t token,
                          const TemplateExtras *extras, uint64_t unwrapping_key,
                          uint64_t *new_handle, uint8_t *attr_buf, int32_t *attr_buf_len,
                          uint8_t *attestation, uint32_t *attestation_len, int32_t *request_id);
StatusCode Zym2ImportKey5(uint32_t session, uint32_t key_type, uint32_t mode, uint32_t mechanism,
                          const uint8_t *iv, const uint8_t *in, uint32_t in_len, int32_t crt_len,
                          int32_t public_exponent, uint32_t modulus_bits, uint32_t curve,
                          uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                          uint8_t user_count, const uint8_t *id, uint32_t id_len, const char *label,
                          uint32_t label_len, uint8_t token, const TemplateExtras *extras,
                          uint64_t unwrapping_key, uint64_t *new_handle, uint8_t *attr_buf,
                          int32_t *attr_buf_len, uint8_t *attestation, uint32_t *attestation_len,
                          int32_t *request_id);
StatusCode Zym2ImportKey(uint32_t session, uint32_t key_type, uint32_t mode, const uint8_t *in,
                         uint32_t in_len, int32_t crt_len, int32_t public_exponent,
                         uint32_t modulus_bits, uint32_t curve, uint32_t *sessions,
                         uint8_t session_count, const uint16_t *users, uint8_t user_count,
                         const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
                         const uint8_t *iv, uint32_t mechanism, uint8_t token,
                         uint64_t unwrapping_key, uint64_t *new_handle);
StatusCode Zym2ImportKey2(uint32_t session, uint32_t key_type, uint32_t mode, const uint8_t *in,
                          uint32_t in_len, int32_t crt_len, int32_t public_exponent,
                          uint32_t modulus_bits, uint32_t curve, uint32_t *sessions,
                          uint8_t session_count, const uint16_t *users, uint8_t user_count,
                          const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
                          const uint8_t *iv, uint32_t mechanism, uint8_t token,
                          uint64_t unwrapping_key, uint64_t *new_handle, uint8_t *attr_buf,
                          int32_t *attr_buf_len);
StatusCode Zym2ImportKey3(uint32_t session, uint32_t key_type, uint32_t mode, const uint8_t *in,
                          uint32_t in_len, int32_t crt_len, int32_t public_exponent,
                          uint32_t modulus_bits, uint32_t curve, uint32_t *sessions,
                          uint8_t session_count, const uint16_t *users, uint8_t user_count,
                          const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
                          const uint8_t *iv, uint32_t mechanism, uint8_t token,
                          uint64_t unwrapping_key, uint64_t *new_handle, uint8_t *attestation,
                          uint32_t *attestation_len);
StatusCode Zym2ImportKey4(uint32_t session, uint32_t key_type, uint32_t mode, const uint8_t *in,
                          uint32_t in_len, int32_t crt_len, int32_t public_exponent,
                          uint32_t modulus_bits, uint32_t curve, uint32_t *sessions,
                          uint8_t session_count, const uint16_t *users, uint8_t user_count,
                          const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
                          const uint8_t *iv, uint32_t mechanism, uint8_t token,
                          uint64_t unwrapping_key, uint64_t *new_handle, uint8_t *attestation,
                          uint32_t *attestation_len, uint8_t extractable);
/* Import mode, mechanism 4241 with a zero initial value, token keys. */
StatusCode Zym2ImportRSAPrivateKey(uint32_t session, uint32_t unused1, uint32_t unused2,
                                   uint64_t unwrapping_key, const uint8_t *in, uint32_t in_len,
                                   const char *label, uint32_t label_len, int32_t crt_len,
                                   int32_t public_exponent, uint64_t *new_handle);
StatusCode Zym2ImportDSAPrivateKey(uint32_t session, uint32_t unused1, uint32_t unused2,
                                   uint64_t unwrapping_key, const uint8_t *in, uint32_t in_len,
                                   const char *label, uint32_t label_len, uint32_t modulus_bits,
                                   uint64_t *new_handle);
StatusCode Zym2ImportECDSAPrivateKey(uint32_t session, uint32_t unused1, uint32_t unused2,
                                     uint64_t unwrapping_key, const uint8_t *in, uint32_t in_len,
                                     const char *label, uint32_t label_len, uint32_t curve,
                                     uint64_t *new_handle);
StatusCode Zym2ImportSymmetricKey(uint32_t session, uint32_t unused1, uint32_t unused2,
                                  uint64_t unwrapping_key, uint32_t key_type, const uint8_t *in,
                                  uint32_t in_len, const char *label, uint32_t label_len,
                                  uint64_t *new_handle);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
