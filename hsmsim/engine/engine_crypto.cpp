// EVP behind the crypto engine. The library context and the algorithms
// fetched from it are made once and shared by every node's loop thread;
// EVP objects made per call or per context are their caller's alone.
#include "engine_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "key_ops.h"

namespace hsmsim {

namespace {

// Algorithms by their OpenSSL names, fetched once.
enum Alg {
    // The three key lengths of each AES mode stand together in rising order, because aes() adds 0,
    // 1 or 2 to the 128-bit entry. The same number indexes kCipherNames, so a new entry goes into
    // both at the same place.
    kAes128Cbc,
    kAes192Cbc,
    kAes256Cbc,
    kAes128Ecb,
    kAes192Ecb,
    kAes256Ecb,
    kAes128Ctr,
    kAes192Ctr,
    kAes256Ctr,
    kAes128Gcm,
    kAes192Gcm,
    kAes256Gcm,
    kAes128Ccm,
    kAes192Ccm,
    kAes256Ccm,
    kDes3Cbc,
    kDes3Ecb,
    kRc4,
    // Must stay last: it sizes the name and pointer tables and ends the fetch loop.
    kAlgCount
};
const char *const kCipherNames[kAlgCount] = {
    "AES-128-CBC", "AES-192-CBC", "AES-256-CBC", "AES-128-ECB",  "AES-192-ECB",  "AES-256-ECB",
    "AES-128-CTR", "AES-192-CTR", "AES-256-CTR", "AES-128-GCM",  "AES-192-GCM",  "AES-256-GCM",
    "AES-128-CCM", "AES-192-CCM", "AES-256-CCM", "DES-EDE3-CBC", "DES-EDE3-ECB", "RC4"};
// Hash types 1 to 13; type 7 has no algorithm.
const char *const kDigestNames[13] = {"MD5",      "SHA1",     "SHA256",   "SHA384",   "SHA512",
                                      "SHA224",   nullptr,    "SHA3-256", "SHA3-384", "SHA3-512",
                                      "SHA3-224", "SHAKE128", "SHAKE256"};

// Algorithm pointers kept for the life of the process. An entry is null when its fetch failed or
// when the hash type has no algorithm; engine_md() and aes() pass that null on and their callers
// turn it into a status.
struct Registry {
    OSSL_LIB_CTX *libctx = nullptr;
    EVP_CIPHER *ciphers[kAlgCount] = {};
    EVP_MD *digests[13] = {};
    EVP_MAC *hmac = nullptr, *cmac = nullptr;
};

// The first caller on whichever thread fills the table while others wait in call_once. After that
// it is only read, which is why lookups take no lock.
const Registry &registry() {
    static Registry r;
    static std::once_flag once;
    std::call_once(once, [] {
        r.libctx = OSSL_LIB_CTX_new();
        // Loading a provider by hand turns off OpenSSL's automatic loading of the default one, so
        // both are named. RC4 comes from the legacy provider; leaving out the default one would
        // lose AES and the digests.
        OSSL_PROVIDER_load(r.libctx, "default");
        OSSL_PROVIDER_load(r.libctx, "legacy");
        for (int i = 0; i < kAlgCount; ++i)
            r.ciphers[i] = EVP_CIPHER_fetch(r.libctx, kCipherNames[i], nullptr);
        // Slot i holds hash type i + 1, so slot 6 (type 7) is skipped and stays null.
        for (int i = 0; i < 13; ++i)
            if (kDigestNames[i]) r.digests[i] = EVP_MD_fetch(r.libctx, kDigestNames[i], nullptr);
        r.hmac = EVP_MAC_fetch(r.libctx, "HMAC", nullptr);
        r.cmac = EVP_MAC_fetch(r.libctx, "CMAC", nullptr);
    });
    return r;
}

// The AES algorithm of `base` (the 128-bit one) for a key length.
const EVP_CIPHER *aes(Alg base, size_t key_len) {
    // A key of 24 bytes with kAes128Ccm gives step 1 and so kAes192Ccm. A length other than 16, 24
    // or 32 gives -1 and a null result.
    int step = key_len == 16 ? 0 : key_len == 24 ? 1 : key_len == 32 ? 2 : -1;
    return step < 0 ? nullptr : registry().ciphers[base + step];
}

// Picks the cipher for block_cipher() and, in CBC mode, for cmac_start(). Null means the key
// length or the mode does not fit.
const EVP_CIPHER *block_alg(bool des3, BlockMode mode, size_t key_len) {
    if (des3) {
        // The table has no 3DES counter mode. Without the mode test a Ctr request would fall
        // through to the ECB entry on the next line.
        if (key_len != 24 || mode == BlockMode::Ctr) return nullptr;
        return registry().ciphers[mode == BlockMode::Cbc ? kDes3Cbc : kDes3Ecb];
    }
    return aes(mode == BlockMode::Cbc   ? kAes128Cbc
               : mode == BlockMode::Ecb ? kAes128Ecb
                                        : kAes128Ctr,
               key_len);
}

// Runs `len` bytes through an initialised context into `out`.
uint32_t run(EVP_CIPHER_CTX *c, const uint8_t *in, size_t len, EngineBytes *out) {
    // The spare 32 bytes leave room for the block EVP may write beyond the input length; the final
    // resize cuts the buffer to what was really written.
    out->assign(len + 32, 0);
    int n = 0, m = 0;
    if (len && EVP_CipherUpdate(c, out->data(), &n, in, static_cast<int>(len)) != 1)
        return kHsmInternal;
    // With padding off, Final fails if a partial block is left over, so block_cipher() hands in
    // whole blocks only.
    if (EVP_CipherFinal_ex(c, out->data() + n, &m) != 1) return kHsmInternal;
    out->resize(static_cast<size_t>(n + m));
    return 0;
}

// Chooses the cipher and sets the nonce length but gives no key yet. The length has to be known
// before the nonce is loaded, and CCM also needs its tag length before the key, which ccm_run()
// sets in between.
uint32_t aead_start(Alg base, const SecretBytes &key, size_t iv_len, int enc, CipherCtx *c) {
    const EVP_CIPHER *alg = aes(base, key.size());
    if (!alg) return kHsmKeyNotValid;
    c->reset(EVP_CIPHER_CTX_new());
    if (!*c || EVP_CipherInit_ex2(c->get(), alg, nullptr, nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c->get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv_len), nullptr) !=
            1)
        return kHsmInternal;
    return 0;
}

// A null output pointer marks an update as additional data, which must come before the message.
// The message goes in as a single update because CCM cannot take it in parts; an empty one is left
// to ccm_run().
uint32_t aead_data(EVP_CIPHER_CTX *c, const EngineBytes &aad, const uint8_t *in, size_t len,
                   EngineBytes *out) {
    int n = 0;
    if (!aad.empty() &&
        EVP_CipherUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
        return kHsmInternal;
    out->assign(len, 0);
    if (len && EVP_CipherUpdate(c, out->data(), &n, in, static_cast<int>(len)) != 1)
        return kHsmTagMismatch;  // CCM checks its tag here
    return 0;
}

}  // namespace

// Goes through registry(), so a first call from the DRBG or TLS code also loads the providers and
// fetches every algorithm.
OSSL_LIB_CTX *engine_libctx() {
    return registry().libctx;
}

uint32_t block_cipher(bool des3, BlockMode mode, bool encrypt, const SecretBytes &key,
                      const uint8_t *iv, const uint8_t *in, size_t len, EngineBytes *out) {
    const EVP_CIPHER *alg = block_alg(des3, mode, key.size());
    if (!alg) return kHsmKeyNotValid;
    // Counter mode works on any length. With a block of 1 the length check below passes and the
    // rounding adds nothing.
    size_t block = mode == BlockMode::Ctr ? 1 : static_cast<size_t>(EVP_CIPHER_get_block_size(alg));
    if (!encrypt && len % block) return kHsmBadLength;
    EngineBytes padded(in, in + len);
    // Rounds up to whole blocks with zeros: 20 bytes become 32 for AES and 24 for 3DES, while 32
    // bytes stay 32 for AES. On decryption the check above has already made this a plain copy.
    padded.resize((len + block - 1) / block * block, 0);
    CipherCtx c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CipherInit_ex2(c.get(), alg, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1)
        return kHsmInternal;
    // EVP pads by default, which would add a block to each encryption and try to strip one on
    // decryption. Switched off, the output is as long as the padded input.
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    return run(c.get(), padded.data(), padded.size(), out);
}

CipherCtx gcm_start(bool encrypt, const SecretBytes &key, const uint8_t *iv, size_t iv_len,
                    const uint8_t *aad, size_t aad_len) {
    const EVP_CIPHER *alg = aes(kAes128Gcm, key.size());
    CipherCtx c(alg ? EVP_CIPHER_CTX_new() : nullptr);
    int n = 0;
    // The order matters: algorithm, then IV length, then key and IV together, then AAD, with data
    // only afterwards. Setting the length late would load the IV at the default 12 bytes. The
    // first failing step stops the chain, and the context is freed below.
    bool ok = c && EVP_CipherInit_ex2(c.get(), alg, nullptr, nullptr, encrypt, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv_len),
                                  nullptr) == 1 &&
              EVP_CipherInit_ex2(c.get(), nullptr, key.data(), iv, encrypt, nullptr) == 1 &&
              (aad_len == 0 ||
               EVP_CipherUpdate(c.get(), nullptr, &n, aad, static_cast<int>(aad_len)) == 1);
    if (!ok) c.reset();
    return c;
}

