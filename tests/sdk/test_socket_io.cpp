// Whole-message reception on one thread connection, driven directly over a
// socket pair: the byte counts of a cut message stay exact for any payload
// length a header can announce.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "socket_io.h"

namespace {

class SocketRecv : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override {
        std::free(conn_.recv_state.payload);
        close(fds_[0]);
        close(fds_[1]);
    }

    void peer_writes(const void *bytes, size_t n) {
        ASSERT_EQ(write(fds_[1], bytes, n), static_cast<ssize_t>(n));
    }
    // A poll-style exchange: reads only what is already there.
    StatusCode read_available() {
        conn_.fd = fds_[0];
        ReceivedMsg m;
        StatusCode rc = socket_recv(&conn_, Awaited{0xFFFFFFFFu}, 0, true, &m);
        if (rc == ZYM2_SUCCESS) std::free(m.payload);
        return rc;
    }

    int fds_[2] = {-1, -1};
    ThreadConn conn_;
};

// An announced length of 2 GiB does not fit a signed 32-bit count; the
// missing and received byte counts must still add up to it.
TEST_F(SocketRecv, CutPayloadOfTwoGibibytesKeepsExactCounts) {
    DaemonMsgHeader h{};
    h.req_id = 5;
    h.nonblocking = 1;
    h.out_len2 = 0x8000;
    const uint32_t announced = 0x80000000u;
    conn_.max_reply_len = announced;  // some request of this stream asked for that much
    peer_writes(&h, sizeof h);
    peer_writes("0123456789", 10);
    StatusCode rc = read_available();
    if (rc == ZYM2_ERR_NO_MEMORY) GTEST_SKIP() << "no room for the announced payload here";
    ASSERT_EQ(rc, ZYM2_ERR_RECV_TIMEOUT);
    const RecvState &rs = conn_.recv_state;
    EXPECT_EQ(rs.partial, 1);
    EXPECT_EQ(rs.in_header, 0);
    EXPECT_EQ(rs.received, 10u);
    EXPECT_EQ(rs.remaining, announced - 10);

    // The next exchange goes on with the same message.
    peer_writes("abcde", 5);
    EXPECT_EQ(read_available(), ZYM2_ERR_RECV_TIMEOUT);
    EXPECT_EQ(rs.received, 15u);
    EXPECT_EQ(rs.remaining, announced - 15);
    ASSERT_NE(rs.payload, nullptr);
    EXPECT_EQ(0, std::memcmp(rs.payload, "0123456789abcde", 15));
}

}  // namespace
