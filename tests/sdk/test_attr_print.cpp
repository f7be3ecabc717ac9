// Golden output of the attribute printers: one attribute by name, nested
// templates, a key's whole attribute list, and parked-object tuples.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "zym2_attributes.h"

using testutil::B;
using testutil::Entry;
using testutil::N;
using testutil::Raw;

namespace {

// Result of one printer call. The two texts are kept apart because the printers write attribute
// values to the FILE they are given and their notices and errors to standard output, and the tests
// check both.
struct Printed {
    StatusCode rc;
    std::string file;
    std::string out;
};

// Runs a printer against an in-memory FILE and captures standard output.
template <typename Fn>
Printed print_with(Fn fn) {
    char *buf = nullptr;
    size_t size = 0;
    // open_memstream brings buf and size up to date only on a flush or close, so neither is read
    // until fp has been closed below.
    FILE *fp = open_memstream(&buf, &size);
    testing::internal::CaptureStdout();
    StatusCode rc = fn(fp);
    // Stdio buffers standard output, so it is flushed while the capture still holds the stream.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::fclose(fp);
    // Built from the size rather than as a C string, so a NUL byte in the printed text would show
    // up in the comparison.
    Printed p{rc, std::string(buf, size), out};
    // The stream's buffer is malloc memory that belongs to the caller once the stream is closed.
    std::free(buf);
    return p;
}

Printed dump(const std::string &name, const std::string &value) {
    return print_with([&](FILE *fp) {
        return dumpAttribute_utils(fp, testutil::bytes(value), static_cast<uint32_t>(value.size()),
                                   name.c_str());
    });
}

// Builds a complete nested template: the encoded entries behind a header whose count matches them.
// Tests that need a wrong count call with_header directly, and those that need missing bytes cut
// the result afterwards.
std::string attr_print_nested(const std::vector<Entry> &entries) {
    return testutil::with_header(testutil::encode(entries), static_cast<uint32_t>(entries.size()));
}

TEST(DumpAttribute, ValueForms) {
    struct Case {
        const char *name;
        std::string value;
        std::string file;
        // The default rc and out let a row that succeeds quietly list just its name, value and
        // file text.
        StatusCode rc = 0;
        std::string out = "";
    };
    // The attribute name selects the form. Labels drop NUL bytes, so "ab\0c" prints abc. Binary
    // values print as hex, and a lone 0xff means "Not Defined" for the KCV but is plain data for
    // the base. Numbers are stored as decimal text: "255" is 0x000000ff as a value length, "Not
    // Defined" as a token flag, and text without digits gives 0. The volatile pair holds one byte
    // per m value; with the second byte missing, the first is still printed before the call fails
    // with 128.
    const Case cases[] = {
        {"OBJ_ATTR_LABEL", std::string("ab\0c", 4), "OBJ_ATTR_LABEL\nabc\n"},
        {"OBJ_ATTR_ID", "", "OBJ_ATTR_ID\n\n"},
        {"OBJ_ATTR_MODULUS", "\x0a\xff", "OBJ_ATTR_MODULUS\n0x0aff\n"},
        {"OBJ_ATTR_BASE", "\xff", "OBJ_ATTR_BASE\n0xff\n"},
        {"OBJ_ATTR_KCV", "\xff", "OBJ_ATTR_KCV\nNot Defined\n"},
        {"OBJ_ATTR_EKCV", "", "OBJ_ATTR_EKCV\n0x\n"},
        {"OBJ_ATTR_PUBLIC_EXPONENT", std::string("\x01\x00\x01", 3),
         "OBJ_ATTR_PUBLIC_EXPONENT\n0x010001\n"},
        {"OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE", "\x03\xff",
         "OBJ_ATTR_M_VALUE\n0x00000003\nOBJ_ATTR_USE_KEY_MVALUE\nNot Defined\n"},
        {"OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE", "\x03", "OBJ_ATTR_M_VALUE\n0x00000003\n",
         128, "Failed to copy use key attribute."},
        {"OBJ_ATTR_CLASS", "4\n", "OBJ_ATTR_CLASS\n0x00000004\n"},
        {"OBJ_ATTR_TOKEN", "255", "OBJ_ATTR_TOKEN\nNot Defined\n"},
        {"OBJ_ATTR_TOKEN", "\xff", "OBJ_ATTR_TOKEN\nNot Defined\n"},
        {"OBJ_ATTR_VALUE_LEN", "255", "OBJ_ATTR_VALUE_LEN\n0x000000ff\n"},
        {"OBJ_ATTR_KEY_TYPE", "thirty", "OBJ_ATTR_KEY_TYPE\n0x00000000\n"},
        {"OBJ_EXT_ATTR1", "\0\0\0\0\0\0\0\1", ""},
        {"OBJ_ATTR_WRAP_TEMPLATE", attr_print_nested({N(0, 4)}),
         "\n\nOBJ_ATTR_WRAP_TEMPLATE\n\nOBJ_ATTR_CLASS\n0x00000004\n\n\n"},
    };
    for (const Case &c : cases) {
        // The size is part of the trace because some names occur in two rows, such as the token
        // flag with "255" (3 bytes) and "\xff" (1 byte).
        SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(c.value.size()));
        Printed p = dump(c.name, c.value);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.file, c.file);
        EXPECT_EQ(p.out, c.out);
    }
}

