// The connection a daemon-made request to a server leaves on: the server's
// worker connection of the calling event thread, else (the main thread's
// tick, the server-lost walk) its management connection, each with its own
// e2e session handle.
#include <gtest/gtest.h>

#include <thread>

#include "ha_fake_cluster.h"
#include "ha_send.h"
#include "server_ctx.h"
#include "workqueue.h"

namespace awtest {
namespace {

class HaSend : public testing::Test {
  protected:
    FakeCluster cl_;
    ServerCtx *server_ = cl_.add_server(4, SRV_LOGGED_IN, 2);

    // ha_server_link as called on event thread `worker` (-1: not one).
    static int link_on(int worker, ServerCtx *s, HaServerLink *out) {
        int rc = -1;
        std::thread t([&] {
            th_worker_id = worker;
            rc = ha_server_link(s, out);
        });
        t.join();
        return rc;
    }
};

TEST_F(HaSend, EachThreadTakesItsOwnWorkerConnectionElseTheManagementOne) {
    struct Row {
        const char *name;
        int worker;
        Connection *expected;
        bool management;
    } rows[] = {
        {"main thread", -1, cl_.mgmt_conn(4), true},
        {"event thread 0", 0, cl_.worker_conn(4, 0), false},
        {"event thread 1", 1, cl_.worker_conn(4, 1), false},
        {"an event thread the server has no worker on", 5, cl_.mgmt_conn(4), true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        HaServerLink link{};
        ASSERT_EQ(link_on(r.worker, server_, &link), 0);
        EXPECT_EQ(link.conn, r.expected);
        EXPECT_EQ(link.management, r.management);
        uint32_t handle = 0;
        ASSERT_EQ(FakeCluster::fake_e2e_handle(r.expected, &handle), 0);
        EXPECT_EQ(link.e2e_handle, handle);

        cl_.clear_sent();
        DaemonMsgHeader h{};
        h.opcode = 14;
        const uint8_t body[44] = {1};
        EXPECT_EQ(ha_send_on_link(link, &h, body, sizeof body), 0u);
        ASSERT_EQ(cl_.e2e_sent().size(), 1u);
        EXPECT_EQ(cl_.e2e_sent()[0].conn, r.expected);
        EXPECT_EQ(cl_.e2e_sent()[0].e2e_handle, handle);
    }
    EXPECT_EQ(th_worker_id, -1);  // this thread is no event thread
}

TEST_F(HaSend, NoConnectionOrNoSessionIsAFailure) {
    HaServerLink link{};
    cl_.no_e2e_session = true;
    EXPECT_EQ(link_on(-1, server_, &link), -1);
    EXPECT_NE(cl_.log().text().find("Failed to get e2e for connection"), std::string::npos);
    cl_.no_e2e_session = false;
    ServerCtx *bare = cl_.add_server(6, SRV_LOGGED_IN);
    pthread_mutex_lock(&bare->mutex);
    bare->mgmt_conn = nullptr;
    pthread_mutex_unlock(&bare->mutex);
    EXPECT_EQ(link_on(-1, bare, &link), -1);
    EXPECT_NE(cl_.log().text().find("No connection to server node: 6"), std::string::npos);
}

}  // namespace
}  // namespace awtest
