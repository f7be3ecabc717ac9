// What the administration calls make of their answers, in the direct
// build through scripted replies: decoded outputs, the reply word that
// refuses (outputs untouched), the HSM's lengths and counts that must not
// lead past a buffer, the debug dump that ends on what arrived, the core
// and error-log files, and the policy printer.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "admin_fixture.h"

namespace {

using namespace admin;

// The result these tests expect when a length or count in a reply exceeds the caller's buffer, the
// number asked for, or the bytes that arrived.
constexpr StatusCode kMemcpy = 0x44400085;

class AdminReplies : public AdminTest {};

// A file that cannot be opened reads as an empty string, so this cannot tell a missing file from
// an empty one; tests that care ask exists().
std::string file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A refusal in the reply word is the result and leaves the outputs as they
// were; a refusal in the header's status too.
TEST_F(AdminReplies, RefusedReadsLeaveTheOutputsUntouched) {
    // Static storage lets the captureless lambdas in the table below name these arrays without
    // capturing them.
    static uint8_t diag[ZYM2_DIAG_INFO_SIZE];
    static PartitionInfo parts[ZYM2_MAX_PARTITIONS];
    static uint32_t outs[8];
    struct Row {
        const char *name;
        std::function<StatusCode()> call;
        std::function<bool()> untouched;
    };
    auto all = [] {
        return Zym2GetAllPartitionInfo(kSession, parts, &outs[0], &outs[1], &outs[2], &outs[3],
                                       &outs[4], &outs[5], &outs[6], &outs[7]);
    };
    auto parts_untouched = [] {
        // The outputs are filled bytewise with 0x5A, so an untouched 32-bit word reads 0x5A5A5A5A.
        for (const uint32_t &o : outs)
            if (o != 0x5A5A5A5A) return false;
        // Samples the front of entry 0 and a late field of entry 32, so a copy that starts or one
        // that reaches the last entry shows.
        return parts[0].name[0] == 0x5A && parts[32].masking_key_kcv[2] == 0x5A;
    };
    // Create, delete and resize have no outputs to spoil; for them the row checks the result and
    // the printed message, and untouched is trivially true.
    const Row rows[] = {
        {"create", [] { return Zym2CreatePartition(kSession, "P1", 2, 1, 1, 1, 0); },
         [] { return true; }},
        {"delete", [] { return Zym2DeletePartition(kSession, "P1", 2); }, [] { return true; }},
        {"resize", [] { return Zym2ResizePartition(kSession, "P1", 2, 1, 0, 0, 0, 0, 0, 0); },
         [] { return true; }},
        {"all partitions", all, parts_untouched},
        {"diagnostics", [] { return Zym2GetHSMDiagInfo(kSession, diag); },
         [] { return diag[0] == 0x5A && diag[ZYM2_DIAG_INFO_SIZE - 1] == 0x5A; }},
    };
    for (const Row &r : rows) {
        for (bool in_status : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.name << (in_status ? ", status" : ", reply word"));
            // Each run starts with a fresh hook log, so neither answers nor recorded requests of
            // the run before can leak into it.
            log() = HookLog{};
            std::memset(diag, 0x5A, sizeof diag);
            std::memset(parts, 0x5A, sizeof parts);
            std::memset(outs, 0x5A, sizeof outs);
            // The data an HSM might still send with its refusal.
            Answer refusal = reply_word(in_status ? 0 : 0xA7, Bytes(8216, 0x11));
            // The reply word is 0 in this run, so a call that looked at the word alone would take
            // the refusal for success.
            if (in_status) refusal.status = 0x40000087;
            // Create takes two answers. The first must succeed, or the refusal would hit the
            // request sent ahead of the creation and not the creation itself.
            if (std::string(r.name) == "create") answer(reply_word(0));  // its 148
            answer(refusal);
            std::string out;
            EXPECT_EQ(quiet(r.call, &out), in_status ? 0x40000087u : 0xA7u);
            EXPECT_TRUE(r.untouched());
            EXPECT_NE(out.find("ioctl error"), std::string::npos) << out;
        }
    }
}

TEST_F(AdminReplies, AllPartitionsFillsTheEntriesAndTheEightValues) {
    static PartitionInfo parts[ZYM2_MAX_PARTITIONS];
    // A head of 32 bytes and 33 entries of 248 make 8216. reply_word puts its 4 bytes in front, so
    // offset 12 here is byte 16 of the whole reply.
    Layout reply(8216);
    for (uint32_t i = 0; i < 4; ++i) reply.be32(12 + 4 * i, 0x100 + i);
    // The four bytes are handed out in a rotated order: 0xF0 and 0xF1 end up in o[6] and o[7],
    // 0xF2 and 0xF3 in o[0] and o[1]. Distinct values make a swap visible.
    for (uint32_t i = 0; i < 4; ++i) reply.u8(28 + i, static_cast<uint8_t>(0xF0 + i));
    // The last entry starts at 32 + 248 * 32 = 7968, and its status is the byte 16 further on, at
    // 7984.
    reply.text(32, "FIRST").text(32 + 248 * 32, "LAST").u8(32 + 248 * 32 + 16, 1);
    answer(reply_word(0, reply));
    uint32_t o[8] = {};
    EXPECT_EQ(Zym2GetAllPartitionInfo(kSession, parts, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5],
                                      &o[6], &o[7]),
              0u);
    // Words at 16..28 are the third to sixth; bytes at 32..35 the seventh,
    // eighth, first and second.
    EXPECT_EQ(std::vector<uint32_t>(o, o + 8),
              (std::vector<uint32_t>{0xF2, 0xF3, 0x100, 0x101, 0x102, 0x103, 0xF0, 0xF1}));
    EXPECT_STREQ(parts[0].name, "FIRST");
    EXPECT_STREQ(parts[32].name, "LAST");
    EXPECT_EQ(parts[32].status, 1);

    // Every optional pointer NULL: the entries still come.
    std::memset(parts, 0, sizeof parts);
    answer(reply_word(0, reply));
    EXPECT_EQ(Zym2GetAllPartitionInfo(kSession, parts, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
              0u);
    EXPECT_STREQ(parts[32].name, "LAST");
}

