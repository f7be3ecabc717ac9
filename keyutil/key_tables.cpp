// The key type, modulus and curve tables.
#include "key_tables.h"

#include <cstdio>

#include "zym2_host_tools.h"

namespace keyutil {

namespace {

// Static lookup tables for key types and curves, with the modulus checks that go with them. Key
// types are found by scanning the rows, while curves are found by position, curve number minus
// one. curve_nid and curve_number_of_nid build on curve_name for the range check and take the
// identifiers from the SDK, so no second table has to be kept in step.
constexpr KeyTypeRow kKeyTypes[] = {
    {kTypeRsa, "RSA"},   {kTypeDsa, "DSA"},
    {kTypeEc, "EC"},     {kTypeGenericSecret, "GENERIC_SECRET"},
    {kTypeRc4, "RC4"},   {kTypeDes, "DES"},
    {kTypeDes3, "DES3"}, {kTypeAes, "AES"},
};

// The printed names in curve-number order (number = place + 1); the
// identifiers are the SDK's (get_openssl_curve_id).
constexpr const char *kCurveNames[] = {
    "NID_X9_62_prime192v1",
    "NID_X9_62_prime256v1",
    "NID_sect163k1",
    "NID_sect163r2",
    "NID_sect233k1",
    "NID_sect233r1",
    "NID_sect283k1",
    "NID_sect283r1",
    "NID_sect409k1",
    "NID_sect409r1",
    "NID_sect571k1",
    "NID_sect571r1",
    "NID_secp224r1",
    "NID_secp384r1",
    "NID_secp521r1",
    "NID_secp256k1",
    "NID_secp192k1",
    "NID_brainpoolP160r1",
    "NID_brainpoolP192r1",
    "NID_brainpoolP224r1",
    "NID_brainpoolP256r1",
    "NID_brainpoolP320r1",
    "NID_brainpoolP384r1",
    "NID_brainpoolP512r1",
    "CUSTOMIZED_NID_FRP256V1",
    "NID_X25519",
    "NID_X448",
    "NID_ED25519",
    "NID_secp224k1",
};
// curve_name and print_curve_ids index by kCurveCount, so a missing name would mean a read past
// the table.
static_assert(sizeof kCurveNames / sizeof kCurveNames[0] == kCurveCount,
              "one name per curve number");

}  // namespace

const KeyTypeRow *key_type_rows(size_t *count) {
    *count = sizeof kKeyTypes / sizeof kKeyTypes[0];
    return kKeyTypes;
}

const char *key_type_name(uint32_t type) {
    for (const KeyTypeRow &r : kKeyTypes)
        if (r.type == type) return r.name;
    return nullptr;
}

// The same ceiling and step apply in both modes; only the floor moves. 2304 is 9 times 256 and
// passes, 2100 is no multiple and fails.
bool rsa_modulus_ok(uint32_t bits, bool fips) {
    const uint32_t low = fips ? 2048 : 1024;
    return bits >= low && bits <= 4096 && bits % 256 == 0;
}

bool dsa_modulus_ok(uint32_t bits, bool fips) {
    return bits == 2048 || bits == 3072 || (!fips && bits == 1024);
}

const char *modulus_refusal(bool fips) {
    return fips ? "Incorrect Modulus Length for FIPS mode"
                : "Incorrect Modulus Length for NON-FIPS mode";
}

const char *curve_name(uint32_t number) {
    // The lower bound is tested first because 0 - 1 would wrap to a huge index. Number 1 gives the
    // first name and 29 the last.
    return number >= 1 && number <= kCurveCount ? kCurveNames[number - 1] : nullptr;
}

uint32_t curve_nid(uint32_t number) {
    return curve_name(number) ? static_cast<uint32_t>(get_openssl_curve_id(number)) : 0;
}

// Inverts curve_nid by trying the numbers upwards, so the lowest match wins.
uint32_t curve_number_of_nid(uint32_t nid) {
    for (uint32_t n = 1; n <= kCurveCount; ++n)
        if (curve_nid(n) == nid) return n;
    return 0;
}

void print_curve_ids() {
    std::printf("\n");
    std::printf("\nDescription");
    std::printf("\n===========");
    std::printf("\nThe following are HSM supported ECC CurveIds");
    std::printf("\n");
    for (uint32_t n = 1; n <= kCurveCount; ++n)
        std::printf("\n      %-32s= %d", kCurveNames[n - 1], static_cast<int>(n));
    std::printf("\n\n");
}

}  // namespace keyutil
