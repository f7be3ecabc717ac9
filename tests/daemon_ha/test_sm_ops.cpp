// The Secure Machine operations on the fake cluster: the request step's
// checks and admission, what each server is sent (its own cookie, the
// connection it leaves on), how answers, time-outs and losses move each
// server's SM state, the reply block the application gets, and the
// daemon's own clean-up started by the tick.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "daemon_globals.h"
#include "ha_hooks.h"
#include "loadbalancer.h"
#include "op_test_util.h"
#include "rsrc_tables.h"
#include "server_ctx.h"
#include "workqueue.h"
#include "zym2_sm.h"

namespace awtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian, the order in which be32 reads the fields back.
void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// An SM message as the intake hands it on: header (data length at 16),
// then `data_len` bytes.
Bytes sm_message(uint32_t data_len) {
    Bytes m(96 + data_len, 0x5A);
    std::memset(m.data(), 0, 96);
    // A clean-up does not go out with this 7: the clean-up test finds 2 at offset 4 of what the
    // servers receive, so the daemon sets that field itself.
    put32(m.data() + 4, 7);
    put32(m.data() + 16, data_len);
    return m;
}

// A handshake input: SM header, big-endian length, data.
Bytes hs_message(uint32_t data_len) {
    Bytes m(96 + 4 + data_len, 0x33);
    std::memset(m.data(), 0, 100);
    put32(m.data() + 4, 1);
    // The header's length also counts the four bytes of the length word. For 5 data bytes it holds
    // 9, and the word at 96 holds 5.
    put32(m.data() + 16, data_len + 4);
    put32(m.data() + 96, data_len);
    return m;
}

// An SM answer: header with the SM status, `extra` bytes behind it; a
// handshake answer carries its cookie (byte `cookie`) at 96.
Bytes sm_answer(uint32_t sm_status, uint32_t extra, uint8_t cookie = 0) {
    Bytes a(96 + extra, 0);
    put32(a.data() + 8, sm_status);
    put32(a.data() + 16, extra);
    // 36 is the 32-byte cookie plus a 4-byte length, the least that holds both. With extra = 40
    // the length at 128 is 4. Below 36 the bytes stay zero, which serves for plain answers and for
    // a handshake answer that is too short.
    if (extra >= 36) {
        std::memset(a.data() + 96, cookie, 32);
        put32(a.data() + 128, extra - 36);
    }
    return a;
}

// The SM input a server was sent: its inputs joined, and the output size.
struct SmSent {
    Bytes input;
    uint32_t out_len = 0;
};

// Reads a body laid out as the request part, then n_in + n_out descriptors, then the input bytes
// back to back. Kind 0 is an input and uses up its bytes; other descriptors add to the output size
// and have no bytes in the message.
SmSent sm_sent(const SentMsg &m) {
    SmSent s;
    HsmReqPart part;
    std::memcpy(&part, m.body.data(), sizeof part);
    const uint8_t *desc = m.body.data() + HSM_REQ_PART_SIZE;
    const uint8_t *data = desc + BUF_DESC_SIZE * (part.n_in + part.n_out);
    for (int i = 0; i < part.n_in + part.n_out; ++i) {
        // Copied out because a byte buffer promises no alignment for the struct.
        BufDesc d;
        std::memcpy(&d, desc + BUF_DESC_SIZE * i, sizeof d);
        if (d.kind == 0) {
            s.input.insert(s.input.end(), data, data + d.len);
            data += d.len;
        } else {
            s.out_len += d.len;
        }
    }
    return s;
}

// Makes a message one byte shorter than its own length field claims. The argument must not be
// empty.
Bytes cut_last(Bytes b) {
    b.pop_back();
    return b;
}

// An application's answer split in two: the fixed block, and the data behind it that each entry's
// data_offset counts from.
struct Block {
    SmReplyBlock block{};
    Bytes data;
};

Block block_of(const SentMsg &m) {
    Block b;
    // A body too short for the block yields entry_count 0 and no data, so callers fail on the
    // count and nothing is read past the end.
    if (m.body.size() < sizeof b.block) return b;
    std::memcpy(&b.block, m.body.data(), sizeof b.block);
    b.data.assign(m.body.begin() + sizeof b.block, m.body.end());
    return b;
}

