// Crypto contexts: recording an allocation with the node byte, routing by
// it with bits 0-9 ignored, frees of both origins, the daemon's own paced
// frees and the loss of a node.
#include "reply_delivery.h"
#include "rsrc_fixture.h"

namespace awtest {
namespace {

// Fixture for the life of a context on the daemon side. allocate() records one in the tree of
// session sess_; the tests then route it, free it, or close its session so that it waits on the
// delete list until round() lets the paced pass send a free, which RequestLog captures. pending(),
// allocate() and node_of() read sess_, so a test that switches sessions must switch back before it
// looks at the first one again.
class Contexts : public OneAppTest {
  public:
    void SetUp() override {
        OneAppTest::SetUp();
        // Needed for allocate(): an allocation answered while the application is logged out goes
        // to the delete list, as the "logged out" row further down shows.
        log_in(app_, 1);
    }

  protected:
    // A pending 'Y' request of this application on the server; its header.
    DaemonMsgHeader pending(ServerCtx *s, uint16_t opcode, uint64_t ctx = 0) {
        return record_pending(s, stand_in_message('Y', opcode, sess_, {}, ctx));
    }
    // The allocation answer's body: the HSM's handle at offset 16.
    static std::vector<uint8_t> alloc_body(uint64_t handle, size_t len = 24) {
        std::vector<uint8_t> b(len, 0);
        // The handle fills bytes 16 to 23, so a body below 24 bytes stays zeroed rather than being
        // written past its end.
        if (len >= 24) put_be64(b.data() + 16, handle);
        return b;
    }
    // Records an allocation of `handle` on the server's node; the handle
    // the application is given.
    uint64_t allocate(ServerCtx *s, uint64_t handle) {
        DaemonMsgHeader h = pending(s, 1);
        std::vector<uint8_t> body = alloc_body(handle);
        EXPECT_EQ(handle_ctx_alloc_success_response(&h, s, body.data(), 24), 0u);
        Connection *ignored = nullptr;
        // The handler is called directly here, not through the reply path, so the entry that
        // pending() recorded has to be taken off by hand.
        deqPendingReq(s, &h, 1, &ignored);
        // The handler rewrites the handle inside the body: 0x5000 goes in on node 3 and
        // 0x0300000000005000 is read back from the same offset.
        return get_be64(body.data() + 16);
    }
    // A hit clears the node byte in the caller's variable and a miss (-1) leaves it alone, so
    // callers pass a copy they can afford to lose.
    int node_of(uint64_t *handle) {
        DaemonMsgHeader h{};
        h.sess_handle = sess_;
        return get_nodeid_by_ctx_handle(handle, &h);
    }
    static void round() {
        // One step is enough to open the next paced round: at idleness 30 below, two calls in a
        // row send 20 and then 10 frees.
        advance_ms(51);
        send_pending_ctx_deletes();
    }
};

TEST_F(Contexts, HandleCarriesNodeByteAndIsRoutedWithLowBitsIgnored) {
    ServerCtx *s = add_server(3);
    uint64_t given = allocate(s, 0x5000);
    EXPECT_EQ(given, 0x0300000000005000ULL);
    struct Row {
        const char *name;
        uint64_t handle;
        int node;
    } rows[] = {
        {"as given", 0x0300000000005000ULL, 3},
        {"bits 0-9 differ", 0x03000000000053FFULL, 3},
        {"bit 10 differs", 0x0300000000005400ULL, -1},
        {"another node byte", 0x0400000000005000ULL, -1},
    };
    // The lookup compares from bit 10 up: 0x53FF shares those bits with 0x5000 and is found,
    // 0x5400 does not and is missed. On a hit only the top byte goes, so 0x03000000000053FF turns
    // into 0x53FF with its low bits kept.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint64_t h = r.handle;
        EXPECT_EQ(node_of(&h), r.node);
        EXPECT_EQ(h, r.node >= 0 ? (r.handle & 0x00FFFFFFFFFFFFFFULL) : r.handle)
            << "the node byte cleared towards the HSM";
    }
    EXPECT_TRUE(logged("Allocated new context handle[0x300000000005000] to app"));
    // Freed by the application: it cannot be used again.
    DaemonMsgHeader h{};
    h.sess_handle = sess_;
    // Removal ignores bits 0-9 just as routing does: 0x5123 is 0x5000 plus 0x123, below 0x400. The
    // second removal returns -1 because this one took the entry.
    EXPECT_EQ(remove_ctx_from_session_tree(0x0300000000005123ULL, &h), 0);
    uint64_t again = given;
    EXPECT_EQ(node_of(&again), -1);
    EXPECT_EQ(remove_ctx_from_session_tree(given, &h), -1);
}

// An HSM handle with low bits set is kept and found under its bits 0-9
// cleared, and freed with every bit it came with.
TEST_F(Contexts, HandleWithLowBitsSetIsFoundAndFreed) {
    ServerCtx *s = add_server(3);
    uint64_t given = allocate(s, 0x5008);
    EXPECT_EQ(given, 0x0300000000005008ULL);
    uint64_t h = given;
    EXPECT_EQ(node_of(&h), 3);
    EXPECT_EQ(h, 0x5008u);
    ASSERT_EQ(close_and_free_session(sess_, 1), 0);
    round();
    std::vector<SentRequest> sent = RequestLog::get().take();
    ASSERT_EQ(sent.size(), 1u);
    HsmReqPart part;
    memcpy(&part, sent[0].body.data(), sizeof part);
    EXPECT_EQ(part.context, 0x5008u) << "the HSM's own handle";
    // The body carries the HSM's bare handle, while this field keeps the node byte as well; with
    // the all-ones inconn it is what identifies the daemon's own free when the answer comes back.
    EXPECT_EQ(sent[0].hdr.cli_unique_value, 0x0300000000005008ULL);
    EXPECT_EQ(sent[0].hdr.inconn, ~0ull);
    EXPECT_EQ(sent[0].conn, s->mgmt_conn);
    // Counts frees sent to node 3 and not yet answered; the answer brings it down again.
    EXPECT_EQ(max_ctx_del_cnt[3].load(), 1);
}

// The daemon's free is built by the SDK's own builder.
TEST_F(Contexts, DaemonsFreeBuiltByTheSdk) {
    // Static because set_daemon_requests is given its address, which must not dangle once the test
    // body returns.
    static DaemonRequestOps ops = recording_ops();
    ops.free_context = build_free_context_request;
    set_daemon_requests(&ops);
    ServerCtx *s = add_server(3);
    allocate(s, 0x5008);
    ASSERT_EQ(close_and_free_session(sess_, 1), 0);
    round();
    std::vector<SentRequest> sent = RequestLog::get().take();
    ASSERT_EQ(sent.size(), 1u);
    const DaemonMsgHeader &h = sent[0].hdr;
    EXPECT_EQ(h.msg_type, 'Y');
    EXPECT_EQ(h.opcode, 2);
    EXPECT_EQ(h.sess_handle, s->mgmt_conn->e2e->session_handle & 0x3FFFFFFF);
    EXPECT_EQ(h.inconn, ~0ull);
    EXPECT_EQ(h.cli_unique_value, 0x0300000000005008ULL);
    // Checked with ASSERT so that a short body ends the test before memcpy reads beyond it.
    ASSERT_GE(sent[0].body.size(), sizeof(HsmReqPart));
    HsmReqPart part;
    memcpy(&part, sent[0].body.data(), sizeof part);
    EXPECT_EQ(part.context, 0x5008u);
    EXPECT_EQ(part.req_class, REQ_CLASS_CONTEXT);
}

TEST_F(Contexts, AllocationForARequesterThatIsGoneIsFreed) {
    ServerCtx *s = add_server(2);
    struct Row {
        const char *name;
        void (*change)(Contexts *t);
        uint32_t status;
        const char *line;
    } rows[] = {
        {"connection gone", [](Contexts *t) { t->conn_->is_open = 0; }, 0, "connection(0x"},
        {"logged out",
         [](Contexts *t) { session_unmark_privilege_app_sessions(app_index_of(t->app_)); }, 0,
         "was logged out"},
        {"session closed", [](Contexts *t) { close_and_free_session(t->sess_, 0); }, 0x40000051,
         "session validation is failed"},
        {"answer too short", nullptr, 0x4000004c,
         "Received invalid response length for ctx create"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        DaemonMsgHeader h = pending(s, 1);
        // Runs between the request and its answer, so the requester disappears while the HSM is
        // still working. The row without a change instead gets a 23-byte answer, one byte short.
        if (r.change) r.change(this);
        std::vector<uint8_t> body = alloc_body(0x9000, r.change ? 24 : 23);
        EXPECT_EQ(handle_ctx_alloc_success_response(&h, s, body.data(),
                                                    static_cast<uint32_t>(body.size())),
                  r.status);
        EXPECT_TRUE(logged(r.line)) << log_text();
        // In the first three rows the HSM holds a context nobody can use, so it is queued for a
        // daemon free. The short answer has no complete handle and leaves nothing to queue.
        EXPECT_EQ(queued(ctx_id_trees_to_del), r.change ? 1u : 0u);
        Connection *ignored = nullptr;
        deqPendingReq(s, &h, 1, &ignored);
        // From here to the end of the loop the starting state is rebuilt, since a row may have
        // closed the connection, logged the application out or ended the session.
        delete_list_purge(&ctx_id_trees_to_del, -1);
        conn_->is_open = 1;
        log_in(app_, 1);
        if (!is_sess_valid(sess_)) sess_ = new_session(app_);
    }
}

// Through the reply path: the answer names its request's entry; a request
// whose application has gone leaves its context to the daemon.
TEST_F(Contexts, AllocationAnswerThroughTheReplyPath) {
    ServerCtx *s = add_server(2);
    DaemonMsgHeader h = pending(s, 1);
    conn_->is_open = 0;
    std::vector<uint8_t> body = alloc_body(0xA000);
    // The reply path is handed a malloc block that this test does not free afterwards, unlike the
    // vectors passed straight to a handler.
    auto *payload = static_cast<uint8_t *>(malloc(body.size()));
    memcpy(payload, body.data(), body.size());
    h.inconn = 0x4141414141414141ULL;  // what the server echoes is not followed
    h.app_sess_handle = 0xDEAD;
    process_e2e_decrypted_response(servers_[0].worker, &h, payload, 24);
    EXPECT_EQ(queued(ctx_id_trees_to_del), 1u);
    EXPECT_EQ(s->pending_root, nullptr);
    EXPECT_TRUE(logged("Skipping reply to app"));
}

TEST_F(Contexts, PacedFreesFollowIdleness) {
    struct Row {
        int idleness;
        size_t first_round;
        size_t second_round;
    } rows[] = {{9, 0, 0}, {10, 6, 0}, {20, 6, 0}, {30, 20, 10}};
    uint32_t node = 0;
    // Each row has a node of its own, so frees left unanswered by one row cannot hold back the
    // next. No answer is delivered between the two rounds either: at idleness 10 and 20 the second
    // sends nothing while 6 are outstanding.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.idleness);
        add_server(node);
        set_idleness(node, r.idleness);
        AvlNode *tree = nullptr;
        for (uint64_t i = 1; i <= 30; ++i) {
            auto *c = static_cast<CtxNode *>(calloc(1, sizeof(CtxNode)));
            // The shift keeps the 30 handles apart above the ignored bits, starting at 0x400;
            // unshifted values 1 to 30 would share one tree key.
            c->handle = ctx_handle_on_node(i << 10, node);
            c->base.node.key = ctx_tree_key(c->handle);
            c->base.node.height = 1;
            c->base.nodeid = node;
            int status = 0;
            tree = insert_node_to_tree(tree, &c->base.node, &status);
        }
        ASSERT_EQ(add_tree_to_ctx_delete_list(tree, node), 0);
        round();
        EXPECT_EQ(RequestLog::get().take().size(), r.first_round);
        round();
        EXPECT_EQ(RequestLog::get().take().size(), r.second_round);
        // Clears what the rounds left for this node, for example 24 of 30 at idleness 10, so that
        // it is not sent in the next row.
        delete_list_purge(&ctx_id_trees_to_del, node);
        ++node;
    }
}

TEST_F(Contexts, AnswersToFrees) {
    ServerCtx *s = add_server(4);
    struct Row {
        const char *name;
        bool daemon;
        uint32_t status;
        size_t queued;
        bool back_in_session;
    } rows[] = {
        {"daemon, freed", true, 0, 0, false},
        {"daemon, already gone", true, 0x40000081, 0, false},
        {"daemon, gone (129)", true, 129, 0, false},
        {"daemon, failed: queued again", true, 0x99, 1, false},
        {"application, freed", false, 0, 0, false},
        {"application, gone", false, 0x30000082, 0, false},
        {"application, failed: the session's again", false, 0x99, 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        DaemonMsgHeader h{};
        if (r.daemon) {
            // Stands for one free in flight; the check for 0 below shows that failed answers give
            // the slot back too. Application rows start at 0 and must stay there, as their frees
            // are not counted.
            max_ctx_del_cnt[4] = 1;
            h.msg_type = 'Y';
            h.opcode = 2;
            h.inconn = ~0ull;
            h.cli_unique_value = 0x0400000000007000ULL;
        } else {
            // The request names only 0x7000, so putting a failed free back under
            // 0x0400000000007000 means taking node 4 from the server that answered.
            h = pending(s, 2, 0x7000);  // the node byte was cleared by routing
        }
        h.status = r.status;
        process_e2e_decrypted_response(servers_[0].worker, &h, nullptr, 0);
        EXPECT_EQ(max_ctx_del_cnt[4].load(), 0);
        EXPECT_EQ(queued(ctx_id_trees_to_del), r.queued);
        uint64_t handle = 0x0400000000007000ULL;
        EXPECT_EQ(node_of(&handle) == 4, r.back_in_session);
        EXPECT_EQ(s->pending_root, nullptr);
        delete_list_purge(&ctx_id_trees_to_del, -1);
        DaemonMsgHeader own{};
        own.sess_handle = sess_;
        // Takes out the context that the last row put back; in the other rows there is nothing to
        // find and the result is ignored. The handle is written out again because a hit in
        // node_of() has cleared the top byte of the variable.
        remove_ctx_from_session_tree(0x0400000000007000ULL, &own);
    }
}

TEST_F(Contexts, NodeLossDropsTheNodesContexts) {
    ServerCtx *s3 = add_server(3);
    ServerCtx *s5 = add_server(5);
    allocate(s3, 0x1000);
    allocate(s5, 0x2000);
    const uint32_t first = sess_;
    uint32_t other = new_session(app_);
    sess_ = other;
    allocate(s3, 0x3000);
    // Node 3 now has one context in a live session and one on the delete list, so its loss has to
    // be handled in both places.
    ASSERT_EQ(close_and_free_session(other, 1), 0);  // its context waits for the daemon's free
    // Pretends four frees are unanswered; the count must return to 0 with the node, whose answers
    // are no longer expected.
    max_ctx_del_cnt[3] = 4;
    EXPECT_EQ(delete_server_rsrcs(3), 0);
    EXPECT_EQ(queued(ctx_id_trees_to_del), 0u);
    EXPECT_EQ(max_ctx_del_cnt[3].load(), 0);
    // node_of() searches sess_, and the session holding the two remaining handles is the first
    // one.
    sess_ = first;
    uint64_t on3 = 0x0300000000001000ULL, on5 = 0x0500000000002000ULL;
    EXPECT_EQ(node_of(&on3), -1);
    EXPECT_EQ(node_of(&on5), 5);
}

}  // namespace
}  // namespace awtest
