// Password blocks for tests through OpenSSL's EVP interface with its
// standard padding. Stateless.
#include "pswd_block.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace aw::testblock {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs AES-256-CBC with OpenSSL's padding in either direction.
Bytes cbc(bool encrypt, const uint8_t key[32], const uint8_t iv[16], const uint8_t *in,
          size_t len) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
    // Padding adds 1 to 16 bytes when encrypting, so 16 spare bytes are enough: 19 bytes become
    // 32, and 32 become 48.
    Bytes out(len + 16);
    int n = 0, fin = 0;
    if (!c ||
        EVP_CipherInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(c.get(), out.data(), &n, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(c.get(), out.data() + n, &fin) != 1)
        return {};
    // Cut to what was really written; after decryption this drops the padding.
    out.resize(static_cast<size_t>(n + fin));
    return out;
}

}  // namespace

Bytes password_block(const uint8_t pek[32], uint32_t id, const std::string &password,
                     const Bytes &nonce, const uint8_t *iv) {
    Bytes plain(password.begin(), password.end());
    // The top two bits are dropped, so 0xC0000009 is stored as 00 00 00 09.
    uint32_t v = id & 0x3FFFFFFFu;
    for (int i = 3; i >= 0; --i) plain.push_back(static_cast<uint8_t>(v >> (8 * i)));
    plain.insert(plain.end(), nonce.begin(), nonce.end());
    Bytes block(16);
    if (iv)
        std::copy(iv, iv + 16, block.begin());
    else if (RAND_bytes(block.data(), 16) != 1)
        return {};
    // At this point block holds only the IV, which is passed on from there and stays in front of
    // the ciphertext.
    Bytes ct = cbc(true, pek, block.data(), plain.data(), plain.size());
    if (ct.empty()) return {};
    block.insert(block.end(), ct.begin(), ct.end());
    return block;
}

Bytes open_block(const uint8_t pek[32], const Bytes &block) {
    // The shortest block is the IV plus one cipher block; the check also keeps the subtraction
    // below from wrapping around.
    if (block.size() < 32) return {};
    return cbc(false, pek, block.data(), block.data() + 16, block.size() - 16);
}

}  // namespace aw::testblock
