// Hidden terminal input driven through a real pseudo-terminal: each case
// runs the helper in a child whose standard input and output are the
// terminal, types into it as a user would, and checks what the terminal
// showed, what the helper returned and that echo is on again afterwards.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zym2_input.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(20);

struct Step {
    std::string wait_for;  // text the terminal must show first
    std::string send;      // then typed
};

struct PtyRun {
    std::string screen;
    std::string report;
    bool finished = false;
};

// The state the child reports: result, entry, and whether echo is on.
std::string report(int rc, const std::string &text) {
    termios t{};
    bool echo = tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO);
    return "rc=" + std::to_string(rc) + " text=" + text + " echo=" + (echo ? "on" : "off");
}

enum class Got { kData, kClosed, kTimeout };

Got read_some(int fd, std::string *into, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Got::kTimeout;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return Got::kTimeout;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return Got::kClosed;  // EIO once the child has closed the terminal
    into->append(buf, static_cast<size_t>(n));
    return Got::kData;
}

PtyRun run_on_pty(const std::function<std::string()> &body, const std::vector<Step> &script) {
    PtyRun run;
    int report_pipe[2];
    if (pipe(report_pipe) != 0) return run;
    int master = -1;
    std::fflush(stdout);
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        close(report_pipe[0]);
        std::string r = body();
        std::fflush(stdout);
        if (write(report_pipe[1], r.data(), r.size()) < 0) _exit(2);
        _exit(0);
    }
    close(report_pipe[1]);
    if (pid < 0) {
        close(report_pipe[0]);
        return run;
    }
    size_t seen = 0;
    auto deadline = Clock::now() + kWait;
    Got got = Got::kData;
    for (const Step &s : script) {
        while (got == Got::kData && run.screen.find(s.wait_for, seen) == std::string::npos)
            got = read_some(master, &run.screen, deadline);
        if (got != Got::kData) break;
        seen = run.screen.find(s.wait_for, seen) + s.wait_for.size();
        if (write(master, s.send.data(), s.send.size()) != static_cast<ssize_t>(s.send.size()))
            got = Got::kTimeout;
    }
    while (got == Got::kData) got = read_some(master, &run.screen, deadline);
    // The child closes the terminal only by exiting; a child that is still
    // there at the deadline is ended, never left behind.
    if (got == Got::kTimeout) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    run.finished = got == Got::kClosed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    char buf[512];
    ssize_t n;
    while ((n = read(report_pipe[0], buf, sizeof buf)) > 0) run.report.append(buf, n);
    close(report_pipe[0]);
    close(master);
    return run;
}

std::function<std::string()> passwd(const char *confirm) {
    return [confirm] {
        char buf[33];
        std::memset(buf, 'Z', sizeof buf);
        uint32_t len = 99;
        int rc = read_and_verify_hidden_passwd(buf, &len, "Password:", confirm);
        std::string text = rc == 0 ? std::string(buf) + "/" + std::to_string(len)
                                   : (buf[0] == 0 ? "wiped" : "kept");
        return report(rc, text);
    };
}

std::function<std::string()> hidden_string(const char *confirm) {
    return [confirm] {
        char *text = nullptr;
        uint32_t len = 99;
        int rc = read_and_verify_hidden_string(&text, &len, "key", "Key:", confirm);
        std::string t = text ? std::string(text) + "/" + std::to_string(len) : "none";
        std::free(text);
        return report(rc, t);
    };
}

struct PtyCase {
    const char *name;
    std::function<std::string()> body;
    std::vector<Step> script;
    std::string report;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
};

