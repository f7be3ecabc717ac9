// Session keys: classification, the daemon's paced deletes (per-node
// throttle by idleness, 20 per round, rounds more than 50 ms apart), the
// answers to deletes of both origins, node loss; and approved tokens.
#include "freed_block_watch.h"
#include "reply_delivery.h"
#include "rsrc_fixture.h"

namespace awtest {
namespace {

// Bit 17 marks a session key handle. Handles are stored with it set, and lookups accept them with
// or without it, so 0x100000 and 0x120000 name the same key; the log prints the form without the
// bit.
constexpr uint64_t kBit = 0x20000;

// Helpers for driving one delete from queue to answer: queue_keys() fills the daemon's list,
// round() lets it send, and the recorded requests are then answered through answer() with a chosen
// status. answer_every_send_at_once() instead runs the answer inside the send, the earliest an
// answer can come.
class SessKeys : public RsrcTest {
  protected:
    // A decrypted answer as the e2e reply path hands it on, on the node's
    // worker connection.
    void answer(ServerCtx *s, DaemonMsgHeader h) {
        // The header arrives by value, so whatever the reply path changes in it stays out of the
        // caller's recorded request. There is no body, hence the null pointer and length 0.
        process_e2e_decrypted_response(worker_of(s), &h, nullptr, 0);
    }
    // A daemon delete has no application behind it: inconn with all bits set says so, and the key
    // itself travels in cli_unique_value, so the answer alone tells which key it is about.
    static DaemonMsgHeader daemon_delete_answer(uint64_t key, uint32_t status) {
        DaemonMsgHeader h{};
        h.msg_type = 'V';
        h.opcode = 17;
        h.status = status;
        h.inconn = ~0ull;
        h.cli_unique_value = key;
        return h;
    }
    // Queues `n` keys of `node` as one tree (as an application's session
    // keys are when its session goes); their handles.
    static std::vector<uint64_t> queue_keys(uint32_t node, int n, uint64_t first = 0x100000) {
        std::vector<uint64_t> keys;
        // Steps of 0x40000 leave bit 17 clear until it is set here, so no two handles coincide:
        // from 0x100000 they are 0x120000, 0x160000, 0x1A0000 and so on.
        for (int i = 0; i < n; ++i)
            keys.push_back((first + static_cast<uint64_t>(i) * 0x40000) | kBit);
        EXPECT_EQ(add_keys_to_client_del_list(node, keys.data(), static_cast<uint32_t>(n)), 0);
        return keys;
    }
    // One paced round, later than 50 ms after the last.
    static void round() {
        // 51 is the smallest whole step that counts as a new round, as exactly 50 ms sends
        // nothing.
        advance_ms(51);
        send_pending_key_deletes();
    }
    // Every delete and free the daemon sends is answered with status 0 by
    // `server` before its send returns.
    static void answer_every_send_at_once(ServerCtx *server) {
        // Both are static because the lambda captures nothing and must find the server by itself,
        // and because the address of ops is still in use after this function returns. A later call
        // only changes which server answers.
        static ServerCtx *answering = nullptr;
        static DaemonRequestOps ops = recording_ops();
        answering = server;
        ops.send_e2e = [](Connection *, DaemonMsgHeader *h, const uint8_t *, uint16_t,
                          uint32_t) -> uint32_t {
            // The answer is made from a copy, so the sender's own header is unchanged when the
            // send returns.
            DaemonMsgHeader a = *h;
            a.status = 0;
            // Both kinds of daemon request come through this one hook: 'V' is a key delete, and
            // the rest are treated as context frees.
            if (a.msg_type == 'V')
                handle_sess_key_del_response(&a, answering, nullptr);
            else
                handle_ctx_free_response(&a, answering, nullptr);
            return 0;
        };
        set_daemon_requests(&ops);
    }
};

TEST_F(SessKeys, Classification) {
    uint32_t a = new_app(), b = new_app();
    uint32_t sa = new_session(a), sb = new_session(b);
    ASSERT_EQ(new_sesskey(sa, 0x100000, 3), 0);  // stored with the session-key bit
    ASSERT_EQ(new_sesskey(sb, 0x140000, 4), 0);
    ASSERT_EQ(new_sesskey(sa, 0x180000, 5), 0);
    // The second form of the same handle, with the bit set, must be caught as a duplicate;
    // otherwise one key would have two entries.
    EXPECT_EQ(new_sesskey(sa, 0x100000 | kBit, 3), -1) << "already recorded";
    EXPECT_TRUE(logged("Key(1048576) already exists for app:0"));
    // The application's own delete is in flight for 0x180000.
    delete_session_key_from_app_tree(app_index_of(a), 0x180000);
    // The key has just left the application's tree but stays in the global one, now with a delete
    // recorded. That state is what separates SESS_KEY_OWN_DELETING from SESS_KEY_NONE in the table
    // below.
    timespec t = now_ts();
    update_session_key_to_delete(0x180000, app_conn(), &t);

    // The same handle gives different answers by session: 0x180000 is OWN_DELETING for sa but
    // OTHER for sb. The last row uses session index 77, never opened, so the lookup fails before
    // the key matters.
    struct Row {
        const char *name;
        uint64_t key;
        uint32_t sess;
        int expected;
        uint32_t node;
    } rows[] = {
        {"own key", 0x100000, sa, SESS_KEY_OWN, 3},
        {"own key, bit set", 0x100000 | kBit, sa, SESS_KEY_OWN, 3},
        {"another application's", 0x140000, sa, SESS_KEY_OTHER, 0},
        {"own, its delete in flight", 0x180000, sa, SESS_KEY_OWN_DELETING, 0},
        {"the same key seen by another application", 0x180000, sb, SESS_KEY_OTHER, 0},
        {"not a session key", 0x1C0000, sa, SESS_KEY_NONE, 0},
        {"no such session", 0x100000, a | 77, SESS_KEY_LOOKUP_ERROR, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t node = 0;
        EXPECT_EQ(is_session_key(r.key, r.sess, &node), r.expected);
        // Only an own key is checked for its node; the 0 in the other rows is filler.
        if (r.expected == SESS_KEY_OWN) EXPECT_EQ(node, r.node);
    }
    DaemonMsgHeader h{};
    h.sess_handle = sa;
    EXPECT_EQ(is_session_key_op(&h, 0, nullptr), SESS_KEY_NONE) << "key handle 0";
    EXPECT_EQ(is_session_key_op(nullptr, 1, nullptr), SESS_KEY_LOOKUP_ERROR);
    // NONE afterwards shows that the key left the global tree as well as the application's: a
    // global entry left behind would still classify it as some application's session key.
    EXPECT_EQ(clear_sess_key(0x100000, sa, -1), 0) << "converted to a token key";
    EXPECT_EQ(is_session_key(0x100000, sa, nullptr), SESS_KEY_NONE);
}

// At most w / 13 of the daemon's deletes in flight per node, none at an
// idleness of 12 or less.
TEST_F(SessKeys, InFlightCapFollowsIdleness) {
    // The division drops the remainder: 12 / 13 = 0, 13 / 13 = 1, 26 / 13 = 2, 50 / 13 = 3 and 100
    // / 13 = 7. Ten queued keys exceed the largest cap, so the cap and not the queue decides the
    // count.
    struct Row {
        int idleness;
        size_t in_flight;
    } rows[] = {{12, 0}, {13, 1}, {26, 2}, {50, 3}, {100, 7}};
    uint32_t node = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.idleness);
        ServerCtx *s = add_server(node);
        set_idleness(node, r.idleness);
        // Each row has its own node and its own key range: ten keys span 0x280000, well inside the
        // 0x1000000 between nodes.
        queue_keys(node, 10, 0x100000 + node * 0x1000000);
        // Nothing is answered between these rounds, so the later ones must not go beyond the cap
        // the first one reached.
        for (int i = 0; i < 3; ++i) round();
        // Nodes of earlier rows still have keys queued but sit at their caps again, so this log
        // holds the current node's requests alone.
        std::vector<SentRequest> sent = RequestLog::get().take();
        EXPECT_EQ(sent.size(), r.in_flight);
        EXPECT_EQ(max_kdel_cnt[node].load(), static_cast<int32_t>(r.in_flight));
        for (const SentRequest &q : sent) {
            EXPECT_EQ(q.conn, s->mgmt_conn) << "the management connection";
            EXPECT_EQ(q.hdr.inconn, ~0ull);
            EXPECT_EQ(q.hdr.cli_unique_value & kBit, kBit) << "the key rides in the cookie";
            EXPECT_EQ(q.e2e_handle, s->mgmt_conn->e2e->session_handle);
        }
        // An answer frees a place: the next round sends one more.
        if (r.in_flight) {
            // The answer carries the key back in the cookie and takes one off the node's count.
            // With the cap full before, exactly one place is open for the next round.
            answer(s, daemon_delete_answer(sent[0].hdr.cli_unique_value, 0));
            round();
            EXPECT_EQ(RequestLog::get().take().size(), 1u);
        }
        ++node;
    }
}

// A server may answer before the send returns (the answer is handled on
// another thread): the delete still counts as answered.
TEST_F(SessKeys, AnswerBeforeTheSendReturnsLeavesNothingInFlight) {
    // Here the count is lowered by the answer while the send is still running, so sender and
    // answer handler must agree on it in that order too. A count left above 0 would hold back one
    // of the node's places for good.
    answer_every_send_at_once(add_server(4));
    queue_keys(4, 3);
    round();
    EXPECT_EQ(max_kdel_cnt[4].load(), 0);
    // Built by hand as a C allocation and handed to the delete list; the test does not free it.
    // The tree key is derived from the handle, so the handle has to be set first.
    auto *c = static_cast<CtxNode *>(calloc(1, sizeof(CtxNode)));
    c->handle = ctx_handle_on_node(0x4000, 4);
    c->base.node.key = ctx_tree_key(c->handle);
    c->base.nodeid = 4;
    ASSERT_EQ(add_ctx_to_del_list(c), 0u);
    advance_ms(51);
    send_pending_ctx_deletes();
    EXPECT_EQ(max_ctx_del_cnt[4].load(), 0);
    EXPECT_EQ(queued(ctx_id_trees_to_del), 0u);
}

// The node may answer a daemon delete before its send returns: the key is
// still forgotten, and is no session key any more for later requests.
TEST_F(SessKeys, AnswerBeforeTheSendReturnsForgetsTheKey) {
    // The key goes from the session to the delete queue, then out in the round, and is answered
    // inside that send. A global entry surviving this would make the last lookup return
    // SESS_KEY_OTHER instead of NONE.
    answer_every_send_at_once(add_server(3));
    uint32_t app = new_app(), other = new_app();
    uint32_t sess = new_session(app);
    ASSERT_EQ(new_sesskey(sess, 0x440000, 3), 0);
    ASSERT_EQ(clear_session_rsrcs(app_index_of(app), sess_index_of(sess)), 0);
    round();
    EXPECT_EQ(max_kdel_cnt[3].load(), 0);
    EXPECT_EQ(queued(sess_key_trees_to_del), 0u);
    EXPECT_EQ(global_keys(), 0u);
    EXPECT_EQ(is_session_key(0x440000, new_session(other), nullptr), SESS_KEY_NONE);
}

// Four nodes with 9 keys each make 36. The first round stops at 20: 9 for node 1, 9 for node 2 and
// 2 for node 3. The second sends the 7 left for node 3 and the 9 for node 4, which is 16.
TEST_F(SessKeys, TwentyPerRoundFromTheHeadRoundsMoreThan50msApart) {
    for (uint32_t node = 1; node <= 4; ++node) {
        add_server(node);
        // 127 / 13 = 9, so each node may take its whole queue at once and only the limit of 20 per
        // round holds keys back.
        set_idleness(node, 127);  // 9 in flight each
        queue_keys(node, 9, node * 0x1000000);
    }
    round();
    std::vector<SentRequest> first = RequestLog::get().take();
    ASSERT_EQ(first.size(), 20u);
    // Five entries because the nodes are numbered from 1; entry 0 stays 0.
    std::vector<uint32_t> per_node(5, 0);
    for (const SentRequest &q : first)
        per_node[q.conn == servers_[0].mgmt   ? 1
                 : q.conn == servers_[1].mgmt ? 2
                 : q.conn == servers_[2].mgmt ? 3
                                              : 4]++;
    EXPECT_EQ(per_node, (std::vector<uint32_t>{0, 9, 9, 2, 0})) << "walked from the head";
    advance_ms(50);
    send_pending_key_deletes();
    EXPECT_EQ(RequestLog::get().count(), 0u) << "50 ms is not more than 50 ms";
    // 50 + 1 = 51 ms since the last real round. This sends only because the refused call before it
    // did not restart the interval.
    advance_ms(1);
    send_pending_key_deletes();
    EXPECT_EQ(RequestLog::get().take().size(), 16u) << "what the nodes' caps leave";
    EXPECT_EQ(queued(sess_key_trees_to_del), 0u);
}

TEST_F(SessKeys, NodeThatCannotTakeDeletesKeepsThem) {
    // Two states are told apart here: in SRV_IDLE_LOGGED_IN a node's keys are queued but not sent,
    // while in SRV_READY they are not even queued.
    ServerCtx *s = add_server(2, SRV_IDLE_LOGGED_IN);
    queue_keys(2, 3);
    round();
    EXPECT_EQ(RequestLog::get().count(), 0u);
    EXPECT_EQ(queued(sess_key_trees_to_del), 3u);
    set_state(s, SRV_LOGGED_IN);
    RequestLog::get().send_rc = 0x44400080;  // the send fails: nothing is lost
    round();
    // A key may leave the queue only once its send has succeeded; dropping it earlier would leave
    // it on the node with nobody to delete it.
    EXPECT_EQ(queued(sess_key_trees_to_del), 3u);
    RequestLog::get().send_rc = 0;
    round();
    EXPECT_EQ(RequestLog::get().count(), 3u);
    // Queuing for a node in a state that takes no deletes drops them.
    set_state(s, SRV_READY);
    uint64_t more = 0x300000 | kBit;
    // Dropping the key is no error: the call still returns 0.
    EXPECT_EQ(add_keys_to_client_del_list(2, &more, 1), 0);
    EXPECT_EQ(queued(sess_key_trees_to_del), 0u);
}

TEST_F(SessKeys, AnswersToTheDaemonsDeletes) {
    ServerCtx *s = add_server(3);
    // entry_stays is about the global tree, queued_again about the delete list. Status 281 keeps
    // the first without the second, so the key is still known as a session key but is not retried
    // by the rounds.
    struct Row {
        const char *name;
        uint32_t status;
        bool entry_stays;
        bool queued_again;
        const char *line; /* logged, or NULL: no failure line */
    } rows[] = {
        {"success", 0, false, false, nullptr},
        {"already gone", 0x30000082, false, false, "Marking key"},
        {"gone, 0x40000081", 0x40000081, false, false, "Marking key"},
        {"gone, 168", 168, false, false, "Marking key"},
        {"in use: kept until logout", 281, true, false,
         "Key will be deleted on last session logout or server disconnect"},
        {"busy: queued again quietly", 187, true, true, nullptr},
        {"other error: queued again", 0x99, true, true, "delete failed on node:3 with error:0x99"},
    };
    uint32_t app = new_app();
    uint32_t sess = new_session(app);
    uint64_t key = 0x400000;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Without this a line logged for an earlier row could satisfy this row's check.
        log_.clear();
        // A new handle for each row, the first being 0x440000, so no row meets a key that an
        // earlier one recorded.
        key += 0x40000;
        ASSERT_EQ(new_sesskey(sess, key, 3), 0);
        ASSERT_EQ(clear_session_rsrcs(app_index_of(app), sess_index_of(sess)), 0);
        round();
        ASSERT_EQ(RequestLog::get().take().size(), 1u);
        ASSERT_EQ(max_kdel_cnt[3].load(), 1);
        answer(s, daemon_delete_answer(key | kBit, r.status));
        // Whatever the status, the answer ends the request and frees its place; a retry takes a
        // new one when it is sent.
        EXPECT_EQ(max_kdel_cnt[3].load(), 0);
        EXPECT_EQ(global_keys(), r.entry_stays ? 1u : 0u);
        EXPECT_EQ(queued(sess_key_trees_to_del), r.queued_again ? 1u : 0u);
        if (r.line) EXPECT_TRUE(logged(r.line)) << log_text();
        if (!r.line) EXPECT_FALSE(logged("delete failed")) << log_text();
        // The kept and requeued rows leave entries behind. Both trees are emptied so that the next
        // row's counts of 0 and 1 are its own.
        clear_sess_key_tree_del(-1);
        clear_global_sess_key_tree(-1);
    }
}

