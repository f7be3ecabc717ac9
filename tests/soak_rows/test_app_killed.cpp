// Fault row: an application killed (SIGKILL) while it is logged in with
// sessions, contexts and session keys and has requests in flight. The
// daemon deletes what it held on every node; the nodes show none left and
// the other applications are served on. When it was the last application
// logged in, the daemon logs the cluster out and the nodes show no login
// either.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child_process.h"
#include "road_rig.h"
#include "soak_driver.h"

namespace {

using namespace std::chrono_literals;

hsmsim::ResourceCounts total(soak::SoakDriver &d) {
    hsmsim::ResourceCounts sum;
    for (size_t i = 0; i < d.node_count(); ++i) {
        const hsmsim::ResourceCounts n = d.node(i).resource_counts();
        sum.opened_sessions += n.opened_sessions;
        sum.logged_in += n.logged_in;
        sum.contexts += n.contexts;
        sum.session_objects += n.session_objects;
    }
    return sum;
}

// Starts the application straight on the daemon (not through the driver's
// relay, which checks the driver's own requests), logs it in and has it
// hold three sessions with three contexts and three session keys each,
// then four threads with requests in flight, each with a key of its own.
void start_holder(soak::SoakDriver &d, aw::ChildProcess &app) {
    ASSERT_TRUE(
        app.start(AW_SOAK_APP, {},
                  {"amberward_daemon_tcp_port=" + std::to_string(d.rig().daemon_app_port())}));
    ASSERT_EQ(app.line(), "ready");
    app.say(std::string("login ") + roadtest::kUser + " " + roadtest::kPassword + "\n");
    ASSERT_EQ(app.line(), "login 0x0");
    app.say("hold 2 3 3\n");
    ASSERT_EQ(app.line(), "hold 9 9");
    app.say("load 4\n");
    ASSERT_EQ(app.line(15000ms), "running");
    EXPECT_GE(total(d).contexts, 9u);
    EXPECT_GE(total(d).session_objects, 13u);
}

// Kills the application and waits until the nodes hold no more contexts
// and session keys than `base`.
void kill_and_see_cleaned(soak::SoakDriver &d, aw::ChildProcess &app,
                          const hsmsim::ResourceCounts &base) {
    app.signal(SIGKILL);
    EXPECT_EQ(app.wait(), 128 + SIGKILL);
    EXPECT_TRUE(awtest::wait_until(
        [&] {
            const hsmsim::ResourceCounts now = total(d);
            return now.contexts == base.contexts && now.session_objects == base.session_objects;
        },
        15s))
        << "contexts " << total(d).contexts << ", session keys " << total(d).session_objects
        << " left\n"
        << d.daemon_log();
}

// Another application runs the driver's load all along and is served on.
TEST(AppKilled, DaemonDeletesItsContextsAndSessionKeysOnEveryNode) {
    soak::SoakDriver d;
    soak::SoakOptions o;
    o.threads = 4;
    ASSERT_EQ(d.start(o), "") << d.daemon_log();
    d.start_load();
    ASSERT_TRUE(d.wait_rounds(2, 60s)) << d.summary();
    const soak::ProcessUsage warm = d.daemon_usage();
    const hsmsim::ResourceCounts before = total(d);

    aw::ChildProcess app;
    start_holder(d, app);
    ASSERT_FALSE(HasFatalFailure());
    kill_and_see_cleaned(d, app, before);

    EXPECT_TRUE(d.wait_rounds(2, 30s)) << d.summary();
    d.stop_load();
    EXPECT_GE(total(d).logged_in, 1u);
    EXPECT_EQ(d.exactly_once(), "");
    EXPECT_EQ(d.unexpected({}), "") << d.summary();
    EXPECT_EQ(d.wrong_answers(), "");
    EXPECT_EQ(d.replicas(), "");
    EXPECT_EQ(d.usage_within(warm, 8, 32 * 1024), "");
    EXPECT_EQ(d.stop(), 0);
}

// The killed application was the only one logged in: the cluster is logged
// out, and the nodes hold no login, context or session key.
TEST(AppKilled, LastLoggedInLeavesNoLoginOnAnyNode) {
    soak::SoakDriver d;
    soak::SoakOptions o;
    o.threads = 1;
    ASSERT_EQ(d.start(o), "") << d.daemon_log();
    ASSERT_EQ(Zym2LogoutHSM(d.rig().session(), ZYM2_USER_CU), 0u);
    ASSERT_TRUE(awtest::wait_until([&] { return total(d).logged_in == 0; }, 15s));

    aw::ChildProcess app;
    start_holder(d, app);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(total(d).logged_in, 0u);
    kill_and_see_cleaned(d, app, hsmsim::ResourceCounts{});
    EXPECT_TRUE(awtest::wait_until([&] { return total(d).logged_in == 0; }, 15s))
        << total(d).logged_in << " sessions still logged in\n"
        << d.daemon_log();
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
