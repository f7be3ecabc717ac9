// Request records on their way into the node: put back in envelope sequence
// before decryption, replays and gaps reported, malformed records refused,
// two-fragment requests and the extra block decoded.
#include <algorithm>
#include <cstring>

#include "sim_fixture.h"

namespace simtest {
namespace {

using hsmsim::ObsKind;

// An HSM-information request (opcode 148) or a partition-information
// request (162) on the management channel, as a record message not sent.
Bytes build_record(Channel &mgmt, const MgmtInfo &info, uint16_t opcode, uint32_t req_id) {
    // Given a place for the message, send_request seals the packet and raises send_seq but writes
    // nothing to the socket. Each build therefore uses up one envelope sequence number, and the
    // order of building, not of sending, decides the numbering.
    Bytes data, msg;
    if (opcode == 162) {
        data.assign(36, 0);
        // The session id goes in big-endian at bytes 12-15: 0x01020304 becomes 01 02 03 04.
        for (int i = 0; i < 4; ++i)
            data[12 + i] = static_cast<uint8_t>(mgmt.session >> (24 - 8 * i));
        // The name is copied without a terminator into the 16 bytes left after offset 20, so it
        // must not be longer than that.
        std::memcpy(data.data() + 20, info.partition.c_str(), info.partition.size());
    }
    std::string err;
    EXPECT_TRUE(send_request(mgmt, request_header('V', opcode, req_id), 0,
                             opcode == 162 ? 264 : 732, data, &err, &msg))
        << err;
    return msg;
}

// Gives each test one node and a finished management handshake. Authorize, HSM information and
// partition information have by then used envelope sequences 1 to 3, so the first record built on
// mgmt_ carries 4.
class Records : public SimFixture {
  protected:
    void SetUp() override {
        start_nodes(1);
        handshake(mgmt_, &info_);
    }
    Bytes build(uint16_t opcode, uint32_t req_id) {
        return build_record(mgmt_, info_, opcode, req_id);
    }
    Channel mgmt_;
    MgmtInfo info_;
};

TEST_F(Records, OutOfOrderRecordsAreDecryptedInSequence) {
    // A gap is counted for each record that arrives while an earlier one is still missing. In {2,
    // 0, 1} only record 2 comes early, giving 1; in {1, 2, 0} both 1 and 2 come before 0, giving
    // 2.
    struct Row {
        std::vector<int> send_order;  // indexes into the three built records
        size_t gaps;
    } rows[] = {{{0, 1, 2}, 0}, {{2, 0, 1}, 1}, {{1, 2, 0}, 2}, {{2, 1, 0}, 2}};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.send_order));
        sim_.log().clear();
        // Must be read before the builds raise send_seq. The session goes on from row to row,
        // three records each, so this is 4 in the first row and 7 in the second.
        uint64_t first = mgmt_.send_seq + 1;
        // A braced list is evaluated left to right, so recs[0] has the lowest sequence number.
        std::vector<Bytes> recs = {build(148, 1), build(162, 2), build(148, 3)};
        Bytes burst;  // one write, so the node meets them in this order
        for (int i : r.send_order) burst.insert(burst.end(), recs[i].begin(), recs[i].end());
        ASSERT_TRUE(mgmt_.conn.send_bytes(burst));
        for (uint32_t req_id = 1; req_id <= 3; ++req_id) {
            E2eAnswer a;
            std::string err;
            ASSERT_TRUE(read_answer(mgmt_, &a, &err)) << err;
            EXPECT_EQ(a.hdr.req_id, req_id);  // answered in request order
            EXPECT_EQ(a.status, 0u);
        }
        EXPECT_EQ(count(ObsKind::Gap), r.gaps);
        std::vector<uint64_t> seqs;
        for (const auto &o : sim_.log().select(ObsKind::Received))
            if (o.record) seqs.push_back(o.seq);
        // Received entries follow the order of decryption, not of arrival, so even {2, 1, 0} has
        // to give rising numbers.
        EXPECT_EQ(seqs, (std::vector<uint64_t>{first, first + 1, first + 2}));
        EXPECT_EQ(violations(), "");
    }
}

TEST_F(Records, ReplayIsReportedAndNotAnswered) {
    // Both are sealed up front: r1 carries sequence 4 and r2 carries 5.
    Bytes r1 = build(148, 1), r2 = build(162, 2);
    ASSERT_TRUE(mgmt_.conn.send_bytes(r1));
    E2eAnswer a;
    std::string err;
    ASSERT_TRUE(read_answer(mgmt_, &a, &err)) << err;
    ASSERT_TRUE(mgmt_.conn.send_bytes(r1));
    // Sending r2 right behind the replay avoids waiting for a timeout: if the replay had been
    // answered, that answer would be read before the one for request 2.
    ASSERT_TRUE(mgmt_.conn.send_bytes(r2));
    ASSERT_TRUE(read_answer(mgmt_, &a, &err)) << err;
    EXPECT_EQ(a.hdr.req_id, 2u);  // nothing came for the replay
    auto replays = sim_.log().select(ObsKind::Replay);
    ASSERT_EQ(replays.size(), 1u);
    EXPECT_EQ(replays[0].seq, 4u);
    EXPECT_NE(replays[0].note.find("expected 5"), std::string::npos) << replays[0].note;
}

