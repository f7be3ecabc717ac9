// Wrapped-key blobs: what decodes and what does not (a blob comes from a
// file), the template checks, and the blob unwrap calls' requests through
// the capturing hook.
#include "capturing_hook.h"
#include "key_cases.h"
#include "wrap_test_util.h"
#include "zym2_wrap.h"

namespace {

using namespace cases;
using namespace wraptest;

// Builds wrapped-key blobs by hand, good and damaged, and passes them to the decoder, the
// attribute check and the unwrap calls. A blob is an 8-byte header, a template of attribute
// entries and the wrapped key bytes. For a call that should succeed, the reply is queued with
// answer() first, and the request is then read back from sent(). For a refused one, sent() must
// stay empty, which shows that the blob was rejected before anything went out. This constant is
// the status the refusals share.
constexpr StatusCode kWrapBlobsBadInput = 0x4000021c;

// The header is two little-endian words, entry count and template length, while lengths inside the
// template are big-endian. A template of 0x130 bytes puts 0x30 and 0x01 into bytes 4 and 5. The
// count is a separate argument so that a test can state a wrong one.
Bytes blob_of(const Bytes &tmpl, uint32_t count, const Bytes &wrapped) {
    Bytes b(8);
    uint32_t t = static_cast<uint32_t>(tmpl.size());
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(count >> (8 * i));
        b[4 + i] = static_cast<uint8_t>(t >> (8 * i));
    }
    b.insert(b.end(), tmpl.begin(), tmpl.end());
    b.insert(b.end(), wrapped.begin(), wrapped.end());
    return b;
}

Bytes blob_of(const Bytes &tmpl, const Bytes &wrapped) {
    return blob_of(tmpl, count_of(tmpl), wrapped);
}

// Returns the offset of the wrapped bytes, or 0 when the blob is refused, and drops the other
// outputs. The blob is not const because decoding writes the token flag into its template.
uint32_t decode(Bytes &b, uint32_t mechanism, uint8_t token = 1) {
    uint8_t *t = nullptr;
    uint32_t len = 0, count = 0;
    return decodeTemplate(b.data(), static_cast<uint32_t>(b.size()), token, mechanism, &t, &len,
                          &count);
}

class WrapBlobs : public HookTest {};

TEST_F(WrapBlobs, WhatDecodes) {
    const Bytes tmpl = aes_template(true);
    const uint32_t t = static_cast<uint32_t>(tmpl.size());
    struct Row {
        const char *name;
        Bytes blob;
        uint32_t mechanism;
        // An accepted blob gives t + 8, the template length plus the header, and 0 marks a
        // refusal. Whether a wrapped length is accepted depends on the mechanism: 44 bytes fail
        // under 4241 and pass under 4240.
        uint32_t at;
    } rows[] = {
        {"48 wrapped bytes under 4241", blob_of(tmpl, pattern(48, 1)), 4241, t + 8},
        {"44 under 4241", blob_of(tmpl, pattern(44, 1)), 4241, 0},
        {"no wrapped bytes", blob_of(tmpl, {}), 4241, 0},
        {"OAEP 256", blob_of(tmpl, pattern(256, 1)), 9, t + 8},
        {"OAEP 260", blob_of(tmpl, pattern(260, 1)), 9, 0},
        {"RSA-AES 128", blob_of(tmpl, pattern(128, 1)), 4180, 0},
        {"3DES key wrap 42", blob_of(tmpl, pattern(42, 1)), 310, 0},
        {"4240 has no size rule", blob_of(tmpl, pattern(44, 1)), 4240, t + 8},
        {"wrong count", blob_of(tmpl, count_of(tmpl) + 1, pattern(48, 1)), 4241, 0},
        {"no ID",
         blob_of(entries({{OBJ_ATTR_CLASS, text("4")}, {OBJ_ATTR_TOKEN, text("1")}}),
                 pattern(48, 1)),
         4241, 0},
        {"no TOKEN",
         blob_of(entries({{OBJ_ATTR_CLASS, text("4")}, {OBJ_ATTR_ID, {1}}}), pattern(48, 1)), 4241,
         0},
        {"attribute outside the table",
         blob_of(
             entries(
                 {{OBJ_ATTR_TOKEN, text("1")}, {OBJ_ATTR_ID, {1}}, {OBJ_ATTR_DERIVE, text("1")}}),
             pattern(48, 1)),
         4241, 0},
        {"label of 129",
         blob_of(entries({{OBJ_ATTR_TOKEN, text("1")},
                          {OBJ_ATTR_ID, {1}},
                          {OBJ_ATTR_LABEL, Bytes(129, 'a')}}),
                 pattern(48, 1)),
         4241, 0},
        {"short blob", Bytes(8, 0), 4241, 0},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Rows that test the template carry 48 wrapped bytes under 4241, a pair the first row
        // shows to be accepted, so their refusal comes from the template.
        EXPECT_EQ(decode(r.blob, r.mechanism), r.at);
    }
}

