/* Requests that make a new key on the HSM: a secret key (23), a key pair
 * (25), a password-based key (155), an object from given key material
 * (15), and the generate-and-wrap form of the first two; the one argument
 * record of every record-form key-creating call; and the default usage
 * helpers. Every call returns the transport's error, else the daemon's or
 * the HSM's status, else the HSM's reply word; 0x30000081 (success on some
 * nodes of the cluster) still yields the new handles and outputs and is
 * returned. Any thread; records and buffers are the caller's. */
#ifndef ZYM2_KEYGEN_H
#define ZYM2_KEYGEN_H

#include <stdint.h>

#include "zym2_attributes.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* KeyGenArgs flags */
enum {
    KEYGEN_RETURN_ATTRIBUTES = 0x1, /* the new key's attributes into attr_buf */
    KEYGEN_WRAP = 0x8               /* generate and wrap */
};

/* Generate and wrap: the new key wrapped under an RSA public key. */
typedef struct KeyGenWrapArgs {
    uint32_t wrap_mechanism;
    const uint8_t *wrapping_key;  /* DER public key */
    uint32_t wrapping_key_len;    /* at most 8192 */
    uint8_t *wrapped_key;         /* receives (attributes,) length word and wrapped key */
    uint32_t *wrapped_key_len;    /* in: its size; out: the wrapped key's length */
    uint32_t *wrapped_key_offset; /* out: where the wrapped key starts in it */
} KeyGenWrapArgs;

typedef struct KeyGenPbeArgs {
    const uint8_t *password;
    const uint8_t *salt;
    uint32_t password_len;
    uint32_t salt_len;
    uint32_t iterations; /* at most 10000 */
} KeyGenPbeArgs;

typedef struct KeyGenCreateArgs {
    const uint8_t *object_value; /* key material */
    uint32_t object_value_len;
} KeyGenCreateArgs;

typedef struct KeyGenDeriveArgs {
    const uint8_t *peer_key;
    uint32_t peer_key_len;
    const uint8_t *prf_label;
    uint32_t prf_label_len;
    const uint8_t *prf_context;
    uint32_t prf_context_len;
    uint64_t counter_width;
    uint64_t dkm_width;
    uint32_t kdf;
    uint32_t derive_mechanism;
    const uint8_t *fixed_input;
    uint32_t fixed_input_len;
    uint32_t counter_offset;
    const uint8_t *mac_key;
    uint32_t mac_key_len;
} KeyGenDeriveArgs;

typedef struct KeyGenSplitArgs {
    uint64_t split_key;
    uint32_t split_count; /* in: keys wanted (at most 50); out: keys made */
    uint64_t *split_handles;
    uint32_t target_count;
    const uint64_t *targets;
} KeyGenSplitArgs;

typedef struct KeyGenUnwrapArgs {
    const uint8_t *wrapped; /* wrapped key bytes, or key material to import */
    uint32_t wrapped_len;   /* 1 to 8192 */
} KeyGenUnwrapArgs;

/* The argument record of every record-form key-creating call. The caller
 * zeroes it and fills what its call needs; host order, not a wire format. */
typedef struct KeyGenArgs {
    uint32_t flags; /* KEYGEN_*; other bits go to the HSM as given */
    uint32_t session;
    uint32_t mechanism;   /* set by the record forms; PBE: 0 or not 0 picks the mode */
    uint8_t *attestation; /* 952 bytes for generate and pair */
    uint32_t attestation_len;
    int32_t request_id; /* out */
    uint32_t mode;      /* unwrap's mode; generate and wrap sets 1 */
    const uint8_t *iv;
    uint32_t iv_len;
    uint64_t base_key;
    union { /* the call's own block */
        KeyGenWrapArgs wrap;
        KeyGenPbeArgs pbe;
        KeyGenCreateArgs create;
        KeyGenDeriveArgs derive;
        KeyGenSplitArgs split;
        KeyGenUnwrapArgs unwrap;
    };
    uint8_t wrap_hash_type;  /* 2 SHA-1, 3 SHA-256, 4 SHA-384, 5 SHA-512, 6 SHA-224 */
    uint64_t new_handle;     /* out; a pair's public key */
    KeyAttrSet attrs;        /* the new key; a pair's public key */
    uint8_t *template_bytes; /* built from attrs and freed by the record form */
    uint32_t template_len;
    uint32_t template_count;
    uint8_t *attr_buf;       /* the new key's attributes, or NULL */
    uint32_t attr_buf_len;   /* in: its size; out: the size needed */
    uint64_t private_handle; /* out */
    KeyAttrSet private_attrs;
    uint8_t *private_template_bytes;
    uint32_t private_template_len;
    uint32_t private_template_count;
    void *prepare_target;
} KeyGenArgs;

