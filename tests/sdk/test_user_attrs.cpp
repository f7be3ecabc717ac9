// User attributes: files, the fixed template, the check before sending and
// the printing of a user record with its attributes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "zym2_attributes.h"
#include "zym2_user_attrs.h"

using testutil::Entry;
using testutil::N;
using testutil::Raw;

namespace {

// Types 1 to 7 have names; 0 and 8, on either side, give the invalid name. A lookup by name needs
// the full CKA_ form: the bare SIGN is unknown and gives 0xFFFFFFFF.
TEST(UserAttrs, Names) {
    EXPECT_EQ(user_attr_name_to_type("CKA_USER_SIGN"), 1u);
    EXPECT_EQ(user_attr_name_to_type("CKA_MANAGE_BY_CO"), 7u);
    EXPECT_EQ(user_attr_name_to_type("SIGN"), 0xFFFFFFFFu);
    EXPECT_STREQ(user_attr_type_to_ext_name(4), "CKA_USER_MODIFIABLE");
    EXPECT_STREQ(user_attr_type_to_name(5), "DERIVE KEY");
    EXPECT_STREQ(user_attr_type_to_name(0), "INVALID_USER_ATTR");
    EXPECT_STREQ(user_attr_type_to_ext_name(8), "INVALID_USER_ATTR");
    EXPECT_STREQ(get_usertype(2), "CO");
    // 0x106 & 0xFF is 6, the type that prints as PRECO.
    EXPECT_STREQ(get_usertype(0x106), "PRECO");  // only the low byte counts
    // This fallback and slot 0 of the table below differ in the case of one letter, so text that
    // matches one does not match the other.
    EXPECT_STREQ(get_usertype(7), "UnKnown");
    EXPECT_STREQ(userType[0], "Unknown");
}

// One file taken through reading and then checking. rc is the reader's result and check the
// validator's, which stays 0 when the reader failed because the validator is then not called. out
// is what both calls print, joined.
struct FileCase {
    const char *name;
    std::string content;
    int rc;
    std::vector<Entry> entries;
    StatusCode check;
    std::string out;
};

TEST(UserAttrs, FilesAndTheirCheck) {
    // The explicit length keeps the trailing zero byte, making a value of four bytes. The reader
    // stores this text for a value that is missing or not a number and still succeeds; it is the
    // validator that refuses the entry. Duplicates are handled the same way: the reader keeps both
    // entries in file order. An unknown name, in contrast, fails the read itself.
    const std::string bad255("255\0", 4);
    const FileCase cases[] = {
        {"one sign entry", "CKA_USER_SIGN 1\n", 0, {N(1, 1)}, 0, ""},
        {"several", "CKA_USER_WRAP\n0\nCKA_MANAGE_BY_CO 1\n", 0, {N(2, 0), N(7, 1)}, 0, ""},
        {"value not a number",
         "CKA_USER_KEYGEN yes\n",
         0,
         {Raw(6, bad255)},
         ZYM2_ERR_INVALID_INPUT,
         "\n\tError: Invalid value for attribute CKA_USER_KEYGEN\n"},
        {"missing value",
         "CKA_USER_DERIVE",
         0,
         {Raw(5, bad255)},
         ZYM2_ERR_INVALID_INPUT,
         "\n\tError: Invalid value for attribute CKA_USER_DERIVE\n"},
        {"value 2",
         "CKA_USER_UNWRAP 2\n",
         0,
         {N(3, 2)},
         ZYM2_ERR_INVALID_INPUT,
         "\n\tError: Invalid value for attribute CKA_USER_UNWRAP\n"},
        {"twice",
         "CKA_USER_WRAP 1\nCKA_USER_WRAP 0\n",
         0,
         {N(2, 1), N(2, 0)},
         ZYM2_ERR_INVALID_INPUT,
         "\n\tError: Duplicate user attribute CKA_USER_WRAP in template\n"},
        {"unknown name",
         "CKA_USER_SIGN 1\nCKA_USER_FLY 1\n",
         1,
         {},
         0,
         "\n\tError:Invalid functionality in the template"},
    };
    testutil::TempDir dir;
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("user_attrs", c.content);
        uint8_t *tmpl = nullptr;
        uint32_t len = 0, count = 0, checked = 0;
        testing::internal::CaptureStdout();
        // The reader allocates the template and hands it to the caller, who releases it with free.
        int rc = read_user_attribute_file(path.c_str(), &tmpl, &len, &count);
        StatusCode check = rc == 0 ? validate_user_attr_template(tmpl, len, &checked) : 0;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(check, c.check);
        if (rc == 0) {
            EXPECT_EQ(testutil::decode(tmpl, len), c.entries);
            EXPECT_EQ(count, c.entries.size());
            // The validator's count is compared just for templates it accepts.
            if (check == 0) {
                EXPECT_EQ(checked, c.entries.size());
            }
        } else {
            // A failed read hands out no buffer, even when a good entry came before the bad one,
            // so the free below does nothing.
            EXPECT_EQ(tmpl, nullptr);
        }
        std::free(tmpl);
    }
}

