// The TLS-offload requests as the fake daemon receives them, in both DMA
// modes: opcode words, parameter words, inputs and outputs in their order,
// refusals that send nothing, and the record decryption's padding check on
// scripted replies.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_capture.h"
#include "kestrix_ssl.h"
#include "refusal_rows.h"
#include "transport_fixture.h"
#include "zym2_init.h"

namespace {

// Masking off the top two bits gives 0xC0000123 & 0x3FFFFFFF = 0x123, which is kSent. Each frame
// built by frame() expects that value, so every full-frame comparison also checks the masking.
constexpr uint32_t kSession = 0xC0000123;  // top two bits are not sent
constexpr uint32_t kSent = 0x123;
constexpr uint64_t kCtx = 0x10000;
constexpr StatusCode kBadArgs = 0x40000206;
constexpr StatusCode kIllegalLength = 0x40000180;
constexpr StatusCode kContextHandle = 0x40000184;
constexpr StatusCode kBadAlgorithm = 0x4000018a;

// These buffers are shared by all the tests. g_pm holds 512 bytes, the longest RSA pre-master
// these tests send. g_hs and g_out hold 0x4500 = 17664 bytes, so even a refused length of 17409
// stays inside them. g_hs serves both as the handshake messages (its first 100 bytes) and as
// record data.
uint8_t g_pm[512], g_cr[32], g_sr[32], g_hs[0x4500], g_out[0x4500], g_fin1[128], g_fin2[128],
    g_ms[48], g_seq1[8], g_seq2[8], g_iv1[16], g_iv2[16];
uint64_t g_key = 0x1234;
uint32_t g_id;
uint16_t g_len;

// The two directions get different byte patterns, so a swapped sequence number or IV shows up in
// the comparison. g_pm and g_hs count upwards instead, which makes a slice taken from the wrong
// offset visible. The output buffers, g_len and g_id are not reset here, so a test that checks one
// of them must set it first.
void fill() {
    for (size_t i = 0; i < sizeof g_pm; ++i) g_pm[i] = static_cast<uint8_t>(i);
    std::memset(g_cr, 0xC1, 32);
    std::memset(g_sr, 0x5E, 32);
    for (size_t i = 0; i < sizeof g_hs; ++i) g_hs[i] = static_cast<uint8_t>(0x80 + i);
    std::memset(g_seq1, 1, 8);
    std::memset(g_seq2, 2, 8);
    std::memset(g_iv1, 0x11, 16);
    std::memset(g_iv2, 0x22, 16);
}

// Both structures hold only pointers into the global buffers, so they can be constant while fill()
// renews the bytes before each test. The null pointers in kState are the per-direction extra
// fields. A test that compares the inputs of a version needing them brings its own state.
const SslHandshakeIn kHello{g_cr, g_sr, 100, g_hs};
const SslRecordState kState{nullptr, g_seq1, g_iv1, nullptr, g_seq2, g_iv2};

Bytes bytes(const uint8_t *p, size_t n) {
    return Bytes(p, p + n);
}

class TlsRequests : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        start();
        fill();
    }
    // The DMA mode is a global that outlives the test. Resetting it here rather than in the test
    // bodies also covers a body that a failed ASSERT leaves halfway through its mode loop.
    void TearDown() override {
        global_dma_mode = 0;
        TransportTest::TearDown();
    }
    size_t sent() { return daemon().received().size(); }
    // Needs at least one received request, because it takes the last element. The tests therefore
    // ASSERT the call's status first, and the non-blocking test also waits for the arrival.
    EngineCapture last() { return capture_engine(daemon().received().back()); }
    // The expected request's frame in the current DMA mode.
    static EngineCapture frame(uint16_t opcode, uint16_t req_class, uint64_t context) {
        EngineCapture c;
        // Mode 1 sets bit 7, so 0x300d becomes 0x308d. The mode is read at the moment of the call,
        // so a test has to set global_dma_mode before it builds the expected frame as well as
        // before it sends.
        c.opcode = static_cast<uint16_t>(opcode | (global_dma_mode << 7));
        c.dma = static_cast<uint8_t>(global_dma_mode);
        c.handle = kSent;
        c.req_class = req_class;
        c.context = context;
        return c;
    }
};

