// The engine's shared AES pieces.
#include "engine_aes.h"

#include "key_ops.h"

namespace hsmsim {

namespace {

const EVP_CIPHER *gcm_cipher(size_t key_len) {
    return key_len == 16 ? EVP_aes_128_gcm() : key_len == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

}  // namespace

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

CipherCtx new_cipher() {
    return CipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
}

CipherCtx gcm_start(bool encrypt, const SecretBytes &key, const uint8_t *iv, size_t iv_len,
                    const uint8_t *aad, size_t aad_len) {
    CipherCtx c = new_cipher();
    int n = 0;
    bool ok = c &&
              EVP_CipherInit_ex(c.get(), gcm_cipher(key.size()), nullptr, nullptr, nullptr,
                                encrypt) > 0 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_len),
                                  nullptr) > 0 &&
              EVP_CipherInit_ex(c.get(), nullptr, nullptr, key.data(), iv, encrypt) > 0 &&
              (aad_len == 0 ||
               EVP_CipherUpdate(c.get(), nullptr, &n, aad, static_cast<int>(aad_len)) > 0);
    return ok ? c : nullptr;
}

bool gcm_update(EVP_CIPHER_CTX *c, const uint8_t *in, size_t len, uint8_t *out) {
    int n = 0;
    return len == 0 || EVP_CipherUpdate(c, out, &n, in, static_cast<int>(len)) > 0;
}

bool gcm_seal_final(EVP_CIPHER_CTX *c, uint8_t *tag) {
    int n = 0;
    uint8_t none[16];
    return EVP_CipherFinal_ex(c, none, &n) > 0 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTag), tag) > 0;
}

bool gcm_open_final(EVP_CIPHER_CTX *c, const uint8_t *tag, size_t tag_len) {
    uint8_t t[16], none[16];
    int n = 0;
    if (tag_len < 4 || tag_len > sizeof t) return false;
    std::copy(tag, tag + tag_len, t);
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), t) > 0 &&
           EVP_DecryptFinal_ex(c, none, &n) > 0;
}

}  // namespace hsmsim
