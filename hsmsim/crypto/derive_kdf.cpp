// See derive_kdf.h. The MACs and HKDF are OpenSSL's; only the counter
// loop of SP 800-108 and the split's share rule are composed here.
#include "derive_kdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace hsmsim {

namespace {

// The two nonzero status words: kInvalidInput for a request that cannot be met as given (a bad
// width, a length or counter that does not fit, a key CMAC has no AES for), kFailed when an
// OpenSSL call fails.
constexpr uint32_t kInvalidInput = 0x81, kFailed = 0x80;

using MacCtx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

bool width_ok(uint32_t bits, bool zero_ok) {
    return (zero_ok && bits == 0) || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Big-endian, the top byte first: 320 in 16 bits becomes 01 40. The shift is signed so that it can
// go below zero and end the loop; with 0 bits it starts at -8 and nothing is appended, which is
// how counter_kdf leaves out the length field.
void append_be(AttrBytes &b, uint64_t v, uint32_t bits) {
    for (int shift = static_cast<int>(bits) - 8; shift >= 0; shift -= 8)
        b.push_back(static_cast<uint8_t>(v >> shift));
}

// A MAC context keyed with `key`: HMAC with the digest, or CMAC over the
// AES of the key's size.
MacCtx mac_ctx(CounterPrf prf, const SecretBytes &key, const char *digest = "SHA256") {
    bool cmac = prf == CounterPrf::CmacAes;
    MacCtx none(nullptr, EVP_MAC_CTX_free);
    const char *cipher = key.size() == 16   ? "AES-128-CBC"
                         : key.size() == 24 ? "AES-192-CBC"
                         : key.size() == 32 ? "AES-256-CBC"
                                            : nullptr;
    if (cmac && !cipher) return none;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, cmac ? "CMAC" : "HMAC", nullptr);
    if (!mac) return none;
    MacCtx ctx(EVP_MAC_CTX_new(mac), EVP_MAC_CTX_free);
    // The context holds its own reference to the algorithm, so the fetched one is released at
    // once, whether or not the context was made.
    EVP_MAC_free(mac);
    OSSL_PARAM params[] = {cmac ? OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER,
                                                                   const_cast<char *>(cipher), 0)
                                : OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                                   const_cast<char *>(digest), 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return none;
    return ctx;
}

}  // namespace

// The width and length checks come before out is touched. After them out is cleared and grown
// block by block, so only a return of 0 means it holds a usable key.
uint32_t counter_kdf(const CounterKdf &k, const SecretBytes &key, size_t len, SecretBytes *out) {
    if (!width_ok(k.counter_bits, false) || !width_ok(k.length_bits, true) || key.empty() || !len)
        return kInvalidInput;
    uint64_t length_in_bits = uint64_t{len} * 8;
    // The bit length must fit its field: with 8 bits, 31 bytes (248) pass and 32 bytes (256) are
    // refused.
    if (k.length_bits && k.length_bits < 32 && length_in_bits >> k.length_bits)
        return kInvalidInput;
    AttrBytes input = k.fixed_input;
    // A fixed input replaces label, context and length field together; an empty one means that
    // they are used.
    if (input.empty()) {
        input = k.label;
        input.push_back(0);
        input.insert(input.end(), k.context.begin(), k.context.end());
        append_be(input, length_in_bits, k.length_bits);
    }
    MacCtx base = mac_ctx(k.prf, key, k.digest);
    // mac_ctx gives null both for a key size CMAC has no AES for and for an OpenSSL failure; with
    // CMAC both are reported as bad input.
    if (!base) return k.prf == CounterPrf::CmacAes ? kInvalidInput : kFailed;
    out->clear();
    for (uint64_t i = 1; out->size() < len; ++i) {
        // The counter must not wrap, or blocks would repeat. An 8-bit counter allows blocks 1 to
        // 255, which with SHA-256 is 8160 bytes; block 256 is refused.
        if (k.counter_bits < 32 && i >> k.counter_bits) return kInvalidInput;
        // Every block starts from a copy of the keyed context, so the key is set up once and no
        // block's input carries over into the next.
        MacCtx ctx(EVP_MAC_CTX_dup(base.get()), EVP_MAC_CTX_free);
        AttrBytes counter;
        append_be(counter, i, k.counter_bits);
        uint8_t block[EVP_MAX_MD_SIZE];
        size_t n = 0;
        if (!ctx || EVP_MAC_update(ctx.get(), counter.data(), counter.size()) != 1 ||
            EVP_MAC_update(ctx.get(), input.data(), input.size()) != 1 ||
            EVP_MAC_final(ctx.get(), block, &n, sizeof block) != 1)
            return kFailed;
        // The last block is cut to what is still missing: 40 bytes with SHA-256 take 32 from the
        // first block and 8 from the second.
        out->insert(out->end(), block, block + std::min(n, len - out->size()));
        OPENSSL_cleanse(block, sizeof block);
    }
    return 0;
}

