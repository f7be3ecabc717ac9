// Template validation: whole templates per operation, the per-class rules,
// nested wrap/unwrap templates, and the set-attribute check against a key
// whose class and type come from a stand-in attribute reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "key_attribute_reader.h"
#include "zym2_keys.h"
#include "zym2_attributes.h"

using testutil::B;
using testutil::Entry;
using testutil::N;
using testutil::Raw;

namespace {

// What one validator call leaves behind: its status code and the exact text it printed. The tests
// compare both, so a changed message fails them just as a changed code does.
struct Outcome {
    StatusCode rc;
    std::string out;
};

// Runs the validator once with stdout captured. GoogleTest allows one stdout capture at a time, so
// a caller must not have its own open; tests that keep one capture across several calls use the
// validator directly.
Outcome validate(const std::string &t, uint8_t mode, uint32_t *count = nullptr) {
    // A preset that differs from the entry count of the templates used here, so a caller can tell
    // a count that was written from one left alone.
    uint32_t n = 12345;
    testing::internal::CaptureStdout();
    StatusCode rc = validate_template_from_user_ext(static_cast<uint32_t>(t.size()),
                                                    testutil::bytes(t), &n, mode);
    // The status was stored before the capture ends, so the text holds what this one call printed
    // and nothing later.
    Outcome o{rc, testing::internal::GetCapturedStdout()};
    if (count) *count = n;
    return o;
}

// Builds the value of a wrap or unwrap template attribute, with a header count that agrees with
// the entries. Rows that need a count that disagrees call with_header directly.
std::string attr_validate_nested(const std::vector<Entry> &entries) {
    return testutil::with_header(testutil::encode(entries), static_cast<uint32_t>(entries.size()));
}

// One row: the entries to encode, the operation mode to validate them under, and the status and
// full output expected. The mode matters: a LOCAL value of 0 is refused under mode 4 but accepted
// under mode 2.
struct ValidateCase {
    const char *name;
    std::vector<Entry> entries;
    uint8_t mode;
    StatusCode rc;
    std::string out;
};

TEST(ValidateTemplate, Cases) {
    // The M value in its second form, a vendor-defined entry made of a text prefix followed by the
    // number 2. It counts as the same attribute as OBJ_ATTR_M_VALUE, so giving both forms is a
    // repeat in either order, though the message depends on which comes second.
    const std::string mv = std::string("m_value:") + testutil::be32(2);
    // Entry 0 sets the key class and entry 0x100 the key type used in the messages. A template
    // without a class is treated as class 0, which passes under mode 64 and is refused under mode
    // 4; one without a type is reported as 0xffffffff. Ids the validator does not list produce a
    // message but still return 0.
    const ValidateCase cases[] = {
        {"label twice",
         {N(0, 4), Raw(3, "a"), Raw(3, "b")},
         4,
         129,
         "\n\tOBJ_ATTR_LABEL repeated in the template\n"},
        {"M value attribute then m_value entry",
         {N(0, 4), N(OBJ_ATTR_M_VALUE, 2), Raw(OBJ_ATTR_VENDOR_DEFINED, mv)},
         4,
         129,
         "\n\tOBJ_ATTR_VENDOR_DEFINED has duplicate m_value:\n"
         "\n\tOBJ_ATTR_VENDOR_DEFINED repeated in the template\n"},
        {"m_value entry then M value attribute",
         {N(0, 4), Raw(OBJ_ATTR_VENDOR_DEFINED, mv), N(OBJ_ATTR_M_VALUE, 2)},
         4,
         129,
         "\n\tOBJ_ATTR_M_VALUE repeated in the template\n"},
        {"two CRT lengths",
         {N(0, 4), N(OBJ_ATTR_VENDOR_DEFINED, 5), N(OBJ_ATTR_VENDOR_DEFINED, 6)},
         4,
         129,
         "\n\tOBJ_ATTR_VENDOR_DEFINED has duplicate 6\n\n"
         "\n\tOBJ_ATTR_VENDOR_DEFINED repeated in the template\n"},
        {"find without class", {N(OBJ_ATTR_TOKEN, 1)}, 64, 0, ""},
        {"generate without class",
         {N(OBJ_ATTR_TOKEN, 1)},
         4,
         ZYM2_ERR_INVALID_INPUT,
         "\n\tInvalid Key class 0\n"},
        {"private key not sensitive, generate",
         {N(0, 3), N(OBJ_ATTR_SENSITIVE, 0)},
         4,
         ZYM2_ERR_INVALID_INPUT,
         "\n\tHSM doesn't support OBJ_ATTR_SENSITIVE value 0 for KEY_GEN\n"
         "\n\tValidation failed Key class 3 and key type 0xffffffff OBJ_ATTR_SENSITIVE\n"},
        {"public key not extractable",
         {N(0, 2), N(OBJ_ATTR_KEY_TYPE, 0), B(OBJ_ATTR_EXTRACTABLE, 0)},
         2,
         ZYM2_ERR_INVALID_INPUT,
         "\n\tHSM doesn't support OBJ_ATTR_EXTRACTABLE value 0 for Public key type 0x0\n"
         "\n\tValidation failed Key class 2 and key type 0x0 OBJ_ATTR_EXTRACTABLE\n"},
        {"public key sensitive",
         {N(0, 2), B(OBJ_ATTR_SENSITIVE, 1)},
         2,
         129,
         "\n\tHSM doesn't support OBJ_ATTR_SENSITIVE value 1 for mode 2\n"
         "\n\tValidation failed Key class 2 and key type 0xffffffff OBJ_ATTR_SENSITIVE\n"},
        {"RSA public exponent zero",
         {N(0, 2), N(0x100, 0), N(OBJ_ATTR_PUBLIC_EXPONENT, 0)},
         4,
         ZYM2_ERR_INVALID_INPUT,
         "\n\tHSM doesn't support OBJ_ATTR_PUBLIC_EXPONENT value 0 for Public key type 0x0\n"
         "\n\tValidation failed Key class 2 and key type 0x0 OBJ_ATTR_PUBLIC_EXPONENT\n"},
        {"secret key extractable 2",
         {N(0, 4), N(OBJ_ATTR_EXTRACTABLE, 2)},
         4,
         ZYM2_ERR_INVALID_INPUT,
         "\n\tERROR: This attribute can only take a boolean value."
         "\n\tValidation failed Key class 4 and key type 0xffffffff OBJ_ATTR_EXTRACTABLE\n"},
        {"not private",
         {N(0, 4), B(OBJ_ATTR_PRIVATE, 0)},
         16,
         ZYM2_ERR_INVALID_INPUT,
         "\n\tHSM doesn't support OBJ_ATTR_PRIVATE value 0\n"
         "\n\tValidation failed Key class 4 and key type 0xffffffff OBJ_ATTR_PRIVATE\n"},
        {"not local in generate",
         {N(0, 4), B(OBJ_ATTR_LOCAL, 0)},
         4,
         ZYM2_ERR_INVALID_INPUT,
         "\n\tHSM doesn't support OBJ_ATTR_LOCAL value 0 for KEY_GEN\n"
         "\n\tValidation failed Key class 4 and key type 0xffffffff OBJ_ATTR_LOCAL\n"},
        {"not local elsewhere", {N(0, 4), B(OBJ_ATTR_LOCAL, 0)}, 2, 0, ""},
        {"class 1", {N(0, 1)}, 2, ZYM2_ERR_INVALID_INPUT, "\n\tInvalid Key class 1\n"},
        {"wrap 0 beside a wrap template",
         {N(0, 4), B(OBJ_ATTR_WRAP, 0), Raw(OBJ_ATTR_WRAP_TEMPLATE, attr_validate_nested({}))},
         4,
         ZYM2_ERR_INVALID_INPUT,
         "\n\tInvalid OBJ_ATTR_WRAP/UNWRAP value for OBJ_ATTR_WRAP_TEMPLATE/UNWRAP_TEMPLATE\n"},
        {"unknown id is only reported",
         {N(0, 4), N(0x1234567, 1)},
         4,
         0,
         "0x1234567\n\n\tPlease add INVALID_ATTRIBUTE in this list\n"},
        {"id known but not listed",
         {N(0, 4), Raw(OBJ_ATTR_VALUE, "x")},
         4,
         0,
         "\n\tPlease add OBJ_ATTR_VALUE in this list\n"},
        {"nested template of a secret key",
         {N(0, 4), Raw(OBJ_ATTR_UNWRAP_TEMPLATE,
                       attr_validate_nested({N(0, 4), N(OBJ_ATTR_VALUE_LEN, 801)}))},
         32,
         129,
         "\n\tInvalid value 801 for OBJ_ATTR_VALUE_LEN\n"
         "\n\tValidation failed Key class 4 and key type 0xffffffff OBJ_ATTR_UNWRAP_TEMPLATE\n"},
    };
    for (const ValidateCase &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t count = 0;
        Outcome o = validate(testutil::encode(c.entries), c.mode, &count);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.out, c.out);
        // A duplicate stops the walk before the count is known.
        bool duplicate = o.out.find("repeated") != std::string::npos;
        // 12345 is the preset from validate(), so seeing it again shows the count was not written.
        // The other rows report their full number of entries even when refused: the row with wrap
        // 0 beside a wrap template still gives 3.
        EXPECT_EQ(count, duplicate ? 12345u : c.entries.size());
    }
}

