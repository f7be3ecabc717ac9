// What the user and token builders make of the HSM's answers, scripted
// through the capturing hook: counts and lengths against the caller's
// buffers, the fields read from the replies, and which opcodes take the
// daemon's partial cluster success.
#include <cstring>

#include "user_cases.h"

namespace {

using namespace users;

class UserReplies : public HookTest {
  protected:
    // Runs a call and drops what it prints, for tests that look at the return code alone.
    template <typename F>
    StatusCode quiet(F call) {
        testing::internal::CaptureStdout();
        StatusCode rc = call();
        captured_stdout();
        return rc;
    }
};

// Sets the status that travels beside the payload. It is separate from the result word inside the
// payload and from rc, the transport's own result, and the tests below use all three.
Answer with_status(Answer a, uint32_t status) {
    a.status = status;
    return a;
}

TEST_F(UserReplies, MoreUsersThanAskedFor) {
    static UserListEntry entries[200];
    uint32_t count = 200, total = 0;
    // The total stands at offset 12 and the number in this reply at 16. 210 entries do not fit in
    // 200, so the call fails but still reports 210, which tells the caller how much room to make.
    answer(reply_word(0, Layout(20).be32(12, 250).be32(16, 210)));
    EXPECT_EQ(Zym2ListUsers(kSession, 0, entries, &count, &total), kMoreThanBuffer);
    EXPECT_EQ(count, 210u);
    EXPECT_EQ(total, 250u);

    // The count is capacity on the way in and result on the way out, so it has to be set again
    // before each call.
    count = 200;
    answer(reply_word(0, Layout(20).be32(12, 250).be32(16, 200)));
    EXPECT_EQ(Zym2ListUsers(kSession, 0, entries, &count, &total), 0u);
    EXPECT_EQ(count, 200u);

    count = 0;  // only the count is asked for: no buffer to pass
    answer(reply_word(0, Layout(20).be32(12, 250).be32(16, 250)));
    EXPECT_EQ(Zym2ListUsers(kSession, 0, nullptr, &count, &total), 0u);
    EXPECT_EQ(count, 250u);

    count = 5;
    answer(reply_word(0xA0, Layout(20).be32(16, 9)));
    EXPECT_EQ(Zym2ListUsers(kSession, 0, entries, &count, &total), 0xA0u);
    EXPECT_EQ(count, 5u) << "other failures leave the count";
}

// 183 says more users follow: a caller keeps `count` entries and asks on,
// so the count never names more than its buffer holds or than came.
TEST_F(UserReplies, PartialListCountsWhatTheBufferHolds) {
    log().lower_sizes = true;
    // The header claims 5 entries of 9 in total whatever is attached, while entries_came sets how
    // many 44-byte entries really follow.
    auto page = [](uint32_t entries_came) {
        Bytes b = Layout(20).be32(12, 9).be32(16, 5);
        Bytes e = pattern(44 * entries_came, 1);
        b.insert(b.end(), e.begin(), e.end());
        return b;
    };
    UserListEntry entries[2];
    uint32_t count = 2, total = 0;
    // The smallest of three numbers wins: 5 claimed, 2 that fit and 2 that came give 2. With one
    // entry attached, further down, the same rule gives 1.
    answer(reply_word(183, page(2)));
    EXPECT_EQ(Zym2ListUsers(kSession, 0, entries, &count, &total), 183u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(total, 9u);
    // One entry of the two came.
    count = 2;
    answer(reply_word(183, page(1)));
    EXPECT_EQ(Zym2ListUsers(kSession, 0, entries, &count, &total), 183u);
    EXPECT_EQ(count, 1u);
}

TEST_F(UserReplies, TokenListPagesOn183) {
    static uint8_t buf[8836];
    uint32_t len = sizeof buf, count = 0, extra = 0;
    // Just the first of the four bytes behind extra is set. Read without swapping, that is 0xAB on
    // a little-endian host; swapped, it would be 0xAB000000.
    answer(reply_word(183, Layout(16).u8(4, 0xAB).be32(8, 9000).be32(12, 40)));
    EXPECT_EQ(Zym2ListTokens3(kSession, 0, buf, &len, &count, &extra), 183u);
    EXPECT_EQ(count, 40u);
    EXPECT_EQ(len, 9000u) << "183 keeps the needed size";
    EXPECT_EQ(extra, 0xABu) << "bytes 8-11 as they stand";

    len = sizeof buf;
    answer(reply_word(0, Layout(16).be32(8, 84).be32(12, 1)));
    // Asks for the next page, starting at 40, the number of tokens the first page returned. A
    // caller that does not want the extra word may pass null.
    EXPECT_EQ(Zym2ListTokens3(kSession, 40, buf, &len, &count, nullptr), 0u);
    EXPECT_EQ(len, 84u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(get_be32(sent()[1].inputs[0].data() + 20), 40u) << "the next page's start";

    // On success, a reply of 500 bytes for a buffer of 100 becomes an error, and the length then
    // holds the size needed.
    len = 100;
    answer(reply_word(0, Layout(16).be32(8, 500).be32(12, 3)));
    EXPECT_EQ(Zym2ListTokens3(kSession, 0, buf, &len, &count, nullptr), kMoreThanBuffer);
    EXPECT_EQ(len, 500u);

    len = 100;
    // A marker value: the 3 in the failed reply must not replace it.
    count = 77;
    answer(reply_word(0xA0, Layout(16).be32(8, 500).be32(12, 3)));
    EXPECT_EQ(Zym2ListTokens3(kSession, 0, buf, &len, &count, nullptr), 0xA0u);
    EXPECT_EQ(len, 100u) << "a failure reports no more than the buffer";
    EXPECT_EQ(count, 77u);
}

// Both calls follow one rule. When the HSM reports success, a length above the capacity becomes
// kMoreThanBuffer and the full length is passed back. With any other result word in the table,
// that result stands and the length is capped, so 2560 becomes 80. A 183 is capped here too,
// unlike in Zym2ListTokens3.
TEST_F(UserReplies, TokenLengthAgainstTheBuffer) {
    static uint8_t buf[160];
    struct Row {
        const char *name;
        uint32_t word, reported, capacity;
        StatusCode expected;
        uint32_t len_out;
    } rows[] = {
        {"fits", 0, 80, 80, 0, 80},
        {"160 into 80", 0, 160, 80, kMoreThanBuffer, 160},
        {"2560 into 80", 0, 2560, 80, kMoreThanBuffer, 2560},
        {"a failure reports no more than the buffer", 0xA0, 2560, 80, 0xA0, 80},
        {"183 reports no more than the buffer either", 183, 160, 80, 183, 80},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t len = r.capacity;
        // The length is in host byte order here, not big-endian like the list replies, and it
        // stands at offset 4 for this call but at 8 for Zym2GetTokenInfo.
        answer(reply_word(r.word, Layout(12).put(4, host32(r.reported))));
        EXPECT_EQ(Zym2GetToken(kSession, 5, 1, "cu1", buf, &len, 0), r.expected);
        EXPECT_EQ(len, r.len_out);

        len = r.capacity;
        answer(reply_word(r.word, Layout(12).put(8, host32(r.reported))));
        EXPECT_EQ(Zym2GetTokenInfo(kSession, buf, buf, &len), r.expected);
        EXPECT_EQ(len, r.len_out);
    }
    uint32_t len = 80;
    // The transport fails with 7 and there is no payload to read a length from, so the length
    // becomes 0 instead of keeping the capacity.
    answer({7, 0, {}});
    EXPECT_EQ(Zym2GetToken(kSession, 5, 1, "cu1", buf, &len, 0), 7u);
    EXPECT_EQ(len, 0u) << "no answer: zero";
}

TEST_F(UserReplies, TokenInformationMarkedByTheHsm) {
    static uint8_t tok[80], buf[100];
    uint32_t len = sizeof buf;
    // The result word is 0, but the 2 at offset 0 turns the return value into 0x20000000. The
    // length is still passed back, so a nonzero return here does not mean that nothing came.
    answer(reply_word(0, Layout(12).be32(0, 2).put(8, host32(84))));
    EXPECT_EQ(Zym2GetTokenInfo(kSession, tok, buf, &len), 0x20000000u);
    EXPECT_EQ(len, 84u);
}

TEST_F(UserReplies, UserInformationLength) {
    static uint8_t attrs[64];
    UserListEntry info{};
    uint32_t len = sizeof attrs;
    // The arguments hold a pointer to len, so setting len again is enough to reuse them.
    UserInfoArgs a{kSession, "cu1", 3, &info, attrs, &len};
    // The attributes' length, at offset 56 in host order, is 200 against a buffer of 64. The
    // user's id and name are filled in even so, and the id stays big-endian in the caller's
    // record.
    Bytes reply = Layout(60).be32(12, 9).text(20, "cu1").put(56, host32(200));
    answer(with_status(reply_word(0, reply), 0));
    EXPECT_EQ(Zym2GetUserInfo(&a), kMoreThanBuffer);
    EXPECT_EQ(len, 200u);
    EXPECT_EQ(get_be32(info.user_id), 9u);
    EXPECT_STREQ(info.name, "cu1");

    len = sizeof attrs;
    // The result word still says success, so the 0xA8 returned comes from the status alone.
    answer(with_status(reply_word(0, reply), 0xA8));
    EXPECT_EQ(Zym2GetUserInfo(&a), 0xA8u);
    EXPECT_EQ(len, sizeof attrs) << "a failure reports no more than the buffer";

    len = sizeof attrs;
    answer(with_status(reply_word(0, Layout(60).put(56, host32(30))), 0));
    EXPECT_EQ(Zym2GetUserInfo(&a), 0u);
    EXPECT_EQ(len, 30u);
}

TEST_F(UserReplies, FieldsReadFromTheReplies) {
    uint32_t count = 99;
    // The top two bits are not part of the count: 0xC0000005 & 0x3FFFFFFF is 5.
    answer(reply_word(0, Layout(12).be32(0, 0xC0000005)));
    EXPECT_EQ(Zym2GetLoginFailureCount(kSession, 1, "cu1", 3, &count), 0u);
    EXPECT_EQ(count, 5u);
    answer(reply_word(0xA8, Layout(12).be32(0, 3)));
    EXPECT_EQ(Zym2GetLoginFailureCount(kSession, 1, "cu1", 3, &count), 0xA8u);
    EXPECT_EQ(count, 3u) << "written whatever the result";

    uint8_t m = 0;
    // M is a single byte at offset 7.
    answer(reply_word(0, Layout(12).u8(7, 3)));
    EXPECT_EQ(Zym2GetMValue(kSession, 5, &m), 0u);
    EXPECT_EQ(m, 3);

    int32_t first = 0, second = 0;
    // Both timeouts are signed, so 0xFFFFFFFF comes back as -1.
    answer(reply_word(0, Layout(20).be32(12, 300).be32(16, 0xFFFFFFFF)));
    EXPECT_EQ(Zym2GetTokenTimeout(kSession, &first, &second), 0u);
    EXPECT_EQ(first, 300);
    EXPECT_EQ(second, -1);

    CoChallengeRequest req{};
    req.data_len = 8;
    CoChallengeReply rep{};
    uint8_t data[8] = {};
    // The two bytes of 0x0102 differ, so a length left unswapped would show as 0x0201 on a
    // little-endian host. The challenge data follows at offset 192.
    answer(reply_word(0, Layout(192 + 8).be16(188, 0x0102).put(192, pattern(8, 1))));
    EXPECT_EQ(ZymGetChallengeCO(kSession, &req, &rep, data), 0u);
    EXPECT_EQ(rep.len, 0x0102) << "in host order";
    EXPECT_EQ(data[7], 8);

    static uint32_t status[2];
    // Room for two approval records of 289 bytes each, matching the count of 2 passed below.
    static const Bytes tok(80), recs(2 * 289);
    answer(reply_word(0, Layout(28).be32(20, 0xA7)));
    EXPECT_EQ(Zym2ApproveToken(kSession, tok.data(), 0, nullptr, 2,
                               reinterpret_cast<const ApprovalRecord *>(recs.data()), status),
              0u);
    // The status words are copied without swapping, so a caller has to convert them before
    // comparing.
    EXPECT_EQ(get_be32(reinterpret_cast<uint8_t *>(status)), 0xA7u) << "as the HSM sends them";
}

// 0x30000081 is success on some servers of the cluster: only the
// cluster-wide token operations take it.
TEST_F(UserReplies, PartialClusterSuccessOnlyForTheTokenOperations) {
    // Static, so that the lambdas can use these without capturing them. Those that pass len set it
    // first, because the previous call wrote to it.
    static uint8_t buf[160];
    static uint32_t len, count, status[1];
    static int32_t t1, t2;
    static const Bytes tok(80), rec(289);
    struct Row {
        const char *name;
        std::function<StatusCode()> call;
        // When true, the partial result is turned into 0; when false, it reaches the caller
        // unchanged.
        bool accepted;
    } rows[] = {
        {"get",
         [] {
             len = 80;
             return Zym2GetToken(kSession, 5, 1, "cu1", buf, &len, 0);
         },
         true},
        {"information",
         [] {
             len = 80;
             return Zym2GetTokenInfo(kSession, tok.data(), buf, &len);
         },
         true},
        {"approve",
         [] {
             return Zym2ApproveToken(kSession, tok.data(), 0, nullptr, 1,
                                     reinterpret_cast<const ApprovalRecord *>(rec.data()), status);
         },
         true},
        {"list",
         [] {
             len = sizeof buf;
             return Zym2ListTokens(kSession, buf, &len, &count);
         },
         true},
        {"delete", [] { return Zym2DeleteToken(kSession, nullptr, 0, 4); }, true},
        {"timeouts", [] { return Zym2GetTokenTimeout(kSession, &t1, &t2); }, false},
        {"set timeouts", [] { return Zym2SetTokenTimeout(kSession, 1, 1, 12); }, false},
        {"M value", [] { return Zym2SetMValue(kSession, 5, 2); }, false},
        {"create user",
         [] {
             static const Bytes pw(10, 1);
             return Zym2CreateUser(kSession, 1, "cu1", 3, pw.data(), 10);
         },
         false},
        {"delete user", [] { return Zym2DeleteUser(kSession, 1, "cu1", 3); }, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each operation meets the partial result twice, first as the status of an answered
        // request and then as the transport's own return code, and must treat both alike.
        answer(with_status(reply_word(0), kPartial));
        EXPECT_EQ(quiet(r.call), r.accepted ? 0u : kPartial);
        Answer transport;
        transport.rc = kPartial;
        transport.payload = Layout(4);
        answer(transport);
        EXPECT_EQ(quiet(r.call), r.accepted ? 0u : kPartial);
    }
}

}  // namespace
