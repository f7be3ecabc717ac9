// The tools' number tables (mechanisms by option index, curve types and key
// ids, checked against OpenSSL's own numbers), digests by hash type and the
// password copy.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <string>

#include "zym2_host_crypto.h"
#include "zym2_host_tools.h"

namespace {

TEST(HostToolTables, MechanismsByIndex) {
    // Indexes 2 and 3 are gaps inside the table and 15 is the first index past the accepted ones;
    // 10 and 11 share a value.
    const int32_t wrap[] = {4229, 4226, -1,   -1,   4242, 4240, 4241, 4180,
                            9,    310,  4231, 4231, 1,    4225, 4179, -1};
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(get_wrap_mechanism(i), wrap[i]) << i;
    EXPECT_EQ(get_wrap_mechanism(0xFFFFFFFFu), -1);

    // The values do not rise with the index, for example index 4 gives 70 and index 5 gives 14, so
    // a lookup must keep this order. Index 20 is the first one refused.
    const int32_t sign[] = {6,  64, 65, 66, 70,   14,   67,   68,   69,   71, 18,
                            19, 20, 21, 22, 4162, 4166, 4163, 4164, 4165, -1};
    for (uint32_t i = 0; i < 21; ++i) EXPECT_EQ(get_sign_mechanism(i), sign[i]) << i;

    EXPECT_EQ(get_derive_mechanism(0), 4176);
    EXPECT_EQ(get_derive_mechanism(1), 33);
    EXPECT_EQ(get_derive_mechanism(2), -1);
}

// Three results are told apart: an OpenSSL NID for a known curve, 0xFFFF for type 25, which is in
// range but has no OpenSSL name here, and 0 with a printed line for types outside 1 to 29.
TEST(HostToolTables, CurveTypesAreOpenSslCurves) {
    const char *names[] = {"prime192v1",      "prime256v1",      "sect163k1",
                           "sect163r2",       "sect233k1",       "sect233r1",
                           "sect283k1",       "sect283r1",       "sect409k1",
                           "sect409r1",       "sect571k1",       "sect571r1",
                           "secp224r1",       "secp384r1",       "secp521r1",
                           "secp256k1",       "secp192k1",       "brainpoolP160r1",
                           "brainpoolP192r1", "brainpoolP224r1", "brainpoolP256r1",
                           "brainpoolP320r1", "brainpoolP384r1", "brainpoolP512r1",
                           nullptr,           "X25519",          "X448",
                           "ED25519",         "secp224k1"};
    for (uint32_t type = 1; type <= 29; ++type) {
        const char *name = names[type - 1];
        EXPECT_EQ(get_openssl_curve_id(type), name ? OBJ_sn2nid(name) : 0xFFFF) << type;
    }
    for (uint32_t type : {0u, 30u}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_openssl_curve_id(type), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Invalid EC Curve ID " + std::to_string(type) + "\n");
    }
}

// The elliptic kinds that are accepted share type 3, but ED448 is refused although X448 is taken,
// and RSA-PSS keys have an id of their own that does not count as RSA.
TEST(HostToolTables, KeyTypesOfOpenSslKeyIds) {
    struct Case {
        int32_t id, type;
    } cases[] = {{EVP_PKEY_RSA, 0},      {EVP_PKEY_DSA, 1},
                 {EVP_PKEY_EC, 3},       {EVP_PKEY_X25519, 3},
                 {EVP_PKEY_X448, 3},     {EVP_PKEY_ED25519, 3},
                 {EVP_PKEY_ED448, -1},   {EVP_PKEY_DH, -1},
                 {EVP_PKEY_RSA_PSS, -1}, {0, -1}};
    for (const Case &c : cases) EXPECT_EQ(get_key_type(c.id), c.type) << c.id;
}

// Type 6 is SHA-224, so the digest length does not grow with the type. MD5 has a digest here even
// though the PSS input check refuses type 1.
TEST(HostToolTables, DigestsByHashType) {
    struct Case {
        uint32_t type;
        const char *name;
    } cases[] = {{1, "MD5"},    {2, "SHA1"},  {3, "SHA256"}, {4, "SHA384"}, {5, "SHA512"},
                 {6, "SHA224"}, {0, nullptr}, {7, nullptr},  {8, nullptr}};
    for (const Case &c : cases) {
        const EVP_MD *md = getHashMD(c.type);
        if (!c.name) {
            EXPECT_EQ(md, nullptr) << c.type;
            continue;
        }
        ASSERT_NE(md, nullptr) << c.type;
        EXPECT_TRUE(EVP_MD_is_a(md, c.name)) << c.type;
    }
}

// Both functions must behave alike except for a null output. Lengths from 7 to 32 pass; 6 and 33
// print the limits, but a length of 0 or a null password is refused without any text.
TEST(HostToolTables, PasswordCopy) {
    struct Case {
        const char *pswd;
        uint32_t len;
        StatusCode rc;
        const char *printed;
    } cases[] = {
        {"abcdef", 6, 0x40000206, "min pswd len 7 and max pswd len 32\n"},
        {"abcdefg", 7, 0, ""},
        {"0123456789abcdef0123456789abcdef", 32, 0, ""},
        {"0123456789abcdef0123456789abcdefX", 33, 0x40000206,
         "min pswd len 7 and max pswd len 32\n"},
        {"abcdefg", 0, 0x40000206, ""},
        {nullptr, 8, 0x40000206, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        for (bool zeroize : {false, true}) {
            char out[40];
            // The fill keeps a missing terminator from being hidden by a stray zero byte, and 40
            // bytes hold the longest password, 32, plus its NUL.
            std::memset(out, 'Z', sizeof out);
            uint32_t out_len = 99;
            testing::internal::CaptureStdout();
            StatusCode rc = zeroize ? encrypt_pswd_in_zeroize(0, c.pswd, c.len, out, &out_len)
                                    : encrypt_pswd(0, c.pswd, c.len, out, &out_len);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
            EXPECT_EQ(rc, c.rc);
            if (rc != 0) {
                EXPECT_EQ(out_len, 99u);
                continue;
            }
            EXPECT_EQ(out_len, c.len);
            EXPECT_EQ(std::string(out), std::string(c.pswd, c.len));
        }
    }
    char out[40];
    uint32_t out_len = 0;
    // The password is valid here, so the null output alone causes the refusal, and each function
    // has its own status for it.
    EXPECT_EQ(encrypt_pswd(0, "abcdefgh", 8, nullptr, &out_len), 0x44400084u);
    EXPECT_EQ(encrypt_pswd_in_zeroize(0, "abcdefgh", 8, nullptr, &out_len), 163u);
    // A password shorter than its stated length stops at its NUL.
    EXPECT_EQ(encrypt_pswd(0, "abc\0defgh", 9, out, &out_len), 0u);
    EXPECT_STREQ(out, "abc");
    // The reported length is the one passed in, 9, and not the 3 characters copied.
    EXPECT_EQ(out_len, 9u);
}

}  // namespace
