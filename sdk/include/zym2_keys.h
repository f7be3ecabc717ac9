/* Requests about keys that exist on the HSM: key handles, find and list,
 * attributes, ownership, delete, tombstone and share, masked and parked
 * objects, sign, verify, ECDH, public-key export and FIPS random. Every call
 * returns the transport's error, else the daemon's or the HSM's status,
 * else the HSM's reply word (0 success); a call given a target only builds
 * and sends, and returns the send's result. Any thread; records and buffers
 * are the caller's. */
#ifndef ZYM2_KEYS_H
#define ZYM2_KEYS_H

#include <stdint.h>

#include "zym2_attributes.h"
#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- key handles ----
 * A KeyHandle is 64 bits: 16-0 the object number, 17 a session key, 26-0
 * the handle the HSM knows, 31-27 the node that owns the key. */
#define ZYM2_KEY_OBJECT_MASK 0x1FFFFULL
#define ZYM2_KEY_ON_NODE_MASK 0x7FFFFFFULL
#define ZYM2_SESSION_KEY_BIT 0x20000ULL
#define ZYM2_MAX_OBJECT_NUMBER 102399U

/* The handle a key-handle command sends. */
static inline uint64_t zym2_key_handle_on_node(uint64_t handle) {
    return handle & ZYM2_KEY_ON_NODE_MASK;
}
/* The node that owns the key. */
static inline uint8_t zym2_key_handle_node(uint64_t handle) {
    return (uint8_t)((handle >> 27) & 0x1F);
}

/* ---- ownership, delete, tombstone, share (key-handle commands) ---- */

/* Opcode 16: sharing of a key. Counts are in/out (capacity, then the
 * number the key has); a session buffer too small for the key's sessions
 * returns 183 with the count before anything else is written, likewise the
 * user buffer (owner first). At most 8 of each are copied. 0x4000021c
 * missing session count, user count or M value out. */
StatusCode Zym2GetKeyInfo(uint32_t session, uint64_t handle, uint32_t *sessions,
                          uint8_t *session_count, uint16_t *users, uint8_t *user_count,
                          uint8_t *manage_m_value, uint32_t *request_id);
/* Also returns the use-key M value. */
StatusCode Zym2GetKeyInfoWithMValue(uint32_t session, uint64_t handle, uint32_t *sessions,
                                    uint8_t *session_count, uint16_t *users, uint8_t *user_count,
                                    uint8_t *manage_m_value, uint8_t *use_m_value,
                                    uint32_t *request_id);

/* Opcode 17. */
StatusCode Zym2DeleteKey(uint32_t session, uint64_t handle);
StatusCode Zym2DeleteKey2(uint32_t session, uint64_t handle, uint32_t *request_id);
/* Opcodes 45 and 46: a tombstoned key is seen only by its delete. */
StatusCode Zym2TombstoneKey(uint32_t session, uint64_t handle);
StatusCode Zym2DeleteTombstoneKey(uint32_t session, uint64_t handle);

/* Opcode 18: shares (1) or unshares (0) a key with at most 8 sessions
 * (device bits cleared in the caller's array) and 8 users. 0x4000021c no
 * session and no user, a count above 8, or a count without its array.
 * 0x30000081 counts as success: the reply word is returned. */
StatusCode Zym2ShareKey(uint32_t session, uint64_t handle, uint8_t share, uint32_t *sessions,
                        uint8_t session_count, const uint16_t *users, uint8_t user_count,
                        uint32_t *request_id);

/* Opcode 258. 0x40000206 a check value above 8 bytes, or a length that
 * does not match its bytes. */
StatusCode Zym2ModifyKeyOwner(uint32_t session, uint64_t handle, uint16_t new_owner,
                              const uint8_t *kcv, uint32_t kcv_len, uint32_t *request_id);

/* ---- masked objects ---- */

