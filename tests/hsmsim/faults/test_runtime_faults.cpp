// Faults after the handshake: outgoing record faults (swap, replay,
// withhold, corrupt, short, skip), liveness (pings ignored or late, slow answers,
// close after N messages, refused TCP), unsolicited messages, and the
// observation log's timing.
#include <cstring>
#include <thread>

#include "sim_fixture.h"

namespace simtest {
namespace {

using hsmsim::ObsKind;
using hsmsim::RecordFault;
using hsmsim::RecordFaultKind;
using hsmsim::Scope;
using std::chrono::steady_clock;

// Reads the last eight bytes of the body as a big-endian number, which lets a test see the order
// of records without decrypting them. A body ending in 01 02 after six zero bytes gives 258. With
// fewer than eight bytes the start index wraps around, the loop does not run and the result is 0.
uint64_t record_seq(const TestMsg &m) {
    uint64_t s = 0;
    for (size_t i = m.body.size() - 8; i < m.body.size(); ++i) s = (s << 8) | m.body[i];
    return s;
}

// Gives each test one node and a management channel whose handshake is already done. Faults are
// set on the node afterwards, so they act on the test's own traffic and not on the setup. Tests
// that would spoil the numbering of a channel, or need several, open their own beside mgmt_.
class RuntimeFaults : public SimFixture {
  protected:
    void SetUp() override {
        start_nodes(1);
        handshake(mgmt_, &info_);
    }
    // Two HSM-information requests; their answers are records 4 and 5.
    void send_two() {
        std::string err;
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(send_request(mgmt_, request_header('V', 148, 10 + i), 0, 732, {}, &err))
                << err;
    }
    Channel mgmt_;
    MgmtInfo info_;
};

TEST_F(RuntimeFaults, RecordFaultsChangeOutgoingRecords) {
    struct Row {
        const char *name;
        RecordFault fault;
        std::function<void(RuntimeFaults &, Channel &)> check;
    };
    // With seq left at 0 the fault takes the next outgoing record, whatever its number. A non-zero
    // seq waits for that record, as RecordFaultForOneNumberOnly shows.
    auto rf = [](RecordFaultKind k, uint64_t seq = 0) {
        RecordFault f;
        f.kind = k;
        f.seq = seq;
        return f;
    };
    RecordFault withhold = rf(RecordFaultKind::Withhold);
    withhold.hold = milliseconds(800);
    RecordFault shorty = rf(RecordFaultKind::Short);
    shorty.short_len = 40;
    std::vector<Row> rows = {
        {"swap the next two", rf(RecordFaultKind::SwapNextTwo),
         [](RuntimeFaults &, Channel &ch) {
             // Declarators are initialised from left to right, so a is the record that arrived
             // first.
             auto a = ch.conn.recv(), b = ch.conn.recv();
             ASSERT_TRUE(a && b);
             uint64_t first = record_seq(*a);
             // The later number comes first, for example 5 and then 4.
             EXPECT_EQ(record_seq(*b), first - 1);
             // Put back in order, both decrypt.
             E2eAnswer x, y;
             std::string err;
             // open_answer accepts only the number the channel expects next, so b, with the lower
             // number, has to be opened before a.
             ASSERT_TRUE(open_answer(ch, *b, &x, &err)) << err;
             ASSERT_TRUE(open_answer(ch, *a, &y, &err)) << err;
             EXPECT_EQ(x.hdr.req_id + 1, y.hdr.req_id);
         }},
        {"replay the next record", rf(RecordFaultKind::Replay),
         [](RuntimeFaults &, Channel &ch) {
             // Two answers give three records here, numbered for example 4, 4, 5. Identical bodies
             // show that the same bytes went out twice and that the answer was not encrypted
             // again.
             auto a = ch.conn.recv(), b = ch.conn.recv(), c = ch.conn.recv();
             ASSERT_TRUE(a && b && c);
             EXPECT_EQ(a->body, b->body);
             EXPECT_EQ(record_seq(*c), record_seq(*a) + 1);
         }},
        {"withhold the next record", withhold,
         [](RuntimeFaults &, Channel &ch) {
             // The clock starts after both requests were sent, when the 800 ms hold may already be
             // running, so the bound below is 700 ms.
             auto t0 = steady_clock::now();
             auto a = ch.conn.recv(), b = ch.conn.recv();
             ASSERT_TRUE(a && b);
             // The withheld record keeps the number it was given, and the next one passes it on
             // the way out.
             EXPECT_EQ(record_seq(*b), record_seq(*a) - 1);
             EXPECT_GE(steady_clock::now() - t0, milliseconds(700));
         }},
        {"corrupt the next record", rf(RecordFaultKind::Corrupt),
         [](RuntimeFaults &, Channel &ch) {
             auto a = ch.conn.recv();
             ASSERT_TRUE(a);
             E2eAnswer x;
             std::string err;
             // The message still arrives whole at the connection; the damage shows only when the
             // record is decrypted.
             EXPECT_FALSE(open_answer(ch, *a, &x, &err));
             EXPECT_NE(err.find("decrypt"), std::string::npos) << err;
         }},
        {"short record instead of the next", shorty,
         [](RuntimeFaults &, Channel &ch) {
             auto a = ch.conn.recv();
             ASSERT_TRUE(a);
             EXPECT_EQ(a->hdr.e2e_msg, 2);
             // The header still reports success, and in_len gives the 40 bytes set in short_len.
             // The body is not opened.
             EXPECT_EQ(a->hdr.status, 0u);
             EXPECT_EQ(a->hdr.in_len, 40);
         }},
        {"skip a number at the next record", rf(RecordFaultKind::Skip),
         [](RuntimeFaults &, Channel &ch) {
             auto a = ch.conn.recv(), b = ch.conn.recv();
             ASSERT_TRUE(a && b);
             // Copied before open_answer is called, while it is still the number the channel waits
             // for. If that is 4, the two records carry 5 and 6, and opening the first reports
             // "answer sequence 5, expected 4".
             const uint64_t expected = ch.recv_seq;
             EXPECT_EQ(record_seq(*a), expected + 1);
             EXPECT_EQ(record_seq(*b), expected + 2) << "the numbering goes on from there";
             E2eAnswer x;
             std::string err;
             EXPECT_FALSE(open_answer(ch, *a, &x, &err));
             EXPECT_EQ(err, "answer sequence " + std::to_string(expected + 1) + ", expected " +
                                std::to_string(expected));
         }},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        Channel ch;
        MgmtInfo info;
        // A new channel per row is needed because several faults leave the numbering or the
        // decryption of the old one unusable. The fault is added after the handshake, whose own
        // records would otherwise use it up.
        handshake(ch, &info);
        sim_.node(0).faults().add(r.fault);
        std::string err;
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(send_request(ch, request_header('V', 148, 10 + i), 0, 732, {}, &err));
        r.check(*this, ch);
    }
}

TEST_F(RuntimeFaults, RecordFaultForOneNumberOnly) {
    RecordFault f;
    f.kind = RecordFaultKind::Replay;
    // Record 5 is the second answer, so the first one goes out once, as 4, and only the second is
    // repeated.
    f.seq = 5;
    sim_.node(0).faults().add(f);
    send_two();
    std::vector<uint64_t> seqs;
    for (int i = 0; i < 3; ++i) {
        auto m = mgmt_.conn.recv();
        ASSERT_TRUE(m);
        seqs.push_back(record_seq(*m));
    }
    EXPECT_EQ(seqs, (std::vector<uint64_t>{4, 5, 5}));
}

TEST_F(RuntimeFaults, IgnoredPingsLeaveRequestsAnswered) {
    hsmsim::Liveness l;
    l.ignore_pings = true;
    sim_.node(0).faults().set_liveness(l);
    ASSERT_TRUE(mgmt_.conn.send(make_header(3), {}));
    // Silence can only be shown by letting the timeout run out, so this step takes the full 300
    // ms.
    EXPECT_FALSE(mgmt_.conn.recv(milliseconds(300)));
    std::string err;
    ASSERT_TRUE(run_step(hsm_info_step(mgmt_, &info_), &err)) << err;
    // Replaces the whole liveness setting with its defaults, so pings are answered again on the
    // same connection.
    sim_.node(0).faults().set_liveness({});
    ASSERT_TRUE(mgmt_.conn.send(make_header(3), {}));
    auto m = mgmt_.conn.recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hdr.msg_type, 3);
}

TEST_F(RuntimeFaults, LatePingsAndSlowAnswersKeepTheirOrder) {
    // Pings answered late: a request sent after the ping is answered first.
    // The delays leave room for a slow machine between the two sends.
    hsmsim::Liveness l;
    l.ping_delay = milliseconds(800);
    sim_.node(0).faults().set_liveness(l);
    auto t0 = steady_clock::now();
    ASSERT_TRUE(mgmt_.conn.send(make_header(3), {}));
    std::string err;
    // This answer has to be read while the earlier ping is still held back, so that the next
    // message on the connection is the ping's.
    ASSERT_TRUE(run_step(hsm_info_step(mgmt_, &info_), &err)) << err;
    auto ping = mgmt_.conn.recv();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->hdr.msg_type, 3);
    // The clock started before the ping was sent, so the whole 800 ms delay lies inside the
    // measured span; 700 leaves some tolerance.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(700));
    // The second half needs prompt pings, so the delay has to go first.
    sim_.node(0).faults().set_liveness({});

