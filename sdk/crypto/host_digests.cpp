// Digests by the system's hash type numbers and OpenSSL's check of a
// signature over a digest. Stateless; any thread.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "zym2_host_crypto.h"

extern "C" const EVP_MD *getHashMD(uint32_t hash_type) {
    switch (hash_type) {
        case 1:
            return EVP_md5();
        case 2:
            return EVP_sha1();
        case 3:
            return EVP_sha256();
        case 4:
            return EVP_sha384();
        case 5:
            return EVP_sha512();
        case 6:
            return EVP_sha224();
        default:
            return nullptr;
    }
}

extern "C" int verify_signature(EVP_PKEY *key, const uint8_t *sig, uint32_t sig_len,
                                const uint8_t *data, uint32_t data_len, int rsa) {
    if (!key || !sig || !data) return -1;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    int rc = ctx && EVP_PKEY_verify_init(ctx) == 1 ? 1 : -1;
    if (rc == 1 && rsa)
        rc = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                     EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0
                 ? 1
                 : -1;
    if (rc == 1) rc = EVP_PKEY_verify(ctx, sig, sig_len, data, data_len);
    EVP_PKEY_CTX_free(ctx);
    // An invalid signature leaves OpenSSL errors that later TLS calls
    // would misread as theirs.
    ERR_clear_error();
    return rc;
}