/* Opcodes 129 and 240: the key encrypted by the HSM into `buf` (its size
 * in *len, 0 for a size query); *len receives the object's length, and a
 * length above a non-zero capacity returns 0x4000020e. 0x4000021c missing
 * buffer or length. */
StatusCode Zym2ExtractMaskedObject(uint32_t session, uint64_t handle, uint8_t selector,
                                   uint8_t *buf, uint32_t *len);
StatusCode Zym2ExtractMaskedObjectFor3X(uint32_t session, uint64_t handle, uint8_t selector,
                                        uint8_t *buf, uint32_t *len, uint8_t for_3x);
StatusCode Zym2ExtractMaskedObjectWithUserInfo(uint32_t session, uint64_t handle, uint8_t *buf,
                                               uint32_t *len, uint32_t *request_id);
/* With a target (the daemon's mode 2) the request asks for up to 8172
 * object bytes and neither buffer is needed. */
StatusCode Zym2ExtractMaskedObjectWithUserInfo2(uint32_t session, uint64_t handle, uint8_t *buf,
                                                uint32_t *len, void *target);

/* Opcodes 130 and 241: a masked object back into the HSM, under the
 * handle in *handle when it is not 0; *handle receives the new handle on 0
 * and on 0x30000081, which is returned. 0x4000021c length 0 or not 8 plus
 * a multiple of 16, missing pointers, a wanted object number above 102399
 * (130 with flags 0, and 241); 0x40000232 above 8156 bytes. */
StatusCode Zym2InsertMaskedObject(uint32_t session, uint64_t *handle, const uint8_t *object,
                                  uint32_t len, uint8_t flags);
StatusCode Zym2InsertMaskedObjectWithUserInfo(uint32_t session, uint64_t *handle,
                                              const uint8_t *object, uint32_t len, uint32_t flags,
                                              uint32_t *request_id);
StatusCode Zym2InsertMaskedObjectWithUserInfo2(uint32_t session, uint64_t *handle,
                                               const uint8_t *object, uint32_t len, uint32_t flags,
                                               void *target);

/* ---- finding keys ---- */

/* The find record. The caller zeroes it and lets default_search_criteria
 * mark every criterion unset before filling its own. */
typedef struct FindKeyArgs {
    KeyAttrSet attrs;        /* the criteria */
    uint8_t *template_bytes; /* built from attrs and freed by ZymFindKey */
    uint32_t template_len;
    uint32_t template_count;
    uint32_t session;
    uint16_t opcode;      /* 22 find, 191 from an index, 205 from an index as a count */
    uint8_t partition;    /* 0: the session's partition */
    uint64_t start_index; /* its low 32 bits are sent */
    uint32_t count;       /* in: handles the buffer holds; out: keys found */
    uint64_t *handles;    /* or NULL: the count only */
    void *prepare_target;
    uint64_t cookie; /* in and out: the request's cluster cookie */
    int32_t request_id;
} FindKeyArgs;

/* Class and key type "any"; token, extractable, derive, splittable and
 * is-split unset; no sessions and no users. */
void default_search_criteria(KeyAttrSet *attrs);

/* 129 NULL record; 0x40000112 another opcode; 0x40000231 a label
 * "public" or "private" in any case; 0x4000021c a class or key type the
 * SDK does not know; 0x4000008b no template. Otherwise as below. */
StatusCode ZymFindKey(FindKeyArgs *args);

/* Opcodes 22, 191 and 205 with a template. With handles and a count n > 0
 * the HSM returns up to n handles, converted to host order in place; 183
 * means more keys match than n, and the count stays n; else the count is
 * the number found. Without handles (or with a target and no count) only
 * the count comes back. `cookie`, when given, travels as the request's
 * cluster cookie and is written back. 0x4000021c missing template or
 * count; 0x40000232 a template above 8160 bytes. Partition 0 means the
 * session's partition. */
