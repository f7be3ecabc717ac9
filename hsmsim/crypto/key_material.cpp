// Key material on OpenSSL 3.0's EVP interface. Every OpenSSL object made
// here is freed before return or handed out owned; the DSA parameter cache
// is the only shared state and is guarded by its own mutex.
#include "key_material.h"

#include "frp_curve.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

namespace hsmsim {

namespace {

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

CtxPtr ctx_named(const char *name) {
    return CtxPtr(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr), EVP_PKEY_CTX_free);
}

// The number as big-endian bytes, padded on the left with zeros to width: a 255-byte value with
// width 256 gets one leading zero. A width below the number's own size never cuts it, and the
// default 0 gives the shortest form. Empty if the key lacks the parameter.
AttrBytes bn_param(const PKey &k, const char *name, size_t width = 0) {
    BIGNUM *bn = nullptr;
    if (!EVP_PKEY_get_bn_param(k.get(), name, &bn)) return {};
    BnPtr owned(bn, BN_free);
    size_t n = static_cast<size_t>(BN_num_bytes(bn));
    AttrBytes out(width > n ? width : n, 0);
    BN_bn2bin(bn, out.data() + (out.size() - n));
    return out;
}

// A key from parameters, public only or whole.
PKey from_params(const char *alg, OSSL_PARAM_BLD *bld, int selection) {
    // This call copies what was pushed into the builder, so the callers' BIGNUMs need to live only
    // until it returns. The builder itself stays the caller's to free; the params array is freed
    // here.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    CtxPtr ctx = ctx_named(alg);
    EVP_PKEY *k = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0)
        EVP_PKEY_fromdata(ctx.get(), &k, selection, params);
    OSSL_PARAM_free(params);
    return k ? own_pkey(k) : nullptr;
}

// The curves whose keys OpenSSL treats as algorithms of their own, not as groups of "EC". Null
// sends the caller on to the Weierstrass path.
const char *raw_curve_name(uint32_t curve) {
    switch (curve) {
        case kNidX25519:
            return "X25519";
        case kNidX448:
            return "X448";
        case kNidEd25519:
            return "ED25519";
        default:
            return nullptr;
    }
}

}  // namespace

// An empty result means that the generator failed, or that len was 0.
SecretBytes random_secret(uint32_t type, size_t len) {
    SecretBytes v(len, 0);
    if (len && RAND_bytes(v.data(), static_cast<int>(len)) != 1) return {};
    if (type == kTypeDes3 || type == kTypeDes) {
        for (uint8_t &b : v) {
            // DES bytes carry odd parity in their lowest bit. The upper seven bits are counted and
            // the lowest set only if the count is even: 03 keeps one upper bit and becomes 02,
            // while 06 has two and becomes 07.
            uint8_t ones = static_cast<uint8_t>(__builtin_popcount(b & 0xFE));
            b = static_cast<uint8_t>((b & 0xFE) | ((ones & 1) ? 0 : 1));
        }
    }
    return v;
}

// The check value is the first three bytes of a zero block encrypted under the key, or for a
// generic secret of HMAC-SHA-256 over 16 zero bytes. Any other type, or a size the cipher does not
// take, gives an empty result.
AttrBytes key_check_value(uint32_t type, const SecretBytes &value) {
    uint8_t out[EVP_MAX_MD_SIZE] = {};
    const EVP_CIPHER *cipher = nullptr;
    if (type == kTypeAes) {
        cipher = value.size() == 16   ? EVP_aes_128_ecb()
                 : value.size() == 24 ? EVP_aes_192_ecb()
                 : value.size() == 32 ? EVP_aes_256_ecb()
                                      : nullptr;
    } else if (type == kTypeDes3 && value.size() == 24) {
        cipher = EVP_des_ede3_ecb();
    } else if (type == kTypeGeneric && !value.empty()) {
        static const uint8_t zero[16] = {};
        unsigned int len = 0;
        if (!HMAC(EVP_sha256(), value.data(), static_cast<int>(value.size()), zero, sizeof zero,
                  out, &len))
            return {};
        return AttrBytes(out, out + 3);
    }
    if (!cipher) return {};
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    static const uint8_t zero_block[16] = {};
    int len = 0;
    // ECB takes no IV. The input is exactly one block, 16 bytes for AES and 8 for triple DES, so
    // the update yields the whole ciphertext and no final call is needed.
    bool ok = c && EVP_EncryptInit_ex(c, cipher, nullptr, value.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_EncryptUpdate(c, out, &len, zero_block, EVP_CIPHER_get_block_size(cipher)) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok ? AttrBytes(out, out + 3) : AttrBytes{};
}

// The size and exponent are set after keygen_init, which the setters require. OpenSSL may refuse a
// size or exponent, and then the result is null.
PKey generate_rsa(uint32_t bits, uint64_t exponent) {
    CtxPtr ctx = ctx_named("RSA");
    BnPtr e(BN_new(), BN_free);
    EVP_PKEY *k = nullptr;
    if (!ctx || !e || !BN_set_word(e.get(), exponent) || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &k) <= 0)
        return nullptr;
    return own_pkey(k);
}

