// Fault row: SIGTERM to the daemon while application threads have
// requests in flight. The daemon stops in bounded time and cleanly; every
// thread of the application sees its request fail with the transport's
// lost-daemon status and none hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "child_process.h"
#include "road_rig.h"
#include "zym2_status.h"

namespace {

using namespace std::chrono_literals;

TEST(DaemonSigterm, StopsInBoundedTimeAndEveryRequestInFlightFails) {
    roadtest::RoadRig rig;
    roadtest::RoadOptions o;
    o.nodes = 3;
    ASSERT_EQ(rig.start(o), "") << rig.daemon_log();
    aw::ChildProcess app;
    ASSERT_TRUE(app.start(AW_SOAK_APP, {}));
    ASSERT_EQ(app.line(), "ready");
    app.say(std::string("login ") + roadtest::kUser + " " + roadtest::kPassword + "\n");
    ASSERT_EQ(app.line(), "login 0x0");
    constexpr int kThreads = 8;
    app.say("load " + std::to_string(kThreads) + "\n");
    ASSERT_EQ(app.line(15000ms), "running");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.stop(), 0) << "the daemon did not stop cleanly";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // The transport prints its own texts for each connection the daemon
    // closed under it, without line ends: a thread's line is what follows
    // them.
    auto next_own_line = [&] {
        std::string l;
        size_t at = std::string::npos;
        while (at == std::string::npos) {
            l = app.line(5000ms);
            if (l.empty()) return l;
            at = std::min(l.find("end 0x"), l.find("load done"));
        }
        return l.substr(at);
    };
    for (int i = 0; i < kThreads; ++i) {
        const std::string l = next_own_line();
        unsigned status = 0, answers = 0;
        ASSERT_EQ(std::sscanf(l.c_str(), "end 0x%x %u", &status, &answers), 2)
            << "thread " << i << " gave \"" << l << "\"";
        EXPECT_TRUE(amberward_error_code(status)) << std::hex << "status 0x" << status;
        EXPECT_GT(answers, 0u);
    }
    EXPECT_EQ(next_own_line(), "load done");
    app.say("quit\n");
    EXPECT_EQ(app.wait(), 0);
}

}  // namespace
