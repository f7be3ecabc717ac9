// Signature checks of the login commands (see signature_check.h).
#include "signature_check.h"

#include <openssl/evp.h>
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

}  // namespace

bool verify_sha256_signature(const std::string &pem_path, const Bytes &data, const Bytes &sig,
                             std::string *why) {
    PkeyPtr key = load_key(pem_path);
    if (!key) {
        *why = "no key in " + pem_path;
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool ok =
        md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
    if (!ok) *why = "signature of " + std::to_string(sig.size()) + " bytes does not verify";
    return ok;
}

}  // namespace hsmsim