PKey generate_dsa(uint32_t prime_bits) {
    // Domain parameters take long to make; like most HSMs' fixed groups,
    // one set per size serves every key of that size.
    static std::mutex mu;
    static std::map<uint32_t, PKey> params;
    PKey p;
    {
        // The lock is held while parameters are made, so threads that ask for the same size at
        // once wait and share one set. It also makes callers of other sizes wait.
        std::lock_guard<std::mutex> lock(mu);
        PKey &slot = params[prime_bits];
        // A failed generation leaves the slot null, so the next call for that size tries again.
        if (!slot) {
            CtxPtr ctx = ctx_named("DSA");
            EVP_PKEY *made = nullptr;
            if (ctx && EVP_PKEY_paramgen_init(ctx.get()) > 0 &&
                EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), static_cast<int>(prime_bits)) > 0 &&
                EVP_PKEY_paramgen(ctx.get(), &made) > 0)
                slot = own_pkey(made);
        }
        // The handle is copied under the lock, and the key is then generated from the copy with
        // the lock released.
        p = slot;
    }
    if (!p) return nullptr;
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &k) <= 0)
        return nullptr;
    return own_pkey(k);
}

// The raw curves and FRP256v1 are checked first because OpenSSL has no built-in group for them;
// for the others the test is whether it can build the group.
bool curve_known(uint32_t curve) {
    if (raw_curve_name(curve) || curve == kCurveFrp) return true;
    EC_GROUP *g = EC_GROUP_new_by_curve_name(static_cast<int>(curve));
    EC_GROUP_free(g);
    return g != nullptr;
}

PKey generate_ec(uint32_t curve) {
    EVP_PKEY *k = nullptr;
    // The order matters: the raw curves and FRP256v1 are taken out first, as the named-curve path
    // below can make neither.
    if (const char *raw = raw_curve_name(curve)) {
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, raw);
        return k ? own_pkey(k) : nullptr;
    }
    if (!curve_known(curve)) return nullptr;
    if (curve == kCurveFrp) {
        k = frp_generate();
        return k ? own_pkey(k) : nullptr;
    }
    CtxPtr ctx = ctx_named("EC");
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), static_cast<int>(curve)) <= 0 ||
        EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &k) <= 0)
        return nullptr;
    return own_pkey(k);
}

// Encoding only the public part and decoding it again gives a separate key object without the
// private part. Null if either step fails.
PKey public_half(const PKey &pair) {
    AttrBytes der = public_der(pair);
    return der.empty() ? nullptr : public_from_der(der.data(), der.size());
}

// The raw curve keys count as EC here, and curve_of tells them apart. Null keys and other
// algorithms give -1, so the result can be compared with a type without a null check first.
int key_type_of(const PKey &key) {
    if (!key) return -1;
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA:
            return kTypeRsa;
        case EVP_PKEY_DSA:
            return kTypeDsa;
        case EVP_PKEY_EC:
        case EVP_PKEY_X25519:
        case EVP_PKEY_X448:
        case EVP_PKEY_ED25519:
            return kTypeEc;
        default:
            return -1;
    }
}

// The result is an identifier that generate_ec accepts, or 0 for a null key, a key without a curve
// or a curve not recognised.
uint32_t curve_of(const PKey &key) {
    if (!key) return 0;
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_X25519:
            return kNidX25519;
        case EVP_PKEY_X448:
            return kNidX448;
        case EVP_PKEY_ED25519:
            return kNidEd25519;
        case EVP_PKEY_EC: {
            char name[80] = {};
            size_t len = 0;
            // A key with explicit parameters may have no group name. FRP256v1 keys are made that
            // way, so the numbers decide before the curve is given up as unknown.
            if (!EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, name,
                                                sizeof name, &len))
                return is_frp_key(key.get()) ? kCurveFrp : 0;
            int nid = OBJ_sn2nid(name);
            // The group name can be OpenSSL's short name, such as prime256v1, or the NIST one,
            // such as P-256; the second lookup covers the latter.
            if (nid == NID_undef) nid = EC_curve_nist2nid(name);
            return nid == NID_undef ? 0 : static_cast<uint32_t>(nid);
        }
        default:
            return 0;
    }
}

