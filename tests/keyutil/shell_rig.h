// The key shell's test harness: Zym3Util as a child process of a test that
// holds three simulated nodes and the real daemon (roadtest::RoadRig), one
// cluster per test suite; the program run on pipes or on a pseudo-terminal;
// a transcript normaliser for the values that change from run to run.
#ifndef KEYUTIL_TESTS_SHELL_RIG_H
#define KEYUTIL_TESTS_SHELL_RIG_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pty_driver.h"
#include "road_rig.h"
#include "temp_dir.h"
#include "zym2_status.h"

extern char **environ;

namespace keytest {

using Env = std::vector<std::pair<std::string, std::string>>;

struct ShellRun {
    std::string out;  // standard output and error, in order
    int code = -1;    // exit status; -1 when killed at the deadline
};

// Runs Zym3Util with `args` on pipes: `input` is its whole standard input.
// Safe in threaded tests: the child only execs.
inline ShellRun run_shell(const std::vector<std::string> &args, const std::string &input = "",
                          const Env &env = {}, const std::string &cwd = "",
                          std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    ShellRun run;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return run;
    std::vector<std::string> argv_s{AW_ZYM3UTIL};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto &[k, v] : env) env_s.push_back(k + "=" + v);
    for (char **e = environ; *e; ++e) env_s.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc == 0 && !input.empty() && write(in[1], input.data(), input.size()) < 0) rc = -1;
    close(in[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool open = rc == 0;
    while (open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            open = false;
            break;
        }
        run.out.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (rc != 0) return run;
    if (open) kill(pid, SIGKILL);  // still writing at the deadline
    int status = 0;
    waitpid(pid, &status, 0);
    run.code = !open && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs Zym3Util on a pseudo-terminal, typing each step's input only after
// its text has appeared.
inline awtest::PtyRun run_shell_pty(const std::vector<std::string> &args,
                                    const std::vector<awtest::PtyStep> &steps, const Env &env = {},
                                    const std::string &cwd = "",
                                    std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    awtest::PtyProgram p;
    p.path = AW_ZYM3UTIL;
    p.args = args;
    p.env = env;
    p.cwd = cwd;
    return awtest::run_program_on_pty(p, steps, limit);
}

// The values that differ between runs: the session handle, the
// application id and source line numbers; a terminal's CR-LF as LF.
inline std::string normalise(std::string text) {
    text = std::regex_replace(text, std::regex("\r\n"), "\n");
    text = std::regex_replace(text, std::regex("session_handle [0-9a-f]+ "), "session_handle <S> ");
    text = std::regex_replace(text, std::regex("app id : [0-9a-f]{8} "), "app id : <A> ");
    text = std::regex_replace(text, std::regex("\\.cpp:[0-9]+"), ".cpp:<L>");
    return text;
}

// The part of a transcript from `from` (included) up to `to` (excluded, or
// the end).
inline std::string between(const std::string &text, const std::string &from,
                           const std::string &to = "") {
    size_t a = text.find(from);
    if (a == std::string::npos) return "<" + from + " not found>";
    size_t b = to.empty() ? std::string::npos : text.find(to, a + from.size());
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The cluster status of a request that succeeded on all three nodes.
inline std::string cluster_ok() {
    std::string s = "\n\tCluster Status:\n";
    for (int n = 0; n < 3; ++n) {
        char line[200];
        std::snprintf(line, sizeof line, "\tNode id %d status: 0x%08x : %s\n", n, 0u,
                      Zym2ResultAsString(0));
        s += line;
    }
    return s;
}

// One cluster per test suite: three nodes, the daemon, and the users cu1
// (CU) and co1 (CO). The test program's own application logs in as cu1 only
// when the suite asks.
constexpr const char *kCoUser = "co1", *kCoPassword = "co1-password";

inline std::unique_ptr<roadtest::RoadRig> &suite_rig() {
    static std::unique_ptr<roadtest::RoadRig> rig;
    return rig;
}
inline std::string &suite_error() {
    static std::string err;
    return err;
}
// Whether the test program's own application is logged in (then a shell's
// exit leaves the cluster login in place).
inline bool &suite_logged_in() {
    static bool logged_in = false;
    return logged_in;
}

inline void start_suite_cluster(bool sdk_login) {
    suite_rig() = std::make_unique<roadtest::RoadRig>();
    roadtest::RoadOptions o;
    o.nodes = 3;
    o.sdk_login = sdk_login;
    suite_logged_in() = sdk_login;
    o.node = [](hsmsim::NodeConfig &n) {
        n.partitions[0].users.push_back({kCoUser, hsmsim::kUserCO, kCoPassword, false});
    };
    suite_error() = suite_rig()->start(o);
}
inline void stop_suite_cluster() {
    suite_rig().reset();
}

// A fixture whose suite shares one cluster.
template <bool SdkLogin>
class ClusterSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_suite_cluster(SdkLogin); }
    static void TearDownTestSuite() { stop_suite_cluster(); }
    void SetUp() override { ASSERT_EQ(suite_error(), "") << "cluster start"; }
    roadtest::RoadRig &rig() { return *suite_rig(); }
    hsmsim::Simulator &sim() { return suite_rig()->sim(); }

    // Writes a script file into the test's folder.
    std::string script(const std::string &text) {
        std::string path = dir_.file("script.txt");
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Runs the shell on a pseudo-terminal, as run_shell_pty, when the shell
    // logs in. Without the suite's own login its exit logs the cluster out,
    // and the daemon then brings every node back on a fresh connection. The
    // next login waits for the nodes only a few seconds and then goes ahead
    // with the ones back; on a loaded machine a node can take longer, and
    // would be left out of the next run. So the run ends once every node is
    // back.
    awtest::PtyRun run_logged_in_pty(const std::vector<std::string> &args,
                                     const std::vector<awtest::PtyStep> &steps,
                                     const Env &env = {}) {
        const std::vector<size_t> before = handshakes();
        awtest::PtyRun r = run_shell_pty(args, steps, env, dir_.path());
        if (suite_logged_in() || r.screen.find("Zym3LoginHSM returned: 0x00") == std::string::npos)
            return r;
        const auto back = [&] {
            const std::vector<size_t> now = handshakes();
            for (size_t n = 0; n < now.size(); ++n)
                if (now[n] <= before[n]) return false;
            return true;
        };
        // The daemon's log is read whole each time: a poll a little apart.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!back() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(back()) << "every node back after the shell's logout";
        return r;
    }
    // Each node's handshakes with the daemon completed so far.
    std::vector<size_t> handshakes() {
        const std::string log = suite_rig()->daemon_log();
        std::vector<size_t> counts(sim().size());
        for (size_t n = 0; n < counts.size(); ++n) {
            const std::string line = "Handshake with server: " + std::to_string(n) + " completed\n";
            for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
                ++counts[n];
        }
        return counts;
    }
    aw::TempDir dir_{"aw-keyutil"};
};

// The steps that log in when the shell asks for the password.
inline std::vector<awtest::PtyStep> password_steps(const std::string &password, int times = 1) {
    std::vector<awtest::PtyStep> steps;
    for (int i = 0; i < times; ++i) steps.push_back({"Enter password: ", password + "\n"});
    return steps;
}

}  // namespace keytest

#endif
