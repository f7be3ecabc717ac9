// The engine's shared AES pieces.
#include "engine_aes.h"

#include "key_ops.h"

namespace hsmsim {

// Looks up a request's key through engine_key and yields its value only for AES of 16, 24 or 32
// bytes; the pointer aims into the stored key object.
const SecretBytes *aes_key(CommandCtx &ctx, const Request &req, uint64_t handle, Answer &a) {
    KeyObject *k = engine_key(ctx, req, handle, a);
    if (!k) return nullptr;
    size_t n = k->value.size();
    if (k->key_type != kTypeAes || (n != 16 && n != 24 && n != 32)) {
        engine_fail(a, kHsmKeyNotValid);
        return nullptr;
    }
    return &k->value;
}

}  // namespace hsmsim