// The entry of `node` (entries are in recorded order, not by node).
SmNodeReply entry_of(const Block &b, uint32_t node) {
    // The count comes from the message under test, so the loop has a bound of its own.
    for (uint32_t i = 0; i < b.block.entry_count && i < 32; ++i)
        if (b.block.entries[i].node_id == node) return b.block.entries[i];
    // The zeroed entry returned next has status 0, which looks like success, so the missing node
    // has to be recorded as a failure here. The test then runs on.
    ADD_FAILURE() << "no entry for node " << node;
    return SmNodeReply{};
}

// Bit n of the mask names node n: 3 is nodes 0 and 1, 5 is nodes 0 and 2, 6 is nodes 1 and 2. The
// tests pass a count with mask 0, and 0 as the count when the mask names the nodes.
ClusterSmHeader cluster_header(uint32_t flag, uint32_t mask, uint32_t resp_len, uint8_t count) {
    ClusterSmHeader h{};
    h.req_flag = flag;
    h.cluster_node_info = mask;
    h.node_resp_len = resp_len;
    h.resp_node_count = count;
    return h;
}

// As the tests use them, 0 is no conversation, 1 a handshake under way, 2 SM-ready and 3 a
// clean-up under way. The mutex is the server's own, which guards the state and the cookie.
int32_t sm_state(ServerCtx *s) {
    pthread_mutex_lock(&s->mutex);
    const int32_t v = s->sm_hs_state;
    pthread_mutex_unlock(&s->mutex);
    return v;
}

Bytes cookie_of(ServerCtx *s) {
    pthread_mutex_lock(&s->mutex);
    Bytes c(s->sm_cookie, s->sm_cookie + 32);
    pthread_mutex_unlock(&s->mutex);
    return c;
}

// Sets state and cookie under one lock, but leaves WRR_SM_READY alone. A test that forces a state
// can therefore have a ready flag that does not match it.
void set_sm(ServerCtx *s, int32_t state, uint8_t cookie) {
    pthread_mutex_lock(&s->mutex);
    s->sm_hs_state = state;
    std::memset(s->sm_cookie, cookie, 32);
    pthread_mutex_unlock(&s->mutex);
}

bool sm_ready_flag(uint32_t node) {
    return (wrr_snapshot().node[node].flags & WRR_SM_READY) != 0;
}

// g_sm_info belongs to the process, not to the fixture, so SetUp and TearDown both call this to
// keep one test's flags out of the next.
void reset_sm_info() {
    pthread_mutex_lock(&g_sm_info.lock);
    g_sm_info.sm_app_connected = 0;
    g_sm_info.sm_op_in_progress = 0;
    g_sm_info.sm_cleanup_pending = 0;
    pthread_mutex_unlock(&g_sm_info.lock);
}

struct SmFlags {
    uint32_t app_connected, in_progress;
    uint8_t cleanup_pending;
};

// Takes all three values under one lock, so they belong to the same moment.
SmFlags sm_flags() {
    pthread_mutex_lock(&g_sm_info.lock);
    SmFlags f{g_sm_info.sm_app_connected, g_sm_info.sm_op_in_progress,
              g_sm_info.sm_cleanup_pending};
    pthread_mutex_unlock(&g_sm_info.lock);
    return f;
}

