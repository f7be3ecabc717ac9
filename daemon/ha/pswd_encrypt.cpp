// The password block (see pswd_encrypt.h). Its messages go to standard output
// as the password encryption always printed them; the plaintext, which
// holds the clear password, is wiped before the function returns.
#include "pswd_encrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kIvLen = 16;
constexpr StatusCode kInvalidArgs = ZYM2_ERR_NULL_REQUEST_ID; /* 0x40000206 */

PswdRandomFn g_random = nullptr;

int draw_iv(unsigned char *iv) {
    return g_random ? g_random(iv, kIvLen) : RAND_bytes(iv, kIvLen);
}

// Padding is turned off because the caller has already filled the last block; otherwise the final
// step would add 16 bytes more. The test n + fin == len confirms that the output is exactly as
// long as the input. The context is freed on success and failure alike.
bool cbc_encrypt(const uint8_t *key, const uint8_t *iv, const uint8_t *in, int len, uint8_t *out) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0, fin = 0;
    const bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                    EVP_EncryptUpdate(c, out, &n, in, len) == 1 &&
                    EVP_EncryptFinal_ex(c, out + n, &fin) == 1 && n + fin == len;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

}  // namespace

void pswd_set_random(PswdRandomFn fn) {
    g_random = fn;
}

StatusCode encrypt_pswd_with_extended_nonces(const PswdEncInput *in, EncPswdBuf *out) {
    if (!in || !out) {
        std::printf("\n %s:%d Invalid arguments \r\n", __func__, __LINE__);
        return kInvalidArgs;
    }
    if (in->pswd_len == 0) {
        std::printf("\n %s:%d Invalid arguments\r\n", __func__, __LINE__);
        return kInvalidArgs;
    }
    if (in->pswd_len < PSWD_MIN_LEN || in->pswd_len > PSWD_MAX_LEN) {
        std::printf("min pswd len %d and max pswd len %d\n", PSWD_MIN_LEN, PSWD_MAX_LEN);
        return kInvalidArgs;
    }
    if (in->pek_len != 32) {
        std::printf("\n %s:%d Invalid arguments\r\n", __func__, __LINE__);
        return ZYM2_HSM_INVALID_PARAMS;
    }
    // The nonce comes from a 128-byte field and the block must fit 256 bytes.
    if (in->nonce_len > PSWD_NONCE_MAX) {
        std::printf("\n %s:%d Invalid arguments\r\n", __func__, __LINE__);
        return kInvalidArgs;
    }
    const uint32_t body = in->pswd_len + 4 + in->nonce_len;
    // The pad is 1 to 16 and never 0, as PKCS#7 requires: a body of 28 bytes gets 4, a body of 32
    // gets 16. The largest body is 32 + 4 + 128 = 164, padded to 176, which fits plain (180) and,
    // with the IV, takes 192 of the 256 output bytes.
    const uint32_t pad = 16 - body % 16;
    uint8_t plain[PSWD_MAX_LEN + 4 + PSWD_NONCE_MAX + 16];
    std::memcpy(plain, in->pswd, in->pswd_len);
    // Only bits 29-0 go into the block; 0xC0000005 is written as 00 00 00 05.
    const uint32_t id = in->id & 0x3FFFFFFFu;
    uint8_t *p = plain + in->pswd_len;
    p[0] = static_cast<uint8_t>(id >> 24);
    p[1] = static_cast<uint8_t>(id >> 16);
    p[2] = static_cast<uint8_t>(id >> 8);
    p[3] = static_cast<uint8_t>(id);
    std::memcpy(p + 4, in->nonce, in->nonce_len);
    std::memset(plain + body, static_cast<int>(pad), pad);

    StatusCode rc = 0;
    unsigned char iv[kIvLen];
    if (draw_iv(iv) != 1) {
        std::printf("\n %s:%d RAND_bytes failed\r\n", __func__, __LINE__);
        rc = ZYM2_ERR_ALLOC;
    } else if (!cbc_encrypt(in->pek, iv, plain, static_cast<int>(body + pad), out->data + kIvLen)) {
        std::printf("\n %s:%d Encryption failed\r\n", __func__, __LINE__);
        rc = ZYM2_ERR_ALLOC;
    } else {
        // The IV and the length are stored only after the cipher succeeded. After a failure
        // out->len is unchanged and out->data may hold partial output, so callers must go by the
        // status.
        std::memcpy(out->data, iv, kIvLen);
        out->len = body + pad + kIvLen;
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return rc;
}