StatusCode Zym2FindKeyWithTemplateCommon(uint32_t session, uint16_t opcode, uint8_t partition,
                                         uint64_t start_index, const uint8_t *tmpl,
                                         uint32_t tmpl_len, uint32_t attr_count, uint64_t *handles,
                                         uint32_t *count, uint64_t *cookie, void *target,
                                         uint32_t *request_id);

/* The positional finds fill a FindKeyArgs. Criteria in this order: class
 * and key type (ZYM2_ANY), token (255 any), session handles and count,
 * user ids and count, id, label, modulus with its length in bytes, the
 * key check value; then the handle buffer and the count. */
StatusCode Zym2FindKeyCommon(uint32_t session, uint16_t opcode, uint8_t partition,
                             uint64_t start_index, uint32_t key_class, uint32_t key_type,
                             uint8_t token, uint32_t *sessions, uint8_t session_count,
                             const uint16_t *users, uint8_t user_count, const uint8_t *id,
                             uint32_t id_len, const char *label, uint32_t label_len,
                             const uint8_t *modulus, uint32_t modulus_len, const uint8_t *kcv,
                             uint32_t kcv_len, const TemplateExtras *extras, uint64_t *handles,
                             uint32_t *count, uint64_t *cookie, void *target, uint32_t *request_id);
/* Opcode 22, from the start. A check value as a number travels as 8
 * big-endian bytes (0: none). */
StatusCode Zym2FindKey(uint32_t session, uint8_t partition, uint32_t key_class, uint32_t key_type,
                       uint8_t token, uint32_t *sessions, uint8_t session_count,
                       const uint16_t *users, uint8_t user_count, const uint8_t *id,
                       uint32_t id_len, const char *label, uint32_t label_len,
                       const uint8_t *modulus, uint32_t modulus_len, uint64_t kcv,
                       uint64_t *handles, uint32_t *count);
StatusCode Zym2FindKey2(uint32_t session, uint8_t partition, uint32_t key_class, uint32_t key_type,
                        uint8_t token, uint32_t *sessions, uint8_t session_count,
                        const uint16_t *users, uint8_t user_count, const uint8_t *id,
                        uint32_t id_len, const char *label, uint32_t label_len,
                        const uint8_t *modulus, uint32_t modulus_len, const uint8_t *kcv,
                        uint32_t kcv_len, uint64_t *handles, uint32_t *count);
StatusCode Zym2FindKey3(uint32_t session, uint8_t partition, uint32_t key_class, uint32_t key_type,
                        uint8_t token, uint32_t *sessions, uint8_t session_count,
                        const uint16_t *users, uint8_t user_count, const uint8_t *id,
                        uint32_t id_len, const char *label, uint32_t label_len,
                        const uint8_t *modulus, uint32_t modulus_len, const uint8_t *kcv,
                        uint32_t kcv_len, const TemplateExtras *extras, uint64_t *handles,
                        uint32_t *count);
/* Opcode 191 from a start index (the daemon starts a single-key find at
 * the key's handle). */
StatusCode Zym2FindKeyFromIndex(uint32_t session, uint8_t partition, uint64_t start_index,
                                uint32_t key_class, uint32_t key_type, uint8_t token,
                                uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                                uint8_t user_count, const uint8_t *id, uint32_t id_len,
                                const char *label, uint32_t label_len, const uint8_t *modulus,
                                uint32_t modulus_len, uint64_t kcv, uint64_t *handles,
                                uint32_t *count);
StatusCode Zym2FindKeyFromIndex2(uint32_t session, uint8_t partition, uint64_t start_index,
                                 uint32_t key_class, uint32_t key_type, uint8_t token,
                                 uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                                 uint8_t user_count, const uint8_t *id, uint32_t id_len,
                                 const char *label, uint32_t label_len, const uint8_t *modulus,
                                 uint32_t modulus_len, uint64_t kcv, uint64_t *handles,
                                 uint32_t *count, uint32_t *request_id);
