// The shell's key tables: key classes and types, the modulus lengths the
// pair commands accept in and out of FIPS mode, and the curve numbers of
// "-i" with their printed names and OpenSSL curve identifiers.
#ifndef KEYUTIL_KEY_TABLES_H
#define KEYUTIL_KEY_TABLES_H

#include <cstddef>
#include <cstdint>

namespace keyutil {

// Key classes and key types as the HSM numbers them.
enum : uint32_t { kClassPublic = 2, kClassPrivate = 3, kClassSecret = 4 };
enum : uint32_t {
    kTypeRsa = 0,
    kTypeDsa = 1,
    kTypeEc = 3,
    kTypeGenericSecret = 16,
    kTypeRc4 = 18,
    kTypeDes = 19,
    kTypeDes3 = 21,
    kTypeAes = 31
};

struct KeyTypeRow {
    uint32_t type;
    const char *name;  // as the help texts print it
};
// Every key type the shell names, in type order.
const KeyTypeRow *key_type_rows(size_t *count);
// The name of a type, or null for a type the shell does not know.
const char *key_type_name(uint32_t type);

// Modulus lengths in bits. RSA: 2048..4096 in FIPS mode, 1024..4096
// outside it, in steps of 256. DSA: 2048 or 3072 in FIPS mode, also 1024
// outside it.
bool rsa_modulus_ok(uint32_t bits, bool fips);
bool dsa_modulus_ok(uint32_t bits, bool fips);
// The refusal line of a modulus length a mode does not take.
const char *modulus_refusal(bool fips);

// Curve identifiers outside OpenSSL's numbering.
constexpr uint32_t kCurveFrp256v1 = 0xFFFF;
constexpr uint32_t kNidX25519 = 1034, kNidX448 = 1035, kNidEd25519 = 1087;

constexpr uint32_t kCurveCount = 29;
// The printed name of a curve number, or null outside 1..29.
const char *curve_name(uint32_t number);
// The curve identifier of a curve number (OpenSSL's, or kCurveFrp256v1),
// or 0 outside 1..29 (nothing printed).
uint32_t curve_nid(uint32_t number);
// The curve number of an identifier, or 0.
uint32_t curve_number_of_nid(uint32_t nid);

// The curve list of listECCCurveIds (also the end of genECCKeyPair's help).
void print_curve_ids();

}  // namespace keyutil

#endif
