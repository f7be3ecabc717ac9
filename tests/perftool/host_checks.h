// The host's OpenSSL recomputing or checking what an operation test got
// from the HSM: AEAD decryption, MACs, RSA with the built-in keys, ECDSA
// and EC points.
#ifndef PERFTOOL_TEST_HOST_CHECKS_H
#define PERFTOOL_TEST_HOST_CHECKS_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace perftest {

using Bytes = std::vector<uint8_t>;

// Clamps to what is there: asking for 16 bytes of a 12-byte buffer returns the 12, so a short
// input gives a short result and not a read past the end.
inline Bytes first(const Bytes &b, size_t n) {
    return Bytes(b.begin(), b.begin() + std::min(n, b.size()));
}
inline Bytes bytes(const uint8_t *p, size_t n) {
    return Bytes(p, p + n);
}

// AES-GCM or AES-CCM decryption; empty when the tag does not hold.
inline Bytes host_aead_open(bool ccm, const Bytes &key, const Bytes &iv, const Bytes &aad,
                            const Bytes &ct, const Bytes &tag) {
    // The key length picks the cipher: 16 bytes give AES-128, 32 give AES-256. A length AES lacks
    // makes the fetch return null, which ends in an empty result.
    const std::string name =
        std::string("AES-") + std::to_string(key.size() * 8) + (ccm ? "-CCM" : "-GCM");
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
    Bytes out(ct.size() + 16);
    int n = 0, m = 0;
    // The cipher is set without key or IV first, because the IV length must be known before the IV
    // itself is passed in.
    bool ok =
        c && x && EVP_DecryptInit_ex(x, c, nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1;
    // CCM wants the expected tag before the key and IV; GCM takes it after the ciphertext, just
    // before the final call.
    if (ok && ccm)
        ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                                 const_cast<uint8_t *>(tag.data())) == 1;
    ok = ok && EVP_DecryptInit_ex(x, nullptr, nullptr, key.data(), iv.data()) == 1;
    // CCM also needs the total ciphertext length before any associated data; null input and output
    // pointers announce it.
    if (ok && ccm)
        ok = EVP_DecryptUpdate(x, nullptr, &n, nullptr, static_cast<int>(ct.size())) == 1;
    if (ok && !aad.empty())
        ok = EVP_DecryptUpdate(x, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    // For CCM this one call both decrypts and checks the tag, so no final call follows. For GCM
    // the output stays unverified until the final call below.
    ok = ok && EVP_DecryptUpdate(x, out.data(), &n, ct.data(), static_cast<int>(ct.size())) == 1;
    if (ok && !ccm)
        ok = EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                                 const_cast<uint8_t *>(tag.data())) == 1 &&
             EVP_DecryptFinal_ex(x, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(x);
    EVP_CIPHER_free(c);
    // An empty plaintext that verifies also comes back empty, so the result alone does not tell it
    // from a failure.
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return ok ? out : Bytes{};
}

// HMAC with `digest` or CMAC with AES.
inline Bytes host_mac(bool cmac, const char *digest, const Bytes &key, const Bytes &data) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, cmac ? "CMAC" : "HMAC", nullptr);
    EVP_MAC_CTX *x = EVP_MAC_CTX_new(mac);
    // Used for CMAC only, which is built on the CBC cipher. The parameter keeps a pointer to this
    // string, so it must live until the init call.
    std::string cipher = "AES-" + std::to_string(key.size() * 8) + "-CBC";
    OSSL_PARAM params[2] = {
        cmac ? OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher.data(), 0)
             : OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest),
                                                0),
        OSSL_PARAM_construct_end()};
    // 64 bytes hold the longest HMAC of the SHA-2 family (SHA-512); a CMAC fills 16. The final
    // call sets the real length.
    Bytes out(64);
    size_t n = 0;
    bool ok = x && EVP_MAC_init(x, key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(x, data.data(), data.size()) == 1 &&
              EVP_MAC_final(x, out.data(), &n, out.size()) == 1;
    EVP_MAC_CTX_free(x);
    EVP_MAC_free(mac);
    out.resize(ok ? n : 0);
    return out;
}