// An application's own delete: the key leaves its tree while the delete
// runs; a failure gives it back, unless the application's connection is no
// longer the one that asked, when the daemon deletes it.
TEST_F(SessKeys, AnswersToAnApplicationsDeletes) {
    ServerCtx *s = add_server(1);
    Connection *c = nullptr;
    uint32_t app = new_app(&c);
    uint32_t sess = new_session(app);
    // The three outcomes differ in who holds the key afterwards: nobody (no global entry), the
    // application again (global entry, nothing queued), or the daemon (global entry and queued).
    struct Row {
        const char *name;
        uint32_t status;
        bool reconnected;
        bool back_in_app;
        size_t queued;
        size_t global;
    } rows[] = {
        {"deleted", 0, false, false, 0, 0},
        {"already gone", 0x30000082, false, false, 0, 0},
        {"failed: the application's again", 0x99, false, true, 0, 1},
        {"failed after a reconnect: the daemon's", 0x99, true, false, 1, 1},
    };
    // Node 1's handles carry its index in bits 31-27; the request body
    // names only bits 26-0.
    uint64_t key = (uint64_t{1} << 27) | 0x800000;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        key += 0x40000;
        ASSERT_EQ(new_sesskey(sess, key, 1), 0);
        // A temporary node on the stack, with just the handle and the node index filled in.
        SessKeyNode k{};
        k.base.node.key = key | kBit;
        k.base.nodeid = 1;
        DaemonMsgHeader app_hdr{};
        app_hdr.msg_type = 'V';
        app_hdr.opcode = 17;
        app_hdr.req_id = 41;
        app_hdr.sess_handle = sess;
        timespec sent_at{};
        auto *app_msg = static_cast<uint8_t *>(malloc(64));
        // The order follows a real request: send the delete, take the key out of the application's
        // tree, then record connection and send time with the global entry. The later failure
        // handling depends on that record.
        ASSERT_EQ(del_key_from_hsm(&k, c, app_msg, &app_hdr, 0, &sent_at), 0);
        delete_session_key_from_app_tree(app_index_of(app), key);
        update_session_key_to_delete(key, c, &sent_at);
        EXPECT_EQ(is_session_key(key, sess, nullptr), SESS_KEY_OWN_DELETING);
        std::vector<SentRequest> sent = RequestLog::get().take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].conn, servers_[0].worker) << "this event thread's worker connection";
        EXPECT_EQ(sent[0].hdr.req_id, 41u);
        EXPECT_EQ(sent[0].hdr.app_sess_handle, sess);
        EXPECT_EQ(sent[0].hdr.sess_handle, htonl(s->e2e_sess_handle));
        // Unlike the daemon's deletes, the cookie here leads to a pending record, which is why the
        // answer below reuses the sent header: it keeps the cookie.
        EXPECT_NE(sent[0].hdr.cli_unique_value, 0u) << "recorded as pending";
        if (r.reconnected) {
            advance_ms(900 * 1000);
            // The Connection object is the same one; only its connect_time, now later than the
            // delete's send time, shows that another application may be behind it. Giving the key
            // back would then hand it to the wrong owner.
            ctx_of(c)->connect_time = now_ts();
        }
        DaemonMsgHeader h = sent[0].hdr;
        h.status = r.status;
        // The key must return to the session known from the daemon's own record, so a wrong handle
        // in the answer changes nothing.
        h.app_sess_handle = 0xDEAD;  // what the server echoes is not followed
        answer(s, h);
        EXPECT_EQ(is_app_session_key(key, sess, nullptr, nullptr) == SESS_KEY_OWN, r.back_in_app);
        EXPECT_EQ(queued(sess_key_trees_to_del), r.queued);
        EXPECT_EQ(global_keys(), r.global);
        EXPECT_EQ(s->pending_root, nullptr);
        clear_sess_key_tree_del(-1);
        clear_global_sess_key_tree(-1);
        // The failed row gave the key back to the application; this and the reset of connect_time
        // return the next row to the starting state.
        delete_session_key_from_app_tree(app_index_of(app), key);
        ctx_of(c)->connect_time = timespec{};
    }
}