StatusCode Zym2FindKeyFromIndex3(uint32_t session, uint8_t partition, uint64_t start_index,
                                 uint32_t key_class, uint32_t key_type, uint8_t token,
                                 uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                                 uint8_t user_count, const uint8_t *id, uint32_t id_len,
                                 const char *label, uint32_t label_len, const uint8_t *modulus,
                                 uint32_t modulus_len, uint64_t *handles, uint32_t *count,
                                 void *target, uint32_t *request_id);
StatusCode Zym2FindKeyFromIndex4(uint32_t session, uint8_t partition, uint64_t start_index,
                                 uint32_t key_class, uint32_t key_type, uint8_t token,
                                 uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                                 uint8_t user_count, const uint8_t *id, uint32_t id_len,
                                 const char *label, uint32_t label_len, const uint8_t *modulus,
                                 uint32_t modulus_len, const uint8_t *kcv, uint32_t kcv_len,
                                 uint64_t *handles, uint32_t *count, uint32_t *request_id);
StatusCode Zym2FindKeyFromIndex5(uint32_t session, uint8_t partition, uint64_t start_index,
                                 uint32_t key_class, uint32_t key_type, uint8_t token,
                                 uint32_t *sessions, uint8_t session_count, const uint16_t *users,
                                 uint8_t user_count, const uint8_t *id, uint32_t id_len,
                                 const char *label, uint32_t label_len, const uint8_t *modulus,
                                 uint32_t modulus_len, const uint8_t *kcv, uint32_t kcv_len,
                                 const TemplateExtras *extras, uint64_t *handles, uint32_t *count,
                                 uint32_t *request_id);
/* Opcode 205: the start is a position in the list of matches. */
StatusCode Zym2FindKeyFromIndexAsCount(uint32_t session, uint8_t partition, uint32_t start_index,
                                       uint32_t key_class, uint32_t key_type, uint8_t token,
                                       uint32_t *sessions, uint8_t session_count,
                                       const uint16_t *users, uint8_t user_count, const uint8_t *id,
                                       uint32_t id_len, const char *label, uint32_t label_len,
                                       const uint8_t *modulus, uint32_t modulus_len, uint64_t kcv,
                                       uint64_t *handles, uint32_t *count);
StatusCode Zym2FindKeyFromIndexAsCount2(uint32_t session, uint8_t partition, uint32_t start_index,
                                        uint32_t key_class, uint32_t key_type, uint8_t token,
                                        uint32_t *sessions, uint8_t session_count,
                                        const uint16_t *users, uint8_t user_count,
                                        const uint8_t *id, uint32_t id_len, const char *label,
                                        uint32_t label_len, const uint8_t *modulus,
                                        uint32_t modulus_len, uint64_t kcv, uint64_t *handles,
                                        uint32_t *count, uint32_t *request_id);
StatusCode Zym2FindKeyFromIndexAsCount3(uint32_t session, uint8_t partition, uint32_t start_index,
                                        uint32_t key_class, uint32_t key_type, uint8_t token,
                                        uint32_t *sessions, uint8_t session_count,
                                        const uint16_t *users, uint8_t user_count,
                                        const uint8_t *id, uint32_t id_len, const char *label,
                                        uint32_t label_len, const uint8_t *modulus,
                                        uint32_t modulus_len, const uint8_t *kcv, uint32_t kcv_len,
                                        uint64_t *handles, uint32_t *count, uint64_t *cookie,
                                        uint32_t *request_id);
/* A caller's template: the Pkcs forms check it for a find (0x4000021c
 * when it is not one); the Template form sends it as given. */
StatusCode Zym2FindKeyPkcs(uint32_t session, uint8_t partition, const uint8_t *tmpl,
                           uint32_t tmpl_len, uint64_t *handles, uint32_t *count);
StatusCode Zym2FindKeyFromIndexPkcs(uint32_t session, uint8_t partition, uint64_t start_index,
                                    const uint8_t *tmpl, uint32_t tmpl_len, uint64_t *handles,
                                    uint32_t *count, uint32_t *request_id);
