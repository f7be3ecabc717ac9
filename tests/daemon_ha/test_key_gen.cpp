// Key generation, key-pair generation and masked-object insertion on the
// fake cluster: each state with each kind of event (creating answer,
// export, imports, tombstones, server loss, timeout), what every server is
// sent, the node statuses and the application's one answer.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../daemon_server/freed_block_watch.h"
#include "byte_order.h"
#include "growing_send.h"
#include "daemon_conf.h"
#include "err_ring.h"
#include "ha_send.h"
#include "key_gen.h"
#include "op_test_util.h"
#include "pending_reqs.h"
#include "server_ctx.h"
#include "workqueue.h"

namespace awtest {
namespace {

constexpr uint64_t kToken = 0x10000031;
constexpr uint64_t kToken2 = 0x10000032;
constexpr uint64_t kSession = 0x08020044;  // bit 0x20000: a session key

std::vector<uint8_t> with_be64(std::vector<uint8_t> b, size_t at, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    return b;
}

std::vector<uint8_t> key_answer(uint64_t h, uint64_t h2 = 0, bool pair = false) {
    std::vector<uint8_t> b(pair ? 32 : 24, 0);
    b = with_be64(b, 16, h);
    if (pair) b = with_be64(b, 24, h2);
    return b;
}

// An export answer stating `len` object bytes and carrying `carried`.
std::vector<uint8_t> export_answer(uint32_t len, uint32_t carried) {
    std::vector<uint8_t> b(20 + carried, 0x6B);
    b[16] = static_cast<uint8_t>(len >> 24);
    b[17] = static_cast<uint8_t>(len >> 16);
    b[18] = static_cast<uint8_t>(len >> 8);
    b[19] = static_cast<uint8_t>(len);
    return b;
}

int count_reports(const std::string &dir) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, "critical_err_info_", 18) == 0) ++n;
        closedir(d);
    }
    return n;
}

class KeyGen : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = cl_.add_app();

    void SetUp() override {
        th_worker_id = 0;
        std::snprintf(conf.logfiles_location, sizeof conf.logfiles_location, "%s",
                      cl_.dir().c_str());
    }
    void TearDown() override {
        th_worker_id = 0;
        scan();
        th_worker_id = -1;
    }

    void servers(uint32_t count, uint32_t state = SRV_LOGGED_IN) {
        for (uint32_t n = 0; n < count; ++n) cl_.add_server(n, state, 1);
    }
    Connection *w(uint32_t node) { return cl_.worker_conn(node, 0); }

    // The intake's hand-over: the request to node `to`, token or session.
    DaemonMsgHeader request(uint16_t opcode, uint32_t to, bool token,
                            std::vector<uint8_t> body = std::vector<uint8_t>(40, 0),
                            int expect = -2) {
        DaemonMsgHeader h = app_request(app_, opcode);
        h.serveridx = token ? 1 : 0;
        HaEvent ev{};
        ev.header = h;
        ev.msg = body.data();
        ev.msg_size = static_cast<uint32_t>(body.size());
        ev.server_conn = cl_.server(to) ? w(to) : nullptr;
        EXPECT_EQ(wexa_op_context_sm_handler(&h, &ev, HA_MODE_REQUEST), expect);
        return h;
    }

    int reply(OpContext *ctx, uint32_t node, uint16_t opcode, uint32_t status,
              std::vector<uint8_t> body = {}, uint32_t req_id = 0) {
        DaemonMsgHeader h{};
        h.status = status;
        h.opcode = opcode;
        h.msg_type = 'V';
        h.req_id = req_id;
        h.op_ctx = ha_op_cookie(ctx);
        h.inconn = ~0ull;
        HaEvent ev{};
        ev.header = h;
        ev.msg = body.empty() ? nullptr : body.data();
        ev.msg_size = static_cast<uint32_t>(body.size());
        ev.server_conn = w(node);
        ev.from_reply = 1;
        return wexa_op_context_sm_handler(&h, &ev, HA_MODE_REPLY);
    }
    // Node 0's export answer carrying `ex`, as the reply path hands it on.
    HaEvent export_event(OpContext *ctx, std::vector<uint8_t> &ex, DaemonMsgHeader *a) {
        *a = DaemonMsgHeader{};
        a->opcode = 240;
        a->msg_type = 'V';
        a->op_ctx = ha_op_cookie(ctx);
        a->inconn = ~0ull;
        HaEvent ev{};
        ev.header = *a;
        ev.msg = ex.data();
        ev.msg_size = static_cast<uint32_t>(ex.size());
        ev.server_conn = w(0);
        ev.from_reply = 1;
        return ev;
    }

    std::vector<SentMsg> e2e_to(uint32_t node) const {
        std::vector<SentMsg> out;
        for (const SentMsg &m : cl_.e2e_sent())
            if (m.conn == cl_.worker_conn(node, 0) || m.conn == cl_.mgmt_conn(node))
                out.push_back(m);
        return out;
    }
    std::vector<SentMsg> notices_to(uint32_t node, uint8_t kind) const {
        std::vector<SentMsg> out;
        for (const SentMsg &m : cl_.plain_to(cl_.mgmt_conn(node)))
            if (m.hdr.msg_type == kind) out.push_back(m);
        return out;
    }
    std::vector<SentMsg> answers() const { return cl_.plain_to(app_); }
    uint32_t answer_status() const {
        auto a = answers();
        EXPECT_EQ(a.size(), 1u);
        return a.empty() ? 0xFFFFFFFF : a[0].hdr.status;
    }
    // The per-node statuses the application can read back.
    ClusterStatusEntry ring(uint32_t node) const {
        ClusterStatusEntry out[32];
        EXPECT_EQ(get_app_error_state(app_, out, 77), 0u);
        return out[node];
    }
    static uint32_t state_of(OpContext *ctx) { return *key_op_state(ctx); }
    static uint32_t notice_mask(const SentMsg &m) {
        uint32_t mask;
        std::memcpy(&mask, m.body.data() + 16, 4);
        return mask;
    }

    // A token pair made on node 0 and exported key by key (imports out).
    OpContext *pair_exported() {
        DaemonMsgHeader h = request(25, 0, true);
        OpContext *ctx = ctx_of(h);
        if (reply(ctx, 0, 25, 0, key_answer(kToken, kToken2, true)) != 0 ||
            reply(ctx, 0, 240, 0, export_answer(40, 40)) != 0 ||
            reply(ctx, 0, 240, 0, export_answer(40, 40)) != 0)
            return nullptr;
        return ctx;
    }
    // The same with node 1 importing both keys and node 2 refusing both:
    // with minimum 3 the clean-up runs (state 5), tombstones out on 0 and 1.
    OpContext *pair_cleaning_up() {
        OpContext *ctx = pair_exported();
        if (!ctx || reply(ctx, 1, 241, 0, key_answer(kToken), 0) != 0 ||
            reply(ctx, 1, 241, 0, key_answer(kToken2), 1) != 0 ||
            reply(ctx, 2, 241, 0x12, {}, 0) != 0 || reply(ctx, 2, 241, 0x12, {}, 1) != 0 ||
            state_of(ctx) != KEY_ST_CLEANUP)
            return nullptr;
        return ctx;
    }
};