// A node lost: its keys leave every tree and list, its tokens go, and its
// in-flight counts start again at 0.
TEST_F(SessKeys, NodeLossForgetsTheNode) {
    add_server(1);
    add_server(2);
    // 100 / 13 = 7, so node 1 has 7 deletes in flight and 2 keys still queued when it is lost.
    // Idleness 12 lets node 2 send nothing, so both its keys must still be queued at the end.
    set_idleness(1, 100);
    set_idleness(2, 12);
    uint32_t app = new_app();
    uint32_t sess = new_session(app);
    ASSERT_EQ(new_sesskey(sess, 0x100000, 1), 0);
    ASSERT_EQ(new_sesskey(sess, 0x140000, 2), 0);
    queue_keys(1, 9, 0x2000000);
    queue_keys(2, 2, 0x3000000);
    round();
    ASSERT_EQ(max_kdel_cnt[1].load(), 7);
    MxnApproval appr = approval(0x77, {1, 2});
    ASSERT_EQ(new_approved_token(&appr), 0);

    EXPECT_EQ(delete_server_rsrcs(1), 0);
    EXPECT_EQ(max_kdel_cnt[1].load(), 0);
    EXPECT_EQ(is_app_session_key(0x100000, sess, nullptr, nullptr), SESS_KEY_NONE);
    EXPECT_EQ(is_app_session_key(0x140000, sess, nullptr, nullptr), SESS_KEY_OWN);
    // Keys queued directly are not in the global tree, so of the two recorded ones only node 2's
    // 0x140000 remains.
    EXPECT_EQ(global_keys(), 1u);
    EXPECT_EQ(queued(sess_key_trees_to_del), 2u) << "node 2's keys stay queued";
    int32_t node = -1;
    EXPECT_EQ(is_mxn_key_approved(0x77, MXN_USE_KEY, &node, 'W'), 1);
    EXPECT_EQ(node, 2);
    // Node indexes run from 0 to 31, so 32 is refused.
    EXPECT_EQ(delete_server_rsrcs(32), -1);
}

