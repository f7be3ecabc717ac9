// The request builders' frame in the direct build, through a capturing
// hook: the result order, targets, the request-id store, the input limit,
// non-blocking requests without an id, and partial cluster success.
#include <cstring>

#include "capturing_hook.h"

namespace {

using namespace cases;

constexpr StatusCode kPartial = 0x30000081;

class RequestFrame : public HookTest {};

TEST_F(RequestFrame, TargetEndsTheCallAndLeavesTheOutputs) {
    // The HSM would refuse and hand back a nonce; with a target none of it
    // reaches the caller.
    answer(reply_word(163, Layout(148).be16(12, 4).put(20, {1, 2, 3, 4})));
    uint8_t nonce[128];
    std::memset(nonce, 0xEE, sizeof nonce);
    uint32_t id = 0xAAAA;
    int dummy_target = 0;
    LoginArgs a{};
    a.handle = kSession;
    a.name = "cu1";
    a.name_len = 3;
    a.password = reinterpret_cast<const uint8_t *>("password");
    a.password_len = 8;
    a.nonce = nonce;
    a.nonce_len = 128;
    a.target = &dummy_target;
    a.request_id = &id;
    a.user_type = 1;
    EXPECT_EQ(ZymLoginHSM(&a), 0u);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(a.nonce_len, 128);
    EXPECT_EQ(nonce[0], 0xEE);
    EXPECT_EQ(id, 0xAAAAu) << "no request id with a target";

    // A busy answer is not resent either.
    answer(Answer{0, 0x40000053, {}});
    EXPECT_EQ(Zym2LogoutHSMNew(kSession, &dummy_target), 0u);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(log().pauses, 0u);

    // A failed send is still the caller's result.
    answer(Answer{0x40000042, 0, {}});
    EXPECT_EQ(Zym2AuthorizeSession(kSession, 9, &dummy_target), 0x40000042u);
}

TEST_F(RequestFrame, ResultOrder) {
    struct Row {
        const char *name;
        Answer answer;
        StatusCode expected;
    };
    const Row rows[] = {
        // a stale reply word of 0 and a status are both behind a send failure
        {"transport error", Answer{0x40000042, 0x99, Layout(4)}, 0x40000042},
        {"status before reply word", Answer{0, 0x99, Layout(4).be32(0, 5)}, 0x99},
        {"reply word", reply_word(5), 5},
        {"success", reply_word(0), 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint8_t reply[32];
        std::memset(reply, 0, sizeof reply);
        answer(r.answer);
        EXPECT_EQ(Zym2GetSessionInfo2(kSession, reply, 0, nullptr), r.expected);
    }
}

TEST_F(RequestFrame, RequestIdIsStoredAfterEverySendWithoutTarget) {
    uint32_t id = 0;
    answer(Answer{0, 0x99, {}});
    const uint8_t pw[] = "password";
    EXPECT_EQ(Zym2LoginHSM4(kSession, 1, "cu1", 3, pw, 8, &id), 0x99u);
    EXPECT_EQ(id, log().ids.back()) << "stored on a failing status too";

    answer(Answer{0x40000046, 0, {}});
    EXPECT_EQ(Zym2LogoutHSM3(kSession, &id), 0x40000046u);
    EXPECT_EQ(id, log().ids.back());
}

TEST_F(RequestFrame, InputLimitOf8192Bytes) {
    // body 352 + password + signature + user data
    struct Row {
        uint32_t password, signature, user_data;
        StatusCode expected;
    };
    const Row rows[] = {
        {7840, 0, 0, 0},
        {7841, 0, 0, 0x40000232},
        {7000, 800, 40, 0},
        {7000, 800, 41, 0x40000232},
    };
    static uint8_t big[8192];
    for (const Row &r : rows) {
        SCOPED_TRACE(r.password + r.signature + r.user_data);
        sent().clear();
        AuthorizeUserArgs a{};
        a.handle = kSession;
        a.name = "au1";
        a.name_len = 3;
        a.password = big;
        a.password_len = r.password;
        a.signature = big;
        a.signature_len = r.signature;
        a.user_data = big;
        a.user_data_len = r.user_data;
        EXPECT_EQ(ZymAuthorizeUser(&a), r.expected);
        if (r.expected == 0) {
            ASSERT_EQ(sent().size(), 1u);
            EXPECT_EQ(sent()[0].dlen, 8192);
        } else {
            EXPECT_TRUE(sent().empty());
        }
    }
}

TEST_F(RequestFrame, NonBlockingNeedsARequestId) {
    static uint8_t reply[4664], request[52], out40[40], block[256];
    OpenSessionV2Args v2{kApp, 0};
    EncryptSessionV2Args record{};
    const std::function<StatusCode(uint32_t *)> calls[] = {
        [](uint32_t *id) { return Zym2GetSessionInfo2(kSession, reply, 1, id); },
        [](uint32_t *id) { return Zym2OpenEncryptSession2(kApp, 1, reply, 0, nullptr, id); },
        [&](uint32_t *id) { return Zym2OpenSessionV2(1, id, &v2, reply); },
        [](uint32_t *id) { return Zym2GetServerParams(1, id, request, reply); },
        [](uint32_t *id) {
            return Zym2EncryptSession(kSession, 1, block, block, block, block, 4, out40, out40, id);
        },
        [&](uint32_t *id) { return Zym2EncryptSessionV2(1, id, &record, reply); },
    };
    for (const auto &call : calls) {
        sent().clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(call(nullptr), 0x40000206u);
        EXPECT_NE(captured_stdout().find("null request_id pointer in non blocking request"),
                  std::string::npos);
        EXPECT_TRUE(sent().empty());

        // With an id the request goes, pending, and the id comes back.
        answer(Answer{0, 0x40000080, {}});
        uint32_t id = 0;
        EXPECT_EQ(call(&id), 0x40000080u);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(id, log().ids.back());
    }
}

// A builder that takes partial cluster success reads on as if it were 0.
StatusCode partial_request(uint16_t opcode, bool accept, uint8_t *reply) {
    zym2::Request r(opcode, kSession);
    r.out(reply, 20);
    if (accept) r.accept_partial();
    return r.send();
}

TEST_F(RequestFrame, PartialClusterSuccessOnlyWhereAccepted) {
    struct Row {
        const char *name;
        uint16_t opcode;
        bool accept;
        Answer answer;
        StatusCode expected;
    };
    const Row rows[] = {
        {"accepted status", 15, true, Answer{0, kPartial, Layout(20).be32(16, 0x1234)}, 0},
        {"accepted transport result", 23, true, Answer{kPartial, 0, Layout(20)}, 0},
        {"accepted, HSM failed", 241, true, Answer{0, kPartial, Layout(4).be32(0, 164)}, 164},
        {"not accepted", 15, false, Answer{0, kPartial, Layout(20)}, kPartial},
        {"opcode outside the list", 13, true, Answer{0, kPartial, Layout(20)}, kPartial},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint8_t reply[20] = {};
        answer(r.answer);
        EXPECT_EQ(partial_request(r.opcode, r.accept, reply), r.expected);
    }
    // The session calls take no partial success.
    answer(Answer{0, kPartial, Layout(16)});
    EXPECT_EQ(Zym2AuthorizeSession(kSession, 1, nullptr), kPartial);
    answer(Answer{0, kPartial, Layout(16)});
    EXPECT_EQ(Zym2LogoutHSM2(kSession), kPartial);
}

TEST_F(RequestFrame, KeyNodeFormAndBodyWriter) {
    uint8_t body[40];
    zym2::Body b(body);
    b.flags(0x00000020).handle(0xC1234567).u16(16, 0xABCD).u64(18, 0x0102030405060708);
    b.text(26, "a-long-name", 20, 8);
    Bytes expected = Layout(40)
                         .be32(8, 0x20)
                         .be32(12, 0x01234567)
                         .be16(16, 0xABCD)
                         .be64(18, 0x0102030405060708)
                         .text(26, "a-long-");
    EXPECT_EQ(Bytes(body, body + 40), expected);

    uint8_t reply[16] = {};
    zym2::Request r(17, 0xC1234567);
    EXPECT_EQ(r.in(b).out(reply, sizeof reply).key(0x28000001).key_node(5).send(), 0u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].handle, 0x01234567u);
    EXPECT_EQ(sent()[0].key_handle, 0x28000001u);
    EXPECT_EQ(sent()[0].dlen, 40);
}

}  // namespace

