// The key replication building blocks on the fake cluster: notice bytes and
// tables, the handles of a creating server's answer, which servers an
// export, import or tombstone reaches and what every node's entry shows,
// the minimum-node clean-up's batch, and the folding of per-key statuses.
#include <gtest/gtest.h>
#include <event2/buffer.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "connection.h"
#include "daemon_conf.h"
#include "key_replicate.h"
#include "op_test_util.h"
#include "server_ctx.h"
#include "workqueue.h"

namespace awtest {
namespace {

// The tests call the replication functions directly, so the state machine hook only has to exist
// and report 0.
int step_nothing(OpContext *, HaEvent *) {
    return 0;
}
// The private state starts as all zero bytes, and tests rely on that: a key whose handle was never
// filled in reads as 0, which counts as not set. calloc runs no constructor, so Priv must be a
// type for which zeroed memory is a valid start.
template <typename Priv>
void *make_priv() {
    return std::calloc(1, sizeof(Priv));
}
// Pairs with the calloc in make_priv; both have to stay on the C allocator.
void free_priv(void *p) {
    std::free(p);
}

// Only the private type differs between the three tables; a row thereby decides which struct a
// test may cast ctx->priv to.
template <typename Priv>
constexpr HaOpHandlers handlers_of() {
    return HaOpHandlers{
        .create_priv = make_priv<Priv>,
        .destroy_priv = free_priv,
        .timeout = nullptr,
        .server_close = nullptr,
        .sm_handler = step_nothing,
        .get_key_handles = key_op_get_key_handles,
    };
}
// These tables need static storage because kRows keeps their addresses.
const HaOpHandlers kSingle = handlers_of<KeyGenPriv>();
const HaOpHandlers kPair = handlers_of<KeyPairGenPriv>();
const HaOpHandlers kSplit = handlers_of<SplitKeyPriv>();
// The second column is the opcode. A context made for 25 carries a KeyPairGenPriv, one for 24 a
// SplitKeyPriv and the others a KeyGenPriv; a test that casts priv to another type would read the
// wrong layout.
const HaOpRow kRows[] = {
    {0, 21, 0, &kSingle, 120}, {0, 23, 0, &kSingle, 120}, {0, 241, 0, &kSingle, 120},
    {0, 45, 0, &kSingle, 120}, {0, 25, 0, &kPair, 1080},  {0, 24, 0, &kSplit, 120},
};

// Writes v big-endian over the eight bytes from `at`, lowest byte last. 0x10000007 at 16 puts 0x10
// in byte 20 and 0x07 in byte 23. The vector is taken and returned by value so calls can be nested
// to place two handles. There is no bounds check: at + 8 must not exceed the size.
std::vector<uint8_t> be64_at(std::vector<uint8_t> b, size_t at, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    return b;
}

// The inverse of be64_at; p must have eight readable bytes.
uint64_t read_be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Lets tests write statuses as unsigned hex although the entry stores them signed. A node of -1
// stands for an entry not in use.
ClusterStatusEntry st(int32_t node, uint32_t status) {
    return ClusterStatusEntry{node, static_cast<int32_t>(status)};
}

// Owns the contexts a test makes through op() and releases them in TearDown, while cl_, whose
// connections they point to, is still alive.
class KeyReplicate : public testing::Test {
  protected:
    FakeCluster cl_;
    std::vector<OpContext *> ctxs_;

    void SetUp() override {
        // Must come before the first op() call, since the rows supply make_priv and with it the
        // type behind priv.
        ha_set_op_rows(kRows, sizeof kRows / sizeof kRows[0]);
        // The test thread poses as worker 0, which is why most tests expect traffic on
        // worker_conn(n, 0).
        th_worker_id = 0;
    }
    void TearDown() override {
        for (OpContext *c : ctxs_) release_op_ctx(c, true);
        th_worker_id = -1;
        // The hook and its counters are global, so a failing allocator left installed would reach
        // into the next test.
        key_notice_set_alloc(nullptr);
    }