TEST_F(TlsRequests, RsaFullHandshakeWithTwoFinishedAndTheMasterSecret) {
    for (uint32_t dma : {0u, 1u}) {
        SCOPED_TRACE(dma);
        global_dma_mode = dma;
        SslFinishedOut fin{nullptr, nullptr, g_fin1, g_fin2};
        // Only the two plain Finished pointers and the master secret are given. The encrypted
        // Finished are null and must leave no trace in the output list.
        ASSERT_EQ(Zym2RsaServerFull(kSession, 0, kCtx, &g_key, 7, 3, 2049, 256, g_pm, &kHello,
                                    &kState, &fin, g_ms, nullptr),
                  0u);
        // (2049 * 4) & 0xff = 4, 2049 / 64 = 32: 0x2000 | 0x84 | 3 | 7 << 3 | 0x300.
        EngineCapture want = frame(0x6003, 3, kCtx).params(0x23BF, 0);
        // The order is fixed: sequence number and IV of the first direction, the same for the
        // second, the key, the pre-master, both randoms, then the messages. Cipher 7 takes the
        // full 16 IV bytes.
        want.in(bytes(g_seq1, 8)).in(bytes(g_iv1, 16)).in(bytes(g_seq2, 8)).in(bytes(g_iv2, 16));
        // The key travels as its handle with bit 49 set on top, 0x1234 | 1 << 49. The pre-master
        // follows at exactly the length passed, 256 of the 512 bytes in g_pm.
        want.key_in(0x1234 | (1ull << 49)).in(bytes(g_pm, 256));
        want.in(bytes(g_cr, 32)).in(bytes(g_sr, 32)).in(bytes(g_hs, 100));
        // The master secret (48) comes before the Finished messages (16 each at version 2049).
        want.out(48).out(16).out(16);
        EXPECT_EQ(last(), want);
    }
}

TEST_F(TlsRequests, RsaFullHandshakeWithAllFourFinishedOnAnAeadCipher) {
    // Version 2048: extra fields per direction, discarded 8-byte values
    // before each encrypted Finished; SHA-384 adds its initial value.
    SslFinishedOut fin{g_fin1, g_fin2, g_fin1, g_fin2};
    // Separate patterns for the two extra fields show that each one precedes its own direction's
    // sequence number. With kState's null pointers there would be no bytes to compare.
    uint8_t extra1[8], extra2[8];
    std::memset(extra1, 0xE1, 8);
    std::memset(extra2, 0xE2, 8);
    SslRecordState st{extra1, g_seq1, g_iv1, extra2, g_seq2, g_iv2};
    ASSERT_EQ(Zym2RsaServerFull(kSession, 0, kCtx, &g_key, 6, 4, 2048, 128, g_pm, &kHello, &st,
                                &fin, nullptr, nullptr),
              0u);
    // The expected initial value comes from the library's own table function. Its length is
    // asserted because the comparison below slices exactly 64 bytes, the size of SHA-384's eight
    // 64-bit state words.
    uint8_t iv384[64];
    uint32_t iv_len = 0;
    get_sha2_iv(4, iv384, &iv_len);
    ASSERT_EQ(iv_len, 64u);
    // D 24, E = 16 + 24 = 40, plus the 8-byte explicit nonce.
    EngineCapture want = frame(0x2005, 3, kCtx).params(0x2000 | 0x80 | 4 | 6 << 3 | 0x700, 0);
    // Cipher 6 sends only the first 8 bytes of each 16-byte IV buffer, unlike the CBC call above.
    want.in(bytes(extra1, 8)).in(bytes(g_seq1, 8)).in(bytes(g_iv1, 8));
    want.in(bytes(extra2, 8)).in(bytes(g_seq2, 8)).in(bytes(g_iv2, 8));
    want.key_in(0x1234 | (1ull << 49)).in(bytes(g_pm, 128)).in(bytes(iv384, 64));
    want.in(bytes(g_cr, 32)).in(bytes(g_sr, 32)).in(bytes(g_hs, 100));
    // No master secret is asked for, so both 48s are encrypted Finished messages. Each has its
    // discarded 8 bytes directly in front, and the plain ones close the list.
    want.out(8).out(48).out(8).out(48).out(24).out(24);
    EXPECT_EQ(last(), want);
}