TEST_F(WrapBlobs, EntriesMustLieInsideTheTemplateAndTheTemplateInsideTheBlob) {
    const Bytes tmpl = aes_template(true);
    // The last entry's length runs past T into the wrapped bytes.
    Bytes b = blob_of(tmpl, pattern(48, 1));
    // The last entry ends in a 4-byte length and a 2-byte value, so its length field starts 6
    // bytes before the template's end. Claiming 20 bytes overruns by 18, which still lies inside
    // the blob's 48 wrapped bytes.
    put_be32(b.data() + 8 + tmpl.size() - 6, 20);
    // 4240 has no rule for the wrapped size, so the refusal must come from the bounds check.
    EXPECT_EQ(decode(b, 4240), 0u);
    // A length that would run past the blob itself.
    put_be32(b.data() + 8 + tmpl.size() - 6, 0xFFFFFFF0);
    // Added to an offset in 32 bits, 0xFFFFFFF0 would wrap to a small number: 100 would become 84
    // and look in range.
    EXPECT_EQ(decode(b, 4240), 0u);
    // T past the blob.
    Bytes c = blob_of(tmpl, pattern(48, 1));
    // Byte 5 is the second byte of the little-endian template length, so 0x30 there claims at
    // least 0x3000, or 12288 bytes.
    c[5] = 0x30;
    EXPECT_EQ(decode(c, 4240), 0u);
    // A template of 4097 bytes or more.
    c = blob_of(tmpl, pattern(48, 1));
    // Together the two bytes give 0x1001, which is 4097.
    c[5] = 0x10;
    c[4] = 0x01;
    EXPECT_EQ(decode(c, 4240), 0u);
}

TEST_F(WrapBlobs, TokenIsSetFromTheFlag) {
    const Bytes tmpl = aes_template(true);
    for (uint8_t token : {0, 1}) {
        // Each round needs a new blob, because decoding changes the TOKEN value in place. The
        // template is then cut out of the same buffer, behind the 8 header bytes.
        Bytes b = blob_of(tmpl, pattern(48, 1));
        ASSERT_NE(decode(b, 4241, token), 0u);
        Bytes back(b.begin() + 8, b.begin() + 8 + tmpl.size());
        EXPECT_EQ(text_value(back, OBJ_ATTR_TOKEN), token ? "1" : "0");
    }
}