// An unknown type, a value with extra bytes after its digit and a cut entry all return the same
// code, so the printed message is what tells them apart. The cut case keeps 9 of an entry's 10
// bytes, losing the last byte of its value.
TEST(UserAttrs, TemplateCheckRefusals) {
    struct Case {
        std::string tmpl;
        std::string out;
    } cases[] = {
        {testutil::encode({N(8, 1)}),
         "\n\tError: Invalid user attribute INVALID_USER_ATTR in template\n"},
        {testutil::encode({Raw(1, "1\n\n\n")}),
         "\n\tError: Invalid value for attribute CKA_USER_SIGN\n"},
        {testutil::encode({N(1, 1)}).substr(0, 9), "\n\tError: Invalid template length\n"},
    };
    for (const Case &c : cases) {
        uint32_t count = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(validate_user_attr_template(testutil::bytes(c.tmpl),
                                              static_cast<uint32_t>(c.tmpl.size()), &count),
                  ZYM2_ERR_INVALID_INPUT);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
    // Starts at 5 so that the 0 below proves the validator wrote it. A null template of length 0
    // counts as an empty one and is accepted.
    uint32_t count = 5;
    EXPECT_EQ(validate_user_attr_template(nullptr, 0, &count), 0u);
    EXPECT_EQ(count, 0u);
}

// The fixed template is one entry, CKA_MANAGE_BY_CO with value 0, in 10 bytes. It must pass the
// same validator as a template read from a file, and the caller frees it.
TEST(UserAttrs, DisableManagementTemplate) {
    uint8_t *tmpl = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(fill_disable_user_access_attribute_file(&tmpl, &len), 0u);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(testutil::decode(tmpl, len), (std::vector<Entry>{N(7, 0)}));
    uint32_t count = 0;
    EXPECT_EQ(validate_user_attr_template(tmpl, len, &count), 0u);
    std::free(tmpl);
}

// Builds a 44-byte user record: the id in bytes 0-3, the type in byte 7, the name from byte 8 and
// the flags in bytes 40-43, with both words big-endian. A name may take up to 32 bytes; a longer
// one would run into the flags, which are written last.
std::string user_record(uint32_t id, uint8_t type, const std::string &name, uint32_t flags) {
    std::string r(44, '\0');
    std::string idb = testutil::be32(id), fb = testutil::be32(flags);
    r.replace(0, 4, idb);
    r[7] = static_cast<char>(type);
    r.replace(8, name.size(), name);
    r.replace(40, 4, fb);
    return r;
}

TEST(UserAttrs, DumpUserInfoGolden) {
    testutil::TempDir dir;
    std::string path = dir.file("user.txt");
    // Four entries, of which three show up. Type 9 has no name and is left out of both the summary
    // and the file without an error. The lone 0xff byte is written to the file as Not Defined, yet
    // the summary lists WRAP as ENABLED. The zero byte needs an explicit length, or the string
    // would be empty.
    std::string attrs = testutil::with_header(
        testutil::encode({N(1, 1), Raw(2, "\xff"), N(9, 1), Raw(7, std::string("\0", 1))}), 4);
    // The low part of the flags word holds the login failure count: 0x40000003 prints as 3, so the
    // high bit is not counted.
    std::string user = user_record(17, 2, "crypto_officer", 0x40000003);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dump_user_info(path.c_str(), testutil::bytes(user), testutil::bytes(attrs),
                             static_cast<uint32_t>(attrs.size()), 0),
              0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\tUser ID: 17 \n"
              "\tUser Type: CO \n"
              "\tUser Name: crypto_officer \n"
              "\tMofnPubKey: YES \n"
              "\t2FA: YES \n"
              "\tLoginFailureCnt: 3 \n"
              "\tUSER ATTRIBUTES:\n"
              "\t\t|-- SIGN: ENABLED \n"
              "\t\t|-- WRAP: ENABLED \n"
              "\t\t|-- MANAGE BY CO: DISABLED \n");
    // The file keeps the raw value bytes in hex, where the summary reads them as enabled or
    // disabled: the text "1\n" becomes 0x310a.
    const std::string written =
        "CKA_USER_SIGN\n0x310a\nCKA_USER_WRAP\nNot Defined\nCKA_MANAGE_BY_CO\n0x00\n";
    EXPECT_EQ(testutil::read_all(path), written);
    // Appending adds to the file; without a path only the summary is printed.
    testing::internal::CaptureStdout();
    // The last argument, 0x101, adds to the existing file, so the content expected below is the
    // first dump twice over.
    EXPECT_EQ(dump_user_attr_to_file(path.c_str(), testutil::bytes(attrs),
                                     static_cast<uint32_t>(attrs.size()), 0x101),
              0u);
    EXPECT_EQ(dump_user_attr_to_file(nullptr, testutil::bytes(attrs),
                                     static_cast<uint32_t>(attrs.size()), 0),
              0u);
    // The text is dropped, but the call is still needed to end the capture.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testutil::read_all(path), written + written);
}