// Finished length D by version and encrypted Finished length E (with the
// IV above version 1) by cipher, read off the outputs of a call that asks
// for all four Finished outputs.
TEST_F(TlsRequests, FinishedLengthsByVersionAndCipher) {
    struct Row {
        uint32_t cipher, hash, version;
        uint16_t d, e;
        bool extra;
    } rows[] = {
        {5, 2, 2049, 16, 64, false},   // (20 + 16 + 16) & ~15 = 48, + 16
        {7, 3, 0, 16, 64, false},      // (32 + 16 + 16) & ~15, no IV
        {14, 2, 1025, 16, 48, false},  // (20 + 16 + 8) & ~7 = 40, + 8
        {4, 4, 2049, 16, 40, false},   // 16 + 16, + 8
        {8, 1, 1, 40, 56, false},      // 16 + 40
        {6, 3, 3072, 24, 48, true},    // 16 + 24, + 8
        {12, 5, 1024, 24, 104, true},  // (64 + 24 + 8) & ~7 = 96, + 8
        {7, 2, 2048, 24, 64, true},    // (20 + 24 + 16) & ~15 = 48, + 16
        {5, 2, 5, 0, 48, false},       // no D: (20 + 16) & ~15 = 32, + 16
    };
    // The same two buffers stand for the encrypted and the plain outputs. Only the lengths in the
    // request are compared, so the overlap does not matter, and 128 bytes hold the longest row
    // (104).
    SslFinishedOut fin{g_fin1, g_fin2, g_fin1, g_fin2};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "cipher " << r.cipher << " version " << r.version);
        ASSERT_EQ(Zym2RsaServerFull(kSession, 0, kCtx, &g_key, r.cipher, r.hash, r.version, 128,
                                    g_pm, &kHello, &kState, &fin, nullptr, nullptr),
                  0u);
        std::vector<EngineOutput> want;
        if (r.extra) want.push_back({8, 8});
        want.push_back({r.e, r.e});
        if (r.extra) want.push_back({8, 8});
        // The plain pair is expected even when D is 0: the row with version 5 must still carry two
        // outputs, each of length 0, rather than leave them out.
        want.insert(want.end(), {{r.e, r.e}, {r.d, r.d}, {r.d, r.d}});
        EXPECT_EQ(last().outputs, want);
    }
}

TEST_F(TlsRequests, RsaPreMasterLengthSelectsTheMajorCode) {
    struct Row {
        uint32_t len;
        uint16_t major;
    } rows[] = {{64, 5}, {128, 5}, {136, 3}, {512, 3}};
    // The rows sit on both sides of the switch: 128 still gives major code 5, while 136, the next
    // multiple of 8, gives 3. No master secret is requested and the DMA mode is 0, so the rest of
    // the opcode word is plain 0x2000.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.len);
        SslFinishedOut fin{nullptr, nullptr, g_fin1, g_fin2};
        ASSERT_EQ(Zym2RsaServerFull(kSession, 0, kCtx, &g_key, 5, 2, 2049, r.len, g_pm, &kHello,
                                    &kState, &fin, nullptr, nullptr),
                  0u);
        EXPECT_EQ(last().opcode, 0x2000 | r.major);
    }
}