inline Bytes host_digest(const char *name, const Bytes &data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    // An unknown digest name fails here and leaves n at 0, so the result is empty.
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}

// Frees its key at the end of the scope, so a key belongs to one holder only. Null is fine, as
// EVP_PKEY_free ignores it.
struct PKeyPtr {
    EVP_PKEY *k = nullptr;
    ~PKeyPtr() { EVP_PKEY_free(k); }
};

inline EVP_PKEY *private_key_from_der(const uint8_t *der, size_t len) {
    // The decoder moves the pointer it is given, hence the local one. The caller owns the returned
    // key, which is null when the DER does not parse.
    const uint8_t *p = der;
    return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(len));
}

// One RSA operation: `op` 0 decrypt, 1 verify-recover; padding and, for
// OAEP, the digest.
inline Bytes host_rsa(EVP_PKEY *k, int op, int padding, const EVP_MD *md, const Bytes &in) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    // Room for a modulus of up to 8192 bits; n goes in as the capacity and comes out as the
    // length.
    Bytes out(1024);
    size_t n = out.size();
    bool ok = c && (op == 0 ? EVP_PKEY_decrypt_init(c) : EVP_PKEY_verify_recover_init(c)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, padding) == 1;
    // With a digest given, OAEP and its MGF1 mask use the same one; a null `md` leaves the
    // library's defaults.
    if (ok && md)
        ok = EVP_PKEY_CTX_set_rsa_oaep_md(c, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, md) == 1;
    // No signature digest is set, so recovery with PKCS#1 v1.5 padding returns the whole signed
    // DigestInfo, not just the hash.
    ok = ok && (op == 0 ? EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size())
                        : EVP_PKEY_verify_recover(c, out.data(), &n, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(c);
    out.resize(ok ? n : 0);
    return out;
}

inline bool host_pss_verify(EVP_PKEY *k, const EVP_MD *md, const Bytes &digest, const Bytes &sig) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    // `digest` is already hashed and `md` only names its hash. The salt length is read from the
    // signature, so a signature with any salt length can pass.
    bool ok = c && EVP_PKEY_verify_init(c) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(c, md) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(c, RSA_PSS_SALTLEN_AUTO) == 1 &&
              EVP_PKEY_verify(c, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

// The EC public key of `point` (uncompressed octets) on curve `nid`.
inline EVP_PKEY *host_ec_public(int nid, const Bytes &point) {
    // The parameters only point at the curve's short name and the caller's point, so both must
    // stay valid until the key is built. An uncompressed P-256 point is 65 bytes: 0x04, then X and
    // Y.
    OSSL_PARAM params[3] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char *>(OBJ_nid2sn(nid)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<uint8_t *>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *k = nullptr;
    // A point that is not on the curve fails here and gives null; otherwise the caller frees the
    // key.
    if (!c || EVP_PKEY_fromdata_init(c) != 1 ||
        EVP_PKEY_fromdata(c, &k, EVP_PKEY_PUBLIC_KEY, params) != 1)
        k = nullptr;
    EVP_PKEY_CTX_free(c);
    return k;
}

inline bool host_ecdsa_verify(EVP_PKEY *k, const Bytes &digest, const Bytes &r, const Bytes &s) {
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // The signature object takes over both numbers, so freeing it frees them too. r and s are read
    // as big-endian.
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                   BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    uint8_t *der = nullptr;
    // EVP verifies a DER signature, so the separate r and s are encoded first. The null `der`
    // makes the library allocate the buffer, which is freed below.
    int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    bool ok = c && EVP_PKEY_verify_init(c) == 1 &&
              EVP_PKEY_verify(c, der, static_cast<size_t>(len), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    OPENSSL_free(der);
    return ok;
}

}  // namespace perftest

#endif