    // A context as the creating server's answer on node `creator` leaves it.
    OpContext *op(uint16_t opcode, uint32_t creator = 0, std::vector<uint8_t> body = {}) {
        // Only the opcode and the 'V' type are set here; a test for another message type changes
        // the field afterwards.
        OpContext *c = create_op_context(opcode, 'V', ha_daemon_conn());
        EXPECT_NE(c, nullptr);
        ctxs_.push_back(c);
        // Tests that add no server for the creator still get a context, just without this
        // connection.
        if (cl_.server(creator)) c->reply_conn = cl_.worker_conn(creator, 0);
        // The bytes are copied to the heap because `body` dies on return. An empty body leaves
        // reply_body and reply_len untouched, which is the "no body" case of the handle test.
        if (!body.empty()) {
            c->reply_body = static_cast<uint8_t *>(std::malloc(body.size()));
            std::memcpy(c->reply_body, body.data(), body.size());
            c->reply_len = static_cast<uint32_t>(body.size());
        }
        return c;
    }
};

// The kind becomes the notice's msg_type and the state one of its body bytes. Opcode 45 is the
// only row with state 2, and 17 stands for opcodes that have no notice: both results are 0 and the
// state lookup logs it.
TEST_F(KeyReplicate, NoticeKindAndKeyStateTables) {
    struct Row {
        uint16_t opcode;
        uint8_t kind;
        uint8_t state;
    } rows[] = {{15, 4, 1},  {21, 4, 1},  {23, 4, 1},  {27, 4, 1},  {69, 4, 1},
                {130, 4, 1}, {155, 4, 1}, {226, 4, 1}, {231, 4, 1}, {241, 4, 1},
                {18, 9, 1},  {24, 8, 1},  {25, 5, 1},  {45, 7, 2},  {17, 0, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.opcode);
        EXPECT_EQ(key_push_kind('V', r.opcode), r.kind);
        EXPECT_EQ(key_opcode_to_state(r.opcode), r.state);
        // The message type is checked as well as the opcode: with 'r' even a key-creating opcode
        // yields no kind.
        EXPECT_EQ(key_push_kind('r', r.opcode), 0);
    }
    EXPECT_NE(cl_.log().text().find("Invalid key opcode 17"), std::string::npos);
}

// Pins the layout byte for byte. A pair's 152 bytes hold the handles at 0 and 8, the node masks at
// 16 and 20 and the state at 144. A split's 408 bytes hold 50 handle slots of 8 bytes, so its
// single mask sits at 400 and its state at 404.
TEST_F(KeyReplicate, KeyPushNoticeBytesOfAPairAndOfASplit) {
    cl_.add_server(0, SRV_LOGGED_IN, 1);
    cl_.add_server(1, SRV_LOGGED_IN, 1);
    cl_.add_server(2, SRV_READY, 1);
    OpContext *pair = op(25);
    auto *pp = static_cast<KeyPairGenPriv *>(pair->priv);
    pp->keys[0] = KeyCopy{0x0123456789ABCDEFull, nullptr, 0, 0x3};
    // Bit 31 is set to show that the mask travels at its full 32-bit width.
    pp->keys[1] = KeyCopy{0x1111, nullptr, 0, 0x80000001u};
    send_key_push_to_cluster(pair);
    // Only the usable servers (0 and 1) are told, on their management connections.
    ASSERT_EQ(cl_.plain_sent().size(), 2u);
    EXPECT_EQ(cl_.plain_to(cl_.mgmt_conn(2)).size(), 0u);
    const SentMsg m = cl_.plain_to(cl_.mgmt_conn(0)).at(0);
    // Zeroed first, so the memcmp also demands that the header fields not named here are zero.
    DaemonMsgHeader want{};
    want.in_len = 152;
    want.opcode = 25;
    want.msg_type = 5;
    EXPECT_EQ(std::memcmp(&m.hdr, &want, sizeof want), 0);
    std::vector<uint8_t> body(152, 0);
    const uint64_t h0 = 0x0123456789ABCDEFull, h1 = 0x1111;
    const uint32_t m0 = 0x3, m1 = 0x80000001u;
    std::memcpy(&body[0], &h0, 8);  // host order
    std::memcpy(&body[8], &h1, 8);
    std::memcpy(&body[16], &m0, 4);
    std::memcpy(&body[20], &m1, 4);
    body[144] = 1;
    body[145] = 1;
    EXPECT_EQ(m.body, body);

    // Without this, at(0) below could return the pair's notice again.
    cl_.clear_sent();
    OpContext *split = op(24);
    auto *sp = static_cast<SplitKeyPriv *>(split->priv);
    sp->key_count = 3;
    for (uint32_t i = 0; i < 3; ++i) sp->keys[i].handle = 0x500 + i;
    // For a split the notice carries this mask of the whole operation; the masks of the single
    // keys are not in it.
    sp->node_mask = 0x6;
    send_key_push_to_cluster(split);
    const SentMsg s = cl_.plain_to(cl_.mgmt_conn(1)).at(0);
    EXPECT_EQ(s.hdr.in_len, 408);
    EXPECT_EQ(s.hdr.opcode, 24);
    EXPECT_EQ(s.hdr.msg_type, 8);
    // The 47 unused handle slots must go out as zeros.
    std::vector<uint8_t> sbody(408, 0);
    for (uint64_t i = 0; i < 3; ++i) {
        const uint64_t h = 0x500 + i;
        std::memcpy(&sbody[8 * i], &h, 8);
    }
    const uint32_t mask = 0x6;
    std::memcpy(&sbody[400], &mask, 4);
    sbody[404] = 1;
    EXPECT_EQ(s.body, sbody);
}

TEST_F(KeyReplicate, TombstoneNoticeGoesOnlyToUsableNodesOfItsMask) {
    cl_.add_server(0, SRV_LOGGED_IN);
    // Usable but outside the mask: 0x5 has bits 0 and 2 only, so this node must hear nothing.
    cl_.add_server(1, SRV_LOGGED_IN);
    cl_.add_server(2, SRV_DOWN);
    send_ts_key_push_to_cluster(0xABC, 0x5);  // nodes 0 and 2; 2 is down
    ASSERT_EQ(cl_.plain_sent().size(), 1u);
    const SentMsg m = cl_.plain_sent()[0];
    EXPECT_EQ(m.conn, cl_.mgmt_conn(0));
    EXPECT_EQ(m.hdr.in_len, 152);
    EXPECT_EQ(m.hdr.opcode, 45);
    EXPECT_EQ(m.hdr.msg_type, 7);
    std::vector<uint8_t> body(152, 0);
    const uint64_t h = 0xABC;
    // The mask goes out as given, with the bit of the node that is down still in it.
    const uint32_t mask = 0x5;
    std::memcpy(&body[0], &h, 8);
    std::memcpy(&body[16], &mask, 4);
    // State 2 marks the key as removed, where the creating opcodes send 1.
    body[144] = 2;
    body[145] = 1;
    EXPECT_EQ(m.body, body);
}

// The notice is the answer header with class 19, no body and no e2e mark;
// the answer header itself keeps its class and length for the application.
TEST_F(KeyReplicate, OpDoneNoticeIsACopyOfTheAnswerHeader) {
    cl_.add_server(3, SRV_LOGGED_IN, 1);
    OpContext *c = op(23, 3);
    c->reply_hdr.status = 0;
    c->reply_hdr.opcode = 23;
    c->reply_hdr.msg_type = 'V';
    c->reply_hdr.in_len = 40;
    c->reply_hdr.e2e_msg = 1;
    c->reply_hdr.req_id = 9;
    // Taken before the call, because the notice is built from this same header and a change made
    // in place would otherwise go unseen.
    const DaemonMsgHeader answer = c->reply_hdr;
    DaemonMsgHeader want = c->reply_hdr;
    want.msg_type = 19;
    want.in_len = 0;
    want.e2e_msg = 0;
    key_op_done_to_server(c, cl_.server(3));
    ASSERT_EQ(cl_.plain_to(cl_.mgmt_conn(3)).size(), 1u);
    const SentMsg m = cl_.plain_to(cl_.mgmt_conn(3))[0];
    EXPECT_EQ(std::memcmp(&m.hdr, &want, sizeof want), 0);
    EXPECT_TRUE(m.body.empty());
    EXPECT_EQ(std::memcmp(&c->reply_hdr, &answer, sizeof answer), 0);
}

// Plain globals, because the allocator hook is a bare function pointer and cannot carry state.
int g_allocs = 0;
int g_fail_at = 0;
evbuffer *counting_alloc() {
    // Counts before comparing, so the first call is number 1 and g_fail_at = 0 never fails.
    return ++g_allocs == g_fail_at ? nullptr : evbuffer_new();
}

TEST_F(KeyReplicate, AFailedNoticeBufferStopsTheLaterNotices) {
    for (uint32_t n = 0; n < 4; ++n) cl_.add_server(n, SRV_LOGGED_IN, 1);
    OpContext *c = op(23);
    static_cast<KeyGenPriv *>(c->priv)->key.handle = 0x77;
    key_notice_set_alloc(counting_alloc);
    g_allocs = 0;
    g_fail_at = 0;
    send_key_push_to_cluster(c);
    EXPECT_EQ(cl_.plain_sent().size(), 4u);
    cl_.clear_sent();
    // The second server's buffer fails: the third and fourth hear nothing.
    g_allocs = 0;
    g_fail_at = 2;
    send_key_push_to_cluster(c);
    EXPECT_EQ(cl_.plain_sent().size(), 1u);
    // Two allocations prove that the loop stops. Had it skipped the failed server and gone on,
    // there would be four allocations and three notices.
    EXPECT_EQ(g_allocs, 2);
    EXPECT_NE(cl_.log().text().find("Failed to allocate evbuffer for server ["), std::string::npos);
}

// Handles start at byte 16, so a single key needs 24 bytes and a pair 32, while a split needs 20
// just to reach the end of its key count. The short rows sit one byte below those limits. Opcode
// 21 gets a body that is long enough, so only the opcode can be the reason for refusal.
TEST_F(KeyReplicate, HandlesOfTheCreatingAnswer) {
    std::vector<uint8_t> b32(32, 0);
    const uint64_t sess = 0x0800000000021234ull;  // a session key: bit 0x20000
    struct Row {
        const char *name;
        uint16_t opcode;
        std::vector<uint8_t> body;
        int rc;
        uint32_t count;
        std::vector<uint64_t> handles;
    } rows[] = {
        {"single", 23, be64_at(std::vector<uint8_t>(24, 0), 16, 0x10000007), 0, 1, {0x10000007}},
        {"single session key", 241, be64_at(std::vector<uint8_t>(40, 0), 16, sess), 0, 1, {sess}},
        {"pair", 25, be64_at(be64_at(b32, 16, 0x21), 24, sess), 0, 2, {0x21, sess}},
        {"single, 23 bytes", 23, std::vector<uint8_t>(23, 0), -1, 1, {}},
        {"single, no body", 23, {}, -1, 1, {}},
        {"pair, 31 bytes", 25, std::vector<uint8_t>(31, 0), -1, 2, {}},
        {"split, 19 bytes", 24, std::vector<uint8_t>(19, 0), -1, 1, {}},
        {"unknown opcode", 21, std::vector<uint8_t>(32, 0), -1, 1, {}},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        OpContext *c = op(r.opcode, 0, r.body);
        uint64_t h[HA_MAX_KEYS] = {};
        // A start value no row expects, so a success that forgets to write the count is caught.
        uint32_t count = 99;
        EXPECT_EQ(get_key_handle(c, h, &count), r.rc);
        if (r.rc != 0) continue;
        EXPECT_EQ(count, r.count);
        for (size_t i = 0; i < r.handles.size(); ++i) {
            // The caller's handle keeps the session bit while the answer is edited in place:
            // 0x0800000000021234 comes back in h, and the body then reads 0x0800000000001234.
            EXPECT_EQ(h[i], r.handles[i]);
            // The application's answer never shows the session bit.
            EXPECT_EQ(read_be64(c->reply_body + 16 + 8 * i), r.handles[i] & ~0x20000ull);
        }
    }
    EXPECT_NE(cl_.log().text().find("Invalid opcode(21) for getting key handle"),
              std::string::npos);
    OpContext *other = op(23, 0, std::vector<uint8_t>(24, 0));
    // The body is valid for opcode 23, so the type alone causes the failure. 'W' is the 87 in the
    // log line.
    other->msg_type = 'W';
    uint64_t h[HA_MAX_KEYS];
    uint32_t count = 0;
    EXPECT_EQ(get_key_handle(other, h, &count), -1);
    EXPECT_NE(cl_.log().text().find("Invalid msg_type(87) for getting key handle"),
              std::string::npos);
}

// Builds a split answer with the big-endian key count at 16 to 19 and the handles from 24 on. The
// claimed count and the handles present are separate, so a test can make the answer lie about its
// length.
std::vector<uint8_t> split_answer(uint32_t claimed, uint32_t present) {
    std::vector<uint8_t> b(24 + 8 * present, 0);
    b[16] = static_cast<uint8_t>(claimed >> 24);
    b[17] = static_cast<uint8_t>(claimed >> 16);
    b[18] = static_cast<uint8_t>(claimed >> 8);
    b[19] = static_cast<uint8_t>(claimed);
    for (uint32_t i = 0; i < present; ++i) b = be64_at(b, 24 + 8 * i, 0x1000 + i);
    return b;
}

// The count is cut to 50 before the length is checked. 51 claimed with 50 present has the needed
// 24 + 400 = 424 bytes and passes; with 49 present it has only 416 and fails. A count of zero is a
// success with no handles.
TEST_F(KeyReplicate, SplitAnswerHandles) {
    struct Row {
        const char *name;
        uint32_t claimed, present;
        int rc;
        uint32_t count;
    } rows[] = {
        {"three keys", 3, 3, 0, 3},
        {"51 claimed, read as 50", 51, 50, 0, 50},
        {"no keys", 0, 0, 0, 0},
        {"three claimed, two present", 3, 2, -1, 0},
        {"51 claimed, 49 present", 51, 49, -1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        OpContext *c = op(24, 0, split_answer(r.claimed, r.present));
        uint64_t h[HA_MAX_KEYS] = {};
        uint32_t count = 99;
        EXPECT_EQ(get_key_handle(c, h, &count), r.rc);
        if (r.rc != 0) continue;
        EXPECT_EQ(count, r.count);
        for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(h[i], 0x1000u + i);
    }
    EXPECT_NE(cl_.log().text().find("Got invalid key count: 51 for splitKey"), std::string::npos);
}

// The server of an answer's connection is read while the connection layer
// takes the connection off its record on another thread.
TEST_F(KeyReplicate, TheServerOfAConnectionIsReadUnderItsLock) {
    ServerCtx *s = cl_.add_server(0, SRV_LOGGED_IN, 1);
    Connection *c = cl_.worker_conn(0, 0);
    std::atomic<bool> go{false};
    // The reader spins on `go`, so that both loops run at the same time instead of one finishing
    // before the other starts.
    std::thread reader([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            ServerCtx *seen = key_server_of(c);
            // Either value is right, depending on who got the lock first; anything else would be a
            // torn or unlocked read.
            EXPECT_TRUE(seen == s || seen == nullptr);
        }
    });
    go = true;
    for (int i = 0; i < 200; ++i) {
        pthread_mutex_lock(&c->lock);
        c->owner = (i % 2) ? static_cast<void *>(s) : nullptr;
        pthread_mutex_unlock(&c->lock);
    }
    reader.join();
    pthread_mutex_lock(&c->lock);
    // Sets the owner explicitly, so the last check does not depend on which value the loop ended
    // with.
    c->owner = s;
    pthread_mutex_unlock(&c->lock);
    EXPECT_EQ(key_server_of(c), s);
}

TEST_F(KeyReplicate, MoreServersToSendMarksEveryUnusableOther) {
    cl_.add_server(0, SRV_LOGGED_IN, 1);
    cl_.add_server(1, SRV_LOGIN_FAILED, 1);
    cl_.add_server(2, SRV_DOWN, 1);
    cl_.add_server(3, SRV_READY, 1);
    OpContext *c = op(25, 0);
    EXPECT_FALSE(more_servers_to_send(c));
    EXPECT_NE(cl_.log().text().find("Only one server"), std::string::npos);
    // Entry 0 is the creator's and stays unused. The others show why each server was passed over,
    // with a different status for a failed login, a server that is down and one that is not logged
    // in yet.
    const ClusterStatusEntry want[] = {st(-1, 0), st(1, 0x40000057), st(2, 0x30000085),
                                       st(3, 0x40000058)};
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(c->node_status[n].node_id, want[n].node_id);
        EXPECT_EQ(c->node_status[n].status, want[n].status);
        // A pair has two rows of key statuses, and the reason must appear in both as well as in
        // the node's own entry.
        EXPECT_EQ(c->key_status[0][n].status, want[n].status);
        EXPECT_EQ(c->key_status[1][n].status, want[n].status);
    }
    // One usable server besides the creator is enough to turn the answer to true.
    cl_.add_server(4, SRV_LOGGED_IN, 1);
    EXPECT_TRUE(more_servers_to_send(c));
}

TEST_F(KeyReplicate, ExportGoesToTheCreatorOnThisThreadsWorkerConnection) {
    cl_.add_server(2, SRV_LOGGED_IN, 2);
    OpContext *c = op(23, 2);
    KeyCopy key{0x10000044, nullptr, 0, 0};
    uint32_t err = 0;
    // Set after op(), which stored worker 0's connection as reply_conn. The export must follow the
    // calling thread's id, not the connection the answer came in on.
    th_worker_id = 1;
    ASSERT_EQ(extract_kdata_from_server(c, &key, &err), 0);
    ASSERT_EQ(cl_.e2e_sent().size(), 1u);
    const SentMsg m = cl_.e2e_sent()[0];
    EXPECT_EQ(m.conn, cl_.worker_conn(2, 1));
    EXPECT_EQ(m.hdr.opcode, 240);
    EXPECT_EQ(m.hdr.inconn, ~0ull);
    EXPECT_EQ(m.hdr.req_id, 0u);
    EXPECT_EQ(m.hdr.op_ctx, ha_op_cookie(c));
    // A failed send returns 1 and hands its status back through err. Having no session is reported
    // the same way, as 128.
    cl_.e2e_result = 0x12;
    EXPECT_EQ(extract_kdata_from_server(c, &key, &err), 1);
    EXPECT_EQ(err, 0x12u);
    cl_.e2e_result = 0;
    cl_.no_e2e_session = true;
    EXPECT_EQ(extract_kdata_from_server(c, &key, &err), 1);
    EXPECT_EQ(err, 128u);
}

TEST_F(KeyReplicate, ImportToThreeServersOneUnreachable) {
    cl_.add_server(0, SRV_LOGGED_IN, 1);  // the creator
    cl_.add_server(1, SRV_LOGGED_IN, 1);
    cl_.add_server(2, SRV_LOGGED_IN, 1);
    ServerCtx *bare = cl_.add_server(3, SRV_LOGGED_IN, 0);  // no worker connection ...
    pthread_mutex_lock(&bare->mutex);
    bare->mgmt_conn = nullptr;  // ... and none to fall back on
    pthread_mutex_unlock(&bare->mutex);
    cl_.add_server(4, SRV_DOWN, 1);
    OpContext *c = op(25, 0);
    std::vector<uint8_t> obj(40, 0x5A);  // 8 + a multiple of 16, as masked objects are
    // The KeyCopy only points into obj, so obj has to live until the import call has returned.
    KeyCopy key{0x10000099, obj.data(), 40, 1};
    uint8_t pending[HA_NODES] = {};
    // The last argument is the key's index within the pair. It returns as req_id 1 in the messages
    // and selects key_status[1], which lets an answer be matched to its key.
    EXPECT_EQ(insert_key_on_cluster(c, &key, pending, 1), 2u);
    const auto sent = cl_.e2e_sent();
    ASSERT_EQ(sent.size(), 2u);
    for (const SentMsg &m : sent) {
        // The test accepts the two imports in either order.
        EXPECT_TRUE(m.conn == cl_.worker_conn(1, 0) || m.conn == cl_.worker_conn(2, 0));
        EXPECT_EQ(m.hdr.opcode, 241);
        EXPECT_EQ(m.hdr.serveridx & 1, 1);
        EXPECT_EQ(m.hdr.req_id, 1u);
        EXPECT_EQ(m.hdr.inconn, ~0ull);
        EXPECT_EQ(m.hdr.op_ctx, ha_op_cookie(c));
    }
    for (uint32_t n : {1u, 2u}) {
        EXPECT_EQ(c->node_status[n].status, static_cast<int32_t>(HA_ST_PENDING));
        EXPECT_EQ(c->key_status[1][n].status, static_cast<int32_t>(HA_ST_PENDING));
        EXPECT_EQ(c->node_server[n], cl_.server(n));
        EXPECT_EQ(pending[n], 1);
    }
    // A server that cannot be reached gets its final status at once and is not counted as pending,
    // so nobody waits for an answer from it.
    EXPECT_EQ(c->node_status[3].node_id, 3);
    EXPECT_EQ(c->node_status[3].status, 128);
    EXPECT_EQ(c->key_status[1][3].status, 128);
    EXPECT_EQ(pending[3], 0);
    EXPECT_EQ(c->node_status[4].status, static_cast<int32_t>(HA_ST_SERVER_DOWN));
    EXPECT_EQ(c->key_status[1][4].status, static_cast<int32_t>(HA_ST_SERVER_DOWN));
    EXPECT_EQ(c->node_status[0].node_id, -1);  // the creator is not asked
    EXPECT_NE(cl_.log().text().find("Failed to insert key on server 3, resp 128"),
              std::string::npos);
}

// Node 0 alone holds the keys while three holders are required, so its copies must go. The
// clean-up sends one server at most ten requests at first and remembers in next_key where to go
// on: keys 0 to 9 are sent and next_key is 10.
TEST_F(KeyReplicate, ACleanupOfTwelveSplitKeysSendsTen) {
    cl_.add_server(0, SRV_LOGGED_IN, 1);
    cl_.add_server(1, SRV_LOGGED_IN, 1);
    cl_.add_server(2, SRV_LOGGED_IN, 1);
    conf.create_object_minimum_nodes = 3;
    OpContext *c = op(24, 0);
    auto *p = static_cast<SplitKeyPriv *>(c->priv);
    p->key_count = 12;
    p->node_mask = 0x1;
    for (uint32_t k = 0; k < 12; ++k) {
        p->keys[k].handle = 0x2000 + k;
        p->keys[k].node_mask = 0x1;
        c->key_status[k][0] = st(0, 0);
        // Nodes 1 and 2 failed the import, so they hold nothing and must get no tombstone.
        c->key_status[k][1] = st(1, 0x12);
        c->key_status[k][2] = st(2, 0x12);
    }
    c->success_count = 1;
    // A leftover from the import phase. The clean-up has to start its own count, giving 10 and not
    // 15.
    p->pending[0] = 5;
    ASSERT_TRUE(handle_key_push_n_min_srv(c));
    EXPECT_EQ(p->state, static_cast<uint32_t>(KEY_ST_CLEANUP));
    const auto sent = cl_.e2e_sent();
    ASSERT_EQ(sent.size(), 10u);
    for (uint32_t k = 0; k < 10; ++k) {
        EXPECT_EQ(sent[k].conn, cl_.worker_conn(0, 0));
        EXPECT_EQ(sent[k].hdr.opcode, 45);
        EXPECT_EQ(sent[k].hdr.req_id, k);
        EXPECT_EQ(c->cleanup_status[k][0].status, static_cast<int32_t>(HA_ST_PENDING));
    }
    EXPECT_EQ(c->cleanup_status[10][0].node_id, -1);
    EXPECT_EQ(p->pending[0], 10);
    EXPECT_EQ(p->next_key[0], 10);
    // The counters now belong to the clean-up: ten answers expected, none received, and the
    // successes of the import phase forgotten.
    EXPECT_EQ(c->expected_count, 10u);
    EXPECT_EQ(c->reply_count, 0u);
    EXPECT_EQ(c->success_count, 0u);
    EXPECT_EQ(p->node_mask, 0u);
    EXPECT_EQ(p->keys[0].node_mask, 0u);
    // The split's key push went to every usable server before.
    EXPECT_EQ(cl_.plain_sent().size(), 3u);
    EXPECT_NE(cl_.log().text().find("not available during"), std::string::npos);

    // The next key on the first server alone, as its answers come in.
    uint64_t handles[HA_MAX_KEYS];
    get_key_handle_from_priv(c, handles, nullptr);
    uint32_t failed = 0;
    // Passing a server limits the request to that one. Key 10 goes out and next_key moves to 11,
    // leaving one key of the twelve.
    EXPECT_EQ(tombstone_req_to_cluster_per_key(c, handles, p->next_key[0], &failed, cl_.server(0)),
              1u);
    EXPECT_EQ(p->next_key[0], 11);
    EXPECT_EQ(cl_.e2e_sent().back().hdr.req_id, 10u);
}

// Three nodes show the key as created, but only node 0 can be asked to remove it. Node 1 gets the
// status for its failed login, and node 9, which has no server record, is reported as down.
TEST_F(KeyReplicate, AHolderGoneFromTheListCannotBeCleanedUp) {
    cl_.add_server(0, SRV_LOGGED_IN, 1);
    cl_.add_server(1, SRV_LOGIN_FAILED, 1);
    OpContext *c = op(23, 0);
    auto *p = static_cast<KeyGenPriv *>(c->priv);
    p->key.handle = 0x30;
    c->key_status[0][0] = st(0, 0);
    c->key_status[0][1] = st(1, 0);
    c->key_status[0][9] = st(9, 0);  // node 9 has left the server list
    const uint64_t handles[HA_MAX_KEYS] = {0x30};
    uint32_t failed = 0;
    EXPECT_EQ(tombstone_req_to_cluster_per_key(c, handles, 0, &failed, nullptr), 1u);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(c->cleanup_status[0][0].status, static_cast<int32_t>(HA_ST_PENDING));
    EXPECT_EQ(c->cleanup_status[0][1].status, 0x40000057);
    EXPECT_EQ(c->node_status[1].status, 0x40000057);
    EXPECT_EQ(c->cleanup_status[0][9].node_id, 9);
    EXPECT_EQ(c->cleanup_status[0][9].status, static_cast<int32_t>(HA_ST_SERVER_DOWN));
    EXPECT_EQ(c->node_status[9].status, static_cast<int32_t>(HA_ST_SERVER_DOWN));
}

TEST_F(KeyReplicate, ACleanupThatSendsNothingAnswers8bAtOnce) {
    cl_.add_server(0, SRV_LOGGED_IN, 1);
    cl_.add_server(1, SRV_LOGGED_IN, 1);
    conf.create_object_minimum_nodes = 2;
    // Makes the tombstone send itself fail, so no answer will ever arrive to finish the operation.
    cl_.e2e_result = 0x40000041;
    OpContext *c = op(23, 0);
    static_cast<KeyGenPriv *>(c->priv)->key = KeyCopy{0x31, nullptr, 0, 1};
    c->key_status[0][0] = st(0, 0);
    c->key_status[0][1] = st(1, 0x12);
    c->success_count = 1;
    // False means there is nothing to wait for. The final status is therefore already in the
    // answer header, and the state must not have moved to clean-up.
    EXPECT_FALSE(handle_key_push_n_min_srv(c));
    EXPECT_EQ(c->reply_hdr.status, HA_ST_MIN_NODES_CLEANUP);
    EXPECT_EQ(c->final_status, HA_ST_MIN_NODES_CLEANUP);
    EXPECT_EQ(c->critical, 1);
    EXPECT_EQ(c->node_status[0].status, 0x40000041);
    EXPECT_EQ(*key_op_state(c), static_cast<uint32_t>(KEY_ST_NEW));
}

TEST_F(KeyReplicate, APairWhoseFirstKeyIsASessionKeyHasItsTokenKeyRemoved) {
    cl_.add_server(0, SRV_LOGGED_IN, 1);
    cl_.add_server(1, SRV_LOGGED_IN, 1);
    conf.create_object_minimum_nodes = 2;
    OpContext *c = op(25, 0);
    auto *p = static_cast<KeyPairGenPriv *>(c->priv);
    // keys[0] keeps its zero handle and is skipped. The one tombstone must still carry index 1,
    // the key's place in the pair, not its place among the keys sent.
    p->keys[1] = KeyCopy{0x41, nullptr, 0, 1};
    c->key_status[1][0] = st(0, 0);
    c->key_status[1][1] = st(1, 0x12);
    c->success_count = 1;
    ASSERT_TRUE(handle_key_push_n_min_srv(c));
    ASSERT_EQ(cl_.e2e_sent().size(), 1u);
    EXPECT_EQ(cl_.e2e_sent()[0].hdr.req_id, 1u);
    EXPECT_EQ(p->pending[0], 1);
}

TEST_F(KeyReplicate, EnoughHoldersOnlyPushTheKey) {
    cl_.add_server(0, SRV_LOGGED_IN, 1);
    cl_.add_server(1, SRV_LOGGED_IN, 1);
    conf.create_object_minimum_nodes = 2;
    OpContext *c = op(25, 0);
    auto *p = static_cast<KeyPairGenPriv *>(c->priv);
    p->keys[0] = KeyCopy{0x51, nullptr, 0, 3};
    p->keys[1] = KeyCopy{0x52, nullptr, 0, 3};
    c->success_count = 3;  // (3 + 1) / 2 = 2 nodes hold the pair
    EXPECT_FALSE(handle_key_push_n_min_srv(c));
    EXPECT_TRUE(cl_.e2e_sent().empty());
    EXPECT_EQ(cl_.plain_sent().size(), 2u);
    // (2 + 1) / 2 rounds down to 1, below the minimum of 2, so the same context now goes into
    // clean-up.
    c->success_count = 2;  // 1 node
    // Gives the clean-up a copy to remove; without a created key it would send nothing and return
    // false.
    c->key_status[0][0] = st(0, 0);
    EXPECT_TRUE(handle_key_push_n_min_srv(c));
    // Neither key set: nothing, not even a notice.
    cl_.clear_sent();
    OpContext *none = op(23, 0);
    EXPECT_FALSE(handle_key_push_n_min_srv(none));
    EXPECT_TRUE(cl_.plain_sent().empty());
}

// Folds the two key statuses of one node into its single entry. The 0x3000.... values are the
// transient ones: a plain failure such as 0x12 wins over them, and they replace 0x33 but not
// another transient status. With no key entry the node is marked unused, yet its old status stays.
TEST_F(KeyReplicate, FoldingPerKeyStatuses) {
    constexpr uint32_t k88 = 0x30000088, k85 = 0x30000085;
    struct Row {
        const char *name;
        ClusterStatusEntry key0, key1, before, after;
    } rows[] = {
        {"failure beats transient", st(4, 0x12), st(4, k88), st(4, 0), st(4, 0x12)},
        {"transient replaces a definite", st(4, 0), st(4, k88), st(4, 0x33), st(4, k88)},
        {"transient kept over transient", st(4, k85), st(4, k88), st(4, 0x30000082),
         st(4, 0x30000082)},
        {"all zero keeps the entry", st(4, 0), st(4, 0), st(4, 0x99), st(4, 0x99)},
        {"only key 1", st(-1, 0), st(4, 0x21), st(-1, 0), st(4, 0x21)},
        {"no entries: unused", st(-1, 0), st(-1, 0), st(4, 0x12), st(-1, 0x12)},
    };
    OpContext *c = op(25);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row overwrites all three entries of node 4, so sharing one context carries nothing
        // over.
        c->key_status[0][4] = r.key0;
        c->key_status[1][4] = r.key1;
        c->node_status[4] = r.before;
        update_keypair_or_splitkey_op_error(c, c->key_status);
        EXPECT_EQ(c->node_status[4].node_id, r.after.node_id);
        EXPECT_EQ(c->node_status[4].status, r.after.status);
    }
}

// Only a copy that was created, lies on a node present in node_status and has not been removed
// gets the timeout status. Here that is key 0 on node 2; node 3 never had a key, so its entry
// stays unused.
TEST_F(KeyReplicate, TimeoutMarksTheCopiesLeftInPlace) {
    OpContext *c = op(25);
    auto *p = static_cast<KeyPairGenPriv *>(c->priv);
    p->keys[0].handle = 0x61;
    p->keys[1].handle = 0x62;
    c->node_status[2] = st(2, 0);
    c->node_status[3] = st(3, 0);
    c->key_status[0][2] = st(2, 0);
    c->key_status[1][2] = st(2, 0);
    c->cleanup_status[1][2] = st(2, 0);  // removed already
    c->key_status[0][5] = st(5, 0);      // node 5 not in node_status
    set_ts_err_timeout_min_srv_cleanup_fail(c);
    EXPECT_EQ(c->cleanup_status[0][2].status, 0x30000082);
    EXPECT_EQ(c->cleanup_status[1][2].status, 0);
    EXPECT_EQ(c->cleanup_status[0][3].node_id, -1);
    EXPECT_EQ(c->cleanup_status[0][5].node_id, -1);
}

}  // namespace
}  // namespace awtest
