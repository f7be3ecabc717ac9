// Attribute, template and curve configuration files read from real files in
// a fresh temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "zym2_attributes.h"
#include "zym2_helpers.h"

using testutil::B;
using testutil::Entry;
using testutil::N;
using testutil::Raw;

namespace {

// One row of the attribute file table. The test writes content to a file, passes format as the
// last argument of read_attr_file and compares the captured stdout with message on every row.
// Successful rows hold an empty message, so a good read must print nothing. The expected entries
// are compared only when rc is 0.
struct FileCase {
    const char *name;
    std::string content;
    uint32_t format;
    int rc;
    std::vector<Entry> expected;
    std::string message;  // printed on failure
};

// Rows that are close neighbours pin down the edges of the parser. For OBJ_ATTR_VALUE_LEN the
// newline counts towards the length: "999999\n" is seven characters and passes, while "1000000\n"
// is eight and fails. For hex, 0xA1b2 gives the bytes A1 B2, a lone A gives 0A, a bare 0X gives an
// empty value, and the odd-length 0xABC is refused. The number 4294967296 is 2^32, one more than a
// uint32_t can hold.
std::vector<FileCase> attr_file_cases() {
    const std::string nl = "\n";
    // Expected values with zero bytes pass an explicit length to std::string, because building
    // from the literal alone would stop at the first zero. "my key\0" with length 7 therefore
    // keeps the terminator that the reader stores with a text value.
    return {
        {"name and value share a line",
         "OBJ_ATTR_CLASS 4\nOBJ_ATTR_KEY_TYPE\t31\n",
         1,
         0,
         {N(OBJ_ATTR_CLASS, 4), N(OBJ_ATTR_KEY_TYPE, 31)},
         ""},
        {"name and value on two lines",
         "OBJ_ATTR_LABEL\nmy key\n  OBJ_ATTR_TOKEN\n0x1",
         1,
         0,
         {Raw(OBJ_ATTR_LABEL, std::string("my key\0", 7)), N(OBJ_ATTR_TOKEN, 1)},
         ""},
        {"a line of only a newline is a text value",
         "OBJ_ATTR_ID\n\n",
         1,
         0,
         {Raw(OBJ_ATTR_ID, std::string("\n\0", 2))},
         ""},
        {"hex values",
         "OBJ_ATTR_KCV 0xA1b2\nOBJ_ATTR_EKCV A\nOBJ_ATTR_CMAC_KCV 0X\n",
         1,
         0,
         {Raw(OBJ_ATTR_KCV, "\xA1\xB2"), Raw(OBJ_ATTR_EKCV, "\x0A"), Raw(OBJ_ATTR_CMAC_KCV, "")},
         ""},
        {"three hex digits",
         "OBJ_ATTR_MODULUS 0xABC\n",
         1,
         1,
         {},
         "\n\tError: Reading OBJ_ATTR_MODULUS attribute value from file failed\n"},
        {"not hex",
         "OBJ_ATTR_BASE 0xZZ\n",
         1,
         1,
         {},
         "\n\tError: Reading OBJ_ATTR_BASE attribute value from file failed\n"},
        {"exponent as text",
         "OBJ_ATTR_PUBLIC_EXPONENT 65537\n",
         PUB_EXP_AS_TEXT,
         0,
         {N(OBJ_ATTR_PUBLIC_EXPONENT, 65537)},
         ""},
        {"exponent as binary",
         "OBJ_ATTR_PUBLIC_EXPONENT 0x10001\n",
         PUB_EXP_AS_BINARY,
         0,
         {Raw(OBJ_ATTR_PUBLIC_EXPONENT, testutil::be32(65537))},
         ""},
        {"exponent in an unknown format",
         "OBJ_ATTR_PUBLIC_EXPONENT 3\n",
         7,
         1,
         {},
         "Invalid copy format 7\n\tError: Reading OBJ_ATTR_PUBLIC_EXPONENT attribute value from "
         "file failed\n"},
        {"flag word",
         "OBJ_EXT_ATTR1 0x102\n",
         1,
         0,
         {Raw(OBJ_EXT_ATTR1, std::string("\0\0\0\0\0\0\x01\x02", 8))},
         ""},
        {"seven characters fit",
         "OBJ_ATTR_VALUE_LEN 999999\n",
         1,
         0,
         {N(OBJ_ATTR_VALUE_LEN, 999999)},
         ""},
        {"eight characters do not",
         "OBJ_ATTR_VALUE_LEN 1000000\n",
         1,
         1,
         {},
         "Failed to copy value.\n\tError: Reading OBJ_ATTR_VALUE_LEN attribute value from file "
         "failed\n"},
        {"number with trailing text",
         "OBJ_ATTR_CLASS 4x\n",
         1,
         1,
         {},
         "\n\tError: Reading OBJ_ATTR_CLASS attribute value from file failed\n"},
        {"number above 32 bits",
         "OBJ_ATTR_CLASS 4294967296\n",
         1,
         1,
         {},
         "\n\tError: Reading OBJ_ATTR_CLASS attribute value from file failed\n"},
        {"empty line for a number",
         "OBJ_ATTR_CLASS\n\n",
         1,
         1,
         {},
         "\n\tError: Reading OBJ_ATTR_CLASS attribute value from file failed\n"},
        {"missing value line",
         "OBJ_ATTR_CLASS",
         1,
         1,
         {},
         "\n\tError: Reading OBJ_ATTR_CLASS attribute value from file failed\n"},
        {"unknown name",
         "OBJ_ATTR_CLASS 4\nOBJ_ATTR_VALUE 1\n",
         1,
         1,
         {},
         "\n\tInvalid attribute type :: OBJ_ATTR_VALUE, stopping parsing of the file \n"},
        {"empty file", "", 1, 0, {}, ""},
        {"booleans are numbers",
         "OBJ_ATTR_TOKEN 1\nOBJ_ATTR_SENSITIVE 0\n",
         1,
         0,
         {N(OBJ_ATTR_TOKEN, 1), N(OBJ_ATTR_SENSITIVE, 0)},
         ""},
    };
}

TEST(ReadAttrFile, Cases) {
    testutil::TempDir dir;
    for (const FileCase &c : attr_file_cases()) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("attrs", c.content);
        // A non-null start value makes the nullptr check on failing rows meaningful: it passes
        // only if read_attr_file itself resets the pointer. The 99 in count works the same way,
        // since no row expects that many entries, and the empty file must bring it to 0.
        uint8_t *tmpl = reinterpret_cast<uint8_t *>(1);
        uint32_t len = 0, count = 99;
        // GoogleTest allows one stdout capture at a time, so each capture has to be ended by
        // GetCapturedStdout before the next row starts another.
        testing::internal::CaptureStdout();
        int rc = read_attr_file(path.c_str(), &tmpl, &len, &count, c.format);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, c.message);
        if (c.rc != 0) {
            EXPECT_EQ(tmpl, nullptr);
            // A failed read leaves no buffer to decode or free, and len and count are not checked.
            continue;
        }
        // The empty file also has rc 0, so it must yield a non-null buffer with no entries. A
        // failed ASSERT leaves the whole test, so later rows would not run.
        ASSERT_NE(tmpl, nullptr);
        EXPECT_EQ(testutil::decode(tmpl, len), c.expected);
        EXPECT_EQ(count, c.expected.size());
        // The caller owns the returned template and releases it with free.
        std::free(tmpl);
    }
}