TEST(DumpAttribute, MissingArguments) {
    testing::internal::CaptureStdout();
    // Passing stdout as the FILE puts any attribute text into the same capture, so the exact match
    // below also proves that a refused call prints no part of the attribute.
    EXPECT_EQ(dumpAttribute_utils(stdout, nullptr, 0, "OBJ_ATTR_CLASS"), ZYM2_ERR_INVALID_ARGS);
    EXPECT_EQ(dumpAttribute_utils(stdout, testutil::bytes("4"), 1, nullptr), ZYM2_ERR_INVALID_ARGS);
    EXPECT_EQ(dumpAttribute_utils(stdout, testutil::bytes("4"), 1, ""), ZYM2_ERR_INVALID_ARGS);
    // A null FILE is not an argument error: the call returns 0. The message appears three times
    // below for four calls, so this one must stay silent.
    EXPECT_EQ(dumpAttribute_utils(nullptr, testutil::bytes("4"), 1, "OBJ_ATTR_CLASS"), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid buffersInvalid buffersInvalid buffers");
}

TEST(DumpAttribute, WholeAttributeList) {
    std::vector<Entry> entries = {
        N(OBJ_ATTR_CLASS, 4),
        Raw(OBJ_ATTR_LABEL, std::string("key\0", 4)),
        Raw(OBJ_ATTR_MODULUS, "\x12\x34"),
        Raw(OBJ_EXT_ATTR1, std::string("\0\0\0\0\0\0\0\x03", 8)),
        Raw(OBJ_ATTR_KCV, "\xff"),
        Raw(OBJ_ATTR_VALUE_LEN, "\xff"),
        Raw(OBJ_ATTR_UNWRAP_TEMPLATE, attr_print_nested({N(OBJ_ATTR_KEY_TYPE, 31)})),
    };
    // One more entry is announced than the bytes hold; the last one is cut.
    std::string all =
        testutil::with_header(testutil::encode(entries) + testutil::encode({N(1, 1)}), 8);
    // Takes one byte off the value of the eighth entry, while its own length field and the count
    // of 8 in the header stay as they were.
    all.resize(all.size() - 1);
    Printed p = dump("OBJ_ATTR_ALL", all);
    // The cut entry does not fail the call. It is reported on standard output, and the seven
    // entries before it remain in the file.
    EXPECT_EQ(p.rc, 0u);
    EXPECT_EQ(p.out, "\nAttribute size: " + std::to_string(all.size()) +
                         ", count: 8\nInvalid attribute size");
    // At the top level numbers are not decoded: class 4 is stored as the characters '4' and
    // newline and prints as 0x340a. Inside the nested template the key type 31 is decoded and
    // prints as 0x0000001f. The extended attribute 3 has bits 0 and 1 set, so both parking lines
    // show 1.
    EXPECT_EQ(p.file,
              "OBJ_ATTR_CLASS\n0x340a\n"
              "OBJ_ATTR_LABEL\nkey\n"
              "OBJ_ATTR_MODULUS\n0x1234\n"
              "OBJ_EXT_ATTR1 : 0x0000000000000003\n"
              "\tParking  [0]       : 1\n"
              "\tParkable [1]       : 1\n"
              "\tReserved [63..2]   : 0\n"
              "OBJ_ATTR_KCV\nNot Defined\n"
              "OBJ_ATTR_VALUE_LEN\n0xff\n"
              "\n\nOBJ_ATTR_UNWRAP_TEMPLATE\n\nOBJ_ATTR_KEY_TYPE\n0x0000001f\n\n\n");
}

TEST(DumpTemplate, EndsAtEmptyOrCutEntries) {
    struct Case {
        const char *name;
        std::string tmpl;
        std::string file;
        std::string out;
    };
    std::string cut = attr_print_nested({N(0, 4), N(1, 1)});
    cut.resize(cut.size() - 1);
    // An entry with an empty value ends the walk without a message, so the entry with id 2 behind
    // it is not printed. A cut entry ends it with a message. With no entries at all the title is
    // printed but the closing blank lines are not.
    const Case cases[] = {
        {"two entries", attr_print_nested({N(0, 2), N(OBJ_ATTR_VALUE_LEN, 255)}),
         "\n\nT\n\nOBJ_ATTR_CLASS\n0x00000002\nOBJ_ATTR_VALUE_LEN\n0x000000ff\n\n\n", ""},
        {"empty entry ends", attr_print_nested({N(0, 2), Raw(1, ""), N(2, 1)}),
         "\n\nT\n\nOBJ_ATTR_CLASS\n0x00000002\n\n\n", ""},
        {"cut entry", cut, "\n\nT\n\nOBJ_ATTR_CLASS\n0x00000004\n\n\n", "Invalid attribute size"},
        {"count zero", attr_print_nested({}), "\n\nT\n\n", ""},
        {"header only", std::string(12, '\0'), "\n\nT\n\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Printed p = print_with([&](FILE *fp) {
            dumpTemplate(fp, "T", testutil::bytes(c.tmpl), static_cast<uint32_t>(c.tmpl.size()));
            // The result of dumpTemplate is not looked at; print_with needs a status, so the
            // lambda supplies 0.
            return StatusCode{0};
        });
        EXPECT_EQ(p.file, c.file);
        EXPECT_EQ(p.out, c.out);
    }
}

