// What a context holds for the crypto engine between requests: an RC4 key
// stream, a running digest or HMAC, or a DRBG; one at a time, a new start
// replacing the old. Its lock is held for the whole of each request on it.
#ifndef HSMSIM_ENGINE_CONTEXT_H
#define HSMSIM_ENGINE_CONTEXT_H

#include <mutex>

#include "engine_crypto.h"
#include "engine_drbg.h"

namespace hsmsim {

enum class EngineState : uint8_t { None, Rc4, Digest, Hmac, Drbg };

struct EngineContext {
    std::mutex lock;
    EngineState state = EngineState::None;
    uint32_t hash_type = 0;  // digest and HMAC
    bool verify = false;     // an HMAC started to verify
    CipherCtx rc4;
    MdCtx digest;
    MacCtx hmac;
    HashDrbg drbg;

    // Drops what the context held.
    void clear() {
        state = EngineState::None;
        rc4.reset();
        digest.reset();
        hmac.reset();
        drbg = HashDrbg{};
    }
};

}  // namespace hsmsim

#endif
