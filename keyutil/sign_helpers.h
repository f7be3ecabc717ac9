// What sign and verify share: the mechanism table, hash and curve lookups,
// the DigestInfo and ECDSA-Sig-Value encodings, and the message limit.
#ifndef KEYUTIL_SIGN_HELPERS_H
#define KEYUTIL_SIGN_HELPERS_H

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>

#include "zym2_status.h"

namespace keyutil {

constexpr uint32_t kKeyTypeRsa = 0, kKeyTypeEc = 3;
constexpr StatusCode kUsageStatus = 0x40000089;
constexpr StatusCode kSignatureFailed = 239;
constexpr size_t kSignBufLen = 512;
constexpr size_t kCoordinateBufLen = 80;

// 0 when the mechanism is known and fits the key type (hash type, digest
// length and the PKCS#1 v1.5 flag out), 1 otherwise.
int get_hash_info(int32_t mechanism, uint32_t *hash_type, uint32_t *digest_len, int *pkcs1,
                  uint32_t key_type);
bool is_RSA_PKCS(int32_t mechanism);
bool is_RSA_PSS(int32_t mechanism);
// OpenSSL object number of a hash type, or 0 (NID_undef).
int getHashNID(uint32_t hash_type);
// HSM curve id of an OpenSSL object number, or -1.
int get_curve_id_from_NID(int nid, int8_t fips_state);
// Bytes of r and s for an HSM curve id; 255 for an unknown id.
uint32_t coordinate_length(int curve_id);

// The largest message one hash request carries for the hash type: the
// request's 16-bit length less the initial value sent with it.
uint32_t max_message_len(uint32_t hash_type);

// DER DigestInfo of the digest into out (*out_len in: room, out: length):
// 0 or -1 ("Invalid hash length").
int get_x509_digest(uint32_t hash_type, uint32_t digest_len, const uint8_t *digest, uint8_t *out,
                    uint32_t *out_len, uint32_t modulus_len);
// 1 when the DER DigestInfo names the hash and carries the digest, 0 when
// it does not, -1 when it is no DigestInfo.
int digest_info_matches(const uint8_t *der, size_t len, uint32_t hash_type, const uint8_t *digest,
                        uint32_t digest_len);
// The number big-endian in len bytes, zero-padded on the left: 0, or 128
// when it needs more.
int convert_bn_to_bin(const BIGNUM *n, uint8_t *out, uint32_t len);
// r and s (len bytes each) as a DER ECDSA-Sig-Value: its length, or 0.
size_t encode_ecdsa_signature(const uint8_t *r, const uint8_t *s, uint32_t len, uint8_t *out,
                              size_t room);
// A DER ECDSA-Sig-Value into r and s of len bytes each: 0, or 128.
int decode_ecdsa_signature(const uint8_t *der, size_t der_len, uint32_t len, uint8_t *r,
                           uint8_t *s);

}  // namespace keyutil

#endif