std::vector<PtyCase> cases() {
    const std::string p32(32, 'p');
    return {
        {"password confirmed",
         passwd("Confirm:"),
         {{"Password: ", "secret12\n"}, {"Confirm: ", "secret12\n"}},
         "rc=0 text=secret12/8 echo=on",
         {"Password: ", "Confirm: "},
         {"secret12"}},
        {"32 characters accepted",
         passwd(nullptr),
         {{"Password: ", p32 + "\n"}},
         "rc=0 text=" + p32 + "/32 echo=on",
         {},
         {p32}},
        {"33 characters too long",
         passwd(nullptr),
         {{"Password: ", p32 + "q\n"}},
         "rc=3 text=kept echo=on",
         {},
         {"Failed"}},
        {"short password asks no confirmation",
         passwd("Confirm:"),
         {{"Password: ", "short6\n"}},
         "rc=0 text=short6/6 echo=on",
         {},
         {"Confirm:"}},
        {"prefix mismatch",
         passwd("Confirm:"),
         {{"Password: ", "abcdefgh\n"}, {"Confirm: ", "abcdefghi\n"}},
         "rc=4 text=wiped echo=on",
         {"Password Mismatch"},
         {"abcdefgh"}},
        {"end of input at the prompt",
         passwd("Confirm:"),
         {{"Password: ", "\x04"}},
         "rc=1 text=kept echo=on",
         {"Failed to read password"},
         {}},
        {"end of input at the confirmation",
         passwd("Confirm:"),
         {{"Password: ", "secret12\n"}, {"Confirm: ", "\x04"}},
         "rc=1 text=wiped echo=on",
         {"Failed to read confirm password"},
         {"secret12"}},
        {"string confirmed",
         hidden_string("Again:"),
         {{"Key: ", "a long pass phrase\n"}, {"Again: ", "a long pass phrase\n"}},
         "rc=0 text=a long pass phrase/18 echo=on",
         {},
         {"pass phrase"}},
        {"string mismatch",
         hidden_string("Again:"),
         {{"Key: ", "phrase\n"}, {"Again: ", "phrase2\n"}},
         "rc=4 text=none echo=on",
         {"key Mismatch"},
         {"phrase"}},
        {"empty string",
         hidden_string(nullptr),
         {{"Key: ", "\n"}},
         "rc=2 text=none echo=on",
         {"Entered invalid key"},
         {}},
        {"empty confirmation",
         hidden_string("Again:"),
         {{"Key: ", "x\n"}, {"Again: ", "\n"}},
         "rc=2 text=none echo=on",
         {"Entered invalid key confirmation"},
         {}},
        {"string without confirmation",
         hidden_string(nullptr),
         {{"Key: ", "k\n"}},
         "rc=0 text=k/1 echo=on",
         {},
         {}},
    };
}

// Test names carry the case name; the record itself is not printed.
void PrintTo(const PtyCase &c, std::ostream *os) {
    *os << c.name;
}

class HiddenInput : public ::testing::TestWithParam<PtyCase> {};

TEST_P(HiddenInput, OnPseudoTerminal) {
    const PtyCase &c = GetParam();
    PtyRun run = run_on_pty(c.body, c.script);
    EXPECT_TRUE(run.finished) << run.screen;
    EXPECT_EQ(run.report, c.report) << run.screen;
    for (const std::string &s : c.shown) EXPECT_NE(run.screen.find(s), std::string::npos) << s;
    for (const std::string &s : c.not_shown) EXPECT_EQ(run.screen.find(s), std::string::npos) << s;
}

INSTANTIATE_TEST_SUITE_P(Terminal, HiddenInput, ::testing::ValuesIn(cases()), [](const auto &info) {
    std::string n = info.param.name;
    for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(HiddenInputNoTerminal, PipeIsRefused) {
    PtyRun run = run_on_pty(
        [] {
            int p[2];
            if (pipe(p) != 0) return std::string("pipe failed");
            dup2(p[0], STDIN_FILENO);
            char buf[33];
            int rc = read_and_verify_hidden_passwd(buf, nullptr, "Password:", nullptr);
            return "rc=" + std::to_string(rc);
        },
        {});
    EXPECT_EQ(run.report, "rc=1");
    EXPECT_NE(run.screen.find("Error: Failed to get console attributeFailed to read password"),
              std::string::npos);
}

TEST(HiddenInputArguments, RefusedWithoutReading) {
    char *held = strdup("x");
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_and_verify_hidden_string(&held, nullptr, "key", "Key:", nullptr), 2);
    EXPECT_EQ(read_and_verify_hidden_passwd(nullptr, nullptr, "Password:", nullptr), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid inputInvalid input");
    EXPECT_STREQ(held, "x");  // the caller's text is left alone
    std::free(held);
}

}  // namespace