TEST(ValidateTemplate, PrivateKeyModeWording) {
    // The same entries as the generate row in the table above; under unwrap the status stays the
    // same but the wording changes from KEY_GEN to the mode number, 32.
    std::string t = testutil::encode({N(0, 3), N(OBJ_ATTR_SENSITIVE, 0)});
    Outcome o = validate(t, TEMPLATE_OP_UNWRAP);
    EXPECT_EQ(o.rc, ZYM2_ERR_INVALID_INPUT);
    // The message is checked in two pieces, because what stands between the function name and the
    // next colon is not fixed by this test.
    EXPECT_NE(o.out.find("validate_private_key_attribute:"), std::string::npos);
    EXPECT_NE(o.out.find(": HSM doesn't support OBJ_ATTR_SENSITIVE value 0 for mode 32\n"),
              std::string::npos);
}

TEST(ValidateTemplate, EmptyAndNull) {
    // Starts nonzero so that the 0 checked after the first call must have been written by the
    // validator.
    uint32_t count = 7;
    testing::internal::CaptureStdout();
    // An empty template has no class, so it follows the same rule as a template that merely omits
    // it: accepted under mode 64, refused under mode 4.
    EXPECT_EQ(validate_template_from_user_ext(0, testutil::bytes(""), &count, 64), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(validate_template_from_user_ext(0, testutil::bytes(""), &count, 4),
              ZYM2_ERR_INVALID_INPUT);
    EXPECT_EQ(validate_template_from_user_ext(8, nullptr, &count, 4), ZYM2_ERR_INVALID_INPUT);
    // One capture spans the three calls. The first prints nothing, so the text is the class
    // message of the second followed directly by the null message of the third.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\tInvalid Key class 0\n\n\tNull parameters are passed");
}

// Entries whose header or value pass the length given make the template
// malformed, whatever the length fields say.
TEST(ValidateTemplate, TruncatedTemplatesAreMalformed) {
    std::string t = testutil::encode({N(0, 4), Raw(3, "label")});
    // Starts at 1 because length 0 is a valid empty template with its own test, and stops one byte
    // short of the full length, where the second entry would be complete.
    for (size_t cut = 1; cut < t.size(); ++cut) {
        if (cut == 10) continue;  // exactly the first entry: a whole template
        uint32_t count = 0;
        testing::internal::CaptureStdout();
        // Only the length passed in shrinks; the buffer behind it stays whole. The length fields
        // therefore describe bytes that exist in memory, and the refusal has to come from
        // comparing them with the given length.
        StatusCode rc = validate_template_from_user_ext(static_cast<uint32_t>(cut),
                                                        testutil::bytes(t), &count, 4);
        // The text is dropped, but the capture must still be closed in each round before the next
        // one can start.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, ZYM2_ERR_INVALID_INPUT) << cut;
    }
}

TEST(ValidateTemplate, PrintsFinalMessage) {
    // There is no class here, which mode 4 would refuse with another message, but the repeated
    // label ends the walk first. The wrapper then adds its closing line with the same status in
    // hex: 129 is 0x81.
    std::string t = testutil::encode({Raw(3, "a"), Raw(3, "b")});
    uint32_t count = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        validateTemplateFromUser(static_cast<uint32_t>(t.size()), testutil::bytes(t), 0, &count, 4),
        129u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\tOBJ_ATTR_LABEL repeated in the template\n"
              "\n\tValidation of template is failed with error 0x81\n");
}

