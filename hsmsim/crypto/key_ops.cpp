// Signing, verifying, ECDH, RSA-AES wrap and AES-GCM on OpenSSL. Every
// OpenSSL object is freed before return; intermediate secrets are wiped.
#include "key_ops.h"

#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "key_material.h"

namespace hsmsim {

namespace {

// Runs signing, verifying, key agreement, RSA-AES wrapping and AES-GCM sealing on keys the caller
// supplies, keeping no state between calls. sign_message and verify_message both go through
// mechanism_for, which picks a table row and checks that the key fits it; set_pss then gives both
// sides the same PSS settings. ecdh_secret and rsa_aes_wrap ask OpenSSL for an output size first,
// then fill the buffer and trim it. gcm_seal and gcm_open mirror each other around one layout,
// ciphertext followed by a 16-byte tag.
constexpr uint32_t kHsmInvalidInputWord = 0x81, kHsmUnclassified = 0x80;

enum class Scheme : uint8_t { Pkcs1, Pss, Dsa, Ecdsa };
struct SignMechanism {
    uint32_t number;
    Scheme scheme;
    const EVP_MD *(*md)();
};

// The numbers do not rise with the digest size: 4166 is ECDSA with SHA-224, while 4163 to 4165 are
// SHA-256, SHA-384 and SHA-512. mechanism_for stops at the first match, so a number may appear
// once only.
constexpr SignMechanism kSignMechanisms[] = {
    {6, Scheme::Pkcs1, &EVP_sha1},      {64, Scheme::Pkcs1, &EVP_sha256},
    {65, Scheme::Pkcs1, &EVP_sha384},   {66, Scheme::Pkcs1, &EVP_sha512},
    {70, Scheme::Pkcs1, &EVP_sha224},   {14, Scheme::Pss, &EVP_sha1},
    {67, Scheme::Pss, &EVP_sha256},     {68, Scheme::Pss, &EVP_sha384},
    {69, Scheme::Pss, &EVP_sha512},     {71, Scheme::Pss, &EVP_sha224},
    {18, Scheme::Dsa, &EVP_sha1},       {19, Scheme::Dsa, &EVP_sha224},
    {20, Scheme::Dsa, &EVP_sha256},     {21, Scheme::Dsa, &EVP_sha384},
    {22, Scheme::Dsa, &EVP_sha512},     {4162, Scheme::Ecdsa, &EVP_sha1},
    {4166, Scheme::Ecdsa, &EVP_sha224}, {4163, Scheme::Ecdsa, &EVP_sha256},
    {4164, Scheme::Ecdsa, &EVP_sha384}, {4165, Scheme::Ecdsa, &EVP_sha512},
};

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using PkCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The mechanism's row when the key can serve it, else the refusal.
uint32_t mechanism_for(uint32_t mechanism, const PKey &key, uint32_t key_type,
                       const SignMechanism **out) {
    for (const SignMechanism &m : kSignMechanisms) {
        if (m.number != mechanism) continue;
        // The scheme fixes the key type: 4163 is ECDSA and wants kTypeEc, so an RSA key (type 0)
        // ends in 0x118.
        uint32_t want = m.scheme == Scheme::Dsa     ? kTypeDsa
                        : m.scheme == Scheme::Ecdsa ? kTypeEc
                                                    : kTypeRsa;
        // ECDSA needs a Weierstrass curve: X25519, X448 and Ed25519 keys
        // are EC keys of another kind.
        if (!key || key_type != want ||
            (want == kTypeEc && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC))
            return kHsmKeyNotValid;
        *out = &m;
        return 0;
    }
    // The number is looked up before the key is examined, so an unknown mechanism gives 0x11F even
    // with a null key.
    return kHsmBadMechanism;
}

bool set_pss(EVP_PKEY_CTX *pctx, const EVP_MD *md) {
    // Padding goes first, because OpenSSL accepts a salt length and an MGF1 digest only once PSS
    // is chosen. The salt takes the digest's length, 32 bytes for SHA-256.
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) > 0;
}

}  // namespace