TEST_F(TlsRequests, RefusalsSendNothing) {
    // Static, because the lambdas with an empty capture list below use it too. The ones with [&]
    // need their capture for the local helpers rsa and decrypt.
    static const SslFinishedOut fin{nullptr, nullptr, g_fin1, g_fin2};
    auto rsa = [](uint32_t type, uint32_t *id, uint64_t ctx, uint32_t cipher, uint32_t hash,
                  uint32_t len) {
        return Zym2RsaServerFull(kSession, type, ctx, &g_key, cipher, hash, 2049, len, g_pm,
                                 &kHello, &kState, &fin, nullptr, id);
    };
    auto decrypt = [](uint32_t cipher, uint32_t hash, uint32_t len) {
        return Zym2DecryptRecord(kSession, 0, kCtx, cipher, hash, 2049, 1, 7, g_seq1, g_iv1, len,
                                 g_out, &g_len, g_out, nullptr);
    };
    static const char kMissingId[] = "null request_id pointer in non blocking request";
    // Rows with two faults pin the order of the checks by the status that wins: the missing id
    // before the context, the context before the length, the length before the cipher. Changing
    // the order in the library changes the status a caller sees, even though each single fault is
    // still refused.
    const Refusal rows[] = {
        {"non-blocking without id before the context",
         [&] { return rsa(1, nullptr, 0, 5, 2, 128); }, kBadArgs, kMissingId},
        {"context 0", [&] { return rsa(0, nullptr, 0, 5, 2, 128); }, kContextHandle, ""},
        {"context not a multiple of 8", [&] { return rsa(0, nullptr, kCtx + 4, 5, 2, 128); },
         kContextHandle, ""},
        {"top-bit context on 8 but not 16",
         [&] { return rsa(0, nullptr, (1ull << 63) | 8, 5, 2, 128); }, kContextHandle, ""},
        {"context before the length", [&] { return rsa(0, nullptr, 0, 10, 2, 60); }, kContextHandle,
         ""},
        {"pre-master of 60", [&] { return rsa(0, nullptr, kCtx, 5, 2, 60); }, kIllegalLength, ""},
        {"pre-master of 513", [&] { return rsa(0, nullptr, kCtx, 5, 2, 513); }, kIllegalLength, ""},
        {"pre-master of 130", [&] { return rsa(0, nullptr, kCtx, 5, 2, 130); }, kIllegalLength, ""},
        {"length before the cipher", [&] { return rsa(0, nullptr, kCtx, 10, 2, 60); },
         kIllegalLength, ""},
        {"cipher 10", [&] { return rsa(0, nullptr, kCtx, 10, 2, 128); }, kBadAlgorithm, ""},
        {"cipher 16", [&] { return rsa(0, nullptr, kCtx, 16, 2, 128); }, kBadAlgorithm, ""},
        {"hash type 12", [&] { return rsa(0, nullptr, kCtx, 5, 12, 128); }, kBadAlgorithm, ""},
        {"hash type 0", [&] { return rsa(0, nullptr, kCtx, 5, 0, 128); }, kBadAlgorithm, ""},
        {"record above 17408", [&] { return decrypt(5, 2, 17409); }, kIllegalLength, ""},
        {"CBC record shorter than two blocks", [&] { return decrypt(5, 2, 31); }, kIllegalLength,
         ""},
        {"3DES record shorter than two blocks", [&] { return decrypt(14, 2, 15); }, kIllegalLength,
         ""},
        {"GCM record shorter than its tag", [&] { return decrypt(4, 2, 15); }, kIllegalLength, ""},
        {"stream record shorter than its MAC", [&] { return decrypt(8, 2, 19); }, kIllegalLength,
         ""},
        {"data above 17408",
         [] {
             return Zym2EncryptRecord(kSession, 0, kCtx, 5, 2, 2049, 0, 7, 0, g_seq1, g_iv1, 17409,
                                      g_out, &g_len, g_out, nullptr);
         },
         kIllegalLength, ""},
        {"16 padding blocks: the word's version bits",
         [] {
             // The padding count sits at bit 8 of the parameter word, below the version. 15 << 8 =
             // 0x0F00 still fits, but 16 << 8 = 0x1000 is a bit that version 1025 sets itself
             // (1025 * 4 = 0x1004).
             return Zym2EncryptRecord(kSession, 0, kCtx, 5, 2, 2049, 0, 7, 16, g_seq1, g_iv1, 16,
                                      g_out, &g_len, g_out, nullptr);
         },
         kIllegalLength, ""},
        {"padding blocks before the cipher",
         [] {
             return Zym2EncryptRecord(kSession, 0, kCtx, 10, 2, 2049, 0, 7, 16, g_seq1, g_iv1, 16,
                                      g_out, &g_len, g_out, nullptr);
         },
         kIllegalLength, ""},
        {"other pre-master longer than the second word's 14 bits",
         [] {
             // 0x4000 = 16384 is one more than 14 bits can hold. The two bits above them are taken
             // by the 0x4000 and 0x8000 marks that the OtherFull test expects next to the length.
             static uint8_t pm[0x4000];
             return Zym2OtherFull(kSession, 0, kCtx, 5, 2, 2049, 0, sizeof pm, pm, &kHello, &kState,
                                  &fin, nullptr, nullptr);
         },
         kIllegalLength, ""},
        {"encrypt without id",
         [] {
             return Zym2EncryptRecord(kSession, 1, kCtx, 5, 2, 2049, 0, 7, 0, g_seq1, g_iv1, 16,
                                      g_out, &g_len, g_out, nullptr);
         },
         kBadArgs, kMissingId},
    };
    expect_refused_unsent(rows, [this] { return sent(); });
    // This call takes no arguments and answers 7 without a request, so the count stays at 0 for
    // the whole test.
    EXPECT_EQ(Zym2ECDHFull(), 7u);
    EXPECT_EQ(sent(), 0u);
}

