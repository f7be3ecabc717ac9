// Zym3Util's start-up, script and single-command modes and exit statuses,
// as a child process against the real daemon and three simulated nodes.
#include <filesystem>

#include "loopback_port.h"
#include "shell_rig.h"

namespace keytest {
namespace {

// These tests use no cluster. They cover what the shell does when there is no daemon to connect
// to.
class ShellNoDaemon : public ::testing::Test {
  protected:
    // Points the shell at a loopback port that was free when asked for, so that it finds no daemon
    // there, and at an empty directory of the test's own as AW_ROOT.
    Env env() {
        return {{"amberward_daemon_socket_type", "TCPSOCKET"},
                {"amberward_daemon_tcp_port", std::to_string(aw::free_loopback_port())},
                {"amberward_daemon_id", "7"},
                {"AW_ROOT", dir_.path()}};
    }
    aw::TempDir dir_{"aw-keyutil-nodaemon"};
};

TEST_F(ShellNoDaemon, VersionNeedsNoDaemon) {
    // The last argument shows that more than the two exact spellings is accepted. Each must print
    // the versions and end with 0 although nothing listens on the port.
    for (const char *arg : {"-version", "-v", "-vxyz"}) {
        ShellRun r = run_shell({arg}, "", env());
        EXPECT_EQ(r.code, 0) << arg;
        EXPECT_EQ(r.out, "Util Version\t\t\t:\t 2.09.07.02 \nSDK API Version\t\t\t:\t 2.09.07.02\n")
            << arg;
    }
}

TEST_F(ShellNoDaemon, StartUpWithoutDaemonEnds255) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"singlecmd", "getHSMInfo"}, {"scriptfile", "x"}}) {
        ShellRun r = run_shell(args, "", env());
        EXPECT_EQ(r.code, 255) << r.out;
        // rfind with position 0 asks whether the output begins with this text. The status is cut
        // after 0x4000 so that its remaining digits stay open.
        EXPECT_EQ(r.out.rfind("\n\tget_peer_version_new() returned 0x4000", 0), 0u) << r.out;
        // One search covers the prompt, the echoed commands and the "Help Commands Available"
        // list: the shell must give up before any mode starts.
        EXPECT_EQ(r.out.find("Command"), std::string::npos) << r.out;
    }
}

using ShellScripts = ClusterSuite<true>;

// The start-up lines every run on the cluster prints, normalised.
std::string startup_tail() {
    // <A> and <S> stand for the application id and the session handle, which differ between runs,
    // so this text matches only output that went through normalise().
    return "\n\tZym3Initialize() returned app id : <A> \n\n\tsession_handle <S> \n"
           "\n\tCurrent FIPS mode is: 00000002\n";
}

