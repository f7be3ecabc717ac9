// AES-CCM on the crypto engine: the AES encrypt and decrypt words (0x060e,
// 0x070e) with `param1` 32 carry a CCM request. The handler of those words
// hands such requests here. Loop thread only.
#ifndef HSMSIM_ENGINE_CCM_H
#define HSMSIM_ENGINE_CCM_H

#include "command_table.h"

namespace hsmsim {

constexpr uint16_t kCcmParam1 = 32;

// B0 (16), Ctr0 (16), the key handle, the AAD (`param2` bits 0-9 long,
// rounded up to 8), the data, and for decryption the tag. Encryption
// answers the counter block (the nonce the HSM made when `param2` has
// 0x400), the ciphertext and the tag; decryption the plaintext, or 0x12C.
void aes_ccm(CommandCtx &ctx, const Request &req, Answer &a, bool encrypt);

}  // namespace hsmsim

#endif