// The result is the whole MAC, 16 bytes for CMAC and the digest's size for HMAC. It is assigned
// only after the final call succeeds, so out keeps its old content on an error.
uint32_t mac_once(CounterPrf prf, const char *digest, const SecretBytes &key,
                  const SecretBytes &data, SecretBytes *out) {
    MacCtx ctx = mac_ctx(prf, key, digest);
    if (!ctx) return prf == CounterPrf::CmacAes ? kInvalidInput : kFailed;
    uint8_t block[EVP_MAX_MD_SIZE];
    size_t n = 0;
    if (EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), block, &n, sizeof block) != 1)
        return kFailed;
    out->assign(block, block + n);
    OPENSSL_cleanse(block, sizeof block);
    return 0;
}

uint32_t x963_kdf(const char *digest, const SecretBytes &z, const AttrBytes &info, size_t len,
                  SecretBytes *out) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    // The parameters point into digest, z and info without copying them, so all three must stay in
    // place until the derive call. The casts only satisfy the constructors, as these are inputs.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(z.data()),
                                          z.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end()};
    out->assign(len, 0);
    const bool ok = ctx && EVP_KDF_derive(ctx, out->data(), len, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok ? 0 : kFailed;
}

uint32_t hkdf(const EVP_MD *md, const SecretBytes &ikm, const AttrBytes &salt,
              const AttrBytes &info, size_t len, SecretBytes *out) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    // n goes in as the buffer's size and comes back as the bytes written; anything but the full
    // len counts as a failure. More than 255 digest lengths is refused by HKDF itself and ends as
    // kFailed.
    out->assign(len, 0);
    size_t n = len;
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, md) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1 &&
              (salt.empty() ||
               EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1) &&
              (info.empty() ||
               EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1) &&
              EVP_PKEY_derive(ctx, out->data(), &n) == 1 && n == len;
    EVP_PKEY_CTX_free(ctx);
    return ok ? 0 : kFailed;
}

// The MAC input is 17 bytes: the 5 letters, then i, n and block in 4 bytes each. A change to this
// layout or order changes the shares, and nodes that run the split again would no longer agree.
// The share comes back empty when OpenSSL fails.
SecretBytes split_share(const SecretBytes &source, uint32_t i, uint32_t n) {
    SecretBytes share;
    MacCtx base = mac_ctx(CounterPrf::Hmac, source);
    for (uint32_t block = 0; base && share.size() < source.size(); ++block) {
        MacCtx ctx(EVP_MAC_CTX_dup(base.get()), EVP_MAC_CTX_free);
        AttrBytes input = {'s', 'p', 'l', 'i', 't'};
        append_be(input, i, 32);
        append_be(input, n, 32);
        append_be(input, block, 32);
        uint8_t out[EVP_MAX_MD_SIZE];
        size_t len = 0;
        if (!ctx || EVP_MAC_update(ctx.get(), input.data(), input.size()) != 1 ||
            EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1)
            return {};
        // A 48-byte source takes 32 bytes from block 0 and 16 from block 1.
        share.insert(share.end(), out, out + std::min(len, source.size() - share.size()));
        OPENSSL_cleanse(out, sizeof out);
    }
    return share;
}

// XOR of all the shares gives the source back. With one byte 5A and the others 0F and 33, the last
// is 66, and 0F ^ 33 ^ 66 is 5A. The other shares must be as long as the source; an empty or
// shorter one leaves the remaining bytes unmasked by it.
SecretBytes last_share(const SecretBytes &source, const std::vector<SecretBytes> &others) {
    SecretBytes last = source;
    for (const SecretBytes &s : others)
        for (size_t j = 0; j < last.size() && j < s.size(); ++j) last[j] ^= s[j];
    return last;
}

// The parts are hashed without lengths or separators, so both ends must feed the same bytes in the
// same order to get the same 64 bytes. An empty result means that a digest call failed.
SecretBytes kek_kdf(const SecretBytes &z, const std::string &text1, const AttrBytes &data,
                    const AttrBytes &x, const std::string &text2) {
    SecretBytes out(64, 0);
    const uint8_t zero[4] = {};
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned n = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, zero, sizeof zero) == 1 &&
              EVP_DigestUpdate(ctx, z.data(), z.size()) == 1 &&
              EVP_DigestUpdate(ctx, text1.data(), text1.size()) == 1 &&
              EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
              EVP_DigestUpdate(ctx, x.data(), x.size()) == 1 &&
              EVP_DigestUpdate(ctx, text2.data(), text2.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, out.data(), &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) out.clear();
    return out;
}

}  // namespace hsmsim
