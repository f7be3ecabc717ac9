// The command engine alone, on a small grammar with injected hooks:
// matching, ambiguity, typed arguments, result codes and their messages,
// the history (with password words masked), completion over the line
// editor's buffer, and registration that leaves no cells behind.
#include <editline/readline.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libcommand.h"

namespace {

using namespace amberw;

// What the hooks and handlers saw.
struct Seen {
    std::vector<std::string> handlers;
    // The handler's whole ParsedCommand, kept so that a test can read its values through the
    // accessors after run() has returned.
    ParsedCommand last{};
    int pre_commands = 0;
    int decline = 0;  // what pre_command answers
    std::string global_name;
};
// Global because the hooks and handlers are plain functions with no context argument.
// Engine::SetUp puts it back to its defaults, so no result of an earlier test shows through.
Seen seen;
// The two visibilities are read through cert_vis and tokens_vis, so a test can change them after
// build_toy without building the nodes again.
CmdVisibility get_cert_visibility = CmdVisibility::Offered;
CmdVisibility list_tokens_visibility = CmdVisibility::Offered;

// Membership goes with the kind of failure that MatchingAndResultCodes expects: a bad argument of
// server, which is listed, ends in 2 with the usage text, while bad arguments of ip, i32 and
// range, which are not, end in 8.
const std::set<std::string> kHelpNames = {"getHSMInfo", "getCert",  "getCertReq", "getPolicy",
                                          "server",     "loginHSM", "help",       "num"};

// Answers 1 for a known name and 0 otherwise. A null buf only asks whether help exists; a buffer
// that is passed must hold 2048 bytes, the bound given to snprintf.
int help_hook(const char *name, char *buf) {
    if (!name || !kHelpNames.count(name)) return 0;
    if (buf) std::snprintf(buf, 2048, "%s <usage>\n", name);
    return 1;
}
// The name must not be null, because it is assigned to a std::string.
int global_hook(const char *name) {
    seen.global_name = name;
    return 0x1234;
}
// Zero lets the command go on. Any test that sets seen.decline to another value gets it back as
// the command's result, as ADeclinedCommandDoesNotRun shows with -1.
int pre_hook(int) {
    ++seen.pre_commands;
    return seen.decline;
}

// The position is the N of record<N>, so this order has to agree with the handlers given out in
// build_toy. Entry 4 is "server", which therefore returns 104.
const char *const kHandlerNames[] = {"info", "cert", "certreq", "policy", "server", "login",
                                     "help", "num",  "ip",      "i32",    "range",  "tokens"};
// One instance per command gives each end node its own plain function. The result 100 + N stays
// clear of the small engine codes such as 1, 2, 3, 8 and 9, so a return value alone tells whether
// a handler ran.
template <int N>
int record(ParsedCommand *cmd) {
    seen.handlers.push_back(kHandlerNames[N]);
    seen.last = *cmd;
    return 100 + N;
}

CmdVisibility cert_vis() {
    return get_cert_visibility;
}
CmdVisibility tokens_vis() {
    return list_tokens_visibility;
}

// The grammar's nodes: static, as the engine expects.
struct Toy {
    // Each command is a chain from its keyword through its arguments to an end node, and the end
    // node carries the handler.
    CommandNode info, info_end;
    CommandNode cert, cert_end, certreq, certreq_end, policy, policy_end;
    CommandNode server, server_id, server_end;
    CommandNode login, login_type, login_user, login_pass, login_factor, login_end;
    CommandNode help, help_word, help_end;
    CommandNode num, num_value, num_end, ip, ip_value, ip_end;
    CommandNode i32, i32_value, i32_end, range, range_value, range_end;
    CommandNode tokens, tokens_end;
};
Toy toy;

// Passed where a node has no alternative. The two optional words, login_factor and help_word, name
// their end node there instead.
CommandNode *const kNoAlt = &libcommand_no_alt;

// Each chain is built from its end back to its keyword, so a node is ready before another one
// points to it. The number that closes an argument's builder is the index under which the handler
// finds the value; indexes need to differ only within one command, so server and help both use 1.
void build_toy() {
    libcommand_build_end_command(&toy.info_end, record<0>);
    libcommand_build_token_command(&toy.info, &toy.info_end, kNoAlt, "getHSMInfo", "", nullptr);
    libcommand_build_end_command(&toy.cert_end, record<1>);
    libcommand_build_token_command(&toy.cert, &toy.cert_end, kNoAlt, "getCert", "", cert_vis);
    libcommand_build_end_command(&toy.certreq_end, record<2>);
    libcommand_build_token_command(&toy.certreq, &toy.certreq_end, kNoAlt, "getCertReq", "",
                                   nullptr);
    libcommand_build_end_command(&toy.policy_end, record<3>);
    libcommand_build_token_command(&toy.policy, &toy.policy_end, kNoAlt, "getPolicy", "", nullptr);
    libcommand_build_end_command(&toy.server_end, record<4>);
    libcommand_build_uint32_command(&toy.server_id, &toy.server_end, kNoAlt, "ID", "", nullptr,
                                    nullptr, 1);
    libcommand_build_token_command(&toy.server, &toy.server_id, kNoAlt, "server", "", nullptr);
    libcommand_build_end_command(&toy.login_end, record<5>);
    // The end node is both the successor and the alternative, which makes this word optional:
    // "loginHSM CO admin secret1" and the same line with "2fa" both reach record<5>.
    libcommand_build_string_command(&toy.login_factor, &toy.login_end, &toy.login_end,
                                    "<2fa / 1fa>", "", nullptr, nullptr, 6);
    libcommand_build_string_command(&toy.login_pass, &toy.login_factor, kNoAlt, "<PASSWORD>", "",
                                    nullptr, nullptr, 3);
    // Marks the node and not a word position, so the history masks what was matched here, as
    // HistoryMasksMatchedPasswordWords checks.
    toy.login_pass.secret = true;
    libcommand_build_string_command(&toy.login_user, &toy.login_pass, kNoAlt, "<USER>", "", nullptr,
                                    nullptr, 2);
    libcommand_build_string_command(&toy.login_type, &toy.login_user, kNoAlt, "<USERTYPE>", "",
                                    nullptr, nullptr, 4);
    libcommand_build_token_command(&toy.login, &toy.login_type, kNoAlt, "loginHSM", "", nullptr);
    libcommand_build_end_command(&toy.help_end, record<6>);
    // Optional in the same way as login_factor, so "help" alone runs, "help a" runs, and "help a
    // b" fails on "b".
    libcommand_build_string_command(&toy.help_word, &toy.help_end, &toy.help_end, "<command>", "",
                                    nullptr, nullptr, 1);
    libcommand_build_token_command(&toy.help, &toy.help_word, kNoAlt, "help", "", nullptr);
    libcommand_build_end_command(&toy.num_end, record<7>);
    libcommand_build_uint64_command(&toy.num_value, &toy.num_end, kNoAlt, "<N>", "", nullptr,
                                    nullptr, 2);
    libcommand_build_token_command(&toy.num, &toy.num_value, kNoAlt, "num", "", nullptr);
    libcommand_build_end_command(&toy.ip_end, record<8>);
    libcommand_build_ip_command(&toy.ip_value, &toy.ip_end, kNoAlt, "<IP>", "", nullptr, nullptr,
                                3);
    libcommand_build_token_command(&toy.ip, &toy.ip_value, kNoAlt, "ip", "", nullptr);
    libcommand_build_end_command(&toy.i32_end, record<9>);
    libcommand_build_int32_command(&toy.i32_value, &toy.i32_end, kNoAlt, "<I>", "", nullptr,
                                   nullptr, 4);
    libcommand_build_token_command(&toy.i32, &toy.i32_value, kNoAlt, "i32", "", nullptr);
    libcommand_build_end_command(&toy.range_end, record<10>);
    // Index 5 comes first, then the bounds 1 and 10. Both belong to the range's description, and
    // the upper one is inclusive: 10 is accepted and 11 refused.
    libcommand_build_range_command(&toy.range_value, &toy.range_end, kNoAlt, "<1-10>", "", nullptr,
                                   nullptr, 5, 1, 10);
    libcommand_build_token_command(&toy.range, &toy.range_value, kNoAlt, "range", "", nullptr);
    libcommand_build_end_command(&toy.tokens_end, record<11>);
    libcommand_build_token_command(&toy.tokens, &toy.tokens_end, kNoAlt, "listTokens", "",
                                   tokens_vis);
}

// Has to equal the number of entries in toy_command. A larger value would leave null pointers at
// the end of the array, and those would be registered. Completion also expects 12 candidates for
// an empty line.
constexpr int kToyCommands = 12;
CommandNode *toy_command(int i) {
    // SetUp registers the commands in this order, and the ambiguity message and the completion
    // candidates are expected in the same order.
    CommandNode *const all[kToyCommands] = {&toy.info,   &toy.cert,  &toy.certreq, &toy.policy,
                                            &toy.server, &toy.login, &toy.help,    &toy.num,
                                            &toy.ip,     &toy.i32,   &toy.range,   &toy.tokens};
    return all[i];
}

// Gives each test a newly initialized engine with the whole toy grammar in mode 0. The nodes
// themselves are shared statics, so SetUp builds them again and TearDown takes them out.
class Engine : public testing::Test {
  protected:
    void SetUp() override {
        seen = Seen{};
        get_cert_visibility = list_tokens_visibility = CmdVisibility::Offered;
        // A failed assertion here ends SetUp, and the test body is then skipped, so no test runs
        // on a half-built engine.
        ASSERT_EQ(libcommand_initialize(0), 0);
        libcommand_set_hooks({help_hook, global_hook, pre_hook, nullptr});
        build_toy();
        for (int i = 0; i < kToyCommands; ++i)
            ASSERT_EQ(libcommand_add_command(0, toy_command(i)), 0);
        using_history();
        libcommand_use_history(100);
    }
    void TearDown() override {
        // The commands go before the engine does, so that the static nodes carry no registration
        // into the next build_toy.
        for (int i = 0; i < kToyCommands; ++i) libcommand_del_command(0, toy_command(i));
        libcommand_deinitialize();
    }

