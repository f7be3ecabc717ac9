// Quorum token operations of the utility's client against simulated nodes:
// a user's quorum key registered, a token signed on the host with OpenSSL
// and approved, the token and time-out rules, and the bodies as the node
// took them.
#include <fstream>

#include "hsm_ops.h"
#include "ops_fixture.h"
#include "quorum_ops.h"

namespace mgmttest {

namespace {

using amberw::Bytes;

constexpr uint32_t kBadApproval = 0x9B;

// An approval record: type, NUL-padded name, 256-byte signature.
Bytes approval(uint8_t type, const std::string &name, const Bytes &sig) {
    Bytes rec(amberw::kApprovalLen, 0);
    rec[0] = type;
    std::memcpy(rec.data() + 1, name.data(), name.size());
    std::memcpy(rec.data() + 33, sig.data(), std::min<size_t>(sig.size(), 256));
    return rec;
}

class Quorum : public OpsCluster {
  protected:
    void SetUp() override {
        OpsCluster::SetUp();
        connect_all();
        ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    }
    uint64_t requests(uint16_t opcode) {
        return sim_->log().count(0, MSG_CLASS_MGMT, opcode).requests;
    }
};

// The officer registers the crypto user's quorum key (its signature of the
// data checked by the node); a token signed with it on the host is
// approved, one signed with another key is not.
TEST_F(Quorum, RegisteredKeySignsApprovals) {
    uint8_t block[amberw::kHsmRsaPubKeyLen];
    ASSERT_EQ(amberw::convert_rsa_pem_to_bytes(card_pub_.c_str(), block, nullptr), 0);
    const Bytes data(64, 0x5A);
    Bytes data_sig = sign_sha256(card_key_, data.data(), data.size());
    std::string out = captured([&] {
        EXPECT_EQ(amberw::registerMofnPubKey(server(0), 1, kCuName, std::strlen(kCuName),
                                             data.data(), static_cast<uint32_t>(data.size()), block,
                                             data_sig.data(), "registerQuorumPubKey"),
                  0);
    });
    EXPECT_EQ(out, "");
    // A signature that does not match the data is refused by the node.
    data_sig[10] ^= 1;
    captured([&] {
        EXPECT_EQ(amberw::registerMofnPubKey(server(0), 1, kCuName, std::strlen(kCuName),
                                             data.data(), static_cast<uint32_t>(data.size()), block,
                                             data_sig.data(), "registerQuorumPubKey"),
                  0xA3);
    });

    uint8_t token[amberw::kTokenLen];
    uint32_t len = sizeof token;
    ASSERT_EQ(amberw::getToken(server(0), 3, 0, kCoName, token, &len, 0), 0);
    ASSERT_EQ(len, amberw::kTokenLen);
    const std::string other_key = dir_->file("other_q.key"), other_pub = dir_->file("other_q.pub");
    write_rsa_key(other_key, other_pub);
    Bytes recs = approval(1, kCuName, sign_sha256(other_key, token, sizeof token));
    Bytes good = approval(1, kCuName, sign_sha256(card_key_, token, sizeof token));
    recs.insert(recs.end(), good.begin(), good.end());
    uint32_t results[2] = {7, 7};
    out = captured([&] {
        EXPECT_EQ(amberw::approveToken(server(0), token, 0, nullptr, 2, recs.data(), results), 0);
    });
    EXPECT_EQ(results[0], kBadApproval) << "another key's approval";
    EXPECT_EQ(results[1], 0u);
}

// Capacity 80 takes the token; 40 gives 183 with the length; a name of 33
// characters is refused here.
TEST_F(Quorum, TokenCapacityAndName) {
    uint8_t token[amberw::kTokenLen];
    uint32_t len = 80;
    EXPECT_EQ(amberw::getToken(server(0), 3, 0, kCoName, token, &len, 0), 0);
    EXPECT_EQ(len, 80u);
    len = 40;
    EXPECT_EQ(amberw::getToken(server(0), 3, 0, kCoName, token, &len, 0), 183);
    EXPECT_EQ(len, 80u);
    const uint64_t before = requests(218);
    const std::string name33(33, 'u');
    len = 80;
    std::string out = captured(
        [&] { EXPECT_EQ(amberw::getToken(server(0), 3, 0, name33.c_str(), token, &len, 0), 129); });
    EXPECT_EQ(out, "Max namelength is 32\n");
    EXPECT_EQ(requests(218), before);
    uint8_t tokens[2 * amberw::kTokenLen] = {};
    EXPECT_EQ(amberw::delToken(server(0), nullptr, 0, 2), 0);
    out = captured([&] { EXPECT_EQ(amberw::delToken(server(0), tokens, sizeof tokens, 1), 129); });
    EXPECT_EQ(out, "Invalid Flags passed\n");
}

// Three tokens and two approvals make a 930-byte body the node reads
// whole (it refuses any other size as malformed) and a 32-byte answer
// with one result per approval.
TEST_F(Quorum, ThreeTokensTwoApprovals) {
    Bytes tokens(3 * amberw::kTokenLen);
    for (int i = 0; i < 3; ++i) {
        uint32_t len = amberw::kTokenLen;
        ASSERT_EQ(amberw::getToken(server(0), 4, 0, kCoName, tokens.data() + i * amberw::kTokenLen,
                                   &len, 0),
                  0);
    }
    Bytes recs = approval(2, kCoName, Bytes(256, 1));
    Bytes again = approval(2, kCoName, Bytes(256, 2));
    recs.insert(recs.end(), again.begin(), again.end());
    uint32_t results[2] = {7, 7};
    EXPECT_EQ(amberw::approveToken(server(0), nullptr, 3, tokens.data(), 2, recs.data(), results),
              0);
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(results[1], 0xD4u) << "the same approver counts once";
    EXPECT_EQ(violations(), "");
    EXPECT_EQ(amberw::delToken(server(0), tokens.data(), 2 * amberw::kTokenLen, 0), 0);
    EXPECT_EQ(
        amberw::delToken(server(0), tokens.data() + 2 * amberw::kTokenLen, amberw::kTokenLen, 0),
        0);
    EXPECT_EQ(violations(), "");
}

// Time-outs: set both with flags 12, read them back; a negative creation
// time-out with flags 4 sends nothing; a 20-byte answer is refused.
TEST_F(Quorum, TokenTimeouts) {
    EXPECT_EQ(amberw::setTokenTimeout(server(0), 300, 600, 12), 0);
    uint32_t creation = 0, approval_t = 0;
    EXPECT_EQ(amberw::getTokenTimeout(server(0), &creation, &approval_t), 0);
    EXPECT_EQ(creation, 300u);
    EXPECT_EQ(approval_t, 600u);
    EXPECT_EQ(amberw::setTokenTimeout(server(0), 100, 0, 4), 0);
    EXPECT_EQ(amberw::getTokenTimeout(server(0), &creation, &approval_t), 0);
    EXPECT_EQ(creation, 100u);
    EXPECT_EQ(approval_t, 600u);
    const uint64_t before = requests(224);
    EXPECT_EQ(amberw::setTokenTimeout(server(0), -1, 0, 4), 129);
    EXPECT_EQ(requests(224), before);

    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{MSG_CLASS_MGMT, 224};
    f.body_len = 20;
    sim_->node(0).faults().add(f);
    std::string out = captured(
        [&] { EXPECT_EQ(amberw::getTokenTimeout(server(0), &creation, &approval_t), -1); });
    EXPECT_EQ(out, "Invalid response from server for getTokenTimeout\n");
}

}  // namespace

}  // namespace mgmttest
