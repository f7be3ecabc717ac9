// Wrapping mechanisms on EVP. Every buffer of key material is a SecretBytes,
// wiped when freed; OpenSSL contexts are freed on every path.
#include "wrap_crypto.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

#include "key_material.h"
#include "key_ops.h"
#include "sim_types.h"

namespace hsmsim {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PkCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Reports that OpenSSL could not be set up. block_cipher, rsa_crypt and aes_key_wrap report
// refused data differently, as kHsmInvalidInput when wrapping and kHsmIntegrity when unwrapping.
constexpr uint32_t kHsmFailure = 0x80;

const EVP_CIPHER *aes_cipher(uint32_t mechanism, size_t key_len) {
    // Only the three AES key lengths get an index; for others the callers turn the null into
    // kHsmKeyNotValid.
    int i = key_len == 16 ? 0 : key_len == 24 ? 1 : key_len == 32 ? 2 : -1;
    if (i < 0) return nullptr;
    switch (mechanism) {
        case kMechAesKw:
        // Takes the unpadded wrap cipher, since wrap_material adds the padding itself and
        // unwrap_material removes it.
        case kMechAesKwPkcs5:
            return (const EVP_CIPHER *[]){EVP_aes_128_wrap(), EVP_aes_192_wrap(),
                                          EVP_aes_256_wrap()}[i];
        case kMechAesKwp:
            return (const EVP_CIPHER *[]){EVP_aes_128_wrap_pad(), EVP_aes_192_wrap_pad(),
                                          EVP_aes_256_wrap_pad()}[i];
        case kMechAesEcb:
            return (const EVP_CIPHER *[]){EVP_aes_128_ecb(), EVP_aes_192_ecb(),
                                          EVP_aes_256_ecb()}[i];
        case kMechAesCbc:
        case kMechAesCbcPad:
            return (const EVP_CIPHER *[]){EVP_aes_128_cbc(), EVP_aes_192_cbc(),
                                          EVP_aes_256_cbc()}[i];
        case kMechAesGcm:
            return (const EVP_CIPHER *[]){EVP_aes_128_gcm(), EVP_aes_192_gcm(),
                                          EVP_aes_256_gcm()}[i];
        default:
            return nullptr;
    }
}

bool all_zero(const AttrBytes &b) {
    for (uint8_t c : b)
        if (c) return false;
    return true;
}

// One pass of a block cipher with or without its padding.
uint32_t block_cipher(bool enc, uint32_t mechanism, const SecretBytes &key, const uint8_t *iv,
                      bool pad, const uint8_t *in, size_t len, SecretBytes *out) {
    const EVP_CIPHER *c = aes_cipher(mechanism, key.size());
    if (!c) return kHsmKeyNotValid;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Padding can add a whole block, 32 bytes becoming 48, so the buffer must be larger than the
    // input.
    out->assign(len + 32, 0);
    int n = 0, fin = 0;
    if (!ctx) return kHsmFailure;
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv, enc ? 1 : 0) != 1)
        return kHsmFailure;
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    // With padding off, a length such as 20 that is no multiple of 16 fails in the final call.
    // When decrypting, wrong padding fails there too.
    if (EVP_CipherUpdate(ctx.get(), out->data(), &n, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out->data() + n, &fin) != 1) {
        out->clear();
        return enc ? kHsmInvalidInput : kHsmIntegrity;
    }
    out->resize(static_cast<size_t>(n + fin));
    return 0;
}

const EVP_MD *oaep_hash(uint32_t flags) {
    // The low byte of the flags numbers the hash: 3 gives SHA-256 through wrap_hash, and 0xFF
    // selects SHA-1.
    uint32_t h = flags & 0xFF;
    return h == 0xFF ? EVP_sha1() : wrap_hash(h);
}