TEST_F(TlsRequests, EncryptRecordLengthsAndStateOffsets) {
    // The offset is added to the context address and depends on side, version and cipher: side 0
    // of version 2049 works at 0x10000 + 456 = 0x101C8, side 1 at 0x10000 + 256. A pad of n adds n
    // whole cipher blocks, so 15 with a 16-byte block adds 240 bytes.
    struct Row {
        uint32_t cipher, hash, version, side, pad, data;
        uint16_t enc;
        uint64_t offset;
        uint32_t iv;  // IV input length
        bool extra;   // discarded 8 bytes first
    } rows[] = {
        {5, 3, 2049, 0, 0, 1024, 1088, 456, 16, false},  // (1024 + 32 + 16) & ~15, + 16
        {5, 3, 2049, 1, 0, 1024, 1088, 256, 16, false},
        {7, 2, 1025, 0, 2, 100, 176, 304, 16, false},  // (32 + 100 + 20 + 16) & ~15 + 16
        {7, 2, 1025, 1, 0, 100, 144, 176, 16, false},
        {14, 2, 1025, 0, 1, 10, 48, 272, 8, false},   // (10 + 8 + 20 + 8) & ~7 + 8
        {4, 2, 1025, 0, 0, 100, 124, 304, 8, false},  // 100 + 16 + 8
        {8, 2, 2048, 0, 0, 100, 120, 496, 0, true},
        {8, 2, 3072, 0, 0, 100, 120, 656, 0, true},
        {6, 4, 3072, 1, 0, 100, 124, 256, 8, true},
        {14, 2, 3072, 0, 0, 16, 48, 456, 8, true},
        {5, 2, 0, 0, 0, 16, 48, 304, 0, false},        // version 0: the data only
        {5, 3, 2049, 0, 15, 16, 320, 456, 16, false},  // the most padding blocks the word holds
    };
    for (uint32_t dma : {0u, 1u}) {
        global_dma_mode = dma;
        for (const Row &r : rows) {
            SCOPED_TRACE(testing::Message() << "dma " << dma << " cipher " << r.cipher
                                            << " version " << r.version << " side " << r.side);
            // Cleared for each row, since neighbouring rows can share a length (the first two both
            // give 1088) and a stale value would pass.
            g_len = 0;
            ASSERT_EQ(Zym2EncryptRecord(kSession, 0, kCtx, r.cipher, r.hash, r.version, r.side, 3,
                                        r.pad, g_seq1, g_iv1, r.data, g_hs, &g_len, g_out, nullptr),
                      0u);
            EXPECT_EQ(g_len, r.enc);
            // The last row gives 3 | 0x0F00 | 5 << 3 | 0x2004 = 0x2F2F. The 0x80 of the handshake
            // and decryption words is absent here.
            uint16_t p = static_cast<uint16_t>(r.hash | r.pad << 8 | r.cipher << 3 | r.version * 4);
            // Hash 4 is bit 2, the same bit an odd version sets through version * 4. Above 2048
            // the hash's upper part is repeated at bit 14: the row with cipher 6 and hash 4 gives
            // 0x3034 | 0x4000 = 0x7034.
            if (r.version > 2048 && r.hash > 3) p |= static_cast<uint16_t>((r.hash / 4) << 14);
            EngineCapture want = frame(0x300d, 1, kCtx + r.offset).params(p, 0);
            if (r.version > 1) {
                want.in(bytes(g_seq1, 8));
                // A stream cipher has no IV input at all, not an empty one.
                if (r.iv) want.in(bytes(g_iv1, r.iv));
            }
            want.in(bytes(g_hs, r.data));
            // The discarded 8 bytes are an output of their own and are not counted in g_len, which
            // equals the sealed record alone.
            if (r.extra) want.out(8);
            want.out(r.enc);
            EXPECT_EQ(last(), want);
        }
    }
}