TEST_F(WrapBlobs, CheckedAttributes) {
    // The values are mostly decimal text with a limit on form or range: 65535 modulus bits pass,
    // 70000 and the hex spelling do not. The exponent is binary and passes with four bytes but not
    // three, ACCESS needs its trailing zero byte, and an ID may have 129 bytes but not 130.
    struct Row {
        uint32_t id;
        Bytes value;
        bool ok;
    } rows[] = {
        {OBJ_ATTR_CLASS, text("3"), true},
        {OBJ_ATTR_CLASS, text("4"), true},
        {OBJ_ATTR_CLASS, text("2"), false},
        {OBJ_ATTR_CLASS, text("44"), false},
        {OBJ_ATTR_MODULUS_BITS, text("2048"), true},
        {OBJ_ATTR_MODULUS_BITS, text("65535"), true},
        {OBJ_ATTR_MODULUS_BITS, text("0xFFFF"), false},
        {OBJ_ATTR_MODULUS_BITS, text("70000"), false},
        {OBJ_ATTR_PUBLIC_EXPONENT, {0, 1, 0, 1}, true},
        {OBJ_ATTR_PUBLIC_EXPONENT, {1, 0, 1}, false},
        {OBJ_ATTR_ACCESS, {'1', 0}, true},
        {OBJ_ATTR_ACCESS, text("1"), false},
        {OBJ_ATTR_VALUE_LEN, {}, false},
        {OBJ_ATTR_KEY_TYPE, text("31"), true},
        {OBJ_ATTR_KEY_TYPE, text("310"), false},
        {OBJ_ATTR_ID, Bytes(129, 1), true},
        {OBJ_ATTR_ID, Bytes(130, 1), false},
        {OBJ_ATTR_SIGN, text("1"), true},
        {OBJ_ATTR_VERIFY, text("1"), false},
    };
    for (const Row &r : rows) {
        Bytes e = entries({{r.id, r.value}});
        // The check gets only a pointer to one entry and no buffer size, so it depends on the
        // entry's own length field; that field must be known to lie in bounds before the call.
        EXPECT_EQ(checkValidAttribute(e.data()), r.ok ? 0u : kWrapBlobsBadInput)
            << std::hex << r.id << " of " << std::dec << r.value.size();
    }
}

TEST_F(WrapBlobs, UnwrapKeySendsRfc5649WithTheZeroValue) {
    const Bytes tmpl = aes_template(true);
    Bytes wrapped = pattern(40, 7);
    Bytes b = blob_of(tmpl, wrapped);
    uint64_t h = 0;
    // The reply is 20 bytes with the new key's 64-bit handle at offset 12, which the call must
    // return through h.
    answer(reply_word(0, Layout(20).be64(12, 0x77)));
    ASSERT_EQ(Zym2UnWrapKey(kSession, 4, b.data(), static_cast<uint32_t>(b.size()), &h), 0u);
    EXPECT_EQ(h, 0x77u);
    ASSERT_EQ(sent().size(), 1u);
    const Captured &c = sent()[0];
    // In the first input the mechanism sits at offset 20, after another word at 16. The caller
    // named no mechanism, so 4241 is the call's own choice.
    EXPECT_EQ(get_be32(c.inputs[0].data() + 20), 4241u);
    EXPECT_EQ(get_be32(c.inputs[0].data() + 16), 0x4FFu);
    EXPECT_EQ(c.inputs[2], wrapped);
    EXPECT_EQ(c.inputs[4], tmpl);
    // No initial value was passed either; eight zero bytes go out in its place.
    EXPECT_EQ(c.inputs[5], Bytes(8, 0));
}

TEST_F(WrapBlobs, UnwrapKey2ChecksByTheMechanismGivenAndSends4241) {
    const Bytes tmpl = aes_template(true);
    // 44 wrapped bytes are the deciding size: refused under 4241 and free of any size rule under
    // 4240. The same blob therefore fails first and then passes.
    Bytes b = blob_of(tmpl, pattern(44, 7));
    uint64_t h = 0;
    const uint8_t iv[8] = {};
    EXPECT_EQ(
        Zym2UnWrapKey2(kSession, 4, b.data(), static_cast<uint32_t>(b.size()), iv, 4241, 0, &h),
        kWrapBlobsBadInput);
    EXPECT_TRUE(sent().empty());
    answer(reply_word(0, Layout(20).be64(12, 0x78)));
    ASSERT_EQ(
        Zym2UnWrapKey2(kSession, 4, b.data(), static_cast<uint32_t>(b.size()), iv, 4240, 0, &h),
        0u);
    ASSERT_EQ(sent().size(), 1u);
    // The mechanism argument only selects the check. The request carries 4241 even though the
    // caller passed 4240.
    EXPECT_EQ(get_be32(sent()[0].inputs[0].data() + 20), 4241u);
    // The flag of 0 passed before the handle has replaced the template's own TOKEN value.
    EXPECT_EQ(text_value(sent()[0].inputs[4], OBJ_ATTR_TOKEN), "0");
}

