// Fault row: an application killed (SIGKILL) while it is logged in with
// sessions, contexts and session keys and has requests in flight. The
// daemon deletes what it held on every node; the nodes show none left and
// the other applications are served on.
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

TEST(AppKilled, DaemonDeletesItsContextsAndSessionKeysOnEveryNode) {
    soak::SoakDriver d;
    soak::SoakOptions o;
    o.threads = 4;
    ASSERT_EQ(d.start(o), "") << d.daemon_log();
    d.start_load();
    ASSERT_TRUE(d.wait_rounds(2, 60s)) << d.summary();
    const soak::ProcessUsage warm = d.daemon_usage();
    const hsmsim::ResourceCounts before = total(d);

    // The application talks to the daemon straight, not through the
    // driver's relay, which checks the driver's own requests.
    aw::ChildProcess app;
    ASSERT_TRUE(
        app.start(AW_SOAK_APP, {},
                  {"amberward_daemon_tcp_port=" + std::to_string(d.rig().daemon_app_port())}));
    ASSERT_EQ(app.line(), "ready");
    app.say(std::string("login ") + roadtest::kUser + " " + roadtest::kPassword + "\n");
    ASSERT_EQ(app.line(), "login 0x0");
    // Three sessions with three contexts and three session keys each, then
    // four threads with requests in flight, each with a key of its own.
    app.say("hold 2 3 3\n");
    ASSERT_EQ(app.line(), "hold 9 9");
    app.say("load 4\n");
    ASSERT_EQ(app.line(15000ms), "running");
    const hsmsim::ResourceCounts held = total(d);
    EXPECT_GE(held.contexts, before.contexts + 9);
    EXPECT_GE(held.session_objects, before.session_objects + 13);

    app.signal(SIGKILL);
    EXPECT_EQ(app.wait(), 128 + SIGKILL);
    EXPECT_TRUE(awtest::wait_until(
        [&] {
            const hsmsim::ResourceCounts now = total(d);
            return now.contexts == before.contexts && now.session_objects == before.session_objects;
        },
        15s))
        << "contexts " << total(d).contexts << ", session keys " << total(d).session_objects
        << " left\n"
        << d.daemon_log();

    // The driver's application is still logged in and served throughout.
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

}  // namespace