TEST(NestedTemplate, Rules) {
    // One row for the nested check alone. The value is the whole attribute value, header included,
    // so a row can also hold a malformed header.
    struct Case {
        const char *name;
        std::string value;
        StatusCode rc;
        std::string out;
    };
    // A valid secret key template of class 4 and type 31 with a count of 2. A row below cuts its
    // last 3 bytes, leaving the count at 2 while the second entry is incomplete.
    std::string two = attr_validate_nested({N(0, 4), N(0x100, 31)});
    // The value length is accepted at 800 and refused at 0 here, and refused at 801 in the table
    // for whole templates. In the last row the count is 1, so the walk stops after class 4 and
    // does not reach type 0; with a count of 2 the same pair is refused, as the row for RSA as a
    // secret key shows.
    const Case cases[] = {
        {"absent", "", 0, ""},
        {"count 0", attr_validate_nested({}), 0, ""},
        {"secret key 800 bytes", attr_validate_nested({N(0, 4), N(OBJ_ATTR_VALUE_LEN, 800)}), 0,
         ""},
        {"secret key 0 bytes", attr_validate_nested({N(0, 4), N(OBJ_ATTR_VALUE_LEN, 0)}), 129,
         "\n\tInvalid value 0 for OBJ_ATTR_VALUE_LEN\n"},
        {"public class", attr_validate_nested({N(0, 2)}), 129,
         "\n\tInvalid Key Class 2 in wrap/unwrap template\n"},
        {"secret class with modulus bits",
         attr_validate_nested({N(0, 4), N(OBJ_ATTR_MODULUS_BITS, 8)}), 129,
         "\n\tOBJ_ATTR_MODULUS_BITS is not valid for Key Class 4 in wrap/unwrap template\n"},
        {"type 32", attr_validate_nested({N(0x100, 32)}), 129,
         "\n\tInvalid Key Type 32 in wrap/unwrap template\n"},
        {"type 2", attr_validate_nested({N(0x100, 2)}), 129,
         "\n\tInvalid Key Type 2 in wrap/unwrap template\n"},
        {"AES as a private key", attr_validate_nested({N(0, 3), N(0x100, 31)}), 129,
         "\n\tInvalid Key Class 3 for keyType 31 in wrap/unwrap template\n"},
        {"AES without class, modulus bits",
         attr_validate_nested({N(0x100, 31), N(OBJ_ATTR_MODULUS_BITS, 8)}), 129,
         "\n\tOBJ_ATTR_MODULUS_BITS is not valid for keyType 31 in wrap/unwrap template"},
        {"RSA as a secret key", attr_validate_nested({N(0, 4), N(0x100, 0)}), 129,
         "\n\tInvalid Key Class 4 for keyType 0 in wrap/unwrap template\n"},
        {"EC private key", attr_validate_nested({N(0, 3), N(0x100, 3)}), 0, ""},
        {"never extractable", attr_validate_nested({N(0, 4), B(OBJ_ATTR_NEVER_EXTRACTABLE, 1)}),
         129,
         "\n\tHSM doesn't support OBJ_ATTR_NEVER_EXTRACTABLE as part of "
         "OBJ_ATTR_UNWRAP_TEMPLATE\n"},
        {"shorter than its header", std::string(11, '\0'), 129, "\n\tInvalid template length\n"},
        // The count claims more entries than there are bytes for.
        {"count past the bytes", two.substr(0, two.size() - 3), 129,
         "\n\tInvalid template length\n"},
        {"count below the entries",
         testutil::with_header(testutil::encode({N(0, 4), N(0x100, 0)}), 1), 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        // An empty value is passed as a null pointer with length 0, which stands for an absent
        // attribute and is accepted. The row with count 0 differs: it still carries a header.
        StatusCode rc = validate_wrap_unwrap_template(
            OBJ_ATTR_UNWRAP_TEMPLATE, c.value.empty() ? nullptr : testutil::bytes(c.value),
            static_cast<uint32_t>(c.value.size()));
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}

// Stand-in for the HSM's answers to the attribute reads of the check.
struct FakeKey {
    // Attribute id to the raw bytes of the answer. Numbers are decimal text ending in a newline,
    // such as "31\n", so the check under test has to parse them.
    std::map<uint32_t, std::string> attrs;
    // A nonzero status makes reads of the class fail with it; reads of other attributes are not
    // affected. With 0 the class is looked up in attrs like the rest.
    StatusCode fail_class = 0;
    int reads = 0;
};
// The reader's parameters leave no room for a context pointer, so the fake finds its key through
// this global. It is set only while a SetAttributeCheck test runs, and fake_reader uses it without
// a null check.
FakeKey *g_key = nullptr;

StatusCode fake_reader(uint32_t, uint64_t, uint32_t attr, uint8_t *buf, uint32_t *len) {
    // Counted before anything can fail, so refused reads are included in the total.
    ++g_key->reads;
    if (attr == OBJ_ATTR_CLASS && g_key->fail_class) return g_key->fail_class;
    auto it = g_key->attrs.find(attr);
    // An attribute missing from the map is a failed read that leaves the buffer and its length
    // untouched. The tests use this to model a key whose type cannot be read.
    if (it == g_key->attrs.end()) return 0x4000020f;
    // On entry the length is the buffer's capacity, on return the bytes copied. A longer answer is
    // cut without an error: with a capacity of 2, "31\n" gives "31" and status 0.
    uint32_t n = std::min<uint32_t>(*len, static_cast<uint32_t>(it->second.size()));
    std::memcpy(buf, it->second.data(), n);
    *len = n;
    return 0;
}

// Replaces the process-wide attribute reader for the length of one test. GoogleTest builds a new
// fixture object for each test, so the key's attributes, failure status and read counter start
// fresh.
class SetAttributeCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved before the fake is installed, so that TearDown can put the real one back.
        saved_ = zym2_key_attribute_reader;
        zym2_key_attribute_reader = fake_reader;
        g_key = &key_;
    }
    // Runs even when a check in the test body has failed. Without the restore, a later test would
    // call the fake with a null g_key, and the test of the default reader would find the wrong
    // function.
    void TearDown() override {
        zym2_key_attribute_reader = saved_;
        g_key = nullptr;
    }
    // Checks one attribute through the single-value entry point. The fake ignores its first two
    // arguments, so the 1 and 2 passed here have no effect on its answers.
    Outcome single(uint32_t id, const std::string &v) {
        testing::internal::CaptureStdout();
        StatusCode rc = validate_setAttribute_single(1, 2, id, testutil::bytes(v),
                                                     static_cast<uint32_t>(v.size()));
        return {rc, testing::internal::GetCapturedStdout()};
    }
    KeyAttributeReader saved_ = nullptr;
    FakeKey key_;
};