// GCM works as a stream, so each call writes exactly `len` bytes to `out`, which must have that
// room. Parts can be fed one after another; an empty part touches nothing.
bool gcm_update(EVP_CIPHER_CTX *c, const uint8_t *in, size_t len, uint8_t *out) {
    int n = 0;
    return len == 0 || EVP_CipherUpdate(c, out, &n, in, static_cast<int>(len)) == 1;
}

// The tag exists only after Final has run. Final writes no data for GCM but is given a buffer all
// the same. `tag` must have room for all 16 bytes, even when the caller keeps fewer.
bool gcm_seal_final(EVP_CIPHER_CTX *c, uint8_t *tag) {
    int n = 0;
    uint8_t none[16];
    return EVP_CipherFinal_ex(c, none, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kGcmTag), tag) == 1;
}

bool gcm_open_final(EVP_CIPHER_CTX *c, const uint8_t *tag, size_t tag_len) {
    uint8_t t[16], none[16];
    int n = 0;
    // This range check also bounds the copy into `t`. The copy is there because the ctrl call
    // takes a non-const pointer.
    if (tag_len < 4 || tag_len > sizeof t) return false;
    std::copy(tag, tag + tag_len, t);
    // The expected tag has to be set before Final, since Final does the comparison.
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_len), t) == 1 &&
           EVP_CipherFinal_ex(c, none, &n) == 1;
}

