// The AES key-wrap pieces behind the host wrap calls, for other SDK code
// that pads, wraps or unpads the same way (the host-buffer wrap request).
// Stateless; any thread.
#ifndef ZYM2_HOST_KEY_WRAP_H
#define ZYM2_HOST_KEY_WRAP_H

#include <cstdint>

#include "zym2_status.h"

namespace hostcrypto {

// RFC 3394 (OpenSSL's AES key wrap) of len bytes under a 16, 24 or 32-byte
// key with an 8-byte initial value. Wrap: out holds len + 8 bytes; unwrap:
// len - 8. 0 and *out_len; ZYM2_HOST_WRAP_FAILED (*out_len 0) when OpenSSL
// refuses the length, the key or, unwrapping, the integrity check.
StatusCode aes_kw(bool wrap, const uint8_t *key, uint32_t key_len, const uint8_t iv[8],
                  const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len);

// Checks the pad of a mechanism-4242 plaintext: its last byte n must be
// 1..8, at most *len, and the last n bytes all n. 0 with *len less n;
// ZYM2_HOST_WRAP_FAILED with *len 0 otherwise.
StatusCode kw_unpad(const uint8_t *data, uint32_t *len);

}  // namespace hostcrypto

#endif