    // A slow answer does not hold pings back.
    hsmsim::AnswerFault slow;
    // The fault is bound to one step, so only the answer to the information request is slow and
    // the ping sent after it returns first.
    slow.step = hsmsim::Step::HsmInfo;
    slow.delay = milliseconds(800);
    sim_.node(0).faults().add(slow);
    ASSERT_TRUE(send_request(mgmt_, request_header('V', 148), 0, 732, {}, &err)) << err;
    ASSERT_TRUE(mgmt_.conn.send(make_header(3), {}));
    auto first = mgmt_.conn.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hdr.msg_type, 3);
    auto second = mgmt_.conn.recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->hdr.opcode, 148);
}

// A slow e2e answer is numbered when it goes out: the answer to a later
// request overtakes it and both arrive in sequence.
TEST_F(RuntimeFaults, SlowAnswerIsOvertakenAndStaysInSequence) {
    hsmsim::AnswerFault slow;
    slow.step = hsmsim::Step::HsmInfo;
    slow.delay = milliseconds(800);
    // The fault is used up by one answer: request 21 is delayed, while request 22, which has the
    // same step, is answered at once.
    sim_.node(0).faults().add(slow);
    std::string err;
    ASSERT_TRUE(send_request(mgmt_, request_header('V', 148, 21), 0, 732, {}, &err)) << err;
    ASSERT_TRUE(send_request(mgmt_, request_header('V', 148, 22), 0, 732, {}, &err)) << err;
    E2eAnswer first, second;
    ASSERT_TRUE(read_answer(mgmt_, &first, &err)) << err;
    ASSERT_TRUE(read_answer(mgmt_, &second, &err)) << err;
    EXPECT_EQ(first.hdr.req_id, 22u);
    EXPECT_EQ(second.hdr.req_id, 21u);
    // Had the number been fixed when the request came in, 21 would carry the lower one and the
    // first answer to arrive would be out of sequence.
    EXPECT_EQ(second.seq, first.seq + 1);
    EXPECT_EQ(second.status, 0u);
}

