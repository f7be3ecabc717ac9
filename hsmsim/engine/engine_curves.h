// The crypto engine's curve identifiers as the HSM reads them: each with its
// coordinate length L, its field length F (L rounded up to 8) and the
// OpenSSL curve behind it. Identifiers 5, 7 and 8 name size classes without
// a curve. Stateless; groups are made per call.
#ifndef HSMSIM_ENGINE_CURVES_H
#define HSMSIM_ENGINE_CURVES_H

#include <openssl/ec.h>

#include <cstdint>
#include <memory>

namespace hsmsim {

enum class CurveKind : uint8_t { Weierstrass, Montgomery, Edwards, Unnamed };

struct EngineCurve {
    int32_t id;
    uint16_t L, F;
    int nid;  // 0: none (FRP256v1 is built from its parameters; the unnamed classes)
    CurveKind kind;
};

constexpr int32_t kCurveFrp256v1 = 50;

const EngineCurve *curve_by_id(int32_t id);
// The curve of a stored key by its NID (X25519, X448, Ed25519 included).
const EngineCurve *curve_by_nid(int nid);

using EcGroup = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
// The group of a Weierstrass curve; null for the others.
EcGroup group_of(const EngineCurve &c);

}  // namespace hsmsim

#endif
