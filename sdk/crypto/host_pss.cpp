// EMSA-PSS blocks on the host for raw RSA operations on the HSM: encoding
// and checking through OpenSSL's PSS padding calls, which take an RSA key
// object (deprecated in OpenSSL 3.0 but present; this file alone uses
// them). Stateless; any thread; the key object is freed before return.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>

#include "zym2_host_crypto.h"

namespace {

enum class PssForm { Add, Verify, Validate };

StatusCode bad_argument(const char *text) {
    std::printf("%s", text);
    return ZYM2_ERR_NULL_REQUEST_ID;  // 0x40000206, "Invalid arguments are passed"
}

StatusCode check_inputs(PssForm form, uint32_t hash_type, uint32_t mod_len, int32_t salt_len) {
    if (hash_type < 2 || hash_type > 6) return bad_argument("Invalid hashType");
    if (mod_len < 128 || mod_len > 512) {
        if (form != PssForm::Verify) return bad_argument("Invalid modulus size");
        std::printf("Invalid modulus size %d\n", static_cast<int32_t>(mod_len));
        return ZYM2_ERR_NULL_REQUEST_ID;
    }
    int32_t h_len = EVP_MD_get_size(getHashMD(hash_type));
    // The encoded message holds the digest, the salt and two more bytes.
    int32_t bound = std::min(h_len, static_cast<int32_t>(mod_len) - h_len - 2);
    if (salt_len < 0 || salt_len > bound)
        return bad_argument(form == PssForm::Verify ? "Invalid salt length"
                                                    : "Invalid salt length ");
    return ZYM2_SUCCESS;
}

StatusCode failed(const char *text) {
    std::printf("%s", text);
    ERR_clear_error();
    return ZYM2_HSM_UNCLASSIFIED;
}

// A public key of exactly 8 * mod_len bits and exponent 0: all OpenSSL's
// PSS padding reads of it is the modulus length. NULL after a message.
RSA *padding_key(PssForm form, uint32_t mod_len, StatusCode *rc) {
    RSA *rsa = RSA_new();
    BIGNUM *n = BN_new(), *e = BN_new();
    if (!rsa || !n || !e) {
        std::printf("Memory allocation failed");
        *rc = ZYM2_ERR_ALLOC;
    } else if (BN_set_bit(n, 1) != 1 || BN_set_bit(n, static_cast<int>(8 * mod_len - 1)) != 1) {
        *rc = failed("Failed to construct RSA padding");
    } else if (RSA_set0_key(rsa, n, e, nullptr) != 1) {
        *rc = failed(form == PssForm::Verify ? "setting mod and exponent in key is failing"
                                             : "setting mod and exp in key is failing");
    } else {
        return rsa;  // owns n and e now
    }
    BN_free(n);
    BN_free(e);
    RSA_free(rsa);
    return nullptr;
}

StatusCode run_pss(PssForm form, uint8_t *em_out, const uint8_t *em_in, const uint8_t *m_hash,
                   uint32_t hash_type, uint32_t mod_len, int32_t salt_len) {
    if ((!em_out && !em_in) || !m_hash) return bad_argument("NULL mHash or EM");
    StatusCode rc = check_inputs(form, hash_type, mod_len, salt_len);
    if (rc != ZYM2_SUCCESS) return rc;
    RSA *rsa = padding_key(form, mod_len, &rc);
    if (!rsa) return rc;
    const EVP_MD *md = getHashMD(hash_type);
    if (!md)
        rc = failed("getting EVP digest failed ");
    else if (form == PssForm::Add &&
             RSA_padding_add_PKCS1_PSS_mgf1(rsa, em_out, m_hash, md, md, salt_len) != 1)
        rc = failed("Adding RSA padding failed");
    else if (form == PssForm::Verify &&
             RSA_verify_PKCS1_PSS_mgf1(rsa, m_hash, md, md, em_in, salt_len) != 1)
        rc = failed("verifying RSA padding failed");
    RSA_free(rsa);
    return rc;
}

}  // namespace

extern "C" StatusCode aw_add_rsa_pss_padding(uint8_t *em, const uint8_t *m_hash, uint32_t hash_type,
                                             uint32_t mod_len, int32_t salt_len) {
    return run_pss(PssForm::Add, em, nullptr, m_hash, hash_type, mod_len, salt_len);
}

extern "C" StatusCode aw_verify_rsa_pss_padding(const uint8_t *em, const uint8_t *m_hash,
                                                uint32_t hash_type, uint32_t mod_len,
                                                int32_t salt_len) {
    return run_pss(PssForm::Verify, nullptr, em, m_hash, hash_type, mod_len, salt_len);
}

extern "C" StatusCode validate_rsa_pss_padding_inputs(uint32_t hash_type, uint32_t mod_len,
                                                      int32_t salt_len) {
    return check_inputs(PssForm::Validate, hash_type, mod_len, salt_len);
}
