// The shell's grammar as registered from its declaration table, the help
// listing per mode and state, the validators, the visibility callbacks and
// the all-nodes driver, on stand-in servers in the table (no network).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "caution_texts.h"
#include "cli_shell.h"
#include "command_handlers.h"
#include "client_helpers.h"
#include "e2e_layer.h"
#include "pty_driver.h"
#include "scard_link.h"
#include "server_table.h"
#include "shell_run.h"
#include "temp_dir.h"

namespace {

using namespace amberw;

enum class Fake { Empty, Disconnected, Limited, E2e, Restricted, RestoreFailed };

// Returns 0 so that the command goes on to its handler. Tests about the step before a command put
// the real hook back with shell_hooks().
int no_pre_command(int) {
    return 0;
}

// The command chains, the server table, the connected count and global_run are globals of the
// process, not members. The fixture therefore builds them before each test and takes them down
// after it; a test that changes another global has to put it back itself.
class Shell : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(libcommand_initialize(0), 0);
        LibcommandHooks hooks = shell_hooks();
        hooks.pre_command = no_pre_command;  // no cluster refresh without servers
        libcommand_set_hooks(hooks);
        add_exit_quit_commands();
        add_global_mode_commands();
        add_server_mode_commands();
        libcommand_use_history(100);
        libcommand_set_prompt("orvmgmt>");
        global_run = 1;
    }
    // The prompts are given a null stream before the answers are closed, so they do not keep a
    // pointer to a closed FILE. Tests that close answers_ themselves must set it to nullptr,
    // otherwise it would be closed a second time here.
    void TearDown() override {
        del_exit_quit_commands();
        del_global_mode_commands();
        del_server_mode_commands();
        if (libcommand_get_mode() != 0) run("exit");
        libcommand_deinitialize();
        drop_servers();
        set_prompt_input(nullptr);
        if (answers_) std::fclose(answers_);
    }

    // Empties the table, both at the end of a test and between the rows of one. The E2eHandle was
    // made with new in add_server, so it is deleted here and its pointer cleared before
    // free_all_servers sees the server. The connected count is set back by hand because add_server
    // raised it by hand.
    static void drop_servers() {
        for (int i = 0; i < kMaxServers; ++i) {
            ServerConn *s = kst_servers[i];
            if (!s) continue;
            delete s->e2e;
            s->e2e = nullptr;
            s->connected = 0;
        }
        free_all_servers();
        connected_servers_cnt = 0;
    }

    // A stand-in server in `slot`, in the given state.
    ServerConn *add_server(int slot, Fake state) {
        ServerConfig cfg{};
        cfg.e2e_enabled = 1;
        ServerConn *s = new_server_conn(cfg, "127.0.0.1", 2000 + slot, slot);
        kst_servers[slot] = s;
        if (state == Fake::Disconnected) return s;
        s->connected = 1;
        ++connected_servers_cnt;
        if (state == Fake::Limited) s->limited_mode = 1;
        // A server whose restore failed still has an active e2e channel, so the visibility test
        // can show what restore_failed changes on top of E2e.
        if (state == Fake::E2e || state == Fake::RestoreFailed) {
            s->e2e = new E2eHandle;
            s->e2e->active = 1;
        }
        if (state == Fake::Restricted) s->flags = 2;
        if (state == Fake::RestoreFailed) s->restore_failed = 1;
        return s;
    }

    // Runs one line through the real parser and returns what it printed; the parser's result goes
    // to rc if the caller wants it. Standard output is flushed first so that buffered text is part
    // of the capture. Google Test allows one stdout capture at a time, so this must not be called
    // while a test has its own capture open.
    std::string run(const std::string &line, int *rc = nullptr) {
        testing::internal::CaptureStdout();
        int r = libcommand_execute_command(line.c_str());
        std::fflush(stdout);
        if (rc) *rc = r;
        return testing::internal::GetCapturedStdout();
    }

    // The answers the prompts read.
    void answer(const std::string &text) {
        // fmemopen reads straight from the buffer it is given, so the text is kept in a member
        // that lives as long as the stream. A second call overwrites answers_, so a test that
        // loops has to close the stream first.
        answers_text_ = text;
        answers_ = fmemopen(&answers_text_[0], answers_text_.size(), "r");
        set_prompt_input(answers_);
    }

    // Walks the top-level chain of a mode and keeps its order. Mode 0 is global mode, 1 is server
    // mode, and 2 holds just exit.
    static std::vector<std::string> names(uint32_t mode) {
        std::vector<std::string> out;
        for (ListCell *c = cmd_chain_head[mode]; c; c = c->next) out.push_back(c->node->name);
        return out;
    }

    // A file that cannot be opened gives an empty string, so a wrong path shows up as a failed
    // comparison with the whole listing on one side.
    static std::string golden(const std::string &name) {
        std::ifstream in(std::string(AW_MGMT_GOLDEN) + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    FILE *answers_ = nullptr;
    std::string answers_text_;
};

// The figures depend on each other, so adding a command means changing several of them. Global
// mode has 57 words, 3 of them its own, which leaves 54 shared; server mode has 71, 17 of them its
// own, which leaves the same 54. Together 54 + 3 + 17 = 74, the number of help rows.
TEST_F(Shell, EveryHelpRowHasAChainAndEveryChainARow) {
    EXPECT_EQ(names(0).size(), 57u);
    EXPECT_EQ(names(1).size(), 71u);
    EXPECT_EQ(names(2), std::vector<std::string>{"exit"});
    int count = 0;
    const HelpRow *rows = help_rows(&count);
    EXPECT_EQ(count, 74);
    std::set<std::string> row_names;
    for (int i = 0; i < count; ++i) {
        row_names.insert(rows[i].name);
        EXPECT_LT(std::strlen(rows[i].text), 2048u) << rows[i].name;
        // The text begins with the usage line, which begins with the word.
        EXPECT_EQ(std::string(rows[i].text).rfind(rows[i].name, 0), 0u) << rows[i].name;
        std::vector<std::string> m0 = names(0), m1 = names(1);
        bool in0 = std::count(m0.begin(), m0.end(), rows[i].name) > 0;
        bool in1 = std::count(m1.begin(), m1.end(), rows[i].name) > 0;
        // Compared as equal booleans, so it fails both ways: a mask bit without a command in that
        // mode, and a command whose row lacks the bit.
        EXPECT_EQ(in0, (rows[i].mask & kHelpGlobal) != 0) << rows[i].name;
        EXPECT_EQ(in1, (rows[i].mask & kHelpServer) != 0) << rows[i].name;
    }
    // The loop above starts from the rows and cannot notice a command that has no row at all; this
    // one starts from the commands.
    for (uint32_t mode : {0u, 1u})
        for (const std::string &n : names(mode)) EXPECT_TRUE(row_names.count(n)) << n;

    std::set<std::string> only0, only1;
    std::vector<std::string> m0 = names(0), m1 = names(1);
    for (const std::string &n : m0)
        if (!std::count(m1.begin(), m1.end(), n)) only0.insert(n);
    for (const std::string &n : m1)
        if (!std::count(m0.begin(), m0.end(), n)) only1.insert(n);
    EXPECT_EQ(only0, (std::set<std::string>{"quit", "info", "server"}));
    EXPECT_EQ(only1,
              (std::set<std::string>{"exit", "reconnect", "initHSM", "zeroizeHSM", "closeSession",
                                     "getCert", "getCertReq", "getPartitionInfo", "backupPartition",
                                     "restorePartition", "clone", "setnodeID", "getUserDiffMap",
                                     "generateKEK", "syncKey", "syncUser", "modifyKeyOwner"}));
    // getKeyDiffMap is a chain of its own in each mode.
    CommandNode *g = nullptr, *s = nullptr;
    // The two modes need separate nodes because the word forms differ: in global mode the source
    // server comes first, as the rows of CommandFormsChosenByTheirWords show.
    for (ListCell *c = cmd_chain_head[0]; c; c = c->next)
        if (std::string(c->node->name) == "getKeyDiffMap") g = c->node;
    for (ListCell *c = cmd_chain_head[1]; c; c = c->next)
        if (std::string(c->node->name) == "getKeyDiffMap") s = c->node;
    ASSERT_TRUE(g && s);
    EXPECT_NE(g, s);
}

// The order of steps matters. Server 0 alone gives the normal global listing, and adding a limited
// server 1 changes it. In server mode the state of the entered server decides, so server 0 still
// gets the normal listing while server 1 is limited.
TEST_F(Shell, HelpListsWhatTheModeAndStateAllow) {
    add_server(0, Fake::E2e);
    EXPECT_EQ(run("help"), golden("help_global_normal.txt"));
    add_server(1, Fake::Limited);
    EXPECT_EQ(run("help"), golden("help_global_limited.txt"));
    run("server 1");
    EXPECT_EQ(run("help"), golden("help_server_limited.txt"));
    run("exit");
    run("server 0");
    EXPECT_EQ(run("help"), golden("help_server_normal.txt"));
}

// The same word can have a different help text in each mode: getClusterInfo takes an optional
// server ID in global mode and none in server mode. getCert belongs to server mode, so global help
// refuses it. A surplus word gives result 1, for help as for getHSMInfo.
TEST_F(Shell, HelpTextsAndRefusals) {
    add_server(0, Fake::E2e);
    const std::string global_cluster =
        "getClusterInfo [server ID]\n\nDescription\n***********\nGets server information for all "
        "servers/given server present in a cluster.\n";
    EXPECT_EQ(run("help getClusterInfo"), global_cluster);
    EXPECT_EQ(run("help getCert"), "getCert : invalid command\n");
    EXPECT_EQ(run("help server"),
              "server <ServerID>\n\nDescription\n***********\nSelect and enter server mode.\n");
    int rc = 0;
    EXPECT_EQ(run("help server quit", &rc), "\"quit\" Invalid Command \n");
    EXPECT_EQ(rc, 1);
    run("server 0");
    std::string text = run("help getClusterInfo");
    EXPECT_EQ(text.rfind("getClusterInfo\n\nDescription\n***********\n", 0), 0u) << text;
    EXPECT_EQ(run("help clone"),
              "clone <TargetServerID>\n\nArguments\n*********\nTargetServerID: server ID mapped "
              "to target HSM.\n\nDescription\n***********\nSync masking key from current HSM to "
              "target HSM.\n");
    EXPECT_EQ(run("help reconnect"),
              "reconnect [force]\n\nDescription\n***********\nReconnects with the current server "
              "if it has disconnected.\nforce: Disconnect and connect to the current server.\n");
    run("getHSMInfo extra", &rc);
    EXPECT_EQ(rc, 1);
}

// There are two stubs although both just return 0: when the test puts the handlers back, it tells
// from the stub which real handler a node had.
int stub_deltoken(ParsedCommand *) {
    return 0;
}
int stub_settimeout(ParsedCommand *) {
    return 0;
}

// Points the delToken and setTokenTimeout end nodes reachable from `list`
// at stubs, noting each node changed.
void stub_senders(ListCell *list, std::vector<CommandNode *> *changed) {
    // The loop follows the siblings and the recursion goes down to the children, so end nodes at
    // any depth are found. A node reached a second time already holds a stub, matches neither real
    // handler and is not noted twice.
    for (; list; list = list->next) {
        CommandNode *n = list->node;
        if (n->kind == CmdNodeKind::End && n->end_handler == deltoken_cmd_end_func) {
            n->end_handler = stub_deltoken;
            changed->push_back(n);
        } else if (n->kind == CmdNodeKind::End && n->end_handler == settokentimeout_cmd_end_func) {
            n->end_handler = stub_settimeout;
            changed->push_back(n);
        }
        stub_senders(n->children, changed);
    }
}

TEST_F(Shell, CommandFormsChosenByTheirWords) {
    // delToken accepts 2, 4 or the path of an existing file, so the file has to be there before
    // its row runs.
    aw::TempDir dir("aw-mgmt-grammar");
    std::string token = dir.file("token.bin");
    std::ofstream(token) << "t";
    add_server(0, Fake::E2e);
    struct Row {
        bool server_mode;
        std::string line;
        int rc;
    };
    // The result tells how far a line got. 0 means the words matched a form and the handler
    // returned 0, 2 means the command is known but its words fit no form, and 8 means the word is
    // no command in this mode, such as exit in global mode or quit in server mode.
    const Row rows[] = {
        {false, "getKeyDiffMap 1 0 0", 0},  // source server first in global mode
        {false, "getKeyDiffMap 0 0", 2},
        {true, "getKeyDiffMap 0 0", 0},
        {true, "getKeyDiffMap 1 0 0", 0},  // the third word is the optional file
        {false, "delToken -k 5", 0},
        {false, "delToken -k", 2},
        {false, "delToken 4", 0},
        {false, "delToken 3", 2},
        {false, "delToken " + token, 0},
        {false, "exit", 8},
        {true, "quit", 8},
        {false, "setTokenTimeout -a 5", 0},
        {false, "setTokenTimeout 3 -a 5", 0},
        {false, "setTokenTimeout 3 5", 2},
    };
    // The stand-in has no link: the handlers that would send to it are
    // replaced for this test, which is about the words only.
    std::vector<CommandNode *> stubbed;
    for (int mode = 0; mode < 2; ++mode) stub_senders(cmd_chain_head[mode], &stubbed);
    for (const Row &r : rows) {
        // Each row starts and ends in global mode, so the rows do not depend on their order.
        if (r.server_mode) run("server 0");
        int rc = -1;
        std::string out = run(r.line, &rc);
        EXPECT_EQ(rc, r.rc) << r.line << "\n" << out;
        if (r.server_mode) run("exit");
    }
    // The checks in the loop are EXPECTs, which do not leave the test, so the real handlers are
    // put back even when a row fails.
    for (CommandNode *n : stubbed)
        n->end_handler =
            n->end_handler == stub_deltoken ? deltoken_cmd_end_func : settokentimeout_cmd_end_func;
}

// A validator returns 2 for a word it takes and 0 for one it refuses. It copies the word to out
// and sets the length, but the lengths differ: verify_file counts the terminator, as does
// verify_del_token, which gives 2 for the one-character word "2", while verify_directory and
// verify_keyflag give the bare length, 2 for "-k".
TEST_F(Shell, Validators) {
    aw::TempDir dir("aw-mgmt-validators");
    std::string file = dir.file("f.txt");
    std::ofstream(file) << "x";
    std::string sub = dir.file("sub");
    mkdir(sub.c_str(), 0700);
    using Fn = int (*)(const char *, void *, char *, int *);
    struct Row {
        const char *what;
        Fn fn;
        std::string word;
        int result;
        int out_len;  // -1: not checked
    };
    const int flen = static_cast<int>(file.size());
    const Row rows[] = {
        {"file", verify_file, file, 2, flen + 1},
        {"file: a directory", verify_file, sub, 0, -1},
        {"file: missing", verify_file, dir.file("none"), 0, -1},
        {"dir", verify_directory, sub, 2, static_cast<int>(sub.size())},
        {"dir: a file", verify_directory, file, 0, -1},
        {"createUser 2fa", verify_createUser_optionals, "2fa", 2, -1},
        {"createUser -userAttr", verify_createUser_optionals, "-userAttr", 2, -1},
        {"createUser file", verify_createUser_optionals, file, 2, flen + 1},
        {"createUser other", verify_createUser_optionals, "3fa", 0, -1},
        {"keyflag", verify_keyflag, "-k", 2, 2},
        {"keyflag other", verify_keyflag, "-kk", 0, -1},
        {"del_token -k", verify_del_token, "-k", 0, -1},
        {"del_token 2", verify_del_token, "2", 2, 2},
        {"del_token 4", verify_del_token, "4", 2, 2},
        {"del_token file", verify_del_token, file, 2, flen + 1},
        {"del_token 3", verify_del_token, "3", 0, -1},
        {"ekcv -m", verify_ekcvflag, "-m", 2, -1},
        {"ekcv -x", verify_ekcvflag, "-x", 0, -1},
        {"backup -a", verify_backup_partition_optionals, "-a", 2, -1},
        {"backup -cX", verify_backup_partition_optionals, "-cX", 2, -1},
        {"backup -v", verify_backup_partition_optionals, "-v", 2, -1},
        {"backup empty", verify_backup_partition_optionals, "", 0, -1},
        {"backup other", verify_backup_partition_optionals, "x", 0, -1},
        {"restore flag -p", verify_restore_flag, "-p", 2, -1},
        {"restore flag sanity", verify_restore_flag, "-ignore_object_sanity_failure", 2, -1},
        {"restore flag session", verify_restore_flag, "-ignore_session_key_failure", 2, -1},
        {"restore flag other", verify_restore_flag, "-ignore", 0, -1},
        {"restore -pfs", verify_restore_partition_optionals, "-pfs", 2, -1},
        {"restore one char", verify_restore_partition_optionals, "x", 0, -1},
        {"restore empty", verify_restore_partition_optionals, "", 0, -1},
        {"restore -v", verify_restore_partition_optionals, "-v", 2, -1},
    };
    for (const Row &r : rows) {
        // The area is zeroed for each row, so the later comparison reads a terminated string even
        // from a validator that does not count the terminator. len goes in as the word's length
        // and comes out as the validator's.
        char out[kValidatorOut] = {};
        int len = static_cast<int>(r.word.size());
        testing::internal::CaptureStdout();
        int got = r.fn(r.word.c_str(), nullptr, out, &len);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, r.result) << r.what;
        if (r.out_len >= 0) EXPECT_EQ(len, r.out_len) << r.what;
        // The copy is compared for accepted words, with -pfs left out: for that flag the result
        // alone is checked.
        if (got == 2 && r.word != "-pfs") EXPECT_EQ(std::string(out), r.word) << r.what;
    }
    // The messages of the path checks.
    testing::internal::CaptureStdout();
    // The loop above threw the messages away. Here four refusals run in one capture, so the
    // expected text is their messages in the order of the calls.
    char out[kValidatorOut];
    int len = 0;
    verify_file(sub.c_str(), nullptr, out, &len);
    verify_directory(file.c_str(), nullptr, out, &len);
    verify_restore_partition_optionals("x", nullptr, out, &len);
    verify_restore_flag("-zz", nullptr, out, &len);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "'" + sub + "' is not a file \n'" + file +
                  "' is not a directory \n\nInvalid option\n\nEnter valid flag "
                  "-v/-m/-p/-ignore_object_sanity_failure/-ignore_session_key_failure flags\n");
    // A 512-character word and its terminator fit the output area.
    std::string deep = dir.path();
    // Each turn adds 11 characters, so from a shorter start the path ends between 500 and 510
    // characters. The file name fills the rest: at 510 it is 512 - 510 - 1 = 1 letter, at 500 it
    // is 11. The whole path is then exactly 512 characters, with no single name too long for the
    // file system.
    while (deep.size() < 500) {
        deep += "/dddddddddd";
        mkdir(deep.c_str(), 0700);
    }
    std::string long_file = deep + "/" + std::string(512 - deep.size() - 1, 'f');
    ASSERT_EQ(long_file.size(), 512u);
    std::ofstream(long_file) << "x";
    len = 512;
    EXPECT_EQ(verify_file(long_file.c_str(), nullptr, out, &len), 2);
    EXPECT_EQ(len, 513);
    EXPECT_EQ(std::string(out), long_file);
}