std::map<uint32_t, AttrBytes> public_attributes(const PKey &key, uint32_t type, bool is_private) {
    std::map<uint32_t, AttrBytes> a;
    if (type == kTypeRsa) {
        int bits = EVP_PKEY_get_bits(key.get());
        // Rounded up to whole bytes, and used as the modulus width: 2048 bits give 256 bytes, and
        // for a private key a vendor value of 640.
        size_t bytes = static_cast<size_t>(bits + 7) / 8;
        a[attrid::kModulus] = bn_param(key, OSSL_PKEY_PARAM_RSA_N, bytes);
        a[attrid::kModulusBits] = be32_bytes(static_cast<uint32_t>(bits));
        a[attrid::kPublicExponent] =
            minimal_be(stored_number(bn_param(key, OSSL_PKEY_PARAM_RSA_E)));
        // The CRT parts (two primes, two exponents, the coefficient) of a
        // private key take two and a half modulus lengths.
        if (is_private)
            a[attrid::kVendorDefined] = be32_bytes(static_cast<uint32_t>(bytes * 5 / 2));
    } else if (type == kTypeDsa) {
        AttrBytes p = bn_param(key, OSSL_PKEY_PARAM_FFC_P);
        a[attrid::kPrime] = p;
        a[attrid::kSubprime] = bn_param(key, OSSL_PKEY_PARAM_FFC_Q);
        // The base is padded to the prime's length, since it can have leading zero bytes that the
        // shortest form would drop.
        a[attrid::kBase] = bn_param(key, OSSL_PKEY_PARAM_FFC_G, p.size());
        a[attrid::kModulusBits] = be32_bytes(static_cast<uint32_t>(p.size() * 8));
        a[attrid::kPrimeBits] = be32_bytes(static_cast<uint32_t>(p.size() * 8));
    } else if (type == kTypeEc) {
        // For EC keys this attribute holds the curve identifier, not a size in bits.
        a[attrid::kModulusBits] = be32_bytes(curve_of(key));
        // The public point (Weierstrass curves) or raw public key (the
        // Edwards and Montgomery curves), for private halves too.
        AttrBytes point = export_public(key, type);
        if (!point.empty()) a[attrid::kModulus] = point;
    }
    return a;
}

// The form depends on the type: modulus then exponent for RSA, the DER public key for DSA, the raw
// key or the encoded point for the curves. Except for RSA, public_from_value reads these forms
// back. Empty on any failure.
AttrBytes export_public(const PKey &key, uint32_t type) {
    if (!key) return {};
    if (type == kTypeRsa) {
        AttrBytes n = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
        // The exponent is padded to the modulus length, so the two halves are equal and a reader
        // can split in the middle: a 2048-bit key gives 512 bytes, with 65537 in the last three.
        // The size check below catches an exponent that is missing or longer than the modulus.
        AttrBytes e = bn_param(key, OSSL_PKEY_PARAM_RSA_E, n.size());
        if (n.empty() || e.size() != n.size()) return {};
        n.insert(n.end(), e.begin(), e.end());
        return n;
    }
    if (type == kTypeDsa) return public_der(key);
    int id = EVP_PKEY_get_base_id(key.get());
    if (id == EVP_PKEY_X25519 || id == EVP_PKEY_X448 || id == EVP_PKEY_ED25519) {
        size_t len = 0;
        // The first call only asks for the length, the second fills a buffer of that size.
        if (!EVP_PKEY_get_raw_public_key(key.get(), nullptr, &len)) return {};
        AttrBytes out(len);
        if (!EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len)) return {};
        return out;
    }
    size_t len = 0;
    if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len))
        return {};
    AttrBytes out(len);
    if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), len, &len))
        return {};
    return out;
}

// n and e are declared outside the condition because the builder holds only pointers to them until
// from_params has run. A zero exponent or empty modulus is refused before anything is allocated.
PKey rsa_public_from(const AttrBytes &modulus, uint64_t exponent) {
    if (modulus.empty() || exponent == 0) return nullptr;
    BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr), BN_free);
    BnPtr e(BN_new(), BN_free);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    PKey k;
    if (n && e && bld && BN_set_word(e.get(), exponent) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()))
        k = from_params("RSA", bld, EVP_PKEY_PUBLIC_KEY);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

