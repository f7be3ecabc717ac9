// Requests sent end to end (e2e_encrypt_msg) on a server connection, read
// back by the simulated HSM's own record and packet parser: size limits and
// fragments, the header as it leaves, audit data, the extra-info block,
// what happens when sending fails before or after the encryption, and the
// plaintext wiped from every block the send frees.
#include <cstring>

#include "daemon_conf.h"
#include "e2e_test_peer.h"
#include "freed_block_watch.h"

namespace e2etest {
namespace {

constexpr uint32_t kSession = 0xC0000ABC;

// Lowercase with no prefix or leading zeros, to match the number format of the log lines searched
// for below.
std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// Gives each test a connection whose session is ready to send, plus an application connection that
// requests can name as their origin.
class E2eRequest : public E2eBench {
  protected:
    // The base set-up has to run first, since ready_handle comes from the bench.
    void SetUp() override {
        E2eBench::SetUp();
        fake_.conn()->e2e = ready_handle();
        ASSERT_NE(fake_.conn()->e2e, nullptr);
        // Zeroed memory means the application starts with no audit data: its length is 0 until a
        // test sets one.
        app_ = static_cast<Connection *>(calloc(1, sizeof(Connection)));
        app_->conn_type = ConnType::App;
        pthread_mutex_init(&app_->lock, nullptr);
    }
    void TearDown() override {
        pthread_mutex_destroy(&app_->lock);
        free(app_);
        E2eBench::TearDown();
    }
    // The length parameter is 16 bits wide, so a body built for this helper must stay below 65536
    // bytes.
    uint32_t send(Request &r) {
        return e2e_encrypt_msg(fake_.conn(), &r.hdr, r.body.data(),
                               static_cast<uint16_t>(r.body.size()), kSession);
    }
    // Sends r and has the HSM open the one message it produces.
    void send_and_open(Request &r, hsmsim::Message *m, hsmsim::RecordParts *parts,
                       hsmsim::RequestPacket *packet) {
        // A fatal failure here only leaves this helper. The calling test goes on, with its
        // message, parts and packet not filled in.
        ASSERT_EQ(send(r), 0u);
        auto msgs = fake_.take_messages();
        // One request is one message, even when its packet holds two fragments.
        ASSERT_EQ(msgs.size(), 1u);
        *m = msgs[0];
        std::string why;
        ASSERT_TRUE(peer_->open_request(*m, parts, packet, &why)) << why;
    }
    // The header carries the origin as an integer, so the pointer is passed through one.
    uint64_t app_inconn() { return reinterpret_cast<uintptr_t>(app_); }

