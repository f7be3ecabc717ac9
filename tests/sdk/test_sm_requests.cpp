// The Secure Machine calls of the direct build through the capturing hook:
// the bytes of each conversation request, the handshake's in-place
// conversions and its answer copy, the limits, and every configuration
// field at its offset (written only on success).
#include <gtest/gtest.h>

#include <cstring>

#include "capturing_hook.h"
#include "zym2_sm.h"

namespace {

using namespace cases;

constexpr uint32_t kBadInput = 0x40000089;

Captured conversation(uint16_t opcode, uint32_t timeout, std::vector<Bytes> in,
                      std::vector<uint32_t> out) {
    Captured c = mgmt(opcode, kMasked, std::move(in), std::move(out), REQ_CLASS_CLUSTER_SM);
    c.timeout_s = timeout;
    return c;
}

Bytes sm_header(uint32_t operation, uint32_t data_len) {
    return Layout(96).be32(4, operation).be32(16, data_len);
}

Bytes sm_message(uint32_t data_len, uint8_t first) {
    Bytes m = Layout(96).be32(4, 7).be32(16, data_len).put(64, Bytes(32, 0xC0));
    Bytes data = pattern(data_len, first);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

uint32_t host_word(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

class SmRequests : public HookTest {};

TEST_F(SmRequests, SendReceiveSendsHeaderAndDataWhenThereIsAny) {
    for (uint32_t len : {0u, 5u, 8192u}) {
        SCOPED_TRACE(len);
        log().sent.clear();
        Bytes request = sm_message(len, 1);
        Bytes response = Layout(96 + 40).be32(16, 40);
        answer(Answer{0, 0, Layout(96).be32(8, 0)});
        EXPECT_EQ(Zym2SMSendRequest(kSession, request.data(), response.data()), 0u);
        std::vector<Bytes> in = {Bytes(request.begin(), request.begin() + 96)};
        if (len) in.emplace_back(request.begin() + 96, request.end());
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0], conversation(0, 1080, in, {136}));
    }
}

TEST_F(SmRequests, SendReceiveResultIsTheSmStatus) {
    Bytes request = sm_message(0, 1);
    Bytes response = Layout(96 + 8).be32(16, 8);
    answer(Answer{0, 0, Layout(104).be32(8, 622).be32(16, 8)});
    EXPECT_EQ(Zym2SMSendRequest(kSession, request.data(), response.data()), 622u);
    answer(Answer{0, 0x40000053, {}});
    EXPECT_EQ(Zym2SMSendRequest(kSession, request.data(), response.data()), 0x40000053u);
    answer(Answer{0x40000040, 0, {}});
    EXPECT_EQ(Zym2SMSendRequest(kSession, request.data(), response.data()), 0x40000040u);
}

TEST_F(SmRequests, LimitsAndMissingArguments) {
    Bytes request = sm_message(0, 1);
    Bytes response = Layout(96).be32(16, 8193);
    EXPECT_EQ(Zym2SMSendRequest(kSession, request.data(), response.data()), kBadInput);
    put_be32(response.data() + 16, 0);
    put_be32(request.data() + 16, 8193);
    EXPECT_EQ(Zym2SMSendRequest(kSession, request.data(), response.data()), kBadInput);
    EXPECT_EQ(Zym2SMSendRequest(kSession, nullptr, response.data()), kBadInput);
    EXPECT_EQ(Zym2SMSendRequest(kSession, request.data(), nullptr), kBadInput);
    EXPECT_EQ(Zym2SMSendRequestWithArgs(nullptr), kBadInput);
    EXPECT_EQ(Zym2SMAppHandShakeWithArgs(nullptr), kBadInput);
    EXPECT_EQ(Zym2SMAppCleanupWithArgs(nullptr), kBadInput);
    EXPECT_EQ(Zym2SMAppCleanup(kSession, nullptr), kBadInput);

    Bytes hs(4 + 8189);
    uint32_t len = 8189;
    std::memcpy(hs.data(), &len, 4);
    Bytes hs_resp(36);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2SMAppHandShake(kSession, hs.data(), hs_resp.data()), kBadInput);
    EXPECT_NE(captured_stdout().find("Zym2SMAppHandShakeWithArgs: Invalid inputs, data_len 8189 is invalid"),
              std::string::npos);
    EXPECT_TRUE(sent().empty());
    len = 8188;
    std::memcpy(hs.data(), &len, 4);
    answer(Answer{0, 0, Layout(132)});
    EXPECT_EQ(Zym2SMAppHandShake(kSession, hs.data(), hs_resp.data()), 0u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(get_be32(sent()[0].inputs[0].data() + 16), 8192u);
}

TEST_F(SmRequests, EmptyHandshakeSendsHeaderAndLengthWord) {
    Bytes request(4, 0);
    Bytes response(36, 0);
    const uint32_t capacity = 0x100;
    std::memcpy(response.data() + 32, &capacity, 4);
    answer(Answer{0, 0, Layout(132).put(96, Bytes(32, 0x5C))});
    EXPECT_EQ(Zym2SMAppHandShake(kSession, request.data(), response.data()), 0u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], conversation(1, 10, {sm_header(1, 4), Bytes(4, 0)}, {0x100 + 132}));
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 32), Bytes(32, 0x5C));
    EXPECT_EQ(host_word(response.data() + 32), 0u);
}

