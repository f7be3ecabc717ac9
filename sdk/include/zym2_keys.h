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
