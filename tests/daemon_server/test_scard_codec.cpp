// The smart-card link's hello and frame as tables: golden bytes, the hello
// verdicts of both hosts, the data areas and their limits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "scard_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ScardCodec, HelloGoldenBytes) {
    // The hello is ten bytes: two little-endian 32-bit words, then one byte each for major and
    // minor. Word 1, status 0 and version 2.4 give the bytes below.
    uint8_t out[DF_HELLO_SIZE];
    df_hello_encode(df_hello_own(), out);
    EXPECT_EQ(Bytes(out, out + sizeof out), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2, 4}));
    const uint8_t in[DF_HELLO_SIZE] = {0x78, 0x56, 0x34, 0x12, 5, 0, 0, 0x80, 3, 9};
    DfHello h = df_hello_decode(in);
    EXPECT_EQ(h.hello_word, 0x12345678u);
    EXPECT_EQ(h.hello_status, 0x80000005u);
    EXPECT_EQ(h.major, 3);
    EXPECT_EQ(h.minor, 9);
}

TEST(ScardCodec, HelloVerdicts) {
    struct Row {
        DfHello hello;
        DfHelloVerdict daemon;   // the word is not looked at
        DfHelloVerdict utility;  // the management utility requires it
    };
    // The rows fix the order of the checks: the word (utility only), then the status, then the
    // version. {2, 7, 9, 9} is wrong in all three and gives BadWord to the utility but Refused to
    // the daemon. A lower minor fails like a higher one.
    const Row rows[] = {
        {{1, 0, 2, 4}, DfHelloVerdict::Ok, DfHelloVerdict::Ok},
        {{0, 0, 2, 4}, DfHelloVerdict::Ok, DfHelloVerdict::BadWord},
        {{1, 1, 2, 4}, DfHelloVerdict::Refused, DfHelloVerdict::Refused},
        {{1, 0, 2, 5}, DfHelloVerdict::VersionMismatch, DfHelloVerdict::VersionMismatch},
        {{1, 0, 2, 3}, DfHelloVerdict::VersionMismatch, DfHelloVerdict::VersionMismatch},
        {{1, 0, 1, 4}, DfHelloVerdict::VersionMismatch, DfHelloVerdict::VersionMismatch},
        {{2, 7, 9, 9}, DfHelloVerdict::Refused, DfHelloVerdict::BadWord},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.hello.hello_word << "/" << r.hello.hello_status << "/"
                                        << int(r.hello.major) << "." << int(r.hello.minor));
        EXPECT_EQ(df_hello_check(r.hello, false), r.daemon);
        EXPECT_EQ(df_hello_check(r.hello, true), r.utility);
    }
}

TEST(ScardCodec, SignRequestGoldenOffsets) {
    auto f = std::make_unique<ScardFrame>();
    // The 0xEE fill shows that building a request also zeroes the bytes it does not use, since the
    // whole frame is compared below.
    std::memset(f->bytes, 0xEE, sizeof f->bytes);
    uint8_t digest[SCARD_DIGEST_SIZE];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
    scard_build_sign_request(f.get(), 0x1122334455667788ull, 5, digest);
    Bytes expect(SCARD_FRAME_SIZE, 0);
    // Four bytes of command, eight of context and one of index, low byte first, make 13, so the
    // digest starts at offset 13.
    const Bytes head = {2, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 5};
    std::copy(head.begin(), head.end(), expect.begin());
    std::copy(digest, digest + 32, expect.begin() + 13);
    // The length word lies 256 bytes past the start of the data, 13 + 256 = 269, however short the
    // digest is.
    expect[269] = 32;
    EXPECT_EQ(Bytes(f->bytes, f->bytes + SCARD_FRAME_SIZE), expect);
    EXPECT_EQ(scard_frame_code(*f), 2u);
    EXPECT_EQ(scard_frame_context(*f), 0x1122334455667788ull);
    EXPECT_EQ(scard_frame_index(*f), 5);
}

TEST(ScardCodec, DataAreasAndTheirLimits) {
    struct Row {
        uint32_t command;
        ScardArea area;
        uint32_t length_at;
    };
    const Row rows[] = {
        {2, ScardArea::Sign, 269},   {10, ScardArea::Cert, 8205}, {11, ScardArea::Cert, 8205},
        {12, ScardArea::Data, 4109}, {13, ScardArea::Data, 4109}, {14, ScardArea::Data, 4109},
        {15, ScardArea::Data, 4109}, {16, ScardArea::Data, 4109}, {17, ScardArea::Data, 4109},
    };
    auto f = std::make_unique<ScardFrame>();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.command);
        EXPECT_EQ(scard_area_of(r.command), r.area);
        // The enum value is the area's capacity in bytes. The buffer gets one byte more, so that
        // the refused call also has real memory behind its length.
        const uint32_t max = static_cast<uint32_t>(r.area);
        Bytes data(max + 1, 0x42);
        // The frame is reused from row to row; without the clear, an older length word could
        // remain where the refused put must leave zero.
        scard_frame_clear(f.get());
        EXPECT_FALSE(scard_frame_put_data(f.get(), r.area, data.data(), max + 1));
        EXPECT_EQ(f->bytes[r.length_at], 0);
        ASSERT_TRUE(scard_frame_put_data(f.get(), r.area, data.data(), max));
        uint32_t word = 0;
        std::memcpy(&word, f->bytes + r.length_at, 4);
        EXPECT_EQ(word, max);
        const uint8_t *got = nullptr;
        uint32_t len = 0;
        ASSERT_TRUE(scard_frame_get_data(*f, r.area, &got, &len));
        EXPECT_EQ(len, max);
        // The pointer leads into the frame itself, so it is good only while the frame lives.
        EXPECT_EQ(got, f->bytes + 13);
        // An answer whose length word claims more than its area is refused.
        word = max + 1;
        std::memcpy(f->bytes + r.length_at, &word, 4);
        EXPECT_FALSE(scard_frame_get_data(*f, r.area, &got, &len));
    }
    scard_frame_set_arg(f.get(), 16);
    // The argument follows the certificate area's length word: 8205 + 4 = 8209.
    EXPECT_EQ(f->bytes[8209], 16);
    EXPECT_EQ(scard_frame_arg(*f), 16u);
}

}  // namespace