TEST_F(SmRequests, HandshakeConvertsInPlaceAndCopiesOnlyWhatFits) {
    Bytes request = Layout(4 + 6).put(4, pattern(6, 0x30));
    const uint32_t len = 6;
    std::memcpy(request.data(), &len, 4);
    // A capacity of 16 and an answer announcing 40 data bytes: 16 are
    // copied, and the record says 16.
    Bytes response(36 + 16 + 8, 0xEE);
    const uint32_t capacity = 16;
    std::memcpy(response.data() + 32, &capacity, 4);
    Bytes reply = Layout(132 + 16).put(96, pattern(32, 0x80)).be32(128, 40).put(132, pattern(16, 1));
    answer(Answer{0, 0, reply});
    EXPECT_EQ(Zym2SMAppHandShake(kSession, request.data(), response.data()), 0u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0],
              conversation(1, 10, {sm_header(1, 10), Layout(4).be32(0, 6), pattern(6, 0x30)},
                           {16 + 132}));
    EXPECT_EQ(get_be32(request.data()), 6u) << "the caller's length is big-endian now";
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 32), pattern(32, 0x80));
    EXPECT_EQ(host_word(response.data() + 32), 16u);
    EXPECT_EQ(Bytes(response.begin() + 36, response.begin() + 52), pattern(16, 1));
    EXPECT_EQ(Bytes(response.begin() + 52, response.end()), Bytes(8, 0xEE));
}

TEST_F(SmRequests, FailedHandshakeLeavesLengthZero) {
    for (Answer a : {Answer{0, 0, Layout(132).be32(8, 622)}, Answer{0, 0x30000080, {}},
                     Answer{0x40000040, 0, {}}}) {
        Bytes request(4, 0);
        Bytes response(36 + 8, 0);
        const uint32_t capacity = 8;
        std::memcpy(response.data() + 32, &capacity, 4);
        const uint32_t expected = a.rc ? a.rc : a.status ? a.status : 622;
        answer(a);
        EXPECT_EQ(Zym2SMAppHandShake(kSession, request.data(), response.data()), expected);
        EXPECT_EQ(host_word(response.data() + 32), 0u);
    }
}

TEST_F(SmRequests, CleanupCarriesTheCookieAt64) {
    Bytes cookie = pattern(32, 0x40);
    answer(Answer{0, 0, Layout(96).be32(8, 619)});
    EXPECT_EQ(Zym2SMAppCleanup(kSession, cookie.data()), 619u);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], conversation(2, 10, {Layout(96).be32(4, 2).put(64, cookie)}, {96}));
}

TEST(SmNodeCount, FromTheClusterHeader) {
    struct Row {
        uint32_t flag, mask;
        uint8_t count;
        uint32_t nodes;
    } rows[] = {{4, 0x13, 9, 3}, {4, 0, 5, 5}, {0, 0x13, 5, 1}, {1, 0, 7, 1}, {2, 3, 7, 1}};
    for (const Row &r : rows) {
        ClusterSmHeader h{};
        h.req_flag = r.flag;
        h.cluster_node_info = r.mask;
        h.resp_node_count = r.count;
        EXPECT_EQ(get_sm_req_num_cluster_nodes(&h), r.nodes) << r.flag << " " << r.mask;
    }
}