    // The result and everything printed.
    int run(const std::string &line, std::string *out) {
        testing::internal::CaptureStdout();
        int rc = libcommand_execute_command(line.c_str());
        // Pushes text still held in the stdio buffer into the capture before it is read.
        std::fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        return rc;
    }

    static std::vector<std::string> history() {
        std::vector<std::string> lines;
        for (int i = 0; i < history_length; ++i) {
            // history_get counts from history_base and not from zero, so with a base of 1 and
            // three lines the numbers asked for are 1, 2 and 3.
            HIST_ENTRY *e = history_get(history_base + i);
            if (e) lines.push_back(e->line);
        }
        return lines;
    }

    // Plays the line editor's part: it sets the editor's buffer and cursor, then collects
    // candidates. The generator gets an empty word, so whatever narrows the list, as for "getC",
    // has to come from the buffer.
    static std::vector<std::string> complete(const std::string &line) {
        // Static because rl_line_buffer still points into it after this function returns.
        static std::string buffer;
        buffer = line;
        rl_line_buffer = &buffer[0];
        rl_point = static_cast<int>(buffer.size());
        std::vector<std::string> out;
        testing::internal::CaptureStdout();
        // State 0 starts a new completion and higher states continue it until a null ends the
        // list. Each returned string belongs to the caller, hence the free.
        for (int state = 0;; ++state) {
            char *c = libcommand_command_generator("", state);
            if (!c) break;
            out.push_back(c);
            std::free(c);
        }
        std::fflush(stdout);
        last_completion_text = testing::internal::GetCapturedStdout();
        return out;
    }
    // Holds the messages of the latest complete() call only, so it must be read after that call
    // and before the next.
    static inline std::string last_completion_text;
};

const std::string kInvalid8 = "Invalid command \"%s\". Use 'help' to see the supported commands.\n";

// Fills the first "%s" only. The format must contain one, since replace throws when find returns
// npos.
std::string fmt(const std::string &f, const std::string &word) {
    std::string out = f;
    out.replace(out.find("%s"), 2, word);
    return out;
}

TEST_F(Engine, MatchingAndResultCodes) {
    struct Row {
        std::string line;
        int rc;
        std::string handler;  // "" = none ran
        std::string out;
    };
    // "get" is a prefix of four keywords and equal to none of them, so all four are listed.
    const std::string ambiguous_get =
        "Ambiguous command: \"get\"\nCommand could be either of the following\ngetHSMInfo\n"
        "getCert\ngetCertReq\ngetPolicy\n";
    // A prefix is enough when it fits one keyword. Result 1 stands for a word too many, 2 for a
    // missing or bad argument with usage text, 3 for ambiguity and 8 for no match. Overflow
    // depends on the type: 4294967296, one above the largest uint32, is refused, while the
    // 25-digit number for num is accepted.
    const Row rows[] = {
        {"getHSM", 100, "info", ""},
        {"get", 3, "", ambiguous_get},
        {"getCert", 101, "cert", ""},  // the full keyword over the longer one
        {"getCertR", 102, "certreq", ""},
        {"   ", 8, "", fmt(kInvalid8, "")},  // a line of blanks
        {"no getHSMInfo", 100, "info", ""},
        {"no", 8, "", fmt(kInvalid8, "no")},
        {"bogus", 8, "", fmt(kInvalid8, "bogus")},
        {"getHSMInfo extra", 1, "", "\"extra\" Invalid Command \n"},
        {"server", 2, "", "\nserver failed: Invalid params\nCommand Usage:\nserver <usage>\n\n"},
        {"server x", 2, "", "\nserver failed: Invalid params\nCommand Usage:\nserver <usage>\n\n"},
        {"server 4294967296", 2, "",
         "\nserver failed: Invalid params\nCommand Usage:\nserver <usage>\n\n"},
        {"server 007", 104, "server", ""},
        {"num 1234567890123456789012345", 107, "num", ""},
        {"ip 10.1.", 108, "ip", ""},  // a prefix of an address still matches
        {"ip 1..2.3", 8, "", fmt(kInvalid8, "1..2.3")},
        {"ip 1.2.3.4.5", 8, "", fmt(kInvalid8, "1.2.3.4.5")},
        {"i32 -12", 109, "i32", ""},
        {"i32 12x", 8, "", "strtol returned: 12\n" + fmt(kInvalid8, "12x")},
        {"range 10", 110, "range", ""},
        {"range 11", 8, "", fmt(kInvalid8, "11")},
        {"loginHSM CO admin secret1", 105, "login", ""},
        {"loginHSM CO admin secret1 2fa", 105, "login", ""},
        {"loginHSM CO admin secret1 2fa more", 1, "", "\"more\" Invalid Command \n"},
        {"loginHSM CO admin", 2, "",
         "\nloginHSM failed: Invalid params\nCommand Usage:\nloginHSM <usage>\n\n"},
        {"help", 106, "help", ""},
        {"help <cr>", 106, "help", ""},
        {"help a b", 1, "", "\"b\" Invalid Command \n"},
    };
    for (const Row &r : rows) {
        // Cleared for each row, so the comparison below also catches a second handler or one that
        // ran despite an error code.
        seen.handlers.clear();
        std::string out;
        EXPECT_EQ(run(r.line, &out), r.rc) << r.line;
        EXPECT_EQ(out, r.out) << r.line;
        EXPECT_EQ(seen.handlers, r.handler.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{r.handler})
            << r.line;
    }
}

TEST_F(Engine, ValuesReachTheHandlerByIndex) {
    std::string out;
    // The leading "no" is not part of the grammar; it arrives as positive == 0, and leading zeros
    // in the number do no harm.
    ASSERT_EQ(run("no server 007", &out), 104);
    uint32_t id = 0;
    EXPECT_EQ(libcommand_uint32val(&seen.last, 1, &id), 0);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(seen.last.positive, 0);
    EXPECT_EQ(libcommand_uint32val(&seen.last, 2, &id), -1);  // not supplied
    // Index 20 is past the usable range, the same one that BuildersCheckTheirInputs sees refused.
    // The accessors answer it with -1 and the query below with 0, as for a value that is not set.
    EXPECT_EQ(libcommand_uint32val(&seen.last, 20, &id), -1);
    EXPECT_EQ(libcommand_is_value_set(&seen.last, 20), 0);

    ASSERT_EQ(run("num 1234567890123456789012345", &out), 107);
    uint64_t big = 0;
    EXPECT_EQ(libcommand_uint64val(&seen.last, 2, &big), 0);
    // Too large for 64 bits, so the value stops at the maximum instead of wrapping.
    EXPECT_EQ(big, UINT64_MAX);

    ASSERT_EQ(run("ip 10.1.2.3", &out), 108);
    uint32_t ip = 0;
    EXPECT_EQ(libcommand_ipaddr(&seen.last, 3, &ip), 0);
    EXPECT_EQ(ip, htonl(0x0a010203));

    ASSERT_EQ(run("loginHSM CO admin secret1", &out), 105);
    // Indexes do not follow word order: the user type is the first argument but has index 4. The
    // handler gets the password in clear; masking concerns the history alone.
    EXPECT_STREQ(libcommand_string(&seen.last, 4), "CO");
    EXPECT_STREQ(libcommand_string(&seen.last, 3), "secret1");
    // The optional word was left out, which shows as a null string.
    EXPECT_EQ(libcommand_string(&seen.last, 6), nullptr);
    EXPECT_EQ(seen.last.positive, 1);
    EXPECT_EQ(seen.global_name, "loginHSM");
}

// An exact match wins only while it is visible. With getCert hidden, the same word is merely a
// prefix of getCertReq, so that command runs and returns 102.
TEST_F(Engine, HiddenShorterKeywordLeavesTheLongerOne) {
    get_cert_visibility = CmdVisibility::Hidden;
    std::string out;
    EXPECT_EQ(run("getCert", &out), 102);
    EXPECT_EQ(seen.handlers, std::vector<std::string>{"certreq"});
}

TEST_F(Engine, ADeclinedCommandDoesNotRun) {
    seen.decline = -1;
    std::string out;
    EXPECT_EQ(run("getHSMInfo", &out), -1);
    EXPECT_TRUE(seen.handlers.empty());
    // The hook was asked once, so the refusal came from it and not from a failed match.
    EXPECT_EQ(seen.pre_commands, 1);
}

TEST_F(Engine, OverlongLinesAreRefusedBeforeTheHistory) {
    std::string words50, words51;
    for (int i = 0; i < 50; ++i) words50 += (i ? " " : "") + std::string("w");
    words51 = words50 + " w";
    // Three ways over the limits, all with the same message. The first has 51 words. The second
    // has 50 words and trailing blanks in only 102 characters, so its length is not the cause. The
    // third has a single word of 513 characters.
    const std::string rows[] = {words51, words50 + "   ", "help " + std::string(513, 'a')};
    const std::string refused = "Invalid command, command exceeds maximum length 512\n";
    for (const std::string &line : rows) {
        std::string out;
        EXPECT_EQ(run(line, &out), 9);
        EXPECT_EQ(out, refused);
    }
    // Refused lines are not recorded, not even in part.
    EXPECT_TRUE(history().empty());
    // 512 characters fit.
    std::string out;
    // The line as a whole has 517 characters, so the limit of 512 applies to the word and not to
    // the line.
    EXPECT_EQ(run("help " + std::string(512, 'a'), &out), 106);
}

TEST_F(Engine, HistoryMasksMatchedPasswordWords) {
    std::string out;
    run("loginHSM CO admin secret1 2fa", &out);
    run("loginHSM  CO admin -hpswd", &out);
    run("loginHSM CO admin", &out);  // no password word yet
    run("   ", &out);
    run("something secret1", &out);
    run("help " + std::string(513, 'a'), &out);  // refused: not recorded
    // Lines are kept as typed, double blanks included, whether or not they ran. Only a word
    // matched by the secret node is replaced, and the mask's eight stars do not follow the seven
    // letters of "secret1". A word in that place that starts with "-hpswd" stays readable, as does
    // "secret1" in a line that matches no command.
    const std::vector<std::string> want = {"loginHSM CO admin ******** 2fa",
                                           "loginHSM  CO admin -hpswd", "loginHSM CO admin", "   ",
                                           "something secret1"};
    EXPECT_EQ(history(), want);
}

TEST_F(Engine, Completion) {
    struct Row {
        std::string line;
        std::vector<std::string> candidates;
        std::string printed;
    };
    // A trailing blank finishes the word: "getC" lists both fits, but "get " is already an
    // ambiguous command and gives a message instead. "<cr>" appears where the line may end or go
    // on, as after the password; after "server 1 ", where only the end is left, nothing is
    // offered.
    const Row rows[] = {
        {"",
         {"getHSMInfo", "getCert", "getCertReq", "getPolicy", "server", "loginHSM", "help", "num",
          "ip", "i32", "range", "listTokens"},
         ""},
        {"server ", {}, ""},
        {"server 1 ", {}, ""},
        {"loginHSM CO user pass ", {"<2fa / 1fa>", "<cr>"}, ""},
        {"getC", {"getCert", "getCertReq"}, ""},
        {"get ", {}, "\n% Ambiguous command"},
        {"getH", {"getHSMInfo"}, ""},
        {"zz", {}, "\n% Unrecognized Command"},
        {"no ser", {"server"}, ""},
    };
    for (const Row &r : rows) {
        // This call also sets last_completion_text, so it has to come before the check of the
        // printed text.
        EXPECT_EQ(complete(r.line), r.candidates) << r.line;
        EXPECT_EQ(last_completion_text, r.printed) << r.line;
    }
    // Visibility 4 and 5 both keep a keyword out of completion; 4 still runs.
    for (CmdVisibility v : {CmdVisibility::Unlisted, CmdVisibility::Hidden}) {
        list_tokens_visibility = v;
        EXPECT_EQ(complete("listT"), std::vector<std::string>{});
        EXPECT_EQ(last_completion_text, "\n% Unrecognized Command");
        EXPECT_EQ(complete("").size(), 12u);  // a whole list is handed out unfiltered
    }
    std::string out;
    // The loop above ended with Hidden, so the value is set again before each run. An unlisted
    // keyword still runs, even from the prefix "listT"; a hidden one is not matched at all.
    list_tokens_visibility = CmdVisibility::Unlisted;
    EXPECT_EQ(run("listT", &out), 111);
    list_tokens_visibility = CmdVisibility::Hidden;
    EXPECT_EQ(run("listT", &out), 8);
}

TEST(EngineRegistration, BuildersCheckTheirInputs) {
    static CommandNode n;
    // Gives the node a known name, against which the failed builds below are checked.
    libcommand_build_token_command(&n, nullptr, nullptr, "keep", "", nullptr);
    const std::string long_name(513, 'n'), long_help(301, 'h');
    EXPECT_EQ(libcommand_build_token_command(nullptr, nullptr, nullptr, "x", "", nullptr), 1);
    EXPECT_EQ(libcommand_build_token_command(&n, nullptr, nullptr, long_name.c_str(), "", nullptr),
              1);
    EXPECT_EQ(libcommand_build_token_command(&n, nullptr, nullptr, "x", long_help.c_str(), nullptr),
              1);
    EXPECT_EQ(libcommand_build_string_command(&n, nullptr, nullptr, "x", "", nullptr, nullptr, 20),
              1);
    EXPECT_STREQ(n.name, "keep");  // every failure left the node as it was
    // Modes are numbered from 0, so kMaxModes is the first number out of range.
    EXPECT_EQ(libcommand_add_command(kMaxModes, &n), 5);
    EXPECT_EQ(libcommand_add_command(0, nullptr), 1);
}

// One chain in two modes, then removed from both: LeakSanitizer finds any
// cell left behind.
TEST(EngineRegistration, AChainInTwoModesLeavesNoCells) {
    static CommandNode kw, arg, opt, end;
    ASSERT_EQ(libcommand_initialize(0), 0);
    libcommand_build_end_command(&end, record<0>);
    // Naming the end twice makes the word optional, and this also tests that the end is linked
    // only once under it.
    libcommand_build_string_command(&opt, &end, &end, "<opt>", "", nullptr, nullptr, 2);
    libcommand_build_uint32_command(&arg, &opt, kNoAlt, "<n>", "", nullptr, nullptr, 1);
    libcommand_build_token_command(&kw, &arg, kNoAlt, "both", "", nullptr);
    ASSERT_EQ(libcommand_add_command(0, &kw), 0);
    ASSERT_EQ(libcommand_add_command(1, &kw), 0);
    EXPECT_EQ(libcommand_list_count(kw.children), 1);
    // The two children are the optional word and the end that may stand in its place. Without the
    // duplicate check, the second mode would bring the count to 4.
    EXPECT_EQ(libcommand_list_count(arg.children), 2);  // registered twice, no duplicates
    EXPECT_EQ(libcommand_list_count(opt.children), 1);
    // Mode 1 still holds the chain after this call; the links between the nodes are expected to be
    // gone only once both modes have let go.
    libcommand_del_command(0, &kw);
    libcommand_del_command(1, &kw);
    libcommand_del_command(1, &kw);  // not there any more: harmless
    EXPECT_EQ(cmd_chain_head[0], nullptr);
    EXPECT_EQ(cmd_chain_head[1], nullptr);
    EXPECT_EQ(arg.children, nullptr);
    libcommand_deinitialize();
}

TEST(EngineRegistration, AddAndDeleteAtAPath) {
    static CommandNode top, top_end, sub, sub_end;
    ASSERT_EQ(libcommand_initialize(0), 0);
    libcommand_build_end_command(&top_end, record<0>);
    libcommand_build_token_command(&top, &top_end, kNoAlt, "show", "", nullptr);
    libcommand_build_end_command(&sub_end, record<3>);
    libcommand_build_token_command(&sub, &sub_end, kNoAlt, "policy", "", nullptr);
    // An empty mode gives 5, while a path or parent that is not found in a filled mode gives 7.
    EXPECT_EQ(libcommand_add_command_at_command(0, "show", &sub), 5);  // empty mode
    ASSERT_EQ(libcommand_add_command(0, &top), 0);
    EXPECT_EQ(libcommand_add_command_at_command(0, "nothing", &sub), 7);
    EXPECT_EQ(libcommand_add_command_at(0, &sub, &top), 7);  // not a top-level parent
    ASSERT_EQ(libcommand_add_command_at_command(0, "show", &sub), 0);
    seen = Seen{};
    // The last three hooks are null here, and commands still have to run without them.
    libcommand_set_hooks({help_hook, nullptr, nullptr, nullptr});
    EXPECT_EQ(libcommand_execute_command("show policy"), 103);
    // The added word does not replace the old ending: "show" alone still reaches top_end, and
    // "show policy" reaches sub_end.
    EXPECT_EQ(libcommand_execute_command("show"), 100);
    EXPECT_EQ(libcommand_del_command_at_command(0, "show", &sub), 0);
    // Only top_end is left, so the deletion took out the added branch and nothing else.
    EXPECT_EQ(libcommand_list_count(top.children), 1);
    libcommand_del_command(0, &top);
    libcommand_deinitialize();
}

}  // namespace
