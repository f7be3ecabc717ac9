/* Partition administration: create, resize and delete a partition, its
 * private data area, digests over the handles of its keys and users, the
 * unlinked objects, and the HSM's audit log with its signed checkpoints.
 * Every call returns the transport's error, else the daemon's or the HSM's
 * status, else the HSM's reply word (0 success), and writes its outputs
 * only on success unless its comment says otherwise. Partition names are
 * at most 15 characters; a name length must match its text. The records
 * are the caller's; any thread may call. */
#ifndef ZYM2_PARTITIONS_H
#define ZYM2_PARTITIONS_H

#include <stdint.h>

#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- create, resize, delete (opcodes 158, 160, 159) ---- */

typedef struct CreatePartitionArgs {
    uint32_t handle;
    uint8_t name_len;
    uint32_t key_store_size;
    uint32_t ssl_context_store_size;
    uint32_t accelerator_count;
    uint32_t second_len;
    uint8_t flags; /* bits 0, 1 and 4 are sent */
    uint8_t extra;
    uint8_t sm_app_cap; /* Secure Machine application capability, 0 or 1 */
    int8_t fips_mode;   /* 0..3, when fips_mode_given */
    uint8_t fips_mode_given;
    const char *name;
    const char *second; /* optional second text, at most 15 characters */
    uint8_t pmcc;       /* 0, or 1 with FIPS mode 0 on an HSM in approved mode */
} CreatePartitionArgs;

/* Reads the HSM information first (without the temperature read): a FIPS
 * mode and the pmcc flag need an HSM in approved mode. 0x4000021c a bad
 * name, FIPS mode, pmcc flag or capability; 0x44400084 a second text above
 * 15 characters; the information read's failure. */
StatusCode Zym2CreatePartition(uint32_t handle, const char *name, uint8_t name_len,
                               uint32_t key_store_size, uint32_t ssl_context_store_size,
                               uint32_t accelerator_count, uint8_t flags);
StatusCode Zym2CreatePartition2(uint32_t handle, const char *name, uint8_t name_len,
                                uint32_t key_store_size, uint32_t ssl_context_store_size,
                                uint32_t accelerator_count, uint8_t flags, const char *second,
                                uint32_t second_len);
StatusCode Zym2CreatePartitionNew(uint32_t handle, const char *name, uint8_t name_len,
                                  uint32_t key_store_size, uint32_t ssl_context_store_size,
                                  uint32_t accelerator_count, uint8_t flags, const char *second,
                                  uint32_t second_len, uint8_t extra);
StatusCode Zym2CreatePartition3(uint32_t handle, const char *name, uint8_t name_len,
                                uint32_t key_store_size, uint32_t ssl_context_store_size,
                                uint32_t accelerator_count, uint8_t flags, const char *second,
                                uint32_t second_len, uint8_t extra);
/* 0x40000206 NULL record. */
StatusCode ZymCreatePartition(CreatePartitionArgs *args);

/* At least one size or the flag byte must be non-zero (0x4000021c). */
StatusCode Zym2ResizePartition(uint32_t handle, const char *name, uint8_t name_len,
                               uint32_t key_store_size, uint8_t key_store_companion,
                               uint32_t ssl_context_store_size, uint8_t ssl_context_companion,
                               uint32_t accelerator_count, uint8_t accelerator_companion,
                               uint8_t flag);

/* An empty name of length 0 is sent as it is. */
StatusCode Zym2DeletePartition(uint32_t handle, const char *name, uint8_t name_len);
StatusCode Zym2DeletePartition2(uint32_t handle, const char *name, uint8_t name_len, uint8_t flag);

/* ---- private data (opcodes 192, 193, 194) ---- */

#define ZYM2_PRIVATE_DATA_CHUNK 8140

/* Chunk positions. */
enum { PRIV_DATA_MIDDLE = 0, PRIV_DATA_FIRST = 1, PRIV_DATA_LAST = 2, PRIV_DATA_ONLY = 3 };

/* Writes len bytes at base_offset in chunks of at most 8140 bytes, stopping
 * at the first failure. 0x4000021c no data, no name, length 0. */
StatusCode Zym2UpdatePartnPriveData(uint32_t handle, const char *name, uint32_t name_len,
                                    const uint8_t *data, uint32_t len, uint32_t base_offset);
StatusCode Zym2UpdatePartnPriveDataChunk(uint32_t handle, const char *name, uint32_t name_len,
                                         const uint8_t *data, uint32_t chunk_len,
                                         uint32_t total_len, uint32_t offset, uint32_t position);

/* Reads up to *len bytes from base_offset in chunks of at most 8140 bytes
 * and ends at a short chunk; *len receives the bytes read. */
StatusCode Zym2GetPartnPriveData(uint32_t handle, const char *name, uint32_t name_len, uint8_t *buf,
                                 uint32_t *len, uint32_t base_offset);
/* One chunk of *len bytes; *len receives the length the HSM reports, also
 * when it is more than asked (0x4000020e, unless the HSM answered 183). */
StatusCode Zym2GetPartnPriveDatachunk(uint32_t handle, const char *name, uint32_t name_len,
                                      uint8_t *buf, uint32_t *len, uint32_t offset);
StatusCode Zym2DeletePartnPriveData(uint32_t handle, const char *name, uint32_t name_len);

