// The shell of amberw_mgmt_util against three simulated nodes (one cluster
// for the suite): scripted from a pipe against hand-written transcripts,
// and on a terminal through the pty driver (completion, history, Ctrl-D,
// SIGINT).
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli_shell.h"
#include "shell_script.h"

namespace mgmttest {

namespace {

using Ms = std::chrono::milliseconds;

double cpu_seconds_of_children() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using ShellSession = ScriptedShell<MgmtCluster>;

TEST_F(ShellSession, ModesFromAPipe) {
    std::string out;
    ASSERT_EQ(scripted("info server\nserver 1\nexit\nserver 32\nserver 5\nexit\nserver 0\nquit\n"
                       "getClusterInfo 2\nexit\nquit\n",
                       &out),
              0)
        << out;
    EXPECT_EQ(out, golden("session_modes.txt"));
}

TEST_F(ShellSession, AMemberDownAsksBeforeAChangeOnly) {
    sim_->node(2).set_down(true);
    std::string out;
    ASSERT_EQ(scripted("info server\nserver 2\nexit\ncreateUser CU bob secret12\nn\nlistUsers\n"
                       "quit\n",
                       &out),
              0)
        << out;
    EXPECT_EQ(out, golden("session_member_down.txt"));
}

TEST_F(ShellSession, ServerTableAndMembershipById) {
    std::string out;
    ASSERT_EQ(scripted("info server 1\ninfo server 7\ninfo server 40\ngetClusterInfo 1\n"
                       "getClusterInfo 7\nquit\n",
                       &out),
              0)
        << out;
    EXPECT_EQ(out, golden("session_by_id.txt"));
}

TEST_F(ShellSession, EndToEndAgainAndNoCloseSession) {
    std::string out;
    ASSERT_EQ(scripted("server 2\nenable_e2e\ncloseSession\nexit\nquit\n", &out), 0) << out;
    EXPECT_TRUE(has(out, "server2>E2E enabled on server 2(127.0.0.1)\nserver2>")) << out;
    // closeSession serves a server in limited mode only; end to end it is
    // not a command.
    EXPECT_TRUE(has(out,
                    "server2>Invalid command \"closeSession\". Use 'help' to see the "
                    "supported commands.\nserver2>orvmgmt>"))
        << out;
}

// A node that went away is found by the membership refresh that runs
// before a global command: that same command already shows the server
// without its session (the refresh drops it after the release of servers
// the keepalive dropped earlier).
TEST_F(ShellSession, AServerTheRefreshDropsHoldsNoSessionInThatCommand) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    amberw::ServerConn *s = server(2);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->connected) << out;
    ASSERT_NE(s->key_handles, nullptr);
    s->sess.logged_in = 1;
    std::strcpy(s->sess.user_name, "officer1");
    std::strcpy(s->sess.user_type, "CO");
    hsmsim::Node &node = sim_->node(2);
    node.set_down(true);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (node.connection_count() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(Ms(10));
    ASSERT_EQ(node.connection_count(), 0u);
    ASSERT_TRUE(s->connected) << "nothing but the refresh may notice the drop";

    ASSERT_EQ(amberw::libcommand_initialize(0), 0);
    amberw::libcommand_set_hooks(amberw::shell_hooks());
    amberw::add_global_mode_commands();
    out = captured([] { amberw::libcommand_execute_command("info server"); });
    amberw::del_global_mode_commands();
    amberw::libcommand_deinitialize();

    EXPECT_FALSE(s->connected) << out;
    size_t row = out.find("\n2    \t127.0.0.1");
    ASSERT_NE(row, std::string::npos) << out;
    std::string line = out.substr(row + 1, out.find('\n', row + 1) - row - 1);
    EXPECT_TRUE(has(line, "\tDisconnected")) << out;
    EXPECT_TRUE(has(line, "\t Not logged in")) << out;
    EXPECT_EQ(s->key_handles, nullptr);
    EXPECT_EQ(s->sess.user_name[0], '\0');
}

// A restricted session (after unlockCO) is re-opened by reconnecting.
TEST_F(ShellSession, RestrictedSessionIsReopened) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    amberw::ServerConn *s = server(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(captured([&] { amberw::reopen_restricted_session(s); }), "");  // not restricted
    s->flags |= 2;
    out = captured([&] { EXPECT_EQ(amberw::reopen_restricted_session(s), 0); });
    EXPECT_EQ(out.rfind("\nRe-opening session on server 1\n", 0), 0u) << out;
    EXPECT_TRUE(has(out, "Session re-opened on server 1\n")) << out;
    EXPECT_TRUE(s->connected);
    EXPECT_EQ(s->flags & 2, 0) << out;
}

TEST_F(ShellSession, ReconnectAndClusterInfo) {
    std::string out;
    ASSERT_EQ(scripted("server 0\nreconnect\nreconnect force\ngetClusterInfo\nexit\ngetClusterInfo "
                       "1\nquit\n",
                       &out),
              0)
        << out;
    const std::string members =
        "Node Id\t\tHostname\t\tPort\n0\t\t127.0.0.1\t\t<PORT0>\n1\t\t127.0.0."
        "1\t\t<PORT1>\n2\t\t127.0.0.1\t\t<PORT2>\n";
    EXPECT_TRUE(has(out,
                    "server0>Already connected to server\nserver0>Reconnecting server in "
                    "force mode\n"))
        << out;
    EXPECT_TRUE(has(out, "reconnect success\nserver0>" + members + "server0>orvmgmt>" + members +
                             "orvmgmt>disconnecting"))
        << out;
}

// The end of a here-document ends the shell as quit does: the clean-up runs
// and the program exits at once instead of reading "no line" for ever.
TEST_F(ShellSession, EndOfInputEndsTheShell) {
    std::string out;
    double before = cpu_seconds_of_children();
    ASSERT_EQ(scripted("server 1\n", &out), 0) << out;
    EXPECT_EQ(out,
              "orvmgmt>Server is in 'E2E' mode...\nserver1>\ndisconnecting from servers, "
              "please wait...\n");
    EXPECT_LT(cpu_seconds_of_children() - before, 20.0);
}

TEST_F(ShellSession, TerminalCompletionHistoryAndCtrlD) {
    using awtest::PtyStep;
    const std::vector<PtyStep> steps = {
        {"orvmgmt>", "getClu\t"},
        {"getClusterInfo", "\n"},
        {"Cluster info from server 2(127.0.0.1):", ""},
        {"orvmgmt>", "info \t"},
        {"server", "\n"},
        {"LoginState", ""},
        // Candidates with nothing in common are listed with the display
        // names of the arguments among them.
        {"orvmgmt>", "getToken 1 bob file \t\t"},
        {"<KEY> (for CU Service only)", "\n"},
        {"Cannot getToken for service 1 in global mode", ""},
        // No such officer: each attempt is refused on server 0 and
        // abandoned there.
        {"orvmgmt>", "loginHSM CO admin secret12\n"},
        {"loginHSM failed on server 0(127.0.0.1)", ""},
        {"(R/I/A):", "A\n"},
        {"orvmgmt>", "\x1b[A"},
        {"loginHSM CO admin ********", "\n"},
        {"loginHSM failed on server 0(127.0.0.1)", ""},
        {"(R/I/A):", "A\n"},
        // Ctrl-D only once the line editor is surely reading (a completion
        // has come back): typed before it has the terminal, the terminal
        // itself would take Ctrl-D as its end-of-file mark and drop it.
        {"orvmgmt>", "qu\t"},
        {"quit", "\x7f\x7f\x7f\x7f\x7f\x04"},
    };
    double before = cpu_seconds_of_children();
    awtest::PtyRun run = awtest::run_program_on_pty(program(), steps, Ms(90000));
    EXPECT_TRUE(run.all_steps) << run.screen;
    EXPECT_TRUE(run.finished()) << run.screen;
    EXPECT_TRUE(has(run.screen, "<cr>")) << run.screen;
    // The password was on the screen while it was typed (the terminal may
    // echo it before the line editor does), never again once recalled.
    size_t recalled = run.screen.find("loginHSM CO admin ********");
    ASSERT_NE(recalled, std::string::npos) << run.screen;
    EXPECT_LT(run.screen.find("secret12"), recalled) << run.screen;
    EXPECT_EQ(run.screen.find("secret12", recalled), std::string::npos) << run.screen;
    EXPECT_TRUE(has(run.screen, "disconnecting from servers, please wait..."));
    EXPECT_LT(cpu_seconds_of_children() - before, 30.0);
}

TEST_F(ShellSession, SigintOnTheTerminalEndsTheShell) {
    const std::vector<awtest::PtyStep> steps = {{"orvmgmt>", "server 1\n"}, {"server1>", "\x03"}};
    awtest::PtyRun run = awtest::run_program_on_pty(program(), steps, Ms(60000));
    EXPECT_TRUE(run.all_steps) << run.screen;
    EXPECT_TRUE(run.finished()) << run.screen;
    EXPECT_TRUE(has(run.screen, "Received signal 2: Interrupt.  Shutting down.")) << run.screen;
}

// The version warning of getClusterInfo, on the handler itself: the shell's
// own refresh before a global command would adopt the newer membership
// first.
TEST_F(ShellSession, NewerMembershipPrintsTheVersionWarning) {
    std::string out;
    ASSERT_EQ(connect({{}}, &out), 0) << out;
    sim_->node(1).set_cluster_info(2, sim_->peers_of(1));
    ASSERT_EQ(amberw::libcommand_initialize(0), 0);
    amberw::ParsedCommand cmd{};
    out = captured([&] { amberw::getclusterinfo_end_func(&cmd); });
    amberw::libcommand_deinitialize();
    size_t warn = out.find("Cluster version is inconsistent in the cluster");
    size_t from1 = out.find("\nCluster info from server 1(127.0.0.1):\n");
    EXPECT_NE(warn, std::string::npos) << out;
    EXPECT_LT(warn, from1) << out;
    EXPECT_EQ(out.find("Cluster version", warn + 1), std::string::npos) << out;
}

}  // namespace

}  // namespace mgmttest