TEST_F(RuntimeFaults, CloseAfterNMessages) {
    struct Row {
        const char *name;
        // The rule holds the scope, the worker index with -1 for any, and the number of messages
        // after which the node closes the connection.
        hsmsim::CloseAfter rule;
        bool closes_worker0, closes_worker1, closes_mgmt;
    } rows[] = {
        {"any worker after 2", {Scope::Worker, -1, 2}, true, false, false},
        {"worker 1 after 1", {Scope::Worker, 1, 1}, false, true, false},
        {"management after 1", {Scope::Management, -1, 1}, false, false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Channel mgmt, w0, w1;
        MgmtInfo info;
        handshake(mgmt, &info);
        worker(mgmt, w0, 0, info);
        worker(mgmt, w1, 1, info);
        // The rule is added once all three connections are up. Earlier, the messages of their
        // setup could use up the count and close a connection before the test begins.
        sim_.node(0).faults().add(r.rule);
        // Each connection gets two keep-alives, each answered (or the
        // connection closed) before the next is sent: a rule for any worker
        // is taken by the first connection to reach its count, however
        // slowly the node answers.
        for (Channel *c : {&w0, &w1, &mgmt}) {
            // Results are ignored on purpose, since sending or receiving on a connection that the
            // rule has closed fails. With "any worker after 2", w0 reaches the count first and
            // takes the rule, so w1 stays open after its own two messages.
            for (int i = 0; i < 2; ++i) {
                c->conn.send(make_header(3), {});
                c->conn.recv(milliseconds(10000));
            }
        }
        // An expected close returns as soon as it happens and may take up to 5 s. A connection
        // that must stay open costs its full wait, so that one is short.
        auto wait = [](bool closes) { return milliseconds(closes ? 5000 : 150); };
        EXPECT_EQ(w0.conn.wait_closed(wait(r.closes_worker0)), r.closes_worker0);
        EXPECT_EQ(w1.conn.wait_closed(wait(r.closes_worker1)), r.closes_worker1);
        EXPECT_EQ(mgmt.conn.wait_closed(wait(r.closes_mgmt)), r.closes_mgmt);
        sim_.node(0).faults().clear();
    }
}

TEST_F(RuntimeFaults, RefusedTcpUntilAllowedAgain) {
    // Remembered before the node stops accepting, because it has to come back on the same port.
    uint16_t port = sim_.node(0).port();
    ASSERT_TRUE(sim_.node(0).set_refuse_connections(true));
    TestConn c;
    std::string err;
    EXPECT_FALSE(c.connect(port, client_tls(), &err));
    // The failure comes from the TCP connect, before any TLS is exchanged.
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
    ASSERT_TRUE(sim_.node(0).set_refuse_connections(false, &err)) << err;
    EXPECT_EQ(sim_.node(0).port(), port);
    Channel again;
    MgmtInfo info;
    handshake(again, &info);
}

TEST_F(RuntimeFaults, UnsolicitedMessagesReachTheirScope) {
    Channel w;
    worker(mgmt_, w, 0, info_);
    struct Row {
        const char *name;
        std::function<void(hsmsim::Node &)> send;
        uint8_t msg_type;
        bool to_mgmt, to_worker;
        size_t body;
    } rows[] = {
        // A lone node has no other member to list.
        {"CLUSTER_INFO", [](hsmsim::Node &n) { n.send_cluster_info(); }, 'U', true, false, 24},
        {"hang report", [](hsmsim::Node &n) { n.send_hang(); }, 'p', true, false, 0},
        {"hang report to workers", [](hsmsim::Node &n) { n.send_hang(Scope::Worker); }, 'p', false,
         true, 0},
        {"renegotiation request", [](hsmsim::Node &n) { n.request_renegotiation(Scope::Any); }, '@',
         true, true, 0},
        {"ignored class 5",
         [](hsmsim::Node &n) {
             n.send_unsolicited(Scope::Any, 5, {1, 2});
         },
         5, true, true, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        r.send(sim_.node(0));
        // Both channels stay open across all rows, so each message has to be read in its own row.
        // One that reached the wrong scope shows up as an unexpected message within the 200 ms
        // wait.
        for (auto [ch, expect] : {std::pair{&mgmt_, r.to_mgmt}, std::pair{&w, r.to_worker}}) {
            auto m = ch->conn.recv(milliseconds(expect ? 5000 : 200));
            ASSERT_EQ(m.has_value(), expect);
            // An absent message is the right outcome here when none was expected, and there is
            // nothing left to compare.
            if (!m) continue;
            EXPECT_EQ(m->hdr.msg_type, r.msg_type);
            EXPECT_EQ(m->hdr.status, 0u);
            // No request stands behind these messages, so the header fields below are zero as
            // well.
            EXPECT_EQ(m->hdr.e2e_msg, 0);
            EXPECT_EQ(m->hdr.cli_unique_value, 0u);
            EXPECT_EQ(m->hdr.op_ctx, 0u);
            EXPECT_EQ(m->body.size(), r.body);
        }
    }
}

TEST_F(RuntimeFaults, ObservationsTimeEveryPing) {
    // Drops the entries left by the handshake, so the counts below cover only this test's three
    // pings.
    sim_.log().clear();
    for (int i = 0; i < 3; ++i) {
        if (i) std::this_thread::sleep_for(milliseconds(100));  // the cadence under test
        ASSERT_TRUE(mgmt_.conn.send(make_header(3), {}));
        ASSERT_TRUE(mgmt_.conn.recv());
    }
    auto pings = sim_.log().select(ObsKind::Received, 3);
    ASSERT_EQ(pings.size(), 3u);
    for (size_t i = 1; i < pings.size(); ++i) {
        // Each ping is answered before the 100 ms sleep starts, so the node's receive times lie
        // about that far apart; 90 leaves room for clock differences.
        EXPECT_GE(pings[i].at - pings[i - 1].at, milliseconds(90));
        EXPECT_EQ(pings[i].role, hsmsim::Role::Management);
    }
    EXPECT_EQ(sim_.log().select(ObsKind::Sent, 3).size(), 3u);
}

}  // namespace
}  // namespace simtest