uint32_t rsa_crypt(bool enc, const PKey &key, uint32_t flags, const uint8_t *in, size_t len,
                   SecretBytes *out) {
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return kHsmKeyNotValid;
    const EVP_MD *md = oaep_hash(flags);
    bool v15 = flags & kWrapFlagPkcs1;
    // The hash matters to OAEP alone, so an unknown number is let through when PKCS#1 v1.5 is
    // chosen.
    if (!md && !v15) return kHsmBadMechanism;
    PkCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx || (enc ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0)
        return kHsmFailure;
    if (v15) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return kHsmFailure;
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
               EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 ||
               EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0) {
        return kHsmFailure;
    }
    size_t n = 0;
    auto run = [&](uint8_t *o, size_t *ol) {
        return enc ? EVP_PKEY_encrypt(ctx.get(), o, ol, in, len)
                   : EVP_PKEY_decrypt(ctx.get(), o, ol, in, len);
    };
    // The run without a buffer gives an upper bound. Decrypting under a 2048-bit key, that is 256;
    // if a 32-byte key comes out, the second run sets n to 32 and the rest is cut off.
    if (run(nullptr, &n) <= 0) return enc ? kHsmInvalidInput : kHsmIntegrity;
    out->assign(n, 0);
    if (run(out->data(), &n) <= 0) {
        out->clear();
        return enc ? kHsmInvalidInput : kHsmIntegrity;
    }
    out->resize(n);
    return 0;
}

// The digest of KDF types 2-6 (X9.63) and 7-11 (HKDF).
const char *kdf_digest(uint32_t type) {
    static const char *const kNames[] = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
    // Both families list the digests in the same order, so types 4 and 9 both give index 2,
    // SHA256.
    if (type >= 2 && type <= 6) return kNames[type - 2];
    if (type >= 7 && type <= 11) return kNames[type - 7];
    return nullptr;
}

// The AES key of ECDH-AES from the shared secret.
uint32_t ecdh_kdf(const WrapSpec &s, const SecretBytes &z, SecretBytes *key) {
    if (s.aes_size != 16 && s.aes_size != 24 && s.aes_size != 32) return kHsmInvalidInput;
    // Type 1 derives nothing: the first aes_size bytes of the shared secret are the key. A P-256
    // secret has 32 bytes, just enough for AES-256.
    if (s.kdf_type == 1) {
        if (z.size() < s.aes_size) return kHsmInvalidInput;
        key->assign(z.begin(), z.begin() + s.aes_size);
        return 0;
    }
    const char *md = kdf_digest(s.kdf_type);
    if (!md) return kHsmBadMechanism;
    bool hkdf = s.kdf_type >= 7;
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, hkdf ? "HKDF" : "X963KDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go before the
    // derivation. Freeing null is allowed.
    EVP_KDF_free(kdf);
    if (!ctx) return kHsmFailure;
    // Holds digest, key, info, salt and the end marker, which is the fullest case; a further
    // parameter needs a larger array.
    OSSL_PARAM params[5];
    size_t i = 0;
    params[i++] =
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(md), 0);
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                    const_cast<uint8_t *>(z.data()), z.size());
    // Gives an empty label a valid address to point at; its length is 0, so the byte is not read.
    uint8_t none = 0;
    params[i++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, s.label.empty() ? &none : const_cast<uint8_t *>(s.label.data()),
        s.label.size());
    if (hkdf && !s.salt.empty())
        params[i++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(s.salt.data()), s.salt.size());
    params[i] = OSSL_PARAM_construct_end();
    key->assign(s.aes_size, 0);
    int ok = EVP_KDF_derive(ctx, key->data(), key->size(), params);
    EVP_KDF_CTX_free(ctx);
    return ok == 1 ? 0 : kHsmFailure;
}

// The ECDH-AES wrapping key's public point and curve.
PKey ephemeral_like(const PKey &peer) {
    // A context made from the peer's key takes over its curve, so the new pair lies on the same
    // curve and can be used with the peer in ecdh_secret.
    PkCtx ctx(EVP_PKEY_CTX_new(peer.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &k) <= 0)
        return nullptr;
    return own_pkey(k);
}

uint32_t ecdh_aes_wrap(const WrapSpec &s, const KeyObject &key, const SecretBytes &material,
                       AttrBytes *out) {
    if (!key.pkey || EVP_PKEY_get_base_id(key.pkey.get()) != EVP_PKEY_EC) return kHsmKeyNotValid;
    PKey eph = ephemeral_like(key.pkey);
    if (!eph) return kHsmFailure;
    AttrBytes point = export_public(eph, kTypeEc);
    SecretBytes z, aes, wrapped;
    // The ephemeral private key serves this one wrap and is freed on return. The other side
    // reaches the same secret from the point at the front of the output and its own private key.
    // Each later step runs only while rc is 0.
    uint32_t rc = ecdh_secret(eph, export_public(key.pkey, kTypeEc), &z);
    if (!rc) rc = ecdh_kdf(s, z, &aes);
    if (!rc)
        rc = aes_key_wrap(true, kMechAesKwp, aes, {}, material.data(), material.size(), &wrapped);
    if (rc) return rc;
    *out = point;
    out->insert(out->end(), wrapped.begin(), wrapped.end());
    return 0;
}

