// What every crypto known-answer test uses whatever road its calls take:
// byte helpers for the published vectors, the template that enters a
// known secret key by create object, and the host's own OpenSSL to
// recompute every answer.
#ifndef CRYPTO_HOST_H
#define CRYPTO_HOST_H

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "attr_codec.h"
#include "key_requests.h"
#include "zym2_crypto.h"
#include "zym2_keygen.h"
#include "zym2_sessions.h"
#include "zym2_wrap.h"

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}
inline Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}
inline Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes repeat(uint8_t v, size_t n) {
    return Bytes(n, v);
}

// The template that enters a known secret key by create object: class 4,
// a token key, extractable; `usage` false leaves encrypt, decrypt, sign
// and verify off.
inline simtest::Tmpl known_key_template(uint32_t key_type, size_t len, bool usage = true) {
    namespace id = hsmsim::attrid;
    simtest::Tmpl t;
    t.num(id::kClass, KEY_CLASS_SECRET).num(id::kKeyType, key_type).num(id::kToken, 1);
    t.raw(id::kLabel, text("kat")).m_values(0, 0);
    for (uint32_t u : {id::kEncrypt, id::kDecrypt, id::kSign, id::kVerify}) t.flag(u, usage);
    t.flag(id::kExtractable, true).num(id::kValueLen, static_cast<int64_t>(len));
    return t;
}

// The known key entered through the SDK by create object.
inline uint64_t create_known_key(uint32_t session, uint32_t key_type, const Bytes &value,
                                 bool usage = true) {
    simtest::Tmpl t = known_key_template(key_type, value.size(), usage);
    uint64_t h = 0;
    EXPECT_EQ(Zym2CreateObjectWithTemplateCommon(
                  session, value.data(), static_cast<uint32_t>(value.size()),
                  static_cast<uint32_t>(t.bytes.size()), t.bytes.data(), t.count, &h, nullptr,
                  nullptr, nullptr),
              0u)
        << "create object of type " << key_type;
    return h;
}

// The known key imported through the SDK under the KEK (handle 4): the
// node wraps the material (227), then unwraps it into a key with the same
// template (226).
inline uint64_t import_known_key(uint32_t session, uint32_t key_type, const Bytes &value,
                                 bool usage = true) {
    simtest::Tmpl t = known_key_template(key_type, value.size(), usage);
    const uint8_t zero_iv[8] = {};
    uint64_t h = 0;
    EXPECT_EQ(Zym2ImportKeyTemplate(session, 0, 4241, zero_iv, value.data(),
                                    static_cast<uint32_t>(value.size()), t.bytes.data(),
                                    static_cast<uint32_t>(t.bytes.size()), 4, &h, nullptr, nullptr),
              0u)
        << "import of type " << key_type;
    return h;
}

// The host's OpenSSL with the legacy provider beside the default (RC4).
inline OSSL_LIB_CTX *host_libctx() {
    static OSSL_LIB_CTX *ctx = [] {
        OSSL_LIB_CTX *c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    return ctx;
}

// The host's OpenSSL over one cipher, padding off.
inline Bytes host_cipher(const char *name, bool encrypt, const Bytes &key, const Bytes &iv,
                         const Bytes &in) {
    EVP_CIPHER *c = EVP_CIPHER_fetch(host_libctx(), name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    bool ok = c && ctx &&
              EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
              EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                 encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

}  // namespace cryptotest

#endif
