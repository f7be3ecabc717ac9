// The 3DES key-reuse mitigation: what a 153 answer starts (a token key's
// refresh message, a session key's extract), the answers that end it, the
// expiry pass and the loss of a node.
#include "reply_delivery.h"
#include "rsrc_fixture.h"

namespace awtest {
namespace {

// Registered as no session's key, so a 153 for it takes the token key path. The log prints it in
// decimal, as 1234605616436508552.
constexpr uint64_t kTokenKey = 0x1122334455667788ULL;

// Fixture for mitigations, which are tracked per pair of key and node. refused() plays a request
// answered with 153, which adds an entry and sends the first message to the recorder; the tests
// then feed back answers, let time pass or drop a node, and watch the entry go. Token keys need
// one refresh answer, session keys an extract answer followed by an insert answer.
class Des3 : public OneAppTest {
  protected:
    // A 3DES request of the application pending on the server, answered
    // with `status` through the reply path.
    void refused(ServerCtx *s, uint64_t key, uint32_t status = 153) {
        uint8_t *msg = stand_in_message('W', 0x40E, sess_, std::vector<uint8_t>(16, 0));
        // The part is copied out, changed and copied back, so the rest of it stays as built and no
        // alignment is assumed inside the message.
        HsmReqPart part;
        memcpy(&part, msg + sizeof(DaemonMsgHeader), sizeof part);
        part.key_handle = key;
        memcpy(msg + sizeof(DaemonMsgHeader), &part, sizeof part);
        DaemonMsgHeader h = record_pending(s, msg);
        h.status = status;
        h.app_sess_handle = 0xDEAD;  // the entry's session counts, not the echo
        process_e2e_decrypted_response(worker_of(s), &h, nullptr, 0);
    }
    // Shifting makes the result independent of the host's byte order: kTokenKey gives 88 77 66 55
    // 44 33 22 11, and three values give 24 bytes.
    static std::vector<uint8_t> le64s(uint64_t a, uint64_t b, uint64_t c) {
        std::vector<uint8_t> out;
        for (uint64_t v : {a, b, c})
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return out;
    }
    static size_t running() {
        size_t n = 0;
        pthread_mutex_lock(&mitigation_3des_key_usage_lock);
        // The list is circular and its head is not an entry, so the walk stops on returning to the
        // head and an empty list counts 0. The lock is held throughout because the links must not
        // change underway.
        for (Des3MitigationInfo *m = mitigation_3des_key_usage_list.next;
             m != &mitigation_3des_key_usage_list; m = m->next)
            ++n;
        pthread_mutex_unlock(&mitigation_3des_key_usage_lock);
        return n;
    }
};

// The token key's refresh request, byte for byte: the header (host order)
// and the key with the start time, little-endian, on the management
// connection, not end to end.
TEST_F(Des3, TokenKeyRefreshMessage) {
    ServerCtx *s = add_server(4);
    // Read before the refusal and compared with the time in the message, so the clock must not be
    // advanced in between.
    timespec start = now_ts();
    refused(s, kTokenKey);
    std::vector<SentRequest> sent = RequestLog::get().take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].conn, s->mgmt_conn);
    // Offsets not set below stay zero, and the comparison spans all 56 bytes, so a stray value in
    // any other header field fails the test.
    uint8_t expected_hdr[56] = {};
    expected_hdr[16] = 24;  // in_len
    // The cookie fills bytes 24 to 31 with its lowest byte, 0x88, first; inconn follows in bytes
    // 32 to 39.
    for (int i = 0; i < 8; ++i) {
        expected_hdr[24 + i] = static_cast<uint8_t>(kTokenKey >> (8 * i));  // the cookie
        expected_hdr[32 + i] = 0xFF;                                        // inconn
    }
    expected_hdr[48] = 20;  // msg_type
    EXPECT_EQ(memcmp(&sent[0].hdr, expected_hdr, 56), 0);
    EXPECT_EQ(sent[0].body, le64s(kTokenKey, static_cast<uint64_t>(start.tv_sec),
                                  static_cast<uint64_t>(start.tv_nsec)));
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(kTokenKey, 4), 1);
    EXPECT_TRUE(logged("Started 3DES mitigation process for key:1234605616436508552 on node:4"));
}