/* ---- handle digests (opcodes 52, 32) ---- */

/* Kinds of handles a digest covers. */
enum { HANDLE_HASH_KEYS = 0, HANDLE_HASH_KEYS_VERSIONED = 1, HANDLE_HASH_USERS = 2 };

/* Digest of one object (opcode 52, routed by the object's handle). The
 * digest buffer holds the digest of the hash type: types 1 to 11 give 16,
 * 20, 32, 48, 64, 28, 16, 32, 48, 64 and 28 bytes, others none. *version
 * is sent and receives the HSM's version. 0x4000021c NULL digest or
 * version. */
StatusCode Zym2GetPartnSingleHandleHashNew(uint32_t handle, uint64_t object, uint8_t hash_type,
                                           uint8_t *digest, uint64_t *version, uint32_t kind);
StatusCode Zym2GetPartnSingleKeyHandleHash(uint32_t handle, uint64_t object, uint8_t hash_type,
                                           uint8_t *digest);
StatusCode Zym2GetPartnSingleUserHandleHash(uint32_t handle, uint64_t object, uint8_t hash_type,
                                            uint8_t *digest);
StatusCode Zym2GetPartnVersionBasedSingleKeyHash(uint32_t handle, uint64_t object,
                                                 uint8_t hash_type, uint8_t *digest,
                                                 uint64_t *version);

/* Digest over all handles of a kind (opcode 32). */
StatusCode Zym2GetPartnHandlesHashNew(uint32_t handle, uint8_t hash_type, uint8_t *digest,
                                      uint64_t *version, uint32_t kind);
StatusCode Zym2GetPartnKeyHandlesHash(uint32_t handle, uint8_t hash_type, uint8_t *digest);
StatusCode Zym2GetPartnUserHandlesHash(uint32_t handle, uint8_t hash_type, uint8_t *digest);
/* Kind 1 when `versioned` is non-zero, else 0. */
StatusCode Zym2GetPartnVersionBasedKeysHash(uint32_t handle, uint8_t hash_type, uint8_t *digest,
                                            uint64_t *version, uint8_t versioned);

/* ---- unlinked objects (opcode 313) ---- */

typedef struct UnlinkedObjectsArgs {
    uint32_t handle;
    const char *name;
    uint8_t name_len;
    uint8_t *buf;      /* optional handle buffer */
    uint32_t buf_size; /* at least 32 */
    uint32_t *result1;
    uint32_t value; /* sent */
    uint32_t *result2;
    uint32_t *result3;
    uint32_t *result4;
} UnlinkedObjectsArgs;

/* The four results are zeroed before the send. 0x40000206 NULL record;
 * 0x4000021c a bad name, a NULL result or a buffer size below 32. */
StatusCode Zym2GetUnlinkedObjects(UnlinkedObjectsArgs *args);

/* ---- audit log (class 7: 208, 209, 213, 214) and 223 ---- */

#define ZYM2_AUDIT_LOG_SIZE 128
#define ZYM2_AUDIT_MAX_LOGS 68

typedef struct AuditLogArgs {
    uint64_t start_seq; /* first log wanted */
    uint64_t seq;       /* sequence number sent with the sequence flag */
    uint32_t handle;
    uint32_t num_logs; /* 0..68 */
    uint32_t req_type; /* 0 blocking, 1 non-blocking */
    uint8_t seq_flag;
    uint64_t first_seq;  /* out */
    uint64_t last_seq;   /* out */
    uint32_t request_id; /* out, non-blocking */
    uint32_t count;      /* out */
    union {
        uint8_t reply[24];  /* blocking: the reply header */
        uint8_t *reply_ptr; /* non-blocking: 24 bytes that outlive the call */
    } header;
    uint8_t *logs;       /* 128 bytes a log */
    uint32_t store_word; /* out */
    uint8_t store_byte;  /* out */
} AuditLogArgs;

/* First and last sequence numbers, their distance and the log store's
 * figures. 0x4000021c NULL record. */
StatusCode Zym2GetAuditLogInfo(AuditLogArgs *args);
/* Up to 68 logs from start_seq. Non-blocking (request type 1): the request
 * id goes to the record also on a transport error, and 0x40000080 comes
 * back while it runs. 0x4000021c NULL record, reply pointer or log buffer,
 * more than 68 logs, or a start below the sequence number; 0x44400085 a
 * count beyond the logs asked or delivered. */
StatusCode Zym2GetAuditLogs(AuditLogArgs *args);

/* The signed checkpoint (at seq when `flag`): the 32-byte value, the
 * 256-byte signature (asked for when given) and the 8-byte value as the
 * HSM sends it. 0x4000021c both buffers NULL. */
StatusCode Zym2GetAuditSign(uint32_t handle, uint8_t flag, uint64_t seq, uint8_t *value32,
                            uint8_t *signature256, uint64_t *out);
/* Acknowledges a checkpoint. 0x4000021c both NULL. */
StatusCode Zym2AckAuditSign(uint32_t handle, const uint8_t *value32, const uint8_t *signature256);

/* Opcode 223 for a partition name of 1 to 15 characters. */
StatusCode Zym2FinalizeLogs(uint32_t handle, const char *name, uint32_t name_len);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
