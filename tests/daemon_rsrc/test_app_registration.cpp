// Registration and de-registration answered by the daemon itself (messages
// built by the SDK's daemon build), the free-id rings behind them, the
// liveness check of a requester's connection, and the clean-up when a
// registering connection goes.
#include "rsrc_fixture.h"

namespace awtest {
namespace {

class AppRegistration : public RsrcTest {};

TEST_F(AppRegistration, ReplyCarriesHandleBaseNonceSizeAndUniqueInfo) {
    Connection *c = app_conn();
    uint32_t id = 99, handle = 0;
    DaemonMsgHeader rh{};
    std::vector<uint8_t> p = register_app(c, &id, &handle, &rh);
    ASSERT_EQ(p.size(), 152u);
    EXPECT_EQ(get_be32(p.data()), 0u);
    EXPECT_EQ(get_be32(p.data() + 4), 0u);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(handle, 0x01000000u);
    EXPECT_EQ(get_be16(p.data() + 20), 4u) << "the nonce size asked for, echoed";
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 24, p.end()), std::vector<uint8_t>(128, 0));
    EXPECT_EQ(rh.status, 0u);
    EXPECT_EQ(rh.out_len, 152u);
    EXPECT_EQ(rh.out_len2, 0u);
    EXPECT_EQ(rh.cli_unique_id, 1u);
    EXPECT_EQ(rh.cli_unique_value, static_cast<uint64_t>(now_ts().tv_sec))
        << "creation time in whole seconds";
    EXPECT_EQ(ctx_of(c)->app_id, 0);
    EXPECT_EQ(ctx_of(c)->registering, 1);
    EXPECT_EQ(global_app[0].state, 1);
    EXPECT_EQ(global_app[0].conn_ctx, ctx_of(c));
    EXPECT_TRUE(is_valid_app_thread(0, &rh));
    DaemonMsgHeader other = rh;
    other.cli_unique_value++;
    EXPECT_FALSE(is_valid_app_thread(0, &other)) << "right id, wrong value";
    EXPECT_TRUE(logged("Received invalid random values: 1"));
}

// 1022 ids are handed out; an id given back returns after every older one.
TEST_F(AppRegistration, RingHoldsTwoBackAndReturnsIdsOldestFirst) {
    log_level = AW_LOG_ERR;
    Connection *c = app_conn();
    std::vector<uint32_t> handles;
    for (uint32_t i = 0; i < 1022; ++i) {
        uint32_t id = 0, handle = 0;
        std::vector<uint8_t> p = register_app(c, &id, &handle);
        ASSERT_EQ(get_be32(p.data()), 0u) << i;
        ASSERT_EQ(id, i);
        handles.push_back(handle);
        ctx_of(c)->app_id = -1;  // one connection registers them all
    }
    log_.clear();
    std::vector<uint8_t> full = register_app(c);
    EXPECT_EQ(get_be32(full.data()), 217u);
    EXPECT_TRUE(logged("List is empty. Cannot get ID"));
    EXPECT_EQ(id_ring_count(&app_ids_list_details), 2u);

    ctx_of(c)->app_id = 5;
    EXPECT_EQ(get_be32(finalize_app(c, handles[5]).data()), 0u);
    uint32_t id = 0;
    EXPECT_EQ(get_be32(register_app(c, &id).data()), 0u);
    EXPECT_EQ(id, 1022u) << "the oldest id in the ring, not the one just given back";
    ctx_of(c)->app_id = -1;
    EXPECT_EQ(get_be32(register_app(c).data()), 217u);
}

TEST_F(AppRegistration, CounterWrapsToOneNeverZero) {
    log_level = AW_LOG_ERR;
    Connection *c = app_conn();
    std::vector<uint16_t> seen;
    for (int i = 0; i < 65536; ++i) {
        DaemonMsgHeader rh{};
        uint32_t handle = 0;
        register_app(c, nullptr, &handle, &rh);
        if (i == 0 || i == 65534 || i == 65535) seen.push_back(rh.cli_unique_id);
        ASSERT_EQ(get_be32(finalize_app(c, handle).data()), 0u) << i;
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{1, 65535, 1}));
}

TEST_F(AppRegistration, FailedInitLeavesConnectionUnboundAndIdFree) {
    Connection *c = app_conn();
    test_clock_fails() = true;
    DaemonMsgHeader rh{};
    register_app(c, nullptr, nullptr, &rh);
    test_clock_fails() = false;
    EXPECT_EQ(rh.status, 0x4000004Cu);
    EXPECT_TRUE(logged("app_init failed"));
    EXPECT_EQ(ctx_of(c)->app_id, -1) << "never bound to the id it gave back";
    EXPECT_EQ(ctx_of(c)->registering, 0);
    EXPECT_EQ(global_app[0].state, 0);
    EXPECT_EQ(id_ring_count(&app_ids_list_details), 1024u);

    // Id 0 comes back to a later application (after every id returned
    // before it); closing the first connection leaves that one alone.
    log_level = AW_LOG_ERR;
    Connection *others = app_conn();
    std::vector<uint32_t> handles;
    for (int i = 0; i < 1022; ++i) {
        uint32_t handle = 0;
        register_app(others, nullptr, &handle);
        handles.push_back(handle);
        ctx_of(others)->app_id = -1;
    }
    finalize_app(others, handles[0]);
    finalize_app(others, handles[1]);
    Connection *next = app_conn();
    uint32_t id = 99;
    register_app(next, &id);
    ASSERT_EQ(id, 1023u);
    ctx_of(next)->app_id = -1;
    register_app(next, &id);
    ASSERT_EQ(id, 0u);
    close_app_conn(c);
    EXPECT_TRUE(is_app_id_active(0));
    EXPECT_EQ(global_app[0].state, 1);
}

