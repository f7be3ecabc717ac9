/* HSM and partition information: the records the HSM returns and the calls
 * that read them (HSM information, diagnostics, firmware version, label,
 * pre-generation figures, statistics, one, all or the count of partitions).
 * Numbers in the records are big-endian, as the HSM sends them; texts are
 * NUL-terminated. Every call returns the transport's error, else the
 * daemon's or the HSM's status, else the HSM's reply word (0 success), and
 * writes its outputs only on success. In the daemon build the record
 * argument of Zym2GetHSMInfo2 (and the other HSM-information forms) and of
 * Zym2GetPartitionInfo is the caller's SendTarget: the call only builds the
 * request and hands it over. */
#ifndef ZYM2_INFO_H
#define ZYM2_INFO_H

#include <stdint.h>

#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* 712 bytes: reply bytes 20-731 of the HSM-information request. */
typedef struct HsmInfo {
    char label[50];
    char model[32];
    char serial[34];
    uint32_t flags; /* bit 0: HSM locked */
    uint8_t reserved1[24];
    uint32_t total_public_memory;
    uint32_t free_public_memory;
    uint32_t total_private_memory;
    uint32_t free_private_memory;
    uint8_t reserved2[8];
    uint32_t fips_state; /* -1 zeroised, 0..3 (fips_state_str) */
    uint8_t reserved3[24];
    uint32_t device_id;
    uint32_t class_code;
    uint32_t system_vendor_id;
    uint32_t subsystem_id;
    char hardware_major; /* read from the serial number text "%c.%c" */
    char hardware_minor;
    uint8_t firmware_major;
    uint8_t firmware_minor;
    uint8_t reserved4[36];
    uint32_t temperature; /* degrees Celsius in the lowest byte, signed */
    char build_number[25];
    char firmware_id[299];
    char bootloader_version[66]; /* "0" when the HSM sent none */
    uint8_t payment_mode;
    char sm_version[65];
} HsmInfo;

ZYM2_STATIC_ASSERT(sizeof(HsmInfo) == 712, "HsmInfo size");
ZYM2_AT(HsmInfo, model, 50);
ZYM2_AT(HsmInfo, serial, 82);
ZYM2_AT(HsmInfo, flags, 116);
ZYM2_AT(HsmInfo, total_public_memory, 144);
ZYM2_AT(HsmInfo, free_public_memory, 148);
ZYM2_AT(HsmInfo, total_private_memory, 152);
ZYM2_AT(HsmInfo, free_private_memory, 156);
ZYM2_AT(HsmInfo, fips_state, 168);
ZYM2_AT(HsmInfo, device_id, 196);
ZYM2_AT(HsmInfo, class_code, 200);
ZYM2_AT(HsmInfo, system_vendor_id, 204);
ZYM2_AT(HsmInfo, subsystem_id, 208);
ZYM2_AT(HsmInfo, hardware_major, 212);
ZYM2_AT(HsmInfo, hardware_minor, 213);
ZYM2_AT(HsmInfo, firmware_major, 214);
ZYM2_AT(HsmInfo, firmware_minor, 215);
ZYM2_AT(HsmInfo, temperature, 252);
ZYM2_AT(HsmInfo, build_number, 256);
ZYM2_AT(HsmInfo, firmware_id, 281);
ZYM2_AT(HsmInfo, bootloader_version, 580);
ZYM2_AT(HsmInfo, payment_mode, 646);
ZYM2_AT(HsmInfo, sm_version, 647);

/* 248 bytes: reply bytes 16-263 of the partition-information request, and
 * each of the 33 entries of the all-partitions reply. */
typedef struct PartitionInfo {
    char name[16];
    uint8_t status; /* 0 free */
    uint8_t reserved1[3];
    uint32_t max_password_length;
    uint32_t min_password_length;
    uint32_t session_count;
    uint8_t reserved2[4];
    uint32_t policy; /* low byte: bit 0 export with user keys, 1 audit logs, 2 Secure
                        Machine, 4 backup and restore by MCO */
    uint16_t max_users;
    uint16_t available_users;
    uint8_t audit_log_status; /* bits 1-0 */
    uint8_t reserved3;
    uint8_t key_import;
    uint8_t key_export;
    uint8_t fips_state;    /* signed */
    uint8_t approval_mode; /* bit 2 set; bits 1-0 the mode */
    uint8_t cert_chain;    /* bit 7 */
    uint8_t reserved4;
    uint32_t max_keys;
    uint32_t token_keys;
    uint8_t reserved5[4];
    uint32_t session_keys;
    uint32_t total_ssl_contexts;
    uint32_t occupied_ssl_contexts;
    uint8_t max_accelerators;
    uint8_t reserved6;
    uint8_t m_values_7_to_10[4];
    uint8_t reserved7[2];
    uint8_t backup_flags; /* bit 0 two-key backup, 1 block delete, 2 audit logging */
    uint8_t cloning_method;
    uint8_t kek_method;
    uint8_t cert_auth;
    uint16_t n_value;
    uint8_t m_values_0_to_4[5];
    uint8_t max_login_failures;
    uint32_t node_id;
    char group_id[32];
    uint8_t pco_fingerprint[8];
    uint8_t reserved8[20];
    uint8_t eidas_policy;
    uint8_t reserved9;
    uint8_t awpay_state;
    uint8_t reserved10;
    uint32_t pending_key_deletes;
    uint32_t pending_context_deletes;
    uint32_t pending_session_deletes;
    uint8_t masking_key_kcv[3];
    uint8_t reserved11[69];
} PartitionInfo;