TEST_F(KeyGen, ATokenKeyIsCopiedToEveryUsableServer) {
    servers(3);
    DaemonMsgHeader h = request(23, 0, true);
    OpContext *ctx = ctx_of(h);
    EXPECT_EQ(state_of(ctx), 1u);
    EXPECT_EQ(ctx->node_status[0].status, static_cast<int32_t>(HA_ST_PENDING));

    EXPECT_EQ(reply(ctx, 0, 23, 0, key_answer(kToken)), 0);
    ASSERT_EQ(cl_.e2e_sent().size(), 1u);
    const SentMsg ex = cl_.e2e_sent()[0];
    EXPECT_EQ(ex.conn, w(0));
    EXPECT_EQ(ex.hdr.opcode, 240);
    EXPECT_EQ(ex.hdr.req_id, 0u);
    EXPECT_EQ(ex.hdr.inconn, ~0ull);
    EXPECT_EQ(state_of(ctx), 2u);

    EXPECT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
    EXPECT_EQ(state_of(ctx), 4u);
    for (uint32_t n : {1u, 2u}) {
        SCOPED_TRACE(n);
        const auto sent = e2e_to(n);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].hdr.opcode, 241);
        EXPECT_EQ(sent[0].hdr.serveridx & 1, 1);
        EXPECT_EQ(sent[0].hdr.req_id, 0u);
        EXPECT_EQ(sent[0].hdr.op_ctx, ha_op_cookie(ctx));
    }
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken)), 0);
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(reply(ctx, 2, 241, 0, key_answer(kToken)), 0);

    EXPECT_EQ(answer_status(), 0u);
    const auto a = answers()[0];
    EXPECT_EQ(a.hdr.req_id, 77u);
    ASSERT_EQ(a.body.size(), 24u);
    EXPECT_EQ(get_be64(a.body.data() + 16), kToken);
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const auto push = notices_to(n, 4);
        ASSERT_EQ(push.size(), 1u);
        EXPECT_EQ(push[0].hdr.opcode, 23);
        uint64_t handle;
        std::memcpy(&handle, push[0].body.data(), 8);
        EXPECT_EQ(handle, kToken);
        EXPECT_EQ(notice_mask(push[0]), 0x7u);
        EXPECT_EQ(push[0].body[144], 1);
        EXPECT_EQ(ring(n).status, 0);
    }
}

TEST_F(KeyGen, ASessionKeyStaysOnItsCreatorWithOnlyTheOpDoneNotice) {
    servers(3);
    DaemonMsgHeader h = request(23, 1, false);
    OpContext *ctx = ctx_of(h);
    EXPECT_EQ(reply(ctx, 1, 23, 0, key_answer(kSession)), 0);
    EXPECT_TRUE(cl_.e2e_sent().empty());
    ASSERT_EQ(cl_.plain_to(cl_.mgmt_conn(1)).size(), 1u);
    const SentMsg done = cl_.plain_to(cl_.mgmt_conn(1))[0];
    EXPECT_EQ(done.hdr.msg_type, 19);
    EXPECT_EQ(done.hdr.in_len, 0);
    EXPECT_TRUE(done.body.empty());
    EXPECT_TRUE(cl_.plain_to(cl_.mgmt_conn(0)).empty());
    EXPECT_TRUE(cl_.plain_to(cl_.mgmt_conn(2)).empty());
    EXPECT_EQ(answer_status(), 0u);
    // The answer shows the handle without the session bit, and only node 1.
    EXPECT_EQ(get_be64(answers()[0].body.data() + 16), kSession & ~0x20000ull);
    EXPECT_EQ(ring(1).node_id, 1);
    EXPECT_EQ(ring(0).node_id, -1);
    // The application is not logged in: the key is queued for deletion.
    EXPECT_NE(cl_.log().text().find("Deleting Session key " +
                                    std::to_string(kSession & ~0x20000ull) + " as app"),
              std::string::npos);
}

TEST_F(KeyGen, OneUsableServerPushesTheKeyWithoutAnExport) {
    servers(1);
    cl_.add_server(1, SRV_READY, 1);
    DaemonMsgHeader h = request(23, 0, true);
    EXPECT_EQ(reply(ctx_of(h), 0, 23, 0, key_answer(kToken)), 0);
    EXPECT_TRUE(cl_.e2e_sent().empty());
    EXPECT_EQ(notices_to(0, 4).size(), 1u);
    EXPECT_EQ(answer_status(), 0u);
    EXPECT_EQ(ring(1).status, 0x40000058);
}

TEST_F(KeyGen, TooFewUsableServersAreRefusedBeforeAnythingIsSent) {
    servers(1);
    cl_.add_server(1, SRV_DOWN, 1);
    conf.create_object_minimum_nodes = 2;
    request(23, 0, true, std::vector<uint8_t>(40, 0), 0);
    EXPECT_EQ(answer_status(), HA_ST_MIN_NODES);
    EXPECT_TRUE(cl_.e2e_sent().empty());
    // A session key is not subject to it.
    cl_.clear_sent();
    DaemonMsgHeader s = request(23, 0, false);
    EXPECT_EQ(reply(ctx_of(s), 0, 23, 0, key_answer(kSession)), 0);
}