using Tokens = RsrcTest;

TEST_F(Tokens, CommonNodesOfTwoKeys) {
    conf.prefer_same_zone = 1;
    conf.zoneid = 2;
    // Keys 0x10 and 0x20 share nodes 3 (zone 1) and 5 (zone 2). With own zone 2 preferred only 5
    // is left; without the preference both are listed. The list ends with -1.
    MxnApproval a = approval(0x10, {1, 3, 5}, {1, 1, 2});
    MxnApproval b = approval(0x20, {3, 5, 7}, {1, 2, 1});
    MxnApproval c = approval(0x30, {2, 4}, {});
    for (MxnApproval *x : {&a, &b, &c}) ASSERT_EQ(new_approved_token(x), 0);
    int32_t nodes[32];
    EXPECT_EQ(get_mxn_server_list(0x10, MXN_USE_KEY, 0x20, MXN_USE_KEY, nodes, 'W'), 1);
    EXPECT_EQ(nodes[0], 5);
    EXPECT_EQ(nodes[1], -1) << "only the own-zone common node";
    conf.prefer_same_zone = 0;
    EXPECT_EQ(get_mxn_server_list(0x10, MXN_USE_KEY, 0x20, MXN_USE_KEY, nodes, 'W'), 1);
    EXPECT_EQ((std::vector<int32_t>{nodes[0], nodes[1], nodes[2]}),
              (std::vector<int32_t>{3, 5, -1}));
    // The results differ: 3 when both keys have tokens but no node in common, 0 when neither has a
    // token of the type asked for, and 1 when there is a list to use, even if only one key has a
    // token.
    EXPECT_EQ(get_mxn_server_list(0x10, MXN_USE_KEY, 0x30, MXN_USE_KEY, nodes, 'W'), 3);
    EXPECT_EQ(get_mxn_server_list(0x10, MXN_MANAGE_KEY, 0x40, MXN_USE_KEY, nodes, 'W'), 0);
    EXPECT_EQ(get_mxn_server_list(0x10, MXN_USE_KEY, 0x40, MXN_USE_KEY, nodes, 'W'), 1);
    EXPECT_EQ((std::vector<int32_t>{nodes[0], nodes[1], nodes[2], nodes[3]}),
              (std::vector<int32_t>{1, 3, 5, -1}))
        << "one key's list, the picked node first";
}