/* ---- record forms ---- */

/* 0x4000021c NULL record or use-key M values validate_usekey_mvalue
 * refuses (a pair: those of the private set); otherwise the record form. */
StatusCode ZymGenerateKey(KeyGenArgs *args);
StatusCode ZymGenerateKeyPair(KeyGenArgs *args);
StatusCode ZymGeneratePBEKey(KeyGenArgs *args);

/* A secret key of attrs.key_type and attrs.value_len bytes: DES is refused
 * before anything is built; sizes: generic secret up to 4096, RC4 up to
 * 256, 3DES 24, AES 16, 24 or 32 (0x4000021c). Sets class 4 and the
 * mechanism; 0x4000008b when no template can be built. */
StatusCode ZymGenerateKeyCommon(KeyGenArgs *args);
/* A pair of attrs (public) and private_attrs: an RSA private key needs a
 * manage-key M value of 1 to 8, token 0 or 1, labels up to 128 bytes
 * (0x4000021c) and not "public" or "private" (0x40000231); RSA exponent odd
 * and positive (0x4000021c), modulus above 512 bits and a multiple of 256
 * (0x4000021d); types RSA, DSA, EC. */
StatusCode ZymGenerateKeyPairCommon(KeyGenArgs *args);
/* A 3DES key from password and salt: label required (0x4000021c), up to
 * 128 bytes (0x4000020f), not "public"/"private" (0x40000231); at most 10000
 * iterations (0x4000021c); 0x40000232 above 8192 input bytes. new_handle is
 * written whatever the result. */
StatusCode ZymGeneratePBEKeyCommon(KeyGenArgs *args);
/* 129 NULL record; 0x4000020f a label above 128 bytes; 0x4000021c an RSA
 * exponent of 0 or less. Makes a public key of create.object_value. */
StatusCode ZymCreateObject(KeyGenArgs *args);
/* Generate and wrap: 0x4000021c without wrapping key, with one above 8192
 * bytes or without the wrapped-key buffer and its size. */
StatusCode ZymAtomicGenAndWrapSymKey(KeyGenArgs *args);
StatusCode ZymAtomicGenAndWrapASymKey(KeyGenArgs *args);

/* ---- Common builders ----
 * The attribute buffer receives the HSM's attribute block(s); its size in,
 * the size needed out (0x4000020e when larger than given). In generate and
 * wrap (flags & KEYGEN_WRAP) the wrapped-key buffer receives the block(s)
 * too (copied to the attribute buffer), then the wrapped key's length and
 * the wrapped key; 0x4000020e, without wrapped-key results, when they do not
 * fit. The attestation buffer holds 952 bytes. */
StatusCode Zym2GenerateKeyWithTemplateCommon(
    uint32_t session, uint32_t mechanism, const uint8_t *tmpl, uint32_t tmpl_len,
    uint32_t attr_count, uint64_t *handle_out, uint8_t *attr_buf, uint32_t *attr_buf_len,
    uint8_t *attestation, uint32_t *request_id, uint32_t flags, uint32_t wrap_mechanism,
    uint32_t wrapping_key_len, const uint8_t *wrapping_key, uint8_t *wrapped_key,
    uint32_t *wrapped_key_len, uint32_t *wrapped_key_offset, uint8_t hash_type);
StatusCode Zym2GenerateKeyPairWithTemplateCommon(
    uint32_t session, uint32_t mechanism, const uint8_t *pub_tmpl, uint32_t pub_len,
    uint32_t pub_count, const uint8_t *priv_tmpl, uint32_t priv_len, uint32_t priv_count,
    uint64_t *pub_out, uint64_t *priv_out, uint8_t *attr_buf, uint32_t *attr_buf_len,
    uint8_t *attestation, uint32_t *request_id, uint32_t flags, uint32_t wrap_mechanism,
    uint32_t wrapping_key_len, const uint8_t *wrapping_key, uint8_t *wrapped_key,
    uint32_t *wrapped_key_len, uint32_t *wrapped_key_offset, uint8_t hash_type);
