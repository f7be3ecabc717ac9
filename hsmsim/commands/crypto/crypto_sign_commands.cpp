// ECDSA and EdDSA on the crypto engine: signing with a stored key (0x601e,
// 0x681e) and verification with a stored key (class 4) or a given public
// key (class 1) (0x701e, 0x781e). ECDSA signs with the caller's k (a zero k
// asks for a random one) by OpenSSL's group and number arithmetic, since
// its EVP interface takes no k; verification is OpenSSL's. A request with
// L = 0 in `param1` is a probe: signing answers 183 with the 2-byte 2L of
// the key, verification 183 with L (the SDK halves the first and not the
// second). Pure Ed25519 only: a dom2 prefix (Ed25519ctx, Ed25519ph) is
// answered 0x07, as OpenSSL 3.0 has neither. A signature that does not
// verify is 0x12. Handlers run on the node's loop thread.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "byte_order.h"
#include "command_table.h"
#include "engine_curves.h"
#include "engine_request.h"
#include "key_material.h"
#include "key_ops.h"

namespace hsmsim {

namespace {

constexpr uint16_t kClassKeyGiven = 1, kClassStoredKey = 4;
constexpr size_t kEdReserved = 120;  // zero bytes after the key handle of an EdDSA signing
constexpr uint16_t kEd25519Length = 32;

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

Bn fresh() {
    return Bn(BN_new(), BN_clear_free);
}

uint16_t field_of(uint16_t L) {
    return static_cast<uint16_t>((L + 7u) & ~7u);
}

// A probe's answer: 183 and the length word when there is room for it.
void probe_answer(const Request &req, uint16_t length, Answer &a) {
    engine_fail(a, kHsmBufferSmall);
    if (req.view.rlen < 2) return;
    a.data.assign(2, 0);
    put_be16(a.data.data(), length);
}

// The engine curve of a stored EC key, or null.
const EngineCurve *curve_of_key(const KeyObject &k) {
    return k.pkey ? curve_by_nid(static_cast<int>(curve_of(k.pkey))) : nullptr;
}

// s = k⁻¹ (e + r d) mod n with r = x(kG) mod n, e the digest's leftmost bits
// of the order's length. A zero k is replaced by a random one.
bool ecdsa_with_k(const EngineCurve &c, const BIGNUM *d, const uint8_t *k_field,
                  const uint8_t *digest, size_t digest_len, uint8_t *r_out, uint8_t *s_out) {
    EcGroup group = group_of(c);
    BnCtx bc(BN_CTX_secure_new(), BN_CTX_free);
    if (!group || !bc) return false;
    const BIGNUM *n = EC_GROUP_get0_order(group.get());
    Bn k(BN_bin2bn(k_field, c.L, nullptr), BN_clear_free),
        r = fresh(), s = fresh(),
        e(BN_bin2bn(digest, static_cast<int>(digest_len), nullptr), BN_clear_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> kg(EC_POINT_new(group.get()),
                                                           EC_POINT_free);
    if (!k || !r || !s || !e || !kg) return false;
    bool random = BN_is_zero(k.get());
    int excess = static_cast<int>(digest_len * 8) - BN_num_bits(n);
    if (excess > 0 && !BN_rshift(e.get(), e.get(), excess)) return false;
    for (int tries = 0; tries < 8; ++tries) {
        if (random && !BN_priv_rand_range(k.get(), n)) return false;
        if (BN_is_zero(k.get()) || BN_cmp(k.get(), n) >= 0) {
            if (random) continue;
            return false;
        }
        bool ok =
            EC_POINT_mul(group.get(), kg.get(), k.get(), nullptr, nullptr, bc.get()) &&
            EC_POINT_get_affine_coordinates(group.get(), kg.get(), r.get(), nullptr, bc.get()) &&
            BN_nnmod(r.get(), r.get(), n, bc.get()) &&
            BN_mod_mul(s.get(), r.get(), d, n, bc.get()) &&
            BN_mod_add(s.get(), s.get(), e.get(), n, bc.get()) &&
            BN_mod_inverse(k.get(), k.get(), n, bc.get()) &&
            BN_mod_mul(s.get(), s.get(), k.get(), n, bc.get());
        if (!ok) return false;
        if (!BN_is_zero(r.get()) && !BN_is_zero(s.get()))
            return BN_bn2binpad(r.get(), r_out, c.L) == c.L &&
                   BN_bn2binpad(s.get(), s_out, c.L) == c.L;
        if (!random) return false;
    }
    return false;
}

// The inputs of an ECDSA signing: the length word, k, the key handle, the
// digest (rounded up to 8).
void ecdsa_sign(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    const uint16_t L = v.param1 >> 8, F = field_of(L);
    EngineInput in(req.data);
    uint64_t word = 0, handle = 0;
    const uint8_t *k = nullptr, *digest = nullptr;
    bool read = in.take_be64(&word) && (k = in.take(F)) && in.take_be64(&handle);
    size_t digest_len = word & 0xFFFF;
    if (read) digest = in.take((digest_len + 7) & ~size_t{7});
    if (!read || !digest) return engine_fail(a, kHsmInvalidInput);
    KeyObject *key = engine_key(ctx, req, handle, a);
    if (!key) return;
    const EngineCurve *c = curve_of_key(*key);
    if (key->key_class != kClassPrivate || !c || c->kind != CurveKind::Weierstrass)
        return engine_fail(a, kHsmKeyNotValid);
    if (L == 0) return probe_answer(req, static_cast<uint16_t>(2 * c->L), a);
    if (L != c->L) return engine_fail(a, kHsmInvalidInput);
    BIGNUM *raw = nullptr;
    EVP_PKEY_get_bn_param(key->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw);
    Bn d(raw, BN_clear_free);
    // Sign2 asks for the length word before r and s.
    size_t at = v.rlen == 2u * F + 2 ? 2 : 0;
    a.data.assign(at + 2u * F, 0);
    if (at) put_be16(a.data.data(), static_cast<uint16_t>(2 * L));
    if (!d || !ecdsa_with_k(*c, d.get(), k, digest, digest_len, a.data.data() + at,
                            a.data.data() + at + F))
        return engine_fail(a, kHsmInvalidInput);
}

// OpenSSL's verification of r and s (L bytes each, big-endian) over a digest.
bool ecdsa_holds(EVP_PKEY *key, uint16_t L, const uint8_t *r, const uint8_t *s,
                 const uint8_t *digest, size_t digest_len) {
    ECDSA_SIG *sig = ECDSA_SIG_new();
    BIGNUM *br = BN_bin2bn(r, L, nullptr), *bs = BN_bin2bn(s, L, nullptr);
    if (!sig || !br || !bs || !ECDSA_SIG_set0(sig, br, bs)) {
        BN_free(br);
        BN_free(bs);
        ECDSA_SIG_free(sig);
        return false;
    }
    unsigned char *der = nullptr;
    int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = der_len > 0 && c && EVP_PKEY_verify_init(c) > 0 &&
              EVP_PKEY_verify(c, der, static_cast<size_t>(der_len), digest, digest_len) == 1;
    EVP_PKEY_CTX_free(c);
    OPENSSL_free(der);
    return ok;
}

// Stored key: the length word, s, r, the key handle, the digest. Given key
// (curve by the words): the length word, s, r, x, y, the digest.
void ecdsa_verify(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    const uint16_t L = v.param1 >> 8, F = field_of(L);
    bool stored = v.req_class == kClassStoredKey;
    if (!stored && v.req_class != kClassKeyGiven) return engine_fail(a, kHsmInvalidInput);
    // A given key names no caller: the session must still be logged in.
    KeyCaller caller;
    if (!stored && !engine_caller(ctx, req, a, kClassKeyGiven, &caller)) return;
    EngineInput in(req.data);
    uint64_t digest_len = 0, handle = 0;
    const uint8_t *s = nullptr, *r = nullptr, *x = nullptr, *y = nullptr, *digest = nullptr;
    bool read = in.take_be64(&digest_len) && (s = in.take(F)) && (r = in.take(F)) &&
                (stored ? in.take_be64(&handle) : ((x = in.take(F)) && (y = in.take(F))));
    if (read) digest = in.take((digest_len + 7) & ~uint64_t{7});
    if (!read || !digest || digest_len > 0xFFFF) return engine_fail(a, kHsmInvalidInput);
    PKey given;
    EVP_PKEY *key = nullptr;
    const EngineCurve *c = nullptr;
    if (stored) {
        KeyObject *obj = engine_key(ctx, req, handle, a);
        if (!obj) return;
        c = curve_of_key(*obj);
        if (!c || c->kind != CurveKind::Weierstrass) return engine_fail(a, kHsmKeyNotValid);
        if (L == 0) return probe_answer(req, c->L, a);
        key = obj->pkey.get();
    } else {
        c = curve_by_id(((v.param2 >> 13) & 7) << 4 | (v.param1 & 0xF));
        if (!c) return engine_fail(a, kHsmInvalidInput);
        if (c->kind != CurveKind::Weierstrass || !c->nid) return engine_fail(a, kHsmNotSupported);
        if (L != c->L) return engine_fail(a, kHsmInvalidInput);
        AttrBytes point{0x04};
        point.insert(point.end(), x, x + L);
        point.insert(point.end(), y, y + L);
        given = public_from_value(kTypeEc, static_cast<uint32_t>(c->nid), point);
        if (!given) return engine_fail(a, kHsmInvalidInput);
        key = given.get();
    }
    if (L != c->L) return engine_fail(a, kHsmInvalidInput);
    if (!ecdsa_holds(key, L, r, s, digest, digest_len)) engine_fail(a, kHsmSignatureBad);
}

// The dom2 prefix and message after the fixed inputs of an EdDSA request:
// a prefix (any variant but pure Ed25519) is not supported here.
bool ed_message(EngineInput &in, uint64_t word, Answer &a, const uint8_t **msg, size_t *len) {
    size_t prefix = (word >> 16) & 0xFFFF;
    *len = word & 0xFFFF;
    if (prefix) {
        engine_fail(a, kHsmUnsupportedOpcode);
        return false;
    }
    *msg = in.take(*len);
    if (!*msg || in.left()) {
        engine_fail(a, kHsmInvalidInput);
        return false;
    }
    return true;
}

bool is_ed25519(const KeyObject &k) {
    return k.pkey && EVP_PKEY_get_base_id(k.pkey.get()) == EVP_PKEY_ED25519;
}

// The length word, the key handle, 120 zero bytes, the prefix, the message;
// the answer is the length word 2L, then R and S.
void eddsa_sign(CommandCtx &ctx, const Request &req, Answer &a) {
    const uint16_t L = req.view.param1 >> 8;
    EngineInput in(req.data);
    uint64_t word = 0, handle = 0;
    if (!in.take_be64(&word) || !in.take_be64(&handle) || !in.take(kEdReserved))
        return engine_fail(a, kHsmInvalidInput);
    KeyObject *key = engine_key(ctx, req, handle, a);
    if (!key) return;
    if (key->key_class != kClassPrivate || !is_ed25519(*key))
        return engine_fail(a, kHsmKeyNotValid);
    if (L == 0) return probe_answer(req, 2 * kEd25519Length, a);
    const uint8_t *msg = nullptr;
    size_t len = 0;
    if (!ed_message(in, word, a, &msg, &len)) return;
    if (L != kEd25519Length) return engine_fail(a, kHsmInvalidInput);
    a.data.assign(2 + 2 * kEd25519Length, 0);
    put_be16(a.data.data(), 2 * kEd25519Length);
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    size_t n = 2 * kEd25519Length;
    bool ok = m && EVP_DigestSignInit(m, nullptr, nullptr, nullptr, key->pkey.get()) > 0 &&
              EVP_DigestSign(m, a.data.data() + 2, &n, msg, len) > 0;
    EVP_MD_CTX_free(m);
    if (!ok) engine_fail(a, kHsmInvalidInput);
}

// Stored key: the length word, R and S, the key handle, the prefix, the
// message. Given key: the length word, R and S, the public key, the prefix,
// the message.
void eddsa_verify(CommandCtx &ctx, const Request &req, Answer &a) {
    const RequestView &v = req.view;
    const uint16_t L = v.param1 >> 8, F = field_of(L);
    bool stored = v.req_class == kClassStoredKey;
    if (!stored && v.req_class != kClassKeyGiven) return engine_fail(a, kHsmInvalidInput);
    // A given key names no caller: the session must still be logged in.
    KeyCaller caller;
    if (!stored && !engine_caller(ctx, req, a, kClassKeyGiven, &caller)) return;
    EngineInput in(req.data);
    uint64_t word = 0, handle = 0;
    const uint8_t *sig = nullptr, *pub = nullptr;
    bool read = in.take_be64(&word) && (sig = in.take(2u * F)) &&
                (stored ? in.take_be64(&handle) : (pub = in.take(F)) != nullptr);
    if (!read) return engine_fail(a, kHsmInvalidInput);
    PKey given;
    EVP_PKEY *key = nullptr;
    if (stored) {
        KeyObject *obj = engine_key(ctx, req, handle, a);
        if (!obj) return;
        if (!is_ed25519(*obj)) return engine_fail(a, kHsmKeyNotValid);
        if (L == 0) return probe_answer(req, kEd25519Length, a);
        key = obj->pkey.get();
    } else {
        // The only Edwards curve: its words are those of size class 2.
        if ((v.param1 & 0xF) != 2 || v.param2 != 0) return engine_fail(a, kHsmInvalidInput);
        if (L == kEd25519Length)
            given =
                PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, L), EVP_PKEY_free);
        if (!given) return engine_fail(a, kHsmInvalidInput);
        key = given.get();
    }
    const uint8_t *msg = nullptr;
    size_t len = 0;
    if (!ed_message(in, word, a, &msg, &len)) return;
    if (L != kEd25519Length) return engine_fail(a, kHsmInvalidInput);
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    bool ok = m && EVP_DigestVerifyInit(m, nullptr, nullptr, nullptr, key) > 0 &&
              EVP_DigestVerify(m, sig, 2 * kEd25519Length, msg, len) == 1;
    EVP_MD_CTX_free(m);
    if (!ok) engine_fail(a, kHsmSignatureBad);
}

constexpr CommandRow kCryptoSignRows[] = {
    request_row(MSG_CLASS_CRYPTO, 0x601E, &ecdsa_sign),
    request_row(MSG_CLASS_CRYPTO, 0x701E, &ecdsa_verify),
    request_row(MSG_CLASS_CRYPTO, 0x681E, &eddsa_sign),
    request_row(MSG_CLASS_CRYPTO, 0x781E, &eddsa_verify),
};

}  // namespace

CommandSpan crypto_sign_commands() {
    return {kCryptoSignRows, sizeof kCryptoSignRows / sizeof kCryptoSignRows[0]};
}

}  // namespace hsmsim