// Checks that running out of template space is reported as an error and leaves no buffer behind.
// Each text line is 17 characters, so the 10 bytes are counted per template entry, 4100 in total.
TEST(ReadAttrFile, TemplateFullOfEntriesFails) {
    testutil::TempDir dir;
    std::string content;
    for (int i = 0; i < 410; ++i) content += "OBJ_ATTR_CLASS 4\n";  // 410 x 10 bytes
    std::string path = dir.write("big", content);
    uint8_t *tmpl = nullptr;
    uint32_t len = 0;
    testing::internal::CaptureStdout();
    // The count argument is null here, so the reader has to cope with a caller that does not want
    // the count.
    EXPECT_EQ(read_attr_file(path.c_str(), &tmpl, &len, nullptr, 1), 1);
    // The text is not compared, but the capture must still be ended.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tmpl, nullptr);
}

TEST(ReadAttrFile, MissingFile) {
    testutil::TempDir dir;
    // Only the path is made and nothing is written to it, so opening the file fails.
    std::string path = dir.file("none");
    uint8_t *tmpl = nullptr;
    uint32_t len = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_attr_file(path.c_str(), &tmpl, &len, nullptr, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: Unable to open the attribute file " + path + "\n");
}

// Runs each file through two stages, the reader and then the cache check, under a single capture,
// so message covers the output of both.
TEST(ReadEcCurveConfig, CurvesAndTheirCacheCheck) {
    struct Case {
        const char *name;
        std::string content;
        int rc;
        std::vector<Entry> expected;
        // Stays 0 on rows where the read fails, because the check is not run for them.
        StatusCode check;  // validate_config_pregen_cache_template on the result
        std::string message;
    };
    // Entries are keyed by OpenSSL curve NID, 415 for prime256v1 and 715 for secp384r1, with the
    // configured count as value. The repeated curve shows how the work is divided: the reader
    // accepts both entries in file order, and only the cache check refuses them.
    const Case cases[] = {
        {"two curves",
         "NID_X9_62_prime256v1 100\nNID_secp384r1\n20\n",
         0,
         {N(415, 100), N(715, 20)},
         0,
         ""},
        {"same curve twice",
         "NID_secp384r1 1\nNID_secp384r1 2\n",
         0,
         {N(715, 1), N(715, 2)},
         ZYM2_ERR_INVALID_INPUT,
         "\n\tError: Duplicate user attribute NID_secp384r1 in template\n"},
        {"not a curve",
         "NID_secp999 1\n",
         1,
         {},
         0,
         "\n\tInvalid attribute type :: NID_secp999, stopping parsing of the file \n"},
        {"bad count",
         "NID_X448 -\n",
         1,
         {},
         0,
         "\n\tError: Reading NID_X448 attribute value from file failed\n"},
    };
    testutil::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("curves", c.content);
        uint8_t *tmpl = nullptr;
        uint32_t len = 0;
        testing::internal::CaptureStdout();
        int rc = read_ec_curve_config(path.c_str(), &tmpl, &len);
        uint32_t count = 0;
        // The template is passed on only after a successful read.
        StatusCode check = rc == 0 ? validate_config_pregen_cache_template(tmpl, len, &count) : 0;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(check, c.check);
        EXPECT_EQ(out, c.message);
        if (rc == 0) {
            EXPECT_EQ(testutil::decode(tmpl, len), c.expected);
            // The count is compared only when the check accepts the template, so the duplicate row
            // says nothing about it.
            if (check == 0) {
                EXPECT_EQ(count, c.expected.size());
            }
        }
        // Reached on failing rows too; tmpl starts as null, and free does nothing with a null
        // pointer.
        std::free(tmpl);
    }
}

// Builds templates directly, without a file, to reach input that the reader's name lookup would
// not produce.
TEST(PregenCacheTemplate, RefusesUnknownCurvesAndShortEntries) {
    uint32_t count = 0;
    std::string unknown = testutil::encode({N(999, 1)});
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        validate_config_pregen_cache_template(testutil::bytes(unknown), unknown.size(), &count),
        ZYM2_ERR_INVALID_INPUT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid EC Curve ID 999\n\n\tError: Invalid curve in template");
    std::string cut = testutil::encode({N(415, 1)});
    testing::internal::CaptureStdout();
    // Passing one byte less than the encoded size leaves the single entry incomplete, although its
    // curve, 415, is a known one.
    EXPECT_EQ(validate_config_pregen_cache_template(testutil::bytes(cut), cut.size() - 1, &count),
              ZYM2_ERR_INVALID_INPUT);
    testing::internal::GetCapturedStdout();
}

}  // namespace