ZYM2_STATIC_ASSERT(sizeof(PartitionInfo) == 248, "PartitionInfo size");
ZYM2_AT(PartitionInfo, status, 16);
ZYM2_AT(PartitionInfo, max_password_length, 20);
ZYM2_AT(PartitionInfo, min_password_length, 24);
ZYM2_AT(PartitionInfo, session_count, 28);
ZYM2_AT(PartitionInfo, policy, 36);
ZYM2_AT(PartitionInfo, max_users, 40);
ZYM2_AT(PartitionInfo, available_users, 42);
ZYM2_AT(PartitionInfo, audit_log_status, 44);
ZYM2_AT(PartitionInfo, key_import, 46);
ZYM2_AT(PartitionInfo, key_export, 47);
ZYM2_AT(PartitionInfo, fips_state, 48);
ZYM2_AT(PartitionInfo, approval_mode, 49);
ZYM2_AT(PartitionInfo, cert_chain, 50);
ZYM2_AT(PartitionInfo, max_keys, 52);
ZYM2_AT(PartitionInfo, token_keys, 56);
ZYM2_AT(PartitionInfo, session_keys, 64);
ZYM2_AT(PartitionInfo, total_ssl_contexts, 68);
ZYM2_AT(PartitionInfo, occupied_ssl_contexts, 72);
ZYM2_AT(PartitionInfo, max_accelerators, 76);
ZYM2_AT(PartitionInfo, m_values_7_to_10, 78);
ZYM2_AT(PartitionInfo, backup_flags, 84);
ZYM2_AT(PartitionInfo, cloning_method, 85);
ZYM2_AT(PartitionInfo, kek_method, 86);
ZYM2_AT(PartitionInfo, cert_auth, 87);
ZYM2_AT(PartitionInfo, n_value, 88);
ZYM2_AT(PartitionInfo, m_values_0_to_4, 90);
ZYM2_AT(PartitionInfo, max_login_failures, 95);
ZYM2_AT(PartitionInfo, node_id, 96);
ZYM2_AT(PartitionInfo, group_id, 100);
ZYM2_AT(PartitionInfo, pco_fingerprint, 132);
ZYM2_AT(PartitionInfo, eidas_policy, 160);
ZYM2_AT(PartitionInfo, awpay_state, 162);
ZYM2_AT(PartitionInfo, pending_key_deletes, 164);
ZYM2_AT(PartitionInfo, pending_context_deletes, 168);
ZYM2_AT(PartitionInfo, pending_session_deletes, 172);
ZYM2_AT(PartitionInfo, masking_key_kcv, 176);

#define ZYM2_MAX_PARTITIONS 33

/* ---- HSM information (opcode 148) ---- */

/* 732-byte reply; an HSM that answers 183 is asked once more with a
 * 420-byte reply. Flags: bit 0 without the temperature read, bit 1 passed
 * on. A bootloader version the HSM left empty reads "0"; the hardware
 * version is read from the serial number. 0x4000021c NULL record. */
StatusCode Zym2GetHSMInfoCommon(uint32_t handle, HsmInfo *info, uint32_t flags);
/* By device index (0..3) alone. */
StatusCode Zym2GetHSMInfo(uint32_t dev, HsmInfo *info);
StatusCode Zym2GetHSMInfo2(uint32_t handle, HsmInfo *info);
StatusCode Zym2GetHSMInfoNew(uint32_t handle, HsmInfo *info);
StatusCode Zym2GetHSMInfoWithoutTempRead(uint32_t handle, HsmInfo *info);
StatusCode Zym2GetHSMInfoWithFlags(uint32_t handle, HsmInfo *info, uint32_t flags);

/* ---- diagnostics, firmware version, label, pre-generation ---- */

#define ZYM2_DIAG_INFO_SIZE 6144

