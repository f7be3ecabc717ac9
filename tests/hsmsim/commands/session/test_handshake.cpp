// The simulated HSM against a daemon-side client written from the tables:
// management and worker handshakes over TLS 1.2, keep-alive answers in every
// state, CLUSTER_INFO on command, renegotiation, and registrations kept per
// management connection.
#include <arpa/inet.h>

#include <cstring>

#include "byte_order.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

using hsmsim::ObsKind;
using hsmsim::Role;

// Adds nothing to SimFixture; deriving gives these tests a suite name of their own, with the
// simulator and the handshake helpers inherited.
class Handshake : public SimFixture {};

// Reads a little-endian word at any alignment: bytes 01 02 00 00 give 0x0201. The top byte is
// widened to uint32_t first, because shifting a promoted int by 24 could reach its sign bit.
uint32_t le32(const uint8_t *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

// A keep-alive answered as a bare header with the node's idleness word.
void expect_ping_answered(Channel &ch, uint16_t idleness, const std::string &where) {
    // A failed ASSERT leaves this helper, not the calling test, so `where` has to tell which
    // handshake state the ping belonged to.
    ASSERT_TRUE(ch.conn.send(make_header(3), {})) << where;
    auto m = ch.conn.recv();
    ASSERT_TRUE(m) << where;
    EXPECT_EQ(m->hdr.msg_type, 3) << where;
    EXPECT_EQ(m->hdr.status, 0u) << where;
    EXPECT_EQ(m->hdr.in_len, 0) << where;
    EXPECT_EQ(m->hdr.e2e_msg, 0) << where;
    // The idleness word comes back in the header field cli_unique_id, as the answer has no body to
    // hold it.
    EXPECT_EQ(m->hdr.cli_unique_id, idleness) << where;
}

// The configured values are all distinctive, so each field read back in MgmtInfo shows that the
// handshake carried this node's configuration and not a default.
TEST_F(Handshake, ManagementAndTwoWorkersCompleteOverTls12) {
    hsmsim::NodeConfig cfg = node_config(7);
    cfg.zone_id = 3;
    cfg.partition = "PARTITION_7";
    cfg.fips_state = 3;
    cfg.awpay_mode = 1;
    cfg.firmware = "9.8.7-test";
    cfg.hsm_label = "label-under-test";
    cfg.hsm_serial = "SERIAL-7";
    start({cfg});
    Channel mgmt, w0, w1;
    MgmtInfo info;
    handshake(mgmt, &info);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(mgmt.conn.tls_version(), TLS1_2_VERSION);
    const uint8_t version[8] = {2, 9, 7, 2, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(info.version, version, 8), 0);
    EXPECT_EQ(info.partition, "PARTITION_7");
    EXPECT_EQ(info.node_id, 7u);
    EXPECT_EQ(info.zone_id, 3u);
    EXPECT_NE(info.app_id, 0u);
    EXPECT_EQ(info.nonce.size(), 32u);
    EXPECT_EQ(info.firmware, "9.8.7-test");
    EXPECT_EQ(info.label, "label-under-test");
    EXPECT_EQ(info.serial, "SERIAL-7");
    EXPECT_EQ(info.fips, 3);
    EXPECT_EQ(info.awpay, 1);
    EXPECT_LT(mgmt.session, 1u << 30);

    // Workers come after the management handshake because they need the registration in `info`;
    // both use the same one and still must get sessions of their own.
    worker(mgmt, w0, 0, info);
    worker(mgmt, w1, 1, info);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(w0.session, w1.session);
    EXPECT_NE(w0.session, mgmt.session);
    EXPECT_EQ(violations(), "");

    // The worker index comes from the authorize request and marks what the
    // worker connection sends afterwards.
    auto received = sim_.log().select(ObsKind::Received);
    // Collects the worker index of each opcode 162 record in log order. The w0 handshake ends
    // before w1 starts, so the expected order is 0, 1.
    std::vector<int> worker_162;
    for (const auto &o : received)
        if (o.role == Role::Worker && o.record && o.packet.opcode == 162)
            worker_162.push_back(o.worker_index);
    EXPECT_EQ(worker_162, (std::vector<int>{0, 1}));
    size_t mgmt_records = 0;
    for (const auto &o : received) {
        if (o.role != Role::Management || !o.record) continue;
        ++mgmt_records;
        EXPECT_TRUE(o.has_packet);
        EXPECT_EQ(o.packet.session, mgmt.session);
    }
    // The count rises with each worker, since a worker handshake also sends a 221 on the
    // management connection: three records of its own plus two.
    EXPECT_EQ(mgmt_records, 5u);  // 221, 148, 162, 221 (w0), 221 (w1)
}

// The registration answer follows the nonce size asked for: a 4-byte nonce
// also stands in the short-nonce word; the 0x1000 word must match the size.
TEST_F(Handshake, RegistrationAnswersTheNonceSizeAsked) {
    struct Row {
        uint16_t size;
        bool flip_marker;  // 0x1000 word present when it must not be, or absent
        uint32_t status;   // big-endian word at answer byte 0
    } rows[] = {{4, false, 0},
                {32, false, 0},
                {128, false, 0},
                {4, true, hsmsim::kHsmInvalidInput},
                {32, true, hsmsim::kHsmInvalidInput}};
    // One node serves all rows, but each row opens a new connection and repeats the two steps that
    // come before registration, so a refused row leaves nothing behind for the next.
    start_nodes(1);
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.size << (r.flip_marker ? " flipped" : ""));
        Channel mgmt;
        MgmtInfo info;
        ASSERT_TRUE(connect(mgmt));
        std::string err;
        ASSERT_TRUE(run_step(version_step(mgmt, &info), &err)) << err;
        ASSERT_TRUE(run_step(details_step(mgmt, &info), &err)) << err;
        Bytes body = registration_body(info.partition, r.size);
        // Byte 61 is the high byte of a little-endian word at 60, so 0x10 there is 0x1000. XOR
        // serves both bad rows: it sets the marker where it was absent and clears it where it was
        // present.
        if (r.flip_marker) body[52 + 9] ^= 0x10;
        // Sent by hand and not through run_step, so that the changed body goes out and the status
        // of a refusal can be read from the answer.
        ASSERT_TRUE(mgmt.conn.send(request_header('V', 146), body));
        auto m = mgmt.conn.recv();
        ASSERT_TRUE(m);
        // A refusal has the full 152 bytes too; the verdict is in the first word, and the other
        // fields are checked for accepted rows alone.
        ASSERT_EQ(m->body.size(), 152u);
        const uint8_t *a = m->body.data();
        EXPECT_EQ(get_be32(a), r.status);
        if (r.status) continue;
        EXPECT_NE(get_be32(a + 16), 0u);  // application id
        // The size is echoed big-endian: 128 arrives as bytes 0 and 128.
        EXPECT_EQ((a[20] << 8) | a[21], r.size);
        if (r.size == 4) {
            EXPECT_NE(get_be32(a + 4), 0u);
            // The nonce itself starts at byte 24; for size 4 the short-nonce word at byte 4 must
            // repeat it byte for byte.
            EXPECT_EQ(std::memcmp(a + 4, a + 24, 4), 0);
        } else {
            EXPECT_EQ(get_be32(a + 4), 0u);
        }
    }
}

