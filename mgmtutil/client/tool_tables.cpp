// The utility's curve, key-type and mechanism tables. Pure; any thread.
#include <cstdio>

#include "client_helpers.h"

namespace amberw {

namespace {

// Answers lookups from fixed tables: a listed curve id comes back unchanged, and the mechanism
// getters turn a position into the stored value.
constexpr int32_t kCurves[] = {409, 415, 713, 715, 716, 721, 723, 726,
                               727, 729, 730, 731, 732, 733, 734};
constexpr int32_t kWrapMechanisms[] = {0x1085, 0x1082, 0x135, 0x133, 0x1091};
// The position is the index callers pass, so inserting or reordering entries changes what they
// get. Valid indexes are 0 to 20.
constexpr int32_t kSignMechanisms[] = {0x6,  0x40,   0x41,   0x42,   0x46,   0xe,    0x43,
                                       0x44, 0x45,   0x47,   0x12,   0x13,   0x14,   0x15,
                                       0x16, 0x1042, 0x1046, 0x1043, 0x1044, 0x1045, 0x1048};

}  // namespace

int32_t get_openssl_curve_id(int32_t nid) {
    for (int32_t c : kCurves)
        if (c == nid) return nid;
    std::printf("Invalid EC Curve ID %d\n", nid);
    // Zero means rejected here, while the other lookups use -1.
    return 0;
}

int32_t get_key_type(int32_t key_nid) {
    switch (key_nid) {
        case 6:
            return 0;
        case 116:
            return 1;
        case 408:
            return 3;
        default:
            // Zero is a valid key type, so unknown ids need a negative result.
            return -1;
    }
}

int32_t get_wrap_mechanism(uint32_t index) {
    return index < sizeof kWrapMechanisms / sizeof kWrapMechanisms[0] ? kWrapMechanisms[index] : -1;
}

int32_t get_sign_mechanism(uint32_t index) {
    return index < sizeof kSignMechanisms / sizeof kSignMechanisms[0] ? kSignMechanisms[index] : -1;
}

}  // namespace amberw