TEST_F(AppRegistration, FinalizeOfUnknownOrLoggedInApplication) {
    Connection *c = app_conn();
    EXPECT_EQ(get_be32(finalize_app(c, 0x01000000u | (7 << 14)).data()), 129u);
    EXPECT_TRUE(logged("Invalid APP id 7 for QP_APP_FINALIZE"));

    // The only logged-in application de-registers: the logout goes pending
    // and nothing is queued for deletion.
    uint32_t handle = new_app(&c);
    uint32_t sess = new_session(handle);
    ASSERT_EQ(new_sesskey(sess, 0x120001, 2), 0);
    log_in(handle, 1);
    EXPECT_EQ(get_be32(finalize_app(c, handle).data()), 0u);
    EXPECT_EQ(glgn_info.progress, LGN_LOGOUT_PENDING);
    EXPECT_EQ(glgn_info.logout_requested, 1);
    EXPECT_EQ(glgn_info.app_count, 1) << "the count is left for the cluster logout";
    EXPECT_EQ(queued(sess_key_trees_to_del), 0u);
    EXPECT_EQ(global_keys(), 0u);
    EXPECT_FALSE(is_app_id_active(app_index_of(handle)));
    EXPECT_EQ(ctx_of(c)->app_id, -1);
    EXPECT_EQ(global_app[app_index_of(handle)].state, 0);
}

// Within 894 s the open flag decides; older requests need the connection
// in its application's tree and younger than the request.
TEST_F(AppRegistration, ConnectionLivenessByRequestAge) {
    Connection *c = nullptr;
    uint32_t handle = new_app(&c);
    Connection *stranger = app_conn();
    timespec req = now_ts();
    struct Row {
        const char *name;
        int64_t age_ms;
        Connection *conn;
        bool expected;
    } rows[] = {
        {"894 s, listed", 894999, c, true},
        {"894 s, not listed: the open flag decides", 894999, stranger, true},
        {"895 s, listed", 895000, c, true},
        {"895 s, not listed", 895000, stranger, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        test_now_ns() = (req.tv_sec * 1000LL + r.age_ms) * 1000000;
        EXPECT_EQ(is_app_connection_open(handle, r.conn, &req), r.expected);
    }
    EXPECT_TRUE(logged("not found in App(0x0)'s app_conn_tree."));

    // A connection at the same address that came after the request.
    timespec before = req;
    before.tv_sec -= 1;
    ctx_of(c)->connect_time = req;
    EXPECT_FALSE(is_app_connection_open(handle, c, &before));
    EXPECT_TRUE(logged("App(0x0) has disconnected with Client"));
    c->is_open = 0;
    EXPECT_FALSE(is_app_connection_open(handle, c, &req)) << "listed but closed";
}

// A registering connection of a logged-in application closes: when it was
// the last logged-in application, or no application connection is left,
// the logout goes pending and nothing is sent; otherwise only its own
// resources are deleted and the cluster login stays.
TEST_F(AppRegistration, ClosingRegisteringConnectionOfLoggedInApplication) {
    struct Row {
        const char *name;
        bool second_logged_in;
        bool second_connected;
        int32_t count_after;
        int32_t progress;
        size_t keys_queued;
    } rows[] = {
        {"another application connected but not logged in", false, true, 0, LGN_LOGOUT_PENDING, 0},
        {"no other connection", false, false, 0, LGN_LOGOUT_PENDING, 0},
        {"another logged-in application stays", true, true, 1, LGN_IDLE, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        glgn_info = LoginInfo{};
        add_server(2);
        Connection *a = nullptr, *b = nullptr;
        uint32_t ha = new_app(&a);
        uint32_t hb = r.second_connected ? new_app(&b) : 0;
        ASSERT_EQ(new_sesskey(new_session(ha), 0x220001, 2), 0);
        log_in(ha, r.second_logged_in ? 2 : 1);
        if (r.second_logged_in) log_in(hb, 2);
        close_app_conn(a);
        EXPECT_EQ(glgn_info.app_count, r.count_after);
        EXPECT_EQ(glgn_info.progress, r.progress);
        EXPECT_EQ(glgn_info.logout_requested, r.progress == LGN_LOGOUT_PENDING ? 1 : 0);
        EXPECT_EQ(queued(sess_key_trees_to_del), r.keys_queued);
        EXPECT_FALSE(is_app_id_active(app_index_of(ha)));
        EXPECT_EQ(global_app[app_index_of(ha)].state, 0);
        if (b) close_app_conn(b);
        rsrcs_flush();
        drop_servers();
    }
}

}  // namespace
}  // namespace awtest