// A reply whose every byte is its offset, with a zero status word: each
// field read from it shows where it came from.
Bytes numbered_reply(size_t n) {
    Bytes b = pattern(n, 0);
    std::memset(b.data(), 0, 4);
    return b;
}

uint32_t be_at(uint32_t off) {
    return (off << 24) | ((off + 1) << 16) | ((off + 2) << 8) | (off + 3);
}

uint64_t be64_at(uint32_t off) {
    return (uint64_t{be_at(off)} << 32) | be_at(off + 4);
}

TEST_F(SmRequests, ConfigurationRequestsAndAnswers) {
    SmConfig cfg{};
    cfg.req28 = 0x28282828;
    cfg.req24 = 0x24242424;
    cfg.req21 = 0x21;
    answer(Answer{0, 0, numbered_reply(32)});
    EXPECT_EQ(Zym2SetSMConfig(kSession, &cfg), 0u);
    EXPECT_EQ(sent().back(),
              mgmt(299, kMasked,
                   {Layout(36).be32(12, kMasked).u8(21, 0x21).be32(24, 0x24242424).be32(28, 0x28282828)},
                   {32}));
    EXPECT_EQ(cfg.ans24, be_at(24));
    EXPECT_EQ(cfg.ans28, be_at(28));
    EXPECT_EQ(cfg.ans20, be_at(20));

    EXPECT_EQ(Zym2SetSMCapability(kSession, 0x5A), 0u);
    EXPECT_EQ(sent().back(), mgmt(300, kMasked, {Layout(28).be32(12, kMasked).u8(21, 0x5A)}, {16}));

    SmConfigInfo info{};
    answer(Answer{0, 0, numbered_reply(72)});
    EXPECT_EQ(Zym2GetSMConfig(kSession, &info), 0u);
    EXPECT_EQ(sent().back(), mgmt(301, kMasked, {Layout(28).be32(12, kMasked)}, {72}));
    EXPECT_EQ(Bytes(info.ans17, info.ans17 + 3), (Bytes{17, 18, 19}));
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(info.ans24_40[i], be_at(24 + 4 * i));
    EXPECT_EQ(info.ans48, be_at(48));
    EXPECT_EQ(info.ans44, be_at(44));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(info.ans52_64[i], be_at(52 + 4 * i));
    EXPECT_EQ(info.ans20, 20);
    EXPECT_EQ(info.ans21, 21);
    EXPECT_EQ(info.ans68, be_at(68));

    SmAppConfig app{0x21, 0x22, 0x28282828, 0x24242424, 0x1F23};
    EXPECT_EQ(Zym2SetSMAppConfig(kSession, &app), 0u);
    EXPECT_EQ(sent().back(), mgmt(303, kMasked,
                                  {Layout(36)
                                       .be32(12, kMasked)
                                       .u8(21, 0x21)
                                       .u8(22, 0x22)
                                       .u8(23, 0x23)
                                       .be32(24, 0x24242424)
                                       .be32(28, 0x28282828)},
                                  {20}));
    answer(Answer{0, 0, numbered_reply(32)});
    EXPECT_EQ(Zym2GetSMAppConfig(kSession, &app), 0u);
    EXPECT_EQ(sent().back(), mgmt(304, kMasked, {Layout(28).be32(12, kMasked).u8(21, 0x21)}, {32}));
    EXPECT_EQ(app.b22_17, 17);
    EXPECT_EQ(app.w28_20, be_at(20));
    EXPECT_EQ(app.w24_24, be_at(24));
    EXPECT_EQ(app.b23_28, be_at(28));
}