uint32_t ecdh_aes_unwrap(const WrapSpec &s, const KeyObject &key, const AttrBytes &in,
                         SecretBytes *material) {
    if (!key.pkey || EVP_PKEY_get_base_id(key.pkey.get()) != EVP_PKEY_EC ||
        key.key_class != kClassPrivate)
        return kHsmKeyNotValid;
    // An uncompressed point is a form byte and two coordinates. P-256 gives 1 + 2 * 32 = 65 bytes;
    // P-521 rounds up to 66 per coordinate and gives 133. The result has to match the point that
    // ecdh_aes_wrap put in front.
    size_t field = (static_cast<size_t>(EVP_PKEY_get_bits(key.pkey.get())) + 7) / 8;
    size_t point_len = 1 + 2 * field;
    if (in.size() <= point_len) return kHsmInvalidInput;
    SecretBytes z, aes;
    uint32_t rc = ecdh_secret(key.pkey, AttrBytes(in.begin(), in.begin() + point_len), &z);
    if (!rc) rc = ecdh_kdf(s, z, &aes);
    if (!rc)
        rc = aes_key_wrap(false, kMechAesKwp, aes, {}, in.data() + point_len, in.size() - point_len,
                          material);
    return rc;
}

uint32_t rsa_aes_unwrap(const WrapSpec &s, const KeyObject &key, const AttrBytes &in,
                        SecretBytes *material) {
    if (!key.pkey || EVP_PKEY_get_base_id(key.pkey.get()) != EVP_PKEY_RSA ||
        key.key_class != kClassPrivate)
        return kHsmKeyNotValid;
    // The OAEP part is as long as the modulus. Under a 2048-bit key, 296 bytes of input split into
    // 256 for the AES key and 40 for the wrapped material, which is 32 bytes once opened.
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(key.pkey.get()));
    if (in.size() <= n) return kHsmInvalidInput;
    SecretBytes aes;
    uint32_t rc = rsa_crypt(false, key.pkey, s.flags & 0xFF, in.data(), n, &aes);
    if (!rc) rc = aes_key_wrap(false, kMechAesKwp, aes, {}, in.data() + n, in.size() - n, material);
    return rc;
}

uint32_t gcm(bool enc, const WrapSpec &s, const SecretBytes &key, const uint8_t *iv,
             const uint8_t *in, size_t len, SecretBytes *out, AttrBytes *tag) {
    const EVP_CIPHER *c = aes_cipher(kMechAesGcm, key.size());
    if (!c) return kHsmKeyNotValid;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, fin = 0;
    out->assign(len + 16, 0);
    // No IV length is set, so OpenSSL reads its default of 12 bytes from iv. Additional data has
    // to go in before the data itself, through a null output pointer.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv, enc ? 1 : 0) != 1 ||
        (!s.aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, s.aad.data(),
                                            static_cast<int>(s.aad.size())) != 1) ||
        EVP_CipherUpdate(ctx.get(), out->data(), &n, in, static_cast<int>(len)) != 1)
        return kHsmFailure;
    // The expected tag must be in place before the final call, which compares it.
    if (!enc && (tag->empty() || tag->size() > 16 ||
                 EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag->size()),
                                     tag->data()) != 1))
        return kHsmIntegrity;
    if (EVP_CipherFinal_ex(ctx.get(), out->data() + n, &fin) != 1) {
        out->clear();
        return kHsmIntegrity;
    }
    out->resize(static_cast<size_t>(n + fin));
    // A tag exists only after the final call, so its length is checked here, at the end;
    // wrap_material discards the output when this fails.
    if (enc) {
        tag->assign(s.tag_len, 0);
        if (s.tag_len < 4 || s.tag_len > 16 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(s.tag_len),
                                tag->data()) != 1)
            return kHsmInvalidInput;
    }
    return 0;
}

// AES-ECB pad types: 0 none, 1 PKCS#5, 2 zeros to the block.
uint32_t ecb(bool enc, const WrapSpec &s, const SecretBytes &key, const uint8_t *in, size_t len,
             SecretBytes *out) {
    // The pad type sits in bits 16 and 17 of the flags, so 0x20000 asks for zeros.
    uint32_t pad = (s.flags >> 16) & 3;
    if (pad == 2 && enc) {
        SecretBytes padded(in, in + len);
        // Rounds up to whole blocks: 20 bytes become 32, while 32 stay 32. Unwrapping leaves the
        // zeros in place, as they cannot be told from key bytes.
        padded.resize((len + 15) / 16 * 16, 0);
        return block_cipher(true, kMechAesEcb, key, nullptr, false, padded.data(), padded.size(),
                            out);
    }
    return block_cipher(enc, kMechAesEcb, key, nullptr, pad == 1, in, len, out);
}

