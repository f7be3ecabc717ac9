/* Certificate authentication between two partitions and cloning from a
 * source partition to a target: storing, reading, removing and requesting
 * certificates, validation and key exchange (request class 9), and the four
 * cloning stages (opcodes 80-83). The SDK only relays the blobs; it keeps
 * no state between calls. A length the HSM returns above the caller's
 * buffer gives 0x4000020e (or the HSM's 183) with the needed length; one
 * within the buffer but beyond what the answer brought gives 0x44400085
 * and leaves the length as it was. */
#ifndef ZYM2_CERTS_H
#define ZYM2_CERTS_H

#include <stdint.h>

#include "zym2_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Certificate types: the owner or subject of a certificate. */
enum {
    ZYM2_CERT_KESTRIX = 1,
    ZYM2_CERT_HSM = 2,
    ZYM2_CERT_PARTITION_OWNER = 4,
    ZYM2_CERT_PARTITION = 8,
    ZYM2_CERT_PARTITION_CERT_ISSUED_BY_HSM = 16,
    ZYM2_CERT_HSM_OWNER_CERT = 32,
    ZYM2_CERT_HSM_CERT_ISSUED_BY_HO = 64,
    ZYM2_CERT_PARTITION_TA = 128 /* in slot 1 or 2, with a version */
};

/* The record of Zym2GetCertWithArgs (slot 0, no version). */
typedef struct GetCertArgs {
    uint32_t handle;
    uint32_t type;
    uint8_t *buf;
    uint32_t *len; /* in: the buffer's size; out: the certificate's */
    uint8_t flags;
} GetCertArgs;

/* ---- cloning (opcodes 80 source init, 81 target init, 82 source stage 1,
 * 83 target stage 1) ----
 * `out` receives the stage's blob, `*len` holds its size on entry and the
 * blob's length on return. A partition byte of 0 names the handle's
 * partition. 129 NULL length; 0x40000232 more than 8192 input bytes. */
StatusCode Zym2CloneSourceInit(uint32_t handle, uint8_t *out, uint32_t *len);
StatusCode Zym2Clone2SourceInit(uint32_t handle, uint8_t partition, const uint8_t *extra,
                                uint32_t extra_len, uint8_t *out, uint32_t *len);
StatusCode Zym2CloneTargetInit(uint32_t handle, const uint8_t *data, uint32_t data_len,
                               uint8_t *out, uint32_t *len);
StatusCode Zym2Clone2TargetInit(uint32_t handle, uint8_t partition, const uint8_t *data,
                                uint32_t data_len, const uint8_t *extra, uint32_t extra_len,
                                uint8_t *out, uint32_t *len);
StatusCode Zym2CloneSourceStage1(uint32_t handle, const uint8_t *data, uint32_t data_len,
                                 uint8_t *out, uint32_t *len);
StatusCode Zym2CloneTargetStage1(uint32_t handle, const uint8_t *data, uint32_t data_len,
                                 uint8_t *out, uint32_t *len);
StatusCode Zym2Clone2SourceStage1(uint32_t handle, uint8_t partition, const uint8_t *data,
                                  uint32_t data_len, uint8_t *out, uint32_t *len);
StatusCode Zym2Clone2TargetStage1(uint32_t handle, uint8_t partition, const uint8_t *data,
                                  uint32_t data_len, uint8_t *out, uint32_t *len);

/* ---- certificates (class 9) ---- */

/* Sub-command 0: the HSM verifies a peer certificate; `*len` becomes the
 * length it returns. 0x4000021c NULL or empty certificate, NULL output or
 * length. Result includes the reply word. */
StatusCode Zym2CertAuthPeerCertVerify(uint32_t handle, const uint8_t *cert, uint32_t cert_len,
                                      uint8_t byte24, uint8_t *out, uint32_t *len);

/* Sub-command 1: secure-boot data; the request names no session. Result
 * includes the reply word. 0x4000021c NULL data with a length. */
StatusCode Zym2CertAuthSecureBoot(uint32_t unused, const uint8_t *data, uint32_t len);

/* Sub-command 2: owner 2, 4, 8, 32, 64 or 128; a PARTITION_TA certificate
 * needs slot 1 or 2 and a version, the others slot 0 and version 0; else
 * 129. 0x4000021c NULL certificate. Zym2StoreCert: slot 0, version 0. */
StatusCode Zym2StoreCert2(uint32_t handle, uint32_t owner, const uint8_t *cert, uint32_t len,
                          uint32_t slot, uint32_t version);
StatusCode Zym2StoreCert(uint32_t handle, uint32_t owner, const uint8_t *cert, uint32_t len);

/* Sub-command 3: a certificate request for subject 2 or 8 (else 129).
 * 0x4000021c NULL buffer or length. */
StatusCode Zym2GetCertReq(uint32_t handle, uint32_t subject, uint8_t *buf, uint32_t *len);

/* Sub-command 4: one of the eight types; PARTITION_TA with slot 1 or 2 and
 * a version out, the others with slot 0 and none; flags bit 1 only for
 * HSM; else 129. 0x40000206 NULL buffer or length. */
StatusCode Zym2GetCert(uint32_t handle, uint32_t type, uint8_t *buf, uint32_t *len);
StatusCode Zym2GetCert2(uint32_t handle, uint32_t type, uint8_t *buf, uint32_t *len, uint32_t slot,
                        uint32_t *version_out);
StatusCode Zym2GetCertWithArgs(GetCertArgs *args);

/* Sub-command 5: the partition's 64-byte random. 0x4000021c NULL buffer. */
StatusCode Zym2GetSourceRandom(uint32_t handle, uint8_t selector, uint8_t *random64);

/* Sub-command 6: the HSM validates the peer's chain (`cert` may be empty),
 * with the peer's 64-byte random and second certificate when given; it
 * returns its own random and key-exchange data when asked. `*kx_len`
 * becomes the key-exchange length (0 without a buffer). 0x4000021c NULL
 * certificate with a length, or a key-exchange buffer without a length. */
StatusCode Zym2ValidateCert(uint32_t handle, uint8_t selector, const uint8_t *cert,
                            uint32_t cert_len, const uint8_t *random64, const uint8_t *cert2,
                            uint32_t cert2_len, uint8_t *random_out64, uint8_t *kx,
                            uint32_t *kx_len);

/* Sub-command 7: the source's key-exchange data. 0x4000021c NULL buffer or
 * length. */
StatusCode Zym2SourceKeyExchange(uint32_t handle, uint8_t selector, uint8_t *buf, uint32_t *len);

/* Sub-command 8: the peer's key-exchange data to the target. 0x4000021c
 * NULL data. */
StatusCode Zym2TargetKeyExchange(uint32_t handle, uint8_t selector, const uint8_t *data,
                                 uint32_t len);

/* Sub-command 9: only PARTITION_TA in slot 1 or 2 (else 129). */
StatusCode Zym2RemoveCert(uint32_t handle, uint32_t owner, uint32_t slot);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