/* Status 183 leaves the handle but still reports the attribute size. */
StatusCode Zym2CreateObjectWithTemplateCommon(uint32_t session, const uint8_t *value,
                                              uint32_t value_len, uint32_t tmpl_len,
                                              const uint8_t *tmpl, uint32_t attr_count,
                                              uint64_t *handle_out, uint8_t *attr_buf,
                                              uint32_t *attr_buf_len, uint32_t *request_id);

/* ---- positional forms: secret keys ----
 * Arguments: session, key type, key size in bytes, session handles and
 * count (session keys), user ids and count (sharing), M values, id, label,
 * token, extractable, the extra-attribute record, handle out, attribute
 * buffer and its size in/out, the 952-byte attestation buffer, request id
 * out. Forms with one M value use it for both. */
StatusCode Zym2GenerateSymmetricKey(uint32_t session, uint32_t key_type, uint32_t key_size,
                                    uint32_t *sessions, uint8_t session_count,
                                    const uint16_t *users, uint8_t user_count, uint32_t m_value,
                                    const uint8_t *id, uint32_t id_len, const char *label,
                                    uint32_t label_len, uint8_t token, uint64_t *handle_out);
StatusCode Zym2GenerateSymmetricKey2(uint32_t session, uint32_t key_type, uint32_t key_size,
                                     uint32_t *sessions, uint8_t session_count,
                                     const uint16_t *users, uint8_t user_count, uint32_t m_value,
                                     const uint8_t *id, uint32_t id_len, const char *label,
                                     uint32_t label_len, uint8_t token, uint64_t *handle_out,
                                     uint8_t *attr_buf, uint32_t *attr_buf_len);
StatusCode Zym2GenerateSymmetricKey3(uint32_t session, uint32_t key_type, uint32_t key_size,
                                     uint32_t *sessions, uint8_t session_count,
                                     const uint16_t *users, uint8_t user_count, uint32_t m_value,
                                     const uint8_t *id, uint32_t id_len, const char *label,
                                     uint32_t label_len, uint8_t token, uint8_t extractable,
                                     uint64_t *handle_out, uint8_t *attr_buf,
                                     uint32_t *attr_buf_len, uint8_t *attestation,
                                     uint32_t *request_id);
StatusCode Zym2GenerateSymmetricKey4(uint32_t session, uint32_t key_type, uint32_t key_size,
                                     uint32_t *sessions, uint8_t session_count,
                                     const uint16_t *users, uint8_t user_count, uint32_t m_value,
                                     const uint8_t *id, uint32_t id_len, const char *label,
                                     uint32_t label_len, uint8_t token, uint8_t extractable,
                                     const TemplateExtras *extras, uint64_t *handle_out,
                                     uint8_t *attr_buf, uint32_t *attr_buf_len,
                                     uint8_t *attestation, uint32_t *request_id);
/* Separate M values, checked with validate_usekey_mvalue (0x4000021c). */
StatusCode Zym2GenerateSymmetricKey5(
    uint32_t session, uint32_t key_type, uint32_t key_size, uint32_t *sessions,
    uint8_t session_count, const uint16_t *users, uint8_t user_count, uint32_t manage_m_value,
    uint8_t use_m_value, const uint8_t *id, uint32_t id_len, const char *label, uint32_t label_len,
    uint8_t token, uint8_t extractable, const TemplateExtras *extras, uint64_t *handle_out,
    uint8_t *attr_buf, uint32_t *attr_buf_len, uint8_t *attestation, uint32_t *request_id);
/* The caller's template of `count` attributes; type and size checked:
 * RC4 1-255, 3DES 24, AES 16/24/32, generic secret 1-4096 (0x4000021c). */
StatusCode Zym2GenerateSymmetricKeyPkcs(uint32_t session, uint32_t key_type, uint32_t key_size,
                                        const uint8_t *tmpl, uint32_t tmpl_len, uint32_t count,
                                        uint64_t *handle_out, uint8_t *attr_buf,
                                        uint32_t *attr_buf_len, uint8_t *attestation,
                                        uint32_t *request_id);
/* The caller's template must name OBJ_ATTR_KEY_TYPE (0x4000021c). */
StatusCode Zym2GenerateSymmetricKeyTemplate(uint32_t session, const uint8_t *tmpl,
                                            uint32_t tmpl_len, uint64_t *handle_out,
                                            uint8_t *attestation);
