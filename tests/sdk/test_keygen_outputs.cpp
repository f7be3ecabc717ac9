// What the replies of the key-creating requests decode into, through a
// capturing hook of the direct build: the sizes needed for attribute
// blocks, generate-and-wrap offsets and their limits, partial cluster
// success, and the create-object 183 rule.
#include "keygen_test_util.h"

namespace {

using namespace cases;
using namespace keycases;
using namespace keygentest;

// Feeds prepared HSM answers through the hook and checks what reaches the caller: result code,
// lengths, handles and printed text. A test arms an answer with answer() and then makes the call
// that consumes it. An attribute block counts as its data plus a 12-byte header, and a length
// argument is room on entry and size on return. With wrapping, the attribute part, an 8-byte block
// and the wrapped key share one buffer, and the offset says where the key starts. Values preset
// before a call show which outputs a refusal leaves alone.
constexpr StatusCode kKeygenOutputsSmall = 0x4000020e;
constexpr StatusCode kKeygenOutputsPartial = 0x30000081;

class KeygenOutputs : public HookTest {};

TEST_F(KeygenOutputs, AttributeOutputNeedsAndSizes) {
    const Bytes &t = secret_template();
    auto generate = [&](uint8_t *buf, uint32_t *len, uint64_t *h) {
        return Zym2GenerateKeyWithTemplateCommon(kSession, 4224, t.data(), size_of(t), 2, h, buf,
                                                 len, nullptr, nullptr, 1, 0, 0, nullptr, nullptr,
                                                 nullptr, nullptr, 0);
    };
    uint8_t buf[64];
    uint64_t h = 0;
    struct Row {
        const char *name;
        uint32_t capacity;
        Answer answer;
        StatusCode expected;
        uint32_t needed;
        uint64_t handle;
    };
    // A block of 40 data bytes needs 40 + 12 = 52. With 51 bytes the call reports 52 and still
    // stores the handle. With 8 bytes not even the header fits, so the data length cannot be read
    // and only 12 is reported. Partial cluster success keeps its own code although 40 bytes are
    // too few, and an HSM failure leaves the length at 64 and the handle at 0.
    const Row rows[] = {
        {"fits", 64, generated(0x21, attribute_block(40, 1)), 0, 52, 0x21},
        {"one byte short", 51, generated(0x22, attribute_block(40, 1)), kKeygenOutputsSmall, 52,
         0x22},
        {"partial success stays", 40,
         generated(0x23, attribute_block(40, 1), 0, kKeygenOutputsPartial), kKeygenOutputsPartial,
         52, 0x23},
        {"header alone does not fit", 8, generated(0x24, attribute_block(40, 1)),
         kKeygenOutputsSmall, 12, 0x24},
        {"failure fills nothing", 64, generated(0x25, attribute_block(40, 1), 0x81), 0x81, 64, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t len = r.capacity;
        // Cleared for each row, or the failure row would see the handle of the row before it.
        h = 0;
        answer(r.answer);
        testing::internal::CaptureStdout();
        EXPECT_EQ(generate(buf, &len, &h), r.expected);
        std::string out = captured_stdout();
        EXPECT_EQ(len, r.needed);
        EXPECT_EQ(h, r.handle);
        if (r.expected == kKeygenOutputsSmall)
            EXPECT_EQ(out, "Output buffer is smaller than data from FW");
    }
}

TEST_F(KeygenOutputs, PairAttributeOutputNeedsBothBlocks) {
    auto generate = [](uint8_t *buf, uint32_t *len, uint64_t *h1, uint64_t *h2) {
        return Zym2GenerateKeyPairPkcs(kSession, 3, 0, 0, public_template().data(),
                                       size_of(public_template()), 2, private_template().data(),
                                       size_of(private_template()), 2, h1, h2, buf, len, nullptr,
                                       nullptr);
    };
    Bytes blocks = concat({attribute_block(30, 1), attribute_block(50, 2)});  // 42 + 62
    uint8_t buf[200];
    uint64_t h1 = 0, h2 = 0;
    uint32_t len = sizeof buf;
    answer(pair_generated(blocks));
    EXPECT_EQ(generate(buf, &len, &h1, &h2), 0u);
    EXPECT_EQ(len, 104u);
    EXPECT_EQ(h1, 0x31u);
    EXPECT_EQ(h2, 0x32u);

    // Four bytes short of 42 + 62 = 104. Both headers can be read, so the full need is reported.
    len = 100;
    answer(pair_generated(blocks));
    testing::internal::CaptureStdout();
    EXPECT_EQ(generate(buf, &len, &h1, &h2), kKeygenOutputsSmall);
    EXPECT_EQ(captured_stdout(), "Buffer is smaller than response");
    EXPECT_EQ(len, 104u);

    // Room for the first block but not for the second block's header: the
    // second block is missing, which is no success.
    len = 50;
    answer(pair_generated(blocks));
    testing::internal::CaptureStdout();
    EXPECT_EQ(generate(buf, &len, &h1, &h2), kKeygenOutputsSmall);
    captured_stdout();
    // The first block takes 42 of the 50 bytes and the 8 left cannot hold the second header. The
    // second block's length stays unknown, so the need is 42 + 12 = 54 and not 104.
    EXPECT_EQ(len, 54u);
}

TEST_F(KeygenOutputs, GenerateAndWrapOffsets) {
    const Bytes &t = secret_template();
    Bytes key = pattern(40, 0x77);
    auto wrap = [&](uint8_t *attrs, uint32_t *attrs_len, uint8_t *wrapped, uint32_t *wrapped_len,
                    uint32_t *offset, uint64_t *h) {
        static const Bytes wrapping_key = pattern(294, 0x30);
        return Zym2GenerateKeyWithTemplateCommon(
            kSession, 4224, t.data(), size_of(t), 2, h, attrs, attrs_len, nullptr, nullptr, 9, 4180,
            294, wrapping_key.data(), wrapped, wrapped_len, offset, 3);
    };
    // With an attribute buffer: the block (20 + 12 bytes), the length word,
    // 4 bytes, the key at 40.
    Bytes out = concat({attribute_block(20, 5), Layout(8).be32(0, 40), key});
    // The key keeps the place in the wrapped buffer that it has in the reply: 32 bytes of
    // attributes and 8 more put it at 40, and its 40 bytes end at 80 of 100. The caller finds it
    // through offset, not at the start of the buffer.
    uint8_t attrs[64] = {}, wrapped[100] = {};
    uint32_t attrs_len = sizeof attrs, wrapped_len = sizeof wrapped, offset = 0;
    uint64_t h = 0;
    answer(generated(0x41, out));
    EXPECT_EQ(wrap(attrs, &attrs_len, wrapped, &wrapped_len, &offset, &h), 0u);
    EXPECT_EQ(attrs_len, 32u);
    EXPECT_EQ(Bytes(attrs, attrs + 32), attribute_block(20, 5));
    EXPECT_EQ(wrapped_len, 40u);
    EXPECT_EQ(offset, 40u);
    EXPECT_EQ(Bytes(wrapped + 40, wrapped + 80), key);
    EXPECT_EQ(h, 0x41u);

    // An attribute part larger than the attribute buffer: no wrapped-key
    // results and, for a secret key, no handle.
    attrs_len = 16;
    wrapped_len = sizeof wrapped;
    offset = 0;
    h = 0;
    answer(generated(0x42, out));
    testing::internal::CaptureStdout();
    // The block needs 32 bytes and 16 are offered. Unlike a plain generate, which reports the need
    // and stores the handle, this path leaves the length at 16 and the handle at 0.
    EXPECT_EQ(wrap(attrs, &attrs_len, wrapped, &wrapped_len, &offset, &h), kKeygenOutputsSmall);
    EXPECT_EQ(captured_stdout(), "Output buffer is smaller than data from FW");
    EXPECT_EQ(attrs_len, 16u);
    EXPECT_EQ(wrapped_len, 100u);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(h, 0u);

    // A pair: both blocks come first; its handles are stored before.
    Bytes pair_out =
        concat({attribute_block(10, 1), attribute_block(6, 2), Layout(8).be32(0, 40), key});
    static const Bytes wrapping_key = pattern(294, 0x30);
    uint64_t h1 = 0, h2 = 0;
    attrs_len = sizeof attrs;
    wrapped_len = sizeof wrapped;
    answer(pair_generated(pair_out));
    EXPECT_EQ(
        Zym2GenerateKeyPairWithTemplateCommon(
            kSession, 10, public_template().data(), size_of(public_template()), 2,
            private_template().data(), size_of(private_template()), 2, &h1, &h2, attrs, &attrs_len,
            nullptr, nullptr, 9, 4180, 294, wrapping_key.data(), wrapped, &wrapped_len, &offset, 3),
        0u);
    // Blocks of 10 + 12 and 6 + 12 bytes make 40. Eight more put the key at 48, and its 40 bytes
    // end at 88, inside the buffer of 100.
    EXPECT_EQ(attrs_len, 40u);
    EXPECT_EQ(offset, 48u);
    EXPECT_EQ(wrapped_len, 40u);
    EXPECT_EQ(h2, 0x32u);
}

TEST_F(KeygenOutputs, GenerateAndWrapWithoutAttributeBuffer) {
    const Bytes &t = secret_template();
    static const Bytes wrapping_key = pattern(294, 0x30);
    uint8_t wrapped[100] = {};
    uint32_t wrapped_len = sizeof wrapped, offset = 0;
    uint64_t h = 0;
    answer(generated(0x51, concat({Layout(8).be32(0, 60), pattern(60, 9)})));
    EXPECT_EQ(Zym2GenerateKeyWithTemplateCommon(
                  kSession, 4224, t.data(), size_of(t), 2, &h, nullptr, nullptr, nullptr, nullptr,
                  8, 4180, 294, wrapping_key.data(), wrapped, &wrapped_len, &offset, 3),
              0u);
    // With no attribute part the 8-byte block comes first, so the key starts at 8 and ends at 68.
    EXPECT_EQ(wrapped_len, 60u);
    EXPECT_EQ(offset, 8u);
    EXPECT_EQ(h, 0x51u);
}

// Mended: the wrapped key's length comes from the HSM; the attribute part,
// the 8 bytes and that length must lie in the wrapped-key buffer, else the
// call fails with no wrapped-key results.
TEST_F(KeygenOutputs, WrappedLengthBeyondItsBufferIsRefused) {
    const Bytes &t = secret_template();
    static const Bytes wrapping_key = pattern(294, 0x30);
    struct Row {
        const char *name;
        bool attrs;
        Bytes out;
    };
    // The limit is the wrapped buffer of 100 bytes. The first row needs 50 + 8 + 60 = 118. The
    // second needs 8 + 93 = 101, one byte too many. In the third the attribute block alone takes
    // 90 + 12 = 102, so the length word would lie outside. The attribute buffer of 120 bytes holds
    // each block, so it is not the cause of a refusal.
    const Row rows[] = {
        {"after the attribute block", true,
         concat({attribute_block(38, 1), Layout(8).be32(0, 60), pattern(42, 2)})},
        {"without attribute buffer", false, concat({Layout(8).be32(0, 93), pattern(92, 2)})},
        {"length word past the buffer", true, attribute_block(90, 1)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> wrapped(100);
        uint8_t attrs[120] = {};
        // The 0xEE in offset is a marker: finding it afterwards shows that the call did not write
        // there, which a preset 0 would not show as clearly.
        uint32_t wrapped_len = 100, offset = 0xEE, attrs_len = sizeof attrs;
        uint64_t h = 0;
        answer(generated(0x61, r.out));
        testing::internal::CaptureStdout();
        EXPECT_EQ(Zym2GenerateKeyWithTemplateCommon(
                      kSession, 4224, t.data(), size_of(t), 2, &h, r.attrs ? attrs : nullptr,
                      r.attrs ? &attrs_len : nullptr, nullptr, nullptr, 9, 4180, 294,
                      wrapping_key.data(), wrapped.data(), &wrapped_len, &offset, 3),
                  kKeygenOutputsSmall);
        captured_stdout();
        EXPECT_EQ(wrapped_len, 100u);
        EXPECT_EQ(offset, 0xEEu);
        EXPECT_EQ(attrs_len, sizeof attrs);
        EXPECT_EQ(h, 0u);
    }
}

TEST_F(KeygenOutputs, PartialClusterSuccessStillYieldsHandles) {
    const Bytes &t = secret_template();
    struct Row {
        const char *name;
        Answer answer;
        StatusCode expected;
        uint64_t handle;
    };
    // The partial code keeps the handle whether it arrives as the reply's cluster status or as the
    // transport's return code. An HSM status of 0x81 behind it wins and gives no handle. The
    // neighbouring code 0x30000080 gives none either, so the exception is for one value and not
    // for a range.
    const Row rows[] = {
        {"status", generated(0x71, {}, 0, kKeygenOutputsPartial), kKeygenOutputsPartial, 0x71},
        {"transport",
         [] {
             Answer a = generated(0x72, {});
             a.rc = kKeygenOutputsPartial;
             return a;
         }(),
         kKeygenOutputsPartial, 0x72},
        {"HSM failure behind it", generated(0x73, {}, 0x81, kKeygenOutputsPartial), 0x81, 0},
        {"another cluster code", generated(0x74, {}, 0, 0x30000080), 0x30000080, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint64_t h = 0;
        answer(r.answer);
        EXPECT_EQ(Zym2GenerateKeyWithTemplateCommon(kSession, 4224, t.data(), size_of(t), 2, &h,
                                                    nullptr, nullptr, nullptr, nullptr, 0, 0, 0,
                                                    nullptr, nullptr, nullptr, nullptr, 0),
                  r.expected);
        EXPECT_EQ(h, r.handle);
    }
    // A pair and a created object alike.
    uint64_t h1 = 0, h2 = 0;
    answer(pair_generated({}, kKeygenOutputsPartial));
    EXPECT_EQ(Zym2GenerateKeyPairPkcs(kSession, 3, 0, 0, public_template().data(),
                                      size_of(public_template()), 2, private_template().data(),
                                      size_of(private_template()), 2, &h1, &h2, nullptr, nullptr,
                                      nullptr, nullptr),
              kKeygenOutputsPartial);
    EXPECT_EQ(h2, 0x32u);
    answer(generated(0x75, {}, 0, kKeygenOutputsPartial));
    EXPECT_EQ(Zym2CreateObjectWithTemplateCommon(kSession, nullptr, 0, size_of(t), t.data(), 2, &h1,
                                                 nullptr, nullptr, nullptr),
              kKeygenOutputsPartial);
    EXPECT_EQ(h1, 0x75u);
}

TEST_F(KeygenOutputs, CreateObject183ReportsTheSizeButNoHandle) {
    const Bytes &pt = public_template();
    uint8_t attrs[16];
    uint32_t len = sizeof attrs;
    uint64_t h = 0;
    // Status 183 reports the need of 40 + 12 = 52 against 16 bytes of room but stores no handle.
    // The same block with status 0, further down, gives 0x4000020e, and there the handle is
    // stored.
    answer(generated(0x81, attribute_block(40, 1), 183));
    EXPECT_EQ(Zym2CreateObjectWithTemplateCommon(kSession, nullptr, 0, size_of(pt), pt.data(), 2,
                                                 &h, attrs, &len, nullptr),
              183u);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(len, 52u);
    // On success the size check turns the result into 0x4000020e.
    len = sizeof attrs;
    // The length was set back to 16 just before, because the earlier call left 52 in it, more than
    // the array holds.
    answer(generated(0x82, attribute_block(40, 1)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2CreateObjectWithTemplateCommon(kSession, nullptr, 0, size_of(pt), pt.data(), 2,
                                                 &h, attrs, &len, nullptr),
              kKeygenOutputsSmall);
    captured_stdout();
    EXPECT_EQ(h, 0x82u);
    EXPECT_EQ(len, 52u);
}

}  // namespace
