// Node state knobs (FIPS state, awpay mode, firmware, version, idleness) and
// certificate faults (outer and end-to-end), each a table row, seen from the
// daemon side.
#include <cstring>

#include "sim_fixture.h"

namespace simtest {
namespace {

using hsmsim::NodeConfig;
using hsmsim::ObsKind;

// Each test starts simulated nodes through SimFixture, changes a NodeConfig before the start or
// live through update(), and then connects as the daemon would. State rows are read from the
// MgmtInfo that the handshake fills in. Certificate rows are judged by the stage that fails: the
// TLS connect, or the management handshake that runs on the connected channel.
class NodeFaults : public SimFixture {};

TEST_F(NodeFaults, NodeStateReachesTheAnswers) {
    struct Row {
        const char *name;
        std::function<void(NodeConfig &)> change;
        std::function<void(const MgmtInfo &, const Channel &)> check;
    } rows[] = {
        {"FIPS state 255", [](NodeConfig &c) { c.fips_state = 255; },
         [](const MgmtInfo &i, const Channel &) { EXPECT_EQ(i.fips, 255); }},
        {"awpay mode 1", [](NodeConfig &c) { c.awpay_mode = 1; },
         [](const MgmtInfo &i, const Channel &) { EXPECT_EQ(i.awpay, 1); }},
        {"firmware text", [](NodeConfig &c) { c.firmware = "fw-under-test"; },
         [](const MgmtInfo &i, const Channel &) { EXPECT_EQ(i.firmware, "fw-under-test"); }},
        {"server version with a tag",
         [](NodeConfig &c) {
             const uint8_t v[5] = {2, 9, 8, 0, 3};
             std::memcpy(c.version, v, 5);
         },
         [](const MgmtInfo &i, const Channel &) {
             // The change writes only five bytes, while eight are compared, so the last three must
             // also arrive as zero.
             const uint8_t v[8] = {2, 9, 8, 0, 3, 0, 0, 0};
             EXPECT_EQ(std::memcmp(i.version, v, 8), 0);
         }},
    };
    start_nodes(2);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The node is already running when its state changes. The handshake has to follow the
        // change, because info holds what the node reported at that moment.
        sim_.node(1).update(r.change);
        Channel mgmt;
        MgmtInfo info;
        handshake(mgmt, &info, 1);
        r.check(info, mgmt);
        // Puts the whole configuration back, so changes do not add up from row to row and node 1
        // is at its defaults again for the comparison after the loop.
        sim_.node(1).update([&](NodeConfig &c) { c = node_config(1); });
    }
    // Two nodes that disagree: each answers its own state, so the daemon can
    // refuse the second.
    sim_.node(1).update([](NodeConfig &c) {
        c.fips_state = 3;
        c.awpay_mode = 1;
    });
    // Node 0 was never changed, so the two inequalities hold only while its default FIPS state is
    // not 3 and its default awpay mode is not 1.
    Channel a, b;
    MgmtInfo ia, ib;
    handshake(a, &ia, 0);
    handshake(b, &ib, 1);
    EXPECT_NE(ia.fips, ib.fips);
    EXPECT_NE(ia.awpay, ib.awpay);
}

TEST_F(NodeFaults, IdlenessWordIsCarriedByEveryAnswer) {
    start_nodes(1);
    Channel mgmt;
    MgmtInfo info;
    handshake(mgmt, &info);
    // The word changes three times on one open connection with no new handshake, so an answer has
    // to read the node's current setting and not one captured at connect time.
    for (uint16_t word : {hsmsim::pack_idleness(3, std::nullopt), hsmsim::pack_idleness(0, 100),
                          hsmsim::pack_idleness(127, 1)}) {
        sim_.node(0).update([&](NodeConfig &c) { c.idleness = word; });
        ASSERT_TRUE(mgmt.conn.send(make_header(3), {}));
        auto ping = mgmt.conn.recv();
        ASSERT_TRUE(ping);
        // The word travels in the message header, so it is readable here without decryption. The
        // same field is checked again below on an e2e answer.
        EXPECT_EQ(ping->hdr.cli_unique_id, word);
        std::string err;
        ASSERT_TRUE(send_request(mgmt, request_header('V', 148), 0, 732, {}, &err)) << err;
        auto m = mgmt.conn.recv();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->hdr.cli_unique_id, word);
        E2eAnswer a;
        // The content is not inspected, but the answer still has to be opened: open_answer moves
        // the channel's expected sequence number on, and the next round would fail without it.
        ASSERT_TRUE(open_answer(mgmt, *m, &a, &err)) << err;
    }
    // The first value sits above a presence bit: (3 << 1) | 1 = 7. The absent second value leaves
    // the upper byte zero.
    EXPECT_EQ(hsmsim::pack_idleness(3, std::nullopt), 0x0007);
    // The second value has its presence bit at 0x100 and starts at bit 9, so 100 gives 0xC800 |
    // 0x100 = 0xC900.
    EXPECT_EQ(hsmsim::pack_idleness(std::nullopt, 100), 0x100 | (100 << 9));
}

