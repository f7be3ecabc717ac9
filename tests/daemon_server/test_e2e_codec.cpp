// The end-to-end byte layouts as tables: size rules, reply sizes, golden
// packet head, envelope and extra block, the two-fragment layout, response
// splitting and the accepted suites.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "e2e_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A table of boundary pairs: each limit is tested with the last length that passes and the first
// that doesn't. Without crypto, 8872 is the end and 8873 is already TooBig. With it, lengths up to
// 16296 go in two fragments, 16297 and 17776 give OverLimit, and 17777 gives TooBig.
TEST(E2eCodec, SizeTable) {
    struct Row {
        uint32_t len;
        bool crypto;
        E2eFit fit;
        // One fragment costs a 56-byte head, so 8872 gives 8928. A second fragment adds 32 bytes
        // more: 8873 + 88 = 8961, and 16296 + 88 = 16384, the most plaintext one TLS record may
        // hold. Zero marks a refused length.
        uint32_t plaintext;  // for a fitting dlen
    };
    const Row rows[] = {
        {0, false, E2eFit::OneFragment, 56},        {8872, false, E2eFit::OneFragment, 8928},
        {8872, true, E2eFit::OneFragment, 8928},    {8873, true, E2eFit::TwoFragments, 8961},
        {8873, false, E2eFit::TooBig, 0},           {9000, false, E2eFit::TooBig, 0},
        {16296, true, E2eFit::TwoFragments, 16384}, {16297, true, E2eFit::OverLimit, 0},
        {17776, true, E2eFit::OverLimit, 0},        {17777, true, E2eFit::TooBig, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "len " << r.len << " crypto " << r.crypto);
        EXPECT_EQ(e2e_fit(r.len, r.crypto), r.fit);
        // Refused rows carry 0 and skip the size check. The lengths that remain end at 16296, so
        // the 16-bit cast below loses nothing.
        if (r.plaintext) {
            EXPECT_EQ(e2e_packet_size(static_cast<uint16_t>(r.len)), r.plaintext);
        }
    }
}

// Replies split at the same place as requests. The first part is 56 + min(rlen, 8872), and the
// second is 32 plus the rest, or 0 when nothing is left: 8873 gives 32 + 1 = 33, 9000 gives 32 +
// 128 = 160.
TEST(E2eCodec, ReplySizesSplitAt8872) {
    struct Row {
        uint16_t rlen;
        uint32_t rlen1, rlen2;
    };
    const Row rows[] = {
        {0, 56, 0},       {16, 72, 0},       {8872, 8928, 0},
        {8873, 8928, 33}, {9000, 8928, 160}, {16296, 8928, 7456},
    };
    for (const Row &r : rows) {
        // Both start at 1 so that an expected 0 in the second size must have been written by the
        // call, not left over.
        uint32_t a = 1, b = 1;
        e2e_reply_sizes(r.rlen, &a, &b);
        EXPECT_EQ(a, r.rlen1) << r.rlen;
        EXPECT_EQ(b, r.rlen2) << r.rlen;
    }
}

// Pins the byte offset and big-endian order of the head's fields. The fragment index is at 20, the
// fragment length at 22, the session at 32, the class at 36, rlen at 38, the opcode at 40, the two
// parameters at 42 and 44, dlen at 46, the context at 48 and the data from 56.
TEST(E2eCodec, GoldenPacketHead) {
    E2ePacketFields f{};
    f.session_handle = 0xC0001234;
    f.req_class = 4;
    f.rlen = 0x0100;
    f.opcode = 0x0E02;
    f.param1 = 0x1111;
    f.param2 = 0x2222;
    f.dlen = 3;
    f.context = 0x0102030405060708ull;
    f.audit = 1;
    // A value other than 1 on purpose: byte 31 must come out as 2, so the flag is turned into a
    // fixed bit and its value isn't copied.
    f.attest = 9;
    const uint8_t data[] = {0xAA, 0xBB, 0xCC};
    // The 0x5A fill makes a byte the builder forgets show up, above all in the stretches that must
    // be zero.
    Bytes out(e2e_packet_size(f.dlen), 0x5A);
    ASSERT_EQ(e2e_build_request_packet(f, data, sizeof data, out.data()), 59u);
    const Bytes golden = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03,
                          0xC0, 0,    0,    0,    0x01, 0,    0,    0x02, 0xC0, 0x00, 0x12, 0x34,
                          0x00, 0x04, 0x01, 0x00, 0x0E, 0x02, 0x11, 0x11, 0x22, 0x22, 0x00, 0x03,
                          0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(out, golden);

    // Built again into the same buffer, where bytes 28 and 31 still hold 1 and 2. They turn 0 only
    // if the builder writes cleared flags too.
    f.audit = 0;
    f.attest = 0;
    ASSERT_EQ(e2e_build_request_packet(f, data, sizeof data, out.data()), 59u);
    EXPECT_EQ(out[28], 0);
    EXPECT_EQ(out[31], 0);
}