TEST_F(WrapBlobs, BadBlobTemplatesAreRefusedUnsent) {
    uint64_t h = 0;
    // One blob has an attribute that unwrapping does not allow, with a correct count; the other
    // has allowed attributes and a wrong count. Both must end in the same status.
    Bytes outside = blob_of(
        entries({{OBJ_ATTR_TOKEN, text("1")}, {OBJ_ATTR_ID, {1}}, {OBJ_ATTR_DERIVE, text("1")}}),
        pattern(48, 1));
    Bytes miscounted = blob_of(aes_template(true), 3, pattern(48, 1));
    for (Bytes *b : {&outside, &miscounted}) {
        EXPECT_EQ(Zym2UnWrapKey5(kSession, 4, b->data(), static_cast<uint32_t>(b->size()), nullptr,
                                 4241, 0xFF, 0, 1, &h, nullptr, nullptr, nullptr),
                  kWrapBlobsBadInput);
    }
    // A caller's template that fails the unwrap validation.
    Bytes tmpl = entries({{OBJ_ATTR_TOKEN, text("1")}, {OBJ_ATTR_TOKEN, text("1")}});
    UnwrapTemplateArgs a = kwp_unwrap_args(tmpl, &h);
    Bytes wrapped = pattern(40, 1);
    EXPECT_EQ(Zym2UnWrapWithTemplate4(kSession, wrapped.data(), 40, 4, nullptr, 8, &a),
              kWrapBlobsBadInput);
    a.mechanism = 77;
    EXPECT_EQ(Zym2UnWrapWithTemplate4(kSession, wrapped.data(), 40, 4, nullptr, 8, &a),
              kWrapBlobsBadInput);
    // Checked once at the end, this covers every refused call above.
    EXPECT_TRUE(sent().empty());
}

}  // namespace

namespace {

class SizedBlobs : public WrapBlobs {};

TEST_F(SizedBlobs, SizesAndTypesAreCheckedAgainstTheBlobsTemplate) {
    const Bytes tmpl = aes_template(true);
    uint64_t h = 0;
    // Each row differs in one argument from the matching call further down, which passes AES, 32
    // and 0. The expected message then tells which of the three checks refused it.
    struct Row {
        const char *name;
        uint32_t key_type, size, bits;
        const char *message;
    } rows[] = {
        {"type", KEY_TYPE_RSA, 32, 0, "Passed key type 0 and template key type 31 not macthing"},
        {"size", KEY_TYPE_AES, 16, 0, "Passed key size 16 and template key size 32 not matching"},
        {"modulus bits", KEY_TYPE_AES, 32, 256, "Don't pass modbits"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The blob is rebuilt for each row so that no row sees a template altered by the one
        // before.
        Bytes b = blob_of(tmpl, pattern(40, 1));
        testing::internal::CaptureStdout();
        EXPECT_EQ(Zym2UnWrapKeyWithSize(kSession, b.data(), static_cast<uint32_t>(b.size()), 4,
                                        nullptr, r.key_type, r.size, r.bits, 1, nullptr, 0, &h, 1,
                                        1, 4241, nullptr),
                  kWrapBlobsBadInput);
        EXPECT_NE(captured_stdout().find(r.message), std::string::npos);
    }
    // The mismatches are found by comparing the arguments with the blob's template, before any
    // request is made.
    EXPECT_TRUE(sent().empty());
    Bytes b = blob_of(tmpl, pattern(40, 1));
    answer(reply_word(0, Layout(20).be64(12, 0x55)));
    ASSERT_EQ(Zym2UnWrapKeyWithSize(kSession, b.data(), static_cast<uint32_t>(b.size()), 4, nullptr,
                                    KEY_TYPE_AES, 32, 0, 1, nullptr, 0, &h, 0, 1, 4241, nullptr),
              0u);
    EXPECT_EQ(h, 0x55u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].inputs[2], pattern(40, 1));
    // This call passes 0 as the token flag where the refused ones passed 1, and the template that
    // is sent must show it.
    EXPECT_EQ(text_value(sent()[0].inputs[4], OBJ_ATTR_TOKEN), "0");
}

}  // namespace
