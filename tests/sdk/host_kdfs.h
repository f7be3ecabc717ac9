// The host's side of the derivation tests: OpenSSL's SP 800-108 counter
// KDF, HKDF, X9.63 KDF, one MAC, and ECDH, each as one call.
#ifndef HOST_KDFS_H
#define HOST_KDFS_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "host_crypto.h"

namespace hostkdf {

using Bytes = std::vector<uint8_t>;
using simtest::HostKey;

// OpenSSL's SP 800-108 counter KDF (32-bit counter and length fields).
inline Bytes host_kbkdf(const char *mac, const Bytes &key, const Bytes &label, const Bytes &context,
                        const Bytes &fixed, size_t len, const char *md = "SHA256") {
    // The context takes its own reference to the fetched algorithm, so the algorithm can be freed
    // right after. A failed fetch leaves both pointers null, and the test of ctx before the
    // derivation turns that into an empty result.
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    bool cmac = std::string(mac) == "CMAC";
    int no = 0;
    // Only CMAC uses the cipher. A 16-byte key picks AES-128 and any other length AES-256, so a
    // CMAC key should be 16 or 32 bytes long.
    const char *cipher = key.size() == 16 ? "AES-128-CBC" : "AES-256-CBC";
    char mode[] = "counter";
    // The parameters store pointers, not copies, so mode, the key and the buffers added below must
    // stay alive until EVP_KDF_derive returns. Size 0 lets OpenSSL measure the strings itself.
    // With CMAC, md has no effect.
    std::vector<OSSL_PARAM> p = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char *>(mac), 0),
        cmac
            ? OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_CIPHER, const_cast<char *>(cipher), 0)
            : OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(md), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(key.data()),
                                          key.size())};
    // Without fixed input, OpenSSL composes it from the label, a zero byte, the context and the
    // output length. Otherwise fixed is taken as the whole of it, and label and context are
    // ignored.
    if (fixed.empty()) {
        p.push_back(OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(label.data()), label.size()));
        p.push_back(OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(context.data()), context.size()));
    } else {
        p.push_back(OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(fixed.data()), fixed.size()));
        // Both additions are on by default and would add a zero byte and a length field to the
        // caller's bytes, so they are switched off here.
        p.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &no));
        p.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &no));
    }
    p.push_back(OSSL_PARAM_construct_end());
    Bytes out(len);
    // An empty vector is the only sign of failure, so a request for len 0 looks the same either
    // way.
    bool ok = ctx && EVP_KDF_derive(ctx, out.data(), len, p.data()) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok ? out : Bytes{};
}

// OpenSSL's HKDF and X963KDF, and one MAC (the extract of the two-step
// forms): HMAC with the digest, or CMAC-AES when the digest is empty.
inline Bytes host_kdf(const char *name, const char *md, const Bytes &key, const Bytes &salt,
                      const Bytes &info, size_t len) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    std::vector<OSSL_PARAM> p = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(md), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(key.data()),
                                          key.size())};
    // Empty salt and info are left out rather than passed with length zero. HKDF then extracts
    // with a salt of zeros as long as the digest.
    if (!salt.empty())
        p.push_back(OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt.data()), salt.size()));
    if (!info.empty())
        p.push_back(OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(info.data()), info.size()));
    p.push_back(OSSL_PARAM_construct_end());
    Bytes out(len);
    bool ok = ctx && EVP_KDF_derive(ctx, out.data(), len, p.data()) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok ? out : Bytes{};
}
inline Bytes host_hkdf(const char *md, const Bytes &key, const Bytes &salt, const Bytes &info,
                       size_t len) {
    // No mode parameter is set, so OpenSSL runs both steps, extract and expand.
    return host_kdf("HKDF", md, key, salt, info, len);
}
inline Bytes host_mac(const char *md, const Bytes &key, const Bytes &data) {
    const bool cmac = *md == '\0';
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, cmac ? "CMAC" : "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    const char *cipher = key.size() == 16 ? "AES-128-CBC" : "AES-256-CBC";
    OSSL_PARAM p[] = {
        cmac
            ? OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>(cipher), 0)
            : OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(md), 0),
        OSSL_PARAM_construct_end()};
    // 64 bytes hold an HMAC-SHA512. The final call stores the real length in n, such as 32 for
    // SHA-256 or 16 for CMAC, and the vector is cut to it, or to nothing after a failure.
    Bytes out(64);
    size_t n = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), p) == 1 &&
              EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
              EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    out.resize(ok ? n : 0);
    return out;
}

// The host's ECDH of its key and the node's public key (DER): Z, or empty.
inline Bytes host_shared_secret(EVP_PKEY *host, const Bytes &node_public_der) {
    // node_pub owns the peer key and has to outlive the derivation, which borrows it. If it is
    // empty, no context is made and the result is empty.
    HostKey node_pub = simtest::host_public_from_der(node_public_der);
    EVP_PKEY_CTX *ctx = node_pub ? EVP_PKEY_CTX_new(host, nullptr) : nullptr;
    Bytes z(64);
    // n goes in as the room available and comes back as the bytes written, 32 for a P-256 key.
    size_t n = z.size();
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx, node_pub.get()) == 1 &&
                    EVP_PKEY_derive(ctx, z.data(), &n) == 1;
    EVP_PKEY_CTX_free(ctx);
    z.resize(ok ? n : 0);
    return z;
}

}  // namespace hostkdf

#endif