TEST_F(Records, GapHoldsLaterRecordsUntilTheMissingOneArrives) {
    Bytes r1 = build(148, 1), r2 = build(162, 2);
    // Sequence 5 goes out while the node is still waiting for 4.
    ASSERT_TRUE(mgmt_.conn.send_bytes(r2));
    EXPECT_FALSE(mgmt_.conn.recv(milliseconds(200)));
    auto gaps = sim_.log().select(ObsKind::Gap);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].seq, 5u);
    EXPECT_NE(gaps[0].note.find("expected 4"), std::string::npos) << gaps[0].note;
    // Filling the hole releases the held record as well, so this one send brings two answers.
    ASSERT_TRUE(mgmt_.conn.send_bytes(r1));
    E2eAnswer a, b;
    std::string err;
    ASSERT_TRUE(read_answer(mgmt_, &a, &err)) << err;
    ASSERT_TRUE(read_answer(mgmt_, &b, &err)) << err;
    EXPECT_EQ(a.hdr.req_id, 1u);
    EXPECT_EQ(b.hdr.req_id, 2u);
}

TEST_F(Records, MalformedRecordsAreRefusedAndObserved) {
    struct Row {
        const char *name;
        // Takes the channel by reference because building a record uses its session and advances
        // its send_seq.
        std::function<Bytes(Channel &, const MgmtInfo &)> make;
        bool e2e_answer;  // refused inside the session, else in plain
        uint32_t status;
        const char *violation;
    } rows[] = {
        {"envelope length disagrees",
         [](Channel &c, const MgmtInfo &i) {
             Bytes m = build_record(c, i, 148, 1);
             // The message header is 56 bytes, so this is byte 16 of the envelope. Flipping one
             // bit there makes the announced length disagree with the bytes that follow.
             m[56 + 16] ^= 1;
             return m;
         },
         false, hsmsim::kHsmInvalidInput, "envelope announces"},
        {"envelope bytes 8-15 not zero",
         [](Channel &c, const MgmtInfo &i) {
             Bytes m = build_record(c, i, 148, 1);
             m[56 + 9] = 1;
             return m;
         },
         false, hsmsim::kHsmInvalidInput, "envelope bytes"},
        {"record too short",
         [](Channel &, const MgmtInfo &) {
             DaemonMsgHeader h = request_header('V', 148);
             h.e2e_msg = 2;
             // The header length matches the ten bytes sent, so what is refused is the record
             // being too small, not a mismatch.
             h.in_len = 10;
             Bytes m(56 + 10, 0);
             std::memcpy(m.data(), &h, 56);
             return m;
         },
         false, hsmsim::kHsmInvalidInput, "too short"},
        {"another session in the packet",
         [](Channel &c, const MgmtInfo &) {
             Bytes m;
             std::string err;
             // The last argument replaces the session id inside the packet, while sealing still
             // uses this channel's own keys. The node can therefore decrypt the record and refuse
             // it inside the session.
             send_request(c, request_header('V', 148, 1), 0, 732, {}, &err, &m, c.session + 1);
             return m;
         },
         true, hsmsim::kHsmInvalidSession, "packet names session"},
        {"header opcode differs from the packet's",
         [](Channel &c, const MgmtInfo &i) {
             Bytes m = build_record(c, i, 148, 1);
             // Low byte of the little-endian opcode: 148 becomes 162 in the header, while the
             // sealed packet still says 148.
             m[20] = 162;  // header opcode
             return m;
         },
         true, hsmsim::kHsmInvalidInput, "disagree"},
        {"unknown opcode",
         [](Channel &c, const MgmtInfo &i) { return build_record(c, i, 4321, 1); }, true,
         hsmsim::kHsmUnsupportedOpcode, ""},
        {"record without the non-blocking mark",
         [](Channel &c, const MgmtInfo &i) {
             Bytes m = build_record(c, i, 148, 1);
             // Undoes the mark send_request set. The request is still carried out with status 0,
             // and only the violation tells of the mistake; the row marked 3 works the same way.
             m[51] = 0;
             return m;
         },
         true, 0, "non-blocking 0"},
        {"record marked 3",
         [](Channel &c, const MgmtInfo &i) {
             Bytes m = build_record(c, i, 148, 1);
             m[52] = 3;
             return m;
         },
         true, 0, "marked 3"},
        {"two fragments on a management class",
         [](Channel &c, const MgmtInfo &) {
             Bytes m;
             std::string err;
             // One fragment holds 8872 bytes, as the last test shows, so 9000 bytes need two.
             // Class 86 is 'V'.
             send_request(c, request_header('V', 148, 1), 0, 732, Bytes(9000, 1), &err, &m);
             return m;
         },
         true, hsmsim::kHsmInvalidInput, "two-fragment request of class 86"},
        {"two-fragment reply asked by a management class",
         [](Channel &c, const MgmtInfo &) {
             Bytes m;
             std::string err;
             // The opcode is unknown too, and that decides the status; the oversized reply shows
             // only in the violation.
             send_request(c, request_header('V', 4321, 1), 0, 9000, {}, &err, &m);
             return m;
         },
         true, hsmsim::kHsmUnsupportedOpcode, "reply of 9000 bytes asked by class 86"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_.log().clear();
        Channel ch;  // a refused record leaves the client's session behind the node's
        MgmtInfo info;
        handshake(ch, &info);
        ASSERT_TRUE(ch.conn.send_bytes(r.make(ch, info)));
        auto m = ch.conn.recv();
        ASSERT_TRUE(m);
        if (r.e2e_answer) {
            E2eAnswer a;
            std::string err;
            // Besides decrypting, this checks the answer's sequence number, so it also shows that
            // the session survived the refusal.
            ASSERT_TRUE(open_answer(ch, *m, &a, &err)) << err;
            EXPECT_EQ(a.status, r.status);
        } else {
            EXPECT_EQ(m->hdr.e2e_msg, 0);
            EXPECT_EQ(m->hdr.status, r.status);
        }
        EXPECT_NE(violations().find(r.violation), std::string::npos) << violations();
    }
}

TEST_F(Records, RecordBeforeTheSessionIsRefusedPlain) {
    Channel fresh;
    ASSERT_TRUE(connect(fresh));
    DaemonMsgHeader h = request_header('V', 148);
    // Marked as a record although this connection has done no more than connect, so there is no
    // session to decrypt it with.
    h.e2e_msg = 2;
    ASSERT_TRUE(fresh.conn.send(h, Bytes(64, 1)));
    auto m = fresh.conn.recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hdr.e2e_msg, 0);
    EXPECT_EQ(m->hdr.status, hsmsim::kHsmBadState);
}

