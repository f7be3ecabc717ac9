// Key-handle commands and masked objects in the direct build, through a
// capturing hook: the bytes of every request, the refusals that send
// nothing, and what the replies decode into.
#include "capturing_hook.h"
#include "key_cases.h"

namespace {

using namespace cases;
using namespace keycases;

// Checks the calls that work on a key by its handle, from key info, sharing and owner change to
// extracting and inserting masked objects. A hook stands in for the HSM: it records the requests
// and plays back queued answers. The request tests compare whole messages with shared case tables
// and make sure that bad arguments send nothing. The reply tests script one answer per call and
// look at which outputs are written, since many of the arguments are both input and output. They
// fill those with marker values first, so that an unwanted write shows.
constexpr StatusCode kKeyHandleRequestsBadInput = 0x4000021c;
constexpr StatusCode kKeyHandleRequestsPartial = 0x30000081;
constexpr StatusCode kKeyHandleRequestsTooSmall = 183;

class KeyHandleRequests : public HookTest {};

// Both case tables run through the same check, and their cases succeed without a scripted answer.
// The comparison takes in the whole captured request, so a change of header, lengths or data fails
// here.
TEST_F(KeyHandleRequests, EachRequestCarriesItsLayout) {
    std::vector<KeyCase> all = key_handle_cases();
    for (const KeyCase &c : masked_object_cases()) all.push_back(c);
    for (const KeyCase &c : all) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that the count of 1 below refers to this call alone.
        sent().clear();
        EXPECT_EQ(c.call(nullptr), 0u);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0], c.expected);
    }
}

