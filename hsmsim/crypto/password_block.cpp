// Password blocks opened with OpenSSL's AES-256-CBC, padding checked here so
// that a block under another key fails as such. Work buffers holding clear
// text are cleansed before they go.
#include "password_block.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "byte_order.h"

namespace hsmsim {

namespace {

// Recovers a password from an encrypted block by a chain of checks: block length, decryption,
// padding, text length, session id and nonce. The first check that fails stores its reason and
// ends the call, and the password is written only after the last one holds. Later steps rely on
// earlier ones, since the offsets they read at come from lengths already checked, so the order
// must stay.
constexpr size_t kIv = 16, kBlock = 16, kMaxBlockLen = 256;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// Clear text that is wiped when it goes.
struct Secret {
    Bytes b;
    ~Secret() {
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
};

bool decrypt(const uint8_t pek[32], const Bytes &block, Bytes *plain) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
    // Relies on the caller having checked that the block is longer than its IV; otherwise this
    // would wrap around.
    size_t n = block.size() - kIv;
    plain->assign(n + kBlock, 0);
    int len = 0, fin = 0;
    bool ok =
        c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, pek, block.data()) == 1 &&
        EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
        EVP_DecryptUpdate(c.get(), plain->data(), &len, block.data() + kIv, static_cast<int>(n)) ==
            1 &&
        EVP_DecryptFinal_ex(c.get(), plain->data() + len, &fin) == 1;
    plain->resize(ok ? static_cast<size_t>(len + fin) : 0);
    return ok && plain->size() == n;
}

}  // namespace

bool open_password_block(const uint8_t pek[32], const Bytes &block, uint32_t id, const Bytes &nonce,
                         std::string *password, std::string *why) {
    if (block.size() < kIv + kBlock || block.size() > kMaxBlockLen || block.size() % kBlock) {
        *why = "password block of " + std::to_string(block.size()) + " bytes";
        return false;
    }
    Secret plain;
    if (!decrypt(pek, block, &plain.b)) {
        *why = "password block does not decrypt";
        return false;
    }
    uint8_t pad = plain.b.back();
    size_t n = plain.b.size();
    bool pad_ok = pad >= 1 && pad <= kBlock;
    for (size_t i = 0; pad_ok && i < pad; ++i) pad_ok = plain.b[n - 1 - i] == pad;
    if (!pad_ok) {
        *why = "password block padding wrong (another key?)";
        return false;
    }
    // The text is password, 4-byte id, nonce. With a 16-byte nonce the tail is 20; 32 decrypted
    // bytes with a pad of 2 leave 30 of text, hence a password of 10.
    size_t tail = 4 + nonce.size();
    size_t text = n - pad;
    if (text < tail + kMinPassword || text > tail + kMaxPassword) {
        *why = "password block holds " + std::to_string(text) + " bytes for a nonce of " +
               std::to_string(nonce.size());
        return false;
    }
    size_t pw = text - tail;
    // The two top bits of id are masked off, so 0xC0000005 matches a block that carries 5.
    if (get_be32(plain.b.data() + pw) != (id & 0x3FFFFFFFu)) {
        *why = "password block names another session";
        return false;
    }
    if (CRYPTO_memcmp(plain.b.data() + pw + 4, nonce.data(), nonce.size()) != 0) {
        *why = "password block carries another nonce";
        return false;
    }
    password->assign(reinterpret_cast<const char *>(plain.b.data()), pw);
    return true;
}

bool password_matches(const std::string &given, const std::string &stored) {
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
    return given.size() == stored.size() &&
           CRYPTO_memcmp(given.data(), stored.data(), given.size()) == 0;
}

}  // namespace hsmsim