// One tuple: type and length as 32-bit big-endian numbers, then the value. tuple(1, "\x01") gives
// 00000001 00000001 01, nine bytes in all.
std::string tuple(uint32_t type, const std::string &value) {
    return testutil::be32(type) + testutil::be32(static_cast<uint32_t>(value.size())) + value;
}

// Pads the label to 20 columns. "Label" gets 15 spaces and "Generated in adapter" fills the width
// exactly. The size test keeps the unsigned subtraction from wrapping for a longer label.
std::string line(const std::string &label, const std::string &value) {
    return label + std::string(label.size() < 20 ? 20 - label.size() : 0, ' ') + " : " + value +
           "\n";
}

TEST(ParseTlvTuples, GoldenFile) {
    // Two names in 8-byte slots behind a 4-byte number; the report shows just the first, alice.
    std::string owners = testutil::be32(0) + std::string("alice\0\0\0bob\0\0\0\0\0", 16);
    // The first 8 bytes are not a tuple and must be skipped. The label after the empty 0xFFFFFFFF
    // tuple must not replace "mykey".
    std::string buf = std::string(8, '\x5a') + tuple(3, std::string("my\0key", 6)) +
                      tuple(371, "\x01\x02\x03") + tuple(0xF0000006, std::string("\0\0\0\x1f", 4)) +
                      tuple(1, "\x01") + tuple(2, std::string("\0\0\0\0", 4)) +
                      tuple(259, std::string("\0\x01", 2)) + tuple(354, "\x01\x01\x01") +
                      tuple(0xF0000009, "\x02") + tuple(0xFFFFFF03, testutil::be32(1)) +
                      tuple(0xF000000A, owners) + tuple(0xF000000D, testutil::be32(2)) +
                      tuple(288, "\xab\xcd") + tuple(4096, std::string("\0\0\0\0\0\0\0\x03", 8)) +
                      tuple(0x1234, "x") + tuple(0xFFFFFFFF, "") + tuple(3, "ignored");
    testutil::TempDir dir;
    std::string path = dir.file("parked.txt");
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        parseTLVTuplesToFile(path.c_str(), testutil::bytes(buf), static_cast<uint32_t>(buf.size())),
        0);
    // The unknown type is echoed in hex. "Wrong size: 3" belongs to tuple 354, which stands before
    // 0x1234 in the buffer but is reported after it, so its size is judged once the tuples have
    // been walked.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "1234\nWrong size: 3\nParsed data dumped into " + path + " file\n");
    // The report has its own fixed order: the owner comes third although its tuple stands after
    // the key type. Flags with no tuple read "No", as does 354 with its wrong size, and a missing
    // ID leaves an empty value.
    std::string expected =
        line("Label", "mykey") + line("KCV", "0x010203") + line("Key owner", "alice") +
        line("Key type", "0x1f") + line("ID", "") + line("Token key", "Yes") +
        line("Private key", "No") + line("Sensitive", "Yes") + line("Encrypt allowed", "No") +
        line("Decrypt allowed", "No") + line("Wrap allowed", "No") + line("Unwrap allowed", "No") +
        line("Sign allowed", "No") + line("Verify allowed", "No") + line("Extractable", "No") +
        line("Generated in adapter", "No") + line("M value", "0x00000002") + "Modulus\n0xabcd\n" +
        line("Parking Key ", "Yes") + line("Parkable key", "Yes");
    EXPECT_EQ(testutil::read_all(path), expected);
}