TEST_F(Shell, VisibilityByModeAndServerState) {
    using V = CmdVisibility;
    constexpr V on = V::Offered, off = V::Hidden, down = V::Disconnected;
    using Cb = V (*)();
    // The order here is the order of the columns in want, so a callback added or moved needs the
    // same change in every row below.
    const Cb callbacks[] = {show_check,          show_check_generic,   show_check_unencrypted,
                            show_check_sessions, show_check_zeroize,   show_check_inithsm,
                            show_check_e2e,      show_check_setnodeid, show_recon};
    struct Row {
        const char *what;
        Fake state;  // the server entered (Empty: stay in global mode)
        Fake other;  // a second server in slot 1
        V want[9];
    };
    // Read by column. In global mode the third callback hides its commands as soon as a server is
    // limited or none is connected. A disconnected server reports Disconnected for all but
    // show_recon. E2e hides columns four to eight, and a failed restore hides show_recon as well.
    // Restricted hides the first and eighth columns.
    const Row rows[] = {
        {"global, all normal", Fake::Empty, Fake::E2e, {on, on, on, on, on, on, on, off, off}},
        {"global, one limited",
         Fake::Empty,
         Fake::Limited,
         {on, on, off, on, on, on, on, off, off}},
        {"global, none connected",
         Fake::Empty,
         Fake::Disconnected,
         {on, on, off, on, on, on, on, off, off}},
        {"disconnected",
         Fake::Disconnected,
         Fake::Empty,
         {down, down, down, down, down, down, down, down, on}},
        {"limited", Fake::Limited, Fake::Empty, {on, on, off, on, on, on, on, on, on}},
        {"e2e", Fake::E2e, Fake::Empty, {on, on, on, off, off, off, off, off, on}},
        {"restricted", Fake::Restricted, Fake::Empty, {off, on, on, on, on, on, on, off, on}},
        {"restore failed",
         Fake::RestoreFailed,
         Fake::Empty,
         {on, on, on, off, off, off, off, off, off}},
    };
    for (const Row &r : rows) {
        if (r.state != Fake::Empty) {
            add_server(0, r.state);
            run("server 0");
        } else {
            // In global rows slot 0 holds a normal server, so "one limited" really is a mix of
            // normal and limited. For "none connected" it has to be disconnected too, or one
            // server would still be up.
            add_server(0, r.other == Fake::Disconnected ? Fake::Disconnected : Fake::E2e);
        }
        if (r.other != Fake::Empty) add_server(1, r.other);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(static_cast<int>(callbacks[i]()), static_cast<int>(r.want[i]))
                << r.what << ", callback " << i;
        // Server mode is left before the servers are dropped, while the entered server still
        // exists.
        if (libcommand_get_mode() != 0) run("exit");
        drop_servers();
    }
}