TEST_F(SetAttributeCheck, PrivateKeyRules) {
    key_.attrs = {{OBJ_ATTR_CLASS, "3\n"}, {OBJ_ATTR_KEY_TYPE, "0\n"}};
    // The explicit length keeps the terminating zero byte as part of the value; built from the
    // literal alone, the string would end after the digit. Other tests pass "1" without it, so
    // both forms are covered.
    Outcome o = single(OBJ_ATTR_ENCRYPT, std::string("1\0", 2));
    EXPECT_EQ(o.rc, ZYM2_ERR_INVALID_INPUT);
    EXPECT_EQ(o.out,
              "\n\tHSM doesn't support OBJ_ATTR_ENCRYPT value 1 for Private key type 0x0 \n");
    EXPECT_EQ(single(OBJ_ATTR_ENCRYPT, std::string("0\0", 2)).rc, 0u);
    // The two encrypt checks above have already read the key, so the counter is cleared to measure
    // the next call alone.
    key_.reads = 0;
    EXPECT_EQ(single(OBJ_ATTR_TRUSTED, "1").rc, 0u);
    EXPECT_EQ(key_.reads, 0);  // trusted needs no read of the key
}

TEST_F(SetAttributeCheck, ClassReadFailureIsReturnedTypeFailureIsAny) {
    key_.fail_class = 0xA0;
    // The status of a failed class read comes back unchanged, since without the class there is no
    // set of rules to apply.
    EXPECT_EQ(single(OBJ_ATTR_SIGN, "1").rc, 0xA0u);
    key_.fail_class = 0;
    // The type read now fails with the fake's 0x4000020f, but that status is not passed on. The
    // type becomes 0xffffffff and the public key rules still refuse the sign value.
    key_.attrs = {{OBJ_ATTR_CLASS, "2\n"}};  // no key type: taken as any
    Outcome o = single(OBJ_ATTR_SIGN, "1");
    EXPECT_EQ(o.rc, ZYM2_ERR_INVALID_INPUT);
    EXPECT_EQ(o.out,
              "\n\tHSM doesn't support OBJ_ATTR_SIGN value 1 for Public key type 0xffffffff\n");
}

