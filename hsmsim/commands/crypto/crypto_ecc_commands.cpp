// ECC point arithmetic on the crypto engine (major 0x1e, minors 0x00 add,
// 0x10 double, 0x20 multiply, 0x24 Montgomery multiply; class 1 with the
// scalar given, class 4 with a stored key's). Weierstrass curves go through
// OpenSSL's EC_POINT with values big-endian in the first L bytes of their
// F-byte fields; X25519 and X448 multiplication are the RFC 7748 functions
// (EVP_PKEY_derive) on little-endian values. Edwards and Montgomery
// addition and doubling, Edwards multiplication and the unnamed size
// classes are answered 0x08: OpenSSL offers none of them. The signature
// minors are in crypto_sign_commands.cpp. Handlers run on the loop thread.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>

#include "command_table.h"
#include "engine_curves.h"
#include "engine_request.h"
#include "key_material.h"
#include "key_ops.h"

namespace hsmsim {

namespace {

constexpr uint16_t kAdd = 0x00, kDouble = 0x10, kMultiply = 0x20, kMontgomeryMultiply = 0x24;
constexpr uint16_t kMontgomeryWord = 0x40;
constexpr uint16_t kClassScalarGiven = 1, kClassStoredKey = 4;

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// The prime of curve25519 in its little-endian encoding: what names an
// Edwards or Montgomery operation whose words equal P-256's.
bool is_25519_prime(const uint8_t *p) {
    if (p[0] != 0xED || p[31] != 0x7F) return false;
    for (int i = 1; i < 31; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

struct PointCall {
    const EngineCurve *curve = nullptr;
    const EC_GROUP *group = nullptr;
    const uint8_t *fields[4] = {};  // the values before the prime, in order
    uint64_t key = 0;               // class 4 multiplication
};

// Reads the values of a point call and settles its curve, or fails `a`.
// `values`: how many F-byte fields come before the prime (a stored key's
// handle takes the place of the scalar).
bool read_call(const Request &req, int values, bool with_key, EcGroup &group, PointCall *call,
               Answer &a) {
    const RequestView &v = req.view;
    uint16_t size = v.param1 & 0xF, family = (v.param2 >> 13) & 7;
    bool montgomery = v.param1 & kMontgomeryWord;
    const EngineCurve *c = montgomery ? curve_by_id(size == 2   ? 130
                                                    : size == 5 ? 133
                                                                : -1)
                                      : curve_by_id(family << 4 | size);
    if (!c) {
        engine_fail(a, kHsmInvalidInput);
        return false;
    }
    EngineInput in(req.data);
    int fields = with_key ? values - 1 : values;
    for (int i = 0; i < fields; ++i) call->fields[i] = in.take(c->F);
    bool key_read = !with_key || in.take_be64(&call->key);
    const uint8_t *prime = in.take(c->F);
    if (!prime || !call->fields[fields - 1] || !key_read || in.left()) {
        engine_fail(a, kHsmInvalidInput);
        return false;
    }
    if (c->kind == CurveKind::Unnamed) {
        engine_fail(a, kHsmNotSupported);
        return false;
    }
    call->curve = c;
    if (c->kind != CurveKind::Weierstrass) return true;
    group = group_of(*c);
    Bn p(BN_new(), BN_free), given(BN_bin2bn(prime, c->L, nullptr), BN_free);
    if (!group || !p || !given ||
        !EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr)) {
        engine_fail(a, kHsmInternal);
        return false;
    }
    if (BN_cmp(p.get(), given.get()) != 0) {
        engine_fail(a, c->id == 2 && is_25519_prime(prime) ? kHsmNotSupported : kHsmInvalidInput);
        return false;
    }
    call->group = group.get();
    return true;
}

// A point of the call's curve from its x and y fields; null when the
// values are not a point of it.
Point point_of(const PointCall &call, const uint8_t *x, const uint8_t *y, BN_CTX *bc) {
    Point pt(EC_POINT_new(call.group), EC_POINT_free);
    Bn bx(BN_bin2bn(x, call.curve->L, nullptr), BN_free),
        by(BN_bin2bn(y, call.curve->L, nullptr), BN_free);
    if (!pt || !bx || !by ||
        !EC_POINT_set_affine_coordinates(call.group, pt.get(), bx.get(), by.get(), bc) ||
        EC_POINT_is_on_curve(call.group, pt.get(), bc) != 1)
        return Point(nullptr, EC_POINT_free);
    return pt;
}

// Rx and Ry, each in an F-byte field; the point at infinity has no
// coordinates and is refused.
void point_answer(const PointCall &call, const EC_POINT *r, BN_CTX *bc, Answer &a) {
    const uint16_t L = call.curve->L, F = call.curve->F;
    Bn x(BN_new(), BN_free), y(BN_new(), BN_free);
    if (EC_POINT_is_at_infinity(call.group, r) || !x || !y ||
        !EC_POINT_get_affine_coordinates(call.group, r, x.get(), y.get(), bc))
        return engine_fail(a, kHsmInvalidInput);
    a.data.assign(2u * F, 0);
    BN_bn2binpad(x.get(), a.data.data(), L);
    BN_bn2binpad(y.get(), a.data.data() + F, L);
}

void add_or_double(CommandCtx &ctx, const Request &req, bool add, Answer &a) {
    // Values only, no key: the session must still be logged in.
    KeyCaller caller;
    if (!engine_caller(ctx, req, a, kClassScalarGiven, &caller)) return;
    EcGroup group(nullptr, EC_GROUP_free);
    PointCall call;
    if (!read_call(req, add ? 4 : 2, false, group, &call, a)) return;
    if (call.curve->kind != CurveKind::Weierstrass) return engine_fail(a, kHsmNotSupported);
    BnCtx bc(BN_CTX_new(), BN_CTX_free);
    Point p1 = point_of(call, call.fields[0], call.fields[1], bc.get());
    Point p2 = add ? point_of(call, call.fields[2], call.fields[3], bc.get())
                   : Point(nullptr, EC_POINT_free);
    Point r(EC_POINT_new(call.group), EC_POINT_free);
    if (!p1 || (add && !p2) || !r) return engine_fail(a, kHsmInvalidInput);
    bool ok = add ? EC_POINT_add(call.group, r.get(), p1.get(), p2.get(), bc.get())
                  : EC_POINT_dbl(call.group, r.get(), p1.get(), bc.get());
    if (!ok) return engine_fail(a, kHsmInvalidInput);
    point_answer(call, r.get(), bc.get(), a);
}

// RFC 7748 X25519 / X448 of a scalar (a raw private key) and a u value.
void montgomery_answer(const PointCall &call, EVP_PKEY *scalar, const uint8_t *u, Answer &a) {
    int id = call.curve->nid;
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(id, nullptr, u, call.curve->L);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, scalar, nullptr);
    size_t n = call.curve->L;
    a.data.assign(2u * call.curve->F, 0);
    bool ok = peer && c && EVP_PKEY_derive_init(c) > 0 && EVP_PKEY_derive_set_peer(c, peer) > 0 &&
              EVP_PKEY_derive(c, a.data.data(), &n) > 0 && n == call.curve->L;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(peer);
    if (!ok) engine_fail(a, kHsmInvalidInput);
}

void multiply(CommandCtx &ctx, const Request &req, Answer &a) {
    bool stored = req.view.req_class == kClassStoredKey;
    if (!stored && req.view.req_class != kClassScalarGiven) return engine_fail(a, kHsmInvalidInput);
    KeyCaller caller;
    if (!stored && !engine_caller(ctx, req, a, kClassScalarGiven, &caller)) return;
    EcGroup group(nullptr, EC_GROUP_free);
    PointCall call;
    if (!read_call(req, 3, stored, group, &call, a)) return;
    const EngineCurve &c = *call.curve;
    if (c.kind == CurveKind::Edwards) return engine_fail(a, kHsmNotSupported);
    if (!stored && (req.view.param2 & 0x1FFF) != c.L) return engine_fail(a, kHsmInvalidInput);
    KeyObject *key = stored ? engine_key(ctx, req, call.key, a) : nullptr;
    if (stored && !key) return;
    if (key && (key->key_class != kClassPrivate || !key->pkey ||
                curve_of(key->pkey) != static_cast<uint32_t>(c.nid)))
        return engine_fail(a, kHsmKeyNotValid);
    if (c.kind == CurveKind::Montgomery) {
        if (key) return montgomery_answer(call, key->pkey.get(), call.fields[0], a);
        EVP_PKEY *s = EVP_PKEY_new_raw_private_key(c.nid, nullptr, call.fields[2], c.L);
        if (!s) return engine_fail(a, kHsmInvalidInput);
        montgomery_answer(call, s, call.fields[0], a);
        EVP_PKEY_free(s);
        return;
    }
    BnCtx bc(BN_CTX_new(), BN_CTX_free);
    BIGNUM *raw = nullptr;
    if (key)
        EVP_PKEY_get_bn_param(key->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw);
    else
        raw = BN_bin2bn(call.fields[2], c.L, nullptr);
    Bn k(raw, BN_clear_free);
    Point p = point_of(call, call.fields[0], call.fields[1], bc.get());
    Point r(EC_POINT_new(call.group), EC_POINT_free);
    if (!k || !p || !r || !EC_POINT_mul(call.group, r.get(), nullptr, p.get(), k.get(), bc.get()))
        return engine_fail(a, kHsmInvalidInput);
    point_answer(call, r.get(), bc.get(), a);
}

void ecc_request(CommandCtx &ctx, const Request &req, Answer &a) {
    switch (req.view.opcode >> 8) {
        case kAdd:
            return add_or_double(ctx, req, true, a);
        case kDouble:
            return add_or_double(ctx, req, false, a);
        case kMultiply:
        case kMontgomeryMultiply:
            return multiply(ctx, req, a);
        default:
            return engine_fail(a, kHsmInvalidInput);
    }
}

constexpr CommandRow kCryptoEccRows[] = {
    request_row(MSG_CLASS_CRYPTO, kAdd << 8 | 0x1E, &ecc_request),
    request_row(MSG_CLASS_CRYPTO, kDouble << 8 | 0x1E, &ecc_request),
    request_row(MSG_CLASS_CRYPTO, kMultiply << 8 | 0x1E, &ecc_request),
    request_row(MSG_CLASS_CRYPTO, kMontgomeryMultiply << 8 | 0x1E, &ecc_request),
};

}  // namespace

CommandSpan crypto_ecc_commands() {
    return {kCryptoEccRows, sizeof kCryptoEccRows / sizeof kCryptoEccRows[0]};
}

}  // namespace hsmsim