// Three logged-in servers and one application. Requests go in through request(), server answers
// through reply(), and what the application gets is read with answers(). The SM flags, the ready
// bits and the worker id lie outside the fixture, so they are put back by hand.
class SmOps : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = nullptr;
    ServerCtx *s_[3] = {};

    void SetUp() override {
        reset_sm_info();
        app_ = cl_.add_app(0);
        for (uint32_t n = 0; n < 3; ++n) {
            s_[n] = cl_.add_server(n, SRV_LOGGED_IN, 1);
            clear_wrr_flags(static_cast<int>(n), WRR_SM_READY, 0);
        }
        // Application requests run on an event thread: worker connections.
        th_worker_id = 0;
        cl_.advance_s(100);
    }
    // The order matters: the thread counts as the main one again before the scan, and the flags
    // are reset after it, because an operation that the scan ends writes to them too.
    void TearDown() override {
        th_worker_id = -1;
        scan();
        update_app_sm_supported_flag(0, 0);
        reset_sm_info();
    }

    // An application 'r' request; the entry's result.
    int request(DaemonMsgHeader *h, uint16_t opcode, Bytes msg, const ClusterSmHeader &sm) {
        *h = app_request(app_, opcode, 'r', 55);
        // The message is this call's own copy and ev points into it, so the pointer is good until
        // the handler returns and no longer.
        HaEvent ev{};
        ev.header = *h;
        std::memcpy(ev.sm_header, &sm, sizeof sm);
        ev.msg = msg.data();
        ev.msg_size = static_cast<uint32_t>(msg.size());
        return wexa_op_context_sm_handler(h, &ev, HA_MODE_REQUEST);
    }

    // One answer from server `n` on the connection its request left on.
    int reply(OpContext *ctx, uint32_t n, uint32_t status, Bytes body, bool mgmt = false) {
        // An answer has to come from the connection its request used: worker connection 0 for
        // application requests, the management connection for the daemon's own clean-up.
        Connection *c = mgmt ? cl_.mgmt_conn(n) : cl_.worker_conn(n, 0);
        return answer(ctx, c, status, std::move(body), 0);
    }

    std::vector<SentMsg> answers() const { return cl_.plain_to(app_); }

    // The handshake of all three servers, each answered with its own cookie.
    void handshake_all() {
        // Leaves all three servers in state 2 with cookies of 0xC0, 0xC1 and 0xC2, and an empty
        // sent list so that tests count from zero. A failed ASSERT here leaves this helper but
        // does not stop the calling test.
        DaemonMsgHeader h{};
        ASSERT_EQ(request(&h, 1, hs_message(4), cluster_header(4, 0, 4096, 3)), 0);
        for (uint32_t n = 0; n < 3; ++n)
            reply(ctx_of(h), n, 0, sm_answer(0, 36 + 4, static_cast<uint8_t>(0xC0 + n)));
        cl_.clear_sent();
    }
};

