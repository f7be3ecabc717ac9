// Curve parameters of the EC tests and the lengths the engine uses.
#ifndef PERFTOOL_CURVE_TABLES_H
#define PERFTOOL_CURVE_TABLES_H

#include <cstdint>

namespace perftool {

struct CurveParams {
    const char *seed, *p, *a, *b, *gx, *gy, *order;
};
struct MontgomeryParams {
    const char *p, *u;
    uint32_t length;
};

extern const CurveParams kCurveTable[27];
extern const MontgomeryParams kMontgomeryTable[2];  // Curve25519, Curve448

int curve_index(uint32_t id);
// The entry of engine curve `id`; null for an empty one.
const CurveParams *curve_params(uint32_t id);
// Coordinate length L of the curves the tests use (0 for others) and L
// rounded up to 8.
uint32_t coordinate_length(uint32_t id);
uint32_t rounded_length(uint32_t id);
// `hex` as a big-endian number of exactly `length` bytes; false when it
// does not fit.
bool curve_value(const char *hex, uint32_t length, uint8_t *out);

}  // namespace perftool

#endif
