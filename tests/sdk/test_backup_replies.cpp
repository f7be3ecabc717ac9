// What the backup, restore and key-backup-key calls make of the HSM's
// answers, through a capturing hook: the size rules (sizes in 64 bits, 183
// kept), the key backup's size query, the lengths of the extended end,
// user records restored in requests of at most 30, and the decoded outputs.
#include <cstring>
#include <functional>

#include "capturing_hook.h"
#include "zym2_backup.h"

namespace {

using namespace cases;

constexpr StatusCode kBackupRepliesTooSmall = 0x4000020e;
constexpr uint8_t kBackupRepliesGuard = 0xEE;

class BackupReplies : public HookTest {};

// A reply of `size` bytes (reply word 0) followed by `data`.
Answer reply_then(Bytes reply, const Bytes &data = {}, uint32_t status = 0) {
    Answer a;
    a.status = status;
    a.payload = std::move(reply);
    a.payload.insert(a.payload.end(), data.begin(), data.end());
    return a;
}

TEST_F(BackupReplies, SizeRuleOfConfigurationAndObjects) {
    struct Row {
        const char *name;
        uint32_t status, needed, given;
        StatusCode expected;
        uint32_t len_after;
        bool object;  // 203 instead of 170
        const char *text;
    };
    const Row rows[] = {
        {"fits", 0, 100, 200, 0, 100, false, ""},
        {"needs more", 0, 300, 200, kBackupRepliesTooSmall, 300, false, "Buffer is too small"},
        {"needs more, the HSM said 183", 183, 300, 200, 183, 300, false, "Buffer is too small"},
        {"183 that fits", 183, 100, 200, 183, 100, false, ""},
        {"refused", 0xA9, 300, 200, 0xA9, 200, false, ""},
        {"object that fits", 0, 200, 200, 0, 200, true, ""},
        {"object needs more", 0, 201, 200, kBackupRepliesTooSmall, 201, true,
         "Provided buffer is smaller than required 201\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> buf(r.given);
        uint32_t len = r.given;
        answer(reply_then(Layout(20).be32(16, r.needed), pattern(r.given, 1), r.status));
        testing::internal::CaptureStdout();
        StatusCode rc = r.object ? Zym2BackupObject(kSession, 0, 3, 13, buf.data(), &len)
                                 : Zym2BackupConfig(kSession, 0, buf.data(), &len);
        EXPECT_EQ(captured_stdout(), r.text);
        EXPECT_EQ(rc, r.expected);
        EXPECT_EQ(len, r.len_after);
    }
    // The HSM's configuration: the same rule, silently.
    uint8_t buf[10];
    uint32_t len = 10;
    answer(reply_then(Layout(20).be32(16, 11)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2BackupHSMConfig(kSession, buf, &len, 0), kBackupRepliesTooSmall);
    EXPECT_EQ(captured_stdout(), "");
    EXPECT_EQ(len, 11u);
}

TEST_F(BackupReplies, KeySizeQueryAndKeyData) {
    // No buffer: one output, the size reported, 0x40000206.
    uint32_t len = 0;
    answer(reply_then(Layout(20).be32(16, 1234)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2BackupKey(kSession, 0, 0x10, nullptr, &len), 0x40000206u);
    EXPECT_EQ(captured_stdout(), "Provided buffer of size 0 is too small than required 1234\n");
    EXPECT_EQ(len, 1234u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].outputs, std::vector<uint32_t>{20});

    // A buffer that holds it.
    const Bytes key = pattern(1234, 9);
    std::vector<uint8_t> buf(2000);
    len = 2000;
    answer(reply_then(Layout(20).be32(16, 1234), key));
    EXPECT_EQ(Zym2BackupKey(kSession, 0, 0x10, buf.data(), &len), 0u);
    EXPECT_EQ(len, 1234u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 1234), key);

    // No such key: the status, the length untouched.
    answer(reply_then(Layout(20).be32(16, 99), {}, 169));
    EXPECT_EQ(Zym2BackupKey(kSession, 0, 0x10, buf.data(), &len), 169u);
    EXPECT_EQ(len, 1234u);
}

TEST_F(BackupReplies, UserPagesAndTheirSizes) {
    struct Row {
        const char *name;
        uint32_t status, n, s, t;
        uint32_t given;
        StatusCode expected;
    };
    const Row rows[] = {
        {"last page", 0, 3, 100, 3, 400, 0},
        {"more follow", 0, 3, 100, 7, 400, 183},
        {"the HSM's 183", 183, 3, 100, 3, 400, 183},
        {"records past the buffer", 0, 5, 100, 5, 400, kBackupRepliesTooSmall},
        // A buffer too small wins over "more follow": the caller must not
        // read n records from it.
        {"records past the buffer, more follow", 0, 5, 100, 9, 400, kBackupRepliesTooSmall},
        // 183 tells the caller to keep the records and go on: records past
        // the buffer must not pass for kept ones.
        {"records past the buffer, the HSM's 183", 183, 5, 100, 9, 400, kBackupRepliesTooSmall},
        // 0x10000 records of 0x10000 bytes wrap to 0 in 32 bits.
        {"a product that wraps in 32 bits", 0, 0x10000, 0x10000, 0x10000, 400,
         kBackupRepliesTooSmall},
        {"refused", 0xDC, 3, 100, 3, 400, 0xDC},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> buf(r.given + 16, kBackupRepliesGuard);
        uint32_t len = r.given, count = 0, index = 1;
        answer(reply_then(Layout(28).be32(4, 42).be32(16, r.s).be32(20, r.t).be32(24, r.n),
                          pattern(r.given + 16, 1), r.status));
        testing::internal::CaptureStdout();
        EXPECT_EQ(Zym2BackupUsersFromIndex(kSession, 0, &index, buf.data(), &len, &count, 1),
                  r.expected);
        captured_stdout();
        EXPECT_EQ(count, r.n);
        EXPECT_EQ(index, 42u);
        EXPECT_EQ(len, r.status == 0xDC ? r.given : r.s);
        for (size_t i = r.given; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], kBackupRepliesGuard) << "written past";
    }
}

TEST_F(BackupReplies, HsmUserBackupReadsNothingBack) {
    uint8_t buf[64];
    uint32_t len = 64, count = 9, index = 9;
    answer(reply_then(pattern(64, 1)));
    EXPECT_EQ(Zym2BackupHSMUsersFromIndex(kSession, &index, buf, &len, &count, 1, 0), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(index, 0u);
}

TEST_F(BackupReplies, ExtendedEndLengthIsCheckedAgainstTheBuffer) {
    const Bytes signature = pattern(256, 0x40), hash = pattern(48, 0x90);
    uint8_t sig[256];
    std::vector<uint8_t> buf(48 + 16, kBackupRepliesGuard);
    uint32_t len = 48;
    Bytes length_and_hash = Layout(4).be32(0, 48);
    length_and_hash.insert(length_and_hash.end(), hash.begin(), hash.end());
    answer(reply_then(signature, length_and_hash));
    EXPECT_EQ(Zym2BackupEnd3(kSession, 0, 0, 1, pattern(32, 1).data(), 32, buf.data(), &len, sig),
              0u);
    EXPECT_EQ(len, 48u);
    EXPECT_EQ(Bytes(sig, sig + 256), signature);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 48), hash);