TEST_F(SmOps, BufferChecksAndNodeCount) {
    // The limits follow from the layouts. A handshake needs 96 + 4 = 100 bytes of input and room
    // for 96 + 32 + 4 = 132 in the answer; send/receive needs 96 each way. Each limit is tried one
    // byte short.
    struct Row {
        const char *name;
        uint16_t opcode;
        Bytes msg;
        ClusterSmHeader sm;
        bool accepted;
    } rows[] = {
        {"handshake of 99 bytes", 1, Bytes(99, 0), cluster_header(4, 0, 4096, 3), false},
        {"handshake shorter than its length", 1, cut_last(hs_message(8)),
         cluster_header(4, 0, 4096, 3), false},
        {"handshake answer room 131", 1, hs_message(0), cluster_header(4, 0, 131, 3), false},
        {"handshake answer room 132", 1, hs_message(0), cluster_header(4, 0, 132, 3), true},
        {"handshake for fewer nodes than can take it", 1, hs_message(0),
         cluster_header(4, 0, 132, 2), false},
        {"handshake naming its nodes", 1, hs_message(0), cluster_header(4, 3, 132, 0), true},
        {"send/receive of 95 bytes", 0, Bytes(95, 0), cluster_header(4, 0, 96, 3), false},
        {"send/receive answer room 95", 0, sm_message(0), cluster_header(4, 0, 95, 3), false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        DaemonMsgHeader h{};
        const int rc = request(&h, r.opcode, r.msg, r.sm);
        if (r.accepted) {
            EXPECT_EQ(rc, 0);
            EXPECT_FALSE(cl_.e2e_sent().empty());
            // Let the servers fail so the next row starts clean.
            for (uint32_t n = 0; n < 3; ++n)
                if (r.sm.cluster_node_info == 0 || (r.sm.cluster_node_info & (1u << n)))
                    reply(ctx_of(h), n, 0x81, {});
        } else {
            EXPECT_EQ(rc, -1);
            // A refusal still answers the application, exactly once, and sends nothing to a
            // server.
            ASSERT_EQ(answers().size(), 1u);
            EXPECT_EQ(answers()[0].hdr.status, 0x40000089u);
            EXPECT_TRUE(cl_.e2e_sent().empty());
        }
        // Holds for both kinds of row: a refused handshake never moved a server, and an accepted
        // one was failed by each server it went to.
        for (ServerCtx *s : s_) EXPECT_EQ(sm_state(s), 0);
        EXPECT_EQ(sm_flags().in_progress, 0u);
        scan();
    }
}

TEST_F(SmOps, AHandshakeReachesEveryServerAndAnswersThreeWholeEntries) {
    // Read beforehand, since the version is process-wide and just its growth can be checked.
    const uint64_t version = sm_cluster_version.load();
    DaemonMsgHeader h{};
    ASSERT_EQ(request(&h, 1, hs_message(5), cluster_header(4, 0, 4096, 3)), 0);
    const std::vector<SentMsg> sent = cl_.e2e_sent();
    ASSERT_EQ(sent.size(), 3u);
    for (const SentMsg &m : sent) {
        EXPECT_EQ(m.hdr.msg_type, 'r');
        EXPECT_EQ(m.hdr.opcode, 1);
        EXPECT_EQ(m.hdr.req_id, 55u);
        EXPECT_EQ(m.hdr.inconn, ~0ull);
        // The three requests share one operation cookie. The connection an answer arrives on tells
        // the servers apart.
        EXPECT_EQ(m.hdr.op_ctx, h.op_ctx);
        const SmSent s = sm_sent(m);
        EXPECT_EQ(s.out_len, 4096u) << "room for node_resp_len";
        ASSERT_EQ(s.input.size(), 96u + 4 + 5);
        // 9 is the 4-byte length word plus 5 bytes of data.
        EXPECT_EQ(be32(s.input.data() + 16), 9u);
        EXPECT_EQ(be32(s.input.data() + 96), 5u) << "the same length on every server";
        const ServerCtx *owner = static_cast<ServerCtx *>(m.conn->owner);
        EXPECT_EQ(m.conn, cl_.worker_conn(owner->nodeid, 0));
    }
    // The servers move to state 1 when the request is sent, before any of them has answered.
    for (ServerCtx *s : s_) EXPECT_EQ(sm_state(s), 1);
    for (uint32_t n = 0; n < 3; ++n)
        EXPECT_EQ(reply(ctx_of(h), n, 0, sm_answer(0, 36 + 10 * n, static_cast<uint8_t>(0xC0 + n))),
                  0);
    // The first two answers send nothing to the application; the last one completes the operation.
    ASSERT_EQ(answers().size(), 1u);
    const SentMsg a = answers()[0];
    EXPECT_EQ(a.hdr.status, 0u);
    const Block b = block_of(a);
    EXPECT_EQ(b.block.entry_count, 3u);
    EXPECT_EQ(b.block.sm_cluster_version, sm_cluster_version.load());
    EXPECT_GT(sm_cluster_version.load(), version);
    // Entries lie back to back: with 36, 46 and 56 bytes behind the 96-byte header the lengths are
    // 132, 142 and 152, so the offsets are 0, 132 and 274 and the data ends at 426.
    int32_t offset = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        const SmNodeReply &e = b.block.entries[i];
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.node_id, i);
        EXPECT_EQ(e.data_len, static_cast<int32_t>(132 + 10 * i));
        EXPECT_EQ(e.data_offset, offset);
        // Byte 96 of each answer is the first byte of its cookie, which shows that the offset
        // leads to the right server's data.
        EXPECT_EQ(b.data.at(static_cast<size_t>(offset) + 96), 0xC0 + i);
        offset += e.data_len;
    }
    EXPECT_EQ(b.data.size(), static_cast<size_t>(offset));
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(sm_state(s_[n]), 2);
        EXPECT_EQ(cookie_of(s_[n]), Bytes(32, static_cast<uint8_t>(0xC0 + n)));
        EXPECT_TRUE(sm_ready_flag(n));
    }
    EXPECT_TRUE(is_app_sm_supported(0));
    EXPECT_EQ(sm_flags().app_connected, 1u);
    EXPECT_EQ(sm_flags().in_progress, 0u);
}

