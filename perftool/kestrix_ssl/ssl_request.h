// The pieces every TLS-offload call shares: the cipher, hash and version
// tables, the request checks in their order, and a builder that fills one
// request record on the caller's stack and sends it.
#ifndef KESTRIX_SSL_REQUEST_H
#define KESTRIX_SSL_REQUEST_H

#include <cstdint>
#include <vector>

#include "kestrix_ssl.h"
#include "zym2_msg.h"

namespace kestrix {

constexpr StatusCode kErrBadArgs = 0x40000206;
constexpr StatusCode kErrIllegalLength = 0x40000180;
constexpr StatusCode kErrContextHandle = 0x40000184;
constexpr StatusCode kErrBadAlgorithm = 0x4000018a;
constexpr StatusCode kBadPadding = 2;
// An answer that left an output short (the SDK's own status for it).
constexpr StatusCode kErrShortAnswer = 0x44400085;
constexpr uint32_t kRecordLimit = 0x4400;
// A request class that carries data only; the minor code that makes the
// master secret; the TLS master secret and hello random lengths.
constexpr uint16_t kClassData = 1;
constexpr uint16_t kMinorMaster = 0x4000;
constexpr uint32_t kMasterLen = 48;
constexpr uint32_t kRandomLen = 32;

enum class CipherKind { Unknown, Aead, Block16, Block8, Stream };

struct Cipher {
    CipherKind kind;
    uint32_t block;   // block size; 0 for AEAD and stream ciphers
    uint32_t iv_len;  // IV sent per direction: block size, 8 for AEAD
};
Cipher cipher_of(uint32_t code);

// Digest length of hash types 1..11, 0 for any other.
uint32_t hash_length(uint32_t hash_type);
// The MAC length: the digest's, 16 for AEAD ciphers.
uint32_t mac_length(const Cipher &c, uint32_t hash_type);

// Finished length D of a version code (0 when unknown).
uint32_t finished_length(uint32_t version);
// Low byte 0 and high byte 4 or 12.
bool family_1024(uint32_t version);
// The versions that carry an extra 8-byte field per direction.
inline bool has_extra(uint32_t version) {
    return family_1024(version) || version == 2048;
}
// Encrypted Finished length E.
uint32_t encrypted_finished_length(const Cipher &c, uint32_t mac, uint32_t d);

// (version x 4) & 0xff | 0x80 | (version / 64) << 8 | hash | cipher << 3,
// plus (hash / 4) << 14 above version 2048 with hash above 3.
uint16_t handshake_param(uint32_t version, uint32_t hash_type, uint32_t cipher);
// The verification calls' word: hash | cipher << 3 | 0x80 | version << 2,
// plus prf << 8 and (hash / 4) << 14 above version 2048.
uint16_t verify_param(uint32_t version, uint32_t hash_type, uint32_t prf_hash, uint32_t cipher);
// (hash / 4) << 14 above version 2048 with hash above 3.
uint16_t wide_hash_bits(uint32_t version, uint32_t hash_type);

// Request id out-pointer for type 1 (prints the refusal), then the context.
StatusCode check_type_and_context(uint32_t request_type, const uint32_t *request_id,
                                  uint64_t context);
// Hash type 1..11 of non-zero length and a known cipher.
StatusCode check_algorithms(uint32_t hash_type, uint32_t cipher);

class SslRequest;
// Initial hash values of the verification calls above version 2048: the
// PRF hash's, then the hash type's when it differs; their length.
void verify_ivs_in(SslRequest &r, uint32_t version, uint32_t hash_type, uint32_t prf_hash);
uint32_t verify_ivs_length(uint32_t version, uint32_t hash_type, uint32_t prf_hash);
// Verify data: 36 bytes up to version 2048, else the PRF hash's digest.
uint32_t verify_length(uint32_t version, uint32_t prf_hash);

class SslRequest {
  public:
    SslRequest(uint32_t session, uint32_t request_type, uint16_t major_and_minor,
               uint16_t req_class, uint64_t context);

    // An input whose used length is its length; NULL is sent as zeros.
    SslRequest &in(const void *buf, uint32_t len);
    // An input held by the request (padded copies, big-endian words).
    SslRequest &in_owned(std::vector<uint8_t> bytes, uint32_t used);
    SslRequest &key_in(uint64_t handle);
    // The initial hash value of hash types 4, 5 and 6; nothing for others.
    SslRequest &sha2_iv_in(uint32_t hash_type);
    // An output; NULL is received and dropped.
    SslRequest &out(void *buf, uint32_t len);
    SslRequest &params(uint16_t p1, uint16_t p2);
    // Sends; copies the request id out when asked.
    StatusCode send(uint32_t *request_id);

  private:
    ApiRequest req_{};
    std::vector<std::vector<uint8_t>> held_;
    uint32_t dlen_ = 0, rlen_ = 0;
};

}  // namespace kestrix

#endif