TEST(ParseTlvTuples, ShortOrMissingInput) {
    testutil::TempDir dir;
    std::string path = dir.file("out.txt");
    testing::internal::CaptureStdout();
    // Seven bytes cannot hold the 8-byte prefix, so the call is refused.
    EXPECT_EQ(parseTLVTuplesToFile(path.c_str(), testutil::bytes("1234567"), 7), -1);
    EXPECT_EQ(parseTLVTuplesToFile(nullptr, testutil::bytes("12345678"), 8), -1);
    // The parent directories do not exist, so opening the file fails after the arguments have
    // passed.
    EXPECT_EQ(parseTLVTuplesToFile(dir.file("no/such/dir").c_str(), testutil::bytes("12345678"), 8),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid argumentsInvalid argumentsFailed to open file\n ");
    // A tuple whose length passes the end stops the walk; the closing lines stay.
    std::string buf = std::string(8, '\0') + testutil::be32(3) + testutil::be32(100) + "abc";
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        parseTLVTuplesToFile(path.c_str(), testutil::bytes(buf), static_cast<uint32_t>(buf.size())),
        0);
    testing::internal::GetCapturedStdout();
    std::string text = testutil::read_all(path);
    // The label tuple announces 100 bytes but three follow. Its line is left out altogether, yet
    // the call returns 0 and the flags are written with their default "No".
    EXPECT_EQ(text.find("Label"), std::string::npos);
    EXPECT_NE(text.find(line("Parkable key", "No")), std::string::npos);
}

TEST(ParseTlvTuples, TypeLabels) {
    EXPECT_STREQ(tlvConvertTypeToString(355), "Generated in adapter");
    EXPECT_STREQ(tlvConvertTypeToString(0xFFFFFF02), "Timestamp");
    // An unknown type is printed as bare hex, without the 0x that attr_type_to_name puts in front.
    testing::internal::CaptureStdout();
    EXPECT_STREQ(tlvConvertTypeToString(0xF0000009), "INVALID_ATTRIBUTE");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "f0000009\n");
}

}  // namespace