StatusCode Zym2FindKeyFromIndexAsCountPkcs(uint32_t session, uint8_t partition,
                                           uint32_t start_index, const uint8_t *tmpl,
                                           uint32_t tmpl_len, uint64_t *handles, uint32_t *count,
                                           uint32_t *request_id);
StatusCode Zym2FindKeyFromIndexAsCountTemplate(uint32_t session, uint8_t partition,
                                               uint32_t start_index, const uint8_t *tmpl,
                                               uint32_t tmpl_len, uint32_t attr_count,
                                               uint64_t *handles, uint32_t *count, uint64_t *cookie,
                                               void *target, uint32_t *request_id);

/* Opcodes 242, 206 and 243: every key the user may see (user id 0: all),
 * from a start index of at most 102399, as handles and one flag byte each.
 * A count above 980 is cut to 980 (written back). 183 more keys follow,
 * the count stays; else the count is the number found. 0x4000021c missing
 * count or a start above 102399; 0x40000101 no memory. */
StatusCode Zym2FindAllKeysCommon(uint32_t session, uint16_t opcode, uint32_t start_index,
                                 uint16_t user_id, uint64_t *handles, uint8_t *flags,
                                 uint32_t *count);
StatusCode Zym2FindAllKeysFromIndex(uint32_t session, uint32_t start_index, uint16_t user_id,
                                    uint64_t *handles, uint8_t *flags, uint32_t *count);
StatusCode Zym2FindAllKeysFromIndexAsCount(uint32_t session, uint32_t start_index, uint16_t user_id,
                                           uint64_t *handles, uint8_t *flags, uint32_t *count);
/* The number of keys only. */
StatusCode Zym2FindAllKeys(uint32_t session, uint16_t user_id, uint32_t *count);

/* ---- attributes ---- */

/* Opcode 19 (20 without a value buffer: the length only). The value comes
 * as the HSM keeps it (numbers as decimal text). *len receives the value's
 * length; a value longer than a non-zero capacity returns 0x4000020e.
 * `undefined_ff`: undefined values as 0xFF; `kcv` (0 or 1): a check value
 * computed for generic secrets that lack one. With an attestation buffer
 * (and its length in/out) the reply and its attestation are copied there.
 * 0x4000021c missing length or a check-value flag above 1. */
StatusCode Zym2GetAttributeCommon(uint32_t session, uint64_t handle, uint32_t attr,
                                  uint8_t undefined_ff, uint8_t *value, uint32_t *len,
                                  uint8_t *attestation, uint32_t *attestation_len,
                                  uint32_t *request_id, uint8_t kcv);
StatusCode Zym2GetAttribute(uint32_t session, uint64_t handle, uint32_t attr, uint8_t *value,
                            uint32_t *len);
StatusCode Zym2GetAttribute2(uint32_t session, uint64_t handle, uint32_t attr, uint8_t *value,
                             uint32_t *len, uint8_t *attestation, uint32_t *attestation_len,
                             uint32_t *request_id);
StatusCode Zym2GetAttribute3(uint32_t session, uint64_t handle, uint32_t attr, uint8_t undefined_ff,
                             uint8_t *value, uint32_t *len, uint8_t *attestation,
                             uint32_t *attestation_len, uint32_t *request_id);
StatusCode Zym2GetAttributeWithFlags(uint32_t session, uint64_t handle, uint32_t attr,
                                     uint8_t undefined_ff, uint8_t *value, uint32_t *len,
                                     uint8_t *attestation, uint32_t *attestation_len,
                                     uint32_t *request_id, uint8_t kcv);

/* Opcode 34 (33 without a buffer): every attribute as a template. *len
 * receives the template's size plus 20; a buffer smaller than the
 * template returns 0x4000020e. */
StatusCode Zym2GetAllAttributesCommon(uint32_t session, uint64_t handle, uint8_t undefined_ff,
                                      uint8_t *buf, uint32_t *len, uint8_t *attestation,
                                      uint32_t *attestation_len, uint32_t *request_id, uint8_t kcv);