    FakeServerConn fake_;
    Connection *app_ = nullptr;
};

// Runs the size limits through a real send. Types 'W' and 'q' may use two fragments for the
// request, and 'W' for the reply, where 'V' is refused beyond 8872 either way: the same rlen of
// 9000 passes for 'W' and fails for 'V'. Each refusal has to leave its own log line.
TEST_F(E2eRequest, SizeTable) {
    struct Row {
        uint8_t msg_type;
        uint16_t dlen, rlen;
        uint32_t result;
        uint32_t plaintext;
        uint32_t rlen1, rlen2;
        const char *line;  // logged for a refusal
    };
    const Row rows[] = {
        {'V', 8872, 16, 0, 8928, 72, 0, nullptr},
        {'W', 8873, 16, 0, 8961, 72, 0, nullptr},
        {'q', 16296, 16, 0, 16384, 72, 0, nullptr},
        {'W', 100, 9000, 0, 156, 8928, 160, nullptr},
        {'q', 16297, 16, ZYM2_ERR_MAX_LENGTH, 0, 0, 0,
         "Exceeding max size for input or output. Can't do E2E"},
        {'V', 9000, 16, ZYM2_ERR_MAX_LENGTH, 0, 0, 0,
         "validate_request_dlengths: Failed packet too big"},
        {'V', 100, 9000, ZYM2_ERR_MAX_LENGTH, 0, 0, 0,
         "Rlen (9000) too big for opcode:0x22 and msg_type:0x56"},
        {'W', 100, 16297, ZYM2_ERR_MAX_LENGTH, 0, 0, 0, "Failed to create patcket data"},
    };
    // The number the next sent record must carry. Only rows that send advance it, so after the
    // four fitting rows it is 5 and each refused row must find send_seq still at 4.
    uint64_t expect_seq = 1;
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message()
                     << char(row.msg_type) << " dlen " << row.dlen << " rlen " << row.rlen);
        // Log and counters are emptied for each row, or a line or count from an earlier row could
        // satisfy this one's checks.
        logfile_->clear();
        peer_calls().reset();
        RequestSpec spec;
        spec.msg_type = row.msg_type;
        spec.req_class = row.msg_type == 'V' ? 0 : 1;
        spec.rlen = row.rlen;
        spec.inputs = {pattern(row.dlen, 5)};
        Request r = make_request(spec);
        if (row.result) {
            EXPECT_EQ(send(r), row.result);
            EXPECT_TRUE(fake_.take_messages().empty());
            EXPECT_NE(log().find(row.line), std::string::npos) << log();
            EXPECT_NE(log().find("Failed to send client initiated req msg type: 0x" +
                                 hex(row.msg_type) + ", opcode: 0x22 on node: 7"),
                      std::string::npos);
            // Refused before encryption: no number spent, no reconnect.
            EXPECT_EQ(fake_.conn()->e2e->send_seq, expect_seq - 1);
            EXPECT_EQ(peer_calls().reconnects, 0);
            EXPECT_EQ(peer_calls().stats_updates, 0);
            continue;
        }
        hsmsim::Message m;
        hsmsim::RecordParts parts;
        hsmsim::RequestPacket packet;
        send_and_open(r, &m, &parts, &packet);
        EXPECT_EQ(parts.env.seq, expect_seq++);
        // For dlen 8872: plaintext 8928, body 8928 + 24 = 8952, and in_len 8952 + 28 = 8980 once
        // the envelope is counted. For rlen 9000 the reply length is 8928 + 160 + 24 = 9112.
        EXPECT_EQ(parts.env.body_len, row.plaintext + 24);
        EXPECT_EQ(parts.env.reply_len, row.rlen1 + row.rlen2 + 24);
        EXPECT_EQ(parts.env.reply_frag2, row.rlen2);
        EXPECT_EQ(packet.head.dlen, row.dlen);
        EXPECT_EQ(packet.data, pattern(row.dlen, 5));
        EXPECT_EQ(m.hdr.in_len, row.plaintext + 24 + 28);
        EXPECT_EQ(peer_calls().stats_updates, 1);
    }
}

// Compares whole headers byte for byte, so a change to a field nobody thought of fails too.
TEST_F(E2eRequest, HeaderAndPacketAsTheyLeave) {
    RequestSpec spec;
    spec.msg_type = 'W';
    spec.req_class = 4;
    spec.opcode = 0x0E02;
    spec.rlen = 0x40;
    spec.attest = 1;
    spec.inputs = {pattern(10), pattern(6, 100)};
    Request r = make_request(spec);
    // Two bits are set so the test can tell clearing 0x10 from clearing the whole field: 0x01 must
    // still be there on the wire.
    r.hdr.daemon_flags = 0x10 | 0x01;
    r.hdr.nonblocking = 0;
    r.hdr.op_ctx = 0;
    const DaemonMsgHeader before = r.hdr;
    hsmsim::Message m;
    hsmsim::RecordParts parts;
    hsmsim::RequestPacket packet;
    send_and_open(r, &m, &parts, &packet);
    // The caller's header is unchanged; the one on the wire differs only in
    // in_len, nonblocking, e2e_msg and the cleared extra-info bit.
    EXPECT_EQ(std::memcmp(&r.hdr, &before, sizeof before), 0);
    DaemonMsgHeader expect = before;
    // Head 56, data 10 + 6, nonce and tag 24, envelope 28: 124 in all.
    expect.in_len = static_cast<uint16_t>(56 + 16 + 24 + 28);
    expect.nonblocking = 1;
    expect.e2e_msg = 2;
    expect.daemon_flags = 0x01;
    EXPECT_EQ(std::memcmp(&m.hdr, &expect, sizeof expect), 0);
    EXPECT_FALSE(parts.has_extra);
    const hsmsim::PacketHeader &h = packet.head;
    EXPECT_EQ(h.session, kSession);
    EXPECT_EQ(h.req_class, 4);
    EXPECT_EQ(h.rlen, 0x40);
    EXPECT_EQ(h.opcode, 0x0E02);
    EXPECT_EQ(h.param1, 0x1111);
    EXPECT_EQ(h.param2, 0x2222);
    EXPECT_EQ(h.dlen, 16);
    EXPECT_EQ(h.context, 0x0102030405060708ull);
    EXPECT_TRUE(h.attest);
    EXPECT_FALSE(h.audit);
    Bytes data = pattern(10);
    Bytes second = pattern(6, 100);
    data.insert(data.end(), second.begin(), second.end());
    EXPECT_EQ(packet.data, data);
}