TEST(E2eCodec, TwoFragmentLayout) {
    E2ePacketFields f{};
    f.session_handle = 0x40000001;
    f.req_class = 1;
    f.opcode = 0x1234;
    f.audit = 1;
    // The smallest and the largest two-fragment request: one byte in the second fragment, then
    // 7424.
    for (uint16_t dlen : {uint16_t{8873}, uint16_t{16296}}) {
        SCOPED_TRACE(dlen);
        f.dlen = dlen;
        Bytes data(dlen);
        // The pattern repeats every 256 bytes and 8872 is not a multiple of 256, so a second
        // fragment that began again at the start of the data would not match.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        Bytes out(E2E_PACKET_BUF_SIZE, 0x5A);
        const uint32_t n = e2e_build_request_packet(f, data.data(), data.size(), out.data());
        ASSERT_EQ(n, dlen + 88u);
        // First head: frag_len 8872; second head repeats bytes 0-31 except
        // the index and its own length.
        EXPECT_EQ(out[22] << 8 | out[23], 8872);
        Bytes h2(out.begin() + 8928, out.begin() + 8960);
        Bytes expect(out.begin(), out.begin() + 32);
        expect[20] = 1;
        // The second length is big-endian like the first: for 16296 the rest is 7424, or 0x1D00,
        // giving bytes 0x1D and 0x00.
        expect[22] = static_cast<uint8_t>((dlen - 8872) >> 8);
        expect[23] = static_cast<uint8_t>(dlen - 8872);
        EXPECT_EQ(h2, expect);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 8872, out.begin() + 56));
        EXPECT_TRUE(std::equal(data.begin() + 8872, data.end(), out.begin() + 8960));
    }
}

