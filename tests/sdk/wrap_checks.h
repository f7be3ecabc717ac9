// The key-wrap checks every road of the SDK's calls runs (the direct
// build to a node, the client build through the daemon), each against
// published vectors or the host's OpenSSL (wrap_host.h). The KEK under
// handle 4 holds the same value on every node.
#ifndef WRAP_CHECKS_H
#define WRAP_CHECKS_H

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "key_calls.h"
#include "wrap_host.h"
#include "wrap_test_util.h"
#include "wrap_vectors.h"
#include "zym2_crypto.h"
#include "zym2_crypto_pk.h"
#include "zym2_wrap.h"

namespace wrapcheck {

using wraphost::Bytes;
using wraphost::hex;
using wraptest::text;

constexpr uint64_t kKekHandle = 4;
// A blob's template must carry an id.
inline const uint8_t kId[2] = {0x1D, 0x01};

// The key check value as the HSM keeps it, and as the host computes it:
// the first three bytes of a zero block under the key.
inline Bytes kcv(uint32_t s, uint64_t key) {
    return keytrip::KeyCalls::attribute(s, key, OBJ_ATTR_KCV);
}
inline Bytes host_kcv(const Bytes &key) {
    Bytes b = wraphost::cipher(wraphost::aes("ECB", key.size()), true, key, nullptr, Bytes(16, 0));
    b.resize(3);
    return b;
}
// One AES-ECB block under the key, by the HSM and by the host.
inline const Bytes &ecb_plain() {
    static const Bytes kBlock = hex("00112233445566778899AABBCCDDEEFF");
    return kBlock;
}
inline Bytes ecb_block(uint32_t s, uint64_t key) {
    uint8_t out[16] = {};
    EXPECT_EQ(Zym2EncryptAesECB(s, 0, 16, ecb_plain().data(), out, key, nullptr), 0u);
    return Bytes(out, out + 16);
}
inline Bytes host_ecb_block(const Bytes &key) {
    return wraphost::cipher(wraphost::aes("ECB", key.size()), true, key, nullptr, ecb_plain());
}

// An AES key of known value, imported under the KEK.
inline uint64_t import_aes(uint32_t s, const Bytes &value, uint8_t token = 1,
                           uint8_t extractable = 1) {
    uint64_t h = 0;
    EXPECT_EQ(Zym2ImportKey4(s, KEY_TYPE_AES, 0, value.data(), static_cast<uint32_t>(value.size()),
                             0, 0, 0, 0, nullptr, 0, nullptr, 0, kId, 2, "known", 5, nullptr, 4241,
                             token, kKekHandle, &h, nullptr, nullptr, extractable),
              0u);
    return h;
}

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

// A known key wrapped under host public keys: RSA-OAEP (SHA-1 and
// SHA-256), PKCS#1 v1.5 and RSA-AES under an RSA key entered as a public
// key, each opened with the host's private key.
inline void rsa_public_wraps(uint32_t s) {
    const Bytes value = hex("00112233445566778899AABBCCDDEEFF0011223344556677");
    uint64_t key = import_aes(s, value);
    EVP_PKEY *host = wraphost::keygen("RSA", nullptr, nullptr, 2048);
    ASSERT_NE(host, nullptr);
    BIGNUM *n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(host, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    Bytes modulus(256);
    BN_bn2binpad(n, modulus.data(), 256);
    BN_free(n);
    uint64_t pub = 0;
    ASSERT_EQ(Zym2CreateRSAPublicKey(s, modulus.data(), 256, 65537, "host", 4, 1, &pub), 0u);

    EXPECT_EQ(wraphost::rsa(false, host, EVP_sha1(), wrap_bare(s, pub, key, 9)), value);
    EXPECT_EQ(wraphost::rsa(false, host, EVP_sha256(), wrap_bare(s, pub, key, 9, nullptr, 3)),
              value);
    EXPECT_EQ(wraphost::rsa(false, host, nullptr, wrap_bare(s, pub, key, 1)), value)
        << "PKCS#1 v1.5";
    // RSA-AES: the OAEP-wrapped AES-256 key, then RFC 5649 under it.
    Bytes both = wrap_bare(s, pub, key, 4180, nullptr, 3);
    ASSERT_GT(both.size(), 256u);
    Bytes aes = wraphost::rsa(false, host, EVP_sha256(), Bytes(both.begin(), both.begin() + 256));
    ASSERT_EQ(aes.size(), 32u);
    EXPECT_EQ(wraphost::kwp(false, aes, Bytes(both.begin() + 256, both.end())), value);
    EVP_PKEY_free(host);
}

// ECDH-AES under a host P-256 public key with one KDF of each family (null,
// X9.63, HKDF with and without salt), opened on the host.
inline void ecdh_aes_wraps(uint32_t s) {
    const Bytes value = hex("0F0E0D0C0B0A09080706050403020100");
    uint64_t key = import_aes(s, value);
    EVP_PKEY *host = wraphost::keygen("EC", nullptr, "prime256v1", 0);
    ASSERT_NE(host, nullptr);
    Bytes point = wraphost::ec_point(host);
    ASSERT_EQ(point.size(), 65u);
    uint64_t pub = 0;
    ASSERT_EQ(Zym2CreatePublicKey(s, KEY_TYPE_EC, 0, 0, 415, 0, nullptr, 0, nullptr, point.data(),
                                  65, "ec", 2, 1, &pub),
              0u);
    const Bytes label = {'l', 'b', 'l'}, salt = {'s', 'a', 'l', 't'};
    struct Row {
        const char *name;
        uint32_t kdf;
        bool with_salt;
    } rows[] = {{"null", 1, false},
                {"X9.63 SHA-256", 4, false},
                {"HKDF SHA-256 salt", 9, true},
                {"HKDF SHA-384 no salt", 10, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        WrapParams p{};
        p.kdf_type = r.kdf;
        p.aes_key_size = 32;
        if (r.kdf != 1) {
            p.label = label.data();
            p.label_len = 3;
        }
        if (r.with_salt) {
            p.salt = salt.data();
            p.salt_len = 4;
        }
        uint8_t out[256];
        uint32_t len = sizeof out;
        ASSERT_EQ(Zym2WrapWithTemplateExtended(s, 1, 1, 4179, pub, key, out, &len, &p, nullptr),
                  0u);
        ASSERT_GT(len, 65u);
        EVP_PKEY *eph = wraphost::ec_public("prime256v1", Bytes(out, out + 65));
        ASSERT_NE(eph, nullptr);
        Bytes z = wraphost::ecdh(host, eph);
        EVP_PKEY_free(eph);
        Bytes aes;
        if (r.kdf == 1)
            aes.assign(z.begin(), z.begin() + 32);
        else if (r.kdf == 4)
            aes = wraphost::kdf(false, "SHA256", z, {}, label, 32);
        else if (r.kdf == 9)
            aes = wraphost::kdf(true, "SHA256", z, salt, label, 32);
        else
            aes = wraphost::kdf(true, "SHA384", z, Bytes(48, 0), label, 32);
        EXPECT_EQ(wraphost::kwp(false, aes, Bytes(out + 65, out + len)), value);
    }
    EVP_PKEY_free(host);
}

// Bytes wrapped on the host unwrap into the HSM: RFC 5649 under the KEK
// through the caller's template, and OAEP under the public half of the
// system's RSA pair {pub, priv} through a blob with token flag 0, which
// makes a session key (`is_session_key` tells by the road's means). Each
// new key's check value and one AES block equal the host's. The new token
// key's handle, for the caller's further checks, in *made.
inline void host_wrapped_unwraps(uint32_t s, const Bytes &kek, uint64_t pub, uint64_t priv,
                                 const std::function<bool(uint64_t)> &is_session_key,
                                 uint64_t *made) {
    const Bytes value = hex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");
    Bytes tmpl = wraptest::entries({{OBJ_ATTR_CLASS, wraptest::text("4")},
                                    {OBJ_ATTR_KEY_TYPE, wraptest::text("31")},
                                    {OBJ_ATTR_VALUE_LEN, wraptest::text("32")},
                                    {OBJ_ATTR_TOKEN, wraptest::text("1")},
                                    {OBJ_ATTR_ENCRYPT, wraptest::text("1")},
                                    {OBJ_ATTR_WRAP, wraptest::text("1")},
                                    {OBJ_ATTR_EXTRACTABLE, wraptest::text("1")},
                                    {OBJ_ATTR_ID, {7}}});
    // RFC 5649 under the KEK, through the caller's template.
    Bytes wrapped = wraphost::kwp(true, kek, value);
    uint64_t h = 0;
    UnwrapTemplateArgs a = wraptest::kwp_unwrap_args(tmpl, &h);
    a.token = 1;
    ASSERT_EQ(Zym2UnWrapWithTemplate4(s, wrapped.data(), static_cast<uint32_t>(wrapped.size()),
                                      kKekHandle, nullptr, 8, &a),
              0u);
    *made = h;
    EXPECT_EQ(kcv(s, h), host_kcv(value));
    EXPECT_EQ(ecb_block(s, h), host_ecb_block(value));

    // OAEP under a key pair of the system: its public key exported, the blob
    // made on the host.
    Bytes exported_key = keytrip::KeyCalls::exported(s, pub);
    const size_t n = exported_key.size() / 2;  // modulus, then exponent
    ASSERT_GE(n, 128u);
    simtest::HostKey host_pub =
        simtest::host_rsa_public(simtest::HostBytes(exported_key.begin(), exported_key.begin() + n),
                                 simtest::HostBytes(exported_key.begin() + n, exported_key.end()));
    ASSERT_NE(host_pub, nullptr);
    Bytes oaep = wraphost::rsa(true, host_pub.get(), EVP_sha256(), value);
    ASSERT_EQ(oaep.size(), n);
    Bytes blob_tmpl = wraptest::entries({{OBJ_ATTR_CLASS, wraptest::text("4")},
                                         {OBJ_ATTR_KEY_TYPE, wraptest::text("31")},
                                         {OBJ_ATTR_VALUE_LEN, wraptest::text("32")},
                                         {OBJ_ATTR_TOKEN, wraptest::text("1")},
                                         {OBJ_ATTR_ENCRYPT, wraptest::text("1")},
                                         {OBJ_ATTR_WRAP, wraptest::text("1")},
                                         {OBJ_ATTR_ID, {8}}});
    Bytes blob(8, 0);
    blob[0] = 7;
    blob[4] = static_cast<uint8_t>(blob_tmpl.size());
    blob.insert(blob.end(), blob_tmpl.begin(), blob_tmpl.end());
    blob.insert(blob.end(), oaep.begin(), oaep.end());
    uint64_t h2 = 0;
    ASSERT_EQ(Zym2UnWrapKey5(s, priv, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 9,
                             3, 0, 0, &h2, nullptr, nullptr, nullptr),
              0u);
    EXPECT_TRUE(is_session_key(h2)) << "token flag 0: a session key";
    EXPECT_EQ(kcv(s, h2), host_kcv(value));
    EXPECT_EQ(ecb_block(s, h2), host_ecb_block(value));
}

// Host-made RSA-AES (an AES-256 key under OAEP with SHA-256, the value
// under it) and ECDH-AES (the host's ephemeral P-256 point, the value under
// HKDF's key) unwrap under the system's pairs {rsa_pub, rsa_priv} and
// {ec_pub, ec_priv}; a changed byte fails the integrity check and makes
// nothing (`count` says how many objects there are).
inline void host_rsa_aes_and_ecdh_aes_unwraps(uint32_t s, uint64_t rsa_pub, uint64_t rsa_priv,
                                              uint64_t ec_pub, uint64_t ec_priv,
                                              const std::function<size_t()> &count) {
    const Bytes value = hex("000102030405060708090A0B0C0D0E0F");
    Bytes tmpl = wraptest::entries({{OBJ_ATTR_CLASS, wraptest::text("4")},
                                    {OBJ_ATTR_KEY_TYPE, wraptest::text("31")},
                                    {OBJ_ATTR_VALUE_LEN, wraptest::text("16")},
                                    {OBJ_ATTR_TOKEN, wraptest::text("1")}});
    const uint32_t t_len = static_cast<uint32_t>(tmpl.size());

    // RSA-AES: an AES-256 key under OAEP with SHA-256, the value under it.
    Bytes n_e = keytrip::KeyCalls::exported(s, rsa_pub);
    const size_t n = n_e.size() / 2;  // modulus, then exponent
    ASSERT_GE(n, 128u);
    simtest::HostKey host_pub =
        simtest::host_rsa_public(simtest::HostBytes(n_e.begin(), n_e.begin() + n),
                                 simtest::HostBytes(n_e.begin() + n, n_e.end()));
    const Bytes aes = hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
    Bytes wrapped = wraphost::rsa(true, host_pub.get(), EVP_sha256(), aes);
    Bytes kw = wraphost::kwp(true, aes, value);
    wrapped.insert(wrapped.end(), kw.begin(), kw.end());
    uint64_t h = 0;
    ASSERT_EQ(
        Zym2UnwrapWithTemplateCommon(s, 1, 4180, 3, nullptr, 0, wrapped.data(),
                                     static_cast<uint32_t>(wrapped.size()), tmpl.data(), t_len, 4,
                                     rsa_priv, &h, nullptr, nullptr, nullptr, nullptr, nullptr, 1),
        0u);
    EXPECT_EQ(kcv(s, h), host_kcv(value));

    // ECDH-AES: the host's ephemeral point, then the value under HKDF's key.
    Bytes point = keytrip::KeyCalls::exported(s, ec_pub);
    ASSERT_EQ(point.size(), 65u);
    EVP_PKEY *peer = wraphost::ec_public("prime256v1", point);
    EVP_PKEY *eph = wraphost::keygen("EC", nullptr, "prime256v1", 0);
    ASSERT_NE(peer, nullptr);
    ASSERT_NE(eph, nullptr);
    const Bytes label = {'i', 'n', 'f', 'o'}, salt = {'s', 'a', 'l', 't'};
    Bytes key = wraphost::kdf(true, "SHA512", wraphost::ecdh(eph, peer), salt, label, 24);
    Bytes ecdh_wrapped = wraphost::ec_point(eph);
    Bytes kw2 = wraphost::kwp(true, key, value);
    ecdh_wrapped.insert(ecdh_wrapped.end(), kw2.begin(), kw2.end());
    EVP_PKEY_free(peer);
    EVP_PKEY_free(eph);
    WrapParams p{};
    p.kdf_type = 11;  // HKDF with SHA-512
    p.aes_key_size = 24;
    p.salt = salt.data();
    p.salt_len = 4;
    p.label = label.data();
    p.label_len = 4;
    uint64_t h2 = 0;
    ASSERT_EQ(Zym2UnwrapWithTemplateExtended(s, 1, 4179, ecdh_wrapped.data(),
                                             static_cast<uint32_t>(ecdh_wrapped.size()),
                                             tmpl.data(), t_len, 4, ec_priv, &h2, nullptr, nullptr,
                                             nullptr, nullptr, 1, &p, nullptr),
              0u);
    EXPECT_EQ(kcv(s, h2), host_kcv(value));
    // A changed byte fails the integrity check and makes nothing.
    size_t before = count();
    ecdh_wrapped.back() ^= 1;
    EXPECT_EQ(Zym2UnwrapWithTemplateExtended(s, 1, 4179, ecdh_wrapped.data(),
                                             static_cast<uint32_t>(ecdh_wrapped.size()),
                                             tmpl.data(), t_len, 4, ec_priv, &h2, nullptr, nullptr,
                                             nullptr, nullptr, 1, &p, nullptr),
              0x129u);
    EXPECT_EQ(count(), before);
}

// Templates the HSM refuses create nothing (`count` says how many objects
// there are); the unwrapping key's unwrap template kept, the key is made.
inline void refused_templates_create_nothing(uint32_t s, const Bytes &kek,
                                             const std::function<size_t()> &count) {
    const Bytes value = hex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");
    Bytes wrapped = wraphost::kwp(true, kek, value);
    EVP_PKEY *rsa = wraphost::keygen("RSA", nullptr, nullptr, 1024);
    Bytes rsa_wrapped = wraphost::kwp(true, kek, wraphost::pkcs8(rsa));
    EVP_PKEY_free(rsa);
    // An unwrapping key that only unwraps keys of label "only".
    Bytes only = wraptest::entries({{OBJ_ATTR_LABEL, wraptest::text("only")}});
    uint64_t picky = 0;
    {
        TemplateExtras x{};
        x.unwrap_template = only.data();
        x.unwrap_template_len = static_cast<uint32_t>(only.size());
        x.derive = 0xFF;
        const Bytes kek2 = hex("101112131415161718191A1B1C1D1E1F000102030405060708090A0B0C0D0E0F");
        ASSERT_EQ(Zym2ImportKey7(s, KEY_TYPE_AES, 0, 4241, nullptr, kek2.data(), 32, 0, 0, 0, 0,
                                 nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, "picky", 5, 1, &x,
                                 kKekHandle, &picky, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0u);
    }
    Bytes picky_wrapped = wraphost::kwp(
        true, hex("101112131415161718191A1B1C1D1E1F000102030405060708090A0B0C0D0E0F"), value);
    using wraptest::text;
    struct Row {
        const char *name;
        Bytes tmpl;
        const Bytes *wrapped;
        uint64_t key;
    } rows[] = {
        {"wrong value length",
         wraptest::entries({{OBJ_ATTR_CLASS, text("4")},
                            {OBJ_ATTR_KEY_TYPE, text("31")},
                            {OBJ_ATTR_VALUE_LEN, text("16")}}),
         &wrapped, kKekHandle},
        {"public key class",
         wraptest::entries({{OBJ_ATTR_CLASS, text("2")}, {OBJ_ATTR_KEY_TYPE, text("31")}}),
         &wrapped, kKekHandle},
        {"AES over RSA material",
         wraptest::entries({{OBJ_ATTR_CLASS, text("4")}, {OBJ_ATTR_KEY_TYPE, text("31")}}),
         &rsa_wrapped, kKekHandle},
        {"against the unwrap template",
         wraptest::entries({{OBJ_ATTR_CLASS, text("4")},
                            {OBJ_ATTR_KEY_TYPE, text("31")},
                            {OBJ_ATTR_LABEL, text("other")}}),
         &picky_wrapped, picky},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        size_t before = count();
        uint64_t h = 0;
        StatusCode rc =
            Zym2ImportUnWrapKey(s, r.wrapped->data(), static_cast<uint32_t>(r.wrapped->size()),
                                r.key, nullptr, r.tmpl.data(), static_cast<uint32_t>(r.tmpl.size()),
                                wraptest::count_of(r.tmpl), &h, nullptr, nullptr, nullptr, 1);
        EXPECT_NE(rc, 0u);
        EXPECT_EQ(count(), before);
    }
    // The unwrap template kept: made.
    Bytes ok = wraptest::entries({{OBJ_ATTR_CLASS, text("4")},
                                  {OBJ_ATTR_KEY_TYPE, text("31")},
                                  {OBJ_ATTR_LABEL, text("only")}});
    uint64_t h = 0;
    EXPECT_EQ(
        Zym2ImportUnWrapKey(s, picky_wrapped.data(), 40, picky, nullptr, ok.data(),
                            static_cast<uint32_t>(ok.size()), 3, &h, nullptr, nullptr, nullptr, 1),
        0u);
}

// Import and export give the source back: AES by Zym2ImportKey7, RSA and EC
// private keys as PKCS#8 DER by Zym2ImportKey (compared by OpenSSL).
inline void import_then_export(uint32_t s) {
    const Bytes value = hex("000102030405060708090A0B0C0D0E0F1011121314151617");
    uint64_t h = 0;
    ASSERT_EQ(Zym2ImportKey7(s, KEY_TYPE_AES, 0, 4241, nullptr, value.data(), 24, 0, 0, 0, 0,
                             nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, "imp", 3, 1, nullptr,
                             kKekHandle, &h, nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    uint8_t out[4096];
    uint32_t len = sizeof out;
    EXPECT_EQ(ecb_block(s, h), host_ecb_block(value));
    ASSERT_EQ(Zym2ExportSymmetricKey(s, h, kKekHandle, out, &len, 0), 0u);
    EXPECT_EQ(Bytes(out, out + len), value);

    // Private keys travel as PKCS#8 DER.
    struct Pair {
        const char *name;
        EVP_PKEY *key;
        uint32_t type, bits, curve;
    } pairs[] = {{"RSA", wraphost::keygen("RSA", nullptr, nullptr, 2048), KEY_TYPE_RSA, 2048, 0},
                 {"EC", wraphost::keygen("EC", nullptr, "prime256v1", 0), KEY_TYPE_EC, 0, 415}};
    for (Pair &p : pairs) {
        SCOPED_TRACE(p.name);
        Bytes der = wraphost::pkcs8(p.key);
        uint64_t k = 0;
        ASSERT_EQ(Zym2ImportKey(s, p.type, 0, der.data(), static_cast<uint32_t>(der.size()), 0,
                                p.type == KEY_TYPE_RSA ? 65537 : 0, p.bits, p.curve, nullptr, 0,
                                nullptr, 0, nullptr, 0, "pk", 2, nullptr, 4241, 1, kKekHandle, &k),
                  0u);
        len = sizeof out;
        ASSERT_EQ(Zym2ExportPrivateKey(s, k, kKekHandle, out, &len, 0), 0u);
        EVP_PKEY *back = wraphost::from_der(Bytes(out, out + len));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(back, p.key), 1);
        EVP_PKEY_free(back);
        EVP_PKEY_free(p.key);
    }
}

// The four fixed-type imports make their keys: the AES key encrypts as the
// host does, the private keys export back to the source.
inline void fixed_type_imports(uint32_t s) {
    const Bytes value = hex("00112233445566778899AABBCCDDEEFF");
    uint64_t h = 0;
    ASSERT_EQ(
        Zym2ImportSymmetricKey(s, 0, 0, kKekHandle, KEY_TYPE_AES, value.data(), 16, "sym", 3, &h),
        0u);
    EXPECT_EQ(kcv(s, h), host_kcv(value));
    EXPECT_EQ(ecb_block(s, h), host_ecb_block(value));
    uint8_t out[4096];
    uint32_t len = sizeof out;
    EVP_PKEY *rsa = wraphost::keygen("RSA", nullptr, nullptr, 2048);
    Bytes der = wraphost::pkcs8(rsa);
    ASSERT_EQ(Zym2ImportRSAPrivateKey(s, 0, 0, kKekHandle, der.data(),
                                      static_cast<uint32_t>(der.size()), "rsa", 3, 640, 65537, &h),
              0u);
    ASSERT_EQ(Zym2ExportPrivateKey(s, h, kKekHandle, out, &len, 0), 0u);
    EVP_PKEY *back = wraphost::from_der(Bytes(out, out + len));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(back, rsa), 1);
    EVP_PKEY_free(back);
    EVP_PKEY *ec = wraphost::keygen("EC", nullptr, "prime256v1", 0);
    Bytes ec_der = wraphost::pkcs8(ec);
    ASSERT_EQ(Zym2ImportECDSAPrivateKey(s, 0, 0, kKekHandle, ec_der.data(),
                                        static_cast<uint32_t>(ec_der.size()), "ec", 2, 415, &h),
              0u);
    len = sizeof out;
    ASSERT_EQ(Zym2ExportPrivateKey(s, h, kKekHandle, out, &len, 0), 0u);
    back = wraphost::from_der(Bytes(out, out + len));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(back, ec), 1);
    EVP_PKEY_free(back);
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);

    EVP_PKEY *dsa = wraphost::dsa_key(1024);
    ASSERT_NE(dsa, nullptr);
    Bytes dsa_der = wraphost::pkcs8(dsa);
    ASSERT_EQ(Zym2ImportDSAPrivateKey(s, 0, 0, kKekHandle, dsa_der.data(),
                                      static_cast<uint32_t>(dsa_der.size()), "dsa", 3, 1024, &h),
              0u);
    len = sizeof out;
    ASSERT_EQ(Zym2ExportPrivateKey(s, h, kKekHandle, out, &len, 0), 0u);
    back = wraphost::from_der(Bytes(out, out + len));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(back, dsa), 1);
    EVP_PKEY_free(back);
    EVP_PKEY_free(dsa);
}

// A non-extractable key does not export (0x11E); the export step refuses
// 4226 after the wrap succeeded.
inline void export_refusals(uint32_t s) {
    const Bytes value = hex("00112233445566778899AABBCCDDEEFF");
    uint64_t sealed = import_aes(s, value, 1, 0);
    uint8_t out[256];
    uint32_t len = sizeof out;
    EXPECT_EQ(Zym2ExportSymmetricKey(s, sealed, kKekHandle, out, &len, 0), 0x11Eu);
    uint64_t key = import_aes(s, value);
    const uint8_t iv[16] = {};
    len = sizeof out;
    EXPECT_EQ(Zym2ExportKey(s, iv, 4226, kKekHandle, key, out, &len), 0x4000021cu)
        << "the wrap succeeds, the export step refuses 4226";
    EXPECT_EQ(len, 16u);
    // A key that may not encrypt cannot be the wrapping key of 227.
    uint32_t blen = sizeof out;
    EXPECT_EQ(
        Zym2AesWrapUnwrapBuffer4(s, sealed, value.data(), 16, 0, out, &blen, 1, 4240, nullptr), 0u)
        << "the imported key may encrypt";
}

// An RSA private key imported with the sign usage signs what the host
// verifies.
inline void imported_pair_signs(uint32_t s) {
    simtest::HostKey host(wraphost::keygen("RSA", nullptr, nullptr, 2048), EVP_PKEY_free);
    EVP_PKEY *rsa = host.get();
    Bytes der = wraphost::pkcs8(rsa);
    TemplateExtras x{};
    x.sign = 1;
    x.derive = 0xFF;
    uint64_t k = 0;
    ASSERT_EQ(Zym2ImportKey7(s, KEY_TYPE_RSA, 0, 4241, nullptr, der.data(),
                             static_cast<uint32_t>(der.size()), 640, 65537, 2048, 0, nullptr, 0,
                             nullptr, 0, 0, 0, kId, 2, "signer", 6, 1, &x, kKekHandle, &k, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
              0u);
    // A PKCS#1 v1.5 type-1 signature of the bytes, recovered by the host.
    const Bytes msg = {'i', 'm', 'p', 'o', 'r', 't', 'e', 'd'};
    uint8_t sig[512];
    uint64_t sig_len = sizeof sig;
    uint32_t id = 0;
    ASSERT_EQ(Zym2Pkcs1v15SignRecover(s, 0, k, 0, 0, 1, static_cast<uint16_t>(msg.size()),
                                      msg.data(), sig, &sig_len, &id),
              0u);
    ASSERT_EQ(sig_len, 256u);
    EXPECT_EQ(wraphost::rsa_recover(rsa, Bytes(sig, sig + sig_len)), msg);
}

}  // namespace wrapcheck

#endif
