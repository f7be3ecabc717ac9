// The client build's Secure Machine requests against the fake daemon: the
// ClusterSmHeader right behind the message header, the SmReplyBlock taken
// into the record and the SM answer behind it.
#include <cstring>

#include "transport_fixture.h"
#include "zym2_sm.h"

namespace {

using fake::Action;
using fake::Match;

// The type is matched as well as the opcode, because numbers repeat between types: opcode 0 is
// also the audit read of type 'U'.
Match sm_opcode(int op) {
    Match m;
    m.opcode = op;
    m.msg_type = 'r';
    return m;
}

// A body too short for the header yields an all-zero one instead of a read past its end.
ClusterSmHeader header_of(const fake::Message &m) {
    ClusterSmHeader h{};
    if (m.body.size() >= sizeof h) std::memcpy(&h, m.body.data(), sizeof h);
    return h;
}

// The block comes first; the data_offset values in its entries count from the first byte behind
// it.
std::vector<uint8_t> with_block(const SmReplyBlock &block, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> p(sizeof block);
    std::memcpy(p.data(), &block, sizeof block);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

class ClientSm : public TransportTest {};

TEST_F(ClientSm, ShortFormAsksOneNodeAndReadsTheBlock) {
    start();
    SmReplyBlock block{};
    block.entry_count = 1;
    block.sm_cluster_version = 9;
    // One answer of 100 bytes at offset 0, from node 2: 96 bytes of head and 4 of data.
    block.entries[0] = SmNodeReply{0, 100, 0, 2, {}};
    std::vector<uint8_t> answer(100, 0);
    answer[19] = 4;  // data length 4
    Action a;
    a.status = 0;
    a.payload = with_block(block, answer);
    daemon().script(sm_opcode(0), a);

    std::vector<uint8_t> request(96 + 4, 0);
    request[19] = 4;
    std::vector<uint8_t> response(96 + 4, 0);
    response[19] = 4;
    EXPECT_EQ(Zym2SMSendRequest(0x00004000, request.data(), response.data()), 0u);
    const fake::Message m = daemon().received().back();
    EXPECT_EQ(m.header.msg_type, 'r');
    const ClusterSmHeader h = header_of(m);
    // The short form takes no header from its caller, so the SDK supplies one: one answering node
    // and zero elsewhere.
    EXPECT_EQ(h.req_flag, 0u);
    EXPECT_EQ(h.cluster_node_info, 0u);
    EXPECT_EQ(h.resp_node_count, 1);
    EXPECT_EQ(h.cluster_version, 0u);
}

TEST_F(ClientSm, HandshakeRecordHoldsTheBlockAndTheFirstAnswer) {
    start();
    SmReplyBlock block{};
    block.entry_count = 3;
    block.sm_cluster_version = 12;
    std::vector<uint8_t> data;
    for (int n = 0; n < 3; ++n) {
        // An answer is 96 bytes, 32 bytes of node-specific fill, a 4-byte length and 8 bytes of
        // data, 140 in all. The fill, 0x10 to 0x12, shows whose answer was taken.
        std::vector<uint8_t> one(140, 0);
        std::memset(one.data() + 96, 0x10 + n, 32);
        one[131] = 8;  // data length 8
        block.entries[n] = SmNodeReply{0, 140, static_cast<int32_t>(140 * n), static_cast<uint8_t>(n), {}};
        data.insert(data.end(), one.begin(), one.end());
    }
    Action a;
    a.status = 0;
    a.payload = with_block(block, data);
    daemon().script(sm_opcode(1), a);

    std::vector<uint8_t> request(4, 0);
    // Room for every node's answer behind the record's head.
    std::vector<uint8_t> response(36 + 3 * 140, 0);
    // 420 bytes less the 132 in front of one answer's data leave 288. The field goes in as room
    // and comes back as the length copied, 8.
    const uint32_t capacity = 3 * 140 - 132;
    std::memcpy(response.data() + 32, &capacity, 4);
    SmRequestArgs args{};
    args.handle = 0x00004000;
    args.request = request.data();
    args.response = response.data();
    args.hdr.req_flag = 4;
    args.hdr.node_resp_len = 140;
    args.hdr.resp_node_count = 3;
    EXPECT_EQ(Zym2SMAppHandShakeWithArgs(&args), 0u);
    EXPECT_EQ(args.block.entry_count, 3u);
    EXPECT_EQ(args.block.sm_cluster_version, 12u);
    EXPECT_EQ(args.block.entries[2].data_offset, 280);
    // The record takes node 0's answer; node 1's would show 0x11.
    EXPECT_EQ(response[0], 0x10);
    uint32_t copied;
    std::memcpy(&copied, response.data() + 32, 4);
    EXPECT_EQ(copied, 8u);
    const ClusterSmHeader h = header_of(daemon().received().back());
    EXPECT_EQ(h.req_flag, 4u);
    EXPECT_EQ(h.node_resp_len, 140u);
    EXPECT_EQ(h.resp_node_count, 3);
}

}  // namespace