TEST_F(KeyHandleRequests, RefusedBeforeAnythingIsSent) {
    // Static storage throughout, because the row lambdas capture nothing. The object is longer
    // than the largest length passed, 8168.
    static const Bytes obj = pattern(8200, 1);
    static uint8_t buf[64];
    static uint32_t len = 64;
    static uint64_t handle;
    // Nine entries, one more than a share accepts, so the rows with a count of 9 still point at
    // real storage.
    static uint32_t sessions[9];
    static uint16_t users[9];
    static uint8_t count = 8, m;
    struct Row {
        const char *name;
        std::function<StatusCode()> call;
        StatusCode expected;
    };
    // Some rules are about pairs of arguments. Sharing needs at least one user or session, at most
    // eight of each, and an array wherever a count is given. The check bytes of an owner change
    // need a pointer together with a length that is neither 0 nor above the limit, which 9
    // exceeds. A masked object must have the form 8 + 16 * n, so 20 fails with 12 bytes left over,
    // while the 24 used in the null-pointer rows is valid and leaves the pointer as the only
    // fault.
    const Row rows[] = {
        {"key info without session count",
         [] { return Zym2GetKeyInfo(kSession, 5, sessions, nullptr, users, &count, &m, nullptr); },
         kKeyHandleRequestsBadInput},
        {"key info without user count",
         [] { return Zym2GetKeyInfo(kSession, 5, sessions, &count, users, nullptr, &m, nullptr); },
         kKeyHandleRequestsBadInput},
        {"key info without M value out",
         [] {
             // The M value has no optional form: a null pointer for it is refused even though both
             // counts are present.
             return Zym2GetKeyInfo(kSession, 5, sessions, &count, users, &count, nullptr, nullptr);
         },
         kKeyHandleRequestsBadInput},
        {"key info without use-key M value out",
         [] {
             return Zym2GetKeyInfoWithMValue(kSession, 5, sessions, &count, users, &count, &m,
                                             nullptr, nullptr);
         },
         kKeyHandleRequestsBadInput},
        {"share with nobody",
         [] { return Zym2ShareKey(kSession, 5, 1, sessions, 0, users, 0, nullptr); },
         kKeyHandleRequestsBadInput},
        {"share with 9 users",
         [] { return Zym2ShareKey(kSession, 5, 1, nullptr, 0, users, 9, nullptr); },
         kKeyHandleRequestsBadInput},
        {"share with 9 sessions",
         [] { return Zym2ShareKey(kSession, 5, 1, sessions, 9, nullptr, 0, nullptr); },
         kKeyHandleRequestsBadInput},
        {"share with users but no array",
         [] { return Zym2ShareKey(kSession, 5, 1, nullptr, 0, nullptr, 1, nullptr); },
         kKeyHandleRequestsBadInput},
        {"share with sessions but no array",
         [] { return Zym2ShareKey(kSession, 5, 1, nullptr, 1, users, 1, nullptr); },
         kKeyHandleRequestsBadInput},
        {"owner change with 9 check bytes",
         [] { return Zym2ModifyKeyOwner(kSession, 5, 1, buf, 9, nullptr); }, 0x40000206},
        {"owner change with bytes of length 0",
         [] { return Zym2ModifyKeyOwner(kSession, 5, 1, buf, 0, nullptr); }, 0x40000206},
        {"owner change with a length and no bytes",
         [] { return Zym2ModifyKeyOwner(kSession, 5, 1, nullptr, 3, nullptr); }, 0x40000206},
        {"extract without buffer",
         [] { return Zym2ExtractMaskedObject(kSession, 5, 0, nullptr, &len); },
         kKeyHandleRequestsBadInput},
        {"extract without length",
         [] { return Zym2ExtractMaskedObjectWithUserInfo(kSession, 5, buf, nullptr, nullptr); },
         kKeyHandleRequestsBadInput},
        {"daemon's extract without target and buffer",
         [] { return Zym2ExtractMaskedObjectWithUserInfo2(kSession, 5, nullptr, &len, nullptr); },
         kKeyHandleRequestsBadInput},
        {"insert of 20 bytes",
         [] { return Zym2InsertMaskedObject(kSession, &handle, obj.data(), 20, 0); },
         kKeyHandleRequestsBadInput},
        {"insert of 4 bytes",
         [] { return Zym2InsertMaskedObject(kSession, &handle, obj.data(), 4, 0); },
         kKeyHandleRequestsBadInput},
        {"insert of 0 bytes",
         [] { return Zym2InsertMaskedObject(kSession, &handle, obj.data(), 0, 0); },
         kKeyHandleRequestsBadInput},
        {"insert without object",
         [] { return Zym2InsertMaskedObject(kSession, &handle, nullptr, 24, 0); },
         kKeyHandleRequestsBadInput},
        {"insert without handle",
         [] { return Zym2InsertMaskedObject(kSession, nullptr, obj.data(), 24, 0); },
         kKeyHandleRequestsBadInput},
        // 8168 = 8 + 16 * 510 fits the form but not the request.
        {"insert of 8168 bytes",
         [] { return Zym2InsertMaskedObject(kSession, &handle, obj.data(), 8168, 0); }, 0x40000232},
        {"insert under object number 102400",
         [] {
             // The handle is an input as well, so it must be set before the call. The low part
             // 0x19000 is 102400, and the bit above it does not hide the number from the check.
             handle = 0x08019000;
             return Zym2InsertMaskedObjectWithUserInfo(kSession, &handle, obj.data(), 24, 1,
                                                       nullptr);
         },
         kKeyHandleRequestsBadInput},
        {"insert under object number 102400 without flags",
         [] {
             // The same number without the high bit, through the plain insert call, which applies
             // the same limit.
             handle = 0x19000;
             return Zym2InsertMaskedObject(kSession, &handle, obj.data(), 24, 0);
         },
         kKeyHandleRequestsBadInput},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        EXPECT_EQ(r.call(), r.expected);
        // The return code alone would not show whether the request had gone out before the
        // refusal.
        EXPECT_TRUE(sent().empty());
    }
    // 8152 bytes (8 + 16 * 509) is the largest object sent.
    handle = 0;
    EXPECT_EQ(Zym2InsertMaskedObject(kSession, &handle, obj.data(), 8152, 0), 0u);
    ASSERT_EQ(sent().size(), 1u);
    // The request adds 36 bytes to the object, giving 8188. The next length of the valid form,
    // 8168, would make 8204 and pass the 8192 bytes a request may hold.
    EXPECT_EQ(sent()[0].dlen, 8188);
}

// A key-info reply: `sessions` handles, `users` ids (owner first), the two
// M values.
Answer key_info_reply(uint8_t sessions, uint8_t users, uint8_t manage_m, uint8_t use_m) {
    Layout l(68);
    // One byte holds two counts, users in the high half and the M value in the low half: 2 users
    // with M value 2 give 0x22. Neither may exceed 15 here.
    l.u8(12, sessions).u8(13, static_cast<uint8_t>(users << 4 | manage_m)).u8(64, use_m);
    // Eight sessions and eight users are filled in whatever the counts say, so a decoder that
    // copies too many entries brings in values that are not zero.
    for (uint32_t i = 0; i < 8; ++i) l.be32(16 + 4 * i, 0x01000100 + i);
    for (uint32_t i = 0; i < 8; ++i) l.be16(48 + 2 * i, static_cast<uint16_t>(0x30 + i));
    return reply_word(0, l);
}