// The count byte is the HSM's: never more than 33 entries are copied, and
// nothing after a failed exchange.
TEST_F(AdminReplies, PartitionCountNeverCopiesPastThirtyThree) {
    struct Arrays {
        // A mark no reply below uses as its count, so a count byte that was never written can be
        // told from one that was.
        uint8_t count = 0x77;
        // Eight elements more than the 33 that may be filled: a copy that runs over lands in
        // prepared memory the test can inspect, not beyond the array.
        uint8_t bytes[33 + 8];
        uint32_t a[3][33 + 8];
        Arrays() {
            std::memset(bytes, 0x5A, sizeof bytes);
            std::memset(a, 0x5A, sizeof a);
        }
        StatusCode read() {
            return Zym2GetPartitionCount(kSession, &count, bytes, a[0], a[1], a[2]);
        }
        bool untouched_from(uint32_t i) const {
            for (; i < 33 + 8; ++i)
                if (bytes[i] != 0x5A || a[0][i] != 0x5A5A5A5A || a[2][i] != 0x5A5A5A5A)
                    return false;
            return true;
        }
    };
    auto reply = [](uint8_t count) {
        // Three arrays of 33 big-endian words take 396 bytes, the count byte sits at 396 and 33
        // single bytes follow from 397. Entry 32 thus holds 132, 232, 332 and the byte 33.
        Layout l(432);
        for (uint32_t i = 0; i < 33; ++i) {
            l.be32(4 * i, 100 + i).be32(132 + 4 * i, 200 + i).be32(264 + 4 * i, 300 + i);
            l.u8(397 + i, static_cast<uint8_t>(i + 1));
        }
        l.u8(396, count);
        return Bytes(l);
    };

    Arrays ok;
    // An Answer is the hook's own result, the status in the reply header, and the data. This reply
    // has no reply word in front, so its offsets count from the first byte.
    answer(Answer{0, 0, reply(33)});
    EXPECT_EQ(ok.read(), 0u);
    EXPECT_EQ(ok.count, 33);
    EXPECT_EQ(ok.bytes[32], 33);
    EXPECT_EQ(ok.a[0][0], 100u);
    EXPECT_EQ(ok.a[1][32], 232u);
    EXPECT_EQ(ok.a[2][32], 332u);
    EXPECT_TRUE(ok.untouched_from(33));

    Arrays two;
    // The reply still carries 33 filled entries; the count of 2 alone must decide how many are
    // copied.
    answer(Answer{0, 0, reply(2)});
    EXPECT_EQ(two.read(), 0u);
    EXPECT_EQ(two.a[2][1], 301u);
    EXPECT_TRUE(two.untouched_from(2));

    // The values just outside the accepted range 1 to 33 on both sides, and one far beyond. Zero
    // is refused like the others.
    for (uint8_t bad : {uint8_t{0}, uint8_t{34}, uint8_t{200}}) {
        SCOPED_TRACE(int(bad));
        Arrays after_success;
        answer(Answer{0, 0, reply(bad)});
        std::string out;
        EXPECT_EQ(quiet([&] { return after_success.read(); }, &out), 0xFFFFFFFFu);
        EXPECT_NE(out.find("Obtained invalid partition count " + std::to_string(bad)),
                  std::string::npos);
        // The exchange itself succeeded, so the count is handed out even though it is refused, and
        // the caller can see the bad value.
        EXPECT_EQ(after_success.count, bad);
        EXPECT_TRUE(after_success.untouched_from(0));
    }

    // A failed exchange whose count byte says 200: nothing at all.
    for (Answer failed : {Answer{0x40000046, 0, reply(200)}, Answer{0, 0x40000087, reply(200)}}) {
        Arrays after_failure;
        answer(failed);
        EXPECT_NE(after_failure.read(), 0u);
        // Unlike an invalid count in a good exchange, a failed one must not even write the count:
        // one pass fails in the hook's result, the other in the header status.
        EXPECT_EQ(after_failure.count, 0x77);
        EXPECT_TRUE(after_failure.untouched_from(0));
    }
}

TEST_F(AdminReplies, StatisticsLengthMustFitBufferAndAnswer) {
    // Larger than the 300 the calls announce, so the limit under test is the length passed in and
    // not the size of this array.
    static uint8_t buf[400];
    auto read = [](uint32_t *len) {
        StatsArgs a{buf, len, kSession, 0x0602, 1, {0}};
        return Zym2GetHSMStats(&a);
    };
    uint32_t len = 300;
    // The scripted data stops right after the length word, yet 284 is accepted: the size of the
    // data is not held against the length until delivering() is called.
    answer(reply_word(0, Layout(16).be32(12, 284)));
    EXPECT_EQ(read(&len), 0u);
    EXPECT_EQ(len, 284u);

    // 183 carries the size the HSM needs.
    len = 300;
    answer(reply_word(183, Layout(16).be32(12, 9000)));
    // 9000 is far over the 300 offered and is still no copy error, because with 183 the length is
    // information for the caller's next attempt.
    EXPECT_EQ(read(&len), 183u);
    EXPECT_EQ(len, 9000u);

    // Beyond the buffer, or beyond what arrived: refused, the length kept.
    len = 300;
    // One byte over the announced 300, the smallest length that must fail.
    answer(reply_word(0, Layout(16).be32(12, 301)));
    std::string out;
    EXPECT_EQ(quiet([&] { return read(&len); }, &out), kMemcpy);
    EXPECT_NE(out.find("statistics"), std::string::npos);
    EXPECT_EQ(len, 300u);
    // From here on the data scripted is what counts as arrived. The next length, 200, would fit
    // the buffer of 300 but has just 150 bytes behind it.
    delivering();
    Bytes short_answer = Layout(16).be32(12, 200);
    short_answer.resize(16 + 150, 0x33);
    answer(reply_word(0, short_answer));
    EXPECT_EQ(quiet([&] { return read(&len); }), kMemcpy);
    EXPECT_EQ(len, 300u);
    // A length equal to what arrived is the largest that may pass: 150 claimed, 150 sent after the
    // 16 leading bytes.
    Bytes exact = Layout(16).be32(12, 150);
    exact.resize(16 + 150, 0x33);
    answer(reply_word(0, exact));
    EXPECT_EQ(read(&len), 0u);
    EXPECT_EQ(len, 150u);
}