    // A hash said to be longer than the buffer: refused with the length.
    len = 48;
    answer(reply_then(Layout(4).be32(0, 49), hash));
    EXPECT_EQ(Zym2BackupEnd2(kSession, 0, 0, buf.data(), &len), kBackupRepliesTooSmall);
    EXPECT_EQ(len, 49u);
    for (size_t i = 48; i < buf.size(); ++i) ASSERT_EQ(buf[i], kBackupRepliesGuard);

    // A failed end leaves the length as it was.
    len = 48;
    answer(reply_then(Layout(4).be32(0, 20), {}, 0x77));
    EXPECT_EQ(Zym2BackupEnd2(kSession, 0, 0, buf.data(), &len), 0x77u);
    EXPECT_EQ(len, 48u);
}

TEST_F(BackupReplies, UserRecordsGoInRequestsOfThirty) {
    constexpr uint32_t kSize = 12;
    struct Row {
        uint32_t count;
        std::vector<uint32_t> requests;
    };
    const Row rows[] = {{30, {30}}, {31, {30, 1}}, {61, {30, 30, 1}}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.count);
        sent().clear();
        const Bytes records = pattern(r.count * kSize, 0);
        for (uint32_t n : r.requests) answer(reply_then(Layout(16).be32(4, n)));
        uint32_t restored = 0;
        EXPECT_EQ(
            Zym2RestoreUsersFromIndex(kSession, 0, records.data(), kSize, &restored, r.count, 2),
            0u);
        EXPECT_EQ(restored, r.count);
        ASSERT_EQ(sent().size(), r.requests.size());
        uint32_t at = 0;
        for (size_t i = 0; i < r.requests.size(); ++i) {
            uint32_t n = r.requests[i];
            const Captured &c = sent()[i];
            ASSERT_EQ(c.inputs.size(), n + 2);
            EXPECT_EQ(get_be32(c.inputs[0].data() + 24), n) << "each request its own count";
            for (uint32_t k = 1; k <= n; ++k)
                EXPECT_EQ(c.inputs[k], Bytes(Layout(4).be32(0, kSize)));
            EXPECT_EQ(c.inputs.back(),
                      Bytes(records.begin() + at * kSize, records.begin() + (at + n) * kSize));
            at += n;
        }
    }

    // The second request fails: no third, and the first one's count stays.
    sent().clear();
    const Bytes records = pattern(61 * kSize, 0);
    answer(reply_then(Layout(16).be32(4, 30)));
    answer(reply_then(Layout(16), {}, 0xC3));
    uint32_t restored = 0;
    EXPECT_EQ(Zym2RestoreUsersFromIndex(kSession, 0, records.data(), kSize, &restored, 61, 2),
              0xC3u);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(restored, 30u);
}