StatusCode Zym2GenerateSymmetricKeyTemplate2(uint32_t session, const uint8_t *tmpl,
                                             uint32_t tmpl_len, uint64_t *handle_out,
                                             uint8_t *attestation, uint32_t *request_id);

/* ---- positional forms: key pairs ----
 * The public key's attributes serve both keys; labels and ids are given
 * apart. Arguments of Zym2GenerateKeyPair6: session, key type (0 RSA, 1 DSA,
 * 3 EC), modulus bits, public exponent, curve NID, DSA prime bits and
 * prime, base length and base, session handles and count, user ids and
 * count, M values, public label, private label, token, extractable, public
 * id, private id, handles out, attribute buffer and size, attestation,
 * request id. */
StatusCode Zym2GenerateKeyPair6(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                                int32_t public_exponent, uint32_t curve_id, uint32_t prime_bits,
                                const uint8_t *prime, uint32_t base_len, const uint8_t *base,
                                uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                                uint8_t user_count, uint32_t manage_m_value, uint8_t use_m_value,
                                const char *pub_label, uint32_t pub_label_len,
                                const char *priv_label, uint32_t priv_label_len, uint8_t token,
                                uint8_t extractable, const uint8_t *pub_id, uint32_t pub_id_len,
                                const uint8_t *priv_id, uint32_t priv_id_len, uint64_t *pub_out,
                                uint64_t *priv_out, uint8_t *attr_buf, uint32_t *attr_buf_len,
                                uint8_t *attestation, uint32_t *request_id);
/* One M value for both keys, no DSA parameters, no sessions. */
StatusCode Zym2GenerateKeyPair5(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                                int32_t public_exponent, uint32_t curve_id, const uint16_t *users,
                                uint8_t user_count, uint32_t m_value, const char *pub_label,
                                uint32_t pub_label_len, const char *priv_label,
                                uint32_t priv_label_len, uint8_t token, uint8_t extractable,
                                const uint8_t *pub_id, uint32_t pub_id_len, const uint8_t *priv_id,
                                uint32_t priv_id_len, uint64_t *pub_out, uint64_t *priv_out,
                                uint8_t *attr_buf, uint32_t *attr_buf_len, uint8_t *attestation,
                                uint32_t *request_id);
/* As 5 without the attribute buffer. */
StatusCode Zym2GenerateKeyPair4(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                                int32_t public_exponent, uint32_t curve_id, const uint16_t *users,
                                uint8_t user_count, uint32_t m_value, const char *pub_label,
                                uint32_t pub_label_len, const char *priv_label,
                                uint32_t priv_label_len, uint8_t token, uint8_t extractable,
                                const uint8_t *pub_id, uint32_t pub_id_len, const uint8_t *priv_id,
                                uint32_t priv_id_len, uint64_t *pub_out, uint64_t *priv_out,
                                uint8_t *attestation, uint32_t *request_id);
/* As 4 without ids and request id. */
StatusCode Zym2GenerateKeyPair3(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                                int32_t public_exponent, uint32_t curve_id, const uint16_t *users,
                                uint8_t user_count, uint32_t m_value, const char *pub_label,
                                uint32_t pub_label_len, const char *priv_label,
                                uint32_t priv_label_len, uint8_t token, uint8_t extractable,
                                uint64_t *pub_out, uint64_t *priv_out, uint8_t *attestation);
/* As 3, extractable, no attestation. */
StatusCode Zym2GenerateKeyPair2(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                                int32_t public_exponent, uint32_t curve_id, const uint16_t *users,
                                uint8_t user_count, uint32_t m_value, const char *pub_label,
                                uint32_t pub_label_len, const char *priv_label,
                                uint32_t priv_label_len, uint8_t token, uint64_t *pub_out,
                                uint64_t *priv_out);
/* Not shared, M values 1. */
StatusCode Zym2GenerateKeyPair(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                               int32_t public_exponent, uint32_t curve_id, const char *pub_label,
                               uint32_t pub_label_len, const char *priv_label,
                               uint32_t priv_label_len, uint8_t token, uint64_t *pub_out,
                               uint64_t *priv_out);
/* RSA and EC with M values 1, DSA with 0. */
StatusCode Zym2RSAGenKeyPair(uint32_t session, uint32_t modulus_bits, int32_t public_exponent,
                             const char *pub_label, uint32_t pub_label_len, const char *priv_label,
                             uint32_t priv_label_len, uint8_t token, uint64_t *pub_out,
                             uint64_t *priv_out);
