// Template builders: CreateTemplate per key description, the positional
// SetTemplate family, UpdateAttribute, and the attribute id tables. Built
// templates are also run through the validator for their operation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "zym2_attributes.h"

using testutil::B;
using testutil::Entry;
using testutil::N;
using testutil::Raw;

namespace {

// The builders hand out buffers that are released with free, so the default delete of unique_ptr
// must not be used on them.
struct FreeDeleter {
    void operator()(uint8_t *p) const { std::free(p); }
};
using TemplatePtr = std::unique_ptr<uint8_t, FreeDeleter>;

// The manage quorum is a vendor-defined entry told apart by its text prefix, with the number as
// four big-endian bytes: MValue(3) ends in 00 00 00 03.
Entry MValue(uint32_t m) {
    return Raw(OBJ_ATTR_VENDOR_DEFINED, std::string("m_value:") + testutil::be32(m));
}
// The use-key quorum has its own prefix and a single raw byte, so MValue2(2) ends in 02. Both
// entries share one id, and the prefix is what tells them from each other and from the user and
// session lists.
Entry MValue2(uint8_t m) {
    return Raw(OBJ_ATTR_VENDOR_DEFINED, std::string("m_value2:") + std::string(1, char(m)));
}

// A description with every optional value "not given".
KeyAttrSet base_set(uint8_t op, uint32_t cls, uint32_t type) {
    KeyAttrSet s;
    // Clears the pointers, lengths and numbers, for which null or zero means that no entry is
    // written. The fields set to other values below need a different mark because 0 is a real
    // value for them.
    std::memset(&s, 0, sizeof s);
    s.op = op;
    s.key_class = cls;
    s.key_type = type;
    // A token key is the default here; cases that want the token left out set 255.
    s.token = 1;
    s.ext_attr1 = 0;
    // 255 leaves the entry out of the template. 0 does not: the search case sets is_split to 0 and
    // gets an entry with that value.
    s.splittable = 255;
    s.is_split = 255;
    s.extractable = 255;
    // 0 and 1 are both written as entries, so 2 serves as "not given".
    s.derive = 2;
    return s;
}

// One description with the entries it must produce. make builds a new description on each call,
// because two tests use the same cases and CreateTemplate may change data the description points
// to.
struct BuildCase {
    const char *name;
    std::function<KeyAttrSet()> make;
    std::vector<Entry> expected;
};

// Builds and decodes a template. A refused description gives an empty list and leaves count_out
// alone, so a caller that expects entries fails in its comparison instead of reading a null
// pointer.
std::vector<Entry> build(const KeyAttrSet &s, uint32_t *count_out = nullptr) {
    uint32_t len = 0, count = 0;
    TemplatePtr t(CreateTemplate(&s, &len, &count));
    if (!t) return {};
    std::vector<Entry> entries = testutil::decode(t.get(), len);
    // The count reported by the builder must agree with the number of entries found by decoding
    // the bytes.
    EXPECT_EQ(count, entries.size());
    if (count_out) *count_out = count;
    return entries;
}

// Static, because a description keeps only the pointer. The second id has two different bytes, so
// the expected list 00 05 01 02 also fixes the byte order.
const uint16_t kTwoUsers[] = {5, 0x0102};

std::vector<BuildCase> build_cases() {
    return {
        {"AesTokenKeyGenerate",
         [] {
             KeyAttrSet s = base_set(TEMPLATE_OP_GENERATE, 4, 31);
             // All six usage bits are on, so wrap, unwrap, sign, verify, encrypt and decrypt each
             // appear with 1. They are not adjacent: the last two come after the owner count and
             // the m values.
             s.usage_flags = 0x3F;
             s.derive = 0;
             s.extractable = 1;
             s.value_len = 32;
             return s;
         },
         {N(OBJ_ATTR_CLASS, 4), N(OBJ_ATTR_DERIVE, 0), B(OBJ_ATTR_WRAP, 1), B(OBJ_ATTR_UNWRAP, 1),
          B(OBJ_ATTR_SIGN, 1), B(OBJ_ATTR_VERIFY, 1), N(OBJ_ATTR_KEY_TYPE, 31),
          N(OBJ_ATTR_TOKEN, 1), N(OBJ_ATTR_ACCESS, 1), MValue(0), MValue2(0),
          B(OBJ_ATTR_ENCRYPT, 1), B(OBJ_ATTR_DECRYPT, 1), B(OBJ_ATTR_PRIVATE, 1),
          B(OBJ_ATTR_SENSITIVE, 1), B(OBJ_ATTR_EXTRACTABLE, 1), N(OBJ_ATTR_VALUE_LEN, 32)}},
        {"FindAnythingGivesOwnersAndMValuesOnly",
         [] {
             // Class, type and token are all "not given" and drop out. The owner count and both m
             // values are written regardless.
             KeyAttrSet s = base_set(TEMPLATE_OP_FIND, ZYM2_ANY, ZYM2_ANY);
             s.token = 255;
             return s;
         },
         {N(OBJ_ATTR_ACCESS, 1), MValue(0), MValue2(0)}},
        {"RsaPublicKeyGenerate",
         [] {
             KeyAttrSet s = base_set(TEMPLATE_OP_GENERATE, 2, 0);
             // Only wrap and encrypt are asked for, yet the expected list has verify set to 1 for
             // this public key.
             s.usage_flags = KEY_USAGE_WRAP | KEY_USAGE_ENCRYPT;
             s.modulus_bits = 2048;
             // For generate the exponent is written as a number in text form; the unwrap case
             // below carries the same 65537 as the raw bytes 00 01 00 01.
             s.public_exponent = 65537;
             s.basic_only = 1;
             return s;
         },
         {N(OBJ_ATTR_CLASS, 2), B(OBJ_ATTR_WRAP, 1), N(OBJ_ATTR_KEY_TYPE, 0), N(OBJ_ATTR_TOKEN, 1),
          N(OBJ_ATTR_ACCESS, 1), MValue(0), MValue2(0), B(OBJ_ATTR_ENCRYPT, 1),
          B(OBJ_ATTR_VERIFY, 1), N(OBJ_ATTR_PUBLIC_EXPONENT, 65537),
          N(OBJ_ATTR_MODULUS_BITS, 2048)}},
        {"EcPrivateKeySharedWithQuorum",
         [] {
             KeyAttrSet s = base_set(TEMPLATE_OP_GENERATE, 3, 3);
             // The decrypt flag leaves no trace for this key type: the expected list has no
             // decrypt entry, while sign is 1 without being asked for.
             s.usage_flags = KEY_USAGE_UNWRAP | KEY_USAGE_DECRYPT;
             s.derive = 1;
             s.extractable = 0;
             // The curve size travels in the modulus bits entry, as 415.
             s.curve_id = 415;
             s.user_ids = kTwoUsers;
             // The owner count includes the key's own user, so two shared users give an access
             // value of 3. That is also the upper limit for the two m values that follow.
             s.user_count = 2;
             s.manage_m_value = 3;
             s.use_key_m_value = 2;
             s.basic_only = 1;
             return s;
         },
         {N(OBJ_ATTR_CLASS, 3), N(OBJ_ATTR_DERIVE, 1), B(OBJ_ATTR_UNWRAP, 1),
          N(OBJ_ATTR_KEY_TYPE, 3), N(OBJ_ATTR_TOKEN, 1), N(OBJ_ATTR_ACCESS, 3),
          Raw(OBJ_ATTR_VENDOR_DEFINED, std::string("users:\0\0\0\x05\x01\x02", 12)), MValue(3),
          MValue2(2), B(OBJ_ATTR_SIGN, 1), B(OBJ_ATTR_PRIVATE, 1), B(OBJ_ATTR_SENSITIVE, 1),
          B(OBJ_ATTR_EXTRACTABLE, 0), N(OBJ_ATTR_MODULUS_BITS, 415)}},
        {"RsaPrivateKeyUnwrapCarriesBinaryExponentAndCrtLength",
         [] {
             KeyAttrSet s = base_set(TEMPLATE_OP_UNWRAP, 3, 0);
             s.public_exponent = 65537;
             // The CRT length goes into a vendor-defined entry as a plain number with no text
             // prefix, unlike the m values under the same id.
             s.crt_len = 640;
             // No usage flags are set in this case, so unwrap and decrypt are written as 0 rather
             // than left out, while sign is still 1.
             s.modulus_bits = 2048;
             s.basic_only = 1;
             return s;
         },
         {N(OBJ_ATTR_CLASS, 3), B(OBJ_ATTR_UNWRAP, 0), N(OBJ_ATTR_KEY_TYPE, 0),
          N(OBJ_ATTR_TOKEN, 1), N(OBJ_ATTR_ACCESS, 1), MValue(0), MValue2(0), B(OBJ_ATTR_SIGN, 1),
          B(OBJ_ATTR_DECRYPT, 0), B(OBJ_ATTR_PRIVATE, 1), B(OBJ_ATTR_SENSITIVE, 1),
          Raw(OBJ_ATTR_PUBLIC_EXPONENT, testutil::be32(65537)), N(OBJ_ATTR_VENDOR_DEFINED, 640),
          N(OBJ_ATTR_MODULUS_BITS, 2048)}},
        {"SplittableSecretKeyTakesUsageFromFlags",
         [] {
             KeyAttrSet s = base_set(TEMPLATE_OP_CREATE, 4, 16);
             // With splittable set, sign and verify follow the flags: sign is 1 and verify 0. The
             // derive entry also moves behind these four usage entries, where the AES case has it
             // before them.
             s.splittable = 1;
             s.usage_flags = KEY_USAGE_SIGN | KEY_USAGE_DECRYPT;
             s.derive = 0;
             s.basic_only = 1;
             return s;
         },
         {N(OBJ_ATTR_CLASS, 4), B(OBJ_ATTR_WRAP, 0), B(OBJ_ATTR_UNWRAP, 0), B(OBJ_ATTR_SIGN, 1),
          B(OBJ_ATTR_VERIFY, 0), N(OBJ_ATTR_DERIVE, 0), N(OBJ_ATTR_KEY_TYPE, 16),
          N(OBJ_ATTR_TOKEN, 1), N(OBJ_ATTR_ACCESS, 1), MValue(0), MValue2(0),
          B(OBJ_ATTR_SPLITTABLE, 1), B(OBJ_ATTR_ENCRYPT, 0), B(OBJ_ATTR_DECRYPT, 1),
          B(OBJ_ATTR_PRIVATE, 1), B(OBJ_ATTR_SENSITIVE, 1)}},
        {"FindWithSearchValuesAndParkingFlags",
         [] {
             // The arrays are static because the description holds pointers to them and is used
             // after this lambda has returned.
             static const uint8_t kcv[3] = {0xAA, 0xBB, 0xCC};
             static const uint8_t prime[2] = {0x12, 0x34};
             KeyAttrSet s = base_set(TEMPLATE_OP_FIND, 2, 1);
             s.token = 255;
             s.label = "lbl";
             s.label_len = 3;
             s.is_split = 0;
             // The case gives no byte length for the prime; 16 bits correspond to the two bytes
             // expected in its entry.
             s.prime_bits = 16;
             s.prime = prime;
             s.kcv = kcv;
             s.kcv_len = 3;
             s.key_gen_mech = 16;
             // Written as eight big-endian bytes, so 2 becomes seven zero bytes and 02.
             s.ext_attr1 = 2;
             return s;
         },
         {N(OBJ_ATTR_CLASS, 2), N(OBJ_ATTR_KEY_TYPE, 1), N(OBJ_ATTR_ACCESS, 1), MValue(0),
          MValue2(0), B(OBJ_ATTR_IS_SPLIT, 0), Raw(OBJ_ATTR_LABEL, "lbl"),
          Raw(OBJ_EXT_ATTR1, std::string("\0\0\0\0\0\0\0\x02", 8)), N(OBJ_ATTR_PRIME_BITS, 16),
          Raw(OBJ_ATTR_PRIME, "\x12\x34"), Raw(OBJ_ATTR_KCV, "\xAA\xBB\xCC"),
          N(OBJ_ATTR_KEY_GEN_MECH, 16)}},
    };
}

// GoogleTest finds this function by argument lookup and shows the case name in failures instead of
// a dump of the object's bytes.
void PrintTo(const BuildCase &c, std::ostream *os) {
    *os << c.name;
}

class CreateTemplateCases : public ::testing::TestWithParam<BuildCase> {};

TEST_P(CreateTemplateCases, BuildsEntriesInOrder) {
    const BuildCase &c = GetParam();
    KeyAttrSet s = c.make();
    // Compares ids, values and order together. A refused build yields an empty list, which cannot
    // pass because each case expects at least three entries.
    EXPECT_EQ(build(s), c.expected);
}

// The case name becomes part of the test name, so it must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Templates, CreateTemplateCases, ::testing::ValuesIn(build_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Creating descriptions that must give no template (and print why).
TEST(CreateTemplate, RefusesIncompleteOrInconsistentDescriptions) {
    struct Case {
        const char *name;
        std::function<void(KeyAttrSet &)> change;
        const char *message;
    };
    // Each row spoils one aspect of a description that is otherwise complete. Two shared users
    // make three owners, so a manage m value of 4 is too high; with no shared users there is one
    // owner, and a use-key m value of 2 already exceeds it. Rows with an empty message are refused
    // without output.
    const Case cases[] = {
        {"token not given", [](KeyAttrSet &s) { s.token = 255; }, ""},
        {"type not given", [](KeyAttrSet &s) { s.key_type = ZYM2_ANY; }, ""},
        {"private key of a secret type",
         [](KeyAttrSet &s) {
             s.key_class = 3;
             s.key_type = 16;
         },
         ""},
        {"secret key of an RSA type", [](KeyAttrSet &s) { s.key_type = 0; }, ""},
        {"quorum above owners",
         [](KeyAttrSet &s) {
             s.user_ids = kTwoUsers;
             s.user_count = 2;
             s.manage_m_value = 4;
         },
         "key m_value = 4 and shared user count = 3\n"},
        {"use-key quorum above owners", [](KeyAttrSet &s) { s.use_key_m_value = 2; },
         "key m_value = 2 and shared user count = 1\n"},
        {"users without list", [](KeyAttrSet &s) { s.user_count = 3; },
         "Invalid pUsers param Info with UserCount 3\n"},
        {"sessions without list",
         [](KeyAttrSet &s) {
             s.token = 0;
             s.session_count = 2;
         },
         ""},
        {"label larger than a template",
         [](KeyAttrSet &s) {
             // Static, so the label is still there when CreateTemplate runs after this change has
             // returned.
             static char big[5000];
             std::memset(big, 'x', sizeof big);
             s.label = big;
             s.label_len = sizeof big;
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeyAttrSet s = base_set(TEMPLATE_OP_GENERATE, 4, 31);
        c.change(s);
        // 77 is an arbitrary mark: a refused build must leave both output values as it found them.
        uint32_t len = 77, count = 77;
        testing::internal::CaptureStdout();
        uint8_t *t = CreateTemplate(&s, &len, &count);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t, nullptr);
        std::free(t);
        EXPECT_EQ(len, 77u);
        EXPECT_EQ(count, 77u);
        EXPECT_EQ(out, c.message);
    }
}

// A value that would fit without its 8-byte entry header is refused with the
// copy message; one that does not fit even so is refused silently.
TEST(CreateTemplate, ValueLongerThanWhatIsLeft) {
    // Long enough for the longest length tried: at least one entry comes before the label, so left
    // + 1 never exceeds ZYM2_TEMPLATE_MAX.
    static char label[ZYM2_TEMPLATE_MAX];
    std::memset(label, 'x', sizeof label);
    KeyAttrSet s = base_set(TEMPLATE_OP_GENERATE, 4, 31);
    s.label = label;
    s.label_len = 1;
    // Finds the offset at which the label entry starts by building once with a one-byte label and
    // adding 8 header bytes plus the value size for each entry before it.
    uint32_t at = 0;
    for (const Entry &e : build(s)) {
        if (e.id == OBJ_ATTR_LABEL) break;
        at += 8 + static_cast<uint32_t>(e.value.size());
    }
    // Zero would mean that the trial build failed or that the label came first, and the lengths
    // derived from it would test the wrong limit.
    ASSERT_GT(at, 0u);
    const uint32_t left = ZYM2_TEMPLATE_MAX - at;
    struct Case {
        uint32_t label_len;
        // With 100 bytes left, a label of 93 needs 101 with its header and misses by one; 100 fits
        // only without the header; 101 does not fit at all. The first two are refused with a
        // message, the last without one.
        bool message;
    } cases[] = {{left - 7, true}, {left, true}, {left + 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label_len);
        s.label_len = c.label_len;
        uint32_t len = 0, count = 0;
        testing::internal::CaptureStdout();
        uint8_t *t = CreateTemplate(&s, &len, &count);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t, nullptr);
        std::free(t);
        if (c.message) {
            // rfind with position 0 is a "starts with" test. The rest of the line is left open
            // except for its closing newline.
            EXPECT_EQ(out.rfind("zt4k_memcpy failed at CreateTemplate ", 0), 0u) << out;
            EXPECT_TRUE(!out.empty() && out.back() == '\n') << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(CreateTemplate, SessionKeyHandlesLoseDeviceBitsInPlace) {
    // Not const, because the builder writes the masked handles back into this array. Clearing the
    // top two bits turns 0xC0000123 into 0x123 and 0x40000456 into 0x456.
    uint32_t sessions[2] = {0xC0000123u, 0x40000456u};
    KeyAttrSet s = base_set(TEMPLATE_OP_GENERATE, 4, 31);
    s.token = 0;
    s.session_handles = sessions;
    s.session_count = 2;
    std::vector<Entry> e = build(s);
    EXPECT_EQ(sessions[0], 0x123u);
    EXPECT_EQ(sessions[1], 0x456u);
    // Seven characters of prefix and a two-byte count make the 9 bytes, followed by the masked
    // handles in big-endian form. The entry must hold the changed values, not the ones passed in.
    std::string sessns =
        std::string("sessns:\0\x02", 9) + testutil::be32(0x123) + testutil::be32(0x456);
    EXPECT_NE(std::find(e.begin(), e.end(), Raw(OBJ_ATTR_VENDOR_DEFINED, sessns)), e.end());
}

// The owner count keeps two bytes below 100 owners and every digit above.
TEST(CreateTemplate, OwnerCountText) {
    struct Case {
        uint8_t users;
        std::string access;
    } cases[] = {{0, "1\n"}, {8, "9\n"}, {9, "10"}, {98, "99"}, {99, "100"}, {254, "255"}};
    // One more id than the largest row uses. They are all the same, so the builder must accept
    // duplicate user ids.
    std::vector<uint16_t> ids(255, 7);
    for (const Case &c : cases) {
        KeyAttrSet s = base_set(TEMPLATE_OP_GENERATE, 4, 31);
        s.user_ids = ids.data();
        s.user_count = c.users;
        std::vector<Entry> e = build(s);
        auto it = std::find_if(e.begin(), e.end(),
                               [](const Entry &x) { return x.id == OBJ_ATTR_ACCESS; });
        // Stops before the iterator is read if the entry is missing. The expected number is users
        // + 1, so 9 users give "10" and the largest row, 254, gives "255".
        ASSERT_NE(it, e.end()) << int(c.users);
        EXPECT_EQ(it->value, c.access) << int(c.users);
    }
}

// What the builders produce, the validator accepts for the same operation.
TEST(CreateTemplate, BuiltTemplatesPassValidation) {
    for (const BuildCase &c : build_cases()) {
        SCOPED_TRACE(c.name);
        KeyAttrSet s = c.make();
        uint32_t len = 0, count = 0, checked = 0;
        TemplatePtr t(CreateTemplate(&s, &len, &count));
        // Ends the test here when no template was built, so the validator is never given a null
        // pointer.
        ASSERT_TRUE(t);
        testing::internal::CaptureStdout();
        // The description's own operation is passed on. The validator stores the number of entries
        // it went through in checked, which must equal the builder's count.
        StatusCode rc = validateTemplateFromUser2(len, t.get(), &checked, s.op);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(checked, count);
    }
}

TEST(DefaultAttributes, UsageByClass) {
    struct Case {
        uint32_t cls;
        uint8_t splittable;
        uint64_t ext;
        uint32_t curve;
        uint8_t usage_in, usage_out, derive_out;
    } cases[] = {
        {2, 255, 255, 0, 0x10, 0x15, 9},    {3, 255, 255, 0, 0x00, 0x0A, 1},
        {3, 255, 255, 1087, 0x00, 0x0A, 9}, {4, 255, 255, 0, 0x30, 0x3F, 1},
        {4, 1, 255, 0, 0x3F, 0x00, 0},      {4, 255, 0x3, 0, 0x3F, 0x00, 0},
        {4, 2, 0x2, 0, 0x00, 0x0F, 1},      {ZYM2_ANY, 255, 255, 0, 0x00, 0x0F, 1},
    };
    for (const Case &c : cases) {
        KeyAttrSet s;
        std::memset(&s, 0, sizeof s);
        s.splittable = c.splittable;
        s.ext_attr1 = c.ext;
        s.curve_id = c.curve;
        s.usage_flags = c.usage_in;
        // 9 is no real setting, so finding it afterwards shows that derive was left alone, as for
        // class 2 and for class 3 with curve 1087.
        s.derive = 9;
        default_attributes_for_backward_compatibility(&s, c.cls);
        EXPECT_EQ(s.usage_flags, c.usage_out) << c.cls << " " << int(c.splittable);
        EXPECT_EQ(s.derive, c.derive_out) << c.cls << " " << int(c.splittable);
    }
}

TEST(SetTemplate4, FillsDescriptionWithDefaultsAndExtras) {
    // A 12-byte template header with no entries behind it, which is expected back byte for byte as
    // the value of the wrap template entry.
    uint8_t wrap_tmpl[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12};
    // Value initialisation clears the extras that are not set below.
    TemplateExtras x{};
    x.wrap_template = wrap_tmpl;
    x.wrap_template_len = sizeof wrap_tmpl;
    // derive, sign and verify show up in the expected list exactly as given here: 0, 1 and 0.
    x.derive = 0;
    x.sign = 1;
    x.verify = 0;
    uint32_t len = 0, count = 0;
    TemplatePtr t(SetTemplate4(0, TEMPLATE_OP_GENERATE, 4, 31, 1, nullptr, 0, nullptr, 0, 0, 0,
                               nullptr, 0, "k", 1, nullptr, 0, 16, 0, nullptr, 0, 0, 0, 0, nullptr,
                               0, nullptr, 1, &x, &len, &count));
    ASSERT_TRUE(t);
    std::vector<Entry> expected = {
        N(OBJ_ATTR_CLASS, 4),
        N(OBJ_ATTR_DERIVE, 0),
        B(OBJ_ATTR_WRAP, 1),
        B(OBJ_ATTR_UNWRAP, 1),
        B(OBJ_ATTR_SIGN, 1),
        B(OBJ_ATTR_VERIFY, 0),
        N(OBJ_ATTR_KEY_TYPE, 31),
        N(OBJ_ATTR_TOKEN, 1),
        N(OBJ_ATTR_ACCESS, 1),
        MValue(0),
        MValue2(0),
        Raw(OBJ_ATTR_LABEL, "k"),
        B(OBJ_ATTR_ENCRYPT, 1),
        B(OBJ_ATTR_DECRYPT, 1),
        B(OBJ_ATTR_PRIVATE, 1),
        B(OBJ_ATTR_SENSITIVE, 1),
        B(OBJ_ATTR_EXTRACTABLE, 1),
        N(OBJ_ATTR_VALUE_LEN, 16),
        Raw(OBJ_ATTR_WRAP_TEMPLATE, std::string(reinterpret_cast<char *>(wrap_tmpl), 12))};
    // The order matches what CreateTemplate gives for an AES key, with the label after the m
    // values and the nested template at the very end.
    EXPECT_EQ(testutil::decode(t.get(), len), expected);
    EXPECT_EQ(count, expected.size());
}

TEST(SetTemplateFamily, UseKeyMValueChecks) {
    struct Case {
        uint32_t m;
        bool built;
    } cases[] = {{0, true}, {1, true}, {8, false /* more than the one owner */}, {9, false}};
    for (const Case &c : cases) {
        uint32_t len = 0, count = 0;
        testing::internal::CaptureStdout();
        uint8_t *t = SetTemplate2(0, TEMPLATE_OP_GENERATE, 4, 31, 1, nullptr, 0, nullptr, 0, c.m,
                                  nullptr, 0, nullptr, 0, 16, 0, nullptr, 0, 0, 0, 0, nullptr, 0,
                                  nullptr, 1, &len, &count);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t != nullptr, c.built) << c.m;
        // Only the range message is compared; what is printed for 8 is left open.
        if (c.m == 9) {
            EXPECT_EQ(out, "\n Error: Valid range for USE_KEY m_value is 1..8 \r\n");
        }
        std::free(t);
    }
}

TEST(SetTemplate, OlderBuilderOrder) {
    struct Case {
        const char *name;
        uint8_t op;
        uint32_t cls, type;
        uint8_t token, users;
        const char *label;
        std::vector<Entry> expected;  // empty: no template
    };
    // This builder orders entries differently from CreateTemplate: extractable follows the class
    // directly, and there are no m value entries. An open key type is not dropped but written as
    // -1. Generating needs a label, and the owner value 255 is not supported for create. Class 3
    // with type 16 is refused here too.
    const Case cases[] = {
        {"find public any type",
         TEMPLATE_OP_FIND,
         2,
         ZYM2_ANY,
         255,
         0,
         nullptr,
         {N(OBJ_ATTR_CLASS, 2), N(OBJ_ATTR_KEY_TYPE, -1), N(OBJ_ATTR_ACCESS, 1),
          B(OBJ_ATTR_VERIFY, 1)}},
        {"generate AES",
         TEMPLATE_OP_GENERATE,
         4,
         31,
         1,
         0,
         "k",
         {N(OBJ_ATTR_CLASS, 4), B(OBJ_ATTR_EXTRACTABLE, 1), B(OBJ_ATTR_WRAP, 1),
          B(OBJ_ATTR_UNWRAP, 1), N(OBJ_ATTR_KEY_TYPE, 31), N(OBJ_ATTR_TOKEN, 1),
          N(OBJ_ATTR_ACCESS, 1), Raw(OBJ_ATTR_LABEL, "k"), B(OBJ_ATTR_ENCRYPT, 1),
          B(OBJ_ATTR_DECRYPT, 1), B(OBJ_ATTR_PRIVATE, 1), B(OBJ_ATTR_SENSITIVE, 1)}},
        {"generate needs a label", TEMPLATE_OP_GENERATE, 4, 31, 1, 0, nullptr, {}},
        {"owners unsupported for create", TEMPLATE_OP_CREATE, 4, 31, 1, 255, "k", {}},
        {"class and type disagree", TEMPLATE_OP_FIND, 3, 16, 255, 0, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t len = 0, count = 0;
        testing::internal::CaptureStdout();
        // The label length is tied to the label, so the rows without one pass a null pointer with
        // length 0.
        TemplatePtr t(SetTemplate(0, c.op, c.cls, c.type, c.token, nullptr, 0, nullptr, c.users, 0,
                                  nullptr, 0, c.label, c.label ? 1 : 0, nullptr, 0, 0, 0, nullptr,
                                  0, 0, 0, 0, nullptr, 0, nullptr, &len, &count));
        std::string out = testing::internal::GetCapturedStdout();
        // An empty expected list marks a row that must be refused; only the unsupported owner row
        // also has its message compared.
        if (c.expected.empty()) {
            EXPECT_FALSE(t);
            if (c.users == 255) {
                EXPECT_EQ(out, "Owner Attribute 255 is unsupported for this mode\n");
            }
            continue;
        }
        ASSERT_TRUE(t);
        EXPECT_EQ(testutil::decode(t.get(), len), c.expected);
        EXPECT_EQ(count, c.expected.size());
    }
}

TEST(UpdateAttribute, ReplacesInsideTheMatchedEntryOnly) {
    const std::string tmpl =
        testutil::encode({N(OBJ_ATTR_CLASS, 4), B(OBJ_ATTR_TOKEN, 1), Raw(OBJ_ATTR_LABEL, "abc")});
    struct Case {
        const char *name;
        uint32_t len;  // bytes of the template given
        uint32_t id;
        std::string value;
        StatusCode rc;
        std::string expected;  // the template afterwards
    };
    std::string token0 = tmpl;
    // Skips the class entry, 8 header bytes and 2 of value, then the token entry's 8-byte header.
    // Offset 18 is the token's digit.
    token0[8 + 2 + 8] = '0';
    std::string label_x = tmpl;
    // The label is the last entry, so its value "abc" fills the final three bytes and this changes
    // the 'a'.
    label_x[tmpl.size() - 3] = 'x';
    const uint32_t full = static_cast<uint32_t>(tmpl.size());
    // A shorter value overwrites only its own bytes: "x" over "abc" leaves "xbc" with the stored
    // length still 3. A longer value is refused before anything is written. An id that is missing
    // and an entry that runs past the given length return the same code, and both leave the
    // template as it was.
    const Case cases[] = {
        {"same length", full, OBJ_ATTR_TOKEN, std::string("0\0", 2), 0, token0},
        {"shorter keeps the stored length", full, OBJ_ATTR_LABEL, "x", 0, label_x},
        {"longer is refused", full, OBJ_ATTR_LABEL, "abcd", ZYM2_ERR_INVALID_MEMCPY, tmpl},
        {"missing id", full, OBJ_ATTR_ID, "x", ZYM2_ERR_INCORRECT_LENGTH, tmpl},
        // The label entry's value runs past the length given: it is not touched.
        {"entry past the given end", full - 1, OBJ_ATTR_LABEL, "x", ZYM2_ERR_INCORRECT_LENGTH,
         tmpl},
        {"too short a template", 7, OBJ_ATTR_CLASS, "5", ZYM2_ERR_INVALID_INPUT, tmpl},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The update works in place, so each row starts from its own copy.
        std::string t = tmpl;
        testing::internal::CaptureStdout();
        StatusCode rc =
            UpdateAttribute(reinterpret_cast<uint8_t *>(&t[0]), c.len, c.id,
                            testutil::bytes(c.value), static_cast<uint32_t>(c.value.size()));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(t, c.expected);
        if (rc == ZYM2_ERR_INVALID_MEMCPY) {
            EXPECT_EQ(out, "Memcpy failed while coping attribute value");
        }
    }
    testing::internal::CaptureStdout();
    // Length, id and value are plausible here, so the null template alone causes the refusal.
    EXPECT_EQ(UpdateAttribute(nullptr, 20, 0, testutil::bytes(tmpl), 1), ZYM2_ERR_INVALID_INPUT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Null parameters are passed");
}

TEST(AttributeIds, NamesAndIds) {
    EXPECT_EQ(attr_name_to_type("OBJ_ATTR_CLASS"), 0u);
    EXPECT_EQ(attr_name_to_type("OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE"), 0xF0000010u);
    // The two lookups are not mirror images: this id has a name, as shown below, but the name is
    // not accepted in return. Names must also match exactly, including case and trailing spaces.
    EXPECT_EQ(attr_name_to_type("OBJ_ATTR_VALUE"), ZYM2_ATTR_UNKNOWN_NAME);  // not settable
    EXPECT_EQ(attr_name_to_type("obj_attr_class"), ZYM2_ATTR_UNKNOWN_NAME);
    EXPECT_EQ(attr_name_to_type("OBJ_ATTR_CLASS "), ZYM2_ATTR_UNKNOWN_NAME);
    EXPECT_STREQ(attr_type_to_name(OBJ_ATTR_VALUE), "OBJ_ATTR_VALUE");
    EXPECT_STREQ(attr_type_to_name(OBJ_ATTR_CMAC_KCV), "OBJ_ATTR_CMAC_KCV");
    testing::internal::CaptureStdout();
    // An unknown id gives a fixed string rather than null, so callers can print or compare the
    // result directly, and the id itself goes to standard output.
    EXPECT_STREQ(attr_type_to_name(0x1234567), "INVALID_ATTRIBUTE");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0x1234567\n");

    // 57 names are accepted by name, 72 ids have a name.
    int by_name = 0, by_id = 0;
    // An unknown id would print itself, so the empty capture checked below confirms that each
    // probe is known.
    testing::internal::CaptureStdout();
    const uint32_t probe[] = {
        0x0,        0x1,        0x2,        0x3,        0x10,       0x11,       0x80,
        0x81,       0x82,       0x86,       0x100,      0x101,      0x102,      0x103,
        0x104,      0x105,      0x106,      0x107,      0x108,      0x109,      0x10A,
        0x10B,      0x10C,      0x110,      0x111,      0x120,      0x121,      0x122,
        0x123,      0x124,      0x125,      0x126,      0x127,      0x128,      0x130,
        0x131,      0x132,      0x133,      0x160,      0x161,      0x162,      0x163,
        0x164,      0x165,      0x166,      0x170,      0x171,      0x172,      0x173,
        0x200,      0x202,      0x210,      0x300,      0x301,      0x302,      0x303,
        0x304,      0x307,      0x308,      0x1000,     0x1003,     0x100001F5, 0x40000211,
        0x40000212, 0x80000000, 0x80000002, 0x80000003, 0x80000004, 0x80000005, 0xF000000D,
        0xF000000F, 0xF0000010};
    for (uint32_t id : probe) {
        const char *name = attr_type_to_name(id);
        if (std::strcmp(name, "INVALID_ATTRIBUTE") != 0) ++by_id;
        // Counts the ids that survive the trip to a name and back. The other 15 of the 72 have a
        // name that attr_name_to_type does not accept.
        if (attr_name_to_type(name) == id) ++by_name;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(by_id, 72);
    EXPECT_EQ(by_name, 57);
}

TEST(AttributeIds, ListGolden) {
    testing::internal::CaptureStdout();
    Zym2ListAttributes();
    std::string out = testing::internal::GetCapturedStdout();
    // The listing is compared byte for byte with a stored text file, so a change to the attribute
    // table or its layout needs the same change there.
    std::string golden = testutil::read_all(std::string(AW_SDK_TEST_DATA) + "/list_attributes.txt");
    EXPECT_EQ(out, golden);
}

}  // namespace