TEST_F(Handshake, PingsAreAnsweredInEveryState) {
    hsmsim::NodeConfig cfg = node_config(0);
    cfg.idleness = hsmsim::pack_idleness(5, 9);
    start({cfg});
    const uint16_t idle = cfg.idleness;
    Channel mgmt, w;
    MgmtInfo info, seen;
    ASSERT_TRUE(connect(mgmt));
    // Both connections open before any handshake step, so the worker's first ping is answered
    // while no registration exists yet.
    ASSERT_TRUE(connect(w));
    std::string err;
    expect_ping_answered(mgmt, idle, "management fresh");
    expect_ping_answered(w, idle, "worker fresh");
    for (const HsStep &s : management_steps(mgmt, e2e_config(), &info)) {
        ASSERT_TRUE(run_step(s, &err)) << err;
        expect_ping_answered(mgmt, idle, std::string("management after ") + s.name);
    }
    // Must follow the management loop, which fills the `info` these steps work from.
    for (const HsStep &s : worker_steps(mgmt, w, 0, e2e_config(), &info, &seen)) {
        ASSERT_TRUE(run_step(s, &err)) << err;
        expect_ping_answered(w, idle, std::string("worker after ") + s.name);
    }
    EXPECT_EQ(violations(), "");
}

TEST_F(Handshake, ClusterInfoOnCommandListsTheOtherNodes) {
    start_nodes(3);
    Channel mgmt;
    MgmtInfo info;
    handshake(mgmt, &info, 1);
    ASSERT_FALSE(HasFatalFailure());
    // The node sends this unasked: the client has no request outstanding, which is why the
    // operation fields are zero and inconn is all ones.
    sim_.node(1).send_cluster_info();
    auto m = mgmt.conn.recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hdr.msg_type, 'U');
    EXPECT_EQ(m->hdr.status, 0u);
    EXPECT_EQ(m->hdr.e2e_msg, 0);
    EXPECT_EQ(m->hdr.op_ctx, 0u);
    EXPECT_EQ(m->hdr.cli_unique_value, 0u);
    EXPECT_EQ(m->hdr.inconn, ~uint64_t{0});
    // Node 1 reports nodes 0 and 2, not itself.
    ASSERT_EQ(m->body.size(), 24u + 2 * 148);
    const uint8_t *b = m->body.data();
    EXPECT_EQ(le32(b), 1u);
    EXPECT_EQ(le32(b + 4), 2u);
    const uint32_t listed[] = {0, 2};
    // k is the position in the body and i the node expected there. Entries are 148 bytes after a
    // 24-byte head, so node 2 is at 24 + 148 = 172.
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t i = listed[k];
        const uint8_t *e = b + 24 + 148 * k;
        EXPECT_STREQ(reinterpret_cast<const char *>(e), "127.0.0.1");
        EXPECT_EQ(e[128] | (e[129] << 8), sim_.node(i).port());
        EXPECT_EQ(le32(e + 132), i);
        // Integer division: node 0 gives 0 and node 2 gives 1.
        EXPECT_EQ(le32(e + 136), i / 2);
        EXPECT_EQ(e[140], 1);
        EXPECT_EQ(le32(e + 144), static_cast<uint32_t>(AF_INET));
    }
    // A newer membership with one node disabled.
    auto entries = sim_.cluster_entries();
    entries[2].enabled = false;
    sim_.node(1).set_cluster_info(5, entries);
    sim_.node(1).send_cluster_info();
    m = mgmt.conn.recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(le32(m->body.data()), 5u);
    // Third entry, byte 24 + 296 + 140 = 460. A list set explicitly is sent with all three nodes,
    // node 1 included, so the disabled node 2 moves from position 1 to position 2.
    EXPECT_EQ(m->body[24 + 2 * 148 + 140], 0);
}

