/* Helpers the key tools call by name: option-index tables, OpenSSL id
 * translations, the password copy and the KEK master key. The management
 * utility defines its own forms of several of these names; the SDK's
 * definitions are weak, so a program's own definition takes their place at
 * link time (such a program does not include this header). Any thread. */
#ifndef ZYM2_HOST_TOOLS_H
#define ZYM2_HOST_TOOLS_H

#include <stdint.h>

#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Mechanism number of a tool's option -m (wrap: 0..14; sign: 0..19;
 * derive: 0 ECDH 4176, 1 DH 33); -1 for an index without one. */
int32_t get_wrap_mechanism(uint32_t index);
int32_t get_sign_mechanism(uint32_t index);
int32_t get_derive_mechanism(uint32_t index);

/* OpenSSL NID of an HSM curve type 1..29 (0xFFFF for FRP256v1, which
 * OpenSSL lacks); 0 after "Invalid EC Curve ID %d\n" for other types. */
int32_t get_openssl_curve_id(uint32_t curve_type);

/* HSM key type of an OpenSSL key id: RSA 0, DSA 1, EC/X25519/X448/Ed25519
 * 3; -1 otherwise. */
int32_t get_key_type(int32_t openssl_key_id);

/* Copies a password of 7..32 characters (stopping at its NUL) and a NUL
 * into out (len + 1 bytes) and sets *out_len to len; nothing is encrypted.
 * 0; 0x40000206 no password, length 0 or outside 7..32; no output:
 * 0x44400084 (encrypt_pswd) or 163 (encrypt_pswd_in_zeroize). */
StatusCode encrypt_pswd(uint32_t unused, const char *pswd, uint32_t len, char *out,
                        uint32_t *out_len);
StatusCode encrypt_pswd_in_zeroize(uint32_t unused, const char *pswd, uint32_t len, char *out,
                                   uint32_t *out_len);

/* The 64-byte KEK master secret of a device and the partition of a session
 * handle (bits 29-24), from "/opt/hsm/vtqx<dev>/kek_pri_key.pem_<p>":
 * rsa non-zero: Z = raw RSA decryption of the blob, X = the blob; else
 * Z = ECDH with "kek_hsm_pub_key.pem_<p>", X = the blob's first 32 bytes
 * (blob_len at least 32). out = KDF(Z, text1, data[32], X, text2).
 * 0 or 128. */
StatusCode compute_master_key(uint32_t dev, uint32_t session, uint32_t rsa, const uint8_t *data,
                              const uint8_t *blob, uint32_t blob_len, const char *text1,
                              const char *text2, uint8_t out[64]);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