uint32_t gcm_encrypt(const SecretBytes &key, const EngineBytes &iv, const EngineBytes &aad,
                     const uint8_t *in, size_t len, size_t tag_len, EngineBytes *out,
                     EngineBytes *tag) {
    // gcm_start() returns null both for an unsuitable key and for an OpenSSL failure. Testing the
    // key length first lets the two get different statuses.
    if (!aes(kAes128Gcm, key.size())) return kHsmKeyNotValid;
    CipherCtx c = gcm_start(true, key, iv.data(), iv.size(), aad.data(), aad.size());
    uint8_t full[kGcmTag];
    out->assign(len, 0);
    if (!c || !gcm_update(c.get(), in, len, out->data()) || !gcm_seal_final(c.get(), full))
        return kHsmInternal;
    // A shorter tag is the front of the full one: a length of 12 keeps bytes 0 to 11. More than 16
    // is cut to 16.
    tag->assign(full, full + std::min(tag_len, kGcmTag));
    return 0;
}

uint32_t gcm_decrypt(const SecretBytes &key, const EngineBytes &iv, const EngineBytes &aad,
                     const uint8_t *in, size_t len, const EngineBytes &tag, EngineBytes *out) {
    if (!aes(kAes128Gcm, key.size())) return kHsmKeyNotValid;
    CipherCtx c = gcm_start(false, key, iv.data(), iv.size(), aad.data(), aad.size());
    out->assign(len, 0);
    if (!c || !gcm_update(c.get(), in, len, out->data())) return kHsmInternal;
    if (!gcm_open_final(c.get(), tag.data(), tag.size())) {
        // gcm_update() has already written plaintext before the tag was checked. It is wiped
        // before the clear, because clear() alone leaves the bytes in the buffer.
        OPENSSL_cleanse(out->data(), out->size());
        out->clear();
        return kHsmTagMismatch;
    }
    return 0;
}