uint32_t sign_message(uint32_t mechanism, const PKey &key, uint32_t key_type, const AttrBytes &msg,
                      AttrBytes *sig) {
    const SignMechanism *m = nullptr;
    if (uint32_t rc = mechanism_for(mechanism, key, key_type, &m)) return rc;
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Set by the init call to a context that ctx owns, so it must not be freed here.
    EVP_PKEY_CTX *pctx = nullptr;
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, m->md(), nullptr, key.get()) != 1 ||
        (m->scheme == Scheme::Pss && !set_pss(pctx, m->md())) ||
        EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1)
        return kHsmKeyNotValid;
    sig->assign(len, 0);
    if (EVP_DigestSign(ctx.get(), sig->data(), &len, msg.data(), msg.size()) != 1)
        return kHsmKeyNotValid;
    // DER signatures of DSA and ECDSA vary in length: on P-256 the size query gives 72, and a
    // signature of 70 bytes sets len to 70, so two spare zeros must go.
    sig->resize(len);
    return 0;
}

uint32_t verify_message(uint32_t mechanism, const PKey &key, uint32_t key_type,
                        const AttrBytes &msg, const AttrBytes &sig) {
    const SignMechanism *m = nullptr;
    if (uint32_t rc = mechanism_for(mechanism, key, key_type, &m)) return rc;
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX *pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, m->md(), nullptr, key.get()) != 1 ||
        (m->scheme == Scheme::Pss && !set_pss(pctx, m->md())))
        return kHsmKeyNotValid;
    // A malformed signature may give a negative value and a wrong one gives 0, so only 1 counts as
    // good.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1
               ? 0
               : kHsmSignatureMismatch;
}

uint32_t ecdh_secret(const PKey &priv, const AttrBytes &peer_bytes, SecretBytes *out) {
    int id = priv ? EVP_PKEY_get_base_id(priv.get()) : 0;
    // Id 0 stands for a null key. Ed25519 keys are refused too, as they can only sign.
    if (id != EVP_PKEY_EC && id != EVP_PKEY_X25519 && id != EVP_PKEY_X448) return kHsmKeyNotValid;
    PKey peer = public_from_der(peer_bytes.data(), peer_bytes.size());
    // Bare octets name no curve, so they are read on the private key's own. A P-256 point of 65
    // bytes starts with 0x04, is therefore no DER sequence, and reaches this second attempt.
    if (!peer) peer = public_from_value(kTypeEc, curve_of(priv), peer_bytes);
    if (!peer) return kHsmInvalidInputWord;
    PkCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr), EVP_PKEY_CTX_free);
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
        return kHsmInvalidInputWord;
    out->assign(len, 0);
    if (EVP_PKEY_derive(ctx.get(), out->data(), &len) <= 0) return kHsmInvalidInputWord;
    out->resize(len);
    return 0;
}

const EVP_MD *message_hash(uint32_t type) {
    switch (type) {
        case 1:
            return EVP_md5();
        case 2:
            return EVP_sha1();
        case 3:
            return EVP_sha256();
        case 4:
            return EVP_sha384();
        case 5:
            return EVP_sha512();
        case 6:
            return EVP_sha224();
        case 8:
            return EVP_sha3_256();
        case 9:
            return EVP_sha3_384();
        case 10:
            return EVP_sha3_512();
        case 11:
            return EVP_sha3_224();
        default:
            return nullptr;
    }
}

const EVP_MD *wrap_hash(uint32_t hash_type) {
    return hash_type >= 2 && hash_type <= 6 ? message_hash(hash_type) : nullptr;
}