// The inputs hold 60 bytes but dlen is 40, so the first goes whole and the second gives only its
// first 10.
TEST_F(E2eRequest, OnlyDlenBytesOfTheInputsTravel) {
    RequestSpec spec;
    spec.inputs = {pattern(30), pattern(30, 50)};
    spec.dlen = 40;
    Request r = make_request(spec);
    hsmsim::Message m;
    hsmsim::RecordParts parts;
    hsmsim::RequestPacket packet;
    send_and_open(r, &m, &parts, &packet);
    Bytes want = pattern(30);
    Bytes rest = pattern(10, 50);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(packet.data, want);
}

// The record is wrapped and put in front of the data, once when clear_on_use is set and on each
// request when it isn't. The wrapping costs 20 bytes, so "audit" makes 25 and dlen grows from 12
// to 37.
TEST_F(E2eRequest, AuditDataOfTheApplicationComesFirstOnce) {
    pthread_mutex_lock(&app_->lock);
    app_->audit_udd.length = 5;
    std::memcpy(app_->audit_udd.data, "audit", 5);
    app_->audit_udd.clear_on_use = 1;
    pthread_mutex_unlock(&app_->lock);

    RequestSpec spec;
    spec.inputs = {pattern(12)};
    Request r = make_request(spec);
    r.hdr.inconn = app_inconn();
    const uint16_t in_len = r.hdr.in_len;
    hsmsim::Message m;
    hsmsim::RecordParts parts;
    hsmsim::RequestPacket packet;
    send_and_open(r, &m, &parts, &packet);
    // Unlike a plain send, adding audit data does change the caller's header: in_len grows by the
    // 25-byte block and 6 bytes more.
    EXPECT_EQ(r.hdr.in_len, in_len + 31);
    EXPECT_TRUE(packet.head.audit);
    EXPECT_EQ(packet.head.dlen, 12 + 25);
    // The first length leaves out its own four bytes: 25 - 4 = 21. The text's own length, 5, is at
    // offset 8 and the text starts at 12, followed by an 8-byte trailer.
    const Bytes tlv = {0,   0,   0,   21,  0,    0,    0,    0,    0, 0, 0, 5, 'a',
                       'u', 'd', 'i', 't', 0xDE, 0xAD, 0xDE, 0xAD, 0, 0, 0, 0};
    ASSERT_EQ(packet.data.size(), 37u);
    EXPECT_EQ(Bytes(packet.data.begin(), packet.data.begin() + 25), tlv);
    EXPECT_EQ(Bytes(packet.data.begin() + 25, packet.data.end()), pattern(12));
    EXPECT_EQ(app_->audit_udd.length, 0u);  // cleared on use

    Request again = make_request(spec);
    again.hdr.inconn = app_inconn();
    send_and_open(again, &m, &parts, &packet);
    EXPECT_FALSE(packet.head.audit);
    EXPECT_EQ(packet.data, pattern(12));

    // Kept when not cleared on use.
    app_->audit_udd.length = 2;
    app_->audit_udd.clear_on_use = 0;
    // Two sends in a row: the second shows the record outlived the first. Two bytes of text give
    // 20 + 2 = 22 in front of the data.
    for (int i = 0; i < 2; ++i) {
        Request keep = make_request(spec);
        keep.hdr.inconn = app_inconn();
        send_and_open(keep, &m, &parts, &packet);
        EXPECT_TRUE(packet.head.audit);
        EXPECT_EQ(packet.head.dlen, 12 + 22);
    }
}