TEST_F(SmRequests, ControlAndDiagnostics) {
    SmAppCtrlArgs ctrl{};
    ctrl.handle = kSession;
    ctrl.req21 = 3;
    answer(Answer{0, 0, numbered_reply(128)});
    EXPECT_EQ(Zym2SmAppCtrl(&ctrl), 0u);
    EXPECT_EQ(sent().back(), mgmt(292, kMasked, {Layout(88).be32(12, kMasked).u8(21, 3)}, {128}));
    EXPECT_EQ(ctrl.ans80, 80);
    EXPECT_EQ(ctrl.ans81, 81);
    EXPECT_EQ(Bytes(ctrl.ans16, ctrl.ans16 + 64), pattern(64, 16));

    uint8_t data[64] = {};
    SmAppDiagInfo diag{};
    diag.handle = kSession;
    diag.data = data;
    diag.data_len = sizeof data;
    answer(Answer{0, 0, numbered_reply(160)});
    EXPECT_EQ(Zym2SMAppDiagInfo(&diag), 0u);
    EXPECT_EQ(sent().back(), mgmt(298, kMasked, {Layout(64).be32(12, kMasked)}, {160, 64}));
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(diag.ans16_48[i], be64_at(16 + 8 * i));
    EXPECT_EQ(diag.ans56, be_at(56));
    EXPECT_EQ(diag.data_len, sizeof data) << "never more than the buffer holds";
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(diag.ans64_120[i], be64_at(64 + 8 * i));
    EXPECT_EQ(diag.ans128, 128);
    EXPECT_EQ(diag.ans129, 129);

    SmeDiagInfo sme{};
    sme.handle = kSession;
    sme.data = data;
    sme.data_len = 8192;
    answer(Answer{0, 0, numbered_reply(136)});
    EXPECT_EQ(Zym2SMEDiagInfo(&sme), 0u);
    EXPECT_EQ(sent().back(), mgmt(302, kMasked, {Layout(64).be32(12, kMasked)}, {136, 8192}));
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(sme.ans16_32[i], be64_at(16 + 8 * i));
    EXPECT_EQ(sme.ans40, be_at(40));
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(sme.ans48_64[i], be64_at(48 + 8 * i));
    EXPECT_EQ(sme.ans72, be_at(72));
    EXPECT_EQ(sme.data_len, 8192u) << "never more than the buffer holds";
    EXPECT_EQ(sme.ans80, 80);
    EXPECT_EQ(sme.ans81, 81);

    // A length within the buffer is the answer's own.
    Bytes shorter = numbered_reply(160);
    put_be32(shorter.data() + 60, 10);
    diag.data_len = sizeof data;
    answer(Answer{0, 0, shorter});
    EXPECT_EQ(Zym2SMAppDiagInfo(&diag), 0u);
    EXPECT_EQ(diag.data_len, 10u);

    const size_t before = sent().size();
    sme.data_len = 8193;
    EXPECT_EQ(Zym2SMEDiagInfo(&sme), kBadInput);
    diag.data_len = 8193;
    EXPECT_EQ(Zym2SMAppDiagInfo(&diag), kBadInput);
    diag.data_len = 8;
    diag.data = nullptr;
    EXPECT_EQ(Zym2SMAppDiagInfo(&diag), kBadInput);
    sme.data = nullptr;
    sme.data_len = 8;
    EXPECT_EQ(Zym2SMEDiagInfo(&sme), kBadInput);
    EXPECT_EQ(sent().size(), before);
}

TEST_F(SmRequests, NonZeroStatusLeavesRecordsAlone) {
    Bytes refused = numbered_reply(160);
    put_be32(refused.data(), 0x99);
    SmConfig cfg{};
    cfg.ans24 = cfg.ans28 = cfg.ans20 = 7;
    answer(Answer{0, 0, refused});
    EXPECT_EQ(Zym2SetSMConfig(kSession, &cfg), 0x99u);
    EXPECT_EQ(cfg.ans24 + cfg.ans28 + cfg.ans20, 21u);
    SmConfigInfo info{};
    answer(Answer{0, 0, refused});
    EXPECT_EQ(Zym2GetSMConfig(kSession, &info), 0x99u);
    EXPECT_EQ(info.ans68, 0u);
    SmAppConfig app{};
    answer(Answer{0, 0, refused});
    EXPECT_EQ(Zym2GetSMAppConfig(kSession, &app), 0x99u);
    EXPECT_EQ(app.w28_20, 0u);
    SmAppCtrlArgs ctrl{};
    answer(Answer{0, 0x40000053, {}});
    EXPECT_EQ(Zym2SmAppCtrl(&ctrl), 0x40000053u);
    EXPECT_EQ(ctrl.ans80, 0);
    uint8_t data[8];
    SmAppDiagInfo diag{};
    diag.data = data;
    diag.data_len = 8;
    answer(Answer{0, 0, refused});
    EXPECT_EQ(Zym2SMAppDiagInfo(&diag), 0x99u);
    EXPECT_EQ(diag.data_len, 8u);
}

}  // namespace
