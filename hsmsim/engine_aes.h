// The stored AES key an engine request names, as the AEAD commands take it.
#ifndef HSMSIM_ENGINE_AES_H
#define HSMSIM_ENGINE_AES_H

#include "engine_request.h"

namespace hsmsim {

// A secret AES key of 16, 24 or 32 bytes, or null with `a` failed (0x118,
// or the key store's status).
const SecretBytes *aes_key(CommandCtx &ctx, const Request &req, uint64_t handle, Answer &a);

}  // namespace hsmsim

#endif