TEST_F(Records, UndecryptableRecordClosesTheConnection) {
    Bytes m = build(148, 1);
    m[m.size() - 20] ^= 0xFF;  // inside the GCM tag
    ASSERT_TRUE(mgmt_.conn.send_bytes(m));
    // Header and envelope are intact, so the record gets as far as decryption and fails there. The
    // node then closes the connection instead of sending a refusal as it does for malformed
    // records.
    EXPECT_TRUE(mgmt_.conn.wait_closed());
    EXPECT_NE(violations().find("does not decrypt"), std::string::npos) << violations();
}

TEST_F(Records, TwoFragmentRequestAndExtraBlockAreDecoded) {
    // A crypto-class request of 9000 data bytes: two fragments.
    Bytes data(9000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    // The request is put together by hand because send_request has no way to set a context or add
    // the extra block.
    PacketFields f;
    f.session = mgmt_.session;
    f.req_class = 4;
    f.opcode = 0x77;
    f.rlen = 9000;
    f.context = 0x0102030405060708ull;
    Bytes tls;
    std::string err;
    ASSERT_TRUE(mgmt_.e2e->seal(request_packet(f, data), &tls, &err)) << err;
    uint64_t key = 0x1122334455667788ull;
    // Raises send_seq just as send_request does, so the node sees the next number in line.
    Bytes body = request_record(++mgmt_.send_seq, tls, f.rlen, &key);
    DaemonMsgHeader h = request_header('W', 0x77);
    h.e2e_msg = 2;
    h.nonblocking = 1;
    h.daemon_flags = 0x10;
    ASSERT_TRUE(mgmt_.conn.send(h, body));
    E2eAnswer a;
    ASSERT_TRUE(read_answer(mgmt_, &a, &err)) << err;
    EXPECT_EQ(a.status, hsmsim::kHsmUnsupportedOpcode);  // no crypto commands yet
    // Selecting class 'W' leaves out the 'V' records of the handshake.
    auto rec = sim_.log().select(ObsKind::Received, 'W');
    ASSERT_EQ(rec.size(), 1u);
    ASSERT_TRUE(rec[0].has_packet);
    EXPECT_EQ(rec[0].packet.dlen, 9000);
    // The first fragment is filled before the second starts: 8872 + 128 = 9000.
    EXPECT_EQ(rec[0].packet.frag0_len, 8872);
    EXPECT_EQ(rec[0].packet.frag1_len, 128);
    EXPECT_EQ(rec[0].packet.rlen, 9000);
    EXPECT_EQ(rec[0].packet.context, f.context);
    EXPECT_EQ(violations(), "");
}

}  // namespace
}  // namespace simtest