// In server mode on a limited server createUser is not a command at all.
TEST_F(Shell, ALimitedServerHidesCreateUser) {
    // A hidden command gives the same result 8 as a word unknown in the mode, so the user cannot
    // tell the two apart.
    add_server(0, Fake::Limited);
    run("server 0");
    int rc = 0;
    EXPECT_EQ(run("createUser CU bob secret12", &rc),
              "Invalid command \"createUser\". Use 'help' to see the supported commands.\n");
    EXPECT_EQ(rc, 8);
}

// With no connected server every global command but server, help and quit
// stops at the cluster step with the no-servers message.
TEST_F(Shell, NoConnectedServerRefusesGlobalCommands) {
    libcommand_set_hooks(shell_hooks());  // the real cluster step
    add_server(0, Fake::Disconnected);
    const std::string none =
        "\nFailed to send command: No servers are reachable\nPlease run 'reconnect' command in "
        "server mode\n";
    // Commands with and without arguments are tried, and those that name a server too: the step
    // refuses them before any handler looks at its arguments.
    for (const std::string &line : {"getHSMInfo", "listUsers", "enable_e2e", "getClusterInfo",
                                    "info server", "getClusterInfo 0", "setPolicy 1 2"})
        EXPECT_EQ(run(line), none) << line;
    // Commands for the normal state are hidden while none is connected.
    EXPECT_EQ(run("createUser CU bob secret12"),
              "Invalid command \"createUser\". Use 'help' to see the supported commands.\n");
    // server skips the cluster step, so a disconnected server can still be entered. That keeps
    // reconnect, which the message above recommends, within reach.
    EXPECT_EQ(run("server 0"), "Server is in disconnected state\n");
    run("exit");
    EXPECT_EQ(run("help getHSMInfo").rfind("getHSMInfo\n", 0), 0u);
    // Every other word of the global list is classified for the step.
    for (const std::string &name : names(0)) {
        // The classifier returns 0 for a word that may run without servers and 0x1234 for one that
        // must pass the cluster step. A new global command is expected to give 0x1234 unless it is
        // added to these exceptions.
        bool skips = name == "server" || name == "help" || name == "quit";
        EXPECT_EQ(check_global_mode_command(name.c_str()), skips ? 0 : 0x1234) << name;
    }
    // The sweep also passed the word info to the classifier, so the flag is cleared before the
    // next command runs.
    info_cmd = 0;
    // quit closes standard input: the test's own is kept aside.
    int saved = dup(STDIN_FILENO);
    EXPECT_EQ(run("quit"), "");
    EXPECT_EQ(global_run, 0);
    // Puts the kept descriptor back as standard input, so later tests in the same process do not
    // run with it closed.
    dup2(saved, STDIN_FILENO);
    close(saved);
}