TEST_F(Tokens, NodeChoiceWithAndWithoutLoadBalancing) {
    conf.zoneid = 1;
    // Node 6, at position 2, is the only one in the own zone 1, and same_zone_count has to agree
    // with that.
    MxnServerList l{};
    uint32_t servers[] = {2, 4, 6};
    uint32_t zones[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        l.servers[i] = servers[i];
        l.zones[i] = zones[i];
    }
    l.count = 3;
    l.same_zone_count = 1;
    int32_t node = -1;
    // Without load balancing the position stays ...
    get_next_mxn_server(&l, &node, 'W');
    get_next_mxn_server(&l, &node, 'W');
    EXPECT_EQ(node, 2);
    EXPECT_EQ(l.rr_pos, 0);
    // ... unless it is outside the own zone while the zone is preferred.
    conf.prefer_same_zone = 1;
    get_next_mxn_server(&l, &node, 'W');
    EXPECT_EQ(node, 6);
    EXPECT_EQ(l.rr_pos, 2);
    // Load balancing: the first eligible node idle enough, then on.
    conf.loadbalance_enable = 1;
    conf.prefer_same_zone = 0;
    l.rr_pos = 0;
    // The idleness sits above the low 9 bits of this status word, so 10 << 9 reports 10, just
    // under what a node needs to be picked.
    wrr_update_server_stats(2, (10 << 9) | 0x100, true, true, LB_CLASS_CRYPTO);
    get_next_mxn_server(&l, &node, 'W');
    // The scan starts at position 0, passes over node 2, takes node 4 at position 1 and leaves the
    // position at 2, where the next call finds node 6.
    EXPECT_EQ(node, 4) << "node 2's idleness 10 is not above 10";
    EXPECT_EQ(l.rr_pos, 2);
    get_next_mxn_server(&l, &node, 'W');
    EXPECT_EQ(node, 6);
    remove_mxn_server(&l, 4);
    // The entries behind the removed one move up, leaving no gap, and the position must stay
    // within the two that remain.
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ((std::vector<uint32_t>{l.servers[0], l.servers[1]}), (std::vector<uint32_t>{2, 6}));
    EXPECT_EQ(l.rr_pos, 0);
    remove_mxn_server(&l, 6);
    EXPECT_EQ(l.same_zone_count, 0);
    MxnServerList empty{};
    node = 9;
    get_next_mxn_server(&empty, &node, 'W');
    // An empty list leaves the caller's node untouched, so callers must not take the value for a
    // choice.
    EXPECT_EQ(node, 9);
    EXPECT_TRUE(logged("No MxN servers available"));
}

