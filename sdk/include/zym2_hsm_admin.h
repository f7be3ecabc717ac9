/* HSM administration: initialisation and its end, single configuration
 * values, the pre-generation cache, node id, slave configuration and
 * policies; zeroisation, shut-down, the FIPS self test, key and
 * certificate rotation, debug and core dumps, error logs and the daemon's
 * health record. Every call returns the transport's error, else the
 * daemon's or the HSM's status, else the HSM's reply word (0 success),
 * unless its comment says otherwise, and writes its outputs only on
 * success. The records are the caller's; any thread may call, but a call
 * that tears the SDK's daemon connections down (zeroisation, initialisation
 * end) must not run while other threads have requests in flight. */
#ifndef ZYM2_HSM_ADMIN_H
#define ZYM2_HSM_ADMIN_H

#include <stdint.h>

#include "zym2_board_config.h"
#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- initialisation (opcodes 1 and 149) ---- */

/* The environment variable that names the file holding the default group
 * password the initialisation sends: exactly 10 characters (a trailing
 * newline is allowed), in a regular file of the calling user (or root)
 * that no one else may read or write. The value is read for each
 * initialisation and wiped after the send; it is never printed. */
#define ZYM2_GROUP_PASSWORD_FILE_ENV "aw_group_password_file"

/* Opcode 1 with the record sent whole. 0x4000021c NULL record, or no
 * usable default group password (see above); nothing is sent then. */
StatusCode Zym2InitHSMCommon(uint32_t handle, const HsmInitConfig *cfg);
StatusCode Zym2InitHSMNimbrel(uint32_t handle, const HsmInitConfig *cfg);
/* The record read from a board configuration file; the reader's error is
 * returned unchanged. */
StatusCode Zym2InitHSM(uint32_t handle, const char *path);
/* The record built from key/value strings (kv[0] key, kv[1] value, ...)
 * over the defaults: FIPS state 2, 20 login failures, password lengths 8 to
 * 32, key wrap and unwrap 1, cloning 1, group "group0", label "kestrix".
 * 0x4000021c NULL list, an odd count, an unknown key or a bad value. */
StatusCode Zym2InitHSMNew(uint32_t handle, const char *const *kv, uint32_t count);

/* Opcode 149. With the clean-up flag and success: the client build closes
 * the SDK's daemon connections (Zym2GetDriverState then answers -1) and
 * every build forgets the registration (the application registers again). */
StatusCode Zym2InitHSMDoneCommon(uint32_t handle, uint8_t cleanup);
StatusCode Zym2InitHSMDone(uint32_t handle);
StatusCode Zym2InitHSMDone2(uint32_t handle, uint8_t cleanup);

/* ---- configuration (opcodes 228, 310-312, 47, 154) ---- */

typedef struct HsmConfigArgs {
    uint32_t handle; /* masked in place */
    uint32_t type;   /* 1, 3, 6, 7, 8 or 9 */
    uint32_t value;
} HsmConfigArgs;

/* 0x4000021c NULL record, unknown type or a value outside its range:
 * block delete user 1 only, login failures 1-20, minimum password length
 * 8-32, ECC pre-generation cache 100-260, replenish mode 0-2, SE
 * completion wait 94-240. */
StatusCode Zym2SetHSMConfig(HsmConfigArgs *args);

typedef struct PreGenCacheSetArgs {
    uint32_t handle; /* masked in place */
    uint32_t len;
    const uint8_t *tmpl; /* {NID; value} attribute template */
} PreGenCacheSetArgs;

/* Opcode 310. 0x4000021c NULL or empty template, or the template's own
 * validation code. */
StatusCode Zym2SetConfigPreGenCacheSize(PreGenCacheSetArgs *args);

typedef struct PreGenCacheGetArgs {
    uint32_t handle; /* masked in place */
    uint32_t len;    /* in: the buffer's size; out: the length the HSM needs */
    uint8_t *buf;    /* NULL: only the length (opcode 311), else opcode 312 */
    uint8_t current; /* non-zero: the second form of the query */
} PreGenCacheGetArgs;

/* 0x4000020e a buffer smaller than the length needed; 0x4000021c NULL. */
StatusCode Zym2GetConfigPreGenCacheSize(PreGenCacheGetArgs *args);

StatusCode Zym2SetNodeId(uint32_t handle, uint32_t node_id);
/* The value travels in the request's param2. Result: the transport's
 * error, else the status. */
StatusCode Zym2SetSlaveConfig(uint32_t handle, uint32_t value);

/* ---- policies (opcodes 113, 114) ---- */

typedef struct PolicyData {
    uint32_t first;
    uint32_t len;
    uint8_t data[]; /* len bytes */
} PolicyData;

typedef struct PolicyUpdate {
    uint32_t handle;
    const PolicyData *policy;
} PolicyUpdate;

/* Result: the transport's error, else the status. 0x4000021c NULL. */
StatusCode Zym2SetPolicy(PolicyUpdate *args);

typedef struct PolicySetQuery {
    uint32_t handle;
    uint16_t count; /* out */
    uint16_t len;   /* in: the buffer's size; out: the length of the set */
    uint8_t *buf;   /* entries {u32 type; u32 length; value}, big-endian */
} PolicySetQuery;

/* Result: the transport's error, else the status; on 0 or 183 the count
 * and length are set. 0x4000021c NULL. */