uint32_t rsa_aes_wrap(const PKey &wrapping, const EVP_MD *md, const SecretBytes &material,
                      AttrBytes *out, uint32_t *rsa_len) {
    if (!wrapping || EVP_PKEY_get_base_id(wrapping.get()) != EVP_PKEY_RSA) return kHsmKeyNotValid;
    SecretBytes aes = random_secret(kTypeAes, 32);
    PkCtx ctx(EVP_PKEY_CTX_new(wrapping.get(), nullptr), EVP_PKEY_CTX_free);
    size_t len = 0;
    // OAEP holds the modulus length less two digests less 2 bytes: 2048 bits with SHA-256 leave
    // 256 - 64 - 2 = 190, enough for the 32-byte key, but 1024 bits with SHA-512 leave nothing and
    // end in 0x80.
    if (aes.empty() || !ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, aes.data(), aes.size()) <= 0)
        return kHsmUnclassified;
    AttrBytes rsa(len);
    if (EVP_PKEY_encrypt(ctx.get(), rsa.data(), &len, aes.data(), aes.size()) <= 0)
        return kHsmUnclassified;
    rsa.resize(len);
    // RFC 5649 through OpenSSL's padded AES key wrap.
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // The padded wrap rounds up to 8 bytes and adds 8, so 33 bytes become 48, within the 49
    // reserved.
    AttrBytes kw(material.size() + 16);
    int n = 0, fin = 0;
    // OpenSSL refuses wrap ciphers without this flag. The setter returns nothing, hence the comma
    // expression yielding true.
    bool ok = c && (EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW), true) &&
              EVP_EncryptInit_ex(c, EVP_aes_256_wrap_pad(), nullptr, aes.data(), nullptr) == 1 &&
              EVP_EncryptUpdate(c, kw.data(), &n, material.data(),
                                static_cast<int>(material.size())) == 1 &&
              EVP_EncryptFinal_ex(c, kw.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return kHsmUnclassified;
    kw.resize(static_cast<size_t>(n + fin));
    *rsa_len = static_cast<uint32_t>(rsa.size());
    *out = std::move(rsa);
    out->insert(out->end(), kw.begin(), kw.end());
    return 0;
}

namespace {

const EVP_CIPHER *gcm_for(size_t key_len) {
    return key_len == 16   ? EVP_aes_128_gcm()
           : key_len == 24 ? EVP_aes_192_gcm()
           : key_len == 32 ? EVP_aes_256_gcm()
                           : nullptr;
}

}  // namespace

bool gcm_seal(const SecretBytes &key, const uint8_t nonce[12], const AttrBytes &aad,
              const SecretBytes &plain, AttrBytes *out) {
    const EVP_CIPHER *cipher = gcm_for(key.size());
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    out->assign(plain.size() + 16, 0);
    int n = 0, fin = 0;
    // Additional data goes in first, through a null output pointer, and the tag can be read only
    // after the final call. The ciphertext is as long as the clear text, so the tag lands right
    // behind it.
    bool ok =
        cipher && c && EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(c, out->data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c, out->data() + n, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out->data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

bool gcm_open(const SecretBytes &key, const uint8_t nonce[12], const AttrBytes &aad,
              const uint8_t *in, size_t len, SecretBytes *plain) {
    const EVP_CIPHER *cipher = gcm_for(key.size());
    // Without the length check, len - 16 would wrap around for input shorter than a tag.
    if (!cipher || len < 16) return false;
    size_t body = len - 16;
    plain->assign(body, 0);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    uint8_t tag[16];
    std::copy(in + body, in + len, tag);
    int n = 0, fin = 0;
    bool ok = c && EVP_DecryptInit_ex(c, cipher, nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(c, plain->data(), &n, in, static_cast<int>(body)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
              EVP_DecryptFinal_ex(c, plain->data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(c);
    // The clear text is written before the final call compares the tag, so it must not reach the
    // caller when that fails.
    if (!ok) plain->clear();
    return ok;
}

}  // namespace hsmsim