TEST_F(SmOps, Admission) {
    // The flags read as application connected, operation in progress, clean-up pending. They are
    // set directly, so each refusal is tested without running the operation that would cause it.
    struct Row {
        const char *name;
        uint16_t opcode;
        SmFlags flags;
        bool capable;
        uint32_t status;
    } rows[] = {
        {"handshake while one runs", 1, {0, 1, 0}, false, 0x40000053},
        {"handshake while a clean-up is pending", 1, {0, 0, 1}, false, 0x40000053},
        {"handshake of a second application", 1, {1, 0, 0}, false, 0x4000005c},
        {"clean-up while one runs", 2, {1, 1, 0}, true, 0x40000053},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        pthread_mutex_lock(&g_sm_info.lock);
        g_sm_info.sm_app_connected = r.flags.app_connected;
        g_sm_info.sm_op_in_progress = r.flags.in_progress;
        g_sm_info.sm_cleanup_pending = r.flags.cleanup_pending;
        pthread_mutex_unlock(&g_sm_info.lock);
        // This is what separates the application that holds the conversation from a second one. In
        // the third row it is off while another is connected, hence the different status.
        update_app_sm_supported_flag(0, r.capable ? 1 : 0);
        DaemonMsgHeader h{};
        const Bytes msg = r.opcode == 1 ? hs_message(0) : sm_message(0);
        EXPECT_EQ(request(&h, r.opcode, msg, cluster_header(4, 0, 4096, 3)), -1);
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].hdr.status, r.status);
        EXPECT_TRUE(cl_.e2e_sent().empty());
        // A refused operation leaves the running one's flag alone.
        EXPECT_EQ(sm_flags().in_progress, r.flags.in_progress);
        scan();
    }
}

TEST_F(SmOps, WalkOutcomesEachBecomeAnEntry) {
    handshake_all();
    // The four nodes now differ: 0 is ready, 1 is in state 2 but down, 2 is in the middle of a
    // handshake, and 3 never had one.
    cl_.set_state(1, SRV_DOWN);
    set_sm(s_[2], 1, 0);
    // A server added in state 8 without a handshake, on node 3.
    ServerCtx *idle = cl_.add_server(3, SRV_LOGGED_IN, 1);
    DaemonMsgHeader h{};
    ASSERT_EQ(request(&h, 0, sm_message(4), cluster_header(4, 0, 200, 1)), 0);
    ASSERT_EQ(cl_.e2e_sent().size(), 1u) << "only node 0 is SM-ready and up";
    const SmSent s = sm_sent(cl_.e2e_sent()[0]);
    // The daemon writes each server's own cookie into bytes 64 to 95 of the header; the message
    // handed in had zeros there.
    EXPECT_EQ(Bytes(s.input.begin() + 64, s.input.begin() + 96), Bytes(32, 0xC0));
    EXPECT_EQ(s.out_len, 200u);
    reply(ctx_of(h), 0, 0, sm_answer(0, 4));
    // The other three entries were settled while the request was being sent, so node 0's answer
    // alone completes the operation.
    ASSERT_EQ(answers().size(), 1u);
    const Block b = block_of(answers()[0]);
    ASSERT_EQ(b.block.entry_count, 4u);
    std::map<int, int32_t> status;
    // Keyed by node because entries come in the order they were recorded, not in node order.
    for (uint32_t i = 0; i < 4; ++i) status[b.block.entries[i].node_id] = b.block.entries[i].status;
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[1], 0x30000085);
    EXPECT_EQ(status[2], 619);
    EXPECT_EQ(status[3], 619);
    EXPECT_EQ(answers()[0].hdr.status, 0u);
    (void)idle;
    scan();

    // Handshakes: done 630, busy 0x40000048, a refused send its code, no
    // e2e session 128.
    cl_.clear_sent();
    // Node 1 kept its state while it was down, so it is set back to 0 to be able to take a
    // handshake. Node 0 stays in 2, and node 2 is made to look busy with a clean-up.
    cl_.set_state(1, SRV_LOGGED_IN);
    set_sm(s_[1], 0, 0);
    set_sm(s_[2], 3, 0);
    cl_.e2e_result = 0x1234;
    // The first handshake left sm_app_connected at 1. Being marked as SM-capable is what lets this
    // application in again, where the Admission test sees another one refused.
    update_app_sm_supported_flag(0, 1);
    // The entry reports -1 because no request went out, yet the application still gets a whole
    // block with a reason for each node.
    ASSERT_EQ(request(&h, 1, hs_message(0), cluster_header(4, 0, 4096, 3)), -1);
    ASSERT_EQ(answers().size(), 1u);
    const Block hb = block_of(answers()[0]);
    status.clear();
    for (uint32_t i = 0; i < hb.block.entry_count; ++i)
        status[hb.block.entries[i].node_id] = hb.block.entries[i].status;
    EXPECT_EQ(status[0], 630);
    EXPECT_EQ(status[1], 0x1234);
    EXPECT_EQ(status[2], 0x40000048);
    EXPECT_EQ(status[3], 0x1234);
    // The nodes failed with different codes, so the header carries a general status. When they all
    // fail alike, as in the next part with 128, it carries that code.
    EXPECT_EQ(answers()[0].hdr.status, 0x30000080u);
    EXPECT_EQ(sm_state(s_[1]), 0) << "nothing went out";
    EXPECT_EQ(sm_flags().in_progress, 0u);
    cl_.e2e_result = 0;
    scan();

    cl_.clear_sent();
    cl_.no_e2e_session = true;
    // Mask 5 addresses nodes 0 and 2. Node 2 has to be ready again, or it would be reported as 619
    // before the missing session came into play.
    set_sm(s_[2], 2, 0xC2);
    ASSERT_EQ(request(&h, 0, sm_message(0), cluster_header(4, 5, 200, 0)), -1);
    const Block nb = block_of(answers().at(0));
    ASSERT_EQ(nb.block.entry_count, 2u);
    EXPECT_EQ(nb.block.entries[0].status, 128);
    EXPECT_EQ(nb.block.entries[1].status, 128);
    EXPECT_EQ(answers()[0].hdr.status, 128u) << "the status every node shares";
    cl_.no_e2e_session = false;
    scan();
}

