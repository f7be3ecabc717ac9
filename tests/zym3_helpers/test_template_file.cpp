// Template files read into header-prefixed buffers (golden bytes from the
// sample files in data/), the help text, the release of a tool's templates
// and argument copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "zym3_helpers.h"

namespace {

using testutil::N;
using testutil::Raw;

using Bytes = std::vector<uint8_t>;

// Finds a sample file in the directory named by AW_TEST_DATA, or in the current directory when the
// variable is unset.
std::string data_file(const char *name) {
    const char *dir = std::getenv("AW_TEST_DATA");
    return std::string(dir ? dir : ".") + "/" + name;
}

// Builds the expected buffer independently of the reader: three big-endian words, namely zero, the
// entry count and the total length, followed by the entries. The total includes the 12 header
// bytes, so one entry with a 14-byte value gives 8 + 14 + 12 = 34.
Bytes header_and(const std::vector<testutil::Entry> &entries) {
    Bytes body;
    for (const auto &e : entries) {
        uint8_t h[8];
        put_be32(h, e.id);
        put_be32(h + 4, static_cast<uint32_t>(e.value.size()));
        body.insert(body.end(), h, h + 8);
        body.insert(body.end(), e.value.begin(), e.value.end());
    }
    Bytes out(12);
    put_be32(out.data(), 0);
    put_be32(out.data() + 4, static_cast<uint32_t>(entries.size()));
    put_be32(out.data() + 8, static_cast<uint32_t>(body.size() + 12));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Checks the parsed bytes and also the size of the allocation, since callers go on to append to
// the returned buffer. The caller owns that buffer and releases it with free.
TEST(ReadTemplateFile, GoldenBuffersFromSampleFiles) {
    struct Row {
        const char *file;
        Bytes want;
    };
    // The label is built with an explicit length of 14 so that the NUL after its 13 characters is
    // part of the expected value.
    const Row rows[] = {
        {"wrap_template.txt",
         header_and({N(OBJ_ATTR_CLASS, 4), N(OBJ_ATTR_KEY_TYPE, 31), N(OBJ_ATTR_TOKEN, 0),
                     N(OBJ_ATTR_ENCRYPT, 1), N(OBJ_ATTR_VALUE_LEN, 32)})},
        {"unwrap_template.txt",
         header_and({Raw(OBJ_ATTR_LABEL, std::string("unwrapped key\0", 14)),
                     N(OBJ_ATTR_EXTRACTABLE, 0), N(OBJ_ATTR_PUBLIC_EXPONENT, 65537)})},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.file);
        uint8_t *t = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(read_template_file(data_file(r.file).c_str(), &t, &len), 0u);
        ASSERT_NE(t, nullptr);
        // The returned length covers the header as well as the entries, so the whole range
        // compares directly with the expected buffer.
        EXPECT_EQ(Bytes(t, t + len), r.want);
        // The whole buffer is there for appending: write its last byte.
        t[ZYM3_TEMPLATE_FILE_BUFFER - 1] = 1;
        std::free(t);
    }
}

// An empty template is a success with a warning, not an error, so callers must test the pointer
// before using it.
TEST(ReadTemplateFile, EmptyTemplateWarnsAndGivesNothing) {
    const std::string path = data_file("empty_template.txt");
    // Both outputs start with values that cannot be mistaken for a result, which proves that the
    // call resets them. This address must never be dereferenced or freed.
    uint8_t *t = reinterpret_cast<uint8_t *>(1);
    uint32_t len = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_template_file(path.c_str(), &t, &len), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: Empty template in the file " + path + "\n");
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(len, 0u);
}

// The reader's own status, 1, comes back unchanged and no buffer is handed out.
TEST(ReadTemplateFile, MissingFileGivesTheReadersError) {
    const std::string path = data_file("no_such_template.txt");
    uint8_t *t = nullptr;
    uint32_t len = 0;
    testing::internal::CaptureStdout();
    StatusCode rc = read_template_file(path.c_str(), &t, &len);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(t, nullptr);
    // Searches for the message instead of comparing the whole output, so other text printed around
    // it does not break the test.
    EXPECT_NE(out.find("Failed to read template file: " + path + "\n"), std::string::npos);
}

// Either missing output is refused with the same status. The message has no newline, so the two
// calls print it back to back.
TEST(ReadTemplateFile, NullOutputs) {
    uint32_t len = 0;
    uint8_t *t = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_template_file("x", nullptr, &len), 0x4000021cu);
    EXPECT_EQ(read_template_file("x", &t, nullptr), 0x4000021cu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "NULL pointers passed for template/template length"
              "NULL pointers passed for template/template length");
}