TEST_F(Handshake, ClusterInfoKeepsTheNodesOfAZoneTogether) {
    std::vector<hsmsim::NodeConfig> nodes;
    for (uint32_t id : {0u, 1u, 2u, 3u}) nodes.push_back(node_config(id));
    nodes[0].zone_id = 5;
    nodes[1].zone_id = 2;
    nodes[2].zone_id = 5;
    nodes[3].zone_id = 2;
    start(nodes);
    std::vector<std::pair<int32_t, int32_t>> listed;  // (zone, node)
    for (const auto &e : sim_.cluster_entries()) listed.emplace_back(e.zone_id, e.node_id);
    // Zones follow their first appearance, not their number: node 0 puts zone 5 ahead of zone 2,
    // and nodes keep their order within a zone.
    EXPECT_EQ(listed, (std::vector<std::pair<int32_t, int32_t>>{{5, 0}, {5, 2}, {2, 1}, {2, 3}}));
}

TEST_F(Handshake, PlainTcpNodeSpeaksTheSameProtocol) {
    hsmsim::NodeConfig cfg = node_config(0);
    // TLS has to be off on both sides, here for the node and below in the client settings; the
    // same handshake functions then run over bare TCP.
    cfg.tls.enabled = false;
    start({cfg});
    Channel mgmt, w;
    std::string err;
    ClientTls plain;
    plain.enabled = false;
    ASSERT_TRUE(mgmt.conn.connect(sim_.node(0).port(), plain, &err)) << err;
    ASSERT_TRUE(w.conn.connect(sim_.node(0).port(), plain, &err)) << err;
    MgmtInfo info;
    ASSERT_TRUE(management_handshake(mgmt, e2e_config(), &info, &err)) << err;
    ASSERT_TRUE(worker_handshake(mgmt, w, 0, e2e_config(), info, &err)) << err;
    EXPECT_FALSE(mgmt.conn.is_tls());
}