StatusCode Zym2GetAllAttributes(uint32_t session, uint64_t handle, uint8_t *buf, uint32_t *len);
StatusCode Zym2GetAllAttributes2(uint32_t session, uint64_t handle, uint8_t *buf, uint32_t *len,
                                 uint8_t *attestation, uint32_t *attestation_len,
                                 uint32_t *request_id);
StatusCode Zym2GetAllAttributes3(uint32_t session, uint64_t handle, uint8_t undefined_ff,
                                 uint8_t *buf, uint32_t *len, uint8_t *attestation,
                                 uint32_t *attestation_len, uint32_t *request_id);
StatusCode Zym2GetAllAttributesWithFlags(uint32_t session, uint64_t handle, uint8_t undefined_ff,
                                         uint8_t *buf, uint32_t *len, uint8_t *attestation,
                                         uint32_t *attestation_len, uint32_t *request_id,
                                         uint8_t kcv);

/* Opcode 21: a template of `count` attributes, first checked against the
 * key's class and type (validate_setAttribute_template, whose code is
 * returned). 0x40000232 above 8152 template bytes. 0x30000081 counts as
 * success: the reply word is returned. */
StatusCode Zym2SetAttributeCommon(uint32_t session, uint64_t handle, uint32_t count,
                                  const uint8_t *tmpl, uint32_t len, void *target,
                                  uint32_t *request_id);
StatusCode Zym2SetAttribute(uint32_t session, uint64_t handle, uint32_t count, const uint8_t *tmpl,
                            uint32_t len);
StatusCode Zym2SetAttribute2(uint32_t session, uint64_t handle, uint32_t count, const uint8_t *tmpl,
                             uint32_t len, void *target, uint32_t *request_id);

/* The public exponent into 4 bytes, then the modulus. 0x4000021c missing
 * length or exponent buffer. */
StatusCode Zym2ExportRSAPublicKeyPlain(uint32_t session, uint64_t handle, uint8_t *modulus,
                                       uint32_t *modulus_len, uint8_t *exponent4);

/* ---- parked objects ---- */

/* The park record. Park: `handle` the key, `second_handle` the parking
 * key, `object` receives the 20-byte reply and the parked object behind it
 * (the reply's bytes 4-5 hold that offset), `object_len` in: its size, out:
 * the parked object's length. Unpark: `object` the parked object,
 * `handle` in: the handle wanted or 0, out: the new handle;
 * `second_handle` the parking key or 0 (the HSM finds it). */
typedef struct ParkObjectArgs {
    uint32_t unpark_word; /* unpark: body bytes 4-7 */
    uint32_t session;     /* masked in place */
    uint8_t unpark_flag;  /* unpark: bit 0 */
    uint64_t handle;
    uint64_t second_handle;
    uint8_t *object;
    uint32_t object_len;
    uint8_t *attestation; /* optional: reply, object and attestation */
    uint32_t attestation_len;
    int32_t request_id;
} ParkObjectArgs;

/* Opcode 230. 0x4000021c NULL record, no object buffer or one of fewer
 * than 20 bytes; 0x4000020e a parked object larger than the buffer. */
StatusCode ZymParkObject(ParkObjectArgs *args);
/* Opcode 231. 0x4000021c NULL record, no object, length 0, or a wanted
 * object number above 102399; 0x40000232 above 8148 bytes. */
StatusCode ZymUnparkObject(ParkObjectArgs *args);

/* ---- operations with stored keys ---- */

/* Opcode 49; *sig_len in: room, out: the signature's length (also on
 * 183). 0x4000021c missing message, signature or length; 0x40000232 a
 * message above 8152 bytes. Sign and verify forms without a mode send 0;
 * the Rsa, Dsa and Ecdsa forms use mechanisms 6, 18, 4162 with mode 1. */
