// The requests the operations build themselves, byte for byte as the
// tables lay them out, on a link that keeps what is written and answers
// from a script: user delete (with its header marker), initialisation
// done, HSM information, the PEK push, and the quorum token requests with
// their answer sizes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <vector>

#include "hsm_ops.h"
#include "keepalive.h"
#include "client_helpers.h"
#include "device_files.h"
#include "ops_common.h"
#include "quorum_ops.h"
#include "request_channel.h"
#include "temp_dir.h"
#include "user_ops.h"
#include "zym2_msg.h"

namespace {

using amberw::Bytes;

std::vector<Bytes> g_written;
std::deque<uint8_t> g_answers;
bool g_drop = false;  // the link is lost when the answer is read

int capture(amberw::ServerLink *, const void *buf, size_t len) {
    auto *p = static_cast<const uint8_t *>(buf);
    g_written.emplace_back(p, p + len);
    return static_cast<int>(len);
}

int scripted(amberw::ServerLink *, void *buf, size_t size, int) {
    if (g_drop) return amberw::MGMT_ERR_CONN_LOST;
    if (g_answers.empty()) return amberw::MGMT_ERR_TIMEOUT;
    size_t n = std::min(size, g_answers.size());
    std::copy(g_answers.begin(), g_answers.begin() + static_cast<long>(n),
              static_cast<uint8_t *>(buf));
    g_answers.erase(g_answers.begin(), g_answers.begin() + static_cast<long>(n));
    return static_cast<int>(n);
}

// Queues an answer of the management class: status 0, the payload.
void answer(uint16_t opcode, const Bytes &payload) {
    DaemonMsgHeader h{};
    h.msg_type = MSG_CLASS_MGMT;
    h.opcode = opcode;
    h.in_len = static_cast<uint16_t>(payload.size());
    auto *p = reinterpret_cast<const uint8_t *>(&h);
    g_answers.insert(g_answers.end(), p, p + sizeof h);
    g_answers.insert(g_answers.end(), payload.begin(), payload.end());
}

uint32_t be32(const Bytes &b, size_t at) {
    return amberw::get_be32(b.data() + at);
}

class RequestBodies : public testing::Test {
  protected:
    void SetUp() override {
        g_written.clear();
        g_answers.clear();
        g_drop = false;
        std::snprintf(cfg_.hostname, sizeof cfg_.hostname, "10.1.2.3");
        s_.config = &cfg_;
        s_.id = 4;
        s_.session_handle = 0x41000005;
        s_.link.fd = -1;
        s_.link.write = capture;
        s_.link.read_timeout = scripted;
        s_.connected = 1;
        s_.last_activity = amberw::keepalive_now_us();
    }
    void TearDown() override {
        s_.connected = 0;
        s_.config = nullptr;
        amberw::cmd_ctx = {nullptr, 0};
    }

    const DaemonMsgHeader &header() const {
        return *reinterpret_cast<const DaemonMsgHeader *>(g_written.back().data());
    }
    // The request's inputs: the last `len` bytes of the message.
    Bytes body(size_t len) const {
        const Bytes &m = g_written.back();
        return len <= m.size() ? Bytes(m.end() - static_cast<long>(len), m.end()) : Bytes();
    }