// dlen, not the size of the supplied data, decides the packet's length: 56 + 6 = 62 in both calls.
// Byte 62 is a guard that must keep its fill.
TEST(E2eCodec, DataShorterThanDlenIsZeroFilledAndLongerIsCut) {
    E2ePacketFields f{};
    f.dlen = 6;
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes out(64, 0x5A);
    ASSERT_EQ(e2e_build_request_packet(f, data, 2, out.data()), 62u);
    EXPECT_EQ(Bytes(out.begin() + 56, out.begin() + 62), (Bytes{1, 2, 0, 0, 0, 0}));
    EXPECT_EQ(out[62], 0x5A);
    ASSERT_EQ(e2e_build_request_packet(f, data, sizeof data, out.data()), 62u);
    EXPECT_EQ(Bytes(out.begin() + 56, out.begin() + 62), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(out[62], 0x5A);
}

TEST(E2eCodec, GoldenEnvelopeExtraBlockAndTlsHeader) {
    uint8_t env[E2E_ENVELOPE_SIZE];
    // Mixed byte orders: the sequence is big-endian, while the lengths from byte 16 on are
    // little-endian. The body length is 100 + 24 = 124, the reply length 8928 + 160 + 24 = 9112,
    // or 0x2398, and the last field repeats the second reply part, 160. The 24 is what GCM adds to
    // a record in TLS 1.2, an 8-byte nonce and a 16-byte tag.
    e2e_put_envelope(env, 0x0102030405060708ull, 100, 8928, 160);
    const Bytes golden_env = {1, 2, 3,   4, 5, 6, 7,    8,    0, 0, 0,   0, 0, 0,
                              0, 0, 124, 0, 0, 0, 0x98, 0x23, 0, 0, 160, 0, 0, 0};
    EXPECT_EQ(Bytes(env, env + sizeof env), golden_env);

    const uint8_t key[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    uint8_t extra[E2E_EXTRA_INFO_SIZE];
    e2e_put_extra_info(extra, key);
    const Bytes golden_extra = {1, 0, 0,    0,    8,    0,    0,    0,    0,    0,
                                0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(Bytes(extra, extra + sizeof extra), golden_extra);

    uint8_t tls[5];
    e2e_put_tls_header(tls, 0x1234);
    EXPECT_EQ(Bytes(tls, tls + 5), (Bytes{0x17, 0x03, 0x03, 0x12, 0x34}));
}

// The sequence is the last 8 bytes of whatever length is passed. At 33 those are bytes 25 to 32,
// all zero, so the call succeeds without meeting the 9; only the full 40 bytes end on it.
TEST(E2eCodec, ResponseSequenceNeedsAWholeRecord) {
    Bytes rec(40, 0);
    rec[39] = 9;
    uint64_t seq = 0;
    EXPECT_FALSE(e2e_response_seq(rec.data(), 32, &seq));
    EXPECT_FALSE(e2e_response_seq(nullptr, 40, &seq));
    EXPECT_TRUE(e2e_response_seq(rec.data(), 33, &seq));
    EXPECT_TRUE(e2e_response_seq(rec.data(), rec.size(), &seq));
    EXPECT_EQ(seq, 9u);
}

// Builds a decrypted answer with just the fields the parser needs. Only the top and bottom bytes
// of the status are stored, so a status with bits in the middle two would not survive.
Bytes response_plain(size_t len, uint16_t f0, uint32_t status, uint16_t f1 = 0) {
    Bytes p(len, 0);
    for (size_t i = 56; i < len; ++i) p[i] = static_cast<uint8_t>(i);
    if (len >= 56) {
        p[22] = static_cast<uint8_t>(f0 >> 8);
        p[23] = static_cast<uint8_t>(f0);
        p[24] = static_cast<uint8_t>(status >> 24);
        p[27] = static_cast<uint8_t>(status);
    }
    // The second fragment's length sits at 8928 + 22. Shorter answers have no such bytes, and
    // writing them would run past the vector.
    if (len >= 8952) {
        p[8950] = static_cast<uint8_t>(f1 >> 8);
        p[8951] = static_cast<uint8_t>(f1);
    }
    return p;
}

// Covers lengths that disagree with the bytes present. With 100 bytes, 44 follow the head: a claim
// of 90 is cut to 44, but 200, more than the whole answer, is refused. At 8940 only 12 bytes of
// the second head are there, so the first fragment is still delivered and bad_frag1 is set. At
// 9060 a claim of 500 is cut to 9060 - 8960 = 100.
TEST(E2eCodec, ResponseSplitTable) {
    struct Row {
        size_t len;
        uint16_t f0, f1;
        E2eResponseCheck check;
        uint32_t take0, take1;
        bool bad_frag1;
    };
    const Row rows[] = {
        {40, 0, 0, E2eResponseCheck::TooShort, 0, 0, false},
        {56, 0, 0, E2eResponseCheck::Ok, 0, 0, false},
        {100, 44, 0, E2eResponseCheck::Ok, 44, 0, false},
        {100, 90, 0, E2eResponseCheck::Ok, 44, 0, false},
        {100, 200, 0, E2eResponseCheck::ShorterThanF0, 0, 0, false},
        {8928, 8872, 0, E2eResponseCheck::Ok, 8872, 0, false},
        {8940, 8872, 0, E2eResponseCheck::Ok, 8872, 0, true},
        {8960, 8872, 0, E2eResponseCheck::Ok, 8872, 0, false},
        {9060, 8872, 100, E2eResponseCheck::Ok, 8872, 100, false},
        {9060, 8872, 500, E2eResponseCheck::Ok, 8872, 100, false},
        {16384, 8872, 7424, E2eResponseCheck::Ok, 8872, 7424, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "len " << r.len << " f0 " << r.f0 << " f1 " << r.f1);
        Bytes p = response_plain(r.len, r.f0, 0x0A0000B7, r.f1);
        E2eResponseView v;
        ASSERT_EQ(e2e_parse_response(p.data(), p.size(), &v), r.check);
        if (r.check == E2eResponseCheck::TooShort) continue;
        // Checked before the refused rows drop out: the status must be filled in even when the
        // answer is ShorterThanF0.
        EXPECT_EQ(v.status, 0x0A0000B7u);
        if (r.check != E2eResponseCheck::Ok) continue;
        EXPECT_EQ(v.frag0_take, r.take0);
        EXPECT_EQ(v.frag1_len, r.take1);
        EXPECT_EQ(v.bad_frag1, r.bad_frag1);
        // The view points into the caller's buffer and copies nothing, so that buffer must outlive
        // it. The pointer is only compared when there are bytes to take.
        if (r.take0) {
            EXPECT_EQ(v.frag0, p.data() + 56);
        }
        if (r.take1) {
            EXPECT_EQ(v.frag1, p.data() + 8960);
        }
    }
}

// Names must match exactly: one character short, a trailing space, an empty string and null are
// all refused. Both functions have to give the same verdict on each row.
TEST(E2eCodec, OnlyTheTwoGcmSuitesAreAccepted) {
    struct Row {
        const char *name;
        bool ok;
    };
    const Row rows[] = {
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA-AES256-SHA384", false},
        {"ECDHE-RSA-AES128-SHA256", false},
        {"ECDHE-RSA-AES256-GCM-SHA38", false},
        {"ECDHE-RSA-AES256-GCM-SHA384 ", false},
        {"", false},
        {nullptr, false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(is_valid_e2e_cipher_suite(r.name), r.ok) << (r.name ? r.name : "(null)");
        EXPECT_EQ(is_e2e_ecdhe_cipher(r.name), r.ok) << (r.name ? r.name : "(null)");
    }
}

}  // namespace