TEST_F(ShellScripts, CommentsShellLinesAndExit) {
    const std::string path = script(
        "# a comment that names shell\n"
        "shell touch made.txt\n"
        "Error2String -r 0x40000040\n"
        "\n"
        "Error2String -r 1073741888\n"
        "x -l \"unterminated\n"
        "exit\n"
        "Error2String -r 5\n");
    ShellRun r = run_shell({"scriptfile", path}, "", {}, dir_.path());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir_.file("made.txt")));
    const std::string out = normalise(r.out);
    const std::string text = Zym2ResultAsString(0x40000040);
    // One long search, so the outputs must follow each other in script order with nothing in
    // between.
    EXPECT_NE(out.find(startup_tail() +
                       "Comment: # a comment that names shell \n"
                       "\ntouch made.txt\n"
                       "Command String: Error2String -r 0x40000040 \n"
                       "\n\tError Code 40000040 maps to " +
                       text + "\n" +
                       "Command String: Error2String -r 1073741888 \n"
                       "\n\tError Code 40000040 maps to " +
                       text + "\n" + "Command String: x -l \"unterminated \n" +
                       "Invalid command line argument,\n'\"' character should be given with "
                       "'\\\"'\n(OR)\nargument should be enclosed between '\"' characters\n" +
                       "\n\nHelp Commands Available:"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Command String: exit \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error2String -r 5"), std::string::npos) << "nothing runs after exit";
}

TEST_F(ShellScripts, FailedShellLineEndsTheScriptWithStatus1) {
    const std::string path = script("shell false\nError2String -r 5\n");
    ShellRun r = run_shell({"scriptfile", path}, "", {}, dir_.path());
    EXPECT_EQ(r.code, 1) << r.out;
    // 256 is the wait status of a child that exited with 1, the exit code shifted left by eight
    // bits. It is printed undecoded, while the shell's own status is 1.
    EXPECT_NE(r.out.find("\nfalse\nFailed to run the command, ret: 256\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Command String"), std::string::npos) << r.out;
}

TEST_F(ShellScripts, FailedCommandLetsTheScriptGoOnAndEndsWithStatus1) {
    // No context was allocated under this handle, so the call fails. The later command succeeds,
    // but that must not reset the status to 0. This differs from a failed shell line, which ends
    // the script at once.
    const std::string path = script("freeContext -c 12345\nError2String -r 5\n");
    ShellRun r = run_shell({"scriptfile", path}, "", {}, dir_.path());
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("\n\tZym2FreeContext3 returned: 0x"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n\tError Code 5 maps to "), std::string::npos) << r.out;
}

TEST_F(ShellScripts, ScriptsThatRunNothingEnd0) {
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    };
    const std::string empty = script("");
    // A script that cannot be opened prints an error and still ends with 0. With no file name at
    // all, the message shows "(null)" in its place.
    const Case cases[] = {
        {{"scriptfile", empty}, ""},
        {{"scriptfile", dir_.file("missing")},
         "\n\tError: Failed to open script file " + dir_.file("missing") + ". \n"},
        {{"scriptfile"}, "\n\tError: Failed to open script file (null). \n"},
        {{"singlecmd"}, ""},
    };
    for (const Case &c : cases) {
        ShellRun r = run_shell(c.args, "", {}, dir_.path());
        EXPECT_EQ(r.code, 0) << r.out;
        const std::string out = normalise(r.out);
        // Compares everything after the start-up lines, so the empty expectations mean that
        // nothing at all was printed.
        EXPECT_EQ(out.substr(out.find(startup_tail()) + startup_tail().size()), c.expect) << out;
    }
}

TEST_F(ShellScripts, UnknownCommandLinePrintsUsage) {
    ShellRun r = run_shell({"other"}, "", {}, dir_.path());
    EXPECT_EQ(r.code, 0);
    const std::string usage =
        "\n\tError: Unknown commandline arguments. \n"
        "\t\tIf you want to script a command, use the following format: \n"
        "\t\t\t\"Zym3Util singlecmd <command>\" \n"
        "\t\tWhere <command> is the full command you would type when \n"
        "\t\tyou are using Zym3Util in the normal interactive mode.\n"
        "\n\n"
        "\t\tIf you want to script a CU authorised command,\n"
        "\t\tuse the following format: \n"
        "\t\t\t\"Zym3Util singlecmd [loginHSM -u <CU> -s <username>] <command>\" \n"
        "\n";
    const std::string out = normalise(r.out);
    ASSERT_GE(out.size(), usage.size());
    // Steps back from the end by both lengths: the usage must be the last output with the start-up
    // lines directly before it. The session is thus opened before the command word is judged.
    EXPECT_EQ(out.substr(out.size() - usage.size() - startup_tail().size()), startup_tail() + usage)
        << out;
}

TEST_F(ShellScripts, SingleCommandStatus) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string shown;
    };
    // The echo puts two blanks between words, and the six letters of the password become six
    // stars. An unknown command prints the command list and still counts as success.
    const Case cases[] = {
        {{"singlecmd", "Error2String", "-r", "5"}, 0, "Command: Error2String  -r  5 \n"},
        {{"singlecmd", "freeContext", "-c", "12345"}, 1, "Command: freeContext  -c  12345 \n"},
        {{"singlecmd", "authUser", "-s", "cu1", "-p", "secret", "-k", "1", "-c", "2"},
         1,
         "Command: authUser  -s  cu1  -p  ******  -k  1  -c  2 \n"},
        {{"singlecmd", "nosuchcommand"}, 0, "\nHelp Commands Available:"},
    };
    for (const Case &c : cases) {
        ShellRun r = run_shell(c.args, "", {}, dir_.path());
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("secret"), std::string::npos) << "the password is not echoed";
    }
}

