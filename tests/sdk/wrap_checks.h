// The key-wrap checks every road of the SDK's calls runs (the direct
// build to a node, the client build through the daemon), each against
// published vectors or the host's OpenSSL (wrap_host.h).
#ifndef WRAP_CHECKS_H
#define WRAP_CHECKS_H

#include <gtest/gtest.h>

#include <functional>

#include "wrap_host.h"
#include "wrap_vectors.h"
#include "zym2_wrap.h"

namespace wrapcheck {

using wraphost::Bytes;
using wraphost::hex;

// The RFC 3394 and 5649 vectors through the buffer wrap (227) both ways,
// each KEK from `kek_handle`; then 4242 under `kek` (padded on the host,
// RFC 3394 at the node, the pad stripped on the way back) and a changed
// byte failing the integrity check.
inline void buffer_wrap_vectors(uint32_t s, uint64_t kek_key, const Bytes &kek,
                                const std::function<uint64_t(const Bytes &)> &kek_handle) {
    for (const wraphost::KeyWrapVector &r : wraphost::kKeyWrapVectors) {
        SCOPED_TRACE(r.name);
        Bytes key_value = hex(r.kek), data = hex(r.data), want = hex(r.wrapped);
        // The vector checks the host's OpenSSL first.
        ASSERT_EQ(r.mechanism == 4240 ? wraphost::kw(true, key_value, data)
                                      : wraphost::kwp(true, key_value, data),
                  want);
        uint64_t key = kek_handle(key_value);
        uint8_t out[64], back[64];
        uint32_t len = sizeof out, back_len = sizeof back;
        ASSERT_EQ(Zym2AesWrapUnwrapBuffer4(s, key, data.data(), static_cast<uint32_t>(data.size()),
                                           0, out, &len, 1, r.mechanism, nullptr),
                  0u);
        EXPECT_EQ(Bytes(out, out + len), want);
        ASSERT_EQ(Zym2AesWrapUnwrapBuffer4(s, key, want.data(), static_cast<uint32_t>(want.size()),
                                           0, back, &back_len, 0, r.mechanism, nullptr),
                  0u);
        EXPECT_EQ(Bytes(back, back + back_len), data);
    }
    const Bytes data = hex("C37B7E6492584340BED12207808941155068F738");
    uint8_t out[64], back[64];
    uint32_t len = sizeof out, back_len = sizeof back;
    ASSERT_EQ(Zym2AesWrapUnwrapBuffer4(s, kek_key, data.data(), 20, 0, out, &len, 1, 4242, nullptr),
              0u);
    Bytes padded = data;
    padded.insert(padded.end(), 4, 4);
    EXPECT_EQ(Bytes(out, out + len), wraphost::kw(true, kek, padded));
    ASSERT_EQ(Zym2AesWrapUnwrapBuffer4(s, kek_key, out, len, 0, back, &back_len, 0, 4242, nullptr),
              0u);
    EXPECT_EQ(Bytes(back, back + back_len), data);
    out[3] ^= 1;
    back_len = sizeof back;
    EXPECT_EQ(Zym2AesWrapUnwrapBuffer4(s, kek_key, out, len, 0, back, &back_len, 0, 4240, nullptr),
              0x129u);
}

// 225 with the key alone; the wrapped bytes.
inline Bytes wrap_bare(uint32_t s, uint64_t wrapping, uint64_t key, uint32_t mechanism,
                       const uint8_t *iv = nullptr, int32_t hash = -1) {
    Bytes out(2048);
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(Zym2WrapKey5(s, wrapping, key, iv, mechanism, hash, 0, out.data(), &len, 1, nullptr),
              0u)
        << mechanism;
    out.resize(len <= out.size() ? len : 0);
    return out;
}

// A 32-byte AES key of `value` wrapped under the AES-256 `kek` by 4240,
// 4241, 4242, 4226, 4229 and 4225 with pad types 0, 1 and 2, each opened
// on the host.
inline void aes_mechanism_wraps(uint32_t s, uint64_t kek_key, const Bytes &kek, uint64_t key,
                                const Bytes &value) {
    EXPECT_EQ(wraphost::kw(false, kek, wrap_bare(s, kek_key, key, 4240)), value);
    EXPECT_EQ(wraphost::kwp(false, kek, wrap_bare(s, kek_key, key, 4241)), value);
    Bytes padded = wraphost::kw(false, kek, wrap_bare(s, kek_key, key, 4242));
    ASSERT_EQ(padded.size(), value.size() + 8);
    EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 32), value);
    EXPECT_EQ(Bytes(padded.begin() + 32, padded.end()), Bytes(8, 8));

    const Bytes iv = hex("000102030405060708090A0B0C0D0E0F");
    const EVP_CIPHER *cbc = wraphost::aes("CBC", 32), *ecb = wraphost::aes("ECB", 32);
    EXPECT_EQ(
        wraphost::cipher(cbc, false, kek, iv.data(), wrap_bare(s, kek_key, key, 4226, iv.data())),
        value);
    EXPECT_EQ(wraphost::cipher(cbc, false, kek, iv.data(),
                               wrap_bare(s, kek_key, key, 4229, iv.data()), true),
              value);
    for (uint8_t pad : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(pad));
        WrapParams p{};
        p.pad_type = pad;
        uint8_t out[128];
        uint32_t len = sizeof out;
        ASSERT_EQ(Zym2WrapWithTemplateExtended(s, 1, 1, 4225, kek_key, key, out, &len, &p, nullptr),
                  0u);
        EXPECT_EQ(wraphost::cipher(ecb, false, kek, nullptr, Bytes(out, out + len), pad == 1),
                  value);
    }
}

// 4231 (AES-GCM) of the key under the KEK, with the AAD "hello": the
// wrapped bytes, and `p` naming the IV and tag it returned (for an unwrap).
struct GcmWrap {
    uint8_t iv[16] = {}, tag[16] = {};
    const uint8_t aad[5] = {'h', 'e', 'l', 'l', 'o'};
    WrapParams p{};
    Bytes out;
};
inline void gcm_wrap(uint32_t s, uint64_t kek_key, const Bytes &kek, uint64_t key,
                     const Bytes &value, GcmWrap *g) {
    g->p.iv = g->iv;
    g->p.iv_len = 16;
    g->p.tag = g->tag;
    g->p.tag_len = 16;
    g->p.aad = g->aad;
    g->p.aad_len = 5;
    uint8_t out[128];
    uint32_t len = sizeof out;
    ASSERT_EQ(Zym2WrapWithTemplateExtended(s, 1, 1, 4231, kek_key, key, out, &len, &g->p, nullptr),
              0u);
    g->out.assign(out, out + len);
    EXPECT_EQ(wraphost::gcm_decrypt(kek, Bytes(g->iv, g->iv + 12), Bytes(g->aad, g->aad + 5),
                                    g->out, Bytes(g->tag, g->tag + 16)),
              value);
}

}  // namespace wrapcheck

#endif
