// The key tools' number tables (option indexes to mechanisms, curve types
// and key ids to OpenSSL's and the HSM's numbers) and the password copy.
// Constant tables; any thread.
#include <openssl/evp.h>

#include <cstdio>

#include "zym2_helpers.h"
#include "zym2_host_tools.h"

// Names the management utility defines again with its own meaning: its
// definitions take the place of these when it links the SDK.
#define AW_OVERRIDABLE __attribute__((weak))

namespace {

constexpr int32_t kWrapMechanisms[] = {
    4229,  // AES_CBC_PAD
    4226,  // AES_CBC
    -1,   -1,
    4242,  // ORVANE_AES_KEY_WRAP
    4240,  // NIST_AES_WRAP_NO_PAD
    4241,  // NIST_AES_WRAP_PAD
    4180,  // RSA_AES
    9,     // RSA_OAEP
    310,   // NIST_TDEA_WRAP
    4231,  // AES_GCM
    4231,  // ORVANE_AES_GCM
    1,     // RSA_PKCS
    4225,  // AES_ECB
    4179,  // ECDH_AES_WRAP_PAD
};

// PKCS#1 v1.5 and PSS with SHA-1/256/384/512/224, DSA, then ECDSA in the
// system's own numbering (4166 is SHA-224).
constexpr int32_t kSignMechanisms[] = {6,  64, 65, 66, 70, 14,   67,   68,   69,   71,
                                       18, 19, 20, 21, 22, 4162, 4166, 4163, 4164, 4165};

constexpr int32_t kDeriveMechanisms[] = {4176 /* ECDH */, 33 /* DH */};

template <size_t N>
int32_t by_index(const int32_t (&table)[N], uint32_t index) {
    return index < N ? table[index] : -1;
}

constexpr uint32_t kMinPassword = 7;
constexpr uint32_t kMaxPassword = 32;
constexpr StatusCode kNoZeroizeOutput = 163;

StatusCode copy_password(const char *pswd, uint32_t len, char *out, uint32_t *out_len,
                         StatusCode no_output) {
    if (!pswd || len == 0) return ZYM2_ERR_NULL_REQUEST_ID;  // 0x40000206
    if (len < kMinPassword || len > kMaxPassword) {
        std::printf("min pswd len %d and max pswd len %d\n", kMinPassword, kMaxPassword);
        return ZYM2_ERR_NULL_REQUEST_ID;
    }
    if (!out || !out_len) return no_output;
    uint32_t i = 0;
    for (; i < len && pswd[i] != '\0'; ++i) out[i] = pswd[i];
    out[i] = '\0';
    *out_len = len;
    return ZYM2_SUCCESS;
}

}  // namespace

extern "C" AW_OVERRIDABLE int32_t get_wrap_mechanism(uint32_t index) {
    return by_index(kWrapMechanisms, index);
}

extern "C" AW_OVERRIDABLE int32_t get_sign_mechanism(uint32_t index) {
    return by_index(kSignMechanisms, index);
}

extern "C" int32_t get_derive_mechanism(uint32_t index) {
    return by_index(kDeriveMechanisms, index);
}

extern "C" AW_OVERRIDABLE int32_t get_openssl_curve_id(uint32_t curve_type) {
    const char *name = get_curve_name_from_type(curve_type);
    if (!name) {
        std::printf("Invalid EC Curve ID %d\n", static_cast<int32_t>(curve_type));
        return 0;
    }
    return static_cast<int32_t>(curve_name_to_type(name));
}

extern "C" AW_OVERRIDABLE int32_t get_key_type(int32_t openssl_key_id) {
    switch (openssl_key_id) {
        case EVP_PKEY_RSA:
            return 0;
        case EVP_PKEY_DSA:
            return 1;
        case EVP_PKEY_EC:
        case EVP_PKEY_X25519:
        case EVP_PKEY_X448:
        case EVP_PKEY_ED25519:
            return 3;
        default:
            return -1;
    }
}

extern "C" AW_OVERRIDABLE StatusCode encrypt_pswd(uint32_t, const char *pswd, uint32_t len,
                                                  char *out, uint32_t *out_len) {
    return copy_password(pswd, len, out, out_len, ZYM2_ERR_INVALID_STRING);
}

extern "C" StatusCode encrypt_pswd_in_zeroize(uint32_t, const char *pswd, uint32_t len, char *out,
                                              uint32_t *out_len) {
    return copy_password(pswd, len, out, out_len, kNoZeroizeOutput);
}
