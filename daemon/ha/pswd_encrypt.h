/* The password block, the only form in which a user's password travels to
 * an HSM: a fresh 16-byte IV, then AES-256-CBC under the server's PEK of
 * the password, the big-endian e2e session handle (bits 29-0), the
 * server's nonce and PKCS#7 padding. Pure function of its input and the
 * random IV; any thread. */
#ifndef AW_HA_PSWD_ENCRYPT_H
#define AW_HA_PSWD_ENCRYPT_H

#include <cstdint>

#include "zym2_status.h"

enum { PSWD_MIN_LEN = 7, PSWD_MAX_LEN = 32, PSWD_NONCE_MAX = 128, PSWD_BLOCK_MAX = 256 };

struct PswdEncInput {
    uint32_t id; /* the e2e session handle the request travels on */
    char pswd[33];
    uint32_t pswd_len;
    uint8_t nonce[PSWD_NONCE_MAX];
    uint8_t pek[32];
    uint16_t pek_len;
    uint16_t nonce_len;
};

struct EncPswdBuf {
    uint8_t data[PSWD_BLOCK_MAX];
    uint32_t len;
};

/* 0 with the block in out; 0x40000206 (missing argument, password length
 * outside 7-32, nonce longer than 128 bytes), 129 (PEK not 32 bytes) or
 * 0x40000101 (no random IV, cipher failure). Every check is made before
 * any randomness is drawn. */
StatusCode encrypt_pswd_with_extended_nonces(const PswdEncInput *in, EncPswdBuf *out);

/* Tests: the IV source (RAND_bytes when NULL); 1 on success like it. */
typedef int (*PswdRandomFn)(unsigned char *buf, int len);
void pswd_set_random(PswdRandomFn fn);

#endif