TEST_F(KeyHandleRequests, KeyInfoDecodesSessionsUsersAndMValues) {
    uint32_t sessions[8] = {};
    uint16_t users[8] = {};
    // The capacities go in through the same variables that return the counts; 0xEE marks M values
    // not yet written.
    uint8_t s = 8, u = 8, manage = 0xEE, use = 0xEE;
    answer(key_info_reply(3, 2, 2, 5));
    EXPECT_EQ(
        Zym2GetKeyInfoWithMValue(kSession, 5, sessions, &s, users, &u, &manage, &use, nullptr), 0u);
    EXPECT_EQ(s, 3);
    EXPECT_EQ(sessions[2], 0x01000102u);
    // The reply does hold a fourth session, so a zero here proves that copying stopped at the
    // count of 3.
    EXPECT_EQ(sessions[3], 0u);
    EXPECT_EQ(u, 2);
    EXPECT_EQ(users[0], 0x30);
    EXPECT_EQ(users[1], 0x31);
    EXPECT_EQ(users[2], 0);
    EXPECT_EQ(manage, 2);
    EXPECT_EQ(use, 5);

    // Without buffers only the counts; none copied.
    s = u = 0;
    answer(key_info_reply(5, 3, 1, 0));
    EXPECT_EQ(Zym2GetKeyInfo(kSession, 5, nullptr, &s, nullptr, &u, &manage, nullptr), 0u);
    EXPECT_EQ(s, 5);
    EXPECT_EQ(u, 3);
    EXPECT_EQ(manage, 1);
}

// The reply holds eight sessions and eight users: a count above that
// names entries that are not there, so the count returned is what was
// copied, with or without a buffer.
TEST_F(KeyHandleRequests, KeyInfoCountsStopAtTheEntriesCopied) {
    uint32_t sessions[8] = {};
    uint16_t users[8] = {};
    uint8_t s = 8, u = 8, manage = 0;
    // 15 is the most the 4-bit user count can express and 255 the most for the session byte, so
    // both are tested at their extreme.
    answer(key_info_reply(255, 15, 1, 0));
    EXPECT_EQ(Zym2GetKeyInfo(kSession, 5, sessions, &s, users, &u, &manage, nullptr), 0u);
    EXPECT_EQ(s, 8);
    EXPECT_EQ(u, 8);
    // The last of the eight entries, 0x01000100 + 7, shows that the limit does not cut off one
    // entry too many.
    EXPECT_EQ(sessions[7], 0x01000107u);
    EXPECT_EQ(users[7], 0x37);
    s = u = 0;
    // 9 is the first session count beyond the eight entries, here without buffers.
    answer(key_info_reply(9, 15, 1, 0));
    EXPECT_EQ(Zym2GetKeyInfo(kSession, 5, nullptr, &s, nullptr, &u, &manage, nullptr), 0u);
    EXPECT_EQ(s, 8);
    EXPECT_EQ(u, 8);
}

// The decoder goes through the reply in a fixed order: sessions, M value, users. The first part
// that does not fit ends it with 183, so the outputs before that point are written and those after
// it keep their old values.
TEST_F(KeyHandleRequests, KeyInfoBufferTooSmall) {
    uint32_t sessions[8];
    uint16_t users[8];
    std::fill(std::begin(sessions), std::end(sessions), 0xEEEEEEEE);
    std::fill(std::begin(users), std::end(users), 0xEEEE);
    // 5 sessions into room for 2: 183 and the count, nothing else filled.
    uint8_t s = 2, u = 8, manage = 0xEE;
    answer(key_info_reply(5, 2, 3, 0));
    EXPECT_EQ(Zym2GetKeyInfo(kSession, 5, sessions, &s, users, &u, &manage, nullptr),
              kKeyHandleRequestsTooSmall);
    EXPECT_EQ(s, 5);
    // The user count was not reached, so it still holds the capacity; after 183 a caller can rely
    // only on the count that was too small.
    EXPECT_EQ(u, 8);
    EXPECT_EQ(manage, 0xEE);
    EXPECT_EQ(sessions[0], 0xEEEEEEEEu);
    EXPECT_EQ(users[0], 0xEEEE);

    // Room for the sessions but not for 4 users: the M value is written,
    // the users are not.
    s = 8;
    u = 3;
    answer(key_info_reply(1, 4, 3, 0));
    EXPECT_EQ(Zym2GetKeyInfo(kSession, 5, sessions, &s, users, &u, &manage, nullptr),
              kKeyHandleRequestsTooSmall);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(sessions[0], 0x01000100u);
    EXPECT_EQ(manage, 3);
    EXPECT_EQ(u, 4);
    EXPECT_EQ(users[0], 0xEEEE);

    // A failed request fills nothing.
    s = u = 8;
    manage = 0xEE;
    // The reply names one session, but the error word comes first and its fields are not read.
    answer(reply_word(0x81, Layout(68).u8(12, 1)));
    EXPECT_EQ(Zym2GetKeyInfo(kSession, 5, sessions, &s, users, &u, &manage, nullptr), 0x81u);
    EXPECT_EQ(s, 8);
    EXPECT_EQ(manage, 0xEE);
}

