// Host AES key wrap: mechanism 4241 (RFC 5649 through OpenSSL's padded key
// wrap with the caller's 4-byte initial value) and 4242 (n bytes of n on a
// local copy, then RFC 3394). Stateless; any thread. Local copies of key
// material are wiped before return; a failed unwrap leaves no plaintext.
#include "host_key_wrap.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "zym2_helpers.h"
#include "zym2_host_crypto.h"

extern "C" {
const uint8_t default_kwp_iv[8] = {0xA6, 0x59, 0x59, 0xA6, 0x00, 0x00, 0x00, 0x00};
const uint8_t default_kw_iv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
const uint8_t default_tkw_iv[4] = {0xA6, 0xA6, 0xA6, 0xA6};
const uint8_t wrap_iv[16] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

namespace {

// RFC 5649 carries the length in 32 bits.
constexpr uint32_t kMaxPadWrapInput = 0x80000000U;

bool valid_key_len(uint32_t key_len) {
    return key_len == 16 || key_len == 24 || key_len == 32;
}

const EVP_CIPHER *wrap_cipher(uint32_t key_len, bool pad) {
    switch (key_len) {
        case 16:
            return pad ? EVP_aes_128_wrap_pad() : EVP_aes_128_wrap();
        case 24:
            return pad ? EVP_aes_192_wrap_pad() : EVP_aes_192_wrap();
        case 32:
            return pad ? EVP_aes_256_wrap_pad() : EVP_aes_256_wrap();
        default:
            return nullptr;
    }
}

// One OpenSSL key-wrap operation over the whole input into out (room as
// the callers state). The output length, or -1; a failure leaves nothing
// in the thread's OpenSSL error queue for later TLS calls to trip on.
int64_t run_wrap(const EVP_CIPHER *cipher, bool wrap, const uint8_t *key, const uint8_t *iv,
                 const uint8_t *in, uint32_t len, uint8_t *out) {
    if (!cipher || len > static_cast<uint32_t>(INT_MAX - 16)) return -1;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    bool ok = ctx != nullptr;
    if (ok) {
        EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
        ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, wrap ? 1 : 0) == 1 &&
             EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1 && n > 0 &&
             EVP_CipherFinal_ex(ctx, out + n, &tail) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        ERR_clear_error();
        return -1;
    }
    return static_cast<int64_t>(n) + tail;
}

StatusCode null_parameters(uint32_t *out_len) {
    if (out_len) *out_len = 0;
    std::printf("Null parameters are passed");
    return ZYM2_ERR_INVALID_INPUT;
}

StatusCode bad_key_len(uint32_t key_len, uint32_t *out_len) {
    *out_len = 0;
    std::printf("Invalid AES key length %u\n", key_len);
    return ZYM2_HSM_INVALID_PARAMS;
}

// Mechanism 4241's 4-byte alternative initial value.
const uint8_t *kwp_aiv(const uint8_t *iv) {
    return iv ? iv : default_kwp_iv;
}

}  // namespace

namespace hostcrypto {

StatusCode aes_kw(bool wrap, const uint8_t *key, uint32_t key_len, const uint8_t iv[8],
                  const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len) {
    *out_len = 0;
    // RFC 3394 needs two 64-bit blocks of plaintext.
    uint32_t min_len = wrap ? 16 : 24;
    if (len % 8 != 0 || len < min_len) return ZYM2_HOST_WRAP_FAILED;
    int64_t n = run_wrap(wrap_cipher(key_len, false), wrap, key, iv, in, len, out);
    if (n < 0) return ZYM2_HOST_WRAP_FAILED;
    *out_len = static_cast<uint32_t>(n);
    return ZYM2_SUCCESS;
}

StatusCode kw_unpad(const uint8_t *data, uint32_t *len) {
    if (!len) return ZYM2_HOST_WRAP_FAILED;
    if (verify_and_remove_aes_padding(data, len) == ZYM2_SUCCESS) return ZYM2_SUCCESS;
    *len = 0;
    return ZYM2_HOST_WRAP_FAILED;
}

}  // namespace hostcrypto