namespace {

// Both directions of CCM. The size of `tag` sets the tag length either way; encryption fills it,
// decryption reads the expected value from it.
uint32_t ccm_run(bool encrypt, const SecretBytes &key, const EngineBytes &nonce,
                 const EngineBytes &aad, const uint8_t *in, size_t len, EngineBytes *tag,
                 EngineBytes *out) {
    CipherCtx c;
    if (uint32_t rc = aead_start(kAes128Ccm, key, nonce.size(), encrypt, &c)) return rc;
    // CCM mixes the tag length into its first block, so it is set before the key and nonce.
    // Encryption passes null because only the length is known yet.
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag->size()),
                            encrypt ? nullptr : tag->data()) != 1 ||
        EVP_CipherInit_ex2(c.get(), nullptr, key.data(), nonce.data(), encrypt, nullptr) != 1)
        return kHsmInternal;
    int n = 0;
    // An update with neither input nor output announces the total message length, which CCM needs
    // before it can take additional data.
    if (EVP_CipherUpdate(c.get(), nullptr, &n, nullptr, static_cast<int>(len)) != 1)
        return kHsmInternal;
    if (uint32_t rc = aead_data(c.get(), aad, in, len, out)) return rc;
    // An empty message still needs its data step (buffers given, length 0)
    // before the tag is made or checked.
    uint8_t none = 0;
    if (!len && EVP_CipherUpdate(c.get(), &none, &n, &none, 0) != 1)
        return encrypt ? kHsmInternal : kHsmTagMismatch;
    if (encrypt && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG,
                                       static_cast<int>(tag->size()), tag->data()) != 1)
        return kHsmInternal;
    return 0;
}

}  // namespace

uint32_t ccm_encrypt(const SecretBytes &key, const EngineBytes &nonce, const EngineBytes &aad,
                     const uint8_t *in, size_t len, size_t tag_len, EngineBytes *out,
                     EngineBytes *tag) {
    // Sized before the call, since ccm_run() reads the tag length from it.
    tag->assign(tag_len, 0);
    return ccm_run(true, key, nonce, aad, in, len, tag, out);
}

uint32_t ccm_decrypt(const SecretBytes &key, const EngineBytes &nonce, const EngineBytes &aad,
                     const uint8_t *in, size_t len, const EngineBytes &tag, EngineBytes *out) {
    EngineBytes t = tag;
    uint32_t rc = ccm_run(false, key, nonce, aad, in, len, &t, out);
    // Every failure empties the output. One that comes before the data step wipes whatever the
    // caller's buffer held already.
    if (rc) {
        OPENSSL_cleanse(out->data(), out->size());
        out->clear();
    }
    return rc;
}

uint32_t rc4_start(const SecretBytes &key, CipherCtx *ctx) {
    const EVP_CIPHER *alg = registry().ciphers[kRc4];
    if (!alg || key.empty()) return kHsmKeyNotValid;
    ctx->reset(EVP_CIPHER_CTX_new());
    // The length is set between choosing RC4 and giving the key. RC4 defaults to 16 bytes, so a
    // 5-byte key would otherwise be read past its end. The direction flag makes no difference, as
    // both directions XOR the same stream.
    if (!*ctx || EVP_CipherInit_ex2(ctx->get(), alg, nullptr, nullptr, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx->get(), static_cast<int>(key.size())) != 1 ||
        EVP_CipherInit_ex2(ctx->get(), nullptr, key.data(), nullptr, 1, nullptr) != 1)
        return kHsmInternal;
    return 0;
}

// Each call carries on where the last stopped: 10 bytes and then 6 use stream bytes 0 to 9 and 10
// to 15. Calls must therefore follow the order of the data.
uint32_t rc4_apply(EVP_CIPHER_CTX *ctx, const uint8_t *in, size_t len, EngineBytes *out) {
    out->assign(len, 0);
    int n = 0;
    if (len && EVP_CipherUpdate(ctx, out->data(), &n, in, static_cast<int>(len)) != 1)
        return kHsmInternal;
    return 0;
}

const EVP_MD *engine_md(uint32_t hash_type) {
    return hash_type >= 1 && hash_type <= 13 ? registry().digests[hash_type - 1] : nullptr;
}

bool is_shake(uint32_t hash_type) {
    return hash_type == 12 || hash_type == 13;
}