TEST_F(ShellScripts, SingleCommandBeyondTheTokenizerLimitsRunsNothing) {
    // Fills up to 100 entries, that is singlecmd and 99 words for the tokenizer. The first words
    // form a valid command, so only the number of words can be the reason for refusal.
    std::vector<std::string> many{"singlecmd", "Error2String", "-r", "5"};
    while (many.size() < 1 + 99) many.push_back("x");
    const std::vector<std::string> long_word{"singlecmd", "Error2String", "-r",
                                             std::string(1400, '7')};
    for (const auto &args : {many, long_word}) {
        ShellRun r = run_shell(args, "", {}, dir_.path());
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("\nHelp Commands Available:"), std::string::npos);
        // The help list contains "Commands" but not "Command:", so this search finds only an
        // echoed command. Refused input must end with status 1 and no echo.
        EXPECT_EQ(r.out.find("Command:"), std::string::npos) << "nothing was run";
        EXPECT_EQ(r.out.find("maps to"), std::string::npos);
    }
}

TEST_F(ShellScripts, LoginPrefixThatFailsRunsNothing) {
    // The words up to cu1 form the login and getHSMInfo is the command that depends on it. If the
    // login fails, the command must not run and the status is 255.
    const std::vector<std::string> args{"singlecmd", "loginHSM", "-u",        "CU",
                                        "-s",        "cu1",      "getHSMInfo"};
    // A wrong password, typed on the terminal.
    awtest::PtyRun wrong = run_shell_pty(args, password_steps("wrong-password"), {}, dir_.path());
    EXPECT_EQ(wrong.exit_code, 255) << wrong.screen;
    EXPECT_TRUE(wrong.all_steps) << wrong.screen;
    // Only the login words are echoed here. The screen is searched as it came from the terminal,
    // hence the carriage return before the newline.
    EXPECT_NE(wrong.screen.find("Command: loginHSM  -u  CU  -s  cu1 \r\n"), std::string::npos)
        << wrong.screen;
    EXPECT_NE(wrong.screen.find("\tZym3LoginHSM returned: 0x"), std::string::npos);
    EXPECT_EQ(wrong.screen.find("Label"), std::string::npos) << "getHSMInfo did not run";
    // No terminal at all: the password cannot be read.
    ShellRun closed = run_shell(args, "", {}, dir_.path());
    EXPECT_EQ(closed.code, 255) << closed.out;
    EXPECT_NE(closed.out.find("Failed to read password"), std::string::npos) << closed.out;
    EXPECT_EQ(closed.out.find("Zym3LoginHSM"), std::string::npos) << "no login was sent";
    EXPECT_EQ(closed.out.find("Label"), std::string::npos) << "getHSMInfo did not run";
}

TEST_F(ShellScripts, LoginPrefixRunsTheCommandAfterLogin) {
    // The wrong password does not matter to this run. Only the echo is checked, which must end the
    // login part after -2fa.
    awtest::PtyRun run =
        run_shell_pty({"singlecmd", "loginHSM", "-u", "CU", "-s", "cu1", "-2fa", "loginStatus"},
                      password_steps("wrong"), {}, dir_.path());
    // "-2fa" takes no value: loginStatus stays the command word.
    EXPECT_NE(run.screen.find("Command: loginHSM  -u  CU  -s  cu1  -2fa \r\n"), std::string::npos)
        << run.screen;
    awtest::PtyRun ok =
        run_shell_pty({"singlecmd", "loginHSM", "-u", "CU", "-s", "cu1", "loginStatus"},
                      password_steps(roadtest::kPassword), {}, dir_.path());
    EXPECT_EQ(ok.exit_code, 0) << ok.screen;
    // The login result must still hold when the command runs, so both belong to one session of the
    // same process.
    EXPECT_NE(ok.screen.find("Command: loginStatus \r\n\r\n\tCU has logged-in"), std::string::npos)
        << ok.screen;
}

