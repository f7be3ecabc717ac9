/* Cryptography the SDK runs on the host with OpenSSL instead of the HSM:
 * AES key wrap under a raw host key, the one-block SHA-512 KDF, the KEK
 * key-pair files, EMSA-PSS blocks for raw RSA operations and signature
 * checks. Every call is synchronous, keeps no state and may run on any
 * thread; failures print one line to standard output. */
#ifndef ZYM2_HOST_CRYPTO_H
#define ZYM2_HOST_CRYPTO_H

#include <openssl/evp.h>
#include <stdint.h>

#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Wrapping mechanism numbers the system adds to PKCS#11's. */
enum {
    ZYM2_MECH_AES_KEY_WRAP = 4240,      /* RFC 3394 */
    ZYM2_MECH_AES_KEY_WRAP_PAD = 4241,  /* RFC 5649, the tools' default */
    ZYM2_MECH_AES_KEY_WRAP_PKCS5 = 4242 /* pad n bytes of n to a multiple of 8, then RFC 3394 */
};

/* Result of a failed mechanism-4242 wrap or unwrap (OpenSSL's key wrap
 * refused the data, or the unwrapped pad is not 1..8 bytes of its count). */
#define ZYM2_HOST_WRAP_FAILED 0xFFFFFFFFu
/* Largest padded input of a mechanism-4242 wrap. */
#define ZYM2_HOST_WRAP_MAX_PADDED 8192u

/* Standard initial values: RFC 5649's (only its first 4 bytes count),
 * RFC 3394's, the 3DES key wrap's, and RFC 3394's followed by 8 zeros. */
extern const uint8_t default_kwp_iv[8];
extern const uint8_t default_kw_iv[8];
extern const uint8_t default_tkw_iv[4];
extern const uint8_t wrap_iv[16];

/* Wraps in_len bytes under an AES key of key_len bytes into out and stores
 * the wrapped length; iv NULL takes the mechanism's standard value (4241
 * reads 4 bytes of iv, 4242 reads 8). The session handle is not read.
 * out must hold in_len + 16 bytes. The caller's input is never written.
 * 0; 129 key length not 16/24/32; 0x4000021c other mechanism or a NULL
 * pointer; 4241: 128 with *out_len 0; 4242: 0x4000020f padded length above
 * 8192, 0xFFFFFFFF wrap refused (inputs under 8 bytes). */
StatusCode wrap_key_on_host(uint32_t session, uint32_t in_len, const uint8_t *in, uint32_t key_len,
                            const uint8_t *key, uint32_t *out_len, uint8_t *out, const uint8_t *iv,
                            uint32_t mechanism);

/* The reverse: *out_len receives the key material's length; out must hold
 * in_len bytes. 4241: 128 with *out_len 0 on any failure, the output wiped
 * over in_len bytes; 4242: 0xFFFFFFFF with *out_len 0 when the integrity
 * check or the pad check fails. Other codes as for the wrap. */
StatusCode unwrap_key_on_host(uint32_t session, uint32_t in_len, const uint8_t *in,
                              uint32_t key_len, const uint8_t *key, uint32_t *out_len, uint8_t *out,
                              const uint8_t *iv, uint32_t mechanism);

/* out = SHA-512(00000000 || z || text1 up to its NUL || data || x || text2
 * up to its NUL); NULL inputs count as empty; the two unused arguments are
 * not read. 0; 0x4000021c NULL out; 128 when the digest fails. */
StatusCode KDF(const uint8_t *z, uint32_t z_len, const char *text1, uint32_t data_len,
               const uint8_t *data, uint32_t x_len, const uint8_t *x, uint32_t unused_len,
               const uint8_t *unused, const char *text2, uint8_t out[64]);

/* Write a new key pair as two PEM files, both created or rewritten with
 * mode 0600 (a symbolic link in the place of either is refused): EC on the
 * curve of an OpenSSL short name ("secp521r1"), curve parameters and SEC1
 * private key in the first file; RSA with exponent 65537, PKCS#1 private
 * key. The public file holds the SubjectPublicKeyInfo. 0 or 128. */
StatusCode generate_kek_ecc_key_pair(const char *curve_name, const char *priv_path,
                                     const char *pub_path);
StatusCode generate_kek_rsa_key_pair(uint32_t bits, const char *priv_path, const char *pub_path);

enum { ZYM2_KEY_FORMAT_DER = 1, ZYM2_KEY_FORMAT_PEM = 2 };
enum { ZYM2_KEY_KIND_PUBLIC = 1, ZYM2_KEY_KIND_PRIVATE = 2 };
/* The key of a DER or PEM file (an encrypted PEM key is refused, never
 * prompted for); NULL after a message. The caller frees the key. */
EVP_PKEY *load_pkey(const char *path, int format, int kind);

/* EMSA-PSS (RFC 8017, MGF1 with the same digest) of a digest of hash type
 * 2..6 for a modulus of mod_len bytes (128..512): em receives mod_len
 * bytes. Salt 0..min(hLen, mod_len - hLen - 2). 0; 0x40000206 bad
 * argument; 0x40000101 no memory; 128 OpenSSL failure (verify: mismatch). */
StatusCode aw_add_rsa_pss_padding(uint8_t *em, const uint8_t *m_hash, uint32_t hash_type,
                                  uint32_t mod_len, int32_t salt_len);
StatusCode aw_verify_rsa_pss_padding(const uint8_t *em, const uint8_t *m_hash, uint32_t hash_type,
                                     uint32_t mod_len, int32_t salt_len);
/* The argument checks alone: 0 or 0x40000206. */
StatusCode validate_rsa_pss_padding_inputs(uint32_t hash_type, uint32_t mod_len, int32_t salt_len);

/* OpenSSL's verification of sig over data (a digest) with key; rsa non-zero
 * sets PKCS#1 v1.5 padding with SHA-256 first. 1 valid, 0 invalid,
 * negative on error. */
int verify_signature(EVP_PKEY *key, const uint8_t *sig, uint32_t sig_len, const uint8_t *data,
                     uint32_t data_len, int rsa);

/* Digest of hash type 1 MD5, 2 SHA-1, 3 SHA-256, 4 SHA-384, 5 SHA-512,
 * 6 SHA-224; NULL for any other. */
const EVP_MD *getHashMD(uint32_t hash_type);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
