// Membership update without nodes: a source whose own newer list leaves it
// out is removed, and the new member is still brought up with its settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "server_conn.h"
#include "server_table.h"

namespace {

using namespace amberw;

// A loopback port that refuses connections: bound, never listening.
struct RefusingPort {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Stays 0 if socket, bind or getsockname fails, which the test asserts against before using
    // it.
    uint16_t port = 0;
    RefusingPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // sin_port is still 0 here, so the kernel picks a free port and getsockname reads the
        // choice back.
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~RefusingPort() {
        if (fd >= 0) close(fd);
    }
};

ClusterNodeEntry member(const char *host, uint16_t port) {
    ClusterNodeEntry e{};
    std::snprintf(e.hostname, sizeof e.hostname, "%s", host);
    e.util_channel_port = port;
    e.enabled = 1;
    return e;
}

TEST(MembershipUpdate, SourceLeftOutOfItsOwnListIsRemovedAfterUse) {
    // Both sockets stay open for the whole test, so the two ports differ and nothing else can
    // start listening on them.
    RefusingPort old_port, new_port;
    ASSERT_NE(old_port.port, 0);
    ASSERT_NE(new_port.port, 0);
    ServerConfig cfg{};
    std::snprintf(cfg.hostname, sizeof cfg.hostname, "127.0.0.1");
    cfg.port = old_port.port;
    cfg.enable = 1;
    // member() sets no nonce size, so the later check for 24 looks for this value on the new
    // server.
    cfg.nonce_size = 24;
    ServerConn *source = new_server_conn(cfg, nullptr, 0, 0);
    ASSERT_NE(source, nullptr);
    {
        std::lock_guard<std::mutex> lock(table_lock);
        kst_servers[0] = source;
    }
    ClusterInfo known{}, newer{};
    known.count = 1;
    known.version = 1;
    known.nodes[0] = member("127.0.0.1", old_port.port);
    set_cluster_info(&known);
    newer.count = 1;
    // Version 2 against the known 1 makes this list the newer; the host is the same, so only the
    // port tells the members apart.
    newer.version = 2;
    newer.nodes[0] = member("127.0.0.1", new_port.port);

    testing::internal::CaptureStdout();
    // The source should be gone after this call, so the checks below search by host and port and
    // leave its pointer alone.
    EXPECT_EQ(update_clust_info(source, &newer), 0);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(find_server_id("127.0.0.1", old_port.port), -1) << out;
    int id = find_server_id("127.0.0.1", new_port.port);
    // Must stop here on -1, which the cast below would turn into 4294967295.
    ASSERT_GE(id, 0) << out;
    EXPECT_EQ(get_server_by_id(static_cast<uint32_t>(id))->config->nonce_size, 24) << out;
    EXPECT_EQ(clust_info.version, 2);
    testing::internal::CaptureStdout();
    free_all_servers();
    (void)testing::internal::GetCapturedStdout();
    // An empty list replaces the global one, so version 2 does not carry over into later tests.
    ClusterInfo none{};
    set_cluster_info(&none);
}

}  // namespace
