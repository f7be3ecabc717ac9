// A server lost while one of its requests is between two steps on another
// event thread: the lost server's walk answers the application and frees
// what the entries hold, and the request's own thread neither frees that
// again nor answers a second time.
#include "intake_fixture.h"
#include "app_intake.h"
#include "pending_reqs.h"
#include "reply_delivery.h"

namespace awtest {
namespace {

class ServerLossRaces : public IntakeTest {
  public:
    static ServerCtx *server_;

    void SetUp() override {
        IntakeTest::SetUp();
        log_in(handle_, 1);
        server_ = add_server(0);
        set_preferred(server_);
    }
    void TearDown() override {
        server_ = nullptr;
        IntakeTest::TearDown();
    }
    static void lose_server() { walk_lost_server(server_); }
    SentRequest send_request() {
        EXPECT_EQ(feed(header('W', 0x20e, sess_), body_of(std::vector<uint8_t>(16))), 0u);
        std::vector<SentRequest> s = RequestLog::get().take();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? SentRequest{} : s[0];
    }
};

ServerCtx *ServerLossRaces::server_ = nullptr;

// A busy answer took a retry entry; the server is lost before the answered
// entry is removed. The retry is dropped, the walk's answer is the one.
TEST_F(ServerLossRaces, RetryTakenThenServerLostFreesTheCopyOnce) {
    SentRequest req = send_request();
    DaemonMsgHeader h = req.hdr;
    h.status = 187;
    ServerPendingReq *retry = getRetryPendingReq(server_, &h);
    ASSERT_NE(retry, nullptr);
    lose_server();
    Connection *app = nullptr;
    EXPECT_EQ(deqPendingReq(server_, &h, 0, &app), -1);
    free_retry_entry(retry);
    Reply r = one_reply();
    EXPECT_EQ(r.h.status, 0x30000088u);
    EXPECT_EQ(r.h.req_id, req.hdr.req_id);
}

uint32_t lose_then_fail(Connection *, DaemonMsgHeader *, const uint8_t *, uint16_t, uint32_t) {
    ServerLossRaces::lose_server();
    return 1;
}

// The send fails after the request was recorded, and the server was lost
// in between: the walk answered it, the sender does not answer again.
TEST_F(ServerLossRaces, SendFailsAfterServerLostAnswersOnce) {
    static DaemonRequestOps ops = recording_ops();
    ops.send_e2e = lose_then_fail;
    set_daemon_requests(&ops);
    EXPECT_EQ(feed(header('W', 0x20e, sess_), body_of(std::vector<uint8_t>(16))), 0u);
    Reply r = one_reply();
    EXPECT_EQ(r.h.status, 0x30000088u);
    set_daemon_requests(&recording_ops());
}

// The same for the delete of an application's own session key.
TEST_F(ServerLossRaces, KeyDeleteSendFailsAfterServerLostAnswersOnce) {
    ASSERT_EQ(new_sesskey(sess_, 0x2345, 0), 0);
    static DaemonRequestOps ops = recording_ops();
    ops.send_e2e = lose_then_fail;
    set_daemon_requests(&ops);
    std::vector<uint8_t> in(32, 0);
    put_be64(in.data() + 24, 0x2345);
    EXPECT_EQ(feed(header('V', 17, sess_), body_of(in)), 0u);
    Reply r = one_reply();  // a delete is answered done when its server goes
    EXPECT_EQ(r.h.status, 0u);
    set_daemon_requests(&recording_ops());
}

}  // namespace
}  // namespace awtest
