// Test helper: the password block a password travels in to an HSM (a login
// or a user authorization), made with OpenSSL's own padding so that it checks
// the code under test instead of repeating it. Pure functions.
#ifndef AW_PSWD_BLOCK_H
#define AW_PSWD_BLOCK_H

#include <cstdint>
#include <string>
#include <vector>

namespace aw::testblock {

using Bytes = std::vector<uint8_t>;

// IV (16 bytes; random when `iv` is null), then AES-256-CBC under `pek` of
// the password, the big-endian `id` & 0x3fffffff and the nonce, with PKCS#7
// padding. Empty when OpenSSL fails.
Bytes password_block(const uint8_t pek[32], uint32_t id, const std::string &password,
                     const Bytes &nonce, const uint8_t *iv = nullptr);

// The clear text of a block (padding removed), for tests that check a block
// someone else made. Empty when it does not decrypt.
Bytes open_block(const uint8_t pek[32], const Bytes &block);

}  // namespace aw::testblock

#endif