const SecretBytes *aes_key_of(const KeyObject &key) {
    if (key.key_class != kClassSecret || key.key_type != kTypeAes) return nullptr;
    // Points into the key object, so it is valid only as long as that object is.
    return &key.value;
}

}  // namespace

bool wrap_mechanism_known(uint32_t m) {
    // Has to list the same mechanisms as the switches of wrap_material and unwrap_material; one
    // added here alone would count as known and then end in kHsmBadMechanism.
    switch (m) {
        case kMechRsaOaep:
        case kMechEcdhAes:
        case kMechRsaAesWrap:
        case kMechAesEcb:
        case kMechAesCbc:
        case kMechAesCbcPad:
        case kMechAesGcm:
        case kMechAesKw:
        case kMechAesKwp:
        case kMechAesKwPkcs5:
            return true;
        default:
            return false;
    }
}

uint32_t aes_key_wrap(bool wrap, uint32_t mechanism, const SecretBytes &key, const AttrBytes &iv,
                      const uint8_t *in, size_t len, SecretBytes *out) {
    const EVP_CIPHER *c = aes_cipher(mechanism, key.size());
    if (!c) return kHsmKeyNotValid;
    bool pad = mechanism == kMechAesKwp;
    // RFC 3394 needs whole 64-bit blocks, two at least.
    if (!pad && (len < 16 || len % 8)) return wrap ? kHsmInvalidInput : kHsmIntegrity;
    // A padded wrap yields whole 8-byte blocks, two at least, so other lengths cannot be its
    // output. Clear material may be uneven: 20 bytes are padded to 24 and wrapped to 32.
    if (pad && !wrap && (len < 16 || len % 8)) return kHsmIntegrity;
    size_t iv_len = pad ? 4 : 8;
    // A short or all-zero IV becomes null, which selects the default value of the RFC. Otherwise
    // the first 8 bytes count, or 4 for the padded form. Unwrapping checks against this value, so
    // both directions need the same IV.
    const uint8_t *ivp = iv.size() >= iv_len && !all_zero(iv) ? iv.data() : nullptr;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return kHsmFailure;
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    out->assign(len + 16, 0);
    int n = 0, fin = 0;
    if (EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), ivp, wrap ? 1 : 0) != 1)
        return kHsmFailure;
    if (EVP_CipherUpdate(ctx.get(), out->data(), &n, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out->data() + n, &fin) != 1) {
        out->clear();
        return wrap ? kHsmInvalidInput : kHsmIntegrity;
    }
    out->resize(static_cast<size_t>(n + fin));
    return 0;
}