TEST_F(SmOps, AnswersMoveTheServersState) {
    // Handshake: success 1 -> 2, failure and a short answer 1 -> 0.
    DaemonMsgHeader h{};
    ASSERT_EQ(request(&h, 1, hs_message(0), cluster_header(4, 0, 4096, 3)), 0);
    // 36 bytes is the shortest good answer: a cookie and a length of zero. The 30 bytes from node
    // 1 cannot hold both, so that answer fails in spite of its status 0.
    reply(ctx_of(h), 0, 0, sm_answer(0, 36, 0xC0));
    reply(ctx_of(h), 1, 0, sm_answer(0, 30));
    // A failure reported by the server itself is passed on unchanged in its entry, and the cookie
    // it sent does not make the server ready.
    reply(ctx_of(h), 2, 0, sm_answer(5, 36, 0xC2));
    Block b = block_of(answers().at(0));
    EXPECT_EQ(entry_of(b, 1).status, 0x30000080);
    EXPECT_EQ(entry_of(b, 2).status, 5);
    EXPECT_EQ(sm_state(s_[0]), 2);
    EXPECT_EQ(sm_state(s_[1]), 0);
    EXPECT_EQ(cookie_of(s_[1]), Bytes(32, 0));
    EXPECT_FALSE(sm_ready_flag(1));
    EXPECT_EQ(sm_state(s_[2]), 0);
    scan();

    // A handshake timing out: pending servers go back to 0.
    cl_.clear_sent();
    // Mask 6 picks nodes 1 and 2, the two that fell back to 0. Node 0 is already in state 2 and
    // would be reported as 630.
    ASSERT_EQ(request(&h, 1, hs_message(0), cluster_header(4, 6, 4096, 0)), 0);
    reply(ctx_of(h), 1, 0, sm_answer(0, 36, 0xC1));
    EXPECT_EQ(sm_state(s_[2]), 1);
    cl_.advance_s(10 + 300);
    // The scan ends the operation for node 2, which never answered. Node 1 keeps the conversation
    // it has already won.
    scan();
    EXPECT_EQ(sm_state(s_[2]), 0);
    EXPECT_EQ(sm_state(s_[1]), 2);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, 0u) << "a node succeeded";
    EXPECT_EQ(sm_flags().in_progress, 0u);
    scan();

    // 622 in a send/receive answer: the server forgets its conversation.
    cl_.clear_sent();
    const uint64_t version = sm_cluster_version.load();
    ASSERT_EQ(request(&h, 0, sm_message(0), cluster_header(4, 0, 500, 2)), 0);
    // The answer still reaches the application, 96 + 8 = 104 bytes of it, although its status ends
    // the conversation.
    reply(ctx_of(h), 0, 0, sm_answer(622, 8));
    // One byte over the 500 asked for. The data is dropped, shown by offset -1, but node 1 stays
    // in state 2 because an oversized answer says nothing about its conversation.
    reply(ctx_of(h), 1, 0, Bytes(501, 0));
    b = block_of(answers().at(0));
    EXPECT_EQ(entry_of(b, 0).status, 622);
    EXPECT_EQ(entry_of(b, 0).data_len, 104);
    EXPECT_EQ(entry_of(b, 1).status, 0x30000080) << "larger than node_resp_len";
    EXPECT_EQ(entry_of(b, 1).data_offset, -1);
    EXPECT_EQ(entry_of(b, 2).status, 619);
    EXPECT_EQ(sm_state(s_[0]), 0);
    EXPECT_FALSE(sm_ready_flag(0));
    // The version moves when a server drops out too, not just after a handshake.
    EXPECT_GT(sm_cluster_version.load(), version);
    EXPECT_EQ(sm_state(s_[1]), 2);
    scan();
}

