/* Backup and restore of a partition and of the HSM's configuration and
 * users, and the key-backup key (KBK): its export, import, shares and
 * slots. The SDK keeps no backup state; the HSM does. A partition argument
 * of 0 names the session handle's partition (bits 29-24). Unless a call
 * says otherwise the result is the transport's error, else the daemon's or
 * HSM's status (the reply word is not read). A buffer that is too small
 * gives 0x4000020e (or the HSM's 183) with the needed size in the length;
 * a size within the buffer but beyond what the answer brought gives
 * 0x44400085 and leaves the length as it was. */
#ifndef ZYM2_BACKUP_H
#define ZYM2_BACKUP_H

#include <stdint.h>

#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* 164 bytes, exchanged at the begin of a backup and of a restore. */
typedef struct BackupPrecursor {
    uint8_t version;
    uint8_t policy; /* bit 7 eIDAS, bit 6 PBKDF2, bits 5-4 FIPS state, bit 2
                       backup for downgrade, bits 1-0 MTLS enforce policy */
    uint8_t reserved[2];
    char backup_constant[32]; /* NUL-terminated */
    uint8_t vendor_ekcv[32];
    uint8_t mco_ekcv[32];
    uint8_t pco_ekcv[32];
    uint8_t mac[32];
} BackupPrecursor;

ZYM2_STATIC_ASSERT(sizeof(BackupPrecursor) == 164, "BackupPrecursor size");
ZYM2_AT(BackupPrecursor, backup_constant, 4);
ZYM2_AT(BackupPrecursor, vendor_ekcv, 36);
ZYM2_AT(BackupPrecursor, mac, 132);

/* The record of Zym2RestoreKey2. */
typedef struct RestoreKeyArgs {
    uint32_t handle;
    uint32_t partition;  /* 0: the handle's */
    uint8_t flags;       /* bit 0 set by the tools; bit 2 ignore object-sanity
                            failures; bit 3 ignore session-key failures */
    const uint8_t *data; /* the backed-up key, at most 8192 bytes */
    uint32_t len;
    uint64_t *key_out; /* the restored key's handle */
} RestoreKeyArgs;

/* The 966-byte slot record of the key-backup key; its layout is the HSM's. */
typedef struct KbkSlotInfo {
    uint8_t bytes[966];
} KbkSlotInfo;

enum {
    ZYM2_RESTORE_MAX_DATA = 8192,
    ZYM2_RESTORE_USERS_PER_REQUEST = 30,
    ZYM2_RESTORE_MAX_USERS = 1024
};

/* ---- backup ---- */

/* Opcode 168. The precursor (may be NULL) is sent and, on success,
 * replaced by the HSM's. */
StatusCode Zym2BackupBeginWithPrecursor(uint32_t handle, uint8_t partition, uint32_t flags,
                                        BackupPrecursor *precursor);
/* Flag word 1 when `flag` is non-zero, else 0; no precursor. */
StatusCode Zym2BackupBegin(uint32_t handle, uint32_t unused1, uint8_t partition, uint32_t unused2,
                           uint32_t unused3, uint8_t flag);

/* Opcodes 170 and 171: the configuration into `buf` of `*len` bytes; on
 * return `*len` is the size the HSM has. 0x40000206 NULL buffer or length. */
StatusCode Zym2BackupConfig(uint32_t handle, uint8_t partition, uint8_t *buf, uint32_t *len);
StatusCode Zym2BackupHSMConfig(uint32_t handle, uint8_t *buf, uint32_t *len, uint8_t byte20);

/* Opcode 172: the users of kind `option` from `*start_index`; `*len` holds
 * the buffer's size and becomes the size of one record, `*count` the
 * records returned. 183: more follow from the returned start index.
 * 0x4000020e records past the buffer (even when the HSM said 183);
 * 0x44400085 records the answer did not bring; 0x40000206 NULL buffer,
 * length or count. */