// What a request carried (its inputs, its audit data) is not left behind in
// the blocks the send frees, whether the request leaves or is refused.
TEST_F(E2eRequest, PlaintextIsWipedFromTheBlocksTheSendFrees) {
    // Without the hook no freed block can be inspected and the leak count would say nothing, so
    // the test is skipped rather than passed.
    if (!awtest::FreedBlockWatch::available()) GTEST_SKIP() << "needs a sanitizer's free hook";
    const Bytes secret = {'P', 'I', 'N', '-', 'a', 'n', 'd', '-',
                          'k', 'e', 'y', '-', '0', '4', '2', '!'};
    struct Row {
        const char *name;
        uint8_t msg_type;
        uint16_t rlen;
        bool audit;
        uint32_t result;
    };
    const Row rows[] = {
        {"sent", 'W', 16, false, 0},
        {"sent with audit data", 'V', 16, true, 0},
        {"sent in two fragments", 'q', 16, false, 0},
        {"refused for its size", 'V', 9000, false, ZYM2_ERR_MAX_LENGTH},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RequestSpec spec;
        spec.msg_type = row.msg_type;
        spec.rlen = row.rlen;
        spec.inputs = {secret};
        // 9000 bytes come before the secret, which puts it beyond byte 8872 and so in the second
        // fragment, 128 bytes in. This row covers the blocks that handle that part.
        if (row.msg_type == 'q') spec.inputs = {pattern(9000), secret};
        if (row.audit) spec.inputs = {pattern(4)};  // only the audit data holds it
        Request r = make_request(spec);
        r.hdr.inconn = app_inconn();
        app_->audit_udd.length = row.audit ? static_cast<uint32_t>(secret.size()) : 0;
        std::memcpy(app_->audit_udd.data, secret.data(), secret.size());
        {
            awtest::FreedBlockWatch watch(secret);
            EXPECT_EQ(send(r), row.result);
            EXPECT_EQ(watch.leaks(), 0u);
        }
        // Empties the queue so that the next row starts without this one's message.
        fake_.take_messages();
    }
}

// The operations' lookup copies the record out and consumes a clear-on-use one.
AuditUddRecord g_op_record;
int op_lookup(uint64_t op_ctx, AuditUddRecord *out) {
    // Returning 0 means the operation has no audit data, and *out is left alone. An empty record
    // counts as none, so a consumed record is not found again.
    if (op_ctx != 0xC0FFEE || g_op_record.length == 0) return 0;
    *out = g_op_record;
    // The clearing must follow the copy, or the caller would receive an empty record.
    if (g_op_record.clear_on_use) g_op_record = AuditUddRecord{};
    return 1;
}

// Both sources hold data, and the lengths tell which was used: the operation's one byte gives 4 +
// 21 = 25, while the application's three would give 4 + 23. The record that loses must not be
// consumed, even partly.
TEST_F(E2eRequest, AuditDataOfAClusterOperationWinsOverTheApplication) {
    g_op_record = AuditUddRecord{};
    g_op_record.length = 1;
    g_op_record.data[0] = 'Z';
    g_op_record.clear_on_use = 1;
    app_->audit_udd.length = 3;
    e2e_set_op_audit_lookup(op_lookup);
    RequestSpec spec;
    spec.inputs = {pattern(4)};
    Request r = make_request(spec);
    r.hdr.inconn = app_inconn();
    r.hdr.op_ctx = 0xC0FFEE;
    hsmsim::Message m;
    hsmsim::RecordParts parts;
    hsmsim::RequestPacket packet;
    send_and_open(r, &m, &parts, &packet);
    // The lookup is set for the whole process, so it is removed before the checks; left in place
    // it would serve later tests. A failure inside send_and_open returns here, so this line is
    // still reached.
    e2e_set_op_audit_lookup(nullptr);
    EXPECT_EQ(packet.head.dlen, 4 + 21);
    // Offset 12 is the first byte of audit text, after the block's three 4-byte words.
    EXPECT_EQ(packet.data[12], 'Z');
    EXPECT_EQ(g_op_record.length, 0u);
    EXPECT_EQ(app_->audit_udd.length, 3u);
}

