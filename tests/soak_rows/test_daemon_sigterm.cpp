// Fault row: SIGTERM to the daemon while application threads have requests
// in flight. The daemon stops in bounded time and cleanly; every call of
// the application that was not answered before it went fails with the
// transport's lost-daemon status, no thread hangs, and no request was
// answered twice or with another request's answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "road_rig.h"
#include "soak_driver.h"
#include "zym2_status.h"

namespace {

using namespace std::chrono_literals;

// True once `pid` has ended (a zombie not yet reaped counts as ended, so
// that the driver can still take its exit status).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    if (!(stat >> pid_field >> name >> state)) return true;
    return state == "Z" || state == "X";
}

TEST(DaemonSigterm, StopsInBoundedTimeAndCallsInFlightFail) {
    soak::SoakDriver d;
    soak::SoakOptions o;
    o.threads = 8;
    ASSERT_EQ(d.start(o), "") << d.daemon_log();
    d.start_load();
    ASSERT_TRUE(d.wait_rounds(3, 60s)) << d.summary();

    const pid_t pid = d.daemon_pid();
    d.fault_begin(0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(awtest::wait_until([&] { return ended(pid); }, 10s))
        << "the daemon still runs 10 s after SIGTERM";
    const auto took = std::chrono::steady_clock::now() - t0;
    // Every thread's calls fail from now on, none waits for an answer.
    EXPECT_TRUE(d.wait_rounds(2, 10s)) << "a thread hangs\n" << d.summary();
    d.stop_load();
    EXPECT_LT(took, 5s);

    std::set<uint32_t> lost;
    for (uint32_t code = 0x40000040; code <= 0x4000005F; ++code)
        if (amberward_error_code(code)) lost.insert(code);
    EXPECT_EQ(d.unexpected(lost), "") << d.summary();
    uint64_t failed = 0;
    for (const auto &[k, n] : d.status_counts(true)) failed += k.second != 0 ? n : 0;
    EXPECT_GT(failed, 0u) << d.summary();
    const soak::TapCounts c = d.tap().counts();
    EXPECT_EQ(c.duplicated, 0u) << d.tap().notes();
    EXPECT_EQ(c.mismatched, 0u) << d.tap().notes();
    EXPECT_EQ(d.wrong_answers(), "");
    EXPECT_EQ(d.stop(), 0) << "the daemon did not stop cleanly\n" << d.daemon_log();
}

}  // namespace
