// Appending vendor attributes and the tools' own attributes to a template:
// golden entries, each refusal and where the room checks fall.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "zym3_helpers.h"

namespace {

using testutil::B;
using testutil::decode;
using testutil::Entry;
using testutil::Raw;

using Bytes = std::vector<uint8_t>;

// Builds a byte string from integers so that zero bytes in the middle or at the end survive; a
// plain literal turned into a std::string would stop at its first NUL, and most expected values
// here contain one.
std::string S(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// A template under construction: buf holds the entries back to back and len counts the bytes used.
// Each entry is a big-endian 32-bit id, a big-endian 32-bit value length, then the value, so it
// costs 8 bytes more than its value. Neither add nor fill_to checks room. The total given to
// fill_to must be at least len + 8, or the unsigned subtraction wraps.
struct Tmpl {
    uint8_t buf[ZYM2_TEMPLATE_MAX] = {};
    uint32_t len = 0;

    void add(uint32_t id, const std::string &value) {
        put_be32(buf + len, id);
        put_be32(buf + len + 4, static_cast<uint32_t>(value.size()));
        std::memcpy(buf + len + 8, value.data(), value.size());
        len += 8 + static_cast<uint32_t>(value.size());
    }
    // One filler entry bringing the length to exactly `total`.
    void fill_to(uint32_t total) { add(OBJ_ATTR_LABEL, std::string(total - len - 8, 'x')); }
    std::vector<Entry> entries() const { return decode(buf, len); }
};

// Passes t.len by address, so the call reads the current length from it and stores the new one
// there. The counts narrow to one byte, which limits a test to 255 users and 255 sessions.
StatusCode append(Tmpl &t, std::vector<uint16_t> users, std::vector<uint32_t> sessions,
                  uint32_t m, uint8_t m2, uint64_t crt) {
    return append_vendor_defined_attribute(t.buf, &t.len, users.data(),
                                           static_cast<uint8_t>(users.size()), sessions.data(),
                                           static_cast<uint8_t>(sessions.size()), m, m2, crt);
}

// Pins the order and the bytes of what is appended after an existing token entry. The access text
// is the user count plus one, so two users give "3" and a newline. User ids are big-endian pairs,
// so 0x102 becomes 1, 2. The two bytes after "users:" stay zero even with two users, while those
// after "sessns:" carry the session count.
TEST(AppendVendorAttribute, GoldenEntriesOfASessionKey) {
    Tmpl t;
    t.add(OBJ_ATTR_TOKEN, S({'0', 0}));
    ASSERT_EQ(append(t, {5, 0x102}, {0xC0000011u, 0x22}, 2, 3, 640), 0u);
    const std::vector<Entry> want = {
        B(OBJ_ATTR_TOKEN, false),
        Raw(OBJ_ATTR_ACCESS, "3\n"),
        Raw(OBJ_ATTR_VENDOR_DEFINED, S({'u', 's', 'e', 'r', 's', ':', 0, 0, 0, 5, 1, 2})),
        Raw(OBJ_ATTR_VENDOR_DEFINED, S({'m', '_', 'v', 'a', 'l', 'u', 'e', ':', 0, 0, 0, 2})),
        Raw(OBJ_ATTR_VENDOR_DEFINED, S({'m', '_', 'v', 'a', 'l', 'u', 'e', '2', ':', 3})),
        // device bits of the first handle cleared
        Raw(OBJ_ATTR_VENDOR_DEFINED, S({'s', 'e', 's', 's', 'n', 's', ':', 0, 2, 0, 0, 0, 0x11,
                                        0, 0, 0, 0x22})),
        Raw(OBJ_ATTR_VENDOR_DEFINED, "640\n"),
    };
    EXPECT_EQ(t.entries(), want);
}

// The sessions entry needs both a token attribute of "0" and at least one session; each row breaks
// one of these. An absent token attribute therefore counts as a token object. The other entries
// are still written with zero values, and a CRT length of 0 adds no entry.
TEST(AppendVendorAttribute, NoSessionsEntryForATokenObjectOrNoSessions) {
    struct Row {
        const char *name;
        std::string token;  // empty: no token attribute
        std::vector<uint32_t> sessions;
    };
    const Row rows[] = {
        {"token object", S({'1', 0}), {7}},
        {"token attribute absent", "", {7}},
        {"session key without sessions", S({'0', 0}), {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Tmpl t;
        // Added only when the row has a value, because an entry with an empty value would not be
        // the same as an absent attribute.
        if (!r.token.empty()) t.add(OBJ_ATTR_TOKEN, r.token);
        ASSERT_EQ(append(t, {}, r.sessions, 0, 0, 0), 0u);
        std::vector<Entry> want;
        if (!r.token.empty()) want.push_back(Raw(OBJ_ATTR_TOKEN, r.token));
        want.push_back(Raw(OBJ_ATTR_ACCESS, "1\n"));
        want.push_back(Raw(OBJ_ATTR_VENDOR_DEFINED, S({'u', 's', 'e', 'r', 's', ':', 0, 0})));
        want.push_back(Raw(OBJ_ATTR_VENDOR_DEFINED, S({'m', '_', 'v', 'a', 'l', 'u', 'e', ':', 0, 0, 0, 0})));
        want.push_back(Raw(OBJ_ATTR_VENDOR_DEFINED, S({'m', '_', 'v', 'a', 'l', 'u', 'e', '2', ':', 0})));
        EXPECT_EQ(t.entries(), want);
    }
}

// With 120 owners the text is 121, whose three digits leave no newline, unlike the one-digit "3\n"
// and "1\n" in the tests above. Code that reads this attribute back cannot rely on a trailing
// newline.
TEST(AppendVendorAttribute, OwnerCountTextFollowsTheTemplateRule) {
    Tmpl t;
    std::vector<uint16_t> users(120);
    for (size_t i = 0; i < users.size(); ++i) users[i] = static_cast<uint16_t>(i + 1);
    ASSERT_EQ(append(t, users, {}, 0, 0, 0), 0u);
    EXPECT_EQ(t.entries().at(0), Raw(OBJ_ATTR_ACCESS, "121"));
}

// Each row must fail with its status and exact console text and leave the length alone. The M
// value rows print the offending value and the user count; the room rows return 183 and print
// nothing.
TEST(AppendVendorAttribute, Refusals) {
    struct Row {
        const char *name;
        bool session_key;  // a token attribute "0" first
        uint32_t fill;     // template length before the call
        std::vector<uint16_t> users;
        std::vector<uint32_t> sessions;
        uint32_t m;
        uint8_t m2;
        uint64_t crt;
        StatusCode want;
        const char *message;
    };
    // Sizes follow from 8 header bytes plus the value: access 8+2, users 8+6+2, m_value 8+8+4,
    // m_value2 8+9+1. The sessions entry is 8+7+2 = 17 bytes plus 4 for each session, so one
    // session takes 21. An M value of 3 passes with two users in the golden test but is refused
    // here with one. The last row's number has 15 digits, and its newline makes 16 characters.
    const Row rows[] = {
        {"M value 2 with no shared user", false, 0, {}, {}, 2, 0, 0, 0x4000021c,
         "key m_value = 2 and shared user count = 0\n"},
        {"second M value above the owners", false, 0, {9}, {}, 1, 3, 0, 0x4000021c,
         "key m_value = 3 and shared user count = 1\n"},
        {"length 4087 after the walk", false, 4087, {}, {}, 0, 0, 0, 183, ""},
        // access 10 + users 16 + m_value 20 + m_value2 18 = 64; then 17 for no session
        {"sessions room checked with none appended", false, 4096 - 64 - 16, {}, {}, 0, 0, 0, 183,
         ""},
        {"sessions entry does not fit", true, 4096 - 64 - 20, {}, {1}, 0, 0, 0, 183, ""},
        // one session (21 bytes) fits, the 12-byte CRT entry then does not
        {"crt entry does not fit", true, 4096 - 64 - 21 - 5, {}, {1}, 0, 0, 640, 183, ""},
        {"16-character CRT text", false, 0, {}, {}, 0, 0, 100000000000000ull, 0x44400084,
         "Failed to copy CRT length. "},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Tmpl t;
        if (r.session_key) t.add(OBJ_ATTR_TOKEN, S({'0', 0}));
        // Runs after the token entry because fill_to works out the filler from the current length;
        // the total then matches the row whether or not a token was added.
        if (r.fill) t.fill_to(r.fill);
        const uint32_t before = t.len;
        testing::internal::CaptureStdout();
        StatusCode rc = append(t, r.users, r.sessions, r.m, r.m2, r.crt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.message);
        EXPECT_EQ(rc, r.want);
        // In the later room rows some entries would fit before the failing one, so this shows that
        // a failed call never publishes a partly extended length.
        EXPECT_EQ(t.len, before);
    }
}

// Counterpart of the refusals above: one byte more of filler, 4016 instead of 4015, is the refused
// sessions row.
TEST(AppendVendorAttribute, RoomLimitsAreExact) {
    // Exactly fits: 64 + 17 bytes for the four entries and the sessions' room.
    Tmpl t;
    t.fill_to(4096 - 81);
    EXPECT_EQ(append(t, {}, {}, 0, 0, 0), 0u);
    // 4015 + 64 = 4079, so the 17 bytes demanded for a sessions entry stay unused when none is
    // written.
    EXPECT_EQ(t.len, 4096u - 17);
    // 15-character CRT text is still accepted.
    Tmpl u;
    // 14 digits and the newline make 15 characters, one less than the refused text.
    ASSERT_EQ(append(u, {}, {}, 0, 0, 10000000000000ull), 0u);
    EXPECT_EQ(u.entries().back(), Raw(OBJ_ATTR_VENDOR_DEFINED, "10000000000000\n"));
}

// The length is set by hand without any entries behind it. It has to be rejected before the
// entries are walked, since a walk trusting it could run beyond the 4096-byte limit.
TEST(AppendVendorAttribute, LengthOf4097IsRefusedBeforeTheWalk) {
    Tmpl t;
    t.len = 4097;
    EXPECT_EQ(append(t, {}, {}, 0, 0, 0), 183u);
    EXPECT_EQ(t.len, 4097u);
}

// Covers the generic append: which ids it takes, what it does without a value, and its room limit.
// An entry of three value bytes grows the template by 8 + 3 = 11, so a start of 4085 just fits and
// 4086 gives 183. An empty or NULL value is a success that adds nothing, so a zero status does not
// prove that an entry was written.
TEST(AppendAttribute, Table) {
    const std::string value = "abc";
    struct Row {
        const char *name;
        uint32_t fill;
        uint32_t id;
        const char *value;
        uint32_t value_len;
        StatusCode want;
        uint32_t grows;
    };
    const Row rows[] = {
        {"modulus", 0, OBJ_ATTR_MODULUS, "abc", 3, 0, 11},
        {"wrap template", 0, OBJ_ATTR_WRAP_TEMPLATE, "abc", 3, 0, 11},
        {"unwrap template", 0, OBJ_ATTR_UNWRAP_TEMPLATE, "abc", 3, 0, 11},
        {"modulus bits refused", 0, OBJ_ATTR_MODULUS_BITS, "abc", 3, 175, 0},
        {"empty value", 0, OBJ_ATTR_MODULUS, "abc", 0, 0, 0},
        {"NULL value", 0, OBJ_ATTR_MODULUS, nullptr, 3, 0, 0},
        {"exactly fits", 4096 - 11, OBJ_ATTR_MODULUS, "abc", 3, 0, 11},
        {"no room", 4096 - 10, OBJ_ATTR_MODULUS, "abc", 3, 183, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Tmpl t;
        if (r.fill) t.fill_to(r.fill);
        const uint32_t before = t.len;
        EXPECT_EQ(append_attribute(t.buf, &t.len, r.id,
                                   reinterpret_cast<const uint8_t *>(r.value), r.value_len),
                  r.want);
        EXPECT_EQ(t.len, before + r.grows);
        // Looked at only when the row grows, because an unfilled template has no last entry and a
        // filled one would show the filler.
        if (r.grows) EXPECT_EQ(t.entries().back(), Raw(r.id, value));
    }
}

}  // namespace
