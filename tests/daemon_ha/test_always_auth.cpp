// The always-auth slots: what steers an application's sign and decrypt
// requests to the node that holds its authorization, which requests need
// one, and every way an authorization is used up or dropped.
#include <gtest/gtest.h>

#include <cstring>

#include "always_auth.h"
#include "ha_fake_cluster.h"
#include "server_ctx.h"

namespace awtest {
namespace {

// Exercises the global slot table globle_alw_list through the functions that search, check and
// clear it. A test fills slots by hand with hold, calls one function and reads the result or the
// slots back with cleared, where an empty slot means zero handles, app_index -1 and busy 0. The
// table outlives a test, so loops that refill slots also clear them after each row. The sign and
// decrypt test needs no slot: it works on a header and hand-built request bytes alone.
constexpr uint64_t kKey = 0x1000;
// kKey with bit 17 set. Clean-up by key takes the two as the same key, while the check of an
// answer takes them as different ones.
constexpr uint64_t kSessionKey = 0x1000 | 0x20000;

class AlwaysAuth : public testing::Test {
  protected:
    FakeCluster cl_;

    static void hold(uint32_t node, uint64_t key, uint64_t ctx, int16_t app) {
        AlwaysAuthSlot &s = globle_alw_list[node];
        pthread_rwlock_wrlock(&s.lock);
        s.key_handle = key;
        s.ctx_handle = ctx;
        s.app_index = app;
        s.busy = 1;
        pthread_rwlock_unlock(&s.lock);
    }
    // Reads the slot without its lock, so no other thread may be writing to it at that moment.
    static bool cleared(uint32_t node) {
        const AlwaysAuthSlot &s = globle_alw_list[node];
        return s.key_handle == 0 && s.ctx_handle == 0 && s.app_index == -1 && s.busy == 0;
    }
    // The slots overlap in pairs, so each kind of clean-up hits a different set: key 0x1000 is in
    // 0 and 1, context 0x0300000000000400 in 0 and 2, application 5 in 0 and 3.
    static void hold_four() {
        hold(0, kKey, 0x0300000000000400ull, 5);
        hold(1, kSessionKey, 0x0100000000000800ull, 6);
        hold(2, 0x2000, 0x0300000000000400ull, 6);
        hold(3, 0x3000, 0x0300000000000c00ull, 5);
    }
};

TEST_F(AlwaysAuth, StartsCleared) {
    for (uint32_t n = 0; n < ALWAYS_AUTH_SLOTS; ++n) EXPECT_TRUE(cleared(n)) << n;
}

TEST_F(AlwaysAuth, EachCleanUpDropsWhatBelongsToItsOwner) {
    struct Row {
        const char *name;
        void (*cleanup)();
        std::vector<bool> cleared;  // slots 0-3 afterwards
    } rows[] = {
        {"key, session bit ignored",
         [] { cleanup_always_auth_data_by_key(kSessionKey); },
         {true, true, false, false}},
        {"plain key", [] { cleanup_always_auth_data_by_key(kKey); }, {true, true, false, false}},
        {"key 0", [] { cleanup_always_auth_data_by_key(0); }, {false, false, false, false}},
        {"context",
         [] { cleanup_always_auth_data_by_ctx(0x0300000000000400ull); },
         {true, false, true, false}},
        {"context 0", [] { cleanup_always_auth_data_by_ctx(0); }, {false, false, false, false}},
        {"application", [] { cleanup_app_always_auth_data(5); }, {true, false, false, true}},
        {"application index out of range",
         [] { cleanup_app_always_auth_data(1024 + 5); },
         {false, false, false, false}},
        {"server", [] { cleanup_server_always_auth_data(2); }, {false, false, true, false}},
        {"node out of range",
         [] { cleanup_server_always_auth_data(32); },
         {false, false, false, false}},
    };
    // The rows that clear nothing matter as much as the others: 0 as key or context must not
    // match, and application 1029 would hit application 5 if its index were cut to ten bits.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        hold_four();
        r.cleanup();
        for (uint32_t n = 0; n < 4; ++n) EXPECT_EQ(cleared(n), r.cleared[n]) << n;
        // Drops what the row left filled, so that slots 0-3 are empty again when the last row is
        // done.
        for (uint32_t n = 0; n < 4; ++n) cleanup_server_always_auth_data(n);
    }
}

TEST_F(AlwaysAuth, RequestsGoToTheNodeHoldingTheApplicationsAuthorization) {
    hold(3, kKey, 0x0300000000000400ull, 5);
    // Starts at -1 to show whether the call wrote it: a result of 1 sets the node, while 2 leaves
    // it alone.
    int32_t node = -1;
    EXPECT_EQ(get_always_auth_node_of_app(5, &node, kKey), 1);
    EXPECT_EQ(node, 3);
    node = -1;
    EXPECT_EQ(get_always_auth_node_of_app(6, &node, kKey), 2);  // another application's
    EXPECT_EQ(node, -1);
    EXPECT_EQ(get_always_auth_node_of_app(5, &node, 0x9999), 0);
    // A slot being acquired holds no key yet: nothing is steered by it.
    hold(4, 0, 0, -1);
    EXPECT_EQ(get_always_auth_node_of_app(5, &node, 0), 0);
    // The application's own authorization wins over another's on a lower node.
    hold(1, kKey, 0x0100000000000400ull, 6);
    // A search that stopped at the first slot with this key would end at node 1 and return 2.
    EXPECT_EQ(get_always_auth_node_of_app(5, &node, kKey), 1);
    EXPECT_EQ(node, 3);
}

TEST_F(AlwaysAuth, SignAndDecryptRequestsNeedAnAuthorization) {
    // Request data: the 40-byte request part, the descriptors, the inputs.
    auto data = [](uint8_t n_in, uint8_t n_out, size_t input_len, uint32_t word32) {
        std::vector<uint8_t> d(HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (n_in + n_out) + input_len);
        d[1] = n_in;
        d[2] = n_out;
        // The tested word starts 32 bytes into the first input. It is written in host order, which
        // does not matter here because the rows differ just in zero against non-zero.
        const size_t off = HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (n_in + n_out) + 32;
        if (off + 4 <= d.size()) std::memcpy(&d[off], &word32, 4);
        return d;
    };
    auto crypto = [](uint16_t param1, uint16_t param2) {
        std::vector<uint8_t> d(HSM_REQ_PART_SIZE, 0);
        std::memcpy(&d[4], &param1, 2);
        std::memcpy(&d[6], &param2, 2);
        return d;
    };
    struct Row {
        const char *name;
        uint8_t msg_type;
        uint16_t opcode;
        std::vector<uint8_t> data;
        bool expected;
    } rows[] = {
        {"sign with a stored key", 'V', 49, {}, true},
        {"30 with a zero word", 'V', 30, data(1, 1, 48, 0), true},
        {"227 with a zero word", 'V', 227, data(1, 0, 60, 0), true},
        {"30 with a word set", 'V', 30, data(1, 0, 48, 1), false},
        {"30 one byte short", 'V', 30, data(1, 0, 47, 0), false},
        {"30 with too many inputs", 'V', 30, data(33, 0, 48, 0), false},
        {"30 without data", 'V', 30, {}, false},
        {"another management opcode", 'V', 31, data(1, 0, 48, 0), false},
        {"engine decrypt", 'W', 0x70E, crypto(0, 0), true},
        {"engine encrypt", 'W', 0x60E, crypto(0, 0), false},
        {"engine request too short", 'W', 0x70E, std::vector<uint8_t>(7, 0), false},
        {"other class", 'X', 49, {}, false},
    };
    for (const Row &r : rows) {
        DaemonMsgHeader h{};
        h.msg_type = r.msg_type;
        h.opcode = r.opcode;
        // The function gets no size besides in_len, so this must be the real length; a row without
        // data passes a null pointer and length 0.
        h.in_len = static_cast<uint16_t>(r.data.size());
        EXPECT_EQ(verify_opcode_for_sign_decrypt(&h, r.data.empty() ? nullptr : r.data.data()),
                  r.expected)
            << r.name;
    }
}

TEST_F(AlwaysAuth, TheAnswerToAnAuthorizedRequestUsesItUp) {
    ServerCtx *s2 = cl_.add_server(2, SRV_LOGGED_IN);
    // Node 40 has no slot in the table, so its answer must leave the slot of node 2 as it is.
    ServerCtx *s40 = cl_.add_server(40, SRV_LOGGED_IN);
    struct Row {
        uint32_t status;
        uint64_t key;
        ServerCtx *server;
        bool cleared;
    } rows[] = {
        {0, kKey, s2, true},     {536, kKey, s2, true},       {168, kKey, s2, true},
        {0x12, kKey, s2, false}, {0, 0x9999, s2, false},      {0, 0, s2, false},
        {0, kKey, s40, false},   {0, kSessionKey, s2, false},
    };
    // Status 0, 536 and 168 use the authorization up, 0x12 does not. The key is compared in full
    // here, so the form with the session bit leaves the slot filled.
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.status << " " << r.key);
        hold(2, kKey, 0x0200000000000400ull, 5);
        DaemonMsgHeader answer{};
        answer.status = r.status;
        validate_n_clean_global_always_auth_data(r.server, &answer, r.key);
        EXPECT_EQ(cleared(2), r.cleared);
        cleanup_server_always_auth_data(2);
    }
}

}  // namespace
}  // namespace awtest