TEST_F(Des3, WhatA153Starts) {
    ServerCtx *s1 = add_server(1);
    ServerCtx *s2 = add_server(2);
    ServerCtx *idle = add_server(3, SRV_IDLE_LOGGED_IN);
    refused(s1, kTokenKey);
    log_.clear();
    refused(s1, kTokenKey);
    // take() is first called after both refusals, so the single message covers the two of them.
    EXPECT_EQ(RequestLog::get().take().size(), 1u) << "a second 153 for the pair does nothing";
    EXPECT_FALSE(logged("3DES"));
    refused(s2, kTokenKey);
    // One bit per node number: nodes 1 and 2 give 0b110.
    EXPECT_EQ(get_3des_key_usage_servers_to_exclude(kTokenKey), (1u << 1) | (1u << 2));
    EXPECT_EQ(check_3des_key_usage_mitigation(kTokenKey), 1);
    refused(idle, kTokenKey);
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(kTokenKey, 3), 0) << "only a usable server";
    refused(s1, 0x55, 152);
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(0x55, 1), 0) << "another status";
    conf.enable_3des_key_reuse = 0;
    refused(s1, 0x66);
    // The two are the token key's entries on nodes 1 and 2; the refusals for 0x55 and 0x66 added
    // none.
    EXPECT_EQ(running(), 2u) << "switch off: no entry";
    conf.enable_3des_key_reuse = 1;
    // Another application's session key starts nothing.
    uint32_t other = new_session(new_app());
    // The key belongs to the other application's session while refused() sends from sess_, and
    // this mismatch is what stops the mitigation.
    ASSERT_EQ(new_sesskey(other, 0x140000, 1), 0);
    refused(s1, 0x140000);
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(0x140000, 1), 0);
    EXPECT_EQ(check_3des_key_usage_mitigation(0x140000), 0);
}

TEST_F(Des3, RefreshAnswerEndsIt) {
    ServerCtx *s = add_server(4);
    MxnApproval use = approval(kTokenKey, {4});
    MxnApproval manage = approval(kTokenKey, {4}, {}, MXN_MANAGE_KEY);
    ASSERT_EQ(new_approved_token(&use), 0);
    ASSERT_EQ(new_approved_token(&manage), 0);
    timespec start = now_ts();
    refused(s, kTokenKey);
    std::vector<uint8_t> body =
        le64s(kTokenKey, static_cast<uint64_t>(start.tv_sec), static_cast<uint64_t>(start.tv_nsec));
    uint32_t ok = 0;
    // A valid answer is three 8-byte words, 24 bytes; these lengths fall one short and one over.
    for (size_t len : {23u, 25u}) {
        std::vector<uint8_t> odd = body;
        odd.resize(len);
        handle_3des_key_usage_mitigation_msg(odd.data(), s, static_cast<uint32_t>(len), &ok);
    }
    // One second off the recorded start. The entry is matched on key and time, so it survives, yet
    // the approvals for the key are dropped.
    std::vector<uint8_t> other = le64s(kTokenKey, static_cast<uint64_t>(start.tv_sec) + 1,
                                       static_cast<uint64_t>(start.tv_nsec));
    handle_3des_key_usage_mitigation_msg(other.data(), s, 24, &ok);
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(kTokenKey, 4), 1)
        << "odd lengths are ignored, another start time leaves the entry";
    EXPECT_EQ(token_count, 0u) << "the other start time was still a refresh done";
    // The answer before removed both approvals, so a new one is needed to show that the matching
    // answer drops approvals as well as the entry.
    ASSERT_EQ(new_approved_token(&use), 0);
    handle_3des_key_usage_mitigation_msg(body.data(), s, 24, &ok);
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(kTokenKey, 4), 0);
    EXPECT_EQ(is_mxn_key_approved(kTokenKey, MXN_USE_KEY, nullptr, 'W'), 0);
    EXPECT_TRUE(logged("Completed 3DES mitigation process for key:1234605616436508552 on node:4"));
}

