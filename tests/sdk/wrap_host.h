// The wrapping mechanisms computed on the host with OpenSSL alone, so that
// what the system wraps is checked by an independent party: AES key wrap
// (RFC 3394 and 5649), AES-ECB, -CBC and -GCM, RSA-OAEP and PKCS#1 v1.5,
// and ECDH with the X9.63 and HKDF key derivations.
#ifndef WRAP_HOST_H
#define WRAP_HOST_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/dsa.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

namespace wraphost {

using Bytes = std::vector<uint8_t>;

// Each pair of digits becomes one byte, so "0aff" gives {0x0A, 0xFF}; an odd last digit is
// dropped. A pair that does not start with a hex digit makes std::stoi throw.
inline Bytes hex(const std::string &h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
    return b;
}

// Key length is in bytes: 32 with mode "WRAP" looks up "AES-256-WRAP". A name OpenSSL does not
// know gives null.
inline const EVP_CIPHER *aes(const char *mode, size_t key_len) {
    std::string name = "AES-" + std::to_string(key_len * 8) + "-" + mode;
    return EVP_get_cipherbyname(name.c_str());
}

// One cipher pass; empty when OpenSSL refuses (a failed integrity check).
inline Bytes cipher(const EVP_CIPHER *c, bool enc, const Bytes &key, const uint8_t *iv,
                    const Bytes &in, bool pad = false) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // OpenSSL refuses the key wrap ciphers unless this flag is set before the init; the other
    // modes are unaffected.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Room for what a cipher may add: 8 bytes for key wrap, up to 15 for wrap with padding, up to
    // 16 for a padded block mode.
    Bytes out(in.size() + 32);
    int n = 0, fin = 0;
    // The init selects the cipher, so padding is set after it. A null IV makes the wrap modes use
    // their standard initial value.
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv, enc) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    // Final writes behind Update's n bytes, so the sum is the true length: 40 wrapped bytes unwrap
    // to 32.
    out.resize(static_cast<size_t>(n + fin));
    return out;
}

// Without padding the input must be a multiple of 8 bytes, at least 16 when wrapping; the result
// is 8 bytes longer, 32 becoming 40.
inline Bytes kw(bool wrap, const Bytes &kek, const Bytes &in) {
    return cipher(aes("WRAP", kek.size()), wrap, kek, nullptr, in);
}
// Takes lengths that are not a multiple of 8: 20 bytes are padded to 24 and wrap to 32. Unwrapping
// gives exactly 20 again, since the true length travels in the integrity block.
inline Bytes kwp(bool wrap, const Bytes &kek, const Bytes &in) {
    return cipher(aes("WRAP-PAD", kek.size()), wrap, kek, nullptr, in);
}

// The tag is taken by value because the ctrl call that sets it wants a non-const pointer.
inline Bytes gcm_decrypt(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &in,
                         Bytes tag) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int n = 0, fin = 0;
    // The order matters: the cipher is chosen first without a key, then the IV length, and only
    // then key and IV. The AAD goes in with a null output, and its count in n is overwritten by
    // that of the ciphertext. The tag must be in place before Final, which checks it.
    bool ok = EVP_DecryptInit_ex(ctx, aes("GCM", key.size()), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                                  nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                  tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Update has already written plaintext by the time Final checks the tag; on a mismatch it is
    // dropped here.
    if (!ok) return {};
    out.resize(static_cast<size_t>(n + fin));
    return out;
}

// RSA decryption with OAEP (hash and MGF1 `md`) or PKCS#1 v1.5 (md null);
// encryption likewise with the public key.
inline Bytes rsa(bool enc, EVP_PKEY *k, const EVP_MD *md, const Bytes &in) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = 0;
    // The OAEP digests are set only with a hash given, as they have no meaning under PKCS#1 v1.5.
    // No label is set, so OAEP uses the empty one.
    bool ok =
        ctx && (enc ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, md ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) == 1 &&
        (!md || (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) == 1 &&
                 EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1));
    Bytes out(1024);
    // n goes in as the capacity and comes back as the length written. 1024 bytes hold one RSA
    // block of up to 8192 bits.
    n = out.size();
    ok = ok && (enc ? EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())
                    : EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    out.resize(n);
    return out;
}

// The message in a PKCS#1 v1.5 type-1 signature, recovered with the public
// key; empty when it does not verify.
inline Bytes rsa_recover(EVP_PKEY *k, const Bytes &sig) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    Bytes out(1024);
    size_t n = out.size();
    // No signature digest is set, so all that follows the padding comes back, including a
    // DigestInfo if the signer put one there.
    bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &n, sig.data(), sig.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    out.resize(n);
    return out;
}

