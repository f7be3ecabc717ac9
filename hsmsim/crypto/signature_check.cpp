// Signature checks of the login commands (see signature_check.h).
#include "signature_check.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace hsmsim {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The public key of a PEM file, whichever of the three forms it holds.
PkeyPtr load_key(const std::string &path) {
    PkeyPtr none(nullptr, EVP_PKEY_free);
    // Opens the file anew for each form tried, because a PEM reader moves the file position and
    // the next one has to start at the top.
    auto read = [&](auto fn) -> EVP_PKEY * {
        FILE *f = std::fopen(path.c_str(), "r");
        if (!f) return nullptr;
        EVP_PKEY *k = fn(f);
        std::fclose(f);
        return k;
    };
    if (EVP_PKEY *k = read([](FILE *f) { return PEM_read_PUBKEY(f, nullptr, nullptr, nullptr); }))
        return PkeyPtr(k, EVP_PKEY_free);
    if (EVP_PKEY *k = read([](FILE *f) -> EVP_PKEY * {
            X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr);
            // X509_get_pubkey returns a reference of its own, so the key outlives the certificate
            // freed next.
            EVP_PKEY *pk = c ? X509_get_pubkey(c) : nullptr;
            X509_free(c);
            return pk;
        }))
        return PkeyPtr(k, EVP_PKEY_free);
    if (EVP_PKEY *k =
            read([](FILE *f) { return PEM_read_PrivateKey(f, nullptr, nullptr, nullptr); }))
        return PkeyPtr(k, EVP_PKEY_free);
    return none;
}

// The RSA key of a 512-byte block: modulus in the first half, exponent in
// the second.
PkeyPtr key_of_block(const Bytes &block) {
    if (block.size() != kRsaKeyBlockLen) return PkeyPtr(nullptr, EVP_PKEY_free);
    const size_t half = kRsaKeyBlockLen / 2;
    // Read as big-endian, so leading zeros do not count: an exponent half of 253 zero bytes
    // followed by 01 00 01 gives 65537.
    BIGNUM *n = BN_bin2bn(block.data(), static_cast<int>(half), nullptr);
    BIGNUM *e = BN_bin2bn(block.data() + half, static_cast<int>(half), nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY *k = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // k stays null when a step in this chain fails, and the caller then gets an empty pointer. The
    // builder refers to n and e until OSSL_PARAM_BLD_to_param has copied them, so they are freed
    // only at the end.
    if (n && e && bld && !BN_is_zero(n) && !BN_is_zero(e) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return PkeyPtr(k, EVP_PKEY_free);
}

bool verify_with(EVP_PKEY *key, const uint8_t *data, size_t len, const uint8_t *sig,
                 size_t sig_len) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No padding is set, so an RSA key is checked with OpenSSL's default, PKCS#1 v1.5, and an EC
    // key as ECDSA. The comparison with 1 also turns negative error results into false.
    return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(md.get(), sig, sig_len, data, len) == 1;
}

}  // namespace

bool verify_sha256_with_key_block(const Bytes &block, const uint8_t *data, size_t len,
                                  const uint8_t *sig, size_t sig_len, std::string *why) {
    PkeyPtr key = key_of_block(block);
    if (!key) {
        *why = "no RSA key in the public-key block";
        return false;
    }
    if (verify_with(key.get(), data, len, sig, sig_len)) return true;
    *why = "signature of " + std::to_string(sig_len) + " bytes does not verify";
    // A failed check leaves entries in the thread's OpenSSL error queue, which a later reader
    // could take for its own.
    ERR_clear_error();
    return false;
}

bool verify_sha256_signature(const std::string &pem_path, const Bytes &data, const Bytes &sig,
                             std::string *why) {
    // The file is read on each call, so a replaced key file counts from the next check on.
    PkeyPtr key = load_key(pem_path);
    if (!key) {
        *why = "no key in " + pem_path;
        return false;
    }
    const bool ok = verify_with(key.get(), data.data(), data.size(), sig.data(), sig.size());
    if (!ok) *why = "signature of " + std::to_string(sig.size()) + " bytes does not verify";
    return ok;
}

}  // namespace hsmsim