StatusCode Zym2GetPolicySet(PolicySetQuery *args);

/* One entry of a policy set as the policy printer takes it. */
typedef struct PolicyEntry {
    uint32_t type;    /* below 0x100 HSM, 0x1xx partitions, 0x2xx partition owner */
    uint32_t kind;    /* 1 a byte value, 4 a 32-bit partition mask */
    uint8_t value[4]; /* the byte, or the mask big-endian */
} PolicyEntry;

/* The partition-owner policy name of a type up to 0x9ff (by its low
 * byte), else "UNKNOWN_POLICY". */
const char *policyToString(uint32_t type);
/* Prints one policy line; a partition mask also lists the partitions in
 * use (opcode 165 on `handle`) with their bit of the mask. */
void print_policy_str(const PolicyEntry *entry, uint32_t handle);

/* ---- zeroisation, shut-down, self test, rotation ---- */

/* Opcode 0. With the flag's low byte non-zero and success, the client
 * build closes the SDK's daemon connections (Zym2GetDriverState then
 * answers -1). */
StatusCode Zym2ZeroizeHSMCommon(uint32_t handle, uint32_t cleanup);
StatusCode Zym2ZeroizeHSM(uint32_t handle);
StatusCode Zym2ZeroizeHSM2(uint32_t handle, uint32_t cleanup);
/* Opcode 6 with the value byte; the first form always cleans up. */
StatusCode Zym2VendorZeroizeHSM(uint32_t handle, uint8_t value);
StatusCode Zym2VendorZeroizeHSM2(uint32_t handle, uint8_t value, uint32_t cleanup);

/* Opcode 244. */
StatusCode Zym2ShutdownHSM(uint32_t handle);

typedef struct InvokeFipsArgs {
    uint32_t handle;
    uint32_t value;
} InvokeFipsArgs;

/* Opcode 157 (360 s). Result: the transport's error, else the status.
 * 0x4000021c NULL record. */
StatusCode Zym2InvokeFipsCommon(InvokeFipsArgs *args);
StatusCode Zym2InvokeFips(uint32_t handle);
StatusCode Zym2InvokeFips2(InvokeFipsArgs *args);

/* Opcode 83. Result: the transport's error, else the status. */
StatusCode Zym2RotateMaskingKey(uint32_t handle);

/* Certificate rotation (class 9, sub-command 2): type 32 or 4 and three
 * non-empty blocks. Result: the transport's error, else the status; 129 a
 * missing or empty block or another type; 0x40000232 more than 8192 bytes
 * with the 40-byte body. */
StatusCode Zym2RotateCert(uint32_t handle, uint16_t type, const uint8_t *data, uint32_t len,
                          const uint8_t *second, uint32_t second_len, const uint8_t *third,
                          uint32_t third_len, uint32_t value);

/* ---- dumps and logs ---- */

#define ZYM2_DUMP_PIECE 4096

/* One piece of the debug dump (class 8, opcode 0): at most *len bytes into
 * buf; on success *len receives what was delivered (0 when the dump has
 * nothing more). Result: the transport's error, else the status; 129 NULL. */
StatusCode Zym2DumpItFetch(uint32_t handle, uint8_t *buf, uint32_t *len);
/* Fetches pieces into the file until the HSM refuses one (that code is
 * returned) or sends an empty one (0). 0x40000229 the file cannot be
 * opened; 0x40000224 a write fails. */
StatusCode Zym2DumpIt(uint32_t handle, const char *path);

/* HSM core files by selector. */
#define ZYM2_CORE_PASSTHROUGH 1 /* "/opt/logs/core_passthrough" */
#define ZYM2_CORE_MGMT_DAEMON 2 /* "/opt/logs/core_mgmt_daemon" */

/* Opcode 7: the core file (selector, index) into the file at path. Flags
 * bit 0 set skips the core-flag check (which answers 0: index 0 then fails
 * with 129). 129 NULL path; 0x4000021c the file cannot be opened;
 * 0x44400085 a data length beyond 8192 bytes or the answer. */
StatusCode Zym2GetCoreDump(uint32_t handle, const char *path, uint32_t selector, uint32_t index,
                           uint32_t flags);
/* Opcode 8 with the selector in param2; 129 unless flags bit 0 is set. */
StatusCode Zym2DeleteCoreDump(uint32_t handle, uint32_t selector, uint32_t flags);
/* A device-control request no transport of this system serves: 0. */
StatusCode Zym2GetCoreFlag(uint32_t ignored);
StatusCode Zym2ResetCoreFlag(uint32_t ignored, uint32_t value);

#define ZYM2_ERROR_LOG_SIZE 7168

typedef struct ErrorLogArgs {
    uint32_t handle;
    uint32_t len; /* must be 7168; receives the returned length, as the HSM sends it */
    uint8_t *buf;
} ErrorLogArgs;

/* Opcode 309. 129 a NULL record or buffer or a length other than 7168;
 * 0x44400085 a returned length beyond 7168 or the answer. */
StatusCode Zym2GetHSMErrorLogs(ErrorLogArgs *args);

/* The daemon's 72-byte health record (transport call type 4); copied on
 * success. 0x4000021c NULL. */
StatusCode Zym2HealthDump(uint32_t ignored, uint8_t out[72]);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
