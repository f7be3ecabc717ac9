/* TLS offload on an HSM context: the server side of a handshake, session
 * resumption and record protection. Each call fills one request and sends
 * it through the client transport (non-blocking when the request type is
 * 1); it returns the transport's error, else the request status. Every
 * buffer belongs to the caller; outputs the caller passes as NULL are
 * received and dropped. Built only for the performance tool. */
#ifndef KESTRIX_SSL_H
#define KESTRIX_SSL_H

#include <stdint.h>

#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The record state of both directions; NULL fields are sent as zeros where
 * the version asks for them. */
typedef struct SslRecordState {
    const uint8_t *extra1; /* 8 bytes, versions of the 1024 family and 2048 */
    const uint8_t *seq1;   /* 8 bytes */
    const uint8_t *iv1;    /* the cipher's IV length */
    const uint8_t *extra2; /* 8 bytes, version 2048 */
    const uint8_t *seq2;
    const uint8_t *iv2;
} SslRecordState;

/* The Finished outputs of a handshake call. */
typedef struct SslFinishedOut {
    uint8_t *enc_finished1;
    uint8_t *enc_finished2;
    uint8_t *finished1;
    uint8_t *finished2;
} SslFinishedOut;

/* The randoms and the handshake messages. */
typedef struct SslHandshakeIn {
    const uint8_t *client_random; /* 32 bytes */
    const uint8_t *server_random; /* 32 bytes */
    uint32_t messages_len;
    const uint8_t *messages;
} SslHandshakeIn;

StatusCode Zym2RsaServerFull(uint32_t session, uint32_t request_type, uint64_t context,
                             const uint64_t *key_handle, uint32_t cipher, uint32_t hash_type,
                             uint32_t version, uint32_t pre_master_len, const uint8_t *pre_master,
                             const SslHandshakeIn *hs, const SslRecordState *state,
                             const SslFinishedOut *fin, uint8_t *master_secret,
                             uint32_t *request_id);

StatusCode Zym2OtherFull(uint32_t session, uint32_t request_type, uint64_t context, uint32_t cipher,
                         uint32_t hash_type, uint32_t version, uint32_t exchange_kind,
                         uint32_t pre_master_len, const uint8_t *pre_master,
                         const SslHandshakeIn *hs, const SslRecordState *state,
                         const SslFinishedOut *fin, uint8_t *master_secret, uint32_t *request_id);

/* Sends nothing: returns 7. */
StatusCode Zym2ECDHFull(void);

StatusCode Zym2RsaServerVerify(uint32_t session, uint32_t request_type, uint64_t context,
                               const uint64_t *key_handle, uint32_t cipher, uint32_t hash_type,
                               uint32_t prf_hash, uint32_t version, uint32_t pre_master_len,
                               const uint8_t *pre_master, const SslHandshakeIn *hs,
                               uint8_t *verify_data, uint8_t *master_secret, uint32_t *request_id);

StatusCode Zym2OtherVerify(uint32_t session, uint32_t request_type, uint64_t context,
                           uint32_t cipher, uint32_t hash_type, uint32_t prf_hash, uint32_t version,
                           uint32_t pre_master_len, const uint8_t *pre_master,
                           const SslHandshakeIn *hs, uint8_t *verify_data, uint8_t *master_secret,
                           uint32_t *request_id);

/* The curve's points for ECDH: coordinates of coord_len bytes each (the
 * curve id's coordinate length). */
typedef struct SslEcdhIn {
    uint32_t curve_id;
    uint32_t coord_len;
    uint64_t curve_value;
    uint64_t private_key;
    const uint8_t *peer_x;
    const uint8_t *peer_y;
    const uint8_t *other_x; /* used only with the public-key outputs */
    const uint8_t *other_y;
} SslEcdhIn;

StatusCode Zym2ECDHVerify(uint32_t session, uint32_t request_type, uint64_t context,
                          uint32_t cipher, uint32_t hash_type, uint32_t prf_hash, uint32_t version,
                          const SslEcdhIn *ecdh, const SslHandshakeIn *hs, uint8_t *public_x,
                          uint8_t *public_y, uint8_t *verify_data, uint8_t *master_secret,
                          uint32_t *request_id);

StatusCode Zym2FinishedFinish(uint32_t session, uint32_t request_type, uint64_t context,
                              uint32_t cipher, uint32_t hash_type, uint32_t version,
                              uint32_t exchange_kind, const SslRecordState *state,
                              uint32_t messages_len, const uint8_t *messages,
                              const SslFinishedOut *fin, uint32_t *request_id);

StatusCode Zym2Resume(uint32_t session, uint32_t request_type, uint64_t context, uint32_t cipher,
                      uint32_t hash_type, uint32_t version, uint32_t exchange_kind,
                      const uint8_t *master_secret, const SslRecordState *state,
                      const SslHandshakeIn *hs, const SslFinishedOut *fin, uint32_t *request_id);

StatusCode Zym2EncryptRecord(uint32_t session, uint32_t request_type, uint64_t context,
                             uint32_t cipher, uint32_t hash_type, uint32_t version, uint32_t side,
                             uint32_t record_kind, uint32_t padding_blocks, const uint8_t *seq,
                             const uint8_t *iv, uint32_t data_len, const uint8_t *data,
                             uint16_t *encrypted_len, uint8_t *output, uint32_t *request_id);

StatusCode Zym2DecryptRecord(uint32_t session, uint32_t request_type, uint64_t context,
                             uint32_t cipher, uint32_t hash_type, uint32_t version, uint32_t side,
                             uint32_t record_kind, const uint8_t *seq, const uint8_t *iv,
                             uint32_t record_len, const uint8_t *record, uint16_t *plain_len,
                             uint8_t *output, uint32_t *request_id);

/* The initial hash value of hash types 4 (SHA-384), 5 (SHA-512) and 6
 * (SHA-224) as big-endian bytes; *len is set to 64, 64 or 32. Other types
 * write nothing. */
void get_sha2_iv(uint32_t hash_type, uint8_t *out, uint32_t *len);

#ifdef __cplusplus
}
#endif

#endif