// Certificates the node presents, and what it demands of the daemon.
TEST_F(NodeFaults, CertificateFaultsFailTheHandshakeTheyBelongTo) {
    using aw::testpki::TestPki;
    using Pick = aw::testpki::CertKey TestPki::*;
    using NodeChange = std::function<void(NodeConfig &, const TestPki &)>;
    // Takes a pointer to a TestPki member, so a row can name a certificate without an instance; it
    // is resolved against pki_ when the row runs. Certificate and key are replaced together to
    // stay a matching pair.
    auto outer = [](Pick which) -> NodeChange {
        return [which](NodeConfig &c, const TestPki &p) {
            c.tls.cert = (p.*which).cert;
            c.tls.key = (p.*which).key;
        };
    };
    auto e2e = [](Pick which) -> NodeChange {
        return [which](NodeConfig &c, const TestPki &p) {
            c.e2e.cert = (p.*which).cert;
            c.e2e.key = (p.*which).key;
        };
    };
    enum class Fails { Outer, E2e };
    struct Row {
        const char *name;
        NodeChange node;
        std::function<void(ClientTls &, const TestPki &)> client;
        // Outer means that connect() itself fails. E2e means that connect() succeeds and
        // management_handshake() fails.
        Fails fails;
        const char *client_says;  // in the daemon side's error
        const char *node_says;    // in the node's observation (outer TLS)
    } rows[] = {
        {"outer certificate from an unknown CA",
         outer(&TestPki::server_foreign),
         {},
         Fails::Outer,
         "certificate verify failed",
         "unknown ca"},
        {"outer certificate with clientAuth-only EKU",
         outer(&TestPki::server_client_eku),
         {},
         Fails::Outer,
         "certificate verify failed",
         "unsupported certificate"},
        {"expired outer certificate",
         outer(&TestPki::server_expired),
         {},
         Fails::Outer,
         "certificate verify failed",
         "certificate expired"},
        {"daemon certificate from a foreign CA",
         {},
         [](ClientTls &t, const auto &p) {
             t.cert = p.client_foreign.cert;
             t.key = p.client_foreign.key;
         },
         Fails::Outer,
         "",
         "certificate verify failed"},
        {"daemon presents no certificate",
         {},
         [](ClientTls &t, const auto &) { t.cert.clear(); },
         Fails::Outer,
         "",
         "did not return a certificate"},
        {"expired e2e certificate",
         e2e(&TestPki::e2e_server_expired),
         {},
         Fails::E2e,
         "certificate has expired",
         ""},
        {"e2e certificate from another CA",
         e2e(&TestPki::e2e_server_foreign),
         {},
         Fails::E2e,
         "unable to get local issuer certificate",
         ""},
        {"CBC e2e suite",
         [](NodeConfig &c, const auto &) { c.e2e.ciphers = "ECDHE-RSA-AES256-SHA384"; },
         {},
         Fails::E2e,
         "handshake failure",
         ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Every row gets a newly started node. The log is cleared while no node runs, so a TLS
        // error from an earlier row cannot satisfy this row's wait.
        sim_.stop();
        sim_.log().clear();
        NodeConfig cfg = node_config(0);
        // A row without a node change holds an empty std::function, and calling one would throw
        // std::bad_function_call. The same goes for r.client below.
        if (r.node) r.node(cfg, pki_);
        start({cfg});
        ClientTls tls = client_tls();
        if (r.client) r.client(tls, pki_);
        Channel mgmt;
        MgmtInfo info;
        std::string err;
        bool connected = mgmt.conn.connect(sim_.node(0).port(), tls, &err);
        // The short circuit keeps the handshake off a channel that never connected, and leaves err
        // with the message of the stage that failed.
        bool done = connected && management_handshake(mgmt, e2e_config(), &info, &err);
        EXPECT_FALSE(done);
        // A failed handshake alone would not tell the layers apart: the connect has to succeed for
        // exactly the E2e rows.
        EXPECT_EQ(connected, r.fails == Fails::E2e) << err;
        EXPECT_NE(err.find(r.client_says), std::string::npos) << err;
        if (*r.node_says) {
            // The node logs from its own thread, possibly after the client has seen the failure,
            // so the entry is waited for instead of being read once.
            EXPECT_TRUE(sim_.log().wait_for(
                [&](const auto &log) {
                    for (const auto &o : log)
                        if (o.kind == ObsKind::TlsError &&
                            o.note.find(r.node_says) != std::string::npos)
                            return true;
                    return false;
                },
                milliseconds(5000)));
        }
    }
}

TEST_F(NodeFaults, E2eMutualAuthenticationWhenTheNodeAsks) {
    NodeConfig cfg = node_config(0);
    // With a client CA set, the node asks for a client certificate but does not insist on one:
    // both rounds of the loop must succeed.
    cfg.e2e.client_ca = pki_.e2e_owner_ca;
    start({cfg});
    for (bool offer : {true, false}) {
        SCOPED_TRACE(offer ? "client certificate offered" : "none offered");
        E2eClientConfig e2e = e2e_config();
        if (offer) {
            e2e.cert = pki_.e2e_client.cert;
            e2e.key = pki_.e2e_client.key;
        }
        Channel mgmt;
        MgmtInfo info;
        ASSERT_TRUE(connect(mgmt));
        std::string err;
        EXPECT_TRUE(management_handshake(mgmt, e2e, &info, &err)) << err;
    }
    // A certificate the owner CA did not issue is refused.
    E2eClientConfig e2e = e2e_config();
    e2e.cert = pki_.client.cert;
    e2e.key = pki_.client.key;
    Channel mgmt;
    MgmtInfo info;
    // Only the e2e settings differ, so the outer connection still comes up and the refusal belongs
    // to the management handshake.
    ASSERT_TRUE(connect(mgmt));
    std::string err;
    EXPECT_FALSE(management_handshake(mgmt, e2e, &info, &err));
    EXPECT_NE(violations().find("e2e handshake"), std::string::npos) << violations();
}

// A node asked to hold an owner CA certificate that its file does not hold
// does not start, and says which file.
TEST_F(NodeFaults, AnOwnerCaFileWithoutACertificateFailsTheStart) {
    NodeConfig c = node_config(0);
    // The path exists but leads to a private key, so the start has to fail on the file's content
    // and not on a missing file.
    c.e2e.owner_ca = pki_.e2e_server.key;
    std::string err;
    EXPECT_FALSE(sim_.start({c}, &err));
    EXPECT_NE(err.find(pki_.e2e_server.key), std::string::npos) << err;
}

}  // namespace
}  // namespace simtest