// A logged-in e2e server the keepalive dropped (link closed, marked, its
// session left for the shell thread to free): after the next command,
// whatever it is, nothing sees the session, the e2e channel or the key
// list. (`info server` itself needs a connected server for its cluster
// step, so its row is printed directly.)
TEST_F(Shell, ADroppedServerHoldsNoSessionAtTheNextCommand) {
    // The session is expected to go in the step before a command, so the stub hook of SetUp would
    // leave nothing to test.
    libcommand_set_hooks(shell_hooks());  // the real step before each command
    struct Row {
        const char *line;
        bool server_mode;
        const char *shown;
        const char *never;
    };
    const Row rows[] = {
        {"enable_e2e", true, "enable_e2e failed on server 0(127.0.0.1)\n", "E2E enabled"},
        {"help", true, "", ""},
        {"help", false, "", ""},
    };
    for (const Row &r : rows) {
        // The login is written straight into the server, since no link exists to log in over. The
        // key list comes from new[] and is handed to the server: four slots, the last two zero,
        // with a count of 2. After the command the pointer must be null and the count 0.
        ServerConn *s = add_server(0, Fake::E2e);
        s->sess.logged_in = 1;
        std::strcpy(s->sess.user_name, "officer1");
        std::strcpy(s->sess.user_type, "CO");
        s->key_handles = new uint64_t[4]{0x2001, 0x2002};
        s->key_handle_count = 2;
        disconnect_server(s);  // what the keepalive does to a silent server
        if (r.server_mode) EXPECT_EQ(run("server 0"), "Server is in disconnected state\n");
        std::string out = run(r.line);
        EXPECT_NE(out.find(r.shown), std::string::npos) << r.line << ":\n" << out;
        // An empty never means there is nothing to rule out. It has to be skipped, because
        // find("") returns 0 on any text and the check would fail. An empty shown needs no such
        // test: for the same reason its check passes.
        if (*r.never) EXPECT_EQ(out.find(r.never), std::string::npos) << r.line << ":\n" << out;
        testing::internal::CaptureStdout();
        print_server_info(0);
        out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("\t Not logged in\n"), std::string::npos) << r.line << ":\n" << out;
        const int co[] = {2};
        EXPECT_EQ(check_cluster_usertype_login(1, co), 1) << r.line;
        EXPECT_EQ(s->key_handles, nullptr) << r.line;
        EXPECT_EQ(s->key_handle_count, 0) << r.line;
        if (r.server_mode) run("exit");
        drop_servers();
    }
}