// A session key of the requesting application is extracted as a masked
// object and inserted again; the answer's length word must fit its body.
TEST_F(Des3, SessionKeyExtractAndInsert) {
    ServerCtx *s = add_server(2);
    const uint64_t key = 0x160000;
    ASSERT_EQ(new_sesskey(sess_, key, 2), 0);
    struct Row {
        const char *name;
        uint32_t length_word;
        uint32_t body_len;
        bool inserted;
    } rows[] = {
        {"5120 bytes", 5120, 20 + 5120, true},
        {"5121 bytes", 5121, 20 + 5121, false},
        {"length beyond the body", 100, 20 + 50, false},
        {"body shorter than the length word", 0, 18, false},
    };
    // The length word sits at offset 16 and the object starts at 20. 5120 is the largest object
    // accepted; 100 claimed with 50 present is refused, and so is an 18-byte body, which cannot
    // even hold the word. The three refusals share one log line.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        refused(s, key);
        std::vector<SentRequest> sent = RequestLog::get().take();
        ASSERT_EQ(sent.size(), 1u);
        // The extract travels on the worker connection, whereas a token key's refresh uses the
        // management connection.
        EXPECT_EQ(sent[0].conn, worker_of(s));
        EXPECT_EQ(sent[0].hdr.opcode, 240);
        EXPECT_EQ(sent[0].hdr.req_id, 0u);
        EXPECT_EQ(sent[0].hdr.inconn, ~0ull);
        EXPECT_EQ(sent[0].hdr.cli_unique_value, key);
        EXPECT_EQ(sent[0].hdr.app_sess_handle, sess_);
        // The answer reuses the header that was sent, so opcode, key and session come back
        // unchanged and lead to the right entry.
        DaemonMsgHeader h = sent[0].hdr;
        h.status = 0;
        auto *body = static_cast<uint8_t *>(calloc(1, r.body_len));
        if (r.body_len >= 20) put_be32(body + 16, r.length_word);
        for (uint32_t i = 20; i < r.body_len; ++i) body[i] = static_cast<uint8_t>(i);
        process_e2e_decrypted_response(worker_of(s), &h, body, r.body_len);
        sent = RequestLog::get().take();
        ASSERT_EQ(sent.size(), r.inserted ? 1u : 0u);
        if (r.inserted) {
            EXPECT_EQ(sent[0].hdr.opcode, 241);
            EXPECT_EQ(sent[0].hdr.cli_unique_value, key);
            std::vector<std::vector<uint8_t>> objects;
            {
                std::lock_guard<std::mutex> g(RequestLog::get().lock);
                // Swapping also empties the shared list, so objects do not carry over into a later
                // row.
                objects.swap(RequestLog::get().inserted_objects);
            }
            ASSERT_EQ(objects.size(), 1u);
            // Only the object is inserted, without the 20 bytes in front of it: 5120 of the 5140
            // received.
            EXPECT_EQ(objects[0].size(), r.length_word);
            EXPECT_EQ(is_3des_key_usage_miti_inprogress(key, 2), 1) << "until the insert answer";
            h = sent[0].hdr;
            h.status = 0;
            process_e2e_decrypted_response(worker_of(s), &h, nullptr, 0);
        } else {
            EXPECT_TRUE(logged("ExtractMaskedObjectResponse length is more than 5120"))
                << log_text();
        }
        EXPECT_EQ(is_3des_key_usage_miti_inprogress(key, 2), 0);
    }
}