// The list comes from the nodes the record names, whatever count it says.
TEST_F(Tokens, ListIsMadeFromTheNodesNamed) {
    MxnApproval a = approval(0x99, {3, 9}, {});
    // Trusting this count would read entries the record never filled, and they would pass for node
    // 0.
    a.num_servers = 33;
    ASSERT_EQ(new_approved_token(&a), 0);
    EXPECT_TRUE(logged("names 2 nodes but counts 33"));
    int32_t nodes[32];
    ASSERT_EQ(get_mxn_server_list(0x99, MXN_USE_KEY, 0, 0, nodes, 'W'), 1);
    EXPECT_EQ((std::vector<int32_t>{nodes[0], nodes[1], nodes[2]}),
              (std::vector<int32_t>{3, 9, -1}))
        << "no node 0 for unfilled entries";
    MxnApproval none = approval(0x98, {}, {});
    none.num_servers = 4;
    // A count without any named node gives no token at all, and token_count stays at 1.
    EXPECT_EQ(new_approved_token(&none), -1);
    EXPECT_EQ(token_count, 1u);
}

TEST_F(Tokens, DeletionsAndCounts) {
    MxnApproval a = approval(0x10, {1, 2}, {});
    // Same key as the first but another type: tokens are told apart by key and type together, so
    // both are accepted, while a second of the same type is refused below.
    MxnApproval m = approval(0x10, {1}, {}, MXN_MANAGE_KEY);
    MxnApproval b = approval(0x20, {1}, {});
    for (MxnApproval *x : {&a, &m, &b}) ASSERT_EQ(new_approved_token(x), 0);
    EXPECT_EQ(new_approved_token(&a), -1) << "the key has a token of that type";
    EXPECT_TRUE(logged("Key already has token with same type"));
    EXPECT_EQ(token_count, 3u);
    // The key and type may come from the token's own bytes; the stored
    // token must then match them.
    uint8_t tok[QUORUM_TOKEN_SIZE] = {1};
    put_be16(tok + 2, MXN_USE_KEY);
    put_be64(tok + 8, 0x20);
    EXPECT_EQ(del_token_cmd_appr_token(0, tok, sizeof tok, 1, 0, 0), -1) << "other bytes";
    EXPECT_TRUE(logged("Token not found"));
    uint8_t stored[QUORUM_TOKEN_SIZE] = {1};
    EXPECT_EQ(del_token_cmd_appr_token(0, stored, sizeof stored, 1, 0x20, MXN_USE_KEY), 0);
    EXPECT_EQ(token_count, 2u) << "its only node gone, the token goes";
    delete_key_tokens_on_node(2, 0x10);
    EXPECT_EQ(token_count, 2u) << "node 2 leaves the use-key token; node 1 keeps it";
    // Node 1 is the last node of both remaining tokens, so losing it removes the two at once.
    clear_all_token_on_srv(1);
    EXPECT_EQ(token_count, 0u);
    EXPECT_EQ(is_mxn_key_approved(0x10, MXN_USE_KEY, nullptr, 'W'), 0);
    EXPECT_EQ(del_tokens_of_key(0x10), -1);
    EXPECT_EQ(del_token_cmd_appr_token(0, nullptr, 0, 32, 0x10, MXN_USE_KEY), -1);
    ASSERT_EQ(new_approved_token(&b), 0);
    EXPECT_EQ(del_all_tokens(), 0);
    EXPECT_EQ(token_count, 0u);
}

