// Sessions, login, contexts and completion in the direct build, through a
// capturing hook: the bytes of every request, the refusals that send
// nothing, the decoded outputs, and the busy resend with a counting pause.
#include <cstring>

#include "capturing_hook.h"

namespace {

using namespace cases;

// The calls return this themselves for most refused arguments, before a request goes out.
constexpr StatusCode kBadInput = 0x4000021c;
// Busy can arrive as the status or as the reply word, and both lead to a resend.
constexpr StatusCode kBusy = 0x40000053;

// Answers queued with answer() are used up one per send, in order. A send with none queued gets
// log().usual, which means success unless a test replaces it.
class SessionRequests : public HookTest {};

TEST_F(SessionRequests, EachRequestCarriesItsLayout) {
    for (const Case &c : session_cases()) {
        SCOPED_TRACE(c.name);
        // Emptied per case, so that the size check and sent()[0] speak of this call alone.
        sent().clear();
        EXPECT_EQ(c.call(nullptr), 0u);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0], c.expected);
    }
}

TEST_F(SessionRequests, RefusedBeforeAnythingIsSent) {
    // Static, so the captureless lambdas below can use it. 485 is one byte more than the area
    // holds; with the 256-byte factor 484 - 256 = 228 remain, which makes 229 the first refused
    // length there.
    static const Bytes pw = pattern(485, 'p');
    static const Bytes factor = pattern(256, 1);
    struct Row {
        const char *name;
        std::function<StatusCode()> call;
        StatusCode expected;
    };
    const Row rows[] = {
        {"password over the 484-byte area",
         [] { return Zym2LoginHSM(kSession, 1, "cu1", 3, pw.data(), 485); }, kBadInput},
        {"password over 228 bytes with a second factor",
         [] { return Zym2LoginHSM2(kSession, 1, "cu1", 3, pw.data(), 229, factor.data()); },
         kBadInput},
        {"login without password", [] { return Zym2LoginHSM(kSession, 1, "cu1", 3, nullptr, 0); },
         kBadInput},
        {"login name length not the name's",
         [] { return Zym2LoginHSM(kSession, 1, "cu1", 4, pw.data(), 8); }, kBadInput},
        {"login name of 32 characters",
         [] {
             // The literal has 34 characters and the length says 32. The result is the code for a
             // long name, not the kBadInput of the mismatch row above, so the limit is tested
             // before the length is compared with the name.
             return Zym2LoginHSM(kSession, 1, "0123456789012345678901234567890123", 32, pw.data(),
                                 8);
         },
         0x44400084},
        {"login nonce buffer above 128 bytes",
         [] {
             static uint8_t nonce[129];
             // The initialiser is positional: 129 lands in nonce_len, one over the limit.
             // Reordering the fields of LoginArgs means changing this line too.
             LoginArgs a{kSession, 3,     "cu1",   pw.data(), nullptr, 8,
                         129,      nonce, nullptr, nullptr,   1,       0};
             return ZymLoginHSM(&a);
         },
         kBadInput},
        {"logout as user type 3", [] { return Zym2LogoutHSM(kSession, 3); }, kBadInput},
        {"close with a 129-byte nonce",
         [] {
             CloseSessionArgs a{};
             a.handle = kSession;
             a.nonce_len = 129;
             return Zym2CloseSessionWithExtNonce(&a);
         },
         kBadInput},
        {"close own request without a record",
         [] {
             CloseSessionArgs a{};
             a.handle = kSession;
             // own_request announces a request record from the caller, but a{} left req and reply
             // null.
             a.own_request = 1;
             return Zym2CloseSessionWithExtNonce(&a);
         },
         kBadInput},
        {"open with a 129-byte nonce override",
         [] {
             static LoginNonce n{129, {}};
             static uint32_t s;
             OpenSessionArgs a{1, kApp, 2, 0, &n, &s, nullptr};
             return Zym2OpenSession6(&a);
         },
         kBadInput},
        {"open without session out", [] { return Zym2OpenSession2(kApp, nullptr); }, kBadInput},
        {"open for a handle without application",
         [] {
             static uint32_t s;
             return Zym2OpenSession2(0xC0003FFF, &s);
         },
         0x4000021b},
        {"session information without record", [] { return Zym2GetSessionInfo(kSession, nullptr); },
         kBadInput},
        {"session information of handle 0",
         [] {
             static uint8_t r[32];
             return Zym2GetSessionInfo2(0, r, 0, nullptr);
         },
         kBadInput},
        {"partition name length not the name's",
         [] { return Zym2ClosePartitionSessions(kSession, "PARTITION_1", 10); }, kBadInput},
        {"authorize user name length not the name's",
         [] {
             AuthorizeUserArgs a{};
             a.name = "au1";
             a.name_len = 2;
             a.password = pw.data();
             return ZymAuthorizeUser(&a);
         },
         kBadInput},
        {"authorize user nonce above 128 bytes",
         [] {
             static uint8_t nonce[200];
             AuthorizeUserArgs a{};
             a.name = "au1";
             a.name_len = 3;
             a.password = pw.data();
             a.nonce = nonce;
             // The same excess that login refuses with kBadInput has its own code here, the one
             // both calls also use for a returned nonce that is too long.
             a.nonce_len = 129;
             return ZymAuthorizeUser(&a);
         },
         0x44400085},
        {"allocate without context out", [] { return Zym2AllocContextNew(kSession, nullptr); },
         kBadInput},
        {"pre-master without secret out",
         [] { return Zym2GeneratePremasterSecret(kSession, 1, 3, 3, nullptr); }, kBadInput},
        {"HSM information without record", [] { return Zym2GetHSMInfo2(kSession, nullptr); },
         kBadInput},
        {"partition information of 16 characters",
         [] {
             static PartitionInfo info;
             return Zym2GetPartitionInfo(kSession, "PARTITION_12345", 16, &info);
         },
         kBadInput},
        {"encrypt session V2 longer than one request",
         [] {
             static EncryptSessionV2Args a{};
             static uint8_t out[80];
             // The length field is four raw bytes. 0xFFFFFFF0 lies so close to the 32-bit limit
             // that adding 16 wraps to 0, so a size check on a wrapped sum would let it through.
             std::memcpy(a.length, "\xff\xff\xff\xf0", 4);
             return Zym2EncryptSessionV2(0, nullptr, &a, out);
         },
         kBadInput},
        {"results without array",
         [] {
             uint32_t n;
             return Zym2GetAllResults(0, nullptr, 12, &n);
         },
         0x40000206},
        {"results of 0 bytes",
         [] {
             ResultEntry e[2];
             uint32_t n;
             return Zym2GetAllResults(0, e, 0, &n);
         },
         0x40000180},
        {"results of 13 bytes",
         [] {
             // The size counts bytes, not entries, and 13 bytes are no whole number of entries. It
             // shares its code with a size of 0.
             ResultEntry e[2];
             uint32_t n;
             return Zym2GetAllResults(0, e, 13, &n);
         },
         0x40000180},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        // Refusals may print a message. It is captured to keep the test output quiet and dropped
        // below without being checked; the capture must end in each round, because gtest allows
        // one at a time.
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.call(), r.expected);
        captured_stdout();
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(SessionRequests, PasswordsThatFillTheAreaExactly) {
    static const Bytes pw = pattern(484, 'p');
    static const Bytes factor = pattern(256, 1);
    EXPECT_EQ(Zym2LoginHSM(kSession, 1, "cu1", 3, pw.data(), 484), 0u);
    EXPECT_EQ(Zym2LoginHSM2(kSession, 1, "cu1", 3, pw.data(), 228, factor.data()), 0u);
    // A length of 0 is accepted as long as the password pointer is set; the null pointer in the
    // refusal table is not. The area is still sent at its full 484 bytes.
    EXPECT_EQ(Zym2LoginHSM(kSession, 1, "cu1", 3, pw.data(), 0), 0u);
    ASSERT_EQ(sent().size(), 3u);
    // Lists the lengths of the pieces a request was gathered from, to show how the area is
    // divided.
    auto sizes = [](const Captured &c) {
        std::vector<size_t> v;
        for (const Bytes &b : c.inputs) v.push_back(b.size());
        return v;
    };
    EXPECT_EQ(sizes(sent()[0]), (std::vector<size_t>{64, 484, 1}));
    EXPECT_EQ(sizes(sent()[1]), (std::vector<size_t>{64, 228, 256, 1}));
    EXPECT_EQ(sizes(sent()[2]), (std::vector<size_t>{64, 484, 1}));
    // All three add up to the same total: 64 + 484 + 1 and 64 + 228 + 256 + 1 are both 549.
    for (const Captured &c : sent()) EXPECT_EQ(c.dlen, 549);
}

TEST_F(SessionRequests, OpenWritesTheSessionWithTheDeviceBits) {
    uint32_t session = 0xFFFF;
    answer(reply_word(5));
    EXPECT_EQ(Zym2OpenSession2(kApp, &session), 5u);
    EXPECT_EQ(session, 0xFFFFu) << "written only on success";

    // The reply holds the session big-endian at offset 12, without device bits. Those of kApp are
    // added: 0x01000042 becomes 0x41000042.
    answer(reply_word(0, Layout(16).be32(12, 0x01000042)));
    EXPECT_EQ(Zym2OpenSession2(kApp, &session), 0u);
    EXPECT_EQ(session, 0x41000042u);

    // The V2 form turns reply bytes 16-19 into the handle in host order.
    uint8_t reply[24] = {};
    OpenSessionV2Args a{kApp, 0};
    answer(reply_word(0, Layout(20).be32(12, 0x01000043)));
    EXPECT_EQ(Zym2OpenSessionV2(0, nullptr, &a, reply), 0u);
    uint32_t v2;
    std::memcpy(&v2, reply + 16, 4);
    EXPECT_EQ(v2, 0x41000043u);
    // The call changes the caller's record: app_handle comes back as kAppPart, so it has to be set
    // again before the record is used for another open.
    EXPECT_EQ(a.app_handle, kAppPart);
}

TEST_F(SessionRequests, OpenFormsThatTakeTheTableOnlySendFourBytesOfAnEmptyEntry) {
    // A reference into the shared table, so what the call writes to the entry can be seen
    // afterwards.
    LoginNonce &n = login_nonce[kAppDev][kAppIndex];
    n.length = 0;
    // Five bytes are stored under a length of 0; the fifth, 0x55, must not show up in the request.
    std::memcpy(n.nonce, "\x11\x22\x33\x44\x55", 5);
    uint8_t reply[24];
    EXPECT_EQ(Zym2OpenEncryptSession2(kApp, 0, reply, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].inputs.at(1), nonce_element({0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(sent()[0].dlen, 52);
    // The length used for the empty entry is written back, so the table no longer counts it as
    // empty.
    EXPECT_EQ(n.length, 4);
}

TEST_F(SessionRequests, LoginAndAuthorizeUserCopyTheReturnedNonce) {
    static const uint8_t pw[] = "password";
    // Both lambdas give their call the same shape, so that one loop can test them. *len goes in as
    // the buffer size and comes out as whatever the call left in nonce_len; the record is a local,
    // so it has to be copied back.
    auto login = [](uint8_t *nonce, uint16_t *len) {
        LoginArgs a{kSession, 3, "cu1", pw, nullptr, 8, *len, nonce, nullptr, nullptr, 1, 0};
        StatusCode rc = ZymLoginHSM(&a);
        *len = a.nonce_len;
        return rc;
    };
    auto authorize = [](uint8_t *nonce, uint16_t *len) {
        AuthorizeUserArgs a{};
        a.handle = kSession;
        a.name = "au1";
        a.name_len = 3;
        a.password = pw;
        a.password_len = 8;
        a.nonce = nonce;
        a.nonce_len = *len;
        StatusCode rc = ZymAuthorizeUser(&a);
        *len = a.nonce_len;
        return rc;
    };
    struct Form {
        const char *name;
        std::function<StatusCode(uint8_t *, uint16_t *)> call;
        const char *too_long_text;
    };
    const Form forms[] = {{"login", login, "Failed to copy response login nonce"},
                          {"authorize user", authorize, "Failed to copy login nonce"}};
    const Bytes returned = pattern(8, 0xC0);
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        uint8_t nonce[16] = {};
        uint16_t len = 8;
        // The reply carries the nonce length as 16 bits at offset 12 and the nonce from offset 20;
        // 148 bytes leave room for 128.
        answer(reply_word(0, Layout(148).be16(12, 8).put(20, returned)));
        EXPECT_EQ(f.call(nonce, &len), 0u);
        EXPECT_EQ(len, 8);
        EXPECT_EQ(Bytes(nonce, nonce + 8), returned);

        // One byte more than the buffer: refused, the length kept.
        std::memset(nonce, 0, sizeof nonce);
        len = 8;
        // The array has 16 bytes but the call was told 8, so 9 must be refused by the stated
        // length. Nothing is copied, not even the part that would fit, and len does not report the
        // size needed.
        answer(reply_word(0, Layout(148).be16(12, 9).put(20, pattern(9, 1))));
        testing::internal::CaptureStdout();
        EXPECT_EQ(f.call(nonce, &len), 0x44400085u);
        EXPECT_NE(captured_stdout().find(f.too_long_text), std::string::npos);
        EXPECT_EQ(len, 8);
        EXPECT_EQ(nonce[0], 0);
    }
}

TEST_F(SessionRequests, DecodedOutputs) {
    // Four big-endian words from offset 12 fill the record in order, so the 2 at offset 16 is the
    // login status.
    answer(reply_word(0, Layout(28).be32(12, 1).be32(16, 2).be32(20, 3).be32(24, 4)));
    SessionInfo info{};
    EXPECT_EQ(Zym2GetSessionInfo(kSession, &info), 0u);
    EXPECT_EQ(info.info0, 1u);
    EXPECT_EQ(info.login_status, 2u);
    EXPECT_EQ(info.info3, 4u);

    uint32_t status = 0;
    answer(reply_word(0, Layout(28).be32(16, 7)));
    EXPECT_EQ(Zym2GetLoginStatus(kSession, &status), 0u);
    EXPECT_EQ(status, 7u);
    answer(reply_word(0, Layout(28)));
    // A null output is accepted here: the request still goes out and its result is returned.
    EXPECT_EQ(Zym2GetLoginStatus(kSession, nullptr), 0u);

    uint64_t context = 0;
    answer(reply_word(0, Layout(20).be64(12, 0x0100000000000400)));
    EXPECT_EQ(Zym2AllocContext(kSession, 99, &context), 0u);
    EXPECT_EQ(context, 0x0100000000000400u);

    // The secret goes straight into the caller's buffer behind the reply.
    uint8_t secret[48] = {};
    // The hook's payload runs on from one output to the next, so the 48 secret bytes are appended
    // right after the 12-byte reply.
    Answer premaster = reply_word(0, Bytes(12));
    Bytes s = pattern(48, 0x30);
    premaster.payload.insert(premaster.payload.end(), s.begin(), s.end());
    answer(premaster);
    EXPECT_EQ(Zym2GeneratePremasterSecret(kSession, 0x400, 3, 3, secret), 0u);
    EXPECT_EQ(Bytes(secret, secret + 48), s);

    PartitionInfo partition{};
    // The record starts at offset 12 of the reply, and its node id 96 bytes further on, at 108.
    answer(reply_word(0, Layout(260).text(12, "PARTITION_1").be32(12 + 96, 3)));
    EXPECT_EQ(Zym2GetPartitionInfo(kSession, "PARTITION_1", 11, &partition), 0u);
    EXPECT_STREQ(partition.name, "PARTITION_1");
    // node_id stays big-endian as received. Read directly on a little-endian host, 3 would appear
    // as 0x03000000.
    EXPECT_EQ(get_be32(reinterpret_cast<uint8_t *>(&partition.node_id)), 3u);
}

TEST_F(SessionRequests, HsmInformationFallsBackToTheShortReplyOnce) {
    // Reply word 183 makes the call ask again with a smaller output; the caller sees the result of
    // the second request.
    answer(reply_word(183));
    answer(
        reply_word(0, Layout(416).text(16, "label-1").text(16 + 82, "3.1-0042").be32(16 + 168, 2)));
    HsmInfo info{};
    EXPECT_EQ(Zym2GetHSMInfo2(kSession, &info), 0u);
    ASSERT_EQ(sent().size(), 2u);
    // The second request offers 420 bytes in both the output and rlen, while param2 stays at 732.
    EXPECT_EQ(sent()[1].outputs, std::vector<uint32_t>{420});
    EXPECT_EQ(sent()[1].rlen, 420);
    EXPECT_EQ(sent()[1].param2, 732);
    EXPECT_STREQ(info.label, "label-1");
    // The version numbers are kept as characters of the text "3.1-0042", not as integers.
    EXPECT_EQ(info.hardware_major, '3');
    EXPECT_EQ(info.hardware_minor, '1');
    EXPECT_STREQ(info.bootloader_version, "0");
    EXPECT_EQ(get_be32(reinterpret_cast<uint8_t *>(&info.fips_state)), 2u);

    // A second 183 is the answer.
    answer(reply_word(183));
    // Two requests were captured above and two more follow, so a total of 4 shows there is no
    // third attempt.
    answer(reply_word(183));
    EXPECT_EQ(Zym2GetHSMInfo2(kSession, &info), 183u);
    EXPECT_EQ(sent().size(), 4u);
}

TEST_F(SessionRequests, BusyAnswersAreResentWithAPauseAfterEach) {
    static const uint8_t pw[] = "password";
    struct Form {
        const char *name;
        std::function<StatusCode(uint32_t *)> call;
    };
    const Form forms[] = {
        {"login", [](uint32_t *id) { return Zym2LoginHSM4(kSession, 1, "cu1", 3, pw, 8, id); }},
        {"logout", [](uint32_t *id) { return Zym2LogoutHSM3(kSession, id); }},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        // Four busy answers, by status and by reply word, then success.
        log() = HookLog{};
        // The fresh HookLog also forgets earlier sends, ids and pauses, so the counts below belong
        // to this step.
        answer(Answer{0, kBusy, {}});
        answer(reply_word(kBusy));
        answer(Answer{0, kBusy, {}});
        // This word stays in the reply buffer, since the next answer writes no payload. Without
        // clearing before a resend it would be read as busy again.
        answer(reply_word(kBusy));
        answer(Answer{0, 0, {}});  // leaves the reply as the resend cleared it
        uint32_t id = 0;
        EXPECT_EQ(f.call(&id), 0u);
        EXPECT_EQ(sent().size(), 5u);
        // Four resends with a pause of 200 ms before each.
        EXPECT_EQ(log().slept_ms, 800u);
        EXPECT_EQ(id, log().ids.back()) << "the id of the last send";

        // Busy for good: the first send and 100 resends.
        log() = HookLog{};
        log().usual = reply_word(kBusy);
        EXPECT_EQ(f.call(nullptr), kBusy);
        EXPECT_EQ(sent().size(), 101u);
        // 100 pauses of 200 ms. The 101st busy answer is returned without another pause.
        EXPECT_EQ(log().slept_ms, 20000u);

        // A send failure while resending ends it with that failure.
        log() = HookLog{};
        answer(Answer{0, kBusy, {}});
        answer(Answer{0, kBusy, {}});
        // A send failure is not treated as busy, so the third send is the last one.
        answer(Answer{0x40000046, 0, {}});
        EXPECT_EQ(f.call(nullptr), 0x40000046u);
        EXPECT_EQ(sent().size(), 3u);
    }
}

TEST_F(SessionRequests, CloseWithTheCallersOwnRequestGoesNonBlocking) {
    // The record and the reply are the caller's, because the request is still pending when the
    // call returns.
    ApiRequest req{};
    uint8_t reply[16];
    CloseSessionArgs a{};
    a.handle = kSession;
    a.nonce_len = 4;
    a.own_request = 1;
    a.req = &req;
    a.reply = reply;
    // The payload holds a failing reply word, 164, next to the pending status; the status is what
    // must come back.
    answer(Answer{0, 0x40000080, reply_word(164).payload});
    EXPECT_EQ(Zym2CloseSessionWithExtNonce(&a), 0x40000080u);
    EXPECT_EQ(req.nonblocking, 1);
    EXPECT_EQ(req.opcode, 38);
    EXPECT_EQ(req.req_id, log().ids.back());
    // The handle is replaced in the caller's record, so the second call below starts from the
    // masked value.
    EXPECT_EQ(a.handle, kMasked);

    answer(Answer{0, 0, reply_word(164).payload});
    EXPECT_EQ(Zym2CloseSessionWithExtNonce(&a), 0u) << "the reply word is not read";
}

TEST_F(SessionRequests, PartitionCloseTearsNothingDownInThisBuild) {
    // A handle of 0 makes device 0 look started, where -1 means not started. If the close took the
    // device down, the state read afterwards would no longer be 0.
    ZYM1_driver_handle[0] = 0;
    EXPECT_EQ(Zym2ClosePartitionSessions(0x01000000 | kMasked, "PARTITION_0", 11), 0u);
    EXPECT_EQ(Zym2GetDriverState(0), 0);
    // The handle table is shared with other tests, so device 0 is marked as not started again.
    ZYM1_driver_handle[0] = -1;
}

TEST_F(SessionRequests, CompletionCallsReachTheHook) {
    // 7 is the hook's own result; getting it back unchanged shows that the call went through to
    // the hook.
    EXPECT_EQ(Zym2CheckForCompletion(3), 7u);
    EXPECT_EQ(Zym2CheckForCompletion2(0, 3), 7u);
    ResultEntry e[3] = {};
    uint32_t n = 0;
    EXPECT_EQ(Zym2GetAllResults(0, e, sizeof e, &n), 7u);
    uint8_t out[256];
    EXPECT_EQ(Zym2GetReqClusterStatus(0, out, 3), 7u);
    EXPECT_EQ(Zym2FlushRequest(3), 0u);
    EXPECT_EQ(Zym2FlushAllRequests(), 0u);
    EXPECT_EQ(Zym2GetDriverState(4), -1);
}

}  // namespace