TEST_F(TlsRequests, OtherFullSendsThePreMasterAsTwoPaddedHalves) {
    SslFinishedOut fin{g_fin1, nullptr, nullptr, g_fin2};
    // Only the first encrypted and the second plain Finished are requested, so a mix-up of the
    // four pointers would change the output lengths 64 and 16.
    ASSERT_EQ(Zym2OtherFull(kSession, 0, kCtx, 5, 2, 1025, 1, 47, g_pm, &kHello, &kState, &fin,
                            g_ms, nullptr),
              0u);
    // Halves of 24 bytes: 0..23 and 23..46, each already a multiple of 8.
    Bytes halves = bytes(g_pm, 24);
    // Each half is (47 + 1) / 2 = 24 bytes and the second starts at 47 - 24 = 23, so byte 23 is in
    // both. This is how the PRF before TLS 1.2 splits a secret of odd length.
    Bytes last_half = bytes(g_pm + 23, 24);
    halves.insert(halves.end(), last_half.begin(), last_half.end());
    EngineCapture want =
        frame(0x7000 | 0x0a, 1, kCtx).params(0x1000 | 0x80 | 4 | 2 | 5 << 3 | 0x200, 47 | 0x4000);
    want.in(bytes(g_seq1, 8)).in(bytes(g_iv1, 16)).in(bytes(g_seq2, 8)).in(bytes(g_iv2, 16));
    want.in(halves).in(bytes(g_cr, 32)).in(bytes(g_sr, 32)).in(bytes(g_hs, 100));
    // E = (20 + 16 + 16) & ~15 = 48, plus the IV.
    want.out(48).out(64).out(16);
    EXPECT_EQ(last(), want);

    // Above 2048 the pre-master goes whole, padded to 8, its length used.
    ASSERT_EQ(Zym2OtherFull(kSession, 0, kCtx, 5, 2, 2049, 0, 47, g_pm, &kHello, &kState, &fin,
                            nullptr, nullptr),
              0u);
    Bytes padded = bytes(g_pm, 47);
    padded.push_back(0);
    EngineCapture got = last();
    // The four state inputs (two sequence numbers, two IVs) take indexes 0 to 3, so the pre-master
    // is at 4. The size is asserted first because the index would otherwise run past the end.
    ASSERT_GE(got.inputs.size(), 7u);
    EXPECT_EQ(got.inputs[4], (EngineInput{padded, 47}));
    EXPECT_EQ(got.param2, 47 | 0x8000);
}