StatusCode Zym2BackupUsersFromIndex(uint32_t handle, uint8_t partition, uint32_t *start_index,
                                    uint8_t *buf, uint32_t *len, uint32_t *count, uint32_t option);
StatusCode Zym2BackupUsers(uint32_t handle, uint8_t partition, uint8_t *buf, uint32_t *len,
                           uint32_t *count, uint32_t option);

/* Opcode 173: `kind` 1 or 2, else 0x40000206 (also NULL buffer, length or
 * count). Length, count and start index read 0 afterwards. */
StatusCode Zym2BackupHSMUsersFromIndex(uint32_t handle, uint32_t *start_index, uint8_t *buf,
                                       uint32_t *len, uint32_t *count, uint8_t kind,
                                       uint8_t byte20);
StatusCode Zym2BackupHSMUsers(uint32_t handle, uint8_t *buf, uint32_t *len, uint32_t *count,
                              uint8_t kind, uint8_t byte20);

/* Opcode 187: the key into `buf` (NULL: only its size). 129 NULL length;
 * 0x40000206 when the key needs more than `*len`, which then holds the
 * needed size. */
StatusCode Zym2BackupKey(uint32_t handle, uint32_t partition, uint64_t key, uint8_t *buf,
                         uint32_t *len);

/* Opcode 203: an object by class and id, with the size rule of 170. */
StatusCode Zym2BackupObject(uint32_t handle, uint32_t partition, uint8_t object_class,
                            uint8_t object_id, uint8_t *buf, uint32_t *len);

/* Opcodes 174 and 175 (end flag set). The extended forms hand the HSM a
 * 32-byte digest and receive its hash into `buf` (`*len` in/out) and a
 * 256-byte signature. 0x4000021c a digest without length 32 or the other
 * way round, or a mode above 1. */
StatusCode Zym2BackupEnd(uint32_t handle, uint8_t partition, uint8_t end_flag);
StatusCode Zym2BackupEnd2(uint32_t handle, uint8_t partition, uint8_t end_flag, uint8_t *buf,
                          uint32_t *len);
StatusCode Zym2BackupEnd3(uint32_t handle, uint8_t partition, uint8_t end_flag, uint8_t mode,
                          const uint8_t *digest, uint32_t digest_len, uint8_t *buf, uint32_t *len,
                          uint8_t *signature256);

/* ---- restore ---- */

/* Opcode 176. Flag bit 0 sends the precursor (NULL then: "Precursor is
 * NULL", 0x40000206); otherwise zeros go in its place. */
StatusCode Zym2RestoreBeginWithPrecursor(uint32_t handle, uint8_t partition, uint32_t flags,
                                         const BackupPrecursor *precursor);
/* Always 0x40000110: a restore begins with a precursor. */
StatusCode Zym2RestoreBegin(uint32_t handle, uint32_t unused1, uint8_t partition, uint32_t unused2,
                            uint32_t unused3, uint8_t flag);

/* Opcode 178. 0x40000206 NULL data or a length outside 1..8192. */
StatusCode Zym2RestoreConfig(uint32_t handle, uint8_t partition, const uint8_t *data, uint32_t len);

/* Opcode 183. 0x40000206 NULL data, length 0, a partition number above 32
 * or, with a number, a size of 0; 0x44400084 a name above 15 characters. */
StatusCode Zym2RestoreHSMConfig(uint32_t handle, const uint8_t *data, uint32_t len,
                                uint32_t partition_number, uint32_t size1, uint32_t size2,
                                uint32_t size3, const char *name);

/* Opcode 179: `count` records of `record_size` bytes each, sent in
 * requests of at most 30 records; stops at the first failure. `*restored`
 * (may be NULL) receives the number the HSM restored. 0x40000206 NULL
 * records, a record size outside 1..8192 or a count above 1024; 222 a count
 * of 0. */