TEST_F(KeyHandleRequests, SharePassesPartialSuccessToTheReplyWord) {
    static const uint16_t u[1] = {4};
    // Status and reply word are separate here: the status says partial success, and the word at
    // byte 0 of the payload is 0.
    answer(Answer{0, kKeyHandleRequestsPartial, Layout(16)});
    EXPECT_EQ(Zym2ShareKey(kSession, 5, 1, nullptr, 0, u, 1, nullptr), 0u);
    // With a nonzero reply word the partial status does not hide the error.
    answer(Answer{0, kKeyHandleRequestsPartial, Layout(16).be32(0, 0x99)});
    EXPECT_EQ(Zym2ShareKey(kSession, 5, 1, nullptr, 0, u, 1, nullptr), 0x99u);
    // Delete is no cluster-wide change: 0x30000081 stays a failure.
    answer(Answer{0, kKeyHandleRequestsPartial, Layout(16)});
    EXPECT_EQ(Zym2DeleteKey(kSession, 5), kKeyHandleRequestsPartial);
}

TEST_F(KeyHandleRequests, InsertWritesTheNewHandleOnSuccessAndPartialSuccess) {
    // 40 bytes are 8 + 16 * 2, a valid length, so the rows depend on the answers alone.
    static const Bytes obj = pattern(40, 7);
    struct Row {
        const char *name;
        Answer answer;
        StatusCode expected;
        uint64_t handle;
    };
    // The handle is at byte 12 where reply_word adds its 4-byte word in front, and at byte 16
    // where the payload is written out whole; both name the same place. The failing rows carry a
    // handle too, so 0x77 surviving proves that it was ignored.
    const Row rows[] = {
        {"success", reply_word(0, Layout(20).be64(12, 0x0800002A)), 0, 0x0800002A},
        {"partial success on some nodes",
         Answer{0, kKeyHandleRequestsPartial, Layout(24).be64(16, 0x2B)}, kKeyHandleRequestsPartial,
         0x2B},
        {"partial success from the transport",
         Answer{kKeyHandleRequestsPartial, 0, Layout(24).be64(16, 0x2C)}, kKeyHandleRequestsPartial,
         0x2C},
        {"refused by the HSM", reply_word(0x81, Layout(20).be64(12, 0x2D)), 0x81, 0x77},
        {"status", Answer{0, 0x40000042, Layout(24).be64(16, 0x2E)}, 0x40000042, 0x77},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Both the object number sent with the request and the marker for an untouched output.
        uint64_t handle = 0x77;
        uint32_t id = 0;
        answer(r.answer);
        EXPECT_EQ(Zym2InsertMaskedObjectWithUserInfo(kSession, &handle, obj.data(), 40, 1, &id),
                  r.expected);
        EXPECT_EQ(handle, r.handle);
        // The id is handed out for failed requests too, so a caller can match them with the hook's
        // record.
        EXPECT_EQ(id, log().ids.back());
    }
}

TEST_F(KeyHandleRequests, ExtractReturnsTheObjectAndItsLength) {
    uint8_t buf[64] = {};
    uint32_t len = sizeof buf;
    uint32_t id = 0;
    // The length stands at byte 12 and the object follows at 16.
    answer(reply_word(0, Layout(16 + 40).be32(12, 40).put(16, pattern(40, 0x50))));
    EXPECT_EQ(Zym2ExtractMaskedObjectWithUserInfo(kSession, 5, buf, &len, &id), 0u);
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(Bytes(buf, buf + 40), pattern(40, 0x50));
    EXPECT_EQ(id, log().ids.back());

    // A size query learns the length.
    len = 0;
    answer(reply_word(0, Layout(16).be32(12, 1000)));
    EXPECT_EQ(Zym2ExtractMaskedObject(kSession, 5, 0, buf, &len), 0u);
    EXPECT_EQ(len, 1000u);

    // A length the buffer cannot hold is no success.
    len = sizeof buf;
    answer(reply_word(0, Layout(16 + 64).be32(12, 1000)));
    // The HSM reported success, but only 64 of 1000 bytes could have arrived, so the call replaces
    // the result and leaves the needed length for a second try.
    EXPECT_EQ(Zym2ExtractMaskedObject(kSession, 5, 0, buf, &len), 0x4000020eu);
    EXPECT_EQ(len, 1000u);

    // The request id is written even when the transport fails; the length
    // is left.
    len = sizeof buf;
    id = 0;
    answer(Answer{0x40000042, 0, {}});
    EXPECT_EQ(Zym2ExtractMaskedObjectWithUserInfo(kSession, 5, buf, &len, &id), 0x40000042u);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(id, log().ids.back());
}

}  // namespace