TEST_F(KeyGen, TheCreatingServersFailuresEndTheOperation) {
    struct Row {
        const char *name;
        uint32_t status;
        std::vector<uint8_t> body;
        uint32_t node_status;
    } rows[] = {
        {"refused", 0x12, {}, 0x12},
        {"no body", 0, {}, HA_ST_FAILED},
        {"body too short for the handle", 0, std::vector<uint8_t>(23, 0), HA_ST_FAILED},
        {"handle 0", 0, std::vector<uint8_t>(24, 0), HA_ST_FAILED},
    };
    servers(2);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        DaemonMsgHeader h = request(23, 0, true);
        EXPECT_EQ(reply(ctx_of(h), 0, 23, r.status, r.body), -1);
        EXPECT_EQ(answer_status(), r.node_status);
        EXPECT_EQ(ring(0).status, static_cast<int32_t>(r.node_status));
        EXPECT_EQ(notices_to(0, 19).size(), 1u);  // the op-done notice
        EXPECT_TRUE(cl_.e2e_sent().empty());
        scan();
        clear_cluster_error(app_, 77);
    }
}

TEST_F(KeyGen, ABadExportEndsWithTheCreatorAsOnlyHolder) {
    struct Row {
        const char *name;
        uint32_t status;
        std::vector<uint8_t> body;
    } rows[] = {
        {"5121 bytes", 0, export_answer(5121, 5121)},
        {"shorter than its length", 0, export_answer(64, 63)},
        {"no length field", 0, std::vector<uint8_t>(19, 0)},
        {"no body", 0, {}},
        {"refused", 0x12, {}},
    };
    servers(3);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        DaemonMsgHeader h = request(23, 0, true);
        OpContext *ctx = ctx_of(h);
        ASSERT_EQ(reply(ctx, 0, 23, 0, key_answer(kToken)), 0);
        EXPECT_EQ(reply(ctx, 0, 240, r.status, r.body), -1);
        EXPECT_EQ(cl_.e2e_sent().size(), 1u);  // the export only: no import
        EXPECT_EQ(answer_status(), 0u);
        EXPECT_EQ(ring(0).status, 0);
        EXPECT_EQ(notices_to(0, 4).size(), 1u);
        scan();
    }
    EXPECT_NE(cl_.log().text().find("ExtractMaskedObjectResponse length is more than 5120"),
              std::string::npos);
    EXPECT_NE(cl_.log().text().find("is shorter than its length 64"), std::string::npos);
}

// A node that answers one request twice (its answer repeated on the wire)
// is one holder or one removed copy: the second answer counts nothing,
// neither towards the minimum nor as a removal.
TEST_F(KeyGen, AnAnswerRepeatedByANodeCountsOnce) {
    struct Row {
        const char *name;
        bool repeat_import;  // else node 0's tombstone is repeated
    } rows[] = {
        {"import taken twice: two holders of three", true},
        {"tombstone done twice: node 1 still holds the key", false},
    };
    servers(3);
    conf.create_object_minimum_nodes = 3;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        DaemonMsgHeader h = request(23, 0, true);
        OpContext *ctx = ctx_of(h);
        ASSERT_EQ(reply(ctx, 0, 23, 0, key_answer(kToken)), 0);
        ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
        for (int i = 0; i < (r.repeat_import ? 2 : 1); ++i)
            ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken)), 0);
        ASSERT_EQ(reply(ctx, 2, 241, 0x12, {}), 0);
        EXPECT_EQ(state_of(ctx), KEY_ST_CLEANUP);
        const std::vector<uint8_t> ts(16, 0);
        for (int i = 0; i < (r.repeat_import ? 1 : 2); ++i) ASSERT_EQ(reply(ctx, 0, 45, 0, ts), 0);
        EXPECT_TRUE(answers().empty()) << "node 1's tombstone is still out";
        ASSERT_EQ(reply(ctx, 1, 45, 0x12, ts), 0);
        EXPECT_EQ(answer_status(), HA_ST_MIN_NODES_CLEANUP);
        scan();
        cl_.advance_s(1);  // the next report gets its own file name
    }
}

TEST_F(KeyGen, TooFewHoldersRemovesTheCopies) {
    struct Row {
        const char *name;
        uint32_t ts_status_b;
        uint32_t answer;
    } rows[] = {
        {"both removed", 0, HA_ST_MIN_NODES},
        {"B fails to remove", 0x12, HA_ST_MIN_NODES_CLEANUP},
    };
    servers(3);
    conf.create_object_minimum_nodes = 3;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        const int reports = count_reports(cl_.dir());
        DaemonMsgHeader h = request(23, 0, true);
        OpContext *ctx = ctx_of(h);
        ASSERT_EQ(reply(ctx, 0, 23, 0, key_answer(kToken)), 0);
        ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
        ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken)), 0);
        ASSERT_EQ(reply(ctx, 2, 241, 0x12, {}), 0);
        EXPECT_EQ(state_of(ctx), 5u);
        for (uint32_t n : {0u, 1u}) {
            const auto ts = e2e_to(n);
            ASSERT_FALSE(ts.empty());
            EXPECT_EQ(ts.back().hdr.opcode, 45);
            EXPECT_EQ(ts.back().hdr.req_id, 0u);
        }
        EXPECT_EQ(e2e_to(2).size(), 1u);  // its import only
        ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0)), 0);
        EXPECT_TRUE(answers().empty());
        ASSERT_EQ(reply(ctx, 1, 45, r.ts_status_b, std::vector<uint8_t>(16, 0)), 0);
        EXPECT_EQ(answer_status(), r.answer);
        EXPECT_EQ(answers()[0].body.size(), 16u);
        // The tombstone notice names the nodes where the copy is gone.
        const uint32_t gone = r.ts_status_b == 0 ? 0x3u : 0x1u;
        for (uint32_t n = 0; n < 3; ++n) {
            const auto ts = notices_to(n, 7);
            EXPECT_EQ(ts.size(), (gone >> n) & 1u) << n;
            if (!ts.empty()) EXPECT_EQ(notice_mask(ts[0]), gone);
        }
        EXPECT_EQ(count_reports(cl_.dir()), reports + 1);
        scan();
        cl_.advance_s(1);  // the next report gets its own file name
    }
}