StatusCode Zym2DSAGenKeyPair(uint32_t session, uint32_t modulus_bits, const char *pub_label,
                             uint32_t pub_label_len, const char *priv_label,
                             uint32_t priv_label_len, uint8_t token, uint64_t *pub_out,
                             uint64_t *priv_out);
StatusCode Zym2ECCGenKeyPair(uint32_t session, uint32_t curve_id, const char *pub_label,
                             uint32_t pub_label_len, const char *priv_label,
                             uint32_t priv_label_len, uint8_t token, uint64_t *pub_out,
                             uint64_t *priv_out);
/* The caller's templates of `count` attributes; RSA: exponent odd and
 * positive, modulus above 512 bits and a multiple of 256 (0x4000021d);
 * types RSA, DSA, EC (0x4000021c). */
StatusCode Zym2GenerateKeyPairPkcs(uint32_t session, uint32_t key_type, uint32_t modulus_bits,
                                   int32_t public_exponent, const uint8_t *pub_tmpl,
                                   uint32_t pub_len, uint32_t pub_count, const uint8_t *priv_tmpl,
                                   uint32_t priv_len, uint32_t priv_count, uint64_t *pub_out,
                                   uint64_t *priv_out, uint8_t *attr_buf, uint32_t *attr_buf_len,
                                   uint8_t *attestation, uint32_t *request_id);
/* The caller's templates: the public one of class 2 naming its key type,
 * the private one of class 3, both valid for generation (0x4000021c). */
StatusCode Zym2GenerateKeyPairTemplate(uint32_t session, const uint8_t *pub_tmpl, uint32_t pub_len,
                                       const uint8_t *priv_tmpl, uint32_t priv_len,
                                       uint64_t *pub_out, uint64_t *priv_out, uint8_t *attestation);
StatusCode Zym2GenerateKeyPairTemplate2(uint32_t session, const uint8_t *pub_tmpl, uint32_t pub_len,
                                        const uint8_t *priv_tmpl, uint32_t priv_len,
                                        uint64_t *pub_out, uint64_t *priv_out, uint8_t *attestation,
                                        uint32_t *request_id);

/* ---- positional forms: PBE keys ----
 * `mode` 0 sends PBKDF2 mode 82 03, any other 82 0D. */
StatusCode Zym2GeneratePBEKey3(uint32_t session, uint32_t *sessions, uint8_t session_count,
                               const uint16_t *users, uint8_t user_count, uint32_t manage_m_value,
                               uint8_t use_m_value, const uint8_t *id, uint32_t id_len,
                               const char *label, uint32_t label_len, const uint8_t *salt,
                               uint32_t salt_len, const uint8_t *password, uint32_t password_len,
                               uint32_t iterations, uint32_t unused, uint8_t token, uint32_t mode,
                               uint8_t extractable, uint64_t *handle_out, uint8_t *attestation,
                               uint32_t *request_id);
StatusCode Zym2GeneratePBEKey2(uint32_t session, uint32_t *sessions, uint8_t session_count,
                               const uint16_t *users, uint8_t user_count, uint32_t m_value,
                               const uint8_t *id, uint32_t id_len, const char *label,
                               uint32_t label_len, const uint8_t *salt, uint32_t salt_len,
                               const uint8_t *password, uint32_t password_len, uint32_t iterations,
                               uint32_t unused, uint8_t token, uint32_t mode, uint8_t extractable,
                               uint64_t *handle_out, uint8_t *attestation, uint32_t *request_id);
/* M values 0, extractable. */
StatusCode Zym2GeneratePBEKey(uint32_t session, uint32_t *sessions, uint8_t session_count,
                              const uint16_t *users, uint8_t user_count, const uint8_t *id,
                              uint32_t id_len, const char *label, uint32_t label_len,
                              const uint8_t *salt, uint32_t salt_len, const uint8_t *password,
                              uint32_t password_len, uint32_t iterations, uint8_t token,
                              uint32_t mode, uint64_t *handle_out);

/* ---- positional forms: public keys ----
 * Arguments of Zym2CreatePublicKey4: session, key type, modulus length in
 * bytes, public exponent, curve NID, prime length in bytes and prime, base
 * length and base, the key value and its length, session handles and
 * count, user ids and count, manage-key M value, label, token, use-key M
 * value, id, handle out, attribute buffer and size, request id. */
