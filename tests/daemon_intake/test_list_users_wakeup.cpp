// A list-users request being parked while a server's handshake ends on
// another thread: the server-ready pass may run between the intake's look at
// the preferred server and the parking, and must not leave the request
// waiting for the 60 s expiry.
#include <functional>

#include "intake_fixture.h"
#include "app_intake.h"
#include "intake_internal.h"

namespace awtest {
namespace {

// The test clock, running `hook` at its `fire_at`th reading.
int clock_calls = 0;
int fire_at = -1;
std::function<void()> hook;

int hooked_monotonic(timespec *now) {
    if (++clock_calls == fire_at && hook) {
        std::function<void()> run = hook;
        hook = nullptr;
        run();
    }
    return test_monotonic(now);
}

class ListUsersWakeup : public IntakeTest {};

TEST_F(ListUsersWakeup, ServerReadyWhileParkingDispatchesTheRequest) {
    log_in(handle_, 1);
    static const DaemonClock clock = {hooked_monotonic, test_wall};
    aw_clock_set(&clock);
    DaemonMsgHeader h = header('V', 253, sess_);
    std::vector<uint8_t> body = body_of(std::vector<uint8_t>(8));
    // The clock readings a parking takes: its last is the park's own.
    clock_calls = 0;
    fire_at = -1;
    EXPECT_EQ(feed(h, body), sizeof h + body.size());
    const int readings = clock_calls;
    forget_parked_list_users(app_);
    evbuffer_drain(in_, evbuffer_get_length(in_));

    ServerCtx *s = add_server(0);
    clock_calls = 0;
    fire_at = readings;
    hook = [this, s] {
        set_preferred(s);
        pending_list_user_handling(nullptr, 0);
    };
    EXPECT_EQ(feed(header('V', 253, sess_), body), 0u);
    EXPECT_TRUE(hook == nullptr);
    EXPECT_EQ(RequestLog::get().take().size(), 1u);
    EXPECT_EQ(parked_list_users_count(), 0u);
    EXPECT_TRUE(replies().empty());
}

}  // namespace
}  // namespace awtest