TEST_F(SetAttributeCheck, WholeTemplateReadsTheKeyOnce) {
    key_.attrs = {{OBJ_ATTR_CLASS, "4\n"}, {OBJ_ATTR_KEY_TYPE, "31\n"}};
    // Trusted comes first although it needs no read, so the key has to be read partway through the
    // walk, when an entry first requires it.
    std::string ok = testutil::encode({B(OBJ_ATTR_TRUSTED, 1), B(OBJ_ATTR_SENSITIVE, 1),
                                       Raw(OBJ_ATTR_LABEL, "x"), B(OBJ_ATTR_EXTRACTABLE, 0)});
    testing::internal::CaptureStdout();
    EXPECT_EQ(validate_setAttribute_template(1, 2, 4, testutil::bytes(ok),
                                             static_cast<uint32_t>(ok.size())),
              0u);
    // One read for the class and one for the type, shared by the entries of the template. Reading
    // again for each entry would raise this number.
    EXPECT_EQ(key_.reads, 2);
    // The harmless label comes first, so the refusal has to come from an entry after the first.
    std::string bad = testutil::encode({Raw(OBJ_ATTR_LABEL, "x"), B(OBJ_ATTR_SENSITIVE, 0)});
    EXPECT_EQ(validate_setAttribute_template(1, 2, 2, testutil::bytes(bad),
                                             static_cast<uint32_t>(bad.size())),
              ZYM2_ERR_INVALID_INPUT);
    // One byte less than the encoding cuts the last entry short, and a template that does not fit
    // its given length is refused here too.
    EXPECT_EQ(validate_setAttribute_template(1, 2, 2, testutil::bytes(bad),
                                             static_cast<uint32_t>(bad.size()) - 1),
              ZYM2_ERR_INVALID_INPUT);
    std::string out = testing::internal::GetCapturedStdout();
    // The capture covers the three calls above, so the message is searched for rather than
    // compared whole. Mode 8 is what the set-attribute check reports as its operation.
    EXPECT_NE(out.find("HSM doesn't support OBJ_ATTR_SENSITIVE value 0 for mode 8"),
              std::string::npos);
    // Only trusted: nothing to read.
    key_.reads = 0;
    std::string trusted = testutil::encode({B(OBJ_ATTR_TRUSTED, 1)});
    EXPECT_EQ(validate_setAttribute_template(1, 2, 1, testutil::bytes(trusted),
                                             static_cast<uint32_t>(trusted.size())),
              0u);
    EXPECT_EQ(key_.reads, 0);
}

// The key's attributes are read with the attribute request; without a
// request hook the direct build cannot send it, and the check refuses.
TEST(SetAttributeCheckDefault, ReadsThroughTheAttributeRequest) {
    // This also depends on the fixture above having restored the reader if its tests ran earlier
    // in the same process.
    EXPECT_EQ(zym2_key_attribute_reader, &Zym2GetAttribute);
    EXPECT_EQ(validate_setAttribute_single(1, 2, OBJ_ATTR_SIGN, testutil::bytes("1"), 1),
              0x40000100u);
}

}  // namespace