TEST_F(AdminReplies, InformationReadsDecode) {
    // Diagnostics: bytes 16 on of the second output.
    static uint8_t diag[ZYM2_DIAG_INFO_SIZE];
    Bytes second(6160);
    // Neighbouring bytes differ, so a copy from the wrong offset shows: the first byte expected in
    // diag is 16 * 7 = 112.
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7);
    // These 16 bytes follow the reply word and complete the first output; the second output begins
    // behind them.
    Bytes payload = Layout(16);
    payload.insert(payload.end(), second.begin(), second.end());
    answer(reply_word(0, payload));
    EXPECT_EQ(Zym2GetHSMDiagInfo(kSession, diag), 0u);
    EXPECT_EQ(Bytes(diag, diag + sizeof diag), Bytes(second.begin() + 16, second.end()));

    // Label: the text to its NUL; 50 characters without one is refused.
    char label[50];
    std::memset(label, 0x5A, sizeof label);
    answer(Answer{0, 0, Layout(50).text(0, "node-label")});
    EXPECT_EQ(Zym2GetHSMLabel(kSession, label), 0u);
    EXPECT_STREQ(label, "node-label");
    answer(Answer{0, 0, Bytes(50, 'x')});
    EXPECT_EQ(Zym2GetHSMLabel(kSession, label), 0x44400084u);
    // The name from the call before is still there, so the text is checked for its NUL before
    // anything is copied to the caller.
    EXPECT_STREQ(label, "node-label");

    // RSA pre-generation figures: reply bytes 20-31, the rest zero.
    uint8_t figures[16];
    std::memset(figures, 0x5A, sizeof figures);
    answer(reply_word(0, pattern(28, 1)));
    EXPECT_EQ(Zym2RSAPregenCacheSize(kSession, figures), 0u);
    // The pattern counts up by one from 1. Reply byte 20 is payload byte 16 once the 4-byte reply
    // word is taken off, and that byte holds 17.
    Bytes expected = pattern(12, 17);
    // The last four of the 16 bytes must be cleared by the call; the 0x5A fill above would show
    // through otherwise.
    expected.resize(16, 0);
    EXPECT_EQ(Bytes(figures, figures + 16), expected);

    // Firmware version: the raw reply and what arrived.
    delivering();
    uint8_t fw[64];
    // In and out: the room in the buffer before the call, the number of bytes that arrived after
    // it.
    uint32_t fw_len = sizeof fw;
    answer(Answer{0, 0, Bytes{'2', '.', '9'}});
    EXPECT_EQ(Zym2FWVersion(kSession, fw, &fw_len), 0u);
    EXPECT_EQ(fw_len, 3u);
    EXPECT_EQ(fw[2], '9');

    // Class 0xFEFF: the first byte into the value.
    uint8_t buf[1024];
    uint32_t value = 0;
    answer(Answer{0, 0, Bytes{0x2A, 1, 2}});
    EXPECT_EQ(Zym2PartitionInfo(0, buf, &value, kSession), 0u);
    EXPECT_EQ(value, 0x2Au);
    // The value byte is taken off the front, so the buffer starts with the second reply byte: of
    // 0x2A, 1, 2 it receives 1 and 2.
    EXPECT_EQ(buf[1], 2);

    // The request id of a partition read.
    PartitionInfo p;
    uint32_t id = 0;
    EXPECT_EQ(Zym2GetPartitionInfo2(kSession, "P1", 2, &p, &id), 0u);
    // No answer is scripted here, so the hook's usual one serves. The id handed out must be the
    // one the hook recorded for this request.
    EXPECT_EQ(id, log().ids.back());
}

TEST_F(AdminReplies, ConfigurationReadsDecode) {
    // Pre-generation cache: the length needed, and a buffer too small.
    uint8_t buf[64];
    // A null buffer with length 0 asks for the size; the reply's 100 comes back in len and is no
    // error.
    PreGenCacheGetArgs g{kSession, 0, nullptr, 0};
    answer(reply_word(0, Layout(16).be32(12, 100)));
    EXPECT_EQ(Zym2GetConfigPreGenCacheSize(&g), 0u);
    EXPECT_EQ(g.len, 100u);
    g = {kSession, sizeof buf, buf, 0};
    answer(reply_word(0, Layout(16).be32(12, 100)));
    // Now a buffer of 64 is offered and 100 are needed. The call fails but still writes the 100,
    // so the caller can allocate and ask again.
    EXPECT_EQ(Zym2GetConfigPreGenCacheSize(&g), 0x4000020Eu);
    EXPECT_EQ(g.len, 100u);
    // The arguments are rebuilt before each call because the call before overwrote len, which is
    // also the size announced for the buffer.
    g = {kSession, sizeof buf, buf, 0};
    // Exactly the size of the buffer, the largest length that fits.
    answer(reply_word(0, Layout(16).be32(12, 64)));
    EXPECT_EQ(Zym2GetConfigPreGenCacheSize(&g), 0u);
    g = {kSession, sizeof buf, buf, 0};
    answer(reply_word(0x90, Layout(16).be32(12, 64)));
    EXPECT_EQ(Zym2GetConfigPreGenCacheSize(&g), 0x90u);
    EXPECT_EQ(g.len, 64u) << "kept";

    // Policy set: count and length on 0 and 183 only.
    PolicySetQuery q{kSession, 0, sizeof buf, buf};
    // Two big-endian 16-bit numbers lead the reply, the count and then the length: 0, 3 gives 3
    // and 0, 40 gives 40.
    answer(Answer{0, 0, Bytes{0, 3, 0, 40}});
    EXPECT_EQ(Zym2GetPolicySet(&q), 0u);
    EXPECT_EQ(q.count, 3);
    EXPECT_EQ(q.len, 40);
    answer(Answer{0, 183, Bytes{0, 9, 0x10, 0}});
    EXPECT_EQ(Zym2GetPolicySet(&q), 183u);
    // 0x1000 is more than the buffer holds and is passed on unchecked, since 183 reports the
    // length needed.
    EXPECT_EQ(q.len, 0x1000);
    answer(Answer{0, 0x40000087, Bytes{0, 1, 0, 1}});
    EXPECT_EQ(Zym2GetPolicySet(&q), 0x40000087u);
    // The refused reply carried a count of 1; the 9 left by the call before shows it was not
    // taken.
    EXPECT_EQ(q.count, 9);

    // Results without a reply word.
    answer(reply_word(0x99));
    // 0x99 would be a refusal in a call that reads a reply word. This one does not, so the result
    // is 0.
    EXPECT_EQ(Zym2SetSlaveConfig(kSession, 1), 0u);
    // The header's status is still heeded by a call that ignores the reply word.
    answer(Answer{0, 0x40000087, {}});
    EXPECT_EQ(Zym2RotateMaskingKey(kSession), 0x40000087u);
}

