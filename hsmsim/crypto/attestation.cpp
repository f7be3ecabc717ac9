// Attestation keys and signatures. The key cache is guarded by one mutex;
// signing itself uses only the shared key, which OpenSSL allows from any
// thread.
#include "attestation.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "key_material.h"

namespace hsmsim {

namespace {

PKey load_pem(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    PKey key = k ? own_pkey(k) : nullptr;
    bool rsa2048 = key && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA && EVP_PKEY_get_bits(k) == 2048;
    return rsa2048 ? key : nullptr;
}

bool sign_digest(const PKey &key, const uint8_t digest[32], uint8_t sig[256]) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    size_t len = kAttestationLen;
    // No digest is set, so the block carries the hash bare, without the
    // DigestInfo a signature usually wraps it in.
    bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_sign(ctx, sig, &len, digest, 32) > 0 && len == kAttestationLen;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace

namespace {

std::mutex keys_mu;
std::map<std::string, PKey> keys;  // under keys_mu

}  // namespace

PKey attestation_key(const std::string &pem_path) {
    {
        std::lock_guard<std::mutex> lock(keys_mu);
        auto it = keys.find(pem_path);
        if (it != keys.end() && it->second) return it->second;
    }
    // Made or loaded outside the lock: a node's loop asking about a key must
    // not wait for another node's engine making one. Two makers at once keep
    // the first key stored, so every caller signs with the same key.
    PKey made = pem_path.empty() ? generate_rsa(2048, 65537) : load_pem(pem_path);
    std::lock_guard<std::mutex> lock(keys_mu);
    PKey &k = keys[pem_path];  // a failed load is tried again next time
    if (!k) k = std::move(made);
    return k;
}

bool attestation_key_tried(const std::string &pem_path) {
    std::lock_guard<std::mutex> lock(keys_mu);
    return keys.count(pem_path) != 0;
}

AttrBytes attestation_public_der(const std::string &pem_path) {
    return public_der(attestation_key(pem_path));
}

bool append_attestation(const std::string &pem_path, AttrBytes *out, size_t covered) {
    PKey key = attestation_key(pem_path);
    if (!key) return false;
    out->resize(covered, 0);
    uint8_t digest[32];
    SHA256(out->data(), out->size(), digest);
    out->resize(covered + kAttestationLen, 0);
    return sign_digest(key, digest, out->data() + covered);
}

bool append_block_attestation(const std::string &pem_path, AttrBytes *out, size_t covered,
                              size_t block, const AttrBytes &record) {
    if (block <= kAttestationLen) return false;
    out->resize(covered, 0);
    AttrBytes part(record.begin(), record.begin() + static_cast<long>(std::min(
                                                        record.size(), block - kAttestationLen)));
    part.resize(block - kAttestationLen, 0);
    if (!append_attestation(pem_path, &part, part.size())) return false;
    out->insert(out->end(), part.begin(), part.end());
    return true;
}

}  // namespace hsmsim