// Returns what the help prints for one pair of flags, so the cases can be compared as whole
// strings.
std::string help(int wrap, int unwrap) {
    testing::internal::CaptureStdout();
    print_wrap_unwrap_template_attribute_help(wrap, unwrap);
    return testing::internal::GetCapturedStdout();
}

// The common list is printed for every flag pair. The wrap flag adds its option line before the
// list and the wrap-only names after it; the unwrap flag adds only its option line. With both set,
// the wrap line comes first.
TEST(TemplateHelp, GoldenForTheFourFlagPairs) {
    const std::string pad = "\n                   ";
    const std::string wrap_line =
        "\n       -wrap_t     specifies the file containing sub-attributes of WRAP_TEMPLATE "
        "attribute";
    const std::string unwrap_line =
        "\n       -unwrap_t   specifies the file containing sub-attributes of UNWRAP_TEMPLATE "
        "attribute";
    std::string list = "\n\t\tValid sub-attributes of wrap/unwrap template attributes are:";
    for (const char *n :
         {"OBJ_ATTR_CLASS", "OBJ_ATTR_TOKEN", "OBJ_ATTR_KEY_TYPE", "OBJ_ATTR_ENCRYPT",
          "OBJ_ATTR_DECRYPT", "OBJ_ATTR_SIGN", "OBJ_ATTR_VERIFY", "OBJ_ATTR_WRAP",
          "OBJ_ATTR_UNWRAP", "OBJ_ATTR_DERIVE", "OBJ_ATTR_PRIVATE", "OBJ_ATTR_SENSITIVE",
          "OBJ_ATTR_EXTRACTABLE (only for unwrap)", "OBJ_ATTR_DESTROYABLE",
          "OBJ_ATTR_WRAP_WITH_TRUSTED", "OBJ_ATTR_MODULUS_BITS", "OBJ_ATTR_VALUE_LEN",
          "OBJ_ATTR_MODIFIABLE"})
        list += pad + n;
    // Kept apart from the common list because these names must follow it, and only when the wrap
    // flag is set.
    std::string wrap_only;
    for (const char *n : {"OBJ_ATTR_LOCAL (only for wrap)", "OBJ_ATTR_TRUSTED (only for wrap)",
                          "OBJ_ATTR_ALWAYS_SENSITIVE (only for wrap)"})
        wrap_only += pad + n;
    EXPECT_EQ(help(0, 0), list);
    EXPECT_EQ(help(1, 0), wrap_line + list + wrap_only);
    EXPECT_EQ(help(0, 1), unwrap_line + list);
    EXPECT_EQ(help(1, 1), wrap_line + unwrap_line + list + wrap_only);
}

// The release goes by the pointer, not by the length: a set buffer is freed and its pointer
// cleared, while a length with no buffer is left as it was.
TEST(ExtTemplateArgs, FreesWhatIsSetAndClearsIt) {
    ExtTemplateArgs a;
    // Zeroing comes first because every pointer that is not set must be null; an indeterminate one
    // would be passed to free.
    std::memset(&a, 0, sizeof a);
    a.attr_template = static_cast<uint8_t *>(std::malloc(4));
    a.attr_template_len = 4;
    a.unwrap_template = static_cast<uint8_t *>(std::malloc(8));
    a.unwrap_template_len = 8;
    a.wrap_template_len = 5;  // a length without a buffer stays
    free_ext_template_args(&a);
    EXPECT_EQ(a.attr_template, nullptr);
    EXPECT_EQ(a.attr_template_len, 0u);
    EXPECT_EQ(a.unwrap_template, nullptr);
    EXPECT_EQ(a.wrap_template_len, 5u);
    // Works because the first call left null pointers behind, so no buffer is freed a second time.
    free_ext_template_args(&a);  // twice is harmless
    free_ext_template_args(nullptr);
}

// Here 1 means success and 0 failure, the reverse of the status codes used by the template
// functions. The length leaves out the terminating NUL, and the caller frees the copy.
TEST(ReadArgAsString, CopiesTextAndLength) {
    char *copy = nullptr;
    uint32_t len = 0;
    const char *text = "label with spaces";
    ASSERT_EQ(readArgAsString(text, &copy, &len), 1);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    EXPECT_EQ(len, std::strlen(text));
    std::free(copy);
    // Empty text still succeeds and yields a real empty string, so a caller can tell it from a
    // missing argument, which returns 0.
    ASSERT_EQ(readArgAsString("", &copy, &len), 1);
    EXPECT_STREQ(copy, "");
    EXPECT_EQ(len, 0u);
    std::free(copy);
    EXPECT_EQ(readArgAsString(nullptr, &copy, &len), 0);
    EXPECT_EQ(readArgAsString(text, nullptr, &len), 0);
    EXPECT_EQ(readArgAsString(text, &copy, nullptr), 0);
}

}  // namespace
