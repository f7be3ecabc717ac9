// The one-block SHA-512 key derivation and the KEK master secret built on
// it from the per-device KEK files. Stateless; any thread; the shared
// secret is wiped and every OpenSSL object freed before return.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>

#include "host_key_files.h"
#include "zym2_host_crypto.h"
#include "zym2_host_tools.h"

// A program may define its own form of this name (see zym2_host_tools.h).
#define AW_OVERRIDABLE __attribute__((weak))

namespace {

constexpr uint32_t kDataLen = 32;  // the host's data block and the EC X
constexpr size_t kSecretRoom = 1024;
constexpr size_t kPathRoom = 256;

bool digest_part(EVP_MD_CTX *ctx, const void *p, size_t len) {
    return !p || len == 0 || EVP_DigestUpdate(ctx, p, len) == 1;
}

size_t text_len(const char *text) {
    return text ? std::strlen(text) : 0;
}

StatusCode failed(const char *text) {
    std::printf("%s", text);
    ERR_clear_error();
    return ZYM2_HSM_UNCLASSIFIED;
}

// The host's private KEK key or the HSM's public one, from its PEM file.
StatusCode load_kek_file(uint32_t dev, uint32_t partition, int kind, EVP_PKEY **key) {
    bool priv = kind == ZYM2_KEY_KIND_PRIVATE;
    char path[kPathRoom];
    if (!hostcrypto::device_file_path(path, sizeof path, dev,
                                      priv ? "kek_pri_key.pem" : "kek_hsm_pub_key.pem", partition))
        return failed(priv ? "Failed to copy build directory path of private key."
                           : "Failed to copy build directory path of public key.");
    *key = load_pkey(path, ZYM2_KEY_FORMAT_PEM, kind);
    if (*key) return ZYM2_SUCCESS;
    std::printf("Failed loading the key from the file %s\n", path);
    return ZYM2_HSM_UNCLASSIFIED;
}

// Z = raw RSA decryption of the blob; the blob must be exactly one
// modulus long, as it also enters the derivation with Z's length.
StatusCode rsa_secret(EVP_PKEY *priv, const uint8_t *blob, uint32_t blob_len, uint8_t *z,
                      size_t *z_len) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(priv, nullptr);
    size_t need = 0;
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, nullptr, &need, blob, blob_len) == 1 && need <= *z_len &&
              need == blob_len && EVP_PKEY_decrypt(ctx, z, z_len, blob, blob_len) == 1 &&
              *z_len == blob_len;
    EVP_PKEY_CTX_free(ctx);
    return ok ? ZYM2_SUCCESS : failed("RSA decryption of the KEK data failed\n");
}

// Z = ECDH of the host's private key and the HSM's public key, which
// must lie on the same curve.
StatusCode ecdh_secret(EVP_PKEY *priv, uint32_t dev, uint32_t partition, uint8_t *z,
                       size_t *z_len) {
    EVP_PKEY *peer = nullptr;
    StatusCode rc = load_kek_file(dev, partition, ZYM2_KEY_KIND_PUBLIC, &peer);
    if (rc != ZYM2_SUCCESS) return rc;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(priv, nullptr);
    size_t need = 0;
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, nullptr, &need) == 1 && need <= *z_len &&
              EVP_PKEY_derive(ctx, z, z_len) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    return ok ? ZYM2_SUCCESS : failed("ECDH derivation of the KEK secret failed\n");
}

}  // namespace

extern "C" StatusCode KDF(const uint8_t *z, uint32_t z_len, const char *text1, uint32_t data_len,
                          const uint8_t *data, uint32_t x_len, const uint8_t *x, uint32_t,
                          const uint8_t *, const char *text2, uint8_t out[64]) {
    if (!out) {
        std::printf("Null parameters are passed");
        return ZYM2_ERR_INVALID_INPUT;
    }
    static const uint8_t kCounter[4] = {0, 0, 0, 0};
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
              digest_part(ctx, kCounter, sizeof kCounter) && digest_part(ctx, z, z_len) &&
              digest_part(ctx, text1, text_len(text1)) && digest_part(ctx, data, data_len) &&
              digest_part(ctx, x, x_len) && digest_part(ctx, text2, text_len(text2)) &&
              EVP_DigestFinal_ex(ctx, out, &n) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? ZYM2_SUCCESS : failed("SHA-512 digest failed\n");
}

extern "C" AW_OVERRIDABLE StatusCode compute_master_key(uint32_t dev, uint32_t session,
                                                        uint32_t rsa, const uint8_t *data,
                                                        const uint8_t *blob, uint32_t blob_len,
                                                        const char *text1, const char *text2,
                                                        uint8_t out[64]) {
    if (!data || !blob || !out) return failed("Null parameters are passed");
    uint32_t partition = (session >> 24) & 0x3F;
    EVP_PKEY *priv = nullptr;
    StatusCode rc = load_kek_file(dev, partition, ZYM2_KEY_KIND_PRIVATE, &priv);
    if (rc != ZYM2_SUCCESS) return rc;
    uint8_t z[kSecretRoom] = {};
    size_t z_len = sizeof z;
    uint32_t x_len;
    if (rsa) {
        rc = rsa_secret(priv, blob, blob_len, z, &z_len);
        x_len = static_cast<uint32_t>(z_len);
    } else if (blob_len < kDataLen) {
        // X is the blob's first 32 bytes: a shorter blob cannot give them.
        std::printf("Invalid KEK data length %u\n", blob_len);
        rc = ZYM2_HSM_UNCLASSIFIED;
        x_len = 0;
    } else {
        rc = ecdh_secret(priv, dev, partition, z, &z_len);
        x_len = kDataLen;
    }
    if (rc == ZYM2_SUCCESS)
        rc = KDF(z, static_cast<uint32_t>(z_len), text1, kDataLen, data, x_len, blob, 0, nullptr,
                 text2, out);
    OPENSSL_cleanse(z, sizeof z);
    EVP_PKEY_free(priv);
    return rc == ZYM2_SUCCESS ? ZYM2_SUCCESS : ZYM2_HSM_UNCLASSIFIED;
}