// The import requests carry the masked key: wiped before they are freed.
TEST_F(KeyGen, ImportRequestsAreWipedBeforeTheyAreFreed) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs the sanitizers' free hook";
    servers(3);
    DaemonMsgHeader h = request(23, 0, true);
    OpContext *ctx = ctx_of(h);
    ASSERT_EQ(reply(ctx, 0, 23, 0, key_answer(kToken)), 0);
    std::vector<uint8_t> ex = export_answer(40, 40);
    const std::vector<uint8_t> masked(ex.begin() + 20, ex.end());
    DaemonMsgHeader a{};
    HaEvent ev = export_event(ctx, ex, &a);
    {
        FreedBlockWatch watch(masked);
        ASSERT_EQ(wexa_op_context_sm_handler(&a, &ev, HA_MODE_REPLY), 0);
        EXPECT_EQ(watch.leaks(), 0u);
    }
    const auto imports = e2e_to(1);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_NE(
        std::search(imports[0].body.begin(), imports[0].body.end(), masked.begin(), masked.end()),
        imports[0].body.end())
        << "the request carried the key";
    for (uint32_t n : {1u, 2u}) ASSERT_EQ(reply(ctx, n, 241, 0, key_answer(kToken)), 0);
    EXPECT_EQ(answer_status(), 0u);
}

// The import requests are wiped and freed as the blocks they were built as,
// whatever the send did to their header.
TEST_F(KeyGen, AnImportWhoseHeaderGrewInTheSendIsWipedWithinItsBlock) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs the sanitizers' allocator";
    servers(3);
    DaemonMsgHeader h = request(23, 0, true);
    OpContext *ctx = ctx_of(h);
    ASSERT_EQ(reply(ctx, 0, 23, 0, key_answer(kToken)), 0);
    std::vector<uint8_t> ex = export_answer(40, 40);
    DaemonMsgHeader a{};
    HaEvent ev = export_event(ctx, ex, &a);
    {
        GrowingSend growing;
        growing.surround();
        ASSERT_EQ(wexa_op_context_sm_handler(&a, &ev, HA_MODE_REPLY), 0);
        EXPECT_EQ(growing.damaged(), 0u) << "a wipe ran past the request's block";
    }
    ASSERT_EQ(e2e_to(1).size(), 1u);
    ASSERT_EQ(e2e_to(2).size(), 1u);
    for (uint32_t n : {1u, 2u}) ASSERT_EQ(reply(ctx, n, 241, 0, key_answer(kToken)), 0);
    EXPECT_EQ(answer_status(), 0u);
}

TEST_F(KeyGen, ACreatorLostDuringItsExportCountsAsHolder) {
    servers(3);
    DaemonMsgHeader h = request(23, 0, true);
    OpContext *ctx = ctx_of(h);
    ASSERT_EQ(reply(ctx, 0, 23, 0, key_answer(kToken)), 0);
    th_worker_id = -1;  // the connection layer's walk runs on the main thread
    cleanup_ha_ops_to_server(cl_.server(0));
    EXPECT_EQ(answer_status(), 0u);
    EXPECT_EQ(ring(0).node_id, 0);
    EXPECT_EQ(ring(0).status, 0);
}

// Node 2 never answers its import: it may hold a copy that no tombstone
// removed, so a clean-up whose tombstones all succeed is still not known
// complete (0x3000008b), and node 2 shows as lost.
TEST_F(KeyGen, ALostImporterEndsTheCopyByTheMinimum) {
    struct Row {
        int minimum;
        uint32_t answer;
        bool cleanup;
    } rows[] = {{2, 0, false}, {3, HA_ST_MIN_NODES_CLEANUP, true}};
    servers(3);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.minimum);
        conf.create_object_minimum_nodes = r.minimum;
        cl_.clear_sent();
        DaemonMsgHeader h = request(23, 0, true);
        OpContext *ctx = ctx_of(h);
        ASSERT_EQ(reply(ctx, 0, 23, 0, key_answer(kToken)), 0);
        ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
        ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken)), 0);
        cl_.clear_sent();
        // Node 2 goes while its import is outstanding; the walk runs on the
        // main thread, where the clean-up leaves on management connections.
        th_worker_id = -1;
        cleanup_ha_ops_to_server(cl_.server(2));
        if (!r.cleanup) {
            EXPECT_EQ(answer_status(), r.answer);
            EXPECT_EQ(ring(2).status, static_cast<int32_t>(HA_ST_SERVER_LOST));
            th_worker_id = 0;
            scan();
            continue;
        }
        EXPECT_TRUE(answers().empty());
        ASSERT_EQ(cl_.e2e_sent().size(), 2u);
        for (const SentMsg &m : cl_.e2e_sent()) {
            EXPECT_TRUE(m.conn == cl_.mgmt_conn(0) || m.conn == cl_.mgmt_conn(1));
            EXPECT_EQ(m.hdr.opcode, 45);
        }
        th_worker_id = 0;
        ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0)), 0);
        ASSERT_EQ(reply(ctx, 1, 45, 0, std::vector<uint8_t>(16, 0)), 0);
        EXPECT_EQ(answer_status(), r.answer);
        EXPECT_EQ(ring(2).status, static_cast<int32_t>(HA_ST_SERVER_LOST));
        scan();
    }
}

// A lost importer whose record then leaves the cluster and is freed: the
// shortfall summary written at the last answer names the nodes still known
// and nothing of the freed record.
TEST_F(KeyGen, AnImporterFreedByAMembershipChangeIsLeftOutOfTheShortfallSummary) {
    servers(3);
    conf.create_object_minimum_nodes = 3;
    DaemonMsgHeader h = request(23, 0, true);
    OpContext *ctx = ctx_of(h);
    ASSERT_EQ(reply(ctx, 0, 23, 0, key_answer(kToken)), 0);
    ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
    th_worker_id = -1;
    cleanup_ha_ops_to_server(cl_.server(2));
    cl_.release_server(2);
    th_worker_id = 0;
    ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken)), 0);
    EXPECT_EQ(state_of(ctx), KEY_ST_CLEANUP);
    const std::string text = cl_.log().text();
    EXPECT_NE(text.find("created on node:0 ["), std::string::npos);
    EXPECT_NE(text.find("created on node:1 ["), std::string::npos);
    EXPECT_EQ(text.find("on node:2 ["), std::string::npos);
    ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0)), 0);
    ASSERT_EQ(reply(ctx, 1, 45, 0, std::vector<uint8_t>(16, 0)), 0);
    // Whether node 2 took its copy is not known.
    EXPECT_EQ(answer_status(), HA_ST_MIN_NODES_CLEANUP);
    EXPECT_EQ(ring(2).status, static_cast<int32_t>(HA_ST_SERVER_LOST));
}