// The result has the width of the hash state, not of the digest: 64 bytes for type 4 as for type
// 5, and 32 for type 6. Words are written with their highest byte first.
EngineBytes initial_hash_value(uint32_t hash_type) {
    // FIPS 180-4 sections 5.3.4 (SHA-224), 5.3.5 (SHA-384), 5.3.6 (SHA-512).
    static const uint64_t kSha384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                        0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                        0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    static const uint64_t kSha512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                        0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                        0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    static const uint32_t kSha224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                        0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    EngineBytes out;
    if (hash_type == 4 || hash_type == 5) {
        for (uint64_t w : hash_type == 4 ? kSha384 : kSha512)
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    } else if (hash_type == 6) {
        for (uint32_t w : kSha224)
            for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

uint32_t digest_start(uint32_t hash_type, MdCtx *ctx) {
    const EVP_MD *md = engine_md(hash_type);
    if (!md) return kHsmUnsupportedOpcode;
    ctx->reset(EVP_MD_CTX_new());
    return *ctx && EVP_DigestInit_ex2(ctx->get(), md, nullptr) == 1 ? 0 : kHsmInternal;
}

uint32_t digest_update(EVP_MD_CTX *ctx, const uint8_t *in, size_t len) {
    return !len || EVP_DigestUpdate(ctx, in, len) == 1 ? 0 : kHsmInternal;
}

// `len` counts only for the extendable-output types. For the others the buffer starts at EVP's
// maximum and is cut to the real size, 32 bytes for SHA-256. The context needs a new
// digest_start() before it is used again.
uint32_t digest_finish(EVP_MD_CTX *ctx, size_t len, EngineBytes *out) {
    const EVP_MD *md = EVP_MD_CTX_get0_md(ctx);
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
        out->assign(len, 0);
        return EVP_DigestFinalXOF(ctx, out->data(), len) == 1 ? 0 : kHsmInternal;
    }
    out->assign(EVP_MAX_MD_SIZE, 0);
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx, out->data(), &n) != 1) return kHsmInternal;
    out->resize(n);
    return 0;
}

uint32_t hmac_start(uint32_t hash_type, const SecretBytes &key, MacCtx *ctx) {
    const EVP_MD *md = engine_md(hash_type);
    if (!md || is_shake(hash_type)) return kHsmUnsupportedOpcode;
    // An empty key must stop here: its data pointer may be null, which EVP_MAC_init takes to mean
    // a key set earlier.
    if (key.empty()) return kHsmKeyNotValid;
    ctx->reset(EVP_MAC_CTX_new(registry().hmac));
    // The MAC looks its digest up by name, so the fetched object only supplies that name. Length 0
    // tells the constructor to measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                               OSSL_MAC_PARAM_DIGEST, const_cast<char *>(EVP_MD_get0_name(md)), 0),
                           OSSL_PARAM_construct_end()};
    return *ctx && EVP_MAC_init(ctx->get(), key.data(), key.size(), params) == 1 ? 0
                                                                                 : kHsmInternal;
}

// OpenSSL's CMAC is told its block cipher by the CBC name. A 24-byte key fits both AES-192 and
// 3DES, so `des3` decides.
uint32_t cmac_start(bool des3, const SecretBytes &key, MacCtx *ctx) {
    const EVP_CIPHER *alg = block_alg(des3, BlockMode::Cbc, key.size());
    if (!alg) return kHsmKeyNotValid;
    ctx->reset(EVP_MAC_CTX_new(registry().cmac));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER,
                                         const_cast<char *>(EVP_CIPHER_get0_name(alg)), 0),
        OSSL_PARAM_construct_end()};
    return *ctx && EVP_MAC_init(ctx->get(), key.data(), key.size(), params) == 1 ? 0
                                                                                 : kHsmInternal;
}

uint32_t mac_update(EVP_MAC_CTX *ctx, const uint8_t *in, size_t len) {
    return !len || EVP_MAC_update(ctx, in, len) == 1 ? 0 : kHsmInternal;
}

// Gives the full MAC, cut to what was written: 16 bytes for an AES CMAC, 8 for 3DES.
uint32_t mac_finish(EVP_MAC_CTX *ctx, EngineBytes *out) {
    out->assign(EVP_MAX_MD_SIZE, 0);
    size_t n = 0;
    if (EVP_MAC_final(ctx, out->data(), &n, out->size()) != 1) return kHsmInternal;
    out->resize(n);
    return 0;
}

// Both buffers must hold at least `len` bytes; a length of 0 counts as equal.
bool same_bytes(const uint8_t *a, const uint8_t *b, size_t len) {
    return CRYPTO_memcmp(a, b, len) == 0;
}

}  // namespace hsmsim
