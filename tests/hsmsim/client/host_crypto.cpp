// Host computations of the key store tests, on OpenSSL's EVP interface.
#include "host_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace simtest {

namespace {

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Encrypts a single zero block in ECB mode and keeps 3 bytes of the result. EVP takes as many key
// bytes as the cipher calls for and is never told the size of `key`, so the caller must pair
// cipher and key length, as host_kcv does for AES.
HostBytes cipher_block(const EVP_CIPHER *c, const HostBytes &key) {
    HostBytes out(32, 0);
    static const uint8_t zero[16] = {};
    int n = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The block size is 16 for AES but 8 for 3DES, which therefore encrypts only half of `zero`. A
    // full block comes out of this call at once, so no final call follows.
    EVP_EncryptUpdate(ctx, out.data(), &n, zero, EVP_CIPHER_get_block_size(c));
    EVP_CIPHER_CTX_free(ctx);
    return HostBytes(out.begin(), out.begin() + 3);
}

}  // namespace

// AES picks its cipher from the key size, and a size other than 16, 24 or 32 gives an empty
// result. 3DES expects a 24-byte key, while HMAC accepts other lengths because the size is passed
// along.
HostBytes host_kcv(const HostBytes &key, KcvKind kind) {
    if (kind == KcvKind::Hmac) {
        static const uint8_t zero[16] = {};
        uint8_t out[32];
        unsigned int len = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), zero, 16, out, &len);
        return HostBytes(out, out + 3);
    }
    if (kind == KcvKind::Des3) return cipher_block(EVP_des_ede3_ecb(), key);
    switch (key.size()) {
        case 16:
            return cipher_block(EVP_aes_128_ecb(), key);
        case 24:
            return cipher_block(EVP_aes_192_ecb(), key);
        case 32:
            return cipher_block(EVP_aes_256_ecb(), key);
        default:
            return {};
    }
}

HostKey host_rsa(int bits) {
    // The key size is a variadic argument that OpenSSL reads as size_t for RSA, so passing the int
    // without the cast would be undefined.
    return HostKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)),
                   EVP_PKEY_free);
}

HostBytes host_public_der(EVP_PKEY *k) {
    unsigned char *buf = nullptr;
    // With a null `buf` OpenSSL allocates the encoding itself, which is why it is copied out and
    // then released with OPENSSL_free.
    int len = i2d_PUBKEY(k, &buf);
    if (len <= 0) return {};
    HostBytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

HostKey host_public_from_der(const HostBytes &der) {
    // The decoder advances the pointer it is given, hence a local copy. DER that does not parse
    // yields a null key, which host_attestation_ok tests for.
    const unsigned char *p = der.data();
    return HostKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
}

HostKey host_private_from_der(const HostBytes &der) {
    const unsigned char *p = der.data();
    // The key type is detected from the DER, so the caller need not name it.
    return HostKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
}

HostBytes host_oaep_decrypt(EVP_PKEY *k, const EVP_MD *md, const HostBytes &in) {
    CtxPtr ctx(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
    size_t len = 0;
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()) <= 0)
        return {};
    // The sizing call reports an upper bound, the modulus length; the second call sets the real
    // one. With a 2048-bit key and a 32-byte secret, `len` goes from 256 to 32.
    HostBytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()) <= 0) return {};
    out.resize(len);
    return out;
}

HostBytes host_kwp_unwrap(const HostBytes &kek, const HostBytes &in) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // EVP refuses wrap ciphers unless this flag is set before the init call.
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    HostBytes out(in.size() + 16);
    int n = 0, fin = 0;
    bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_wrap_pad(), nullptr, kek.data(), nullptr) == 1 &&
              EVP_DecryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_DecryptFinal_ex(c, out.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return {};
    // Unwrapping drops the padding, so the result can be shorter than the input by more than the
    // 8-byte header: a 20-byte key travels as 32 bytes and comes back as 20.
    out.resize(static_cast<size_t>(n + fin));
    return out;
}

HostBytes host_pbkdf2(const std::string &password, const HostBytes &salt, int iterations,
                      const EVP_MD *md, size_t len) {
    HostBytes out(len);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                      static_cast<int>(salt.size()), iterations, md, static_cast<int>(len),
                      out.data());
    return out;
}

// `pss` is for RSA keys only; with another key type the padding call fails and the signature comes
// back empty.
HostBytes host_sign(EVP_PKEY *k, const EVP_MD *md, bool pss, const HostBytes &msg) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Owned by `ctx` and freed with it.
    EVP_PKEY_CTX *pctx = nullptr;
    size_t len = 0;
    HostBytes sig;
    if (EVP_DigestSignInit(ctx, &pctx, md, nullptr, k) == 1 &&
        (!pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0)) &&
        EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()) == 1) {
        // The first length is a maximum. An ECDSA signature in DER varies, for P-256 up to 72
        // bytes and often 70 or 71, so the vector is cut again after signing.
        sig.resize(len);
        if (EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) == 1)
            sig.resize(len);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

bool host_verify(EVP_PKEY *k, const EVP_MD *md, bool pss, const HostBytes &msg,
                 const HostBytes &sig) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    // OpenSSL reports a mismatch as 0 and some errors as negative values, so only 1 counts; a
    // failed setup also reads as not verified.
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, k) == 1 &&
              (!pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
                        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0)) &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

HostKey host_rsa_public(const HostBytes &modulus, const HostBytes &exponent) {
    BIGNUM *n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM *e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    // The builder only refers to `n` and `e` until this call copies them, so both must stay alive
    // up to here.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    // Stays null if the import fails, and the caller then gets an empty HostKey.
    EVP_PKEY *k = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) > 0)
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return HostKey(k, EVP_PKEY_free);
}

HostBytes host_ec_point(EVP_PKEY *k) {
    size_t len = 0;
    int id = EVP_PKEY_get_base_id(k);
    // These keys have no point format, just raw bytes: 32 for X25519 and Ed25519, 56 for X448.
    if (id == EVP_PKEY_X25519 || id == EVP_PKEY_X448 || id == EVP_PKEY_ED25519) {
        EVP_PKEY_get_raw_public_key(k, nullptr, &len);
        HostBytes out(len);
        EVP_PKEY_get_raw_public_key(k, out.data(), &len);
        return out;
    }
    // For an uncompressed P-256 point the length is 65: a format byte and two 32-byte coordinates.
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
    HostBytes out(len);
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, out.data(), len, &len);
    return out;
}

bool host_attestation_ok(const HostBytes &attestation_key, const HostBytes &out) {
    if (out.size() <= 256) return false;
    HostKey k = host_public_from_der(attestation_key);
    if (!k) return false;
    uint8_t digest[32];
    // For 1000 bytes of `out`, the hash covers the first 744 and the block is the remaining 256,
    // which implies a 2048-bit key.
    SHA256(out.data(), out.size() - 256, digest);
    // The block holds the bare hash: recover it and compare.
    CtxPtr ctx(EVP_PKEY_CTX_new(k.get(), nullptr), EVP_PKEY_CTX_free);
    HostBytes recovered(256);
    size_t len = recovered.size();
    if (EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &len, out.data() + out.size() - 256,
                                256) <= 0)
        return false;
    // The length test also turns down a standard PKCS#1 v1.5 signature, whose DigestInfo would
    // make the recovered value 51 bytes for SHA-256.
    return len == 32 && std::equal(digest, digest + 32, recovered.begin());
}

}  // namespace simtest
