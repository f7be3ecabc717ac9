// The user and login commands of amberw_mgmt_util against three simulated
// nodes whose partitions hold a crypto officer and a crypto user (one
// cluster for the suite): the installed program scripted from a pipe
// against hand-written transcripts, on a terminal for hidden passwords, and
// the shell's engine in this process where the smart card is needed (the
// test's card listener is held to loopback, the program's is not).
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "hook_tap.h"
#include "ops_common.h"
#include "ops_fixture.h"
#include "shell_lines.h"
#include "shell_script.h"
#include "user_commands.h"

namespace mgmttest {

namespace {

using Ms = std::chrono::milliseconds;

constexpr uint16_t kOpCreateUser = 3, kOpChangeUser = 9, kOpDeleteUser = 161, kOpListUsers = 253,
                   kOpUnlockCo = 76, kOpExtractMasked = 129, kOpUnlockUser = 265,
                   kOpSetUserAttrs = 259, kOpSingleHash = 52;
constexpr uint32_t kNoSuchUser = 0xCE;

const std::string kLoginLine = "loginHSM CO co_admin co_password1";
const std::string kLogin = kLoginLine + "\n";

using amberw::Bytes;

std::string file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// True when `out` holds the line of `format` for every node, in node order
// (the card link's own lines may come between them).
bool on_every_node(const std::string &out, const char *format) {
    size_t at = 0;
    for (int n = 0; n < 3; ++n) {
        char line[128];
        std::snprintf(line, sizeof line, format, n, "127.0.0.1");
        at = out.find(line, at);
        if (at == std::string::npos) return false;
    }
    return true;
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// What a node holds of the crypto user: locked (or with failures), and
// with an attribute template set.
struct CuView {
    bool locked;
    bool has_attributes;
};

class CmdUsers : public ScriptedShell<OpsCluster> {
  protected:
    size_t mark() const { return log_mark(*sim_); }
    // Requests with `opcode` the nodes received since `from`.
    size_t sent_since(size_t from, uint16_t opcode) const {
        const std::string tail =
            ":" + std::to_string(MSG_CLASS_MGMT) + ":" + std::to_string(opcode);
        size_t n = 0;
        for (const std::string &w : received_since(*sim_, from))
            n +=
                w.size() > tail.size() && w.compare(w.size() - tail.size(), tail.size(), tail) == 0;
        return n;
    }
    static void fail_answers(size_t node, uint16_t opcode, int times, uint32_t status) {
        hsmsim::AnswerFault f;
        f.command = hsmsim::CommandKey{MSG_CLASS_MGMT, opcode};
        f.times = times;
        f.hsm_status = status;
        sim_->node(node).faults().add(f);
    }
    std::vector<std::string> names_on(size_t node) {
        std::vector<std::string> out;
        sim_->node(node).edit_state([&](hsmsim::HsmState &st) {
            for (hsmsim::Partition *p : st.all_partitions())
                for (const hsmsim::User &u : p->users) out.push_back(u.spec.name);
        });
        return out;
    }
    // The crypto user locked (or not) on every node and without attributes.
    static void set_cu_lock(bool locked) {
        for (size_t n = 0; n < 3; ++n)
            sim_->node(n).edit_state([&](hsmsim::HsmState &st) {
                for (hsmsim::Partition *p : st.all_partitions())
                    if (hsmsim::User *u = p->find(kCuName)) {
                        u->locked = locked;
                        u->failures = locked ? 3 : 0;
                        u->attributes.clear();
                    }
            });
    }

    static CuView cu_on(size_t node) {
        CuView v{false, false};
        sim_->node(node).edit_state([&](hsmsim::HsmState &st) {
            for (hsmsim::Partition *p : st.all_partitions())
                if (hsmsim::User *u = p->find(kCuName)) {
                    v.locked = u->locked || u->failures;
                    v.has_attributes = !u->attributes.empty();
                }
        });
        return v;
    }
};

bool holds(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Login, a CAUTION answered "n" then "y", the listing, a delete that tells
// its CAUTION without asking, and logout, on every node.
TEST_F(CmdUsers, GlobalModeTranscript) {
    std::string out;
    size_t from = mark();
    ASSERT_EQ(scripted(kLogin + "createUser CU bob bob_pass1\nn\ncreateUser CU bob bob_pass1\ny\n"
                                "listUsers\ndeleteUser CU bob\nlogoutHSM\nquit\n",
                       &out),
              0)
        << out;
    EXPECT_EQ(out, golden("users_global.txt"));
    EXPECT_EQ(sent_since(from, kOpCreateUser), 3u);
    EXPECT_EQ(sent_since(from, kOpDeleteUser), 3u);
    for (size_t n = 0; n < 3; ++n) EXPECT_FALSE(holds(names_on(n), "bob"));
}

// The same on one server: the CAUTION answered "n" then "y", the listing,
// the delete's CAUTION told without asking.
TEST_F(CmdUsers, ServerModeTranscript) {
    std::string out;
    size_t from = mark();
    ASSERT_EQ(scripted("server 0\n" + kLogin +
                           "createUser CU bob bob_pass1\nn\ncreateUser CU bob bob_pass1\ny\n"
                           "listUsers\ndeleteUser CU bob\nlogoutHSM\nexit\nquit\n",
                       &out),
              0)
        << out;
    EXPECT_EQ(out, golden("users_server.txt"));
    EXPECT_EQ(sent_since(from, kOpCreateUser), 1u);
    EXPECT_FALSE(holds(names_on(0), "bob"));
}

// Global user hashes: the file made empty first, each server's line
// appended before its hash.
TEST_F(CmdUsers, GlobalUserHashFile) {
    const std::string path = dir_->file("hashes.txt");
    std::ofstream(path) << "old content";
    std::string out;
    ASSERT_EQ(scripted(kLogin + "getUserHash 3 " + path + "\nquit\n", &out), 0) << out;
    EXPECT_TRUE(has(out, "orvmgmt>getUserHash on 3 nodes\n")) << out;
    const std::string text = file_text(path);
    EXPECT_EQ(text.find("old content"), std::string::npos);
    size_t at = 0;
    for (int n = 0; n < 3; ++n) {
        at = text.find("\ngetUserHash on server " + std::to_string(n) + "(127.0.0.1):\n", at);
        ASSERT_NE(at, std::string::npos) << n;
    }
}

// A failing node answered R (fails again), then I; the next failing node
// answered A ends the driver. The nodes did create the user (only their
// answers failed), so the delete works everywhere; its failing answer on
// node 1 gets an answer that is no option, then I.
TEST_F(CmdUsers, DriverRetryIgnoreAbort) {
    fail_answers(1, kOpCreateUser, 2, kNoSuchUser);
    fail_answers(2, kOpCreateUser, 1, kNoSuchUser);
    fail_answers(1, kOpDeleteUser, 1, kNoSuchUser);
    std::string out;
    size_t from = mark();
    ASSERT_EQ(scripted(kLogin + "createUser CU carol carol_pass1\ny\nR\nI\nA\n"
                                "deleteUser CU carol\nx\nI\nquit\n",
                       &out),
              0)
        << out;
    EXPECT_EQ(out, golden("users_driver.txt"));
    EXPECT_EQ(sent_since(from, kOpCreateUser), 4u);  // node 1 twice, node 2 once
    EXPECT_EQ(sent_since(from, kOpDeleteUser), 3u);
    for (size_t n = 0; n < 3; ++n) EXPECT_FALSE(holds(names_on(n), "carol"));
}

// With a member down, listUsers asks nothing and names the missing server.
TEST_F(CmdUsers, GlobalListUsersWithANodeDown) {
    sim_->node(2).set_down(true);
    std::string out;
    ASSERT_EQ(scripted(kLogin + "y\nlistUsers\nquit\n", &out), 0) << out;
    EXPECT_EQ(out, golden("users_member_down.txt"));
}

// Server-mode rows: what is typed, the lines expected, and how many
// requests of one kind the nodes must see (0: refused before sending).
TEST_F(CmdUsers, ServerModeRows) {
    const std::string dir = dir_->path();
    const std::string pub = card_pub_;
    struct Row {
        const char *name;
        std::string typed;
        std::vector<std::string> expected;
        uint16_t opcode;
        size_t sent;
        std::string absent_file;  // a file the row must not create
    } rows[] = {
        {"public key after 1fa",
         "createUser CU bob bob_pass1 1fa " + pub + "\n",
         {"server0>Invalid arguments, please check command syntax\nserver0>"},
         kOpCreateUser,
         0,
         ""},
        {"-userAttr without its file",
         "createUser CU bob bob_pass1 -userAttr\n",
         {"server0>User attribute file is missing\nInvalid arguments, please check command "
          "syntax\nserver0>"},
         kOpCreateUser,
         0,
         ""},
        {"delete tells its CAUTION and asks nothing",
         "deleteUser CU nobody\n",
         {"server0>" + std::string(amberw::warning) +
          "deleteUser failed: HSM Error: This user doesn't exist\nserver0>"},
         kOpDeleteUser,
         1,
         ""},
        {"hash type 7",
         "getUserHash 7 " + dir + "/h7.txt\n",
         {"server0>getUserHash failed: Incorrect hash type 7\nserver0>"},
         0,
         0,
         dir + "/h7.txt"},
        {"hash file that cannot be written",
         "getUserHash 1 /nonexistent/x\n",
         {"server0>getUserHash failed: Unable to open /nonexistent/x\nserver0>"},
         0,
         0,
         ""},
        // The file opens but takes no bytes: the hash was not kept, so
        // no success may follow.
        {"hash file that takes no bytes",
         "getUserHash 1 /dev/full\n",
         {"\t Failed to write hash dump to file /dev/full\nserver0>"},
         0,
         0,
         ""},
        {"single user hash file that takes no bytes",
         "getSingleUserHash 1 3 /dev/full\n",
         {"\t Failed to write hash dump to file /dev/full\nserver0>"},
         0,
         0,
         ""},
        {"single user hash type 0",
         "getSingleUserHash 1 0 " + dir + "/h0.txt\n",
         {"server0>getSingleUserHash failed: Incorrect hash type 0\nserver0>"},
         0,
         0,
         dir + "/h0.txt"},
        {"diff map user 1025",
         "getUserDiffMap 1025\n",
         {"server0>\ngetUserDiffMap failed: Invalid User Id\nserver0>"},
         kOpListUsers,
         0,
         ""},
        {"diff map of every user",
         "getUserDiffMap 0\n",
         {"server0>\nSource Server: 0(127.0.0.1)\n\nUser Id\t\tUser Type\tUser Name\t\t\texists "
          "on\n1\t\tCO   \t\tco_admin                        0,1,2,\n2\t\tCU   \t\tcu_user       "
          "                  0,1,2,\ngetUserDiffMap success\nserver0>"},
         kOpListUsers,
         6,
         ""},
        {"diff map of a missing user",
         "getUserDiffMap 9\n",
         {"User with the given id 9 not found on source node\nserver0>"},
         kOpListUsers,
         6,
         ""},
        {"sync to server 40",
         "syncUser 5 40\n",
         {"server0>Invalid server id: server id should be in between 0 and 31.\nserver0>"},
         kOpExtractMasked,
         0,
         ""},
        {"sync to an empty slot",
         "syncUser 5 7\ny\n",
         {"Do you want to continue(y/n)?syncUser failed: no server/node with the given id "
          "7\nserver0>"},
         kOpExtractMasked,
         0,
         ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.absent_file.empty()) std::remove(r.absent_file.c_str());
        size_t from = mark();
        std::string out;
        // Every node logged in: the diff map reads each node's list.
        ASSERT_EQ(scripted(kLogin + "server 0\n" + r.typed + "exit\nquit\n", &out), 0) << out;
        for (const std::string &e : r.expected) EXPECT_TRUE(has(out, e)) << out;
        EXPECT_FALSE(has(out, "Do you want to continue") && r.opcode == kOpDeleteUser) << out;
        if (r.opcode) EXPECT_EQ(sent_since(from, r.opcode), r.sent) << out;
        if (!r.absent_file.empty()) EXPECT_FALSE(exists(r.absent_file));
    }
}

// A hidden password of six characters is refused after the entry, before
// anything is sent; a hidden login password is read once and works.
TEST_F(CmdUsers, HiddenPasswordEntry) {
    size_t from = mark();
    const std::vector<awtest::PtyStep> steps = {
        {"orvmgmt>", "server 0\n"},
        {"server0>", "loginHSM CO co_admin -hpswd\n"},
        {"Enter password:", "co_password1\n"},
        {"loginHSM success", ""},
        {"server0>", "createUser CU bob -hpswd\n"},
        {"Enter password:", "abcdef\n"},
        {"Password length is not in range of min len 7 and max len 32.", ""},
        {"server0>", "exit\n"},
        {"orvmgmt>", "quit\n"},
    };
    awtest::PtyRun run = awtest::run_program_on_pty(program(), steps, Ms(90000));
    EXPECT_TRUE(run.all_steps) << run.screen;
    EXPECT_TRUE(run.finished()) << run.screen;
    EXPECT_FALSE(has(run.screen, "co_password1")) << run.screen;
    EXPECT_FALSE(has(run.screen, "abcdef")) << run.screen;
    EXPECT_FALSE(has(run.screen, "Re-enter password:")) << run.screen;
    EXPECT_EQ(sent_since(from, kOpCreateUser), 0u);
}

// The owner's signature of every node's challenge, as a file per node.
std::string sign_challenge(const std::string &key, const std::string &challenge_file,
                           const std::string &out) {
    const std::string text = file_text(challenge_file);
    Bytes sig = sign_sha256(key, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char *>(sig.data()),
               static_cast<std::streamsize>(sig.size()));
    return out;
}

// Takes the program's lines until one holds `marker`; false at the deadline.
bool read_until(aw::ChildProcess &p, const std::string &marker, std::string *seen) {
    auto deadline = std::chrono::steady_clock::now() + Ms(60000);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string l = p.line(Ms(60000));
        *seen += l + "\n";
        if (has(l, marker)) return true;
    }
    return false;
}

// The unlockCO template in global mode: created on the first run, filled
// with the owner's signatures of each node's challenge, then run; the
// restricted sessions only change the password, and the question after
// changePswd is answered "n" once (nothing re-opened), then "y" (every
// restricted server re-opened without asking again).
TEST_F(CmdUsers, UnlockOfficerByTemplate) {
    const std::string challenges = dir_->path() + "/challenges", sigs = dir_->path() + "/hsm_sigs";
    const std::string tmpl = dir_->path() + "/unlock.json";
    mkdir(challenges.c_str(), 0700);
    mkdir(sigs.c_str(), 0700);
    std::remove(tmpl.c_str());
    aw::ChildProcess p;
    ASSERT_TRUE(p.start(AMBERW_MGMT_UTIL, {write_conf({{}})}));
    std::string seen;
    ASSERT_TRUE(p.say("getChallenge co_admin " + challenges + " " + sigs + "\nunlockCO co_admin " +
                      tmpl + "\n"));
    ASSERT_TRUE(read_until(p, "Provide sign path in template file and RUN again.", &seen)) << seen;
    EXPECT_TRUE(has(seen, "getChallenge on 3 nodes\n")) << seen;
    EXPECT_TRUE(has(seen, "Template file is created at \" " + tmpl + " \"\n")) << seen;

    json_object *root = json_object_from_file(tmpl.c_str()), *entries = nullptr;
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(json_object_object_get_ex(root, "Unlock CO signatures", &entries));
    EXPECT_EQ(json_object_object_length(entries), 32);
    for (int n = 0; n < 3; ++n) {
        std::string sig = sign_challenge(pki_->e2e_owner_ca_key,
                                         challenges + "/challenge_node_" + std::to_string(n),
                                         dir_->path() + "/owner_" + std::to_string(n) + ".sig");
        json_object_object_add(entries, ("Node " + std::to_string(n)).c_str(),
                               json_object_new_string(sig.c_str()));
    }
    ASSERT_EQ(json_object_to_file(tmpl.c_str(), root), 0);
    json_object_put(root);

    size_t from = mark();
    ASSERT_TRUE(p.say("unlockCO co_admin " + tmpl + "\nlistUsers\n" +
                      "changePswd CO co_admin fresh_pass1\ny\nn\n"
                      "changePswd CO co_admin co_password1\ny\ny\n" +
                      kLogin + "logoutHSM\nquit\n"));
    p.close_input();
    ASSERT_EQ(p.wait(nullptr, Ms(90000)), 0);
    std::string out = seen + p.rest();
    std::string expect_unlock = "unlockCO on 3 nodes\n";
    for (int n = 0; n < 3; ++n)
        expect_unlock += "unlockCO success on server " + std::to_string(n) +
                         "(127.0.0.1)\nServer " + std::to_string(n) +
                         " session in restricted mode\n\n";
    expect_unlock +=
        "Restricted session allows only 'changePswd' command\nPlease run 'changePswd' command to "
        "reset user password\n";
    EXPECT_TRUE(has(out, expect_unlock)) << out;
    EXPECT_EQ(sent_since(from, kOpUnlockCo), 3u);
    // Restricted: the listing is refused.
    EXPECT_TRUE(has(out,
                    "listUsers failed on server 0(127.0.0.1): HSM Error: The current logged "
                    "in user is not authorized to do this operation\n"))
        << out;
    const std::string question =
        std::string(amberw::unlocked_session_warning) + amberw::reopen_session_prompt;
    size_t first = out.find(question);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.compare(first + question.size(), 21, "Operation cancelled.\n"), 0) << out;
    size_t second = out.find(question, first + 1);
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_EQ(out.find(question, second + 1), std::string::npos) << out;  // asked once
    for (int n = 0; n < 3; ++n)
        EXPECT_TRUE(
            has(out.substr(second), "\nRe-opening session on server " + std::to_string(n) + "\n"))
            << out;
    EXPECT_EQ(sent_since(from, kOpChangeUser), 6u);
    // The password is the original again and the sessions serve a login.
    EXPECT_TRUE(has(out, "loginHSM success on server 2(127.0.0.1)\n")) << out;
}

// On one server: the challenge into two files, the owner's signature of it,
// unlockCO restricts the session, and the question after changePswd
// re-opens it.
TEST_F(CmdUsers, UnlockOfficerOnOneServer) {
    const std::string challenge = dir_->file("one_challenge.bin"),
                      hsm_sig = dir_->file("one_sig.bin");
    aw::ChildProcess p;
    ASSERT_TRUE(p.start(AMBERW_MGMT_UTIL, {write_conf({{}})}));
    std::string seen;
    ASSERT_TRUE(p.say("server 0\ngetChallenge co_admin " + challenge + " " + hsm_sig + "\n"));
    ASSERT_TRUE(read_until(p, "getChallenge success", &seen)) << seen;
    const std::string owner =
        sign_challenge(pki_->e2e_owner_ca_key, challenge, dir_->file("one_owner.sig"));
    size_t from = mark();
    ASSERT_TRUE(p.say("unlockCO co_admin " + owner +
                      "\nchangePswd CO co_admin co_password1\ny\ny\nlistUsers\nexit\nquit\n"));
    p.close_input();
    ASSERT_EQ(p.wait(nullptr, Ms(90000)), 0);
    std::string out = seen + p.rest();
    EXPECT_TRUE(has(out,
                    "server0>unlockCO success\nServer 0 session in restricted mode\n\n"
                    "Restricted session allows only 'changePswd' command\nPlease run "
                    "'changePswd' command to reset user password\n"))
        << out;
    EXPECT_TRUE(has(out, "changePswd success\n" + std::string(amberw::unlocked_session_warning) +
                             amberw::reopen_session_prompt + "\nRe-opening session on server 0\n"))
        << out;
    EXPECT_TRUE(has(out, "Session re-opened on server 0")) << out;
    EXPECT_EQ(sent_since(from, kOpUnlockCo), 1u);
    EXPECT_EQ(sent_since(from, kOpChangeUser), 1u);
    // The new session is an ordinary one: the listing needs a login again.
    EXPECT_TRUE(
        has(out, "listUsers failed on server 0(127.0.0.1): HSM Error: No user is logged in"))
        << out;
}

// Card users: created with the card's public key (alone, and with an
// attribute file), then logged in with the card's signature; one card
// batch serves every node.
TEST_F(CmdUsers, TwoFactorUsersWithTheCard) {
    connect_all();
    card();
    const std::string attrs = dir_->file("attrs.txt");
    std::ofstream(attrs) << "CKA_USER_SIGN 1\n";
    ShellLines shell;
    std::string out = shell.run({kLoginLine});
    ASSERT_TRUE(on_every_node(out, "loginHSM success on server %d(%s)\n")) << out;
    size_t from = mark();
    for (const std::string &line :
         {"createUser CU dave dave_pass1 2fa " + card_pub_,
          "createUser CU erin erin_pass1 2fa " + card_pub_ + " -userAttr " + attrs}) {
        SCOPED_TRACE(line);
        out = shell.run({line}, "y\n");
        EXPECT_TRUE(on_every_node(out, "createUser success on server %d(%s)\n")) << out;
    }
    EXPECT_EQ(sent_since(from, kOpCreateUser), 6u);
    for (size_t n = 0; n < 3; ++n) {
        sim_->node(n).edit_state([&](hsmsim::HsmState &st) {
            for (hsmsim::Partition *p : st.all_partitions())
                for (const hsmsim::User &u : p->users)
                    if (u.spec.name == "dave" || u.spec.name == "erin") EXPECT_TRUE(u.pubkey);
        });
    }
    shell.run({"logoutHSM"});
    out = shell.run({"loginHSM CU dave dave_pass1 2fa"});
    EXPECT_TRUE(on_every_node(out, "loginHSM success on server %d(%s)\n")) << out;
    EXPECT_TRUE(has(out, "Handshake completed with smard card util")) << out;
    shell.run({"logoutHSM"});
    shell.run({kLoginLine});
    out = shell.run({"deleteUser CU dave", "deleteUser CU erin"});
    EXPECT_TRUE(on_every_node(out, "deleteUser success on server %d(%s)\n")) << out;
    shell.run({"logoutHSM"});
}

// The list is read in pages of 200 after the last id, no further than the
// total; a server that reports no users lists none.
TEST_F(CmdUsers, UserListPages) {
    connect_all();
    sim_->node(0).edit_state([](hsmsim::HsmState &st) {
        hsmsim::Partition *p = st.all_partitions().front();
        for (uint16_t i = 0; i < 205; ++i) {
            hsmsim::User u;
            u.spec = {"paged_" + std::to_string(i), hsmsim::kUserCU, "paged_pass1", false,
                      static_cast<uint16_t>(100 + i)};
            p->users.push_back(u);
        }
    });
    ASSERT_EQ(login(0, "CO", kCoName, kCoPassword), 0) << last_out_;
    size_t from = mark();
    UserListEntry *entries = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(amberw::get_user_list(server(0), &entries, &count), 0);
    EXPECT_EQ(count, 207u);
    EXPECT_EQ(sent_since(from, kOpListUsers), 3u);  // the count, 200, then 7
    for (uint32_t i = 1; i < count; ++i)
        EXPECT_LT(amberw::get_be32(entries[i - 1].user_id), amberw::get_be32(entries[i].user_id));
    std::free(entries);
    sim_->node(0).edit_state([](hsmsim::HsmState &st) {
        auto &users = st.all_partitions().front()->users;
        users.erase(std::remove_if(
                        users.begin(), users.end(),
                        [](const hsmsim::User &u) { return u.spec.name.rfind("paged_", 0) == 0; }),
                    users.end());
    });

    HookTap none([](ApiRequest *req, uint32_t rc) {
        if (req->opcode == kOpListUsers) {
            auto *reply = static_cast<uint8_t *>(req->out_ptr[0]);
            amberw::put_be32(reply + 16, 0);
            amberw::put_be32(reply + 20, 0);
        }
        return rc;
    });
    std::string out = captured([&] { amberw::listusers_node(server(0)); });
    // Type names past the table name the value.
    EXPECT_STREQ(amberw::user_type_name(6), "PRECO");
    EXPECT_STREQ(amberw::user_type_name(7), "Unknown (7)");
    EXPECT_EQ(out,
              "listUsers on server 0(127.0.0.1):\nNumber of users found:0\n\n    User Id    \tUser "
              "Type\tUser Name\t\t\t   MofnPubKey\t LoginFailureCnt\t 2FA\n");
}

// Global user information into one file: every server's part is kept
// (appended), each after the line naming its server.
TEST_F(CmdUsers, GlobalUserInfoFileKeepsEveryServer) {
    const std::string path = dir_->file("user_info.txt");
    std::ofstream(path) << "old content";
    std::string out;
    ASSERT_EQ(scripted(kLogin + "getUserInfo cu_user " + path + "\nquit\n", &out), 0) << out;
    EXPECT_TRUE(has(out, "orvmgmt>getUserInfo Info of user cu_user on 3 nodes\n")) << out;
    EXPECT_TRUE(on_every_node(out, "getUserInfo on server %d(%s)\n")) << out;
    EXPECT_TRUE(on_every_node(out, "getUserInfo success on server %d(%s)\n")) << out;
    const std::string text = file_text(path);
    EXPECT_EQ(text.find("old content"), std::string::npos) << text;
    EXPECT_TRUE(on_every_node(text, "UserAttributes on server %d(%s):\n")) << text;
    // The record itself is printed; the file holds the attributes.
    size_t names = 0;
    for (size_t at = out.find("\tUser Name: cu_user"); at != std::string::npos;
         at = out.find("\tUser Name: cu_user", at + 1))
        ++names;
    EXPECT_EQ(names, 3u) << out;
}

// unlockUser and disableUserAccess in both modes: what is typed, the lines
// expected, the requests each node must see and the user's state after.
TEST_F(CmdUsers, UnlockAndDisableRows) {
    const std::string caution = std::string(amberw::warning) + "\nDo you want to continue(y/n)?";
    struct Row {
        const char *name;
        std::string typed;
        std::vector<std::string> expected;
        std::vector<std::string> every_node;  // formats with %d and %s
        uint16_t opcode;
        size_t sent[3];
        CuView after[3];
    } rows[] = {
        {"unlock declined",
         "unlockUser cu_user\nn\n",
         {caution + "Operation cancelled.\norvmgmt>"},
         {},
         kOpUnlockUser,
         {0, 0, 0},
         {{true, false}, {true, false}, {true, false}}},
        {"unlock on every node",
         "unlockUser cu_user\ny\n",
         {caution + "UnlockUser cu_user on 3 nodes\n"},
         {"unlockUser success on server %d(%s)\n"},
         kOpUnlockUser,
         {1, 1, 1},
         {{false, false}, {false, false}, {false, false}}},
        {"unlock on one server",
         "server 0\nunlockUser cu_user\ny\nexit\n",
         {caution + "unlockUser success\nserver0>"},
         {},
         kOpUnlockUser,
         {1, 0, 0},
         {{false, false}, {true, false}, {true, false}}},
        {"disable on every node",
         "disableUserAccess cu_user\ny\n",
         {caution + "disableUserAccess of user cu_user on 3 nodes\n"},
         {"disableUserAccess success on server %d(%s)\n"},
         kOpSetUserAttrs,
         {1, 1, 1},
         {{true, true}, {true, true}, {true, true}}},
        {"disable on one server",
         "server 1\ndisableUserAccess cu_user\ny\nexit\n",
         {caution + "disableUserAccess success\nserver1>"},
         {},
         kOpSetUserAttrs,
         {0, 1, 0},
         {{true, false}, {true, true}, {true, false}}},
        {"disable declined on one server",
         "server 1\ndisableUserAccess cu_user\nn\nexit\n",
         {caution + "Operation cancelled.\nserver1>"},
         {},
         kOpSetUserAttrs,
         {0, 0, 0},
         {{true, false}, {true, false}, {true, false}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        set_cu_lock(true);
        size_t from = mark();
        std::string out;
        ASSERT_EQ(scripted(kLogin + r.typed + "logoutHSM\nquit\n", &out), 0) << out;
        for (const std::string &e : r.expected) EXPECT_TRUE(has(out, e)) << out;
        for (const std::string &f : r.every_node) EXPECT_TRUE(on_every_node(out, f.c_str())) << out;
        EXPECT_FALSE(has(out, "Retry/Ignore/Abort")) << out;
        size_t total = 0;
        for (size_t n = 0; n < 3; ++n) {
            total += r.sent[n];
            CuView v = cu_on(n);
            EXPECT_EQ(v.locked, r.after[n].locked) << "node " << n;
            EXPECT_EQ(v.has_attributes, r.after[n].has_attributes) << "node " << n;
        }
        EXPECT_EQ(sent_since(from, r.opcode), total) << out;
    }
    set_cu_lock(false);
}

// The node refuses (a user that is not locked, a name it does not hold):
// the server names the failure, claims no success and changes nobody.
TEST_F(CmdUsers, UnlockAndDisableRefusedByTheNode) {
    set_cu_lock(false);
    struct Row {
        const char *typed;
        const char *said;
        uint16_t opcode;
    } rows[] = {
        {"unlockUser cu_user", "\nunlockUser Failed: ", kOpUnlockUser},
        {"disableUserAccess nobody", "\ndisableUserAccess Failed: ", kOpSetUserAttrs},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.typed);
        size_t from = mark();
        std::string out;
        ASSERT_EQ(scripted(kLogin + "server 2\n" + r.typed + "\ny\nexit\nlogoutHSM\nquit\n", &out),
                  0)
            << out;
        EXPECT_TRUE(has(out, r.said)) << out;
        EXPECT_FALSE(has(out, " success\nserver2>")) << out;
        EXPECT_EQ(sent_since(from, r.opcode), 1u);
        CuView v = cu_on(2);
        EXPECT_FALSE(v.locked);
        EXPECT_FALSE(v.has_attributes);
    }
}

// renamePCO needs the partition's primary officer logged in: the suite's
// officer is made primary on every node once logged in. A global rename,
// a rename back on one server, then a global rename that node 0 refuses
// (the name is taken there again) answered I: nodes 1 and 2 follow.
TEST_F(CmdUsers, RenamePrimaryOfficer) {
    auto set_type = [](const std::string &name, uint32_t type) {
        for (size_t n = 0; n < 3; ++n)
            sim_->node(n).edit_state([&](hsmsim::HsmState &st) {
                for (hsmsim::Partition *p : st.all_partitions())
                    if (hsmsim::User *u = p->find(name)) u->spec.type = type;
            });
    };
    aw::ChildProcess p;
    ASSERT_TRUE(p.start(AMBERW_MGMT_UTIL, {write_conf({{}})}));
    std::string seen;
    ASSERT_TRUE(p.say(kLogin));
    ASSERT_TRUE(read_until(p, "loginHSM success on server 2(127.0.0.1)", &seen)) << seen;
    set_type(kCoName, hsmsim::kUserPCO);
    // Put back whatever happens below: the other tests log in as the officer.
    struct Restore {
        std::function<void()> f;
        ~Restore() { f(); }
    } restore{[&] {
        for (size_t n = 0; n < 3; ++n)
            sim_->node(n).edit_state([&](hsmsim::HsmState &st) {
                for (hsmsim::Partition *part : st.all_partitions())
                    for (hsmsim::User &u : part->users)
                        if (u.spec.type == hsmsim::kUserPCO) {
                            u.spec.name = kCoName;
                            u.spec.type = hsmsim::kUserCO;
                        }
            });
    }};

    size_t from = mark();
    const std::string caution = std::string(amberw::warning) + "\nDo you want to continue(y/n)?";
    ASSERT_TRUE(p.say("renamePCO pco_new\ny\n"));
    ASSERT_TRUE(read_until(p, "renamePCO success on server 2(127.0.0.1)", &seen)) << seen;
    EXPECT_TRUE(has(seen, caution + "Rename PCO for pco_new on 3 nodes\n")) << seen;
    EXPECT_TRUE(on_every_node(seen, "renamePCO success on server %d(%s)\n")) << seen;
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_TRUE(holds(names_on(n), "pco_new")) << n;
        EXPECT_FALSE(holds(names_on(n), kCoName)) << n;
    }
    EXPECT_EQ(sent_since(from, kOpChangeUser), 3u);

    ASSERT_TRUE(
        p.say("server 0\nrenamePCO co_admin\ny\nexit\nrenamePCO co_admin\ny\nI\n"
              "logoutHSM\nquit\n"));
    p.close_input();
    ASSERT_EQ(p.wait(nullptr, Ms(90000)), 0);
    std::string out = seen + p.rest();
    EXPECT_TRUE(has(out, "server0>" + caution + "renamePCO success\nserver0>")) << out;
    EXPECT_TRUE(has(out, caution + "Rename PCO for co_admin on 3 nodes\nrenamePCO failed on server "
                                   "0(127.0.0.1): "))
        << out;
    EXPECT_TRUE(has(out, "Retry/Ignore/Abort?(R/I/A):")) << out;
    EXPECT_TRUE(has(out,
                    "renamePCO success on server 1(127.0.0.1)\n"
                    "renamePCO success on server 2(127.0.0.1)\n"))
        << out;
    // The session keeps the new name: logging out still works on every node.
    EXPECT_TRUE(on_every_node(out, "logoutHSM success on server %d(%s)\n")) << out;
    EXPECT_EQ(sent_since(from, kOpChangeUser), 7u);
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_TRUE(holds(names_on(n), kCoName)) << n;
        EXPECT_FALSE(holds(names_on(n), "pco_new")) << n;
    }
}

// The digest a node gives over one user: its id and type (big-endian) and
// its name, made here with OpenSSL.
std::string user_digest(const EVP_MD *md, uint32_t id, uint32_t type, const std::string &name) {
    std::string covered;
    for (uint32_t v : {id, type})
        for (int shift = 24; shift >= 0; shift -= 8)
            covered.push_back(static_cast<char>((v >> shift) & 0xff));
    covered += name;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(covered.data(), covered.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char *>(out), len);
}

// getSingleUserHash succeeds on one server (the file holds the digest
// alone) and on every node (each digest after the line naming its server).
TEST_F(CmdUsers, SingleUserHashIntoItsFile) {
    const std::string one = dir_->file("single_one.bin"), all = dir_->file("single_all.bin");
    std::ofstream(all) << "old content";
    size_t from = mark();
    std::string out;
    ASSERT_EQ(scripted(kLogin + "server 0\ngetSingleUserHash 2 3 " + one +
                           "\nexit\ngetSingleUserHash 2 1 " + all + "\nlogoutHSM\nquit\n",
                       &out),
              0)
        << out;
    EXPECT_TRUE(has(out, "\t Hash dump written to file " + one +
                             "\ngetSingleUserHash success\n"
                             "server0>"))
        << out;
    EXPECT_EQ(file_text(one), user_digest(EVP_sha256(), 2, 1, kCuName));
    EXPECT_TRUE(has(out, "orvmgmt>getSingleUserHash of userID 2 on 3 nodes\n")) << out;
    EXPECT_TRUE(on_every_node(out, "getSingleUserHash success on server %d(%s)\n")) << out;
    std::string expected;
    for (int n = 0; n < 3; ++n)
        expected += "\nSingleUserHash on server " + std::to_string(n) + "(127.0.0.1):\n" +
                    user_digest(EVP_md5(), 2, 1, kCuName);
    EXPECT_EQ(file_text(all), expected);
    EXPECT_EQ(sent_since(from, kOpSingleHash), 4u);
}

// A typed name goes into a driver's banner as text, never as a format.
TEST_F(CmdUsers, BannerTakesTheNameAsText) {
    std::string out;
    ASSERT_EQ(scripted(kLogin + "deleteUser CU a%n%s%d\nI\nI\nI\nquit\n", &out), 0) << out;
    EXPECT_TRUE(has(out, "Deleting user a%n%s%d(CU) on 3 nodes\n")) << out;
}

// The end of the input answers a driver's question with Abort: the program
// ends instead of asking for ever.
TEST_F(CmdUsers, EndOfInputAbortsTheDriver) {
    std::string out;
    size_t from = mark();
    ASSERT_EQ(scripted(kLogin + "deleteUser CU nobody\n", &out), 0) << out;
    EXPECT_TRUE(has(out,
                    "deleteUser failed on server 0(127.0.0.1)\n\nRetry/Ignore/Abort?(R/I/A):"
                    "orvmgmt>\ndisconnecting from servers, please wait...\n"))
        << out;
    EXPECT_EQ(sent_since(from, kOpDeleteUser), 1u);
}

}  // namespace

}  // namespace mgmttest
