/* HSM and partition information: the records the HSM returns and the two
 * calls that read them. Numbers in the records are big-endian, as the HSM
 * sends them; texts are NUL-terminated. In the daemon build the record
 * argument of both calls is the caller's SendTarget: the call only builds
 * the request and hands it over. */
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
    uint32_t fips_state;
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
    uint32_t temperature; /* degrees Celsius */
    char build_number[25];
    char firmware_id[299];
    char bootloader_version[67]; /* "0" when the HSM sent none */
    char sm_version[65];
} HsmInfo;

ZYM2_STATIC_ASSERT(sizeof(HsmInfo) == 712, "HsmInfo size");
ZYM2_AT(HsmInfo, serial, 82);
ZYM2_AT(HsmInfo, flags, 116);
ZYM2_AT(HsmInfo, total_public_memory, 144);
ZYM2_AT(HsmInfo, fips_state, 168);
ZYM2_AT(HsmInfo, device_id, 196);
ZYM2_AT(HsmInfo, hardware_major, 212);
ZYM2_AT(HsmInfo, temperature, 252);
ZYM2_AT(HsmInfo, build_number, 256);
ZYM2_AT(HsmInfo, firmware_id, 281);
ZYM2_AT(HsmInfo, bootloader_version, 580);
ZYM2_AT(HsmInfo, sm_version, 647);

/* 248 bytes: reply bytes 16-263 of the partition-information request. */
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
    uint8_t audit_log_status;
    uint8_t reserved3;
    uint8_t key_import;
    uint8_t key_export;
    uint8_t fips_state;
    uint8_t approval_mode;
    uint8_t cert_chain; /* bit 7 */
    uint8_t reserved4;
    uint32_t max_keys;
    uint32_t token_keys;
    uint8_t reserved5[4];
    uint32_t session_keys;
    uint32_t total_ssl_contexts;
    uint32_t occupied_ssl_contexts;
    uint8_t max_accelerators;
    uint8_t reserved6;
    uint8_t m_values_5_to_8[4];
    uint8_t reserved7[2];
    uint8_t backup_flags;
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
ZYM2_AT(PartitionInfo, policy, 36);
ZYM2_AT(PartitionInfo, max_keys, 52);
ZYM2_AT(PartitionInfo, session_keys, 64);
ZYM2_AT(PartitionInfo, max_accelerators, 76);
ZYM2_AT(PartitionInfo, m_values_5_to_8, 78);
ZYM2_AT(PartitionInfo, backup_flags, 84);
ZYM2_AT(PartitionInfo, n_value, 88);
ZYM2_AT(PartitionInfo, max_login_failures, 95);
ZYM2_AT(PartitionInfo, node_id, 96);
ZYM2_AT(PartitionInfo, group_id, 100);
ZYM2_AT(PartitionInfo, eidas_policy, 160);
ZYM2_AT(PartitionInfo, pending_key_deletes, 164);
ZYM2_AT(PartitionInfo, masking_key_kcv, 176);

/* Opcode 148. An HSM that answers 183 is asked once more with a 420-byte
 * reply. 0x4000021c NULL record; otherwise the transport's error, the
 * status or the HSM's word. */
StatusCode Zym2GetHSMInfo2(uint32_t handle, HsmInfo *info);

/* Opcode 162 for the partition `name` of 1 to 15 characters. 0x4000021c
 * NULL record, no name or a bad length. */
StatusCode Zym2GetPartitionInfo(uint32_t handle, const char *name, uint32_t name_len,
                                PartitionInfo *info);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