TEST_F(Handshake, Ipv6LoopbackNode) {
    hsmsim::NodeConfig cfg = node_config(0);
    cfg.address = "::1";
    std::string err;
    // Starts the simulator directly to get the error back, so a host without ::1 skips the test
    // instead of failing it.
    if (!sim_.start({cfg}, &err)) GTEST_SKIP() << "no IPv6 loopback: " << err;
    Channel mgmt;
    ASSERT_TRUE(mgmt.conn.connect(sim_.node(0).port(), client_tls(), &err, "::1")) << err;
    MgmtInfo info;
    ASSERT_TRUE(management_handshake(mgmt, e2e_config(), &info, &err)) << err;
    ASSERT_EQ(sim_.cluster_entries().size(), 1u);
    EXPECT_EQ(sim_.cluster_entries()[0].host, "::1");
}

TEST_F(Handshake, RenegotiationOnRequestThenWorkGoesOn) {
    start_nodes(1);
    Channel mgmt;
    MgmtInfo info;
    handshake(mgmt, &info);
    ASSERT_FALSE(HasFatalFailure());
    // The order is fixed: the node sends '@', the client sends 'A' and gets 'A' back, then TLS
    // renegotiates, and 'B' from the node ends the exchange.
    sim_.node(0).request_renegotiation();
    auto m = mgmt.conn.recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hdr.msg_type, '@');
    EXPECT_EQ(m->hdr.in_len, 0);
    ASSERT_TRUE(mgmt.conn.send(make_header('A'), {}));
    m = mgmt.conn.recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hdr.msg_type, 'A');
    EXPECT_EQ(m->hdr.status, 0u);
    std::string err;
    ASSERT_TRUE(mgmt.conn.renegotiate(&err)) << err;
    m = mgmt.conn.recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hdr.msg_type, 'B');
    // An ordinary handshake step run again shows that requests still pass under the renegotiated
    // keys.
    ASSERT_TRUE(run_step(hsm_info_step(mgmt, &info), &err)) << err;
    EXPECT_EQ(violations(), "");
}

TEST_F(Handshake, RegistrationLivesWithItsManagementConnection) {
    start_nodes(1);
    MgmtInfo first;
    // Declared outside the block, as is `first`, because both are compared after the first
    // management connection is gone.
    uint32_t first_session;
    {
        Channel mgmt;
        handshake(mgmt, &first);
        ASSERT_FALSE(HasFatalFailure());
        first_session = mgmt.session;
    }
    // Leaving the block closes the client's end, but the node notices in its own time. Without
    // this wait the old token could be tried while its registration still stands.
    ASSERT_TRUE(sim_.log().wait_for(
        [](const auto &log) {
            return std::any_of(log.begin(), log.end(),
                               [](const auto &o) { return o.kind == ObsKind::Closed; });
        },
        milliseconds(5000)));
    // The old token no longer admits a worker.
    Channel stale;
    ASSERT_TRUE(connect(stale));
    // The 48-byte body carries the old token in its first 8 bytes and zeros after it.
    ASSERT_TRUE(stale.conn.send(make_header(0xF5), [&] {
        Bytes b(48, 0);
        std::memcpy(b.data(), first.token, 8);
        return b;
    }()));
    auto m = stale.conn.recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hdr.msg_type, 0xF5);
    EXPECT_NE(m->hdr.status, 0u);
    // A new management handshake registers afresh.
    Channel mgmt2, w;
    MgmtInfo second;
    handshake(mgmt2, &second);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(std::memcmp(first.token, second.token, 8), 0);
    EXPECT_NE(first.app_id, second.app_id);
    EXPECT_NE(first_session, mgmt2.session);
    // A worker joining with the second registration shows that the refusal above was due to the
    // old token, not to the node turning workers away.
    worker(mgmt2, w, 0, second);
}

}  // namespace
}  // namespace simtest