TEST_F(AdminReplies, PrivateDataReadsInChunks) {
    struct Chunk {
        uint32_t reported;
        uint8_t fill;
    };
    // The length a chunk reports and the bytes it really carries are set apart, so a test can make
    // them disagree. The fill byte tells which chunk a byte in the buffer came from.
    auto chunk = [](uint32_t reported, uint32_t sent, uint8_t fill) {
        return reply_word(0, [&] {
            Bytes b = Layout(12).be32(8, reported);
            b.resize(12 + sent, fill);
            return b;
        }());
    };
    std::vector<uint8_t> buf(50000);

    // 20000 bytes: 8140 + 8140 + 3720, each chunk at its offset.
    answer(chunk(8140, 8140, 1));
    answer(chunk(8140, 8140, 2));
    answer(chunk(3720, 3720, 3));
    uint32_t len = 20000;
    EXPECT_EQ(Zym2GetPartnPriveData(kSession, "P1", 2, buf.data(), &len, 7), 0u);
    EXPECT_EQ(len, 20000u);
    ASSERT_EQ(sent().size(), 3u);
    // The second request asks for 8140 bytes at offset 8147: the caller's starting offset 7 plus
    // the 8140 already read.
    EXPECT_EQ(sent()[1].inputs.at(0),
              Bytes(Layout(44).be32(20, 8140).be32(24, 7 + 8140).text(28, "P1")));
    // The last data output is sized to the remainder, 20000 - 2 * 8140 = 3720, and not to a full
    // chunk.
    EXPECT_EQ(sent()[2].outputs, (std::vector<uint32_t>{16, 3720}));
    // The bytes on both sides of the first seam, 8139 and 8140, show that the second chunk neither
    // overlaps the first nor leaves a gap.
    EXPECT_EQ(buf[8139], 1);
    EXPECT_EQ(buf[8140], 2);
    EXPECT_EQ(buf[19999], 3);

    // A short chunk ends the read.
    log() = HookLog{};
    answer(chunk(8140, 8140, 1));
    answer(chunk(100, 100, 2));
    len = 50000;
    EXPECT_EQ(Zym2GetPartnPriveData(kSession, "P1", 2, buf.data(), &len, 0), 0u);
    // 8140 + 100: the length becomes what was read, not the 50000 asked for. A chunk shorter than
    // requested is taken as the end of the data, so no third request follows.
    EXPECT_EQ(len, 8240u);
    EXPECT_EQ(sent().size(), 2u);

    // A chunk that reports more than asked ends it with 0x4000020e.
    log() = HookLog{};
    answer(chunk(8140, 8140, 1));
    // One byte more than the 8140 requested.
    answer(chunk(8141, 8140, 2));
    len = 50000;
    std::string out;
    EXPECT_EQ(
        quiet([&] { return Zym2GetPartnPriveData(kSession, "P1", 2, buf.data(), &len, 0); }, &out),
        0x4000020Eu);
    EXPECT_NE(out.find("Provided buffer is too small"), std::string::npos);
    // The first chunk stays counted, so the caller knows how much of the buffer is valid despite
    // the error.
    EXPECT_EQ(len, 8140u);
    EXPECT_EQ(sent().size(), 2u);

    // One chunk: the reported length is written also when refused as too
    // big; 183 stays 183.
    len = 10;
    answer(chunk(11, 0, 0));
    EXPECT_EQ(
        quiet([&] { return Zym2GetPartnPriveDatachunk(kSession, "P1", 2, buf.data(), &len, 0); }),
        0x4000020Eu);
    EXPECT_EQ(len, 11u);
    len = 10;
    answer(reply_word(183, Layout(12).be32(8, 30)));
    EXPECT_EQ(
        quiet([&] { return Zym2GetPartnPriveDatachunk(kSession, "P1", 2, buf.data(), &len, 0); }),
        183u);
    EXPECT_EQ(len, 30u);
    len = 10;
    answer(reply_word(0x90, Layout(12).be32(8, 30)));
    EXPECT_EQ(Zym2GetPartnPriveDatachunk(kSession, "P1", 2, buf.data(), &len, 0), 0x90u);
    // On a refusal other than 183 the 30 in the reply is ignored and the caller's length stands,
    // unlike the two cases before.
    EXPECT_EQ(len, 10u);
}

TEST_F(AdminReplies, DigestsBringTheirVersionBack) {
    uint8_t digest[32];
    uint64_t version = 1;
    Bytes d = pattern(32, 0xD0);
    // The low half of the version comes first and the high half second, each big-endian. The two
    // halves differ so that a swap would show. The digest follows at offset 12.
    Bytes payload = Layout(12).be32(0, 0x22222222).be32(4, 0x11111111);
    payload.insert(payload.end(), d.begin(), d.end());
    answer(reply_word(0, payload));
    EXPECT_EQ(Zym2GetPartnHandlesHashNew(kSession, 3, digest, &version, 2), 0u);
    EXPECT_EQ(version, 0x1111111122222222u);
    EXPECT_EQ(Bytes(digest, digest + 32), d);
    answer(reply_word(0xA0, payload));
    // Set to a value the payload does not contain, so a version written in spite of the refusal
    // would be noticed.
    version = 5;
    EXPECT_EQ(Zym2GetPartnSingleHandleHashNew(kSession, 3, 3, digest, &version, 0), 0xA0u);
    EXPECT_EQ(version, 5u);
}

