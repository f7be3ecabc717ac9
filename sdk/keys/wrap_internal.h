// Pieces the wrap, unwrap, host-buffer wrap and import builders share: the
// opcodes, mechanism numbers, the zero initial value, the KDF inputs of the
// extended forms and the attestation mark of a session key. Stateless; any
// thread.
#ifndef ZYM2_WRAP_INTERNAL_H
#define ZYM2_WRAP_INTERNAL_H

#include <cstdint>

#include "key_requests.h"
#include "zym2_host_crypto.h"
#include "zym2_wrap.h"

namespace zym2::wrap {

constexpr uint16_t kWrapKey = 225, kUnwrapKey = 226, kAesBufferWrap = 227;
constexpr uint32_t kMechAesKw = ZYM2_MECH_AES_KEY_WRAP, kMechAesKwp = ZYM2_MECH_AES_KEY_WRAP_PAD,
                   kMechAesKwPkcs5 = ZYM2_MECH_AES_KEY_WRAP_PKCS5;
constexpr uint32_t kRsaV15Flag = 0x2000;
constexpr uint32_t kMaxWrapped = 8192;
constexpr uint32_t kMaxKdfText = 1024;
constexpr StatusCode kNoTemplate = 0x4000008C;
constexpr StatusCode kNoPermEncrypt = 285, kNoPermDecrypt = 283;

extern const uint8_t kZeroIv[16];

inline bool is_aes_kw(uint32_t m) {
    return m == kMechAesKw || m == kMechAesKwp || m == kMechAesKwPkcs5;
}
// Mechanisms that get a zero initial value when the caller gives none.
inline bool takes_zero_iv(uint32_t m) {
    return is_aes_kw(m) || m == ZYM2_WRAP_DES3_KEY_WRAP;
}
// The blob header's words are little-endian.
inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_le32(const uint8_t *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// True when any of the first n bytes is not zero.
bool any_nonzero(const uint8_t *p, uint32_t n);

// The KDF inputs of the extended wrap and unwrap behind their other inputs:
// KDF type, AES key size, for HKDF the salt (zeros of the digest's size
// when none is given), from type 2 on the label. The words live here.
class KdfInputs {
  public:
    // 0, or 0x4000021c (after the message) for a label given to the null KDF.
    StatusCode add(Request &r, const WrapParams &p);

  private:
    uint8_t kdf_[4], size_[4], salt_len_[4], label_len_[4];
};

// The checks both extended builders make before anything is sent: the
// initial value (a zero one for the AES key wraps and 310, written into the
// record's length), the AES-ECB pad type, ECDH AES key wrap's hash type and
// salt, pointers behind lengths. `iv` receives the value to send.
StatusCode check_extended(uint32_t mechanism, WrapParams &p, const uint8_t **iv);

// A session key's attestation carries bit 41 of its third 64-bit word.
void mark_session_key(uint8_t *attestation, const uint32_t *attestation_len, uint8_t token);

}  // namespace zym2::wrap

#endif