// The block needs all three conditions, so the rows switch off one at a time. The wire flag must
// agree with what was sent: a request that asks for the block and doesn't get it leaves with bit
// 0x10 cleared.
TEST_F(E2eRequest, ExtraInfoBlockOnlyForThreeDesWithTheSettingAndTheFlag) {
    struct Row {
        uint8_t setting, flag;
        uint16_t opcode;
        bool extra;
    };
    const uint16_t des3 = 0x040E, not_des3 = 0x060E;
    const Row rows[] = {
        {1, 1, des3, true},  {1, 1, 0x050E, true},    {0, 1, des3, false},
        {1, 0, des3, false}, {1, 1, not_des3, false}, {1, 1, 0x040F, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message()
                     << int(row.setting) << int(row.flag) << " 0x" << std::hex << row.opcode);
        conf.enable_3des_key_reuse = row.setting;
        RequestSpec spec;
        spec.msg_type = 'W';
        spec.req_class = 1;
        spec.opcode = row.opcode;
        spec.inputs = {pattern(8)};
        Request r = make_request(spec);
        r.hdr.daemon_flags = row.flag ? 0x10 : 0;
        hsmsim::Message m;
        hsmsim::RecordParts parts;
        hsmsim::RequestPacket packet;
        send_and_open(r, &m, &parts, &packet);
        EXPECT_EQ(parts.has_extra, row.extra);
        EXPECT_EQ((m.hdr.daemon_flags & 0x10) != 0, row.extra);
        // 56 + 8 + 24 + 28 = 116 without the block and 136 with its 20 bytes.
        EXPECT_EQ(m.hdr.in_len, 56 + 8 + 24 + 28 + (row.extra ? 20 : 0));
        if (row.extra) {
            EXPECT_EQ(parts.extra_key_handle, spec.key_handle);
        }
    }
    // The setting is global and would otherwise stay on for the tests that follow.
    conf.enable_3des_key_reuse = 0;
}

// The match looks at part of the opcode: 0x048E and 0x140E pass just as 0x040E does, so bits 0x80
// and 0x1000 don't count. The message type matters as well, since 0x040E is refused for 'V'.
TEST_F(E2eRequest, ThreeDesOperationTable) {
    struct Row {
        uint16_t opcode;
        uint8_t msg_type;
        bool des3;
    };
    const Row rows[] = {{0x040E, 'W', true},  {0x050E, 'W', true},  {0x048E, 'W', true},
                        {0x040E, 'V', false}, {0x060E, 'W', false}, {0x040D, 'W', false},
                        {0x140E, 'W', true},  {0x0E, 'W', false}};
    for (const Row &r : rows)
        EXPECT_EQ(is_3des_key_operation(r.opcode, r.msg_type), r.des3) << std::hex << r.opcode;
}

// One failure, two ways of reporting it: a request that names an application connection sends the
// error there and skips the log line that the size table expects for its refusals.
TEST_F(E2eRequest, ApplicationsHearOfFailuresDaemonRequestsAreLogged) {
    RequestSpec spec;
    spec.inputs = {pattern(9000)};
    Request r = make_request(spec);
    r.hdr.inconn = app_inconn();
    EXPECT_EQ(send(r), ZYM2_ERR_MAX_LENGTH);
    ASSERT_EQ(peer_calls().app_errors.size(), 1u);
    EXPECT_EQ(peer_calls().app_errors[0], ZYM2_ERR_MAX_LENGTH);
    EXPECT_EQ(log().find("Failed to send client initiated req"), std::string::npos);

    // No body, or a body too short for its descriptors.
    Request empty = make_request(spec);
    // The length argument is what is being tested; the body behind it is complete. Zero yields 1,
    // while 41 bytes yields the length error. Both stop before encryption, so no reconnect is due.
    EXPECT_EQ(e2e_encrypt_msg(fake_.conn(), &empty.hdr, empty.body.data(), 0, kSession), 1u);
    EXPECT_EQ(e2e_encrypt_msg(fake_.conn(), &empty.hdr, empty.body.data(), 41, kSession),
              ZYM2_ERR_INVALID_LENGTH);
    EXPECT_EQ(peer_calls().reconnects, 0);
}

