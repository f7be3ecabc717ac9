// The agreement of certificate authentication: ECDH on P-256, the shared
// secret hashed with both randoms.
#include "cert_agreement.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/params.h>

namespace hsmsim {

// Derives a 32-byte key that two parties can both compute. agreement_ephemeral makes a fresh P-256
// key pair and the encoded public point to send to the peer; agreement_key combines the own
// private key with the peer's point. The SHA-256 input is the shared secret, then source_random,
// then target_random, so both sides must pass the randoms in the same roles, not as "mine" and
// "theirs".
bool agreement_ephemeral(std::shared_ptr<EVP_PKEY> *key, std::vector<uint8_t> *point) {
    key->reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!*key) return false;
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key->get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &n) != 1)
        return false;
    point->assign(n, 0);
    return EVP_PKEY_get_octet_string_param(key->get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                           point->data(), n, &n) == 1;
}

// If the peer's point or the derivation fails, `agreed` is left untouched; if hashing fails, it is
// emptied.
bool agreement_key(EVP_PKEY *own, const uint8_t *peer, size_t peer_len,
                   const std::vector<uint8_t> &source_random,
                   const std::vector<uint8_t> &target_random, std::vector<uint8_t> *agreed) {
    if (!own) return false;
    EVP_PKEY *pub = EVP_PKEY_new();
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                            const_cast<char *>("P-256"), 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                             const_cast<uint8_t *>(peer), peer_len),
                           OSSL_PARAM_construct_end()};
    bool ok = pc && EVP_PKEY_fromdata_init(pc) == 1 &&
              EVP_PKEY_fromdata(pc, &pub, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_CTX *dc = ok ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
    uint8_t z[66];
    // In: the room in `z`; out: the secret's length, 32 bytes for P-256. Only those bytes are
    // hashed.
    size_t zlen = sizeof z;
    ok = dc && EVP_PKEY_derive_init(dc) == 1 && EVP_PKEY_derive_set_peer(dc, pub) == 1 &&
         EVP_PKEY_derive(dc, z, &zlen) == 1;
    EVP_PKEY_CTX_free(dc);
    EVP_PKEY_free(pub);
    if (!ok) return false;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    agreed->assign(32, 0);
    unsigned n = 0;
    ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(md, z, zlen) == 1 &&
         EVP_DigestUpdate(md, source_random.data(), source_random.size()) == 1 &&
         EVP_DigestUpdate(md, target_random.data(), target_random.size()) == 1 &&
         EVP_DigestFinal_ex(md, agreed->data(), &n) == 1;
    EVP_MD_CTX_free(md);
    // Wipes the shared secret from the stack, which a plain memset might not do, as the compiler
    // may drop it.
    OPENSSL_cleanse(z, sizeof z);
    if (!ok) agreed->clear();
    return ok;
}

}  // namespace hsmsim
