// Hidden terminal input driven through a real pseudo-terminal: each case
// runs the helper in a child whose standard input and output are the
// terminal, types into it as a user would, and checks what the terminal
// showed, what the helper returned and that echo is on again afterwards.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pty_driver.h"
#include "zym2_input.h"

namespace {

using awtest::PtyRun;
using awtest::run_on_pty;
using Step = awtest::PtyStep;

// The state the child reports: result, entry, and whether echo is on.
std::string report(int rc, const std::string &text) {
    termios t{};
    bool echo = tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO);
    return "rc=" + std::to_string(rc) + " text=" + text + " echo=" + (echo ? "on" : "off");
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
    EXPECT_TRUE(run.finished()) << run.screen;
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