uint32_t wrap_material(const WrapSpec &s, const KeyObject &key, const SecretBytes &material,
                       AttrBytes *out, AttrBytes *gcm_iv, AttrBytes *tag) {
    SecretBytes o;
    uint32_t rc = 0;
    // Null unless the key is an AES secret key. The AES cases must test it before use; the RSA and
    // ECDH cases work with key.pkey instead.
    const SecretBytes *aes = aes_key_of(key);
    switch (s.mechanism) {
        case kMechAesKw:
        case kMechAesKwp:
            if (!aes) return kHsmKeyNotValid;
            rc = aes_key_wrap(true, s.mechanism, *aes, s.iv, material.data(), material.size(), &o);
            break;
        case kMechAesKwPkcs5: {
            if (!aes) return kHsmKeyNotValid;
            // The pad is 1 to 8 bytes, never 0, so unwrapping can rely on finding one: 20 bytes
            // get four bytes of 4, and 32 get eight of 8. Material under 8 bytes pads to just 8,
            // which aes_key_wrap refuses.
            size_t n = 8 - material.size() % 8;
            SecretBytes padded(material);
            padded.insert(padded.end(), n, static_cast<uint8_t>(n));
            rc = aes_key_wrap(true, s.mechanism, *aes, s.iv, padded.data(), padded.size(), &o);
            break;
        }
        case kMechAesEcb:
            if (!aes) return kHsmKeyNotValid;
            rc = ecb(true, s, *aes, material.data(), material.size(), &o);
            break;
        case kMechAesCbc:
        case kMechAesCbcPad:
            if (!aes) return kHsmKeyNotValid;
            if (s.iv.size() < 16) return kHsmInvalidInput;
            rc = block_cipher(true, s.mechanism, *aes, s.iv.data(), s.mechanism == kMechAesCbcPad,
                              material.data(), material.size(), &o);
            break;
        case kMechAesGcm: {
            if (!aes) return kHsmKeyNotValid;
            gcm_iv->assign(kGcmIvLen, 0);
            // The IV is made fresh for each wrap and s.iv is not used. The caller has to keep
            // gcm_iv and the tag, because unwrap_material expects both in its spec.
            if (RAND_bytes(gcm_iv->data(), static_cast<int>(kGcmIvLen)) != 1) return kHsmFailure;
            rc = gcm(true, s, *aes, gcm_iv->data(), material.data(), material.size(), &o, tag);
            break;
        }
        case kMechRsaOaep:
            rc = rsa_crypt(true, key.pkey, s.flags, material.data(), material.size(), &o);
            break;
        case kMechRsaAesWrap: {
            const EVP_MD *md = oaep_hash(s.flags);
            uint32_t rsa_len = 0;
            if (!md) return kHsmBadMechanism;
            // The length of the RSA part is not handed on, since rsa_aes_unwrap works out the
            // boundary from the modulus.
            return rsa_aes_wrap(key.pkey, md, material, out, &rsa_len);
        }
        case kMechEcdhAes:
            return ecdh_aes_wrap(s, key, material, out);
        default:
            return kHsmBadMechanism;
    }
    if (rc) return rc;
    // Reached only on success, so an earlier failure leaves out as it was, though gcm_iv and tag
    // may have changed by then.
    out->assign(o.begin(), o.end());
    return 0;
}

uint32_t unwrap_material(const WrapSpec &s, const KeyObject &key, const AttrBytes &in,
                         SecretBytes *material) {
    const SecretBytes *aes = aes_key_of(key);
    switch (s.mechanism) {
        case kMechAesKw:
        case kMechAesKwp:
            if (!aes) return kHsmKeyNotValid;
            return aes_key_wrap(false, s.mechanism, *aes, s.iv, in.data(), in.size(), material);
        case kMechAesKwPkcs5: {
            if (!aes) return kHsmKeyNotValid;
            uint32_t rc =
                aes_key_wrap(false, s.mechanism, *aes, s.iv, in.data(), in.size(), material);
            if (rc) return rc;
            size_t n = material->empty() ? 0 : material->back();
            // A last byte of 4 demands that the final four bytes are all 4. A pad outside 1 to 8
            // cannot come from wrap_material.
            if (n < 1 || n > 8 || n > material->size()) return kHsmIntegrity;
            for (size_t i = material->size() - n; i < material->size(); ++i)
                if ((*material)[i] != n) return kHsmIntegrity;
            material->resize(material->size() - n);
            return 0;
        }
        case kMechAesEcb:
            if (!aes) return kHsmKeyNotValid;
            return ecb(false, s, *aes, in.data(), in.size(), material);
        case kMechAesCbc:
        case kMechAesCbcPad:
            if (!aes) return kHsmKeyNotValid;
            if (s.iv.size() < 16) return kHsmInvalidInput;
            return block_cipher(false, s.mechanism, *aes, s.iv.data(),
                                s.mechanism == kMechAesCbcPad, in.data(), in.size(), material);
        case kMechAesGcm: {
            if (!aes) return kHsmKeyNotValid;
            if (s.gcm_iv.size() < kGcmIvLen) return kHsmInvalidInput;
            // gcm takes a pointer it can write through, because it stores the tag when encrypting;
            // the spec is const, hence the copy.
            AttrBytes tag = s.tag;
            return gcm(false, s, *aes, s.gcm_iv.data(), in.data(), in.size(), material, &tag);
        }
        case kMechRsaOaep:
            if (key.key_class != kClassPrivate) return kHsmKeyNotValid;
            return rsa_crypt(false, key.pkey, s.flags, in.data(), in.size(), material);
        case kMechRsaAesWrap:
            return rsa_aes_unwrap(s, key, in, material);
        case kMechEcdhAes:
            return ecdh_aes_unwrap(s, key, in, material);
        default:
            return kHsmBadMechanism;
    }
}

}  // namespace hsmsim