StatusCode Zym2RestoreUsersFromIndex(uint32_t handle, uint8_t partition, const uint8_t *records,
                                     uint32_t record_size, uint32_t *restored, uint32_t count,
                                     uint8_t byte20);
StatusCode Zym2RestoreUsers(uint32_t handle, uint8_t partition, const uint8_t *records,
                            uint32_t record_size, uint32_t count, uint8_t byte20);

/* Opcode 182: at most 30 copies of the length (0x40000206 above, and for
 * NULL data or length 0). */
StatusCode Zym2RestoreHSMUsersFromIndex(uint32_t handle, const uint8_t *data, uint32_t len,
                                        uint32_t *restored, uint32_t count, uint8_t byte28,
                                        uint32_t value24);
StatusCode Zym2RestoreHSMUsers(uint32_t handle, const uint8_t *data, uint32_t len, uint32_t count,
                               uint8_t byte28, uint32_t value24);

/* Opcode 188. 129 NULL data or key out, or data above 8192 bytes.
 * Zym2RestoreKey keeps flag bit 0 only; Zym2RestoreKey2 gives 0x40000206
 * for a NULL record. */
StatusCode Zym2RestoreKey(uint32_t handle, uint32_t partition, uint8_t flag, const uint8_t *data,
                          uint32_t len, uint64_t *key_out);
StatusCode Zym2RestoreKey2(RestoreKeyArgs *args);

/* Opcode 204. 0x40000206 data above 8192 bytes. */
StatusCode Zym2RestoreObject(uint32_t handle, uint32_t partition, uint8_t object_class,
                             uint8_t object_id, const uint8_t *data, uint32_t len);

/* Opcodes 180 and 181 (end flag set), with an optional block of at most
 * 8192 bytes (0x40000206 above). */
StatusCode Zym2RestoreEnd(uint32_t handle, uint8_t partition, uint8_t end_flag);
StatusCode Zym2RestoreEnd2(uint32_t handle, uint8_t partition, uint8_t end_flag,
                           const uint8_t *data, uint32_t len);

/* ---- key-backup key ---- */

/* Opcode 166: the wrapped KBK into `buf`; `*len` becomes its length and,
 * in mode 0, `*len2` and `*len3` the lengths of the two other parts that
 * follow it. 0x40000206 NULL buffer or length, or mode 0 without both. */
StatusCode Zym2ExportKBK(uint32_t handle, uint8_t *buf, uint32_t *len, uint32_t *len2,
                         uint32_t *len3, uint32_t partition, uint32_t mode);

/* Opcode 167. 0x40000206 NULL or empty KBK, or mode 0 without both other
 * parts. */
StatusCode Zym2ImportKBK(uint32_t handle, const uint8_t *kbk, const uint8_t *part2,
                         const uint8_t *part3, uint32_t kbk_len, uint32_t len2, uint32_t len3,
                         uint32_t partition, uint32_t mode);

/* Opcode 250. 129 a slot (low byte) outside 1..3. */
StatusCode Zym2SetKBKPrimary(uint32_t handle, uint16_t slot);

/* Opcode 251; the result includes the reply word. 129 a selector (low
 * byte) other than 1..3 and 255; 0x40000206 NULL record; 0x40000101 no
 * memory. */
StatusCode Zym2GetKBKSlotInfo(uint32_t handle, uint16_t selector, uint32_t value,
                              KbkSlotInfo *info);

/* Opcode 217: Y (may be NULL) then X go to the HSM; the result includes
 * the reply word. */
StatusCode Zym2StoreKBKShare1(uint32_t handle, uint32_t value, uint32_t unused, uint8_t byte49,
                              uint8_t byte48, const uint8_t *x, uint32_t x_len, const uint8_t *y,
                              uint32_t y_len);
StatusCode Zym2StoreKBKShare(uint32_t handle, uint32_t value, uint32_t unused, uint8_t byte48,
                             const uint8_t *x, uint32_t x_len, const uint8_t *y, uint32_t y_len);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