TEST_F(BackupReplies, KbkExportLengths) {
    struct Row {
        const char *name;
        uint32_t status, a, b, c, mode, given;
        StatusCode expected;
    };
    const Row rows[] = {
        {"mode 0 fits", 0, 40, 16, 8, 0, 64, 0},
        {"mode 0 needs more", 0, 40, 16, 9, 0, 64, kBackupRepliesTooSmall},
        {"mode 3 fits", 0, 40, 0, 0, 3, 40, 0},
        {"the HSM's 183", 183, 40, 16, 9, 0, 64, 183},
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
        {"a sum that wraps in 32 bits", 0, 0xFFFFFFF0u, 0x20, 0, 0, 64, kBackupRepliesTooSmall},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> buf(r.given + 16, kBackupRepliesGuard);
        uint32_t len = r.given, len2 = 0xFFFF, len3 = 0xFFFF;
        answer(reply_then(Layout(28).be32(16, r.a).be32(20, r.b).be32(24, r.c),
                          pattern(r.given + 16, 1), r.status));
        testing::internal::CaptureStdout();
        EXPECT_EQ(Zym2ExportKBK(kSession, buf.data(), &len, &len2, &len3, 0, r.mode), r.expected);
        std::string out = captured_stdout();
        EXPECT_EQ(!out.empty(), uint64_t{r.a} + r.b + r.c > r.given);
        EXPECT_EQ(len, r.a);
        EXPECT_EQ(len2, r.mode == 0 ? r.b : 0xFFFFu);
        EXPECT_EQ(len3, r.mode == 0 ? r.c : 0xFFFFu);
        for (size_t i = r.given; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], kBackupRepliesGuard) << "written past";
    }
}