TEST_F(KeyGen, AnImportHeldPastTheTimeoutLeavesTheCopies) {
    servers(3);
    conf.create_object_minimum_nodes = 3;
    DaemonMsgHeader h = request(23, 0, true);
    OpContext *ctx = ctx_of(h);
    ASSERT_EQ(reply(ctx, 0, 23, 0, key_answer(kToken)), 0);
    ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
    ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken)), 0);
    cl_.clear_sent();
    th_worker_id = -1;
    cl_.advance_s(419);
    scan();
    EXPECT_TRUE(answers().empty());
    cl_.advance_s(1);
    scan();
    EXPECT_EQ(answer_status(), HA_ST_MIN_NODES_CLEANUP);
    EXPECT_TRUE(cl_.e2e_sent().empty());  // nothing is removed from the tick
    EXPECT_EQ(ring(0).status, static_cast<int32_t>(HA_ST_TIMED_OUT));
    EXPECT_EQ(ring(1).status, static_cast<int32_t>(HA_ST_TIMED_OUT));
    EXPECT_EQ(count_reports(cl_.dir()), 1);
}

TEST_F(KeyGen, LateEventsAfterTheAnswerAreIgnored) {
    servers(2);
    DaemonMsgHeader h = request(23, 0, true);
    OpContext *ctx = ctx_of(h);
    ASSERT_EQ(reply(ctx, 0, 23, 0x12, {}), -1);
    EXPECT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
    EXPECT_EQ(answers().size(), 1u);
}

TEST_F(KeyGen, AMaskedObjectInsertNamingAHandleIsRefused) {
    servers(2);
    struct Row {
        const char *name;
        std::vector<uint8_t> body;
    } rows[] = {
        {"31 bytes", std::vector<uint8_t>(31, 0)},
        {"handle set", with_be64(std::vector<uint8_t>(40, 0), 24, 5)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        cl_.clear_sent();
        request(241, 0, true, r.body, -1);
        EXPECT_EQ(answer_status(), 129u);
        EXPECT_TRUE(cl_.e2e_sent().empty());
        scan();
    }
    DaemonMsgHeader h = request(130, 0, true, std::vector<uint8_t>(40, 0));
    EXPECT_EQ(reply(ctx_of(h), 0, 130, 0, key_answer(kToken)), 0);
    EXPECT_EQ(cl_.e2e_sent().back().hdr.opcode, 240);
    EXPECT_EQ(reply(ctx_of(h), 0, 240, 0, export_answer(40, 40)), 0);
    EXPECT_EQ(reply(ctx_of(h), 1, 241, 0, key_answer(kToken)), 0);
    EXPECT_EQ(answers().back().hdr.status, 0u);
}

TEST_F(KeyGen, ABusyCreatingServerIsRetriedOnceUnderANewContext) {
    servers(2);
    DaemonMsgHeader h = request(23, 0, true);
    OpContext *old = ctx_of(h);
    DaemonMsgHeader busy = h;
    busy.status = 187;
    busy.inconn = reinterpret_cast<uintptr_t>(app_);
    ServerPendingReq retry{};
    retry.header = h;
    ASSERT_EQ(create_op_context_for_retry_cmd(&busy, &retry), 0);
    OpContext *ctx = ctx_of(busy);
    ASSERT_NE(ctx, old);
    EXPECT_EQ(retry.header.op_ctx, ha_op_cookie(ctx));
    // The intake hands the saved request in again: the new context starts.
    DaemonMsgHeader again = retry.header;
    HaEvent ev{};
    ev.header = again;
    std::vector<uint8_t> body(40, 0);
    ev.msg = body.data();
    ev.msg_size = 40;
    ev.server_conn = w(0);
    EXPECT_EQ(wexa_op_context_sm_handler(&again, &ev, HA_MODE_REQUEST), -2);
    EXPECT_EQ(ha_live_op_count(), 1u);
    ASSERT_EQ(reply(ctx, 0, 23, 0, key_answer(kToken)), 0);
    ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
    ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken)), 0);
    EXPECT_EQ(answer_status(), 0u);
    EXPECT_EQ(e2e_to(1).size(), 1u);  // one key made, copied once
}

// ---- key pairs ----

TEST_F(KeyGen, ATokenPairIsExportedKeyByKeyAndImportedWithItsIndex) {
    servers(3);
    DaemonMsgHeader h = request(25, 0, true);
    OpContext *ctx = ctx_of(h);
    ASSERT_EQ(reply(ctx, 0, 25, 0, key_answer(kToken, kToken2, true)), 0);
    EXPECT_EQ(state_of(ctx), 2u);
    ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
    EXPECT_EQ(state_of(ctx), 3u);
    ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(56, 56)), 0);
    EXPECT_EQ(state_of(ctx), 4u);
    for (uint32_t n : {1u, 2u}) {
        const auto sent = e2e_to(n);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].hdr.req_id, 0u);
        EXPECT_EQ(sent[1].hdr.req_id, 1u);
    }
    ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken), 0), 0);
    ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken2), 1), 0);
    ASSERT_EQ(reply(ctx, 2, 241, 0, key_answer(kToken), 0), 0);
    // A wrong key index settles the node's first pending key entry.
    ASSERT_EQ(reply(ctx, 2, 241, 0x12, {}, 7), 0);
    EXPECT_NE(cl_.log().text().find("with wrong req id 7"), std::string::npos);
    EXPECT_EQ(answer_status(), 0u);
    EXPECT_EQ(ring(2).status, 0x12);
    const auto push = notices_to(0, 5);
    ASSERT_EQ(push.size(), 1u);
    uint32_t masks[2];
    std::memcpy(masks, push[0].body.data() + 16, 8);
    EXPECT_EQ(masks[0], 0x7u);
    EXPECT_EQ(masks[1], 0x3u);
}

TEST_F(KeyGen, APairWithASessionKeyRegistersItAndCopiesOnlyTheTokenKey) {
    servers(2);
    DaemonMsgHeader h = request(25, 0, true);
    OpContext *ctx = ctx_of(h);
    ASSERT_EQ(reply(ctx, 0, 25, 0, key_answer(kSession, kToken2, true)), 0);
    EXPECT_EQ(state_of(ctx), 3u);  // straight to the second key's export
    EXPECT_NE(cl_.log().text().find("Session key " + std::to_string(kSession & ~0x20000ull) +
                                    " generated on node:0"),
              std::string::npos);
    ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
    const auto sent = e2e_to(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].hdr.req_id, 1u);
    ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken2), 1), 0);
    EXPECT_EQ(answer_status(), 0u);
}