TEST_F(SmOps, CleanupFailureTimeoutLossAndSuccess) {
    handshake_all();
    update_app_sm_supported_flag(0, 1);
    DaemonMsgHeader h{};
    ASSERT_EQ(request(&h, 2, sm_message(0), cluster_header(4, 0, 96, 3)), 0);
    const std::vector<SentMsg> sent = cl_.e2e_sent();
    ASSERT_EQ(sent.size(), 3u);
    for (const SentMsg &m : sent) {
        const SmSent s = sm_sent(m);
        const auto *owner = static_cast<ServerCtx *>(m.conn->owner);
        EXPECT_EQ(be32(s.input.data() + 4), 2u);
        EXPECT_EQ(Bytes(s.input.begin() + 64, s.input.begin() + 96),
                  Bytes(32, static_cast<uint8_t>(0xC0 + owner->nodeid)));
    }
    for (ServerCtx *s : s_) EXPECT_EQ(sm_state(s), 3);
    // One server for each outcome: node 0 succeeds, node 1 fails and node 2 is lost. The loss
    // settles the last open node, so it is what sends the answer.
    reply(ctx_of(h), 0, 0, sm_answer(0, 0));
    reply(ctx_of(h), 1, 0x81, {});
    cleanup_ha_ops_to_server(s_[2]);
    EXPECT_EQ(sm_state(s_[0]), 0);
    EXPECT_EQ(cookie_of(s_[0]), Bytes(32, 0));
    EXPECT_FALSE(sm_ready_flag(0));
    EXPECT_EQ(sm_state(s_[1]), 2) << "a failed clean-up keeps the conversation";
    EXPECT_EQ(sm_state(s_[2]), 0) << "a lost server forgets it";
    ASSERT_EQ(answers().size(), 1u);
    Block b = block_of(answers()[0]);
    EXPECT_EQ(entry_of(b, 2).status, static_cast<int32_t>(0x30000088));
    EXPECT_TRUE(is_app_sm_supported(0)) << "node 1 still holds a conversation";
    EXPECT_EQ(sm_flags().app_connected, 1u);
    scan();

    // A clean-up timing out leaves node 1 in 2; then one that succeeds.
    cl_.clear_sent();
    // Node 1 is the one server still in state 2, so it alone goes to 3.
    ASSERT_EQ(request(&h, 2, sm_message(0), cluster_header(4, 0, 96, 3)), 0);
    EXPECT_EQ(sm_state(s_[1]), 3);
    cl_.advance_s(310);
    scan();
    // A clean-up that times out goes back to 2, whereas a handshake that times out goes back to 0:
    // the server may still hold the conversation, and the clean-up must be possible again.
    EXPECT_EQ(sm_state(s_[1]), 2);
    scan();
    cl_.clear_sent();
    const uint64_t version = sm_cluster_version.load();
    ASSERT_EQ(request(&h, 2, sm_message(0), cluster_header(4, 0, 96, 3)), 0);
    reply(ctx_of(h), 1, 0, sm_answer(0, 0));
    EXPECT_EQ(answers().at(0).hdr.status, 0u);
    // With the last conversation gone the application loses its SM mark and sm_app_connected
    // drops, which leaves room for another application.
    EXPECT_FALSE(is_app_sm_supported(0));
    EXPECT_GT(sm_cluster_version.load(), version);
    EXPECT_EQ(sm_flags().app_connected, 0u);
    EXPECT_EQ(sm_flags().in_progress, 0u);
    scan();

    // None ready: answered at once, 619 for every addressed server.
    cl_.clear_sent();
    // Returns 0 although nothing is sent, unlike a request whose sends all fail: having nothing to
    // clean up is not an error of the entry.
    ASSERT_EQ(request(&h, 2, sm_message(0), cluster_header(4, 0, 96, 3)), 0);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].hdr.status, 619u);
    b = block_of(answers()[0]);
    ASSERT_EQ(b.block.entry_count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(b.block.entries[i].status, 619);
        EXPECT_EQ(b.block.entries[i].data_offset, -1);
    }
    scan();
}