// The caution text comes first, then the question. y returns true and prints nothing more; n
// returns false and adds the cancel line.
TEST_F(Shell, CautionQuestion) {
    struct Row {
        std::string answers;
        bool go_on;
        std::string tail;
    };
    const std::string q = "\nDo you want to continue(y/n)?";
    const Row rows[] = {{"y\n", true, q}, {"n\n", false, q + "Operation cancelled.\n"}};
    for (const Row &r : rows) {
        answer(r.answers);
        testing::internal::CaptureStdout();
        EXPECT_EQ(confirm_caution(warning1), r.go_on) << r.answers;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(warning1) + r.tail);
        // The stream is detached and closed within the loop because the next answer() would
        // overwrite the pointer to it.
        set_prompt_input(nullptr);
        std::fclose(answers_);
        answers_ = nullptr;
    }
}

// "-hpswd" reads the password hidden on the terminal; a typed one is used
// as it is.
TEST(ShellPassword, HiddenEntryPromptsAndLengths) {
    struct Row {
        PswdPrompt prompt;
        bool short_range;
        std::vector<awtest::PtyStep> steps;
        std::string report;  // result, then the password
        std::string shown;   // must be on the terminal
    };
    const std::string range = "Password length is not in range of min len 7 and max len 32.";
    // Hidden entry takes 7 to 32 characters: "short" has 5 and the row of 33 letters is one too
    // long. A first entry out of range fails at once, so the Confirm row with "short" has a single
    // step and no second prompt. The report "-1 " ends after the blank because out stays empty.
    const Row rows[] = {
        {PswdPrompt::ConfirmNew,
         false,
         {{"Enter new password:", "secret12\n"}, {"Re-enter new password:", "secret12\n"}},
         "0 secret12",
         ""},
        {PswdPrompt::Confirm,
         false,
         {{"Enter password:", "secret12\n"}, {"Re-enter password:", "secret12\n"}},
         "0 secret12",
         ""},
        {PswdPrompt::Once, true, {{"Enter password:", "secret12\n"}}, "0 secret12", ""},
        {PswdPrompt::Confirm, false, {{"Enter password:", "short\n"}}, "-1 ", range},
        {PswdPrompt::Once,
         true,
         {{"Enter password:", "short\n"}},
         "-1 ",
         "Password length is not in range"},
        {PswdPrompt::Once, false, {{"Enter password:", std::string(33, 'p') + "\n"}}, "-1 ", range},
    };
    for (const Row &r : rows) {
        // The function runs on a terminal of its own while the steps wait for each prompt and type
        // the answer. Its returned string comes back as report, apart from the screen, so the
        // password can be checked there and still be required to be absent from the screen.
        awtest::PtyRun run = awtest::run_on_pty(
            [&] {
                char out[kStringSlot] = {};
                int rc = read_password_argument("-hpswd", r.prompt, r.short_range, out);
                std::fflush(stdout);
                return std::to_string(rc) + " " + out;
            },
            r.steps);
        EXPECT_TRUE(run.all_steps) << run.screen;
        EXPECT_EQ(run.report, r.report) << run.screen;
        EXPECT_NE(run.screen.find(r.shown), std::string::npos) << run.screen;
        EXPECT_EQ(run.screen.find("secret12"), std::string::npos) << run.screen;  // never echoed
    }
    char out[kStringSlot] = {};
    // "abc" is shorter than the 7 characters hidden entry asks for, yet it is taken with result 0:
    // the range is not applied to this typed word.
    EXPECT_EQ(read_password_argument("abc", PswdPrompt::Once, true, out), 0);
    EXPECT_STREQ(out, "abc");
}