TEST_F(Des3, ExtractAnswerEndsItWhenTheKeyIsBusyOrGone) {
    ServerCtx *s = add_server(2);
    // Node 2's handle: its index in bits 31-27.
    const uint64_t key = (uint64_t{2} << 27) | 0x160000;
    ASSERT_EQ(new_sesskey(sess_, key, 2), 0);
    refused(s, key);
    DaemonMsgHeader extract = RequestLog::get().take().at(0).hdr;
    // A delete of the key still pending on the server; its body names the
    // key without the node's bits.
    uint8_t *del = stand_in_message('V', 17, sess_, std::vector<uint8_t>(32, 0));
    put_be64(del + sizeof(DaemonMsgHeader) + HSM_REQ_PART_SIZE + BUF_DESC_SIZE + 24,
             key & 0x7FFFFFF);
    DaemonMsgHeader dh = record_pending(s, del);
    std::vector<uint8_t> body(40, 0);
    // A length of 20 fits the 40-byte body exactly, so the answer itself is well formed and only
    // the pending delete can stop the insert.
    put_be32(body.data() + 16, 20);
    EXPECT_EQ(handle_3des_key_extract_response(&extract, s, body.data(), 40), 1);
    EXPECT_TRUE(logged("Deletion of server 2 session key 269746176 in progress")) << log_text();
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(key, 2), 0);
    EXPECT_EQ(RequestLog::get().count(), 0u);
    // The same answer again: the first call already removed the entry, so none is found this time.
    EXPECT_EQ(handle_3des_key_extract_response(&extract, s, body.data(), 40), 1);
    EXPECT_TRUE(logged("Failed to find server 2 session key 269746176 in mitigation list"));
    Connection *ignored = nullptr;
    // The delete has to leave the pending requests, or the key would still count as busy in the
    // part that follows.
    deqPendingReq(s, &dh, 1, &ignored);
    // A failed extract ends it too.
    refused(s, key);
    extract = RequestLog::get().take().at(0).hdr;
    extract.status = 0x99;
    // No body comes with a failed status, so the status must be looked at before the body is read.
    EXPECT_EQ(handle_3des_key_extract_response(&extract, s, nullptr, 0), 0);
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(key, 2), 0);
}

TEST_F(Des3, ExpiryAndServerLoss) {
    ServerCtx *s1 = add_server(1);
    ServerCtx *s2 = add_server(2);
    refused(s1, 0xA1);  // E1 at T
    advance_ms(1000);
    refused(s2, 0xA1);  // E2 at T + 1
    refused(s1, 0xA2);  // E3 at T + 1
    advance_ms(237 * 1000);
    // E1 is 238 s old here and the others 237 s, so this pass removes nothing, but it sets the
    // time from which the next is spaced.
    daemon_check_3des_key_usage_mitigation_status();  // T + 238
    EXPECT_EQ(running(), 3u);
    advance_ms(3000);
    // Exactly 3 s after the last pass, which is enough for a new one. An entry goes once it is
    // older than 240 s.
    daemon_check_3des_key_usage_mitigation_status();  // T + 241
    EXPECT_EQ(running(), 2u) << "241 s old goes, 240 s old stays";
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(0xA1, 1), 0);
    advance_ms(2000);
    // E2 and E3 are 242 s old and past the limit, so only the spacing between passes keeps them.
    daemon_check_3des_key_usage_mitigation_status();  // T + 243: 2 s after the last pass
    EXPECT_EQ(running(), 2u) << "no pass within 3 s of the last";
    // Takes E2 alone: it shares key 0xA1 with the expired E1, but removal here goes by node, and
    // E3 is on node 1.
    del_server_3des_key_usage_mitigation_list(2);
    EXPECT_EQ(running(), 1u);
    EXPECT_EQ(is_3des_key_usage_miti_inprogress(0xA2, 1), 1) << "another node's entry stays";
}

}  // namespace
}  // namespace awtest