// Pass a group name in value for an EC key, or a size in bits for RSA; null and 0 skip the
// setting. The caller frees the key, which is null when generation fails.
inline EVP_PKEY *keygen(const char *type, const char *param_name, const char *value, int bits) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *k = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1) {
        if (value) EVP_PKEY_CTX_set_group_name(ctx, value);
        if (bits) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
        (void)param_name;
        EVP_PKEY_keygen(ctx, &k);
    }
    EVP_PKEY_CTX_free(ctx);
    return k;
}

// DSA needs two stages: domain parameters of the given size first, then a key generated from them.
// A failure in either leaves the result null.
inline EVP_PKEY *dsa_key(int bits) {
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY *params = nullptr, *k = nullptr;
    if (pctx && EVP_PKEY_paramgen_init(pctx) == 1 &&
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, bits) == 1)
        EVP_PKEY_paramgen(pctx, &params);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_CTX *kctx = params ? EVP_PKEY_CTX_new(params, nullptr) : nullptr;
    if (kctx && EVP_PKEY_keygen_init(kctx) == 1) EVP_PKEY_keygen(kctx, &k);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_free(params);
    return k;
}

// The encoded public point; uncompressed on P-256 it is 65 bytes, on P-521 133, so 200 is enough
// for both.
inline Bytes ec_point(EVP_PKEY *k) {
    Bytes p(200);
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size(), &n) != 1)
        return {};
    p.resize(n);
    return p;
}

inline EVP_PKEY *ec_public(const char *group, const Bytes &point) {
    // These parameters only point at the caller's name and point, which must stay alive until the
    // key is built. Length 0 lets OpenSSL measure the string.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<uint8_t *>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *k = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return k;
}

// Gives the raw shared secret, the X coordinate at full field width (66 bytes on P-521), with no
// derivation applied; kdf() takes it from there.
inline Bytes ecdh(EVP_PKEY *priv, EVP_PKEY *peer) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(priv, nullptr);
    Bytes z(128);
    size_t n = z.size();
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, z.data(), &n) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    z.resize(n);
    return z;
}

// X9.63 (`hkdf` false) or HKDF over the shared secret.
inline Bytes kdf(bool hkdf, const char *md, const Bytes &z, const Bytes &salt, const Bytes &info,
                 size_t len) {
    EVP_KDF *k = EVP_KDF_fetch(nullptr, hkdf ? "HKDF" : "X963KDF", nullptr);
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(k);
    // The context holds its own reference to the algorithm, so this one can go at once.
    EVP_KDF_free(k);
    // Five slots fit the longest case: digest, key, info, salt and the end marker. X9.63 fills
    // four.
    OSSL_PARAM p[5];
    size_t i = 0;
    p[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(md), 0);
    p[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(z.data()),
                                               z.size());
    p[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                               const_cast<uint8_t *>(info.data()), info.size());
    // X9.63 has no salt, so one given with it is ignored. HKDF without a salt uses a block of
    // zeros as long as the hash.
    if (hkdf && !salt.empty())
        p[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                   const_cast<uint8_t *>(salt.data()), salt.size());
    p[i] = OSSL_PARAM_construct_end();
    Bytes out(len);
    bool ok = ctx && EVP_KDF_derive(ctx, out.data(), len, p) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok ? out : Bytes{};
}

inline Bytes der_private(EVP_PKEY *k) {
    unsigned char *p = nullptr;
    // With p null, OpenSSL allocates the buffer, which is freed below once copied. A failure
    // returns n <= 0 and leaves the result empty.
    int n = i2d_PrivateKey(k, &p);
    Bytes b;
    if (n > 0) b.assign(p, p + n);
    OPENSSL_free(p);
    return b;
}

// PKCS#8 DER.
inline Bytes pkcs8(EVP_PKEY *k) {
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(k);
    unsigned char *p = nullptr;
    int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &p) : 0;
    Bytes b;
    if (n > 0) b.assign(p, p + n);
    OPENSSL_free(p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return b;
}

// The key type is detected from the DER, so output of der_private() or pkcs8() can be read back.
// The call advances p, hence the local copy. The caller frees the key; unreadable input gives
// null.
inline EVP_PKEY *from_der(const Bytes &der) {
    const unsigned char *p = der.data();
    return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace wraphost

#endif