// Approved tokens grant the use of a key: whichever way one goes, its
// bytes do not stay behind in freed memory.
TEST_F(Tokens, TokensAreWipedBeforeTheyAreFreed) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs the sanitizers' free hook";
    std::vector<uint8_t> secret(QUORUM_TOKEN_SIZE);
    // A varied pattern (0xA0, 0xA7, 0xAE, ...) that other freed blocks are unlikely to contain.
    // The type and key are written over it afterwards, so the row that names the token by its
    // bytes can find it.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xA0 ^ (i * 7));
    put_be16(secret.data() + 2, MXN_USE_KEY);
    put_be64(secret.data() + 8, 0x44);
    // Every way a token can go is tried on the same bytes. Only the last row needs the token
    // itself; the others name the key, the node or nothing.
    struct Row {
        const char *way;
        void (*drop)(const uint8_t *token);
    } rows[] = {
        {"the key's tokens", [](const uint8_t *) { EXPECT_EQ(del_tokens_of_key(0x44), 0); }},
        {"every token", [](const uint8_t *) { EXPECT_EQ(del_all_tokens(), 0); }},
        {"its node lost", [](const uint8_t *) { clear_all_token_on_srv(3); }},
        {"the key deleted on its node",
         [](const uint8_t *) { delete_key_tokens_on_node(3, 0x44); }},
        {"the token named by its bytes",
         [](const uint8_t *t) {
             EXPECT_EQ(del_token_cmd_appr_token(0, t, QUORUM_TOKEN_SIZE, 3, 0, 0), 0);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.way);
        // Node 3 is the only node, so taking it away removes the whole token and not just one
        // entry of its list.
        MxnApproval a = approval(0x44, {3});
        a.tokens = secret.data();
        ASSERT_EQ(new_approved_token(&a), 0);
        // Watching starts after the token is stored and just before it is dropped, so the blocks
        // freed by the drop are the ones examined.
        FreedBlockWatch watch(secret);
        r.drop(secret.data());
        // Shows that the token really went; otherwise zero leaks could just mean that nothing was
        // freed.
        EXPECT_EQ(is_mxn_key_approved(0x44, MXN_USE_KEY, nullptr, 'W'), 0);
        EXPECT_EQ(watch.leaks(), 0u);
    }
}

}  // namespace
}  // namespace awtest