// A per-server operation that fails on one server (and may lose it).
struct FakeOp {
    // The ids in the order they were run. A retry appears as a repeated id, so {0, 1, 1, 2} means
    // that server 1 was tried twice.
    std::vector<int> calls;
    int fail_on = 1;
    bool drop_on_fail = false;
};

int fake_run(ServerConn *s, void *arg) {
    auto *f = static_cast<FakeOp *>(arg);
    f->calls.push_back(s->id);
    // The chosen server fails on a retry too, so a test that answers R needs a further answer
    // unless the server is dropped. Dropping clears connected but leaves connected_servers_cnt as
    // it is.
    if (s->id != f->fail_on) return 0;
    if (f->drop_on_fail) s->connected = 0;
    return 0x42;
}

// A smart-card command's batch opens before the first server and ends after
// the last one, or at Abort.
int card_run(ServerConn *s, void *arg) {
    // Notes the flag as it stands while a server is being served, which the test could not see
    // from outside the driver. Server 1 fails so that the driver has to ask and the answer decides
    // how the batch ends.
    static_cast<std::vector<int> *>(arg)->push_back(scard_last_command);
    return s->id == 1 ? 0x42 : 0;
}

TEST_F(Shell, AllNodesDriverBracketsASmartCardBatch) {
    for (const char *answers : {"I\n", "A\n"}) {
        for (int slot : {0, 1, 2}) add_server(slot, Fake::E2e);
        answer(answers);
        // Starting from 1 shows that the driver itself clears the flag: each call must see 0, and
        // after the run it must be 1 again.
        scard_last_command = 1;  // left over from an earlier batch
        std::vector<int> seen_inside;
        AllNodesOp all{card_run, &seen_inside, nullptr, nullptr, nullptr, RetryForm::A, true};
        testing::internal::CaptureStdout();
        run_on_all_nodes(all, nullptr);
        testing::internal::GetCapturedStdout();
        for (int v : seen_inside) EXPECT_EQ(v, 0) << answers;
        EXPECT_EQ(scard_last_command, 1) << answers;
        drop_servers();
        set_prompt_input(nullptr);
        std::fclose(answers_);
        answers_ = nullptr;
    }
}