// A length within the caller's buffer that claims more than the answer
// brought: the buffer's old bytes must not pass for backup data.
TEST_F(BackupReplies, LengthsBeyondWhatArrivedFail) {
    constexpr uint32_t kCap = 100, kClaimed = 80, kArrived = 10;
    constexpr StatusCode kShort = 0x44400085;
    struct Row {
        const char *name;
        Bytes head;  // the outputs before the data
        std::function<StatusCode(uint8_t *buf, uint32_t *len)> call;
    };
    const Row rows[] = {
        {"configuration", Layout(20).be32(16, kClaimed),
         [](uint8_t *b, uint32_t *l) { return Zym2BackupConfig(kSession, 0, b, l); }},
        {"HSM configuration", Layout(20).be32(16, kClaimed),
         [](uint8_t *b, uint32_t *l) { return Zym2BackupHSMConfig(kSession, b, l, 0); }},
        {"object", Layout(20).be32(16, kClaimed),
         [](uint8_t *b, uint32_t *l) { return Zym2BackupObject(kSession, 0, 1, 0, b, l); }},
        {"key", Layout(20).be32(16, kClaimed),
         [](uint8_t *b, uint32_t *l) { return Zym2BackupKey(kSession, 0, 0x10, b, l); }},
        {"users", Layout(28).be32(16, kClaimed / 4).be32(20, 4).be32(24, 4),
         [](uint8_t *b, uint32_t *l) {
             uint32_t count = 0;
             return Zym2BackupUsers(kSession, 0, b, l, &count, 1);
         }},
        {"key-backup key", Layout(28).be32(16, kClaimed),
         [](uint8_t *b, uint32_t *l) {
             return Zym2ExportKBK(kSession, b, l, nullptr, nullptr, 0, 3);
         }},
        {"backup hash", Layout(4).be32(0, kClaimed),
         [](uint8_t *b, uint32_t *l) { return Zym2BackupEnd2(kSession, 0, 0, b, l); }},
    };
    log().lower_sizes = true;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> buf(kCap, kBackupRepliesGuard);
        uint32_t len = kCap;
        answer(reply_then(r.head, pattern(kArrived, 1)));
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.call(buf.data(), &len), kShort);
        EXPECT_NE(captured_stdout().find("arrived"), std::string::npos);
        EXPECT_EQ(len, kCap);

        // All of it arrived: the same answer goes through.
        answer(reply_then(r.head, pattern(kClaimed, 1)));
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.call(buf.data(), &len), 0u);
        captured_stdout();
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + kClaimed), pattern(kClaimed, 1));
    }
    // No buffer handed over: the length is only a size, nothing is stale.
    uint32_t len = kCap;
    answer(reply_then(Layout(20).be32(16, kClaimed)));
    EXPECT_EQ(Zym2BackupObject(kSession, 0, 1, 0, nullptr, &len), 0u);
    EXPECT_EQ(len, kClaimed);
}

TEST_F(BackupReplies, DecodedOutputs) {
    // Backup begin: the HSM's precursor replaces the caller's on success.
    BackupPrecursor p{};
    p.version = 1;
    Bytes theirs = pattern(164, 0x20);
    answer(reply_then(Layout(16), theirs));
    EXPECT_EQ(Zym2BackupBeginWithPrecursor(kSession, 0, 1, &p), 0u);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&p), reinterpret_cast<uint8_t *>(&p) + 164),
              theirs);
    BackupPrecursor q{};
    q.version = 2;
    answer(reply_then(Layout(16), pattern(164, 0x30), 0x99));
    EXPECT_EQ(Zym2BackupBeginWithPrecursor(kSession, 0, 1, &q), 0x99u);
    EXPECT_EQ(q.version, 2);

    // Restore key: the new handle from reply bytes 24-31.
    uint64_t key = 0;
    answer(reply_then(Layout(32).be64(24, 0x0100000000004321)));
    EXPECT_EQ(Zym2RestoreKey(kSession, 0, 1, pattern(8, 1).data(), 8, &key), 0u);
    EXPECT_EQ(key, 0x0100000000004321u);
    answer(reply_then(Layout(32).be64(24, 5), {}, 556));
    EXPECT_EQ(Zym2RestoreKey(kSession, 0, 1, pattern(8, 1).data(), 8, &key), 556u);
    EXPECT_EQ(key, 0x0100000000004321u);

    // Restored HSM users: the count from reply bytes 4-7.
    uint32_t restored = 0;
    answer(reply_then(Layout(16).be32(4, 3)));
    EXPECT_EQ(Zym2RestoreHSMUsersFromIndex(kSession, pattern(8, 1).data(), 8, &restored, 3, 0, 0),
              0u);
    EXPECT_EQ(restored, 3u);

    // Slot information: reply bytes 24-989, and the reply word counts.
    KbkSlotInfo info{};
    Bytes slots = pattern(966, 0x05);
    answer(reply_then(Layout(24), slots));
    EXPECT_EQ(Zym2GetKBKSlotInfo(kSession, 1, 0, &info), 0u);
    EXPECT_EQ(Bytes(info.bytes, info.bytes + 966), slots);
    answer(reply_word(0xB0));
    EXPECT_EQ(Zym2GetKBKSlotInfo(kSession, 1, 0, &info), 0xB0u);

    // The restore calls stop at the status.
    answer(reply_word(0x44));
    EXPECT_EQ(Zym2RestoreEnd(kSession, 0, 0), 0u);
    answer(reply_word(0x45));
    EXPECT_EQ(Zym2RestoreConfig(kSession, 0, pattern(8, 1).data(), 8), 0u);
}

}  // namespace
