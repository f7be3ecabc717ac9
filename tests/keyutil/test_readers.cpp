// The option value readers and hex2bin over their edge lists, with values
// that do not fit their fields refused rather than cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "file_buffers.h"
#include "readers.h"
#include "temp_dir.h"

namespace keytest {
namespace {

using namespace keyutil;

struct U32Case {
    const char *text;
    int ok;
    uint32_t value;
};

TEST(Readers, IntegerArg) {
    const U32Case cases[] = {
        {"31", 1, 31},
        {"0", 1, 0},
        {"-1", 1, 0xFFFFFFFFu},
        {"4294967295", 1, 4294967295u},
        {"4294967296", 0, 0},
        {"4294967327", 0, 0},  // would be 31 (AES) once cut to 32 bits
        {"99999999999999999999", 0, 0},
        {"-2147483649", 0, 0},
        {"1a", 0, 0},
        {"", 0, 0},
        {"+5", 0, 0},
    };
    for (const U32Case &c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(readIntegerArg(c.text, &v), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
    uint32_t v = 0;
    EXPECT_EQ(readIntegerArg(nullptr, &v), 0);
}

TEST(Readers, PositiveLongAndBoolean) {
    int32_t i = -7;
    EXPECT_EQ(readPositiveIntegerArg("", &i), 1);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(readPositiveIntegerArg("2147483647", &i), 1);
    EXPECT_EQ(i, 2147483647);
    EXPECT_EQ(readPositiveIntegerArg("2147483648", &i), 0);
    EXPECT_EQ(readPositiveIntegerArg("-1", &i), 0);

    uint64_t h = 0;
    EXPECT_EQ(readLongIntegerArg("18446744073709551615", &h), 1);
    EXPECT_EQ(h, UINT64_MAX);
    EXPECT_EQ(readLongIntegerArg("18446744073709551616", &h), 0);
    EXPECT_EQ(readLongIntegerArg("12x", &h), 0);

    uint8_t b = 9;
    EXPECT_EQ(readBooleanArg("", &b), 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(readBooleanArg("1", &b), 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(readBooleanArg("2", &b), 0);
    EXPECT_EQ(readBooleanArg("257", &b), 0);
}

TEST(Readers, MinServersAndTimeout) {
    struct Case {
        const char *text;
        int result;
        uint8_t value;
    };
    const Case cases[] = {
        {"32", 1, 32}, {"33", 2, 0}, {"257", 2, 0},  // 257 is not 1
        {"3x", 1, 3},  {"", 1, 0},   {"99999999999999999999999", 2, 0},
    };
    for (const Case &c : cases) {
        uint8_t v = 0;
        EXPECT_EQ(readMinServersArg(c.text, &v), c.result) << c.text;
        if (c.result == 1) EXPECT_EQ(v, c.value) << c.text;
    }
    uint32_t t = 0;
    EXPECT_EQ(readTimeoutArg("4294967295", &t), 1);
    EXPECT_EQ(t, 4294967295u);
    EXPECT_EQ(readTimeoutArg("4294967296", &t), 0);
}

TEST(Readers, SmallChecks) {
    EXPECT_TRUE(isValidInteger("7"));
    EXPECT_TRUE(isValidInteger("31"));
    EXPECT_FALSE(isValidInteger("131"));
    EXPECT_FALSE(isValidInteger(""));
    EXPECT_FALSE(isValidInteger("a"));
    EXPECT_TRUE(isValidIntegersList("1,2,3", ','));
    EXPECT_FALSE(isValidIntegersList("", ','));
    EXPECT_FALSE(isValidIntegersList("1;2", ','));
}

TEST(Readers, UserIds) {
    struct Case {
        const char *text;
        int result;
        std::vector<uint16_t> ids;
    };
    const Case cases[] = {
        {"1,2,,3", 0, {1, 2, 3}},
        {"1,a", 128, {}},
        {"1,2,3,4,5,6,7,8,9,10", 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"65535", 0, {65535}},
        {"65536", 128, {}},
        {"", 0, {}},
    };
    for (const Case &c : cases) {
        uint16_t ids[8] = {};
        uint8_t count = 77;
        EXPECT_EQ(read_user_ids_from_string(c.text, ids, &count), c.result) << c.text;
        if (c.result != 0) {
            EXPECT_EQ(count, 77) << "count unwritten for " << c.text;
            continue;
        }
        ASSERT_EQ(count, c.ids.size()) << c.text;
        for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(ids[i], c.ids[i]) << c.text;
    }
}

TEST(Readers, MValueAndExponent) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(validate_m_value(0), 0);
    EXPECT_EQ(validate_m_value(8), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(validate_m_value(9), 128);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\tError: Invalid m_value.\n\tValid m_value range is 0 to 8 for MANAGE_KEY \n"
              "\n\tValid m_value range is 1 to 8 for USE_KEY \n");

    struct Case {
        const char *text;
        int ok;
        const char *printed;
    };
    const Case cases[] = {
        {"65537", 1, ""},
        {"2147483647", 1, ""},
        {"2147483648", 0, "\n\tError: exponent value 2147483648 is more than 2147483647\n"},
        {"12345678901", 0,
         "\n\tError: input length 11 is more than 10 digits and input is 12345678901\n"},
        {"6553x", 0, "\n\tError: char x is not a digit \n"},
    };
    for (const Case &c : cases) {
        int32_t e = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(validateReadPublicExponentIntegerArg(c.text, &e), c.ok) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.text;
    }
}

TEST(Readers, Hex2bin) {
    struct Case {
        std::string text;
        int result;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"0x0a1B", 2, {0x0A, 0x1B}},
        {"0X0a1B", 2, {0x0A, 0x1B}},
        {"abc", -1, {}},
        {"g1", -1, {}},
        {"a", 1, {0x0A}},
        {"00ff", 2, {0x00, 0xFF}},
        {"", 0, {}},
    };
    for (const Case &c : cases) {
        uint8_t out[8] = {};
        EXPECT_EQ(hex2bin(c.text.c_str(), static_cast<int>(c.text.size()), out), c.result)
            << c.text;
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << c.text;
    }
}

// The per-command list holds raw key files: each buffer is overwritten
// over the length read before the list lets it go.
TEST(Readers, FileBufferListWipesWhatItHolds) {
    aw::TempDir dir{"aw-filebuf"};
    const std::string path = dir.file("key");
    const std::string key(37, '\x5A');
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(key.data(), 1, key.size(), f);
    std::fclose(f);
    initDynamicBufferVector();
    uint8_t *a = nullptr, *b = nullptr;
    uint32_t a_len = 0, b_len = 0;
    ASSERT_EQ(readFileArg(path.c_str(), &a, &a_len), 1);
    ASSERT_EQ(readFileArg(path.c_str(), &b, &b_len), 1);
    ASSERT_EQ(a_len, 37u);
    EXPECT_EQ(std::string(a, a + a_len), key);
    wipeDynamicBufferVector();
    EXPECT_EQ(std::vector<uint8_t>(a, a + a_len), std::vector<uint8_t>(37, 0));
    EXPECT_EQ(std::vector<uint8_t>(b, b + b_len), std::vector<uint8_t>(37, 0));
    EXPECT_EQ(ulDynVectorSize, 2u);
    clearAndResetDynamicBufferVector();
    EXPECT_EQ(ulDynVectorSize, 0u);
}

}  // namespace
}  // namespace keytest
