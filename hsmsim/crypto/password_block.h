// The HSM's reading of a password block: AES-256-CBC under the
// registration's PEK (IV first), plaintext = password, the session id and
// the nonce, PKCS#7 padding. Pure functions; the recovered password is wiped
// by its holder.
#ifndef HSMSIM_PASSWORD_BLOCK_H
#define HSMSIM_PASSWORD_BLOCK_H

#include <cstdint>
#include <string>

#include "wire.h"

namespace hsmsim {

constexpr size_t kMinPassword = 7, kMaxPassword = 32;

// Opens `block` with `pek`; true with the password when it decrypts, its
// padding holds, it names session `id` (masked) and carries `nonce`, and the
// password has 7 to 32 characters. False with the reason otherwise.
bool open_password_block(const uint8_t pek[32], const Bytes &block, uint32_t id, const Bytes &nonce,
                         std::string *password, std::string *why);

// Constant-time comparison of a recovered password with the stored one.
bool password_matches(const std::string &given, const std::string &stored);

}  // namespace hsmsim

#endif
