// What a context holds for the crypto engine between requests: an RC4 key
// stream, a running digest or HMAC, or a DRBG (one at a time, a new start
// replacing the old); beside them the result a class-7 operation kept
// instead of answering it, a multi-part AES-GCM encryption (with its key,
// which a later re-encryption may use), an AES-CMAC in progress and a
// multi-part GCM decryption. One record per context, owned by the node's
// model and shared with the request using it, so that a context freed
// meanwhile leaves the request a whole record. A request uses a record
// only through an EngineHold, which keeps its lock.
#ifndef HSMSIM_ENGINE_CONTEXT_H
#define HSMSIM_ENGINE_CONTEXT_H

#include <memory>
#include <mutex>

#include "engine_crypto.h"
#include "engine_drbg.h"
#include "tls_session.h"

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

    SecretBytes result;  // the output of the last class-7 operation
    CipherCtx gcm;
    SecretBytes gcm_key;
    MacCtx cmac;
    bool cmac_verify = false;  // the chain was started as a verification
    // A multi-part GCM decryption whose parts go back re-encrypted: kind 1
    // AES-256-CBC under `temp_key` from `reencrypt_iv`, kind 2 GCM under
    // the key of another context.
    CipherCtx gcm_decrypt, reencrypt;
    uint16_t reencrypt_kind = 0;
    SecretBytes temp_key;
    uint8_t reencrypt_iv[16] = {};
    // The TLS offload family's master secret and record states; a new
    // start of the other states leaves them.
    TlsRecordState tls;

    // Drops the RC4, digest, HMAC or DRBG state.
    void clear() {
        state = EngineState::None;
        rc4.reset();
        digest.reset();
        hmac.reset();
        drbg = HashDrbg{};
    }
};

// A context's engine record held for one request: the record kept alive
// and its lock taken for the hold's life.
class EngineHold {
  public:
    EngineHold() = default;
    explicit EngineHold(std::shared_ptr<EngineContext> e)
        : e_(std::move(e)),
          lock_(e_ ? std::unique_lock<std::mutex>(e_->lock) : std::unique_lock<std::mutex>()) {}
    explicit operator bool() const { return e_ != nullptr; }
    EngineContext *operator->() const { return e_.get(); }
    EngineContext &operator*() const { return *e_; }
    const EngineContext *get() const { return e_.get(); }

  private:
    std::shared_ptr<EngineContext> e_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace hsmsim

#endif