    amberw::ServerConfig cfg_{};
    amberw::ServerConn s_;
};

// Delete: 64 bytes (masked handle at 12, type at 20, name length at 24,
// the name from 28); the crypto user's carries header bit 0 unless the
// partition blocks deleting users with keys; an officer's never.
TEST_F(RequestBodies, DeleteUser) {
    struct Case {
        const char *type;
        uint8_t block_byte;
        uint8_t flag;
        uint32_t code;
    } cases[] = {{"CU", 0, 1, 1}, {"CU", 2, 0, 1}, {"CO", 0, 0, 2}};
    for (const Case &c : cases) {
        s_.partition_info[84] = c.block_byte;
        answer(161, Bytes(16, 0));
        testing::internal::CaptureStdout();
        EXPECT_EQ(amberw::deleteUserCommand(&s_, c.type, "alice"), 0);
        testing::internal::GetCapturedStdout();
        Bytes b = body(64);
        Bytes want(64, 0);
        amberw::put_be32(want.data() + 12, 0x01000005);
        amberw::put_be32(want.data() + 20, c.code);
        amberw::put_be32(want.data() + 24, 5);
        std::memcpy(want.data() + 28, "alice", 5);
        EXPECT_EQ(b, want) << c.type;
        EXPECT_EQ(header().opcode, 161);
        EXPECT_EQ(header().daemon_flags & 1, c.flag) << c.type << int(c.block_byte);
        EXPECT_EQ(s_.flags & 1, 0);
    }
    // A short answer is refused.
    answer(161, Bytes(15, 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(amberw::deleteUserCommand(&s_, "CU", "alice"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "deleteUser failed: invalid response from server\n");
}

// The PEK push: 104 bytes, the session handle unmasked in the header,
// 48 body bytes with the key at 13; no answer is read.
TEST_F(RequestBodies, PekPush) {
    aw::TempDir root("aw-mgmt-bodies");
    setenv("AW_ROOT", root.path().c_str(), 1);
    ASSERT_EQ(mkdir((root.path() + "/hsm").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root.path() + "/hsm/vtqx0").c_str(), 0700), 0);
    uint8_t pek[32];
    for (int i = 0; i < 32; ++i) pek[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(amberw::write_private_file((root.path() + "/hsm/vtqx0/pek.key_1").c_str(), pek, 32),
              0);
    EXPECT_EQ(amberw::send_pek_to_server(&s_), 0);
    unsetenv("AW_ROOT");
    ASSERT_EQ(g_written.back().size(), 104u);
    EXPECT_EQ(header().msg_type, 249);
    EXPECT_EQ(header().sess_handle, 0x41000005u);
    EXPECT_EQ(header().in_len, 48);
    EXPECT_EQ(header().out_len, 0);
    Bytes want(48, 0);
    std::memcpy(want.data() + 13, pek, 32);
    EXPECT_EQ(body(48), want);
    EXPECT_EQ(std::memcmp(s_.handshake_key, pek, 32), 0);
}

// The PEK request: the masked handle at 12, the PEM length + 32 at 20, the
// host nonce at 24 and the public PEM at 56, the body sized by the PEM
// (within the 8192 the request allows). Without HSM information the
// exchange stops before the PEM files are removed, so the sent PEM is
// compared with the file.
TEST_F(RequestBodies, PekRequest) {
    aw::TempDir root("aw-mgmt-bodies");
    setenv("AW_ROOT", root.path().c_str(), 1);
    ASSERT_EQ(mkdir((root.path() + "/hsm").c_str(), 0700), 0);
    s_.session_handle = 0x41000001;
    answer(29, Bytes(2048, 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(amberw::genPEKCommand(&s_), amberw::MGMT_ERR_TIMEOUT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("getHSMInfo failed: ") +
                  amberw::result_to_string(amberw::MGMT_ERR_TIMEOUT) +
                  "\ngeneratePEK failed: unable to get HSM Info\n");
    ASSERT_EQ(g_written.size(), 2u);
    EXPECT_EQ(header().opcode, 148);
    g_written.pop_back();
    unsetenv("AW_ROOT");
    std::ifstream f(root.path() + "/hsm/vtqx0/pek_pub_key.pem_1", std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(f), {}};
    ASSERT_GT(pem.size(), 400u);
    ASSERT_EQ(header().opcode, 29);
    const size_t len = pem.size() + 56;
    ASSERT_LE(len, 8192u);
    Bytes b = body(len);
    ASSERT_EQ(b.size(), len);
    Bytes want(len, 0);
    amberw::put_be32(want.data() + 12, 0x01000001);
    amberw::put_be32(want.data() + 20, static_cast<uint32_t>(pem.size() + 32));
    std::memcpy(want.data() + 24, b.data() + 24, 32);  // the random host nonce
    std::memcpy(want.data() + 56, pem.data(), pem.size());
    EXPECT_EQ(b, want);
    EXPECT_NE(Bytes(b.begin() + 24, b.begin() + 56), Bytes(32, 0));
}

// Quorum requests: their bodies and the answer sizes they need.
TEST_F(RequestBodies, TokenRequests) {
    // Get: 104 bytes; the token from 16 of an answer of at least 96.
    Bytes ans(96, 0);
    amberw::put_be32(ans.data() + 8, 80);
    for (int i = 0; i < 80; ++i) ans[16 + i] = static_cast<uint8_t>(i);
    answer(218, ans);
    uint8_t token[80];
    uint32_t len = 80;
    EXPECT_EQ(amberw::getToken(&s_, 6, 0x1122334455667788ull, "bob", token, &len, 4), 0);
    Bytes want(104, 0);
    amberw::put_be32(want.data() + 8, 4);
    amberw::put_be16(want.data() + 26, 6);
    for (int i = 0; i < 8; ++i) want[32 + i] = static_cast<uint8_t>(0x11 * (i + 1));
    std::memcpy(want.data() + 56, "bob", 3);
    EXPECT_EQ(body(104), want);
    EXPECT_EQ(token[79], 79);

    // Approve: 3 tokens and 2 approvals make 930 bytes; the answer has 32.
    Bytes tokens(240), approvals(578);
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < approvals.size(); ++i) approvals[i] = static_cast<uint8_t>(i * 7);
    Bytes approved(32, 0);
    amberw::put_be32(approved.data() + 28, 0x9B);
    answer(219, approved);
    uint32_t results[2] = {1, 1};
    EXPECT_EQ(amberw::approveToken(&s_, nullptr, 3, tokens.data(), 2, approvals.data(), results),
              0);
    Bytes b = body(930);
    EXPECT_EQ(be32(b, 8), 3u);
    EXPECT_EQ(be32(b, 12), 0x41000005u);
    EXPECT_EQ(amberw::get_be16(b.data() + 104), 3);
    EXPECT_EQ(amberw::get_be16(b.data() + 106), 2);
    EXPECT_EQ(Bytes(b.begin() + 112, b.begin() + 352), tokens);
    EXPECT_EQ(Bytes(b.begin() + 352, b.end()), approvals);
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(results[1], 0x9Bu);
    answer(219, Bytes(31, 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(amberw::approveToken(&s_, nullptr, 3, tokens.data(), 2, approvals.data(), results),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid response from server for approveToken\n");

    // Delete: 160 token bytes make 184, 80 make 104; the length at 16 is
    // little-endian.
    for (uint32_t n : {160u, 80u}) {
        answer(222, Bytes(16, 0));
        EXPECT_EQ(amberw::delToken(&s_, tokens.data(), n, 0), 0);
        const size_t size = n == 160 ? 184 : 104;
        Bytes d = body(size);
        EXPECT_EQ(g_written.back().size() >= size, true);
        EXPECT_EQ(d[16] | d[17] << 8, static_cast<int>(n));
        EXPECT_EQ(Bytes(d.begin() + 24, d.begin() + 24 + n),
                  Bytes(tokens.begin(), tokens.begin() + n));
    }

    // Time-outs: get (1 at 8), set with flags 4, 8 and 12.
    Bytes t(24, 0);
    amberw::put_be32(t.data() + 16, 30);
    amberw::put_be32(t.data() + 20, 60);
    answer(224, t);
    uint32_t creation = 0, approval_t = 0;
    EXPECT_EQ(amberw::getTokenTimeout(&s_, &creation, &approval_t), 0);
    EXPECT_EQ(body(28)[11], 1);
    EXPECT_EQ(creation, 30u);
    EXPECT_EQ(approval_t, 60u);
    for (uint32_t flags : {4u, 8u, 12u}) {
        answer(224, Bytes(24, 0));
        EXPECT_EQ(amberw::setTokenTimeout(&s_, 100, 200, flags), 0);
        Bytes sb = body(28);
        EXPECT_EQ(be32(sb, 8), 3u);
        EXPECT_EQ(be32(sb, 16), flags);
        EXPECT_EQ(be32(sb, 20), 100u);
        EXPECT_EQ(be32(sb, 24), 200u);
    }
    answer(224, Bytes(20, 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(amberw::getTokenTimeout(&s_, &creation, &approval_t), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid response from server for getTokenTimeout\n");
}

// Quorum key registration: flags 16, the user and the data, then the key
// block and the signature; a 33-character name is refused unsent.
TEST_F(RequestBodies, QuorumKeyRegistration) {
    Bytes data(10, 0xD1), key(512, 0xAB), sig(256, 0xCD);
    answer(9, Bytes(16, 0));
    EXPECT_EQ(amberw::registerMofnPubKey(&s_, 2, "carol", 5, data.data(), 10, key.data(),
                                         sig.data(), "registerQuorumPubKey"),
              0);
    Bytes b = body(64 + 10 + 512 + 256);
    EXPECT_EQ(be32(b, 8), 16u);
    EXPECT_EQ(be32(b, 12), 0x41000005u);
    EXPECT_EQ(be32(b, 20), 2u);
    EXPECT_EQ(be32(b, 24), 5u);
    EXPECT_EQ(std::memcmp(b.data() + 28, "carol", 5), 0);
    EXPECT_EQ(be32(b, 60), 10u);
    EXPECT_EQ(Bytes(b.begin() + 64, b.begin() + 74), data);
    EXPECT_EQ(Bytes(b.begin() + 74, b.begin() + 586), key);
    EXPECT_EQ(Bytes(b.begin() + 586, b.end()), sig);
    const size_t sent = g_written.size();
    const std::string name33(33, 'n');
    EXPECT_EQ(amberw::registerMofnPubKey(&s_, 2, name33.c_str(), 33, data.data(), 10, key.data(),
                                         sig.data(), "registerQuorumPubKey"),
              0x4000021c);
    EXPECT_EQ(g_written.size(), sent);
}

// HSM information: 732 bytes answered; the word at 188 and the record
// from 20, the hardware version read from the serial number. Shorter is
// refused.
TEST_F(RequestBodies, HsmInformationAndInitDone) {
    Bytes info(732, 0);
    amberw::put_be32(info.data() + 188, 0xA5A5);
    std::memcpy(info.data() + 20, "label", 5);
    std::memcpy(info.data() + 20 + 82, "3.7-SERIAL", 10);
    answer(148, info);
    uint8_t out[amberw::kHsmInfoLen] = {};
    EXPECT_EQ(amberw::getHSMInfoCommand(&s_, out), 0);
    EXPECT_EQ(s_.sess.hsm_info_word, 0xA5A5u);
    EXPECT_EQ(std::memcmp(out, "label", 5), 0);
    EXPECT_EQ(out[212], '3');
    EXPECT_EQ(out[213], '7');
    answer(148, Bytes(731, 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(amberw::getHSMInfoCommand(&s_, out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "getHSMInfo failed: invalid reponse from server\n");

    answer(149, Bytes(16, 0));
    EXPECT_EQ(amberw::initHSMDoneCommand(&s_), 0);
    EXPECT_EQ(header().opcode, 149);
    // The connection drops before the answer: the status is unknown.
    g_drop = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(amberw::initHSMDoneCommand(&s_), amberw::MGMT_ERR_CONN_LOST);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("Connection terminated for server 10.1.2.3 on port 0\n"
                          "initHSMDone status unknown: ") +
                  amberw::result_to_string(amberw::MGMT_ERR_CONN_LOST) + "\n");
}

}  // namespace
