// The key tables: modulus lengths by mode, the curve numbers and their
// listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "key_tables.h"

namespace keyutil {
namespace {

TEST(KeyTables, ModulusLengthsByMode) {
    struct Case {
        uint32_t bits;
        bool rsa_fips, rsa_plain, dsa_fips, dsa_plain;
    };
    const Case cases[] = {
        {768, false, false, false, false},  {1000, false, false, false, false},
        {1024, false, true, false, true},   {1280, false, true, false, false},
        {1536, false, true, false, false},  {2048, true, true, true, true},
        {2304, true, true, false, false},   {3072, true, true, true, true},
        {4096, true, true, false, false},   {4352, false, false, false, false},
        {2049, false, false, false, false}, {0, false, false, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rsa_modulus_ok(c.bits, true), c.rsa_fips) << c.bits;
        EXPECT_EQ(rsa_modulus_ok(c.bits, false), c.rsa_plain) << c.bits;
        EXPECT_EQ(dsa_modulus_ok(c.bits, true), c.dsa_fips) << c.bits;
        EXPECT_EQ(dsa_modulus_ok(c.bits, false), c.dsa_plain) << c.bits;
    }
    EXPECT_STREQ(modulus_refusal(true), "Incorrect Modulus Length for FIPS mode");
    EXPECT_STREQ(modulus_refusal(false), "Incorrect Modulus Length for NON-FIPS mode");
}

TEST(KeyTables, CurveNumbersAndIdentifiers) {
    struct Case {
        uint32_t number, nid;
        const char *name;
    };
    const Case cases[] = {
        {1, 409, "NID_X9_62_prime192v1"}, {2, 415, "NID_X9_62_prime256v1"},
        {12, 734, "NID_sect571r1"},       {16, 714, "NID_secp256k1"},
        {24, 933, "NID_brainpoolP512r1"}, {25, 0xFFFF, "CUSTOMIZED_NID_FRP256V1"},
        {26, 1034, "NID_X25519"},         {27, 1035, "NID_X448"},
        {28, 1087, "NID_ED25519"},        {29, 712, "NID_secp224k1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(curve_nid(c.number), c.nid) << c.number;
        EXPECT_STREQ(curve_name(c.number), c.name);
        EXPECT_EQ(curve_number_of_nid(c.nid), c.number);
    }
    for (uint32_t bad : {0u, 30u, 0xFFFFFFFFu}) {
        EXPECT_EQ(curve_name(bad), nullptr) << bad;
        EXPECT_EQ(curve_nid(bad), 0u) << bad;
    }
    EXPECT_EQ(curve_number_of_nid(0), 0u);
    EXPECT_STREQ(key_type_name(31), "AES");
    EXPECT_STREQ(key_type_name(21), "DES3");
    EXPECT_EQ(key_type_name(2), nullptr);
}

TEST(KeyTables, CurveListing) {
    testing::internal::CaptureStdout();
    print_curve_ids();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "\n"
              "\nDescription"
              "\n==========="
              "\nThe following are HSM supported ECC CurveIds"
              "\n"
              "\n      NID_X9_62_prime192v1            = 1"
              "\n      NID_X9_62_prime256v1            = 2"
              "\n      NID_sect163k1                   = 3"
              "\n      NID_sect163r2                   = 4"
              "\n      NID_sect233k1                   = 5"
              "\n      NID_sect233r1                   = 6"
              "\n      NID_sect283k1                   = 7"
              "\n      NID_sect283r1                   = 8"
              "\n      NID_sect409k1                   = 9"
              "\n      NID_sect409r1                   = 10"
              "\n      NID_sect571k1                   = 11"
              "\n      NID_sect571r1                   = 12"
              "\n      NID_secp224r1                   = 13"
              "\n      NID_secp384r1                   = 14"
              "\n      NID_secp521r1                   = 15"
              "\n      NID_secp256k1                   = 16"
              "\n      NID_secp192k1                   = 17"
              "\n      NID_brainpoolP160r1             = 18"
              "\n      NID_brainpoolP192r1             = 19"
              "\n      NID_brainpoolP224r1             = 20"
              "\n      NID_brainpoolP256r1             = 21"
              "\n      NID_brainpoolP320r1             = 22"
              "\n      NID_brainpoolP384r1             = 23"
              "\n      NID_brainpoolP512r1             = 24"
              "\n      CUSTOMIZED_NID_FRP256V1         = 25"
              "\n      NID_X25519                      = 26"
              "\n      NID_X448                        = 27"
              "\n      NID_ED25519                     = 28"
              "\n      NID_secp224k1                   = 29"
              "\n\n");
}

}  // namespace
}  // namespace keyutil
