// amberw_mgmt_util as a program: its command line, start-up failures, and a
// whole run against three simulated nodes ended by signals. Expected texts
// are the program's own lines.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "mgmt_cluster_fixture.h"

namespace mgmttest {

namespace {

using Ms = std::chrono::milliseconds;
const std::string kProgram = AMBERW_MGMT_UTIL;
const std::string kVersionLines =
    "Amberw MGMT Util Version\t\t:\t 2.09.07.02\nSDK API Version\t\t\t\t:\t 2.09.07.02\n";

// Lines of the child until one equals `want` (all kept in *seen); false
// when `limit` passes first. The shell's prompt before a line (standard
// input is a pipe here, so nothing follows it) is not part of the line.
bool read_until(aw::ChildProcess &p, const std::string &want, std::string *seen,
                Ms limit = Ms(30000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
        std::string l = p.line(std::chrono::duration_cast<Ms>(deadline - now));
        *seen += l + "\n";
        while (l.rfind("orvmgmt>", 0) == 0) l.erase(0, 8);
        if (l == want) return true;
    }
    return false;
}

// The exit status and everything printed that was not read yet.
int finish(aw::ChildProcess &p, std::string *out, Ms limit = Ms(30000)) {
    int rc = p.wait(nullptr, limit);
    *out += p.rest();
    return rc;
}

class CommandLine : public testing::Test {};

TEST_F(CommandLine, UsageVersionAndUnreadableFiles) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    const std::string usage = "Usage: " + kProgram +
                              " <arg>\nwhere <arg> can be one of following:\n\tconf file\t:\t"
                              "amberw_mgmt_util configuration file\n\t-v\t\t:\tdisplay version and "
                              "exit\n";
    const Row rows[] = {
        {{}, 1, usage},
        {{"a.json", "b.json"}, 1, usage},
        {{"-v"}, 0, kVersionLines + "Dual Factor Server Version\t\t:\t 2.09.07.02\n"},
        {{"-vx"}, 0, kVersionLines + "Dual Factor Server Version\t\t:\t 2.09.07.02\n"},
        {{"/nonexistent/conf.json"},
         1,
         kVersionLines + "Cannot access the config file /nonexistent/conf.json\n"},
    };
    for (const Row &r : rows) {
        aw::ChildProcess p;
        ASSERT_TRUE(p.start(kProgram, r.args));
        std::string out;
        EXPECT_EQ(finish(p, &out), r.status);
        EXPECT_EQ(out, r.text);
    }
}

// The keepalive thread cannot make its event loop (here libevent is left
// no method to wait with): the start-up fails at once instead of waiting
// for a loop that will never exist.
TEST_F(CommandLine, NoKeepaliveLoopEndsTheStartUp) {
    aw::TempDir dir("aw-mgmt-prog");
    std::string conf = dir.file("conf.json");
    std::ofstream(conf) << R"({"servers": [{"enable": "yes", "hostname": "127.0.0.1", )"
                           R"("port": 1, "certificate": "/x", "pkey": "/x", "CAfile": "/x", )"
                           R"("CApath": "/x", "owner_cert_path": "/x", "nonce_size": 16}]})";
    aw::ChildProcess p;
    ASSERT_TRUE(
        p.start(kProgram, {conf}, {"EVENT_NOEPOLL=1", "EVENT_NOPOLL=1", "EVENT_NOSELECT=1"}));
    std::string out;
    int rc = finish(p, &out);
    if (rc == -1) p.kill_and_reap();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, kVersionLines + "Failed to create keepalive thread\n");
}

class Program : public MgmtCluster {};

TEST_F(Program, BadConfigurationAndNoReachableServer) {
    aw::TempDir dir("aw-mgmt-prog");
    std::string bad = dir.file("bad.json");
    std::ofstream(bad) << R"({"servers": [{"enable": "yes", "hostname": "10.0.0.1"}]})";
    aw::ChildProcess p;
    ASSERT_TRUE(p.start(kProgram, {bad}));
    std::string out;
    EXPECT_EQ(finish(p, &out), 1);
    EXPECT_EQ(out, kVersionLines + "Server \"port\" is missing from " + bad + "\n");

    for (size_t i = 0; i < 3; ++i) sim_->node(i).set_refuse_connections(true);
    aw::ChildProcess q;
    ASSERT_TRUE(q.start(kProgram, {write_conf({{}})}));
    out.clear();
    EXPECT_EQ(finish(q, &out), 1);
    EXPECT_TRUE(has(out, "No servers are reachable\nConnection to servers failed, exiting...\n"))
        << out;
}

