/* Requests that make secret keys from other keys: derivation from a base
 * key by a key-derivation function (69), split of a secret key into several
 * new keys (24), and the host's key-encryption key (28) and
 * password-encryption key (29) exchanges over the per-device key files
 * under "/opt/hsm". Results: the transport's error, else the daemon's or
 * the HSM's status, else the HSM's reply word; 0x30000081 (success on some
 * nodes of the cluster) still yields the outputs and is returned. Any
 * thread; records and buffers are the caller's. */
#ifndef ZYM2_DERIVE_H
#define ZYM2_DERIVE_H

#include <stdint.h>

#include "zym2_attributes.h"
#include "zym2_keygen.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Room for the derivation parameters: the 44-byte fixed part and every
 * item {type; length; bytes} must fit. */
#define ZYM2_KDF_PARAMS_MAX 9000u
/* Largest new-key count of a split, and the target handles it may name. */
#define ZYM2_SPLIT_MAX_KEYS 50u

/* Mechanism word of the SP 800-108 counter-mode derivation. */
#define ZYM2_DERIVE_COUNTER_KDF 0x90000000u

/* Arguments of the positional derivation calls; host order. */
typedef struct DeriveKeyParams {
    uint32_t session;
    uint64_t base_key;
    uint64_t counter_width; /* bits; 64 is refused */
    uint32_t kdf;           /* the KDF word */
    uint64_t dkm_width;     /* bits of the derived-length field */
    uint32_t derive_mechanism;
    uint32_t prf_label_len;
    const uint8_t *prf_label;
    const uint8_t *prf_context;
    uint32_t prf_context_len;
    const uint8_t *fixed_input; /* exclusive with label, context and DKM width */
    uint32_t fixed_input_len;
    uint64_t new_handle; /* out */
    int32_t request_id;  /* in and out */
    uint32_t counter_offset;
    const uint8_t *peer_key;
    uint32_t peer_key_len;
} DeriveKeyParams;

/* The derived key of Zym2DeriveKey and Zym2DeriveKey2. */
typedef struct DeriveKeyAttrs {
    const char *label;
    const uint8_t *key_id;
    uint32_t key_id_len;
    uint32_t label_len;
    uint32_t key_size;
    uint32_t key_type; /* 16 generic, 18 RC4, 19 DES, 21 3DES, 31 AES */
    uint8_t m_value;   /* manage-key M value (Zym2DeriveKey: both) */
    uint32_t sessions[8];
    uint16_t users[8];
    uint8_t token;
    uint8_t user_count;
    uint8_t session_count;
    uint8_t extractable;
    uint8_t use_m_value; /* Zym2DeriveKey2 only */
} DeriveKeyAttrs;

/* ---- derivation (69) ---- */

/* The record's attrs describe the derived key, its derive block the KDF.
 * 0x4000021c: M values validate_usekey_mvalue refuses, a key type other
 * than 16, 18, 19, 21, 31, a label of 129 bytes or more; 0x4000008b no
 * template; then as ZymDeriveKeyWithTemplate. The template is freed. */
StatusCode ZymDeriveKey(KeyGenArgs *args);
/* The record's template as built. 0x4000021c: NULL record or template, fixed input
 * with a label, context or DKM width, parameters beyond
 * ZYM2_KDF_PARAMS_MAX, more than 8192 bytes of fixed input, label and
 * context under ZYM2_DERIVE_COUNTER_KDF, more than 8856 bytes of template
 * and parameters; 0x40000206 counter width 64; 0x40000101 no memory.
 * new_handle and request_id are written after a send. */
StatusCode ZymDeriveKeyWithTemplate(KeyGenArgs *args);
/* The positional forms: the parameters and the caller's template of
 * `count` attributes (no MAC key, no attestation). 0x4000021c NULL
 * parameters or template (" Invalid Arguments "). */
StatusCode Zym2DeriveKeyCommon(DeriveKeyParams *params, const uint8_t *tmpl, uint32_t len,
                               uint32_t count);
