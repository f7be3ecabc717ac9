/* The HSM initialisation record and the board configuration file an
 * operator writes to fill it, with the texts of the FIPS states. Multi-byte
 * integers of the record hold big-endian values (it is sent byte for byte). */
#ifndef ZYM2_BOARD_CONFIG_H
#define ZYM2_BOARD_CONFIG_H

#include <stdint.h>

#include "zym2_msg.h"
#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

typedef struct HsmInitConfig {
    uint32_t fips_state;
    uint8_t reserved1[26];
    uint8_t flags30; /* bits 7-6 ECC caching mode, bit 5 3.x support */
    uint8_t flags31; /* bit 0 backup by MCO, 1 block delete user, 5-2 PFS, 6 eIDAS */
    uint32_t login_fail_count;
    uint32_t secret_key_wrap;
    uint32_t secret_key_unwrap;
    uint32_t private_key_wrap;
    uint32_t private_key_unwrap;
    uint32_t max_password_length;
    uint32_t min_password_length;
    uint32_t cloning;
    char group_id[32];
    char label[50];
    uint8_t reserved2[2];
    uint32_t kek_method;
    uint8_t cert_auth;
    uint8_t reserved3[3];
    uint32_t node_id;
    uint32_t payment_mode;
    uint8_t reserved4[4];
} HsmInitConfig;

ZYM2_STATIC_ASSERT(sizeof(HsmInitConfig) == 168, "HsmInitConfig size");
ZYM2_AT(HsmInitConfig, flags30, 30);
ZYM2_AT(HsmInitConfig, login_fail_count, 32);
ZYM2_AT(HsmInitConfig, cloning, 60);
ZYM2_AT(HsmInitConfig, group_id, 64);
ZYM2_AT(HsmInitConfig, label, 96);
ZYM2_AT(HsmInitConfig, kek_method, 148);
ZYM2_AT(HsmInitConfig, cert_auth, 152);
ZYM2_AT(HsmInitConfig, node_id, 156);
ZYM2_AT(HsmInitConfig, payment_mode, 160);

/* FIPS state texts, indexed by state + 1 (state -1 is "zeroized"). */
extern const char *const fips_state_str[5];

/* Reads the board configuration file into cfg (which the caller zeroed);
 * max_password_length and node_id (either may be NULL) receive those
 * values when the file names them. 0; 0x4000021c missing argument, a line
 * without '=', an unknown key or a bad "fips_state"; 0x40000229 cannot
 * open; 134 any other bad value. */
StatusCode read_board_configuration(const char *path, HsmInitConfig *cfg,
                                    uint32_t *max_password_length, int32_t *node_id);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
