// Unwrap templates: the CRT length table, the positional form against the
// template builder it forwards to, the buffer-size rule, and the record form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attr_test_util.h"
#include "zym3_helpers.h"

namespace {

using testutil::decode;
using testutil::Entry;

// Shared by the positional and the direct calls, so both describe the same key. With two ids here,
// a user_count above 2 would read past the array.
const uint16_t kUsers[] = {3, 7};
const uint8_t kId[] = {0xA1, 0xB2};

// Defaults describe an RSA private key shared by two users, and each test changes just the field
// it studies. use_m is 32 bits wide so that a value too large for a byte can reach the function
// under test.
struct CommonArgs {
    uint32_t key_class = KEY_CLASS_PRIVATE, key_type = KEY_TYPE_RSA;
    uint8_t token = 1;
    uint8_t user_count = 2;
    uint8_t manage_m = 1;
    uint32_t use_m = 2;
    uint32_t key_size = 0, modulus_bits = 2048;
    int32_t exponent = 65537;
    uint8_t extractable = 1;
};

// On entry *len is the room in out; on success it becomes the template's length. The CRT length is
// not an argument, since the function derives it from modulus_bits.
StatusCode common(const CommonArgs &a, uint8_t *out, uint32_t *len, uint32_t *count) {
    return Zym3CreateUnwrapTemplateCommon(a.key_class, a.key_type, a.token, kUsers, a.user_count,
                                          a.manage_m, a.use_m, kId, sizeof kId, "lbl", 3,
                                          a.key_size, a.modulus_bits, a.exponent, 0,
                                          a.extractable, out, len, count, nullptr);
}

// Builds the reference bytes straight from the template builder with the CRT length given by hand.
// That makes a wrong derivation in the positional form show up as a difference. The builder's
// buffer is copied and freed here, so callers own only the vector.
std::vector<uint8_t> direct(const CommonArgs &a, int32_t crt, uint32_t *count) {
    uint32_t len = 0;
    uint8_t *t = SetTemplate4(0, TEMPLATE_OP_UNWRAP, a.key_class, a.key_type, a.token, nullptr,
                              0, kUsers, a.user_count, a.manage_m, static_cast<uint8_t>(a.use_m),
                              kId, sizeof kId, "lbl", 3, nullptr, 0, a.key_size, a.modulus_bits,
                              nullptr, crt, a.exponent, 0, 0, nullptr, 0, nullptr, a.extractable,
                              nullptr, &len, count);
    // ASSERT_NE is not possible here, because GoogleTest's fatal assertions need a function
    // returning void.
    EXPECT_NE(t, nullptr);
    std::vector<uint8_t> v(t, t + len);
    std::free(t);
    return v;
}

// Compares the whole value because several entries may share the vendor id; the text passed in
// must include its trailing newline.
bool has_crt_text(const std::vector<uint8_t> &t, const std::string &text) {
    for (const Entry &e : decode(t.data(), static_cast<uint32_t>(t.size())))
        if (e.id == OBJ_ATTR_VENDOR_DEFINED && e.value == text) return true;
    return false;
}

// Integer division makes the order of steps matter: 2048 gives 256, then 1280, then 640, while
// 1025 loses its odd bit in the first step.
TEST(UnwrapTemplate, CrtLengthTable) {
    struct Row {
        uint32_t bits;
        int32_t crt;
    };
    // bits / 8 * 5 / 2: 1025 -> 128 -> 640 -> 320; 7 -> 0 (no CRT entry).
    const Row rows[] = {{2048, 640}, {1025, 320}, {7, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.bits);
        CommonArgs a;
        a.modulus_bits = r.bits;
        uint8_t out[ZYM2_TEMPLATE_MAX];
        // Set afresh for each row, since the previous call replaced the room with the template's
        // length.
        uint32_t len = sizeof out, count = 0, want_count = 0;
        ASSERT_EQ(common(a, out, &len, &count), 0u);
        std::vector<uint8_t> got(out, out + len);
        EXPECT_EQ(got, direct(a, r.crt, &want_count));
        EXPECT_EQ(count, want_count);
        // For 7 bits this looks for "0\n" and expects not to find it, so a CRT length of zero must
        // leave the entry out and not write a zero.
        EXPECT_EQ(has_crt_text(got, std::to_string(r.crt) + "\n"), r.crt != 0);
    }
}

// The length on entry is taken as the true buffer size, not as a mere output. The four spare bytes
// filled with 0xEE make a write beyond that size visible.
TEST(UnwrapTemplate, BufferSizeFromLengthOnEntry) {
    CommonArgs a;
    uint32_t want_count = 0;
    const std::vector<uint8_t> want = direct(a, 640, &want_count);
    std::vector<uint8_t> out(want.size() + 4, 0xEE);

    uint32_t len = static_cast<uint32_t>(want.size()), count = 0;  // exactly fits
    ASSERT_EQ(common(a, out.data(), &len, &count), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + len), want);
    EXPECT_EQ(out[want.size()], 0xEE);