// The whole run: three servers end to end, pings every 5 s, a silent node
// dropped after 19 s, a killed one at its next ping, SIGPIPE ignored, and a
// clean end on SIGINT with a later SIGTERM ignored.
TEST_F(Program, ThreeNodesKeptAliveUntilSigint) {
    aw::ChildProcess p;
    ASSERT_TRUE(p.start(kProgram, {write_conf({{}})}));
    std::string seen;
    ASSERT_TRUE(read_until(p, "E2E enabled on server 2(127.0.0.1)", &seen)) << seen;
    EXPECT_TRUE(has(seen, "E2E enabled on server 0(127.0.0.1)\n")) << seen;
    EXPECT_TRUE(has(seen, "E2E enabled on server 1(127.0.0.1)\n")) << seen;

    hsmsim::Liveness silent;
    silent.ignore_pings = true;
    sim_->node(1).faults().set_liveness(silent);
    // Wait on the nodes' own record for the first pings.
    auto pinged = [&] {
        auto pings = sim_->log().select(hsmsim::ObsKind::Received, amberw::kRawPing);
        return std::count_if(pings.begin(), pings.end(), [](const hsmsim::Observation &o) {
            return o.role == hsmsim::Role::Utility;
        });
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pinged() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(Ms(50));
    EXPECT_GE(pinged(), 3);
    p.signal(SIGPIPE);

    ASSERT_TRUE(
        read_until(p, "Keepalive expired, disconnecting server[ 127.0.0.1 ]", &seen, Ms(60000)))
        << seen;
    sim_->node(2).set_down(true);
    ASSERT_TRUE(read_until(p,
                           "Connection terminated for server 127.0.0.1 on port " +
                               std::to_string(sim_->node(2).util_port()),
                           &seen, Ms(30000)))
        << seen;

    p.signal(SIGINT);
    ASSERT_TRUE(read_until(p, "Received signal 2: Interrupt.  Shutting down.", &seen)) << seen;
    p.signal(SIGTERM);  // the other signal, later: ignored
    std::string out = "\nReceived signal 2: Interrupt.  Shutting down.\n";
    EXPECT_EQ(finish(p, &out), 0) << seen << out;
    EXPECT_TRUE(has(out,
                    "\nReceived signal 2: Interrupt.  Shutting down.\n"
                    "disconnecting from servers, please wait...\n"))
        << out;
    EXPECT_FALSE(has(out, "Received signal 15")) << out;
}

// True when `pid` still has its own handler for `sig` (its status line
// "SigCgt"); a one-shot handler no longer shows once it was entered.
bool catches(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);) {
        if (l.rfind("SigCgt:", 0) == 0)
            return (std::stoull(l.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

// A second SIGINT while the shut-down is still under way ends the process
// at once. The shut-down is held where a user holds it with a stopped
// terminal: the program's output is full, so its first write blocks.
TEST_F(Program, SecondSigintDuringShutDownEndsTheProcess) {
    aw::ChildProcess p;
    ASSERT_TRUE(p.start(kProgram, {write_conf({{}})}));
    std::string seen;
    ASSERT_TRUE(read_until(p, "E2E enabled on server 2(127.0.0.1)", &seen)) << seen;
    ASSERT_TRUE(catches(p.pid(), SIGINT));

    // A second writer on the program's output pipe fills it.
    int fill = open(("/proc/" + std::to_string(p.pid()) + "/fd/1").c_str(),
                    O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fill, 0);
    const std::string block(4096, '.');
    while (write(fill, block.data(), block.size()) > 0) {
    }
    while (write(fill, block.data(), 1) > 0) {
    }
    close(fill);

    p.signal(SIGINT);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (catches(p.pid(), SIGINT) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(Ms(20));
    ASSERT_FALSE(catches(p.pid(), SIGINT)) << "the first SIGINT was not handled";
    p.signal(SIGINT);
    std::string out;
    EXPECT_EQ(finish(p, &out), 128 + SIGINT);
    EXPECT_FALSE(has(out, "disconnecting from servers, please wait...")) << out;
}

}  // namespace

}  // namespace mgmttest