TEST(UserAttrs, DumpRefusesEntriesPastTheSize) {
    // The size is given apart from the template so that it can be smaller than the bytes really
    // present. The refusal then has to come from the length check and not from the end of the
    // buffer.
    struct Case {
        const char *name;
        std::string tmpl;
        uint32_t size;
        StatusCode rc;
        std::string out;
    };
    std::string one = testutil::with_header(testutil::encode({N(1, 1)}), 1);
    std::string zero = testutil::with_header(testutil::encode({Raw(1, "")}), 1);
    // The entries are printed as they are walked, so a bad one does not undo those before it: with
    // a count of 2 and one entry present, SIGN is printed first and the length error follows.
    // Changing the count leaves the template's length as it was, which is why one.size() fits that
    // row too.
    const Case cases[] = {
        // The entry header fits but its value does not.
        {"value past the size", one, static_cast<uint32_t>(one.size() - 1), ZYM2_ERR_INVALID_LENGTH,
         "Invalid template length"},
        // Only part of the entry header is there.
        {"header past the size", one, 15, ZYM2_ERR_INVALID_LENGTH, "Invalid template length"},
        {"count above the entries", testutil::with_header(testutil::encode({N(1, 1)}), 2),
         static_cast<uint32_t>(one.size()), ZYM2_ERR_INVALID_LENGTH,
         "\t\t|-- SIGN: ENABLED \nInvalid template length"},
        {"empty value", zero, static_cast<uint32_t>(zero.size()), ZYM2_ERR_INVALID_LENGTH,
         "Invalid attribute size"},
        {"missing template", "", 0, ZYM2_ERR_INVALID_ARGS,
         "Invalid inputs to dump_user_attributes\n "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        // An empty template string stands for a null pointer, which is refused as bad arguments,
        // not as a bad length.
        StatusCode rc = dump_user_attr_to_file(
            nullptr, c.tmpl.empty() ? nullptr : testutil::bytes(c.tmpl), c.size, 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(rc, c.rc);
    }
    testutil::TempDir dir;
    testing::internal::CaptureStdout();
    // The directory x was never created, so the open fails. The template itself is good, which
    // leaves the path as the sole cause, and no attribute is printed before the error.
    EXPECT_EQ(dump_user_attr_to_file(dir.file("x/y").c_str(), testutil::bytes(one),
                                     static_cast<uint32_t>(one.size()), 0),
              ZYM2_ERR_INVALID_INPUT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open file\n ");
}

}  // namespace