StatusCode Zym2SignCommon(uint32_t session, const uint8_t *msg, uint32_t msg_len, uint8_t *sig,
                          uint32_t *sig_len, uint64_t key, uint32_t mechanism, uint32_t mode);
StatusCode Zym2Sign(uint32_t session, const uint8_t *msg, uint32_t msg_len, uint8_t *sig,
                    uint32_t *sig_len, uint64_t key, uint32_t mechanism);
StatusCode Zym2Sign2(uint32_t session, const uint8_t *msg, uint32_t msg_len, uint8_t *sig,
                     uint32_t *sig_len, uint64_t key, uint32_t mechanism, uint32_t mode);
StatusCode Zym2RsaSign(uint32_t session, const uint8_t *msg, uint32_t msg_len, uint8_t *sig,
                       uint32_t *sig_len, uint64_t key);
StatusCode Zym2DsaSign(uint32_t session, const uint8_t *msg, uint32_t msg_len, uint8_t *sig,
                       uint32_t *sig_len, uint64_t key);
StatusCode Zym2EcdsaSign(uint32_t session, const uint8_t *msg, uint32_t msg_len, uint8_t *sig,
                         uint32_t *sig_len, uint64_t key);
/* Opcode 50. 0x4000021c missing message or signature; 0x40000232 more
 * than 8152 bytes of both. */
StatusCode Zym2VerifyCommon(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                            const uint8_t *sig, uint32_t sig_len, uint64_t key, uint32_t mechanism,
                            uint32_t mode);
StatusCode Zym2Verify(uint32_t session, const uint8_t *msg, uint32_t msg_len, const uint8_t *sig,
                      uint32_t sig_len, uint64_t key, uint32_t mechanism);
StatusCode Zym2Verify2(uint32_t session, const uint8_t *msg, uint32_t msg_len, const uint8_t *sig,
                       uint32_t sig_len, uint64_t key, uint32_t mechanism, uint32_t mode);
StatusCode Zym2RsaVerify(uint32_t session, const uint8_t *msg, uint32_t msg_len, const uint8_t *sig,
                         uint32_t sig_len, uint64_t key);
StatusCode Zym2DsaVerify(uint32_t session, const uint8_t *msg, uint32_t msg_len, const uint8_t *sig,
                         uint32_t sig_len, uint64_t key);
StatusCode Zym2EcdsaVerify(uint32_t session, const uint8_t *msg, uint32_t msg_len,
                           const uint8_t *sig, uint32_t sig_len, uint64_t key);
/* Opcode 51: a shared secret kept in `context`. 0x4000021c no peer key;
 * 0x40000232 a peer key above 8160 bytes. */
StatusCode Zym2Ecdh(uint32_t session, const uint8_t *peer_key, uint32_t peer_key_len,
                    uint64_t private_key, uint32_t param, uint64_t context);
/* Opcode 31; without a buffer (or with room 0) the length only. *len
 * receives the key's length on 0 and 183. 0x4000021c missing length. */
StatusCode Zym2ExportPublicKey(uint32_t session, uint64_t key, uint8_t *buf, uint32_t *len);
StatusCode Zym2ExportPublicKey2(uint32_t session, uint64_t key, uint8_t *buf, uint32_t *len,
                                uint32_t *request_id);
/* Class 2 opcode 5, in pieces of 8000 bytes; a failed piece zeroes the
 * pieces fetched before it. 0x40000102 NULL buffer. */
StatusCode Zym2GenerateFipsRandom(uint32_t session, uint8_t *buf, uint32_t len);

#pragma GCC visibility pop

#ifdef __cplusplus
}

#pragma GCC visibility push(default)
/* The daemon's forms of the key-handle requests: addressed to `node`
 * (delete) or to the key's own node (tombstone), given to `target`. */
StatusCode Zym2DeleteKey(uint32_t session, uint64_t handle, uint32_t node, void *target);
StatusCode Zym2TombstoneKey(uint32_t session, uint64_t handle, uint32_t flags, void *target);
#pragma GCC visibility pop
#endif

#endif
