// The curve table and the groups behind it.
#include "engine_curves.h"

#include <openssl/bn.h>
#include <openssl/obj_mac.h>

namespace hsmsim {

namespace {

constexpr CurveKind W = CurveKind::Weierstrass;

constexpr EngineCurve kCurves[] = {
    {0, 24, 24, NID_X9_62_prime192v1, W},
    {1, 28, 32, NID_secp224r1, W},
    {2, 32, 32, NID_X9_62_prime256v1, W},
    {3, 48, 48, NID_secp384r1, W},
    {4, 66, 72, NID_secp521r1, W},
    {5, 56, 56, 0, CurveKind::Unnamed},
    {7, 40, 40, 0, CurveKind::Unnamed},
    {8, 64, 64, 0, CurveKind::Unnamed},
    {16, 24, 24, NID_brainpoolP192r1, W},
    {17, 28, 32, NID_brainpoolP224r1, W},
    {18, 32, 32, NID_brainpoolP256r1, W},
    {19, 48, 48, NID_brainpoolP384r1, W},
    {22, 20, 24, NID_brainpoolP160r1, W},
    {23, 40, 40, NID_brainpoolP320r1, W},
    {24, 64, 64, NID_brainpoolP512r1, W},
    {32, 24, 24, NID_secp192k1, W},
    {33, 28, 32, NID_secp224k1, W},
    {34, 32, 32, NID_secp256k1, W},
    {kCurveFrp256v1, 32, 32, 0, W},
    {130, 32, 32, NID_X25519, CurveKind::Montgomery},
    {133, 56, 56, NID_X448, CurveKind::Montgomery},
    {258, 32, 32, NID_ED25519, CurveKind::Edwards},
};

// FRP256v1 as its publisher gives it: p, a, b, the base point and its order
// (cofactor 1).
constexpr const char *kFrp[] = {
    "F1FD178C0B3AD58F10126DE8CE42435B3961ADBCABC8CA6DE8FCF353D86E9C03",
    "F1FD178C0B3AD58F10126DE8CE42435B3961ADBCABC8CA6DE8FCF353D86E9C00",
    "EE353FCA5428A9300D4ABA754A44C00FDFEC0C9AE4B1A1803075ED967B7BB73F",
    "B6B3D4C356C139EB31183D4749D423958C27D2DCAF98B70164C97A2DD98F5CFF",
    "6142E0F7C8B204911F9271F0F3ECEF8C2701C307E8E4C9E183115A1554062CFB",
    "F1FD178C0B3AD58F10126DE8CE42435B53DC67E140D2BF941FFDD459C6D655E1",
};

EC_GROUP *frp_group() {
    BIGNUM *v[6] = {};
    for (int i = 0; i < 6; ++i) BN_hex2bn(&v[i], kFrp[i]);
    BN_CTX *bc = BN_CTX_new();
    EC_GROUP *g = bc ? EC_GROUP_new_curve_GFp(v[0], v[1], v[2], bc) : nullptr;
    EC_POINT *base = g ? EC_POINT_new(g) : nullptr;
    bool ok = base && EC_POINT_set_affine_coordinates(g, base, v[3], v[4], bc) &&
              EC_GROUP_set_generator(g, base, v[5], BN_value_one());
    EC_POINT_free(base);
    BN_CTX_free(bc);
    for (BIGNUM *b : v) BN_free(b);
    if (!ok) {
        EC_GROUP_free(g);
        return nullptr;
    }
    return g;
}

}  // namespace

const EngineCurve *curve_by_id(int32_t id) {
    for (const EngineCurve &c : kCurves)
        if (c.id == id) return &c;
    return nullptr;
}

const EngineCurve *curve_by_nid(int nid) {
    for (const EngineCurve &c : kCurves)
        if (c.nid && c.nid == nid) return &c;
    return nullptr;
}

EcGroup group_of(const EngineCurve &c) {
    if (c.kind != W) return EcGroup(nullptr, EC_GROUP_free);
    return EcGroup(c.nid ? EC_GROUP_new_by_curve_name(c.nid) : frp_group(), EC_GROUP_free);
}

}  // namespace hsmsim