extern "C" StatusCode wrap_key_on_host(uint32_t, uint32_t in_len, const uint8_t *in,
                                       uint32_t key_len, const uint8_t *key, uint32_t *out_len,
                                       uint8_t *out, const uint8_t *iv, uint32_t mechanism) {
    if (!in || !key || !out || !out_len) return null_parameters(out_len);
    if (!valid_key_len(key_len)) return bad_key_len(key_len, out_len);
    if (mechanism == ZYM2_MECH_AES_KEY_WRAP_PKCS5) {
        uint32_t pad = 8 - in_len % 8;
        if (in_len > ZYM2_HOST_WRAP_MAX_PADDED - pad) {
            *out_len = 0;
            std::printf("Invalid input length %u, padded length exceeds %u\n", in_len,
                        ZYM2_HOST_WRAP_MAX_PADDED);
            return ZYM2_ERR_INCORRECT_LENGTH;
        }
        // The pad goes on a copy: the caller's buffer ends with its data.
        uint8_t padded[ZYM2_HOST_WRAP_MAX_PADDED];
        std::memcpy(padded, in, in_len);
        add_padding(padded + in_len, pad);
        StatusCode rc = hostcrypto::aes_kw(true, key, key_len, iv ? iv : default_kw_iv, padded,
                                           in_len + pad, out, out_len);
        OPENSSL_cleanse(padded, in_len + pad);
        if (rc != ZYM2_SUCCESS) std::printf("AES_wrap_key failed");
        return rc;
    }
    if (mechanism == ZYM2_MECH_AES_KEY_WRAP_PAD) {
        *out_len = 0;
        int64_t n =
            in_len == 0 || in_len > kMaxPadWrapInput
                ? -1
                : run_wrap(wrap_cipher(key_len, true), true, key, kwp_aiv(iv), in, in_len, out);
        if (n < 0) {
            std::printf("AES key wrap with padding failed\n");
            return ZYM2_HSM_UNCLASSIFIED;
        }
        *out_len = static_cast<uint32_t>(n);
        return ZYM2_SUCCESS;
    }
    *out_len = 0;
    std::printf("Error : Invalid mechansim %u\n", mechanism);
    return ZYM2_ERR_INVALID_INPUT;
}

extern "C" StatusCode unwrap_key_on_host(uint32_t, uint32_t in_len, const uint8_t *in,
                                         uint32_t key_len, const uint8_t *key, uint32_t *out_len,
                                         uint8_t *out, const uint8_t *iv, uint32_t mechanism) {
    if (!in || !key || !out || !out_len) return null_parameters(out_len);
    if (!valid_key_len(key_len)) return bad_key_len(key_len, out_len);
    if (mechanism == ZYM2_MECH_AES_KEY_WRAP_PKCS5) {
        if (hostcrypto::aes_kw(false, key, key_len, iv ? iv : default_kw_iv, in, in_len, out,
                               out_len) != ZYM2_SUCCESS) {
            std::printf("AES_unwrap_key failed");
            return ZYM2_HOST_WRAP_FAILED;
        }
        uint32_t plain_len = *out_len;
        if (hostcrypto::kw_unpad(out, out_len) != ZYM2_SUCCESS) {
            OPENSSL_cleanse(out, plain_len);
            return ZYM2_HOST_WRAP_FAILED;
        }
        return ZYM2_SUCCESS;
    }
    if (mechanism == ZYM2_MECH_AES_KEY_WRAP_PAD) {
        *out_len = 0;
        bool sized = in_len % 8 == 0 && in_len >= 16 && in_len <= kMaxPadWrapInput;
        int64_t n =
            sized ? run_wrap(wrap_cipher(key_len, true), false, key, kwp_aiv(iv), in, in_len, out)
                  : -1;
        if (n < 0) {
            // OpenSSL wipes what it unwrapped on an integrity failure; this
            // covers every other way out as well.
            if (sized) OPENSSL_cleanse(out, in_len);
            std::printf("AES key unwrap with padding failed\n");
            return ZYM2_HSM_UNCLASSIFIED;
        }
        *out_len = static_cast<uint32_t>(n);
        return ZYM2_SUCCESS;
    }
    *out_len = 0;
    std::printf("Error: Invalid mechansim %u\n", mechanism);
    return ZYM2_ERR_INVALID_INPUT;
}