TEST_F(KeyGen, APairImportAnswerTooShortForItsHandleIsNoAnswer) {
    servers(2);
    DaemonMsgHeader h = request(25, 0, true);
    OpContext *ctx = ctx_of(h);
    ASSERT_EQ(reply(ctx, 0, 25, 0, key_answer(kToken, kToken2, true)), 0);
    ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
    ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
    ASSERT_EQ(reply(ctx, 1, 241, 0, std::vector<uint8_t>(16, 0), 0), 0);
    ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken2), 1), 0);
    EXPECT_EQ(ring(1).status, static_cast<int32_t>(HA_ST_FAILED));
}

TEST_F(KeyGen, APairTimesOutAfter1380Seconds) {
    servers(2);
    DaemonMsgHeader h = request(25, 0, true);
    ASSERT_EQ(reply(ctx_of(h), 0, 25, 0, key_answer(kToken, kToken2, true)), 0);
    th_worker_id = -1;
    cl_.advance_s(1379);
    scan();
    EXPECT_TRUE(answers().empty());
    cl_.advance_s(1);
    scan();
    // The export was outstanding: the creator holds the pair.
    EXPECT_EQ(answer_status(), 0u);
    EXPECT_EQ(ring(0).status, 0);
}

TEST_F(KeyGen, APairWithTooFewHoldersRemovesBothKeys) {
    servers(2);
    conf.create_object_minimum_nodes = 2;
    DaemonMsgHeader h = request(25, 0, true);
    OpContext *ctx = ctx_of(h);
    ASSERT_EQ(reply(ctx, 0, 25, 0, key_answer(kToken, kToken2, true)), 0);
    ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
    ASSERT_EQ(reply(ctx, 0, 240, 0, export_answer(40, 40)), 0);
    ASSERT_EQ(reply(ctx, 1, 241, 0x12, {}, 0), 0);
    ASSERT_EQ(reply(ctx, 1, 241, 0x12, {}, 1), 0);
    EXPECT_EQ(state_of(ctx), 5u);
    const auto ts = e2e_to(0);
    ASSERT_EQ(ts.size(), 4u);  // two exports, two tombstones
    EXPECT_EQ(ts[2].hdr.req_id, 0u);
    EXPECT_EQ(ts[3].hdr.req_id, 1u);
    ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0), 0), 0);
    ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0), 1), 0);
    EXPECT_EQ(answer_status(), HA_ST_MIN_NODES);
    EXPECT_EQ(notices_to(0, 7).size(), 2u);
}

TEST_F(KeyGen, APairHolderLostWithATombstoneStillOutEndsTheCleanUpAtOnce) {
    servers(3);
    conf.create_object_minimum_nodes = 3;
    OpContext *ctx = pair_cleaning_up();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0), 0), 0);
    ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0), 1), 0);
    // Node 1 removed key 0; its tombstone of key 1 is still out when it goes.
    ASSERT_EQ(reply(ctx, 1, 45, 0, std::vector<uint8_t>(16, 0), 0), 0);
    EXPECT_TRUE(answers().empty());
    th_worker_id = -1;
    cleanup_ha_ops_to_server(cl_.server(1));
    EXPECT_EQ(answer_status(), HA_ST_MIN_NODES_CLEANUP);
}

// The fake cluster's wire with requests that cannot leave: `opcode` with
// key index `req_id` to `conn` (any connection when NULL) fails with 0x12.
struct FailOne {
    uint16_t opcode;
    uint32_t req_id;
    Connection *conn;
};
FailOne g_fail;
HaWire g_wire;
uint32_t fail_one_send(Connection *conn, DaemonMsgHeader *hdr, const uint8_t *body, uint16_t len,
                       uint32_t e2e_handle) {
    if (hdr->opcode == g_fail.opcode && hdr->req_id == g_fail.req_id &&
        (!g_fail.conn || conn == g_fail.conn))
        return 0x12;
    return FakeCluster::capture_e2e(conn, hdr, body, len, e2e_handle);
}
// Installs it until the end of the scope.
class FailingWire {
  public:
    explicit FailingWire(FailOne f) : saved_(ha_wire()) {
        g_fail = f;
        g_wire = saved_;
        g_wire.send_e2e = fail_one_send;
        ha_set_wire(&g_wire);
    }
    ~FailingWire() {
        g_wire = saved_;
        g_fail = FailOne{};
    }

  private:
    HaWire saved_;
};

TEST_F(KeyGen, APairNodeWithOneImportOutStaysPendingWhenItsOtherImportCannotLeave) {
    servers(3);
    FailingWire wire({241, 1, w(1)});
    OpContext *ctx = pair_exported();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(e2e_to(1).size(), 1u);
    ASSERT_EQ(reply(ctx, 2, 241, 0, key_answer(kToken), 0), 0);
    ASSERT_EQ(reply(ctx, 2, 241, 0, key_answer(kToken2), 1), 0);
    EXPECT_TRUE(answers().empty());
    // Node 1 goes with its import of key 0 outstanding: the operation ends
    // now, not at the time limit.
    th_worker_id = -1;
    cleanup_ha_ops_to_server(cl_.server(1));
    EXPECT_EQ(answer_status(), 0u);
    EXPECT_EQ(ring(1).status, 0x12);
}

TEST_F(KeyGen, APairHolderWithOneTombstoneOutStaysPendingWhenItsOtherCannotLeave) {
    servers(3);
    conf.create_object_minimum_nodes = 3;
    FailingWire wire({45, 1, w(1)});
    OpContext *ctx = pair_cleaning_up();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0), 0), 0);
    ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0), 1), 0);
    EXPECT_TRUE(answers().empty());
    th_worker_id = -1;
    cleanup_ha_ops_to_server(cl_.server(1));
    EXPECT_EQ(answer_status(), HA_ST_MIN_NODES_CLEANUP);
}

TEST_F(KeyGen, APairHolderLostDuringTheCleanUpShowsAsLost) {
    servers(3);
    conf.create_object_minimum_nodes = 3;
    OpContext *ctx = pair_cleaning_up();
    ASSERT_NE(ctx, nullptr);
    th_worker_id = -1;
    cleanup_ha_ops_to_server(cl_.server(1));
    th_worker_id = 0;
    EXPECT_TRUE(answers().empty());
    ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0), 0), 0);
    ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0), 1), 0);
    EXPECT_EQ(answer_status(), HA_ST_MIN_NODES_CLEANUP);
    EXPECT_EQ(ring(1).status, static_cast<int32_t>(HA_ST_SERVER_LOST));
}