TEST_F(Shell, AllNodesDriverRetryIgnoreAbort) {
    struct Row {
        const char *what;
        std::string answers;
        RetryForm form;
        bool drop;
        int result;
        std::vector<int> calls;
        std::string between;  // printed after server 1's failure line
    };
    const std::string ask = "\nRetry/Ignore/Abort?(R/I/A):";
    const std::string gone = "Server 1(127.0.0.1) is disconnected\n";
    // An ignored failure leaves the result 0, while Abort returns the operation's 0x42. After R on
    // a server that has gone, form A prints the disconnected line, form B prints nothing, and both
    // go on to server 2. Unchecked runs the operation again, which fails, so a second answer is
    // needed.
    const Row rows[] = {
        {"x then I", "x\nI\n", RetryForm::A, false, 0, {0, 1, 2}, ask + "Invalid option" + ask},
        {"A", "A\n", RetryForm::A, false, 0x42, {0, 1}, ask},
        {"R then I",
         "R\nI\n",
         RetryForm::B,
         false,
         0,
         {0, 1, 1, 2},
         ask + "failed on server 1(127.0.0.1)\n" + ask},
        {"R, server gone, form A", "R\n", RetryForm::A, true, 0, {0, 1, 2}, ask + gone},
        {"R, server gone, form B", "R\n", RetryForm::B, true, 0, {0, 1, 2}, ask},
        // The retry runs whatever the connection's state.
        {"R, server gone, unchecked",
         "R\nI\n",
         RetryForm::Unchecked,
         true,
         0,
         {0, 1, 1, 2},
         ask + "failed on server 1(127.0.0.1)\n" + ask},
    };
    for (const Row &r : rows) {
        for (int slot : {0, 1, 2}) add_server(slot, Fake::E2e);
        // This server is left out of the "3 nodes" in the heading, but the driver still reaches
        // its slot and prints its line.
        add_server(3, Fake::Disconnected);  // slot 4 and on stay empty
        FakeOp op;
        op.drop_on_fail = r.drop;
        answer(r.answers);
        AllNodesOp all{
            fake_run, &op,  "ok on server %d(%s)\n", "failed on server %d(%s)\n", nullptr,
            r.form,   false};
        testing::internal::CaptureStdout();
        int result = run_on_all_nodes(all, "Doing it on %d nodes\n");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, r.result) << r.what;
        EXPECT_EQ(op.calls, r.calls) << r.what;
        // After Abort the driver stops at server 1, so neither server 2 nor the disconnected
        // server 3 prints a line.
        std::string tail = r.result == 0x42
                               ? ""
                               : "ok on server 2(127.0.0.1)\nServer 3(127.0.0.1) is disconnected\n";
        EXPECT_EQ(out,
                  "Doing it on 3 nodes\nok on server 0(127.0.0.1)\nfailed on server "
                  "1(127.0.0.1)\n" +
                      r.between + tail)
            << r.what;
        drop_servers();
        set_prompt_input(nullptr);
        std::fclose(answers_);
        answers_ = nullptr;
    }
    {
        // A server found gone after a retry gets its own line where the
        // command names one; one found gone at first, the disconnected line.
        for (int slot : {0, 1, 2}) add_server(slot, Fake::E2e);
        add_server(3, Fake::Disconnected);
        FakeOp op;
        op.drop_on_fail = true;
        answer("R\n");
        // The fifth field replaces the standard disconnected line and the last one is the line for
        // a server lost before its retry. Server 1 gets the last, server 3 the fifth, so the test
        // would notice if the two were swapped.
        AllNodesOp all{fake_run,
                       &op,
                       "ok on server %d(%s)\n",
                       "failed on server %d(%s)\n",
                       "Server %d(%s) is not connected\n",
                       RetryForm::A,
                       false,
                       "Server %d(%s) went away after the retry\n"};
        testing::internal::CaptureStdout();
        EXPECT_EQ(run_on_all_nodes(all, "Doing it on %d nodes\n"), 0);
        EXPECT_EQ(
            testing::internal::GetCapturedStdout(),
            "Doing it on 3 nodes\nok on server 0(127.0.0.1)\nfailed on server 1(127.0.0.1)\n" +
                ask +
                "Server 1(127.0.0.1) went away after the retry\nok on server 2(127.0.0.1)\n"
                "Server 3(127.0.0.1) is not connected\n");
        drop_servers();
        set_prompt_input(nullptr);
        std::fclose(answers_);
        answers_ = nullptr;
    }
    // No connected server: the message and nothing run.
    FakeOp op;
    // The table is empty at this point because the block above dropped its servers. The result is
    // 0 although nothing ran, and not even the heading is printed.
    AllNodesOp all{fake_run, &op, nullptr, nullptr, nullptr, RetryForm::A, false};
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_on_all_nodes(all, "Doing it on %d nodes\n"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nFailed to send command: No servers are reachable\nPlease run 'reconnect' "
              "command in server mode\n");
    EXPECT_TRUE(op.calls.empty());
}

}  // namespace
