// EC curve tables: the HSM's curve types 1..29, their OpenSSL NIDs and the
// names curve configuration files use, and the check of a pre-generation
// cache template built from such a file. Constant tables; any thread.
#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "zym2_helpers.h"

namespace {

// Ties one curve's three identifiers together. Types start at 1, which leaves 0 free to mean "no
// such curve" in the lookups below.
struct Curve {
    uint32_t type;
    const char *name;
    uint32_t nid;
};

// 0xFFFF is the system's own number for FRP256v1, which OpenSSL lacks.
constexpr Curve kCurveNames[] = {
    {1, "NID_X9_62_prime192v1", 409},
    {2, "NID_X9_62_prime256v1", 415},
    {3, "NID_sect163k1", 721},
    {4, "NID_sect163r2", 723},
    {5, "NID_sect233k1", 726},
    {6, "NID_sect233r1", 727},
    {7, "NID_sect283k1", 729},
    {8, "NID_sect283r1", 730},
    {9, "NID_sect409k1", 731},
    {10, "NID_sect409r1", 732},
    {11, "NID_sect571k1", 733},
    {12, "NID_sect571r1", 734},
    {13, "NID_secp224r1", 713},
    {14, "NID_secp384r1", 715},
    {15, "NID_secp521r1", 716},
    {16, "NID_secp256k1", 714},
    {17, "NID_secp192k1", 711},
    {18, "NID_brainpoolP160r1", 921},
    {19, "NID_brainpoolP192r1", 923},
    {20, "NID_brainpoolP224r1", 925},
    {21, "NID_brainpoolP256r1", 927},
    {22, "NID_brainpoolP320r1", 929},
    {23, "NID_brainpoolP384r1", 931},
    {24, "NID_brainpoolP512r1", 933},
    {25, "CUSTOMIZED_NID_FRP256V1", 0xFFFF},
    {26, "NID_X25519", 1034},
    {27, "NID_X448", 1035},
    {28, "NID_ED25519", 1087},
    {29, "NID_secp224k1", 712},
};

// Also the highest type number, because the rows run 1, 2, 3 and so on without a gap. The lookup
// by type and the seen array below both rely on that order.
constexpr uint32_t kCurveCount = sizeof kCurveNames / sizeof kCurveNames[0];

}  // namespace

// The result is the NID from the table, not the curve type: "NID_secp384r1" gives 715, not 14. The
// match is exact, and a null or unknown name gives 0.
extern "C" uint32_t curve_name_to_type(const char *name) {
    if (!name) return 0;
    for (const Curve &c : kCurveNames)
        if (std::strcmp(c.name, name) == 0) return c.nid;
    return 0;
}

extern "C" const char *get_curve_name_from_type(uint32_t curve_type) {
    // Both bounds are needed: type 0 would wrap to a huge index in the subtraction below. Type 14
    // reads row 13, "NID_secp384r1".
    if (curve_type < 1 || curve_type > kCurveCount) return nullptr;
    return kCurveNames[curve_type - 1].name;
}

extern "C" uint32_t get_curveid_from_nid(uint32_t nid) {
    for (const Curve &c : kCurveNames)
        if (c.nid == nid) return c.type;
    std::printf("Invalid EC Curve ID %d\n", static_cast<int32_t>(nid));
    return 0;
}

// Length in bytes, rounded up: NID 716 has a 521-bit prime, which needs 66 bytes. Only four curves
// are known here; the rest give 0xFFFFFFFF, which a caller must test for before using the result
// as a size.
extern "C" uint32_t get_prime_length_from_NID(uint32_t nid) {
    switch (nid) {
        case 415:
        case 1034:
            return 32;
        case 715:
            return 48;
        case 716:
            return 66;
        default:
            return 0xFFFFFFFFU;
    }
}

// Walks entries made of a 4-byte NID, a 4-byte value length and the value itself, both numbers
// big-endian. Each curve may appear once, and values are skipped unread. count is written only on
// success.
extern "C" StatusCode validate_config_pregen_cache_template(const uint8_t *tmpl, uint32_t len,
                                                            uint32_t *count) {
    // A null template of length 0 is accepted and counts 0 curves.
    if (!count || (!tmpl && len)) return ZYM2_ERR_INVALID_INPUT;
    // Indexed by curve type, so slot 0 stays unused.
    bool seen[kCurveCount + 1] = {};
    uint32_t n = 0, off = 0;
    while (off < len) {
        // The header is checked first, so the subtraction of 8 cannot wrap. With 20 bytes left, a
        // value length of 12 passes and 13 is refused.
        if (len - off < 8 || get_be32(tmpl + off + 4) > len - off - 8) {
            std::printf("\n\tError: Invalid curve in template");
            return ZYM2_ERR_INVALID_INPUT;
        }
        uint32_t type = get_curveid_from_nid(get_be32(tmpl + off));
        if (type == 0) {
            std::printf("\n\tError: Invalid curve in template");
            return ZYM2_ERR_INVALID_INPUT;
        }
        if (seen[type]) {
            std::printf("\n\tError: Duplicate user attribute %s in template\n",
                        get_curve_name_from_type(type));
            return ZYM2_ERR_INVALID_INPUT;
        }
        seen[type] = true;
        ++n;
        // Cannot step past len, because the value length was checked against the bytes left.
        off += 8 + get_be32(tmpl + off + 4);
    }
    *count = n;
    return ZYM2_SUCCESS;
}