    // Refilled because the successful call left the right bytes in place, and a wrongful second
    // write would go unnoticed among them.
    std::fill(out.begin(), out.end(), 0xEE);
    len = static_cast<uint32_t>(want.size()) - 1;  // one byte short: nothing written
    // A marker value that shows the count is left alone on failure, just like the length and the
    // buffer.
    count = 99;
    EXPECT_EQ(common(a, out.data(), &len, &count), 129u);
    EXPECT_EQ(len, want.size() - 1);
    EXPECT_EQ(count, 99u);
    for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
}

// One status covers all bad input to the positional form. The value 0x102 must be checked before
// it is narrowed, as it would otherwise pass for 2.
TEST(UnwrapTemplate, RefusedInputsGive129) {
    uint8_t out[ZYM2_TEMPLATE_MAX];
    uint32_t len = sizeof out, count = 0;
    CommonArgs a;
    a.use_m = 9;  // above 8
    EXPECT_EQ(common(a, out, &len, &count), 129u);
    a.use_m = 0x102;  // would be 2 as a byte
    EXPECT_EQ(common(a, out, &len, &count), 129u);
    // Back to an accepted value, so that in the last call the null length is the only cause of
    // refusal.
    a.use_m = 2;
    EXPECT_EQ(Zym3CreateUnwrapTemplateCommon(0, 0, 1, nullptr, 0, 0, 0, nullptr, 0, nullptr, 0,
                                             0, 0, 0, 0, 1, nullptr, &len, &count, nullptr),
              129u);
    EXPECT_EQ(common(a, out, nullptr, &count), 129u);
}

// The record form allocates the template, stores it with its length and count in the record, and
// reports the same numbers through the outputs. The caller frees template_bytes.
TEST(UnwrapTemplate, RecordFormKeepsTemplateInRecord) {
    KeyGenArgs args;
    std::memset(&args, 0, sizeof args);
    KeyAttrSet &s = args.attrs;
    s.key_class = KEY_CLASS_PRIVATE;
    s.key_type = KEY_TYPE_RSA;
    s.token = 1;
    s.modulus_bits = 1025;
    s.public_exponent = 65537;
    s.user_ids = kUsers;
    s.user_count = 2;
    s.manage_m_value = 1;
    s.use_key_m_value = 2;
    s.extractable = 1;
    s.ext_attr1 = 0xff;
    s.splittable = s.is_split = 0xff;
    uint32_t len = 0, count = 0;
    ASSERT_EQ(Zym3CreateUnwrapTemplate5(&args, &len, &count), 0u);
    ASSERT_NE(args.template_bytes, nullptr);
    // The call writes the operation and the derived CRT length into the caller's attributes; 1025
    // bits give 128, 640, then 320.
    EXPECT_EQ(s.op, TEMPLATE_OP_UNWRAP);
    EXPECT_EQ(s.crt_len, 320);
    EXPECT_EQ(args.template_len, len);
    EXPECT_EQ(args.template_count, count);

    uint32_t want_len = 0, want_count = 0;
    // Has to come after the call above, because it builds from the operation and CRT length that
    // the call stored in s.
    uint8_t *want = CreateTemplate(&s, &want_len, &want_count);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(args.template_bytes, args.template_bytes + len),
              std::vector<uint8_t>(want, want + want_len));
    EXPECT_EQ(count, want_count);
    EXPECT_TRUE(has_crt_text(std::vector<uint8_t>(want, want + want_len), "320\n"));
    std::free(want);
    std::free(args.template_bytes);
}

// An M value of 9 is refused here with 0x4000021c, whereas the positional form answers 129. A null
// record gets the same status, and nothing is attached to the record on refusal.
TEST(UnwrapTemplate, RecordFormRefusesMValues) {
    KeyGenArgs args;
    std::memset(&args, 0, sizeof args);
    args.attrs.use_key_m_value = 9;
    uint32_t len = 0, count = 0;
    EXPECT_EQ(Zym3CreateUnwrapTemplate5(&args, &len, &count), 0x4000021cu);
    EXPECT_EQ(args.template_bytes, nullptr);
    EXPECT_EQ(Zym3CreateUnwrapTemplate5(nullptr, &len, &count), 0x4000021cu);
}

// Arguments that pass the M check can still fail in the builder. That failure is printed and
// becomes 129, so the status tells it apart from the refusals above.
TEST(UnwrapTemplate, RecordFormBuilderFailureGives129) {
    KeyGenArgs args;
    std::memset(&args, 0, sizeof args);
    // The record keeps only a pointer to this text, so the string must outlive the call. At 5000
    // bytes it exceeds the 4096-byte template limit on its own.
    static const std::string big(5000, 'x');  // a label no template can hold
    args.attrs.key_class = KEY_CLASS_SECRET;
    args.attrs.key_type = KEY_TYPE_AES;
    args.attrs.label = big.c_str();
    args.attrs.label_len = static_cast<uint32_t>(big.size());
    testing::internal::CaptureStdout();
    uint32_t len = 0, count = 0;
    StatusCode rc = Zym3CreateUnwrapTemplate5(&args, &len, &count);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 129u);
    EXPECT_NE(out.find("CreateTemplate failed"), std::string::npos);
    EXPECT_EQ(args.template_bytes, nullptr);
}

}  // namespace