TEST_F(SmOps, TheDaemonsOwnCleanupUsesManagementConnectionsAndRepeatsOncePerSecond) {
    handshake_all();
    pthread_mutex_lock(&g_sm_info.lock);
    g_sm_info.sm_cleanup_pending = 1;
    pthread_mutex_unlock(&g_sm_info.lock);
    // The tick runs on the main thread.
    th_worker_id = -1;
    // Puts the clock well past the one-second spacing between clean-up attempts.
    cl_.advance_s(1000);
    check_pending_sm_cleanup();
    std::vector<SentMsg> sent = cl_.e2e_sent();
    ASSERT_EQ(sent.size(), 3u);
    OpContext *ctx = nullptr;
    // All three messages belong to one operation, so it does not matter which of them supplies the
    // context.
    for (const SentMsg &m : sent) {
        const auto *owner = static_cast<ServerCtx *>(m.conn->owner);
        EXPECT_EQ(m.conn, cl_.mgmt_conn(owner->nodeid)) << "never a worker connection";
        EXPECT_EQ(m.hdr.opcode, 2);
        ctx = ctx_of_cookie(m.hdr.op_ctx);
    }
    // The flag is taken down when the clean-up starts and set again at its end if a server is
    // still ready.
    EXPECT_EQ(sm_flags().cleanup_pending, 0u);
    reply(ctx, 0, 0, sm_answer(0, 0), true);
    reply(ctx, 1, 0, sm_answer(0, 0), true);
    // Here 619 comes from the server as a failure, so node 2 keeps state 2 and the clean-up has to
    // be repeated.
    reply(ctx, 2, 0, sm_answer(619, 0), true);
    EXPECT_TRUE(cl_.plain_sent().empty()) << "the daemon's own clean-up answers nobody";
    EXPECT_EQ(sm_flags().cleanup_pending, 1u) << "node 2 stays SM-ready";
    EXPECT_EQ(sm_flags().in_progress, 0u);
    scan();

    // Within the second nothing more; then node 2 alone is asked again.
    cl_.clear_sent();
    // 500 ms is inside the one-second spacing. The 600 ms added below make 1100, which is past it.
    cl_.advance_ms(500);
    check_pending_sm_cleanup();
    EXPECT_TRUE(cl_.e2e_sent().empty());
    cl_.advance_ms(600);
    check_pending_sm_cleanup();
    sent = cl_.e2e_sent();
    // Nodes 0 and 1 are already in state 0 and are not asked a second time.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].conn, cl_.mgmt_conn(2));
    ctx = ctx_of_cookie(sent[0].hdr.op_ctx);
    reply(ctx, 2, 0, sm_answer(0, 0), true);
    EXPECT_EQ(sm_flags().cleanup_pending, 0u);
    EXPECT_EQ(sm_flags().app_connected, 0u);
    for (ServerCtx *s : s_) EXPECT_EQ(sm_state(s), 0);
    scan();

    cl_.clear_sent();
    // Ten seconds of ticks show that it is the cleared flag, not the spacing, that now keeps the
    // daemon quiet.
    for (int i = 0; i < 10; ++i) {
        cl_.advance_s(1);
        check_pending_sm_cleanup();
    }
    EXPECT_TRUE(cl_.e2e_sent().empty());
}

}  // namespace
}  // namespace awtest