namespace {

// Outputs and the reply length are 16-bit on the wire: a capacity of 64 KiB
// or more is named as the most they hold, given up by the largest output,
// never cut to its low bits (which would tell the HSM there is little or no
// room and have a caller retry forever with the length it asks for).
TEST_F(RequestFrame, OutputsBeyondTheSixteenBitFieldsAreFitted) {
    static uint8_t big[0x20000];
    struct Row {
        const char *name;
        uint16_t req_class;
        std::vector<uint32_t> named, sent;
        uint16_t rlen;
    };
    const Row rows[] = {
        {"64 KiB alone", REQ_CLASS_MGMT, {0x10000}, {0xFFFF}, 0xFFFF},
        {"buffer between reply and attestation", REQ_CLASS_MGMT, {20, 70000, 64},
         {20, 0xFFFF - 84, 64}, 0xFFFF},
        {"exactly the most", REQ_CLASS_MGMT, {20, 0xFFFF - 20}, {20, 0xFFFF - 20}, 0xFFFF},
        {"two large", REQ_CLASS_MGMT, {0x10000, 0x18000}, {0xFFFF, 0}, 0xFFFF},
        {"Secure Machine answers may be longer", REQ_CLASS_CLUSTER_SM, {20, 70000},
         {20, 70000}, static_cast<uint16_t>(70020)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        zym2::Request req(1, kSession, r.req_class);
        uint32_t at = 0;
        for (uint32_t n : r.named) {
            req.out(big + at, n);
            at += n < 0x100 ? n : 0;  // small ones apart, large ones may share
        }
        EXPECT_EQ(req.send(), 0u);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].outputs, r.sent);
        EXPECT_EQ(sent()[0].rlen, r.rlen);
        EXPECT_EQ(sent()[0].param2, r.rlen);
    }
}

}  // namespace