StatusCode Zym2DeriveKeyWithTemplate(DeriveKeyParams *params, const uint8_t *tmpl, uint32_t len,
                                     uint32_t count);
StatusCode Zym2DeriveKeyHmacKdfpkcs(DeriveKeyParams *params, const uint8_t *tmpl, uint32_t len,
                                    uint32_t count);
/* The template built from attrs (one M value, or both for the 2 form);
 * type and label checked as ZymDeriveKey; 0x4000008b no template. */
StatusCode Zym2DeriveKey(DeriveKeyParams *params, DeriveKeyAttrs *attrs);
StatusCode Zym2DeriveKey2(DeriveKeyParams *params, DeriveKeyAttrs *attrs);
/* Sets derive = 1 in the set for class 4, and for class 3 with key type 3. */
void set_derive_attr_for_atomic_operation(KeyAttrSet *set, uint32_t key_class);

/* ---- split (24) ---- */

/* Splits split.split_key into split.split_count new keys of attrs.
 * 0x4000021c: type and size other than RC4 1-255, 3DES 24, AES 16/24/32,
 * generic 1-800, more than 8 users or sessions or a count without its list,
 * flags of 16 or more, bit 2 without bits 0, 1 and 3, a mechanism; label
 * above 128 bytes 0x40000231; id above 128 bytes 0x4000020f; 0x4000008b no
 * template. Then as ZymSplitSecretKeyWithTemplate. */
StatusCode ZymSplitSecretKey(KeyGenArgs *args);
/* 0x4000021c: NULL record, no template, no handle array (unless a target
 * is given), a target list outside the daemon build or, in it, a count and
 * list not both given or both absent, or more than 50 targets. The new
 * handles (big-endian, as the HSM gives them) go to split.split_handles and
 * their number to split.split_count; more than asked or than 50: 0x4000020e.
 * The attribute buffer receives the first new key's attributes (its size
 * needed out; 0x4000020e when larger than given or when the HSM's offset
 * lies outside it). With an attestation buffer of the session keys, the
 * handles in the attested copy carry the session-key bit. */
StatusCode ZymSplitSecretKeyWithTemplate(KeyGenArgs *args);

/* ---- key-encryption and password-encryption keys (28, 29) ---- */

/* Sends the 32-byte block and a public key. out1 (at least 32 bytes) gets
 * the HSM's first answer; mode 0 sets *out1_len to 32 and needs out2 for
 * the HSM's public key. 0x4000021c missing buffers (a public key length
 * without its bytes among them) or out1 below 32 bytes;
 * 0x40000232 public key + 56 above 8192 bytes; 0x4000020e an answer longer
 * than its buffer. */
StatusCode Zym2DeriveStandardKeyCommon(uint32_t session, uint16_t opcode, uint32_t mode,
                                       const uint8_t *block, const uint8_t *public_key,
                                       uint32_t public_key_len, uint8_t *out1, uint32_t *out1_len,
                                       uint8_t *out2, uint32_t *out2_len);
/* KEK: sends "kek_pub_key.pem_<p>" of the session's device and partition
 * (at most 1024 bytes); mode 0 writes the HSM's public key to
 * "kek_hsm_pub_key.pem_<p>" (mode 0600). 0x4000021c mode 1 with out below
 * 256 bytes; 0x44400084 path of 256 characters or more; 0x40000223 key
 * file unreadable or above 1024 bytes; 0x40000224 HSM key not written. */
StatusCode Zym2GenKeyEncKeyNew(uint32_t session, uint32_t mode, const uint8_t *block,
                               uint32_t *out_len, uint8_t *out);
/* Zym2GenKeyEncKeyNew in mode 0; out holds 32 bytes. */
StatusCode Zym2GenKeyEncKey(uint32_t session, const uint8_t *block, uint8_t *out);
/* PEK: sends "pek_pub_key.pem_<p>" in mode 1; codes as the KEK's. */
StatusCode Zym2GenPswdEncKey(uint32_t session, const uint8_t *block, uint32_t *out_len,
                             uint8_t *out);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
