// The per-application error ring: 16 entries found by request id, the
// write index alone choosing what a new request overwrites, and the
// records of requests the daemon answered itself.
#include <gtest/gtest.h>

#include <cstring>

#include "app_intake.h"
#include "err_ring.h"
#include "ha_fake_cluster.h"
#include "server_ctx.h"

namespace awtest {
namespace {

// Each test starts with a cluster of one application connection and an empty ring. cl_ must stay
// declared before app_, because members are initialised in declaration order and app_ comes from
// cl_.add_app().
class ErrRing : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = cl_.add_app();

    // Only the first and last of the 32 entries carry a node, with tag and tag + 1 as statuses, so
    // a copy that stops short of entry 31 shows up.
    static std::vector<ClusterStatusEntry> statuses(int32_t tag) {
        std::vector<ClusterStatusEntry> v(32, ClusterStatusEntry{-1, 0});
        v[0] = {0, tag};
        v[31] = {31, tag + 1};
        return v;
    }
    uint32_t get(uint32_t req_id, std::vector<ClusterStatusEntry> *out = nullptr) {
        // The 7/7 filling differs from the -1 of an entry without a node, so a test can tell a
        // copied empty entry from one that was not written.
        std::vector<ClusterStatusEntry> v(32, ClusterStatusEntry{7, 7});
        uint32_t rc = get_app_error_state(app_, v.data(), req_id);
        if (out) *out = v;
        return rc;
    }
    // Lays the status out as its four big-endian bytes and reads them back in host order: 0x12
    // becomes the bytes 00 00 00 12, which a little-endian host sees as 0x12000000.
    static uint32_t body_word(uint32_t be_status) {
        const uint8_t b[4] = {
            static_cast<uint8_t>(be_status >> 24), static_cast<uint8_t>(be_status >> 16),
            static_cast<uint8_t>(be_status >> 8), static_cast<uint8_t>(be_status)};
        uint32_t w;
        std::memcpy(&w, b, sizeof w);
        return w;
    }
};

TEST_F(ErrRing, TheSeventeenthRequestOverwritesTheOldest) {
    // Ids start at 1 because 0 marks a free entry. Sixteen writes fill the ring exactly, so the
    // wrap message must not be in the log yet.
    for (uint32_t id = 1; id <= 16; ++id)
        ASSERT_EQ(update_app_error_state(app_, statuses(static_cast<int32_t>(id * 10)).data(), id),
                  0u);
    EXPECT_EQ(cl_.log().text().find("App conn err ctx wrap around case "), std::string::npos);
    std::vector<ClusterStatusEntry> got;
    ASSERT_EQ(get(1, &got), 0u);
    EXPECT_EQ(got[0].status, 10);
    EXPECT_EQ(got[31].status, 11);
    EXPECT_EQ(got[5].node_id, -1);

    // The write index is back at the slot of id 1, so that id is lost while id 2 in the next slot
    // keeps its status of 20.
    ASSERT_EQ(update_app_error_state(app_, statuses(170).data(), 17), 0u);
    EXPECT_NE(cl_.log().text().find("App conn err ctx wrap around case "), std::string::npos);
    EXPECT_EQ(get(1), 0x40000047u);
    ASSERT_EQ(get(17, &got), 0u);
    EXPECT_EQ(got[0].status, 170);
    ASSERT_EQ(get(2, &got), 0u);
    EXPECT_EQ(got[0].status, 20);
}

TEST_F(ErrRing, ADuplicateRequestIdResolvesToTheLowerSlot) {
    update_app_error_state(app_, statuses(100).data(), 5);
    update_app_error_state(app_, statuses(200).data(), 6);
    // A write does not look for an entry with the same id, so this one takes a third slot and 300
    // stays hidden behind 100 until the lower entry is cleared.
    update_app_error_state(app_, statuses(300).data(), 5);
    std::vector<ClusterStatusEntry> got;
    ASSERT_EQ(get(5, &got), 0u);
    EXPECT_EQ(got[0].status, 100);
    clear_cluster_error(app_, 5);  // the lower one goes
    ASSERT_EQ(get(5, &got), 0u);
    EXPECT_EQ(got[0].status, 300);
    clear_cluster_error(app_, 5);
    EXPECT_EQ(get(5), 0x40000047u);
    EXPECT_EQ(get(6), 0u);
    clear_cluster_error(app_, 99);  // none: nothing happens
    EXPECT_EQ(get(6), 0u);
    EXPECT_EQ(get(0), 0x40000047u);  // free entries carry id 0 and are never found
}

TEST_F(ErrRing, AConnectionWithoutARing) {
    auto *ctx = static_cast<AppConnCtx *>(app_->owner);
    // Kept so that the context gets its ring back at the end of the test; no other pointer to it
    // is held here.
    uint8_t *ring = ctx->err_ring;
    ctx->err_ring = nullptr;
    // An all-ones pointer refers to no object. The ring functions must recognise it by value
    // before they read anything through it.
    Connection *daemon_own = reinterpret_cast<Connection *>(~uintptr_t{0});
    cl_.add_server(0, SRV_LOGGED_IN);
    for (Connection *c : {app_, daemon_own, cl_.mgmt_conn(0)}) {
        std::vector<ClusterStatusEntry> v(32);
        EXPECT_EQ(update_app_error_state(c, statuses(1).data(), 3), 128u);
        EXPECT_EQ(get_app_error_state(c, v.data(), 3), 173u);
        clear_cluster_error(c, 3);
        update_cluster_error(c, 3, 0, 13);
    }
    EXPECT_NE(cl_.log().text().find("App does not have err_ctx"), std::string::npos);
    EXPECT_NE(cl_.log().text().find("Failed to update the operation error state "),
              std::string::npos);
    ctx->err_ring = ring;
}

TEST_F(ErrRing, LocallyAnsweredRequestsRecordEveryKnownServer) {
    cl_.add_server(0, SRV_LOGGED_IN);
    cl_.add_server(1, SRV_LOGIN_FAILED);
    cl_.add_server(2, SRV_DOWN);
    cl_.add_server(3, SRV_READY);
    cl_.add_server(4, SRV_LOGIN_RUNNING);
    // This server has an index but no known node id, so it must leave no entry: slot 5 lies past
    // the five listed nodes and is expected to be empty.
    ServerCtx *unknown = cl_.add_server(5, SRV_LOGGED_IN);
    pthread_mutex_lock(&unknown->mutex);
    unknown->nodeid = NODE_ID_UNKNOWN;
    pthread_mutex_unlock(&unknown->mutex);
    constexpr int32_t N = -1;  // no entry
    // The position in nodes is the node id. For opcode 13 the logged-in node 0 takes the answer's
    // status, except that 0x12 is recorded as 0, while the other four get a status from their own
    // state. For opcode 14 all five get 0, or no entry at all when the answer is 160.
    struct Row {
        uint16_t opcode;
        uint32_t answer;  // the answer's big-endian status
        std::vector<int32_t> nodes;
    } rows[] = {
        {13, 0, {0, 0x40000057, 0x30000085, 0x40000058, 0x40000058}},
        {13, 160, {160, 0x40000057, 0x30000085, 0x40000058, 0x40000058}},
        {13, 159, {159, 0x40000057, 0x30000085, 0x40000058, 0x40000058}},
        {13, 0x12, {0, 0x40000057, 0x30000085, 0x40000058, 0x40000058}},
        {14, 0, {0, 0, 0, 0, 0}},
        {14, 0x12, {0, 0, 0, 0, 0}},
        {14, 160, {N, N, N, N, N}},
    };
    // Each row uses a fresh id, since a repeated one would resolve to the earlier row's entry.
    // Seven rows stay below the 16 slots, so nothing is overwritten.
    uint32_t req = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.opcode << "/" << r.answer);
        update_cluster_error(app_, req, body_word(r.answer), r.opcode);
        std::vector<ClusterStatusEntry> got;
        ASSERT_EQ(get(req, &got), 0u);
        for (size_t n = 0; n < 32; ++n) {
            const int32_t want = n < r.nodes.size() ? r.nodes[n] : N;
            if (want == N) {
                EXPECT_EQ(got[n].node_id, -1) << n;
            } else {
                EXPECT_EQ(got[n].node_id, static_cast<int32_t>(n));
                EXPECT_EQ(static_cast<uint32_t>(got[n].status), static_cast<uint32_t>(want)) << n;
            }
        }
        ++req;
    }
}

}  // namespace
}  // namespace awtest