TEST_F(TlsRequests, EcdhVerifyInnerHeaderAndPointOrder) {
    uint8_t px[66], py[66], ox[66], oy[66];
    std::memset(px, 0xA1, 66);
    std::memset(py, 0xA2, 66);
    std::memset(ox, 0xB1, 66);
    std::memset(oy, 0xB2, 66);
    // The points stand in the structure as px, py, ox, oy, but the request sends ox and oy first.
    // Four different fill bytes make a swapped point or coordinate visible.
    SslEcdhIn e{23, 66, 0x0102030405060708ull, 0x77, px, py, ox, oy};
    uint8_t pub_x[66], pub_y[66];
    // SHA-256 hash type, SHA-384 PRF hash: one initial value (the PRF's).
    ASSERT_EQ(Zym2ECDHVerify(kSession, 0, kCtx, 5, 2, 4, 3072, &e, &kHello, pub_x, pub_y, g_fin1,
                             g_ms, nullptr),
              0u);
    const uint16_t word = static_cast<uint16_t>(2 | 5 << 3 | 0x80 | 3072 << 2 | 4 << 8);
    uint8_t iv384[64];
    uint32_t iv_len = 0;
    get_sha2_iv(4, iv384, &iv_len);
    // A 66-byte coordinate goes out zero-padded to 72, the next multiple of 8, while its stated
    // length stays 66.
    auto coord = [](const uint8_t *c) {
        Bytes b = bytes(c, 66);
        b.resize(72, 0);
        return b;
    };
    Bytes key = Layout(8).be64(0, 0x77), curve = Layout(8).be64(0, 0x0102030405060708ull);
    EngineCapture want = frame(0x2800 | 0x15, 1, kCtx).params(word, 0);
    // The inner header repeats the parameter word. Its last field counts what follows the points:
    // 64 bytes of initial value, 64 of the two randoms and 100 of messages, 228 in all.
    want.in(Layout(8).be16(0, 0x400a).be16(2, 66).be16(4, word).be16(6, 64 + 64 + 100));
    want.in(coord(ox), 66).in(coord(oy), 66).in(key).in(curve);
    want.in(coord(px), 66).in(coord(py), 66).in(key).in(curve);
    want.in(bytes(iv384, 64)).in(bytes(g_cr, 32)).in(bytes(g_sr, 32)).in(bytes(g_hs, 100));
    want.out(66).out(66).out(48).out(48);
    EXPECT_EQ(last(), want);
}