// Both buffers are big-endian and must hold len bytes, so a shorter private exponent needs leading
// zeros. No primes are given, so the key works from n, e and d without the CRT parts.
PKey rsa_private_from(const uint8_t *modulus, const uint8_t *private_exponent, size_t len,
                      uint64_t exponent) {
    if (!len || exponent == 0) return nullptr;
    const int n_len = static_cast<int>(len);
    BnPtr n(BN_bin2bn(modulus, n_len, nullptr), BN_free);
    BnPtr e(BN_new(), BN_free);
    // The private exponent is kept in OpenSSL's secure heap where one is set up, and is wiped when
    // freed.
    BnPtr d(BN_secure_new(), BN_clear_free);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    PKey k;
    if (n && e && d && bld && BN_set_word(e.get(), exponent) &&
        BN_bin2bn(private_exponent, n_len, d.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()))
        k = from_params("RSA", bld, EVP_PKEY_KEYPAIR);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

// RSA gives null here, as its keys are built by rsa_public_from from a modulus and exponent.
PKey public_from_value(uint32_t type, uint32_t curve, const AttrBytes &value) {
    if (value.empty()) return nullptr;
    if (type == kTypeDsa) {
        PKey k = public_from_der(value.data(), value.size());
        // The DER can hold a valid key of another algorithm, so the type is checked after
        // decoding. A failed decode is null, which key_type_of reports as -1, and so ends here
        // too.
        return key_type_of(k) == static_cast<int>(kTypeDsa) ? k : nullptr;
    }
    if (type != kTypeEc) return nullptr;
    int raw_id = curve == kNidX25519    ? EVP_PKEY_X25519
                 : curve == kNidX448    ? EVP_PKEY_X448
                 : curve == kNidEd25519 ? EVP_PKEY_ED25519
                                        : 0;
    // The raw curves take the bare key bytes, and OpenSSL refuses a value of the wrong length.
    if (raw_id) {
        EVP_PKEY *k = EVP_PKEY_new_raw_public_key(raw_id, nullptr, value.data(), value.size());
        return k ? own_pkey(k) : nullptr;
    }
    const char *group = OBJ_nid2sn(static_cast<int>(curve));
    if (!group || !curve_known(curve)) return nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    PKey k;
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, value.data(), value.size()))
        k = from_params("EC", bld, EVP_PKEY_PUBLIC_KEY);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

// PKCS#8 DER, which private_from_der reads back. OpenSSL allocates the buffer because buf is null;
// it holds the private key in plain, so it is wiped before it is freed.
SecretBytes private_der(const PKey &key) {
    PKCS8_PRIV_KEY_INFO *p8 = key ? EVP_PKEY2PKCS8(key.get()) : nullptr;
    unsigned char *buf = nullptr;
    int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &buf) : -1;
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (len <= 0) return {};
    SecretBytes out(buf, buf + len);
    OPENSSL_clear_free(buf, static_cast<size_t>(len));
    return out;
}

AttrBytes public_der(const PKey &key) {
    unsigned char *buf = nullptr;
    int len = key ? i2d_PUBKEY(key.get(), &buf) : -1;
    if (len <= 0) return {};
    AttrBytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

PKey private_from_der(const uint8_t *p, size_t len) {
    // The decoder moves the pointer it is given, so it gets a copy. It works out by itself whether
    // the input is PKCS#8 or an algorithm's own private key form.
    const unsigned char *q = p;
    EVP_PKEY *k = d2i_AutoPrivateKey(nullptr, &q, static_cast<long>(len));
    return k ? own_pkey(k) : nullptr;
}

PKey public_from_der(const uint8_t *p, size_t len) {
    const unsigned char *q = p;
    EVP_PKEY *k = d2i_PUBKEY(nullptr, &q, static_cast<long>(len));
    return k ? own_pkey(k) : nullptr;
}

// HMAC-SHA-256 or HMAC-SHA-1 as the flag says, iterated as often as asked; a failure gives an
// empty secret, not a partly filled one.
SecretBytes pbkdf2(const AttrBytes &password, const AttrBytes &salt, uint32_t iterations,
                   bool sha256, size_t len) {
    SecretBytes out(len, 0);
    if (PKCS5_PBKDF2_HMAC(
            reinterpret_cast<const char *>(password.data()), static_cast<int>(password.size()),
            salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations),
            sha256 ? EVP_sha256() : EVP_sha1(), static_cast<int>(len), out.data()) != 1)
        return {};
    return out;
}

}  // namespace hsmsim