TEST_F(KeyGen, APairKeyThatReachedNoServerWaitsForTheOtherKeysImports) {
    servers(3);
    conf.create_object_minimum_nodes = 3;
    FailingWire wire({241, 1, nullptr});
    OpContext *ctx = pair_exported();
    ASSERT_NE(ctx, nullptr);
    // Key 0's imports are out: their copies must be known before the
    // minimum-node rule decides what to remove.
    EXPECT_EQ(state_of(ctx), 4u);
    ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken), 0), 0);
    ASSERT_EQ(reply(ctx, 2, 241, 0, key_answer(kToken), 0), 0);
    ASSERT_EQ(state_of(ctx), 5u);
    for (uint32_t n : {1u, 2u}) {
        SCOPED_TRACE(n);
        const auto ts = e2e_to(n);
        ASSERT_EQ(ts.size(), 2u);  // the import of key 0, then its tombstone
        EXPECT_EQ(ts[1].hdr.opcode, 45);
        EXPECT_EQ(ts[1].hdr.req_id, 0u);
    }
    for (uint32_t k : {0u, 1u}) ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0), k), 0);
    for (uint32_t n : {1u, 2u}) ASSERT_EQ(reply(ctx, n, 45, 0, std::vector<uint8_t>(16, 0), 0), 0);
    EXPECT_EQ(answer_status(), HA_ST_MIN_NODES);
    const auto gone = notices_to(1, 7);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(notice_mask(gone[0]), 0x7u);
}

TEST_F(KeyGen, APairImporterLostAfterTakingOneKeyStillCountsItsCopy) {
    servers(3);
    conf.create_object_minimum_nodes = 3;
    OpContext *ctx = pair_exported();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(reply(ctx, 1, 241, 0, key_answer(kToken), 0), 0);
    ASSERT_EQ(reply(ctx, 2, 241, 0x12, {}, 0), 0);
    ASSERT_EQ(reply(ctx, 2, 241, 0x12, {}, 1), 0);
    // Node 1 holds key 0 and goes before answering key 1: too few holders,
    // and its copy cannot be removed.
    cl_.set_state(1, SRV_DOWN);
    th_worker_id = -1;
    cleanup_ha_ops_to_server(cl_.server(1));
    th_worker_id = 0;
    ASSERT_EQ(state_of(ctx), 5u);
    for (uint32_t k : {0u, 1u}) ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0), k), 0);
    EXPECT_EQ(answer_status(), HA_ST_MIN_NODES_CLEANUP);
}

// An import answer arriving after the loss walk counted its node (a hung
// node whose connections stay open answers late) counts no second time:
// the application's answer waits for the node still out, a copy the late
// node took is a holder, and a node answering success under another handle
// holds nothing the cluster names. Node 1 answers late (or with another
// handle), node 2 answers after it with a copy.
constexpr uint64_t kOther = 0x10000077;

enum class Node1 { LostThenTaken, LostThenRefused, OtherHandle };

struct LateRow {
    uint16_t opcode;  // 23 single key, 130 masked insert, 25 pair
    Node1 node1;
    int minimum;
    uint32_t push_mask;  // the key-push notices' mask at the decision
    uint32_t ts_mask;    // nodes sent tombstones (the clean-up), 0: none
    uint32_t answer;     // after every tombstone is answered 0
};

void PrintTo(const LateRow &r, std::ostream *os) {
    const char *how[] = {"lost then taken", "lost then refused", "other handle"};
    *os << r.opcode << " " << how[static_cast<int>(r.node1)] << " minimum " << r.minimum;
}

class KeyGenLate : public KeyGen, public testing::WithParamInterface<LateRow> {
  protected:
    bool pair() const { return GetParam().opcode == 25; }
    OpContext *imports_out() {
        if (pair()) return pair_exported();
        DaemonMsgHeader h = request(GetParam().opcode, 0, true);
        OpContext *ctx = ctx_of(h);
        if (reply(ctx, 0, GetParam().opcode, 0, key_answer(kToken)) != 0 ||
            reply(ctx, 0, 240, 0, export_answer(40, 40)) != 0)
            return nullptr;
        return ctx;
    }
    // Node n's import answers (both keys of a pair), naming `h` / `h2`.
    void imports(OpContext *ctx, uint32_t n, uint32_t status, uint64_t h, uint64_t h2) {
        auto body = [&](uint64_t v) { return status ? std::vector<uint8_t>{} : key_answer(v); };
        ASSERT_EQ(reply(ctx, n, 241, status, body(h), 0), 0);
        if (pair()) ASSERT_EQ(reply(ctx, n, 241, status, body(h2), 1), 0);
    }
    void lose(uint32_t n) {
        th_worker_id = -1;  // the connection layer's walk runs on the main thread
        cleanup_ha_ops_to_server(cl_.server(n));
        th_worker_id = 0;
    }
    // Node 1's import answer as the row has it.
    void node1_imports(OpContext *ctx) {
        const LateRow &r = GetParam();
        const bool taken = r.node1 == Node1::LostThenTaken;
        const uint64_t h = r.node1 == Node1::OtherHandle ? kOther : kToken;
        imports(ctx, 1, taken || h == kOther ? 0 : 0x12, h, h + 1);
    }
    // Node 1's answer and loss are in: node 2 imports, the holders answer
    // their tombstones, and the notice and answer are the row's.
    void expect_row_after_node1(OpContext *ctx) {
        const LateRow &r = GetParam();
        const uint32_t keys = pair() ? 2 : 1;
        EXPECT_TRUE(answers().empty()) << "node 2's import is still out";
        imports(ctx, 2, 0, kToken, kToken2);
        const auto push = notices_to(0, pair() ? 5 : 4);
        ASSERT_EQ(push.size(), 1u);
        EXPECT_EQ(notice_mask(push[0]), r.push_mask);
        for (uint32_t n = 0; n < 3; ++n)
            if (r.ts_mask >> n & 1u)
                for (uint32_t k = 0; k < keys; ++k)
                    ASSERT_EQ(reply(ctx, n, 45, 0, std::vector<uint8_t>(16, 0), k), 0);
        EXPECT_EQ(answer_status(), r.answer);
        EXPECT_EQ(answers().size(), 1u);
    }
};