StatusCode Zym2CreatePublicKey4(uint32_t session, uint32_t key_type, uint32_t modulus_len,
                                int32_t public_exponent, uint32_t curve_id, uint32_t prime_len,
                                const uint8_t *prime, uint32_t base_len, const uint8_t *base,
                                const uint8_t *value, uint32_t value_len, uint32_t *sessions,
                                uint8_t session_count, const uint16_t *users, uint8_t user_count,
                                uint32_t manage_m_value, const char *label, uint32_t label_len,
                                uint8_t token, uint8_t use_m_value, const uint8_t *id,
                                uint32_t id_len, uint64_t *handle_out, uint8_t *attr_buf,
                                uint32_t *attr_buf_len, uint32_t *request_id);
/* As 4 with one M value for both, no attribute buffer. */
StatusCode Zym2CreatePublicKey3(uint32_t session, uint32_t key_type, uint32_t modulus_len,
                                int32_t public_exponent, uint32_t curve_id, uint32_t prime_len,
                                const uint8_t *prime, uint32_t base_len, const uint8_t *base,
                                const uint8_t *value, uint32_t value_len, const uint16_t *users,
                                uint8_t user_count, uint32_t m_value, const char *label,
                                uint32_t label_len, uint8_t token, const uint8_t *id,
                                uint32_t id_len, uint64_t *handle_out, uint32_t *request_id);
/* As 3 without request id. */
StatusCode Zym2CreatePublicKey2(uint32_t session, uint32_t key_type, uint32_t modulus_len,
                                int32_t public_exponent, uint32_t curve_id, uint32_t prime_len,
                                const uint8_t *prime, uint32_t base_len, const uint8_t *base,
                                const uint8_t *value, uint32_t value_len, const uint16_t *users,
                                uint8_t user_count, uint32_t m_value, const char *label,
                                uint32_t label_len, uint8_t token, const uint8_t *id,
                                uint32_t id_len, uint64_t *handle_out);
/* Not shared, M value 0, no id. */
StatusCode Zym2CreatePublicKey(uint32_t session, uint32_t key_type, uint32_t modulus_len,
                               int32_t public_exponent, uint32_t curve_id, uint32_t prime_len,
                               const uint8_t *prime, uint32_t base_len, const uint8_t *base,
                               const uint8_t *value, uint32_t value_len, const char *label,
                               uint32_t label_len, uint8_t token, uint64_t *handle_out);
/* An RSA public key of the modulus (its length in bytes) and exponent. */
StatusCode Zym2CreateRSAPublicKey(uint32_t session, const uint8_t *modulus, uint32_t modulus_len,
                                  int32_t public_exponent, const char *label, uint32_t label_len,
                                  uint8_t token, uint64_t *handle_out);
StatusCode Zym2ImportRSAPublicKey(uint32_t session, const uint8_t *modulus, uint32_t modulus_len,
                                  int32_t public_exponent, const char *label, uint32_t label_len,
                                  uint8_t token, uint64_t *handle_out, uint32_t *request_id);
/* The caller's template, checked for object creation (0x4000021c). */
StatusCode Zym2CreatePublicKeyPkcs(uint32_t session, const uint8_t *value, uint32_t value_len,
                                   const uint8_t *tmpl, uint32_t tmpl_len, uint64_t *handle_out,
                                   uint8_t *attr_buf, uint32_t *attr_buf_len, uint32_t *request_id);
StatusCode Zym2CreatePublicKeyTemplate(uint32_t session, const uint8_t *value, uint32_t value_len,
                                       const uint8_t *tmpl, uint32_t tmpl_len, uint64_t *handle_out,
                                       uint32_t *request_id);

/* ---- helpers ---- */

/* Generic secret up to 4096 bytes, RC4 up to 256, DES 8, 3DES 24, AES 16,
 * 24 or 32; a wrong size of a known type prints its message. */
bool is_valid_symmetric_key_type_size(uint32_t key_type, uint32_t key_size);
/* The usage bits a key of the set's class gets by default (and, for EC
 * keys, what its curve allows). */
void default_attributes(KeyAttrSet *set);
/* The public key's choices that the private key shares. */
void copy_public_attr_to_priv_attr(KeyGenArgs *args);
/* The first entry {id; length; value} of attribute `id`, or NULL. */
const uint8_t *get_attribute_template(const uint8_t *tmpl, uint32_t id, uint32_t len);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