// Two states must give the same answer: a handle whose handshake has not run, then no handle at
// all. Neither may queue a message or ask for a reconnect.
TEST_F(E2eRequest, NotReadyBeforeTheHandshake) {
    FakeServerConn fresh;
    fresh.conn()->e2e = setup_e2e_encryption();
    RequestSpec spec;
    spec.inputs = {pattern(4)};
    for (bool with_handle : {true, false}) {
        if (!with_handle) {
            e2e_encryption_cleanup_resources(fresh.conn()->e2e);
            // Cleared after the clean-up so the second pass meets a null handle and not a freed
            // one.
            fresh.conn()->e2e = nullptr;
        }
        Request r = make_request(spec);
        EXPECT_EQ(e2e_encrypt_msg(fresh.conn(), &r.hdr, r.body.data(),
                                  static_cast<uint16_t>(r.body.size()), kSession),
                  ZYM2_ERR_E2E_NOT_READY);
        EXPECT_TRUE(fresh.take_messages().empty());
    }
    EXPECT_NE(log().find("E2E handshake not complete"), std::string::npos);
    EXPECT_EQ(peer_calls().reconnects, 0);
    uint32_t sess = 0;
    // The connection has no handle by now, so there is no session to report and the call gives -1.
    // The ready connection below returns 0 and the value stored in its handle.
    EXPECT_EQ(get_e2e_sess_handle(fresh.conn(), &sess), -1);
    fake_.conn()->e2e->session_handle = 0x80000042;
    EXPECT_EQ(get_e2e_sess_handle(fake_.conn(), &sess), 0);
    EXPECT_EQ(sess, 0x80000042u);
}

// A record that was encrypted but could not be queued has spent its number:
// the server is marked for reconnect instead of going on with a session the
// HSM can no longer follow.
TEST_F(E2eRequest, FailureAfterEncryptionMarksTheServerForReconnect) {
    RequestSpec spec;
    spec.inputs = {pattern(20)};
    Request r = make_request(spec);
    r.hdr.inconn = app_inconn();
    fake_.set_open(false);
    EXPECT_EQ(send(r), ZYM2_ERR_E2E_ENC);
    EXPECT_EQ(fake_.conn()->e2e->send_seq, 1u);
    EXPECT_EQ(peer_calls().reconnects, 1);
    EXPECT_EQ(peer_calls().stats_updates, 0);
    ASSERT_EQ(peer_calls().app_errors.size(), 1u);
    EXPECT_EQ(peer_calls().app_errors[0], ZYM2_ERR_E2E_ENC);
    EXPECT_NE(log().find("Failed to send to connection "), std::string::npos);
    EXPECT_NE(log().find("Record not sent after encryption, reconnecting server: 7"),
              std::string::npos);

    // Had the connection gone on, the HSM could not read the next record.
    fake_.set_open(true);
    Request next = make_request(spec);
    // The send itself succeeds, because this side cannot see the gap; only the receiver notices.
    ASSERT_EQ(send(next), 0u);
    auto msgs = fake_.take_messages();
    ASSERT_EQ(msgs.size(), 1u);
    hsmsim::RecordParts parts;
    hsmsim::RequestPacket packet;
    std::string why;
    // TLS 1.2 authenticates each record with a count that both ends keep and that is not sent. The
    // HSM still expects the first record, so the second fails its check. The envelope is outside
    // the encryption, which is why its sequence, 2, can still be read.
    EXPECT_FALSE(peer_->open_request(msgs[0], &parts, &packet, &why));
    EXPECT_EQ(parts.env.seq, 2u);
}

}  // namespace
}  // namespace e2etest
