// The e2e server session and the record layouts on their own, without a
// network: the simulator's server against the tests' client (written
// separately from the tables), both suites, size limits, fragments.
#include <gtest/gtest.h>

#include <cstring>

#include "e2e_packet.h"
#include "e2e_server.h"
#include "temp_dir.h"
#include "test_e2e_client.h"
#include "testpki.h"

namespace simtest {
namespace {

using hsmsim::E2eServerContext;
using hsmsim::E2eServerSession;

// Runs the server session and the test client against each other in memory: what one side writes
// into a buffer is handed to the other as input. handshake() exchanges the flights in their fixed
// order, and after it both sides can seal and open records. Each test gets its own key files, so a
// row may swap one path without touching another test.
class E2eServer : public testing::Test {
  protected:
    // Has to stay declared before pki_: members are initialised in declaration order, and the
    // certificates are written into this directory.
    aw::TempDir dir_{"aw-e2e"};
    aw::testpki::TestPki pki_ = aw::testpki::write_test_pki(dir_.path());

    hsmsim::E2eTls server_cfg() const {
        hsmsim::E2eTls c;
        c.cert = pki_.e2e_server.cert;
        c.key = pki_.e2e_server.key;
        return c;
    }
    E2eClientConfig client_cfg(const char *suite = "ECDHE-RSA-AES256-GCM-SHA384") const {
        E2eClientConfig c;
        c.owner_ca = pki_.e2e_owner_ca;
        c.suite = suite;
        return c;
    }
    // Runs the three flights; returns the server's last flight size or -1.
    int handshake(E2eServerSession &s, E2eClient &c) {
        Bytes hello, d, e, g;
        std::string err;
        // Each step needs the output of the one before it. The chain stops at the first failure,
        // so err holds the message of that step.
        if (!c.hello(&hello, &err) || !s.take_flight(hello.data(), hello.size(), &d, &err) ||
            !c.key_exchange(d, &e, &err) || !s.take_flight(e.data(), e.size(), &g, &err) ||
            !c.finish(g, &err)) {
            ADD_FAILURE() << err;
            return -1;
        }
        return static_cast<int>(g.size());
    }
};

TEST_F(E2eServer, BothSuitesEndWithA51ByteFlightAndCarryRecords) {
    std::string err;
    auto ctx = E2eServerContext::create(server_cfg(), &err);
    ASSERT_TRUE(ctx) << err;
    for (const char *suite : {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256"}) {
        SCOPED_TRACE(suite);
        auto s = E2eServerSession::create(*ctx, suite, &err);
        auto c = E2eClient::create(client_cfg(suite), &err);
        ASSERT_TRUE(s && c) << err;
        // The size is the same for both suites: a ChangeCipherSpec record of 5 + 1 bytes and an
        // encrypted Finished of 5 + 8 + 16 + 16 bytes, so 6 + 45 = 51.
        EXPECT_EQ(handshake(*s, *c), 51);
        EXPECT_TRUE(s->established());
        EXPECT_EQ(s->suite(), suite);
        for (size_t len : {size_t{1}, size_t{56}, size_t{8928}, size_t{16384}}) {
            Bytes plain(len, 0x3C), body, back;
            ASSERT_TRUE(c->seal(plain, &body, &err)) << err;
            // A sealed body carries no TLS record header. GCM adds an 8-byte explicit nonce in
            // front and a 16-byte tag behind, so one byte of plaintext becomes 25.
            EXPECT_EQ(body.size(), len + 24);
            ASSERT_TRUE(s->open_record(body.data(), body.size(), &back, &err)) << err;
            EXPECT_EQ(back, plain);
            ASSERT_TRUE(s->seal_record(plain, &body, &err)) << err;
            EXPECT_EQ(body.size(), len + 24);
            ASSERT_TRUE(c->open(body.data(), body.size(), &back, &err)) << err;
            EXPECT_EQ(back, plain);
        }
        // One byte more than the 16384 that a TLS record may carry as plaintext.
        Bytes too_big(16385, 0), body;
        EXPECT_FALSE(s->seal_record(too_big, &body, &err));
    }
}

TEST_F(E2eServer, SessionTakesTheSuiteNamedInK) {
    std::string err;
    auto ctx = E2eServerContext::create(server_cfg(), &err);
    ASSERT_TRUE(ctx) << err;
    // 'K' says AES128: a client that offers only AES256 finds no suite.
    auto s = E2eServerSession::create(*ctx, "ECDHE-RSA-AES128-GCM-SHA256", &err);
    auto c = E2eClient::create(client_cfg(), &err);
    Bytes hello, d;
    ASSERT_TRUE(c->hello(&hello, &err));
    EXPECT_FALSE(s->take_flight(hello.data(), hello.size(), &d, &err));
    EXPECT_FALSE(d.empty());  // the alert the client reads
    EXPECT_NE(err.find("no shared cipher"), std::string::npos) << err;
}

TEST_F(E2eServer, DamagedRecordBreaksTheSession) {
    std::string err;
    auto ctx = E2eServerContext::create(server_cfg(), &err);
    auto s = E2eServerSession::create(*ctx, "", &err);
    auto c = E2eClient::create(client_cfg(), &err);
    ASSERT_EQ(handshake(*s, *c), 51);
    Bytes body, back;
    ASSERT_TRUE(c->seal(Bytes(100, 1), &body, &err));
    // The body has 100 + 24 = 124 bytes, so offset 50 lies in the ciphertext and a single changed
    // bit makes the tag check fail.
    body[50] ^= 1;
    EXPECT_FALSE(s->open_record(body.data(), body.size(), &back, &err));
    // This record is undamaged, so its refusal comes from the state of the session and not from
    // its content.
    ASSERT_TRUE(c->seal(Bytes(100, 1), &body, &err));
    EXPECT_FALSE(s->open_record(body.data(), body.size(), &back, &err));  // stays broken
}

TEST_F(E2eServer, ContextRefusesUnusableSettings) {
    struct Row {
        const char *name;
        std::function<void(hsmsim::E2eTls &)> change;
    } rows[] = {
        {"missing certificate", [](hsmsim::E2eTls &c) { c.cert = "/nonexistent.crt"; }},
        {"key of another certificate", [this](hsmsim::E2eTls &c) { c.key = pki_.server.key; }},
        {"unknown suite", [](hsmsim::E2eTls &c) { c.ciphers = "NO-SUCH-SUITE"; }},
        {"unknown curve", [](hsmsim::E2eTls &c) { c.curve_nid = 1; }},
    };
    for (const Row &r : rows) {
        // Every row starts from a working configuration and spoils one field, so the refusal can
        // be put down to that field alone.
        hsmsim::E2eTls cfg = server_cfg();
        r.change(cfg);
        std::string err;
        EXPECT_FALSE(E2eServerContext::create(cfg, &err)) << r.name;
        EXPECT_FALSE(err.empty()) << r.name;
    }
}

// The tests' packet writer and the simulator's reader agree, and the
// simulator's response writer and the tests' reader agree.
TEST(E2ePackets, RequestAndResponseLayoutsAgreeAcrossImplementations) {
    // The sizes lie around the fragment limits. A head of 56 bytes and 8872 of data fill the first
    // fragment of 8928. One byte more starts a second fragment with 32 bytes of its own, hence
    // dlen + 88. The largest size gives 16296 + 88 = 16384, a full record.
    for (size_t dlen : {size_t{0}, size_t{24}, size_t{8872}, size_t{8873}, size_t{16296}}) {
        SCOPED_TRACE(dlen);
        Bytes data(dlen);
        // The pattern repeats only after 256 bytes, so data shifted by the 32 bytes of the second
        // head would not compare equal.
        for (size_t i = 0; i < dlen; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
        PacketFields f;
        f.session = 0x01000005;
        f.req_class = dlen > 8872 ? 15 : 0;
        f.rlen = 264;
        f.opcode = 162;
        f.param1 = 7;
        f.param2 = 9;
        f.context = 0xAABBCCDDEEFF0011ull;
        f.attest = true;
        Bytes plain = request_packet(f, data);
        EXPECT_EQ(plain.size(), dlen <= 8872 ? 56 + dlen : dlen + 88);
        hsmsim::RequestPacket pkt;
        std::string why;
        ASSERT_TRUE(hsmsim::decode_request_packet(plain, &pkt, &why)) << why;
        EXPECT_EQ(pkt.data, data);
        EXPECT_EQ(pkt.head.session, f.session);
        EXPECT_EQ(pkt.head.req_class, f.req_class);
        EXPECT_EQ(pkt.head.opcode, 162);
        EXPECT_EQ(pkt.head.param1, 7);
        EXPECT_EQ(pkt.head.param2, 9);
        EXPECT_EQ(pkt.head.context, f.context);
        EXPECT_TRUE(pkt.head.attest);
        EXPECT_FALSE(pkt.head.audit);

        Bytes answer = hsmsim::encode_response_packet(0xB7, data);
        ResponsePacket rp;
        ASSERT_TRUE(parse_response(answer, &rp));
        EXPECT_EQ(rp.status, 0xB7u);
        EXPECT_EQ(rp.data, data);
        // An answer either fits into 8928 bytes or has a second fragment, which adds at least 32
        // bytes, so no length from 8929 to 8959 can occur.
        EXPECT_TRUE(answer.size() <= 8928 || answer.size() > 8959) << answer.size();
    }
}

TEST(E2ePackets, MalformedRequestPlaintextsAreRefused) {
    PacketFields f;
    f.session = 1;
    // 9000 bytes of data exceed the 8872 of the first fragment, so a second head exists at offset
    // 8928 for the rows that damage it.
    Bytes good = request_packet(f, Bytes(9000, 5));
    struct Row {
        const char *name;
        std::function<void(Bytes &)> damage;
    } rows[] = {
        {"short head", [](Bytes &p) { p.resize(40); }},
        {"non-zero leading byte", [](Bytes &p) { p[3] = 1; }},
        {"missing all-ones word", [](Bytes &p) { p[17] = 0; }},
        {"flags byte", [](Bytes &p) { p[24] = 0x80; }},
        {"first fragment length", [](Bytes &p) { p[23] ^= 1; }},
        {"second fragment index", [](Bytes &p) { p[8928 + 20] = 0; }},
        {"second fragment length", [](Bytes &p) { p[8928 + 23] ^= 1; }},
        {"plaintext one byte long", [](Bytes &p) { p.push_back(0); }},
    };
    hsmsim::RequestPacket pkt;
    std::string why;
    // The undamaged packet has to decode first; otherwise the rows below could be refused for a
    // reason they do not name.
    ASSERT_TRUE(hsmsim::decode_request_packet(good, &pkt, &why)) << why;
    for (const Row &r : rows) {
        Bytes p = good;
        r.damage(p);
        EXPECT_FALSE(hsmsim::decode_request_packet(p, &pkt, &why)) << r.name;
    }
}

// The audit block in front of an audited request's data: {BE32 size less
// 4; 4 bytes; BE32 n; n data bytes; DE AD DE AD; 4 zero bytes}.
Bytes audit_block(const std::string &data) {
    Bytes b(12, 0);
    const uint32_t n = static_cast<uint32_t>(data.size());
    // The block is n + 20 bytes long and its size field leaves out its own four. For "auditX", n
    // is 6, the field says 22 and the block has 26 bytes.
    const uint32_t size = n + 16;
    for (int i = 0; i < 4; ++i) {
        // Big-endian: i = 0 stores the top byte. Bytes 4 to 7 are not written and stay zero.
        b[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
        b[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    }
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), {0xDE, 0xAD, 0xDE, 0xAD, 0, 0, 0, 0});
    return b;
}

TEST(E2ePackets, AuditBlockIsTakenOffTheData) {
    hsmsim::RequestPacket pkt;
    pkt.data = audit_block("auditX");
    pkt.data.insert(pkt.data.end(), {1, 2, 3});
    // The length in the head has to agree with the data: 26 bytes of block and 3 of payload make
    // 29. Taking the block off must bring both down to 3.
    pkt.head.dlen = static_cast<uint16_t>(pkt.data.size());
    Bytes audit;
    std::string why;
    ASSERT_TRUE(hsmsim::take_audit_block(&pkt, &audit, &why)) << why;
    EXPECT_EQ(std::string(audit.begin(), audit.end()), "auditX");
    EXPECT_EQ(pkt.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(pkt.head.dlen, 3u);

    struct Row {
        const char *name;
        void (*damage)(Bytes &);
    };
    // The undamaged block has 26 bytes, size 22 and n = 6. The rows claim a size of 127, an n of 5
    // that no longer fits the 22, and an n of 0xFF000006; the last flips a bit in the first
    // trailer byte.
    const Row rows[] = {
        {"shorter than a block", [](Bytes &b) { b.resize(15); }},
        {"size beyond the data", [](Bytes &b) { b[3] = 0x7F; }},
        {"size and data length disagree", [](Bytes &b) { b[11] = 5; }},
        {"data length beyond the data", [](Bytes &b) { b[8] = 0xFF; }},
        {"trailer damaged", [](Bytes &b) { b[12 + 6] ^= 1; }},
    };
    for (const Row &r : rows) {
        hsmsim::RequestPacket bad;
        bad.data = audit_block("auditX");
        bad.head.dlen = static_cast<uint16_t>(bad.data.size());
        r.damage(bad.data);
        EXPECT_FALSE(hsmsim::take_audit_block(&bad, &audit, &why)) << r.name;
    }
}

TEST(E2ePackets, RecordSplitReadsExtraBlockAndEnvelope) {
    Bytes tls(40, 9);
    // All eight bytes differ, so a handle read in the wrong byte order would not compare equal.
    uint64_t key = 0x0807060504030201ull;
    Bytes body = request_record(3, tls, 9000, &key);
    DaemonMsgHeader h{};
    // This flag tells the reader that an extra block with the key handle comes before the
    // envelope.
    h.daemon_flags = 0x10;
    hsmsim::RecordParts parts;
    std::string why;
    ASSERT_TRUE(hsmsim::split_request_record(h, body, &parts, &why)) << why;
    EXPECT_TRUE(parts.has_extra);
    EXPECT_EQ(parts.extra_key_handle, key);
    EXPECT_EQ(parts.env.seq, 3u);
    EXPECT_EQ(parts.tls_len, 40u);
    EXPECT_EQ(parts.env.reply_frag2, 160u);  // 9000 - 8840
    // 8928 for the full first fragment, 160 for the second and the 24 bytes that sealing adds make
    // 9112.
    EXPECT_EQ(parts.env.reply_len, 8928u + 160u + 24u);
    hsmsim::PacketHeader head;
    head.rlen = 9000;
    EXPECT_TRUE(hsmsim::envelope_matches_packet(parts.env, head, &why)) << why;
    // A reply of 8000 bytes fits into one fragment, so it contradicts an envelope that announces a
    // second one.
    head.rlen = 8000;
    EXPECT_FALSE(hsmsim::envelope_matches_packet(parts.env, head, &why));
    // Without the flag the same bytes are no valid envelope.
    h.daemon_flags = 0;
    EXPECT_FALSE(hsmsim::split_request_record(h, body, &parts, &why));
}

}  // namespace
}  // namespace simtest