/* Opcode 229: 6144 diagnostic bytes into `out`. 0x4000021c NULL out. */
StatusCode Zym2GetHSMDiagInfoCommon(uint32_t handle, uint8_t *out, uint8_t without_temp_read);
StatusCode Zym2GetHSMDiagInfo(uint32_t handle, uint8_t *out);
StatusCode Zym2GetHSMDiagInfoWithoutTempRead(uint32_t handle, uint8_t *out);

/* Opcode 152: the raw reply into buf (at most *len bytes; *len receives
 * what came). Result: transport's error, else the status. 0x4000021c NULL. */
StatusCode Zym2FWVersion(uint32_t handle, uint8_t *buf, uint32_t *len);

/* Opcode 189: the HSM's label text into label (50 bytes). Result: the
 * transport's error, else the status; 0x44400084 a label of 50 characters
 * or more; 0x4000021c NULL. */
StatusCode Zym2GetHSMLabel(uint32_t handle, char *label);
/* Opcode 189: the raw 50-byte reply into buf (len 1..255 bytes). */
StatusCode Zym2GetHSMLabel1(uint32_t handle, uint8_t *buf, uint8_t len);

/* Opcode 245: the two 8-byte figures of the RSA pre-generation cache as
 * the HSM sends them (reply bytes 20-31; the last four bytes of out stay
 * zero: the 32-byte reply holds no more). 0x4000021c NULL. */
StatusCode Zym2RSAPregenCacheSize(uint32_t handle, uint8_t out[16]);

/* ---- statistics (class 8, opcode 0) ---- */

typedef struct StatsArgs {
    uint8_t *buf;
    uint32_t *len; /* in: the buffer's size; out: the length the HSM gave */
    uint32_t handle;
    uint32_t version;    /* byte 0 major, byte 1 minor, byte 2 build */
    uint8_t group_count; /* at most 5 */
    uint8_t groups[5];
} StatsArgs;

/* HSM statistics groups 0..5; the buffer holds each group and 4 bytes
 * more. 0 or 183 (the length the HSM needs in *len); 0x4000021c bad
 * record, groups or buffer; 0x44400085 a length beyond the buffer or the
 * answer. */
StatusCode Zym2GetHSMStats(StatsArgs *args);
/* Partition statistics: checks groups 0..3 and the buffer, then refuses
 * with 0x44400084; nothing is sent. */
StatusCode Zym2GetPartitionStats(StatsArgs *args);

typedef struct MultiDevInfoArgs {
    uint32_t dev; /* 0..3 */
    uint8_t out[4236];
} MultiDevInfoArgs;

/* Transport call type 17, which no transport of this system serves: the
 * transport's refusal. 0x4000021c NULL or device above 3. */
StatusCode Zym2GetMultiDevInfo(MultiDevInfoArgs *args);

/* ---- partitions ---- */

/* Opcode 162 for the partition `name` of 1 to 15 characters. 0x4000021c
 * NULL record, no name or a bad length. */
StatusCode Zym2GetPartitionInfo(uint32_t handle, const char *name, uint32_t name_len,
                                PartitionInfo *info);
/* The same; the request's id goes to *request_id when given. */
StatusCode Zym2GetPartitionInfo2(uint32_t handle, const char *name, uint32_t name_len,
                                 PartitionInfo *info, uint32_t *request_id);

/* Opcode 165: all 33 entries; the eight optional outs (any may be NULL)
 * receive the reply's eight values. 0x4000021c NULL array. */
StatusCode Zym2GetAllPartitionInfo(uint32_t handle, PartitionInfo info[ZYM2_MAX_PARTITIONS],
                                   uint32_t *out1, uint32_t *out2, uint32_t *out3, uint32_t *out4,
                                   uint32_t *out5, uint32_t *out6, uint32_t *out7, uint32_t *out8);

/* Opcode 184 (no reply word): the count, then count entries of each array
 * (33 each). 0xFFFFFFFF a count of 0 or above 33 (only the count is
 * written); 0x4000021c a NULL pointer. Nothing is written after a failed
 * exchange. */
StatusCode Zym2GetPartitionCount(uint32_t handle, uint8_t *count, uint8_t *bytes, uint32_t *array1,
                                 uint32_t *array2, uint32_t *array3);

/* Class 0xFEFF (10 s): one byte into *value and 1024 bytes into buf; the
 * handle travels as given. 0x4000021c NULL pointer. */
StatusCode Zym2PartitionInfo(uint32_t ignored, uint8_t *buf, uint32_t *value, uint32_t handle);
/* Transport call type 1 with the caller's empty input and output. */
StatusCode Zym2TranslatePartitionInfo(uint32_t ignored, uint8_t *out, uint8_t *in);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
