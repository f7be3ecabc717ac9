// Fault row: an application killed (SIGKILL) while it is logged in with
// sessions, contexts and session keys and has requests in flight. The
// daemon deletes what it held on every node; the nodes show none left and
// the other applications are served on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child_process.h"
#include "road_rig.h"
#include "zym2_info.h"

namespace {

using namespace std::chrono_literals;

class AppKilled : public testing::Test {
  protected:
    void SetUp() override {
        roadtest::RoadOptions o;
        o.nodes = 3;
        ASSERT_EQ(rig_.start(o), "") << rig_.daemon_log();
    }
    void TearDown() override { EXPECT_EQ(rig_.stop(), 0); }

    hsmsim::ResourceCounts total() {
        hsmsim::ResourceCounts sum;
        for (size_t i = 0; i < 3; ++i) {
            const hsmsim::ResourceCounts n = rig_.sim().node(i).resource_counts();
            sum.opened_sessions += n.opened_sessions;
            sum.logged_in += n.logged_in;
            sum.contexts += n.contexts;
            sum.session_objects += n.session_objects;
        }
        return sum;
    }

    roadtest::RoadRig rig_;
};

TEST_F(AppKilled, DaemonDeletesItsContextsAndSessionKeysOnEveryNode) {
    const hsmsim::ResourceCounts before = total();
    aw::ChildProcess app;
    ASSERT_TRUE(app.start(AW_SOAK_APP, {}));
    ASSERT_EQ(app.line(), "ready");
    app.say(std::string("login ") + roadtest::kUser + " " + roadtest::kPassword + "\n");
    ASSERT_EQ(app.line(), "login 0x0");
    // Three sessions with three contexts and three session keys each, then
    // four threads with requests in flight, each with a key of its own.
    app.say("hold 2 3 3\n");
    ASSERT_EQ(app.line(), "hold 9 9");
    app.say("load 4\n");
    ASSERT_EQ(app.line(15000ms), "running");
    const hsmsim::ResourceCounts held = total();
    EXPECT_GE(held.contexts, before.contexts + 9);
    EXPECT_GE(held.session_objects, before.session_objects + 13);

    app.signal(SIGKILL);
    EXPECT_EQ(app.wait(), 128 + SIGKILL);
    EXPECT_TRUE(awtest::wait_until(
        [&] {
            const hsmsim::ResourceCounts now = total();
            return now.contexts == before.contexts && now.session_objects == before.session_objects;
        },
        15s))
        << "contexts " << total().contexts << ", session keys " << total().session_objects
        << " left\n"
        << rig_.daemon_log();

    // The application that stays is still logged in and served.
    HsmInfo info{};
    EXPECT_EQ(Zym2GetHSMInfo2(rig_.session(), &info), 0u);
    EXPECT_GE(total().logged_in, 1u);
}

}  // namespace