TEST_F(AdminReplies, UnlinkedObjectsResultsAreZeroedBeforeTheSend) {
    // The nines stand for old values: the successful call must replace them.
    uint32_t r[4] = {9, 9, 9, 9};
    uint8_t handles[32];
    UnlinkedObjectsArgs a{kSession, "P1", 2, handles, 32, &r[0], 0, &r[1], &r[2], &r[3]};
    answer(reply_word(0, Layout(28).be32(12, 1).be32(16, 2).be32(20, 3).be32(24, 4)));
    EXPECT_EQ(Zym2GetUnlinkedObjects(&a), 0u);
    EXPECT_EQ(std::vector<uint32_t>(r, r + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
    answer(reply_word(0x90, Layout(28).be32(12, 1)));
    EXPECT_EQ(Zym2GetUnlinkedObjects(&a), 0x90u);
    // Neither the 1 in the refused reply nor the 1 to 4 of the call before may remain. This call
    // differs from the other reads here, whose outputs survive a refusal.
    EXPECT_EQ(std::vector<uint32_t>(r, r + 4), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(AdminReplies, AuditLogCountMustFitWhatWasAskedAndWhatArrived) {
    // Room for 68 logs of 128 bytes, more than any call here asks for; the count is therefore
    // judged against num_logs and the answer.
    static uint8_t logs[68 * 128];
    auto read = [](uint32_t n, uint32_t *count) {
        AuditLogArgs a{};
        a.handle = kSession;
        a.num_logs = n;
        a.logs = logs;
        // A mark that shows whether the call wrote the count; the refusals below expect to find it
        // again.
        a.count = 0xEEEE;
        StatusCode rc = Zym2GetAuditLogs(&a);
        *count = a.count;
        return rc;
    };
    uint32_t count;
    answer(reply_word(0, Layout(20).be32(12, 3)));
    EXPECT_EQ(read(5, &count), 0u);
    EXPECT_EQ(count, 3u);

    // Six logs against five asked, although the array itself would hold them.
    answer(reply_word(0, Layout(20).be32(12, 6)));
    EXPECT_EQ(quiet([&] { return read(5, &count); }), kMemcpy);
    EXPECT_EQ(count, 0xEEEEu);

    // Two logs asked, one arrived, two claimed.
    delivering();
    // The logs start 20 bytes into the payload. Two fit the request for two, but the answer has
    // bytes for one, so the arrival check must catch it.
    Bytes one = Layout(20).be32(12, 2);
    one.resize(20 + 128, 0x44);
    answer(reply_word(0, one));
    EXPECT_EQ(quiet([&] { return read(2, &count); }), kMemcpy);
    EXPECT_EQ(count, 0xEEEEu);
    Bytes one_claimed = Layout(20).be32(12, 1);
    one_claimed.resize(20 + 128, 0x44);
    answer(reply_word(0, one_claimed));
    EXPECT_EQ(read(2, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(logs[127], 0x44);

    // Information: the distance of first and last.
    AuditLogArgs info{};
    answer(reply_word(0, Layout(36).be64(12, 10).be64(20, 75).be32(28, 0xABC).u8(32, 7)));
    EXPECT_EQ(quiet([&] { return Zym2GetAuditLogInfo(&info); }), 0u);
    EXPECT_EQ(info.first_seq, 10u);
    EXPECT_EQ(info.last_seq, 75u);
    // 75 - 10 = 65, the plain difference and not the 66 an inclusive count would give.
    EXPECT_EQ(info.count, 65u);
    EXPECT_EQ(info.store_word, 0xABCu);
    EXPECT_EQ(info.store_byte, 7);
    // The last sequence number is 0 here and lies below the first, 10; the count must come out as
    // 0 instead of an unsigned wrap.
    answer(reply_word(0, Layout(36).be64(12, 10)));
    EXPECT_EQ(quiet([&] { return Zym2GetAuditLogInfo(&info); }), 0u);
    EXPECT_EQ(info.count, 0u);
}

TEST_F(AdminReplies, NonBlockingAuditLogsHandTheRequestIdBack) {
    static uint8_t header[24], logs[128];
    AuditLogArgs a{};
    a.handle = kSession;
    a.req_type = 1;
    a.header.reply_ptr = header;
    a.num_logs = 1;
    a.logs = logs;
    answer(Answer{0, 0x40000080, {}});
    EXPECT_EQ(Zym2GetAuditLogs(&a), 0x40000080u);
    // The id is handed out although the result is not 0, and it is the one the hook saw on this
    // request.
    EXPECT_EQ(a.request_id, log().ids.back());
    answer(Answer{0x40000042, 0, {}});
    EXPECT_EQ(Zym2GetAuditLogs(&a), 0x40000042u);
    EXPECT_EQ(a.request_id, log().ids.back()) << "also on a transport error";
}

TEST_F(AdminReplies, AuditCheckpointOutputs) {
    uint8_t value[32], sig[256];
    uint64_t out = 0;
    // Value, signature and the 8 trailing bytes lie back to back from offset 12: 12 + 32 = 44, 44
    // + 256 = 300, 300 + 8 = 308.
    Bytes reply =
        Layout(308).put(12, pattern(32, 1)).put(44, pattern(256, 0x40)).put(300, pattern(8, 0xA0));
    answer(reply_word(0, reply));
    EXPECT_EQ(Zym2GetAuditSign(kSession, 0, 0, value, sig, &out), 0u);
    EXPECT_EQ(Bytes(value, value + 32), pattern(32, 1));
    EXPECT_EQ(Bytes(sig, sig + 256), pattern(256, 0x40));
    // Compared as raw bytes, not as a number: the call does no byte-order conversion here, so the
    // numeric value depends on the host.
    Bytes raw(8);
    std::memcpy(raw.data(), &out, 8);
    EXPECT_EQ(raw, pattern(8, 0xA0)) << "as the HSM sent it";
}

// Each fetch reports what arrived; the dump ends on a refusal or an empty
// piece.
TEST_F(AdminReplies, DebugDumpWritesWhatArrived) {
    delivering();
    std::string path = dir_.file("dump.bin");
    answer(Answer{0, 0, Bytes(4096, 'a')});
    answer(Answer{0, 0, Bytes(4096, 'b')});
    answer(Answer{0, 0x40000087, {}});
    EXPECT_EQ(Zym2DumpIt(kSession, path.c_str()), 0x40000087u);
    // The refusal becomes the result, yet the two pieces fetched before it stay in the file.
    EXPECT_EQ(file_text(path), std::string(4096, 'a') + std::string(4096, 'b'));

    // Short pieces are written as they came; an empty one ends the dump
    // (past it the HSM would refuse).
    log() = HookLog{};
    delivering();
    // Any fetch beyond the scripted three would be refused, so a result of 0 proves that the dump
    // stopped at the empty piece.
    log().usual = Answer{0, 0x40000087, {}};
    answer(Answer{0, 0, Bytes(4096, 'c')});
    answer(Answer{0, 0, Bytes(10, 'd')});
    answer(Answer{0, 0, {}});
    EXPECT_EQ(Zym2DumpIt(kSession, path.c_str()), 0u);
    // The same path held 8192 bytes from the first dump. Finding 4106 shows the file is rewritten
    // and not appended to.
    EXPECT_EQ(file_text(path), std::string(4096, 'c') + std::string(10, 'd'));
    EXPECT_EQ(sent().size(), 3u);

    uint8_t piece[100];
    uint32_t len = sizeof piece;
    answer(Answer{0, 0, Bytes(40, 'e')});
    EXPECT_EQ(Zym2DumpItFetch(kSession, piece, &len), 0u);
    EXPECT_EQ(len, 40u);
    len = sizeof piece;
    answer(Answer{0x40000046, 0, {}});
    EXPECT_EQ(Zym2DumpItFetch(kSession, piece, &len), 0x40000046u);
    // A failed fetch leaves the length at the 100 passed in; a caller must look at the result
    // before using it.
    EXPECT_EQ(len, 100u);
}

TEST_F(AdminReplies, CoreDumpLengthMustFitTheBufferAndTheAnswer) {
    std::string path = dir_.file("core.bin");
    // The announced length and the number of data bytes are separate, and the reply word can be
    // set as well, so each check can be provoked on its own.
    auto core = [](uint32_t word, uint32_t len, size_t data) {
        Bytes b = Layout(16).be32(12, len);
        b.resize(16 + data, 'k');
        return reply_word(word, b);
    };
    answer(core(0, 9000, 8192));
    std::string out;
    EXPECT_EQ(quiet([&] { return Zym2GetCoreDump(kSession, path.c_str(), 1, 0, 1); }, &out),
              kMemcpy);
    // The length is checked before the file is opened, so a bad answer leaves no empty file
    // behind.
    EXPECT_FALSE(exists(path));
    EXPECT_NE(out.find("core dump length 9000"), std::string::npos) << out;

    delivering();
    // 300 would fit the buffer; just 200 bytes arrive, so this fails on the arrival check alone.
    answer(core(0, 300, 200));
    EXPECT_EQ(quiet([&] { return Zym2GetCoreDump(kSession, path.c_str(), 1, 0, 1); }), kMemcpy);
    EXPECT_FALSE(exists(path));

    // A full buffer, the largest length accepted.
    answer(core(0, 8192, 8192));
    EXPECT_EQ(quiet([&] { return Zym2GetCoreDump(kSession, path.c_str(), 1, 4, 0); }, &out), 0u);
    EXPECT_EQ(file_text(path), std::string(8192, 'k'));
    EXPECT_NE(out.find("Dump file is stored at: " + path), std::string::npos);

    // A refused answer writes nothing, whatever length it carries.
    std::string refused_path = dir_.file("refused.bin");
    answer(core(0x90, 100, 100));
    EXPECT_EQ(quiet([&] { return Zym2GetCoreDump(kSession, refused_path.c_str(), 1, 0, 1); }),
              0x90u);
    EXPECT_FALSE(exists(refused_path));

    // Length 0: the file is not present on the HSM.
    struct Absent {
        uint32_t selector, index;
        const char *text;
    };
    // The name printed depends on both numbers: selector 1 with index 0 has no suffix, index 3
    // adds .3.bak, and selector 5, which has no name of its own, prints None with .0.bak even for
    // index 0.
    const Absent absent[] = {
        {1, 0, "Core dump file /opt/logs/core_passthrough is not present in ZT4K"},
        {2, 3, "Core dump file /opt/logs/core_mgmt_daemon.3.bak is not present in ZT4K"},
        {5, 0, "Core dump file None.0.bak is not present in ZT4K"},
    };
    for (const Absent &a : absent) {
        answer(core(0, 0, 0));
        EXPECT_EQ(quiet(
                      [&] {
                          return Zym2GetCoreDump(kSession, refused_path.c_str(), a.selector,
                                                 a.index, 1);
                      },
                      &out),
                  0u);
        EXPECT_NE(out.find(a.text), std::string::npos) << out;
    }
    // Absence is reported as success, so the missing file is the caller's sign that nothing was
    // stored.
    EXPECT_FALSE(exists(refused_path));

    // The answer is good this time; the error comes from the path, whose directory does not exist.
    answer(core(0, 5, 5));
    EXPECT_EQ(quiet([] { return Zym2GetCoreDump(kSession, "/nonexistent/core", 1, 0, 1); }),
              0x4000021Cu);
}

// The core output goes out with its sizes preset and its descriptor word;
// the core-flag calls reach the hook with their device-control code.
TEST_F(AdminReplies, CoreRequestsCarryTheirPresetOutput) {
    // The hook is a plain function pointer, so its lambda can capture nothing and records into
    // statics. They keep their contents between runs, hence the clearing below.
    static std::vector<uint32_t> call_types;
    static Bytes preset;
    static uint32_t out_param;
    call_types.clear();
    kst_mgmt_request_handler_func_pointer = [](uint32_t, uint32_t call_type, void *block) {
        call_types.push_back(call_type);
        // For a nonzero call type the block is not read as an ApiRequest, so the hook must return
        // before the cast. The 7 it returns does not surface: both flag calls are expected to give
        // 0.
        if (call_type != 0) return StatusCode{7};
        auto *req = static_cast<ApiRequest *>(block);
        auto *out = static_cast<uint8_t *>(req->out_ptr[0]);
        // Copied inside the hook, while the caller's output still holds what was put there before
        // the send.
        preset.assign(out, out + 20);
        out_param = req->out_aux[0];
        return StatusCode{0};
    };
    EXPECT_EQ(Zym2GetCoreFlag(0), 0u);
    EXPECT_EQ(Zym2ResetCoreFlag(0, 1), 0u);
    for (int i = 0; i < 2; ++i) {
        preset.clear();
        out_param = 0;
        // The hook writes no reply, so the preset length of 0 is read back as a core file that is
        // not present. The call gives 0 and stores nothing at the path.
        StatusCode rc = i == 0 ? quiet([] { return Zym2GetCoreDump(kSession, "/tmp/x", 1, 0, 1); })
                               : Zym2DeleteCoreDump(kSession, 1, 1);
        EXPECT_EQ(rc, 0u);
        Bytes expected = Layout(8);
        Bytes words(12);
        // 8212 is the 20-byte output plus the 8192 bytes of data. The words are compared in host
        // order, behind eight zero bytes.
        const uint32_t w[3] = {8212, 8192, 0};
        std::memcpy(words.data(), w, 12);
        expected.insert(expected.end(), words.begin(), words.end());
        EXPECT_EQ(preset, expected);
        EXPECT_EQ(out_param, 20u);
    }
    EXPECT_EQ(call_types, (std::vector<uint32_t>{0xC008C00A, 0xC008C00A, 0, 0}));
}

TEST_F(AdminReplies, ErrorLogLengthMustFitTheBufferAndTheAnswer) {
    static uint8_t buf[ZYM2_ERROR_LOG_SIZE];
    // Unlike the other replies, the length word goes in by memcpy in host order and not through
    // be32; a conversion in the call would misread it.
    auto logs = [](uint32_t len, size_t data) {
        Bytes b = Layout(12);
        Bytes l(4);
        std::memcpy(l.data(), &len, 4);  // as the HSM sends it
        b.insert(b.end(), l.begin(), l.end());
        b.resize(16 + data, 'e');
        return reply_word(0, b);
    };
    ErrorLogArgs a{kSession, ZYM2_ERROR_LOG_SIZE, buf};
    answer(logs(100, 100));
    EXPECT_EQ(Zym2GetHSMErrorLogs(&a), 0u);
    EXPECT_EQ(a.len, 100u);
    EXPECT_EQ(buf[99], 'e');

    a.len = ZYM2_ERROR_LOG_SIZE;
    answer(logs(8000, 7168));
    EXPECT_EQ(quiet([&] { return Zym2GetHSMErrorLogs(&a); }), kMemcpy);
    // The length survives the refusal, so the next call can still use it as the size of the
    // buffer.
    EXPECT_EQ(a.len, ZYM2_ERROR_LOG_SIZE);

    delivering();
    // 500 fits the buffer, but 400 bytes arrived.
    answer(logs(500, 400));
    EXPECT_EQ(quiet([&] { return Zym2GetHSMErrorLogs(&a); }), kMemcpy);
    EXPECT_EQ(a.len, ZYM2_ERROR_LOG_SIZE);

    // An empty log is a success with length 0 and a printed note, not an error.
    answer(logs(0, 0));
    std::string out;
    EXPECT_EQ(quiet([&] { return Zym2GetHSMErrorLogs(&a); }, &out), 0u);
    EXPECT_EQ(a.len, 0u);
    EXPECT_NE(out.find("Boot Logs not available in ZT4K"), std::string::npos);
}

TEST_F(AdminReplies, InitialisationEndForgetsTheRegistrationWithoutTearDown) {
    ZYM1_driver_handle[0] = 0;
    process_id = 1234;
    // The calls are told apart by process_id: this variant succeeds and leaves it, while
    // Zym2InitHSMDone resets it to -1, and that only after a success.
    EXPECT_EQ(Zym2InitHSMDone2(kSession, 0), 0u);
    EXPECT_EQ(process_id, 1234);
    answer(reply_word(0x90));
    EXPECT_EQ(Zym2InitHSMDone(kSession), 0x90u);
    EXPECT_EQ(process_id, 1234);
    EXPECT_EQ(Zym2InitHSMDone(kSession), 0u);
    EXPECT_EQ(process_id, -1);
    // The direct build leaves the connections and the device mark alone.
    EXPECT_EQ(Zym2ZeroizeHSM(kSession), 0u);
    EXPECT_EQ(Zym2VendorZeroizeHSM(kSession, 1), 0u);
    EXPECT_EQ(ZYM1_driver_handle[0], 0);
    // The array is global and outlives this test, so it must not stay at 0 for the tests that
    // follow.
    ZYM1_driver_handle[0] = -1;
}

TEST_F(AdminReplies, PolicyLinesAndNames) {
    struct Row {
        PolicyEntry entry;
        const char *text;
    };
    // The part of the number above the low byte picks the heading: 0 and 1 for the two MCO kinds,
    // 2 for PCO, and 3 is ignored as invalid. The low byte picks the name, and a number without
    // one prints UNKNOWN_POLICY.
    const Row rows[] = {
        {{5, 1, {7}}, "MCO HSM Policy: DISABLE_AOTAC_ROTATION"},
        {{15, 1, {1}}, "MCO HSM Policy: HSM_POLICY_HSM_LOCK"},
        {{11, 1, {1}}, "MCO HSM Policy: UNKNOWN_POLICY"},
        {{0x102, 1, {1}}, "MCO Partitions Policy: Audit Policy"},
        {{0x103, 1, {1}}, "MCO Partitions Policy: UNKNOWN_POLICY"},
        {{0x20A, 1, {1}}, "PCO Policy: MTLS_ENFORCE"},
        {{0x20C, 1, {1}}, "PCO Policy: UNKNOWN_POLICY"},
        {{0x301, 1, {1}}, "\n\tIgnoring invalid policy type : 3\n"},
    };
    for (const Row &r : rows) {
        std::string out;
        quiet(
            [&] {
                print_policy_str(&r.entry, kSession);
                // The printer's outcome is not under test; the lambda returns 0 because quiet()
                // takes a call with a status.
                return 0u;
            },
            &out);
        EXPECT_NE(out.find(r.text), std::string::npos) << out;
    }
    std::string out;
    PolicyEntry byte_entry{4, 1, {9}};
    quiet(
        [&] {
            print_policy_str(&byte_entry, kSession);
            return 0u;
        },
        &out);
    char line[128];
    // The whole line is compared here, not a part of it as in the table above, so padding counts
    // too. The policy number is printed in decimal.
    std::snprintf(line, sizeof line, "\n\t%-50s [%3d%-10s %u",
                  "MCO HSM Policy: PFS_WITH_STRONG_CRYPTO", 4, "]", 9u);
    EXPECT_EQ(out, line);
    // Single-byte values are printed without asking the HSM for anything.
    EXPECT_TRUE(sent().empty());

    // A partition mask lists the partitions in use with their bit.
    Layout parts(8216);
    // Entries 0 and 2 have their status byte set and entry 1 stays zero, so the printer must skip
    // entry 1 and still match P2 to bit 2.
    parts.text(32, "P0").u8(32 + 16, 1).text(32 + 248 * 2, "P2").u8(32 + 248 * 2 + 16, 1);
    answer(reply_word(0, parts));
    // The four value bytes are read big-endian, giving 0x00000005 with bits 0 and 2 set.
    PolicyEntry mask{0x201, 4, {0, 0, 0, 0x05}};
    quiet(
        [&] {
            print_policy_str(&mask, kSession);
            return 0u;
        },
        &out);
    // 0x201 goes through %3d and so appears as 513, while the mask itself is printed in
    // hexadecimal.
    std::snprintf(line, sizeof line, "\n\t%-50s [%3d%-10s 0x%08X", "PCO Policy: MGMT_LOGGING",
                  0x201, "]", 5u);
    char p0[80], p2[80];
    std::snprintf(p0, sizeof p0, "\n%54s %10u", "P0", 1u);
    std::snprintf(p2, sizeof p2, "\n%54s %10u", "P2", 1u);
    EXPECT_EQ(out, std::string(line) + p0 + p2);
    ASSERT_EQ(sent().size(), 1u);
    // The partition names are not in the entry; the printer fetches them with one request of its
    // own, whose output is the 8216 bytes plus the reply word.
    EXPECT_EQ(sent()[0], mgmt(165, kMasked, {header20()}, {8220}));

    answer(reply_word(0x81));
    quiet(
        [&] {
            print_policy_str(&mask, kSession);
            return 0u;
        },
        &out);
    EXPECT_NE(out.find("Failed to getAllPartitionInfo, error: 0x81"), std::string::npos) << out;

    EXPECT_STREQ(policyToString(0x207), "PFS_WITH_STRONG_CRYPTO");
    // 0x901 has the same name as 0x201 above, while 0xA01 with the same low byte has none.
    EXPECT_STREQ(policyToString(0x901), "MGMT_LOGGING");
    EXPECT_STREQ(policyToString(0xA01), "UNKNOWN_POLICY");
    EXPECT_STREQ(policyToString(0x20B), "UNKNOWN_POLICY");
}

}  // namespace

namespace {

// A chunk claiming bytes the answer never brought is not data.
TEST_F(AdminReplies, PrivateDataChunkClaimingMoreThanArrivedFails) {
    std::vector<uint8_t> buf(8140, 0xEE);
    delivering();
    Bytes payload = Layout(12).be32(8, 8140);
    payload.resize(12 + 100, 0x21);
    answer(reply_word(0, payload));
    uint32_t len = 8140;
    EXPECT_EQ(quiet([&] { return Zym2GetPartnPriveDatachunk(kSession, "P1", 2, buf.data(), &len, 0); }),
              kMemcpy);
    EXPECT_EQ(len, 8140u) << "kept";

    // Each scripted answer serves one request, so the same payload is queued again for the second
    // call.
    answer(reply_word(0, payload));
    len = 8140;
    EXPECT_EQ(quiet([&] { return Zym2GetPartnPriveData(kSession, "P1", 2, buf.data(), &len, 0); }),
              kMemcpy);
    // The single-chunk call keeps the caller's length, but the multi-chunk read replaces it with
    // the total of good chunks, here none.
    EXPECT_EQ(len, 0u) << "nothing counted from the bad chunk";
}

// The policy set's length walks the caller's buffer: on success it must fit
// the buffer and what arrived.
TEST_F(AdminReplies, PolicySetLengthMustFitTheBufferAndTheAnswer) {
    uint8_t buf[64];
    PolicySetQuery q{kSession, 0, sizeof buf, buf};
    // The length is 0x1000 = 4096 against a buffer of 64. The same value is accepted with status
    // 183, where no data goes with it.
    answer(Answer{0, 0, Bytes{0, 3, 0x10, 0}});
    EXPECT_EQ(quiet([&] { return Zym2GetPolicySet(&q); }), kMemcpy);
    EXPECT_EQ(q.len, sizeof buf) << "kept";
    EXPECT_EQ(q.count, 0);

    delivering();
    Bytes some{0, 1, 0, 40};
    // The policy data starts 8 bytes into the reply, so what arrived for it is the total less 8.
    some.resize(8 + 20, 0x33);  // 20 of the 40 bytes claimed arrive
    q = {kSession, 0, sizeof buf, buf};
    answer(Answer{0, 0, some});
    EXPECT_EQ(quiet([&] { return Zym2GetPolicySet(&q); }), kMemcpy);
    EXPECT_EQ(q.len, sizeof buf);

    // Exactly the 20 bytes claimed arrive behind the first 8, the largest length that may pass.
    Bytes all{0, 1, 0, 20};
    all.resize(8 + 20, 0x33);
    answer(Answer{0, 0, all});
    EXPECT_EQ(Zym2GetPolicySet(&q), 0u);
    EXPECT_EQ(q.count, 1);
    EXPECT_EQ(q.len, 20);
}

}  // namespace

namespace {

// The count a reader pages by: a last sequence number before the first one
// (an empty log) counts 0, never a wrapped difference.
TEST_F(AdminReplies, AuditLogInfoCountNeverWrapsBelowTheFirst) {
    AuditLogArgs info{};
    // 9 - 10 in unsigned arithmetic would be a huge count, and a reader would page through logs
    // that do not exist.
    answer(reply_word(0, Layout(36).be64(12, 10).be64(20, 9)));
    EXPECT_EQ(quiet([&] { return Zym2GetAuditLogInfo(&info); }), 0u);
    EXPECT_EQ(info.first_seq, 10u);
    EXPECT_EQ(info.last_seq, 9u);
    EXPECT_EQ(info.count, 0u);
}

}  // namespace

namespace {

// A template length within the buffer is template only as far as it arrived.
TEST_F(AdminReplies, PreGenerationTemplateClaimingMoreThanArrivedFails) {
    uint8_t buf[64];
    delivering();
    Bytes part = Layout(16).be32(12, 64);
    // The template starts at payload byte 20, four bytes after the length word ends, so 30 bytes
    // in all leave 10 of template.
    part.resize(20 + 10, 0x2B);  // 10 of the 64 bytes claimed arrive
    PreGenCacheGetArgs g{kSession, sizeof buf, buf, 0};
    answer(reply_word(0, part));
    EXPECT_EQ(quiet([&] { return Zym2GetConfigPreGenCacheSize(&g); }), kMemcpy);
    EXPECT_EQ(g.len, sizeof buf) << "kept";

    // The refusal left g.len at 64, so the same arguments serve again; now 10 are claimed and 10
    // arrive.
    Bytes whole = Layout(16).be32(12, 10);
    whole.resize(20 + 10, 0x2B);
    answer(reply_word(0, whole));
    EXPECT_EQ(Zym2GetConfigPreGenCacheSize(&g), 0u);
    EXPECT_EQ(g.len, 10u);
}

}  // namespace