// Interactive mode without a terminal reads standard input plainly; a
// blank line prints the command list, an empty one only the prompt again,
// and the end of input ends the mode with 0.
TEST_F(ShellScripts, InteractiveOnPipes) {
    // Four inputs: a valid command, an empty line, a line of blanks and a known command in
    // capitals, which is not recognised because command words are case-sensitive.
    ShellRun r = run_shell({}, "Error2String -r 0x40000040\n\n   \nGETHSMINFO\n", {}, dir_.path());
    EXPECT_EQ(r.code, 0) << r.out;
    const std::string out = normalise(r.out);
    const std::string list = "\n\nHelp Commands Available:";
    const std::string prompt = "\nCommand:  ";
    const size_t start = out.find(startup_tail()) + startup_tail().size();
    ASSERT_EQ(out.compare(start, list.size(), list), 0) << out;
    const std::string after = out.substr(start + list.size());
    const std::string text =
        "\n\tError Code 40000040 maps to " + std::string(Zym2ResultAsString(0x40000040)) + "\n";
    // Piped input is not echoed, so the answer follows the prompt directly. The second prompt is
    // answered by the empty line and prints nothing; the third gets the line of blanks and prints
    // the list.
    ASSERT_NE(after.find(prompt + text + prompt + prompt + list), std::string::npos) << out;
    size_t lists = 0;
    for (size_t at = 0; (at = out.find(list, at)) != std::string::npos; ++at) ++lists;
    EXPECT_EQ(lists, 3u) << "at start, for the blank line and for the word in capitals";
    EXPECT_EQ(out.substr(out.size() - prompt.size()), prompt) << "ends at the prompt";
}

TEST_F(ShellScripts, EchoedSecretsAreMasked) {
    const std::string path = script(
        "authUser -s cu1 -p topsecret1 -k 1 -c 2\n"
        "deriveSymKey -mackey 00112233445566778899 -l x\n"
        "genPBEKey -l k -p pbesecret -s salt -c 5\n");
    ShellRun r = run_shell({"scriptfile", path}, "", {}, dir_.path());
    EXPECT_NE(r.out.find("Command String: authUser -s cu1 -p ********** -k 1 -c 2 \n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Command String: deriveSymKey -mackey ******************** -l x \n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Command String: genPBEKey -l k -p ********* -s salt -c 5 \n"),
              std::string::npos);
    // Searches the whole output, so a secret must not turn up in an error message or usage text
    // either. The exit status is left unchecked, as only the echo matters here.
    for (const char *secret : {"topsecret1", "00112233445566778899", "pbesecret"})
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
}

TEST_F(ShellScripts, OverlongPasswordIsNeverSent) {
    // Sums the login requests already logged on the three nodes, because earlier logins may have
    // been counted; only the difference tells about this run.
    const size_t before = [&] {
        size_t n = 0;
        for (uint32_t i = 0; i < 3; ++i) n += sim().log().count(i, 'V', 13).requests;
        return n;
    }();
    awtest::PtyRun r =
        run_shell_pty({"singlecmd", "loginHSM", "-u", "CU", "-s", "cu1", "loginStatus"},
                      password_steps(std::string(33, 'p')), {}, dir_.path());
    EXPECT_EQ(r.exit_code, 255) << r.screen;
    EXPECT_NE(r.screen.find("Password length is more than max len 32\r\n"), std::string::npos)
        << r.screen;
    EXPECT_EQ(r.screen.find("Zym3LoginHSM"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("has logged-in"), std::string::npos) << "loginStatus did not run";
    size_t after = 0;
    for (uint32_t i = 0; i < 3; ++i) after += sim().log().count(i, 'V', 13).requests;
    EXPECT_EQ(after, before) << "no login reached a node";
}

// The daemon goes away between two commands: the request's status is the
// transport's, no cluster status follows, and the script goes on.
using ShellDaemonLoss = ClusterSuite<false>;

TEST_F(ShellDaemonLoss, ScriptGoesOnAfterTheDaemonDies) {
    // The kill is a script line so that it happens after start-up, when the shell is already
    // connected. It succeeds, so the script is not ended by it as it would be by a failing shell
    // line.
    const std::string path = script("shell kill -9 " + std::to_string(rig().daemon_pid()) +
                                    "\nlogoutHSM\nError2String -r 5\n");
    ShellRun r = run_shell({"scriptfile", path}, "", {}, dir_.path());
    EXPECT_EQ(r.code, 1) << r.out;
    const std::string logout = between(r.out, "Command String: logoutHSM", "Command String:");
    // The status is cut before its last digit, so any transport status that starts this way is
    // accepted.
    EXPECT_NE(logout.find("\n\tZym3LogoutHSM returned: 0x4000004"), std::string::npos) << r.out;
    EXPECT_EQ(logout.find("Cluster Status"), std::string::npos) << r.out;
    // Error2String still answers with the daemon gone, while the failed logout keeps the final
    // status at 1.
    EXPECT_NE(r.out.find("\n\tError Code 5 maps to "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace keytest
