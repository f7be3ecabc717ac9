// The curve table and the groups behind it.
#include "engine_curves.h"

#include <openssl/bn.h>
#include <openssl/obj_mac.h>

#include "frp_curve.h"

namespace hsmsim {

namespace {

constexpr CurveKind W = CurveKind::Weierstrass;

// Columns are identifier, L, F, NID and kind. Among the rows with NID 0 only kCurveFrp256v1 is
// Weierstrass, and group_of() relies on that to choose frp_group(); a second such row would get
// the wrong group.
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

}  // namespace

const EngineCurve *curve_by_id(int32_t id) {
    for (const EngineCurve &c : kCurves)
        if (c.id == id) return &c;
    return nullptr;
}

// Rows without a NID are skipped, so a lookup of 0 gives null and not the first unnamed class.
const EngineCurve *curve_by_nid(int nid) {
    for (const EngineCurve &c : kCurves)
        if (c.nid && c.nid == nid) return &c;
    return nullptr;
}

// The deleter is passed even with a null group, because a unique_ptr with a function-pointer
// deleter needs one. The caller owns the group.
EcGroup group_of(const EngineCurve &c) {
    if (c.kind != W) return EcGroup(nullptr, EC_GROUP_free);
    return EcGroup(c.nid ? EC_GROUP_new_by_curve_name(c.nid) : frp_group(), EC_GROUP_free);
}

}  // namespace hsmsim