TEST_P(KeyGenLate, TheAnswerWaitsForEveryNodeAndNamesTheTrueHolders) {
    const LateRow &r = GetParam();
    servers(3);
    conf.create_object_minimum_nodes = r.minimum;
    OpContext *ctx = imports_out();
    ASSERT_NE(ctx, nullptr);
    switch (r.node1) {
        case Node1::LostThenTaken:
            lose(1);
            imports(ctx, 1, 0, kToken, kToken2);
            break;
        case Node1::LostThenRefused:
            lose(1);
            imports(ctx, 1, 0x12, 0, 0);
            break;
        case Node1::OtherHandle:
            imports(ctx, 1, 0, kOther, kOther + 1);
            break;
    }
    EXPECT_TRUE(answers().empty()) << "node 2's import is still out";
    EXPECT_NE(state_of(ctx), KEY_ST_CLEANUP);
    imports(ctx, 2, 0, kToken, kToken2);

    // A pair's notice carries both keys' masks.
    const auto push = notices_to(0, pair() ? 5 : 4);
    ASSERT_EQ(push.size(), 1u);
    EXPECT_EQ(notice_mask(push[0]), r.push_mask);
    if (pair()) {
        uint32_t second;
        std::memcpy(&second, push[0].body.data() + 20, 4);
        EXPECT_EQ(second, r.push_mask);
    }
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        size_t ts = 0;
        for (const SentMsg &m : e2e_to(n)) ts += m.hdr.opcode == 45;
        EXPECT_EQ(ts, (r.ts_mask >> n & 1u) ? (pair() ? 2u : 1u) : 0u);
    }
    if (r.ts_mask) {
        EXPECT_TRUE(answers().empty());
        for (uint32_t n = 0; n < 3; ++n)
            if (r.ts_mask >> n & 1u)
                for (uint32_t k = 0; k < (pair() ? 2u : 1u); ++k)
                    ASSERT_EQ(reply(ctx, n, 45, 0, std::vector<uint8_t>(16, 0), k), 0);
        for (const SentMsg &m : notices_to(0, 7)) EXPECT_EQ(notice_mask(m), r.ts_mask);
    }
    EXPECT_EQ(answer_status(), r.answer);
    if (r.node1 == Node1::OtherHandle)
        EXPECT_EQ(ring(1).status, static_cast<int32_t>(HA_ST_FAILED));
}

std::vector<LateRow> late_rows() {
    std::vector<LateRow> rows;
    for (uint16_t op : {23, 130, 25})
        for (int min : {1, 2, 3}) {
            rows.push_back({op, Node1::LostThenTaken, min, 0x7, 0, 0});
            const bool short_of = min == 3;
            for (Node1 k : {Node1::LostThenRefused, Node1::OtherHandle})
                rows.push_back({op, k, min, 0x5, short_of ? 0x5u : 0u,
                                short_of ? uint32_t{HA_ST_MIN_NODES} : 0u});
        }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Machines, KeyGenLate, testing::ValuesIn(late_rows()));

// The same rows with node 1's answer racing its loss walk on another
// thread: whichever comes first, node 1 counts once, so each round ends as
// the row says.
class KeyGenLateRace : public KeyGenLate {};

TEST_P(KeyGenLateRace, AnAnswerRacingItsLossWalkCountsOnce) {
    const LateRow &r = GetParam();
    servers(3);
    conf.create_object_minimum_nodes = r.minimum;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        cl_.clear_sent();
        OpContext *ctx = imports_out();
        ASSERT_NE(ctx, nullptr);
        answer_races_loss([&] { node1_imports(ctx); },
                          [&] { cleanup_ha_ops_to_server(cl_.server(1)); });
        th_worker_id = 0;
        expect_row_after_node1(ctx);
        scan();
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, KeyGenLateRace, testing::ValuesIn(late_rows()));

// The same rows with node 1's answer taken inside its loss walk, after the
// walk marked the node lost and before its close step: the answer is a
// late one, the close step keeps what it recorded, and the round ends as
// the row says.
class KeyGenLateInsideWalk : public KeyGenLate {};

TEST_P(KeyGenLateInsideWalk, AnAnswerBetweenTheLossMarkAndTheCloseCountsOnce) {
    servers(3);
    conf.create_object_minimum_nodes = GetParam().minimum;
    OpContext *ctx = imports_out();
    ASSERT_NE(ctx, nullptr);
    answer_between_loss_mark_and_close(ctx, cl_.server(1), 1, [&] { node1_imports(ctx); });
    expect_row_after_node1(ctx);
}

INSTANTIATE_TEST_SUITE_P(Machines, KeyGenLateInsideWalk, testing::ValuesIn(late_rows()));

// The clean-up has begun (node 2 refused, node 1 counted lost, minimum 3,
// node 0's tombstone out) when node 1's import arrives with a copy: its
// tombstone leaves then, and the clean-up waits for it and names it.
class KeyGenLateCleanUp : public KeyGenLate {};

TEST_P(KeyGenLateCleanUp, ACopyTakenAfterTheCleanUpBeganIsRemovedToo) {
    servers(3);
    conf.create_object_minimum_nodes = 3;
    OpContext *ctx = imports_out();
    ASSERT_NE(ctx, nullptr);
    lose(1);
    imports(ctx, 2, 0x12, 0, 0);
    ASSERT_EQ(state_of(ctx), KEY_ST_CLEANUP);
    const uint32_t keys = pair() ? 2 : 1;
    imports(ctx, 1, 0, kToken, kToken2);
    size_t ts = 0;
    for (const SentMsg &m : e2e_to(1)) ts += m.hdr.opcode == 45;
    ASSERT_EQ(ts, keys);
    for (uint32_t k = 0; k < keys; ++k)
        ASSERT_EQ(reply(ctx, 0, 45, 0, std::vector<uint8_t>(16, 0), k), 0);
    EXPECT_TRUE(answers().empty()) << "node 1's tombstone is out";
    for (uint32_t k = 0; k < keys; ++k)
        ASSERT_EQ(reply(ctx, 1, 45, 0, std::vector<uint8_t>(16, 0), k), 0);
    EXPECT_EQ(answer_status(), HA_ST_MIN_NODES);
    for (const SentMsg &m : notices_to(0, 7)) EXPECT_EQ(notice_mask(m), 0x3u);
}

INSTANTIATE_TEST_SUITE_P(Machines, KeyGenLateCleanUp,
                         testing::Values(LateRow{23, Node1::LostThenTaken, 3, 0, 0, 0},
                                         LateRow{130, Node1::LostThenTaken, 3, 0, 0, 0},
                                         LateRow{25, Node1::LostThenTaken, 3, 0, 0, 0}));

}  // namespace
}  // namespace awtest