TEST_F(TlsRequests, DecryptRecordChecksThePaddingOfTheReply) {
    // A 64-byte AES-CBC record with SHA-1: P + 20 + 1 must fit.
    struct Row {
        const char *name;
        uint32_t version;
        uint8_t last;  // P
        uint8_t fill;  // the bytes before the last one
        StatusCode expected;
        uint16_t plain;
    } rows[] = {
        {"sound padding of 3", 2049, 3, 3, 0, 64 - 3 - 20 - 1},
        {"no padding", 2049, 0, 9, 0, 43},
        {"a padding byte differs", 2049, 3, 9, 2, 0},
        {"version 1 does not compare", 1, 3, 9, 0, 40},
        {"padding longer than the record", 2049, 0xF0, 0xF0, 2, 0},
        {"padding over the MAC", 2049, 44, 44, 2, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Bytes reply(64, r.fill);
        reply.back() = r.last;
        fake::Action a;
        a.payload = reply;
        daemon().script({}, a);
        g_len = 0xFFFF;
        uint8_t record[64];
        // The sent record differs from every reply. A check that read the record instead would see
        // P = 60, and 60 + 21 is more than 64, so the rows expected to succeed would fail.
        std::memset(record, 0x3C, 64);
        EXPECT_EQ(Zym2DecryptRecord(kSession, 0, kCtx, 5, 2, r.version, 0, 2, g_seq1, g_iv1, 64,
                                    record, &g_len, g_out, nullptr),
                  r.expected);
        if (r.expected == 0) EXPECT_EQ(g_len, r.plain);
    }
}

TEST_F(TlsRequests, DecryptRecordTrustsOnlyWhatTheAnswerBrought) {
    // A 64-byte AES-CBC record with SHA-1 (MAC 20), and a 16-byte 3DES one
    // with SHA-512 (MAC 64), which cannot hold its MAC.
    struct Row {
        const char *name;
        uint32_t cipher, hash, record_len;
        bool output;
        size_t reply_len;
        StatusCode expected;
    } rows[] = {
        {"answer of half the record", 5, 2, 64, true, 32, ZYM2_ERR_INVALID_MEMCPY},
        {"empty answer", 5, 2, 64, true, 0, ZYM2_ERR_INVALID_MEMCPY},
        {"whole answer", 5, 2, 64, true, 64, 0},
        {"no output, record shorter than its MAC", 14, 5, 16, false, 16, 2},
        {"no output, record holds MAC and padding byte", 14, 2, 24, false, 24, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The bytes before the answer's end announce no padding.
        std::memset(g_out, 0, sizeof g_out);
        fake::Action a;
        a.payload = Bytes(r.reply_len, 0);
        daemon().script({}, a);
        const size_t before = sent();
        g_len = 0xFFFF;
        uint8_t record[64] = {};
        EXPECT_EQ(
            Zym2DecryptRecord(kSession, 0, kCtx, r.cipher, r.hash, 2049, 0, 2, g_seq1, g_iv1,
                              r.record_len, record, &g_len, r.output ? g_out : nullptr, nullptr),
            r.expected);
        // These failures come after sending, unlike the refusals above: the 16-byte 3DES record
        // passes the two-block minimum and is only turned down once the answer is in.
        EXPECT_EQ(sent(), before + 1);
        if (r.expected == 0) EXPECT_LE(g_len, r.record_len);
        // On failure the caller's length must stay untouched, which the preset 0xFFFF shows.
        if (r.expected != 0) EXPECT_EQ(g_len, 0xFFFF);
    }
}

TEST_F(TlsRequests, DecryptRecordInputsInBothDmaModes) {
    uint8_t record[64];
    for (size_t i = 0; i < 64; ++i) record[i] = static_cast<uint8_t>(i);
    for (uint32_t dma : {0u, 1u}) {
        SCOPED_TRACE(dma);
        global_dma_mode = dma;
        // Counted per pass because the daemon keeps earlier requests. Without waiting for one
        // more, the second pass could compare the frame of the first.
        const size_t before = sent();
        ASSERT_EQ(Zym2DecryptRecord(kSession, 1, kCtx, 14, 2, 2048, 1, 1, g_seq1, g_iv1, 64, record,
                                    &g_len, g_out, &g_id),
                  ZYM2_ERR_REQUEST_PENDING);
        // Version 2048 with a block cipher: block + 8 discarded first.
        EngineCapture want =
            frame(0x100d, 1, kCtx + 272).params(2 | 0x80 | 14 << 3 | (2048 * 4 & 0xffff), 0);
        want.nonblocking = 1;
        // The third input is the record's last two 8-byte blocks, bytes 48 to 63, sent ahead of
        // the whole record. The counting bytes in the record prove which slice it is.
        want.in(bytes(g_seq1, 8)).in(bytes(g_iv1, 8)).in(bytes(record + 48, 16));
        want.in(bytes(record, 64)).out(16).out(64);
        // A non-blocking request may still be on its way.
        ASSERT_TRUE(daemon().wait_received(before + 1, std::chrono::seconds(30)));
        EXPECT_EQ(last(), want);
    }
}

}  // namespace
