// What crypto-engine commands leave in an HSM context between requests:
// the result a class-7 operation kept instead of answering it, a multi-part
// AES-GCM encryption in progress (with its key, which a later re-encryption
// may use), an AES-CMAC in progress and a multi-part GCM decryption. One record per context, owned by
// the node's model and dropped with the context; loop thread only.
#ifndef HSMSIM_ENGINE_CONTEXT_H
#define HSMSIM_ENGINE_CONTEXT_H

#include <openssl/evp.h>

#include <memory>

#include "key_object.h"

namespace hsmsim {

struct EngineContext {
    SecretBytes result;  // the output of the last class-7 operation
    std::shared_ptr<EVP_CIPHER_CTX> gcm;
    SecretBytes gcm_key;
    std::shared_ptr<EVP_MAC_CTX> cmac;
    bool cmac_verify = false;  // the chain was started as a verification
    // A multi-part GCM decryption whose parts go back re-encrypted: kind 1
    // AES-256-CBC under `temp_key` from `reencrypt_iv`, kind 2 GCM under
    // the key of another context.
    std::shared_ptr<EVP_CIPHER_CTX> gcm_decrypt, reencrypt;
    uint16_t reencrypt_kind = 0;
    SecretBytes temp_key;
    uint8_t reencrypt_iv[16] = {};
};

}  // namespace hsmsim

#endif
